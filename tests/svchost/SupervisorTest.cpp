// The service host end to end: this test program, started with
// --demo-service, is a service executable with one test module on the real
// platform (systemd protocol, signals, syslog, terminal boxes), and the tests
// drive it through the development supervisor as a service manager would.
// Started with --fd-helper it is a program that uses the supervisor's
// descriptor store, and tells what it was handed.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fakes/Command.hpp"
#include "fakes/ProcEntries.hpp"
#include "fakes/SupervisorLines.hpp"
#include "fakes/TempFolder.hpp"
#include "platform/MessageBox.hpp"
#include "platform/ProcessInfo.hpp"
#include "svchost/ServiceApplication.hpp"
#include "svchost/TestServiceModule.hpp"

namespace hopgate {
namespace {

int RunDemoService(int argc, char** argv) {
  TServicePlatform platform = SystemServicePlatform(argc - 1, argv + 1);
  return RunMainProgram(TerminalMessageBox(), ExtractFileName(platform.ExeName), [&] {
    TServiceApplication application(platform);
    application.PrepareApplication();
    testing::TTestService* module = nullptr;
    application.CreateModule(module);
    application.RunApplication();
    return application.ExitCode();
  });
}

// --- The descriptor helper ----------------------------------------------------------

// Started by the supervisor as `SupervisorTest --fd-helper PLAN...`. The n-th
// program started in a folder (counted in its file "generations") follows the
// n-th plan, the last plan for every later one. A plan is a ";"-separated list
// of actions, done in order:
//   report           prints the LISTEN_ variables and every descriptor from 3 up
//   store NAME       a new listening socket on 127.0.0.1:0, sent with FDSTORE=1
//                    and FDNAME=NAME (store-unnamed: without FDNAME=)
//   again            the last socket again: twice in one datagram, then a dup
//                    of it in another, both with FDSTORE=1 and FDNAME=again
//   remove NAME      FDSTOREREMOVE=1 with FDNAME=NAME, nothing attached
//   send TEXT        a new socket attached to the datagram TEXT, where "|" is a
//                    line break and %XX a byte
//   running          a report in state running
//   await-usr1       until SIGUSR1 comes
//   parent-fds       prints how many descriptors the supervisor holds
//   accept           accepts on descriptor 3 and prints what the peer sent
//   exit N           ends with code N
//   wait-term        until SIGTERM comes, then ends with code 0
//   await-term       until SIGTERM comes, and goes on
// Every line it prints is "helper: KIND gen=N KEY=VALUE...". Its waits are
// bounded, so a helper orphaned by a failing test ends by itself.
class TFdHelper {
 public:
  explicit TFdHelper(int generation) : generation_(generation) {}

  int Run(const std::string& plan) {
    size_t start = 0;
    while (start <= plan.size()) {
      size_t end = plan.find(';', start);
      if (end == std::string::npos) {
        end = plan.size();
      }
      std::string action = plan.substr(start, end - start);
      start = end + 1;
      action.erase(0, action.find_first_not_of(' '));
      action.erase(action.find_last_not_of(' ') + 1);
      if (action.empty()) {
        continue;
      }
      const size_t blank = action.find(' ');
      const std::string verb = action.substr(0, blank);
      const std::string rest = blank == std::string::npos ? "" : action.substr(blank + 1);
      if (const std::optional<int> code = Do(verb, rest)) {
        return *code;
      }
    }
    return 0;
  }

 private:
  // Does one action; an exit code when the helper ends with it.
  std::optional<int> Do(const std::string& verb, const std::string& rest) {
    if (verb == "report") {
      Report();
    } else if (verb == "store" || verb == "store-unnamed") {
      const int fd = NewSocket();
      Notify(verb == "store" ? "FDSTORE=1\nFDNAME=" + rest : "FDSTORE=1", {fd});
    } else if (verb == "again") {
      const int fd = sockets_.back();
      Notify("FDSTORE=1\nFDNAME=again", {fd, fd});
      const int copy = ::dup(fd);
      Notify("FDSTORE=1\nFDNAME=again", {copy});
      ::close(copy);
    } else if (verb == "remove") {
      Notify("FDSTOREREMOVE=1\nFDNAME=" + rest, {});
    } else if (verb == "send") {
      Notify(Decode(rest), {NewSocket()});
    } else if (verb == "running") {
      Notify("STATUS=running\nX_SERVICE_STATE=4\nREADY=1", {});
    } else if (verb == "await-usr1") {
      if (!AwaitSignal(SIGUSR1)) {
        return 2;
      }
    } else if (verb == "parent-fds") {
      Print("parent-fds", "count=" + std::to_string(testing::CountProcEntries(
                                         "/proc/" + std::to_string(::getppid()) + "/fd")));
    } else if (verb == "accept") {
      Print("accepted", "text=" + Accept());
    } else if (verb == "exit") {
      return std::atoi(rest.c_str());
    } else if (verb == "wait-term" || verb == "await-term") {
      if (!AwaitSignal(SIGTERM)) {
        return 2;
      }
      if (verb == "wait-term") {
        return 0;
      }
    } else {
      Print("unknown", "action=" + verb);
      return 2;
    }
    return std::nullopt;
  }

  void Print(const std::string& kind, const std::string& fields) const {
    const std::string line =
        "helper: " + kind + " gen=" + std::to_string(generation_) + " " + fields + "\n";
    // One write: the supervisor writes to the same pipe.
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
  }

  static std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "(unset)";
  }

  static int IntOption(int fd, int level, int option) {
    int value = -1;
    socklen_t size = sizeof value;
    return ::getsockopt(fd, level, option, &value, &size) == 0 ? value : -1;
  }

  static std::vector<int> OpenDescriptors() {
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
      return fds;
    }
    while (const dirent* entry = ::readdir(dir)) {
      const int fd = std::atoi(entry->d_name);
      if (entry->d_name[0] != '.' && fd >= 3 && fd != ::dirfd(dir)) {
        fds.push_back(fd);
      }
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
  }

  void Report() const {
    std::string open;
    const std::vector<int> fds = OpenDescriptors();
    for (int fd : fds) {
      open += (open.empty() ? "" : ",") + std::to_string(fd);
    }
    Print("report", "pid=" + std::to_string(::getpid()) + " LISTEN_PID=" + Variable("LISTEN_PID") +
                        " LISTEN_FDS=" + Variable("LISTEN_FDS") + " LISTEN_FDNAMES=" +
                        Variable("LISTEN_FDNAMES") + " open=" + (open.empty() ? "-" : open));
    for (int fd : fds) {
      struct stat st {};
      ::fstat(fd, &st);
      const int family = IntOption(fd, SOL_SOCKET, SO_DOMAIN);
      Print("fd", "fd=" + std::to_string(fd) + " inode=" + std::to_string(st.st_ino) + " family=" +
                      (family == AF_INET    ? "ipv4"
                       : family == AF_INET6 ? "ipv6"
                                            : "other") +
                      " port=" + std::to_string(LocalPort(fd)) +
                      " listening=" + std::to_string(IntOption(fd, SOL_SOCKET, SO_ACCEPTCONN)) +
                      " reuseaddr=" + std::to_string(IntOption(fd, SOL_SOCKET, SO_REUSEADDR)) +
                      " v6only=" + std::to_string(IntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY)) +
                      " cloexec=" + std::to_string((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0));
    }
  }

  static uint16_t LocalPort(int fd) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
      return 0;
    }
    return ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }

  // A listening socket on 127.0.0.1:0, kept open until the helper ends.
  int NewSocket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0) {
      Print("error", "what=socket errno=" + std::to_string(errno));
      std::exit(2);
    }
    struct stat st {};
    ::fstat(fd, &st);
    Print("socket", "n=" + std::to_string(sockets_.size()) + " inode=" + std::to_string(st.st_ino) +
                        " port=" + std::to_string(LocalPort(fd)));
    sockets_.push_back(fd);
    return fd;
  }

  static std::string Decode(const std::string& text) {
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '|') {
        bytes.push_back('\n');
      } else if (text[i] == '%' && i + 2 < text.size()) {
        bytes.push_back(static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16)));
        i += 2;
      } else {
        bytes.push_back(text[i]);
      }
    }
    return bytes;
  }

  void Notify(const std::string& text, const std::vector<int>& fds) const {
    const char* path = std::getenv("NOTIFY_SOCKET");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path == nullptr || std::strlen(path) >= sizeof address.sun_path) {
      Print("error", "what=NOTIFY_SOCKET");
      std::exit(2);
    }
    std::memcpy(address.sun_path, path, std::strlen(path) + 1);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    iovec data{const_cast<char*>(text.data()), text.size()};
    msghdr message{};
    message.msg_name = &address;
    message.msg_namelen = sizeof address;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    if (!fds.empty()) {
      message.msg_control = control.data();
      message.msg_controllen = control.size();
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    if (fd < 0 || ::sendmsg(fd, &message, 0) < 0) {
      Print("error", "what=sendmsg errno=" + std::to_string(errno));
      std::exit(2);
    }
    ::close(fd);
  }

  // Waits (bounded) for `signal`, which main() blocked before anything could
  // send it.
  static bool AwaitSignal(int signal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    const timespec bound{20, 0};
    return ::sigtimedwait(&set, nullptr, &bound) == signal;
  }

  // What the first connection waiting on descriptor 3 sends before it closes.
  std::string Accept() const {
    pollfd p{3, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) {
      return "(none)";
    }
    const int connection = ::accept4(3, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      return "(none)";
    }
    std::string text;
    for (;;) {
      pollfd q{connection, POLLIN, 0};
      char buffer[256];
      const ssize_t n = ::poll(&q, 1, 20000) == 1 ? ::read(connection, buffer, sizeof buffer) : -1;
      if (n <= 0) {
        break;
      }
      text.append(buffer, static_cast<size_t>(n));
    }
    ::close(connection);
    return text;
  }

  int generation_;
  std::vector<int> sockets_;
};

int RunFdHelper(int argc, char** argv) {
  sigset_t awaited;
  sigemptyset(&awaited);
  sigaddset(&awaited, SIGTERM);
  sigaddset(&awaited, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &awaited, nullptr);
  const int log = ::open("generations", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  struct stat st {};
  if (log < 0 || ::write(log, "x", 1) != 1 || ::fstat(log, &st) != 0 || argc < 3) {
    return 2;
  }
  ::close(log);
  const int generation = static_cast<int>(st.st_size) - 1;
  const int plans = argc - 2;
  return TFdHelper(generation).Run(argv[2 + std::min(generation, plans - 1)]);
}

std::string Self() {
  return ToUtf8(GetModuleFileName());
}

// The supervisor: "supervise" in the build folder above this program.
std::string SupervisorPath() {
  std::string dir = Self();
  while (!dir.empty()) {
    dir = dir.substr(0, dir.find_last_of('/'));
    const std::string candidate = dir + "/supervise";
    if (::access((dir + "/CMakeCache.txt").c_str(), F_OK) == 0 &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

using testing::RunCommand;
using Outcome = testing::TOutcome;

class SupervisedServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    supervisor_ = SupervisorPath();
    if (supervisor_.empty()) {
      GTEST_SKIP() << "the supervisor is not built next to this test";
    }
  }

  Outcome Supervise(const std::string& script) {
    return RunCommand("'" + supervisor_ + "' -t 20000 -C '" + folder_.Path() + "' -s '" + script +
                      "' -- '" + Self() + "' --demo-service 2>&1 < /dev/null");
  }

  static std::vector<std::string> Reports(const Outcome& outcome) {
    return testing::Reports(outcome.lines);
  }

  std::string supervisor_;
  testing::TTempFolder folder_;
};

TEST_F(SupervisedServiceTest, WholeLifeUnderTheSupervisor) {
  const Outcome outcome = Supervise(
      "wait running; pause; wait paused; continue; wait running; interrogate; wait running; "
      "custom 130; interrogate; wait running; stop; wait stopped");
  EXPECT_EQ(0, outcome.exitCode);
  EXPECT_EQ((std::vector<std::string>{"start pending/1/0", "start pending/2/0", "running/0/7",
                                      "pause pending/0/7", "paused/0/7", "continue pending/0/7",
                                      "running/0/7", "running/0/7", "running/0/7",
                                      "stop pending/0/7", "stopped/0/7"}),
            Reports(outcome));
  for (const std::string& line : outcome.lines) {
    if (line.rfind("notify ", 0) != 0) {
      continue;
    }
    auto f = testing::NotifyFields(line);
    EXPECT_EQ("5000", f["X_SERVICE_WAIT_HINT"]) << line;
    EXPECT_EQ("0", f["X_SERVICE_EXIT_CODE"]) << line;
    const bool pending = f["STATUS"].find("pending") != std::string::npos;
    EXPECT_EQ(pending ? "5000000" : "", f["EXTEND_TIMEOUT_USEC"]) << line;
    EXPECT_EQ(f["STATUS"] == "running" ? "1" : "", f["READY"]) << line;
    EXPECT_EQ(f["STATUS"] == "stop pending" ? "1" : "", f["STOPPING"]) << line;
  }
  EXPECT_EQ("supervise: exited with code 0", outcome.lines.back());
}

TEST_F(SupervisedServiceTest, StopWhilePausedAndShutdown) {
  const struct {
    std::string script;
    std::vector<std::string> tail;
  } cases[] = {
      {"wait running; pause; wait paused; stop; wait stopped",
       {"paused/0/7", "stop pending/0/7", "stopped/0/7"}},
      {"wait running; shutdown; wait stopped", {"running/0/7", "stop pending/0/7", "stopped/0/7"}},
  };
  for (const auto& c : cases) {
    const Outcome outcome = Supervise(c.script);
    EXPECT_EQ(0, outcome.exitCode) << c.script;
    const auto reports = Reports(outcome);
    ASSERT_GE(reports.size(), c.tail.size()) << c.script;
    EXPECT_EQ(c.tail, std::vector<std::string>(reports.end() - c.tail.size(), reports.end()))
        << c.script;
  }
}

TEST_F(SupervisedServiceTest, WaitThatIsNotMetStopsTheServiceAndFails) {
  const Outcome outcome =
      RunCommand("'" + supervisor_ + "' -t 300 -C '" + folder_.Path() + "' -s 'wait paused' -- '" +
                 Self() + "' --demo-service 2>&1 < /dev/null");
  EXPECT_EQ(124, outcome.exitCode);
  EXPECT_EQ("stopped/0/7", Reports(outcome).back()) << "the service was stopped, not killed";
}

// --- The descriptor store -----------------------------------------------------------

// A descriptor of the test's own, closed when it goes.
class TOwnedFd {
 public:
  explicit TOwnedFd(int fd) : fd_(fd) {}
  ~TOwnedFd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  TOwnedFd(const TOwnedFd&) = delete;
  TOwnedFd& operator=(const TOwnedFd&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// One "helper: KIND gen=N ..." line's fields, KIND under "kind".
using THelperLine = std::map<std::string, std::string>;

std::vector<THelperLine> HelperLines(const Outcome& outcome, const std::string& kind, int gen) {
  std::vector<THelperLine> found;
  const std::string prefix = "helper: " + kind + " ";
  for (const std::string& line : outcome.lines) {
    if (line.rfind(prefix, 0) != 0) {
      continue;
    }
    THelperLine fields{{"kind", kind}};
    size_t at = prefix.size();
    while (at < line.size()) {
      size_t end = line.find(' ', at);
      if (end == std::string::npos) {
        end = line.size();
      }
      const std::string field = line.substr(at, end - at);
      const size_t eq = field.find('=');
      fields[field.substr(0, eq)] = eq == std::string::npos ? "" : field.substr(eq + 1);
      at = end + 1;
    }
    if (fields["gen"] == std::to_string(gen)) {
      found.push_back(fields);
    }
  }
  return found;
}

// The pids of the "supervise: started ... as pid N in DIR" lines, in order.
std::vector<std::string> StartedPids(const std::vector<std::string>& lines) {
  std::vector<std::string> pids;
  for (const std::string& line : lines) {
    const size_t at = line.find(" as pid ");
    if (line.rfind("supervise: started ", 0) == 0 && at != std::string::npos) {
      pids.push_back(line.substr(at + 8, line.find(' ', at + 8) - at - 8));
    }
  }
  return pids;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& wanted) {
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

std::string Transcript(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line + "\n";
  }
  return text;
}

// The "fd" lines of program `gen` about descriptors 3 to 3 + count - 1.
std::vector<THelperLine> HandedFdLines(const Outcome& outcome, int gen, size_t count) {
  std::vector<THelperLine> handed;
  for (THelperLine& line : HelperLines(outcome, "fd", gen)) {
    const int fd = std::atoi(line["fd"].c_str());
    if (fd >= 3 && fd < 3 + static_cast<int>(count)) {
      handed.push_back(line);
    }
  }
  return handed;
}

// This process's descriptors from 3 up that a program it starts inherits.
std::vector<int> InheritedDescriptors() {
  std::vector<int> fds;
  for (const std::string& entry :
       testing::ProcEntries("/proc/self/fd").value_or(std::vector<std::string>{})) {
    const int fd = std::atoi(entry.c_str());
    const int flags = ::fcntl(fd, F_GETFD);
    if (fd >= 3 && flags >= 0 && (flags & FD_CLOEXEC) == 0) {
      fds.push_back(fd);
    }
  }
  return fds;
}

class SupervisorStoreTest : public SupervisedServiceTest {
 protected:
  // Runs the supervisor with `options` and `script` over the descriptor
  // helper with `plans`, in a fresh folder (the helper counts its starts
  // there).
  Outcome SuperviseHelper(const std::string& options, const std::string& script,
                          const std::vector<std::string>& plans) {
    cases_.emplace_back();
    // Variables the supervisor inherits must not reach the program: it sets
    // or removes all three itself.
    std::string command = "env LISTEN_FDS=1 LISTEN_PID=1 LISTEN_FDNAMES=stale '" + supervisor_ +
                          "' -t 20000 " + options + " -C '" + cases_.back().Path() + "' -s '" +
                          script + "' -- '" + Self() + "' --fd-helper";
    for (const std::string& plan : plans) {
      command += " " + testing::ShellQuote(plan);
    }
    return RunCommand(command + " 2>&1 < /dev/null");
  }

  // Expects the program of generation `gen` to have been handed exactly the
  // descriptors `inodes` as `names`, at 3, 4 ..., with LISTEN_PID its own pid
  // (the one the supervisor reported), and no other descriptor.
  static void ExpectHanded(const Outcome& outcome, int gen, const std::string& names,
                           const std::vector<std::string>& inodes) {
    SCOPED_TRACE("program " + std::to_string(gen));
    const auto reports = HelperLines(outcome, "report", gen);
    ASSERT_EQ(1u, reports.size()) << Transcript(outcome.lines);
    THelperLine report = reports[0];
    const std::vector<std::string> pids = StartedPids(outcome.lines);
    ASSERT_GT(pids.size(), static_cast<size_t>(gen));
    EXPECT_EQ(pids[gen], report["pid"]);
    // Descriptors this test was started with pass through the supervisor as
    // through any program; nothing of the supervisor's own may join them.
    std::vector<int> expected = InheritedDescriptors();
    for (size_t i = 0; i < inodes.size(); ++i) {
      expected.push_back(3 + static_cast<int>(i));
    }
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    std::string open;
    for (int fd : expected) {
      open += (open.empty() ? "" : ",") + std::to_string(fd);
    }
    EXPECT_EQ(open.empty() ? "-" : open, report["open"])
        << "only the stored descriptors reach the program";
    if (inodes.empty()) {
      EXPECT_EQ("(unset)", report["LISTEN_FDS"]);
      EXPECT_EQ("(unset)", report["LISTEN_PID"]);
      EXPECT_EQ("(unset)", report["LISTEN_FDNAMES"]);
      return;
    }
    EXPECT_EQ(std::to_string(inodes.size()), report["LISTEN_FDS"]);
    EXPECT_EQ(report["pid"], report["LISTEN_PID"]);
    EXPECT_EQ(names, report["LISTEN_FDNAMES"]);
    const auto fds = HandedFdLines(outcome, gen, inodes.size());
    ASSERT_EQ(inodes.size(), fds.size());
    for (size_t i = 0; i < fds.size(); ++i) {
      THelperLine fd = fds[i];
      EXPECT_EQ(inodes[i], fd["inode"]) << "fd " << fd["fd"];
      EXPECT_EQ("0", fd["cloexec"]) << "fd " << fd["fd"];
    }
  }

  std::deque<testing::TTempFolder> cases_;
};

TEST_F(SupervisorStoreTest, StoredSocketReachesEveryLaterProgramUntouched) {
  const struct {
    const char* name;
    std::string options;
    std::string script;
    std::vector<std::string> plans;
    int programs;
    std::string betweenThem;  // how the first program's end is reported
  } cases[] = {
      {"restart twice",
       "",
       "wait running; restart; wait running; restart; wait running; stop",
       {"report; store web; running; wait-term", "report; running; wait-term"},
       3,
       "supervise: exited with code 0"},
      {"stored on the way out",
       "",
       "wait running; restart; wait running; stop",
       {"report; running; await-term; store web; exit 0", "report; running; wait-term"},
       2,
       "supervise: exited with code 0"},
      {"exit code 3 with -r",
       "-r 1",
       "wait running; wait running; stop",
       {"report; store web; running; exit 3", "report; running; wait-term"},
       2,
       "supervise: exited with code 3"},
      {"SIGKILL with -r",
       "-r 1",
       "wait running; kill; wait running; stop",
       {"report; store web; running; wait-term", "report; running; wait-term"},
       2,
       "supervise: killed by SIGKILL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = SuperviseHelper(c.options, c.script, c.plans);
    EXPECT_EQ(0, outcome.exitCode) << Transcript(outcome.lines);
    EXPECT_EQ("supervise: exited with code 0", outcome.lines.back());
    EXPECT_TRUE(HasLine(outcome.lines, "supervise: stored web (1 in the store)"));
    EXPECT_TRUE(HasLine(outcome.lines, c.betweenThem)) << Transcript(outcome.lines);
    EXPECT_EQ(c.options.empty() ? 0 : 1, std::count(outcome.lines.begin(), outcome.lines.end(),
                                                    "supervise: restarting in 1 ms"));
    ASSERT_EQ(static_cast<size_t>(c.programs), StartedPids(outcome.lines).size())
        << Transcript(outcome.lines);
    ExpectHanded(outcome, 0, "", {});
    const auto sockets = HelperLines(outcome, "socket", 0);
    ASSERT_EQ(1u, sockets.size());
    THelperLine socket = sockets[0];
    for (int gen = 1; gen < c.programs; ++gen) {
      ExpectHanded(outcome, gen, "web", {socket["inode"]});
      auto fd = HandedFdLines(outcome, gen, 1).at(0);
      EXPECT_EQ("1", fd["listening"]);
      EXPECT_EQ(socket["port"], fd["port"]);
    }
  }
}

TEST_F(SupervisorStoreTest, WhatTheStoreKeeps) {
  const std::string longName(255, 'n');
  const struct {
    const char* name;
    std::string options;
    std::string plan;
    std::string names;         // LISTEN_FDNAMES of the next program
    std::vector<size_t> kept;  // which of the first program's sockets it gets
    std::string said;          // a line of the supervisor's
  } cases[] = {
      {"in the order stored",
       "",
       "store c; store a; store b",
       "c:a:b",
       {0, 1, 2},
       "supervise: stored b (3 in the store)"},
      {"several in one message",
       "",
       "store a; again",
       "a",
       {0},
       "supervise: again is stored already as a, closed the copy (1 in the store)"},
      {"removed by name, all of it",
       "",
       "store a; store b; store a; store c; remove a",
       "b:c",
       {1, 3},
       "supervise: removed a, 2 descriptors (2 in the store)"},
      // The supervisor holds these at 5, 6, 7, 8, then e at 5 again: handed in
      // order, e's copy must be moved before d's lands on 5.
      {"a source where another lands",
       "",
       "store a; store b; store c; store d; remove a; store e",
       "b:c:d:e",
       {1, 2, 3, 4},
       "supervise: stored e (4 in the store)"},
      {"removing what is not there",
       "",
       "store a; remove b",
       "a",
       {0},
       "supervise: nothing stored as b to remove (1 in the store)"},
      {"remove wins over store",
       "",
       "store a; send FDSTORE=1|FDSTOREREMOVE=1|FDNAME=a",
       "",
       {},
       "supervise: closed 1 descriptor sent with FDSTOREREMOVE=1"},
      {"without FDSTORE=1",
       "",
       "send FDNAME=a",
       "",
       {},
       "supervise: closed 1 descriptor sent without FDSTORE=1"},
      {"the default name",
       "",
       "store-unnamed",
       "stored",
       {0},
       "supervise: stored stored (1 in the store)"},
      {"the longest name",
       "",
       "store " + longName,
       longName,
       {0},
       "supervise: stored " + longName + " (1 in the store)"},
      {"a name too long",
       "",
       "send FDSTORE=1|FDNAME=" + longName + "n",
       "",
       {},
       "supervise: invalid FDNAME=" + longName + "n, closed 1 descriptor"},
      {"a name with ':'",
       "",
       "send FDSTORE=1|FDNAME=a:b",
       "",
       {},
       "supervise: invalid FDNAME=a:b, closed 1 descriptor"},
      {"a name with a control byte",
       "",
       "send FDSTORE=1|FDNAME=a%01",
       "",
       {},
       "supervise: invalid FDNAME=a?, closed 1 descriptor"},
      {"a name with DEL",
       "",
       "send FDSTORE=1|FDNAME=a%7f",
       "",
       {},
       "supervise: invalid FDNAME=a?, closed 1 descriptor"},
      {"-F 2 closes what is past it",
       "-F 2",
       "store a; store b; store c",
       "a:b",
       {0, 1},
       "supervise: store full, closed c (at most 2)"},
      {"-F 0 keeps nothing",
       "-F 0",
       "store a",
       "",
       {},
       "supervise: store full, closed a (at most 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome =
        SuperviseHelper(c.options, "wait running; restart; wait running; stop",
                        {c.plan + "; running; wait-term", "report; running; wait-term"});
    EXPECT_EQ(0, outcome.exitCode) << Transcript(outcome.lines);
    EXPECT_TRUE(HasLine(outcome.lines, c.said)) << Transcript(outcome.lines);
    const auto sockets = HelperLines(outcome, "socket", 0);
    std::vector<std::string> inodes;
    for (size_t k : c.kept) {
      ASSERT_LT(k, sockets.size());
      inodes.push_back(sockets[k].at("inode"));
    }
    ExpectHanded(outcome, 1, c.names, inodes);
  }
}

TEST_F(SupervisorStoreTest, DescriptorsItDoesNotKeepAreClosed) {
  // The helper counts the supervisor's descriptors once it has stored one, and
  // again after sending every kind the supervisor must not keep; the
  // supervisor's signal tells it each time that all before has been read.
  const Outcome outcome = SuperviseHelper(
      "-F 1",
      "wait running; signal USR1; wait running; signal USR1; wait running; restart; "
      "wait running; stop",
      {"store a; running; await-usr1; parent-fds; again; send STATUS=x; "
       "send FDSTOREREMOVE=1|FDNAME=zz; send FDSTORE=1|FDNAME=bad:name; store b; running; "
       "await-usr1; parent-fds; running; wait-term",
       "report; running; wait-term"});
  EXPECT_EQ(0, outcome.exitCode) << Transcript(outcome.lines);
  const auto counts = HelperLines(outcome, "parent-fds", 0);
  ASSERT_EQ(2u, counts.size()) << Transcript(outcome.lines);
  EXPECT_NE("-1", counts[0].at("count"));
  EXPECT_EQ(counts[0].at("count"), counts[1].at("count")) << Transcript(outcome.lines);
  ExpectHanded(outcome, 1, "a", {HelperLines(outcome, "socket", 0).at(0).at("inode")});
}

TEST_F(SupervisorStoreTest, ListenOptionHandsBothFamiliesToTheFirstProgram) {
  const Outcome outcome = SuperviseHelper("-l 0", "wait running; restart; wait running; stop",
                                          {"report; running; wait-term"});
  EXPECT_EQ(0, outcome.exitCode) << Transcript(outcome.lines);
  std::string port;
  for (const std::string& line : outcome.lines) {
    const std::string prefix = "supervise: listening on 0.0.0.0:";
    if (line.rfind(prefix, 0) == 0) {
      port = line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size());
    }
  }
  ASSERT_FALSE(port.empty()) << Transcript(outcome.lines);
  const bool ipv6 = TOwnedFd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)).Get() >= 0;
  const std::vector<std::string> families =
      ipv6 ? std::vector<std::string>{"ipv4", "ipv6"} : std::vector<std::string>{"ipv4"};
  std::string names;
  for (const std::string& family : families) {
    names += (names.empty() ? "" : ":") + family + "-" + port;
  }
  for (int gen : {0, 1}) {
    SCOPED_TRACE("program " + std::to_string(gen));
    const auto fds = HandedFdLines(outcome, gen, families.size());
    ASSERT_EQ(families.size(), fds.size()) << Transcript(outcome.lines);
    std::vector<std::string> inodes;
    for (size_t i = 0; i < fds.size(); ++i) {
      THelperLine fd = fds[i];
      EXPECT_EQ(families[i], fd["family"]);
      EXPECT_EQ(port, fd["port"]);
      EXPECT_EQ("1", fd["listening"]);
      EXPECT_EQ("1", fd["reuseaddr"]);
      if (families[i] == "ipv6") {
        EXPECT_EQ("1", fd["v6only"]);
      }
      inodes.push_back(fd["inode"]);
    }
    ExpectHanded(outcome, gen, names, inodes);
  }
}

TEST_F(SupervisorStoreTest, ListenOptionThatCannotListenStartsNothing) {
  // A listener on the loopback address holds the port against 0.0.0.0.
  const TOwnedFd holderFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int holder = holderFd.Get();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(0, ::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, ::listen(holder, 1));
  ASSERT_EQ(0, ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length));
  const std::string port = std::to_string(ntohs(address.sin_port));
  const struct {
    std::string options;
    std::string said;
  } cases[] = {
      {"-l " + port, "supervise: cannot listen on 0.0.0.0:" + port + ": Address already in use"},
      {"-F 0 -l 0", "supervise: -l needs the descriptor store, which -F 0 turns off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const Outcome outcome = SuperviseHelper(c.options, "wait running; stop", {"running"});
    EXPECT_EQ(125, outcome.exitCode);
    EXPECT_EQ(std::vector<std::string>{c.said}, outcome.lines);
  }
}

// The supervisor with -i, read line by line while it runs, for a test that
// must act between two of its steps.
class TLiveSupervisor {
 public:
  // Starts `supervisor arguments...` with stderr merged into stdout.
  TLiveSupervisor(const std::string& supervisor, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{supervisor, "-i"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (std::string& argument : argv) {
      pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // A test that dies takes the supervisor with it, which stops its program.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      ::execv(pointers[0], pointers.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }

  // A supervisor still running is asked to stop and waited for.
  ~TLiveSupervisor() {
    if (pid_ > 0 && !exitCode_) {
      ::kill(pid_, SIGTERM);
      Finish();
    }
    for (int fd : {in_, out_}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  TLiveSupervisor(const TLiveSupervisor&) = delete;
  TLiveSupervisor& operator=(const TLiveSupervisor&) = delete;

  // Reads until a line (past those already returned) starts with `prefix`;
  // that line, or nothing when the output ends or `bound` passes first.
  std::optional<std::string> WaitForLine(const std::string& prefix,
                                         std::chrono::milliseconds bound = kBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      while (cursor_ < lines_.size()) {
        const std::string& line = lines_[cursor_++];
        if (line.rfind(prefix, 0) == 0) {
          return line;
        }
      }
      if (!ReadSome(deadline)) {
        return std::nullopt;
      }
    }
  }

  void Step(const std::string& step) {
    const std::string line = step + "\n";
    (void)!::write(in_, line.data(), line.size());
  }

  // Ends the script and reads to the end of the output (bounded), then reaps
  // the supervisor; its exit code, or -1.
  int Finish() {
    if (exitCode_) {
      return *exitCode_;
    }
    if (in_ >= 0) {
      ::close(in_);
      in_ = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (ReadSome(deadline)) {
    }
    if (out_ >= 0) {
      // Still running past the bound.
      ::kill(pid_, SIGKILL);
    }
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) {
      exitCode_ = -1;
    } else {
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return *exitCode_;
  }

  std::string Transcript() const { return hopgate::Transcript(lines_); }

 private:
  static constexpr std::chrono::milliseconds kBound{20000};

  // Reads what comes before `deadline`; false at the end of the output or
  // past the deadline.
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    if (out_ < 0) {
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd p{out_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) {
      return false;
    }
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      return false;
    }
    partial_.append(buffer, static_cast<size_t>(n));
    size_t newline;
    while ((newline = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, newline));
      partial_.erase(0, newline + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
  size_t cursor_ = 0;
  std::optional<int> exitCode_;
};

TEST_F(SupervisorStoreTest, ConnectionMadeWhileNoProgramRunsIsAcceptedByTheNext) {
  // The restart delay is long: the test itself starts the next program once
  // it has connected, so nothing depends on how fast it is.
  TLiveSupervisor live(
      supervisor_, {"-t", "20000", "-r", "60000", "-C", folder_.Path(), "--", Self(), "--fd-helper",
                    "store web; running; exit 3", "accept; running; wait-term"});
  const auto socket = live.WaitForLine("helper: socket gen=0 ");
  ASSERT_TRUE(socket) << live.Transcript();
  ASSERT_TRUE(live.WaitForLine("supervise: restarting in 60000 ms")) << live.Transcript();
  const std::string port = socket->substr(socket->find(" port=") + 6);

  TOwnedFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::connect(client.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address))
      << "nothing holds the port while no program runs: " << std::strerror(errno);
  ASSERT_EQ(5, ::send(client.Get(), "hello", 5, MSG_NOSIGNAL));
  ::shutdown(client.Get(), SHUT_WR);

  live.Step("restart");
  const auto accepted = live.WaitForLine("helper: accepted gen=1 ");
  ASSERT_TRUE(accepted) << live.Transcript();
  EXPECT_EQ("helper: accepted gen=1 text=hello", *accepted);
  live.Step("wait running");
  live.Step("stop");
  EXPECT_EQ(0, live.Finish()) << live.Transcript();
}

TEST(DemoServiceTest, WithoutAServiceManagerItEndsAtOnceWithCode0AndNoOutput) {
  const std::string command =
      "env -u NOTIFY_SOCKET '" + Self() + "' --demo-service 2>&1 < /dev/null";
  const Outcome outcome = RunCommand(command);
  EXPECT_EQ(0, outcome.exitCode);
  EXPECT_TRUE(outcome.lines.empty()) << outcome.lines.front();
}

}  // namespace
}  // namespace hopgate

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--demo-service") {
    return hopgate::RunDemoService(argc, argv);
  }
  if (argc >= 2 && std::string(argv[1]) == "--fd-helper") {
    return hopgate::RunFdHelper(argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
