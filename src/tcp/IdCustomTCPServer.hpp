#pragma once

// The TCP server: bindings, the threads that accept on them, the waiting set,
// one thread object per connection, and the handlers those threads run.
//
// The life of a connection
// ------------------------
//
//  listening ─accept─> accepted ─Admit: MaxConnections reached──────────────> refused
//  (acceptor pool)        │ RequestArrived: whole?
//                    yes ┌┴────────────────┐ no
//                        │                 v
//                        │   waiting for the rest of the request ─deadline,─> closed
//                        │   (waiting set, no thread; head, then    budget,   unanswered
//                        │    the body its head frames)             peer gone
//                        │                 │ whole, or refused
//                        │                 v
//                        │   StartWaitedConnection ─no thread─> waiting for ─deadline─> closed
//                        │                 │                    a thread      unanswered
//                        │                 │<──tried again──────(waiting set)
//                        v                 v
//                   on a thread (Contexts) ─refusal, timeout, peer gone──────> closed
//                        │ answered (a refused request may get its refusal)   unanswered
//                        ├── input pending ──> lingering ──> closed
//                        │                     (waiting set, no thread)
//                        └── nothing pending ─────────────> closed
//
//  - listening: each binding has a TIdAcceptorPool of equal acceptors
//    (TIdListenerThread, in ListenerList) blocked in accept(). An acceptor
//    serves what it takes itself; the pool starts another when the last idle
//    one takes a connection, unless as many as there are processors are at
//    work, and ends those beyond a few spare idle ones (see
//    TIdAcceptorPool). With DeferAccept the kernel hands a connection over
//    only once its first bytes have come.
//  - accepted: Admit refuses the connection when MaxConnections are on
//    threads or waiting (HandleLimitReached, then hung up). Otherwise the
//    acceptor takes in what has come, without waiting, and asks the server
//    whether the request is whole (RequestArrived: the head, and the body
//    the head frames). A server that does not wait for requests
//    (WaitsForHead) is asked nothing: its connections go on at once.
//  - waiting for the rest of the request: the connection sits in the
//    waiting set (TIdWaitingSet::Add) with its bytes and its deadline
//    (ArrivalDeadlineMs: the head's time, then the body's), and holds no
//    thread. The server's scanner reads each new byte once; an interim
//    answer a client waits for is sent from there without blocking. A
//    request the scanner refuses goes to a thread as a whole one does, for
//    the request loop to refuse. Its deadline, more bytes than the request
//    budget allows (TIdBufferAccount), or the peer going away close it
//    there, unanswered.
//  - waiting for a thread: a whole request for which no thread can be
//    started (a task limit, no memory) waits in the set (AddForThread), and
//    is tried again, the oldest first, after a pause that grows from 10 to
//    250 ms, until its deadline; HandleThreadShortage says when threads run
//    out and when they come back. An acceptor that cannot start one hands
//    its connection there too (StartQueuedConnection).
//  - on a thread: the connection's context runs on a thread object of its
//    own (TIdThreadWithTask, in the scheduler's LiveYarns; the context is in
//    Contexts). When the request came whole with the accept, that thread
//    object runs on the accepting OS thread itself, with no hand-off, and the
//    pool starts another acceptor if too few are left idle. The request loop
//    reads nothing more for a request the set found whole. A server that
//    keeps connections alive reads the next request on the same thread.
//  - lingering: an answered connection whose client still sends is shut for
//    sending and given to the set (LingerWithoutThread, AddLingering), which
//    drops what comes for up to 2 s and 64 KiB and then closes it. One with
//    nothing pending closes at once.
//  - closed: the socket is closed; the thread object frees itself with the
//    context, the connection and its I/O handler.
//
// What a stop (SetActive(false)) does in each state: listening: the
// acceptors leave accept() and end, and the bindings close (never shut
// down: a service manager may hold them too); accepted: the connection is
// hung up as soon as it would enter Contexts; waiting for the rest of the
// request, for a thread, or lingering: closed by the set, unanswered;
// on a thread: its socket is closed under it (HangUpContext), so its thread
// unwinds and ends; closed: nothing is left. The stop returns when every
// thread has ended. A graceful stop first calls StopListening, which does
// only what a stop does to the listening state (the queued connections
// served, qcServe, or left in the queue for another process, qcLeave),
// and then WaitForConnections, while the set goes on handing whole requests
// to threads, before SetActive(false) ends what is left.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Clock.hpp"
#include "tcp/IdAcceptorPool.hpp"
#include "tcp/IdComponent.hpp"
#include "tcp/IdContext.hpp"
#include "tcp/IdScheduler.hpp"
#include "tcp/IdServerIOHandler.hpp"
#include "tcp/IdSocketHandle.hpp"
#include "tcp/IdThread.hpp"
#include "tcp/IdThreadSafe.hpp"
#include "tcp/IdWaitingSet.hpp"

namespace hopgate {

class TIdCustomTCPServer;
class TIdListenerThread;

enum TIdReuseSocket : uint8_t { rsOSDependent, rsTrue, rsFalse };

// A connection's context as the server makes it.
class TIdServerContext : public TIdContext {
 public:
  using TIdContext::TIdContext;
  TIdCustomTCPServer* OwnerServer() const { return ownerServer_; }
  void SetOwnerServer(TIdCustomTCPServer* server) { ownerServer_ = server; }

 private:
  TIdCustomTCPServer* ownerServer_ = nullptr;
};

// Makes the context of an accepted connection (the context takes the
// connection; see TIdContext).
using TIdServerContextClass = std::unique_ptr<TIdServerContext> (*)(TIdTCPConnection* connection,
                                                                    TIdContextThreadList* liveList,
                                                                    TIdYarn* yarn);

using TIdServerThreadEvent = std::function<void(TIdThread* thread)>;
using TIdSocketHandleEvent = std::function<void(TIdSocketHandle* binding)>;
using TIdListenExceptionEvent =
    std::function<void(TIdListenerThread* thread, const std::exception& failure)>;

// An acceptor of one binding: it blocks in accept() and serves what it
// accepts (see the life of a connection above). All acceptors of a binding
// are equal; the binding's pool (TIdAcceptorPool) decides when one more
// starts and when one ends. An acceptor frees itself when it ends. From its
// start to its end it is in the server's listener list, through which a stop
// reaches it, and counted in its pool, through which the server waits for it.
//
// Acceptors run at normal priority: they serve connections themselves, and
// accepting ahead of the answers would only queue them.
class TIdListenerThread : public TIdThread {
 public:
  TIdListenerThread(TIdCustomTCPServer* server, TIdSocketHandle* binding, TIdAcceptorPool* pool);
  // Leaves the listener list and the pool's count (its last touch of the
  // server, which may be freed as soon as that count is down).
  ~TIdListenerThread() override;

  TIdSocketHandle* ListenBinding() const { return binding_; }
  TIdCustomTCPServer* OwnerServer() const { return server_; }
  TIdAcceptorPool& Pool() const { return *pool_; }
  // Fired on each acceptor when it starts.
  TIdServerThreadEvent BeforeRunHandler;
  // Its place in the server's listener list (only that list uses it).
  TIdListLinks& ListLinks() { return listLinks_; }

 protected:
  void PreRun() override;
  void RunOnce() override;

 private:
  friend class TIdCustomTCPServer;

  TIdCustomTCPServer* server_;
  TIdSocketHandle* binding_;
  TIdAcceptorPool* pool_;
  TIdListLinks listLinks_;
  // Whether the pool counts this acceptor among its idle ones (its own
  // thread's).
  bool countedIdle_ = false;
};

// What a server's scanner makes of the input a connection has sent so far.
enum class TIdArrival : uint8_t {
  // More must come: the connection waits for it without a thread.
  kMore,
  // Its thread finds everything it needs without waiting: the whole
  // request, or one it must refuse, or one it must decide on itself.
  kWhole,
};

// What StopListening does with the connections that wait in the accept queue
// of a listening socket it gives up.
enum TIdQueuedConnections : uint8_t {
  // Takes and serves them before the socket closes: the port is given up.
  qcServe,
  // Leaves them where they are: the socket lives on with the service manager
  // and the next process serves them.
  qcLeave,
};

// Configuration and activation run on one thread (the owner's). The handlers
// and events run on the listener and connection threads: set them before
// activation and leave them while the server is active.
//
// Events are fired by the Handle... and Fire... operations, which subclasses
// override (the HTTP server replaces HandleRunStep with its request loop). A
// subclass that overrides any of them (or SetActive) must call
// SetActive(false) in its own destructor: once it has run, the threads would
// reach a half-destroyed object, and this destructor only reaches its own
// version of SetActive.
class TIdCustomTCPServer : public TIdComponent, private IIdAcceptorHost {
 public:
  static constexpr int32_t kListenQueueDefault = 15;
  // How long a port given up (StopListening qcServe) waits, new connections
  // turned away, for the handshakes under way to complete and be served:
  // longer than the round trip of almost any client.
  static constexpr int32_t kHandshakeGraceMs = 200;

  TIdCustomTCPServer();
  // Deactivates; frees the I/O handler when the server made it.
  ~TIdCustomTCPServer() override;

  bool Active() const { return active_.load(); }
  // true: CheckActivation, then Activate; false: Deactivate. Nothing when the
  // value does not change. A failed activation leaves the server inactive
  // with no thread of it running and raises what failed (for a bind failure
  // EIdCouldNotBindSocket).
  virtual void SetActive(bool value);

  TIdSocketHandles& Bindings() { return bindings_; }
  // Copies the items' addresses, ports and IP versions. Not while active.
  virtual void SetBindings(const TIdSocketHandles& bindings);
  TIdPort DefaultPort() const { return bindings_.DefaultPort(); }
  // Only bindings added afterwards get the port.
  virtual void SetDefaultPort(TIdPort port);
  TIdServerIOHandler* IOHandler() const { return ioHandler_; }
  // Lends a server I/O handler (the one the server made is freed).
  virtual void SetIOHandler(TIdServerIOHandler* handler);
  TIdScheduler* Scheduler() const { return scheduler_; }
  // Lends a scheduler (the one the server made is freed). Raises EIdException
  // "Cannot change the scheduler while the server is Active." while active.
  virtual void SetScheduler(TIdScheduler* scheduler);
  int32_t ListenQueue() const { return listenQueue_; }
  void SetListenQueue(int32_t value) { listenQueue_ = value; }
  // Seconds for which the kernel holds back a connection that has sent
  // nothing yet, so that accept() returns it together with its first bytes;
  // one that stays silent is handed over after them. 0 (the default): none.
  // Only for protocols whose client speaks first. Set before activation.
  int32_t DeferAccept() const { return deferAccept_; }
  void SetDeferAccept(int32_t seconds) { deferAccept_ = seconds; }
  // 0: no limit. Otherwise a connection arriving while that many are live is
  // closed at once without data.
  int32_t MaxConnections() const { return maxConnections_.load(); }
  void SetMaxConnections(int32_t value) { maxConnections_ = value; }
  TIdReuseSocket ReuseSocket() const { return reuseSocket_; }
  void SetReuseSocket(TIdReuseSocket value) { reuseSocket_ = value; }
  // The clock that the connections' time limits are counted on: the waiting
  // set's head deadlines, the timed reads of every connection's I/O handler
  // (handed to it at the accept) and whatever a run step times with it.
  // SteadyClock() unless set; tests set a clock they move by hand. Any thread
  // may read it while the server is active.
  IClock& Clock() const { return *clock_; }
  // The owner's thread, before activation; the clock must outlive the
  // server's activity. Raises EIdException "Cannot change the clock while
  // the server is Active." while active.
  void SetClock(IClock& clock);

  // How many acceptors of a binding are kept at work: the processors the
  // process may use, by its CPU affinity and its cgroup's CPU quota (at
  // least one).
  static int WorkingTarget();

  // The live connections' contexts.
  TIdContextThreadList& Contexts() { return liveContexts_; }
  // How many accepted connections wait without a thread (for the rest of
  // their request, for a thread, or lingering after their answer).
  int WaitingConnections();
  // How many connections have not been answered yet: on a thread, or
  // waiting without one for the rest of their request or for a thread.
  int UnansweredConnections();
  // Stops accepting: every acceptor leaves accept() (those serving a
  // connection end after it), the connections waiting in the listening
  // sockets' queues are served or left (`queued`), and the listening sockets
  // close (never shut down: another process may hold them too). The
  // connections in progress (on their threads, or waiting for their head) go
  // on to their end. Returns once no acceptor accepts any more; waits for
  // nothing else. The server stays Active; SetActive(false) afterwards still
  // hangs up whatever is left and waits for the acceptors. The owner's
  // thread.
  void StopListening(TIdQueuedConnections queued = qcServe);
  // Waits up to `timeoutMs` until no connection is unanswered
  // (UnansweredConnections); true when none is. For a stop that lets the
  // requests in progress finish: the waiting set goes on handing whole
  // requests to threads meanwhile.
  bool WaitForConnections(int32_t timeoutMs);
  // Every live acceptor of every binding.
  TIdThreadSafeList<TIdListenerThread>& ListenerList() { return listenerList_; }
  // The acceptors of binding `index` (while the server is active).
  TIdAcceptorPool& Pool(int index) { return *pools_.at(static_cast<size_t>(index)); }
  bool OwnsScheduler() const { return ownedScheduler_ != nullptr; }
  bool OwnsIOHandler() const { return ownedIOHandler_ != nullptr; }

  TIdServerContextClass ContextClassRef;

  TIdSocketHandleEvent OnBeforeBind;
  TNotifyEvent OnAfterBind;
  TIdServerThreadEvent OnBeforeListenerRun;
  TIdContextEvent OnConnect;
  TIdContextEvent OnDisconnect;
  TIdContextExceptionEvent OnException;
  TIdListenExceptionEvent OnListenException;
  // What the base run step does with a connection; the step then goes on
  // while the connection is connected.
  TIdContextEvent OnExecute;
  // See HandleThreadShortage. Set before activation.
  std::function<void(bool shortage)> OnThreadShortage;
  // Fired, on the thread that adds it, when a connection starts to wait in
  // the waiting set after WatchWaiting: once for each WatchWaiting. For an
  // owner that sleeps while nothing happens and must wake when connections
  // come that nobody answers yet. Set before activation.
  std::function<void()> OnWaitingBegins;
  // Arms OnWaitingBegins for the next connection that waits. Any thread.
  void WatchWaiting() { waitingWatched_ = true; }

 protected:
  friend class TIdListenerThread;
  friend class TIdWaitingSet;

  // A connection has started to wait in the set: fires OnWaitingBegins when
  // armed.
  void NoteWaiting() {
    if (waitingWatched_.load(std::memory_order_relaxed) && waitingWatched_.exchange(false) &&
        OnWaitingBegins) {
      OnWaitingBegins();
    }
  }

  virtual void CheckActivation() {}
  virtual void HandleContextCreated(TIdServerContext* context) { (void)context; }
  // The context's before-run handler (connection thread).
  virtual void HandleConnect(TIdContext* context);
  // The context's after-run handler (connection thread).
  virtual void HandleDisconnect(TIdContext* context);
  virtual void HandleBeforeBind(TIdSocketHandle* binding);
  virtual void HandleAfterBind();
  virtual void HandleBeforeListenerRun(TIdThread* thread);
  virtual void FireConnect(TIdContext* context);
  virtual void FireDisconnect(TIdContext* context);
  // The context's failure handler (connection thread).
  virtual void HandleFailure(TIdContext* context, const std::exception& failure);
  // The context's run handler (connection thread): OnExecute, then whether the
  // connection is still connected.
  virtual bool HandleRunStep(TIdContext* context);
  virtual void HandleListenFailure(TIdListenerThread* thread, const std::exception& failure);
  virtual void HandleLimitReached(TIdIOHandler* handler) { (void)handler; }
  // Ends a live connection from the thread that stops the server.
  virtual void HangUpContext(TIdContext* context);
  virtual void Activate();
  virtual void Deactivate();

  // Whether an accepted connection first waits, without a thread, until its
  // request has come (RequestArrived). The base server hands every
  // connection to its thread at once.
  virtual bool WaitsForHead() const { return false; }
  // Looks at what a connection has sent so far (its InBuffer, and its
  // HeadScan, zeroed at the accept, for the scanner's own record), without
  // waiting. It may take bytes out of InBuffer, hold what it keeps against
  // the connection's budget (raising EIdBufferBudgetExceeded when that
  // cannot be had) and write a short interim answer when the socket takes it
  // at once. Runs on an acceptor or the waiting set's thread, for several
  // connections at once. The base server: the whole head (HeadArrived).
  virtual TIdArrival RequestArrived(TIdIOHandler& io) {
    return HeadArrived(io.InBuffer(), io.HeadScan()) ? TIdArrival::kWhole : TIdArrival::kMore;
  }
  // When a connection that waits for the rest of its request is closed, as a
  // time of the server's clock (TIdWaitingSet::kNoDeadline: never), asked
  // after each look that says kMore; `deadlineMs` is the time it had (from
  // HeadTimeoutMs at its accept, at first). The base server keeps it.
  virtual int64_t ArrivalDeadlineMs(TIdIOHandler& io, int64_t deadlineMs) {
    (void)io;
    return deadlineMs;
  }
  // Whether the bytes a connection has sent so far hold its whole head, or
  // already break a limit that its run step enforces. `scan` is the
  // connection's own and starts zeroed.
  virtual bool HeadArrived(const TIdBuffer& input, TIdHeadScanState& scan) {
    (void)input;
    (void)scan;
    return true;
  }
  // How long a connection may wait for its head, counted from its accept, in
  // milliseconds; 0 or less: no limit.
  virtual int32_t HeadTimeoutMs() const { return 0; }
  // Told, on the thread that found it, when no thread could be started for a
  // connection whose request is whole (it then waits for one in the waiting
  // set), and when one could again: once each way per shortage. Fires
  // OnThreadShortage.
  virtual void HandleThreadShortage(bool shortage);

  // Hands an answered connection, its sending direction shut down, to the
  // waiting set to read and drop up to `maxBytes` of what its client still
  // sends, for up to `timeoutMs`, before it is closed: no thread waits for
  // it. False (the handler stays the caller's) when the server has no
  // waiting set or the handler no socket. The connection's thread.
  bool LingerWithoutThread(std::unique_ptr<TIdIOHandler>& handler, int32_t timeoutMs,
                           int64_t maxBytes);

  void Notification(TIdBaseComponent* component) override;

 private:
  class TPoolWatch;
  // What becomes of an accepted connection before a thread serves it.
  enum class TAdmission : uint8_t { kRefused, kWaiting, kReady };

  void OpenBindings();
  // IIdAcceptorHost: makes, registers and starts one acceptor.
  std::exception_ptr StartAcceptor(TIdAcceptorPool& pool) override;
  void PoolBusy(TIdAcceptorPool& pool) override;
  // Ends the pool watch and every acceptor: none is in accept() when this
  // returns, and none starts any more (those serving a connection end after
  // it).
  void EndAcceptors();
  // Serves (qcServe) what waits in the bindings' queues, then closes them.
  void CloseBindings(TIdQueuedConnections queued);
  // Takes every connection queued on the binding now and serves it on a
  // thread of its own.
  void ServeQueued(TIdSocketHandle& binding);
  // One accept step of an acceptor.
  void RunListenerStep(TIdListenerThread& listener);
  // Refuses an accepted connection (MaxConnections), hands it to the waiting
  // set, or finds it ready for a thread. Owns the handler from the call on.
  TAdmission Admit(std::unique_ptr<TIdIOHandler>& handler);
  // Takes in what an accepted connection has sent so far, without waiting;
  // true when a thread can take it now (also when it is already gone, which
  // its run step then finds).
  bool ReadyForThread(TIdIOHandler& io);
  // Makes the connection and its context and launches the yarn with it (on
  // a yarn of the calling thread: runs it, returning at its end). Owns the
  // handler and the yarn from the call on; frees them when it raises.
  void StartConnection(std::unique_ptr<TIdIOHandler> handler, TIdYarn* yarn);
  // A connection whose request has come in the waiting set, or was taken
  // from a queue: started on a thread of its own. False when no thread could
  // be had: the handler is then still the caller's. Any other failure closes
  // the connection unanswered (true: it is dealt with).
  bool StartWaitedConnection(std::unique_ptr<TIdIOHandler>& handler);
  // A connection that waited in a queue: to a thread, or to the waiting set
  // to wait for one.
  void StartQueuedConnection(std::unique_ptr<TIdIOHandler> handler);

  std::atomic<bool> active_{false};
  // Whether the last start of a thread for a connection failed.
  std::atomic<bool> threadShortage_{false};
  // Armed by WatchWaiting, taken by the next connection that waits.
  std::atomic<bool> waitingWatched_{false};
  // Set while the server stops: a connection thread that starts then ends its
  // connection itself.
  std::atomic<bool> stopping_{false};
  TIdSocketHandles bindings_;
  TIdServerIOHandler* ioHandler_ = nullptr;
  std::unique_ptr<TIdServerIOHandler> ownedIOHandler_;
  TIdScheduler* scheduler_ = nullptr;
  std::unique_ptr<TIdScheduler> ownedScheduler_;
  int32_t listenQueue_ = kListenQueueDefault;
  std::atomic<int32_t> maxConnections_{0};
  TIdReuseSocket reuseSocket_ = rsOSDependent;
  int32_t deferAccept_ = 0;
  // Written only while inactive (activation orders it before every reader).
  IClock* clock_ = &SteadyClock();
  TIdThreadSafeList<TIdListenerThread> listenerList_;
  // One per binding, made when the bindings listen and freed at deactivation
  // once their acceptors have ended (the activating thread's; the watch
  // reads the vector while it runs).
  std::vector<std::unique_ptr<TIdAcceptorPool>> pools_;
  TIdContextThreadList liveContexts_;
  // Made at activation for a server that WaitsForHead, closed and freed at
  // deactivation (the activating thread's; acceptors reach it while it
  // exists).
  std::unique_ptr<TIdWaitingSet> waitingSet_;
  // Looks at the pools while one of them has no idle acceptor, and sleeps
  // otherwise (PoolBusy wakes it). Started once the acceptors run, ended
  // before they are stopped and freed once they have all ended (the
  // activating thread's).
  std::unique_ptr<TPoolWatch> poolWatch_;
};

}  // namespace hopgate
