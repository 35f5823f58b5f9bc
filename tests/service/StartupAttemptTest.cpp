#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "fakes/ManualClock.hpp"
#include "fakes/TempFolder.hpp"
#include "http/IdHTTPServer.hpp"
#include "platform/Timer.hpp"
#include "service/PortConfiguration.hpp"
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
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) {
      count += entry->d_name[0] != '.';
    }
    closedir(dir);
  }
  return count;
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

}  // namespace
}  // namespace hopgate
