#include "tcp/IdCustomTCPServer.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/ProcessInfo.hpp"
#include "stack/IdStackBSDBase.hpp"
#include "tcp/IdSchedulerOfThreadDefault.hpp"
#include "tcp/IdServerIOHandlerStack.hpp"

namespace hopgate {

namespace {

std::unique_ptr<TIdServerContext> NewServerContext(TIdTCPConnection* connection,
                                                   TIdContextThreadList* liveList, TIdYarn* yarn) {
  return std::make_unique<TIdServerContext>(connection, liveList, yarn);
}

}  // namespace

// --- Acceptors ---------------------------------------------------------------------

TIdListenerThread::TIdListenerThread(TIdCustomTCPServer* server, TIdSocketHandle* binding,
                                     TIdAcceptorPool* pool)
    : TIdThread(true, true, String()), server_(server), binding_(binding), pool_(pool) {}

TIdListenerThread::~TIdListenerThread() {
  FinishBeforeDestruction();
  server_->listenerList_.Remove(this);
  pool_->AcceptorEnded(countedIdle_);
}

void TIdListenerThread::PreRun() {
  TIdThread::PreRun();
  countedIdle_ = pool_->AcceptorStarted();
  if (!countedIdle_) {
    StopRunning();  // another became idle while this one started
    return;
  }
  if (BeforeRunHandler) {
    BeforeRunHandler(this);
  }
}

void TIdListenerThread::RunOnce() {
  server_->RunListenerStep(*this);
}

// --- Pool watch -----------------------------------------------------------------------

// Looks at every pool every kStuckMs while one of them has no idle acceptor,
// and waits without a timeout otherwise: an idle server does not wake.
class TIdCustomTCPServer::TPoolWatch : public TIdThread {
 public:
  TPoolWatch(TIdCustomTCPServer& server, String name)
      : TIdThread(true, true, std::move(name)), server_(server) {}
  ~TPoolWatch() override { FinishBeforeDestruction(); }

  // A pool has no idle acceptor: the watch looks until it has. Acceptor
  // threads; costs a wake only when the watch sleeps.
  void Arm() {
    if (!armed_.exchange(true)) {
      std::lock_guard lock(mutex_);
      wake_.notify_one();
    }
  }
  // Ends the thread and waits for it, also one that never started. The
  // owner's thread.
  void End() {
    EndThread();
    {
      std::lock_guard lock(mutex_);
      wake_.notify_one();
    }
    StartRunning();  // a thread that never ran must run to its end to be waited for
    WaitFor();
  }

 protected:
  void RunOnce() override {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return armed_.load() || Terminated(); });
    }
    while (!WaitForTerminate(TIdAcceptorPool::kStuckMs)) {
      // Cleared before the look, so that a pool that turns busy after it
      // arms the watch again (and a wait that follows sees that).
      armed_ = false;
      bool busy = false;
      for (const std::unique_ptr<TIdAcceptorPool>& pool : server_.pools_) {
        busy = pool->Look() || busy;
      }
      if (!busy) {
        return;
      }
      armed_ = true;
    }
  }

 private:
  TIdCustomTCPServer& server_;
  std::atomic<bool> armed_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
};

// --- Server ------------------------------------------------------------------------

TIdCustomTCPServer::TIdCustomTCPServer() : ContextClassRef(&NewServerContext) {}

TIdCustomTCPServer::~TIdCustomTCPServer() {
  // A destructor cannot pass a failure on; stopping is all that is left to do.
  try {
    SetActive(false);
  } catch (const std::exception&) {
  }
  SetIOHandler(nullptr);
  RemoveFreeNotification(scheduler_);
  scheduler_ = nullptr;
  ownedScheduler_.reset();
}

void TIdCustomTCPServer::SetActive(bool value) {
  if (value == Active()) {
    return;
  }
  if (value) {
    CheckActivation();
    Activate();
  } else {
    Deactivate();
  }
}

void TIdCustomTCPServer::SetBindings(const TIdSocketHandles& bindings) {
  bindings_.Assign(bindings);
}

void TIdCustomTCPServer::SetDefaultPort(TIdPort port) {
  bindings_.SetDefaultPort(port);
}

void TIdCustomTCPServer::SetIOHandler(TIdServerIOHandler* handler) {
  if (handler == ioHandler_) {
    return;
  }
  RemoveFreeNotification(ioHandler_);
  // Freed once nothing refers to it any more.
  const std::unique_ptr<TIdServerIOHandler> old = std::move(ownedIOHandler_);
  ioHandler_ = handler;
  if (ioHandler_ != nullptr) {
    FreeNotification(ioHandler_);
    ioHandler_->UseScheduler(scheduler_);
  }
}

void TIdCustomTCPServer::SetClock(IClock& clock) {
  if (Active()) {
    throw EIdException(u"Cannot change the clock while the server is Active.");
  }
  clock_ = &clock;
}

void TIdCustomTCPServer::SetScheduler(TIdScheduler* scheduler) {
  if (Active()) {
    throw EIdException(u"Cannot change the scheduler while the server is Active.");
  }
  if (scheduler == scheduler_) {
    return;
  }
  RemoveFreeNotification(scheduler_);
  const std::unique_ptr<TIdScheduler> old = std::move(ownedScheduler_);
  scheduler_ = scheduler;
  FreeNotification(scheduler_);
  if (ioHandler_ != nullptr) {
    ioHandler_->UseScheduler(scheduler_);
  }
}

void TIdCustomTCPServer::Notification(TIdBaseComponent* component) {
  if (component == scheduler_) {
    scheduler_ = nullptr;
    if (ownedScheduler_.get() == component) {
      (void)ownedScheduler_.release();  // already being destroyed
    }
  }
  if (component == ioHandler_) {
    ioHandler_ = nullptr;
    if (ownedIOHandler_.get() == component) {
      (void)ownedIOHandler_.release();
    }
  }
}

// --- Activation ----------------------------------------------------------------------

void TIdCustomTCPServer::Activate() {
  stopping_ = false;
  if (bindings_.Count() == 0) {
    bindings_.AddBinding();
    if (GStack().IPv6Available()) {
      bindings_.AddBinding().SetIPVersion(Id_IPv6);
    }
  }
  if (ioHandler_ == nullptr) {
    auto handler = std::make_unique<TIdServerIOHandlerStack>();
    SetIOHandler(handler.get());
    ownedIOHandler_ = std::move(handler);
  }
  ioHandler_->PrepareForListen();
  if (scheduler_ == nullptr) {
    auto scheduler = std::make_unique<TIdSchedulerOfThreadDefault>();
    scheduler->SetName(Name() + u"Scheduler");
    SetScheduler(scheduler.get());
    ownedScheduler_ = std::move(scheduler);
  }
  scheduler_->PrepareScheduler();
  try {
    if (WaitsForHead()) {
      waitingSet_ = std::make_unique<TIdWaitingSet>(*this, Clock(), Name() + u" Waiting set");
    }
    poolWatch_ = std::make_unique<TPoolWatch>(*this, Name() + u" Pool watch");
    OpenBindings();
    poolWatch_->StartRunning();
  } catch (...) {
    // Stopped through the setter, as for any active server, so that whatever
    // was started is stopped; the caller sees the failure that caused it.
    active_ = true;
    try {
      SetActive(false);
    } catch (const std::exception&) {
    }
    throw;
  }
  active_ = true;
}

int TIdCustomTCPServer::WorkingTarget() {
  // Asked once: the processors a unit may use (its CPU affinity and quota)
  // do not change under a running service.
  static const int target = UsableProcessors();
  return target;
}

void TIdCustomTCPServer::OpenBindings() {
  // The listener list is not held here: each acceptor enters it itself,
  // under its pool's lock, which must never wait for the list's.
  const auto running = static_cast<int>(pools_.size());
  bool bound = false;
  for (int i = running; i < bindings_.Count(); ++i) {
    TIdSocketHandle& binding = bindings_[i];
    try {
      if (!binding.Handed() || !binding.HasSocket()) {
        binding.OpenSocket(kSockStream, kIPProtoIP);
        if (reuseSocket_ == rsTrue) {
          binding.SetOption(kSolSocket, kSoReuseAddr, 1);
        }
        HandleBeforeBind(&binding);
        binding.BindLocal();
        bound = true;
      }
      if (deferAccept_ > 0) {
        // A client that speaks first is accepted with its request in hand:
        // its acceptor then serves it at once, neither waiting for the bytes
        // nor handing it to the waiting set.
        binding.SetOption(kIPProtoTCP, kTcpDeferAccept, deferAccept_);
      }
    } catch (...) {
      for (int k = i - 1; k >= 0; --k) {
        bindings_[k].ShutSocket();
      }
      throw;
    }
  }
  if (bound) {
    HandleAfterBind();
  }
  for (auto i = static_cast<int>(pools_.size()); i < bindings_.Count(); ++i) {
    TIdSocketHandle& binding = bindings_[i];
    // A handed socket listens already; listening again only sets the
    // backlog, which may have been another's.
    binding.ListenOn(listenQueue_);
    IIdAcceptorHost& host = *this;
    pools_.push_back(std::make_unique<TIdAcceptorPool>(host, i, WorkingTarget()));
    if (const std::exception_ptr failure = pools_.back()->AddAcceptor()) {
      binding.ShutSocket();
      std::rethrow_exception(failure);
    }
  }
}

std::exception_ptr TIdCustomTCPServer::StartAcceptor(TIdAcceptorPool& pool) {
  try {
    // The bindings do not change while the server is active.
    TIdSocketHandle& binding = bindings_[pool.Index()];
    auto thread = std::make_unique<TIdListenerThread>(this, &binding, &pool);
    thread->SetThreadName(Name() + u" Listener #" + IntToStr(pool.Index() + 1));
    thread->BeforeRunHandler = [this](TIdThread* t) { HandleBeforeListenerRun(t); };
    thread->SetFreeOnTerminate(true);
    listenerList_.Add(thread.get());
    // From here the acceptor belongs to itself.
    thread.release()->StartRunning();
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

void TIdCustomTCPServer::PoolBusy(TIdAcceptorPool& pool) {
  (void)pool;
  if (poolWatch_) {
    poolWatch_->Arm();
  }
}

// --- Deactivation --------------------------------------------------------------------

void TIdCustomTCPServer::EndAcceptors() {
  if (poolWatch_) {
    // Ended, not freed: acceptors that serve a connection may still tell it
    // their pool is busy until they have ended.
    poolWatch_->End();
  }
  // Once every pool stops, no acceptor is added: the list holds every one
  // that will ever run.
  for (const std::unique_ptr<TIdAcceptorPool>& pool : pools_) {
    pool->Stop();
  }
  for (TIdListenerThread* listener : listenerList_.LockList()) {
    listener->EndThread();
  }
  // An acceptor blocked in accept() is woken only by an interruption, which
  // is lost when it comes just before the call: interrupted again until
  // none is inside. The list's lock keeps each one alive meanwhile (it
  // leaves the list as it ends).
  for (int round = 0;; ++round) {
    bool inside = false;
    for (TIdListenerThread* listener : listenerList_.LockList()) {
      inside = listener->InterruptCall() || inside;
    }
    if (!inside) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(round < 20 ? 100 : 2000));
  }
}

void TIdCustomTCPServer::ServeQueued(TIdSocketHandle& binding) {
  try {
    while (std::unique_ptr<TIdIOHandler> handler = ioHandler_->AcceptQueuedClient(&binding)) {
      if (Admit(handler) == TAdmission::kReady) {
        StartQueuedConnection(std::move(handler));
      }
    }
  } catch (const std::exception&) {
    // The socket failing: what is left in its queue goes with it.
  }
}

void TIdCustomTCPServer::CloseBindings(TIdQueuedConnections queued) {
  auto* bsd = GStack().BSDStack();
  if (queued == qcServe && ioHandler_ != nullptr && bsd != nullptr) {
    // No acceptor takes from the sockets any more. New connections are
    // turned away first (their clients try again later and find the port
    // closed), while the handshakes under way complete: so once those have
    // had a round trip's time, the queues hold everything that will ever
    // come, and closing them resets nobody. What waits meanwhile is taken
    // here, without blocking, and given threads of its own.
    std::vector<TIdSocketHandle*> listening;
    for (int i = 0; i < bindings_.Count(); ++i) {
      TIdSocketHandle& binding = bindings_[i];
      if (!binding.Listening()) {
        continue;
      }
      try {
        bsd->SockDropNewConnections(binding.OsSocket());
      } catch (const std::exception&) {
        // Not to be had: the queue is served all the same, and what comes
        // in the moment before the close is reset, as it would be anyway.
      }
      try {
        bsd->SockSetBlocking(binding.OsSocket(), false);
        listening.push_back(&binding);
      } catch (const std::exception&) {
      }
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeGraceMs);
    for (;;) {
      for (TIdSocketHandle* binding : listening) {
        ServeQueued(*binding);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0 || listening.empty()) {
        break;
      }
      // A short wait on each, so that a connection on any is served soon.
      for (TIdSocketHandle* binding : listening) {
        try {
          (void)binding->PollReadable(static_cast<int>(std::min<int64_t>(left, 10)));
        } catch (const std::exception&) {
        }
      }
    }
  }
  for (int i = 0; i < bindings_.Count(); ++i) {
    bindings_[i].ShutSocket();
  }
}

void TIdCustomTCPServer::StopListening(TIdQueuedConnections queued) {
  EndAcceptors();
  CloseBindings(queued);
}

bool TIdCustomTCPServer::WaitForConnections(int32_t timeoutMs) {
  // Polled: a stop waits here once, for at most a second or so.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (UnansweredConnections() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int TIdCustomTCPServer::WaitingConnections() {
  return waitingSet_ ? waitingSet_->Count() : 0;
}

int TIdCustomTCPServer::UnansweredConnections() {
  // The set first: a connection it hands to a thread is counted as the
  // set's until its context is in the list, so read in this order it is
  // seen at least once (twice for a moment at worst).
  const int waiting = waitingSet_ ? waitingSet_->Unanswered() : 0;
  return waiting + liveContexts_.Count();
}

void TIdCustomTCPServer::Deactivate() {
  stopping_ = true;
  active_ = false;
  // Nothing new comes in: the acceptors end (those serving a connection once
  // it is hung up below) and the connections waiting for their head close.
  EndAcceptors();
  if (waitingSet_) {
    waitingSet_->Close();
  }
  // An inactive server holds no socket: a binding whose bind or listen failed
  // would otherwise stay open, and keep its port, for as long as the server
  // object lives.
  CloseBindings(qcLeave);
  std::exception_ptr failure;
  try {
    {
      auto contexts = liveContexts_.LockList();
      for (TIdContext* context : contexts) {
        assert(context != nullptr && context->Connection() != nullptr);
        HangUpContext(context);
      }
    }
    // The acceptors go first: each holds a reserved yarn of its own while it
    // lives, which only it may end.
    for (const std::unique_ptr<TIdAcceptorPool>& pool : pools_) {
      pool->WaitForAcceptors();
    }
    pools_.clear();
    poolWatch_.reset();
    if (scheduler_ != nullptr) {
      scheduler_->EndAllYarns();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  waitingSet_.reset();
  if (ownedScheduler_ != nullptr) {
    SetScheduler(nullptr);
  }
  if (ioHandler_ != nullptr) {
    ioHandler_->WindDown();
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

void TIdCustomTCPServer::HangUpContext(TIdContext* context) {
  // This runs on the stopping thread while the connection's own thread may be
  // blocked in a read or a write. Only the socket is shut and closed here
  // (safely, see TIdSocketHandle::ShutSocket): that makes the blocked call
  // fail, and the connection thread then unwinds and hangs up its handler
  // itself, so that its buffers and events are never touched by two threads
  // at once.
  TIdIOHandlerSocket* handler = context->Connection()->SocketHandler();
  if (handler != nullptr && handler->SocketHandle() != nullptr) {
    handler->SocketHandle()->ShutSocket();
  }
}

// --- Accepting -------------------------------------------------------------------------

void TIdCustomTCPServer::RunListenerStep(TIdListenerThread& listener) {
  assert(scheduler_ != nullptr && ioHandler_ != nullptr);
  TIdYarn* yarn = nullptr;
  bool accepted = false;
  try {
    // The connection will run here, on this acceptor's thread, if its head
    // comes with it.
    yarn = scheduler_->ReserveYarn(thCallingThread);
    std::unique_ptr<TIdIOHandler> handler =
        ioHandler_->AcceptClient(listener.ListenBinding(), &listener, yarn);
    if (!handler) {
      listener.StopRunning();
      scheduler_->EndYarn(std::exchange(yarn, nullptr));
      return;
    }
    accepted = true;
    if (Admit(handler) != TAdmission::kReady) {
      scheduler_->EndYarn(std::exchange(yarn, nullptr));
      return;
    }
    // Served here: the pool counts this acceptor at work meanwhile, and
    // hears from the connection's I/O handler when it waits for its client.
    TIdAcceptorPool& pool = listener.Pool();
    struct TServing {
      TIdListenerThread& listener;
      explicit TServing(TIdListenerThread& l) : listener(l) {
        listener.countedIdle_ = false;
        listener.Pool().ConnectionTaken();
      }
      ~TServing() {
        listener.countedIdle_ = true;
        if (listener.Pool().ConnectionEnded()) {
          // Enough others are idle: this one ends.
          listener.countedIdle_ = false;
          listener.StopRunning();
        }
      }
      TServing(const TServing&) = delete;
      TServing& operator=(const TServing&) = delete;
    } serving(listener);
    handler->SetWaitObserver(&pool);
    StartConnection(std::move(handler), std::exchange(yarn, nullptr));
  } catch (const std::exception& e) {
    if (yarn != nullptr) {
      scheduler_->EndYarn(yarn);
    }
    HandleListenFailure(&listener, e);
    if (!accepted) {
      // The next step would most likely fail the same way (no thread to be
      // had, the thread limit reached, the listening socket failing): pause as
      // a poll would, waking for a stop. A failure that concerned one accepted
      // connection needs no pause.
      listener.WaitForTerminate(TIdServerIOHandlerSocket::kAcceptPollMs);
    }
  }
}

TIdCustomTCPServer::TAdmission TIdCustomTCPServer::Admit(std::unique_ptr<TIdIOHandler>& handler) {
  const int32_t limit = MaxConnections();
  if (limit > 0 && liveContexts_.Count() + WaitingConnections() >= limit) {
    HandleLimitReached(handler.get());
    TIdTCPConnection refused;
    refused.AttachHandler(std::move(handler));
    refused.Hangup(true);
    return TAdmission::kRefused;
  }
  // From its accept on, the connection's reads are timed on the server's
  // clock, as its head deadline is.
  handler->SetClock(Clock());
  // How far the request has been looked at stays with the handler
  // (HeadScan), for the waiting set or the request loop to carry on from.
  if (waitingSet_ && !ReadyForThread(*handler)) {
    // A handler without a socket cannot be watched: its thread waits.
    if (auto* socketIO = handler->AsSocketHandler()) {
      std::unique_ptr<TIdIOHandlerSocket> waiting(socketIO);
      (void)handler.release();
      const int32_t timeout = HeadTimeoutMs();
      int64_t deadlineMs = timeout > 0 ? Clock().NowMs() + timeout : TIdWaitingSet::kNoDeadline;
      deadlineMs = ArrivalDeadlineMs(*waiting, deadlineMs);
      waitingSet_->Add(std::move(waiting), deadlineMs);
      return TAdmission::kWaiting;
    }
  }
  return TAdmission::kReady;
}

bool TIdCustomTCPServer::ReadyForThread(TIdIOHandler& io) {
  try {
    const int32_t received = io.FillFromSocket(false, 0, false);
    return received == 0 || RequestArrived(io) == TIdArrival::kWhole;
  } catch (const std::exception&) {
    return true;  // its thread meets the failure and ends the connection
  }
}

void TIdCustomTCPServer::StartConnection(std::unique_ptr<TIdIOHandler> handler, TIdYarn* yarn) {
  std::unique_ptr<TIdTCPConnection> connection;
  std::unique_ptr<TIdServerContext> context;
  try {
    connection = std::make_unique<TIdTCPConnection>();
    connection->AttachHandler(std::move(handler));
    context = ContextClassRef(connection.get(), &liveContexts_, yarn);
    context->SetOwnerServer(this);
    context->BeforeRunHandler = [this](TIdContext* c) { HandleConnect(c); };
    context->RunHandler = [this](TIdContext* c) { return HandleRunStep(c); };
    context->AfterRunHandler = [this](TIdContext* c) { HandleDisconnect(c); };
    context->FailureHandler = [this](TIdContext* c, const std::exception& e) {
      HandleFailure(c, e);
    };
    HandleContextCreated(context.get());
  } catch (...) {
    if (context) {
      context->SetFreesConnection(false);
    }
    context.reset();
    connection.reset();
    scheduler_->EndYarn(yarn);
    throw;
  }
  // From here the connection belongs to the context and the context to the
  // yarn's thread, also should the launch fail (ending the yarn then frees
  // them all).
  (void)connection.release();
  scheduler_->LaunchYarn(yarn, std::move(context));
}

bool TIdCustomTCPServer::StartWaitedConnection(std::unique_ptr<TIdIOHandler>& handler) {
  TIdYarn* yarn;
  try {
    // The OS thread is had here or not at all.
    yarn = scheduler_->ReserveYarn(thOwnThread);
  } catch (const std::exception&) {
    if (!threadShortage_.exchange(true)) {
      HandleThreadShortage(true);
    }
    return false;
  }
  if (threadShortage_.exchange(false)) {
    HandleThreadShortage(false);
  }
  try {
    StartConnection(std::move(handler), yarn);
  } catch (const std::exception&) {
    // Made and freed by StartConnection: the connection closes unanswered.
  }
  return true;
}

void TIdCustomTCPServer::StartQueuedConnection(std::unique_ptr<TIdIOHandler> handler) {
  if (StartWaitedConnection(handler)) {
    return;
  }
  auto* socketIO = dynamic_cast<TIdIOHandlerSocket*>(handler.get());
  if (waitingSet_ && socketIO != nullptr) {
    (void)handler.release();
    const int32_t timeout = HeadTimeoutMs();
    waitingSet_->AddForThread(std::unique_ptr<TIdIOHandlerSocket>(socketIO),
                              timeout > 0 ? Clock().NowMs() + timeout : TIdWaitingSet::kNoDeadline);
  }
  // Otherwise nothing can hold it: it closes unanswered.
}

bool TIdCustomTCPServer::LingerWithoutThread(std::unique_ptr<TIdIOHandler>& handler,
                                             int32_t timeoutMs, int64_t maxBytes) {
  auto* socketIO = dynamic_cast<TIdIOHandlerSocket*>(handler.get());
  if (!waitingSet_ || socketIO == nullptr) {
    return false;
  }
  (void)handler.release();
  waitingSet_->AddLingering(std::unique_ptr<TIdIOHandlerSocket>(socketIO),
                            Clock().NowMs() + timeoutMs, maxBytes);
  return true;
}

void TIdCustomTCPServer::HandleThreadShortage(bool shortage) {
  if (OnThreadShortage) {
    OnThreadShortage(shortage);
  }
}

// --- Handlers --------------------------------------------------------------------------

void TIdCustomTCPServer::HandleConnect(TIdContext* context) {
  if (stopping_) {
    // The server hung up its live connections before this one entered the
    // list; it ends here, on its own thread.
    context->Connection()->Hangup(false);
    return;
  }
  FireConnect(context);
}

void TIdCustomTCPServer::HandleDisconnect(TIdContext* context) {
  FireDisconnect(context);
}

void TIdCustomTCPServer::HandleBeforeBind(TIdSocketHandle* binding) {
  if (OnBeforeBind) {
    OnBeforeBind(binding);
  }
}

void TIdCustomTCPServer::HandleAfterBind() {
  if (OnAfterBind) {
    OnAfterBind(this);
  }
}

void TIdCustomTCPServer::HandleBeforeListenerRun(TIdThread* thread) {
  if (OnBeforeListenerRun) {
    OnBeforeListenerRun(thread);
  }
}

void TIdCustomTCPServer::FireConnect(TIdContext* context) {
  if (OnConnect) {
    OnConnect(context);
  }
}

void TIdCustomTCPServer::FireDisconnect(TIdContext* context) {
  if (OnDisconnect) {
    OnDisconnect(context);
  }
}

void TIdCustomTCPServer::HandleFailure(TIdContext* context, const std::exception& failure) {
  if (OnException) {
    OnException(context, failure);
  }
}

bool TIdCustomTCPServer::HandleRunStep(TIdContext* context) {
  if (OnExecute) {
    OnExecute(context);
  }
  return context->Connection()->IsConnected();
}

void TIdCustomTCPServer::HandleListenFailure(TIdListenerThread* thread,
                                             const std::exception& failure) {
  if (OnListenException) {
    OnListenException(thread, failure);
  }
}

}  // namespace hopgate
