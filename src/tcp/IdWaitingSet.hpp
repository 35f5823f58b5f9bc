#pragma once

// The connections of a server that wait without a thread: for the rest of
// their request, for a thread to serve them, or for their close after the
// answer. One thread of the set watches them all.

#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>

#include "platform/Clock.hpp"
#include "stack/IdSocketWatch.hpp"
#include "tcp/IdIOHandlerSocket.hpp"
#include "tcp/IdThread.hpp"
#include "tcp/IdThreadSafe.hpp"

namespace hopgate {

class TIdCustomTCPServer;

// Owned by its server, which adds connections from its accepting threads and
// closes the set when it stops. A connection waits here, without a thread, in
// one of three ways:
//  - for its request: the set's thread takes in what it sends and asks the
//    server (RequestArrived) whether the request is whole; once it is, the
//    connection is handed over (StartWaitedConnection) on that thread. After
//    each look the server says how long it may go on waiting
//    (ArrivalDeadlineMs): the head's time, then the body's;
//  - for a thread: its request is whole, but no thread could be started for
//    it (a task limit, memory). It is tried again, the oldest first, after a
//    pause that grows while starts keep failing, until its deadline;
//  - lingering after its answer: what the client still sends is read and
//    dropped, up to a count of bytes and a deadline, before the close, so
//    that a reset does not destroy the answer on its way.
// One that runs out of time, goes over the request budget or goes away is
// closed here without an answer.
//
// A connection belongs to the set from its adding to the moment it is handed
// over or closed; only the set's thread touches it meanwhile. The list of
// waiting connections and their deadlines share one lock, taken by the adds,
// by the thread for each connection it looks at, and by Close.
//
// Deadlines are times of the server's clock. The thread sleeps in the watch
// until the nearest one; a clock moved by hand tells the set (it is one of the
// clock's listeners from construction to Close), which wakes the thread to
// look at the time again.
class TIdWaitingSet : private IClockListener {
 public:
  // A deadline that never comes.
  static constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();
  // The pauses between tries to start a thread, while none can be had.
  static constexpr int64_t kFirstRetryMs = 10;
  static constexpr int64_t kLongestRetryMs = 250;

  // Makes the watch, starts the thread, named `threadName`, and listens to
  // `clock`, which must outlive the set. Raises what making the watch and
  // the thread raises.
  TIdWaitingSet(TIdCustomTCPServer& server, IClock& clock, String threadName);
  // Closes the set.
  ~TIdWaitingSet();
  TIdWaitingSet(const TIdWaitingSet&) = delete;
  TIdWaitingSet& operator=(const TIdWaitingSet&) = delete;

  // Takes a connection whose request has not come whole (its HeadScan says
  // how far its input has been looked at), to be closed at `deadlineMs` of
  // the set's clock unless the server gives it more time (kNoDeadline:
  // never). A closed set, or one whose watch refuses the socket, closes the
  // connection at once. Any thread.
  void Add(std::unique_ptr<TIdIOHandlerSocket> handler, int64_t deadlineMs);
  // Takes a connection whose request is whole but for which no thread could
  // be started, to be tried again until `deadlineMs`. Any thread.
  void AddForThread(std::unique_ptr<TIdIOHandlerSocket> handler, int64_t deadlineMs);
  // Takes an answered connection whose sending direction is shut down, to
  // read and drop up to `maxBytes` more of its input until `deadlineMs`, or
  // until its client closes, and then close it. Any thread.
  void AddLingering(std::unique_ptr<TIdIOHandlerSocket> handler, int64_t deadlineMs,
                    int64_t maxBytes);
  // How many connections wait now, in every way.
  int Count() { return entries_.Count(); }
  // How many of them have not been answered yet (they wait for the rest of
  // their request, or for a thread).
  int Unanswered();
  // Stops listening to the clock, ends the thread (waiting for it) and
  // closes every connection still waiting. Idempotent. Not on the set's own
  // thread.
  void Close();

 private:
  struct TEntry;
  class TWatcher;
  enum class TMode : uint8_t { kRequest, kThread, kLingering };

  // Enters an entry in the list, the deadlines and (unless it waits for a
  // thread) the watch; false when the set is closed or the watch refuses it
  // (the entry is then the caller's still).
  bool Enter(TEntry* entry);
  // A new entry for `handler` in `mode`, entered (or closed, when the set
  // is closed). `bytesLeft`: lingering's limit.
  void EnterNew(std::unique_ptr<TIdIOHandlerSocket> handler, TMode mode, int64_t deadlineMs,
                int64_t bytesLeft);
  // One pass of the thread: waits for input or the nearest deadline, serves
  // what came, closes what expired, tries to start threads that are due.
  void WatchOnce(TWatcher& watcher);
  // Takes in what a connection sent; hands it over, keeps it or closes it.
  void TakeInput(TEntry* entry);
  void DrainLingering(TEntry* entry);
  // Hands a connection whose request is whole to a thread of its own; when
  // none can be had, it waits for one.
  void StartThread(std::unique_ptr<TEntry> entry);
  // Tries the connections that wait for a thread once their pause is over.
  void RetryThreads();
  // Takes the entry out of the list, the deadlines and the watch; false when
  // it is not in the list (closed meanwhile). An entry that leaves `toThread`
  // is still counted as unanswered until HandToThread has handed it over.
  bool Leave(TEntry* entry, bool toThread = false);
  // Has the server start a thread for a connection that left the set for
  // one; false when none can be had (the handler is still the caller's, and
  // still counted until HandedBack, once it is back in the list).
  bool HandToThread(std::unique_ptr<TIdIOHandler>& handler);
  void HandedBack();
  // Moves an entry's deadline (the list's lock held).
  void MoveDeadline(TEntry* entry, int64_t deadlineMs);
  // How long the thread may wait before the first deadline or retry
  // (kNoLimit: none).
  int WaitMs();
  void CloseExpired();
  // IClockListener: wakes the thread, on the thread that moved the clock.
  void ClockAdvanced() override;

  TIdCustomTCPServer& server_;
  IClock& clock_;
  TIdSocketWatch watch_;
  TIdThreadSafeList<TEntry> entries_;
  // Under the list's lock: every entry by its deadline, and those that wait
  // for a thread, the oldest first.
  std::multimap<int64_t, TEntry*> deadlines_;
  std::deque<TEntry*> forThread_;
  // Under the list's lock: how many entries linger, and how many have left
  // for a thread that the server does not count yet.
  int lingering_ = 0;
  int handing_ = 0;
  // The set's thread's own: when the threads are tried again, and the pause
  // before the try after.
  int64_t retryAtMs_ = kNoDeadline;
  int64_t retryPauseMs_ = kFirstRetryMs;
  // Set once, under the list's lock.
  bool closed_ = false;
  std::unique_ptr<TWatcher> watcher_;
};

}  // namespace hopgate
