#include "stack/IdSocketWatch.hpp"

#include <algorithm>
#include <array>

#include "stack/IdWinsock2.hpp"

namespace hopgate {

namespace {

// What a watched socket reports: input, its peer's close (whole or of the
// sending side) and failures (the last two are always reported).
constexpr uint32_t kWatchedEvents = EPOLLIN | EPOLLRDHUP;

// Raises (the stack's raise never returns).
void RaiseFailure(const TIdSysResult& result) {
  GStack().RaiseSocketErrorCode(SocketErrorFromErrno(result.Error));
}

TIdSysResult AddToSet(int set, int descriptor, uint32_t events, void* tag) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = tag;
  return SysEpollCtl(set, EPOLL_CTL_ADD, descriptor, &event);
}

}  // namespace

TIdSocketWatch::TIdSocketWatch() {
  const TIdSysResult set = SysEpollCreate();
  if (set.Failed()) {
    RaiseFailure(set);
  }
  set_ = static_cast<int>(set.Value);
  const TIdSysResult waker = SysEventFd();
  if (waker.Failed()) {
    SysClose(set_);
    RaiseFailure(waker);
  }
  waker_ = static_cast<int>(waker.Value);
  // The waker's tag is null, which no socket carries.
  const TIdSysResult added = AddToSet(set_, waker_, EPOLLIN, nullptr);
  if (added.Failed()) {
    SysClose(waker_);
    SysClose(set_);
    RaiseFailure(added);
  }
}

TIdSocketWatch::~TIdSocketWatch() {
  SysClose(waker_);
  SysClose(set_);
}

void TIdSocketWatch::Add(TIdStackSocketHandle socket, void* tag) {
  const TIdSysResult added = AddToSet(set_, socket, kWatchedEvents, tag);
  if (added.Failed()) {
    RaiseFailure(added);
  }
}

void TIdSocketWatch::Remove(TIdStackSocketHandle socket) {
  // Fails only for a socket that is not in the set: nothing to undo then.
  (void)SysEpollCtl(set_, EPOLL_CTL_DEL, socket, nullptr);
}

int TIdSocketWatch::Wait(void** tags, int capacity, int timeoutMs) {
  constexpr int kBatch = 64;
  std::array<epoll_event, kBatch> events;
  const TIdSysResult waited =
      SysEpollWait(set_, events.data(), std::min(capacity, kBatch), timeoutMs < 0 ? -1 : timeoutMs);
  if (waited.Failed()) {
    RaiseFailure(waited);
  }
  int count = 0;
  for (int64_t i = 0; i < waited.Value; ++i) {
    void* tag = events[static_cast<size_t>(i)].data.ptr;
    if (tag == nullptr) {
      uint64_t value = 0;
      (void)SysEventFdRead(waker_, &value);
      continue;
    }
    tags[count++] = tag;
  }
  return count;
}

void TIdSocketWatch::Wake() {
  (void)SysEventFdWrite(waker_, 1);
}

}  // namespace hopgate
