#pragma once

// The threads of the TCP engine: a thread that runs a before-run step, a run
// step (repeated while it loops and is not stopped) and an after-run step, with
// stop and end requests under its StateLock, recording the exception that
// ended it. TIdThreadWithTask runs a task (a connection's context).

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/Classes.hpp"
#include "platform/SysUtils.hpp"
#include "platform/Thread.hpp"
#include "stack/IdException.hpp"
#include "tcp/IdTask.hpp"
#include "tcp/IdYarn.hpp"

namespace hopgate {

HOPGATE_EXCEPTION(EIdThreadException, EIdException);
HOPGATE_FIXED_MESSAGE_EXCEPTION(EIdThreadTerminateAndWaitFor, EIdThreadException,
                                u"Cannot call TerminateAndWaitFor on FreeAndTerminate threads");

// What StopRunning does: end the thread (the only mode used here) or suspend it
// until the next StartRunning.
enum TIdThreadStopMode : uint8_t { smTerminate, smSuspend };

class TIdThread;
using TIdExceptionThreadEvent = std::function<void(TIdThread* thread, const std::exception& e)>;
using TIdNotifyThreadEvent = std::function<void(TIdThread* thread)>;

// Created suspended (behind the platform's start gate) and stopped; started by
// StartRunning. StartRunning, StopRunning, EndThread and IsStopped may be
// called from any thread: the first three hold StateLock (re-entrant) while
// they read and change the stop state together with the platform thread's
// flags; IsStopped reads them without it (each is atomic). The steps
// (PreRun, RunOnce, PostRun ...) run on the thread itself.
//
// An exception that leaves a step ends the thread: it is recorded in
// LastFailureText and LastFailureClass and passed to NotifyFailure, and goes no
// further. A thread marked FreeOnTerminate (connection threads) frees itself
// after its last step; others are waited for and freed by their owner.
// Destroying a thread from another thread ends it and waits for its end.
class TIdThread : public TThread {
 public:
  // Marks, on the thread itself, a blocking call that a stop must break
  // (accept() on a socket that may not be shut down): from construction to
  // destruction the thread counts as inside it. Made before the thread looks
  // whether it is stopped, so that whoever stops it afterwards sees it inside
  // and interrupts it (InterruptCall) until it has left; the call then fails
  // with EINTR and the thread finds itself stopped.
  class TInterruptibleCall {
   public:
    explicit TInterruptibleCall(TIdThread& thread) : thread_(thread) {
      thread_.inInterruptibleCall_.store(true);
    }
    ~TInterruptibleCall() { thread_.inInterruptibleCall_.store(false); }
    TInterruptibleCall(const TInterruptibleCall&) = delete;
    TInterruptibleCall& operator=(const TInterruptibleCall&) = delete;

   private:
    TIdThread& thread_;
  };

  // Raises EThread "Thread creation error: %s" when no OS thread can be had.
  // A thread created without createSuspended is not stopped, but still waits
  // at the start gate for its first StartRunning (C++ cannot run a thread on an
  // object whose constructors have not finished). With thCallingThread the
  // thread runs on whichever thread calls RunHere after StartRunning.
  explicit TIdThread(bool createSuspended = true, bool loop = true, String name = String(),
                     TThreadHost host = thOwnThread);
  ~TIdThread() override;

  // True when the thread is terminated, stopped or suspended.
  bool IsStopped();
  // When stopped: clears the stop (unless terminated) and resumes the thread.
  void StartRunning();
  // When not stopped: ends the thread (smTerminate) and marks it stopped.
  void StopRunning();
  // Marks the thread stopped and terminated; it ends after its current step.
  void EndThread();
  // Ends the thread and waits for it. Raises EIdThreadTerminateAndWaitFor for
  // a thread that frees itself.
  void EndThreadAndWait();
  // Whether the thread is inside a TInterruptibleCall now.
  bool InInterruptibleCall() const { return inInterruptibleCall_.load(); }
  // Interrupts the thread when it is inside a TInterruptibleCall; true when
  // it was. The interruption can come before the thread enters the call
  // itself and be lost: repeat until this answers false. The caller must
  // know that the object lives.
  bool InterruptCall();
  // Runs a started thCallingThread thread on the calling thread, returning
  // when it has ended (a thread that frees itself is gone by then).
  void RunHere() { RunOnCallingThread(); }

  std::recursive_mutex& StateLock() { return stateLock_; }
  bool Looping() const { return looping_; }
  // Set before the thread starts; published as the OS thread's name.
  const String& ThreadName() const { return threadName_; }
  void SetThreadName(String name) { threadName_ = std::move(name); }
  TIdThreadStopMode StopAction() const { return stopAction_; }
  void SetStopAction(TIdThreadStopMode mode) { stopAction_ = mode; }
  // What ended the thread; read them after its end.
  const String& LastFailureText() const { return lastFailureText_; }
  const String& LastFailureClass() const { return lastFailureClass_; }

  // The yarn this thread runs for (owned; freed as the thread's last act, so
  // that a scheduler waiting for its yarns waits for the whole thread).
  TIdYarn* OwnedYarn() const { return ownedYarn_.get(); }
  void SetOwnedYarn(std::unique_ptr<TIdYarn> yarn) { ownedYarn_ = std::move(yarn); }
  // Data of the thread's user, freed by the clean-up after each run while
  // OwnsData holds.
  void SetOwnedData(std::unique_ptr<TObject> data, bool ownsData = true);

  // Part of the thread's surface for its users, though nothing in this
  // program sets them (nor SetStopAction, SetOwnedData, EnterThread and
  // LeaveThread): they are kept so that a user of the thread class finds it
  // whole.
  TIdExceptionThreadEvent OnFailure;
  TIdNotifyThreadEvent OnStoppedNotice;

 protected:
  // The main procedure.
  void Execute() final;

  virtual void PostRun() {}
  virtual void LeaveThread() {}
  virtual void EnterThread() {}
  virtual void PreRun() {}
  // Clears needs-cleanup and frees the owned data.
  virtual void ReleaseRunState();
  // On the thread, with what ended its run (after LastFailureText and
  // LastFailureClass are set).
  virtual void NotifyFailure(const std::exception& failure);
  // On the thread, once it has stopped running.
  virtual void NotifyStopped();
  // Whether an exception out of RunOnce lets the thread go on; no here.
  virtual bool AcceptRunFailure(const std::exception& failure);
  // The thread's work, run once or in a loop while not stopped.
  virtual void RunOnce() = 0;
  // Frees what the thread held for others (the yarn); its last act.
  virtual void ReleaseOwnedObjects();

 private:
  enum : uint8_t { kStopped = 1, kNeedsCleanup = 2, kOwnsData = 4 };

  void RunSteps();
  void RecordFailure(const std::exception& failure);

  std::unique_ptr<TObject> ownedData_;
  std::recursive_mutex stateLock_;
  bool looping_;
  String threadName_;
  TIdThreadStopMode stopAction_ = smTerminate;
  // Changed under StateLock; read without it by IsStopped (see there).
  std::atomic<uint8_t> stateBits_;
  std::atomic<bool> inInterruptibleCall_{false};
  String lastFailureText_;
  String lastFailureClass_;
  std::unique_ptr<TIdYarn> ownedYarn_;
};

// A thread that runs one task: the task's steps become the thread's, and a
// run step that answers false stops the thread. Always created suspended and
// looping; owns its task.
class TIdThreadWithTask : public TIdThread {
 public:
  explicit TIdThreadWithTask(std::unique_ptr<TIdTask> task = nullptr, String name = String(),
                             TThreadHost host = thOwnThread);
  ~TIdThreadWithTask() override;

  TIdTask* CurrentTask() const { return task_.get(); }
  // Gives the thread its task (a different previous one is freed). Only while
  // the thread is not running.
  void SetCurrentTask(std::unique_ptr<TIdTask> task);

 protected:
  void PreRun() override;
  void RunOnce() override;
  void PostRun() override;
  void NotifyFailure(const std::exception& failure) override;
  // Frees the task, then the yarn.
  void ReleaseOwnedObjects() override;

 private:
  TIdTask& RequireTask();

  std::unique_ptr<TIdTask> task_;
};

}  // namespace hopgate
