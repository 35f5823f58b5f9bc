#pragma once

// A clock that moves only when a test says so, for timers without waiting.

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/Clock.hpp"

namespace hopgate {

class ManualClock final : public IClock {
 public:
  explicit ManualClock(int64_t startMs = 1000000) : now_(startMs) {}

  int64_t NowMs() const override { return now_.load(); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 int64_t deadlineMs) override;
  void AddListener(IClockListener* listener) override;
  void RemoveListener(IClockListener* listener) override;

  // Moves the clock forward and wakes every thread that waits for a deadline
  // of it, so that it looks at the time again. Any thread.
  void Advance(int64_t ms);

 private:
  std::atomic<int64_t> now_;
  std::mutex listenersMutex_;
  std::vector<IClockListener*> listeners_;
};

}  // namespace hopgate
