#pragma once

// Twhopgate: the service module of hopgate. It carries the service's identity,
// owns the start-up timer that brings the HTTP server up 30 seconds after the
// process starts, and publishes the service's two handlers. Start, stop, pause
// and continue are the frame's defaults: pausing changes only what is
// reported, the HTTP server keeps answering.

#include <atomic>
#include <cstdint>

#include "platform/Classes.hpp"
#include "platform/Profile.hpp"
#include "platform/Timer.hpp"
#include "service/StartupAttempt.hpp"
#include "svchost/Service.hpp"

namespace hopgate {

class TIdContext;
class TIdHTTPRequestInfo;
class TIdHTTPResponseInfo;

// Thread: constructed and destroyed on the main thread, whose message loop
// runs Timer1 (and so createwebservice), the status refresh and the reloads.
// RunServiceMain and the control operations run on the threads of the
// service frame; sendredirect on the HTTP server's connection threads.
//
// What the server is doing goes into the status words after the state
// ("running: listening on ..."); each new start-up failure, the server coming
// up and every reload are written to the module's log. An interrogate request
// (SIGHUP, which the unit's reload sends) reports the state as the frame does
// and then has the main thread read hopgate.ini again (Reload).
class Twhopgate : public TService {
 public:
  // Name "zididida", DisplayName "vazedaduze", every other setting the
  // frame's default (own process, automatic start, normal error control, the
  // local system account, controls 7, wait hint 5000). Makes Timer1 on the
  // calling thread over the owner's message queues and arms it for 30000 ms.
  // `profile` is where the start-up attempt reads and writes hopgate.ini;
  // `owner` and `profile` must outlive the module. Raises EOutOfResources
  // "Not enough timers available" when the timer cannot be set; the module
  // reference is then left as it was. On success the module becomes the
  // process-wide module reference (whopgate).
  explicit Twhopgate(IServiceOwner& owner, IProfile& profile = RealProfile());
  // Clears the module reference when it still names this module. Stops
  // Timer1; a server that came up keeps running (it belongs to the process).
  ~Twhopgate() override;
  Twhopgate(const Twhopgate&) = delete;
  Twhopgate& operator=(const Twhopgate&) = delete;

  // The start-up and retry timer: Interval 30000, OnTimer createwebservice,
  // Enabled. Owned by the module; main thread only.
  TTimer Timer1;

  // Timer1's handler: one start attempt (read the ports, bring up the HTTP
  // server; on failure Timer1 is re-armed for another 30000 ms and the
  // failure is dropped). `Sender` is ignored. Main thread. Raises only
  // EOutOfResources, when Timer1 cannot be re-armed after a failed attempt.
  void createwebservice(TObject* Sender);

  // The request handler bound to the HTTP server: a 302 to the requested
  // host on the forward port (see RelocationRule.hpp). Connection threads,
  // several at once; never raises.
  void sendredirect(TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                    TIdHTTPResponseInfo& AResponseInfo);

  // The attempt Timer1 drives: whether the server is up, how many attempts
  // were made. Main thread.
  const TStartupAttempt& StartupAttempt() const { return startupAttempt_; }

  // How often the status is refreshed with the number of requests answered
  // (when it changed) and retired servers are freed.
  static constexpr uint32_t kRefreshIntervalMs = 5000;
  // The message that asks the main thread to reload.
  static constexpr uint32_t kReloadMessage = WM_USER + 2;

 protected:
  // ModuleControlHandler, which the frame registers under Name.
  LPHANDLER_FUNCTION ControlHandlerEntry() override;
  // The frame's report of the current state, then a reload request posted to
  // the main thread. The service thread.
  void HandleInterrogate() override;

 private:
  void WndProc(TMsg& message);

  TStartupAttempt startupAttempt_;
  TTimer refreshTimer_;
  // The main thread's target for reload requests.
  HWND window_ = 0;
};

// The module reference: the one live Twhopgate of the process, or null. Set
// when the module has been constructed and cleared when it is destroyed (both
// on the main thread); read by ModuleControlHandler on the dispatcher thread.
extern std::atomic<Twhopgate*> whopgate;

// The service's control handler: hands `CtrlCode` to PostControlRequest of the
// module reference and returns without waiting; with no module it does
// nothing. Runs on the dispatcher thread.
void ModuleControlHandler(uint32_t CtrlCode);

}  // namespace hopgate
