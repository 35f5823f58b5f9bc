#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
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

TEST_F(TStartupAttemptTest, RetiredServersAreBounded) {
  std::vector<std::unique_ptr<TLoopbackPeer>> stuck;
  uint16_t port = FreePort();
  Serve(port, 8081);
  const size_t reloads = TStartupAttempt::kMaxRetiredServers + 2;
  for (size_t i = 0; i < reloads; ++i) {
    // Each server keeps a client that never finishes its request.
    stuck.push_back(std::make_unique<TLoopbackPeer>(port));
    ASSERT_TRUE(stuck.back()->Connected());
    ASSERT_TRUE(stuck.back()->Send("GET / HT"));
    ASSERT_TRUE(WaitUntil([&] { return attempt_.Server()->WaitingConnections() == 1; }));
    port = FreePort();
    folder_.Write("hopgate.ini", Ini(port, 8081));
    attempt_.Reload();
    ASSERT_EQ(port, attempt_.Server()->DefaultPort());
  }
  EXPECT_EQ(TStartupAttempt::kMaxRetiredServers, attempt_.RetiredServers());
  // The oldest were stopped, with their clients; the others still wait.
  EXPECT_TRUE(stuck[0]->SeesClose());
  EXPECT_TRUE(stuck[1]->SeesClose());
  EXPECT_FALSE(stuck[2]->HasPendingBytes());
}

}  // namespace
}  // namespace hopgate
