#pragma once

// TServiceApplication: the application object of a service executable. It
// owns the service modules and decides from the command line what the process
// does: install them, remove them, or hand them to the service control
// dispatcher and run the main thread's message loop until the dispatcher
// returns. TServiceStartThread is the thread that sits in the dispatcher.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/EventLog.hpp"
#include "platform/MessageBox.hpp"
#include "platform/MessageQueue.hpp"
#include "platform/ServiceManager.hpp"
#include "svchost/EventLogger.hpp"
#include "svchost/Service.hpp"

namespace hopgate {

// The platform facilities and process facts the application works with. The
// references must outlive the application.
struct TServicePlatform {
  IServiceManager& ServiceManager;
  IEventLog& EventLog;
  IMessageBox& MessageBox;
  TMessageQueues& Messages;
  // The command-line parameters after the program name.
  std::vector<String> Params;
  // The executable's full path, as installed into the service manager.
  String ExeName;
};

// The real facilities: systemd, syslog, the terminal and the default queues.
TServicePlatform SystemServicePlatform(int argc, const char* const* argv);

// The dispatcher thread: calls StartServiceCtrlDispatcher with its own copy of
// the table, keeps the result, then posts WM_QUIT to `quitWindow` to end the
// main message loop. Destruction waits for the thread.
class TServiceStartThread {
 public:
  // Starts the thread. Raises std::system_error when it cannot be made.
  TServiceStartThread(IServiceManager& manager, TMessageQueues& messages, HWND quitWindow,
                      std::vector<SERVICE_TABLE_ENTRY> table);
  ~TServiceStartThread();
  TServiceStartThread(const TServiceStartThread&) = delete;
  TServiceStartThread& operator=(const TServiceStartThread&) = delete;

  // 0, or the dispatcher's error. Any thread; final once the WM_QUIT arrived.
  int32_t ReturnValue() const { return returnValue_.load(); }
  void WaitFor();

 private:
  std::vector<SERVICE_TABLE_ENTRY> table_;
  std::atomic<int32_t> returnValue_{0};
  std::thread thread_;
};

// Main thread only, except DispatchToService (service main thread) and the
// IServiceOwner members, which are safe from any thread.
class TServiceApplication : public TObject, public IServiceOwner {
 public:
  // Creates the application's logger (source: the executable's file name) and
  // its window on the calling thread, which becomes the main thread. Makes
  // this the process-wide application that ServiceMainEntry reaches.
  explicit TServiceApplication(TServicePlatform platform);
  // Destroys the modules (last created first), then the logger and window.
  ~TServiceApplication() override;
  TServiceApplication(const TServiceApplication&) = delete;
  TServiceApplication& operator=(const TServiceApplication&) = delete;

  // Constructs a module of class T with this application as owner (and
  // `args` after it) and stores it in `reference`; when construction raises,
  // `reference` is null and the exception passes.
  template <class T, class... Args>
  void CreateModule(T*& reference, Args&&... args) {
    static_assert(std::is_base_of_v<TService, T>, "a service application holds TService modules");
    reference = nullptr;
    auto module = std::make_unique<T>(*this, std::forward<Args>(args)...);
    reference = module.get();
    modules_.push_back(std::move(module));
  }

  // Once only; later calls do nothing.
  virtual void PrepareApplication();
  // Installs (INSTALL), removes (UNINSTALL) or runs the services, by the
  // command line; returns when the process's work is done. Raises EOSError
  // when the service manager cannot be opened for installing or removing.
  virtual void RunApplication();
  // Writes the exception's message as an error entry to the application's log.
  virtual void LogException(const std::exception& e);

  // Runs the module named by argv[0] (case ignored); an unknown name does
  // nothing. The service main thread.
  void DispatchToService(uint32_t argc, const String* argv);
  // True when a parameter is "-" or "/" followed by exactly `name`, case
  // ignored.
  bool HasSwitch(StringView name) const;

  // 0, or 1 after an installation or removal that failed for some module.
  int ExitCode() const { return exitCode_; }
  bool Prepared() const { return prepared_; }
  bool Terminated() const { return terminated_; }
  HWND Handle() const { return window_; }
  TEventLogger& EventLogger() { return eventLogger_; }
  const String& ExeName() const { return platform_.ExeName; }
  TService& Module(int index) const { return *modules_.at(static_cast<size_t>(index)); }

  // IServiceOwner
  IServiceManager& ServiceManager() override { return platform_.ServiceManager; }
  IEventLog& EventLog() override { return platform_.EventLog; }
  TMessageQueues& Messages() override { return platform_.Messages; }
  int ServiceCount() const override { return static_cast<int>(modules_.size()); }
  TServiceReportValues& ReportValues() override { return reportValues_; }

 private:
  void InstallOrRemove(bool install, bool silent);
  void AddToManager(TService& module, SC_HANDLE manager);
  void RemoveFromManager(TService& module, SC_HANDLE manager);
  void RunServices();
  void HandleException(const std::exception& e);
  void ReleaseOnExit();
  void WndProc(TMsg& message);

  TServicePlatform platform_;
  TEventLogger eventLogger_;
  HWND window_ = 0;
  bool prepared_ = false;
  bool terminated_ = false;
  int exitCode_ = 0;
  std::vector<std::unique_ptr<TService>> modules_;
  TServiceReportValues reportValues_;
};

// The process-wide application, or null.
TServiceApplication* Application();

// True when the command-line parameter is "-" or "/" followed by exactly
// `name`, case ignored: how the application tells its switches.
bool IsSwitchParam(StringView param, StringView name);

// The service main of every table entry: passes on to the application's
// DispatchToService.
void ServiceMainEntry(uint32_t argc, const String* argv);

// The report of an exception that ends the program: "Exception %s in module %s
// at %p.\r\n%s%s\r\n" with the class name, `moduleName`, an address, the
// message and "." unless the message ends with one.
String UnhandledExceptionText(const std::exception& e, const String& moduleName);

// The frame of the main program: runs `body` and returns its exit code; an
// exception that escapes it is shown in a box titled "Application Error" (on
// stderr with the terminal boxes) and gives exit code 1.
int RunMainProgram(IMessageBox& box, const String& moduleName, const std::function<int()>& body);

}  // namespace hopgate
