#pragma once

// The monotonic clock that drives the message queues' timers. It sits behind an
// interface so that tests move time by hand instead of waiting for it.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace hopgate {

// Told when a clock that moves only by hand has moved, so that a thread blocked
// until a deadline of that clock can look at the time again.
class IClockListener {
 public:
  virtual ~IClockListener() = default;
  // Runs on the thread that moved the clock, with no lock of the clock held.
  virtual void ClockAdvanced() = 0;
};

class IClock {
 public:
  virtual ~IClock() = default;

  // Milliseconds on a monotonic scale with an arbitrary origin. Any thread.
  virtual int64_t NowMs() const = 0;

  // Blocks the calling thread on `cv` (the caller holds `lock`, the mutex that
  // guards what it waits for) until `cv` is notified, or until NowMs() has
  // reached `deadlineMs`. It may return early; callers re-check their state.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         int64_t deadlineMs) = 0;

  // A listener is told each time a hand-moved clock moves; a clock that moves
  // by itself never calls it. The listener must stay alive until removed; it is
  // never called after RemoveListener has returned. Any thread.
  virtual void AddListener(IClockListener* listener) = 0;
  virtual void RemoveListener(IClockListener* listener) = 0;
};

// The steady_clock of the C++ library.
class TSteadyClock final : public IClock {
 public:
  int64_t NowMs() const override;
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 int64_t deadlineMs) override;
  void AddListener(IClockListener*) override {}
  void RemoveListener(IClockListener*) override {}
};

// The process-wide steady clock.
IClock& SteadyClock();

}  // namespace hopgate
