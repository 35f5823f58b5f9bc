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
  TMode Mode = TMode::kRequest;
  int64_t DeadlineMs = kNoDeadline;
  // Its place in the deadlines (valid while it is in the list).
  std::multimap<int64_t, TEntry*>::iterator ByDeadline;
  // Lingering: how many more bytes are read before the close.
  int64_t BytesLeft = 0;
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

bool TIdWaitingSet::Enter(TEntry* entry) {
  bool wake = false;
  {
    auto list = entries_.LockList();
    if (closed_) {
      return false;
    }
    // Entered under the lock before the watch can report it: the thread takes
    // the same lock before it touches an entry, which orders everything done
    // to the connection here before what it does.
    // The thread may be waiting without a deadline, or for a later one; one
    // that waits for a thread needs the thread to plan its try. Decided
    // here: once the lock is let go, the entry is the thread's.
    wake = deadlines_.empty() || entry->DeadlineMs < deadlines_.begin()->first ||
           entry->Mode == TMode::kThread;
    if (entry->Mode != TMode::kThread) {
      try {
        watch_.Add(entry->Socket(), entry);
      } catch (const EIdException&) {
        return false;
      }
    } else {
      forThread_.push_back(entry);
    }
    list.Add(entry);
    entry->ByDeadline = deadlines_.emplace(entry->DeadlineMs, entry);
    if (entry->Mode == TMode::kLingering) {
      ++lingering_;
    }
  }
  if (wake) {
    watch_.Wake();
  }
  server_.NoteWaiting();
  return true;
}

void TIdWaitingSet::EnterNew(std::unique_ptr<TIdIOHandlerSocket> handler, TMode mode,
                             int64_t deadlineMs, int64_t bytesLeft) {
  auto entry = std::make_unique<TEntry>();
  entry->Handler = std::move(handler);
  entry->Mode = mode;
  entry->DeadlineMs = deadlineMs;
  entry->BytesLeft = bytesLeft;
  if (Enter(entry.get())) {
    (void)entry.release();
  }
  // Otherwise the entry goes, closing its connection unanswered.
}

void TIdWaitingSet::Add(std::unique_ptr<TIdIOHandlerSocket> handler, int64_t deadlineMs) {
  EnterNew(std::move(handler), TMode::kRequest, deadlineMs, 0);
}

void TIdWaitingSet::AddForThread(std::unique_ptr<TIdIOHandlerSocket> handler, int64_t deadlineMs) {
  EnterNew(std::move(handler), TMode::kThread, deadlineMs, 0);
}

void TIdWaitingSet::AddLingering(std::unique_ptr<TIdIOHandlerSocket> handler, int64_t deadlineMs,
                                 int64_t maxBytes) {
  EnterNew(std::move(handler), TMode::kLingering, deadlineMs, maxBytes);
}

int TIdWaitingSet::Unanswered() {
  auto list = entries_.LockList();
  return list.Count() - lingering_ + handing_;
}

bool TIdWaitingSet::HandToThread(std::unique_ptr<TIdIOHandler>& handler) {
  if (!server_.StartWaitedConnection(handler)) {
    return false;  // still counted: the caller takes it back in, then HandedBack
  }
  // Counted as the set's until the server counts it as its own (or it went).
  auto list = entries_.LockList();
  --handing_;
  return true;
}

void TIdWaitingSet::HandedBack() {
  auto list = entries_.LockList();
  --handing_;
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
        forThread_.clear();
        return;
      }
      list.Remove(entry.get());
      deadlines_.erase(entry->ByDeadline);
      if (entry->Mode == TMode::kLingering) {
        --lingering_;
      }
    }
    // Closed without an answer, as a request that never came whole.
  }
}

bool TIdWaitingSet::Leave(TEntry* entry, bool toThread) {
  auto list = entries_.LockList();
  if (!list.Contains(entry)) {
    return false;
  }
  if (toThread) {
    ++handing_;
  }
  list.Remove(entry);
  deadlines_.erase(entry->ByDeadline);
  if (entry->Mode == TMode::kThread) {
    forThread_.erase(std::find(forThread_.begin(), forThread_.end(), entry));
  } else {
    watch_.Remove(entry->Socket());
  }
  if (entry->Mode == TMode::kLingering) {
    --lingering_;
  }
  return true;
}

void TIdWaitingSet::MoveDeadline(TEntry* entry, int64_t deadlineMs) {
  if (deadlineMs == entry->DeadlineMs) {
    return;
  }
  deadlines_.erase(entry->ByDeadline);
  entry->DeadlineMs = deadlineMs;
  entry->ByDeadline = deadlines_.emplace(deadlineMs, entry);
}

int TIdWaitingSet::WaitMs() {
  int64_t next;
  {
    auto list = entries_.LockList();
    next = deadlines_.empty() ? kNoDeadline : deadlines_.begin()->first;
    if (!forThread_.empty()) {
      next = std::min(next, retryAtMs_);
    }
  }
  if (next == kNoDeadline) {
    return TIdSocketWatch::kNoLimit;
  }
  const int64_t left = next - clock_.NowMs();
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
  const int64_t nowMs = clock_.NowMs();
  for (int i = 0; i < count; ++i) {
    auto* entry = static_cast<TEntry*>(tags[static_cast<size_t>(i)]);
    TMode mode;
    int64_t deadlineMs;
    {
      // Taken before the entry is touched (see Enter). Only this thread
      // takes entries out of the list, so one the wait reported is still
      // there; the lock is for the memory order.
      auto list = entries_.LockList();
      mode = entry->Mode;
      deadlineMs = entry->DeadlineMs;
    }
    if (deadlineMs <= nowMs) {
      // Input that comes once the time is up counts for nothing: the
      // connection closes below, as if it had come a moment later.
      continue;
    }
    if (mode == TMode::kLingering) {
      DrainLingering(entry);
    } else {
      TakeInput(entry);
    }
  }
  RetryThreads();
  CloseExpired();
}

void TIdWaitingSet::TakeInput(TEntry* entry) {
  TIdIOHandlerSocket& io = *entry->Handler;
  bool ended = false;
  TIdArrival arrival = TIdArrival::kMore;
  try {
    const int32_t received = io.FillFromSocket(false, 0, false);
    if (received == 0) {
      ended = true;  // the client went away
    } else if (received > 0) {
      if (!io.BufferAccount().Hold(io.InBuffer().StorageLength())) {
        ended = true;  // more than the budget can give: it ends here, unanswered
      } else {
        arrival = server_.RequestArrived(io);
      }
    }
  } catch (const std::exception&) {
    ended = true;  // reset, failed, or refused by the budget while read
  }
  if (!ended && arrival == TIdArrival::kMore) {
    // It may wait long for its next bytes, and thousands may wait at once:
    // meanwhile it holds its bytes, not the slack of the last append. A
    // large request keeps the room its reader made for what is coming.
    TIdBuffer& input = io.InBuffer();
    if (input.DataSize() < io.RecvBufferSize() && input.StorageLength() > input.DataSize()) {
      input.Fit();
      (void)io.BufferAccount().Hold(input.StorageLength());  // less than held: always covered
    }
    const int64_t deadlineMs = server_.ArrivalDeadlineMs(io, entry->DeadlineMs);
    auto list = entries_.LockList();
    MoveDeadline(entry, deadlineMs);
    return;  // more to come (or nothing yet: the report was early)
  }
  if (!Leave(entry, !ended)) {
    return;
  }
  std::unique_ptr<TEntry> owned(entry);
  if (!ended) {
    StartThread(std::move(owned));
  }
}

void TIdWaitingSet::DrainLingering(TEntry* entry) {
  TIdIOHandlerSocket& io = *entry->Handler;
  bool done = false;
  try {
    const int32_t received = io.FillFromSocket(false, 0, false);
    if (received > 0) {
      entry->BytesLeft -= io.InBuffer().DataSize();
    }
    io.InBuffer().Discard(io.InBuffer().DataSize());
    done = received == 0 || entry->BytesLeft <= 0;
  } catch (const std::exception&) {
    done = true;  // a reset ends the wait: the answer is out
  }
  if (done && Leave(entry)) {
    delete entry;
  }
}

void TIdWaitingSet::StartThread(std::unique_ptr<TEntry> entry) {
  std::unique_ptr<TIdIOHandler> handler(std::move(entry->Handler));
  if (HandToThread(handler)) {
    retryPauseMs_ = kFirstRetryMs;
    return;
  }
  // No thread to be had: it waits for one, behind those that wait already.
  entry->Handler.reset(static_cast<TIdIOHandlerSocket*>(handler.release()));
  entry->Mode = TMode::kThread;
  if (retryAtMs_ == kNoDeadline || retryAtMs_ < clock_.NowMs()) {
    retryAtMs_ = clock_.NowMs() + retryPauseMs_;
  }
  if (Enter(entry.get())) {
    (void)entry.release();
  }
  HandedBack();
}

void TIdWaitingSet::RetryThreads() {
  if (retryAtMs_ == kNoDeadline) {
    // Entered from another thread (a drained listening queue) with no try
    // planned yet: the first comes after the pause.
    auto list = entries_.LockList();
    if (!forThread_.empty()) {
      retryAtMs_ = clock_.NowMs() + retryPauseMs_;
    }
    return;
  }
  if (clock_.NowMs() < retryAtMs_) {
    return;
  }
  for (;;) {
    TEntry* entry;
    {
      auto list = entries_.LockList();
      if (forThread_.empty()) {
        retryAtMs_ = kNoDeadline;
        retryPauseMs_ = kFirstRetryMs;
        return;
      }
      entry = forThread_.front();
    }
    if (!Leave(entry, true)) {
      continue;
    }
    std::unique_ptr<TIdIOHandler> handler(std::move(entry->Handler));
    if (HandToThread(handler)) {
      delete entry;
      continue;
    }
    // Still none: it goes back first in line, and the next try waits
    // longer.
    entry->Handler.reset(static_cast<TIdIOHandlerSocket*>(handler.release()));
    {
      auto list = entries_.LockList();
      list.Add(entry);
      entry->ByDeadline = deadlines_.emplace(entry->DeadlineMs, entry);
      forThread_.push_front(entry);
      --handing_;
    }
    retryPauseMs_ = std::min(retryPauseMs_ * 2, kLongestRetryMs);
    retryAtMs_ = clock_.NowMs() + retryPauseMs_;
    return;
  }
}

void TIdWaitingSet::CloseExpired() {
  const int64_t nowMs = clock_.NowMs();
  for (;;) {
    TEntry* first;
    {
      auto list = entries_.LockList();
      if (deadlines_.empty() || deadlines_.begin()->first > nowMs) {
        return;
      }
      first = deadlines_.begin()->second;
    }
    if (Leave(first)) {
      // Closing the socket also takes it out of the watch.
      delete first;
    }
  }
}

}  // namespace hopgate
