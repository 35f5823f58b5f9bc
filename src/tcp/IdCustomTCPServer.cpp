#include "tcp/IdCustomTCPServer.hpp"

#include <cassert>

#include "tcp/IdSchedulerOfThreadDefault.hpp"
#include "tcp/IdServerIOHandlerStack.hpp"

namespace hopgate {

namespace {

std::unique_ptr<TIdServerContext> NewServerContext(TIdTCPConnection* connection,
                                                   TIdContextThreadList* liveList, TIdYarn* yarn) {
  return std::make_unique<TIdServerContext>(connection, liveList, yarn);
}

}  // namespace

// --- Listener thread -------------------------------------------------------------

TIdListenerThread::TIdListenerThread(TIdCustomTCPServer* server, TIdSocketHandle* binding)
    : TIdThread(true, true, String()), server_(server), binding_(binding) {}

TIdListenerThread::~TIdListenerThread() {
  FinishBeforeDestruction();
}

void TIdListenerThread::PreRun() {
  TIdThread::PreRun();
  if (BeforeRunHandler) {
    BeforeRunHandler(this);
  }
}

void TIdListenerThread::RunOnce() {
  server_->RunListenerStep(*this);
}

void TIdListenerThread::PostRun() {
  TIdThread::PostRun();
  binding_->ShutSocket();
}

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
    OpenBindings();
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
      thread->SetPriority(tpHighest);
      listeners.Add(thread.get());
    } catch (...) {
      binding.ShutSocket();
      throw;
    }
    thread.release()->StartRunning();
  }
}

// --- Deactivation --------------------------------------------------------------------

void TIdCustomTCPServer::StopListeners() {
  auto listeners = listenerList_.LockList();
  while (!listeners.Empty()) {
    std::unique_ptr<TIdListenerThread> thread(listeners.First());
    thread->EndThread();
    thread->ListenBinding()->ShutSocket();
    thread->WaitFor();
    listeners.Remove(thread.get());
  }
}

void TIdCustomTCPServer::Deactivate() {
  stopping_ = true;
  active_ = false;
  StopListeners();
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
    if (scheduler_ != nullptr) {
      scheduler_->EndAllYarns();
    }
  } catch (...) {
    failure = std::current_exception();
  }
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

// --- Listener step -------------------------------------------------------------------

void TIdCustomTCPServer::RunListenerStep(TIdListenerThread& listener) {
  assert(scheduler_ != nullptr && ioHandler_ != nullptr);
  TIdYarn* yarn = nullptr;
  std::unique_ptr<TIdTCPConnection> connection;
  std::unique_ptr<TIdServerContext> context;
  bool accepted = false;
  try {
    yarn = scheduler_->ReserveYarn();
    std::unique_ptr<TIdIOHandler> handler =
        ioHandler_->AcceptClient(listener.ListenBinding(), &listener, yarn);
    if (!handler) {
      listener.StopRunning();
      scheduler_->EndYarn(yarn);
      return;
    }
    accepted = true;
    connection = std::make_unique<TIdTCPConnection>();
    TIdIOHandler* accepted = handler.get();
    connection->AttachHandler(std::move(handler));
    const int32_t limit = MaxConnections();
    if (limit > 0 && liveContexts_.Count() >= limit) {
      HandleLimitReached(accepted);
      connection->Hangup(true);
      connection.reset();
      scheduler_->EndYarn(yarn);
      return;
    }
    context = ContextClassRef(connection.get(), &liveContexts_, yarn);
    context->SetOwnerServer(this);
    context->BeforeRunHandler = [this](TIdContext* c) { HandleConnect(c); };
    context->RunHandler = [this](TIdContext* c) { return HandleRunStep(c); };
    context->AfterRunHandler = [this](TIdContext* c) { HandleDisconnect(c); };
    context->FailureHandler = [this](TIdContext* c, const std::exception& e) {
      HandleFailure(c, e);
    };
    HandleContextCreated(context.get());
    // From here the connection belongs to the context and the context to the
    // yarn's thread, also should the launch fail (ending the yarn then frees
    // them all).
    (void)connection.release();
    scheduler_->LaunchYarn(yarn, std::move(context));
  } catch (const std::exception& e) {
    if (context) {
      context->SetFreesConnection(false);
      context.reset();
    }
    connection.reset();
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
