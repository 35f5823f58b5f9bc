// The start-up timer of the real executable: 30 seconds after the process
// starts, hopgate reads hopgate.ini from its folder and listens; a failed
// attempt is repeated 30 seconds later. Each test about the timer waits for
// the real one, so each is a ctest test of its own and they run side by side.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "E2ESupport.hpp"
#include "fakes/TempFolder.hpp"

namespace hopgate::e2e {
namespace {

using hopgate::testing::TTempFolder;

// The attempt comes 30 s after the module was made, which is after the
// supervisor saw the program start; a little is allowed for the supervisor's
// report to reach the test.
constexpr auto kAttempt = seconds(30);
constexpr auto kEarlyAllowance = seconds(1);
// How much later than due an attempt may come (sanitizer builds on a busy
// machine are slow).
constexpr auto kLateAllowance = seconds(30);

// A request for a page, not the root.
const std::string kIndexRequest = "GET /index.html HTTP/1.1\r\nHost: 192.0.2.10:1000\r\n\r\n";

// Waits until the file holds `text` somewhere, or `deadline`; when it did.
std::optional<Clock::time_point> WaitForFileText(const TTempFolder& folder, const std::string& name,
                                                 const std::string& text,
                                                 Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    if (folder.Read(name).find(text) != std::string::npos) {
      return Clock::now();
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  return std::nullopt;
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

TEST(HopgateStartupTest, AnswersThirtySecondsAfterTheStartAndWhilePaused) {
  TTempFolder folder;
  TReservedPort port;
  const std::string ini = PortsIni(port.Port());
  folder.Write("hopgate.ini", ini);

  TSupervisedHopgate hopgate(folder.Path());
  ASSERT_TRUE(hopgate.Started());
  ASSERT_TRUE(hopgate.WaitForState("running")) << hopgate.Transcript();
  const auto answer =
      WaitForAnswer(port.Port(), kIndexRequest, hopgate.StartedAt() + kAttempt + kLateAllowance);
  ASSERT_TRUE(answer.has_value()) << "nothing listened on port " << port.Port();
  EXPECT_GE(answer->at - hopgate.StartedAt(), kAttempt - kEarlyAllowance)
      << "listening after " << Seconds(answer->at - hopgate.StartedAt()) << " s";
  EXPECT_EQ(Redirect("HTTP://192.0.2.10:8080"), answer->bytes);
  if (HaveIPv6()) {
    EXPECT_EQ(Redirect("HTTP://192.0.2.10:8080"), HttpExchange(port.Port(), kIndexRequest, true));
  }
  // The status says so, and counts what was answered (within seconds).
  const std::string listening = "running: listening on 0.0.0.0:" + std::to_string(port.Port());
  const auto status = hopgate.WaitForStatusText(listening);
  ASSERT_TRUE(status.has_value()) << hopgate.Transcript();
  EXPECT_NE(std::string::npos, status->find(", redirecting to port 8080; ")) << *status;
  EXPECT_TRUE(hopgate.WaitForStatusText(HaveIPv6() ? "2 requests answered" : "1 request answered",
                                        seconds(20)))
      << hopgate.Transcript();

  // Pausing changes what is reported, not what is served.
  hopgate.Step("pause");
  ASSERT_TRUE(hopgate.WaitForState("paused")) << hopgate.Transcript();
  EXPECT_EQ(Redirect("HTTP://[2001:db8::5]:8080"),
            HttpExchange(port.Port(), "HEAD / HTTP/1.0\r\nHost: [2001:db8::5]:1000\r\n\r\n"));
  hopgate.Step("continue");
  ASSERT_TRUE(hopgate.WaitForState("running")) << hopgate.Transcript();

  // A request still arriving when the service stops: its connection thread
  // is busy as the process ends, which must end cleanly all the same.
  TOpenConnection unfinished(port.Port(), "GET / HTTP/1.1\r\nHost: 192.0.2.10:1000\r\n");
  ASSERT_TRUE(unfinished.Connected());
  hopgate.Step("stop");
  ASSERT_TRUE(hopgate.WaitForState("stopped")) << hopgate.Transcript();
  EXPECT_EQ(0, hopgate.Finish()) << hopgate.Transcript();
  EXPECT_TRUE(unfinished.EndedByServer(seconds(10)));
  EXPECT_TRUE(ConnectionRefused(port.Port())) << "the server ends with the process";
  EXPECT_EQ(ini, folder.Read("hopgate.ini")) << "valid settings are never written back";
}

TEST(HopgateStartupTest, ListensWithinOneRetryIntervalAfterThePortIsFreed) {
  TTempFolder folder;
  TReservedPort port;
  ASSERT_TRUE(port.Block());
  // No forward port: the first attempt writes the default back, which shows
  // when it ran.
  folder.Write("hopgate.ini", "[Settings]\ndefaultport=" + std::to_string(port.Port()) + "\n");

  TSupervisedHopgate hopgate(folder.Path());
  ASSERT_TRUE(hopgate.Started());
  ASSERT_TRUE(hopgate.WaitForState("running")) << hopgate.Transcript();
  const auto firstAttempt = WaitForFileText(folder, "hopgate.ini", "forwardport=80",
                                            hopgate.StartedAt() + kAttempt + kLateAllowance);
  ASSERT_TRUE(firstAttempt.has_value()) << "no start attempt was made";
  // The status says why nothing listens, and when the next attempt comes.
  const auto failing =
      hopgate.WaitForStatusText("running: not listening on port " + std::to_string(port.Port()) +
                                ": Could not bind socket. Address and port are already in use. "
                                "(attempt 1); next attempt at ");
  EXPECT_TRUE(failing.has_value()) << hopgate.Transcript();
  // The attempt goes on from writing the file to its bind, which fails while
  // the port is blocked; give it time to get there before the port is freed.
  std::this_thread::sleep_for(seconds(3));
  port.Unblock();
  const auto freed = Clock::now();

  const auto answer = WaitForAnswer(port.Port(), kIndexRequest, freed + kAttempt + kLateAllowance);
  ASSERT_TRUE(answer.has_value()) << "the retry did not bring the server up";
  EXPECT_EQ(Redirect("HTTP://192.0.2.10"), answer->bytes);
  EXPECT_LE(answer->at - freed, kAttempt + seconds(5))
      << "listening " << Seconds(answer->at - freed) << " s after the port was freed";
  EXPECT_GE(answer->at - *firstAttempt, kAttempt - seconds(5))
      << "the server came up " << Seconds(answer->at - *firstAttempt)
      << " s after the first attempt, not at the retry";

  hopgate.StopCleanly();
}

TEST(HopgateStartupTest, WritesTheConfigurationWithItsDefaultsWhenItIsMissing) {
  TTempFolder folder;
  // The default listening port is 1000: keep it blocked, so that whatever
  // else runs on this machine, hopgate does not start serving there.
  TReservedPort defaultPort(1000);
  defaultPort.Block();

  TSupervisedHopgate hopgate(folder.Path());
  ASSERT_TRUE(hopgate.Started());
  ASSERT_TRUE(hopgate.WaitForState("running")) << hopgate.Transcript();
  const auto written = WaitForFileText(folder, "hopgate.ini", "defaultport",
                                       hopgate.StartedAt() + kAttempt + kLateAllowance);
  ASSERT_TRUE(written.has_value()) << "no configuration was written";
  EXPECT_GE(*written - hopgate.StartedAt(), kAttempt - kEarlyAllowance);
  EXPECT_EQ("[Settings]\nforwardport=80\ndefaultport=1000\n", folder.Read("hopgate.ini"));

  hopgate.StopCleanly();
}

// SIGHUP (the unit's reload) moves the server to the new listening port and
// forward port; a request in progress on the old port is still answered.
TEST(HopgateStartupTest, AReloadMovesToANewPortWithoutCuttingARequestInProgress) {
  TTempFolder folder;
  TReservedPort oldPort;
  TReservedPort newPort;
  folder.Write("hopgate.ini", PortsIni(oldPort.Port()));
  // Handed its listening sockets, as after a restart: no wait for the timer.
  TSupervision supervision;
  supervision.handedPort = oldPort.Port();
  TSupervisedHopgate hopgate(folder.Path(), 120000, {}, supervision);
  ASSERT_TRUE(hopgate.Started());
  ASSERT_TRUE(AwaitListening(hopgate, oldPort.Port(), kIndexRequest).has_value())
      << hopgate.Transcript();

  TOpenConnection inProgress(oldPort.Port(), "GET / HTTP/1.1\r\n");
  ASSERT_TRUE(inProgress.Connected());
  folder.Write("hopgate.ini", PortsIni(newPort.Port(), 8090));
  hopgate.Step("interrogate");
  const auto moved =
      hopgate.WaitForStatusText("listening on 0.0.0.0:" + std::to_string(newPort.Port()));
  ASSERT_TRUE(moved.has_value()) << hopgate.Transcript();
  EXPECT_NE(std::string::npos, moved->find("redirecting to port 8090")) << *moved;
  EXPECT_EQ(Redirect("HTTP://192.0.2.10:8090"), HttpExchange(newPort.Port(), kIndexRequest));
  EXPECT_TRUE(ConnectionRefused(oldPort.Port())) << "the old port is closed";
  EXPECT_FALSE(inProgress.EndedByServer(milliseconds(500))) << "the request in progress goes on";

  hopgate.StopCleanly();
}

}  // namespace
}  // namespace hopgate::e2e
