#pragma once

// The connections a server has accepted whose head has not come whole yet.
// They wait here without a thread: one thread of the set watches them all,
// takes in what they send, and gives each to the server once its head has
// come; one that does not finish its head by its deadline, or goes away, is
// closed here without an answer.

#include <cstdint>
#include <limits>
#include <memory>

#include "platform/Clock.hpp"
#include "stack/IdSocketWatch.hpp"
#include "tcp/IdIOHandlerSocket.hpp"
#include "tcp/IdThread.hpp"
#include "tcp/IdThreadSafe.hpp"

namespace hopgate {

class TIdCustomTCPServer;

// Owned by its server, which adds connections from its accepting threads and
// closes the set when it stops. The set's thread asks the server
// (HeadArrived) whether a connection's head has come, and hands it over
// (StartWaitedConnection) on that thread.
//
// A connection belongs to the set from Add to the moment it is handed over or
// closed; only the set's thread touches it meanwhile. The list of waiting
// connections has its own lock, taken by Add, by the thread for each
// connection it looks at, and by Close.
//
// Deadlines are times of the server's clock. The thread sleeps in the watch
// until the nearest one; a clock moved by hand tells the set (it is one of the
// clock's listeners from construction to Close), which wakes the thread to
// look at the time again.
class TIdWaitingSet : private IClockListener {
 public:
  // A deadline that never comes.
  static constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

  // Makes the watch, starts the thread, named `threadName`, and listens to
  // `clock`, which must outlive the set. Raises what making the watch and
  // the thread raises.
  TIdWaitingSet(TIdCustomTCPServer& server, IClock& clock, String threadName);
  // Closes the set.
  ~TIdWaitingSet();
  TIdWaitingSet(const TIdWaitingSet&) = delete;
  TIdWaitingSet& operator=(const TIdWaitingSet&) = delete;

  // Takes a connection whose head has not come whole: `scan` is how far its
  // input has been looked at, `deadlineMs` the time of the set's clock at
  // which it is closed if its head has not come by then (kNoDeadline: never).
  // Only the oldest connection's deadline is watched, so deadlines are to
  // come in the order of the adds, as a fixed time from each accept does
  // (two acceptors adding at once may swap them by the moment between). A
  // closed set, or one whose watch refuses the socket, closes the connection
  // at once. Any thread.
  void Add(std::unique_ptr<TIdIOHandlerSocket> handler, const TIdHeadScanState& scan,
           int64_t deadlineMs);
  // How many connections wait now.
  int Count() { return entries_.Count(); }
  // Stops listening to the clock, ends the thread (waiting for it) and
  // closes every connection still waiting. Idempotent. Not on the set's own
  // thread.
  void Close();

 private:
  struct TEntry;
  class TWatcher;

  // One pass of the thread: waits for input or the nearest deadline, serves
  // what came, closes what expired.
  void WatchOnce(TWatcher& watcher);
  // Takes in what a connection sent; hands it over or closes it when it is
  // done waiting.
  void TakeInput(TEntry* entry);
  // Takes the entry out of the list and the watch; false when it is not in
  // the list (closed meanwhile).
  bool Leave(TEntry* entry);
  // How long the thread may wait before the first deadline (kNoLimit: none).
  int WaitMs();
  void CloseExpired();
  // IClockListener: wakes the thread, on the thread that moved the clock.
  void ClockAdvanced() override;

  TIdCustomTCPServer& server_;
  IClock& clock_;
  TIdSocketWatch watch_;
  TIdThreadSafeList<TEntry> entries_;
  // Set once, under the list's lock.
  bool closed_ = false;
  std::unique_ptr<TWatcher> watcher_;
};

}  // namespace hopgate
