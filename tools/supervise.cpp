// supervise: plays the service manager for a Type=notify service, for trying
// the service out and for end-to-end tests.
//
//   supervise [-C DIR] [-s SCRIPT] [-i] [-t MS] [--] PROGRAM [ARGUMENT...]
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
// A script drives a whole life without a person. Steps, separated by ";" in
// -s and one per line on standard input with -i, run in order:
//   wait STATE        until a report in STATE ("running", "stop pending", ... or
//                     1-7) arrives; reports are taken in order, so a report that
//                     came before the step still counts, but none counts twice
//   stop | pause | continue | interrogate | shutdown | custom N (128 and up)
//                     sends the control's signal
//   signal NAME       sends any signal (TERM, USR1, RTMIN+2, 15 ...)
//   sleep MS          waits that long
// A wait that is not met within -t MS (default 60000) stops the program
// (SIGTERM, then SIGKILL after 10 s) and the supervisor exits with 124.
// Otherwise it exits with the program's exit code, or 128 + the signal that
// ended it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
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

std::string Trim(const std::string& text) {
  const size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) {
    return "";
  }
  const size_t e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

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

// One report as one line of KEY=VALUE fields.
std::string ReportLine(const std::string& datagram) {
  std::string line = "notify";
  size_t start = 0;
  while (start < datagram.size()) {
    size_t end = datagram.find('\n', start);
    if (end == std::string::npos) {
      end = datagram.size();
    }
    const std::string field = datagram.substr(start, end - start);
    start = end + 1;
    if (field.empty()) {
      continue;
    }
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

struct Options {
  std::string dir = ".";
  std::deque<std::string> steps;
  bool readStdin = false;
  long waitBoundMs = 60000;
  std::vector<char*> command;
};

void Usage() {
  std::fprintf(stderr,
               "usage: supervise [-C DIR] [-s SCRIPT] [-i] [-t MS] [--] PROGRAM [ARGUMENT...]\n");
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
    const bool hasValue = arg == "-C" || arg == "-s" || arg == "-t";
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
  bool MakeSocket();
  bool StartChild(const sigset_t& originalMask);
  void ReadReports();
  void ReadSignals();
  void ReadStdin();
  // Runs the script as far as it can go now.
  void Advance();
  void Send(int signal, const std::string& why);
  void Cleanup();

  Options options_;
  std::string folder_;
  std::string socketPath_;
  int socket_ = -1;
  int signals_ = -1;
  pid_t child_ = -1;
  std::optional<int> exitStatus_;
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
  socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    Fail(std::string("cannot make the notification socket: ") + std::strerror(errno));
    return false;
  }
  return true;
}

bool Supervisor::StartChild(const sigset_t& originalMask) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    Fail(std::string("cannot start: ") + std::strerror(errno));
    return false;
  }
  child_ = ::fork();
  if (child_ < 0) {
    Fail(std::string("cannot start: ") + std::strerror(errno));
    return false;
  }
  if (child_ == 0) {
    ::close(ready[0]);
    // A group of its own: Ctrl-C at the terminal reaches only the supervisor,
    // which passes it on once, as a stop.
    ::setpgid(0, 0);
    ::sigprocmask(SIG_SETMASK, &originalMask, nullptr);
    ::setenv("NOTIFY_SOCKET", socketPath_.c_str(), 1);
    int error = 0;
    if (::chdir(options_.dir.c_str()) != 0) {
      error = errno;
    } else {
      ::execvp(options_.command[0], options_.command.data());
      error = errno;
    }
    // The parent reports why; exec failures surface as exit code 127.
    (void)!::write(ready[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(ready[1]);
  int error = 0;
  const ssize_t n = ::read(ready[0], &error, sizeof error);
  ::close(ready[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    Fail("cannot run " + std::string(options_.command[0]) + " in " + options_.dir + ": " +
         std::strerror(error));
  } else {
    Say("supervise: started " + std::string(options_.command[0]) + " as pid " +
        std::to_string(child_) + " in " + options_.dir);
  }
  return true;
}

void Supervisor::ReadReports() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(socket_, buffer, sizeof buffer, 0);
    if (n < 0) {
      return;
    }
    const std::string datagram(buffer, static_cast<size_t>(n));
    Say(ReportLine(datagram));
    states_.push_back(StateOf(datagram));
  }
}

void Supervisor::Send(int signal, const std::string& why) {
  if (exitStatus_ || child_ <= 0) {
    return;
  }
  if (::kill(child_, signal) == 0) {
    Say("supervise: sent " + SignalName(signal) + (why.empty() ? "" : " (" + why + ")"));
  } else {
    Fail("cannot send " + SignalName(signal) + ": " + std::strerror(errno));
  }
}

void Supervisor::ReadSignals() {
  signalfd_siginfo info{};
  while (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    const int signal = static_cast<int>(info.ssi_signo);
    if (signal == SIGCHLD) {
      int status = 0;
      if (::waitpid(child_, &status, WNOHANG) == child_) {
        exitStatus_ = status;
      }
    } else if (signal == SIGINT || signal == SIGTERM) {
      Send(SIGTERM, "stop");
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
  while (!options_.steps.empty() && !timedOut_) {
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
        Send(SIGTERM, "stop");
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
      Send(SIGTERM, "stop");
    } else if (verb == "pause") {
      Send(SIGUSR1, "pause");
    } else if (verb == "continue") {
      Send(SIGUSR2, "continue");
    } else if (verb == "interrogate") {
      Send(SIGHUP, "interrogate");
    } else if (verb == "shutdown") {
      Send(SIGPWR, "shutdown");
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
  if (socket_ >= 0) {
    ::close(socket_);
  }
  if (!socketPath_.empty()) {
    ::unlink(socketPath_.c_str());
  }
  if (!folder_.empty()) {
    ::rmdir(folder_.c_str());
  }
}

int Supervisor::Run() {
  sigset_t handled;
  sigemptyset(&handled);
  for (int signal : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP, SIGCHLD}) {
    sigaddset(&handled, signal);
  }
  sigset_t original;
  ::sigprocmask(SIG_BLOCK, &handled, &original);
  signals_ = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals_ < 0 || !MakeSocket() || !StartChild(original)) {
    Cleanup();
    return 125;
  }
  stdinOpen_ = options_.readStdin;

  while (!exitStatus_) {
    Advance();
    std::optional<Clock::time_point> wake = deadline_;
    if (killAt_ && (!wake || *killAt_ < *wake)) {
      wake = killAt_;
    }
    int timeoutMs = -1;
    if (wake) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*wake - Clock::now()).count();
      timeoutMs = left < 0 ? 0 : static_cast<int>(left) + 1;
    }
    pollfd fds[3] = {{signals_, POLLIN, 0}, {socket_, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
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
    if (killAt_ && Clock::now() >= *killAt_ && !exitStatus_) {
      Send(SIGKILL, "did not stop");
      killAt_.reset();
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
  if (exitStatus_ && WIFEXITED(*exitStatus_)) {
    code = WEXITSTATUS(*exitStatus_);
    Say("supervise: exited with code " + std::to_string(code));
  } else if (exitStatus_ && WIFSIGNALED(*exitStatus_)) {
    code = 128 + WTERMSIG(*exitStatus_);
    Say("supervise: killed by " + SignalName(WTERMSIG(*exitStatus_)));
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
  Supervisor supervisor(std::move(*options));
  return supervisor.Run();
}
