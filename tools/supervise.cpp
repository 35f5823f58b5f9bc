// supervise: plays the service manager for a Type=notify service, for trying
// the service out and for end-to-end tests.
//
//   supervise [-C DIR] [-s SCRIPT] [-i] [-t MS] [-r MS] [-F N] [-l PORT] [--]
//             PROGRAM [ARGUMENT...]
//
// It makes a notification socket in a fresh temporary folder, starts PROGRAM
// in DIR with NOTIFY_SOCKET pointing there, and prints one line per status
// report as it arrives:
//
//   notify STATUS="start pending" X_SERVICE_STATE=2 X_SERVICE_CHECKPOINT=1 ...
//
// (fields in the order received; a value is quoted when it holds a blank, a
// quote or a backslash, which are escaped with a backslash). Its own lines
// start with "supervise: ". Ctrl-C and SIGTERM are passed on as SIGTERM (stop);
// SIGUSR1, SIGUSR2 and SIGHUP are passed on as they are (pause, continue,
// interrogate). The program runs in a process group of its own.
//
// Controls travel as signals, and the kernel hands over pending signals lowest
// number first: two controls sent back to back may arrive in either order. A
// script that cares waits for the state one control brings before it sends
// the next.
//
// It keeps a store of descriptors for the program, as the service manager
// does. A datagram holding FDSTORE=1 (and FDNAME=NAME, "stored" when absent:
// up to 255 bytes of printable ASCII without ':', or the descriptors are
// refused) with descriptors attached puts a copy of each in the store, once
// per open file, up to -F N of them (default 8; 0 turns the store off);
// FDSTOREREMOVE=1 with FDNAME=NAME closes every one of that name. Descriptors
// it does not keep are closed. Every program it starts gets the store at
// descriptors 3, 4, ... in the order stored, with LISTEN_FDS, LISTEN_PID (the
// program's own pid) and LISTEN_FDNAMES (the names joined by ':') set; the
// store stays with the supervisor until it ends. With -l PORT it first
// listens on 0.0.0.0:PORT and, where IPv6 exists, [::]:PORT and stores those
// sockets as "ipv4-PORT" and "ipv6-PORT" (PORT 0: one free port for both), so
// the first program starts with them as after a restart; a port it cannot
// bind ends it with 125 before anything starts.
//
// A script drives a whole life without a person. Steps, separated by ";" in
// -s and one per line on standard input with -i, run in order:
//   wait STATE        until a report in STATE ("running", "stop pending", ... or
//                     1-7) arrives; reports are taken in order, across restarts,
//                     so a report that came before the step still counts, but
//                     none counts twice
//   stop | pause | continue | interrogate | shutdown | custom N (128 and up)
//                     sends the control's signal
//   restart           stops the program (SIGTERM, SIGKILL once -t MS has passed)
//                     and starts it again at once with the store
//   kill              sends SIGKILL
//   signal NAME       sends any signal (TERM, USR1, RTMIN+2, 15 ...)
//   sleep MS          waits that long
// With -r MS a program that ends by a signal or with a non-zero exit code,
// when no stop was asked for, is started again MS milliseconds later.
// Otherwise the supervisor ends with the program (and so after a clean exit,
// code 0, always).
//
// A wait that is not met within -t MS (default 60000) stops the program
// (SIGTERM, then SIGKILL after 10 s) and the supervisor exits with 124.
// Otherwise it exits with the last program's exit code, or 128 + the signal
// that ended it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void Say(const std::string& line) {
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void Fail(const std::string& what) {
  Say("supervise: " + what);
}

// What the supervisor did, as opposed to what went wrong; the same line.
void Note(const std::string& what) {
  Say("supervise: " + what);
}

std::string Trim(const std::string& text) {
  const size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) {
    return "";
  }
  const size_t e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

// A whole non-negative decimal number, or nothing.
std::optional<long> ParseCount(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != 0 || value < 0) {
    return std::nullopt;
  }
  return value;
}

// Owns one descriptor: closed when the object goes.
class TFd {
 public:
  TFd() = default;
  explicit TFd(int fd) : fd_(fd) {}
  ~TFd() { Reset(); }
  TFd(TFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TFd& operator=(TFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

const char* const kStateNames[] = {"",        "stopped",          "start pending", "stop pending",
                                   "running", "continue pending", "pause pending", "paused"};

// 1-7, or 0 for a text that names no state.
int ParseState(const std::string& text) {
  for (int state = 1; state <= 7; ++state) {
    if (text == kStateNames[state] || text == std::to_string(state)) {
      return state;
    }
  }
  return 0;
}

// A signal by name ("TERM", "SIGTERM", "RTMIN+2") or number; 0 when unknown.
int ParseSignal(std::string name) {
  if (name.rfind("SIG", 0) == 0) {
    name = name.substr(3);
  }
  struct Named {
    const char* name;
    int signal;
  };
  static const Named kNames[] = {{"TERM", SIGTERM}, {"INT", SIGINT},   {"USR1", SIGUSR1},
                                 {"USR2", SIGUSR2}, {"HUP", SIGHUP},   {"PWR", SIGPWR},
                                 {"KILL", SIGKILL}, {"QUIT", SIGQUIT}, {"PIPE", SIGPIPE}};
  for (const Named& n : kNames) {
    if (name == n.name) {
      return n.signal;
    }
  }
  if (name.rfind("RTMIN", 0) == 0) {
    const int offset = name.size() > 6 && name[5] == '+' ? std::atoi(name.c_str() + 6) : 0;
    return SIGRTMIN + offset <= SIGRTMAX ? SIGRTMIN + offset : 0;
  }
  const int number = std::atoi(name.c_str());
  return number > 0 && number < NSIG ? number : 0;
}

std::string SignalName(int signal) {
  if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
    return "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
  }
  const char* abbrev = sigabbrev_np(signal);
  return abbrev != nullptr ? std::string("SIG") + abbrev : std::to_string(signal);
}

// The lines of a datagram, empty ones left out.
std::vector<std::string> Fields(const std::string& datagram) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (start < datagram.size()) {
    size_t end = datagram.find('\n', start);
    if (end == std::string::npos) {
      end = datagram.size();
    }
    if (end > start) {
      fields.push_back(datagram.substr(start, end - start));
    }
    start = end + 1;
  }
  return fields;
}

// One report as one line of KEY=VALUE fields.
std::string ReportLine(const std::string& datagram) {
  std::string line = "notify";
  for (const std::string& field : Fields(datagram)) {
    const size_t eq = field.find('=');
    const std::string key = field.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : field.substr(eq + 1);
    line += " " + key + "=";
    if (value.find_first_of(" \"\\\t") == std::string::npos) {
      line += value;
    } else {
      line += "\"";
      for (char c : value) {
        if (c == '"' || c == '\\') {
          line.push_back('\\');
        }
        line.push_back(c);
      }
      line += "\"";
    }
  }
  return line;
}

// The X_SERVICE_STATE of a report, or 0.
int StateOf(const std::string& datagram) {
  const std::string key = "X_SERVICE_STATE=";
  size_t at = datagram.rfind("\n" + key);
  if (at != std::string::npos) {
    ++at;
  } else if (datagram.rfind(key, 0) == 0) {
    at = 0;
  } else {
    return 0;
  }
  return std::atoi(datagram.c_str() + at + key.size());
}

// A name the program may give stored descriptors: it travels in
// LISTEN_FDNAMES, where ':' separates the names.
bool ValidStoreName(const std::string& name) {
  return name.size() <= 255 && std::all_of(name.begin(), name.end(), [](char c) {
           return c >= 0x20 && c <= 0x7e && c != ':';
         });
}

// A name as it can be printed on one line, whatever bytes it holds.
std::string Printable(const std::string& name) {
  std::string text = name;
  for (char& c : text) {
    if (c < 0x20 || c > 0x7e) {
      c = '?';
    }
  }
  return text;
}

std::string Descriptors(size_t count) {
  return std::to_string(count) + (count == 1 ? " descriptor" : " descriptors");
}

// The descriptors a received message carries (SCM_RIGHTS), now owned.
std::vector<TFd> TakeRights(msghdr& message) {
  std::vector<TFd> fds;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
      continue;
    }
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      fds.emplace_back(fd);
    }
  }
  return fds;
}

// A TCP socket listening on the any-address of `family` at `port`, with the
// options the service's own listeners set; invalid with errno set on failure.
TFd ListenOn(int family, uint16_t port) {
  TFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) {
    return fd;
  }
  sockaddr_storage storage{};
  socklen_t length;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_any;
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    length = sizeof *a;
  }
  const int one = 1;
  if (::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      (family == AF_INET6 &&
       ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) ||
      ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      // The kernel cuts the backlog to its own maximum.
      ::listen(fd.Get(), INT_MAX) != 0) {
    const int error = errno;
    fd.Reset();
    errno = error;
  }
  return fd;
}

uint16_t LocalPort(int fd) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return 0;
  }
  return ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

bool CanMakeIPv6() {
  return TFd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)).Valid();
}

// In the child between fork and exec: puts `fds` at 3, 4, ... without
// close-on-exec. A source may sit at a target's number, so every source and
// the pipe that reports failures (`report`, moved too) is first copied above
// the last target and only then duplicated down. `copies` has one slot per
// descriptor, allocated before the fork. Returns 0 or the errno.
int PlaceDescriptors(const std::vector<int>& fds, std::vector<int>& copies, int& report) {
  const int above = 3 + static_cast<int>(fds.size());
  const int moved = ::fcntl(report, F_DUPFD_CLOEXEC, above);
  if (moved < 0) {
    return errno;
  }
  report = moved;
  for (size_t i = 0; i < fds.size(); ++i) {
    copies[i] = ::fcntl(fds[i], F_DUPFD_CLOEXEC, above);
    if (copies[i] < 0) {
      return errno;
    }
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    // dup2 leaves close-on-exec clear on the new descriptor.
    if (::dup2(copies[i], 3 + static_cast<int>(i)) < 0) {
      return errno;
    }
    ::close(copies[i]);
  }
  return 0;
}

struct Options {
  std::string dir = ".";
  std::deque<std::string> steps;
  bool readStdin = false;
  long waitBoundMs = 60000;
  std::optional<long> restartMs;
  size_t storeMax = 8;
  std::optional<uint16_t> listenPort;
  std::vector<char*> command;
};

void Usage() {
  std::fprintf(stderr,
               "usage: supervise [-C DIR] [-s SCRIPT] [-i] [-t MS] [-r MS] [-F N] [-l PORT] [--]\n"
               "                 PROGRAM [ARGUMENT...]\n");
}

void AddSteps(Options& options, const std::string& script) {
  size_t start = 0;
  while (start <= script.size()) {
    size_t end = script.find(';', start);
    if (end == std::string::npos) {
      end = script.size();
    }
    const std::string step = Trim(script.substr(start, end - start));
    if (!step.empty()) {
      options.steps.push_back(step);
    }
    start = end + 1;
  }
}

std::optional<Options> ParseArguments(int argc, char** argv) {
  Options options;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.empty() || arg[0] != '-') {
      break;
    }
    const bool hasValue =
        arg == "-C" || arg == "-s" || arg == "-t" || arg == "-r" || arg == "-F" || arg == "-l";
    if (hasValue && i + 1 >= argc) {
      return std::nullopt;
    }
    if (arg == "-C") {
      options.dir = argv[++i];
    } else if (arg == "-s") {
      AddSteps(options, argv[++i]);
    } else if (arg == "-t") {
      options.waitBoundMs = std::atol(argv[++i]);
    } else if (arg == "-i") {
      options.readStdin = true;
    } else if (arg == "-r" || arg == "-F" || arg == "-l") {
      const std::optional<long> value = ParseCount(argv[++i]);
      if (!value || (arg == "-l" && *value > 65535) || (arg == "-r" && *value > INT_MAX)) {
        return std::nullopt;
      }
      if (arg == "-r") {
        options.restartMs = *value;
      } else if (arg == "-F") {
        options.storeMax = static_cast<size_t>(*value);
      } else {
        options.listenPort = static_cast<uint16_t>(*value);
      }
    } else {
      return std::nullopt;
    }
  }
  if (i >= argc) {
    return std::nullopt;
  }
  for (; i < argc; ++i) {
    options.command.push_back(argv[i]);
  }
  options.command.push_back(nullptr);
  return options;
}

class Supervisor {
 public:
  explicit Supervisor(Options options) : options_(std::move(options)) {}
  int Run();

 private:
  // A descriptor the supervisor keeps for the program, and which open file
  // it is, so that the same one is kept once.
  struct Stored {
    TFd fd;
    std::string name;
    dev_t device;
    ino_t inode;
  };

  bool MakeSocket();
  bool OpenListeners();
  bool StartChild();
  void ChildEnded(int status);
  void ReadReports();
  // Acts on the descriptor fields of one datagram; what is not stored is
  // closed when `fds` goes.
  void TakeDescriptors(const std::string& datagram, std::vector<TFd> fds);
  void Store(TFd fd, const std::string& name);
  void RemoveStored(const std::string& name);
  void ReadSignals();
  void ReadStdin();
  // Runs the script as far as it can go now.
  void Advance();
  void Send(int signal, const std::string& why);
  // Stops the program for good (with `signal`), or ends the supervisor when
  // none runs.
  void RequestStop(int signal, const std::string& why);
  void Restart();
  void SayExit(int status);
  void Cleanup();

  Options options_;
  sigset_t originalMask_{};
  std::string folder_;
  std::string socketPath_;
  TFd socket_;
  TFd signals_;
  std::vector<Stored> store_;  // in the order stored
  pid_t child_ = -1;           // -1 while none runs
  std::optional<int> lastStatus_;
  bool exitSaid_ = false;  // the last program's end has been printed
  bool startFailed_ = false;
  bool cannotStart_ = false;
  bool stopRequested_ = false;
  bool restartRequested_ = false;
  bool finished_ = false;
  std::optional<Clock::time_point> restartAt_;
  std::vector<int> states_;  // of every report, in arrival order
  size_t stateCursor_ = 0;
  std::string stdinBuffer_;
  bool stdinOpen_ = false;
  // The deadline of the step in progress (a sleep or a wait), if any.
  std::optional<Clock::time_point> deadline_;
  bool timedOut_ = false;
  std::optional<Clock::time_point> killAt_;
};

bool Supervisor::MakeSocket() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/supervise.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    Fail(std::string("cannot make a temporary folder: ") + std::strerror(errno));
    return false;
  }
  folder_ = pattern;
  socketPath_ = folder_ + "/notify";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath_.size() >= sizeof address.sun_path) {
    Fail("the temporary folder's path is too long for a socket");
    return false;
  }
  std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  socket_ = TFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket_.Valid() ||
      ::bind(socket_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    Fail(std::string("cannot make the notification socket: ") + std::strerror(errno));
    return false;
  }
  return true;
}

bool Supervisor::OpenListeners() {
  if (!options_.listenPort) {
    return true;
  }
  const bool ipv6 = CanMakeIPv6();
  // Port 0 takes whatever port the kernel gives IPv4 for IPv6 too; another
  // program may hold that one on IPv6, so a few ports are tried.
  const int tries = *options_.listenPort == 0 && ipv6 ? 20 : 1;
  for (int attempt = 1; attempt <= tries; ++attempt) {
    TFd v4 = ListenOn(AF_INET, *options_.listenPort);
    if (!v4.Valid()) {
      Fail("cannot listen on 0.0.0.0:" + std::to_string(*options_.listenPort) + ": " +
           std::strerror(errno));
      return false;
    }
    const uint16_t port = LocalPort(v4.Get());
    TFd v6;
    if (ipv6) {
      v6 = ListenOn(AF_INET6, port);
      if (!v6.Valid()) {
        if (errno == EADDRINUSE && attempt < tries) {
          continue;
        }
        Fail("cannot listen on [::]:" + std::to_string(port) + ": " + std::strerror(errno));
        return false;
      }
    }
    const std::string number = std::to_string(port);
    Note("listening on 0.0.0.0:" + number + (ipv6 ? " and [::]:" + number : "") +
         " for the program");
    Store(std::move(v4), "ipv4-" + number);
    if (v6.Valid()) {
      Store(std::move(v6), "ipv6-" + number);
    }
    return true;
  }
  return false;
}

bool Supervisor::StartChild() {
  // What the child needs is made here: it only moves descriptors, sets the
  // environment and execs.
  std::vector<int> handed;
  std::string names;
  for (const Stored& stored : store_) {
    names += (handed.empty() ? "" : ":") + stored.name;
    handed.push_back(stored.fd.Get());
  }
  const std::string count = std::to_string(handed.size());
  std::vector<int> copies(handed.size(), -1);
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    Fail(std::string("cannot start: ") + std::strerror(errno));
    cannotStart_ = true;
    return false;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    Fail(std::string("cannot start: ") + std::strerror(errno));
    ::close(ready[0]);
    ::close(ready[1]);
    cannotStart_ = true;
    return false;
  }
  if (pid == 0) {
    ::close(ready[0]);
    // A group of its own: Ctrl-C at the terminal reaches only the supervisor,
    // which passes it on once, as a stop.
    ::setpgid(0, 0);
    ::sigprocmask(SIG_SETMASK, &originalMask_, nullptr);
    ::setenv("NOTIFY_SOCKET", socketPath_.c_str(), 1);
    int report = ready[1];
    int error = 0;
    if (!handed.empty()) {
      error = PlaceDescriptors(handed, copies, report);
      ::setenv("LISTEN_FDS", count.c_str(), 1);
      // The pid is this process's own: the program checks that the
      // descriptors are meant for it and not for a parent that passed its
      // environment on.
      ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
      ::setenv("LISTEN_FDNAMES", names.c_str(), 1);
    } else {
      ::unsetenv("LISTEN_FDS");
      ::unsetenv("LISTEN_PID");
      ::unsetenv("LISTEN_FDNAMES");
    }
    if (error == 0) {
      if (::chdir(options_.dir.c_str()) != 0) {
        error = errno;
      } else {
        ::execvp(options_.command[0], options_.command.data());
        error = errno;
      }
    }
    // The parent reports why; exec failures surface as exit code 127.
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
  }
  child_ = pid;
  exitSaid_ = false;
  ::close(ready[1]);
  int error = 0;
  const ssize_t n = ::read(ready[0], &error, sizeof error);
  ::close(ready[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    Fail("cannot run " + std::string(options_.command[0]) + " in " + options_.dir + ": " +
         std::strerror(error));
    // Starting it again would fail the same way.
    startFailed_ = true;
  } else {
    Say("supervise: started " + std::string(options_.command[0]) + " as pid " +
        std::to_string(child_) + " in " + options_.dir);
  }
  return true;
}

void Supervisor::SayExit(int status) {
  exitSaid_ = true;
  if (WIFEXITED(status)) {
    Say("supervise: exited with code " + std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    Say("supervise: killed by " + SignalName(WTERMSIG(status)));
  }
}

void Supervisor::ChildEnded(int status) {
  child_ = -1;
  lastStatus_ = status;
  killAt_.reset();
  // Its last reports and descriptors are still in the socket, and the next
  // program must find them stored.
  ReadReports();
  if (stopRequested_ || startFailed_) {
    finished_ = true;
    return;
  }
  if (restartRequested_) {
    restartRequested_ = false;
    SayExit(status);
    if (!StartChild()) {
      finished_ = true;
    }
    return;
  }
  const bool failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  if (failed && options_.restartMs) {
    SayExit(status);
    Note("restarting in " + std::to_string(*options_.restartMs) + " ms");
    restartAt_ = Clock::now() + std::chrono::milliseconds(*options_.restartMs);
    return;
  }
  finished_ = true;
}

void Supervisor::ReadReports() {
  char buffer[4096];
  // As many descriptors as one message can carry (the kernel's SCM_MAX_FD).
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 253)];
  for (;;) {
    iovec data{buffer, sizeof buffer};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // The supervisor's copies must not reach the program it starts next
    // unless they are handed on deliberately.
    const ssize_t n = ::recvmsg(socket_.Get(), &message, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      return;
    }
    std::vector<TFd> fds = TakeRights(message);
    const std::string datagram(buffer, static_cast<size_t>(n));
    Say(ReportLine(datagram));
    states_.push_back(StateOf(datagram));
    if ((message.msg_flags & MSG_CTRUNC) != 0) {
      Fail("a message carried more descriptors than one can, closed " + Descriptors(fds.size()));
      continue;
    }
    TakeDescriptors(datagram, std::move(fds));
  }
}

void Supervisor::TakeDescriptors(const std::string& datagram, std::vector<TFd> fds) {
  const std::vector<std::string> fields = Fields(datagram);
  const auto has = [&](const char* field) {
    return std::find(fields.begin(), fields.end(), field) != fields.end();
  };
  std::optional<std::string> name;
  for (const std::string& field : fields) {
    if (field.rfind("FDNAME=", 0) == 0) {
      name = field.substr(7);
      break;
    }
  }
  if (has("FDSTOREREMOVE=1")) {
    if (!name || !ValidStoreName(*name)) {
      Fail("FDSTOREREMOVE=1 without a valid FDNAME=, nothing removed");
    } else {
      RemoveStored(*name);
    }
  } else if (has("FDSTORE=1")) {
    if (name && !ValidStoreName(*name)) {
      Fail("invalid FDNAME=" + Printable(*name) + ", closed " + Descriptors(fds.size()));
      return;
    }
    for (TFd& fd : fds) {
      Store(std::move(fd), name.value_or("stored"));
    }
    return;
  }
  if (!fds.empty()) {
    Note("closed " + Descriptors(fds.size()) + " sent " +
         (has("FDSTOREREMOVE=1") ? "with FDSTOREREMOVE=1" : "without FDSTORE=1"));
  }
}

void Supervisor::Store(TFd fd, const std::string& name) {
  const std::string in = " (" + std::to_string(store_.size()) + " in the store)";
  if (store_.size() >= options_.storeMax) {
    Note("store full, closed " + name + " (at most " + std::to_string(options_.storeMax) + ")");
    return;
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    Fail("cannot tell what " + name + " is, closed it: " + std::strerror(errno));
    return;
  }
  for (const Stored& stored : store_) {
    if (stored.device == st.st_dev && stored.inode == st.st_ino) {
      Note(name + " is stored already as " + stored.name + ", closed the copy" + in);
      return;
    }
  }
  store_.push_back(Stored{std::move(fd), name, st.st_dev, st.st_ino});
  Note("stored " + name + " (" + std::to_string(store_.size()) + " in the store)");
}

void Supervisor::RemoveStored(const std::string& name) {
  const size_t before = store_.size();
  store_.erase(std::remove_if(store_.begin(), store_.end(),
                              [&](const Stored& stored) { return stored.name == name; }),
               store_.end());
  const size_t removed = before - store_.size();
  const std::string in = " (" + std::to_string(store_.size()) + " in the store)";
  if (removed == 0) {
    Note("nothing stored as " + name + " to remove" + in);
  } else {
    Note("removed " + name + (removed > 1 ? ", " + Descriptors(removed) : "") + in);
  }
}

void Supervisor::Send(int signal, const std::string& why) {
  if (child_ <= 0) {
    Fail("no program runs to send " + SignalName(signal) + " to");
    return;
  }
  if (::kill(child_, signal) == 0) {
    Say("supervise: sent " + SignalName(signal) + (why.empty() ? "" : " (" + why + ")"));
  } else {
    Fail("cannot send " + SignalName(signal) + ": " + std::strerror(errno));
  }
}

void Supervisor::RequestStop(int signal, const std::string& why) {
  stopRequested_ = true;
  restartRequested_ = false;
  restartAt_.reset();
  if (child_ > 0) {
    Send(signal, why);
  } else {
    finished_ = true;
  }
}

void Supervisor::Restart() {
  stopRequested_ = false;
  if (child_ <= 0) {
    // Waiting to start it again after a failure: now, then.
    restartAt_.reset();
    if (!StartChild()) {
      finished_ = true;
    }
    return;
  }
  restartRequested_ = true;
  Send(SIGTERM, "restart");
  killAt_ = Clock::now() + std::chrono::milliseconds(options_.waitBoundMs);
}

void Supervisor::ReadSignals() {
  signalfd_siginfo info{};
  while (::read(signals_.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    const int signal = static_cast<int>(info.ssi_signo);
    if (signal == SIGCHLD) {
      int status = 0;
      if (child_ > 0 && ::waitpid(child_, &status, WNOHANG) == child_) {
        ChildEnded(status);
      }
    } else if (signal == SIGINT || signal == SIGTERM) {
      RequestStop(SIGTERM, "stop");
    } else {
      Send(signal, "passed on");
    }
  }
}

void Supervisor::ReadStdin() {
  char buffer[1024];
  const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
  if (n <= 0) {
    stdinOpen_ = false;
    return;
  }
  stdinBuffer_.append(buffer, static_cast<size_t>(n));
  size_t newline;
  while ((newline = stdinBuffer_.find('\n')) != std::string::npos) {
    const std::string step = Trim(stdinBuffer_.substr(0, newline));
    stdinBuffer_.erase(0, newline + 1);
    if (!step.empty()) {
      options_.steps.push_back(step);
    }
  }
}

void Supervisor::Advance() {
  while (!options_.steps.empty() && !timedOut_ && !finished_) {
    const std::string step = options_.steps.front();
    const size_t blank = step.find(' ');
    const std::string verb = step.substr(0, blank);
    const std::string rest = blank == std::string::npos ? "" : Trim(step.substr(blank + 1));
    const auto now = Clock::now();
    if (verb == "wait") {
      const int state = ParseState(rest);
      if (state == 0) {
        Fail("unknown state in step '" + step + "'");
        options_.steps.pop_front();
        continue;
      }
      bool met = false;
      while (stateCursor_ < states_.size()) {
        if (states_[stateCursor_++] == state) {
          met = true;
          break;
        }
      }
      if (met) {
        deadline_.reset();
        options_.steps.pop_front();
        continue;
      }
      if (!deadline_) {
        deadline_ = now + std::chrono::milliseconds(options_.waitBoundMs);
      } else if (now >= *deadline_) {
        Fail("timed out waiting for " + rest);
        timedOut_ = true;
        deadline_.reset();
        RequestStop(SIGTERM, "stop");
        killAt_ = now + std::chrono::seconds(10);
      }
      return;
    }
    if (verb == "sleep") {
      if (!deadline_) {
        deadline_ = now + std::chrono::milliseconds(std::atol(rest.c_str()));
      }
      if (now < *deadline_) {
        return;
      }
      deadline_.reset();
      options_.steps.pop_front();
      continue;
    }
    options_.steps.pop_front();
    if (verb == "stop") {
      RequestStop(SIGTERM, "stop");
    } else if (verb == "restart") {
      Restart();
    } else if (verb == "kill") {
      Send(SIGKILL, "kill");
    } else if (verb == "pause") {
      Send(SIGUSR1, "pause");
    } else if (verb == "continue") {
      Send(SIGUSR2, "continue");
    } else if (verb == "interrogate") {
      Send(SIGHUP, "interrogate");
    } else if (verb == "shutdown") {
      RequestStop(SIGPWR, "shutdown");
    } else if (verb == "custom") {
      const long code = std::atol(rest.c_str());
      if (code < 128 || SIGRTMIN + (code - 128) > SIGRTMAX) {
        Fail("custom controls run from 128 to " + std::to_string(128 + SIGRTMAX - SIGRTMIN));
      } else {
        Send(SIGRTMIN + static_cast<int>(code - 128), "custom " + rest);
      }
    } else if (verb == "signal") {
      const int signal = ParseSignal(rest);
      if (signal == 0) {
        Fail("unknown signal in step '" + step + "'");
      } else {
        Send(signal, "");
      }
    } else {
      Fail("unknown step '" + step + "'");
    }
  }
}

void Supervisor::Cleanup() {
  socket_.Reset();
  if (!socketPath_.empty()) {
    ::unlink(socketPath_.c_str());
  }
  if (!folder_.empty()) {
    ::rmdir(folder_.c_str());
  }
  store_.clear();
}

int Supervisor::Run() {
  sigset_t handled;
  sigemptyset(&handled);
  for (int signal : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP, SIGCHLD}) {
    sigaddset(&handled, signal);
  }
  ::sigprocmask(SIG_BLOCK, &handled, &originalMask_);
  signals_ = TFd(::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals_.Valid() || !MakeSocket() || !OpenListeners() || !StartChild()) {
    Cleanup();
    return 125;
  }
  stdinOpen_ = options_.readStdin;

  while (!finished_) {
    Advance();
    if (finished_) {
      break;
    }
    std::optional<Clock::time_point> wake = deadline_;
    for (const auto& at : {killAt_, restartAt_}) {
      if (at && (!wake || *at < *wake)) {
        wake = at;
      }
    }
    int timeoutMs = -1;
    if (wake) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*wake - Clock::now()).count();
      timeoutMs = left < 0 ? 0 : static_cast<int>(left) + 1;
    }
    pollfd fds[3] = {
        {signals_.Get(), POLLIN, 0}, {socket_.Get(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::poll(fds, stdinOpen_ ? 3 : 2, timeoutMs) < 0 && errno != EINTR) {
      Fail(std::string("poll failed: ") + std::strerror(errno));
      break;
    }
    if (fds[1].revents != 0) {
      ReadReports();
    }
    if (fds[0].revents != 0) {
      ReadSignals();
    }
    if (stdinOpen_ && fds[2].revents != 0) {
      ReadStdin();
    }
    const auto now = Clock::now();
    if (killAt_ && now >= *killAt_ && child_ > 0) {
      Send(SIGKILL, "did not stop");
      killAt_.reset();
    }
    if (restartAt_ && now >= *restartAt_ && !finished_) {
      restartAt_.reset();
      if (!StartChild()) {
        finished_ = true;
      }
    }
  }
  // Reports the program sent just before it ended are still in the socket.
  ReadReports();
  for (const std::string& step : options_.steps) {
    if (step.rfind("wait", 0) == 0) {
      Fail("program ended before '" + step + "'");
      break;
    }
  }
  Cleanup();
  int code = 125;
  if (lastStatus_ && !cannotStart_) {
    if (!exitSaid_) {
      SayExit(*lastStatus_);
    }
    code = WIFEXITED(*lastStatus_) ? WEXITSTATUS(*lastStatus_) : 128 + WTERMSIG(*lastStatus_);
  }
  return timedOut_ ? 124 : code;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = ParseArguments(argc, argv);
  if (!options) {
    Usage();
    return 125;
  }
  if (options->listenPort && options->storeMax == 0) {
    std::fprintf(stderr, "supervise: -l needs the descriptor store, which -F 0 turns off\n");
    return 125;
  }
  Supervisor supervisor(std::move(*options));
  return supervisor.Run();
}
