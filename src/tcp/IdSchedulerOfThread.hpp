#pragma once

// The scheduler of one thread per task, and its yarn.

#include <cstdint>
#include <memory>

#include "platform/Thread.hpp"
#include "tcp/IdScheduler.hpp"
#include "tcp/IdThread.hpp"

namespace hopgate {

class TIdSchedulerOfThread;

// Ties one thread to the scheduler. Owned by its thread; leaves the
// scheduler's LiveYarns when destroyed.
class TIdYarnOfThread : public TIdYarn {
 public:
  TIdYarnOfThread(TIdScheduler* scheduler, TIdThreadWithTask* thread)
      : scheduler_(scheduler), thread_(thread) {}
  ~TIdYarnOfThread() override;

  TIdScheduler* YarnScheduler() const { return scheduler_; }
  TIdThreadWithTask* YarnThread() const { return thread_; }

 private:
  TIdScheduler* scheduler_;
  TIdThreadWithTask* thread_;
};

HOPGATE_EXCEPTION(EIdSchedulerException, EIdException);
HOPGATE_FIXED_MESSAGE_EXCEPTION(EIdSchedulerMaxThreadsExceeded, EIdSchedulerException,
                                u"The maximum number of threads for this scheduler is exceeded.");

// Makes the threads of a yarn: a new suspended thread per yarn, never reused.
using TIdThreadWithTaskClass = std::unique_ptr<TIdThreadWithTask> (*)(String name,
                                                                      TThreadHost host);

class TIdSchedulerOfThread : public TIdScheduler {
 public:
  TIdSchedulerOfThread();
  // Ends all yarns (waiting for every thread) before the list goes.
  ~TIdSchedulerOfThread() override;

  // Makes a thread for a new yarn.
  virtual std::unique_ptr<TIdThreadWithTask> MakeThread(TThreadHost host = thOwnThread) = 0;

  // Gives the yarn's thread the task and starts it; a thread of the calling
  // thread runs it here and now.
  void LaunchYarn(TIdYarn* yarn, std::unique_ptr<TIdTask> task) override;
  // A yarn without a thread is freed; a reserved thread (never launched) is
  // freed with its yarn; a running one is stopped and ends by itself.
  void EndYarn(TIdYarn* yarn) override;

  // 0: no limit. Otherwise MaxThreads tasks may run while one more thread
  // waits reserved.
  int32_t MaxThreads() const { return maxThreads_; }
  void SetMaxThreads(int32_t value) { maxThreads_ = value; }
  TThreadPriority ThreadPriority() const { return threadPriority_; }
  void SetThreadPriority(TThreadPriority value) { threadPriority_ = value; }
  TIdThreadWithTaskClass ThreadClassRef = nullptr;

 protected:
  // Makes the yarn of a thread, gives it to the thread and enters it in
  // LiveYarns. Raises EIdException "Thread must be specified for the
  // scheduler." without a thread.
  TIdYarn* NewYarn(TIdThreadWithTask* thread);

 private:
  int32_t maxThreads_ = 0;
  TThreadPriority threadPriority_ = tpNormal;
};

}  // namespace hopgate
