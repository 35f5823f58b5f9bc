#pragma once

// Twhopgate: the service module of hopgate. It carries the service's identity,
// owns the start-up timer that brings the HTTP server up 30 seconds after the
// process starts, and publishes the service's two handlers. Start, stop, pause
// and continue are the frame's defaults: pausing changes only what is
// reported, the HTTP server keeps answering.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/Classes.hpp"
#include "platform/HandedDescriptors.hpp"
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
//
// Listening sockets outlive the process: each one the server opens goes to the
// service manager's store, and those the manager hands back at the next start
// are served on at once (see TStartupAttempt). A stop or shutdown lets the
// requests in progress finish for up to kStopGraceMs before the service ends,
// and leaves the clients queued on the sockets to the next process.
class Twhopgate : public TService {
 public:
  // Name "zididida", DisplayName "vazedaduze", every other setting the
  // frame's default (own process, automatic start, normal error control, the
  // local system account, controls 7, wait hint 5000). Makes Timer1 on the
  // calling thread over the owner's message queues and arms it for 30000 ms.
  // `profile` is where the start-up attempt reads and writes hopgate.ini;
  // `owner` and `profile` must outlive the module. `handed`: the descriptors
  // the service manager handed the process at its start (the module owns
  // them now); listening sockets among them are served on as soon as the
  // main thread's loop runs, without waiting for Timer1. Raises EOutOfResources
  // "Not enough timers available" when the timer cannot be set; the module
  // reference is then left as it was. On success the module becomes the
  // process-wide module reference (whopgate).
  explicit Twhopgate(IServiceOwner& owner, IProfile& profile = RealProfile(),
                     THandedDescriptors handed = {});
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
  // (when it changed) and retired servers are freed, while there is anything
  // to refresh or free: an idle service does not wake for it.
  static constexpr uint32_t kRefreshIntervalMs = 5000;
  // The message that asks the main thread to reload.
  static constexpr uint32_t kReloadMessage = WM_USER + 2;
  // The messages that ask the main thread to serve on the handed sockets,
  // and to stop serving.
  static constexpr uint32_t kAdoptMessage = WM_USER + 3;
  static constexpr uint32_t kStopMessage = WM_USER + 4;
  // The message that starts the status refresh again.
  static constexpr uint32_t kRefreshMessage = WM_USER + 5;
  // How long a stop lets the requests in progress finish: well within the
  // unit's stop timeout, and long enough for any answer that is not held up
  // by its client.
  static constexpr int32_t kStopGraceMs = 1000;

 protected:
  // ModuleControlHandler, which the frame registers under Name.
  LPHANDLER_FUNCTION ControlHandlerEntry() override;
  // The frame's report of the current state, then a reload request posted to
  // the main thread. The service thread.
  void HandleInterrogate() override;
  // Has the main thread stop the server (TStartupAttempt::Stop) and waits
  // until that is done (bounded), so that the stopped report comes once the
  // answers in progress have finished and says what the stop did. The
  // service thread.
  void HandleStopPending() override;

 private:
  void WndProc(TMsg& message);
  // The refresh timer's handler: refreshes, and stops the timer when there is
  // nothing to refresh until the next request answered (OnNextAnswer brings
  // it back) or the next reload.
  void RefreshStatus();
  // OnNextAnswer's hook: asks the main thread to refresh again.
  static void WakeRefresh();

  TStartupAttempt startupAttempt_;
  TTimer refreshTimer_;
  // The main thread's target for reload, adoption and stop requests.
  HWND window_ = 0;
  // Set by the main thread once it has stopped the server; the service
  // thread waits for it under the mutex.
  std::mutex stopMutex_;
  std::condition_variable stopDone_;
  bool stopFinished_ = false;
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
