/*
 * Runs one service module from registration to its stopped report. RunServiceMain, on the service
 * main thread, registers the control handler and calls HandleStart, which starts a TServiceThread
 * and waits for it. The service thread runs OnStart and OnExecute, then pumps the control requests
 * that PostControlRequest holds, posts or drops according to route_. Every state change goes
 * through SetState and PublishStatus, which count checkpoints against the owner's shared report
 * values under their mutex. Exceptions from handlers are caught and written to the module's event
 * log instead of leaving the thread.
 */
#include "svchost/Service.hpp"

namespace hopgate {

namespace {

// Only these four states advance the checkpoint; every other state reports checkpoint 0.
bool IsPending(TCurrentStatus state) {
  return state == csStartPending || state == csStopPending || state == csContinuePending ||
         state == csPausePending;
}

// Gives log text for the standard codes; null marks a custom code, which is logged by number
// instead.
const char16_t* ControlName(uint32_t code) {
  switch (code) {
    case SERVICE_CONTROL_STOP:
      return u"stop";
    case SERVICE_CONTROL_PAUSE:
      return u"pause";
    case SERVICE_CONTROL_CONTINUE:
      return u"continue";
    case SERVICE_CONTROL_INTERROGATE:
      return u"interrogate";
    case SERVICE_CONTROL_SHUTDOWN:
      return u"shutdown";
    default:
      return nullptr;
  }
}

String FailedOn(const char16_t* what, const std::exception& e) {
  return Format(u"Service failed on %s: %s", what, ExceptionMessage(e));
}

}  // namespace

// Uses the library Exception's own Message when there is one, otherwise what() converted from
// UTF-8.
String ExceptionMessage(const std::exception& e) {
  if (const auto* own = dynamic_cast<const Exception*>(&e)) {
    return own->Message();
  }
  return FromUtf8(e.what());
}

// --- TServiceThread ---------------------------------------------------------------

TServiceThread::~TServiceThread() {
  // Destroying a joinable std::thread ends the program, so the object waits for its thread here.
  WaitFor();
}

void TServiceThread::Resume() {
  // The lambda captures this, so the object must outlive the thread; WaitFor and the destructor
  // ensure it.
  thread_ = std::thread([this] { Execute(); });
}

void TServiceThread::WaitFor() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

void TServiceThread::Execute() {
  TMessageQueues& messages = service_.owner_.Messages();
  // Makes the queue, so that requests can be posted from now on.
  TMsg msg;
  messages.PeekMessage(msg, WM_USER, WM_USER, PM_NOREMOVE);
  // The id is stored before attaching, so held requests are posted only once this thread's queue
  // exists, and HandlePause can compare against it.
  threadId_ = GetCurrentThreadId();
  service_.AttachServiceThread(threadId_);
  try {
    // If OnStart clears started, the thread skips running and detaches; HandleStart then reports
    // stopped.
    service_.SetState(csStartPending);
    bool started = true;
    if (service_.OnStart) {
      service_.OnStart(&service_, started);
    }
    if (started) {
      try {
        service_.SetState(csRunning);
        if (service_.OnExecute) {
          service_.OnExecute(&service_);
        } else {
          // Without OnExecute the thread only serves control requests until terminated or a quit
          // message arrives.
          PumpControlRequests(true);
        }
        // Handles requests already queued, such as one that came while OnExecute ran, before the
        // route is switched to drop.
        PumpControlRequests(false);
      } catch (const std::exception& e) {
        service_.WriteEventLog(FailedOn(u"execute", e));
      }
    }
  } catch (const std::exception& e) {
    service_.WriteEventLog(FailedOn(u"start", e));
  }
  service_.DetachServiceThread();
}

void TServiceThread::PumpControlRequests(bool wait) {
  TMessageQueues& messages = service_.owner_.Messages();
  for (;;) {
    // Termination is checked only when waiting; the non-waiting pass drains everything queued
    // regardless.
    if (wait && Terminated()) {
      return;
    }
    TMsg msg;
    if (wait) {
      // GetMessage returns false on a quit message, which ends the loop.
      if (!messages.GetMessage(msg)) {
        return;
      }
    } else if (!messages.PeekMessage(msg, 0, 0, PM_REMOVE)) {
      return;
    }
    // Only thread messages (no window) with the request id go to the module; anything else is
    // dispatched to its window.
    if (msg.hwnd == 0 && msg.message == ControlRequestMessage) {
      HandleControlRequest(static_cast<uint32_t>(msg.wParam));
    } else {
      messages.DispatchMessage(msg);
    }
  }
}

void TServiceThread::HandleControlRequest(uint32_t code) {
  // Kept so a refused or failed request restores the state: running, pause refused by onPause,
  // reports pause pending, then running again.
  const TCurrentStatus before = service_.Status();
  try {
    bool done;
    switch (code) {
      case SERVICE_CONTROL_STOP:
        done = service_.HandleStop();
        break;
      case SERVICE_CONTROL_PAUSE:
        done = service_.HandlePause();
        break;
      case SERVICE_CONTROL_CONTINUE:
        done = service_.HandleContinue();
        break;
      case SERVICE_CONTROL_INTERROGATE:
        service_.HandleInterrogate();
        done = true;
        break;
      case SERVICE_CONTROL_SHUTDOWN:
        service_.HandleShutdown();
        done = true;
        break;
      default:
        // The base HandleCustomControl accepts every code, so the state is left as it is.
        done = service_.HandleCustomControl(code);
        break;
    }
    if (!done) {
      service_.SetState(before);
    }
  } catch (const std::exception& e) {
    // A shutdown goes on regardless: its state is not put back.
    if (code != SERVICE_CONTROL_SHUTDOWN) {
      service_.SetState(before);
    }
    if (const char16_t* name = ControlName(code)) {
      service_.WriteEventLog(FailedOn(name, e));
    } else {
      service_.WriteEventLog(
          Format(u"Service failed in custom message(%d): %s", code, ExceptionMessage(e)));
    }
  }
}

// --- TService -----------------------------------------------------------------------

TService::TService(IServiceOwner& owner) : owner_(owner) {}

TService::~TService() = default;

void TService::SetInteractive(bool value) {
  // Interactive excludes an account, so turning it on empties the password and start name.
  interactive_ = value;
  if (value) {
    password_.clear();
    serviceStartName_.clear();
  }
}

void TService::SetPassword(String value) {
  // Setting the same value or an empty one leaves Interactive unchanged.
  if (value != password_ && !value.empty()) {
    interactive_ = false;
  }
  password_ = std::move(value);
}

void TService::SetServiceStartName(String value) {
  if (value != serviceStartName_ && !value.empty()) {
    interactive_ = false;
  }
  serviceStartName_ = std::move(value);
}

void TService::SetOnStop(TStopEvent handler) {
  onStop_ = std::move(handler);
  // Assigning a handler enables the control even when AllowStop was set false before.
  allowStop_ = true;
}

void TService::SetOnPause(TPauseEvent handler) {
  onPause_ = std::move(handler);
  allowPause_ = true;
}

void TService::SetOnContinue(TContinueEvent handler) {
  onContinue_ = std::move(handler);
  allowPause_ = true;
}

uint32_t TService::GetServiceType() const {
  switch (serviceType_) {
    case stDevice:
      return SERVICE_KERNEL_DRIVER;
    case stFileSystem:
      return SERVICE_FILE_SYSTEM_DRIVER;
    case stWin32:
    default: {
      // Two or more modules in the owner make a shared-process service; one makes an own-process
      // service.
      uint32_t type =
          owner_.ServiceCount() > 1 ? SERVICE_WIN32_SHARE_PROCESS : SERVICE_WIN32_OWN_PROCESS;
      if (interactive_) {
        type |= SERVICE_INTERACTIVE_PROCESS;
      }
      return type;
    }
  }
}

uint32_t TService::GetStartType() const {
  // Boot and system start are kept only for device drivers; e.g. a stFileSystem service set to
  // stBoot is installed as auto start.
  if ((startType_ == stBoot || startType_ == stSystem) && serviceType_ != stDevice) {
    return SERVICE_AUTO_START;
  }
  // Relies on stBoot..stDisabled being 0..4, the same values as the platform's start-type
  // constants.
  return static_cast<uint32_t>(startType_);
}

uint32_t TService::GetErrorControl() const {
  return static_cast<uint32_t>(errorSeverity_);
}

uint32_t TService::GetControlsAccepted() const {
  // Shutdown is always accepted, whatever AllowStop and AllowPause say.
  uint32_t controls = SERVICE_ACCEPT_SHUTDOWN;
  if (allowStop_) {
    controls |= SERVICE_ACCEPT_STOP;
  }
  if (allowPause_) {
    controls |= SERVICE_ACCEPT_PAUSE_CONTINUE;
  }
  return controls;
}

void TService::RunServiceMain(uint32_t argc, const String* argv) {
  // Appends, so the arguments of repeated calls accumulate in params_.
  for (uint32_t i = 0; i < argc; ++i) {
    params_.push_back(argv[i]);
  }
  {
    std::lock_guard<std::mutex> lock(requestMutex_);
    // Requests arriving before the service thread has a queue are kept, not lost.
    route_ = TRequestRoute::kHold;
    requestThread_ = 0;
    heldRequests_.clear();
  }
  const auto registered =
      owner_.ServiceManager().RegisterServiceCtrlHandler(name_, ControlHandlerEntry());
  // Without a status handle no state can be reported, so only an entry is written.
  if (!registered.Ok()) {
    WriteEventLog(SysErrorMessage(registered.error));
    return;
  }
  {
    // Set under the report mutex that SetStatusText takes, so text set before registration is sent
    // exactly once here.
    std::lock_guard<std::mutex> lock(owner_.ReportValues().mutex);
    statusHandle_ = registered.value;
    if (!statusText_.empty()) {
      (void)owner_.ServiceManager().SetServiceStatusText(statusHandle_, statusText_);
    }
  }
  HandleStart();
  // Also when the service thread never ran: nothing will take held requests.
  DetachServiceThread();
}

void TService::HandleStart() {
  try {
    SetState(csStartPending);
    try {
      auto thread = std::make_unique<TServiceThread>(*this);
      // Published for HandleStop, HandlePause and HandleShutdown, and cleared before the stopped
      // report.
      serviceThread_ = thread.get();
      thread->Resume();
      thread->WaitFor();
      serviceThread_ = nullptr;
    } catch (...) {
      // Also covers Resume failing to make the thread: stopped is still reported, then the outer
      // handler logs the error.
      serviceThread_ = nullptr;
      SetState(csStopped);
      throw;
    }
    SetState(csStopped);
  } catch (const std::exception& e) {
    WriteEventLog(FailedOn(u"execute", e));
  }
}

void TService::AttachServiceThread(TThreadID thread) {
  std::lock_guard<std::mutex> lock(requestMutex_);
  route_ = TRequestRoute::kPost;
  requestThread_ = thread;
  // Posted under the same lock in arrival order, so a request arriving meanwhile cannot overtake
  // held ones.
  for (uint32_t code : heldRequests_) {
    owner_.Messages().PostThreadMessage(thread, ControlRequestMessage, code, 0);
  }
  heldRequests_.clear();
}

void TService::DetachServiceThread() {
  std::lock_guard<std::mutex> lock(requestMutex_);
  route_ = TRequestRoute::kDrop;
  requestThread_ = 0;
  heldRequests_.clear();
}

void TService::PostControlRequest(uint32_t code) {
  std::lock_guard<std::mutex> lock(requestMutex_);
  switch (route_) {
    case TRequestRoute::kHold:
      heldRequests_.push_back(code);
      break;
    case TRequestRoute::kPost:
      // The post itself ends a pause's idle wait: the paused thread waits for
      // its queue to hold a message, not for a separate wake-up call.
      owner_.Messages().PostThreadMessage(requestThread_, ControlRequestMessage, code, 0);
      break;
    case TRequestRoute::kDrop:
      break;
  }
}

void TService::SetState(TCurrentStatus state) {
  status_ = state;
  PublishStatus();
}

void TService::PublishStatus() {
  const TCurrentStatus state = status_.load();
  SERVICE_STATUS status;
  status.dwServiceType = GetServiceType();
  // The enum is one below the platform's states, e.g. csRunning 3 is reported as 4.
  status.dwCurrentState = static_cast<uint32_t>(state) + 1;
  // While start pending the service accepts no controls.
  status.dwControlsAccepted = state == csStartPending ? 0 : GetControlsAccepted();
  // A service-specific code wins: errCode_ 5 sends ERROR_SERVICE_SPECIFIC_ERROR with 5 as the
  // specific code.
  status.dwWin32ExitCode = errCode_ != 0 ? ERROR_SERVICE_SPECIFIC_ERROR : win32ErrCode_;
  status.dwServiceSpecificExitCode = errCode_;
  status.dwWaitHint = static_cast<uint32_t>(waitHint_);
  TSysResult<bool> sent;
  {
    TServiceReportValues& last = owner_.ReportValues();
    std::lock_guard<std::mutex> lock(last.mutex);
    // Three stop pending reports in a row carry 1, 2, 3; a report in another state, from any
    // module of the process, resets the next one to 0.
    status.dwCheckPoint = IsPending(state) && state == last.lastState ? last.lastCheckPoint + 1 : 0;
    last.lastState = state;
    last.lastCheckPoint = status.dwCheckPoint;
    sent = owner_.ServiceManager().SetServiceStatus(statusHandle_, status);
  }
  if (!sent.Ok()) {
    // Logged after the mutex is released.
    WriteEventLog(SysErrorMessage(sent.error));
  }
}

void TService::WriteEventLog(const String& text) {
  LogMessage(text, EVENTLOG_ERROR_TYPE);
}

void TService::LogMessage(const String& text, uint16_t eventType) {
  std::lock_guard<std::mutex> lock(logMutex_);
  // The logger is made on the first entry.
  if (!eventLogger_) {
    eventLogger_ = std::make_unique<TEventLogger>(name_, owner_.EventLog());
  }
  eventLogger_->WriteEntry(text, eventType, 0, 0);
}

void TService::SetStatusText(const String& text) {
  std::lock_guard<std::mutex> lock(owner_.ReportValues().mutex);
  statusText_ = text;
  if (statusHandle_ != 0) {
    // The words are for the operator; one the manager does not take is not
    // worth an entry per change, unlike a refused report.
    (void)owner_.ServiceManager().SetServiceStatusText(statusHandle_, text);
  }
}

void TService::ReportReloading(bool reloading) {
  std::lock_guard<std::mutex> lock(owner_.ReportValues().mutex);
  if (statusHandle_ != 0) {
    (void)owner_.ServiceManager().SetServiceReloading(statusHandle_, reloading);
  }
}

bool TService::HandleStop() {
  // HandleStopPending runs before onStop_; a stopped result terminates the loop before it takes
  // another message.
  SetState(csStopPending);
  HandleStopPending();
  bool stopped = true;
  if (onStop_) {
    onStop_(this, stopped);
  }
  if (stopped && serviceThread_ != nullptr) {
    serviceThread_->Terminate();
  }
  // False makes HandleControlRequest restore the state from before the stop.
  return stopped;
}

bool TService::HandlePause() {
  SetState(csPausePending);
  bool paused = true;
  if (onPause_) {
    onPause_(this, paused);
  }
  if (paused) {
    SetState(csPaused);
    // Idle only on the service thread itself, and not once it has been asked
    // to end: a pause queued behind a stop would otherwise wait for a request
    // that never comes, and the service would never report stopped.
    if (serviceThread_ != nullptr && serviceThread_->ThreadID() == GetCurrentThreadId() &&
        !serviceThread_->Terminated()) {
      owner_.Messages().WaitMessage();
    }
  }
  return paused;
}

bool TService::HandleContinue() {
  SetState(csContinuePending);
  bool continued = true;
  if (onContinue_) {
    onContinue_(this, continued);
  }
  if (continued) {
    SetState(csRunning);
  }
  return continued;
}

void TService::HandleInterrogate() {
  // Resends the current state; while pending this advances the checkpoint.
  PublishStatus();
}

void TService::HandleShutdown() {
  SetState(csStopPending);
  try {
    HandleStopPending();
    if (OnShutdown) {
      OnShutdown(this);
    }
  } catch (...) {
    // The service thread is told to end whether or not the handlers raise; the error is rethrown
    // to be logged.
    if (serviceThread_ != nullptr) {
      serviceThread_->Terminate();
    }
    throw;
  }
  if (serviceThread_ != nullptr) {
    serviceThread_->Terminate();
  }
}

bool TService::HandleCustomControl(uint32_t /*code*/) {
  return true;
}

}  // namespace hopgate
