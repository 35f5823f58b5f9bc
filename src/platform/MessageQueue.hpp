#pragma once

// Per-thread message queues, message targets ("windows") and timers: what the
// layers above use as window messages, the thread message queue and WM_TIMER.
//
// A thread gets its queue the first time it calls one of the calling-thread
// operations below (as PeekMessage creates it), and loses it when it ends:
// later posts to it fail with ERROR_INVALID_THREAD_ID. A window belongs to the
// thread that allocated it; its timers are delivered as WM_TIMER messages on
// that thread's queue when the queue has no posted message waiting, at most one
// per timer and expiry, and the next expiry is a full interval after the
// message was taken. Time comes from an IClock, so tests drive the timers with
// a hand-moved clock.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Clock.hpp"
#include "platform/SysResult.hpp"

namespace hopgate {

using TThreadID = uint32_t;
// A window handle; 0 is none. Handles are never reused within a process.
using HWND = uintptr_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;

inline constexpr uint32_t WM_QUIT = 0x0012;
inline constexpr uint32_t WM_ENDSESSION = 0x0016;
inline constexpr uint32_t WM_TIMER = 0x0113;
inline constexpr uint32_t WM_USER = 0x0400;

inline constexpr uint32_t PM_NOREMOVE = 0;
inline constexpr uint32_t PM_REMOVE = 1;

// Elapse values are clamped to this range, so that a zero interval cannot
// make a thread spin.
inline constexpr uint32_t USER_TIMER_MINIMUM = 10;
inline constexpr uint32_t USER_TIMER_MAXIMUM = 0x7FFFFFFF;

struct TMsg {
  HWND hwnd = 0;
  uint32_t message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

// A window's message handler. It runs on the window's thread, inside
// DispatchMessage; an exception it raises leaves DispatchMessage.
using TWndMethod = std::function<void(TMsg& message)>;

// The platform identifier of the calling thread; never 0.
TThreadID GetCurrentThreadId();

namespace detail {
class TMessageSystem;
}

// One set of queues, windows and timers, driven by one clock. The process uses
// DefaultMessageQueues(); tests make their own with a hand-moved clock. Every
// operation is thread-safe. The object must outlive every thread and window
// that uses it.
class TMessageQueues {
 public:
  static constexpr size_t kDefaultMaxTimers = 10000;
  // Posted messages one queue holds at most; a post beyond fails with
  // ERROR_NOT_ENOUGH_QUOTA instead of growing without bound.
  static constexpr size_t kMaxPostedMessages = 10000;

  // `maxTimers` is the number of timers all threads together may hold.
  explicit TMessageQueues(IClock& clock, size_t maxTimers = kDefaultMaxTimers);
  ~TMessageQueues();
  TMessageQueues(const TMessageQueues&) = delete;
  TMessageQueues& operator=(const TMessageQueues&) = delete;

  IClock& Clock() const;

  // --- Any thread ---------------------------------------------------------

  // Appends a message with no window to the queue of `thread`. Fails with
  // ERROR_INVALID_THREAD_ID when that thread has no queue (never made one, or
  // has ended), ERROR_NOT_ENOUGH_QUOTA when the queue is full.
  TSysResult<bool> PostThreadMessage(TThreadID thread, uint32_t message, WPARAM wParam,
                                     LPARAM lParam);
  // Appends a message for `window` to the queue of the window's thread. Fails
  // with ERROR_INVALID_WINDOW_HANDLE for an unknown window, or as above.
  TSysResult<bool> PostMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);
  // True when `thread` has a queue now.
  bool HasQueue(TThreadID thread) const;

  // --- The calling thread's own queue --------------------------------------

  // Waits for the next message and removes it: posted messages first in the
  // order of posting, then a quit request, then an expired timer. Returns
  // false for WM_QUIT (its wParam holds the exit code), true otherwise.
  bool GetMessage(TMsg& message);
  // Takes the next message whose number lies in [filterMin, filterMax] (0, 0:
  // any) without waiting; PM_REMOVE removes it, PM_NOREMOVE leaves it (an
  // expired timer then stays expired). False when there is none.
  bool PeekMessage(TMsg& message, uint32_t filterMin, uint32_t filterMax, uint32_t removeMsg);
  // Returns when a message is waiting: at once when one is already there,
  // otherwise when one is posted, a quit is requested or a timer expires.
  // Because it looks at the queue itself rather than waiting for a signal, a
  // message posted just before the call is never slept through.
  void WaitMessage();
  // Asks the calling thread's message loop to end: GetMessage returns false
  // with `exitCode` once the posted messages before it have been taken.
  void PostQuitMessage(int exitCode);
  // Hands a message to its window's handler; a message without a window, or
  // for a window that no longer exists, is dropped. Exceptions of the handler
  // pass through.
  void DispatchMessage(TMsg& message);

  // --- Windows and timers ---------------------------------------------------

  // Creates a window owned by the calling thread (and the thread's queue).
  HWND AllocateHWnd(TWndMethod method);
  // Destroys a window with its timers; messages still queued for it are
  // dropped when they are dispatched. Only the owning thread may do this
  // (ERROR_ACCESS_DENIED otherwise); ERROR_INVALID_WINDOW_HANDLE when unknown.
  TSysResult<bool> DeallocateHWnd(HWND window);
  // Starts or restarts the timer `id` of a window of the calling thread: first
  // expiry `elapseMs` from now (clamped to the USER_TIMER_ range), then every
  // `elapseMs`. Returns a nonzero value; fails with ERROR_INVALID_WINDOW_HANDLE
  // for an unknown window, ERROR_ACCESS_DENIED for another thread's window and
  // ERROR_NO_SYSTEM_RESOURCES when the timer limit is reached.
  TSysResult<uintptr_t> SetTimer(HWND window, uintptr_t id, uint32_t elapseMs);
  // Stops the timer; fails as SetTimer does, or with ERROR_INVALID_PARAMETER
  // when the window has no such timer.
  TSysResult<bool> KillTimer(HWND window, uintptr_t id);
  // The number of timers all threads hold now.
  size_t TimerCount() const;

 private:
  std::shared_ptr<detail::TMessageSystem> system_;
};

// The process-wide queues, driven by the steady clock.
TMessageQueues& DefaultMessageQueues();

}  // namespace hopgate
