#pragma once

// The scheduler a server makes for itself: one new connection thread per
// accepted connection.

#include "tcp/IdSchedulerOfThread.hpp"

namespace hopgate {

class TIdSchedulerOfThreadDefault : public TIdSchedulerOfThread {
 public:
  TIdSchedulerOfThreadDefault() = default;
  ~TIdSchedulerOfThreadDefault() override = default;

  // A new suspended thread (MakeThread) with its yarn, entered in LiveYarns.
  TIdYarn* ReserveYarn(TThreadHost host = thOwnThread) override;
  // A suspended, looping thread named "<scheduler name> User" at
  // ThreadPriority (a thread of the calling thread keeps that thread's) that
  // frees itself when it ends. Raises EIdSchedulerMaxThreadsExceeded when
  // MaxThreads is set and LiveYarns holds MaxThreads + 1 yarns or more,
  // EThread when no thread can be created.
  std::unique_ptr<TIdThreadWithTask> MakeThread(TThreadHost host = thOwnThread) override;
};

}  // namespace hopgate
