#pragma once

// Threads as the network library expects them: created suspended behind a start
// gate, resumed, given a priority, able to free their own object when they end,
// and waitable. The objects are cheap to make per connection: the OS threads
// beneath them come from a bounded set of parked threads whenever one is free,
// so starting a connection does not pay for clone() and a fresh stack mapping.
//
// Like the rest of the platform layer this never throws: a thread that cannot
// be created reports the error number through CreateError().

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/SysUtils.hpp"

namespace hopgate {

// Scheduling priority. On Linux it maps onto the thread's nice value
// (tpIdle 19 ... tpNormal 0 ... tpTimeCritical -20); raising it needs
// privileges, and a priority the system refuses is silently not applied.
enum TThreadPriority : uint8_t {
  tpIdle,
  tpLowest,
  tpLower,
  tpNormal,
  tpHigher,
  tpHighest,
  tpTimeCritical
};

// Names the calling thread for debuggers, ps and /proc (UTF-8, cut to the 15
// bytes Linux allows, never inside a character). Giving a thread the name it
// already has costs no system call.
void SetCurrentThreadName(StringView name);
// The calling thread's name as the system reports it.
String CurrentThreadName();

// Why a thread could not be created: "Thread creation error: %s".
HOPGATE_EXCEPTION(EThread, Exception);

namespace detail {
struct TThreadControl;
}

// Which OS thread runs a thread object.
enum TThreadHost : uint8_t {
  // One of its own, set aside when the object is constructed and started by
  // Resume().
  thOwnThread,
  // Whichever thread calls RunOnCallingThread(): nothing is set aside, and the
  // object runs without a wake or a switch. It runs at that thread's priority.
  thCallingThread,
};

// One thread of execution with its object. Subclasses give Execute().
//
// Life: the constructor binds an OS thread, which waits at the start gate (the
// thread is Suspended()); Resume() opens the gate and Execute() runs on that
// thread unless Terminate() came first. When Execute() returns, DoTerminate()
// runs on the same thread; then, with FreeOnTerminate() set, the thread deletes
// its own object. Otherwise another thread may WaitFor() the end and delete the
// object.
//
// Deleting the object from another thread terminates the thread, wakes it if
// it never started or suspended itself, and waits for Execute() to return; a
// thread that never started runs nothing. A destructor runs its body before its
// bases' ones, so a subclass whose members Execute() uses must call
// FinishBeforeDestruction() first thing in its own destructor.
//
// All members may be called from any thread unless stated otherwise.
class TThread {
 public:
  // The stack of every thread unless a caller asks for another size: enough for
  // the server's connection code, small enough that thousands of idle
  // connections cost memory in proportion to what they touch. Sanitizer builds
  // scale it up, as their instrumentation needs more stack.
  static constexpr size_t kDefaultStackSize = 256 * 1024;

  // With thOwnThread, binds a parked OS thread with this stack size, or
  // creates one. On failure no OS thread belongs to the object and
  // CreateError() holds the errno; the other members then do nothing. With
  // thCallingThread nothing is bound (the stack size does not apply) and
  // creation cannot fail.
  explicit TThread(size_t stackSize = kDefaultStackSize, TThreadHost host = thOwnThread);
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // 0, or the errno of the failed creation.
  int32_t CreateError() const { return createError_; }

  // Opens the start gate, or wakes a thread that suspended itself. Does nothing
  // for a running thread. For a thCallingThread object it only clears
  // Suspended(): the object runs when RunOnCallingThread() is called.
  void Resume();
  // Runs a thCallingThread object on the calling thread: Execute() and
  // DoTerminate(), then, with FreeOnTerminate() set, the deletion of the object
  // (do not touch it afterwards). Returns once all that is over. Nothing runs
  // (but the object is still freed as above) when Terminate() came first; a
  // second call, or a call for a thOwnThread object, does nothing. The caller
  // may itself be running a thread object's Execute(): for the time of the
  // call IsCurrentThread() answers for the object run here.
  void RunOnCallingThread();
  // Self-suspension in two steps, so that a caller can decide under its own
  // lock and wait outside it without losing a Resume() in between: after
  // MarkSuspended() the thread counts as Suspended() and a Resume() clears that;
  // WaitWhileSuspended() blocks until it is clear. Only the thread itself may
  // call these.
  void MarkSuspended();
  void WaitWhileSuspended();

  // Asks Execute() to end; it is Execute()'s business to look at Terminated().
  // Wakes WaitForTerminate().
  void Terminate();
  bool Terminated() const;
  // True before the first Resume() and while the thread suspends itself.
  bool Suspended() const;
  // True once Execute() (or the skipped start of a terminated thread) is over.
  bool Finished() const;

  void SetFreeOnTerminate(bool value);
  bool FreeOnTerminate() const;

  // Takes effect at once on a running thread, otherwise when it starts.
  void SetPriority(TThreadPriority priority);
  TThreadPriority Priority() const;

  // Waits until the thread has finished. Refuses (returns false at once) when
  // called by the thread itself, for a thread that frees itself (its object may
  // be gone when the wait ends) or for a thread that was never created.
  bool WaitFor();
  // Waits up to timeoutMs milliseconds, returning early when Terminate() is
  // called; the result is Terminated(). For loops that pause between attempts
  // but must notice a stop request at once.
  bool WaitForTerminate(int timeoutMs);

  // Makes a blocking system call that the thread is in now (accept() above
  // all, which nothing else wakes without disturbing the socket) fail with
  // EINTR; calls that restart themselves after a signal just go on. It is a
  // signal (kInterruptSignal, handled by doing nothing), so a thread that is
  // about to enter its call but has not yet does not see it: a caller that
  // must be sure repeats it until the thread shows that it has left the call.
  // Does nothing for a thread that has not picked the object up, or for a
  // thCallingThread object. The caller must know that the object lives.
  void Interrupt();
  // SIGURG: the default action ignores it and nothing else in the process
  // uses it, so one from outside the process changes nothing but a restarted
  // call.
  static const int kInterruptSignal;

  // Whether the caller runs on this object's thread.
  bool IsCurrentThread() const;
  // The Linux thread id, 0 before the OS thread has picked the object up.
  int32_t ThreadId() const;
  TThreadHost Host() const;

 protected:
  // The thread's work; runs on the thread after Resume().
  virtual void Execute() = 0;
  // Runs on the thread after Execute() returns, before the object is freed.
  virtual void DoTerminate() {}

  // Terminates the thread, wakes it and waits for Execute() to return, unless
  // called on the thread itself. Idempotent.
  void FinishBeforeDestruction();

 private:
  friend struct detail::TThreadControl;
  std::shared_ptr<detail::TThreadControl> control_;
  int32_t createError_ = 0;
};

// --- The parked OS threads ---------------------------------------------------

// The most OS threads kept parked for the next thread object (default 128).
// Beyond it, a thread whose object has ended exits instead of parking. A parked
// thread is named "(parked)" once it has been idle for a second, and exits
// after a minute without work.
//
// A thread object sets its OS thread aside when it is constructed and hands
// itself over only when its gate opens, so starting a connection wakes one
// thread once; an object destroyed before it started gives its OS thread back
// without waking it.
void SetParkedThreadLimit(size_t limit);
size_t ParkedThreadLimit();
// How many OS threads are parked now.
size_t ParkedThreadCount();
// Ends every parked OS thread and waits until each has exited.
void ReleaseParkedThreads();

}  // namespace hopgate
