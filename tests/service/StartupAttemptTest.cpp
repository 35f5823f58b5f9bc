#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/ManualClock.hpp"
#include "fakes/ProcEntries.hpp"
#include "fakes/Signal.hpp"
#include "fakes/TempFolder.hpp"
#include "http/IdHTTPServer.hpp"
#include "platform/EventLog.hpp"
#include "platform/Timer.hpp"
#include "service/PortConfiguration.hpp"
#include "service/RelocationRule.hpp"
#include "service/StartupAttempt.hpp"
#include "stack/IdStack.hpp"
#include "tcp/LoopbackPeer.hpp"

namespace hopgate {
namespace {

using test::TLoopbackPeer;

constexpr uint32_t kInterval = 30000;

// A listening socket on the IPv4 any-address, holding a port the platform
// chose, so that nothing else can listen on it until it is closed.
class TPortHolder {
 public:
  TPortHolder() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no port to hold";
    }
    port_ = ntohs(address.sin_port);
  }
  ~TPortHolder() { Release(); }
  TPortHolder(const TPortHolder&) = delete;
  TPortHolder& operator=(const TPortHolder&) = delete;

  uint16_t Port() const { return port_; }
  void Release() {
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

int OpenDescriptorCount() {
  return testing::CountProcEntries("/proc/self/fd");
}

std::string Ini(int listenPort, int forwardPort) {
  return "[Settings]\nforwardport=" + std::to_string(forwardPort) +
         "\ndefaultport=" + std::to_string(listenPort) + "\n";
}

// The module's timer and its start-up attempt on a hand-moved clock, in a
// fresh current directory.
class TStartupAttemptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousDirectory_ = std::filesystem::current_path();
    std::filesystem::current_path(folder_.Path());
    timer_.SetInterval(kInterval);
    timer_.SetOnTimer([this](TObject*) { attempt_.Run(); });
    attempt_.OnStatusText = [this](const String& text) { texts_.push_back(ToUtf8(text)); };
    attempt_.OnLogEntry = [this](const String& text, uint16_t type) {
      entries_.push_back((type == EVENTLOG_ERROR_TYPE ? "error: " : "info: ") + ToUtf8(text));
    };
    attempt_.OnReloading = [this](bool reloading) {
      notes_.push_back(reloading ? "reloading" : "reloaded");
    };
    attempt_.OnStoreSocket = [this](int fd, const String& name) {
      stored_.push_back(ToUtf8(name));
      return fd >= 0;
    };
    attempt_.OnForgetSocket = [this](const String& name) { forgotten_.push_back(ToUtf8(name)); };
  }

  void TearDown() override {
    timer_.SetOnTimer(nullptr);
    // The service never frees its server; a test must, before its process
    // ends under the server's threads.
    delete attempt_.Server();
    std::filesystem::current_path(previousDirectory_);
  }

  // Moves the clock and runs the timer messages that became due.
  void Advance(int64_t ms) {
    clock_.Advance(ms);
    TMsg msg;
    while (queues_.PeekMessage(msg, 0, 0, PM_REMOVE)) {
      queues_.DispatchMessage(msg);
    }
  }

  std::string Ask(uint16_t port, bool ipv6 = false) {
    TLoopbackPeer peer(port, ipv6);
    EXPECT_TRUE(peer.Connected());
    peer.Send("GET /index.html HTTP/1.1\r\nHost: 192.0.2.10:8080\r\n\r\n");
    return peer.ReceiveUntilClosed();
  }

  // The Location line of the answer on `port`.
  std::string LocationFrom(uint16_t port) {
    const std::string answer = Ask(port);
    const size_t at = answer.find("Location: ");
    return at == std::string::npos ? answer : answer.substr(at, answer.find("\r\n", at) - at);
  }

  // Brings a server up on `port`, redirecting to `forward`.
  void Serve(uint16_t port, int forward) {
    folder_.Write("hopgate.ini", Ini(port, forward));
    Advance(kInterval);
    ASSERT_TRUE(attempt_.Serving());
  }

  // A port nothing listens on now.
  static uint16_t FreePort() {
    TPortHolder spare;
    return spare.Port();
  }

  // The status words last given, with clock times made "HH:MM:SS" and the
  // count of requests "N".
  std::string LastText() const {
    static const std::regex time(R"(\b\d\d:\d\d:\d\d\b)");
    static const std::regex count(R"(\d+ requests? answered)");
    return texts_.empty() ? ""
                          : std::regex_replace(std::regex_replace(texts_.back(), time, "HH:MM:SS"),
                                               count, "N requests answered");
  }

  std::string Listening(uint16_t port, int forward) const {
    TIdStackUsage usage;
    const std::string p = std::to_string(port);
    return "listening on 0.0.0.0:" + p + (GStack().IPv6Available() ? " and [::]:" + p : "") +
           ", redirecting to port " + std::to_string(forward);
  }

  static std::string Answered() { return "; N requests answered"; }

  std::vector<std::string> texts_;
  std::vector<std::string> entries_;
  std::vector<std::string> notes_;
  // What went to the service manager's store, and what it was told to forget.
  std::vector<std::string> stored_;
  std::vector<std::string> forgotten_;
  testing::TTempFolder folder_;
  std::filesystem::path previousDirectory_;
  ManualClock clock_;
  TMessageQueues queues_{clock_};
  TTimer timer_{queues_};
  TStartupAttempt attempt_{timer_};
};

const std::string kWorkedAnswer =
    "HTTP/1.1 302 Moved Temporarily\r\n"
    "Connection: close\r\n"
    "Location: HTTP://192.0.2.10:8081\r\n"
    "\r\n";

TEST_F(TStartupAttemptTest, StartsAtTheFirstAttemptAfterThePortIsFreed) {
  TPortHolder holder;
  folder_.Write("hopgate.ini", Ini(holder.Port(), 8081));

  Advance(kInterval - 1);
  EXPECT_EQ(0, attempt_.Attempts()) << "nothing before the first interval";
  Advance(1);
  EXPECT_EQ(1, attempt_.Attempts());
  EXPECT_FALSE(attempt_.Serving()) << "the port is taken";
  EXPECT_TRUE(timer_.Enabled()) << "armed again";

  // Failed attempts leave nothing behind: every failed server was freed
  // (each holds a usage of the socket stack while it lives) and no socket of
  // theirs stays open.
  const int usages = StackUsageCount();
  const int descriptors = OpenDescriptorCount();
  for (int i = 0; i < 3; ++i) {
    Advance(kInterval);
  }
  EXPECT_EQ(4, attempt_.Attempts());
  EXPECT_EQ(usages, StackUsageCount());
  EXPECT_EQ(descriptors, OpenDescriptorCount());

  holder.Release();
  Advance(kInterval - 1);
  EXPECT_FALSE(attempt_.Serving()) << "a full interval after the last failure";
  Advance(1);
  ASSERT_TRUE(attempt_.Serving());
  EXPECT_EQ(5, attempt_.Attempts());
  EXPECT_FALSE(timer_.Enabled());
  EXPECT_EQ(holder.Port(), attempt_.Server()->DefaultPort());

  // The worked exchange, on every family the server listens on.
  const std::string worked = "GET /index.html HTTP/1.1\r\nHost: 192.0.2.10:8080\r\n\r\n";
  ASSERT_EQ(51u, worked.size());
  EXPECT_EQ(kWorkedAnswer, Ask(holder.Port()));
  EXPECT_EQ(87u, kWorkedAnswer.size());
  TIdStackUsage usage;
  if (GStack().IPv6Available()) {
    EXPECT_EQ(kWorkedAnswer, Ask(holder.Port(), true));
  }

  // Nothing of the attempt runs again: an edited file changes nothing.
  folder_.Write("hopgate.ini", Ini(1, 9999));
  Advance(10 * kInterval);
  EXPECT_EQ(5, attempt_.Attempts());
  EXPECT_EQ(8081, ForwardPort.load());
  attempt_.Run();
  EXPECT_EQ(5, attempt_.Attempts()) << "a late call does nothing either";
  EXPECT_EQ(kWorkedAnswer, Ask(holder.Port()));
}

TEST_F(TStartupAttemptTest, ACorrectedConfigurationTakesEffectAtTheNextAttempt) {
  TPortHolder taken;
  TPortHolder spare;
  const uint16_t freePort = spare.Port();
  spare.Release();
  folder_.Write("hopgate.ini", Ini(taken.Port(), 8082));
  Advance(kInterval);
  EXPECT_FALSE(attempt_.Serving());
  EXPECT_EQ(8082, ForwardPort.load());

  folder_.Write("hopgate.ini", Ini(freePort, 8081));
  Advance(kInterval);
  ASSERT_TRUE(attempt_.Serving());
  EXPECT_EQ(freePort, attempt_.Server()->DefaultPort());
  EXPECT_EQ(kWorkedAnswer, Ask(freePort));
}

TEST_F(TStartupAttemptTest, AConfigurationThatCannotBeWrittenKeepsRetrying) {
  // A folder where the file should be: the defaults cannot be written back.
  std::filesystem::create_directory(folder_.PathOf("hopgate.ini"));
  for (int i = 1; i <= 3; ++i) {
    Advance(kInterval);
    EXPECT_EQ(i, attempt_.Attempts());
    EXPECT_FALSE(attempt_.Serving());
    EXPECT_TRUE(timer_.Enabled());
    EXPECT_EQ(80, ForwardPort.load()) << "in place before the write-back failed";
  }

  std::filesystem::remove(folder_.PathOf("hopgate.ini"));
  TPortHolder spare;
  const uint16_t freePort = spare.Port();
  spare.Release();
  folder_.Write("hopgate.ini", "[Settings]\ndefaultport=" + std::to_string(freePort) + "\n");
  Advance(kInterval);
  ASSERT_TRUE(attempt_.Serving());
  EXPECT_EQ(80, ForwardPort.load());
  EXPECT_NE(std::string::npos, folder_.Read("hopgate.ini").find("forwardport=80"))
      << "the default is written back";
}

TEST_F(TStartupAttemptTest, TheConfigurationIsReadFromTheCurrentDirectoryOfTheMoment) {
  testing::TTempFolder other;
  TPortHolder spare;
  const uint16_t freePort = spare.Port();
  spare.Release();
  folder_.Write("hopgate.ini", Ini(1, 8081));
  other.Write("hopgate.ini", Ini(freePort, 8081));
  std::filesystem::current_path(other.Path());
  Advance(kInterval);
  ASSERT_TRUE(attempt_.Serving());
  EXPECT_EQ(freePort, attempt_.Server()->DefaultPort());
}

TEST_F(TStartupAttemptTest, AFailedRearmReachesTheCaller) {
  // No timer can be had when the failure branch re-enables it.
  TMessageQueues full(clock_, 0);
  TTimer timer(full);
  TStartupAttempt attempt(timer);
  EXPECT_THROW(timer.SetOnTimer([&](TObject*) { attempt.Run(); }), EOutOfResources);
  std::filesystem::create_directory(folder_.PathOf("hopgate.ini"));
  EXPECT_THROW(attempt.Run(), EOutOfResources);
  EXPECT_FALSE(attempt.Serving());
}

TEST_F(TStartupAttemptTest, TheStatusTellsWhatTheServerIsDoingAndTheLogEachNewFailure) {
  attempt_.ReportWaiting();
  EXPECT_EQ("waiting 30 s for the start-up timer, until HH:MM:SS", LastText());

  TPortHolder holder;
  const std::string port = std::to_string(holder.Port());
  folder_.Write("hopgate.ini", Ini(holder.Port(), 8081));
  const std::string inUse = "not listening on port " + port +
                            ": Could not bind socket. Address and port are already in use.";
  for (int i = 1; i <= 3; ++i) {
    Advance(kInterval);
    EXPECT_EQ(inUse + " (attempt " + std::to_string(i) + "); next attempt at HH:MM:SS", LastText());
  }
  // The same failure is logged once, not at every attempt.
  EXPECT_EQ(std::vector<std::string>{"error: start-up attempt 1 failed, " + inUse +
                                     "; trying again every 30 s"},
            entries_);

  // Another failure is logged too.
  std::filesystem::remove(folder_.PathOf("hopgate.ini"));
  std::filesystem::create_directory(folder_.PathOf("hopgate.ini"));
  Advance(kInterval);
  Advance(kInterval);
  ASSERT_EQ(2u, entries_.size());
  const std::string unwritable =
      "not listening: Unable to write to " + folder_.PathOf("hopgate.ini");
  EXPECT_EQ("error: start-up attempt 4 failed, " + unwritable + "; trying again every 30 s",
            entries_[1]);
  EXPECT_EQ(unwritable + " (attempt 5); next attempt at HH:MM:SS", LastText());

  // The recovery, with the number of attempts it took.
  std::filesystem::remove(folder_.PathOf("hopgate.ini"));
  holder.Release();
  Serve(holder.Port(), 8081);
  ASSERT_EQ(3u, entries_.size());
  EXPECT_EQ("info: " + Listening(holder.Port(), 8081) + ", after 6 attempts", entries_[2]);
  EXPECT_EQ(Listening(holder.Port(), 8081) + Answered(), LastText());

  // The count of requests answered is shown when it has changed, at the
  // next refresh.
  const size_t shown = texts_.size();
  attempt_.Refresh();
  EXPECT_EQ(shown, texts_.size()) << "nothing new to show";
  EXPECT_EQ(kWorkedAnswer, Ask(holder.Port()));
  EXPECT_EQ(shown, texts_.size()) << "not before the refresh";
  attempt_.Refresh();
  EXPECT_EQ(shown + 1, texts_.size());
  const uint64_t answered = RequestsAnswered.load();
  EXPECT_EQ(Listening(holder.Port(), 8081) + "; " + std::to_string(answered) +
                (answered == 1 ? " request answered" : " requests answered"),
            texts_.back());
}

TEST_F(TStartupAttemptTest, ReloadAppliesANewForwardPortToTheNextRequest) {
  const uint16_t port = FreePort();
  Serve(port, 8081);
  EXPECT_EQ("Location: HTTP://192.0.2.10:8081", LocationFrom(port));
  TIdHTTPServer* server = attempt_.Server();

  folder_.Write("hopgate.ini", Ini(port, 8090));
  attempt_.Reload();
  EXPECT_EQ(server, attempt_.Server()) << "the same server goes on";
  EXPECT_EQ("Location: HTTP://192.0.2.10:8090", LocationFrom(port));
  EXPECT_EQ((std::vector<std::string>{"reloading", "reloaded"}), notes_);
  EXPECT_EQ("info: reloaded hopgate.ini: now redirecting to port 8090", entries_.back());
  EXPECT_EQ(Listening(port, 8090) + Answered(), LastText());

  attempt_.Reload();
  EXPECT_EQ("info: reloaded hopgate.ini: nothing changed", entries_.back());
}

TEST_F(TStartupAttemptTest, ReloadMovesToANewPortWithoutCuttingAConnectionInProgress) {
  const uint16_t oldPort = FreePort();
  Serve(oldPort, 8081);
  // A client half-way through its request on the old port.
  TLoopbackPeer inProgress(oldPort);
  ASSERT_TRUE(inProgress.Connected());
  ASSERT_TRUE(inProgress.Send("GET / HTTP/1.1\r\n"));
  // It waits for the rest of its head.
  ASSERT_TRUE(WaitUntil([&] { return attempt_.Server()->WaitingConnections() == 1; }));

  const uint16_t newPort = FreePort();
  folder_.Write("hopgate.ini", Ini(newPort, 8090));
  attempt_.Reload();
  ASSERT_TRUE(attempt_.Serving());
  EXPECT_EQ(newPort, attempt_.Server()->DefaultPort());
  EXPECT_EQ(1u, attempt_.RetiredServers());
  EXPECT_EQ("Location: HTTP://192.0.2.10:8090", LocationFrom(newPort));
  TLoopbackPeer late(oldPort);
  EXPECT_FALSE(late.Connected()) << "the old port is closed";
  EXPECT_EQ("info: reloaded hopgate.ini: " + Listening(newPort, 8090) + " (port " +
                std::to_string(oldPort) + " before)",
            entries_.back());

  // The connection in progress is answered, and its server freed after it.
  ASSERT_TRUE(inProgress.Send("Host: 192.0.2.10:1\r\n\r\n"));
  EXPECT_NE(std::string::npos, inProgress.ReceiveUntilClosed().find("HTTP/1.1 302 "));
  EXPECT_TRUE(WaitUntil([&] {
    attempt_.Refresh();
    return attempt_.RetiredServers() == 0;
  }));
}

TEST_F(TStartupAttemptTest, AReloadThatCannotBindOrWriteChangesNothing) {
  const uint16_t port = FreePort();
  Serve(port, 8081);
  TIdHTTPServer* server = attempt_.Server();
  TPortHolder taken;

  const struct {
    const char* what;
    bool folderInPlace;
    std::string message;
  } cases[] = {
      {"the new port is taken", false,
       "Could not bind socket. Address and port are already in use."},
      {"the file cannot be written back", true,
       "Unable to write to " + folder_.PathOf("hopgate.ini")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(folder_.PathOf("hopgate.ini"));
    if (c.folderInPlace) {
      std::filesystem::create_directory(folder_.PathOf("hopgate.ini"));
    } else {
      folder_.Write("hopgate.ini", Ini(taken.Port(), 8090));
    }
    attempt_.Reload();
    EXPECT_EQ(server, attempt_.Server());
    EXPECT_EQ(0u, attempt_.RetiredServers());
    EXPECT_EQ(8081, ForwardPort.load());
    EXPECT_EQ("Location: HTTP://192.0.2.10:8081", LocationFrom(port));
    const std::string failure = "the reload at HH:MM:SS changed nothing: " + c.message;
    EXPECT_EQ(Listening(port, 8081) + Answered() + "; " + failure, LastText());
    ASSERT_FALSE(entries_.empty());
    EXPECT_EQ("error: " + failure,
              std::regex_replace(entries_.back(), std::regex(R"(\d\d:\d\d:\d\d)"), "HH:MM:SS"));
    EXPECT_EQ("reloaded", notes_.back()) << "the manager hears the end of every reload";
  }

  // A good reload clears the note.
  std::filesystem::remove_all(folder_.PathOf("hopgate.ini"));
  folder_.Write("hopgate.ini", Ini(port, 8081));
  attempt_.Reload();
  EXPECT_EQ(Listening(port, 8081) + Answered(), LastText());
}

TEST_F(TStartupAttemptTest, ReloadBeforeTheFirstAttemptWaitsAndAfterAFailureTriesAtOnce) {
  const uint16_t port = FreePort();
  folder_.Write("hopgate.ini", Ini(port, 8081));
  attempt_.Reload();
  EXPECT_EQ(0, attempt_.Attempts()) << "the start-up timer still decides";
  EXPECT_EQ((std::vector<std::string>{"reloading", "reloaded"}), notes_);

  TPortHolder taken;
  folder_.Write("hopgate.ini", Ini(taken.Port(), 8081));
  Advance(kInterval);
  EXPECT_FALSE(attempt_.Serving());
  folder_.Write("hopgate.ini", Ini(port, 8081));
  attempt_.Reload();
  EXPECT_TRUE(attempt_.Serving()) << "no wait for the next interval";
  EXPECT_EQ(2, attempt_.Attempts());
  EXPECT_FALSE(timer_.Enabled());
}

TEST_F(TStartupAttemptTest, EveryRetiredServerLivesUntilItsLastConnectionEnds) {
  // However many reloads retire servers meanwhile, a connection in progress
  // on any of them is answered.
  std::vector<std::unique_ptr<TLoopbackPeer>> inProgress;
  uint16_t port = FreePort();
  Serve(port, 8081);
  constexpr int kReloads = 6;
  for (int i = 0; i < kReloads; ++i) {
    inProgress.push_back(std::make_unique<TLoopbackPeer>(port));
    ASSERT_TRUE(inProgress.back()->Connected());
    ASSERT_TRUE(inProgress.back()->Send("GET / HTTP/1.1\r\n"));
    ASSERT_TRUE(WaitUntil([&] { return attempt_.Server()->WaitingConnections() == 1; }));
    port = FreePort();
    folder_.Write("hopgate.ini", Ini(port, 8081));
    attempt_.Reload();
    ASSERT_EQ(port, attempt_.Server()->DefaultPort());
  }
  attempt_.Refresh();
  EXPECT_EQ(static_cast<size_t>(kReloads), attempt_.RetiredServers());
  for (auto& client : inProgress) {
    ASSERT_TRUE(client->Send("Host: 192.0.2.10:1\r\n\r\n"));
    EXPECT_NE(std::string::npos, client->ReceiveUntilClosed().find("HTTP/1.1 302 "));
  }
  EXPECT_TRUE(WaitUntil([&] {
    attempt_.Refresh();
    return attempt_.RetiredServers() == 0;
  }));
}

// A descriptor as the service manager hands one over: a listening TCP socket
// on an address and port of the test's choosing, or something else.
int ListeningDescriptor(bool ipv6, bool loopbackOnly, uint16_t port, bool listening = true) {
  const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int bound;
  if (ipv6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = loopbackOnly ? in6addr_loopback : in6addr_any;
    address.sin6_port = htons(port);
    bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    address.sin_port = htons(port);
    bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (bound != 0 || (listening && listen(fd, 64) != 0)) {
    ADD_FAILURE() << "cannot make the handed socket";
  }
  return fd;
}

// Whether `fd` is open on the file it was (its number may be taken again
// once it is closed). Looked at through its name in /proc, not through the
// number itself: the server's threads may be taking and closing that number
// for their connections meanwhile, and a call on it would race with them.
bool IsFile(int fd, ino_t file) {
  struct stat status {};
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  return stat(name.c_str(), &status) == 0 && status.st_ino == file;
}

TEST_F(TStartupAttemptTest, HandedListenersOnThePortAreServedAtOnceAndTheRestRefused) {
  TIdStackUsage usage;
  const uint16_t port = FreePort();
  const uint16_t otherPort = FreePort();
  folder_.Write("hopgate.ini", Ini(port, 8081));
  // A client that came while no process ran waits in the kept socket.
  const int kept = ListeningDescriptor(false, false, port);
  TLoopbackPeer queued(port);
  ASSERT_TRUE(queued.Send("GET / HTTP/1.1\r\nHost: 192.0.2.10:1\r\n\r\n"));
  int pipeEnds[2];
  ASSERT_EQ(0, pipe2(pipeEnds, O_CLOEXEC));
  close(pipeEnds[1]);
  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const bool ipv6 = GStack().IPv6Available();
  const struct {
    int fd;
    const char* name;
    std::string why;  // in the refusal's log entry; empty: served on
  } handed[] = {
      {kept, "ipv4-kept", ""},
      {pipeEnds[0], "a-pipe", "not a listening TCP socket"},
      {udp, "a-udp", "a UDP socket"},
      {ListeningDescriptor(false, false, 0, false), "not-listening", "that is not listening"},
      {ListeningDescriptor(false, false, otherPort), "ipv4-other",
       "not on the configured port " + std::to_string(port)},
      // On the port, but on one address only (closed before the server
      // binds the family on every address).
      {ListeningDescriptor(ipv6, true, ipv6 ? port : 0), "loopback-only",
       ipv6 ? "only, not on every address" : "not on the configured port"},
  };
  // Which file each descriptor was: a closed number may be taken again.
  std::vector<ino_t> files;
  for (const auto& h : handed) {
    struct stat status {};
    fstat(h.fd, &status);
    files.push_back(status.st_ino);
  }
  THandedDescriptors descriptors;
  descriptors.Problem = "LISTEN_FDNAMES holds 2 names for 6 descriptors";
  for (const auto& h : handed) {
    descriptors.Descriptors.push_back({h.fd, h.name});
  }
  ASSERT_TRUE(attempt_.TakeHandedSockets(std::move(descriptors)));
  attempt_.ReportWaiting();
  EXPECT_EQ("taking over the listening sockets kept across the restart", LastText());
  attempt_.AdoptHandedSockets();

  ASSERT_TRUE(attempt_.Serving()) << "no wait for the start-up timer";
  EXPECT_TRUE(attempt_.Adopted());
  EXPECT_FALSE(timer_.Enabled());
  EXPECT_EQ(kWorkedAnswer, queued.ReceiveUntilClosed());
  EXPECT_EQ("Location: HTTP://192.0.2.10:8081", LocationFrom(port));
  const std::string p = std::to_string(port);
  std::string listening = "listening on 0.0.0.0:" + p;
  if (GStack().IPv6Available()) {
    // The family that was not handed is bound here, and kept for the next
    // start.
    listening += " and [::]:" + p;
    EXPECT_EQ(std::vector<std::string>{"ipv6-" + p}, stored_);
    EXPECT_EQ("Location: HTTP://192.0.2.10:8081", [&] {
      const std::string answer = Ask(port, true);
      const size_t at = answer.find("Location: ");
      return answer.substr(at, answer.find("\r\n", at) - at);
    }());
  } else {
    EXPECT_TRUE(stored_.empty());
  }
  EXPECT_EQ(listening + " (sockets kept across the restart), redirecting to port 8081" + Answered(),
            LastText());
  EXPECT_EQ(
      (std::vector<std::string>{"a-pipe", "a-udp", "not-listening", "ipv4-other", "loopback-only"}),
      forgotten_);
  // One entry for the hand-over's problem, one per refusal, one for the
  // adoption.
  ASSERT_EQ(std::size(handed) + 1, entries_.size());
  EXPECT_NE(std::string::npos, entries_[0].find("LISTEN_FDNAMES holds 2 names"));
  for (size_t i = 1; i < std::size(handed); ++i) {
    SCOPED_TRACE(handed[i].name);
    EXPECT_EQ(0u, entries_[i].find("error: refused the descriptor ")) << entries_[i];
    EXPECT_NE(std::string::npos, entries_[i].find(handed[i].name));
    EXPECT_NE(std::string::npos, entries_[i].find(handed[i].why)) << entries_[i];
    EXPECT_FALSE(IsFile(handed[i].fd, files[i])) << "still open";
  }
  EXPECT_EQ("info: " + listening +
                " (sockets kept across the restart), redirecting to port 8081; adopted ipv4-kept "
                "at the start",
            entries_.back());
}

TEST_F(TStartupAttemptTest, HandedSocketsOnAnotherPortLeaveTheStartUpTimerInCharge) {
  const uint16_t port = FreePort();
  folder_.Write("hopgate.ini", Ini(port, 8081));
  const int stale = ListeningDescriptor(false, false, FreePort());
  struct stat status {};
  fstat(stale, &status);
  const ino_t staleFile = status.st_ino;
  THandedDescriptors descriptors;
  descriptors.Descriptors.push_back({stale, "ipv4-stale"});
  ASSERT_TRUE(attempt_.TakeHandedSockets(std::move(descriptors)));
  attempt_.AdoptHandedSockets();
  EXPECT_FALSE(attempt_.Serving());
  EXPECT_FALSE(IsFile(stale, staleFile)) << "still open";
  EXPECT_EQ(std::vector<std::string>{"ipv4-stale"}, forgotten_);
  EXPECT_TRUE(timer_.Enabled());
  Advance(kInterval);
  ASSERT_TRUE(attempt_.Serving());
  EXPECT_FALSE(attempt_.Adopted());
  EXPECT_EQ("Location: HTTP://192.0.2.10:8081", LocationFrom(port));
}

TEST_F(TStartupAttemptTest,
       ServersKeepTheirSocketsAndAReloadForgetsTheOldPortAfterServingItsQueue) {
  TIdStackUsage usage;
  const uint16_t port = FreePort();
  Serve(port, 8081);
  const std::string p = std::to_string(port);
  std::vector<std::string> expected{"ipv4-" + p};
  if (GStack().IPv6Available()) {
    expected.push_back("ipv6-" + p);
  }
  EXPECT_EQ(expected, stored_);

  // Clients queued on the old port when it is given up are all answered.
  std::vector<std::unique_ptr<TLoopbackPeer>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<TLoopbackPeer>(port));
    ASSERT_TRUE(clients.back()->Send("GET / HTTP/1.1\r\nHost: 192.0.2.10:1\r\n\r\n"));
  }
  const uint16_t next = FreePort();
  folder_.Write("hopgate.ini", Ini(next, 8081));
  attempt_.Reload();
  ASSERT_EQ(next, attempt_.Server()->DefaultPort());
  for (auto& client : clients) {
    EXPECT_EQ(kWorkedAnswer, client->ReceiveUntilClosed());
  }
  EXPECT_EQ(expected, forgotten_);
  EXPECT_EQ("ipv4-" + std::to_string(next), stored_[expected.size()]);
}

TEST_F(TStartupAttemptTest, AStopLetsTheRequestsInProgressFinishAndLeavesTheQueueToTheNextProcess) {
  TIdStackUsage usage;
  const uint16_t port = FreePort();
  Serve(port, 8081);
  // The service manager's copy of the listening socket, as it keeps it.
  const int managersCopy = fcntl(attempt_.Server()->Bindings()[0].OsSocket(), F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(managersCopy, 0);
  // A request whose head is whole and whose body is still on its way.
  TLoopbackPeer inProgress(port);
  ASSERT_TRUE(
      inProgress.Send("POST / HTTP/1.1\r\nHost: 192.0.2.10:1\r\nContent-Length: 4\r\n\r\nab"));
  ASSERT_TRUE(WaitUntil([&] { return attempt_.Server()->UnansweredConnections() == 1; }));
  // Its last bytes come while the stop waits for it, once the status says
  // so (the status is told on this thread).
  std::atomic<bool> finishing{false};
  attempt_.OnStatusText = [&](const String& text) {
    texts_.push_back(ToUtf8(text));
    if (texts_.back().find("finishing") != std::string::npos) {
      finishing = true;
    }
  };
  std::thread finisher([&] {
    WaitUntil([&] { return finishing.load(); });
    inProgress.Send("cd");
  });
  attempt_.Stop(20000);
  finisher.join();
  EXPECT_EQ(kWorkedAnswer, inProgress.ReceiveUntilClosed());
  const std::string kept = "the listening sockets of port " + std::to_string(port) +
                           " are left to the service manager for the next start";
  ASSERT_GE(texts_.size(), 2u);
  EXPECT_EQ("not accepting any more; finishing 1 request in progress (for up to 20000 ms); " + kept,
            texts_[texts_.size() - 2]);
  EXPECT_EQ("N requests answered; " + kept, LastText());
  // A client that comes now waits for the next process.
  TLoopbackPeer next(port);
  ASSERT_TRUE(next.Connected());
  pollfd ready{managersCopy, POLLIN, 0};
  EXPECT_EQ(1, poll(&ready, 1, 30000));
  close(managersCopy);
  // Nothing runs after a stop.
  attempt_.Reload();
  EXPECT_EQ("N requests answered; " + kept, LastText());
}

}  // namespace
}  // namespace hopgate
