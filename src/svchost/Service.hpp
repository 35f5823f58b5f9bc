#pragma once

// TService, the base of a service module, and TServiceThread, the thread that
// runs it: the installation settings, the control handling and the status
// reports of one service.
//
// Threads: the dispatcher thread posts control requests (PostControlRequest);
// the service main thread runs RunServiceMain and HandleStart and waits for
// the service thread; the service thread runs the start steps, the event
// handlers and every control operation, one request at a time in arrival
// order. The service main thread reports only before the service thread
// starts and after it has ended; in between only the service thread reports.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Classes.hpp"
#include "platform/EventLog.hpp"
#include "platform/MessageQueue.hpp"
#include "platform/ServiceManager.hpp"
#include "svchost/EventLogger.hpp"

namespace hopgate {

class TService;

enum TServiceType { stWin32, stDevice, stFileSystem };
enum TStartType { stBoot, stSystem, stAuto, stManual, stDisabled };
enum TErrorSeverity { esIgnore, esNormal, esSevere, esCritical };
// Reported as the value plus 1 (SERVICE_STOPPED ... SERVICE_PAUSED).
enum TCurrentStatus {
  csStopped,
  csStartPending,
  csStopPending,
  csRunning,
  csContinuePending,
  csPausePending,
  csPaused
};

struct TDependency {
  String Name;
  // The name is a load-order group rather than a service.
  bool IsGroup = false;
};
using TDependencies = std::vector<TDependency>;

using TServiceEvent = std::function<void(TService* sender)>;
using TStartEvent = std::function<void(TService* sender, bool& started)>;
using TStopEvent = std::function<void(TService* sender, bool& stopped)>;
using TPauseEvent = std::function<void(TService* sender, bool& paused)>;
using TContinueEvent = std::function<void(TService* sender, bool& continued)>;

// The thread message that carries a control request: wParam is the code.
inline constexpr uint32_t ControlRequestMessage = WM_USER + 1;

// The last status report of the process, shared by all its modules: the
// checkpoint of a report depends on the one before it, whichever module sent
// it. Guarded by `mutex`, which is held from reading these to sending the
// report, so that reports go out in the order their checkpoints were counted.
struct TServiceReportValues {
  std::mutex mutex;
  TCurrentStatus lastState = csStartPending;
  uint32_t lastCheckPoint = 0;
};

// What a service module takes from the application that owns it.
class IServiceOwner {
 public:
  virtual ~IServiceOwner() = default;
  virtual IServiceManager& ServiceManager() = 0;
  virtual IEventLog& EventLog() = 0;
  virtual TMessageQueues& Messages() = 0;
  // How many service modules the owner holds.
  virtual int ServiceCount() const = 0;
  virtual TServiceReportValues& ReportValues() = 0;
};

// The text of an exception for reports: a system exception's message, the
// library's description of any other.
String ExceptionMessage(const std::exception& e);

// The service thread. Created suspended by HandleStart, which starts it,
// waits for it and frees it; the object is not freed when the thread ends.
class TServiceThread {
 public:
  explicit TServiceThread(TService& service) : service_(service) {}
  // Waits for the thread when it was started.
  ~TServiceThread();
  TServiceThread(const TServiceThread&) = delete;
  TServiceThread& operator=(const TServiceThread&) = delete;

  // Starts the thread. Raises std::system_error when it cannot be made.
  void Resume();
  // Blocks until the thread has ended (returns at once when never started).
  void WaitFor();

  // Asks the thread to end its control loop. Any thread.
  void Terminate() { terminated_ = true; }
  bool Terminated() const { return terminated_.load(); }
  // The thread's identifier once it runs, 0 before.
  TThreadID ThreadID() const { return threadId_.load(); }

  // The control loop, on the service thread: with `wait`, takes messages as
  // they come until a quit message or (checked before each message) a
  // termination request; without, handles what is queued now and returns.
  // Control requests go to the module; other messages to their windows.
  void PumpControlRequests(bool wait);

 private:
  void Execute();
  void HandleControlRequest(uint32_t code);

  TService& service_;
  std::atomic<bool> terminated_{false};
  std::atomic<TThreadID> threadId_{0};
  std::thread thread_;
};

class TService : public TObject {
 public:
  // The defaults: AllowStop and AllowPause true, stWin32, stAuto, esNormal,
  // WaitHint 5000, everything else empty. `owner` must outlive the module.
  explicit TService(IServiceOwner& owner);
  ~TService() override;
  TService(const TService&) = delete;
  TService& operator=(const TService&) = delete;

  // --- Settings (set on the main thread before the service runs) ---------

  const String& Name() const { return name_; }
  void SetName(String name) { name_ = std::move(name); }
  // The display name, or Name while it is empty.
  String DisplayName() const { return displayName_.empty() ? name_ : displayName_; }
  void SetDisplayName(String value) { displayName_ = std::move(value); }
  bool AllowStop() const { return allowStop_; }
  void SetAllowStop(bool value) { allowStop_ = value; }
  bool AllowPause() const { return allowPause_; }
  void SetAllowPause(bool value) { allowPause_ = value; }
  TDependencies& Dependencies() { return dependencies_; }
  const TDependencies& Dependencies() const { return dependencies_; }
  TErrorSeverity ErrorSeverity() const { return errorSeverity_; }
  void SetErrorSeverity(TErrorSeverity value) { errorSeverity_ = value; }
  // Setting it to true empties Password and ServiceStartName.
  bool Interactive() const { return interactive_; }
  void SetInteractive(bool value);
  const String& LoadGroup() const { return loadGroup_; }
  void SetLoadGroup(String value) { loadGroup_ = std::move(value); }
  // A different, non-empty value clears Interactive.
  const String& Password() const { return password_; }
  void SetPassword(String value);
  const String& ServiceStartName() const { return serviceStartName_; }
  void SetServiceStartName(String value);
  TServiceType ServiceType() const { return serviceType_; }
  void SetServiceType(TServiceType value) { serviceType_ = value; }
  TStartType StartType() const { return startType_; }
  void SetStartType(TStartType value) { startType_ = value; }
  uint32_t TagID() const { return tagId_; }
  void SetTagID(uint32_t value) { tagId_ = value; }
  int WaitHint() const { return waitHint_; }
  void SetWaitHint(int value) { waitHint_ = value; }

  // Events. Assigning OnStop sets AllowStop; OnPause or OnContinue sets
  // AllowPause. They run on the service thread (the install events on the
  // main thread).
  TStartEvent OnStart;
  TServiceEvent OnExecute;
  TServiceEvent OnShutdown;
  TServiceEvent BeforeInstall;
  TServiceEvent AfterInstall;
  TServiceEvent BeforeUninstall;
  TServiceEvent AfterUninstall;
  void SetOnStop(TStopEvent handler);
  void SetOnPause(TPauseEvent handler);
  void SetOnContinue(TContinueEvent handler);

  // --- Mappings for reports and installation --------------------------------

  uint32_t GetServiceType() const;
  uint32_t GetStartType() const;
  uint32_t GetErrorControl() const;
  // Controls accepted while not start pending.
  uint32_t GetControlsAccepted() const;

  // --- Run time ------------------------------------------------------------------

  // Any thread.
  TCurrentStatus Status() const { return status_.load(); }
  // The service thread while the service runs, otherwise null. The service
  // main thread and the service thread.
  TServiceThread* ServiceThread() const { return serviceThread_; }
  // The arguments of the service main calls, in order (the first is the name).
  const std::vector<String>& Params() const { return params_; }
  // Exit codes for the reports; set by event handlers on the service thread.
  uint32_t Win32ErrCode() const { return win32ErrCode_; }
  void SetWin32ErrCode(uint32_t value) { win32ErrCode_ = value; }
  uint32_t ErrCode() const { return errCode_; }
  void SetErrCode(uint32_t value) { errCode_ = value; }

  // Runs the service to its end on the service main thread: registers the
  // control handler under Name, then HandleStart. Returns after the stopped
  // report (or at once, with an entry, when registration is refused).
  void RunServiceMain(uint32_t argc, const String* argv);
  // Hands a control code to the service thread; never waits for it. A request
  // that comes before the service thread can take it is held and handed over
  // in order when it can; one that comes after the thread has ended is
  // dropped, as there is nothing left to act on it. The dispatcher thread.
  void PostControlRequest(uint32_t code);
  // Stores the state and reports it.
  void SetState(TCurrentStatus state);
  // Sends one report of the current state; a refused report writes one entry.
  void PublishStatus();
  // Writes an error entry to the module's own log (source: Name).
  void WriteEventLog(const String& text);
  // Writes an entry of `eventType` to the module's own log. Any thread.
  void LogMessage(const String& text, uint16_t eventType = EVENTLOG_ERROR_TYPE);
  // What the service is doing, in words for the operator: the manager shows
  // it after the state words of every report from now on, and at once when
  // the service has reported before. Kept until the control handler is
  // registered when the service does not run yet. Any thread.
  void SetStatusText(const String& text);
  // Tells the manager that the service re-reads its configuration (true) or
  // serves again (false). Nothing before the service runs. Any thread.
  void ReportReloading(bool reloading);

 protected:
  virtual void HandleStart();
  virtual bool HandleStop();
  // A stop or a shutdown has been reported pending and the service is about
  // to end: a module winds its work down here, before the stop handlers run
  // (the service thread). Nothing here.
  virtual void HandleStopPending() {}
  // After reporting paused, the service thread stays idle until the next
  // message reaches its queue (at once when one is already there, so a
  // request that came in meanwhile is never slept through), unless it has
  // been asked to terminate.
  virtual bool HandlePause();
  virtual bool HandleContinue();
  virtual void HandleInterrogate();
  virtual void HandleShutdown();
  virtual bool HandleCustomControl(uint32_t code);
  // The function registered as the control handler; it reaches this module
  // and calls PostControlRequest.
  virtual LPHANDLER_FUNCTION ControlHandlerEntry() = 0;

  IServiceOwner& Owner() const { return owner_; }

 private:
  friend class TServiceThread;
  // How requests are handed over: held before the service thread has a
  // queue, posted while it runs, dropped after it has ended.
  enum class TRequestRoute { kHold, kPost, kDrop };
  void AttachServiceThread(TThreadID thread);
  void DetachServiceThread();

  IServiceOwner& owner_;
  String name_;
  String displayName_;
  bool allowStop_ = true;
  bool allowPause_ = true;
  TDependencies dependencies_;
  TErrorSeverity errorSeverity_ = esNormal;
  bool interactive_ = false;
  String loadGroup_;
  String password_;
  String serviceStartName_;
  TServiceType serviceType_ = stWin32;
  TStartType startType_ = stAuto;
  uint32_t tagId_ = 0;
  int waitHint_ = 5000;
  TStopEvent onStop_;
  TPauseEvent onPause_;
  TContinueEvent onContinue_;

  std::atomic<TCurrentStatus> status_{csStopped};
  // Both guarded by the report values' mutex: the text is set from any
  // thread and sent in the order the reports go out.
  SERVICE_STATUS_HANDLE statusHandle_ = 0;
  String statusText_;
  TServiceThread* serviceThread_ = nullptr;
  std::vector<String> params_;
  uint32_t win32ErrCode_ = 0;
  uint32_t errCode_ = 0;
  std::mutex logMutex_;  // guards the logger: entries come from several threads
  std::unique_ptr<TEventLogger> eventLogger_;

  std::mutex requestMutex_;  // guards the three below
  TRequestRoute route_ = TRequestRoute::kHold;
  TThreadID requestThread_ = 0;
  std::vector<uint32_t> heldRequests_;
};

}  // namespace hopgate
