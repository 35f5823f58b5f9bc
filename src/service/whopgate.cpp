#include "service/whopgate.hpp"

#include "service/RelocationRule.hpp"

namespace hopgate {

std::atomic<Twhopgate*> whopgate{nullptr};

namespace {
constexpr uint32_t kStartupIntervalMs = 30000;
}

Twhopgate::Twhopgate(IServiceOwner& owner, IProfile& profile)
    : TService(owner), Timer1(owner.Messages()), startupAttempt_(Timer1, profile) {
  SetName(u"zididida");
  SetDisplayName(u"vazedaduze");
  Timer1.SetInterval(kStartupIntervalMs);
  // Assigning the handler is what arms the timer: the 30 seconds count from
  // the module's creation at process start, not from the start request.
  Timer1.SetOnTimer([this](TObject* sender) { createwebservice(sender); });
  // Published last, so that a module whose construction failed is never
  // reached by the control handler.
  whopgate.store(this);
}

Twhopgate::~Twhopgate() {
  Twhopgate* self = this;
  whopgate.compare_exchange_strong(self, nullptr);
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
