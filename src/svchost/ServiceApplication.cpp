/*
 * Connects a service executable's modules to the service manager. TServiceApplication holds the
 * modules and reads the command line to decide between three jobs: install each module in the
 * service manager, remove each one, or run them. To run them it builds a dispatch table with one
 * entry per module, all pointing at ServiceMainEntry. TServiceStartThread then sits in the
 * dispatcher while the main thread pumps its message queue. When the dispatcher returns, that
 * thread posts WM_QUIT to the application's window, which ends the loop. ServiceMainEntry reaches
 * the application through gApplication and routes each service main to its module by name.
 */
#include "svchost/ServiceApplication.hpp"

#include <atomic>

#include "platform/ProcessInfo.hpp"

namespace hopgate {

namespace {

// Set by the constructor. The destructor clears it only while it still points at that instance, so
// an application registered later is not wiped out.
std::atomic<TServiceApplication*> gApplication{nullptr};

// The dependency list of the service manager: each name followed by a NUL,
// "+" before a group, one more NUL at the end; empty without dependencies.
String DependencyList(const TDependencies& dependencies) {
  if (dependencies.empty()) {
    return String();
  }
  // Example: a dependency "A" and a group "B" give "A\0+B\0\0".
  String list;
  for (const TDependency& dependency : dependencies) {
    if (dependency.IsGroup) {
      list.push_back(u'+');
    }
    list += dependency.Name;
    list.push_back(u'\0');
  }
  list.push_back(u'\0');
  return list;
}

}  // namespace

TServicePlatform SystemServicePlatform(int argc, const char* const* argv) {
  return TServicePlatform{SystemServiceManager(),        SystemEventLog(),
                          TerminalMessageBox(),          DefaultMessageQueues(),
                          CommandLineParams(argc, argv), GetModuleFileName()};
}

// --- TServiceStartThread ---------------------------------------------------------

TServiceStartThread::TServiceStartThread(IServiceManager& manager, TMessageQueues& messages,
                                         HWND quitWindow, std::vector<SERVICE_TABLE_ENTRY> table)
    : table_(std::move(table)) {
  // thread_ is declared after table_ and returnValue_, so both exist before the lambda reads them.
  thread_ = std::thread([this, &manager, &messages, quitWindow] {
    const auto result = manager.StartServiceCtrlDispatcher(table_);
    // Stored before WM_QUIT is posted, so the main loop reads a final value once it has left.
    returnValue_ = result.Ok() ? 0 : result.error;
    messages.PostMessage(quitWindow, WM_QUIT, 0, 0);
  });
}

TServiceStartThread::~TServiceStartThread() {
  // Joining keeps the thread from outliving table_ and the references it captured. A std::thread
  // destroyed while still joinable would terminate the process.
  WaitFor();
}

void TServiceStartThread::WaitFor() {
  // The joinable check lets WaitFor run twice: once from RunServices and once from this
  // destructor.
  if (thread_.joinable()) {
    thread_.join();
  }
}

// --- TServiceApplication -----------------------------------------------------------

TServiceApplication::TServiceApplication(TServicePlatform platform)
    : platform_(std::move(platform)),
      eventLogger_(ExtractFileName(platform_.ExeName), platform_.EventLog) {
  // This window is the WM_QUIT target handed to the dispatcher thread.
  window_ = platform_.Messages.AllocateHWnd([this](TMsg& message) { WndProc(message); });
  gApplication = this;
}

TServiceApplication::~TServiceApplication() {
  // Modules are destroyed before the window is released and before the other members go.
  ReleaseOnExit();
  platform_.Messages.DeallocateHWnd(window_);
  TServiceApplication* self = this;
  // Clears the pointer only when it still holds this instance.
  gApplication.compare_exchange_strong(self, nullptr);
}

void TServiceApplication::WndProc(TMsg& message) {
  // WM_ENDSESSION is taken as handled: logging off must not end a service.
  (void)message;
}

void TServiceApplication::ReleaseOnExit() {
  // Popping from the back destroys the modules in reverse order of creation.
  while (!modules_.empty()) {
    modules_.pop_back();
  }
}

void TServiceApplication::PrepareApplication() {
  prepared_ = true;
}

bool IsSwitchParam(StringView param, StringView name) {
  // The size check rejects a bare "-" or "/". Example: "/install" and "-INSTALL" both match
  // INSTALL, but "--install" does not, because what follows the first "-" is "-install".
  return param.size() > 1 && (param[0] == u'-' || param[0] == u'/') &&
         UpperCase(param.substr(1)) == UpperCase(name);
}

bool TServiceApplication::HasSwitch(StringView name) const {
  for (const String& param : platform_.Params) {
    if (IsSwitchParam(param, name)) {
      return true;
    }
  }
  return false;
}

void TServiceApplication::RunApplication() {
  // When both switches are given, INSTALL wins.
  if (HasSwitch(u"INSTALL")) {
    InstallOrRemove(true, HasSwitch(u"SILENT"));
  } else if (HasSwitch(u"UNINSTALL")) {
    InstallOrRemove(false, HasSwitch(u"SILENT"));
  } else {
    RunServices();
  }
}

void TServiceApplication::RunServices() {
  std::vector<SERVICE_TABLE_ENTRY> table;
  for (const auto& module : modules_) {
    table.push_back(SERVICE_TABLE_ENTRY{module->Name(), ServiceMainEntry});
  }
  // The zeroed entry ends the table.
  table.push_back(SERVICE_TABLE_ENTRY{});

  // Before the first other thread starts, so that every thread inherits the
  // block and only the dispatcher takes control signals.
  platform_.ServiceManager.BlockControlSignals();
  // Constructing the object starts the dispatcher thread.
  TServiceStartThread dispatcher(platform_.ServiceManager, platform_.Messages, window_,
                                 std::move(table));
  TMessageQueues& messages = platform_.Messages;
  // terminated_ becomes true only when GetMessage returns false, after WM_QUIT. An exception from
  // dispatching is handled and the loop goes on.
  while (!terminated_) {
    try {
      TMsg msg;
      if (messages.GetMessage(msg)) {
        messages.DispatchMessage(msg);
      } else {
        terminated_ = true;
      }
    } catch (const std::exception& e) {
      HandleException(e);
    }
  }
  if (const int32_t code = dispatcher.ReturnValue(); code != 0) {
    eventLogger_.WriteEntry(SysErrorMessage(code), EVENTLOG_ERROR_TYPE, 0, 0);
  }
  // Joins the thread here. The destructor's own WaitFor then finds it no longer joinable.
  dispatcher.WaitFor();
}

void TServiceApplication::HandleException(const std::exception& e) {
  // EAbort ends the handling silently; any other exception is logged.
  if (dynamic_cast<const EAbort*>(&e) != nullptr) {
    return;
  }
  LogException(e);
}

void TServiceApplication::LogException(const std::exception& e) {
  eventLogger_.WriteEntry(ExceptionMessage(e), EVENTLOG_ERROR_TYPE, 0, 0);
}

void TServiceApplication::DispatchToService(uint32_t argc, const String* argv) {
  if (argc == 0) {
    return;
  }
  // The comparison ignores case. If two modules share a name, the first one wins.
  const String name = UpperCase(argv[0]);
  for (const auto& module : modules_) {
    if (UpperCase(module->Name()) == name) {
      module->RunServiceMain(argc, argv);
      return;
    }
  }
}

void TServiceApplication::InstallOrRemove(bool install, bool silent) {
  IServiceManager& manager = platform_.ServiceManager;
  // One service manager handle serves every module and is closed on both the normal and the
  // exception path.
  const auto scm = manager.OpenSCManager(SC_MANAGER_ALL_ACCESS);
  if (!scm.Ok()) {
    throw EOSError(scm.error);
  }
  try {
    bool failed = false;
    // A module that fails gets its own error box and does not stop the others.
    for (const auto& module : modules_) {
      try {
        if (install) {
          AddToManager(*module, scm.value);
        } else {
          RemoveFromManager(*module, scm.value);
        }
      } catch (const std::exception& e) {
        const String text =
            Format(install ? u"Service \"%s\" failed to install with error: \"%s\""
                           : u"Service \"%s\" failed to uninstall with error: \"%s\"",
                   module->DisplayName(), ExceptionMessage(e));
        platform_.MessageBox.MessageBox(text, u"Error", MB_OK | MB_ICONERROR);
        failed = true;
      }
    }
    // SILENT suppresses only the success box; error boxes always appear.
    if (failed) {
      // The box tells a person; the exit code tells a script.
      exitCode_ = 1;
    } else if (!silent) {
      platform_.MessageBox.MessageBox(
          install ? u"Service installed successfully" : u"Service uninstalled successfully",
          u"Information", MB_OK | MB_ICONINFORMATION);
    }
  } catch (...) {
    manager.CloseServiceHandle(scm.value);
    throw;
  }
  manager.CloseServiceHandle(scm.value);
}

void TServiceApplication::AddToManager(TService& module, SC_HANDLE manager) {
  IServiceManager& scm = platform_.ServiceManager;
  if (module.BeforeInstall) {
    module.BeforeInstall(&module);
  }
  // The tag is passed only when it is positive as a signed value. Whatever CreateService leaves in
  // it is stored back even when the call fails. Example: TagID 0 passes null, and 0 is stored
  // back.
  uint32_t tag = module.TagID();
  const auto service = scm.CreateService(
      manager, module.Name(), module.DisplayName(), SERVICE_ALL_ACCESS, module.GetServiceType(),
      module.GetStartType(), module.GetErrorControl(), platform_.ExeName, module.LoadGroup(),
      static_cast<int32_t>(tag) > 0 ? &tag : nullptr, DependencyList(module.Dependencies()),
      module.ServiceStartName(), module.Password(), static_cast<uint32_t>(module.WaitHint()));
  module.SetTagID(tag);
  if (!service.Ok()) {
    throw EOSError(service.error);
  }
  try {
    // If AfterInstall raises, the service just created is deleted again, so the failed module
    // stays out of the service manager.
    if (module.AfterInstall) {
      module.AfterInstall(&module);
    }
  } catch (...) {
    scm.DeleteService(service.value);
    scm.CloseServiceHandle(service.value);
    throw;
  }
  scm.CloseServiceHandle(service.value);
}

void TServiceApplication::RemoveFromManager(TService& module, SC_HANDLE manager) {
  IServiceManager& scm = platform_.ServiceManager;
  if (module.BeforeUninstall) {
    module.BeforeUninstall(&module);
  }
  const auto service = scm.OpenService(manager, module.Name(), SERVICE_ALL_ACCESS);
  if (!service.Ok()) {
    throw EOSError(service.error);
  }
  // AfterUninstall runs only after DeleteService has succeeded.
  const auto deleted = scm.DeleteService(service.value);
  if (!deleted.Ok()) {
    scm.CloseServiceHandle(service.value);
    throw EOSError(deleted.error);
  }
  scm.CloseServiceHandle(service.value);
  if (module.AfterUninstall) {
    module.AfterUninstall(&module);
  }
}

TServiceApplication* Application() {
  return gApplication.load();
}

void ServiceMainEntry(uint32_t argc, const String* argv) {
  // Without a registered application, the call does nothing.
  if (TServiceApplication* application = Application()) {
    application->DispatchToService(argc, argv);
  }
}

String UnhandledExceptionText(const std::exception& e, const String& moduleName) {
  const String message = ExceptionMessage(e);
  // A "." is added only when the message lacks one; an empty message becomes ".".
  const bool endsWithDot = !message.empty() && message.back() == u'.';
  // No raise address is known to report; the module's base stands for it.
  return Format(u"Exception %s in module %s at %.8X.\r\n%s%s\r\n", ExceptionClassName(e),
                moduleName, 0u, message, endsWithDot ? u"" : u".");
}

int RunMainProgram(IMessageBox& box, const String& moduleName, const std::function<int()>& body) {
  try {
    // Only std::exception is caught here; anything else propagates.
    return body();
  } catch (const std::exception& e) {
    box.MessageBox(UnhandledExceptionText(e, moduleName), u"Application Error",
                   MB_OK | MB_ICONERROR | MB_TASKMODAL);
    return 1;
  }
}

}  // namespace hopgate
