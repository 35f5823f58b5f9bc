// Restarts, crashes and reloads of the real executable under a steady load of
// new connections, with the supervisor playing the service manager and its
// store of listening sockets: a client sees no gap.

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "E2ESupport.hpp"
#include "fakes/TempFolder.hpp"

namespace hopgate::e2e {
namespace {

using hopgate::testing::TTempFolder;

constexpr std::string_view kSanitizer = HOPGATE_E2E_SANITIZER;
// How long the slowest answer across a restart may take: the next process
// starts and takes over the sockets in that time. Sanitizer builds start
// slower.
const double kRestartBoundMs = kSanitizer.empty() ? 1000 : 5000;
constexpr int kThreads = 8;

std::vector<std::string> LoadOn(std::initializer_list<uint16_t> ports) {
  std::vector<std::string> arguments{"-t", std::to_string(kThreads), "-T", "10000"};
  for (uint16_t port : ports) {
    arguments.insert(arguments.end(), {"-p", std::to_string(port)});
  }
  return arguments;
}

std::string Kept(uint16_t port) {
  const std::string p = std::to_string(port);
  return "listening on 0.0.0.0:" + p + (HaveIPv6() ? " and [::]:" + p : "") +
         " (sockets kept across the restart)";
}

class HopgateRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RaiseDescriptorLimit();
    folder_.Write("hopgate.ini", PortsIni(port_.Port()));
    TSupervision supervision;
    supervision.handedPort = port_.Port();
    supervision.restartAfterFailureMs = 100;
    hopgate_ = std::make_unique<TSupervisedHopgate>(
        folder_.Path(), 120000, std::vector<std::pair<std::string, std::string>>{}, supervision);
    ASSERT_TRUE(AwaitListening(*hopgate_, port_.Port(), kRequest).has_value())
        << hopgate_->Transcript();
  }

  // Runs `step` (restart, kill) `times` times under the load, each once the
  // one before has brought a new process up on the kept sockets.
  TSteadyLoad::TTotals Repeat(const std::string& step, int times) {
    TSteadyLoad load(LoadOn({port_.Port()}));
    std::this_thread::sleep_for(milliseconds(300));  // the load runs first
    for (int i = 0; i < times; ++i) {
      const pid_t before = hopgate_->HopgatePid();
      hopgate_->Step(step);
      EXPECT_TRUE(hopgate_->WaitForStarts(hopgate_->Starts() + 1, seconds(30)))
          << hopgate_->Transcript();
      EXPECT_NE(before, hopgate_->HopgatePid());
      // The new process serves on the sockets the one before left.
      EXPECT_TRUE(hopgate_->WaitForStatusText(Kept(port_.Port()), seconds(30)).has_value())
          << hopgate_->Transcript();
      // Some load on each process before the next step.
      std::this_thread::sleep_for(milliseconds(300));
    }
    TSteadyLoad::TTotals totals = load.Stop();
    std::cout << step << " x" << times << ": " << totals.line << "\n";
    return totals;
  }

  TTempFolder folder_;
  TReservedPort port_;
  std::unique_ptr<TSupervisedHopgate> hopgate_;
};

TEST_F(HopgateRestartTest, RestartsLoseNoClient) {
  const TSteadyLoad::TTotals totals = Repeat("restart", 5);
  ASSERT_GT(totals.ok, 0) << totals.line;
  EXPECT_EQ(0, totals.Failed()) << totals.line;
  EXPECT_LE(totals.maxMs, kRestartBoundMs) << totals.line;
  hopgate_->StopCleanly();
}

TEST_F(HopgateRestartTest, ACrashLosesOnlyTheConnectionsItHadTaken) {
  constexpr int kCrashes = 3;
  const TSteadyLoad::TTotals totals = Repeat("kill", kCrashes);
  ASSERT_GT(totals.ok, 0) << totals.line;
  // Nothing is refused: the queue outlives the process. What a killed
  // process had accepted and not answered is lost, at most one per client
  // thread.
  EXPECT_EQ(0, totals.refused) << totals.line;
  EXPECT_LE(totals.Failed(), kCrashes * kThreads) << totals.line;
  EXPECT_LE(totals.maxMs, 100 + kRestartBoundMs) << totals.line;
  hopgate_->StopCleanly();
}

TEST_F(HopgateRestartTest, ReloadsThatMoveThePortCutNothingInProgressOrQueued) {
  // The port moves back and forth between two, with the forward port changed
  // each time; the load runs on both ports. A connection to the port that
  // does not listen is refused, but none is reset or cut: what was queued on
  // a port given up is served first, and what was in progress finishes.
  TReservedPort other;
  TSteadyLoad load(LoadOn({port_.Port(), other.Port()}));
  std::this_thread::sleep_for(milliseconds(300));
  constexpr int kReloads = 40;
  for (int i = 1; i <= kReloads; ++i) {
    const uint16_t to = i % 2 == 1 ? other.Port() : port_.Port();
    const uint16_t forward = static_cast<uint16_t>(8000 + i);
    folder_.Write("hopgate.ini", PortsIni(to, forward));
    hopgate_->Step("interrogate");
    const std::string moved = "listening on 0.0.0.0:" + std::to_string(to);
    const auto status = hopgate_->WaitForStatusText(moved, seconds(30));
    ASSERT_TRUE(status.has_value()) << hopgate_->Transcript();
    EXPECT_NE(std::string::npos, status->find("redirecting to port " + std::to_string(forward)))
        << *status;
    EXPECT_EQ(std::string::npos, status->find("changed nothing")) << *status;
    // Some reloads follow each other within milliseconds, others leave the
    // load time on each port.
    std::this_thread::sleep_for(milliseconds(i % 4 == 0 ? 300 : 20));
  }
  const TSteadyLoad::TTotals totals = load.Stop();
  std::cout << "reload x" << kReloads << ": " << totals.line << "\n";
  ASSERT_GT(totals.ok, 0) << totals.line;
  EXPECT_EQ(0, totals.reset) << totals.line;
  EXPECT_EQ(0, totals.cut) << totals.line;
  EXPECT_EQ(0, totals.timeout) << totals.line;
  EXPECT_EQ(0, totals.other) << load.Output();
  hopgate_->StopCleanly();
}

}  // namespace
}  // namespace hopgate::e2e
