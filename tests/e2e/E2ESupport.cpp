/*
 * Lets end-to-end tests run the built hopgate under its supervisor and watch it from outside.
 * Child processes are started with pipes on their standard streams, loopback TCP clients probe
 * ports, and /proc files report a process's memory, descriptors and threads. TSupervisedHopgate
 * reads the supervisor's merged output into lines_ through ReadSome, and each of its waiting
 * methods keeps its own cursor into those lines. TReservedPort holds a bound socket that does not
 * listen, so a port stays reserved; Block and Unblock switch it to listening and back. Waits run
 * against steady-clock deadlines, which MsUntil turns into poll() time-outs.
 */
#include "E2ESupport.hpp"

#include <arpa/inet.h>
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/ProcEntries.hpp"

namespace hopgate::e2e {

namespace {

// Milliseconds from now until `deadline`, never negative, for poll().
int MsUntil(Clock::time_point deadline) {
  // The count is truncated to whole milliseconds, so 1.9 ms left gives poll 1. A deadline already
  // past gives 0, so poll returns at once rather than blocking, as a negative time-out would.
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Writes all of `text`; false when the descriptor refuses it.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  // Loops because write may take only part of the text; a call interrupted by a signal retries
  // from the same offset.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Waits for `pid` until `deadline`; its exit code, -1 for a signal, or
// nothing when it is still running.
std::optional<int> WaitForChild(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child runs, so the loop checks every 20 ms until
    // the deadline.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Any waitpid error other than EINTR, such as a pid already reaped, is reported like a death
    // by signal: -1.
    if (done < 0 && errno != EINTR) {
      return -1;
    }
    if (Clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// A connected stream socket to the loopback address, or -1.
int ConnectLoopback(uint16_t port, bool ipv6, Clock::time_point deadline) {
  // The socket is non-blocking so connect cannot outlast the deadline: connect returns EINPROGRESS
  // and the wait is done by poll below.
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_storage storage{};
  socklen_t length;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *a;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    // The socket becomes writable when the handshake ends. SO_ERROR then tells success from
    // failure, for example ECONNREFUSED when nothing listens.
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    if (::poll(&p, 1, MsUntil(deadline)) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      ::close(fd);
      return -1;
    }
  }
  // The descriptor stays non-blocking for its callers.
  return fd;
}

// Starts `words` (the program first, by its path) with `environment`, its
// standard input from a pipe and its output and errors into another. It dies
// with the test (a ctest time-out), and a supervisor stops hopgate on its way
// out. Sets `pid` (-1: it could not start), `in` (written by the test) and
// `out` (read by it); they stay -1 when the pipes cannot be made. The child
// only execs: everything it needs is made before the fork.
void StartChild(std::vector<std::string> words, char* const* environment, pid_t& pid, int& in,
                int& out) {
  int input[2];
  int output[2];
  // O_CLOEXEC keeps the pipe ends out of the exec'd program. dup2 gives the child copies on
  // descriptors 0, 1 and 2 without that flag, so only those survive the exec.
  if (::pipe2(input, O_CLOEXEC) != 0) {
    return;
  }
  if (::pipe2(output, O_CLOEXEC) != 0) {
    ::close(input[0]);
    ::close(input[1]);
    return;
  }
  // argv points into `words`, which this function owns by value, so the pointers stay valid
  // through fork and execve.
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  pid = ::fork();
  // In the child, the parent's death sends SIGTERM, the standard streams are moved onto the pipes,
  // and then execve runs; exit code 127 means execve failed.
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(input[0], STDIN_FILENO);
    ::dup2(output[1], STDOUT_FILENO);
    ::dup2(output[1], STDERR_FILENO);
    ::execve(argv[0], argv.data(), environment);
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  in = input[1];
  // The parent closes the child's pipe ends. So `out` reaches end-of-file once the child's copies
  // close, and the child sees end of input once `in` is closed.
  out = output[0];
}

}  // namespace

std::string HopgatePath() {
  return HOPGATE_EXE;
}

std::string SupervisePath() {
  return SUPERVISE_EXE;
}

// --- TReservedPort -----------------------------------------------------------------

TReservedPort::TReservedPort(uint16_t port) : port_(port) {
  // `wanted` records whether a specific port was asked for, before Bind replaces a 0 in port_ with
  // the kernel's choice. Only a failed fresh port aborts; a wanted port that is taken just leaves
  // Held() false.
  const bool wanted = port != 0;
  Bind();
  if (fd_ < 0 && !wanted) {
    std::perror("cannot reserve a port");
    std::abort();
  }
}

TReservedPort::~TReservedPort() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void TReservedPort::Bind() {
  const int one = 1;
  const int zero = 0;
  // One dual-stack socket holds the port for both families; without IPv6 an
  // IPv4 socket does.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port_);
    address.sin6_addr = in6addr_any;
    // SO_REUSEADDR lets hopgate's listeners, which also set it, bind the same port while this
    // socket does not listen. Turning IPV6_V6ONLY off lets this one socket cover IPv4 too.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      // A failed IPv6 setup leaves fd at -1 with no IPv4 attempt; the IPv4 branch runs only when
      // no IPv6 socket can be made.
      fd = -1;
    }
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd >= 0 && (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
                    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)) {
      ::close(fd);
      fd = -1;
    }
  }
  fd_ = fd;
  // For port 0, getsockname reads back the port the kernel picked, for whichever family was bound.
  // A later Unblock then binds that same number again.
  if (fd_ >= 0 && port_ == 0) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
}

bool TReservedPort::Block() {
  // Listens with a backlog of 15. While this socket listens, a bind on the port by hopgate fails
  // even with SO_REUSEADDR, and that is how the port is blocked.
  return fd_ >= 0 && ::listen(fd_, 15) == 0;
}

void TReservedPort::Unblock() {
  // Closes the listening socket and binds a new one to the port kept in port_; Held() becomes
  // false if that bind fails.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  Bind();
}

// --- HTTP ---------------------------------------------------------------------------

bool HaveIPv6() {
  // Checks only that the address family exists, not that ::1 is configured.
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  ::close(fd);
  return true;
}

std::optional<std::string> HttpExchange(uint16_t port, const std::string& request, bool ipv6,
                                        milliseconds bound) {
  // One deadline covers connect, send and receive together, so a slow connect leaves less time to
  // read.
  const auto deadline = Clock::now() + bound;
  const int fd = ConnectLoopback(port, ipv6, deadline);
  if (fd < 0) {
    return std::nullopt;
  }
  size_t sent = 0;
  while (sent < request.size()) {
    pollfd p{fd, POLLOUT, 0};
    // A poll time-out ends the sending; whatever is then received is still returned.
    if (::poll(&p, 1, MsUntil(deadline)) != 1) {
      break;
    }
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      break;
    }
    // On EAGAIN or EINTR, n is -1 and nothing is added, so the loop polls again.
    sent += n > 0 ? static_cast<size_t>(n) : 0;
  }
  std::string answer;
  // Reads until the server closes (recv returns 0), an error occurs, or the deadline passes. The
  // answer is returned even if cut short or empty, so "nothing" only means the connection itself
  // failed.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, MsUntil(deadline)) != 1) {
      break;
    }
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

std::optional<TAnswer> WaitForAnswer(uint16_t port, const std::string& request,
                                     Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    // The time is taken before the attempt, so TAnswer::at marks the start of the attempt that
    // succeeded.
    const auto tried = Clock::now();
    if (auto answer = HttpExchange(port, request)) {
      return TAnswer{*answer, tried};
    }
    // Tries are 200 ms apart, and each try may itself take up to HttpExchange's 20 s default.
    std::this_thread::sleep_for(milliseconds(200));
  }
  return std::nullopt;
}

// Example: PortsIni(8000, 8080) gives a [Settings] section with forwardport=8080 and then
// defaultport=8000, one key per line.
std::string PortsIni(uint16_t port, uint16_t forwardPort) {
  return "[Settings]\nforwardport=" + std::to_string(forwardPort) +
         "\ndefaultport=" + std::to_string(port) + "\n";
}

std::string Redirect(const std::string& location) {
  return "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\nLocation: " + location +
         "\r\n\r\n";
}

std::optional<TAnswer> AwaitListening(TSupervisedHopgate& hopgate, uint16_t port,
                                      const std::string& request) {
  // The running report is awaited first, but the deadline below counts from StartedAt, not from
  // this call.
  if (!hopgate.Started() || !hopgate.WaitForState("running")) {
    return std::nullopt;
  }
  // Example: without handed sockets, the deadline is StartedAt + 30 s + 60 s, which is 90 s after
  // the start; with handed sockets it is 60 s after.
  return WaitForAnswer(
      port, request,
      hopgate.StartedAt() + (hopgate.Handed() ? seconds(0) : seconds(30)) + seconds(60));
}

TOpenConnection::TOpenConnection(uint16_t port, const std::string& bytes) {
  // Connects over IPv4 only, with a 20 s connect bound; a failed connect leaves Connected() false.
  fd_ = ConnectLoopback(port, false, Clock::now() + seconds(20));
  // A single send must take all the bytes. A short or failed send closes the socket, so
  // Connected() also means the bytes went out.
  if (fd_ >= 0 && !bytes.empty() &&
      ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd_);
    fd_ = -1;
  }
}

TOpenConnection::~TOpenConnection() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// Data from the server is read and dropped; only end-of-file or a hard error such as ECONNRESET
// counts as ended.
bool TOpenConnection::EndedByServer(milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, MsUntil(deadline)) != 1) {
      return false;
    }
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      return true;
    }
  }
  return false;
}

bool ConnectionRefused(uint16_t port) {
  // The 5 s are shared by both attempts. The IPv6 try is skipped where IPv6 sockets cannot be
  // made, and any successful connect means something listens.
  const auto deadline = Clock::now() + seconds(5);
  for (bool ipv6 : {false, true}) {
    if (ipv6 && !HaveIPv6()) {
      continue;
    }
    const int fd = ConnectLoopback(port, ipv6, deadline);
    if (fd >= 0) {
      ::close(fd);
      return false;
    }
  }
  return true;
}

// --- TSteadyLoad -------------------------------------------------------------------

TSteadyLoad::TSteadyLoad(const std::vector<std::string>& arguments) {
  // The program path comes first, then the caller's arguments; the child gets this process's
  // environment.
  std::vector<std::string> words{STEADYCLIENT_EXE};
  words.insert(words.end(), arguments.begin(), arguments.end());
  StartChild(std::move(words), environ, pid_, in_, out_);
}

TSteadyLoad::~TSteadyLoad() {
  (void)Stop();
}

TSteadyLoad::TTotals TSteadyLoad::Stop() {
  // Closing the client's input ends the load; its summary is then read from its output.
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
  const auto deadline = Clock::now() + seconds(30);
  // Drains the output until end-of-file, an error, or 30 s in all.
  while (out_ >= 0) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, MsUntil(deadline)) <= 0) {
      break;
    }
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    output_.append(buffer, static_cast<size_t>(n));
  }
  if (out_ >= 0) {
    ::close(out_);
    out_ = -1;
  }
  // Allows 10 s for a clean exit, then sends SIGKILL and waits 10 s more to reap it. Since pid_,
  // in_ and out_ end as -1, a second Stop only parses output_ again.
  if (pid_ > 0) {
    if (!WaitForChild(pid_, Clock::now() + seconds(10))) {
      ::kill(pid_, SIGKILL);
      WaitForChild(pid_, Clock::now() + seconds(10));
    }
    pid_ = -1;
  }
  TTotals totals;
  // rfind takes the last summary line when several were printed.
  const size_t at = output_.rfind("steady: total ");
  if (at == std::string::npos) {
    return totals;
  }
  // When the line has no newline, find returns npos, and npos - at still reaches the end of the
  // string, so an unterminated last line is taken whole.
  totals.line = output_.substr(at, output_.find('\n', at) - at);
  // Example: "steady: total ok=120 refused=0 max_ms=35.5 rate=40" gives ok 120, refused 0, maxMs
  // 35.5 and rate 40. Unknown keys are skipped, and counts pass through a double, so "ok=3.7"
  // gives 3. ok stays -1 when the key is absent.
  std::istringstream fields(totals.line.substr(std::strlen("steady: total ")));
  for (std::string field; fields >> field;) {
    const size_t eq = field.find('=');
    const std::string key = field.substr(0, eq);
    const double value = std::atof(field.c_str() + eq + 1);
    if (key == "ok") {
      totals.ok = static_cast<long>(value);
    } else if (key == "refused") {
      totals.refused = static_cast<long>(value);
    } else if (key == "reset") {
      totals.reset = static_cast<long>(value);
    } else if (key == "cut") {
      totals.cut = static_cast<long>(value);
    } else if (key == "timeout") {
      totals.timeout = static_cast<long>(value);
    } else if (key == "other") {
      totals.other = static_cast<long>(value);
    } else if (key == "max_ms") {
      totals.maxMs = value;
    } else if (key == "rate") {
      totals.rate = value;
    }
  }
  return totals;
}

// --- TSupervisedHopgate -----------------------------------------------------------

TSupervisedHopgate::TSupervisedHopgate(
    const std::string& folder, long waitBoundMs,
    const std::vector<std::pair<std::string, std::string>>& environment,
    const TSupervision& supervision)
    : supervision_(supervision) {
  // Inherited variables whose names the caller sets are dropped, and then the caller's are
  // appended, so each overridden name appears once, with the caller's value.
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (std::none_of(environment.begin(), environment.end(),
                     [&](const auto& set) { return set.first == name; })) {
      variables.push_back(text);
    }
  }
  for (const auto& [name, value] : environment) {
    variables.push_back(name + "=" + value);
  }
  // envp points into `variables`, which lives past the StartChild call.
  std::vector<char*> envp;
  for (std::string& variable : variables) {
    envp.push_back(variable.data());
  }
  envp.push_back(nullptr);
  const std::string bound = std::to_string(waitBoundMs);
  // -i makes the supervisor take its script line by line from standard input, which Step writes
  // to.
  std::vector<std::string> arguments{SupervisePath(), "-i", "-t", bound, "-C", folder};
  if (supervision.handedPort != 0) {
    arguments.insert(arguments.end(), {"-l", std::to_string(supervision.handedPort)});
  }
  if (supervision.restartAfterFailureMs >= 0) {
    arguments.insert(arguments.end(), {"-r", std::to_string(supervision.restartAfterFailureMs)});
  }
  if (supervision.storeMax >= 0) {
    arguments.insert(arguments.end(), {"-F", std::to_string(supervision.storeMax)});
  }
  // Everything after -- is the command the supervisor runs.
  arguments.insert(arguments.end(), {"--", HopgatePath()});
  StartChild(std::move(arguments), envp.data(), pid_, in_, out_);
  if (pid_ < 0) {
    return;
  }
  // Reads until the first "started" line, the end of output, or 20 s; Started() stays false if no
  // such line came.
  const auto deadline = Clock::now() + seconds(20);
  while (!started_ && ReadSome(deadline) && Clock::now() < deadline) {
  }
}

TSupervisedHopgate::~TSupervisedHopgate() {
  // A set exitCode_ means Finish has already reaped the supervisor.
  if (pid_ > 0 && !exitCode_) {
    ::kill(pid_, SIGTERM);
    // Finish also closes the input, ending the script. A -1 with exitCode_ still empty means the
    // supervisor was still running after 30 s, because a death by signal does set exitCode_; so it
    // is killed.
    if (Finish(seconds(30)) < 0 && !exitCode_) {
      ::kill(pid_, SIGKILL);
      WaitForChild(pid_, Clock::now() + seconds(10));
    }
  }
  if (in_ >= 0) {
    ::close(in_);
  }
  if (out_ >= 0) {
    ::close(out_);
  }
}

bool TSupervisedHopgate::ReadSome(Clock::time_point deadline) {
  if (out_ < 0) {
    return false;
  }
  pollfd p{out_, POLLIN, 0};
  const int ready = ::poll(&p, 1, MsUntil(deadline));
  if (ready <= 0) {
    // A time-out returns true, so callers go on to check their own deadlines. Only end of output,
    // or a poll error other than EINTR, returns false.
    return ready == 0 || errno == EINTR;  // nothing yet
  }
  char buffer[4096];
  const ssize_t n = ::read(out_, buffer, sizeof buffer);
  if (n < 0) {
    return errno == EINTR || errno == EAGAIN;
  }
  // At end-of-file, a last line without a newline is kept. out_ becomes -1, so later calls return
  // false at once.
  if (n == 0) {
    if (!partial_.empty()) {
      lines_.push_back(partial_);
      partial_.clear();
    }
    ::close(out_);
    out_ = -1;
    return false;
  }
  partial_.append(buffer, static_cast<size_t>(n));
  size_t newline;
  // Splits off complete lines; a line cut across reads waits in partial_ for its newline.
  while ((newline = partial_.find('\n')) != std::string::npos) {
    lines_.push_back(partial_.substr(0, newline));
    partial_.erase(0, newline + 1);
    // "supervise: started PROGRAM as pid N in DIR"
    const std::string& line = lines_.back();
    // rfind at position 0 tests for a prefix.
    if (line.rfind("supervise: started ", 0) == 0) {
      ++starts_;
      if (!started_) {
        // started_ keeps only the first start, while starts_ and hopgatePid_ follow every restart.
        started_ = Clock::now();
      }
      const size_t at = line.find(" as pid ");
      if (at != std::string::npos) {
        // 8 is the length of " as pid ". atol stops at the next space, so "... as pid 4321 in
        // /tmp" gives 4321.
        hopgatePid_ = static_cast<pid_t>(std::atol(line.c_str() + at + 8));
      }
    }
  }
  return true;
}

// Counts starts seen by any ReadSome call, including those made by other waits.
bool TSupervisedHopgate::WaitForStarts(int count, milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (starts_ < count) {
    if (Clock::now() >= deadline || !ReadSome(deadline)) {
      return false;
    }
  }
  return true;
}

// Each step ends with a newline. A failed write is ignored, and nothing is sent once Finish has
// closed the input.
void TSupervisedHopgate::Step(const std::string& step) {
  if (in_ >= 0) {
    WriteAll(in_, step + "\n");
  }
}

// reportCursor_ persists across calls, so a report that was matched, or passed over while seeking
// another state, is never looked at again. Example: if "running" is followed by "paused" and
// WaitForState("paused") runs, a later WaitForState("running") cannot find that earlier report.
bool TSupervisedHopgate::WaitForState(const std::string& state, milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    while (reportCursor_ < lines_.size()) {
      const std::string& line = lines_[reportCursor_++];
      if (line.rfind("notify ", 0) != 0) {
        continue;
      }
      if (testing::ReportState(NotifyFields(line)) == state) {
        return true;
      }
    }
    if (Clock::now() >= deadline || !ReadSome(deadline)) {
      return false;
    }
  }
}

// textCursor_ is separate from reportCursor_, so the two waits read the same lines independently.
std::optional<std::string> TSupervisedHopgate::WaitForStatusText(const std::string& words,
                                                                 milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    while (textCursor_ < lines_.size()) {
      const std::string& line = lines_[textCursor_++];
      if (line.rfind("notify ", 0) == 0) {
        const std::string status = NotifyFields(line)["STATUS"];
        if (status.find(words) != std::string::npos) {
          return status;
        }
      }
    }
    if (Clock::now() >= deadline || !ReadSome(deadline)) {
      return std::nullopt;
    }
  }
}

// Once set, exitCode_ is returned on later calls without waiting.
int TSupervisedHopgate::Finish(milliseconds bound) {
  if (exitCode_) {
    return *exitCode_;
  }
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
  const auto deadline = Clock::now() + bound;
  // Drains the output until end-of-file or the deadline, so the transcript is complete before the
  // exit is reaped.
  while (ReadSome(deadline) && Clock::now() < deadline) {
  }
  if (pid_ <= 0) {
    return -1;
  }
  // A time-out leaves exitCode_ empty and returns -1, so a later call waits again.
  exitCode_ = WaitForChild(pid_, deadline);
  return exitCode_.value_or(-1);
}

void TSupervisedHopgate::StopCleanly() {
  Step("stop");
  // ASSERT_TRUE returns from this function on failure, so Finish is not reached when the stopped
  // report never came.
  ASSERT_TRUE(WaitForState("stopped")) << Transcript();
  EXPECT_EQ(0, Finish()) << Transcript();
}

std::string TSupervisedHopgate::Transcript() const {
  std::string text;
  for (const std::string& line : lines_) {
    text += line + "\n";
  }
  return text;
}

// --- Process -----------------------------------------------------------------------

long ProcessStatusKiB(pid_t pid, const std::string& field) {
  // Example: field "VmHWM" matches "VmHWM:   10240 kB"; stol skips the leading blanks and stops at
  // " kB", giving 10240.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  // Returns -1 when no line matches, which includes a status file that could not be opened.
  return -1;
}

int OpenDescriptors(pid_t pid) {
  return testing::CountProcEntries("/proc/" + std::to_string(pid) + "/fd");
}

int ThreadCount(pid_t pid) {
  return testing::CountProcEntries("/proc/" + std::to_string(pid) + "/task");
}

std::vector<std::string> ThreadNames(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::vector<std::string> names;
  // Threads that end between the listing and the read of their comm are left out, so there may be
  // fewer names than ThreadCount reported.
  for (const std::string& task : testing::ProcEntries(tasks).value_or(std::vector<std::string>{})) {
    std::ifstream comm(tasks + "/" + task + "/comm");
    std::string name;
    if (std::getline(comm, name)) {
      names.push_back(name);
    }
  }
  return names;
}

bool ResetPeakMemory(pid_t pid) {
  // Writing 5 to clear_refs resets the process's peak resident size; good() tells whether the
  // write was accepted.
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}

rlim_t RaiseDescriptorLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Raises the soft limit to the hard limit. The value read back is returned, so a refused raise
  // shows as the old limit.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// --- Private mount namespace ----------------------------------------------------------

namespace {

// The prelude drops NOTIFY_SOCKET and covers the unit folder, and /run/systemd when present, with
// tmpfs. run() records one command's output, exit code and a copy of the units. The set +e around
// the command lets a failing command be recorded instead of ending the -e script.
constexpr const char* kNamespacePrelude = R"(unset NOTIFY_SOCKET
mount -t tmpfs -o mode=0755 hopgate-units /etc/systemd/system
if [ -d /run/systemd ]; then mount -t tmpfs -o mode=0755 hopgate-run /run/systemd; fi
run() {
  name=$1
  shift
  set +e
  "$@" >"$OUT/$name.out" 2>"$OUT/$name.err"
  echo $? >"$OUT/$name.rc"
  set -e
  cp -a /etc/systemd/system "$OUT/$name.units"
}
)";

}  // namespace

// Returns an empty string when the namespace is usable. The probe mounts inside a throwaway
// namespace, so the real unit folder is left as it is.
std::string PrivateUnitFolderRefusal() {
  if (::geteuid() != 0) {
    return "not running as root";
  }
  struct stat st {};
  if (::stat("/etc/systemd/system", &st) != 0 || !S_ISDIR(st.st_mode)) {
    return "/etc/systemd/system does not exist to be covered";
  }
  const TOutcome probe = RunCommand(
      "unshare -m --propagation private /bin/sh -c "
      "'mount -t tmpfs hopgate-probe /etc/systemd/system' 2>&1");
  if (probe.exitCode != 0) {
    std::string why = "unshare -m refused";
    for (const std::string& line : probe.lines) {
      why += ": " + line;
    }
    return why;
  }
  return "";
}

std::optional<TOutcome> RunInPrivateUnitFolder(
    const std::string& script, const std::vector<std::pair<std::string, std::string>>& environment,
    const std::string& scriptFolder) {
  // Checks the refusal again here, so a caller that skipped PrivateUnitFolderRefusal gets nothing
  // instead of a failed run.
  if (!PrivateUnitFolderRefusal().empty()) {
    return std::nullopt;
  }
  const std::string path = scriptFolder + "/namespace.sh";
  {
    // The inner scope closes the file, which flushes it before the shell reads it.
    std::ofstream file(path, std::ios::trunc);
    file << kNamespacePrelude << script << "\n";
  }
  // env sets the variables for unshare, and the shell it starts inherits them; each NAME=value is
  // quoted as one word.
  std::string command = "env";
  for (const auto& [name, value] : environment) {
    command += " " + ShellQuote(name + "=" + value);
  }
  // -eu stops the script at the first failing command or unset variable, and 2>&1 merges errors
  // into the collected lines.
  command += " unshare -m --propagation private /bin/sh -eu " + ShellQuote(path) + " 2>&1";
  return RunCommand(command);
}

// --- Syslog sink ------------------------------------------------------------------------

int RunLogSink(const std::string& socketPath, const std::string& outFile, char** program) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, hence the >= comparison.
  if (fd < 0 || socketPath.size() >= sizeof address.sun_path) {
    std::perror("log sink socket");
    return 125;
  }
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("log sink bind");
    return 125;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("log sink fork");
    return 125;
  }
  // The child keeps the sink's standard streams but loses NOTIFY_SOCKET; 127 is its exit code when
  // execv fails.
  if (pid == 0) {
    ::unsetenv("NOTIFY_SOCKET");
    ::execv(program[0], program);
    ::_exit(127);
  }
  // Allows the program 60 s, then sends SIGKILL; the "exit" line then shows -2, while a death by
  // signal shows -1.
  const std::optional<int> exitCode = WaitForChild(pid, Clock::now() + seconds(60));
  if (!exitCode) {
    ::kill(pid, SIGKILL);
    WaitForChild(pid, Clock::now() + seconds(10));
  }
  std::ofstream out(outFile, std::ios::trunc);
  out << "pid " << pid << "\n";
  out << "exit " << exitCode.value_or(-2) << "\n";
  // syslog(3) sends before it returns, so every entry of the program is
  // queued on the socket by now.
  char buffer[8192];
  for (;;) {
    // MSG_DONTWAIT makes recv fail once the queue is empty, which ends the loop. Newlines inside a
    // datagram become spaces, so each entry stays on one line.
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      break;
    }
    std::string entry(buffer, static_cast<size_t>(n));
    for (char& c : entry) {
      if (c == '\n') {
        c = ' ';
      }
    }
    out << entry << "\n";
  }
  ::close(fd);
  return 0;
}

}  // namespace hopgate::e2e
