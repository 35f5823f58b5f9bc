#include "platform/Clock.hpp"

#include <chrono>

namespace hopgate {

int64_t TSteadyClock::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void TSteadyClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                             int64_t deadlineMs) {
  // NowMs() truncates, so the clock has reached the deadline exactly when the
  // steady clock passes this time point.
  const std::chrono::steady_clock::time_point deadline{std::chrono::milliseconds(deadlineMs)};
  cv.wait_until(lock, deadline);
}

IClock& SteadyClock() {
  static TSteadyClock clock;
  return clock;
}

}  // namespace hopgate
