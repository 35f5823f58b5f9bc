#pragma once

// A one-shot flag that a test thread waits on with a generous bound, instead
// of sleeping or spinning until another thread gets somewhere.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace hopgate {

inline constexpr std::chrono::seconds kGenerousWait{20};

class TestSignal {
 public:
  void Set() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  // True once Set has been called; false when the bound ran out first.
  bool Wait(std::chrono::milliseconds bound = kGenerousWait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, bound, [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Polls a state that no event announces (an OS thread parking, a /proc entry
// changing) until it holds; false when the bound ran out first.
template <class Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds bound = kGenerousWait) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace hopgate
