#include "tcp/IdSchedulerOfThread.hpp"

namespace hopgate {

namespace {

std::unique_ptr<TIdThreadWithTask> NewThreadWithTask(String name, TThreadHost host) {
  return std::make_unique<TIdThreadWithTask>(nullptr, std::move(name), host);
}

}  // namespace

TIdYarnOfThread::~TIdYarnOfThread() {
  if (scheduler_ != nullptr) {
    scheduler_->ForgetYarn(this);
  }
}

TIdSchedulerOfThread::TIdSchedulerOfThread() : ThreadClassRef(&NewThreadWithTask) {}

TIdSchedulerOfThread::~TIdSchedulerOfThread() {
  EndAllYarns();
}

TIdYarn* TIdSchedulerOfThread::NewYarn(TIdThreadWithTask* thread) {
  if (thread == nullptr) {
    throw EIdException(u"Thread must be specified for the scheduler.");
  }
  auto yarn = std::make_unique<TIdYarnOfThread>(this, thread);
  TIdYarn* result = yarn.get();
  LiveYarns().Add(result);
  thread->SetOwnedYarn(std::move(yarn));
  return result;
}

void TIdSchedulerOfThread::LaunchYarn(TIdYarn* yarn, std::unique_ptr<TIdTask> task) {
  TIdThreadWithTask* thread = static_cast<TIdYarnOfThread*>(yarn)->YarnThread();
  // Asked first: a thread of its own may have ended and freed itself by the
  // time StartRunning returns.
  const bool here = thread->Host() == thCallingThread;
  thread->SetCurrentTask(std::move(task));
  thread->StartRunning();
  if (here) {
    // The thread, its yarn and its task are freed by the time this returns.
    thread->RunHere();
  }
}

void TIdSchedulerOfThread::EndYarn(TIdYarn* yarn) {
  auto* ofThread = dynamic_cast<TIdYarnOfThread*>(yarn);
  TIdThreadWithTask* thread = ofThread != nullptr ? ofThread->YarnThread() : nullptr;
  if (thread == nullptr) {
    delete yarn;
  } else if (thread->Suspended()) {
    // Reserved and never launched: nobody else refers to it.
    delete thread;
  } else {
    thread->StopRunning();
  }
}

}  // namespace hopgate
