// The hopgate executable as a service: its status reports under the
// supervisor, its end, and what it does when no service manager started it.
// None of these waits for the start-up timer.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "E2ESupport.hpp"
#include "fakes/TempFolder.hpp"

namespace hopgate::e2e {
namespace {

using hopgate::testing::TTempFolder;

std::string Self() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

class HopgateServiceTest : public ::testing::Test {
 protected:
  // Runs hopgate in the test's folder under the supervisor with `script`.
  TOutcome Supervise(const std::string& script) {
    return RunCommand(ShellQuote(SupervisePath()) + " -t 60000 -C " + ShellQuote(folder_.Path()) +
                      " -s " + ShellQuote(script) + " -- " + ShellQuote(HopgatePath()) + " 2>&1");
  }

  TTempFolder folder_;
};

TEST_F(HopgateServiceTest, ReportsEveryStateOfAWholeLifeAndEndsWithCode0) {
  const TOutcome outcome = Supervise(
      "wait running; pause; wait paused; continue; wait running; interrogate; wait running; "
      "custom 130; interrogate; wait running; stop; wait stopped");
  EXPECT_EQ(0, outcome.exitCode);
  EXPECT_EQ((std::vector<std::string>{"start pending/1/0", "start pending/2/0", "running/0/7",
                                      "pause pending/0/7", "paused/0/7", "continue pending/0/7",
                                      "running/0/7", "running/0/7", "running/0/7",
                                      "stop pending/0/7", "stopped/0/7"}),
            Reports(outcome.lines))
      << "the custom control changes nothing and sends no report";
  const std::vector<std::string> states = {
      "",        "stopped",          "start pending", "stop pending",
      "running", "continue pending", "pause pending", "paused"};
  int reloadNotes = 0;
  for (const std::string& line : outcome.lines) {
    if (line.rfind("notify ", 0) != 0) {
      EXPECT_EQ(0u, line.rfind("supervise: ", 0)) << "hopgate itself says nothing: " << line;
      continue;
    }
    auto f = NotifyFields(line);
    // Before the start-up timer every status says so, after the state; once
    // the stop has run, that the server never listened. The report of the
    // stop pending state goes before the stop runs, and so may the notes of
    // the reloads queued before it.
    const std::string& status = f["STATUS"];
    const std::string state = status.substr(0, status.find(": "));
    const bool report = f.count("X_SERVICE_STATE") == 1;
    const bool reloadNote = !report && (f.count("RELOADING") == 1 || f.count("READY") == 1);
    const std::string waiting = ": waiting 30 s for the start-up timer, until ";
    const bool saysWaiting = status.substr(status.find(": "), waiting.size()) == waiting;
    if (state == "stopped" || (state == "stop pending" && !report && !reloadNote)) {
      EXPECT_EQ(state + ": never listened", status) << line;
    } else if (state == "stop pending") {
      EXPECT_TRUE(saysWaiting || status == state + ": never listened") << line;
    } else {
      EXPECT_TRUE(saysWaiting) << line;
    }
    if (!report) {
      // An interrogate is also a reload, which tells systemd it begins and
      // ends; before the first start-up attempt it changes nothing else. The
      // other notes are the stop's own words.
      reloadNotes += reloadNote ? 1 : 0;
      continue;
    }
    EXPECT_EQ(status.substr(0, status.find(": ")), states.at(std::stoul(f["X_SERVICE_STATE"])))
        << line;
    EXPECT_EQ("5000", f["X_SERVICE_WAIT_HINT"]) << line;
    EXPECT_EQ("0", f["X_SERVICE_EXIT_CODE"]) << line;
    EXPECT_EQ("0", f["X_SERVICE_SPECIFIC_EXIT_CODE"]) << line;
  }
  EXPECT_EQ(4, reloadNotes) << "two interrogates, each a reload begun and ended";
  ASSERT_FALSE(outcome.lines.empty());
  EXPECT_EQ("supervise: exited with code 0", outcome.lines.back());
  EXPECT_FALSE(folder_.Exists("hopgate.ini")) << "no start attempt before 30 seconds";
}

TEST_F(HopgateServiceTest, StopWhilePausedAndShutdownEndTheProcessWithCode0) {
  const struct {
    const char* script;
    std::vector<std::string> tail;
  } cases[] = {
      {"wait running; pause; wait paused; stop; wait stopped",
       {"paused/0/7", "stop pending/0/7", "stopped/0/7"}},
      {"wait running; shutdown; wait stopped", {"running/0/7", "stop pending/0/7", "stopped/0/7"}},
      // Ctrl-C at a terminal is a stop too.
      {"wait running; signal INT; wait stopped",
       {"running/0/7", "stop pending/0/7", "stopped/0/7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const TOutcome outcome = Supervise(c.script);
    EXPECT_EQ(0, outcome.exitCode);
    const auto reports = Reports(outcome.lines);
    ASSERT_GE(reports.size(), c.tail.size());
    EXPECT_EQ(c.tail, std::vector<std::string>(reports.end() - static_cast<long>(c.tail.size()),
                                               reports.end()));
    ASSERT_FALSE(outcome.lines.empty());
    EXPECT_EQ("supervise: exited with code 0", outcome.lines.back());
  }
}

TEST_F(HopgateServiceTest, StopWithinThirtySecondsNeverOpensTheListeningPort) {
  TReservedPort port;
  const std::string ini = PortsIni(port.Port());
  folder_.Write("hopgate.ini", ini);

  TSupervisedHopgate hopgate(folder_.Path());
  ASSERT_TRUE(hopgate.Started());
  ASSERT_TRUE(hopgate.WaitForState("running")) << hopgate.Transcript();
  EXPECT_TRUE(ConnectionRefused(port.Port())) << "listening before the start-up timer";
  hopgate.Step("pause");
  ASSERT_TRUE(hopgate.WaitForState("paused")) << hopgate.Transcript();
  hopgate.Step("stop");
  ASSERT_TRUE(hopgate.WaitForState("stopped")) << hopgate.Transcript();
  EXPECT_EQ(0, hopgate.Finish()) << hopgate.Transcript();
  EXPECT_LT(Clock::now() - hopgate.StartedAt(), seconds(25)) << "the test took too long to say";
  EXPECT_TRUE(ConnectionRefused(port.Port()));
  EXPECT_EQ(ini, folder_.Read("hopgate.ini")) << "the configuration was never even read";
}

TEST_F(HopgateServiceTest, RaisesItsOpenFileLimitToTheHardLimit) {
  rlimit limit{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &limit));
  if (limit.rlim_max <= 256) {
    GTEST_SKIP() << "the hard limit leaves no room to start lower";
  }
  // hopgate inherits a low soft limit, as under a login shell.
  limit.rlim_cur = 256;
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &limit));
  TSupervisedHopgate hopgate(folder_.Path());
  ASSERT_TRUE(hopgate.Started());
  ASSERT_TRUE(hopgate.WaitForState("running")) << hopgate.Transcript();

  std::ifstream in("/proc/" + std::to_string(hopgate.HopgatePid()) + "/limits");
  std::string soft;
  std::string hard;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream fields(line.substr(std::strlen("Max open files")));
      fields >> soft >> hard;
    }
  }
  EXPECT_EQ(std::to_string(limit.rlim_max), hard);
  EXPECT_EQ(hard, soft);
  hopgate.StopCleanly();
}

TEST_F(HopgateServiceTest, WithoutAServiceManagerItEndsAtOnceWithCode0AndPrintsNothing) {
  const auto begin = Clock::now();
  const TOutcome outcome =
      RunCommand("cd " + ShellQuote(folder_.Path()) + " && exec env -u NOTIFY_SOCKET " +
                 ShellQuote(HopgatePath()) + " 2>&1");
  EXPECT_LT(Clock::now() - begin, seconds(10));
  EXPECT_EQ(0, outcome.exitCode);
  EXPECT_TRUE(outcome.lines.empty()) << outcome.lines.front();
  EXPECT_FALSE(folder_.Exists("hopgate.ini"));
}

TEST_F(HopgateServiceTest, AtATerminalItAnswersPeopleAndSaysHowItIsMeantToRun) {
  auto run = [&](const std::string& args) {
    return RunCommand("cd " + ShellQuote(folder_.Path()) + " && exec env -u NOTIFY_SOCKET " +
                      ShellQuote(HopgatePath()) + " " + args);
  };
  auto text = [](const TOutcome& outcome) {
    std::string all;
    for (const std::string& line : outcome.lines) {
      all += line + "\n";
    }
    return all;
  };
  for (const char* help : {"--help", "-help", "'/?'"}) {
    SCOPED_TRACE(help);
    const TOutcome outcome = run(std::string(help) + " 2>/dev/null");
    EXPECT_EQ(0, outcome.exitCode);
    ASSERT_FALSE(outcome.lines.empty());
    EXPECT_EQ("Usage: hopgate [-install | -uninstall] [-silent]", outcome.lines.front());
    EXPECT_NE(std::string::npos, text(outcome).find("hopgate(8)"));
  }
  const TOutcome version = run("--version 2>&1");
  EXPECT_EQ(0, version.exitCode);
  EXPECT_EQ(std::vector<std::string>{"hopgate " HOPGATE_E2E_VERSION}, version.lines);

  // A mistyped switch: the service's behaviour stays, and the person is told.
  const TOutcome mistyped = run("-instal 2>&1 >/dev/null");
  EXPECT_EQ(0, mistyped.exitCode);
  EXPECT_EQ(std::vector<std::string>{"hopgate: unknown option -instal ignored (hopgate --help)"},
            mistyped.lines);

  // Started by hand at a terminal (script gives it one).
  const TOutcome byHand =
      RunCommand("cd " + ShellQuote(folder_.Path()) + " && env -u NOTIFY_SOCKET script -qec " +
                 ShellQuote(ShellQuote(HopgatePath())) + " /dev/null");
  EXPECT_EQ(0, byHand.exitCode);
  EXPECT_NE(std::string::npos, text(byHand).find("systemctl start zididida")) << text(byHand);
  EXPECT_FALSE(folder_.Exists("hopgate.ini")) << "nothing was touched";
}

TEST_F(HopgateServiceTest, WithoutAServiceManagerItWritesOneErrorEntryToSyslog) {
  const std::string refusal = PrivateUnitFolderRefusal();
  if (!refusal.empty()) {
    GTEST_SKIP() << refusal;
  }
  // A private /dev holding only the null device and, once the sink is bound,
  // the log socket: hopgate's entries reach the sink and nothing else, and no
  // log service of the machine is touched.
  const auto outcome = RunInPrivateUnitFolder(
      R"(touch "$OUT/null"
mount --bind /dev/null "$OUT/null"
mount -t tmpfs -o mode=0755 hopgate-dev /dev
touch /dev/null
mount --bind "$OUT/null" /dev/null
"$SELF" --log-sink /dev/log "$OUT/syslog" "$H" </dev/null >"$OUT/hopgate.out" 2>&1
)",
      {{"OUT", folder_.Path()}, {"SELF", Self()}, {"H", HopgatePath()}}, folder_.Path());
  ASSERT_TRUE(outcome.has_value());
  ASSERT_EQ(0, outcome->exitCode) << ::testing::PrintToString(outcome->lines);

  std::ifstream in(folder_.PathOf("syslog"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  ASSERT_EQ(3u, lines.size()) << "one entry, nothing else: " << ::testing::PrintToString(lines);
  ASSERT_EQ(0u, lines[0].rfind("pid ", 0));
  const std::string pid = lines[0].substr(4);
  EXPECT_EQ("exit 0", lines[1]);
  // Facility daemon (3 << 3) and priority error (3); the source is the
  // executable's file name.
  EXPECT_EQ(0u, lines[2].rfind("<27>", 0)) << lines[2];
  const std::string tail =
      " hopgate[" + pid + "]: The service process could not connect to the service controller.";
  ASSERT_GE(lines[2].size(), tail.size());
  EXPECT_EQ(tail, lines[2].substr(lines[2].size() - tail.size())) << lines[2];
  EXPECT_EQ("", folder_.Read("hopgate.out"));
}

}  // namespace
}  // namespace hopgate::e2e

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--log-sink") {
    return hopgate::e2e::RunLogSink(argv[2], argv[3], argv + 4);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
