#include "tcp/IdWaitingSet.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "tcp/IdCustomTCPServer.hpp"

namespace hopgate {

namespace {

// How long the thread pauses when its watch fails, before it tries again.
constexpr int kWatchFailurePauseMs = 250;

}  // namespace

struct TIdWaitingSet::TEntry {
  std::unique_ptr<TIdIOHandlerSocket> Handler;
  int64_t DeadlineMs = kNoDeadline;
  TIdListLinks Links;

  TIdListLinks& ListLinks() { return Links; }
  TIdStackSocketHandle Socket() const { return Handler->SocketHandle()->OsSocket(); }
};

class TIdWaitingSet::TWatcher : public TIdThread {
 public:
  TWatcher(TIdWaitingSet& set, String name) : TIdThread(true, true, std::move(name)), set_(set) {}
  ~TWatcher() override { FinishBeforeDestruction(); }

 protected:
  void RunOnce() override { set_.WatchOnce(*this); }

 private:
  TIdWaitingSet& set_;
};

TIdWaitingSet::TIdWaitingSet(TIdCustomTCPServer& server, IClock& clock, String threadName)
    : server_(server), clock_(clock) {
  watcher_ = std::make_unique<TWatcher>(*this, std::move(threadName));
  watcher_->StartRunning();
  // Last, so that a set whose construction failed is never called.
  clock_.AddListener(this);
}

TIdWaitingSet::~TIdWaitingSet() {
  Close();
}

void TIdWaitingSet::Add(std::unique_ptr<TIdIOHandlerSocket> handler, const TIdHeadScanState& scan,
                        int64_t deadlineMs) {
  auto entry = std::make_unique<TEntry>();
  entry->Handler = std::move(handler);
  entry->Handler->HeadScan() = scan;
  entry->DeadlineMs = deadlineMs;
  bool first = false;
  {
    auto list = entries_.LockList();
    if (closed_) {
      return;  // the entry goes, closing its connection
    }
    // Entered under the lock before the watch can report it: the thread takes
    // the same lock before it touches an entry, which orders everything done
    // to the connection here before what it does.
    first = list.Empty();
    list.Add(entry.get());
    try {
      watch_.Add(entry->Socket(), entry.get());
    } catch (const EIdException&) {
      list.Remove(entry.get());
      return;
    }
    (void)entry.release();
  }
  if (first) {
    // The thread may be waiting without a deadline.
    watch_.Wake();
  }
}

void TIdWaitingSet::Close() {
  {
    auto list = entries_.LockList();
    if (closed_) {
      return;
    }
    closed_ = true;
  }
  clock_.RemoveListener(this);
  watcher_->EndThread();
  watch_.Wake();
  watcher_->WaitFor();
  for (;;) {
    std::unique_ptr<TEntry> entry;
    {
      auto list = entries_.LockList();
      entry.reset(list.First());
      if (!entry) {
        return;
      }
      list.Remove(entry.get());
    }
    // Closed without an answer, as a head that never came.
  }
}

bool TIdWaitingSet::Leave(TEntry* entry) {
  auto list = entries_.LockList();
  if (!list.Contains(entry)) {
    return false;
  }
  list.Remove(entry);
  watch_.Remove(entry->Socket());
  return true;
}

int TIdWaitingSet::WaitMs() {
  auto list = entries_.LockList();
  TEntry* first = list.First();
  if (first == nullptr || first->DeadlineMs == kNoDeadline) {
    return TIdSocketWatch::kNoLimit;
  }
  const int64_t left = first->DeadlineMs - clock_.NowMs();
  return static_cast<int>(std::clamp<int64_t>(left, 0, std::numeric_limits<int32_t>::max()));
}

void TIdWaitingSet::ClockAdvanced() {
  // The wait's limit was reckoned from the time before the move.
  watch_.Wake();
}

void TIdWaitingSet::WatchOnce(TWatcher& watcher) {
  std::array<void*, 64> tags;
  int count = 0;
  try {
    count = watch_.Wait(tags.data(), static_cast<int>(tags.size()), WaitMs());
  } catch (const EIdException&) {
    watcher.WaitForTerminate(kWatchFailurePauseMs);
    return;
  }
  if (watcher.IsStopped()) {
    return;
  }
  for (int i = 0; i < count; ++i) {
    TakeInput(static_cast<TEntry*>(tags[static_cast<size_t>(i)]));
  }
  CloseExpired();
}

void TIdWaitingSet::TakeInput(TEntry* entry) {
  {
    // Taken before the entry is touched (see Add); an entry that has left
    // the list since the wait reported it is gone.
    auto list = entries_.LockList();
    if (!list.Contains(entry)) {
      return;
    }
  }
  TIdIOHandlerSocket& io = *entry->Handler;
  int32_t received;
  try {
    received = io.FillFromSocket(false, 0, false);
  } catch (const std::exception&) {
    received = 0;  // reset or failed: it is over as much as a close
  }
  if (received > 0 && !io.BufferAccount().Hold(io.InBuffer().StorageLength())) {
    received = 0;  // more than the budget can give: it ends here, unanswered
  }
  const bool arrived = received != 0 && server_.HeadArrived(io.InBuffer(), io.HeadScan());
  if (!arrived && received != 0) {
    return;  // more to come (or nothing yet: the report was early)
  }
  if (!Leave(entry)) {
    return;
  }
  std::unique_ptr<TEntry> owned(entry);
  if (arrived) {
    server_.StartWaitedConnection(std::move(owned->Handler));
  }
}

void TIdWaitingSet::CloseExpired() {
  const int64_t nowMs = clock_.NowMs();
  for (;;) {
    std::unique_ptr<TEntry> expired;
    {
      auto list = entries_.LockList();
      TEntry* first = list.First();
      if (first == nullptr || first->DeadlineMs > nowMs) {
        return;
      }
      list.Remove(first);
      expired.reset(first);
    }
    // Closing the socket also takes it out of the watch.
  }
}

}  // namespace hopgate
