// Attacks on the real executable, made from outside as hostile clients make
// them: heads and bodies that never end or end too slowly, clients that never
// read their answer, resets at every stage of a request, and malformed
// requests of many shapes. Every attack is bounded in count and time, and
// each test holds the process to what must hold through any of them: it stays
// alive and stops cleanly, a normal client is answered during and after the
// attack, no connection gets two answers, the memory stays within the request
// budget plus a margin, and afterwards it holds no more descriptors or threads
// than before. Each test hands hopgate its listening socket at the start, as
// a restart does, so that it answers at once; each is a ctest test of its
// own, as the attacks take their time.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "E2ESupport.hpp"
#include "fakes/ProcEntries.hpp"
#include "fakes/TempFolder.hpp"

namespace hopgate::e2e {
namespace {

using hopgate::testing::TTempFolder;

// The request budget hopgate is given (HOPGATE_REQUEST_BUDGET_MIB), and what
// its memory may exceed it by: the program itself, its threads, and the small
// allowance every connection has of its own.
constexpr long kBudgetMiB = 64;
constexpr long kMarginMiB = 64;
constexpr long kKiBPerMiB = 1024;

constexpr std::string_view kSanitizer = HOPGATE_E2E_SANITIZER;

// How many clients an attack uses: sanitizer builds are several times slower
// and heavier per thread, and the suite runs beside the others under
// ctest -j, so they get a third.
constexpr int Scaled(int count) {
  return kSanitizer.empty() ? count : count / 3;
}

// How soon a connection that is refused or answered at once must be over:
// far from any 60 s deadline, yet room for a sanitizer build that shares two
// cores with the rest of the suite (a 1 MiB head then takes seconds).
constexpr auto kPromptly = kSanitizer.empty() ? seconds(10) : seconds(30);

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A POST head announcing `length` body bytes.
std::string PostHead(long length) {
  return "POST / HTTP/1.1\r\nHost: 192.0.2.10:1000\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// The request line and Host, then `lines` header lines of `width` characters
// each (CR LF included), and no empty line: a head that never ends.
std::string UnfinishedHead(int lines, int width) {
  std::string head = "GET / HTTP/1.1\r\nHost: 192.0.2.10:1000\r\n";
  const std::string line =
      "X-Filler: " + std::string(static_cast<size_t>(width) - 12, 'a') + "\r\n";
  for (int i = 0; i < lines; ++i) {
    head += line;
  }
  return head;
}

// What the server's connections on `port` hold that it has not read yet
// (their receive queues, as ss lists them), in bytes; -1 when ss cannot say.
long UnreadByServer(uint16_t port) {
  const TOutcome listed = RunCommand("ss -Htn state established " +
                                     ShellQuote("( sport = :" + std::to_string(port) + " )"));
  if (listed.exitCode != 0) {
    return -1;
  }
  long total = 0;
  for (const std::string& line : listed.lines) {
    std::istringstream fields(line);
    std::string queued;
    fields >> queued;
    if (queued.empty() || std::isdigit(static_cast<unsigned char>(queued[0])) == 0) {
      fields >> queued;  // a state column first
    }
    total += std::atol(queued.c_str());
  }
  return total;
}

// How many answers a connection got: status lines at the start of what it
// received or after the blank line that ends an answer's head.
int AnswerCount(const std::string& received) {
  int count = 0;
  for (size_t at = 0; at < received.size();) {
    if (received.compare(at, 9, "HTTP/1.1 ") == 0) {
      ++count;
    }
    const size_t end = received.find("\r\n\r\n", at);
    if (end == std::string::npos) {
      break;
    }
    at = end + 4;
  }
  return count;
}

// --- Clients -----------------------------------------------------------------------

using TBytes = std::shared_ptr<const std::string>;

TBytes Bytes(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// Bytes a client sends once `at` has passed since its connection started (all
// of them, as fast as the socket takes them). Many clients may share them.
struct TStep {
  TStep(milliseconds at, TBytes bytes) : at(at), bytes(std::move(bytes)) {}
  TStep(milliseconds at, std::string text) : at(at), bytes(Bytes(std::move(text))) {}
  milliseconds at;
  TBytes bytes;
};

// A client takes its next step only while less than this is still waiting
// to go out, so a client that the server stops reading keeps a bounded queue.
constexpr size_t kMostPending = 1 << 20;

enum class TEnd : uint8_t {
  kOpen,       // not ended (yet)
  kFailed,     // the connection could not be made
  kClosed,     // the server closed it (end of stream)
  kReset,      // the server reset it, or refused what was sent
  kResetByUs,  // the client reset it (SO_LINGER 0)
  kClosedByUs  // the client closed it (CloseAll)
};

const char* EndName(TEnd end) {
  switch (end) {
    case TEnd::kOpen:
      return "open";
    case TEnd::kFailed:
      return "failed";
    case TEnd::kClosed:
      return "closed";
    case TEnd::kReset:
      return "reset";
    case TEnd::kResetByUs:
      return "reset by the client";
    case TEnd::kClosedByUs:
      return "closed by the client";
  }
  return "?";
}

struct TClient {
  // What it does.
  milliseconds openAt{0};  // from the start of the run
  std::vector<TStep> steps;
  std::optional<milliseconds> resetAt;  // reset then, from its start
  bool resetOnAnswer = false;           // reset at the first byte of an answer
  bool reads = true;  // false: reads nothing before the server ends the connection

  // What happened.
  int fd = -1;
  bool connected = false;
  bool finSeen = false;
  uint32_t interest = 0;
  Clock::time_point start{};
  size_t next = 0;
  std::deque<TBytes> pending;  // the first from pendingOffset on, then the others whole
  size_t pendingOffset = 0;
  size_t pendingBytes = 0;
  std::string received;
  TEnd end = TEnd::kOpen;
  Clock::time_point endedAt{};

  bool Ended() const { return end != TEnd::kOpen; }
  bool EndedByServer() const { return end == TEnd::kClosed || end == TEnd::kReset; }
  bool SentAll() const { return next == steps.size() && pending.empty(); }
  // Takes the steps that are due.
  bool TakeDueSteps(Clock::time_point now) {
    bool added = false;
    while (next < steps.size() && now >= start + steps[next].at && pendingBytes < kMostPending) {
      pendingBytes += steps[next].bytes->size();
      pending.push_back(steps[next++].bytes);
      added = true;
    }
    return added;
  }
  Clock::duration Lasted() const { return endedAt - start; }
};

// `count` clients opened evenly over `over`, each sending `start` (a POST
// head announcing 8 KiB, unless said otherwise) and then two bytes of its
// body every 500 ms for `drip`: bodies that keep coming, far too slowly to be
// whole before the test ends.
std::vector<TClient> SlowBodies(int count, milliseconds over, milliseconds drip,
                                const std::string& start = PostHead(8192)) {
  const TBytes first = Bytes(start);
  const TBytes bytes = Bytes("bb");
  std::vector<TClient> clients(static_cast<size_t>(count));
  for (size_t i = 0; i < clients.size(); ++i) {
    TClient& client = clients[i];
    client.openAt = milliseconds(static_cast<int64_t>(i) * over.count() / count);
    client.steps = {{milliseconds(0), first}};
    for (milliseconds at(500); at <= drip; at += milliseconds(500)) {
      client.steps.push_back({at, bytes});
    }
  }
  return clients;
}

// Drives many clients from one thread: non-blocking sockets in an epoll set,
// each client's steps sent when due, what the server sends read as it comes
// (or only at the end, for a client that does not read), and each
// connection's end noted with its time. Connections still open when the
// object goes are closed.
class TClients {
 public:
  TClients(uint16_t port, std::vector<TClient> clients)
      : clients_(std::move(clients)), set_(epoll_create1(EPOLL_CLOEXEC)), begin_(Clock::now()) {
    address_.sin_family = AF_INET;
    address_.sin_port = htons(port);
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~TClients() {
    CloseAll();
    close(set_);
  }
  TClients(const TClients&) = delete;
  TClients& operator=(const TClients&) = delete;

  // Drives the clients until `done` holds or `deadline` passes; true when
  // `done` held.
  bool RunUntil(Clock::time_point deadline, const std::function<bool()>& done) {
    std::vector<epoll_event> events(512);
    for (;;) {
      const Clock::time_point due = Act();
      if (done()) {
        return true;
      }
      const Clock::time_point now = Clock::now();
      if (now >= deadline) {
        return false;
      }
      const auto wait =
          actNow_
              ? 0
              : std::clamp<int64_t>(
                    std::chrono::duration_cast<milliseconds>(std::min(due, deadline) - now).count(),
                    0, 100);
      actNow_ = false;
      const int n =
          epoll_wait(set_, events.data(), static_cast<int>(events.size()), static_cast<int>(wait));
      for (int e = 0; e < n; ++e) {
        const epoll_event& event = events[static_cast<size_t>(e)];
        Serve(clients_[event.data.u64], event.events);
      }
    }
  }

  // Drives the clients until every one has ended, or `deadline`.
  bool RunToEnd(Clock::time_point deadline) {
    return RunUntil(deadline, [this] {
      return std::all_of(clients_.begin(), clients_.end(),
                         [](const TClient& c) { return c.Ended(); });
    });
  }

  // Closes every connection still open (a plain close).
  void CloseAll() {
    for (TClient& client : clients_) {
      if (client.fd >= 0) {
        End(client, TEnd::kClosedByUs);
      }
    }
  }

  std::vector<TClient>& All() { return clients_; }
  const std::vector<TClient>& All() const { return clients_; }
  int Count(const std::function<bool(const TClient&)>& which) const {
    return static_cast<int>(std::count_if(clients_.begin(), clients_.end(), which));
  }

 private:
  // Opens, sends and resets what is due; when the next thing is due.
  Clock::time_point Act() {
    const Clock::time_point now = Clock::now();
    Clock::time_point due = Clock::time_point::max();
    for (size_t i = 0; i < clients_.size(); ++i) {
      TClient& client = clients_[i];
      if (client.Ended()) {
        continue;
      }
      if (client.fd < 0) {
        if (now < begin_ + client.openAt) {
          due = std::min(due, begin_ + client.openAt);
          continue;
        }
        Open(client, i);
        if (client.Ended()) {
          continue;
        }
      }
      if (!client.connected) {
        continue;
      }
      if (client.resetAt) {
        if (now >= client.start + *client.resetAt) {
          End(client, TEnd::kResetByUs);
          continue;
        }
        due = std::min(due, client.start + *client.resetAt);
      }
      const bool added = client.TakeDueSteps(now);
      if (client.next < client.steps.size() && client.pendingBytes < kMostPending) {
        due = std::min(due, client.start + client.steps[client.next].at);
      }
      if (added) {
        Flush(client);
      }
    }
    return due;
  }

  void Open(TClient& client, size_t index) {
    client.start = Clock::now();
    client.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (client.fd < 0) {
      client.end = TEnd::kFailed;
      client.endedAt = Clock::now();
      return;
    }
    if (connect(client.fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) == 0) {
      client.connected = true;
    } else if (errno != EINPROGRESS) {
      End(client, TEnd::kFailed);
      return;
    }
    epoll_event event{};
    event.events = 0;
    event.data.u64 = index;
    epoll_ctl(set_, EPOLL_CTL_ADD, client.fd, &event);
    Watch(client);
  }

  // What the client waits for now: the end of its connect, room for what it
  // has to send, the server's bytes (or only the server's end, when it does
  // not read).
  void Watch(TClient& client) {
    uint32_t wanted = client.finSeen ? 0u : static_cast<uint32_t>(EPOLLRDHUP);
    if (client.reads) {
      wanted |= EPOLLIN;
    }
    if (!client.connected || !client.pending.empty()) {
      wanted |= EPOLLOUT;
    }
    if (wanted != client.interest) {
      epoll_event event{};
      event.events = wanted;
      event.data.u64 = static_cast<uint64_t>(&client - clients_.data());
      epoll_ctl(set_, EPOLL_CTL_MOD, client.fd, &event);
      client.interest = wanted;
    }
  }

  void Flush(TClient& client) {
    while (!client.pending.empty()) {
      const std::string& first = *client.pending.front();
      const ssize_t n = send(client.fd, first.data() + client.pendingOffset,
                             first.size() - client.pendingOffset, MSG_NOSIGNAL);
      if (n > 0) {
        client.pendingOffset += static_cast<size_t>(n);
        client.pendingBytes -= static_cast<size_t>(n);
        if (client.pendingOffset == first.size()) {
          client.pending.pop_front();
          client.pendingOffset = 0;
          // Room again: steps held back for the queue's size may go now.
          client.TakeDueSteps(Clock::now());
        }
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        break;
      }
      // The server closed or reset the connection under what was still to go.
      End(client, TEnd::kReset);
      return;
    }
    Watch(client);
  }

  // Reads what has come; the end of the stream or an error ends the client.
  void Receive(TClient& client) {
    for (;;) {
      char buffer[16384];
      const ssize_t n = recv(client.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        client.received.append(buffer, static_cast<size_t>(n));
        if (client.resetOnAnswer) {
          End(client, TEnd::kResetByUs);
          return;
        }
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
      }
      End(client, n == 0 ? TEnd::kClosed : TEnd::kReset);
      return;
    }
  }

  void Serve(TClient& client, uint32_t events) {
    if (client.fd < 0) {
      return;
    }
    if (!client.connected) {
      int error = 0;
      socklen_t length = sizeof error;
      getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        End(client, TEnd::kFailed);
        return;
      }
      if ((events & EPOLLOUT) == 0) {
        return;
      }
      client.connected = true;
      client.start = Clock::now();
      Watch(client);
      actNow_ = true;
      return;
    }
    if (client.reads && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
      Receive(client);
      if (client.fd < 0) {
        return;
      }
    }
    if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
      End(client, TEnd::kReset);
      return;
    }
    if ((events & EPOLLRDHUP) != 0 && !client.reads) {
      // The server has said all it will; a client with more to send goes
      // on until the server refuses it.
      client.finSeen = true;
      if (client.SentAll()) {
        End(client, TEnd::kClosed);
        return;
      }
    }
    if ((events & EPOLLOUT) != 0) {
      Flush(client);
      return;
    }
    Watch(client);
  }

  // Ends a connection: what the server sent is read first (a client that
  // does not read reads it now), then it is closed as `how` says.
  void End(TClient& client, TEnd how) {
    if (client.fd >= 0) {
      if (how != TEnd::kResetByUs) {
        for (;;) {
          char buffer[16384];
          const ssize_t n = recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
          if (n <= 0) {
            break;
          }
          client.received.append(buffer, static_cast<size_t>(n));
        }
      } else {
        const linger abort{1, 0};
        setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
      close(client.fd);
      client.fd = -1;
    }
    client.end = how;
    client.endedAt = Clock::now();
  }

  std::vector<TClient> clients_;
  int set_;
  Clock::time_point begin_;
  sockaddr_in address_{};
  // A connection was made: its first steps are due without a wait.
  bool actNow_ = false;
};

// A normal client beside an attack: on a thread of its own it sends kRequest
// every `every` until stopped, and keeps what it got; it also samples the
// server's threads and resident memory each time.
class TNormalClient {
 public:
  TNormalClient(uint16_t port, pid_t pid, milliseconds every)
      : port_(port), pid_(pid), every_(every), thread_([this] { Run(); }) {}
  ~TNormalClient() { Stop(); }
  TNormalClient(const TNormalClient&) = delete;
  TNormalClient& operator=(const TNormalClient&) = delete;

  // Ends the thread; the results may be read afterwards.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  // Results, once stopped.
  int Asked() const { return asked_; }
  int Answered() const { return answered_; }
  const std::vector<std::string>& Wrong() const { return wrong_; }
  double SlowestSeconds() const { return slowest_; }
  int PeakThreads() const { return peakThreads_; }
  long PeakRssKiB() const { return peakRss_; }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      lock.unlock();
      const auto asked = Clock::now();
      const std::optional<std::string> answer = HttpExchange(port_, kRequest, false, seconds(10));
      slowest_ = std::max(slowest_, Seconds(Clock::now() - asked));
      ++asked_;
      if (answer == kAnswer) {
        ++answered_;
      } else if (wrong_.size() < 5) {
        wrong_.push_back(answer.value_or("(no connection)"));
      }
      peakThreads_ = std::max(peakThreads_, ThreadCount(pid_));
      peakRss_ = std::max(peakRss_, ProcessStatusKiB(pid_, "VmRSS"));
      lock.lock();
      wake_.wait_for(lock, every_, [this] { return stopping_; });
    }
  }

  const uint16_t port_;
  const pid_t pid_;
  const milliseconds every_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  // Written by the thread only, read after it has been joined.
  int asked_ = 0;
  int answered_ = 0;
  std::vector<std::string> wrong_;
  double slowest_ = 0;
  int peakThreads_ = 0;
  long peakRss_ = 0;
  std::thread thread_;
};

// --- A task limit ------------------------------------------------------------------

// A small file of /proc or of a cgroup, whole; empty when it cannot be read.
std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) {
    parts.push_back(part);
  }
  return parts;
}

bool Holds(const std::vector<std::string>& words, const std::string& word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) {
    words.push_back(word);
  }
  return words;
}

// Writes `text` to a cgroup control file in one write(), as the kernel wants
// it; 0, or the errno of the failure.
int WriteControl(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return errno;
  }
  const ssize_t n = write(fd, text.data(), text.size());
  const int error = n < 0 ? errno : 0;
  close(fd);
  return error;
}

std::string ErrorText(int error) {
  return std::string(std::strerror(error));
}

// A process in a pids cgroup of its own, for the object's life: pids.max
// caps how many tasks (threads) it may have, so that thread starts fail as
// under a service's task limit. The group is made at the root of the pids
// hierarchy (cgroup v1, or v2 with the pids controller), named after this
// test program. When the object goes, whatever is in the group is moved back
// to where the process came from and the group is removed, however the test
// ended. Groups that a killed test program left empty are removed on the way.
class TPidsLimit {
 public:
  // Moves `pid` into a new group with pids.max `max`. Refusal() says why
  // when that could not be done (no pids controller here, no right to make
  // a group); whatever was made then is undone by the destructor.
  TPidsLimit(pid_t pid, long max) {
    std::string root;
    bool v2 = false;
    std::istringstream mounts(ReadSmallFile("/proc/self/mounts"));
    for (std::string line; std::getline(mounts, line);) {
      const std::vector<std::string> fields = Words(line);
      if (fields.size() < 4) {
        continue;
      }
      if (fields[2] == "cgroup" && Holds(Split(fields[3], ','), "pids")) {
        root = fields[1];
        v2 = false;
        break;  // where pids is bound to v1, v2 cannot have it
      }
      if (fields[2] == "cgroup2" &&
          Holds(Words(ReadSmallFile(fields[1] + "/cgroup.controllers")), "pids")) {
        root = fields[1];
        v2 = true;
      }
    }
    if (root.empty()) {
      refusal_ =
          "no pids controller: neither a cgroup v1 pids hierarchy nor a cgroup v2 one "
          "with the pids controller is mounted";
      return;
    }
    // Where the process is now, as /proc/PID/cgroup names it in the hierarchy.
    std::istringstream places(ReadSmallFile("/proc/" + std::to_string(pid) + "/cgroup"));
    for (std::string line; std::getline(places, line);) {
      const std::vector<std::string> fields = Split(line, ':');
      if (fields.size() == 3 &&
          (v2 ? fields[0] == "0" && fields[1].empty() : Holds(Split(fields[1], ','), "pids"))) {
        home_ = root + fields[2];
      }
    }
    // A hierarchy mounted from inside a container names the container's
    // group as its root, and /proc shows the host's path: the root is then
    // where the process is.
    struct stat folder {};
    if (home_.empty() || stat(home_.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
      home_ = root;
    }
    // Enabled for the root's groups, the controller stays so: other groups
    // made meanwhile may use it.
    if (v2 && !Holds(Words(ReadSmallFile(root + "/cgroup.subtree_control")), "pids")) {
      if (const int error = WriteControl(root + "/cgroup.subtree_control", "+pids"); error != 0) {
        refusal_ =
            "the pids controller cannot be enabled for " + root + "'s groups: " + ErrorText(error);
        return;
      }
    }
    RemoveLeftOvers(root);
    const std::string group = root + "/" + kPrefix + std::to_string(getpid());
    if (mkdir(group.c_str(), 0755) != 0) {
      refusal_ = "cannot make the group " + group + ": " + ErrorText(errno);
      return;
    }
    group_ = group;
    if (const int error = WriteControl(group_ + "/pids.max", std::to_string(max)); error != 0) {
      refusal_ = "cannot set " + group_ + "/pids.max: " + ErrorText(error);
      return;
    }
    if (const int error = WriteControl(group_ + "/cgroup.procs", std::to_string(pid)); error != 0) {
      refusal_ = "cannot move the process into " + group_ + ": " + ErrorText(error);
    }
  }

  ~TPidsLimit() {
    if (group_.empty()) {
      return;
    }
    // Tasks that are ending may still be listed for a moment.
    const auto deadline = Clock::now() + seconds(10);
    for (;;) {
      for (const std::string& pid : Words(ReadSmallFile(group_ + "/cgroup.procs"))) {
        (void)WriteControl(home_ + "/cgroup.procs", pid);
      }
      if (rmdir(group_.c_str()) == 0 || errno == ENOENT) {
        return;
      }
      if (Clock::now() >= deadline) {
        ADD_FAILURE() << "the group " << group_ << " could not be removed: " << ErrorText(errno)
                      << "; it holds " << ReadSmallFile(group_ + "/cgroup.procs");
        return;
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
  }
  TPidsLimit(const TPidsLimit&) = delete;
  TPidsLimit& operator=(const TPidsLimit&) = delete;

  // Empty when the process is in the group under its limit.
  const std::string& Refusal() const { return refusal_; }
  // How many tasks the group holds now; -1 when it cannot be read.
  long Current() const { return Number(ReadSmallFile(group_ + "/pids.current")); }
  // How many task starts the limit has refused so far; -1 when the kernel
  // does not count them.
  long Refused() const {
    const std::vector<std::string> events = Words(ReadSmallFile(group_ + "/pids.events"));
    const auto max = std::find(events.begin(), events.end(), "max");
    return max != events.end() && max + 1 != events.end() ? Number(*(max + 1)) : -1;
  }

 private:
  static constexpr const char* kPrefix = "hopgate-e2e-";

  static long Number(const std::string& text) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    return end != text.c_str() ? value : -1;
  }

  // Groups of test programs that were killed before they could remove
  // theirs: rmdir takes only those that are empty.
  static void RemoveLeftOvers(const std::string& root) {
    const std::optional<std::vector<std::string>> entries = testing::ProcEntries(root);
    for (const std::string& entry : entries.value_or(std::vector<std::string>{})) {
      if (entry.rfind(kPrefix, 0) != 0) {
        continue;
      }
      const long owner = Number(entry.substr(std::string_view(kPrefix).size()));
      if (owner > 0 && kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH) {
        (void)rmdir((root + "/" + entry).c_str());
      }
    }
  }

  std::string group_;
  std::string home_;
  std::string refusal_;
};

// --- The attacked process -----------------------------------------------------------

// Each client's end, for a failure message.
std::string Describe(const TClient& client) {
  const std::string lasted =
      client.Ended() ? " after " + std::to_string(Seconds(client.Lasted())) + " s" : "";
  return std::string(EndName(client.end)) + lasted + ", " + std::to_string(client.received.size()) +
         " bytes received: " + client.received.substr(0, 120);
}

// How long the connections that the server ended lasted, shortest and
// longest, for the test's output.
void ReportEnds(const TClients& clients, const std::string& what) {
  double shortest = 1e9;
  double longest = 0;
  int ended = 0;
  for (const TClient& client : clients.All()) {
    if (client.EndedByServer()) {
      shortest = std::min(shortest, Seconds(client.Lasted()));
      longest = std::max(longest, Seconds(client.Lasted()));
      ++ended;
    }
  }
  std::cout << what << ": " << ended << " of " << clients.All().size()
            << " ended by the server, after " << (ended > 0 ? shortest : 0) << " to " << longest
            << " s\n";
}

// Every connection was ended by the server, with `answer` (empty: none)
// received, between `earliest` and `latest` after it started. The first that
// was not is reported.
void ExpectAllEndedBy(const TClients& attack, const std::string& answer, milliseconds earliest,
                      milliseconds latest) {
  for (const TClient& client : attack.All()) {
    if (!client.EndedByServer() || client.received != answer || client.Lasted() < earliest ||
        client.Lasted() > latest) {
      ADD_FAILURE() << "expected an end by the server between " << Seconds(earliest) << " and "
                    << Seconds(latest) << " s with " << answer.size() << " bytes received; one was "
                    << Describe(client);
      return;
    }
  }
}

// After an attack the server may keep a few more threads than before it:
// acceptors that a binding started while its others were busy, which end only
// once they have served a connection and found kSpareAcceptors (4) others
// free. Two bindings (IPv4 and IPv6) may keep that many each.
constexpr int kSpareThreads = 2 * 4;
// And OS threads parked for the next connections, named so once idle for a
// second: at most 128, each ending after a minute without work.
constexpr const char* kParkedName = "(parked)";
constexpr int kMostParked = 128;

// The server's threads: how many work (or wait for a connection), how many
// are parked, and every name with its count, for messages.
struct TThreads {
  int working = 0;
  int parked = 0;
  std::string names;
};

TThreads Threads(pid_t pid) {
  std::vector<std::string> names = ThreadNames(pid);
  std::sort(names.begin(), names.end());
  TThreads threads;
  for (size_t i = 0; i < names.size();) {
    const size_t same =
        static_cast<size_t>(std::upper_bound(names.begin() + static_cast<std::ptrdiff_t>(i),
                                             names.end(), names[i]) -
                            names.begin()) -
        i;
    (names[i] == kParkedName ? threads.parked : threads.working) += static_cast<int>(same);
    threads.names += (threads.names.empty() ? "" : ", ") + names[i] + " x" + std::to_string(same);
    i += same;
  }
  return threads;
}

// The server's thread count and resident memory at their highest, looked at
// every kLookEvery while an attack is driven (from the loop that drives it),
// so that a thread a connection holds only for a moment is seen as well.
class TPeaks {
 public:
  static constexpr milliseconds kLookEvery{50};

  explicit TPeaks(pid_t pid) : pid_(pid) {}

  // Looks, unless the last look was less than kLookEvery ago.
  void Look() {
    const Clock::time_point now = Clock::now();
    if (now < nextLook_) {
      return;
    }
    nextLook_ = now + kLookEvery;
    threads_ = std::max(threads_, ThreadCount(pid_));
    rssKiB_ = std::max(rssKiB_, ProcessStatusKiB(pid_, "VmRSS"));
  }
  int Threads() const { return threads_; }
  long RssKiB() const { return rssKiB_; }

 private:
  const pid_t pid_;
  Clock::time_point nextLook_{};
  int threads_ = 0;
  long rssKiB_ = 0;
};

class HopgateAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // hopgate inherits the limit; thousands of connections need it raised.
    RaiseDescriptorLimit();
    folder_.Write("hopgate.ini", PortsIni(port_.Port()));
    std::vector<std::pair<std::string, std::string>> environment = {
        {"HOPGATE_REQUEST_BUDGET_MIB", std::to_string(kBudgetMiB)}};
    if (kSanitizer == "address") {
      // The address sanitizer keeps up to 256 MiB of freed memory resident
      // (its quarantine) to catch late uses of it, and never gives free
      // pages back: after thousands of connections that measures the
      // sanitizer, not hopgate. A small quarantine still catches uses of
      // what was freed recently.
      const char* options = std::getenv("ASAN_OPTIONS");
      environment.emplace_back(
          "ASAN_OPTIONS", std::string(options != nullptr ? options : "") +
                              ":quarantine_size_mb=16:allocator_release_to_os_interval_ms=100");
    }
    // Handed its listening socket, as after a restart: it answers at once.
    TSupervision supervision;
    supervision.handedPort = port_.Port();
    hopgate_ =
        std::make_unique<TSupervisedHopgate>(folder_.Path(), 120000, environment, supervision);
    const auto first = AwaitListening(*hopgate_, Port(), kRequest);
    ASSERT_TRUE(first.has_value()) << "nothing listened on port " << Port() << "\n"
                                   << hopgate_->Transcript();
    ASSERT_EQ(kAnswer, first->bytes);
    pid_ = hopgate_->HopgatePid();
    ASSERT_GT(pid_, 0);
    // The first client's connection may still be closing.
    baselineFds_ = OpenDescriptors(pid_);
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(milliseconds(100));
      baselineFds_ = std::min(baselineFds_, OpenDescriptors(pid_));
    }
    const TThreads threads = Threads(pid_);
    baselineThreads_ = threads.working + threads.parked;
    const long resident = ProcessStatusKiB(pid_, "VmRSS");
    memoryBoundKiB_ = (kBudgetMiB + kMarginMiB) * kKiBPerMiB;
    if (kSanitizer == "address") {
      // The sanitizer's run time and shadow take about 30 MiB before the
      // first request (a plain build about 4); every byte the program holds
      // then has an eighth more of shadow, and the redzones and size classes
      // of the sanitizer's allocator add about as much again. Without the
      // budget, the held heads alone would take gigabytes.
      memoryBoundKiB_ = resident + memoryBoundKiB_ * 5 / 4;
    }
    std::cout << "before the attack: " << baselineFds_ << " descriptors, threads " << threads.names
              << ", " << resident << " KiB resident\n";
  }

  void TearDown() override {
    if (!hopgate_ || pid_ <= 0) {
      return;
    }
    EXPECT_TRUE(Alive()) << hopgate_->Transcript();
    hopgate_->Step("stop");
    EXPECT_TRUE(hopgate_->WaitForState("stopped")) << hopgate_->Transcript();
    EXPECT_EQ(0, hopgate_->Finish()) << hopgate_->Transcript();
  }

  uint16_t Port() const { return port_.Port(); }

  // The process is there and has not ended (no zombie waiting for the
  // supervisor).
  bool Alive() const {
    if (kill(pid_, 0) != 0) {
      return false;
    }
    std::ifstream status("/proc/" + std::to_string(pid_) + "/stat");
    std::string pid;
    std::string name;
    std::string state;
    status >> pid >> name >> state;
    return state != "Z" && state != "X";
  }

  // What a normal client got beside the attack: every request answered
  // exactly.
  static void ExpectServed(const TNormalClient& normal) {
    std::cout << "normal client: " << normal.Answered() << " of " << normal.Asked()
              << " answered, slowest " << normal.SlowestSeconds() << " s; server peak "
              << normal.PeakThreads() << " threads, " << normal.PeakRssKiB() << " KiB resident\n";
    EXPECT_GT(normal.Asked(), 0);
    EXPECT_EQ(normal.Asked(), normal.Answered());
    for (const std::string& wrong : normal.Wrong()) {
      ADD_FAILURE() << "a normal client got: " << wrong;
    }
  }

  // Drives `attack` until every connection has ended, or `bound`, while a
  // normal client asks every `every`: each of its requests must be answered.
  // The server's peak thread count meanwhile.
  int RunBesideANormalClient(TClients& attack, const std::string& what, milliseconds every,
                             milliseconds bound) {
    TNormalClient normal(Port(), pid_, every);
    TPeaks peaks(pid_);
    EXPECT_TRUE(attack.RunUntil(Clock::now() + bound,
                                [&] {
                                  peaks.Look();
                                  return attack.Count([](const TClient& c) { return c.Ended(); }) ==
                                         static_cast<int>(attack.All().size());
                                }))
        << what << ": not all ended";
    ReportEnds(attack, what);
    normal.Stop();
    ExpectServed(normal);
    std::cout << what << ": at most " << peaks.Threads() << " threads (" << baselineThreads_
              << " before)\n";
    return std::max(normal.PeakThreads(), peaks.Threads());
  }

  // Waits up to `bound` for the server to hold no more descriptors than
  // before the attack, at most kSpareThreads more working threads and at
  // most kMostParked parked ones, asking a normal request every 200 ms
  // meanwhile (spare acceptors end only after a connection); each of those
  // must be answered.
  void ExpectNothingLeftBehind(milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    int fds = -1;
    TThreads threads;
    for (;;) {
      fds = OpenDescriptors(pid_);
      threads = Threads(pid_);
      if (fds <= baselineFds_ && threads.working <= baselineThreads_ + kSpareThreads &&
          threads.parked <= kMostParked) {
        break;
      }
      if (Clock::now() >= deadline) {
        ADD_FAILURE() << "still held after " << Seconds(bound) << " s: " << fds << " descriptors ("
                      << baselineFds_ << " before), threads " << threads.names << " ("
                      << baselineThreads_ << " before)";
        break;
      }
      EXPECT_EQ(kAnswer, HttpExchange(Port(), kRequest, false, seconds(10)));
      std::this_thread::sleep_for(milliseconds(200));
    }
    EXPECT_EQ(kAnswer, HttpExchange(Port(), kRequest, false, seconds(10)));
    std::cout << "after the attack: " << fds << " descriptors, threads " << threads.names << "\n";
  }

  // The process's resident memory now and at its peak stay within the request
  // budget plus the margin (memoryBoundKiB_).
  void ExpectMemoryWithinBudget() {
    const long rss = ProcessStatusKiB(pid_, "VmRSS");
    const long peak = ProcessStatusKiB(pid_, "VmHWM");
    std::cout << "memory: " << rss << " KiB resident, peak " << peak << " KiB (bound "
              << memoryBoundKiB_ << ")\n";
    if (kMemoryMeasurable) {
      EXPECT_GT(rss, 0);
      EXPECT_LT(rss, memoryBoundKiB_) << "KiB resident";
      EXPECT_LT(peak, memoryBoundKiB_) << "KiB at the peak";
    }
  }

  TTempFolder folder_;
  TReservedPort port_;
  std::unique_ptr<TSupervisedHopgate> hopgate_;
  pid_t pid_ = -1;
  int baselineFds_ = -1;
  int baselineThreads_ = -1;
  long memoryBoundKiB_ = 0;
};

// --- The attacks --------------------------------------------------------------------------

TEST_F(HopgateAttackTest, AThousandHeldHeadsStayWithinTheBudget) {
  // Each tries to hold a head just under the 1 MiB cap (1020 lines of 1000
  // bytes), never finished: 1000 MiB in all against a budget of 64 MiB.
  const int count = kSanitizer == "thread" ? 300 : 1000;
  const TBytes head = Bytes(UnfinishedHead(1020, 1000));
  std::vector<TClient> clients(static_cast<size_t>(count));
  for (size_t i = 0; i < clients.size(); ++i) {
    clients[i].openAt = milliseconds(i);
    clients[i].steps = {{milliseconds(0), head}};
  }
  TNormalClient normal(Port(), pid_, seconds(1));
  TClients attack(Port(), std::move(clients));
  // Until every head has gone out whole or its connection was ended; the
  // heads that were taken are then held until the 60 s head deadline, well
  // after this.
  const bool settled = attack.RunUntil(Clock::now() + seconds(40), [&] {
    return attack.Count([](const TClient& c) { return c.Ended() || c.SentAll(); }) == count;
  });
  EXPECT_TRUE(settled) << attack.Count([](const TClient& c) { return c.Ended(); })
                       << " ended, the others still sending";
  // What was sent may still wait in the kernel's queues; once the server has
  // taken it all in, the heads it keeps are in its memory and the others
  // closed. The first connections reach their 60 s head deadline a minute
  // after the start; this is measured well before.
  const auto takenInBy = Clock::now() + seconds(30);
  long unread = UnreadByServer(Port());
  while (unread != 0 && Clock::now() < takenInBy) {
    attack.RunUntil(Clock::now() + milliseconds(500), [] { return false; });
    unread = UnreadByServer(Port());
  }
  EXPECT_EQ(0, unread) << "bytes not read by the server";
  // The normal client is asked a few more times while the heads are held.
  attack.RunUntil(Clock::now() + seconds(3), [] { return false; });
  const int held = attack.Count([](const TClient& c) { return !c.Ended(); });
  const int ended = attack.Count([](const TClient& c) { return c.EndedByServer(); });
  std::cout << held << " heads held whole, " << ended << " connections ended by the server\n";
  ExpectMemoryWithinBudget();
  normal.Stop();
  ExpectServed(normal);
  // All of each held head is in the server's memory now: beyond the 32 KiB
  // every connection may hold of its own, the budget pays for it.
  constexpr long kAllowance = 32 * 1024;
  const long mostHeld = kBudgetMiB * 1024 * 1024 / (static_cast<long>(head->size()) - kAllowance);
  EXPECT_GT(held, 0) << "heads the budget can hold are kept";
  EXPECT_LE(held, mostHeld) << "more heads held than the budget pays for";
  EXPECT_EQ(count, held + ended);
  for (const TClient& client : attack.All()) {
    EXPECT_TRUE(client.received.empty()) << Describe(client);
  }

  attack.CloseAll();
  ExpectNothingLeftBehind(seconds(20));
  ExpectMemoryWithinBudget();

  // The budget was given back whole: heads that need it are served again,
  // several at once.
  std::vector<TClient> afterwards(8);
  for (TClient& client : afterwards) {
    client.steps = {{milliseconds(0), *head + "\r\n"}};
  }
  TClients again(Port(), std::move(afterwards));
  EXPECT_TRUE(again.RunToEnd(Clock::now() + seconds(30)));
  for (const TClient& client : again.All()) {
    EXPECT_EQ(kAnswer, client.received) << Describe(client);
  }
}

TEST_F(HopgateAttackTest, ADripIsClosedAtItsBodyDeadlineWhileASlowUploadIsAnswered) {
  // One byte of a 100-byte body every 10 s: the body's 60 s never grow.
  std::vector<TClient> clients(3);
  for (TClient& drip : clients) {
    drip.steps = {{milliseconds(0), PostHead(100)}};
    for (int i = 1; i <= 9; ++i) {
      drip.steps.push_back({seconds(10 * i), "a"});
    }
  }
  // 256 KiB at 4 KiB/s (1 KiB every 250 ms, 64 s): each KiB earns a second.
  TClient upload;
  upload.steps = {{milliseconds(0), PostHead(256 * 1024)}};
  for (int i = 1; i <= 256; ++i) {
    upload.steps.push_back({milliseconds(250 * i), std::string(1024, 'u')});
  }
  clients.push_back(upload);

  TClients attack(Port(), std::move(clients));
  RunBesideANormalClient(attack, "drips and upload", seconds(5), seconds(100));
  for (size_t i = 0; i < 3; ++i) {
    const TClient& drip = attack.All()[i];
    SCOPED_TRACE("drip " + std::to_string(i) + ": " + Describe(drip));
    EXPECT_TRUE(drip.EndedByServer());
    EXPECT_TRUE(drip.received.empty());
    EXPECT_GE(drip.Lasted(), seconds(59));
    EXPECT_LE(drip.Lasted(), seconds(70));
  }
  const TClient& uploaded = attack.All()[3];
  EXPECT_EQ(kAnswer, uploaded.received) << Describe(uploaded);
  EXPECT_EQ(TEnd::kClosed, uploaded.end) << Describe(uploaded);
  EXPECT_GE(uploaded.Lasted(), seconds(63)) << Describe(uploaded);
  ExpectNothingLeftBehind(seconds(15));
  ExpectMemoryWithinBudget();
}

TEST_F(HopgateAttackTest, SlowlorisHoldsNoThreadAndEndsAtTheHeadDeadline) {
  // A third drips its head a byte every 5 s, a third a line every 5 s, a
  // third sends nothing at all; all for longer than the head deadline.
  const int each = Scaled(1000);
  std::vector<TClient> clients(static_cast<size_t>(3 * each));
  for (size_t i = 0; i < clients.size(); ++i) {
    TClient& client = clients[i];
    client.openAt = milliseconds(i * 2000 / clients.size());
    const int kind = static_cast<int>(i % 3);
    if (kind == 0) {
      client.steps = {{milliseconds(0), "GET / HTTP/1.1\r\nHost: 192.0.2.10:1000\r\nX-Slow: "}};
    } else if (kind == 1) {
      client.steps = {{milliseconds(0), "GET / HTTP/1.1\r\n"}};
    }
    for (int k = 1; kind != 2 && k <= 16; ++k) {
      client.steps.push_back(
          {seconds(5 * k), kind == 0 ? "a" : "X-Slow-" + std::to_string(k) + ": a\r\n"});
    }
  }
  TClients attack(Port(), std::move(clients));
  const int peakThreads = RunBesideANormalClient(attack, "slowloris", seconds(2), seconds(85));
  // Waiting heads are in the waiting set, not on threads.
  EXPECT_LE(peakThreads, baselineThreads_ + kSpareThreads);
  // A silent client is accepted a few seconds late (deferred accept), and its
  // 60 s start there.
  ExpectAllEndedBy(attack, "", seconds(59), seconds(75));
  ExpectNothingLeftBehind(seconds(20));
  ExpectMemoryWithinBudget();
}

TEST_F(HopgateAttackTest, SlowBodiesAtScaleEndAtTheirDeadline) {
  const int count = Scaled(300);
  std::vector<TClient> clients(static_cast<size_t>(count));
  for (size_t i = 0; i < clients.size(); ++i) {
    TClient& drip = clients[i];
    drip.openAt = milliseconds(i * 2000 / clients.size());
    drip.steps = {{milliseconds(0), PostHead(1000)}};
    for (int k = 1; k <= 8; ++k) {
      drip.steps.push_back({seconds(10 * k), "b"});
    }
  }
  TClients attack(Port(), std::move(clients));
  const int peakThreads = RunBesideANormalClient(attack, "slow bodies", seconds(2), seconds(90));
  // A body that comes slowly is collected in the waiting set, as a head is.
  EXPECT_LE(peakThreads, baselineThreads_ + kSpareThreads);
  ExpectAllEndedBy(attack, "", seconds(59), seconds(75));
  ExpectNothingLeftBehind(seconds(20));
  ExpectMemoryWithinBudget();
}

// A slow body on a thread of its own costs 25 to 40 KiB (the thread's stack
// and buffers); in the waiting set it costs its buffer and its socket's
// handler and its bytes, under 2 KiB.
constexpr long kMostKiBPerSlowBody = 4;

// Drives `attack` until every client has sent its first step and the server
// has taken in what was sent, at most `bound`, looking at `peaks` meanwhile.
bool RunUntilFirstStepsTakenIn(TClients& attack, uint16_t port, TPeaks& peaks, milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  const int count = static_cast<int>(attack.All().size());
  return attack.RunUntil(deadline, [&] {
    peaks.Look();
    return attack.Count([](const TClient& c) {
      return c.Ended() || (c.next > 0 && c.pending.empty());
    }) == count;
  }) && attack.RunUntil(deadline, [&] {
    peaks.Look();
    return UnreadByServer(port) == 0;
  });
}

TEST_F(HopgateAttackTest, SlowBodiesHoldNoThreadAndLittleMemory) {
  const int count = Scaled(400);
  const long restKiB = ProcessStatusKiB(pid_, "VmRSS");
  TNormalClient normal(Port(), pid_, milliseconds(200));
  TClients attack(Port(), SlowBodies(count, seconds(1), seconds(30)));
  TPeaks peaks(pid_);
  EXPECT_TRUE(RunUntilFirstStepsTakenIn(attack, Port(), peaks, seconds(15)))
      << attack.Count([](const TClient& c) { return c.next > 0; }) << " of " << count
      << " heads sent";
  // Then held for 4 s while the bodies go on coming; the memory is looked at
  // from the second second on, once every body has had bytes after its head.
  TPeaks held(pid_);
  attack.RunUntil(Clock::now() + seconds(1), [&] {
    peaks.Look();
    return false;
  });
  attack.RunUntil(Clock::now() + seconds(3), [&] {
    peaks.Look();
    held.Look();
    return false;
  });
  normal.Stop();
  ExpectServed(normal);
  EXPECT_EQ(0, attack.Count([](const TClient& c) { return c.Ended(); }))
      << "slow bodies ended long before their deadline";
  EXPECT_EQ(0, attack.Count([](const TClient& c) { return !c.received.empty(); }))
      << "slow bodies answered before they were whole";

  EXPECT_LE(peaks.Threads(), baselineThreads_ + kSpareThreads) << baselineThreads_ << " before";
  const double perBodyKiB = static_cast<double>(held.RssKiB() - restKiB) / count;
  std::cout << count << " slow bodies held: at most " << peaks.Threads() << " threads ("
            << baselineThreads_ << " before), " << held.RssKiB() << " KiB resident (" << restKiB
            << " before), " << perBodyKiB << " KiB a body\n";
  if (kSanitizer.empty()) {
    // A sanitizer's allocator pads every block and keeps what was freed.
    EXPECT_LE(perBodyKiB, kMostKiBPerSlowBody) << "KiB resident per slow body";
  }

  attack.CloseAll();
  ExpectNothingLeftBehind(seconds(20));
}

TEST_F(HopgateAttackTest, WholeRequestsWaitForAThreadUnderATaskLimit) {
  // Room for two threads more than at rest.
  const int rest = ThreadCount(pid_);
  const long most = rest + 2;
  TPidsLimit limit(pid_, most);
  if (!limit.Refusal().empty()) {
    GTEST_SKIP() << "no task limit can be set here: " << limit.Refusal();
  }
  // Slow bodies, and then requests whose heads come in pieces while those
  // wait: the heads all become whole in the same moment, more than the
  // limit leaves threads for.
  constexpr int kBodies = 50;
  constexpr int kPieces = 5;
  constexpr milliseconds kWholeAt(1000);
  std::vector<TClient> clients = SlowBodies(kBodies, milliseconds(500), seconds(30));
  for (int i = 0; i < kPieces; ++i) {
    TClient client;
    client.openAt = seconds(1);
    client.steps = {{milliseconds(0), "GET / HTTP/1.1\r\nHo"},
                    {milliseconds(500), "st: 192.0.2.10:1000\r\n"},
                    {kWholeAt, "\r\n"}};
    clients.push_back(std::move(client));
  }
  TNormalClient normal(Port(), pid_, milliseconds(200));
  TClients attack(Port(), std::move(clients));
  long peakTasks = limit.Current();
  const auto begin = Clock::now();
  // Until the requests in pieces have ended, and for 4 s at least, so that
  // the normal client is asked while the bodies wait.
  const bool ended = attack.RunUntil(begin + seconds(20), [&] {
    peakTasks = std::max(peakTasks, limit.Current());
    for (size_t i = kBodies; i < attack.All().size(); ++i) {
      if (!attack.All()[i].Ended()) {
        return false;
      }
    }
    return Clock::now() >= begin + seconds(4);
  });
  normal.Stop();
  EXPECT_TRUE(ended) << "requests in pieces still open";
  ExpectServed(normal);
  // Each is answered once a thread is had: threads free up as soon as the
  // others' answers are out, and the wait between tries is 250 ms at most.
  const milliseconds soon = kSanitizer.empty() ? milliseconds(1500) : seconds(4);
  Clock::duration slowest{};
  for (size_t i = kBodies; i < attack.All().size(); ++i) {
    const TClient& client = attack.All()[i];
    SCOPED_TRACE("request in pieces " + std::to_string(i - kBodies + 1) + ": " + Describe(client));
    EXPECT_EQ(kAnswer, client.received);
    EXPECT_EQ(TEnd::kClosed, client.end);
    if (client.Ended()) {
      EXPECT_LE(client.Lasted() - kWholeAt, soon);
      slowest = std::max(slowest, client.Lasted() - kWholeAt);
    }
  }
  std::cout << "pids.max " << most << " (" << rest << " threads at rest): at most " << peakTasks
            << " tasks, " << limit.Refused() << " thread starts refused; the slowest request "
            << "in pieces answered " << Seconds(slowest) << " s after its head was whole\n";
  for (size_t i = 0; i < kBodies; ++i) {
    const TClient& body = attack.All()[i];
    SCOPED_TRACE("slow body " + std::to_string(i + 1) + ": " + Describe(body));
    EXPECT_FALSE(body.Ended());
    EXPECT_TRUE(body.received.empty());
  }
  attack.CloseAll();
  ExpectNothingLeftBehind(seconds(20));
}

TEST_F(HopgateAttackTest, MemoryGoesBackOnceAStormOfSlowBodiesHasPassed) {
  const long beforeKiB = ProcessStatusKiB(pid_, "VmRSS");
  // Each body's first 24 KiB come with its head, so that the storm takes
  // memory enough to tell whether it is given back.
  const int count = Scaled(1000);
  TClients storm(Port(), SlowBodies(count, seconds(1), seconds(30),
                                    PostHead(64 * 1024) + std::string(24 * 1024, 'b')));
  TPeaks peaks(pid_);
  EXPECT_TRUE(RunUntilFirstStepsTakenIn(storm, Port(), peaks, seconds(15)))
      << storm.Count([](const TClient& c) { return c.next > 0; }) << " of " << count
      << " heads sent";
  storm.RunUntil(Clock::now() + seconds(3), [&] {
    peaks.Look();
    return false;
  });
  EXPECT_EQ(0, storm.Count([](const TClient& c) { return c.Ended(); }))
      << "slow bodies ended long before their deadline";
  storm.CloseAll();

  // Quiet now: no connection and no request. The service notices at its next
  // status refresh (every 5 s) that has seen nothing answered since the one
  // before, and gives back what the storm took. A sanitizer's allocator
  // keeps what was freed for itself (its quarantine), out of the reach of
  // that: there the figures are only reported.
  const bool measured = kSanitizer.empty();
  const long boundKiB = beforeKiB + std::max(beforeKiB / 4, 8 * kKiBPerMiB);
  const auto quietFrom = Clock::now();
  const auto deadline = quietFrom + seconds(15);
  long rss = ProcessStatusKiB(pid_, "VmRSS");
  while (measured && rss > boundKiB && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(100));
    rss = ProcessStatusKiB(pid_, "VmRSS");
  }
  std::cout << count << " slow bodies: " << beforeKiB << " KiB resident before, at most "
            << peaks.RssKiB() << " during, " << rss << " KiB " << Seconds(Clock::now() - quietFrom)
            << " s after (bound " << boundKiB << ")\n";
  if (measured) {
    EXPECT_GT(peaks.RssKiB(), boundKiB) << "the storm took too little memory to tell anything";
    EXPECT_LE(rss, boundKiB) << "KiB resident 15 s after the storm";
  }
  ExpectNothingLeftBehind(seconds(20));
}

TEST_F(HopgateAttackTest, ClientsThatNeverReadGetOneAnswerAndAreLetGo) {
  // Some send a request and never read; others go on sending after it and
  // never read either: a pipelined tail of requests (256 KiB every 100 ms,
  // past the 64 KiB drained at most), or 100 bytes with the request and 100
  // more every 250 ms, which keep being drained until the 2 s after the
  // answer are over.
  const int quiet = Scaled(500);
  const int pushing = Scaled(100);
  const int trickling = Scaled(300);
  std::string pipelined;
  while (pipelined.size() < 256 * 1024) {
    pipelined += kRequest;
  }
  const TBytes tail = Bytes(pipelined);
  const TBytes few = Bytes(std::string(100, 'x'));
  const TBytes requestAndFew = Bytes(kRequest + *few);
  std::vector<TClient> clients(static_cast<size_t>(quiet + pushing + trickling));
  for (size_t i = 0; i < clients.size(); ++i) {
    TClient& client = clients[i];
    client.openAt = milliseconds(i * 2000 / clients.size());
    client.reads = false;
    client.steps = {{milliseconds(0), kRequest}};
    if (i >= static_cast<size_t>(quiet + pushing)) {
      // Sent with the request, so that there is more to drain at the answer.
      client.steps = {{milliseconds(0), requestAndFew}};
      for (int k = 1; k <= 40; ++k) {
        client.steps.push_back({milliseconds(250 * k), few});
      }
    } else if (i >= static_cast<size_t>(quiet)) {
      for (int k = 0; k < 100; ++k) {
        client.steps.push_back({milliseconds(100 * k), tail});
      }
    }
  }
  TClients attack(Port(), std::move(clients));
  const int peakThreads = RunBesideANormalClient(attack, "clients that never read", seconds(1),
                                                 kPromptly + seconds(30));
  // What they send after their answer is drained in the waiting set: no
  // thread is held for it, however long it takes.
  EXPECT_LE(peakThreads, baselineThreads_ + kSpareThreads);
  // The answer was queued before the close: one answer, whole. It goes out at
  // once; a client that goes on sending is drained for at most 2 s before it
  // is let go.
  ExpectAllEndedBy(attack, kAnswer, milliseconds(0), kPromptly);
  for (size_t i = static_cast<size_t>(quiet + pushing); i < attack.All().size(); ++i) {
    const TClient& client = attack.All()[i];
    if (client.Lasted() < milliseconds(1900)) {
      ADD_FAILURE() << "a client that sent a little at a time was let go before its 2 s: "
                    << Describe(client);
      break;
    }
  }
  ExpectNothingLeftBehind(seconds(20));
  ExpectMemoryWithinBudget();
}

TEST_F(HopgateAttackTest, ResetsAtEveryStageLeaveNothingBehind) {
  const TBytes largeHead = Bytes(UnfinishedHead(500, 1000));
  const struct {
    const char* stage;
    std::vector<TStep> steps;
    std::optional<milliseconds> resetAt;
    bool resetOnAnswer;
  } stages[] = {
      {"before sending", {}, milliseconds(300), false},
      {"mid request line", {{milliseconds(0), "GET /some/pa"}}, milliseconds(300), false},
      {"mid header",
       {{milliseconds(0), "GET / HTTP/1.1\r\nHost: 192.0"}},
       milliseconds(300),
       false},
      {"mid a large head", {{milliseconds(0), largeHead}}, milliseconds(300), false},
      {"after the head", {{milliseconds(0), PostHead(1000)}}, milliseconds(300), false},
      {"mid body",
       {{milliseconds(0), PostHead(1000) + std::string(500, 'b')}},
       milliseconds(300),
       false},
      {"right after the answer starts", {{milliseconds(0), kRequest}}, std::nullopt, true},
  };
  const int perStage = Scaled(150);
  std::vector<TClient> clients;
  for (int i = 0; i < perStage; ++i) {
    for (const auto& stage : stages) {
      TClient client;
      client.openAt = milliseconds(clients.size() * 3000 / (perStage * std::size(stages)));
      client.steps = stage.steps;
      client.resetAt = stage.resetAt;
      client.resetOnAnswer = stage.resetOnAnswer;
      clients.push_back(std::move(client));
    }
  }
  TClients attack(Port(), std::move(clients));
  RunBesideANormalClient(attack, "resets", milliseconds(500), seconds(30));
  for (size_t i = 0; i < attack.All().size(); ++i) {
    const auto& stage = stages[i % std::size(stages)];
    const TClient& client = attack.All()[i];
    SCOPED_TRACE(std::string(stage.stage) + ": " + Describe(client));
    ASSERT_EQ(TEnd::kResetByUs, client.end);
    if (stage.resetOnAnswer) {
      ASSERT_FALSE(client.received.empty());
      ASSERT_EQ(0, kAnswer.compare(0, client.received.size(), client.received));
    } else {
      ASSERT_TRUE(client.received.empty());
    }
  }
  // A reset connection is let go at once, not at its deadline.
  ExpectNothingLeftBehind(seconds(10));
  ExpectMemoryWithinBudget();
}

// A head of exactly `total` bytes, its final empty line included: the request
// line, Host, and header lines of at most 1100 bytes.
std::string HeadOfSize(size_t total) {
  std::string head = "GET / HTTP/1.1\r\nHost: 192.0.2.10:1000\r\n";
  size_t rest = total - head.size() - 2;
  while (rest > 0) {
    // Never leave less than a line's smallest size for the last one.
    const size_t width = rest > 1100 + 8 ? 1100 : rest;
    head += "X-F: " + std::string(width - 7, 'a') + "\r\n";
    rest -= width;
  }
  return head + "\r\n";
}

TEST_F(HopgateAttackTest, MalformedRequestsAreClosedOrAnsweredAsDocumented) {
  // Closed without an answer: what the README calls malformed, and what
  // breaks the limits of a request. A CR before the LF counts towards a
  // line's 16384 characters.
  const std::string closed;
  const std::string other = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
  const std::string host = "Host: 192.0.2.10:1000\r\n";
  std::string manyLines;
  for (int i = 0; i < 1024; ++i) {
    manyLines += "X-A: b\r\n";
  }
  const struct {
    const char* what;
    std::string request;
    std::string answer;
    int copies;
  } cases[] = {
      {"an empty line", "\r\n", closed, 10},
      {"an empty line before a request", "\r\n" + kRequest, closed, 10},
      {"no space in the request line", "GET\r\n" + host + "\r\n", closed, 10},
      {"only NUL bytes", std::string(5, '\0') + "\r\n\r\n", closed, 10},
      {"a TLS hello", std::string("\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00\r\n", 12), closed, 10},
      {"a request line of 16384 characters and CR LF",
       "GET /" + std::string(16384 - 14, 'a') + " HTTP/1.1\r\n" + host + "\r\n", closed, 5},
      {"a request line of 16383 characters and CR LF",
       "GET /" + std::string(16383 - 14, 'a') + " HTTP/1.1\r\n" + host + "\r\n", kAnswer, 5},
      {"a header line of 16384 characters and CR LF",
       "GET / HTTP/1.1\r\n" + host + "X-A: " + std::string(16384 - 5, 'a') + "\r\n\r\n", closed, 5},
      {"a header line of 16384 characters and LF",
       "GET / HTTP/1.1\n" + host + "X-A: " + std::string(16384 - 5, 'a') + "\n\n", kAnswer, 5},
      {"1025 header lines", "GET / HTTP/1.1\r\n" + host + manyLines + "\r\n", kAnswer, 5},
      {"1026 header lines", "GET / HTTP/1.1\r\n" + host + manyLines + "X-A: b\r\n\r\n", closed, 5},
      {"a head of 1 MiB", HeadOfSize(1 << 20), kAnswer, 2},
      {"a head of 1 MiB + 1", HeadOfSize((1 << 20) + 1), closed, 2},
      {"a chunked body",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       kAnswer, 10},
      {"a chunk size that is not hexadecimal",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", closed, 10},
      {"a chunk longer than its size",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloXX\r\n0\r\n\r\n",
       closed, 10},
      {"Transfer-Encoding gzip", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\nab",
       closed, 10},
      {"Transfer-Encoding chunked, gzip",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", closed,
       10},
      {"Transfer-Encoding gzip, chunked",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", kAnswer,
       10},
      // The rest is answered: the README's rules for CR and NUL, and what
      // the code does where the documents say nothing.
      {"a NUL in the host", std::string("GET / HTTP/1.1\r\nHost: 192.0.2.10\0x:1000\r\n\r\n", 43),
       Redirect("HTTP://192.0.2.10 x:8080"), 10},
      {"a NUL in the target", std::string("GET /a\0b HTTP/1.1\r\n", 19) + host + "\r\n", kAnswer,
       10},
      {"a NUL in a header name", "GET / HTTP/1.1\r\n" + host + std::string("X\0Y: z\r\n\r\n", 10),
       kAnswer, 10},
      {"a NUL in the method", std::string("G\0T / HTTP/1.1\r\n", 16) + host + "\r\n", other, 10},
      // Bytes above 127 are read as 7-bit text: each becomes "?".
      {"8-bit bytes in the host", "GET / HTTP/1.1\r\nHost: h\xe9\xff.example:1000\r\n\r\n",
       Redirect("HTTP://h??.example:8080"), 10},
      {"8-bit bytes in the target", "GET /\xe9\xff HTTP/1.1\r\n" + host + "\r\n", kAnswer, 10},
      {"a bare CR in the host", "GET / HTTP/1.1\r\nHost: 192.0.2.10\rx:1000\r\n\r\n",
       Redirect("HTTP://192.0.2.10 x:8080"), 10},
      {"a bare CR in the request line", "GET /\rHTTP/1.1\r\n" + host + "\r\n", kAnswer, 10},
      {"a CR CR LF after the request line", "GET / HTTP/1.1\r\r\n" + host + "\r\n", kAnswer, 10},
      {"LF without CR", "GET / HTTP/1.1\nHost: 192.0.2.10:1000\n\n", kAnswer, 10},
      {"two requests at once", kRequest + kRequest, kAnswer, 10},
      {"no Host", "GET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\n\r\n", 10},
      // Header lines are read dot-transparent: "..Host" is ".Host", no host.
      {"a header line that starts with two dots", "GET / HTTP/1.1\r\n.." + host + "\r\n",
       "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\n\r\n", 10},
      {"a Content-Length that is not a number",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: abc\r\n\r\n", kAnswer, 10},
      {"a negative Content-Length", "POST / HTTP/1.1\r\n" + host + "Content-Length: -5\r\n\r\n",
       kAnswer, 10},
      {"a Content-Length past 64 bits",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999\r\n\r\n", kAnswer, 10},
      {"an HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", other, 10},
  };
  std::vector<TClient> clients;
  std::vector<size_t> caseOf;
  for (size_t c = 0; c < std::size(cases); ++c) {
    const TBytes request = Bytes(cases[c].request);
    for (int i = 0; i < cases[c].copies; ++i) {
      TClient client;
      client.steps = {{milliseconds(0), request}};
      clients.push_back(std::move(client));
      caseOf.push_back(c);
    }
  }
  TClients burst(Port(), std::move(clients));
  RunBesideANormalClient(burst, "malformed requests", milliseconds(500), kPromptly + seconds(15));
  for (size_t i = 0; i < burst.All().size(); ++i) {
    const TClient& client = burst.All()[i];
    SCOPED_TRACE(std::string(cases[caseOf[i]].what) + ": " + Describe(client));
    EXPECT_TRUE(client.EndedByServer());
    EXPECT_LE(AnswerCount(client.received), 1);
    EXPECT_EQ(cases[caseOf[i]].answer, client.received);
    // Refused or answered at once, never held to a deadline.
    EXPECT_LE(client.Lasted(), kPromptly);
  }
  ExpectNothingLeftBehind(seconds(15));
  ExpectMemoryWithinBudget();
}

}  // namespace
}  // namespace hopgate::e2e
