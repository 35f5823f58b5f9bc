#include "tcp/IdAcceptorPool.hpp"

#include <algorithm>

namespace hopgate {

TIdAcceptorPool::TIdAcceptorPool(IIdAcceptorHost& host, int index, int workingTarget)
    : host_(host), index_(index), workingTarget_(std::max(1, workingTarget)) {}

TIdAcceptorCounts TIdAcceptorPool::Counts() const {
  TIdAcceptorCounts counts;
  counts.Acceptors = acceptors_.load();
  counts.Idle = idle_.load();
  counts.Waiting = waiting_.load();
  return counts;
}

std::exception_ptr TIdAcceptorPool::AddAcceptor() {
  if (starting_.exchange(true)) {
    return nullptr;  // one is on its way: it clears the mark once it counts
  }
  bool started = false;
  std::exception_ptr failure;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_.load()) {
      ++acceptors_;
      failure = host_.StartAcceptor(*this);
      started = failure == nullptr;
      if (!started) {
        --acceptors_;
      }
    }
  }
  if (!started) {
    starting_ = false;
  }
  return failure;
}

void TIdAcceptorPool::Stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
}

void TIdAcceptorPool::WaitForAcceptors() {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [&] { return acceptors_.load() == 0; });
}

bool TIdAcceptorPool::AcceptorStarted() {
  ++idle_;
  starting_ = false;
  return !TakeIdleToRetire(true);
}

void TIdAcceptorPool::ConnectionTaken() {
  if (--idle_ == 0) {
    KeepEnoughAtWork();
    host_.PoolBusy(*this);
  }
}

bool TIdAcceptorPool::ConnectionEnded() {
  ++served_;
  ++idle_;
  return TakeIdleToRetire(false);
}

void TIdAcceptorPool::AcceptorEnded(bool idle) {
  if (idle) {
    --idle_;
  }
  std::lock_guard lock(mutex_);
  if (--acceptors_ == 0) {
    ended_.notify_all();
  }
}

void TIdAcceptorPool::WaitBegins() {
  ++waiting_;
  // This one stops working for a while: another may have to take its place.
  KeepEnoughAtWork();
}

void TIdAcceptorPool::WaitEnds() {
  --waiting_;
}

bool TIdAcceptorPool::Look() {
  const uint64_t served = served_.load();
  const TIdAcceptorCounts counts = Counts();
  const bool stuck = IsStuck(counts, served, servedAtLastLook_);
  servedAtLastLook_ = served;
  if (stuck) {
    (void)AddAcceptor();  // no thread to be had: the next look tries again
  }
  return counts.Idle == 0;
}

void TIdAcceptorPool::KeepEnoughAtWork() {
  if (ShouldAddAcceptor(Counts(), workingTarget_)) {
    // No thread to be had: the binding is served again as soon as one of
    // its acceptors is idle.
    (void)AddAcceptor();
  }
}

bool TIdAcceptorPool::TakeIdleToRetire(bool justStarted) {
  // Compared and taken in one step: acceptors that come back together must
  // not all see the same idle ones and all end.
  int idle = idle_.load();
  TIdAcceptorCounts counts = Counts();
  for (;;) {
    counts.Idle = idle;
    if (!ShouldRetire(counts, justStarted)) {
      return false;
    }
    if (idle_.compare_exchange_weak(idle, idle - 1)) {
      return true;
    }
  }
}

}  // namespace hopgate
