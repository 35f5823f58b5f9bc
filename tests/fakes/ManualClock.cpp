#include "ManualClock.hpp"

#include <algorithm>

namespace hopgate {

void ManualClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            int64_t deadlineMs) {
  if (now_.load() >= deadlineMs) {
    return;
  }
  // Advance() notifies through the listeners under the caller's mutex, so a
  // move of the clock after the check above still wakes this wait.
  cv.wait(lock);
}

void ManualClock::AddListener(IClockListener* listener) {
  std::lock_guard<std::mutex> lock(listenersMutex_);
  listeners_.push_back(listener);
}

void ManualClock::RemoveListener(IClockListener* listener) {
  std::lock_guard<std::mutex> lock(listenersMutex_);
  std::erase(listeners_, listener);
}

void ManualClock::Advance(int64_t ms) {
  now_ += ms;
  std::lock_guard<std::mutex> lock(listenersMutex_);
  for (IClockListener* listener : listeners_) {
    listener->ClockAdvanced();
  }
}

}  // namespace hopgate
