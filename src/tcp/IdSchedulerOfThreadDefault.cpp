#include "tcp/IdSchedulerOfThreadDefault.hpp"

#include <cassert>

namespace hopgate {

TIdYarn* TIdSchedulerOfThreadDefault::ReserveYarn(TThreadHost host) {
  std::unique_ptr<TIdThreadWithTask> thread = MakeThread(host);
  TIdYarn* yarn = NewYarn(thread.get());
  // From here the thread is reached through its yarn: it is freed by EndYarn
  // while reserved, or by itself once launched.
  (void)thread.release();
  return yarn;
}

std::unique_ptr<TIdThreadWithTask> TIdSchedulerOfThreadDefault::MakeThread(TThreadHost host) {
  assert(ThreadClassRef != nullptr);
  if (MaxThreads() != 0 && LiveYarns().Count() >= MaxThreads() + 1) {
    throw EIdSchedulerMaxThreadsExceeded();
  }
  // "%s User" filled with the name, without the formatter's allocations.
  std::unique_ptr<TIdThreadWithTask> thread = ThreadClassRef(Name() + u" User", host);
  if (ThreadPriority() != tpNormal) {
    thread->SetPriority(ThreadPriority());
  }
  thread->SetFreeOnTerminate(true);
  return thread;
}

}  // namespace hopgate
