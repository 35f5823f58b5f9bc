#include "service/whopgate.hpp"

#include <chrono>

#include "platform/ProcessInfo.hpp"
#include "service/RelocationRule.hpp"

namespace hopgate {

std::atomic<Twhopgate*> whopgate{nullptr};

namespace {
constexpr uint32_t kStartupIntervalMs = 30000;
}

Twhopgate::Twhopgate(IServiceOwner& owner, IProfile& profile, THandedDescriptors handed)
    : TService(owner),
      Timer1(owner.Messages()),
      startupAttempt_(Timer1, profile),
      refreshTimer_(owner.Messages()) {
  SetName(u"zididida");
  SetDisplayName(u"vazedaduze");
  startupAttempt_.OnStatusText = [this](const String& text) { SetStatusText(text); };
  startupAttempt_.OnLogEntry = [this](const String& text, uint16_t eventType) {
    LogMessage(text, eventType);
  };
  startupAttempt_.OnReloading = [this](bool reloading) { ReportReloading(reloading); };
  startupAttempt_.OnStoreSocket = [this](int fd, const String& name) {
    const TSysResult<bool> stored = Owner().ServiceManager().StoreFileDescriptor(fd, name);
    return stored.Ok();
  };
  startupAttempt_.OnActivity = &WakeRefresh;
  startupAttempt_.OnThreadShortage = [this](bool shortage) {
    LogMessage(shortage ? u"no thread could be started for a connection (the task limit or memory "
                          u"ran out); connections ready to be served wait for one"
                        : u"threads can be started again; the connections that waited are served",
               shortage ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE);
  };
  startupAttempt_.OnForgetSocket = [this](const String& name) {
    // A manager that cannot be told keeps nothing of ours either.
    (void)Owner().ServiceManager().RemoveStoredFileDescriptors(name);
  };
  Timer1.SetInterval(kStartupIntervalMs);
  // Assigning the handler is what arms the timer: the 30 seconds count from
  // the module's creation at process start, not from the start request.
  Timer1.SetOnTimer([this](TObject* sender) { createwebservice(sender); });
  const bool adopt = startupAttempt_.TakeHandedSockets(std::move(handed));
  startupAttempt_.ReportWaiting();
  refreshTimer_.SetInterval(kRefreshIntervalMs);
  refreshTimer_.SetOnTimer([this](TObject*) { RefreshStatus(); });
  window_ = owner.Messages().AllocateHWnd([this](TMsg& message) { WndProc(message); });
  if (adopt) {
    // Served on as soon as the main thread's loop runs.
    (void)owner.Messages().PostMessage(window_, kAdoptMessage, 0, 0);
  }
  // Published last, so that a module whose construction failed is never
  // reached by the control handler.
  whopgate.store(this);
}

Twhopgate::~Twhopgate() {
  OnNextAnswer.store(nullptr);
  Twhopgate* self = this;
  whopgate.compare_exchange_strong(self, nullptr);
  (void)Owner().Messages().DeallocateHWnd(window_);
}

void Twhopgate::HandleInterrogate() {
  TService::HandleInterrogate();
  // A queue that cannot take the request (full, or the main loop gone) loses
  // this reload; the state was reported all the same.
  (void)Owner().Messages().PostMessage(window_, kReloadMessage, 0, 0);
}

void Twhopgate::HandleStopPending() {
  {
    std::lock_guard lock(stopMutex_);
    stopFinished_ = false;
  }
  if (!Owner().Messages().PostMessage(window_, kStopMessage, 0, 0).Ok()) {
    return;  // no main loop to do it
  }
  // Waited for, so that the stopped report says what the stop did. Bounded,
  // so that a main thread held up elsewhere cannot keep the service from
  // stopping: the stop then ends the answers with the process.
  std::unique_lock lock(stopMutex_);
  stopDone_.wait_for(
      lock,
      std::chrono::milliseconds(startupAttempt_.EverServed() ? 3 * kStopGraceMs : kStopGraceMs),
      [&] { return stopFinished_; });
}

void Twhopgate::RefreshStatus() {
  if (startupAttempt_.Refresh()) {
    return;
  }
  // Quiet: what a storm of connections took is given back, and nothing
  // wakes the service until a request is answered or a connection waits.
  ReleaseFreeMemory();
  refreshTimer_.SetEnabled(false);
  OnNextAnswer.store(&WakeRefresh);
  startupAttempt_.WatchActivity();
  // A request answered between the look and the hook's setting brings the
  // refresh back here, as it would not through the hook.
  if (startupAttempt_.Serving() && startupAttempt_.Refresh() && OnNextAnswer.exchange(nullptr)) {
    refreshTimer_.SetEnabled(true);
  }
}

void Twhopgate::WakeRefresh() {
  if (Twhopgate* module = whopgate.load()) {
    (void)module->Owner().Messages().PostMessage(module->window_, kRefreshMessage, 0, 0);
  }
}

void Twhopgate::WndProc(TMsg& message) {
  switch (message.message) {
    case kRefreshMessage:
      refreshTimer_.SetEnabled(true);
      break;
    case kReloadMessage:
      startupAttempt_.Reload();
      // A retired server is freed by the refresh.
      OnNextAnswer.store(nullptr);
      refreshTimer_.SetEnabled(true);
      break;
    case kAdoptMessage:
      startupAttempt_.AdoptHandedSockets();
      break;
    case kStopMessage: {
      startupAttempt_.Stop(kStopGraceMs);
      std::lock_guard lock(stopMutex_);
      stopFinished_ = true;
      stopDone_.notify_all();
      break;
    }
    default:
      break;
  }
}

void Twhopgate::createwebservice(TObject* /*Sender*/) {
  startupAttempt_.Run();
}

void Twhopgate::sendredirect(TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                             TIdHTTPResponseInfo& AResponseInfo) {
  hopgate::sendredirect(AContext, ARequestInfo, AResponseInfo);
}

LPHANDLER_FUNCTION Twhopgate::ControlHandlerEntry() {
  return &ModuleControlHandler;
}

void ModuleControlHandler(uint32_t CtrlCode) {
  if (Twhopgate* module = whopgate.load()) {
    module->PostControlRequest(CtrlCode);
  }
}

}  // namespace hopgate
