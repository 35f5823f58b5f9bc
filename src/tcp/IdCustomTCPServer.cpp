#include "tcp/IdCustomTCPServer.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <thread>
#include <utility>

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

TIdListenerThread::TIdListenerThread(TIdCustomTCPServer* server, TIdSocketHandle* binding)
    : TIdThread(true, true, String()), server_(server), binding_(binding), lead_(this) {}

TIdListenerThread::TIdListenerThread(TIdListenerThread& lead)
    : TIdThread(true, true, lead.ThreadName()),
      BeforeRunHandler(lead.BeforeRunHandler),
      server_(lead.server_),
      binding_(lead.binding_),
      lead_(&lead) {}

TIdListenerThread::~TIdListenerThread() {
  FinishBeforeDestruction();
}

int TIdListenerThread::WorkingTarget() {
  static const int target = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  return target;
}

void TIdListenerThread::PreRun() {
  TIdThread::PreRun();
  const int othersFree = lead_->free_++;
  if (lead_ != this) {
    lead_->extraStarting_ = false;
    if (othersFree > 0) {
      StopRunning();  // not needed after all; counted out again by PostRun
    }
  }
  if (BeforeRunHandler) {
    BeforeRunHandler(this);
  }
}

void TIdListenerThread::RunOnce() {
  server_->RunListenerStep(*this);
}

void TIdListenerThread::PostRun() {
  TIdThread::PostRun();
  --lead_->free_;
  if (lead_ != this) {
    // The last this acceptor does with the lead: the lead may be freed as
    // soon as the count is down.
    std::lock_guard lock(lead_->extrasLock_);
    --lead_->extras_;
    lead_->extrasGone_.notify_all();
    return;
  }
  // Closed first (it mostly is already, by the stopping server), so that no
  // other acceptor goes on waiting in accept().
  binding_->ShutSocket();
  std::unique_lock lock(extrasLock_);
  closing_ = true;
  extrasGone_.wait(lock, [&] { return extras_ == 0; });
}

TIdListenerThread::TServing::TServing(TIdListenerThread& acceptor) : acceptor_(acceptor) {
  if (--acceptor_.lead_->free_ == 0) {
    acceptor_.KeepEnoughAtWork();
  }
  SetThreadWaitObserver(&acceptor_);
}

TIdListenerThread::TServing::~TServing() {
  SetThreadWaitObserver(nullptr);
  ++acceptor_.lead_->served_;
  ++acceptor_.lead_->free_;
}

void TIdListenerThread::WaitBegins() {
  ++lead_->waiting_;
  // This one stops working for a while: another may have to take its place.
  KeepEnoughAtWork();
}

void TIdListenerThread::WaitEnds() {
  --lead_->waiting_;
}

void TIdListenerThread::KeepEnoughAtWork() {
  // Looked at again: one that has become free since is enough.
  if (lead_->free_.load() > 0) {
    return;
  }
  if (Acceptors() - WaitingAcceptors() < WorkingTarget()) {
    StartExtraAcceptor();
  }
}

void TIdListenerThread::WatchProgress() {
  const uint64_t served = served_.load();
  const bool stuck = free_.load() == 0 && served == servedAtLastWatch_;
  servedAtLastWatch_ = served;
  if (stuck) {
    StartExtraAcceptor();
  }
}

void TIdListenerThread::StartExtraAcceptor() {
  if (lead_->extraStarting_.exchange(true)) {
    return;  // one is on its way: it clears the mark as it starts
  }
  try {
    std::unique_ptr<TIdListenerThread> extra;
    {
      std::lock_guard lock(lead_->extrasLock_);
      if (!lead_->closing_ && !IsStopped()) {
        extra.reset(new TIdListenerThread(*lead_));
        extra->SetFreeOnTerminate(true);
        ++lead_->extras_;
      }
    }
    if (extra) {
      // From here the extra acceptor belongs to itself.
      extra.release()->StartRunning();
      return;
    }
  } catch (const std::exception&) {
  }
  lead_->extraStarting_ = false;
}

void TIdListenerThread::StepDown() {
  // Counted free again already: the others are one fewer.
  if (lead_ != this && lead_->free_.load() - 1 > kSpareAcceptors) {
    StopRunning();
  }
}

// --- Pool watch -----------------------------------------------------------------------

// Looks at every binding's acceptors every kStuckMs (see TIdListenerThread).
class TIdCustomTCPServer::TPoolWatch : public TIdThread {
 public:
  TPoolWatch(TIdCustomTCPServer& server, String name)
      : TIdThread(true, true, std::move(name)), server_(server) {}
  ~TPoolWatch() override { FinishBeforeDestruction(); }

 protected:
  void RunOnce() override {
    if (WaitForTerminate(TIdListenerThread::kStuckMs)) {
      return;
    }
    for (TIdListenerThread* listener : server_.listenerList_.LockList()) {
      listener->WatchProgress();
    }
  }

 private:
  TIdCustomTCPServer& server_;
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
      waitingSet_ = std::make_unique<TIdWaitingSet>(*this, Name() + u" Waiting set");
    }
    OpenBindings();
    poolWatch_ = std::make_unique<TPoolWatch>(*this, Name() + u" Pool watch");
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

void TIdCustomTCPServer::OpenBindings() {
  auto listeners = listenerList_.LockList();
  const int running = listeners.Count();
  bool bound = false;
  for (int i = running; i < bindings_.Count(); ++i) {
    TIdSocketHandle& binding = bindings_[i];
    try {
      binding.OpenSocket(kSockStream, kIPProtoIP);
      if (reuseSocket_ == rsTrue) {
        binding.SetOption(kSolSocket, kSoReuseAddr, 1);
      }
      HandleBeforeBind(&binding);
      binding.BindLocal();
      if (deferAccept_ > 0) {
        // A client that speaks first is accepted with its request in hand:
        // its acceptor then serves it at once, neither waiting for the bytes
        // nor handing it to the waiting set.
        binding.SetOption(kIPProtoTCP, kTcpDeferAccept, deferAccept_);
      }
      bound = true;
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
  for (int i = listeners.Count(); i < bindings_.Count(); ++i) {
    TIdSocketHandle& binding = bindings_[i];
    binding.ListenOn(listenQueue_);
    std::unique_ptr<TIdListenerThread> thread;
    try {
      thread = std::make_unique<TIdListenerThread>(this, &binding);
      thread->SetThreadName(Name() + u" Listener #" + IntToStr(i + 1));
      thread->BeforeRunHandler = [this](TIdThread* t) { HandleBeforeListenerRun(t); };
      listeners.Add(thread.get());
    } catch (...) {
      binding.ShutSocket();
      throw;
    }
    thread.release()->StartRunning();
  }
}

// --- Deactivation --------------------------------------------------------------------

void TIdCustomTCPServer::EndListeners() {
  if (poolWatch_) {
    poolWatch_->EndThread();
    poolWatch_->WaitFor();
    poolWatch_.reset();
  }
  auto listeners = listenerList_.LockList();
  for (TIdListenerThread* listener : listeners) {
    // Closing the binding ends every acceptor of it that waits in accept();
    // one that serves a connection ends after it.
    listener->EndThread();
    listener->ListenBinding()->ShutSocket();
  }
}

void TIdCustomTCPServer::FreeListeners() {
  auto listeners = listenerList_.LockList();
  while (!listeners.Empty()) {
    std::unique_ptr<TIdListenerThread> thread(listeners.First());
    thread->WaitFor();
    listeners.Remove(thread.get());
  }
}

void TIdCustomTCPServer::StopListening() {
  // Not waited for: an acceptor that serves a connection ends once that is
  // over, and the server frees it when it stops.
  EndListeners();
}

int TIdCustomTCPServer::WaitingConnections() {
  return waitingSet_ ? waitingSet_->Count() : 0;
}

void TIdCustomTCPServer::Deactivate() {
  stopping_ = true;
  active_ = false;
  // Nothing new comes in: the acceptors end (those serving a connection once
  // it is hung up below) and the connections waiting for their head close.
  EndListeners();
  if (waitingSet_) {
    waitingSet_->Close();
  }
  // An inactive server holds no socket: a binding whose bind or listen failed
  // would otherwise stay open, and keep its port, for as long as the server
  // object lives.
  for (int i = 0; i < bindings_.Count(); ++i) {
    bindings_[i].ShutSocket();
  }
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
    FreeListeners();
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
  // blocked in a read or a write. Only the socket is closed here (safely, see
  // TIdSocketHandle::ShutSocket): that makes the blocked call fail, and the
  // connection thread then unwinds and shuts its handler itself, so that its
  // buffers and events are never touched by two threads at once.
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
    const int32_t limit = MaxConnections();
    if (limit > 0 && liveContexts_.Count() + WaitingConnections() >= limit) {
      HandleLimitReached(handler.get());
      TIdTCPConnection refused;
      refused.AttachHandler(std::move(handler));
      refused.Hangup(true);
      scheduler_->EndYarn(std::exchange(yarn, nullptr));
      return;
    }
    TIdHeadScanState scan;
    if (waitingSet_ && !ReadyForThread(*handler, scan)) {
      // A handler without a socket cannot be watched: its thread waits.
      if (auto* socketIO = dynamic_cast<TIdIOHandlerSocket*>(handler.get())) {
        scheduler_->EndYarn(std::exchange(yarn, nullptr));
        std::unique_ptr<TIdIOHandlerSocket> waiting(socketIO);
        (void)handler.release();
        const int32_t timeout = HeadTimeoutMs();
        waitingSet_->Add(std::move(waiting), scan,
                         timeout > 0
                             ? TIdWaitingSet::TClock::now() + std::chrono::milliseconds(timeout)
                             : TIdWaitingSet::TClock::time_point::max());
        return;
      }
    }
    {
      const TIdListenerThread::TServing serving(listener);
      StartConnection(std::move(handler), std::exchange(yarn, nullptr));
    }
    listener.StepDown();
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

bool TIdCustomTCPServer::ReadyForThread(TIdIOHandler& io, TIdHeadScanState& scan) {
  int32_t received;
  try {
    received = io.FillFromSocket(false, 0, false);
  } catch (const std::exception&) {
    return true;  // its thread meets the failure and ends the connection
  }
  return received == 0 || HeadArrived(io.InBuffer(), scan);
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

void TIdCustomTCPServer::StartWaitedConnection(std::unique_ptr<TIdIOHandler> handler) {
  try {
    StartConnection(std::move(handler), scheduler_->ReserveYarn(thOwnThread));
  } catch (const std::exception&) {
    // No thread to be had: the connection closes without an answer, and the
    // others waiting go on.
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
