#include "platform/ServiceManager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

#include "platform/ProcessInfo.hpp"

extern char** environ;

namespace hopgate {

namespace {

sigset_t ControlSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP, SIGPWR}) {
    sigaddset(&set, signal);
  }
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
    sigaddset(&set, signal);
  }
  return set;
}

// A closing file descriptor.
class TFd {
 public:
  explicit TFd(int fd = -1) : fd_(fd) {}
  ~TFd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool IsUnitNameChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
         c == u':' || c == u'_' || c == u'.' || c == u'-';
}

// A service name becomes a file name: only a plain unit name may pass, never
// a path.
bool IsValidUnitName(const String& name) {
  if (name.empty() || name.size() > 200 || name[0] == u'.') {
    return false;
  }
  for (char16_t c : name) {
    if (!IsUnitNameChar(c)) {
      return false;
    }
  }
  return true;
}

bool SameNameIgnoringCase(const String& a, const String& b) {
  return UpperCase(a) == UpperCase(b);
}

// A free-text value on one unit-file line: no line breaks, specifiers escaped,
// and no backslash at the end, which would join the next line.
std::string UnitValue(const String& text) {
  std::string out;
  for (char c : ToUtf8(text)) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      out.push_back(' ');
    } else if (c == '%') {
      out += "%%";
    } else {
      out.push_back(c);
    }
  }
  while (!out.empty() && out.back() == '\\') {
    out.pop_back();
  }
  return out;
}

// The confinement of every installed service. A service of this process runs
// as root (the local system account) but needs only to listen on its port,
// which may be below 1024, and to rewrite the files of its configuration
// folder, which ConfigurationDirectory= keeps writable under
// ProtectSystem=strict. Everything else is taken away:
//  - the capability bounding set keeps CAP_NET_BIND_SERVICE alone; root still
//    owns /etc/<name>, so its INI writes need no other capability;
//  - raising a thread's priority (listeners run at nice -10, the highest
//    priority at -20) is allowed by the RLIMIT_NICE of LimitNICE= instead of
//    CAP_SYS_NICE, so it is not lost;
//  - sockets: IP for the server, AF_UNIX for the notify socket and syslog;
//  - the system call allow list is the ordinary service set without the
//    privileged and resource groups, given back setpriority and setrlimit
//    (thread priorities, the open-file limit). A call outside it fails with
//    EPERM rather than killing the service: the one the code makes, fchown
//    of a rewritten INI file to its old owner, is best effort already;
//  - one thread and one descriptor per connection: the task and descriptor
//    limits leave room for many thousands of connections.
constexpr const char* kSandbox =
    "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
    "NoNewPrivileges=yes\n"
    "ProtectSystem=strict\n"
    "ProtectHome=yes\n"
    "PrivateTmp=yes\n"
    "PrivateDevices=yes\n"
    "PrivateIPC=yes\n"
    "PrivateMounts=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectProc=invisible\n"
    "ProcSubset=pid\n"
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallFilter=~@privileged @resources\n"
    "SystemCallFilter=setpriority setrlimit\n"
    "SystemCallErrorNumber=EPERM\n"
    "LimitNOFILE=65536\n"
    "LimitNICE=-20\n"
    "TasksMax=65536\n";

// ProtectHome= hides these folders from the service: an executable under one
// of them would fail to start with 203/EXEC.
bool IsHiddenFromService(const std::string& path) {
  for (const char* hidden : {"/home", "/root", "/run/user"}) {
    const std::string folder = hidden;
    if (path == folder || path.rfind(folder + "/", 0) == 0) {
      return true;
    }
  }
  return false;
}

std::string TimeSpan(uint32_t ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

bool IsLocalSystem(const String& account) {
  const String upper = UpperCase(account);
  return upper.empty() || upper == u"LOCALSYSTEM" || upper == u".\\LOCALSYSTEM" ||
         upper == u"NT AUTHORITY\\SYSTEM";
}

bool IsValidAccount(const String& account) {
  for (char16_t c : account) {
    if (c <= u' ' || c == 0x7F || c == u'%' || c == u'"' || c == u'\\') {
      return false;
    }
  }
  return true;
}

// Writes `content` to `path` so that the file appears complete or not at all:
// a temporary file in the same folder is written, flushed and linked into
// place. Returns 0, EEXIST when `path` exists, or another errno.
int WriteNewFile(const std::string& path, const std::string& content) {
  std::string temp = path + ".XXXXXX";
  TFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    return errno;
  }
  int error = 0;
  size_t done = 0;
  while (error == 0 && done < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno != EINTR) {
        error = errno;
      }
      continue;
    }
    done += static_cast<size_t>(n);
  }
  if (error == 0 && (::fchmod(fd.get(), 0644) != 0 || ::fsync(fd.get()) != 0)) {
    error = errno;
  }
  if (error == 0 && ::link(temp.c_str(), path.c_str()) != 0) {
    error = errno;
  }
  ::unlink(temp.c_str());
  return error;
}

}  // namespace

bool IsValidDescriptorName(const String& name) {
  if (name.empty() || name.size() > 255) {
    return false;
  }
  for (char16_t c : name) {
    if (c < u' ' || c > u'~' || c == u':') {
      return false;
    }
  }
  return true;
}

std::string ServiceStateText(uint32_t currentState) {
  switch (currentState) {
    case SERVICE_STOPPED:
      return "stopped";
    case SERVICE_START_PENDING:
      return "start pending";
    case SERVICE_STOP_PENDING:
      return "stop pending";
    case SERVICE_RUNNING:
      return "running";
    case SERVICE_CONTINUE_PENDING:
      return "continue pending";
    case SERVICE_PAUSE_PENDING:
      return "pause pending";
    case SERVICE_PAUSED:
      return "paused";
    default:
      return "state " + std::to_string(currentState);
  }
}

std::string ServiceStatusLine(uint32_t currentState, const std::string& activity) {
  std::string line = ServiceStateText(currentState);
  if (!activity.empty()) {
    line += ": ";
    // One line: a field of the datagram ends at the first line break.
    for (char c : activity) {
      const auto u = static_cast<unsigned char>(c);
      line.push_back(u < 0x20 || u == 0x7F ? ' ' : c);
    }
  }
  return line;
}

std::string ServiceStatusNotification(const SERVICE_STATUS& s, const std::string& activity) {
  std::string text = "STATUS=" + ServiceStatusLine(s.dwCurrentState, activity) + "\n";
  text += "X_SERVICE_STATE=" + std::to_string(s.dwCurrentState) + "\n";
  text += "X_SERVICE_CHECKPOINT=" + std::to_string(s.dwCheckPoint) + "\n";
  text += "X_SERVICE_CONTROLS=" + std::to_string(s.dwControlsAccepted) + "\n";
  text += "X_SERVICE_WAIT_HINT=" + std::to_string(s.dwWaitHint) + "\n";
  text += "X_SERVICE_EXIT_CODE=" + std::to_string(s.dwWin32ExitCode) + "\n";
  text += "X_SERVICE_SPECIFIC_EXIT_CODE=" + std::to_string(s.dwServiceSpecificExitCode) + "\n";
  if (s.dwCurrentState == SERVICE_RUNNING) {
    text += "READY=1\n";
  }
  if (s.dwCurrentState == SERVICE_STOP_PENDING) {
    text += "STOPPING=1\n";
  }
  const bool pending =
      s.dwCurrentState == SERVICE_START_PENDING || s.dwCurrentState == SERVICE_STOP_PENDING ||
      s.dwCurrentState == SERVICE_CONTINUE_PENDING || s.dwCurrentState == SERVICE_PAUSE_PENDING;
  if (pending && s.dwWaitHint != 0) {
    text += "EXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{s.dwWaitHint} * 1000) + "\n";
  }
  return text;
}

std::string ServiceTextNotification(uint32_t currentState, const std::string& activity,
                                    TStatusNote note, uint64_t monotonicUsec) {
  std::string text = "STATUS=" + ServiceStatusLine(currentState, activity) + "\n";
  switch (note) {
    case TStatusNote::kText:
      break;
    case TStatusNote::kReloading:
      text += "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(monotonicUsec) + "\n";
      break;
    case TStatusNote::kReloaded:
      text += "READY=1\n";
      break;
  }
  return text;
}

std::string QuoteExecStart(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '%') {
      out += "%%";
    } else if (c == '$') {
      out += "$$";
    } else if (u < 0x20 || u == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", u);
      out += escape;
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

uint32_t ControlCodeOfSignal(int signal) {
  switch (signal) {
    case SIGTERM:
    case SIGINT:
      return SERVICE_CONTROL_STOP;
    case SIGUSR1:
      return SERVICE_CONTROL_PAUSE;
    case SIGUSR2:
      return SERVICE_CONTROL_CONTINUE;
    case SIGHUP:
      return SERVICE_CONTROL_INTERROGATE;
    case SIGPWR:
      return SERVICE_CONTROL_SHUTDOWN;
    default:
      if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
        return kCustomControlBase + static_cast<uint32_t>(signal - SIGRTMIN);
      }
      return 0;
  }
}

TSystemdServiceManager::TSystemdServiceManager(TSystemdPaths paths,
                                               std::optional<std::string> notifySocket)
    : paths_(std::move(paths)),
      notifySocket_(notifySocket && !notifySocket->empty() ? std::move(notifySocket)
                                                           : std::nullopt) {}

std::optional<std::string> TSystemdServiceManager::NotifySocketFromEnv() {
  const char* value = std::getenv("NOTIFY_SOCKET");
  if (value == nullptr || *value == 0) {
    return std::nullopt;
  }
  return std::string(value);
}

std::string TSystemdServiceManager::UnitPath(const std::string& name) const {
  return paths_.unitDir + "/" + name + ".service";
}

bool TSystemdServiceManager::PackagedUnitExists(const std::string& name) const {
  for (const std::string& dir : paths_.packagedUnitDirs) {
    struct stat st {};
    if (::lstat((dir + "/" + name + ".service").c_str(), &st) == 0) {
      return true;
    }
  }
  return false;
}

bool TSystemdServiceManager::ManualPageExists(const std::string& page) const {
  if (page.empty()) {
    return false;
  }
  for (const std::string& dir : paths_.manualDirs) {
    for (const char* suffix : {".8", ".8.gz"}) {
      struct stat st {};
      if (::stat((dir + "/" + page + suffix).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        return true;
      }
    }
  }
  return false;
}

std::string TSystemdServiceManager::WantsLinkPath(const std::string& name) const {
  return paths_.unitDir + "/multi-user.target.wants/" + name + ".service";
}

void TSystemdServiceManager::Reload() const {
  struct stat st {};
  if (::stat(paths_.runtimeDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      paths_.reloadCommand.empty()) {
    return;
  }
  std::vector<char*> argv;
  std::vector<std::string> args = paths_.reloadCommand;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The unit is written either way; a manager that could not be asked to
  // reload finds it at its next reload, so this is best effort.
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

TSysResult<SC_HANDLE> TSystemdServiceManager::OpenSCManager(uint32_t /*desiredAccess*/) {
  struct stat st {};
  if (::stat(paths_.unitDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      ::access(paths_.unitDir.c_str(), W_OK) != 0) {
    return {0, ERROR_ACCESS_DENIED};
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const SC_HANDLE handle = nextHandle_++;
  handles_.emplace(handle, THandle{true, {}});
  return {handle, 0};
}

TSysResult<SC_HANDLE> TSystemdServiceManager::CreateService(
    SC_HANDLE manager, const String& serviceName, const String& displayName,
    uint32_t /*desiredAccess*/, uint32_t serviceType, uint32_t startType, uint32_t /*errorControl*/,
    const String& binaryPathName, const String& /*loadOrderGroup*/, uint32_t* tagId,
    const String& dependencies, const String& serviceStartName, const String& /*password*/,
    uint32_t waitHintMs) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(manager);
    if (it == handles_.end() || !it->second.manager) {
      return {0, ERROR_INVALID_HANDLE};
    }
  }
  if (!IsValidUnitName(serviceName)) {
    return {0, ERROR_INVALID_NAME};
  }
  const uint32_t baseType = serviceType & ~SERVICE_INTERACTIVE_PROCESS;
  if ((baseType != SERVICE_WIN32_OWN_PROCESS && baseType != SERVICE_WIN32_SHARE_PROCESS) ||
      binaryPathName.empty() || startType > SERVICE_DISABLED) {
    return {0, ERROR_INVALID_PARAMETER};
  }
  if (!IsLocalSystem(serviceStartName) && !IsValidAccount(serviceStartName)) {
    return {0, ERROR_INVALID_SERVICE_ACCOUNT};
  }
  // Services this one needs; load-order groups have no counterpart in systemd.
  std::vector<std::string> needs;
  {
    size_t start = 0;
    while (start < dependencies.size()) {
      size_t end = dependencies.find(u'\0', start);
      if (end == String::npos) {
        end = dependencies.size();
      }
      const String entry = dependencies.substr(start, end - start);
      start = end + 1;
      if (entry.empty() || entry[0] == u'+') {
        continue;
      }
      if (!IsValidUnitName(entry)) {
        return {0, ERROR_INVALID_NAME};
      }
      needs.push_back(ToUtf8(entry) + ".service");
    }
  }

  const std::string name = ToUtf8(serviceName);
  const std::string executable = ToUtf8(binaryPathName);
  if (IsHiddenFromService(executable)) {
    return {0, ERROR_SERVICE_PATH_HIDDEN};
  }
  if (PackagedUnitExists(name)) {
    return {0, ERROR_SERVICE_PACKAGED};
  }
  const bool automatic = startType <= SERVICE_AUTO_START;
  std::string unit =
      "[Unit]\nDescription=" + UnitValue(displayName.empty() ? serviceName : displayName) + "\n";
  // The executable's file name is its manual page's name. A build installed
  // by hand has no page, and naming a missing one fails systemd's
  // verification of the unit.
  const String page = ExtractFileName(binaryPathName);
  if (ManualPageExists(ToUtf8(page))) {
    unit += "Documentation=man:" + UnitValue(page) + "(8)\n";
  }
  for (const std::string& need : needs) {
    unit += "Requires=" + need + "\nAfter=" + need + "\n";
  }
  unit += "\n[Service]\nType=notify\n";
  unit += "ExecStart=" + QuoteExecStart(executable) + "\n";
  // The service takes SIGHUP as "read the configuration again".
  unit += "ExecReload=/bin/kill -HUP $MAINPID\n";
  // A crashed service is back at once: its listening sockets wait in the
  // manager's descriptor store (both families of two ports, twice over while
  // a reload moves the port), so clients meet a full accept queue rather than
  // a refused connection.
  unit += "Restart=on-failure\nRestartSec=100ms\nFileDescriptorStoreMax=8\n";
  if (!IsLocalSystem(serviceStartName)) {
    unit += "User=" + ToUtf8(serviceStartName) + "\n";
  }
  unit += "ConfigurationDirectory=" + name + "\n";
  unit += "WorkingDirectory=/etc/" + name + "\n";
  if (waitHintMs != 0) {
    unit += "TimeoutStopSec=" + TimeSpan(waitHintMs) + "\n";
  }
  unit += kSandbox;
  if (automatic) {
    unit += "\n[Install]\nWantedBy=multi-user.target\n";
  }

  const std::string unitPath = UnitPath(name);
  struct stat st {};
  if (::lstat(unitPath.c_str(), &st) == 0) {
    return {0, ERROR_SERVICE_EXISTS};
  }
  const int written = WriteNewFile(unitPath, unit);
  if (written == EEXIST) {
    return {0, ERROR_SERVICE_EXISTS};
  }
  if (written != 0) {
    return {0, written};
  }
  if (automatic) {
    const std::string wantsDir = paths_.unitDir + "/multi-user.target.wants";
    const std::string link = WantsLinkPath(name);
    int error = 0;
    if (::mkdir(wantsDir.c_str(), 0755) != 0 && errno != EEXIST) {
      error = errno;
    }
    // A link left by an earlier unit of the same name is replaced.
    if (error == 0 && ::unlink(link.c_str()) != 0 && errno != ENOENT) {
      error = errno;
    }
    if (error == 0 && ::symlink(unitPath.c_str(), link.c_str()) != 0) {
      error = errno;
    }
    if (error != 0) {
      ::unlink(unitPath.c_str());
      return {0, error};
    }
  }
  if (tagId != nullptr) {
    *tagId = 0;
  }
  Reload();
  std::lock_guard<std::mutex> lock(mutex_);
  const SC_HANDLE handle = nextHandle_++;
  handles_.emplace(handle, THandle{false, name});
  return {handle, 0};
}

TSysResult<SC_HANDLE> TSystemdServiceManager::OpenService(SC_HANDLE manager,
                                                          const String& serviceName,
                                                          uint32_t /*desiredAccess*/) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(manager);
    if (it == handles_.end() || !it->second.manager) {
      return {0, ERROR_INVALID_HANDLE};
    }
  }
  if (!IsValidUnitName(serviceName)) {
    return {0, ERROR_INVALID_NAME};
  }
  const std::string name = ToUtf8(serviceName);
  struct stat st {};
  if (::lstat(UnitPath(name).c_str(), &st) != 0) {
    return {0, PackagedUnitExists(name) ? ERROR_SERVICE_PACKAGED : ERROR_SERVICE_DOES_NOT_EXIST};
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const SC_HANDLE handle = nextHandle_++;
  handles_.emplace(handle, THandle{false, name});
  return {handle, 0};
}

TSysResult<bool> TSystemdServiceManager::DeleteService(SC_HANDLE service) {
  std::string name;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(service);
    if (it == handles_.end() || it->second.manager) {
      return {false, ERROR_INVALID_HANDLE};
    }
    name = it->second.name;
  }
  if (::unlink(WantsLinkPath(name).c_str()) != 0 && errno != ENOENT) {
    return {false, errno};
  }
  if (::unlink(UnitPath(name).c_str()) != 0) {
    return {false, errno == ENOENT ? ERROR_SERVICE_MARKED_FOR_DELETE : errno};
  }
  Reload();
  return {true, 0};
}

TSysResult<bool> TSystemdServiceManager::CloseServiceHandle(SC_HANDLE handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (handles_.erase(handle) == 0) {
    return {false, ERROR_INVALID_HANDLE};
  }
  return {true, 0};
}

void TSystemdServiceManager::BlockControlSignals() {
  const sigset_t set = ControlSignalSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void TSystemdServiceManager::WakeDispatcher() {
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
}

TSysResult<bool> TSystemdServiceManager::StartServiceCtrlDispatcher(
    const std::vector<SERVICE_TABLE_ENTRY>& table) {
  if (!notifySocket_) {
    return {false, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT};
  }
  if (table.empty() || table[0].lpServiceName.empty() || table[0].lpServiceProc == nullptr) {
    return {false, ERROR_INVALID_PARAMETER};
  }
  // Blocked here too, in case the caller did not: the service main thread
  // inherits this thread's mask.
  const sigset_t set = ControlSignalSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  TFd signals(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (signals.get() < 0) {
    return {false, errno};
  }
  TFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) {
    return {false, errno};
  }
  const SERVICE_TABLE_ENTRY entry = table[0];
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dispatching_) {
      return {false, ERROR_SERVICE_ALREADY_RUNNING};
    }
    dispatching_ = true;
    table_.clear();
    for (const SERVICE_TABLE_ENTRY& e : table) {
      if (!e.lpServiceName.empty()) {
        table_.push_back(e);
      }
    }
    handler_ = nullptr;
    wakeFd_ = wake.get();
  }
  auto finish = [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    dispatching_ = false;
    handler_ = nullptr;
    table_.clear();
    wakeFd_ = -1;
  };

  std::atomic<bool> mainReturned{false};
  std::thread serviceMain;
  try {
    serviceMain = std::thread([&entry, &mainReturned, this] {
      const String argv[1] = {entry.lpServiceName};
      entry.lpServiceProc(1, argv);
      mainReturned = true;
      std::lock_guard<std::mutex> lock(mutex_);
      WakeDispatcher();
    });
  } catch (const std::system_error& e) {
    finish();
    return {false, e.code().value()};
  }

  while (!mainReturned.load()) {
    LPHANDLER_FUNCTION handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handler = handler_;
    }
    // Until a handler is registered the signals stay pending, to be taken
    // once there is someone to give them to.
    pollfd fds[2] = {{wake.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}};
    if (::poll(fds, handler != nullptr ? 2 : 1, -1) < 0) {
      continue;  // EINTR
    }
    if (fds[0].revents != 0) {
      uint64_t count;
      (void)!::read(wake.get(), &count, sizeof count);
    }
    if (handler != nullptr && fds[1].revents != 0) {
      signalfd_siginfo info{};
      while (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (const uint32_t code = ControlCodeOfSignal(static_cast<int>(info.ssi_signo))) {
          handler(code);
        }
      }
    }
  }
  serviceMain.join();
  finish();
  return {true, 0};
}

TSysResult<SERVICE_STATUS_HANDLE> TSystemdServiceManager::RegisterServiceCtrlHandler(
    const String& serviceName, LPHANDLER_FUNCTION handler) {
  if (handler == nullptr) {
    return {0, ERROR_INVALID_PARAMETER};
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!dispatching_) {
    return {0, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT};
  }
  for (size_t i = 0; i < table_.size(); ++i) {
    if (SameNameIgnoringCase(table_[i].lpServiceName, serviceName)) {
      handler_ = handler;
      const SERVICE_STATUS_HANDLE status = i + 1;
      statusHandles_.push_back(status);
      WakeDispatcher();
      return {status, 0};
    }
  }
  return {0, ERROR_SERVICE_NOT_IN_EXE};
}

bool TSystemdServiceManager::KnownStatusHandle(SERVICE_STATUS_HANDLE status) {
  for (SERVICE_STATUS_HANDLE h : statusHandles_) {
    if (h == status) {
      return true;
    }
  }
  return false;
}

TSysResult<bool> TSystemdServiceManager::SetServiceStatus(SERVICE_STATUS_HANDLE status,
                                                          const SERVICE_STATUS& serviceStatus) {
  std::string datagram;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!KnownStatusHandle(status)) {
      return {false, ERROR_INVALID_HANDLE};
    }
    lastState_ = serviceStatus.dwCurrentState;
    datagram = ServiceStatusNotification(serviceStatus, activity_);
  }
  return Notify(datagram);
}

TSysResult<bool> TSystemdServiceManager::SetServiceStatusText(SERVICE_STATUS_HANDLE status,
                                                              const String& text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!KnownStatusHandle(status)) {
      return {false, ERROR_INVALID_HANDLE};
    }
    activity_ = ToUtf8(text);
  }
  return SendText(status, TStatusNote::kText);
}

TSysResult<bool> TSystemdServiceManager::SetServiceReloading(SERVICE_STATUS_HANDLE status,
                                                             bool reloading) {
  return SendText(status, reloading ? TStatusNote::kReloading : TStatusNote::kReloaded);
}

TSysResult<bool> TSystemdServiceManager::SendText(SERVICE_STATUS_HANDLE status, TStatusNote note) {
  std::string datagram;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!KnownStatusHandle(status)) {
      return {false, ERROR_INVALID_HANDLE};
    }
    if (lastState_ == 0) {
      // Nothing to add the words to yet; the first report carries them.
      return {true, 0};
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t usec =
        static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
    datagram = ServiceTextNotification(lastState_, activity_, note, usec);
  }
  return Notify(datagram);
}

TSysResult<bool> TSystemdServiceManager::StoreFileDescriptor(int fd, const String& name) {
  if (fd < 0 || !IsValidDescriptorName(name)) {
    return {false, ERROR_INVALID_PARAMETER};
  }
  return Notify("FDSTORE=1\nFDNAME=" + ToUtf8(name) + "\n", fd);
}

TSysResult<bool> TSystemdServiceManager::RemoveStoredFileDescriptors(const String& name) {
  if (!IsValidDescriptorName(name)) {
    return {false, ERROR_INVALID_PARAMETER};
  }
  return Notify("FDSTOREREMOVE=1\nFDNAME=" + ToUtf8(name) + "\n");
}

TSysResult<bool> TSystemdServiceManager::Notify(const std::string& datagram, int fd) const {
  if (!notifySocket_) {
    return {false, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT};
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& path = *notifySocket_;
  if (path.size() >= sizeof address.sun_path) {
    return {false, ENAMETOOLONG};
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  if (path[0] == '@') {
    address.sun_path[0] = '\0';  // abstract socket
  }
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                                  (path[0] == '@' ? 0 : 1));
  TFd sender(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sender.get() < 0) {
    return {false, errno};
  }
  iovec text{const_cast<char*>(datagram.data()), datagram.size()};
  msghdr message{};
  message.msg_name = &address;
  message.msg_namelen = length;
  message.msg_iov = &text;
  message.msg_iovlen = 1;
  // Aligned as a control message header must be.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
  }
  if (::sendmsg(sender.get(), &message, MSG_NOSIGNAL) < 0) {
    return {false, errno};
  }
  return {true, 0};
}

IServiceManager& SystemServiceManager() {
  static TSystemdServiceManager manager;
  return manager;
}

}  // namespace hopgate
