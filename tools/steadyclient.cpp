// steadyclient: a steady load of new connections, each attempt classified, for
// measuring what a restart, a reload, an upgrade or a crash of a server costs.
//
//   steadyclient -p PORT [-p PORT]... [-t THREADS=8] [-4] [-6] [-d SECONDS]
//                [-T TIMEOUT_MS=5000] [-i INTERVAL_MS] [--port-file FILE]
//                [--host HOST=192.0.2.10:1000]
//
// Each thread runs a closed loop: connect, send
// "GET / HTTP/1.1\r\nHost: HOST\r\nConnection: close\r\n\r\n", read until the
// server closes; one new connection per request. Threads alternate between
// 127.0.0.1 and ::1 when both -4 and -6 are given (or neither, and ::1 works),
// and take the ports round-robin from the -p list. With --port-file the ports
// are those of the file (one per line), read again whenever it changes; the -p
// list serves until the file names a port.
//
// Every attempt is one of:
//   ok       a whole answer (head, and the body its Content-Length names)
//            starting "HTTP/1.1 ", then the server's close
//   refused  connect failed with ECONNREFUSED
//   reset    ECONNRESET or EPIPE after the connection was made, before a whole
//            answer
//   cut      the server's close before a whole answer
//   timeout  no whole answer within -T milliseconds of the connect's start
//   other    anything else; the first of each kind is named on a line
//            "steady: other: NAME (where)"
// Latency runs from the connect's start to the server's close; max_ms and
// p99_ms are those of the ok attempts.
//
// It runs for -d seconds, or until SIGINT or SIGTERM, or (without -d) until its
// standard input reaches its end. Attempts under way then are finished (at most
// -T later) and counted. With -i, one line per interval, counting that
// interval's attempts:
//   steady: t=12.3 ok=N refused=N reset=N cut=N timeout=N other=N max_ms=X
// and at the end always
//   steady: total ok=N refused=N reset=N cut=N timeout=N other=N rate=N/s max_ms=X p99_ms=Y
// where rate is ok attempts per second of the run. Exits 0, or 2 for bad
// arguments.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

enum TKind { kOk, kRefused, kReset, kCut, kTimeout, kOther, kKinds };
constexpr const char* kKindNames[kKinds] = {"ok", "refused", "reset", "cut", "timeout", "other"};

// Latencies in microseconds, log-linear: exact below 64 us, then 64 buckets per
// power of two (under 1.6 % off).
class THistogram {
 public:
  void Add(uint64_t us) { ++counts_[Bucket(us)]; }
  void Merge(const THistogram& other) {
    for (size_t i = 0; i < counts_.size(); ++i) {
      counts_[i] += other.counts_[i];
    }
  }
  // The value below which `share` of the samples lie; 0 without samples.
  uint64_t Quantile(double share) const {
    uint64_t total = 0;
    for (const uint64_t c : counts_) {
      total += c;
    }
    const auto wanted = static_cast<uint64_t>(static_cast<double>(total) * share);
    uint64_t seen = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen > wanted) {
        return Upper(i);
      }
    }
    return 0;
  }

 private:
  static constexpr size_t kSub = 64;
  static size_t Bucket(uint64_t us) {
    if (us < kSub) {
      return us;
    }
    const int top = 63 - __builtin_clzll(us);
    const size_t index = kSub * static_cast<size_t>(top - 5) + ((us >> (top - 6)) & (kSub - 1));
    return std::min(index, kSub * 40 - 1);
  }
  static uint64_t Upper(size_t index) {
    if (index < kSub) {
      return index;
    }
    const int top = static_cast<int>(index / kSub) + 5;
    return ((kSub + index % kSub + 1) << (top - 6)) - 1;
  }
  std::array<uint64_t, kSub * 40> counts_{};
};

struct TSettings {
  std::vector<uint16_t> ports;
  int threads = 8;
  bool ipv4 = false;
  bool ipv6 = false;
  double seconds = 0;  // 0: until a signal or the end of stdin
  int timeoutMs = 5000;
  int intervalMs = 0;
  std::string portFile;
  std::string host = "192.0.2.10:1000";
};

// What the workers share with the main thread. Counters are only added to by
// their own worker; the main thread reads them for the interval lines.
struct TWorkerCounts {
  std::array<std::atomic<uint64_t>, kKinds> kinds{};
  std::atomic<uint64_t> intervalMaxUs{0};
  uint64_t maxUs = 0;    // the worker's own until it is joined
  THistogram latencies;  // the worker's own until it is joined
};

// The ports in force; --port-file replaces them while the workers run.
class TPorts {
 public:
  explicit TPorts(std::vector<uint16_t> ports) : ports_(std::move(ports)) {}
  void Set(std::vector<uint16_t> ports) {
    std::lock_guard lock(mutex_);
    ports_ = std::move(ports);
    generation_.fetch_add(1, std::memory_order_release);
  }
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  std::vector<uint16_t> Get() const {
    std::lock_guard lock(mutex_);
    return ports_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<uint16_t> ports_;
  std::atomic<uint64_t> generation_{0};
};

std::atomic<bool> stopping{false};
std::mutex othersMutex;
std::set<std::string> othersNamed;

void Say(const std::string& line) {
  std::printf("steady: %s\n", line.c_str());
  std::fflush(stdout);
}

TKind Other(int error, const char* where) {
  const char* name = strerrorname_np(error);
  const std::string what =
      std::string(name != nullptr ? name : "errno " + std::to_string(error)) + " (" + where + ")";
  std::lock_guard lock(othersMutex);
  if (othersNamed.insert(what).second) {
    Say("other: " + what);
  }
  return kOther;
}

class TDescriptor {
 public:
  explicit TDescriptor(int fd) : fd_(fd) {}
  ~TDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Waits for `events` on `fd` until `deadline`; false when it passed first.
bool Await(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      return false;
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left + 1, 1000000)));
    if (n > 0) {
      return true;
    }
    if (n < 0 && errno != EINTR) {
      return false;
    }
  }
}

// Whether `answer` (the first bytes, all of them when `total` fits) is a whole
// answer: the head and as much body as its Content-Length names.
bool Whole(const std::string& answer, size_t total) {
  const size_t headEnd = answer.find("\r\n\r\n");
  if (headEnd == std::string::npos) {
    return false;
  }
  std::string head = answer.substr(0, headEnd + 2);
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const size_t field = head.find("\r\ncontent-length:");
  const size_t body =
      field == std::string::npos ? 0 : std::strtoull(head.c_str() + field + 17, nullptr, 10);
  return total >= headEnd + 4 + body;
}

// One attempt: connect, send `request`, read to the close.
TKind Attempt(const sockaddr_storage& address, socklen_t length, const std::string& request,
              Clock::time_point deadline, std::string& answer) {
  TDescriptor fd(
      ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (fd.Get() < 0) {
    return Other(errno, "socket");
  }
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    if (errno == ECONNREFUSED) {
      return kRefused;
    }
    if (errno != EINPROGRESS) {
      return Other(errno, "connect");
    }
    if (!Await(fd.Get(), POLLOUT, deadline)) {
      return kTimeout;
    }
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &size);
    if (error == ECONNREFUSED) {
      return kRefused;
    }
    if (error == ETIMEDOUT) {
      return kTimeout;
    }
    if (error != 0) {
      return Other(error, "connect");
    }
  }
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd.Get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
    } else if (errno == EPIPE || errno == ECONNRESET) {
      return kReset;
    } else if (errno == EAGAIN) {
      if (!Await(fd.Get(), POLLOUT, deadline)) {
        return kTimeout;
      }
    } else if (errno != EINTR) {
      return Other(errno, "send");
    }
  }
  // The head and a little more are kept, the rest only counted.
  constexpr size_t kKept = 16384;
  answer.clear();
  size_t total = 0;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd.Get(), chunk, sizeof chunk, 0);
    if (n > 0) {
      answer.append(chunk, std::min(static_cast<size_t>(n), kKept - answer.size()));
      total += static_cast<size_t>(n);
      continue;
    }
    if (n == 0 || errno == ECONNRESET) {
      // A reset after the whole answer still ends it: the client has it all.
      if (!Whole(answer, total)) {
        return n == 0 ? kCut : kReset;
      }
      return answer.rfind("HTTP/1.1 ", 0) == 0 ? kOk : Other(EPROTO, "not an HTTP/1.1 answer");
    }
    if (errno == EAGAIN) {
      if (!Await(fd.Get(), POLLIN, deadline)) {
        return kTimeout;
      }
    } else if (errno != EINTR) {
      return Other(errno, "recv");
    }
  }
}

sockaddr_storage Loopback(bool ipv6, uint16_t port, socklen_t& length) {
  sockaddr_storage storage{};
  if (ipv6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(storage);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    length = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(storage);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    length = sizeof a;
  }
  return storage;
}

void Work(int index, bool ipv6, const TSettings& settings, const TPorts& portsInForce,
          TWorkerCounts& counts) {
  const std::string request =
      "GET / HTTP/1.1\r\nHost: " + settings.host + "\r\nConnection: close\r\n\r\n";
  std::string answer;
  answer.reserve(16384);
  uint64_t generation = portsInForce.Generation();
  std::vector<uint16_t> ports = portsInForce.Get();
  size_t next = static_cast<size_t>(index);
  while (!stopping.load(std::memory_order_relaxed)) {
    if (portsInForce.Generation() != generation) {
      generation = portsInForce.Generation();
      ports = portsInForce.Get();
    }
    if (ports.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    socklen_t length = 0;
    const sockaddr_storage address = Loopback(ipv6, ports[next++ % ports.size()], length);
    const auto start = Clock::now();
    const TKind kind = Attempt(address, length, request,
                               start + std::chrono::milliseconds(settings.timeoutMs), answer);
    counts.kinds[kind].fetch_add(1, std::memory_order_relaxed);
    if (kind == kOk) {
      const auto us = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
      counts.latencies.Add(us);
      counts.maxUs = std::max(counts.maxUs, us);
      uint64_t seen = counts.intervalMaxUs.load(std::memory_order_relaxed);
      while (us > seen &&
             !counts.intervalMaxUs.compare_exchange_weak(seen, us, std::memory_order_relaxed)) {
      }
    }
  }
}

// The ports a port file names, one per line; lines that are no port are
// skipped. Nothing when the file cannot be read.
std::optional<std::vector<uint16_t>> ReadPortFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    return std::nullopt;
  }
  std::vector<uint16_t> ports;
  std::string line;
  while (std::getline(in, line)) {
    char* end = nullptr;
    const unsigned long port = std::strtoul(line.c_str(), &end, 10);
    if (end != line.c_str() && port > 0 && port <= 65535) {
      ports.push_back(static_cast<uint16_t>(port));
    }
  }
  return ports;
}

bool Ipv6Works() {
  TDescriptor fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  socklen_t length = 0;
  const sockaddr_storage address = Loopback(true, 0, length);
  return fd.Get() >= 0 &&
         ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length) == 0;
}

std::string Milliseconds(uint64_t us) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(us) / 1000.0);
  return text;
}

int Usage(const char* why) {
  std::fprintf(stderr,
               "steadyclient: %s\n"
               "usage: steadyclient -p PORT [-p PORT]... [-t THREADS=8] [-4] [-6] [-d SECONDS]\n"
               "                    [-T TIMEOUT_MS=5000] [-i INTERVAL_MS] [--port-file FILE]\n"
               "                    [--host HOST=192.0.2.10:1000]\n",
               why);
  return 2;
}

// A whole number in [low, high], or nothing.
std::optional<long> Number(const char* text, long low, long high) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

std::optional<TSettings> Parse(int argc, char** argv, std::string& why) {
  TSettings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "-4" || option == "-6") {
      (option == "-4" ? settings.ipv4 : settings.ipv6) = true;
      continue;
    }
    if (i + 1 >= argc) {
      why = option + " needs a value";
      return std::nullopt;
    }
    const char* value = argv[++i];
    std::optional<long> number;
    if (option == "-p" && (number = Number(value, 1, 65535))) {
      settings.ports.push_back(static_cast<uint16_t>(*number));
    } else if (option == "-t" && (number = Number(value, 1, 4096))) {
      settings.threads = static_cast<int>(*number);
    } else if (option == "-T" && (number = Number(value, 1, 3600000))) {
      settings.timeoutMs = static_cast<int>(*number);
    } else if (option == "-i" && (number = Number(value, 1, 3600000))) {
      settings.intervalMs = static_cast<int>(*number);
    } else if (option == "-d") {
      char* end = nullptr;
      settings.seconds = std::strtod(value, &end);
      if (end == value || *end != '\0' || !(settings.seconds > 0 && settings.seconds < 1e6)) {
        why = "-d needs a number of seconds above 0";
        return std::nullopt;
      }
    } else if (option == "--port-file") {
      settings.portFile = value;
    } else if (option == "--host") {
      settings.host = value;
    } else {
      why = "bad option or value: " + option + " " + value;
      return std::nullopt;
    }
  }
  if (settings.ports.empty() && settings.portFile.empty()) {
    why = "no port: give -p PORT or --port-file FILE";
    return std::nullopt;
  }
  if (!settings.ipv4 && !settings.ipv6) {
    settings.ipv4 = true;
    settings.ipv6 = Ipv6Works();
  }
  return settings;
}

std::string Counts(const std::array<uint64_t, kKinds>& counts) {
  std::string text;
  for (int kind = 0; kind < kKinds; ++kind) {
    text += (kind == 0 ? "" : " ") + std::string(kKindNames[kind]) + "=" +
            std::to_string(counts[static_cast<size_t>(kind)]);
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  const std::optional<TSettings> parsed = Parse(argc, argv, why);
  if (!parsed) {
    return Usage(why.c_str());
  }
  const TSettings& settings = *parsed;

  // The signals that end the run arrive through a descriptor of the main
  // thread; the workers inherit the blocked mask.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  TDescriptor signals(::signalfd(-1, &ending, SFD_CLOEXEC));

  TPorts ports(settings.ports);
  std::optional<std::vector<uint16_t>> filePorts;
  if (!settings.portFile.empty()) {
    filePorts = ReadPortFile(settings.portFile);
    if (filePorts && !filePorts->empty()) {
      ports.Set(*filePorts);
    }
  }

  const auto begin = Clock::now();
  std::vector<std::unique_ptr<TWorkerCounts>> counts;
  std::vector<std::thread> workers;
  for (int i = 0; i < settings.threads; ++i) {
    const bool ipv6 = settings.ipv6 && (!settings.ipv4 || i % 2 == 1);
    counts.push_back(std::make_unique<TWorkerCounts>());
    workers.emplace_back(Work, i, ipv6, std::cref(settings), std::cref(ports),
                         std::ref(*counts.back()));
  }

  const auto end = settings.seconds > 0
                       ? begin + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(settings.seconds))
                       : Clock::time_point::max();
  auto nextLine = begin + std::chrono::milliseconds(settings.intervalMs);
  std::array<uint64_t, kKinds> before{};
  bool watchInput = settings.seconds <= 0;
  for (;;) {
    auto wake = std::min(end, Clock::now() + std::chrono::milliseconds(100));
    if (settings.intervalMs > 0) {
      wake = std::min(wake, nextLine);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
    pollfd waits[2] = {{signals.Get(), POLLIN, 0}, {watchInput ? STDIN_FILENO : -1, POLLIN, 0}};
    ::poll(waits, 2, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if ((waits[0].revents & POLLIN) != 0) {
      break;
    }
    if (waits[1].revents != 0) {
      char scrap[256];
      const ssize_t n = ::read(STDIN_FILENO, scrap, sizeof scrap);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        break;
      }
    }
    const auto now = Clock::now();
    if (now >= end) {
      break;
    }
    if (!settings.portFile.empty()) {
      auto read = ReadPortFile(settings.portFile);
      if (read && !read->empty() && read != filePorts) {
        filePorts = read;
        ports.Set(*read);
      }
    }
    if (settings.intervalMs > 0 && now >= nextLine) {
      std::array<uint64_t, kKinds> sum{};
      uint64_t maxUs = 0;
      for (const auto& c : counts) {
        for (size_t kind = 0; kind < sum.size(); ++kind) {
          sum[kind] += c->kinds[kind].load(std::memory_order_relaxed);
        }
        maxUs = std::max(maxUs, c->intervalMaxUs.exchange(0, std::memory_order_relaxed));
      }
      std::array<uint64_t, kKinds> delta{};
      for (size_t kind = 0; kind < sum.size(); ++kind) {
        delta[kind] = sum[kind] - before[kind];
      }
      before = sum;
      char t[32];
      std::snprintf(t, sizeof t, "%.1f", std::chrono::duration<double>(now - begin).count());
      Say("t=" + std::string(t) + " " + Counts(delta) + " max_ms=" + Milliseconds(maxUs));
      nextLine += std::chrono::milliseconds(settings.intervalMs);
    }
  }
  const double ran = std::chrono::duration<double>(Clock::now() - begin).count();
  stopping.store(true);
  for (auto& worker : workers) {
    worker.join();
  }

  std::array<uint64_t, kKinds> total{};
  uint64_t maxUs = 0;
  THistogram latencies;
  for (const auto& c : counts) {
    for (size_t kind = 0; kind < total.size(); ++kind) {
      total[kind] += c->kinds[kind].load();
    }
    maxUs = std::max(maxUs, c->maxUs);
    latencies.Merge(c->latencies);
  }
  const auto rate = static_cast<uint64_t>(static_cast<double>(total[kOk]) / std::max(ran, 1e-3));
  Say("total " + Counts(total) + " rate=" + std::to_string(rate) +
      "/s max_ms=" + Milliseconds(maxUs) + " p99_ms=" + Milliseconds(latencies.Quantile(0.99)));
  return 0;
}
