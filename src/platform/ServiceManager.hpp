#pragma once

// The service control manager, played on Linux by systemd:
//  - install and remove write and delete a unit file (and its enable link) in
//    a unit folder, then ask a running systemd to reload;
//  - the dispatcher runs while the process is a Type=notify unit (NOTIFY_SOCKET
//    is set): it starts the service main on a thread of its own and turns the
//    control signals into control codes for the registered handler;
//  - a status report is one sd_notify datagram.
// The Windows names of the operations are kept so that the service host above
// reads as it would against the real manager.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/SysResult.hpp"
#include "platform/SysUtils.hpp"

namespace hopgate {

using SC_HANDLE = uintptr_t;
using SERVICE_STATUS_HANDLE = uintptr_t;

inline constexpr uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr uint32_t SERVICE_ALL_ACCESS = 0xF01FF;

inline constexpr uint32_t SERVICE_KERNEL_DRIVER = 0x01;
inline constexpr uint32_t SERVICE_FILE_SYSTEM_DRIVER = 0x02;
inline constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr uint32_t SERVICE_WIN32_SHARE_PROCESS = 0x20;
inline constexpr uint32_t SERVICE_INTERACTIVE_PROCESS = 0x100;

inline constexpr uint32_t SERVICE_BOOT_START = 0;
inline constexpr uint32_t SERVICE_SYSTEM_START = 1;
inline constexpr uint32_t SERVICE_AUTO_START = 2;
inline constexpr uint32_t SERVICE_DEMAND_START = 3;
inline constexpr uint32_t SERVICE_DISABLED = 4;

inline constexpr uint32_t SERVICE_ERROR_IGNORE = 0;
inline constexpr uint32_t SERVICE_ERROR_NORMAL = 1;
inline constexpr uint32_t SERVICE_ERROR_SEVERE = 2;
inline constexpr uint32_t SERVICE_ERROR_CRITICAL = 3;

inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_RUNNING = 4;
inline constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
inline constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
inline constexpr uint32_t SERVICE_PAUSED = 7;

inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
// SIGRTMIN+n arrives as this plus n.
inline constexpr uint32_t kCustomControlBase = 128;

inline constexpr uint32_t SERVICE_ACCEPT_STOP = 1;
inline constexpr uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 2;
inline constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 4;

struct SERVICE_STATUS {
  uint32_t dwServiceType = 0;
  uint32_t dwCurrentState = 0;
  uint32_t dwControlsAccepted = 0;
  uint32_t dwWin32ExitCode = 0;
  uint32_t dwServiceSpecificExitCode = 0;
  uint32_t dwCheckPoint = 0;
  uint32_t dwWaitHint = 0;
};

// A control handler: runs on the dispatcher thread, once per control.
using LPHANDLER_FUNCTION = void (*)(uint32_t control);
// A service main: runs on a thread the dispatcher makes; `argv[0]` is the
// service name. The dispatcher returns once it has returned.
using LPSERVICE_MAIN_FUNCTION = void (*)(uint32_t argc, const String* argv);

struct SERVICE_TABLE_ENTRY {
  String lpServiceName;
  LPSERVICE_MAIN_FUNCTION lpServiceProc = nullptr;
};

class IServiceManager {
 public:
  virtual ~IServiceManager() = default;

  // --- Installation (any thread) -------------------------------------------

  virtual TSysResult<SC_HANDLE> OpenSCManager(uint32_t desiredAccess) = 0;
  // `dependencies`: names each followed by a NUL, "+" before a load-order
  // group, one more NUL at the end (empty: none). `tagId` may be null.
  // `serviceStartName` empty means the local system account. `waitHintMs`
  // bounds how long a stop may take (0: the manager's default).
  virtual TSysResult<SC_HANDLE> CreateService(SC_HANDLE manager, const String& serviceName,
                                              const String& displayName, uint32_t desiredAccess,
                                              uint32_t serviceType, uint32_t startType,
                                              uint32_t errorControl, const String& binaryPathName,
                                              const String& loadOrderGroup, uint32_t* tagId,
                                              const String& dependencies,
                                              const String& serviceStartName,
                                              const String& password, uint32_t waitHintMs) = 0;
  virtual TSysResult<SC_HANDLE> OpenService(SC_HANDLE manager, const String& serviceName,
                                            uint32_t desiredAccess) = 0;
  virtual TSysResult<bool> DeleteService(SC_HANDLE service) = 0;
  virtual TSysResult<bool> CloseServiceHandle(SC_HANDLE handle) = 0;

  // --- Dispatch -------------------------------------------------------------

  // Blocks the control signals in the calling thread; threads it starts later
  // inherit the block. A process that will dispatch calls this on its main
  // thread before it starts any other thread, so that no thread but the
  // dispatcher ever takes a control signal.
  virtual void BlockControlSignals() = 0;
  // Connects to the manager and runs the services of `table` until they have
  // stopped; returns on the calling thread, which serves as the dispatcher
  // thread meanwhile. Fails at once with
  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the process was not started
  // by the manager.
  virtual TSysResult<bool> StartServiceCtrlDispatcher(
      const std::vector<SERVICE_TABLE_ENTRY>& table) = 0;
  // Registers the control handler of a service of the running table (called
  // from its service main). Returns a nonzero status handle.
  virtual TSysResult<SERVICE_STATUS_HANDLE> RegisterServiceCtrlHandler(
      const String& serviceName, LPHANDLER_FUNCTION handler) = 0;
  // Sends one status report. Any thread.
  virtual TSysResult<bool> SetServiceStatus(SERVICE_STATUS_HANDLE status,
                                            const SERVICE_STATUS& serviceStatus) = 0;

  // --- Telling the operator (any thread) -------------------------------------

  // Sets what the service is doing, in words for the operator: every later
  // report carries it after its state words, and it is sent at once with the
  // state of the last report (before the first report it is only kept). An
  // empty text leaves the state words alone.
  virtual TSysResult<bool> SetServiceStatusText(SERVICE_STATUS_HANDLE status,
                                                const String& text) = 0;
  // Tells the manager that the service is re-reading its configuration (true)
  // or is done with it and serves again (false), with the current text.
  virtual TSysResult<bool> SetServiceReloading(SERVICE_STATUS_HANDLE status, bool reloading) = 0;

  // --- Keeping descriptors across a restart (any thread) ---------------------

  // Hands the manager a copy of `fd` to keep under `name` (see
  // IsValidDescriptorName) and to hand back, with its name, when it next
  // starts the service. The caller still owns `fd` and closes it as usual.
  // Storing another descriptor under the same name keeps both; the manager
  // keeps a socket it holds already only once, and at most as many as the
  // unit's FileDescriptorStoreMax= allows.
  // ERROR_INVALID_PARAMETER for an invalid name or a negative `fd`, sending
  // nothing; ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the process was not
  // started by the manager; the errno of a failed send otherwise. A failure
  // only costs the next start its head start: it binds afresh.
  virtual TSysResult<bool> StoreFileDescriptor(int fd, const String& name) = 0;
  // Asks the manager to close and forget every descriptor it keeps under
  // `name`. Fails as StoreFileDescriptor does.
  virtual TSysResult<bool> RemoveStoredFileDescriptors(const String& name) = 0;
};

// Whether `name` may name a kept descriptor: 1 to 255 characters of printable
// ASCII (blank to '~'), without ':', which separates the names the manager
// hands back.
bool IsValidDescriptorName(const String& name);

// The state in words, for STATUS= ("start pending", "running" ...).
std::string ServiceStateText(uint32_t currentState);
// The STATUS= value: the state in words, then ": " and `activity` when there
// is one, on one line (control characters become blanks).
std::string ServiceStatusLine(uint32_t currentState, const std::string& activity);
// The sd_notify datagram of one status report: STATUS= (ServiceStatusLine),
// the X_SERVICE_ fields, then READY=1 when running, STOPPING=1 when stop
// pending, and EXTEND_TIMEOUT_USEC= the wait hint while a state is pending
// (not for a wait hint of 0, which would ask for no time at all). One field
// per line.
std::string ServiceStatusNotification(const SERVICE_STATUS& status,
                                      const std::string& activity = std::string());
// What a datagram between reports says besides STATUS=.
enum class TStatusNote { kText, kReloading, kReloaded };
// A datagram between reports: STATUS= alone, or with RELOADING=1 and the
// moment (MONOTONIC_USEC=, `monotonicUsec`) when the configuration is being
// re-read, or with READY=1 once that is done.
std::string ServiceTextNotification(uint32_t currentState, const std::string& activity,
                                    TStatusNote note, uint64_t monotonicUsec = 0);
// Quotes a path for ExecStart= by systemd's rules: double quotes, C escapes,
// "%%" for specifiers and "$$" for variables.
std::string QuoteExecStart(const std::string& path);
// The control code of a control signal, or 0 for any other signal.
uint32_t ControlCodeOfSignal(int signal);

// Where the systemd manager keeps its files; tests point these at a
// temporary folder.
struct TSystemdPaths {
  std::string unitDir = "/etc/systemd/system";
  // systemd runs when this folder exists; only then is it asked to reload.
  std::string runtimeDir = "/run/systemd/system";
  std::vector<std::string> reloadCommand = {"systemctl", "daemon-reload"};
  // Where packages put their units: a service whose unit is there belongs to
  // its package, and install and remove leave it alone.
  std::vector<std::string> packagedUnitDirs = {"/lib/systemd/system", "/usr/lib/systemd/system"};
  // Where manual pages of section 8 are installed: the unit names the
  // executable's page only when one of these holds it, since systemd's
  // verification fails a unit whose documentation is missing.
  std::vector<std::string> manualDirs = {"/usr/share/man/man8", "/usr/local/share/man/man8"};
};

class TSystemdServiceManager final : public IServiceManager {
 public:
  // `notifySocket`: the NOTIFY_SOCKET value (a path, or "@" and an abstract
  // name); none means the process is not connected to a manager.
  explicit TSystemdServiceManager(TSystemdPaths paths = {},
                                  std::optional<std::string> notifySocket = NotifySocketFromEnv());
  ~TSystemdServiceManager() override = default;
  TSystemdServiceManager(const TSystemdServiceManager&) = delete;
  TSystemdServiceManager& operator=(const TSystemdServiceManager&) = delete;

  static std::optional<std::string> NotifySocketFromEnv();

  // Fails with ERROR_ACCESS_DENIED when the unit folder cannot be written.
  TSysResult<SC_HANDLE> OpenSCManager(uint32_t desiredAccess) override;
  // Writes <unitDir>/<name>.service in one step (a temporary file linked into
  // place, so no half-written unit is ever seen), and for automatic start the
  // link in multi-user.target.wants. The unit confines the service: it keeps
  // only the capability to bind ports below 1024, sees the file system
  // read-only but for /etc/<name> (its working folder), and may make only the
  // system calls and sockets an ordinary network service needs. A failed
  // service is started again after 100 ms, and the manager keeps up to 8
  // descriptors for it across restarts (its listening sockets: two families
  // of two ports, twice over while a port changes); a reload sends the
  // process SIGHUP; the documentation is the executable's manual page in
  // section 8, named only when that page is installed (paths.manualDirs).
  // ERROR_SERVICE_EXISTS when the unit exists; ERROR_SERVICE_PACKAGED when a
  // package installed the service; ERROR_SERVICE_PATH_HIDDEN for an
  // executable under a folder the unit hides from the service (/home, /root,
  // /run/user); ERROR_INVALID_NAME for a name that is not a plain unit name;
  // ERROR_INVALID_PARAMETER for a driver type or an empty path. Nothing is
  // written on any failure.
  TSysResult<SC_HANDLE> CreateService(SC_HANDLE manager, const String& serviceName,
                                      const String& displayName, uint32_t desiredAccess,
                                      uint32_t serviceType, uint32_t startType,
                                      uint32_t errorControl, const String& binaryPathName,
                                      const String& loadOrderGroup, uint32_t* tagId,
                                      const String& dependencies, const String& serviceStartName,
                                      const String& password, uint32_t waitHintMs) override;
  // ERROR_SERVICE_DOES_NOT_EXIST when there is no unit file here;
  // ERROR_SERVICE_PACKAGED when there is none here but a package's.
  TSysResult<SC_HANDLE> OpenService(SC_HANDLE manager, const String& serviceName,
                                    uint32_t desiredAccess) override;
  // Deletes the enable link and the unit; ERROR_SERVICE_MARKED_FOR_DELETE when
  // the unit is already gone.
  TSysResult<bool> DeleteService(SC_HANDLE service) override;
  TSysResult<bool> CloseServiceHandle(SC_HANDLE handle) override;

  void BlockControlSignals() override;
  // Takes the control signals with a signalfd while a handler is registered
  // (earlier ones stay pending until then) and runs the first service of the
  // table. ERROR_SERVICE_ALREADY_RUNNING when a dispatcher runs already,
  // ERROR_INVALID_PARAMETER for an empty table.
  TSysResult<bool> StartServiceCtrlDispatcher(
      const std::vector<SERVICE_TABLE_ENTRY>& table) override;
  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT outside a running dispatcher,
  // ERROR_SERVICE_NOT_IN_EXE for a name not in its table.
  TSysResult<SERVICE_STATUS_HANDLE> RegisterServiceCtrlHandler(const String& serviceName,
                                                               LPHANDLER_FUNCTION handler) override;
  // Sends the datagram to NOTIFY_SOCKET; a failed send reports its errno.
  TSysResult<bool> SetServiceStatus(SERVICE_STATUS_HANDLE status,
                                    const SERVICE_STATUS& serviceStatus) override;
  TSysResult<bool> SetServiceStatusText(SERVICE_STATUS_HANDLE status, const String& text) override;
  TSysResult<bool> SetServiceReloading(SERVICE_STATUS_HANDLE status, bool reloading) override;
  // One datagram "FDSTORE=1\nFDNAME=<name>\n" with `fd` attached
  // (SCM_RIGHTS). Needs no registered handler.
  TSysResult<bool> StoreFileDescriptor(int fd, const String& name) override;
  // One datagram "FDSTOREREMOVE=1\nFDNAME=<name>\n".
  TSysResult<bool> RemoveStoredFileDescriptors(const String& name) override;

 private:
  struct THandle {
    bool manager;
    std::string name;
  };
  void Reload() const;
  std::string UnitPath(const std::string& name) const;
  std::string WantsLinkPath(const std::string& name) const;
  void WakeDispatcher();
  bool KnownStatusHandle(SERVICE_STATUS_HANDLE status);
  bool PackagedUnitExists(const std::string& name) const;
  bool ManualPageExists(const std::string& page) const;
  // Sends one datagram to NOTIFY_SOCKET, with `fd` attached when it is not
  // negative.
  TSysResult<bool> Notify(const std::string& datagram, int fd = -1) const;
  // Sends a datagram between reports, or none before the first report.
  TSysResult<bool> SendText(SERVICE_STATUS_HANDLE status, TStatusNote note);

  const TSystemdPaths paths_;
  const std::optional<std::string> notifySocket_;

  std::mutex mutex_;  // guards everything below
  SC_HANDLE nextHandle_ = 1;
  std::unordered_map<SC_HANDLE, THandle> handles_;
  bool dispatching_ = false;
  std::vector<SERVICE_TABLE_ENTRY> table_;
  LPHANDLER_FUNCTION handler_ = nullptr;
  std::vector<SERVICE_STATUS_HANDLE> statusHandles_;
  int wakeFd_ = -1;
  // The state of the last report (0: none yet) and the operator's text.
  uint32_t lastState_ = 0;
  std::string activity_;
};

// The process-wide manager over /etc/systemd/system and NOTIFY_SOCKET.
IServiceManager& SystemServiceManager();

}  // namespace hopgate
