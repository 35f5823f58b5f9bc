#include "service/whopgate.hpp"

#include "service/RelocationRule.hpp"

namespace hopgate {

std::atomic<Twhopgate*> whopgate{nullptr};

namespace {
constexpr uint32_t kStartupIntervalMs = 30000;
}

Twhopgate::Twhopgate(IServiceOwner& owner, IProfile& profile)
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
  Timer1.SetInterval(kStartupIntervalMs);
  // Assigning the handler is what arms the timer: the 30 seconds count from
  // the module's creation at process start, not from the start request.
  Timer1.SetOnTimer([this](TObject* sender) { createwebservice(sender); });
  startupAttempt_.ReportWaiting();
  refreshTimer_.SetInterval(kRefreshIntervalMs);
  refreshTimer_.SetOnTimer([this](TObject*) { startupAttempt_.Refresh(); });
  window_ = owner.Messages().AllocateHWnd([this](TMsg& message) { WndProc(message); });
  // Published last, so that a module whose construction failed is never
  // reached by the control handler.
  whopgate.store(this);
}

Twhopgate::~Twhopgate() {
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

void Twhopgate::WndProc(TMsg& message) {
  if (message.message == kReloadMessage) {
    startupAttempt_.Reload();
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
