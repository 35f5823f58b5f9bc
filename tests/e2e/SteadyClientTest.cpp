// The steady load client (build/steadyclient), run against small listeners of
// this process that answer, cut, reset or hold each connection, so that each
// kind of outcome it counts is shown to be counted as that kind.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "E2ESupport.hpp"
#include "fakes/TempFolder.hpp"

namespace hopgate::e2e {
namespace {

using hopgate::testing::TTempFolder;

// What a listener does with each connection once it has read the request head.
enum class TBehaviour {
  kAnswer,      // a 302 without a body, then the close
  kAnswerBody,  // a 200 with Content-Length: 5 and all 5 bytes, then the close
  kShortBody,   // a 200 with Content-Length: 5 and 2 bytes, then the close
  kHalfHead,    // the status line only, then the close
  kReset,       // a reset (SO_LINGER 0) without an answer
  kHold,        // nothing: the connection stays open until the listener goes
  kNotHttp,     // a whole head that is no HTTP/1.1 answer
};

// A listener on loopback port 0 with a thread of its own that serves its
// connections one after the other, counting them and the peers' families.
class TListener {
 public:
  TListener(TBehaviour behaviour, bool dualStack = false) : behaviour_(behaviour) {
    fd_ = ::socket(dualStack ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (dualStack) {
      const int off = 0;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      auto& a = reinterpret_cast<sockaddr_in6&>(storage);
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      length = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(storage);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof a;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::listen(fd_, 128) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no listener: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(reinterpret_cast<sockaddr_in&>(storage).sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TListener() {
    if (thread_.joinable()) {
      const char stop = 0;
      [[maybe_unused]] const ssize_t n = ::write(wake_[1], &stop, 1);
      thread_.join();
    }
    for (const int fd : {fd_, wake_[0], wake_[1]}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
    for (const int fd : held_) {
      ::close(fd);
    }
  }
  TListener(const TListener&) = delete;
  TListener& operator=(const TListener&) = delete;

  uint16_t Port() const { return port_; }
  int Served() const {
    std::lock_guard lock(mutex_);
    return served_;
  }
  // Waits until `count` connections have been served, for at most `bound`.
  bool AwaitServed(int count, milliseconds bound = seconds(30)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return served_ >= count; });
  }
  // Waits until connections from both 127.0.0.1 and ::1 have been served.
  bool AwaitBothFamilies(milliseconds bound = seconds(30)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return fromIpv4_ > 0 && fromIpv6_ > 0; });
  }

 private:
  void Serve() {
    for (;;) {
      pollfd waits[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0 || waits[1].revents != 0) {
        return;
      }
      sockaddr_in6 peer{};
      socklen_t length = sizeof peer;
      const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      ReadHead(fd);
      {
        // Counted before the answer, so that a client that has its answer
        // finds it counted already.
        std::lock_guard lock(mutex_);
        ++served_;
        const bool mapped = peer.sin6_family == AF_INET || IN6_IS_ADDR_V4MAPPED(&peer.sin6_addr);
        ++(mapped ? fromIpv4_ : fromIpv6_);
        changed_.notify_all();
      }
      Answer(fd);
    }
  }

  static void ReadHead(int fd) {
    std::string head;
    char chunk[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd wait{fd, POLLIN, 0};
      if (::poll(&wait, 1, 5000) <= 0) {
        return;
      }
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        return;
      }
      head.append(chunk, static_cast<size_t>(n));
    }
  }

  void Answer(int fd) {
    const char* text = "";
    switch (behaviour_) {
      case TBehaviour::kAnswer:
        text = "HTTP/1.1 302 Found\r\nConnection: close\r\nLocation: HTTP://192.0.2.10\r\n\r\n";
        break;
      case TBehaviour::kAnswerBody:
        text = "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello";
        break;
      case TBehaviour::kShortBody:
        text = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhe";
        break;
      case TBehaviour::kHalfHead:
        text = "HTTP/1.1 302 Found\r\n";
        break;
      case TBehaviour::kNotHttp:
        text = "HTTP/1.0 302 Found\r\n\r\n";
        break;
      case TBehaviour::kReset: {
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        break;
      }
      case TBehaviour::kHold:
        held_.push_back(fd);
        return;
    }
    [[maybe_unused]] const ssize_t n = ::send(fd, text, std::strlen(text), MSG_NOSIGNAL);
    ::close(fd);
  }

  const TBehaviour behaviour_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::vector<int> held_;  // the serving thread's own
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int served_ = 0;
  int fromIpv4_ = 0;
  int fromIpv6_ = 0;
  std::thread thread_;
};

// steadyclient running with a pipe on its standard input and output.
class TClient {
 public:
  explicit TClient(const std::vector<std::string>& arguments) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipe";
      return;
    }
    std::vector<std::string> words = {STEADYCLIENT_EXE};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~TClient() {
    if (in_ >= 0) {
      ::close(in_);
    }
    if (pid_ > 0 && !exitCode_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) {
      ::close(out_);
    }
  }
  TClient(const TClient&) = delete;
  TClient& operator=(const TClient&) = delete;

  pid_t Pid() const { return pid_; }
  // Ends its standard input, which ends a run without -d.
  void CloseInput() {
    ::close(in_);
    in_ = -1;
  }
  // Reads its output to the end (at most `bound`) and waits for its exit;
  // the exit code, or -1 when it did not end in time or by exit.
  int Finish(milliseconds bound = seconds(30)) {
    const auto deadline = Clock::now() + bound;
    char chunk[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      pollfd wait{out_, POLLIN, 0};
      if (left <= 0 || ::poll(&wait, 1, static_cast<int>(left)) <= 0) {
        return -1;
      }
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) {
        break;
      }
      output_.append(chunk, static_cast<size_t>(n));
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_ || !WIFEXITED(status)) {
      return -1;
    }
    exitCode_ = WEXITSTATUS(status);
    return *exitCode_;
  }
  const std::string& Output() const { return output_; }

  // The figures of the summary line, by name; empty without one.
  std::map<std::string, double> Total() const {
    static const std::regex line(
        R"(steady: total ok=(\d+) refused=(\d+) reset=(\d+) cut=(\d+) timeout=(\d+) )"
        R"(other=(\d+) rate=(\d+)/s max_ms=(\d+\.\d) p99_ms=(\d+\.\d)\n)");
    static const char* const names[] = {"ok",    "refused", "reset",  "cut",   "timeout",
                                        "other", "rate",    "max_ms", "p99_ms"};
    std::map<std::string, double> figures;
    std::smatch m;
    if (std::regex_search(output_, m, line)) {
      for (size_t i = 0; i < std::size(names); ++i) {
        figures[names[i]] = std::stod(m[i + 1].str());
      }
    }
    return figures;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string output_;
  std::optional<int> exitCode_;
};

const char* const kKinds[] = {"ok", "refused", "reset", "cut", "timeout", "other"};

TEST(SteadyClientTest, EachOutcomeIsCountedAsItsKind) {
  const struct {
    const char* name;
    TBehaviour behaviour;
    const char* kind;
  } cases[] = {
      {"302 and close", TBehaviour::kAnswer, "ok"},
      {"body of its Content-Length", TBehaviour::kAnswerBody, "ok"},
      {"body short of its Content-Length", TBehaviour::kShortBody, "cut"},
      {"close after the status line", TBehaviour::kHalfHead, "cut"},
      {"reset before an answer", TBehaviour::kReset, "reset"},
      {"no answer", TBehaviour::kHold, "timeout"},
      {"not HTTP/1.1", TBehaviour::kNotHttp, "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TListener listener(c.behaviour);
    TClient client({"-p", std::to_string(listener.Port()), "-4", "-t", "2", "-T", "300"});
    ASSERT_TRUE(listener.AwaitServed(6));
    client.CloseInput();
    ASSERT_EQ(0, client.Finish()) << client.Output();
    const auto total = client.Total();
    ASSERT_FALSE(total.empty()) << client.Output();
    for (const char* kind : kKinds) {
      if (kind == std::string(c.kind)) {
        EXPECT_GE(total.at(kind), 6) << kind << "\n" << client.Output();
      } else {
        EXPECT_EQ(0, total.at(kind)) << kind << "\n" << client.Output();
      }
    }
    // Latency is that of the answered attempts only.
    if (c.kind != std::string("ok")) {
      EXPECT_EQ(0, total.at("max_ms")) << client.Output();
    } else {
      EXPECT_LE(total.at("p99_ms"), total.at("max_ms") * 1.02 + 0.1) << client.Output();
    }
  }
}

TEST(SteadyClientTest, APortWithoutAListenerIsRefused) {
  // A bound socket that does not listen keeps the port free of other
  // listeners for the run.
  TReservedPort port;
  TClient client({"-p", std::to_string(port.Port()), "-4", "-t", "2", "-d", "0.3"});
  ASSERT_EQ(0, client.Finish()) << client.Output();
  const auto total = client.Total();
  ASSERT_FALSE(total.empty()) << client.Output();
  EXPECT_GT(total.at("refused"), 0) << client.Output();
  EXPECT_EQ(total.at("refused"), total.at("ok") + total.at("refused") + total.at("reset") +
                                     total.at("cut") + total.at("timeout") + total.at("other"))
      << client.Output();
}

TEST(SteadyClientTest, ThreadsAlternateBetweenIpv4AndIpv6) {
  if (!HaveIPv6()) {
    GTEST_SKIP() << "no IPv6 on this machine";
  }
  TListener listener(TBehaviour::kAnswer, true);
  TClient client({"-p", std::to_string(listener.Port()), "-4", "-6", "-t", "2"});
  EXPECT_TRUE(listener.AwaitBothFamilies());
  client.CloseInput();
  ASSERT_EQ(0, client.Finish()) << client.Output();
}

TEST(SteadyClientTest, FollowsThePortFileWhenItChanges) {
  TTempFolder folder;
  TListener first(TBehaviour::kAnswer);
  TListener second(TBehaviour::kAnswer);
  folder.Write("ports", std::to_string(first.Port()) + "\n");
  TClient client({"--port-file", folder.PathOf("ports"), "-4", "-t", "2"});
  ASSERT_TRUE(first.AwaitServed(5));
  // Replaced whole, so no half-written file is ever read.
  folder.Write("ports.new", std::to_string(second.Port()) + "\n");
  ASSERT_EQ(0, std::rename(folder.PathOf("ports.new").c_str(), folder.PathOf("ports").c_str()));
  ASSERT_TRUE(second.AwaitServed(5));
  // Once the change is seen, no thread goes back to the first port beyond
  // the attempt it had under way.
  const int firstAfterChange = first.Served();
  ASSERT_TRUE(second.AwaitServed(second.Served() + 50));
  EXPECT_LE(first.Served(), firstAfterChange + 2);
  client.CloseInput();
  ASSERT_EQ(0, client.Finish()) << client.Output();
  const auto total = client.Total();
  ASSERT_FALSE(total.empty()) << client.Output();
  EXPECT_EQ(0, total.at("refused") + total.at("reset") + total.at("cut") + total.at("other"));
  EXPECT_EQ(total.at("ok"), first.Served() + second.Served());
}

TEST(SteadyClientTest, EndsWithTheSummaryOnEveryWayToStop) {
  const struct {
    const char* name;
    int signal;  // 0: the end of its input
  } cases[] = {{"end of input", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TListener listener(TBehaviour::kAnswer);
    TClient client({"-p", std::to_string(listener.Port()), "-4", "-t", "2"});
    ASSERT_TRUE(listener.AwaitServed(10));
    if (c.signal == 0) {
      client.CloseInput();
    } else {
      ASSERT_EQ(0, ::kill(client.Pid(), c.signal));
    }
    ASSERT_EQ(0, client.Finish()) << client.Output();
    const auto total = client.Total();
    ASSERT_FALSE(total.empty()) << client.Output();
    EXPECT_EQ(total.at("ok"), listener.Served());
  }
}

TEST(SteadyClientTest, IntervalLinesCountEachIntervalOnce) {
  TListener listener(TBehaviour::kAnswer);
  TClient client(
      {"-p", std::to_string(listener.Port()), "-4", "-t", "2", "-i", "100", "-d", "0.8"});
  ASSERT_EQ(0, client.Finish()) << client.Output();
  static const std::regex line(
      R"(steady: t=(\d+\.\d) ok=(\d+) refused=0 reset=0 cut=0 timeout=0 other=0 )"
      R"(max_ms=(\d+\.\d)\n)");
  double okInLines = 0;
  int lines = 0;
  double lastT = 0;
  const std::string& output = client.Output();
  for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it) {
    ++lines;
    EXPECT_GT(std::stod((*it)[1].str()), lastT);
    lastT = std::stod((*it)[1].str());
    okInLines += std::stod((*it)[2].str());
  }
  EXPECT_GE(lines, 5) << output;
  const auto total = client.Total();
  ASSERT_FALSE(total.empty()) << output;
  EXPECT_GT(okInLines, 0) << output;
  EXPECT_LE(okInLines, total.at("ok")) << output;
}

TEST(SteadyClientTest, BadArgumentsExitWithTwo) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
  } cases[] = {
      {"no port", {}},
      {"port 0", {"-p", "0"}},
      {"port above 65535", {"-p", "65536"}},
      {"port not a number", {"-p", "80x"}},
      {"no threads", {"-p", "80", "-t", "0"}},
      {"no duration", {"-p", "80", "-d", "0"}},
      {"duration not a number", {"-p", "80", "-d", "soon"}},
      {"option without its value", {"-p", "80", "-T"}},
      {"unknown option", {"-p", "80", "--fast", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TClient client(c.arguments);
    EXPECT_EQ(2, client.Finish()) << client.Output();
    EXPECT_NE(std::string::npos, client.Output().find("usage: steadyclient")) << client.Output();
  }
}

}  // namespace
}  // namespace hopgate::e2e
