#pragma once

// The TCP server: bindings, the threads that accept on them, the waiting set,
// one thread object per connection, and the handlers those threads run.
//
// The life of a connection
// ------------------------
//
//   listening ──accept──> accepted ──head whole?──yes──> on a thread ──> answered
//                            │                              ^              │
//                            no            head whole       │              v
//                            └──> waiting for its head ─────┘          lingering
//                                 (waiting set, no thread)                 │
//                                    │ deadline, budget, peer gone         v
//                                    └──────────────────────────────> closed
//
//  - listening: a binding's acceptors (TIdListenerThread: its lead, and more
//    it starts when every one of them serves a connection) block in
//    accept(). With DeferAccept the kernel hands a connection over only once
//    its first bytes have come.
//  - accepted: the acceptor takes in what has come, without waiting, and asks
//    the server whether the head is whole (HeadArrived). A server that does
//    not wait for heads (WaitsForHead) is asked nothing: its connections go
//    on at once.
//  - on a thread: the connection's context runs on a thread object of its
//    own, never reused (TIdThreadWithTask, in the scheduler's LiveYarns; the
//    context is in LiveContexts). When the head came with the accept, that
//    thread object runs on the accepting OS thread itself, with no hand-off;
//    another acceptor is started to take its place at accept() if none is
//    left free and too few of them are at work (see TIdListenerThread).
//  - waiting for its head: the connection sits in the waiting set
//    (TIdWaitingSet) with its deadline and its bytes, and holds no thread.
//    Once its head is whole it is given a thread object with an OS thread of
//    its own (StartWaitedConnection); its deadline, more bytes than the
//    request budget allows (TIdBufferAccount), or the peer going away close
//    it there, unanswered.
//  - answered, lingering: the run step's business (the HTTP request loop
//    answers, drains what the client still sends, and hangs up).
//  - closed: the socket is closed; the thread object frees itself with the
//    context, the connection and its I/O handler.
//
// What a stop (SetActive(false)) does in each state: listening: the
// acceptors end and the bindings close; accepted: the connection is hung up
// as soon as it would enter LiveContexts; waiting for its head: closed by the
// set without a thread; on a thread, answered or lingering: its socket is
// shut under it (HangUpContext), so its thread unwinds and ends; closed:
// nothing is left. The stop returns when every thread has ended.
// StopListening does only what a stop does to the listening state.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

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
// accepts (see the life of a connection above). The server starts one per
// binding, its lead, which it keeps in its listener list and stops, waits
// for and frees.
//
// The binding's acceptors grow to keep as many of them at work as the
// machine has processors (WorkingTarget), and no more: when every acceptor
// serves a connection, another starts only while fewer than that many of the
// serving ones are at work, that is, not waiting for their socket (an
// acceptor tells the lead when it waits, IIdWaitObserver). So a burst that
// only keeps the processors busy does not multiply the threads that take
// turns on them, while connections that wait (a slow body, a client that
// does not read) each get a replacement at once. Connections that hold their
// thread in other ways (a handler that waits for something else) are seen
// by the server's pool watch: when no connection of the binding has ended
// for kStuckMs while none of its acceptors was free, it starts one more.
//
// An extra acceptor frees itself. It ends at once when it finds another
// acceptor free as it starts, and later when, after a connection, it finds
// more than kSpareAcceptors others free. One extra acceptor of a binding
// starts at a time. The lead ends only when the server stops it, and then
// waits for the extra ones before it closes the binding's socket.
//
// Acceptors run at normal priority: they serve connections themselves, and
// accepting ahead of the answers would only queue them.
class TIdListenerThread : public TIdThread, private IIdWaitObserver {
 public:
  // How many free acceptors an extra one leaves to the binding before it
  // ends.
  static constexpr int kSpareAcceptors = 4;
  // How long a binding with no free acceptor may go without a connection
  // ending before the pool watch starts another acceptor.
  static constexpr int kStuckMs = 50;

  // How many acceptors of a binding are kept at work: the processors there
  // are (at least one).
  static int WorkingTarget();

  // The lead acceptor of a binding.
  TIdListenerThread(TIdCustomTCPServer* server, TIdSocketHandle* binding);
  ~TIdListenerThread() override;

  TIdSocketHandle* ListenBinding() const { return binding_; }
  TIdCustomTCPServer* OwnerServer() const { return server_; }
  // Fired on each acceptor of the binding when it starts.
  TIdServerThreadEvent BeforeRunHandler;
  // Its place in the server's listener list (only that list uses it).
  TIdListLinks& ListLinks() { return listLinks_; }
  // How many acceptors of the binding serve no connection now. Once the
  // binding is quiet they all wait in accept(), each holding the yarn it
  // reserved for its next connection.
  int FreeAcceptors() const { return lead_->free_.load(); }
  // How many acceptors the binding has now, the lead included.
  int Acceptors() const { return lead_->extras_.load() + 1; }
  // How many of them wait for a socket of the connection they serve.
  int WaitingAcceptors() const { return lead_->waiting_.load(); }

 protected:
  void PreRun() override;
  void RunOnce() override;
  // The lead closes the binding's socket and waits for the binding's other
  // acceptors to end; another acceptor leaves the count.
  void PostRun() override;

 private:
  friend class TIdCustomTCPServer;

  // Another acceptor of the lead's binding.
  explicit TIdListenerThread(TIdListenerThread& lead);

  // Counts this acceptor as serving a connection for its lifetime (and
  // makes it the thread's wait observer). When it was the last free one, it
  // first starts another acceptor if too few would be at work; a failure to
  // start one is let go (the binding is served again as soon as an acceptor
  // is free).
  class TServing {
   public:
    explicit TServing(TIdListenerThread& acceptor);
    ~TServing();
    TServing(const TServing&) = delete;
    TServing& operator=(const TServing&) = delete;

   private:
    TIdListenerThread& acceptor_;
  };

  // The connection this acceptor serves waits for its socket, or is done
  // waiting.
  void WaitBegins() override;
  void WaitEnds() override;
  // Starts another acceptor when none is free and fewer than WorkingTarget
  // of the serving ones are at work.
  void KeepEnoughAtWork();
  void StartExtraAcceptor();
  // After a connection: an extra acceptor ends when enough others are free.
  void StepDown();
  // The pool watch's look at the lead's binding, every so often: starts
  // another acceptor when none was free and no connection ended since the
  // last look.
  void WatchProgress();

  TIdCustomTCPServer* server_;
  TIdSocketHandle* binding_;
  TIdListLinks listLinks_;
  TIdListenerThread* lead_;
  // The lead's only: acceptors serving no connection, serving ones that wait
  // for their socket, connections served to their end, and the extra
  // acceptors that have not ended yet (changed under extrasLock_; none start
  // once closing_). servedAtLastWatch_ is the pool watch's own.
  std::atomic<int> free_{0};
  std::atomic<int> waiting_{0};
  std::atomic<uint64_t> served_{0};
  uint64_t servedAtLastWatch_ = 0;
  std::atomic<bool> extraStarting_{false};
  std::mutex extrasLock_;
  std::condition_variable extrasGone_;
  std::atomic<int> extras_{0};
  bool closing_ = false;
};

// Configuration and activation run on one thread (the owner's). The handlers
// and events run on the listener and connection threads: set them before
// activation and leave them while the server is active.
//
// Events are fired by the Handle... and Fire... operations, which subclasses
// override (the HTTP server replaces HandleRunStep with its request loop). A
// subclass that overrides SetActive must call SetActive(false) in its own
// destructor: this destructor only reaches its own version.
class TIdCustomTCPServer : public TIdComponent {
 public:
  static constexpr int32_t kListenQueueDefault = 15;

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

  // The live connections' contexts and the listener threads (the lead
  // acceptor of each binding).
  TIdContextThreadList& Contexts() { return liveContexts_; }
  // How many accepted connections wait for their head without a thread.
  int WaitingConnections();
  // Stops accepting at once: the listening sockets close and the acceptors
  // waiting in accept() end, while the connections in progress (on their
  // threads, an acceptor's among them, or waiting for their head) go on to
  // their end; an acceptor serving one ends after it. Nothing is waited for.
  // The server stays Active; SetActive(false) afterwards still hangs up
  // whatever is left and frees the acceptors.
  void StopListening();
  TIdThreadSafeList<TIdListenerThread>& ListenerList() { return listenerList_; }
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

 protected:
  friend class TIdListenerThread;
  friend class TIdWaitingSet;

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
  // head has come (HeadArrived). The base server hands every connection to
  // its thread at once.
  virtual bool WaitsForHead() const { return false; }
  // Whether the bytes a connection has sent so far hold its whole head, or
  // already break a limit that its run step enforces, so that its thread
  // finds everything it needs without waiting. `scan` is the connection's
  // own and starts zeroed. Runs on an acceptor or the waiting
  // set's thread, for several connections at once.
  virtual bool HeadArrived(const TIdBuffer& input, TIdHeadScanState& scan) {
    (void)input;
    (void)scan;
    return true;
  }
  // How long a connection may wait for its head, counted from its accept, in
  // milliseconds; 0 or less: no limit.
  virtual int32_t HeadTimeoutMs() const { return 0; }

  void Notification(TIdBaseComponent* component) override;

 private:
  class TPoolWatch;

  void OpenBindings();
  // Ends every acceptor and closes the bindings, without waiting; ends the
  // pool watch (waiting for it).
  void EndListeners();
  // Waits for the lead acceptors to end and frees them.
  void FreeListeners();
  // One accept step of an acceptor.
  void RunListenerStep(TIdListenerThread& listener);
  // Takes in what an accepted connection has sent so far, without waiting;
  // true when a thread can take it now (also when it is already gone, which
  // its run step then finds).
  bool ReadyForThread(TIdIOHandler& io, TIdHeadScanState& scan);
  // Makes the connection and its context and launches the yarn with it (on
  // a yarn of the calling thread: runs it, returning at its end). Owns the
  // handler and the yarn from the call on; frees them when it raises.
  void StartConnection(std::unique_ptr<TIdIOHandler> handler, TIdYarn* yarn);
  // A connection whose head has come in the waiting set: started on a thread
  // of its own. Failures close it (on the waiting set's thread).
  void StartWaitedConnection(std::unique_ptr<TIdIOHandler> handler);

  std::atomic<bool> active_{false};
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
  TIdThreadSafeList<TIdListenerThread> listenerList_;
  TIdContextThreadList liveContexts_;
  // Made at activation for a server that WaitsForHead, closed and freed at
  // deactivation (the activating thread's; acceptors reach it while it
  // exists).
  std::unique_ptr<TIdWaitingSet> waitingSet_;
  // Started once the listeners run, ended before they are stopped (the
  // activating thread's).
  std::unique_ptr<TPoolWatch> poolWatch_;
};

}  // namespace hopgate
