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
  // "%s User" filled with the name, made in one allocation.
  constexpr StringView kUser = u" User";
  String name;
  name.reserve(Name().size() + kUser.size());
  name.append(Name()).append(kUser);
  std::unique_ptr<TIdThreadWithTask> thread = ThreadClassRef(std::move(name), host);
  if (ThreadPriority() != tpNormal) {
    thread->SetPriority(ThreadPriority());
  }
  thread->SetFreeOnTerminate(true);
  return thread;
}

}  // namespace hopgate
