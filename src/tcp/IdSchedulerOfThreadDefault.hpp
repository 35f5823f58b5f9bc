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
  // Called by listener threads before every accept.
  TIdYarn* ReserveYarn() override;
  // A suspended, looping thread named "<scheduler name> User" at
  // ThreadPriority that frees itself when it ends. Raises
  // EIdSchedulerMaxThreadsExceeded when MaxThreads is set and LiveYarns holds
  // MaxThreads + 1 yarns or more, EThread when no thread can be created.
  std::unique_ptr<TIdThreadWithTask> MakeThread() override;
};

}  // namespace hopgate
