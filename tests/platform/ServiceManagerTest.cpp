/*
 * Tests the systemd service manager behind an SC_HANDLE-style service API, plus its free helpers,
 * in three groups. Install tests point TSystemdPaths at temporary folders and check the unit
 * CreateService writes, its enable link, the reload command and the refusals. Quoting, signal
 * mapping and status text are checked by calling the helpers directly. Dispatcher tests bind a
 * datagram socket in place of the notification socket and run StartServiceCtrlDispatcher with a
 * service main reached through gProbe. They then read the status datagrams and the control codes
 * that signals produce. Descriptor store tests receive the descriptors passed with FDSTORE
 * messages and check the fake manager's records.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "fakes/FakeServiceManager.hpp"
#include "fakes/Signal.hpp"
#include "fakes/TempFolder.hpp"
#include "platform/MessageQueue.hpp"
#include "platform/ServiceManager.hpp"

namespace hopgate {
namespace {

using testing::TTempFolder;

// readlink does not terminate its output, so the returned byte count sizes the string. Any
// failure, such as no link existing, gives an empty string, which tests use to show a link is
// gone.
std::string ReadLink(const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

// Points every folder the manager touches at a temporary folder. The "run" folder stands for the
// runtime folder whose presence lets the reload command run (see NoReloadWithoutARunningSystemd).
// The reload command appends one line to "reloads" per reload.
class TSystemdInstallTest : public ::testing::Test {
 protected:
  TSystemdInstallTest() {
    ::mkdir(units_.PathOf("run").c_str(), 0755);
    paths_.unitDir = units_.Path();
    paths_.runtimeDir = units_.PathOf("run");
    paths_.reloadCommand = {"/bin/sh", "-c", "echo reload >> '" + units_.PathOf("reloads") + "'"};
    paths_.packagedUnitDirs = {packaged_.Path()};
    // No manual page unless a test installs one.
    paths_.manualDirs = {manuals_.Path()};
  }

  // Installs the way the service application does for its module.
  TSysResult<SC_HANDLE> Install(TSystemdServiceManager& manager, SC_HANDLE scm, const String& path,
                                uint32_t startType = SERVICE_AUTO_START,
                                const String& account = u"", const String& dependencies = u"") {
    // The arguments are the name, display name, access, own-process type, start type, error
    // control and executable path, then load-order group, tag pointer, dependencies, account and
    // password. The final 5000 is a wait hint in milliseconds, written as TimeoutStopSec=5s.
    return manager.CreateService(scm, u"zididida", u"vazedaduze", SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, startType, SERVICE_ERROR_NORMAL, path,
                                 u"", nullptr, dependencies, account, u"", 5000);
  }

  TTempFolder units_;
  TTempFolder packaged_;
  TTempFolder manuals_;
  TSystemdPaths paths_;
};

TEST_F(TSystemdInstallTest, InstallWritesTheUnitAndItsEnableLinkAndReloads) {
  manuals_.Write("hopgate.8", ".TH HOPGATE 8\n");
  TSystemdServiceManager manager(paths_, std::nullopt);
  const auto scm = manager.OpenSCManager(SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(scm.Ok());
  const auto service = Install(manager, scm.value, u"/opt/hop gate/hopgate");
  ASSERT_TRUE(service.Ok()) << service.error;
  EXPECT_TRUE(manager.CloseServiceHandle(service.value).Ok());

  EXPECT_EQ(
      "[Unit]\n"
      "Description=vazedaduze\n"
      "Documentation=man:hopgate(8)\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart=\"/opt/hop gate/hopgate\"\n"
      "ExecReload=/bin/kill -HUP $MAINPID\n"
      "Restart=on-failure\n"
      "RestartSec=100ms\n"
      "FileDescriptorStoreMax=8\n"
      "ConfigurationDirectory=zididida\n"
      "WorkingDirectory=/etc/zididida\n"
      "TimeoutStopSec=5s\n"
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
      "TasksMax=65536\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      units_.Read("zididida.service"));
  EXPECT_EQ(units_.PathOf("zididida.service"),
            ReadLink(units_.PathOf("multi-user.target.wants/zididida.service")));
  EXPECT_EQ("reload\n", units_.Read("reloads"));
  struct stat st {};
  ASSERT_EQ(0, ::stat(units_.PathOf("zididida.service").c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);
  EXPECT_EQ(
      (std::vector<std::string>{"multi-user.target.wants", "reloads", "run", "zididida.service"}),
      units_.Entries())
      << "no temporary file is left behind";
}

// Runs a shell command; its exit status and what it printed on both streams.
struct TCommandResult {
  // Stays -1 if popen fails or the command does not exit normally.
  int status = -1;
  std::string output;
};
// "2>&1" merges standard error into the pipe, so output holds both streams. pclose returns a wait
// status, which is decoded like waitpid's.
TCommandResult RunCommand(const std::string& command) {
  TCommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    result.output.append(buffer, n);
  }
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// systemd itself judges the written unit: every line must be one it accepts
// (verify is silent), and the confinement must rate as a low exposure.
TEST_F(TSystemdInstallTest, UnitPassesSystemdVerificationAndRatesAsConfined) {
  // The verdict comes from systemd-analyze itself, so the test is skipped where it is missing.
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  // A real executable in a folder with a blank, so that verify checks the
  // quoting of ExecStart against the file system.
  TTempFolder programs;
  ::mkdir(programs.PathOf("hop gate").c_str(), 0755);
  {
    // Copies /bin/true so that ExecStart names a real executable, which verify looks up at the
    // quoted path.
    std::ifstream in("/bin/true", std::ios::binary);
    std::ofstream out(programs.PathOf("hop gate/hopgate"), std::ios::binary);
    out << in.rdbuf();
  }
  ::chmod(programs.PathOf("hop gate/hopgate").c_str(), 0755);
  TSystemdServiceManager manager(paths_, std::nullopt);
  ASSERT_TRUE(Install(manager, manager.OpenSCManager(SC_MANAGER_ALL_ACCESS).value,
                      FromUtf8(programs.PathOf("hop gate/hopgate")))
                  .Ok());
  // Single quotes keep the shell from splitting the unit path.
  const std::string unit = "'" + units_.PathOf("zididida.service") + "'";

  // No manual page is installed here, as in a build installed by hand: the
  // unit names none, so verification (which looks pages up) passes.
  const TCommandResult verify = RunCommand("systemd-analyze verify " + unit);
  EXPECT_EQ(0, verify.status);
  EXPECT_EQ("", verify.output);

  // The last line reads "-> Overall exposure level for <unit>: 1.8 OK :-)".
  const TCommandResult security =
      RunCommand("SYSTEMD_COLORS=0 systemd-analyze security --no-pager --offline=true " + unit);
  const size_t at = security.output.rfind("Overall exposure level for ");
  ASSERT_NE(std::string::npos, at) << security.output;
  std::istringstream verdict(security.output.substr(security.output.find(": ", at) + 2));
  // Starts at 10 so that a failed parse prints a high exposure next to the full report.
  double exposure = 10;
  std::string level;
  verdict >> exposure >> level;
  // Only these three ratings count as confined; anything else fails with the whole report.
  EXPECT_TRUE(level == "OK" || level == "SAFE" || level == "PERFECT")
      << exposure << " " << level << "\n"
      << security.output;
}

// The package ships the unit that -install writes for its executable, and
// installs its manual page.
TEST_F(TSystemdInstallTest, ThePackagedUnitIsTheInstalledOne) {
  // An empty compressed page is enough for the packaged unit's Documentation line to be written.
  manuals_.Write("hopgate.8.gz", "");
  TSystemdServiceManager manager(paths_, std::nullopt);
  ASSERT_TRUE(
      Install(manager, manager.OpenSCManager(SC_MANAGER_ALL_ACCESS).value, u"/usr/sbin/hopgate")
          .Ok());
  // HOPGATE_SOURCE_DIR is pasted as a string literal before the relative path. If the file is
  // missing, the stream reads empty and the comparison fails.
  std::ifstream file(HOPGATE_SOURCE_DIR "/packaging/zididida.service");
  std::stringstream packaged;
  packaged << file.rdbuf();
  EXPECT_EQ(packaged.str(), units_.Read("zididida.service"));
}

// The unit names the executable's manual page only where it is installed,
// plain or compressed, in any of the manual folders.
TEST_F(TSystemdInstallTest, DocumentationOnlyForAnInstalledManualPage) {
  // Only a regular file named exactly for the program in section 8, plain or with ".gz", in either
  // manual folder adds the Documentation line.
  TTempFolder local;
  ::mkdir(local.PathOf("man8").c_str(), 0755);
  paths_.manualDirs = {manuals_.Path(), local.PathOf("man8")};
  const struct {
    const char* what;
    int folder;  // in paths_.manualDirs; -1: nothing is installed
    const char* entry;
    bool directory;
    bool named;
  } cases[] = {
      {"no page", -1, "", false, false},
      {"plain page", 0, "hopgate.8", false, true},
      {"compressed page in the second folder", 1, "hopgate.8.gz", false, true},
      {"another program's page", 0, "hopgate2.8", false, false},
      {"another section", 1, "hopgate.1", false, false},
      {"a folder of the page's name", 0, "hopgate.8", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string page;
    if (c.folder >= 0) {
      // folder indexes manualDirs; -1 creates nothing.
      page = paths_.manualDirs[static_cast<size_t>(c.folder)] + "/" + c.entry;
      if (c.directory) {
        ::mkdir(page.c_str(), 0755);
      } else {
        std::ofstream(page) << ".TH HOPGATE 8\n";
      }
    }
    // A fresh unit folder per case, so no case meets the previous case's unit and fails with
    // ERROR_SERVICE_EXISTS.
    TTempFolder units;
    paths_.unitDir = units.Path();
    TSystemdServiceManager manager(paths_, std::nullopt);
    ASSERT_TRUE(Install(manager, manager.OpenSCManager(SC_MANAGER_ALL_ACCESS).value,
                        u"/usr/local/sbin/hopgate")
                    .Ok());
    const std::string unit = units.Read("zididida.service");
    const std::string head = "[Unit]\nDescription=vazedaduze\n";
    // Compares only the [Unit] part: with a page, the Documentation line comes before the blank
    // line; without one, the blank line follows Description directly.
    EXPECT_EQ(c.named ? head + "Documentation=man:hopgate(8)\n\n" : head + "\n",
              unit.substr(0, unit.find("[Service]")));
    // Removed so that the next case starts with no page.
    if (!page.empty()) {
      std::filesystem::remove(page);
    }
  }
}

// What the unit could not run, or what a package owns, is refused before
// anything is written.
TEST_F(TSystemdInstallTest, InstallRefusesHiddenExecutablesAndPackagedServices) {
  // ProtectHome=yes in the unit hides /home, /root and /run/user from the service, so executables
  // there are refused. A unit present in a packaged folder is refused too. /homes and /rooted show
  // that matching is on whole path components, not on prefixes.
  const struct {
    const char16_t* path;
    bool packaged;
    int32_t error;
  } cases[] = {
      {u"/home/op/hopgate", false, ERROR_SERVICE_PATH_HIDDEN},
      {u"/root/hopgate", false, ERROR_SERVICE_PATH_HIDDEN},
      {u"/run/user/1000/hopgate", false, ERROR_SERVICE_PATH_HIDDEN},
      {u"/usr/sbin/hopgate", true, ERROR_SERVICE_PACKAGED},
      // Folders that only start like a hidden one are not hidden.
      {u"/homes/hopgate", false, 0},
      {u"/rooted/hopgate", false, 0},
  };
  ::mkdir(units_.PathOf("multi-user.target.wants").c_str(), 0755);
  // The wants folder is made beforehand, so every case expects the same two entries whether it
  // installed or not.
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.path));
    if (c.packaged) {
      packaged_.Write("zididida.service", "[Service]\n");
    }
    TSystemdServiceManager manager(paths_, std::nullopt);
    const SC_HANDLE scm = manager.OpenSCManager(SC_MANAGER_ALL_ACCESS).value;
    const auto service = Install(manager, scm, c.path);
    EXPECT_EQ(c.error, service.error);
    // A successful install is deleted and its reload record removed, restoring the unit folder for
    // the next case.
    if (service.Ok()) {
      ASSERT_TRUE(manager.DeleteService(service.value).Ok());
      ::unlink(units_.PathOf("reloads").c_str());
    }
    EXPECT_EQ((std::vector<std::string>{"multi-user.target.wants", "run"}), units_.Entries())
        << "nothing is left in the unit folder";
    ::unlink(packaged_.PathOf("zididida.service").c_str());
  }
  // The messages say what to do instead.
  EXPECT_NE(std::u16string::npos, SysErrorMessage(ERROR_SERVICE_PATH_HIDDEN).find(u"/usr/local"));
  EXPECT_NE(std::u16string::npos, SysErrorMessage(ERROR_SERVICE_PACKAGED).find(u"systemctl"));
}

// A service whose only unit is the packaged one cannot be opened, so it cannot be removed. Once a
// unit exists in the unit folder, that unit is opened and deleted, and the packaged file stays.
TEST_F(TSystemdInstallTest, RemoveLeavesAPackagedServiceAlone) {
  packaged_.Write("zididida.service", "[Service]\n");
  TSystemdServiceManager manager(paths_, std::nullopt);
  const SC_HANDLE scm = manager.OpenSCManager(SC_MANAGER_ALL_ACCESS).value;
  EXPECT_EQ(ERROR_SERVICE_PACKAGED,
            manager.OpenService(scm, u"zididida", SERVICE_ALL_ACCESS).error);
  EXPECT_EQ("[Service]\n", packaged_.Read("zididida.service"));
  // A hand-installed unit beside the package's is still the installer's to
  // remove.
  units_.Write("zididida.service", "[Service]\n");
  const auto service = manager.OpenService(scm, u"zididida", SERVICE_ALL_ACCESS);
  ASSERT_TRUE(service.Ok());
  EXPECT_TRUE(manager.DeleteService(service.value).Ok());
  EXPECT_EQ("[Service]\n", packaged_.Read("zididida.service"));
}

// The second install fails before writing, so the first unit's ExecStart survives.
TEST_F(TSystemdInstallTest, InstallTwiceFailsAndKeepsTheFirstUnit) {
  TSystemdServiceManager manager(paths_, std::nullopt);
  const SC_HANDLE scm = manager.OpenSCManager(SC_MANAGER_ALL_ACCESS).value;
  ASSERT_TRUE(Install(manager, scm, u"/usr/bin/hopgate").Ok());
  const std::string first = units_.Read("zididida.service");
  EXPECT_EQ(ERROR_SERVICE_EXISTS, Install(manager, scm, u"/elsewhere/hopgate").error);
  EXPECT_EQ(first, units_.Read("zididida.service"));
}

// Walks a handle's life: opening before install fails, and install and open succeed. Delete
// removes the unit and link and reloads a second time. A second delete on the same handle reports
// ERROR_SERVICE_MARKED_FOR_DELETE, a new open fails, and only the first close succeeds.
TEST_F(TSystemdInstallTest, RemoveDeletesUnitAndLinkAndFailsWhenAbsent) {
  TSystemdServiceManager manager(paths_, std::nullopt);
  const SC_HANDLE scm = manager.OpenSCManager(SC_MANAGER_ALL_ACCESS).value;
  EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST,
            manager.OpenService(scm, u"zididida", SERVICE_ALL_ACCESS).error);
  ASSERT_TRUE(Install(manager, scm, u"/usr/bin/hopgate").Ok());
  const auto service = manager.OpenService(scm, u"zididida", SERVICE_ALL_ACCESS);
  ASSERT_TRUE(service.Ok());
  EXPECT_TRUE(manager.DeleteService(service.value).Ok());
  EXPECT_FALSE(units_.Exists("zididida.service"));
  EXPECT_TRUE(ReadLink(units_.PathOf("multi-user.target.wants/zididida.service")).empty());
  EXPECT_EQ("reload\nreload\n", units_.Read("reloads"));
  EXPECT_EQ(ERROR_SERVICE_MARKED_FOR_DELETE, manager.DeleteService(service.value).error);
  EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST,
            manager.OpenService(scm, u"zididida", SERVICE_ALL_ACCESS).error);
  EXPECT_TRUE(manager.CloseServiceHandle(service.value).Ok());
  EXPECT_EQ(ERROR_INVALID_HANDLE, manager.CloseServiceHandle(service.value).error);
}

TEST_F(TSystemdInstallTest, NoReloadWithoutARunningSystemd) {
  // The runtime folder is absent, so the install writes the unit without running the reload
  // command.
  paths_.runtimeDir = units_.PathOf("absent");
  TSystemdServiceManager manager(paths_, std::nullopt);
  ASSERT_TRUE(Install(manager, manager.OpenSCManager(SC_MANAGER_ALL_ACCESS).value, u"/x").Ok());
  EXPECT_FALSE(units_.Exists("reloads"));
}

TEST_F(TSystemdInstallTest, ManualStartAccountAndDependencies) {
  TSystemdServiceManager manager(paths_, std::nullopt);
  const SC_HANDLE scm = manager.OpenSCManager(SC_MANAGER_ALL_ACCESS).value;
  // A list of names each ending in U+0000, closed by one more U+0000: "netgate" takes 8 units,
  // "+NetworkProvider" 17 and the closing unit 1, 26 in all.
  const String dependencies(u"netgate\0+NetworkProvider\0\0", 26);
  ASSERT_TRUE(
      Install(manager, scm, u"/usr/bin/hopgate", SERVICE_DEMAND_START, u"hopgate", dependencies)
          .Ok());
  // The plain name becomes Requires= and After= on its .service, and the '+' entry is dropped. The
  // account becomes User=, and demand start leaves out [Install] and the enable link.
  const std::string unit = units_.Read("zididida.service");
  EXPECT_NE(std::string::npos, unit.find("Requires=netgate.service\nAfter=netgate.service\n"));
  EXPECT_EQ(std::string::npos, unit.find("NetworkProvider"));
  EXPECT_NE(std::string::npos, unit.find("User=hopgate\n"));
  EXPECT_EQ(std::string::npos, unit.find("[Install]"));
  EXPECT_FALSE(units_.Exists("multi-user.target.wants"));
}

// Names that could leave the unit folder or hide the file, a driver type, an empty path and an
// account with a line break are each refused with their own code, as is a zero manager handle.
// Only "run" remaining shows that no case wrote anything.
TEST_F(TSystemdInstallTest, UnsafeOrUnsupportedRequestsWriteNothing) {
  TSystemdServiceManager manager(paths_, std::nullopt);
  const SC_HANDLE scm = manager.OpenSCManager(SC_MANAGER_ALL_ACCESS).value;
  const struct {
    const char* what;
    String name;
    uint32_t type;
    String path;
    String account;
    int32_t error;
  } cases[] = {
      {"path in the name", u"../evil", SERVICE_WIN32_OWN_PROCESS, u"/x", u"", ERROR_INVALID_NAME},
      {"folder in the name", u"a/b", SERVICE_WIN32_OWN_PROCESS, u"/x", u"", ERROR_INVALID_NAME},
      {"empty name", u"", SERVICE_WIN32_OWN_PROCESS, u"/x", u"", ERROR_INVALID_NAME},
      {"hidden name", u".zididida", SERVICE_WIN32_OWN_PROCESS, u"/x", u"", ERROR_INVALID_NAME},
      {"driver", u"zididida", SERVICE_KERNEL_DRIVER, u"/x", u"", ERROR_INVALID_PARAMETER},
      {"no path", u"zididida", SERVICE_WIN32_OWN_PROCESS, u"", u"", ERROR_INVALID_PARAMETER},
      {"line break in the account", u"zididida", SERVICE_WIN32_OWN_PROCESS, u"/x",
       u"bob\nExecStartPre=/bin/evil", ERROR_INVALID_SERVICE_ACCOUNT},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error, manager
                           .CreateService(scm, c.name, u"d", SERVICE_ALL_ACCESS, c.type,
                                          SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, c.path, u"",
                                          nullptr, u"", c.account, u"", 5000)
                           .error)
        << c.what;
  }
  EXPECT_EQ(ERROR_INVALID_HANDLE,
            manager
                .CreateService(0, u"zididida", u"d", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, u"/x", u"", nullptr, u"",
                               u"", u"", 5000)
                .error);
  EXPECT_EQ((std::vector<std::string>{"run"}), units_.Entries());
}

// The display name is forced onto one line: the break becomes a blank, '%' is doubled for
// systemd's specifiers, and the trailing backslash is dropped so it cannot continue the line. A
// zero wait hint writes no stop timeout.
TEST_F(TSystemdInstallTest, DisplayNameCannotAddLines) {
  TSystemdServiceManager manager(paths_, std::nullopt);
  const SC_HANDLE scm = manager.OpenSCManager(SC_MANAGER_ALL_ACCESS).value;
  ASSERT_TRUE(manager
                  .CreateService(scm, u"zididida", u"100% up\nExecStartPre=/bin/evil\\",
                                 SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                 SERVICE_ERROR_NORMAL, u"/x", u"", nullptr, u"", u"", u"", 0)
                  .Ok());
  const std::string unit = units_.Read("zididida.service");
  EXPECT_NE(std::string::npos,
            unit.find("Description=100%% up ExecStartPre=/bin/evil\n\n[Service]\n"));
  EXPECT_EQ(std::string::npos, unit.find("TimeoutStopSec")) << "no wait hint, no stop timeout";
}

// OpenSCManager fails with ERROR_ACCESS_DENIED both when the unit folder is missing and when a
// regular file stands in its place.
TEST(TSystemdServiceManagerTest, UnwritableUnitFolderDeniesAccess) {
  TTempFolder folder;
  folder.Write("file", "x");
  for (const std::string& dir : {folder.PathOf("absent"), folder.PathOf("file")}) {
    TSystemdPaths paths;
    paths.unitDir = dir;
    TSystemdServiceManager manager(paths, std::nullopt);
    EXPECT_EQ(ERROR_ACCESS_DENIED, manager.OpenSCManager(SC_MANAGER_ALL_ACCESS).error) << dir;
  }
}

// Traces the quoting: the path is wrapped in double quotes, '%' becomes "%%" and '$' becomes "$$"
// against systemd's expansion, '"' and '\' get a backslash, and a tab becomes \x09.
TEST(TSystemdServiceManagerTest, ExecStartQuoting) {
  const struct {
    std::string path;
    std::string quoted;
  } cases[] = {
      {"/usr/bin/hopgate", "\"/usr/bin/hopgate\""},
      {"/opt/hop gate/hopgate", "\"/opt/hop gate/hopgate\""},
      {"/opt/100%/$HOME/a\"b\\c", "\"/opt/100%%/$$HOME/a\\\"b\\\\c\""},
      {"/opt/tab\there", "\"/opt/tab\\x09here\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.quoted, QuoteExecStart(c.path));
  }
}

// SIGTERM and SIGINT both give 1, SIGUSR1 to SIGPWR give 2 to 5, and SIGRTMIN+n gives 128+n.
// Signals with no control, such as SIGPIPE and SIGCHLD, give 0.
TEST(TSystemdServiceManagerTest, ControlSignalsMapToControlCodes) {
  const struct {
    int signal;
    uint32_t code;
  } cases[] = {
      {SIGTERM, 1}, {SIGINT, 1},     {SIGUSR1, 2},        {SIGUSR2, 3}, {SIGHUP, 4},
      {SIGPWR, 5},  {SIGRTMIN, 128}, {SIGRTMIN + 3, 131}, {SIGPIPE, 0}, {SIGCHLD, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.code, ControlCodeOfSignal(c.signal)) << c.signal;
  }
}

// A notification carries a STATUS word and the SERVICE_STATUS fields as X_SERVICE_ lines, then a
// systemd keyword: STOPPING=1 for stop pending and READY=1 for running. A pending state with a
// 5000 ms hint asks for 5000 × 1000 = 5000000 µs more time, and a zero hint adds no such line.
TEST(TSystemdServiceManagerTest, StatusNotificationFields) {
  SERVICE_STATUS status;
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = SERVICE_STOP_PENDING;
  status.dwControlsAccepted = 7;
  status.dwCheckPoint = 2;
  status.dwWaitHint = 5000;
  EXPECT_EQ(
      "STATUS=stop pending\nX_SERVICE_STATE=3\nX_SERVICE_CHECKPOINT=2\nX_SERVICE_CONTROLS=7\n"
      "X_SERVICE_WAIT_HINT=5000\nX_SERVICE_EXIT_CODE=0\nX_SERVICE_SPECIFIC_EXIT_CODE=0\n"
      "STOPPING=1\nEXTEND_TIMEOUT_USEC=5000000\n",
      ServiceStatusNotification(status));
  status.dwCurrentState = SERVICE_RUNNING;
  status.dwCheckPoint = 0;
  EXPECT_EQ(
      "STATUS=running\nX_SERVICE_STATE=4\nX_SERVICE_CHECKPOINT=0\nX_SERVICE_CONTROLS=7\n"
      "X_SERVICE_WAIT_HINT=5000\nX_SERVICE_EXIT_CODE=0\nX_SERVICE_SPECIFIC_EXIT_CODE=0\n"
      "READY=1\n",
      ServiceStatusNotification(status));
  status.dwCurrentState = SERVICE_PAUSE_PENDING;
  status.dwWaitHint = 0;
  EXPECT_EQ(std::string::npos, ServiceStatusNotification(status).find("EXTEND_TIMEOUT_USEC"))
      << "a zero wait hint must not ask for zero time";
}

// Status words follow the state after ": " on the STATUS line, and each CR or LF becomes a blank,
// so "\r\n" gives two. Empty words leave the bare state. A reload adds RELOADING=1 with the given
// MONOTONIC_USEC, and its end adds READY=1.
TEST(TSystemdServiceManagerTest, StatusWordsFollowTheStateOnOneLine) {
  SERVICE_STATUS status;
  status.dwCurrentState = SERVICE_RUNNING;
  EXPECT_EQ(0u, ServiceStatusNotification(status, "listening on 0.0.0.0:1000")
                    .rfind("STATUS=running: listening on 0.0.0.0:1000\nX_SERVICE_STATE=4\n", 0));
  EXPECT_EQ("paused: Socket Error # 10048  Address in use.",
            ServiceStatusLine(SERVICE_PAUSED, "Socket Error # 10048\r\nAddress in use."));
  EXPECT_EQ("running", ServiceStatusLine(SERVICE_RUNNING, ""));
  EXPECT_EQ("STATUS=paused: x\n", ServiceTextNotification(SERVICE_PAUSED, "x", TStatusNote::kText));
  EXPECT_EQ("STATUS=running: x\nRELOADING=1\nMONOTONIC_USEC=42\n",
            ServiceTextNotification(SERVICE_RUNNING, "x", TStatusNote::kReloading, 42));
  EXPECT_EQ("STATUS=running: x\nREADY=1\n",
            ServiceTextNotification(SERVICE_RUNNING, "x", TStatusNote::kReloaded));
}

// --- The dispatcher ------------------------------------------------------------

// What the plain service-main and handler functions below reach.
struct TDispatchProbe {
  IServiceManager* manager = nullptr;
  // Set by each test before the dispatcher runs; ProbeMain forwards the service main's arguments
  // to it.
  std::function<void(uint32_t, const String*)> main;
  std::mutex mutex;
  std::condition_variable cv;
  // Control codes in arrival order, guarded by mutex; cv wakes waiters after each one.
  std::vector<uint32_t> controls;

  // Returns false once kGenerousWait passes without count codes, so a missing code fails the test
  // rather than hanging it.
  bool WaitForControls(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, kGenerousWait, [&] { return controls.size() >= count; });
  }
};
// A global because the service main and handler are plain functions with no context argument; the
// fixture sets it for its own lifetime only.
TDispatchProbe* gProbe = nullptr;

void ProbeMain(uint32_t argc, const String* argv) {
  gProbe->main(argc, argv);
}
// Called on the dispatcher thread while the test thread may be waiting, hence the lock and the
// notify.
void ProbeHandler(uint32_t control) {
  std::lock_guard<std::mutex> lock(gProbe->mutex);
  gProbe->controls.push_back(control);
  gProbe->cv.notify_all();
}

class TDispatcherTest : public ::testing::Test {
 protected:
  TDispatcherTest() { gProbe = &probe_; }
  ~TDispatcherTest() override { gProbe = nullptr; }

  // A datagram socket to stand for systemd's notification socket.
  int BindNotifySocket(const std::string& name) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A leading '@' marks an abstract name: the first byte of sun_path becomes 0 and the length
    // covers the name with no terminator. A path's length counts its terminating NUL; for example
    // "@x" gives a length of 2 plus the family size.
    std::memcpy(address.sun_path, name.data(), name.size());
    socklen_t length = sizeof(sa_family_t) + name.size() + 1;
    if (name[0] == '@') {
      address.sun_path[0] = 0;
      length = sizeof(sa_family_t) + name.size();
    }
    EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), length));
    // A 20-second receive timeout bounds the blocking recv calls, so a missing datagram fails the
    // test instead of hanging it.
    timeval bound{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    return fd;
  }

  TDispatchProbe probe_;
  TTempFolder folder_;
};

// With no notification socket, the dispatcher fails before running the service main, and
// registering a handler fails the same way.
TEST_F(TDispatcherTest, WithoutNotifySocketTheDispatcherFailsAtOnce) {
  TSystemdServiceManager manager(TSystemdPaths{}, std::nullopt);
  bool ran = false;
  probe_.main = [&](uint32_t, const String*) { ran = true; };
  EXPECT_EQ(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
            manager.StartServiceCtrlDispatcher({{u"zididida", ProbeMain}, {}}).error);
  EXPECT_FALSE(ran);
  EXPECT_EQ(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
            manager.RegisterServiceCtrlHandler(u"zididida", ProbeHandler).error);
}

// Covers a path socket and an abstract one, made unique by the process ID. The service main gets
// its own name as its only argument. Registering under another name fails, while "ZIDIDIDA"
// matches regardless of case. Each report arrives as one datagram, in order.
TEST_F(TDispatcherTest, StatusReportsArriveAsDatagrams) {
  const struct {
    const char* what;
    std::string socket;
  } cases[] = {
      {"path", folder_.PathOf("notify")},
      {"abstract", "@hopgate-test-" + std::to_string(::getpid())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int sink = BindNotifySocket(c.socket);
    TSystemdServiceManager manager(TSystemdPaths{}, c.socket);
    std::vector<String> arguments;
    TSysResult<SERVICE_STATUS_HANDLE> wrongName;
    std::vector<int32_t> results;
    probe_.main = [&](uint32_t argc, const String* argv) {
      arguments.assign(argv, argv + argc);
      wrongName = manager.RegisterServiceCtrlHandler(u"other", ProbeHandler);
      const auto handle = manager.RegisterServiceCtrlHandler(u"ZIDIDIDA", ProbeHandler);
      SERVICE_STATUS status;
      status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
      status.dwWaitHint = 5000;
      for (uint32_t state : {SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOPPED}) {
        status.dwCurrentState = state;
        status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : 7;
        results.push_back(manager.SetServiceStatus(handle.value, status).error);
      }
    };
    // The dispatcher returns only after the service main has returned, so everything the main
    // captured is ready to check.
    ASSERT_TRUE(manager.StartServiceCtrlDispatcher({{u"zididida", ProbeMain}, {}}).Ok());
    EXPECT_EQ(std::vector<String>{u"zididida"}, arguments);
    EXPECT_EQ(ERROR_SERVICE_NOT_IN_EXE, wrongName.error);
    EXPECT_EQ((std::vector<int32_t>{0, 0, 0}), results);
    for (const char* expected :
         {"STATUS=start pending\nX_SERVICE_STATE=2\n", "STATUS=running\nX_SERVICE_STATE=4\n",
          "STATUS=stopped\nX_SERVICE_STATE=1\n"}) {
      char buffer[1024];
      const ssize_t n = ::recv(sink, buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0);
      EXPECT_EQ(0, std::string(buffer, n).rfind(expected, 0)) << std::string(buffer, n);
    }
    ::close(sink);
  }
}

// Text set before the first report is held and joined to that report. Text set later goes out at
// once with the last state. Reloading true then false sends RELOADING with a timestamp, then
// READY. Exactly five datagrams arrive, and a wrong handle sends nothing.
TEST_F(TDispatcherTest, StatusWordsGoWithTheLastReportedState) {
  const int sink = BindNotifySocket(folder_.PathOf("notify"));
  TSystemdServiceManager manager(TSystemdPaths{}, folder_.PathOf("notify"));
  probe_.main = [&](uint32_t, const String*) {
    const auto handle = manager.RegisterServiceCtrlHandler(u"zididida", ProbeHandler).value;
    // Before the first report the words are kept, not sent.
    EXPECT_TRUE(manager.SetServiceStatusText(handle, u"waiting").Ok());
    SERVICE_STATUS status;
    status.dwCurrentState = SERVICE_START_PENDING;
    EXPECT_TRUE(manager.SetServiceStatus(handle, status).Ok());
    status.dwCurrentState = SERVICE_RUNNING;
    EXPECT_TRUE(manager.SetServiceStatus(handle, status).Ok());
    EXPECT_TRUE(manager.SetServiceStatusText(handle, u"listening").Ok());
    EXPECT_TRUE(manager.SetServiceReloading(handle, true).Ok());
    EXPECT_TRUE(manager.SetServiceReloading(handle, false).Ok());
    EXPECT_EQ(ERROR_INVALID_HANDLE, manager.SetServiceStatusText(handle + 1, u"x").error);
  };
  ASSERT_TRUE(manager.StartServiceCtrlDispatcher({{u"zididida", ProbeMain}, {}}).Ok());
  std::vector<std::string> datagrams;
  char buffer[1024];
  for (int i = 0; i < 5; ++i) {
    // Every report was sent before the dispatcher returned, so each datagram must already be
    // queued.
    const ssize_t n = ::recv(sink, buffer, sizeof buffer, MSG_DONTWAIT);
    ASSERT_GT(n, 0) << "datagram " << i;
    datagrams.emplace_back(buffer, static_cast<size_t>(n));
  }
  EXPECT_LT(::recv(sink, buffer, sizeof buffer, MSG_DONTWAIT), 0) << "nothing more";
  EXPECT_EQ(0u, datagrams[0].rfind("STATUS=start pending: waiting\nX_SERVICE_STATE=2\n", 0));
  EXPECT_EQ(0u, datagrams[1].rfind("STATUS=running: waiting\nX_SERVICE_STATE=4\n", 0));
  EXPECT_EQ("STATUS=running: listening\n", datagrams[2]);
  EXPECT_EQ(0u, datagrams[3].rfind("STATUS=running: listening\nRELOADING=1\nMONOTONIC_USEC=", 0));
  EXPECT_EQ("STATUS=running: listening\nREADY=1\n", datagrams[4]);
  ::close(sink);
}

// No socket is bound at this path, so the send fails and the errno ENOENT is returned unchanged,
// with the system's message text.
TEST_F(TDispatcherTest, UnsendableReportFailsWithTheSystemError) {
  TSystemdServiceManager manager(TSystemdPaths{}, folder_.PathOf("nobody-listens"));
  int32_t error = 0;
  probe_.main = [&](uint32_t, const String*) {
    const auto handle = manager.RegisterServiceCtrlHandler(u"zididida", ProbeHandler);
    error = manager.SetServiceStatus(handle.value, SERVICE_STATUS{}).error;
  };
  ASSERT_TRUE(manager.StartServiceCtrlDispatcher({{u"zididida", ProbeMain}, {}}).Ok());
  EXPECT_EQ(ENOENT, error);
  EXPECT_EQ(u"No such file or directory", SysErrorMessage(error));
}

// Each signal becomes a control code delivered to the handler on the dispatcher thread. Each code
// is awaited before the next signal is sent, because pending signals are taken lowest number
// first, not in sending order. SIGRTMIN+2 gives 130, and SIGTERM's 1 ends the service main.
TEST_F(TDispatcherTest, ControlSignalsReachTheHandlerOnTheDispatcherThread) {
  const int sink = BindNotifySocket(folder_.PathOf("notify"));
  TSystemdServiceManager manager(TSystemdPaths{}, folder_.PathOf("notify"));
  TestSignal registered;
  probe_.main = [&](uint32_t, const String*) {
    manager.RegisterServiceCtrlHandler(u"zididida", ProbeHandler);
    registered.Set();
    // The service main ends with the stop, as a service does.
    probe_.WaitForControls(5);
  };
  TThreadID dispatcherThread = 0;
  std::thread dispatcher([&] {
    dispatcherThread = GetCurrentThreadId();
    EXPECT_TRUE(manager.StartServiceCtrlDispatcher({{u"zididida", ProbeMain}, {}}).Ok());
  });
  ASSERT_TRUE(registered.Wait());
  // Signals aimed at the dispatcher thread, which blocks them, so the rest of
  // the test program is not touched. One at a time: pending signals are
  // taken lowest number first.
  const int signals[] = {SIGUSR1, SIGHUP, SIGRTMIN + 2, SIGUSR2, SIGTERM};
  size_t sent = 0;
  for (int signal : signals) {
    // tgkill aims at one thread, whereas a signal sent to the whole process may be taken by any
    // thread that does not block it.
    ASSERT_EQ(0, ::syscall(SYS_tgkill, ::getpid(), dispatcherThread, signal));
    ASSERT_TRUE(probe_.WaitForControls(++sent));
  }
  // The fifth code wakes the service main, whose return lets the dispatcher end.
  dispatcher.join();
  EXPECT_EQ((std::vector<uint32_t>{2, 4, 130, 3, 1}), probe_.controls);
  ::close(sink);
}

// --- The descriptor store ---------------------------------------------------------

// A datagram as the manager receives it: its text and the descriptors that
// came with it (closed when it goes).
struct TReceivedNote {
  std::string text;
  std::vector<int> fds;
  // Set when the text or the control data did not fit in the buffers.
  bool truncated = false;
  // Owns the received descriptors and closes each one when the note is destroyed.
  ~TReceivedNote() {
    for (int fd : fds) {
      ::close(fd);
    }
  }
};

// A non-blocking receive that returns null when nothing is queued, which tests use to show nothing
// was sent. The control buffer holds up to four descriptors, and MSG_CMSG_CLOEXEC marks each one
// close-on-exec.
std::unique_ptr<TReceivedNote> ReceiveNote(int sink) {
  auto note = std::make_unique<TReceivedNote>();
  char buffer[1024];
  iovec data{buffer, sizeof buffer};
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(sink, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) {
    return nullptr;
  }
  note->text.assign(buffer, static_cast<size_t>(n));
  note->truncated = (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
      // The descriptor count is the payload bytes after the header divided by sizeof(int); a
      // cmsg_len of CMSG_LEN(sizeof(int)) gives one.
      const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        // memcpy, because CMSG_DATA promises no alignment for int.
        std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
        note->fds.push_back(fd);
      }
    }
  }
  return note;
}

// The same device and inode means both descriptors reach the same object, whatever their numbers.
bool SameFile(int a, int b) {
  struct stat first {};
  struct stat second {};
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// A loopback TCP listener on a port the system picks.
int LoopbackListener() {
  // Port 0 in the zeroed address lets the system pick a free port.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
  EXPECT_EQ(0, ::listen(fd, 4));
  return fd;
}

using TDescriptorStoreTest = TDispatcherTest;

// The manager gets the very socket, not a look-alike, under the name given;
// the caller's descriptor stays open and its own.
TEST_F(TDescriptorStoreTest, StoredDescriptorArrivesWithItsName) {
  const int sink = BindNotifySocket(folder_.PathOf("notify"));
  TSystemdServiceManager manager(TSystemdPaths{}, folder_.PathOf("notify"));
  const int listener = LoopbackListener();
  int pipeEnds[2];
  ASSERT_EQ(0, ::pipe2(pipeEnds, O_CLOEXEC));
  const struct {
    int fd;
    String name;
  } cases[] = {
      {listener, u"listen-IPv4-0.0.0.0-1000"},
      {pipeEnds[0], u"a name with blanks ~!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.name));
    ASSERT_TRUE(manager.StoreFileDescriptor(c.fd, c.name).Ok());
    const auto note = ReceiveNote(sink);
    ASSERT_NE(nullptr, note);
    EXPECT_FALSE(note->truncated);
    // The text is exactly FDSTORE=1 plus FDNAME with the name, blanks included.
    EXPECT_EQ("FDSTORE=1\nFDNAME=" + ToUtf8(c.name) + "\n", note->text);
    ASSERT_EQ(1u, note->fds.size());
    // A different number for the same file shows that the descriptor itself was passed, not its
    // number.
    EXPECT_NE(c.fd, note->fds[0]);
    EXPECT_TRUE(SameFile(c.fd, note->fds[0]));
    EXPECT_NE(-1, ::fcntl(c.fd, F_GETFD)) << "the caller's descriptor stays open";
  }
  ::close(listener);
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
  ::close(sink);
}

TEST_F(TDescriptorStoreTest, RemovalNamesTheDescriptorsAndCarriesNone) {
  const std::string socket = "@hopgate-fdstore-" + std::to_string(::getpid());
  const int sink = BindNotifySocket(socket);
  TSystemdServiceManager manager(TSystemdPaths{}, socket);
  EXPECT_EQ(ERROR_INVALID_PARAMETER, manager.RemoveStoredFileDescriptors(u"listen-[::]:1000").error)
      << "':' separates the names the manager hands back";
  // The refused name sent nothing, so the first datagram queued is this removal's: FDSTOREREMOVE=1
  // with the name, and no descriptor.
  ASSERT_TRUE(manager.RemoveStoredFileDescriptors(u"listen-IPv6-1000").Ok());
  const auto note = ReceiveNote(sink);
  ASSERT_NE(nullptr, note);
  EXPECT_EQ("FDSTOREREMOVE=1\nFDNAME=listen-IPv6-1000\n", note->text);
  EXPECT_TRUE(note->fds.empty());
  EXPECT_EQ(nullptr, ReceiveNote(sink)) << "the refused name sent nothing";
  ::close(sink);
}

// Valid names are 1 to 255 printable ASCII characters without ':'. Each case checks the predicate
// and both calls, then that a valid name sent one store datagram with one descriptor and one
// removal datagram, and that an invalid name sent neither. A negative descriptor is refused too.
TEST_F(TDescriptorStoreTest, InvalidNamesAreRefusedWithoutSending) {
  const int sink = BindNotifySocket(folder_.PathOf("notify"));
  TSystemdServiceManager manager(TSystemdPaths{}, folder_.PathOf("notify"));
  const int listener = LoopbackListener();
  const struct {
    const char* what;
    String name;
    bool valid;
  } cases[] = {
      {"empty", u"", false},
      {"255 characters", String(255, u'x'), true},
      {"256 characters", String(256, u'x'), false},
      {"colon", u"a:b", false},
      {"line break", u"a\nFDSTOREREMOVE=1", false},
      {"tab", u"a\tb", false},
      {"delete", u"a\x7f", false},
      {"beyond ASCII", u"caf\u00e9", false},
      {"printable ASCII", u" !\"#$%&'()*+,-./09;<=>?@AZ[\\]^_`az{|}~", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.valid, IsValidDescriptorName(c.name));
    EXPECT_EQ(c.valid ? 0 : ERROR_INVALID_PARAMETER,
              manager.StoreFileDescriptor(listener, c.name).error);
    EXPECT_EQ(c.valid ? 0 : ERROR_INVALID_PARAMETER,
              manager.RemoveStoredFileDescriptors(c.name).error);
    // Read in send order: the store's datagram first, then the removal's.
    const auto stored = ReceiveNote(sink);
    const auto removed = ReceiveNote(sink);
    EXPECT_EQ(c.valid, stored != nullptr && stored->fds.size() == 1);
    EXPECT_EQ(c.valid, removed != nullptr);
  }
  EXPECT_EQ(ERROR_INVALID_PARAMETER, manager.StoreFileDescriptor(-1, u"x").error);
  EXPECT_EQ(nullptr, ReceiveNote(sink));
  ::close(listener);
  ::close(sink);
}

// As the status reports do: no manager, or one that is gone.
TEST_F(TDescriptorStoreTest, FailsLikeTheReportsWithoutAManager) {
  const int listener = LoopbackListener();
  const struct {
    const char* what;
    std::optional<std::string> socket;
    int32_t error;
  } cases[] = {
      {"not started by a manager", std::nullopt, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT},
      {"nobody listens", folder_.PathOf("nobody-listens"), ENOENT},
  };
  // With no socket, both calls fail with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT. With an unbound
  // path, the send's ENOENT comes back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TSystemdServiceManager manager(TSystemdPaths{}, c.socket);
    EXPECT_EQ(c.error, manager.StoreFileDescriptor(listener, u"listen").error);
    EXPECT_EQ(c.error, manager.RemoveStoredFileDescriptors(u"listen").error);
  }
  ::close(listener);
}

// The fake keeps what a test needs to see that the right socket was stored.
TEST(FakeServiceManagerTest, RecordsStoredSocketsAndRemovals) {
  const int listener = LoopbackListener();
  FakeServiceManager manager;
  ASSERT_TRUE(manager.StoreFileDescriptor(listener, u"listen-4").Ok());
  ASSERT_TRUE(manager.StoreFileDescriptor(listener, u"listen-6").Ok());
  EXPECT_EQ(ERROR_INVALID_PARAMETER, manager.StoreFileDescriptor(listener, u"a:b").error);
  // 1 << 20 stands for a descriptor number that is not open, which the fake refuses with EBADF.
  EXPECT_EQ(EBADF, manager.StoreFileDescriptor(1 << 20, u"closed").error);
  ASSERT_TRUE(manager.RemoveStoredFileDescriptors(u"listen-4").Ok());
  ::close(listener);

  // Records keep store order. The removal flags listen-4 without dropping its record. The fake's
  // copy outlives closing listener, and both records share one inode because the same socket was
  // stored twice.
  const auto stored = manager.StoredDescriptors();
  ASSERT_EQ(2u, stored.size());
  EXPECT_EQ(u"listen-4", stored[0].name);
  EXPECT_TRUE(stored[0].removed);
  EXPECT_EQ(u"listen-6", stored[1].name);
  EXPECT_FALSE(stored[1].removed);
  // The fake's copy outlives the caller's descriptor and is the same socket.
  struct stat st {};
  ASSERT_EQ(0, ::fstat(stored[1].fd, &st));
  EXPECT_EQ(stored[1].inode, st.st_ino);
  EXPECT_EQ(stored[0].inode, stored[1].inode);
  int listening = 0;
  socklen_t size = sizeof listening;
  // SO_ACCEPTCONN reading 1 shows the copy is still a listening socket.
  ASSERT_EQ(0, ::getsockopt(stored[1].fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size));
  EXPECT_EQ(1, listening);
  EXPECT_EQ(std::vector<String>{u"listen-4"}, manager.RemovedDescriptorNames());

  // Once set to fail, the store returns that error and records nothing, so two records remain.
  manager.FailDescriptorStore(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  EXPECT_EQ(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
            manager.StoreFileDescriptor(stored[1].fd, u"again").error);
  EXPECT_EQ(2u, manager.StoredDescriptors().size());
}

}  // namespace
}  // namespace hopgate
