#pragma once

// A service module for the host's tests: the frame's defaults, the system's
// name and display name, a control handler that reaches the one live module,
// and a record of the custom controls it was handed.

#include <atomic>
#include <vector>

#include "svchost/Service.hpp"

namespace hopgate::testing {

class TTestService : public TService {
 public:
  explicit TTestService(IServiceOwner& owner) : TService(owner) {
    SetName(u"zididida");
    SetDisplayName(u"vazedaduze");
    current = this;
  }
  ~TTestService() override {
    TTestService* self = this;
    current.compare_exchange_strong(self, nullptr);
  }

  // The codes HandleCustomControl received (service thread; read after it ends).
  std::vector<uint32_t> customControls;
  // A custom control that raises instead (0: none).
  uint32_t failingCustomControl = 0;

  // The module the control handler reaches, as the process-wide module
  // reference does for the real module.
  static inline std::atomic<TTestService*> current{nullptr};

 protected:
  LPHANDLER_FUNCTION ControlHandlerEntry() override { return &ModuleControlHandler; }
  bool HandleCustomControl(uint32_t code) override {
    customControls.push_back(code);
    if (code == failingCustomControl) {
      throw Exception(u"custom trouble");
    }
    return TService::HandleCustomControl(code);
  }

 private:
  static void ModuleControlHandler(uint32_t code) {
    if (TTestService* module = current.load()) {
      module->PostControlRequest(code);
    }
  }
};

}  // namespace hopgate::testing
