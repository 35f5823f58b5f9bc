// The service host end to end: this test program, started with
// --demo-service, is a service executable with one test module on the real
// platform (systemd protocol, signals, syslog, terminal boxes), and the tests
// drive it through the development supervisor as a service manager would.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "fakes/Command.hpp"
#include "fakes/SupervisorLines.hpp"
#include "fakes/TempFolder.hpp"
#include "platform/MessageBox.hpp"
#include "platform/ProcessInfo.hpp"
#include "svchost/ServiceApplication.hpp"
#include "svchost/TestServiceModule.hpp"

namespace hopgate {
namespace {

int RunDemoService(int argc, char** argv) {
  TServicePlatform platform = SystemServicePlatform(argc - 1, argv + 1);
  return RunMainProgram(TerminalMessageBox(), ExtractFileName(platform.ExeName), [&] {
    TServiceApplication application(platform);
    application.PrepareApplication();
    testing::TTestService* module = nullptr;
    application.CreateModule(module);
    application.RunApplication();
    return application.ExitCode();
  });
}

std::string Self() {
  return ToUtf8(GetModuleFileName());
}

// The supervisor: "supervise" in the build folder above this program.
std::string SupervisorPath() {
  std::string dir = Self();
  while (!dir.empty()) {
    dir = dir.substr(0, dir.find_last_of('/'));
    const std::string candidate = dir + "/supervise";
    if (::access((dir + "/CMakeCache.txt").c_str(), F_OK) == 0 &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

using testing::RunCommand;
using Outcome = testing::TOutcome;

class SupervisedServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    supervisor_ = SupervisorPath();
    if (supervisor_.empty()) {
      GTEST_SKIP() << "the supervisor is not built next to this test";
    }
  }

  Outcome Supervise(const std::string& script) {
    return RunCommand("'" + supervisor_ + "' -t 20000 -C '" + folder_.Path() + "' -s '" + script +
                      "' -- '" + Self() + "' --demo-service 2>&1 < /dev/null");
  }

  static std::vector<std::string> Reports(const Outcome& outcome) {
    return testing::Reports(outcome.lines);
  }

  std::string supervisor_;
  testing::TTempFolder folder_;
};

TEST_F(SupervisedServiceTest, WholeLifeUnderTheSupervisor) {
  const Outcome outcome = Supervise(
      "wait running; pause; wait paused; continue; wait running; interrogate; wait running; "
      "custom 130; interrogate; wait running; stop; wait stopped");
  EXPECT_EQ(0, outcome.exitCode);
  EXPECT_EQ((std::vector<std::string>{"start pending/1/0", "start pending/2/0", "running/0/7",
                                      "pause pending/0/7", "paused/0/7", "continue pending/0/7",
                                      "running/0/7", "running/0/7", "running/0/7",
                                      "stop pending/0/7", "stopped/0/7"}),
            Reports(outcome));
  for (const std::string& line : outcome.lines) {
    if (line.rfind("notify ", 0) != 0) {
      continue;
    }
    auto f = testing::NotifyFields(line);
    EXPECT_EQ("5000", f["X_SERVICE_WAIT_HINT"]) << line;
    EXPECT_EQ("0", f["X_SERVICE_EXIT_CODE"]) << line;
    const bool pending = f["STATUS"].find("pending") != std::string::npos;
    EXPECT_EQ(pending ? "5000000" : "", f["EXTEND_TIMEOUT_USEC"]) << line;
    EXPECT_EQ(f["STATUS"] == "running" ? "1" : "", f["READY"]) << line;
    EXPECT_EQ(f["STATUS"] == "stop pending" ? "1" : "", f["STOPPING"]) << line;
  }
  EXPECT_EQ("supervise: exited with code 0", outcome.lines.back());
}

TEST_F(SupervisedServiceTest, StopWhilePausedAndShutdown) {
  const struct {
    std::string script;
    std::vector<std::string> tail;
  } cases[] = {
      {"wait running; pause; wait paused; stop; wait stopped",
       {"paused/0/7", "stop pending/0/7", "stopped/0/7"}},
      {"wait running; shutdown; wait stopped", {"running/0/7", "stop pending/0/7", "stopped/0/7"}},
  };
  for (const auto& c : cases) {
    const Outcome outcome = Supervise(c.script);
    EXPECT_EQ(0, outcome.exitCode) << c.script;
    const auto reports = Reports(outcome);
    ASSERT_GE(reports.size(), c.tail.size()) << c.script;
    EXPECT_EQ(c.tail, std::vector<std::string>(reports.end() - c.tail.size(), reports.end()))
        << c.script;
  }
}

TEST_F(SupervisedServiceTest, WaitThatIsNotMetStopsTheServiceAndFails) {
  const Outcome outcome =
      RunCommand("'" + supervisor_ + "' -t 300 -C '" + folder_.Path() + "' -s 'wait paused' -- '" +
                 Self() + "' --demo-service 2>&1 < /dev/null");
  EXPECT_EQ(124, outcome.exitCode);
  EXPECT_EQ("stopped/0/7", Reports(outcome).back()) << "the service was stopped, not killed";
}

TEST(DemoServiceTest, WithoutAServiceManagerItEndsAtOnceWithCode0AndNoOutput) {
  const std::string command =
      "env -u NOTIFY_SOCKET '" + Self() + "' --demo-service 2>&1 < /dev/null";
  const Outcome outcome = RunCommand(command);
  EXPECT_EQ(0, outcome.exitCode);
  EXPECT_TRUE(outcome.lines.empty()) << outcome.lines.front();
}

}  // namespace
}  // namespace hopgate

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--demo-service") {
    return hopgate::RunDemoService(argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
