/*
 * Implements per-thread message queues, hidden windows and timers over a monotonic IClock.
 * TMessageQueues forwards to a shared TMessageSystem, which maps thread ids to queues and window
 * handles to an owner thread and a handler. A thread gets its queue on its first GetMessage,
 * PeekMessage, WaitMessage, PostQuitMessage or AllocateHWnd, and a thread_local reaper removes its
 * queue, windows and timers when the thread ends. Retrieval takes matching posted messages first,
 * then a pending quit, then the earliest due timer. A wait blocks on the queue's condition
 * variable until the nearest timer deadline. The system mutex and a queue mutex are never held
 * together.
 */
#include "platform/MessageQueue.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace hopgate {

// Asks the kernel for the thread id through syscall(SYS_gettid).
TThreadID GetCurrentThreadId() {
  // Not cached: a cached value would be the parent's in a forked child.
  return static_cast<TThreadID>(::syscall(SYS_gettid));
}

namespace detail {

// due is a time on the clock's NowMs scale; interval is already clamped by SetTimer.
struct TTimerEntry {
  HWND window;
  uintptr_t id;
  uint32_t interval;
  int64_t due;
};

// Shared through shared_ptr, so a poster that fetched the queue keeps it alive after ThreadEnded
// has removed it from the map.
struct TThreadQueue {
  std::mutex mutex;
  std::condition_variable cv;
  // Everything below is guarded by `mutex`.
  std::deque<TMsg> posted;
  bool quit = false;
  int quitCode = 0;
  // Set when the owning thread has ended, so that a post that raced with the
  // end fails instead of reporting a delivery that can never happen.
  bool closed = false;
  // In the order they were first set: among timers that expired together the
  // oldest comes first.
  std::vector<TTimerEntry> timers;
};

// The handler is held in a shared_ptr, so DispatchMessage can run a copy after releasing the
// system mutex, even if the window is deallocated meanwhile.
struct TWindowEntry {
  TThreadID owner;
  std::shared_ptr<TWndMethod> method;
};

// enable_shared_from_this lets each thread's reaper hold a weak reference; the system is always
// created by make_shared in TMessageQueues.
class TMessageSystem final : public IClockListener,
                             public std::enable_shared_from_this<TMessageSystem> {
 public:
  TMessageSystem(IClock& clock, size_t maxTimers) : clock_(clock), maxTimers_(maxTimers) {}

  IClock& Clock() const { return clock_; }

  // The queue pointers are copied under mutex_ and notified after releasing it, which keeps the
  // two kinds of lock unnested.
  void ClockAdvanced() override {
    std::vector<std::shared_ptr<TThreadQueue>> all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& [tid, queue] : queues_) {
        all.push_back(queue);
      }
    }
    // Taking each queue's mutex orders the notification after a waiter that
    // read the old time has started to wait, so it cannot be missed.
    for (auto& queue : all) {
      std::lock_guard<std::mutex> lock(queue->mutex);
      queue->cv.notify_all();
    }
  }

  // The calling thread's queue, made on first use.
  std::shared_ptr<TThreadQueue> OwnQueue();
  // Null for a thread that never made a queue, or whose queue ThreadEnded has already removed.
  std::shared_ptr<TThreadQueue> FindQueue(TThreadID thread) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = queues_.find(thread);
    return it == queues_.end() ? nullptr : it->second;
  }
  void ThreadEnded(TThreadID thread);

  TSysResult<bool> Post(const std::shared_ptr<TThreadQueue>& queue, const TMsg& message);
  bool Take(TThreadQueue& queue, TMsg& message, uint32_t filterMin, uint32_t filterMax,
            bool remove);
  // Blocks until the queue may have changed. Called with `lock` on queue.mutex.
  void Wait(TThreadQueue& queue, std::unique_lock<std::mutex>& lock);

  HWND AllocateHWnd(TWndMethod method);
  TSysResult<bool> DeallocateHWnd(HWND window);
  TSysResult<uintptr_t> SetTimer(HWND window, uintptr_t id, uint32_t elapseMs);
  TSysResult<bool> KillTimer(HWND window, uintptr_t id);
  std::shared_ptr<TWndMethod> WindowMethod(HWND window) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = windows_.find(window);
    return it == windows_.end() ? nullptr : it->second.method;
  }
  TSysResult<std::shared_ptr<TThreadQueue>> WindowQueue(HWND window) const;
  size_t TimerCount() const { return timerCount_.load(); }

 private:
  // The queue of a window that the calling thread owns.
  TSysResult<std::shared_ptr<TThreadQueue>> OwnWindowQueue(HWND window) const;

  IClock& clock_;
  const size_t maxTimers_;
  // Atomic because it is updated under different queues' mutexes. It counts the timers of all
  // queues together, checked against maxTimers_.
  std::atomic<size_t> timerCount_{0};
  // Guards the maps and the handle counter. Never taken while a queue's mutex
  // is held.
  mutable std::mutex mutex_;
  std::unordered_map<TThreadID, std::shared_ptr<TThreadQueue>> queues_;
  std::unordered_map<HWND, TWindowEntry> windows_;
  // Starts at 1 because hwnd 0 marks a thread message that DispatchMessage skips.
  HWND nextWindow_ = 1;
};

namespace {

// Removes a thread's queues and windows when the thread ends.
struct TQueueReaper {
  // Weak, so a thread that outlives its TMessageQueues neither keeps the system alive nor calls
  // into a destroyed one.
  std::vector<std::weak_ptr<TMessageSystem>> systems;
  ~TQueueReaper() {
    const TThreadID thread = GetCurrentThreadId();
    for (auto& weak : systems) {
      if (auto system = weak.lock()) {
        system->ThreadEnded(thread);
      }
    }
  }
};

// Its destructor runs at thread exit on that thread, so GetCurrentThreadId there names the ending
// thread.
thread_local TQueueReaper tReaper;

bool InRange(uint32_t message, uint32_t filterMin, uint32_t filterMax) {
  // 0 and 0 mean no filter. Otherwise the range is inclusive: (WM_TIMER, WM_TIMER) admits only
  // timers.
  return (filterMin == 0 && filterMax == 0) || (message >= filterMin && message <= filterMax);
}

}  // namespace

std::shared_ptr<TThreadQueue> TMessageSystem::OwnQueue() {
  const TThreadID thread = GetCurrentThreadId();
  std::shared_ptr<TThreadQueue> queue;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // operator[] inserts an empty slot, which is filled just below.
    auto& slot = queues_[thread];
    if (slot) {
      return slot;
    }
    slot = std::make_shared<TThreadQueue>();
    queue = slot;
  }
  // Pushed only when the queue is created, so each system is registered once per thread.
  tReaper.systems.push_back(weak_from_this());
  return queue;
}

void TMessageSystem::ThreadEnded(TThreadID thread) {
  std::shared_ptr<TThreadQueue> queue;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = queues_.find(thread);
    if (it != queues_.end()) {
      queue = std::move(it->second);
      queues_.erase(it);
    }
    // The thread's windows are removed even when it never made a queue.
    std::erase_if(windows_, [thread](const auto& item) { return item.second.owner == thread; });
  }
  if (queue) {
    std::lock_guard<std::mutex> lock(queue->mutex);
    // Marks the queue closed, so a Post through a pointer fetched earlier fails with
    // ERROR_INVALID_THREAD_ID.
    queue->closed = true;
    queue->posted.clear();
    // Only this queue's timers come off the shared count.
    timerCount_ -= queue->timers.size();
    queue->timers.clear();
  }
}

TSysResult<bool> TMessageSystem::Post(const std::shared_ptr<TThreadQueue>& queue,
                                      const TMsg& message) {
  std::lock_guard<std::mutex> lock(queue->mutex);
  if (queue->closed) {
    return {false, ERROR_INVALID_THREAD_ID};
  }
  // A full queue refuses the message with ERROR_NOT_ENOUGH_QUOTA; the message is not stored.
  if (queue->posted.size() >= TMessageQueues::kMaxPostedMessages) {
    return {false, ERROR_NOT_ENOUGH_QUOTA};
  }
  queue->posted.push_back(message);
  queue->cv.notify_all();
  return {true, 0};
}

bool TMessageSystem::Take(TThreadQueue& queue, TMsg& message, uint32_t filterMin,
                          uint32_t filterMax, bool remove) {
  // Scans in post order for the first message the filter admits; skipped messages keep their
  // place.
  for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
    if (InRange(it->message, filterMin, filterMax)) {
      message = *it;
      if (remove) {
        queue.posted.erase(it);
      }
      return true;
    }
  }
  // The quit is delivered only after every matching posted message. It clears on removal, so one
  // WM_QUIT comes per PostQuitMessage.
  if (queue.quit && InRange(WM_QUIT, filterMin, filterMax)) {
    // hwnd 0, with the exit code carried in wParam.
    message = TMsg{0, WM_QUIT, static_cast<WPARAM>(queue.quitCode), 0};
    if (remove) {
      queue.quit = false;
    }
    return true;
  }
  if (InRange(WM_TIMER, filterMin, filterMax) && !queue.timers.empty()) {
    const int64_t now = clock_.NowMs();
    TTimerEntry* due = nullptr;
    for (TTimerEntry& timer : queue.timers) {
      // The earliest due time wins, and the strict < keeps the older timer on a tie. For example,
      // A and B both due at 100 with now at 150 yields A.
      if (timer.due <= now && (due == nullptr || timer.due < due->due)) {
        due = &timer;
      }
    }
    if (due != nullptr) {
      message = TMsg{due->window, WM_TIMER, due->id, 0};
      if (remove) {
        // An expiry that was missed by several intervals is delivered once.
        due->due = now + due->interval;
      }
      return true;
    }
  }
  return false;
}

void TMessageSystem::Wait(TThreadQueue& queue, std::unique_lock<std::mutex>& lock) {
  // Without timers, only a notification ends the wait.
  if (queue.timers.empty()) {
    queue.cv.wait(lock);
    return;
  }
  int64_t next = std::numeric_limits<int64_t>::max();
  for (const TTimerEntry& timer : queue.timers) {
    next = std::min(next, timer.due);
  }
  // Waits until the nearest due time. An early return is harmless because both callers loop over
  // Take.
  clock_.WaitUntil(queue.cv, lock, next);
}

HWND TMessageSystem::AllocateHWnd(TWndMethod method) {
  // Ensures the owner has a queue, so posts to the window find a target and the reaper is
  // registered.
  OwnQueue();
  std::lock_guard<std::mutex> lock(mutex_);
  const HWND window = nextWindow_++;
  windows_.emplace(
      window, TWindowEntry{GetCurrentThreadId(), std::make_shared<TWndMethod>(std::move(method))});
  return window;
}

TSysResult<std::shared_ptr<TThreadQueue>> TMessageSystem::WindowQueue(HWND window) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) {
    return {nullptr, ERROR_INVALID_WINDOW_HANDLE};
  }
  auto queue = queues_.find(it->second.owner);
  if (queue == queues_.end()) {
    // The window exists, but its owner's queue is gone or was never made.
    return {nullptr, ERROR_INVALID_THREAD_ID};
  }
  return {queue->second, 0};
}

TSysResult<std::shared_ptr<TThreadQueue>> TMessageSystem::OwnWindowQueue(HWND window) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) {
    return {nullptr, ERROR_INVALID_WINDOW_HANDLE};
  }
  // Only the owning thread may set or kill the window's timers.
  if (it->second.owner != GetCurrentThreadId()) {
    return {nullptr, ERROR_ACCESS_DENIED};
  }
  auto queue = queues_.find(it->second.owner);
  if (queue == queues_.end()) {
    return {nullptr, ERROR_INVALID_THREAD_ID};
  }
  return {queue->second, 0};
}

TSysResult<bool> TMessageSystem::DeallocateHWnd(HWND window) {
  std::shared_ptr<TThreadQueue> queue;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) {
      return {false, ERROR_INVALID_WINDOW_HANDLE};
    }
    if (it->second.owner != GetCurrentThreadId()) {
      return {false, ERROR_ACCESS_DENIED};
    }
    windows_.erase(it);
    auto q = queues_.find(GetCurrentThreadId());
    if (q != queues_.end()) {
      queue = q->second;
    }
  }
  if (queue) {
    std::lock_guard<std::mutex> lock(queue->mutex);
    // The window's timers die with it and leave the shared count.
    const size_t removed = std::erase_if(
        queue->timers, [window](const TTimerEntry& timer) { return timer.window == window; });
    timerCount_ -= removed;
  }
  return {true, 0};
}

TSysResult<uintptr_t> TMessageSystem::SetTimer(HWND window, uintptr_t id, uint32_t elapseMs) {
  auto found = OwnWindowQueue(window);
  if (!found.Ok()) {
    return {0, found.error};
  }
  // An interval outside the limits is clamped to the nearest one.
  const uint32_t interval = std::clamp(elapseMs, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
  TThreadQueue& queue = *found.value;
  std::lock_guard<std::mutex> lock(queue.mutex);
  const int64_t due = clock_.NowMs() + interval;
  // Setting an existing (window, id) pair again restarts it with the new interval and uses no new
  // slot.
  for (TTimerEntry& timer : queue.timers) {
    if (timer.window == window && timer.id == id) {
      timer.interval = interval;
      timer.due = due;
      // Returns the id, with 0 reported as 1.
      return {id == 0 ? 1 : id, 0};
    }
  }
  // Reserves a slot first and gives it back when over the limit, so concurrent SetTimer calls on
  // different queues cannot pass maxTimers_ together.
  if (timerCount_.fetch_add(1) >= maxTimers_) {
    timerCount_.fetch_sub(1);
    return {0, ERROR_NO_SYSTEM_RESOURCES};
  }
  // No waiter needs waking: only the owning thread waits on its queue, and it
  // is the one running this.
  queue.timers.push_back(TTimerEntry{window, id, interval, due});
  return {id == 0 ? 1 : id, 0};
}

TSysResult<bool> TMessageSystem::KillTimer(HWND window, uintptr_t id) {
  auto found = OwnWindowQueue(window);
  if (!found.Ok()) {
    return {false, found.error};
  }
  TThreadQueue& queue = *found.value;
  std::lock_guard<std::mutex> lock(queue.mutex);
  const size_t removed = std::erase_if(queue.timers, [window, id](const TTimerEntry& timer) {
    return timer.window == window && timer.id == id;
  });
  // Fails with ERROR_INVALID_PARAMETER when the pair has no timer.
  if (removed == 0) {
    return {false, ERROR_INVALID_PARAMETER};
  }
  timerCount_ -= removed;
  return {true, 0};
}

}  // namespace detail

TMessageQueues::TMessageQueues(IClock& clock, size_t maxTimers)
    : system_(std::make_shared<detail::TMessageSystem>(clock, maxTimers)) {
  // Registered so that a hand-moved clock wakes waiting threads through ClockAdvanced.
  clock.AddListener(system_.get());
}

TMessageQueues::~TMessageQueues() {
  // After this returns, the clock no longer calls ClockAdvanced on the system.
  system_->Clock().RemoveListener(system_.get());
}

IClock& TMessageQueues::Clock() const {
  return system_->Clock();
}

TSysResult<bool> TMessageQueues::PostThreadMessage(TThreadID thread, uint32_t message,
                                                   WPARAM wParam, LPARAM lParam) {
  // A post cannot create a queue for another thread: a thread that has not made its queue yet gets
  // ERROR_INVALID_THREAD_ID.
  auto queue = system_->FindQueue(thread);
  if (!queue) {
    return {false, ERROR_INVALID_THREAD_ID};
  }
  // hwnd 0 marks a thread message, which DispatchMessage skips.
  return system_->Post(queue, TMsg{0, message, wParam, lParam});
}

TSysResult<bool> TMessageQueues::PostMessage(HWND window, uint32_t message, WPARAM wParam,
                                             LPARAM lParam) {
  auto queue = system_->WindowQueue(window);
  if (!queue.Ok()) {
    return {false, queue.error};
  }
  return system_->Post(queue.value, TMsg{window, message, wParam, lParam});
}

bool TMessageQueues::HasQueue(TThreadID thread) const {
  return system_->FindQueue(thread) != nullptr;
}

bool TMessageQueues::GetMessage(TMsg& message) {
  auto queue = system_->OwnQueue();
  std::unique_lock<std::mutex> lock(queue->mutex);
  // No filter, and each message taken is removed. Blocks until a message arrives, then returns
  // false only for WM_QUIT.
  while (!system_->Take(*queue, message, 0, 0, true)) {
    system_->Wait(*queue, lock);
  }
  return message.message != WM_QUIT;
}

bool TMessageQueues::PeekMessage(TMsg& message, uint32_t filterMin, uint32_t filterMax,
                                 uint32_t removeMsg) {
  auto queue = system_->OwnQueue();
  std::lock_guard<std::mutex> lock(queue->mutex);
  // Never blocks; returns false when nothing matches the filter.
  return system_->Take(*queue, message, filterMin, filterMax, (removeMsg & PM_REMOVE) != 0);
}

void TMessageQueues::WaitMessage() {
  auto queue = system_->OwnQueue();
  std::unique_lock<std::mutex> lock(queue->mutex);
  TMsg ignored;
  // Takes nothing out (remove is false). It returns once a posted message, a quit or a due timer
  // is pending.
  while (!system_->Take(*queue, ignored, 0, 0, false)) {
    system_->Wait(*queue, lock);
  }
}

void TMessageQueues::PostQuitMessage(int exitCode) {
  auto queue = system_->OwnQueue();
  std::lock_guard<std::mutex> lock(queue->mutex);
  // No notification is sent: only the owning thread waits on this queue, and it is the caller.
  // Repeated calls leave one quit with the last code.
  queue->quit = true;
  queue->quitCode = exitCode;
}

void TMessageQueues::DispatchMessage(TMsg& message) {
  if (message.hwnd == 0) {
    return;
  }
  // The handler runs without any lock held, so it may call back into these queues.
  if (auto method = system_->WindowMethod(message.hwnd)) {
    (*method)(message);
  }
}

HWND TMessageQueues::AllocateHWnd(TWndMethod method) {
  return system_->AllocateHWnd(std::move(method));
}

TSysResult<bool> TMessageQueues::DeallocateHWnd(HWND window) {
  return system_->DeallocateHWnd(window);
}

TSysResult<uintptr_t> TMessageQueues::SetTimer(HWND window, uintptr_t id, uint32_t elapseMs) {
  return system_->SetTimer(window, id, elapseMs);
}

TSysResult<bool> TMessageQueues::KillTimer(HWND window, uintptr_t id) {
  return system_->KillTimer(window, id);
}

size_t TMessageQueues::TimerCount() const {
  return system_->TimerCount();
}

TMessageQueues& DefaultMessageQueues() {
  // The process-wide queues run on the steady clock.
  static TMessageQueues queues(SteadyClock());
  return queues;
}

}  // namespace hopgate
