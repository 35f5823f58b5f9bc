#include "tcp/IdThread.hpp"

namespace hopgate {

namespace {

// The failure of a non-standard exception, which carries no message.
const EIdException& UnknownFailure() {
  static const EIdException failure(u"Unknown exception");
  return failure;
}

}  // namespace

TIdThread::TIdThread(bool createSuspended, bool loop, String name, TThreadHost host)
    : TThread(kDefaultStackSize, host),
      looping_(loop),
      threadName_(std::move(name)),
      stateBits_(static_cast<uint8_t>(kOwnsData | (createSuspended ? kStopped : 0))) {
  if (CreateError() != 0) {
    throw EThread(Format(u"Thread creation error: %s", SysErrorMessage(CreateError())));
  }
}

TIdThread::~TIdThread() {
  FinishBeforeDestruction();
  SetFreeOnTerminate(false);
  // A thread that ran to its end (the usual case: it frees itself) is ended
  // already.
  if (!Terminated() || (stateBits_.load() & kStopped) == 0) {
    EndThread();
  }
  if ((stateBits_.load() & kNeedsCleanup) != 0) {
    ReleaseRunState();
  }
  ownedYarn_.reset();
  // Nobody may still be inside the lock when it goes.
  std::lock_guard lock(stateLock_);
}

void TIdThread::SetOwnedData(std::unique_ptr<TObject> data, bool ownsData) {
  std::lock_guard lock(stateLock_);
  ownedData_ = std::move(data);
  if (ownsData) {
    stateBits_ |= kOwnsData;
  } else {
    stateBits_ &= static_cast<uint8_t>(~kOwnsData);
  }
}

bool TIdThread::IsStopped() {
  // Asked on every step of every thread, so without StateLock: the flags are
  // atomic and change one at a time under the lock, so what this reads is
  // what the lock would have shown a moment earlier or later. Callers that
  // act on the answer and need it to hold take the lock around both.
  return Terminated() || (stateBits_.load() & kStopped) != 0 || Suspended();
}

void TIdThread::StartRunning() {
  {
    std::lock_guard lock(stateLock_);
    if (!IsStopped()) {
      return;
    }
    if (Terminated()) {
      stateBits_ |= kStopped;
    } else {
      stateBits_ &= static_cast<uint8_t>(~kStopped);
    }
  }
  // Resumed once the lock is free: the woken thread's first act is to take
  // it, and it would find it still held. Resuming is idempotent, and a thread
  // that marked itself suspended under the lock waits until this clears it.
  Resume();
}

void TIdThread::StopRunning() {
  std::lock_guard lock(stateLock_);
  if (IsStopped()) {
    return;
  }
  if (stopAction_ == smTerminate) {
    EndThread();
  }
  stateBits_ |= kStopped;
}

void TIdThread::EndThread() {
  std::lock_guard lock(stateLock_);
  stateBits_ |= kStopped;
  Terminate();
}

bool TIdThread::InterruptCall() {
  if (!InInterruptibleCall()) {
    return false;
  }
  Interrupt();
  return true;
}

void TIdThread::EndThreadAndWait() {
  if (FreeOnTerminate()) {
    throw EIdThreadTerminateAndWaitFor();
  }
  EndThread();
  StartRunning();
  WaitFor();
}

void TIdThread::ReleaseRunState() {
  std::unique_ptr<TObject> data;
  {
    std::lock_guard lock(stateLock_);
    stateBits_ &= static_cast<uint8_t>(~kNeedsCleanup);
    if ((stateBits_ & kOwnsData) != 0) {
      data = std::move(ownedData_);
    }
  }
}

void TIdThread::ReleaseOwnedObjects() {
  std::unique_ptr<TIdYarn> yarn;
  {
    std::lock_guard lock(stateLock_);
    yarn = std::move(ownedYarn_);
  }
  // Freed outside StateLock: the yarn's destructor takes its scheduler's list
  // lock, which comes before a thread's StateLock.
}

void TIdThread::NotifyFailure(const std::exception& failure) {
  if (OnFailure) {
    OnFailure(this, failure);
  }
}

void TIdThread::NotifyStopped() {
  if (OnStoppedNotice) {
    OnStoppedNotice(this);
  }
}

bool TIdThread::AcceptRunFailure(const std::exception& failure) {
  (void)failure;
  return false;
}

void TIdThread::RecordFailure(const std::exception& failure) {
  if (const auto* e = dynamic_cast<const Exception*>(&failure)) {
    lastFailureText_ = e->Message();
  } else {
    lastFailureText_ = FromUtf8(failure.what());
  }
  lastFailureClass_ = ExceptionClassName(failure);
}

void TIdThread::Execute() {
  if (threadName_.empty()) {
    threadName_ = u"IdThread (unknown)";
  }
  // A thread run by the calling thread leaves that thread its name: the OS
  // thread keeps telling what it is (an acceptor), and serving a connection
  // costs no renaming.
  if (Host() == thOwnThread) {
    SetCurrentThreadName(threadName_);
  }
  // The top of the thread: an exception from any step ends up here and goes no
  // further.
  try {
    try {
      EnterThread();
      RunSteps();
    } catch (...) {
      LeaveThread();
      throw;
    }
    LeaveThread();
  } catch (const std::exception& e) {
    RecordFailure(e);
    try {
      NotifyFailure(e);
    } catch (...) {
    }
    EndThread();
  } catch (...) {
    RecordFailure(UnknownFailure());
    try {
      NotifyFailure(UnknownFailure());
    } catch (...) {
    }
    EndThread();
  }
  ReleaseOwnedObjects();
}

void TIdThread::RunSteps() {
  while (!Terminated()) {
    if (IsStopped()) {
      NotifyStopped();
      bool suspend = false;
      {
        // Decided and marked under the lock, waited for outside it: a
        // StartRunning in between finds the thread suspended and wakes it.
        std::lock_guard lock(stateLock_);
        if (IsStopped()) {
          if (Terminated()) {
            break;
          }
          MarkSuspended();
          suspend = true;
        }
      }
      if (suspend) {
        WaitWhileSuspended();
        if (Terminated()) {
          break;
        }
      }
    }
    // Only this thread sets the mark; the destructor reads it once the
    // thread has ended (FinishBeforeDestruction).
    stateBits_ |= kNeedsCleanup;
    std::exception_ptr failure;
    try {
      PreRun();
      if (looping_) {
        while (!IsStopped()) {
          try {
            RunOnce();
          } catch (const std::exception& e) {
            if (!AcceptRunFailure(e)) {
              EndThread();
              throw;
            }
          }
        }
      } else {
        RunOnce();
      }
    } catch (...) {
      failure = std::current_exception();
    }
    try {
      PostRun();
    } catch (...) {
      if (!failure) {
        failure = std::current_exception();
      }
    }
    if (failure) {
      EndThread();
      ReleaseRunState();
      std::rethrow_exception(failure);
    }
    ReleaseRunState();
  }
}

TIdThreadWithTask::TIdThreadWithTask(std::unique_ptr<TIdTask> task, String name, TThreadHost host)
    : TIdThread(true, true, std::move(name), host), task_(std::move(task)) {}

TIdThreadWithTask::~TIdThreadWithTask() {
  FinishBeforeDestruction();
  task_.reset();
}

void TIdThreadWithTask::SetCurrentTask(std::unique_ptr<TIdTask> task) {
  if (task.get() != task_.get()) {
    task_ = std::move(task);
  }
}

TIdTask& TIdThreadWithTask::RequireTask() {
  if (!task_) {
    throw EIdThreadException(u"The thread has no task to run.");
  }
  return *task_;
}

void TIdThreadWithTask::PreRun() {
  RequireTask().PreRun();
}

void TIdThreadWithTask::RunOnce() {
  if (!RequireTask().RunOnce()) {
    StopRunning();
  }
}

void TIdThreadWithTask::PostRun() {
  if (task_) {
    task_->PostRun();
  }
}

void TIdThreadWithTask::NotifyFailure(const std::exception& failure) {
  TIdThread::NotifyFailure(failure);
  if (task_) {
    task_->NotifyFailure(failure);
  }
}

void TIdThreadWithTask::ReleaseOwnedObjects() {
  // The task (a connection's context) goes before the yarn: once the yarn has
  // left its scheduler, nothing of this thread may still refer to the server.
  task_.reset();
  TIdThread::ReleaseOwnedObjects();
}

}  // namespace hopgate
