// loadclient: drives an HTTP server on this machine with one new TCP
// connection per request and tells how fast, how steady and how correct it was.
//
//   loadclient --port P [--host 127.0.0.1] [--concurrency 16] [--threads 1]
//              [--warmup 1] [--duration 5] [--timeout-ms 10000] [--requests N]
//              [--method GET] [--path /] [--host-header TEXT]
//              [--expect-status TEXT] [--expect-location TEXT]
//              [--server-pid PID]... [--kv]
//   loadclient --port P --idle N [--idle-send half|none] [--hold 5]
//              [--probe-concurrency 4] [--probe-duration 3] [...as above]
//   loadclient --port P --probe        one request; prints the answer bytes
//   loadclient --port P --wait-port S  waits up to S seconds for a listener
//   loadclient --free-port             prints a port free on IPv4 and IPv6
//   loadclient --self-test             checks the answer check and the counters
//
// Load mode: every connection in flight loops on connect, send the request,
// read to the close. Latency runs from the connect call to the close seen by
// the client. Only what finishes inside the measured window (after the
// warm-up) counts. An answer is a success only when its status line and its
// Location value are exactly the expected ones and its body matches its
// Content-Length; anything else is an error of one of five kinds: connect
// (refused, no port, no descriptor), reset, short (closed before the header
// block or the announced body was complete; this includes no answer at all),
// wrong (complete but not the expected answer) and timeout. The expected
// status line is "HTTP/1.1 302 Moved Temporarily" unless --expect-status says
// otherwise; the Location is checked only when --expect-location gives it.
// --requests ends the run after that many outcomes instead of at the end of
// the window.
//
// With --server-pid the server's processes (that pid and all its descendants)
// are sampled at the start and end of the window: CPU (utime + stime from
// /proc/PID/stat), peak resident memory (VmHWM, reset at the start of the
// warm-up where the kernel allows it), threads and descriptors.
//
// Idle mode opens N connections that send nothing (or half a request line),
// waits until the server holds them, samples its memory (resident memory plus
// one kernel stack per thread), runs a short load phase beside them to see
// whether normal requests are still served, and tells how many idle
// connections the server dropped meanwhile.
//
// --kv prints one line of key=value pairs for scripts instead of the text.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSec = 1000000000;

// The kernel stack of every thread on x86_64 (THREAD_SIZE); it is not part of
// the resident memory the process reports, so it is added per thread.
constexpr int64_t kKernelStackKiB = 16;

// Largest answer kept for checking; the redirects measured here are a few
// hundred bytes, so anything longer is a wrong answer in any case.
constexpr size_t kAnswerCap = 16384;

void SleepUntilNs(int64_t deadline) {
  const int64_t now = NowNs();
  if (deadline > now) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(deadline - now));
  }
}

// ---------------------------------------------------------------------------
// Answer check

struct Expectation {
  std::string statusLine;               // exact text before the first CR LF
  std::optional<std::string> location;  // exact value of the one Location line
};

enum class Verdict { kOk, kShort, kWrong };

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[i]);
    if (std::tolower(ca) != std::tolower(cb)) {
      return false;
    }
  }
  return true;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// Judges one whole answer, read up to the server's close. Short means the
// server stopped before the answer was complete (no header block end, or
// fewer body bytes than announced); wrong means a complete answer that is not
// the expected one, or one that cannot be read as HTTP.
Verdict CheckAnswer(std::string_view answer, bool overflowed, const Expectation& expect) {
  const size_t headerEnd = answer.find("\r\n\r\n");
  if (headerEnd == std::string_view::npos) {
    return overflowed ? Verdict::kWrong : Verdict::kShort;
  }
  if (overflowed) {
    return Verdict::kWrong;
  }
  const std::string_view head = answer.substr(0, headerEnd + 2);
  const std::string_view body = answer.substr(headerEnd + 4);
  size_t lineEnd = head.find("\r\n");
  if (head.substr(0, lineEnd) != expect.statusLine) {
    return Verdict::kWrong;
  }
  int locations = 0;
  bool locationMatches = false;
  std::optional<uint64_t> contentLength;
  for (size_t pos = lineEnd + 2; pos < head.size(); pos = lineEnd + 2) {
    lineEnd = head.find("\r\n", pos);
    const std::string_view line = head.substr(pos, lineEnd - pos);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Verdict::kWrong;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (EqualsNoCase(name, "Location")) {
      ++locations;
      locationMatches = expect.location && value == *expect.location;
    } else if (EqualsNoCase(name, "Content-Length")) {
      if (value.empty() || value.size() > 18 ||
          value.find_first_not_of("0123456789") != std::string_view::npos) {
        return Verdict::kWrong;
      }
      const uint64_t length = std::strtoull(std::string(value).c_str(), nullptr, 10);
      if (contentLength && *contentLength != length) {
        return Verdict::kWrong;
      }
      contentLength = length;
    }
  }
  if (expect.location && (locations != 1 || !locationMatches)) {
    return Verdict::kWrong;
  }
  if (contentLength) {
    if (body.size() < *contentLength) {
      return Verdict::kShort;
    }
    if (body.size() > *contentLength) {
      return Verdict::kWrong;
    }
  }
  return Verdict::kOk;
}

// ---------------------------------------------------------------------------
// The server's processes, read from /proc

std::string ReadFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return text;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Entries of a /proc folder, "." and ".." left out; -1 when it cannot be read.
int64_t CountEntries(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    return -1;
  }
  int64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      ++count;
    }
  }
  ::closedir(dir);
  return count;
}

// Descriptors open in a process; -1 when that cannot be read. Recent kernels
// give the count as the size of the descriptor folder, which spares reading
// ten thousand entries while a ramp waits on it; older ones report 0 there.
int64_t CountFds(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0 && info.st_size > 0) {
    return info.st_size;
  }
  return CountEntries(folder);
}

// The fields of /proc/PID/stat after the command name, which may itself hold
// blanks and parentheses: field 3 (state) is element 0.
std::vector<std::string> StatFields(pid_t pid) {
  std::vector<std::string> fields;
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) {
    return fields;
  }
  size_t pos = close + 1;
  while (pos < stat.size()) {
    while (pos < stat.size() && stat[pos] == ' ') {
      ++pos;
    }
    const size_t end = stat.find(' ', pos);
    const size_t stop = end == std::string::npos ? stat.size() : end;
    if (stop > pos) {
      fields.push_back(stat.substr(pos, stop - pos));
    }
    pos = stop;
  }
  return fields;
}

// The roots and every process below them, found through the parent pid of
// each process in /proc.
std::vector<pid_t> ProcessTree(const std::vector<pid_t>& roots) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* dir = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0') {
        continue;
      }
      const std::vector<std::string> fields = StatFields(static_cast<pid_t>(pid));
      if (fields.size() > 1) {
        children.emplace(static_cast<pid_t>(std::atol(fields[1].c_str())), static_cast<pid_t>(pid));
      }
    }
    ::closedir(dir);
  }
  std::vector<pid_t> tree;
  std::set<pid_t> seen;
  std::vector<pid_t> todo(roots.begin(), roots.end());
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    if (!seen.insert(pid).second) {
      continue;
    }
    tree.push_back(pid);
    const auto range = children.equal_range(pid);
    for (auto it = range.first; it != range.second; ++it) {
      todo.push_back(it->second);
    }
  }
  return tree;
}

int64_t StatusKiB(const std::string& status, const char* key) {
  const size_t pos = status.find(key);
  if (pos == std::string::npos) {
    return 0;
  }
  return std::atoll(status.c_str() + pos + std::strlen(key));
}

struct ServerSample {
  int processes = 0;  // alive processes found
  int64_t cpuTicks = 0;
  int64_t userTicks = 0;  // the part of cpuTicks spent outside the kernel
  int64_t rssKiB = 0;
  int64_t hwmKiB = 0;
  int64_t threads = 0;
  int64_t fds = 0;  // -1 when a descriptor folder could not be read
};

ServerSample SampleServer(const std::vector<pid_t>& roots) {
  ServerSample sample;
  if (roots.empty()) {
    return sample;
  }
  for (const pid_t pid : ProcessTree(roots)) {
    const std::string base = "/proc/" + std::to_string(pid);
    const std::vector<std::string> fields = StatFields(pid);
    if (fields.size() < 13) {
      continue;
    }
    ++sample.processes;
    // utime and stime are fields 14 and 15; they include the threads that
    // have already ended.
    const int64_t userTicks = std::atoll(fields[11].c_str());
    sample.cpuTicks += userTicks + std::atoll(fields[12].c_str());
    sample.userTicks += userTicks;
    const std::string status = ReadFile(base + "/status");
    sample.rssKiB += StatusKiB(status, "VmRSS:");
    sample.hwmKiB += StatusKiB(status, "VmHWM:");
    const int64_t tasks = CountEntries(base + "/task");
    sample.threads += std::max<int64_t>(tasks, 0);
    const int64_t fds = CountFds(pid);
    if (fds < 0 || sample.fds < 0) {
      sample.fds = -1;
    } else {
      sample.fds += fds;
    }
  }
  return sample;
}

// Starts a new peak (VmHWM) for every process of the server; silently does
// nothing where the kernel or the permissions do not allow it.
void ResetPeak(const std::vector<pid_t>& roots) {
  for (const pid_t pid : ProcessTree(roots)) {
    const int fd =
        ::open(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      [[maybe_unused]] const ssize_t n = ::write(fd, "5", 1);
      ::close(fd);
    }
  }
}

double LoadAverage() {
  return std::atof(ReadFile("/proc/loadavg").c_str());
}

double CpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double SelfCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return CpuSeconds(usage);
}

// Makes room for `wanted` descriptors: the soft limit goes up to the hard
// one, and the hard one too where the process may raise it. Returns the soft
// limit in force afterwards.
uint64_t RaiseFdLimit(uint64_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= wanted) {
    return limit.rlim_cur;
  }
  if (limit.rlim_max < wanted) {
    rlimit raised{wanted, wanted};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      return wanted;
    }
  }
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, wanted);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// ---------------------------------------------------------------------------
// Addresses

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
};

std::optional<Address> MakeAddress(const std::string& host, uint16_t port) {
  Address address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    address.length = sizeof(sockaddr_in);
    address.family = AF_INET;
    return address;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    address.length = sizeof(sockaddr_in6);
    address.family = AF_INET6;
    return address;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Load engine

struct LoadConfig {
  Address address;
  std::string request;
  Expectation expect;
  int concurrency = 16;
  int threads = 1;
  int64_t warmupNs = 1 * kNsPerSec;
  int64_t durationNs = 5 * kNsPerSec;
  int64_t timeoutNs = 10 * kNsPerSec;
  int64_t maxRequests = 0;  // stop after this many outcomes in the window; 0: no limit
};

struct Counters {
  uint64_t ok = 0;
  uint64_t connectErrors = 0;
  uint64_t resets = 0;
  uint64_t shortAnswers = 0;
  uint64_t wrongAnswers = 0;
  uint64_t timeouts = 0;

  uint64_t Errors() const {
    return connectErrors + resets + shortAnswers + wrongAnswers + timeouts;
  }
  void Add(const Counters& other) {
    ok += other.ok;
    connectErrors += other.connectErrors;
    resets += other.resets;
    shortAnswers += other.shortAnswers;
    wrongAnswers += other.wrongAnswers;
    timeouts += other.timeouts;
  }
};

enum class Outcome { kOk, kConnect, kReset, kShort, kWrong, kTimeout };

// One thread's share of the connections, with an epoll set of its own. The
// sockets are edge-triggered for both directions from the start, so a request
// costs no epoll_ctl beyond the one that adds the new socket.
class LoadWorker {
 public:
  LoadWorker(const LoadConfig& config, int slots, int64_t windowStart, int64_t windowEnd,
             std::atomic<int64_t>& outcomesLeft)
      : config_(config),
        windowStart_(windowStart),
        windowEnd_(windowEnd),
        outcomesLeft_(outcomesLeft),
        slots_(static_cast<size_t>(slots)) {
    for (Slot& slot : slots_) {
      slot.answer.resize(kAnswerCap);
    }
  }
  LoadWorker(const LoadWorker&) = delete;
  LoadWorker& operator=(const LoadWorker&) = delete;
  ~LoadWorker() {
    for (Slot& slot : slots_) {
      CloseSlot(slot);
    }
    if (epoll_ >= 0) {
      ::close(epoll_);
    }
  }

  // Runs on its own thread until the window ends or the outcome budget is
  // spent.
  void Run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
      std::perror("loadclient: epoll_create1");
      return;
    }
    int64_t now = NowNs();
    for (size_t i = 0; i < slots_.size(); ++i) {
      Start(i, now);
    }
    std::vector<epoll_event> events(256);
    int64_t nextScan = now;
    while (now < windowEnd_ && !Exhausted()) {
      const int64_t waitNs = std::min<int64_t>(5 * kNsPerMs, windowEnd_ - now);
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                                 static_cast<int>(std::max<int64_t>(1, waitNs / kNsPerMs)));
      now = NowNs();
      for (int i = 0; i < n; ++i) {
        Handle(static_cast<size_t>(events[static_cast<size_t>(i)].data.u64),
               events[static_cast<size_t>(i)].events, now);
      }
      if (now >= nextScan) {
        Scan(now);
        nextScan = now + 5 * kNsPerMs;
      }
    }
  }

  const Counters& counters() const { return counters_; }
  std::vector<int64_t>& samples() { return samples_; }

 private:
  enum class State { kIdle, kConnecting, kReading };

  struct Slot {
    int fd = -1;
    State state = State::kIdle;
    int64_t startNs = 0;
    int64_t retryAtNs = 0;
    size_t sent = 0;
    size_t length = 0;
    bool overflowed = false;
    std::vector<char> answer;
  };

  bool Exhausted() const {
    return config_.maxRequests > 0 && outcomesLeft_.load(std::memory_order_relaxed) <= 0;
  }

  void CloseSlot(Slot& slot) {
    if (slot.fd >= 0) {
      ::close(slot.fd);
      slot.fd = -1;
    }
    slot.state = State::kIdle;
  }

  void Start(size_t index, int64_t now) {
    Slot& slot = slots_[index];
    slot.startNs = now;
    slot.sent = 0;
    slot.length = 0;
    slot.overflowed = false;
    slot.fd = ::socket(config_.address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (slot.fd < 0) {
      Finish(index, Outcome::kConnect, now);
      return;
    }
    const int rc = ::connect(slot.fd, reinterpret_cast<const sockaddr*>(&config_.address.storage),
                             config_.address.length);
    if (rc != 0 && errno != EINPROGRESS) {
      Finish(index, Outcome::kConnect, now);
      return;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.u64 = index;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, slot.fd, &event) != 0) {
      Finish(index, Outcome::kConnect, now);
      return;
    }
    slot.state = State::kConnecting;
  }

  void Handle(size_t index, uint32_t events, int64_t now) {
    Slot& slot = slots_[index];
    if (slot.state == State::kConnecting) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        Finish(index, Outcome::kConnect, now);
        return;
      }
      if ((events & EPOLLOUT) == 0) {
        // Readable or hung up without being writable: only an error does that
        // before the connection is up, and SO_ERROR did not show one; the
        // read below tells what happened.
        slot.state = State::kReading;
      } else {
        Send(index, now);
        if (slot.state != State::kReading) {
          return;
        }
      }
    } else if (slot.state == State::kReading && slot.sent < config_.request.size()) {
      Send(index, now);
      if (slot.state != State::kReading || slot.sent < config_.request.size()) {
        return;
      }
    }
    if (slot.state == State::kReading) {
      Read(index, now);
    }
  }

  void Send(size_t index, int64_t now) {
    Slot& slot = slots_[index];
    slot.state = State::kReading;
    while (slot.sent < config_.request.size()) {
      const ssize_t n = ::send(slot.fd, config_.request.data() + slot.sent,
                               config_.request.size() - slot.sent, MSG_NOSIGNAL);
      if (n > 0) {
        slot.sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;  // the next writable edge goes on
      } else {
        // The server went away before taking the request. Whatever it sent
        // first is still readable; the read decides between a reset and a
        // short answer.
        slot.sent = config_.request.size();
        Read(index, now);
        return;
      }
    }
  }

  void Read(size_t index, int64_t now) {
    Slot& slot = slots_[index];
    for (;;) {
      char scratch[4096];
      char* into = scratch;
      size_t room = sizeof scratch;
      if (slot.length < slot.answer.size()) {
        into = slot.answer.data() + slot.length;
        room = slot.answer.size() - slot.length;
      }
      const ssize_t n = ::recv(slot.fd, into, room, 0);
      if (n > 0) {
        if (into == scratch) {
          slot.overflowed = true;
        } else {
          slot.length += static_cast<size_t>(n);
        }
        continue;
      }
      if (n == 0) {
        const Verdict verdict = CheckAnswer(std::string_view(slot.answer.data(), slot.length),
                                            slot.overflowed, config_.expect);
        Finish(index,
               verdict == Verdict::kOk      ? Outcome::kOk
               : verdict == Verdict::kShort ? Outcome::kShort
                                            : Outcome::kWrong,
               now);
        return;
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return;
      }
      Finish(index, Outcome::kReset, now);
      return;
    }
  }

  // Ends the slot's request, counts it when it falls in the window, and
  // starts the next one (after a short pause when the connect failed, so that
  // a refused port is not hammered in a tight loop).
  void Finish(size_t index, Outcome outcome, int64_t now) {
    Slot& slot = slots_[index];
    CloseSlot(slot);
    if (now >= windowStart_ && now < windowEnd_ && !Exhausted()) {
      if (config_.maxRequests > 0) {
        outcomesLeft_.fetch_sub(1, std::memory_order_relaxed);
      }
      switch (outcome) {
        case Outcome::kOk:
          ++counters_.ok;
          samples_.push_back(now - slot.startNs);
          break;
        case Outcome::kConnect:
          ++counters_.connectErrors;
          break;
        case Outcome::kReset:
          ++counters_.resets;
          break;
        case Outcome::kShort:
          ++counters_.shortAnswers;
          break;
        case Outcome::kWrong:
          ++counters_.wrongAnswers;
          break;
        case Outcome::kTimeout:
          ++counters_.timeouts;
          break;
      }
    }
    if (outcome == Outcome::kConnect) {
      slot.retryAtNs = now + 10 * kNsPerMs;
      return;
    }
    if (now < windowEnd_ && !Exhausted()) {
      Start(index, now);
    }
  }

  // Restarts paused slots and ends requests past their time-out.
  void Scan(int64_t now) {
    for (size_t i = 0; i < slots_.size(); ++i) {
      Slot& slot = slots_[i];
      if (slot.state == State::kIdle) {
        if (slot.retryAtNs <= now && now < windowEnd_ && !Exhausted()) {
          Start(i, now);
        }
      } else if (now - slot.startNs >= config_.timeoutNs) {
        Finish(i, Outcome::kTimeout, now);
      }
    }
  }

  const LoadConfig& config_;
  const int64_t windowStart_;
  const int64_t windowEnd_;
  std::atomic<int64_t>& outcomesLeft_;
  int epoll_ = -1;
  std::vector<Slot> slots_;
  Counters counters_;
  std::vector<int64_t> samples_;
};

struct LoadResult {
  Counters counters;
  std::vector<int64_t> samplesNs;  // sorted
  double windowSeconds = 0;
  double clientCpuSeconds = 0;
  double loadBefore = 0;
  double loadAfter = 0;
  ServerSample serverBefore;
  ServerSample serverAfter;

  double Rate() const {
    return windowSeconds > 0 ? static_cast<double>(counters.ok) / windowSeconds : 0;
  }
  // Nearest-rank percentile in microseconds; 0 without samples.
  double PercentileUs(double fraction) const {
    if (samplesNs.empty()) {
      return 0;
    }
    auto rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(samplesNs.size())));
    rank = std::clamp<size_t>(rank, 1, samplesNs.size());
    return static_cast<double>(samplesNs[rank - 1]) / 1000.0;
  }
  double ServerCpuUsPerRequest() const {
    return TicksUsPerRequest(serverAfter.cpuTicks - serverBefore.cpuTicks);
  }
  // The server's own code and libraries, without the kernel's work for it:
  // where two servers making the same system calls differ.
  double ServerUserUsPerRequest() const {
    return TicksUsPerRequest(serverAfter.userTicks - serverBefore.userTicks);
  }
  double TicksUsPerRequest(int64_t ticks) const {
    if (counters.ok == 0 || serverAfter.processes == 0) {
      return 0;
    }
    const double seconds = static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return seconds * 1e6 / static_cast<double>(counters.ok);
  }
};

LoadResult RunLoad(const LoadConfig& config, const std::vector<pid_t>& serverRoots) {
  LoadResult result;
  const int threads = std::clamp(config.threads, 1, std::max(1, config.concurrency));
  const int64_t begin = NowNs();
  const int64_t windowStart = begin + config.warmupNs;
  const int64_t windowEnd = windowStart + config.durationNs;
  std::atomic<int64_t> outcomesLeft{config.maxRequests};

  ResetPeak(serverRoots);
  std::vector<std::unique_ptr<LoadWorker>> workers;
  for (int i = 0; i < threads; ++i) {
    const int share = config.concurrency / threads + (i < config.concurrency % threads ? 1 : 0);
    workers.push_back(
        std::make_unique<LoadWorker>(config, share, windowStart, windowEnd, outcomesLeft));
  }
  std::vector<std::thread> running;
  for (auto& worker : workers) {
    running.emplace_back([&worker] { worker->Run(); });
  }

  SleepUntilNs(windowStart);
  result.loadBefore = LoadAverage();
  result.serverBefore = SampleServer(serverRoots);
  const double cpuBefore = SelfCpuSeconds();
  const int64_t measuredFrom = NowNs();
  for (auto& thread : running) {
    thread.join();
  }
  const int64_t measuredTo = std::min(NowNs(), windowEnd);
  result.clientCpuSeconds = SelfCpuSeconds() - cpuBefore;
  result.serverAfter = SampleServer(serverRoots);
  result.loadAfter = LoadAverage();
  result.windowSeconds = static_cast<double>(measuredTo - measuredFrom) / 1e9;

  for (auto& worker : workers) {
    result.counters.Add(worker->counters());
    auto& samples = worker->samples();
    result.samplesNs.insert(result.samplesNs.end(), samples.begin(), samples.end());
  }
  std::sort(result.samplesNs.begin(), result.samplesNs.end());
  return result;
}

// ---------------------------------------------------------------------------
// Idle mode

struct IdleConfig {
  int connections = 2000;
  bool sendHalfLine = true;
  int64_t rampTimeoutNs = 60 * kNsPerSec;
  int64_t settleTimeoutNs = 20 * kNsPerSec;
  int64_t holdNs = 5 * kNsPerSec;
  LoadConfig probe;  // the normal requests sent while the connections are held
};

struct IdleResult {
  int held = 0;
  int connectFailures = 0;
  int droppedByServer = 0;  // held connections the server closed or reset
  double rampSeconds = 0;
  ServerSample before;
  ServerSample during;  // all connections held, before the probe
  ServerSample after;   // after the probe, connections still held
  LoadResult probe;

  double KiBPerConnection(const ServerSample& sample) const {
    if (held == 0) {
      return 0;
    }
    const int64_t grown =
        (sample.rssKiB - before.rssKiB) + (sample.threads - before.threads) * kKernelStackKiB;
    return static_cast<double>(grown) / held;
  }
};

// Descriptors open in the given processes; -1 when one cannot be read.
int64_t CountFds(const std::vector<pid_t>& pids) {
  int64_t total = 0;
  for (const pid_t pid : pids) {
    const int64_t fds = CountFds(pid);
    if (fds < 0) {
      return -1;
    }
    total += fds;
  }
  return total;
}

// The connections of an idle run; closing the set closes them.
struct IdleSet {
  IdleSet() = default;
  IdleSet(const IdleSet&) = delete;
  IdleSet& operator=(const IdleSet&) = delete;
  ~IdleSet() {
    for (const int fd : fds) {
      ::close(fd);
    }
  }

  // Held connections that the server has closed or reset by now.
  int Dropped() const {
    int dropped = 0;
    for (const int fd : fds) {
      char byte;
      const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        ++dropped;
      }
    }
    return dropped;
  }

  std::vector<int> fds;
  int connectFailures = 0;
  double rampSeconds = 0;
};

// Opens the connections a bounded number at a time. When the server's
// descriptors can be counted (serverPids, fdsBefore of them before the run),
// it also keeps the connections the server has not yet accepted below a
// small accept queue (hopgate's holds 15): an overflowing queue drops
// handshakes, and each drop costs a retransmission of a second or more, which
// would make the ramp measure the backlog instead of filling the server.
void OpenIdle(const IdleConfig& config, const std::vector<pid_t>& serverPids, int64_t fdsBefore,
              IdleSet& set) {
  static constexpr char kHalfLine[] = "GET / HT";
  constexpr int kInFlight = 128;
  constexpr int64_t kUnaccepted = 8;
  bool paced = !serverPids.empty() && fdsBefore >= 0;
  int64_t accepted = 0;
  int64_t acceptedChanged = NowNs();

  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<int>& held = set.fds;
  held.reserve(static_cast<size_t>(config.connections));
  std::map<int, int64_t> pending;  // descriptor -> connect start
  const int64_t begin = NowNs();
  const int64_t deadline = begin + config.rampTimeoutNs;
  int64_t nextAttempt = begin;
  // A server that refuses most attempts is not going to hold them; give up
  // rather than retry until the deadline.
  const int failureLimit = std::max(100, config.connections / 10);
  while (static_cast<int>(held.size()) < config.connections && NowNs() < deadline &&
         set.connectFailures <= failureLimit) {
    const int64_t now = NowNs();
    const auto opened = static_cast<int64_t>(held.size() + pending.size());
    if (paced && opened - accepted >= kUnaccepted) {
      const int64_t fds = CountFds(serverPids);
      if (fds < 0 || now - acceptedChanged > 2 * kNsPerSec) {
        paced = false;  // the count does not follow the connections: stop pacing
      } else if (fds - fdsBefore != accepted) {
        accepted = fds - fdsBefore;
        acceptedChanged = now;
      }
    } else {
      acceptedChanged = now;
    }
    const bool throttled = paced && opened - accepted >= kUnaccepted;
    while (
        static_cast<int>(held.size() + pending.size()) < config.connections &&
        static_cast<int>(pending.size()) < kInFlight && now >= nextAttempt &&
        (!paced || static_cast<int64_t>(held.size() + pending.size()) - accepted < kUnaccepted)) {
      const int fd =
          ::socket(config.probe.address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        ++set.connectFailures;
        nextAttempt = now + 50 * kNsPerMs;
        break;
      }
      const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&config.probe.address.storage),
                               config.probe.address.length);
      if (rc != 0 && errno != EINPROGRESS) {
        ::close(fd);
        ++set.connectFailures;
        nextAttempt = now + 50 * kNsPerMs;
        break;
      }
      epoll_event event{};
      event.events = EPOLLOUT;
      event.data.fd = fd;
      ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
      pending.emplace(fd, now);
    }
    epoll_event events[128];
    const int n = ::epoll_wait(epoll, events, 128, throttled ? 1 : 10);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
      pending.erase(fd);
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0 ||
          (config.sendHalfLine && ::send(fd, kHalfLine, sizeof kHalfLine - 1, MSG_NOSIGNAL) !=
                                      static_cast<ssize_t>(sizeof kHalfLine - 1))) {
        ::close(fd);
        ++set.connectFailures;
        nextAttempt = NowNs() + 50 * kNsPerMs;
        continue;
      }
      held.push_back(fd);
    }
  }
  for (const auto& [fd, started] : pending) {
    ::close(fd);
  }
  ::close(epoll);
  set.rampSeconds = static_cast<double>(NowNs() - begin) / 1e9;
}

// Holds the idle connections, measures the server meanwhile, and runs the
// probe load beside them.
IdleResult RunIdle(const IdleConfig& config, const std::vector<pid_t>& serverRoots) {
  IdleResult result;
  // Connections of an earlier run may still be winding down in the server;
  // the baseline is taken once its threads and descriptors hold still.
  result.before = SampleServer(serverRoots);
  for (int64_t quietSince = NowNs(), giveUp = NowNs() + 15 * kNsPerSec;
       !serverRoots.empty() && NowNs() < giveUp && NowNs() - quietSince < kNsPerSec;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const ServerSample next = SampleServer(serverRoots);
    if (next.threads != result.before.threads || next.fds != result.before.fds) {
      quietSince = NowNs();
    }
    result.before = next;
  }
  const std::vector<pid_t> serverPids = ProcessTree(serverRoots);
  IdleSet set;
  OpenIdle(config, serverPids, result.before.fds, set);
  result.held = static_cast<int>(set.fds.size());
  result.connectFailures = set.connectFailures;
  result.rampSeconds = set.rampSeconds;

  // A connection is up for the client as soon as it sits in the server's
  // accept queue; wait until the server has taken them all (its descriptor
  // count says so) or nothing has changed for three seconds (a dropped
  // handshake is retried after one, then three seconds).
  const int64_t settleEnd = NowNs() + config.settleTimeoutNs;
  ServerSample last = SampleServer(serverRoots);
  int64_t lastChange = NowNs();
  while (NowNs() < settleEnd && !serverRoots.empty()) {
    if (last.fds >= 0 && last.fds >= result.before.fds + result.held) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const ServerSample next = SampleServer(serverRoots);
    if (next.fds != last.fds || next.threads != last.threads || next.rssKiB != last.rssKiB) {
      lastChange = NowNs();
    } else if (NowNs() - lastChange > 3 * kNsPerSec) {
      break;
    }
    last = next;
  }
  result.during = SampleServer(serverRoots);

  const int64_t holdEnd = NowNs() + config.holdNs;
  result.probe = RunLoad(config.probe, {});
  SleepUntilNs(holdEnd);
  result.after = SampleServer(serverRoots);

  result.droppedByServer = set.Dropped();
  return result;
}

// ---------------------------------------------------------------------------
// Small modes

// One request with a plain blocking socket; prints the answer with its line
// ends shown, and whether it passes the check.
int RunProbe(const LoadConfig& config) {
  const int fd = ::socket(config.address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval timeout{static_cast<time_t>(config.timeoutNs / kNsPerSec), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&config.address.storage),
                config.address.length) != 0) {
    std::printf("no connection: %s\n", std::strerror(errno));
    ::close(fd);
    return 1;
  }
  ::send(fd, config.request.data(), config.request.size(), MSG_NOSIGNAL);
  std::string answer;
  bool reset = false;
  for (;;) {
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      answer.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    reset = n < 0;
    break;
  }
  ::close(fd);
  std::string shown;
  for (const char c : answer) {
    if (c == '\r') {
      shown += "\\r";
    } else if (c == '\n') {
      shown += "\\n\n";
    } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      shown += hex;
    } else {
      shown += c;
    }
  }
  std::printf("%s", shown.c_str());
  if (!shown.empty() && shown.back() != '\n') {
    std::printf("\n");
  }
  const Verdict verdict = CheckAnswer(answer, answer.size() > kAnswerCap, config.expect);
  const char* word = reset                        ? "reset"
                     : verdict == Verdict::kOk    ? "ok"
                     : verdict == Verdict::kShort ? "short"
                                                  : "wrong";
  std::printf("(%zu bytes, %s)\n", answer.size(), word);
  return !reset && verdict == Verdict::kOk ? 0 : 1;
}

int WaitForPort(const Address& address, double seconds) {
  const int64_t deadline = NowNs() + static_cast<int64_t>(seconds * 1e9);
  do {
    const int fd = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool up =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0;
    ::close(fd);
    if (up) {
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (NowNs() < deadline);
  return 1;
}

// A port that nothing uses on the IPv4 or IPv6 any-address right now (the
// servers listen on both).
int PrintFreePort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    socklen_t length = sizeof a4;
    if (::bind(v4, reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0 ||
        ::getsockname(v4, reinterpret_cast<sockaddr*>(&a4), &length) != 0) {
      ::close(v4);
      continue;
    }
    const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool free6 = true;
    if (v6 >= 0) {
      const int on = 1;
      ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      sockaddr_in6 a6{};
      a6.sin6_family = AF_INET6;
      a6.sin6_port = a4.sin_port;
      free6 = ::bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
      ::close(v6);
    }
    ::close(v4);
    if (free6) {
      std::printf("%u\n", ntohs(a4.sin_port));
      return 0;
    }
  }
  std::fprintf(stderr, "loadclient: no free port found\n");
  return 1;
}

// ---------------------------------------------------------------------------
// Reports

void PrintLoad(const LoadResult& r, bool kv, const char* prefix) {
  const double clientCpuPercent =
      r.windowSeconds > 0 ? 100.0 * r.clientCpuSeconds / r.windowSeconds : 0;
  if (kv) {
    std::printf(
        "%srps=%.1f %sok=%llu %serrors=%llu %serr_connect=%llu %serr_reset=%llu "
        "%serr_short=%llu %serr_wrong=%llu %serr_timeout=%llu %sp50_us=%.1f %sp90_us=%.1f "
        "%sp99_us=%.1f %smax_us=%.1f %swindow_s=%.3f %sclient_cpu_pct=%.1f "
        "%sserver_cpu_us_per_req=%.2f %sserver_user_us_per_req=%.2f %sserver_hwm_kib=%lld "
        "%sserver_threads=%lld %sserver_procs=%d %sload1_before=%.2f %sload1_after=%.2f",
        prefix, r.Rate(), prefix, static_cast<unsigned long long>(r.counters.ok), prefix,
        static_cast<unsigned long long>(r.counters.Errors()), prefix,
        static_cast<unsigned long long>(r.counters.connectErrors), prefix,
        static_cast<unsigned long long>(r.counters.resets), prefix,
        static_cast<unsigned long long>(r.counters.shortAnswers), prefix,
        static_cast<unsigned long long>(r.counters.wrongAnswers), prefix,
        static_cast<unsigned long long>(r.counters.timeouts), prefix, r.PercentileUs(0.50), prefix,
        r.PercentileUs(0.90), prefix, r.PercentileUs(0.99), prefix, r.PercentileUs(1.0), prefix,
        r.windowSeconds, prefix, clientCpuPercent, prefix, r.ServerCpuUsPerRequest(), prefix,
        r.ServerUserUsPerRequest(), prefix, static_cast<long long>(r.serverAfter.hwmKiB), prefix,
        static_cast<long long>(r.serverAfter.threads), prefix, r.serverAfter.processes, prefix,
        r.loadBefore, prefix, r.loadAfter);
    return;
  }
  std::printf("%srequests/s      %.0f  (%llu answers in %.2f s)\n", prefix, r.Rate(),
              static_cast<unsigned long long>(r.counters.ok), r.windowSeconds);
  std::printf("%slatency         p50 %.3f ms  p90 %.3f ms  p99 %.3f ms  max %.3f ms\n", prefix,
              r.PercentileUs(0.50) / 1000, r.PercentileUs(0.90) / 1000, r.PercentileUs(0.99) / 1000,
              r.PercentileUs(1.0) / 1000);
  std::printf(
      "%serrors          %llu  (connect %llu, reset %llu, short %llu, wrong %llu, timeout %llu)\n",
      prefix, static_cast<unsigned long long>(r.counters.Errors()),
      static_cast<unsigned long long>(r.counters.connectErrors),
      static_cast<unsigned long long>(r.counters.resets),
      static_cast<unsigned long long>(r.counters.shortAnswers),
      static_cast<unsigned long long>(r.counters.wrongAnswers),
      static_cast<unsigned long long>(r.counters.timeouts));
  std::printf("%sclient CPU      %.0f%% of one core\n", prefix, clientCpuPercent);
  if (r.serverAfter.processes > 0) {
    std::printf(
        "%sserver CPU      %.1f us per request, %.1f of it user (%d processes, %lld threads)\n",
        prefix, r.ServerCpuUsPerRequest(), r.ServerUserUsPerRequest(), r.serverAfter.processes,
        static_cast<long long>(r.serverAfter.threads));
    std::printf("%sserver peak     %.1f MiB (VmHWM, summed)\n", prefix,
                static_cast<double>(r.serverAfter.hwmKiB) / 1024);
  }
  std::printf("%sload average    %.2f -> %.2f\n", prefix, r.loadBefore, r.loadAfter);
}

void PrintIdle(const IdleResult& r, const IdleConfig& config, bool kv) {
  if (kv) {
    std::printf(
        "idle_wanted=%d idle_held=%d idle_connect_failures=%d idle_dropped=%d ramp_s=%.2f "
        "rss_before_kib=%lld rss_held_kib=%lld rss_after_kib=%lld threads_before=%lld "
        "threads_held=%lld fds_before=%lld fds_held=%lld kib_per_conn=%.2f "
        "kib_per_conn_after=%.2f ",
        config.connections, r.held, r.connectFailures, r.droppedByServer, r.rampSeconds,
        static_cast<long long>(r.before.rssKiB), static_cast<long long>(r.during.rssKiB),
        static_cast<long long>(r.after.rssKiB), static_cast<long long>(r.before.threads),
        static_cast<long long>(r.during.threads), static_cast<long long>(r.before.fds),
        static_cast<long long>(r.during.fds), r.KiBPerConnection(r.during),
        r.KiBPerConnection(r.after));
    PrintLoad(r.probe, true, "probe_");
    std::printf("\n");
    return;
  }
  std::printf("idle connections   %d held of %d (%d connect failures, ramp %.2f s)%s\n", r.held,
              config.connections, r.connectFailures, r.rampSeconds,
              config.sendHalfLine ? ", each sent half a request line" : ", nothing sent");
  std::printf("server before      RSS %.1f MiB, %lld threads, %lld descriptors\n",
              static_cast<double>(r.before.rssKiB) / 1024, static_cast<long long>(r.before.threads),
              static_cast<long long>(r.before.fds));
  std::printf("server holding     RSS %.1f MiB, %lld threads, %lld descriptors\n",
              static_cast<double>(r.during.rssKiB) / 1024, static_cast<long long>(r.during.threads),
              static_cast<long long>(r.during.fds));
  std::printf("per connection     %.2f KiB (resident memory + %lld KiB kernel stack per thread)\n",
              r.KiBPerConnection(r.during), static_cast<long long>(kKernelStackKiB));
  std::printf("after the probe    %.2f KiB per connection; %d idle connections dropped\n",
              r.KiBPerConnection(r.after), r.droppedByServer);
  std::printf("normal requests meanwhile (concurrency %d):\n", config.probe.concurrency);
  PrintLoad(r.probe, false, "  ");
}

// ---------------------------------------------------------------------------
// Self-test: the answer check on a table of answers, then the whole engine
// against small loopback servers that answer right, wrong, short, with a
// reset, not at all, or are not there.

struct TestServer {
  enum class Behaviour {
    kGood,
    kGoodInPieces,
    kWrongLocation,
    kShort,
    kReset,
    kSilent,  // holds every connection open without reading
    kHangUp,  // closes every connection at once without reading
  };

  explicit TestServer(Behaviour behaviour) : behaviour_(behaviour) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 128);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer() {
    stop_.store(true);
    thread_.join();
    for (const int fd : silent_) {
      ::close(fd);
    }
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  // Connections accepted and dealt with so far.
  int handled() const { return handled_.load(); }

 private:
  void Serve() {
    while (!stop_.load()) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 20) <= 0) {
        continue;
      }
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      Answer(fd);
      handled_.fetch_add(1);
    }
  }

  static void SendAll(int fd, std::string_view text) {
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }

  void Answer(int fd) {
    if (behaviour_ == Behaviour::kSilent) {
      silent_.push_back(fd);
      return;
    }
    if (behaviour_ == Behaviour::kHangUp) {
      ::close(fd);
      return;
    }
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        break;
      }
      request.append(buffer, static_cast<size_t>(n));
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    switch (behaviour_) {
      case Behaviour::kGood:
        SendAll(fd, "HTTP/1.1 302 Moved Temporarily\r\nLocation: HTTP://h:8080\r\n\r\n");
        break;
      case Behaviour::kGoodInPieces:
        SendAll(fd, "HTTP/1.1 302 Moved Temporarily\r\nloca");
        SendAll(fd, "tion:  HTTP://h:8080\r\nContent-Length: 4\r\n\r\n");
        SendAll(fd, "body");
        break;
      case Behaviour::kWrongLocation:
        SendAll(fd, "HTTP/1.1 302 Moved Temporarily\r\nLocation: HTTP://h:8081\r\n\r\n");
        break;
      case Behaviour::kShort:
        SendAll(fd, "HTTP/1.1 302 Moved Temporarily\r\nLocation: HTTP://h:8080\r\n");
        break;
      case Behaviour::kReset: {
        // No shutdown first: a FIN ahead of the reset would read as a close.
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd);
        return;
      }
      case Behaviour::kSilent:
      case Behaviour::kHangUp:
        break;
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  const Behaviour behaviour_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> handled_{0};
  std::vector<int> silent_;  // only touched by the serving thread until it is joined
  std::thread thread_;
};

int RunSelfTest() {
  int failures = 0;
  const Expectation expect{"HTTP/1.1 302 Moved Temporarily", "HTTP://h:8080"};
  const struct {
    const char* name;
    std::string_view answer;
    bool overflowed;
    Verdict verdict;
  } answers[] = {
      {"exact", "HTTP/1.1 302 Moved Temporarily\r\nLocation: HTTP://h:8080\r\n\r\n", false,
       Verdict::kOk},
      {"other headers and a body of the announced length",
       "HTTP/1.1 302 Moved Temporarily\r\nServer: x\r\nContent-Length: 3\r\nLOCATION:HTTP://"
       "h:8080 \r\n\r\nabc",
       false, Verdict::kOk},
      {"no answer at all", "", false, Verdict::kShort},
      {"no end of the header block",
       "HTTP/1.1 302 Moved Temporarily\r\nLocation: HTTP://h:8080\r\n", false, Verdict::kShort},
      {"body shorter than announced",
       "HTTP/1.1 302 Moved Temporarily\r\nContent-Length: 10\r\nLocation: HTTP://h:8080\r\n\r\nab",
       false, Verdict::kShort},
      {"body longer than announced",
       "HTTP/1.1 302 Moved Temporarily\r\nContent-Length: 1\r\nLocation: HTTP://h:8080\r\n\r\nab",
       false, Verdict::kWrong},
      {"two different lengths",
       "HTTP/1.1 302 Moved Temporarily\r\nContent-Length: 1\r\nContent-Length: 2\r\nLocation: "
       "HTTP://h:8080\r\n\r\nab",
       false, Verdict::kWrong},
      {"length that is not a number",
       "HTTP/1.1 302 Moved Temporarily\r\nContent-Length: 2x\r\nLocation: HTTP://h:8080\r\n\r\n",
       false, Verdict::kWrong},
      {"other status", "HTTP/1.1 302 Found\r\nLocation: HTTP://h:8080\r\n\r\n", false,
       Verdict::kWrong},
      {"other version", "HTTP/1.0 302 Moved Temporarily\r\nLocation: HTTP://h:8080\r\n\r\n", false,
       Verdict::kWrong},
      {"status line with a trailing blank",
       "HTTP/1.1 302 Moved Temporarily \r\nLocation: HTTP://h:8080\r\n\r\n", false,
       Verdict::kWrong},
      {"no Location", "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\n\r\n", false,
       Verdict::kWrong},
      {"other Location", "HTTP/1.1 302 Moved Temporarily\r\nLocation: http://h:8080\r\n\r\n", false,
       Verdict::kWrong},
      {"Location with a path", "HTTP/1.1 302 Moved Temporarily\r\nLocation: HTTP://h:8080/\r\n\r\n",
       false, Verdict::kWrong},
      {"two Locations",
       "HTTP/1.1 302 Moved Temporarily\r\nLocation: HTTP://h:8080\r\nLocation: "
       "HTTP://h:8080\r\n\r\n",
       false, Verdict::kWrong},
      {"header line without a colon",
       "HTTP/1.1 302 Moved Temporarily\r\nLocation: HTTP://h:8080\r\njunk\r\n\r\n", false,
       Verdict::kWrong},
      {"bare LF line ends", "HTTP/1.1 302 Moved Temporarily\nLocation: HTTP://h:8080\n\n", false,
       Verdict::kShort},
      {"longer than the buffer",
       "HTTP/1.1 302 Moved Temporarily\r\nLocation: HTTP://h:8080\r\n\r\n", true, Verdict::kWrong},
  };
  for (const auto& c : answers) {
    const Verdict got = CheckAnswer(c.answer, c.overflowed, expect);
    if (got != c.verdict) {
      std::printf("FAIL answer check: %s: verdict %d, expected %d\n", c.name, static_cast<int>(got),
                  static_cast<int>(c.verdict));
      ++failures;
    }
  }

  // A port with no listener: bound once, then released.
  uint16_t closedPort = 0;
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    closedPort = ntohs(address.sin_port);
    ::close(fd);
  }

  using B = TestServer::Behaviour;
  const struct {
    const char* name;
    std::optional<B> behaviour;  // none: nobody listens
    uint64_t Counters::*counted;
  } runs[] = {
      {"good answers", B::kGood, &Counters::ok},
      {"good answer in pieces", B::kGoodInPieces, &Counters::ok},
      {"wrong Location", B::kWrongLocation, &Counters::wrongAnswers},
      {"answer cut short", B::kShort, &Counters::shortAnswers},
      {"reset", B::kReset, &Counters::resets},
      {"no answer within the time-out", B::kSilent, &Counters::timeouts},
      {"nobody listening", std::nullopt, &Counters::connectErrors},
  };
  for (const auto& run : runs) {
    std::optional<TestServer> server;
    if (run.behaviour) {
      server.emplace(*run.behaviour);
    }
    LoadConfig config;
    config.address = *MakeAddress("127.0.0.1", server ? server->port() : closedPort);
    config.request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    config.expect = expect;
    config.concurrency = 4;
    config.threads = 2;
    config.warmupNs = 0;
    config.durationNs = 60 * kNsPerSec;
    config.timeoutNs = 200 * kNsPerMs;
    config.maxRequests = 12;
    const LoadResult result = RunLoad(config, {});
    const uint64_t counted = result.counters.*run.counted;
    const uint64_t total = result.counters.ok + result.counters.Errors();
    if (counted == 0 || counted != total ||
        (run.counted == &Counters::ok) != !result.samplesNs.empty()) {
      std::printf(
          "FAIL engine: %s: ok %llu connect %llu reset %llu short %llu wrong %llu timeout %llu\n",
          run.name, static_cast<unsigned long long>(result.counters.ok),
          static_cast<unsigned long long>(result.counters.connectErrors),
          static_cast<unsigned long long>(result.counters.resets),
          static_cast<unsigned long long>(result.counters.shortAnswers),
          static_cast<unsigned long long>(result.counters.wrongAnswers),
          static_cast<unsigned long long>(result.counters.timeouts));
      ++failures;
    }
  }

  // Idle connections: a server that holds them drops none; one that hangs up
  // drops every one the client got to hold, once it has dealt with them.
  const struct {
    const char* name;
    B behaviour;
    bool dropsAll;
  } idles[] = {
      {"idle connections held", B::kSilent, false},
      {"idle connections hung up", B::kHangUp, true},
  };
  for (const auto& idle : idles) {
    TestServer server(idle.behaviour);
    IdleConfig config;
    config.connections = 20;
    config.probe.address = *MakeAddress("127.0.0.1", server.port());
    IdleSet set;
    OpenIdle(config, {}, 0, set);
    const auto held = static_cast<int>(set.fds.size());
    for (const int64_t giveUp = NowNs() + 30 * kNsPerSec;
         server.handled() < held + set.connectFailures && NowNs() < giveUp;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const int dropped = set.Dropped();
    const bool right = idle.dropsAll ? held > 0 && dropped == held : held == 20 && dropped == 0;
    if (!right) {
      std::printf("FAIL idle: %s: held %d, dropped %d, connect failures %d\n", idle.name, held,
                  dropped, set.connectFailures);
      ++failures;
    }
  }

  const int checks = static_cast<int>(std::size(answers) + std::size(runs) + std::size(idles));
  std::printf("%d passed, %d failed\n", checks - failures, failures);
  return failures == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Command line

[[noreturn]] void Usage(const char* problem) {
  std::fprintf(stderr, "loadclient: %s\n(see the comment at the top of bench/loadclient.cpp)\n",
               problem);
  std::exit(2);
}

int64_t ToInt(const char* text, const char* option) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0) {
    Usage((std::string("bad number for ") + option + ": " + text).c_str());
  }
  return value;
}

double ToSeconds(const char* text, const char* option) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(value >= 0) || value > 3600) {
    Usage((std::string("bad number of seconds for ") + option + ": " + text).c_str());
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string host = "127.0.0.1";
  int64_t port = -1;
  std::string method = "GET";
  std::string path = "/";
  std::optional<std::string> hostHeader;
  LoadConfig load;
  load.expect.statusLine = "HTTP/1.1 302 Moved Temporarily";
  std::vector<pid_t> serverRoots;
  std::optional<IdleConfig> idle;
  std::string idleSend = "half";
  double hold = 5;
  int probeConcurrency = 4;
  double probeDuration = 3;
  bool kv = false;
  bool probe = false;
  std::optional<double> waitPort;

  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        Usage(("missing value after " + option).c_str());
      }
      return argv[++i];
    };
    if (option == "--self-test") {
      return RunSelfTest();
    } else if (option == "--free-port") {
      return PrintFreePort();
    } else if (option == "--host") {
      host = value();
    } else if (option == "--port") {
      port = ToInt(value(), "--port");
    } else if (option == "--concurrency") {
      load.concurrency = static_cast<int>(ToInt(value(), "--concurrency"));
    } else if (option == "--threads") {
      load.threads = static_cast<int>(ToInt(value(), "--threads"));
    } else if (option == "--warmup") {
      load.warmupNs = static_cast<int64_t>(ToSeconds(value(), "--warmup") * 1e9);
    } else if (option == "--duration") {
      load.durationNs = static_cast<int64_t>(ToSeconds(value(), "--duration") * 1e9);
    } else if (option == "--timeout-ms") {
      load.timeoutNs = ToInt(value(), "--timeout-ms") * kNsPerMs;
    } else if (option == "--requests") {
      load.maxRequests = ToInt(value(), "--requests");
    } else if (option == "--method") {
      method = value();
    } else if (option == "--path") {
      path = value();
    } else if (option == "--host-header") {
      hostHeader = value();
    } else if (option == "--expect-status") {
      load.expect.statusLine = value();
    } else if (option == "--expect-location") {
      load.expect.location = value();
    } else if (option == "--server-pid") {
      serverRoots.push_back(static_cast<pid_t>(ToInt(value(), "--server-pid")));
    } else if (option == "--idle") {
      idle.emplace();
      idle->connections = static_cast<int>(ToInt(value(), "--idle"));
    } else if (option == "--idle-send") {
      idleSend = value();
      if (idleSend != "none" && idleSend != "half") {
        Usage("--idle-send takes none or half");
      }
    } else if (option == "--hold") {
      hold = ToSeconds(value(), "--hold");
    } else if (option == "--probe-concurrency") {
      probeConcurrency = static_cast<int>(ToInt(value(), "--probe-concurrency"));
    } else if (option == "--probe-duration") {
      probeDuration = ToSeconds(value(), "--probe-duration");
    } else if (option == "--probe") {
      probe = true;
    } else if (option == "--wait-port") {
      waitPort = ToSeconds(value(), "--wait-port");
    } else if (option == "--kv") {
      kv = true;
    } else {
      Usage(("unknown option " + option).c_str());
    }
  }
  if (port < 1 || port > 65535) {
    Usage("--port 1..65535 is required");
  }
  if (load.concurrency < 1) {
    Usage("--concurrency must be at least 1");
  }
  const std::optional<Address> address = MakeAddress(host, static_cast<uint16_t>(port));
  if (!address) {
    Usage("--host takes an IPv4 or IPv6 address literal");
  }
  load.address = *address;
  if (!hostHeader) {
    hostHeader =
        (address->family == AF_INET6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  }
  load.request = method + " " + path + " HTTP/1.1\r\nHost: " + *hostHeader +
                 "\r\nUser-Agent: loadclient\r\nAccept: */*\r\nConnection: close\r\n\r\n";

  if (waitPort) {
    return WaitForPort(*address, *waitPort);
  }
  if (probe) {
    return RunProbe(load);
  }
  if (idle) {
    idle->sendHalfLine = idleSend == "half";
    idle->holdNs = static_cast<int64_t>(hold * 1e9);
    idle->probe = load;
    idle->probe.concurrency = std::max(1, probeConcurrency);
    idle->probe.threads = 1;
    idle->probe.warmupNs = 0;
    idle->probe.durationNs = static_cast<int64_t>(probeDuration * 1e9);
    const uint64_t wanted = static_cast<uint64_t>(idle->connections + probeConcurrency) + 64;
    const uint64_t limit = RaiseFdLimit(wanted);
    if (limit < wanted) {
      std::fprintf(stderr, "loadclient: only %llu descriptors allowed, %llu wanted\n",
                   static_cast<unsigned long long>(limit), static_cast<unsigned long long>(wanted));
      return 1;
    }
    const IdleResult result = RunIdle(*idle, serverRoots);
    PrintIdle(result, *idle, kv);
    return 0;
  }
  RaiseFdLimit(static_cast<uint64_t>(load.concurrency) + 64);
  const LoadResult result = RunLoad(load, serverRoots);
  PrintLoad(result, kv, "");
  if (kv) {
    std::printf("\n");
  }
  return 0;
}
