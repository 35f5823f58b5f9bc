#pragma once

// How many threads accept on one binding. A binding's acceptors block in
// accept() and serve what they take themselves (see TIdCustomTCPServer), so
// the pool must grow when its acceptors are all serving, and shrink once they
// are idle again, without multiplying the threads that take turns on the
// processors during a burst.
//
// The rule, in the pure functions below: keep as many acceptors *at work* as
// the process has processors (the working target). An acceptor is at work
// while it serves a connection that does not wait for its socket. So when the
// last idle acceptor takes a connection, or a serving one starts to wait for
// its client (one that does not read its answer), another acceptor
// starts unless enough are at work already. A connection that holds its
// acceptor without waiting on its socket (a handler blocked on something
// else) is found by a watch: when no connection of a pool has ended for
// kStuckMs while none of its acceptors was idle, one more starts. An acceptor
// back from a connection ends when more than kSpareAcceptors others are
// idle. All acceptors are equal; one starts at a time.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>

#include "tcp/IdIOHandler.hpp"

namespace hopgate {

class TIdAcceptorPool;

// What a pool's acceptors do, in counts. Each is read on its own (the pool
// keeps them as separate atomics): a decision may see one that another thread
// is changing, and at worst starts or keeps one acceptor more than needed.
struct TIdAcceptorCounts {
  // Alive, those that are starting included.
  int Acceptors = 0;
  // Serving no connection: blocked in accept() or about to be.
  int Idle = 0;
  // Serving a connection that waits for its socket.
  int Waiting = 0;
};

// The owner of the pools: it makes the acceptor threads and runs the watch.
// Called on acceptor threads.
class IIdAcceptorHost {
 public:
  // Makes and starts one acceptor thread for `pool`; what failed (null on
  // success) when none could be had: the pool then takes back its count.
  virtual std::exception_ptr StartAcceptor(TIdAcceptorPool& pool) = 0;
  // The pool has no idle acceptor now: its watch must look at it until it
  // has one again.
  virtual void PoolBusy(TIdAcceptorPool& pool) = 0;

 protected:
  ~IIdAcceptorHost() = default;
};

// One binding's acceptors, counted. Owned by the server, which outlives every
// acceptor of it (Stop, then WaitForAcceptors). Every member may be called
// from any thread; the counters are atomics, the mutex only orders a stop
// against a start and serves WaitForAcceptors.
class TIdAcceptorPool final : public IIdWaitObserver {
 public:
  // How many idle acceptors an acceptor back from a connection leaves to the
  // binding before it ends.
  static constexpr int kSpareAcceptors = 4;
  // How long a pool with no idle acceptor may go without a connection ending
  // before the watch starts another acceptor.
  static constexpr int kStuckMs = 50;

  // --- The rule (pure) ----------------------------------------------------

  // After the last idle acceptor took a connection or a serving one began to
  // wait: whether another acceptor should start.
  static bool ShouldAddAcceptor(const TIdAcceptorCounts& counts, int workingTarget) {
    return counts.Idle == 0 && counts.Acceptors - counts.Waiting < workingTarget;
  }
  // An acceptor that counts itself among the idle ones (back from a
  // connection, or just started): whether it may end, because enough others
  // are idle. Just started, one other is enough (it came too late); back from
  // a connection, more than kSpareAcceptors.
  static bool ShouldRetire(const TIdAcceptorCounts& counts, bool justStarted) {
    return counts.Idle - 1 > (justStarted ? 0 : kSpareAcceptors);
  }
  // The watch's look: stuck when no acceptor is idle and no connection has
  // ended since the last look.
  static bool IsStuck(const TIdAcceptorCounts& counts, uint64_t served, uint64_t servedBefore) {
    return counts.Idle == 0 && served == servedBefore;
  }

  // --- The pool -----------------------------------------------------------

  // `workingTarget`: how many acceptors are kept at work (at least 1);
  // `index`: which of the host's bindings the pool serves.
  TIdAcceptorPool(IIdAcceptorHost& host, int index, int workingTarget);
  TIdAcceptorPool(const TIdAcceptorPool&) = delete;
  TIdAcceptorPool& operator=(const TIdAcceptorPool&) = delete;

  TIdAcceptorCounts Counts() const;
  int Index() const { return index_; }
  int WorkingTarget() const { return workingTarget_; }
  // Connections served to their end by the pool's acceptors.
  uint64_t Served() const { return served_.load(); }
  bool Stopping() const { return stopping_.load(); }

  // Starts one more acceptor unless the pool stops or one is on its way
  // already. What failed when none could be started (null otherwise, also
  // when none was to start); the caller may let it go.
  std::exception_ptr AddAcceptor();
  // Marks the pool as stopping: no acceptor starts from now on. The server
  // then ends the acceptors themselves. Returns once no AddAcceptor is
  // inside the host's StartAcceptor, so that every acceptor that will ever
  // run is known to the server.
  void Stop();
  // Blocks until every acceptor has ended (after Stop).
  void WaitForAcceptors();

  // --- An acceptor's life (on its thread) -----------------------------------

  // It has started and counts as idle. False when it is not needed after all
  // (ShouldRetire on starting); it then ends without accepting, and no longer
  // counts as idle.
  bool AcceptorStarted();
  // It takes a connection: no longer idle. When it was the last idle one, the
  // pool adds another if the rule says so, and tells the host it is busy.
  void ConnectionTaken();
  // Its connection has ended: idle again. True when it should end now
  // (ShouldRetire); it then no longer counts as idle.
  bool ConnectionEnded();
  // It ends; `idle` says whether it still counts as idle. Its last touch of
  // the pool: the server may free the pool as soon as the count is down.
  void AcceptorEnded(bool idle);
  // The connection an acceptor serves waits for its socket, or is done
  // waiting (the pool is the observer of those connections' I/O handlers).
  void WaitBegins() override;
  void WaitEnds() override;

  // --- The watch (on the host's watch thread) -------------------------------

  // One look: starts another acceptor when the pool is stuck. True while the
  // pool has no idle acceptor (the watch must look again).
  bool Look();

 private:
  // The last idle acceptor took a connection or a serving one began to wait.
  void KeepEnoughAtWork();
  // Takes one from the idle count when `retire` allows it, without letting
  // two acceptors both take the last ones.
  bool TakeIdleToRetire(bool justStarted);

  IIdAcceptorHost& host_;
  const int index_;
  const int workingTarget_;
  std::atomic<int> acceptors_{0};
  std::atomic<int> idle_{0};
  std::atomic<int> waiting_{0};
  std::atomic<uint64_t> served_{0};
  // The watch's own: Served() at its last look.
  uint64_t servedAtLastLook_ = 0;
  // An acceptor is on its way (started, not yet counted idle).
  std::atomic<bool> starting_{false};
  std::atomic<bool> stopping_{false};
  // Held by AddAcceptor while it starts one and by Stop while it marks the
  // pool; WaitForAcceptors waits on `ended_` under it.
  std::mutex mutex_;
  std::condition_variable ended_;
};

}  // namespace hopgate
