/*
 * Tests TServiceApplication against fakes for the service manager, the event log and message
 * boxes, with a manual clock behind the message queues. The fixture builds the application in the
 * same order a process start would: construct it with the platform, prepare it, then create its
 * single test module. Command-line switches choose installing or removing the service, which talk
 * to the fake manager and report through boxes and the exit code. Without such a switch the
 * application hands its service table to the dispatcher and runs the main loop. The tests drive
 * that loop from a second thread that plays the service control manager.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fakes/FakeEventLog.hpp"
#include "fakes/FakeMessageBox.hpp"
#include "fakes/FakeServiceManager.hpp"
#include "fakes/ManualClock.hpp"
#include "fakes/Signal.hpp"
#include "platform/Timer.hpp"
#include "svchost/ServiceApplication.hpp"
#include "svchost/TestServiceModule.hpp"

namespace hopgate {
namespace {

using testing::TTestService;

class TServiceApplicationTest : public ::testing::Test {
 protected:
  // The process start: the application, prepared, with its one module.
  std::unique_ptr<TServiceApplication> Make(std::vector<String> params) {
    // The platform bundles the fakes, the parameters and the executable path. The path holds a
    // blank so that the install test can show it is passed on unquoted.
    auto app = std::make_unique<TServiceApplication>(TServicePlatform{
        manager_, log_, box_, messages_, std::move(params), u"/opt/hop gate/hopgate"});
    // Preparing comes before module creation, as in a real start. CreateModule then sets module_
    // through its reference argument.
    app->PrepareApplication();
    app->CreateModule(module_);
    return app;
  }

  // Renders each box as "caption: text" so that a whole sequence of boxes compares in one
  // expectation.
  std::vector<String> BoxLines() const {
    std::vector<String> lines;
    for (const auto& box : box_.Boxes()) {
      lines.push_back(box.caption + u": " + box.text);
    }
    return lines;
  }

  FakeServiceManager manager_;
  FakeEventLog log_;
  FakeMessageBox box_;
  ManualClock clock_;
  TMessageQueues messages_{clock_};
  // Null until Make calls CreateModule.
  TTestService* module_ = nullptr;
};

// A switch matches only as a whole word after a single leading "/" or "-", compared without regard
// to case. Suffixes, a second dash, a missing prefix and a bare prefix all fail to match.
TEST_F(TServiceApplicationTest, HasSwitchMatchesWholeSwitchesIgnoringCase) {
  const struct {
    String param;
    bool install;
  } cases[] = {
      {u"/install", true},    {u"-INSTALL", true}, {u"/Install", true},
      {u"/install:x", false}, {u"install", false}, {u"--install", false},
      {u"/installx", false},  {u"/", false},       {u"-", false},
  };
  for (const auto& c : cases) {
    // A fresh application is built for each case because the parameters are fixed at construction.
    auto app = Make({c.param});
    EXPECT_EQ(c.install, app->HasSwitch(u"INSTALL")) << ToUtf8(c.param);
  }
  // With several switches given, each one is looked up on its own.
  auto app = Make({u"-silent", u"/uninstall"});
  EXPECT_TRUE(app->HasSwitch(u"UNINSTALL"));
  EXPECT_TRUE(app->HasSwitch(u"silent"));
  EXPECT_FALSE(app->HasSwitch(u"INSTALL"));
}

TEST_F(TServiceApplicationTest, InstallRegistersTheModuleAndSaysSo) {
  auto app = Make({u"/install"});
  app->RunApplication();
  const auto created = manager_.CreatedServices();
  ASSERT_EQ(1u, created.size());
  const auto& c = created[0];
  EXPECT_EQ(u"zididida", c.name);
  EXPECT_EQ(u"vazedaduze", c.displayName);
  EXPECT_EQ(SERVICE_ALL_ACCESS, c.desiredAccess);
  EXPECT_EQ(SERVICE_WIN32_OWN_PROCESS, c.serviceType);
  EXPECT_EQ(SERVICE_AUTO_START, c.startType);
  EXPECT_EQ(SERVICE_ERROR_NORMAL, c.errorControl);
  EXPECT_EQ(u"/opt/hop gate/hopgate", c.binaryPathName) << "the path as it is, unquoted";
  EXPECT_EQ(u"", c.loadOrderGroup);
  EXPECT_FALSE(c.tagGiven);
  EXPECT_EQ(u"", c.dependencies);
  EXPECT_EQ(u"", c.serviceStartName);
  EXPECT_EQ(u"", c.password);
  EXPECT_EQ(5000u, c.waitHintMs);
  // The two closes match the two handles opened: one for the manager and one for the created
  // service.
  EXPECT_EQ((std::vector<String>{u"OpenSCManager 983103", u"CreateService zididida",
                                 u"CloseServiceHandle", u"CloseServiceHandle"}),
            manager_.Calls());
  EXPECT_EQ(std::vector<String>{u"Information: Service installed successfully"}, BoxLines());
  EXPECT_EQ(MB_OK | MB_ICONINFORMATION, box_.Boxes()[0].type);
  // A successful install exits with 0 and writes nothing to the event log.
  EXPECT_EQ(0, app->ExitCode());
  EXPECT_TRUE(log_.Lines().empty());
}

// Each case shows one rule. "-silent" hides the success box but not the error box. When /install
// and /uninstall are both given, only the install happens. A failure reports the display name with
// the system message in quotes and sets exit code 1.
TEST_F(TServiceApplicationTest, InstallAndRemoveOutcomes) {
  const String exists = u"System Error.  Code: 1073.\r\nThe specified service already exists.";
  const String absent =
      u"System Error.  Code: 1060.\r\nThe specified service does not exist as an installed "
      u"service.";
  const struct {
    const char* what;
    std::vector<String> params;
    std::set<String> installedBefore;
    std::vector<String> boxes;
    std::set<String> installedAfter;
    int exitCode;
  } cases[] = {
      {"silent install", {u"-install", u"-silent"}, {}, {}, {u"zididida"}, 0},
      {"install wins over uninstall",
       {u"/install", u"/uninstall"},
       {},
       {u"Information: Service installed successfully"},
       {u"zididida"},
       0},
      {"installing twice",
       {u"/install", u"/silent"},
       {u"zididida"},
       {u"Error: Service \"vazedaduze\" failed to install with error: \"" + exists + u"\""},
       {u"zididida"},
       1},
      {"remove",
       {u"/uninstall"},
       {u"zididida"},
       {u"Information: Service uninstalled successfully"},
       {},
       0},
      {"remove when absent",
       {u"/uninstall"},
       {},
       {u"Error: Service \"vazedaduze\" failed to uninstall with error: \"" + absent + u"\""},
       {},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServiceManager manager;
    FakeMessageBox box;
    // Each case starts the fake manager with its own set of installed service names.
    manager.SetInstalled(c.installedBefore);
    TServiceApplication app(
        TServicePlatform{manager, log_, box, messages_, c.params, u"/usr/sbin/hopgate"});
    TTestService* module = nullptr;
    // The application is built without PrepareApplication, unlike Make, and installing and
    // removing still work.
    app.CreateModule(module);
    app.RunApplication();
    std::vector<String> lines;
    for (const auto& b : box.Boxes()) {
      lines.push_back(b.caption + u": " + b.text);
    }
    EXPECT_EQ(c.boxes, lines);
    EXPECT_EQ(c.installedAfter, manager.Installed());
    EXPECT_EQ(c.exitCode, app.ExitCode());
    // Zero dispatcher calls confirm that installing and removing never reach the dispatcher.
    EXPECT_EQ(0, manager.BlockedSignalCalls()) << "installing never dispatches";
  }
}

TEST_F(TServiceApplicationTest, InstallEventsAndSettingsReachTheManager) {
  auto app = Make({u"/install"});
  std::vector<String> events;
  // Both install events run, in order, even though AfterInstall then throws.
  module_->BeforeInstall = [&](TService*) { events.push_back(u"before"); };
  module_->AfterInstall = [&](TService*) {
    events.push_back(u"after");
    throw Exception(u"no configuration folder");
  };
  // Dependencies are joined into one string. Each name ends in a NUL, a group (second field true)
  // gets a leading "+", and one more NUL ends the list. So "netgate\0+Network\0\0" has 7+1 + 8+1 +
  // 1 = 18 characters.
  module_->Dependencies().push_back(TDependency{u"netgate", false});
  module_->Dependencies().push_back(TDependency{u"Network", true});
  // A nonzero tag makes tagGiven true, and the tag the manager hands back replaces the 3 set here.
  module_->SetTagID(3);
  module_->SetLoadGroup(u"gates");
  app->RunApplication();
  EXPECT_EQ((std::vector<String>{u"before", u"after"}), events);
  const auto created = manager_.CreatedServices().at(0);
  EXPECT_EQ(String(u"netgate\0+Network\0\0", 18), created.dependencies);
  EXPECT_TRUE(created.tagGiven);
  EXPECT_EQ(42u, module_->TagID()) << "the manager's tag is stored back";
  EXPECT_EQ(u"gates", created.loadOrderGroup);
  // The exception thrown by AfterInstall deletes the service just created, and its message becomes
  // the error box text.
  EXPECT_TRUE(manager_.Installed().empty()) << "a failed AfterInstall deletes the service";
  EXPECT_EQ(std::vector<String>{u"Error: Service \"vazedaduze\" failed to install with error: "
                                u"\"no configuration folder\""},
            BoxLines());
}

// An unopenable manager lets an exception escape RunApplication. RunMainProgram catches it, shows
// a task-modal "Application Error" box despite /silent, and returns 1. The box text names the
// class EOSError, the module, system code 5 and its message.
TEST_F(TServiceApplicationTest, ManagerThatCannotBeOpenedEndsTheProgramWithExitCode1) {
  manager_.FailOpenManager(ERROR_ACCESS_DENIED);
  auto app = Make({u"/install", u"/silent"});
  const int exitCode = RunMainProgram(box_, u"hopgate", [&] {
    app->RunApplication();
    return app->ExitCode();
  });
  EXPECT_EQ(1, exitCode);
  ASSERT_EQ(1u, box_.Boxes().size());
  EXPECT_EQ(u"Application Error", box_.Boxes()[0].caption);
  EXPECT_EQ(
      u"Exception EOSError in module hopgate at 00000000.\r\nSystem Error.  Code: 5.\r\n"
      u"Access is denied.\r\n",
      box_.Boxes()[0].text);
  EXPECT_EQ(MB_OK | MB_ICONERROR | MB_TASKMODAL, box_.Boxes()[0].type);
}

TEST_F(TServiceApplicationTest, UnhandledExceptionTextEndsTheMessageWithADot) {
  // A message without a final dot gets one. EAbort carries "Operation aborted." as its text.
  EXPECT_EQ(u"Exception Exception in module hopgate at 00000000.\r\nno dot.\r\n",
            UnhandledExceptionText(Exception(u"no dot"), u"hopgate"));
  EXPECT_EQ(u"Exception EAbort in module hopgate at 00000000.\r\nOperation aborted.\r\n",
            UnhandledExceptionText(EAbort(), u"hopgate"));
}

TEST_F(TServiceApplicationTest, DispatcherFailureWritesOneEntryAndEnds) {
  manager_.FailDispatcher(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  // "install" has no "/" or "-", so it is not a switch and the application goes on to the
  // dispatcher.
  auto app = Make({u"install"});
  app->RunApplication();
  // A dispatcher failure writes one entry under the application's name "hopgate", shows no box,
  // keeps exit code 0 and marks the application terminated.
  EXPECT_EQ(std::vector<String>{u"hopgate: The service process could not connect to the "
                                u"service controller."},
            log_.Lines());
  EXPECT_TRUE(box_.Boxes().empty());
  EXPECT_EQ(0, app->ExitCode());
  EXPECT_TRUE(app->Terminated());
  EXPECT_EQ(1, manager_.BlockedSignalCalls());
  // The table holds the module's entry followed by an empty terminating entry.
  const auto table = manager_.Table();
  ASSERT_EQ(2u, table.size());
  EXPECT_EQ(u"zididida", table[0].lpServiceName);
  EXPECT_EQ(&ServiceMainEntry, table[0].lpServiceProc);
  EXPECT_EQ(u"", table[1].lpServiceName);
  EXPECT_EQ(nullptr, table[1].lpServiceProc);
}

TEST_F(TServiceApplicationTest, ServiceLifeThroughTheDispatcher) {
  auto app = Make({});
  // Plays the service control manager from another thread while the main
  // loop runs on this one.
  std::thread scm([this] {
    const struct {
      uint32_t control;
      uint32_t state;
    } script[] = {{SERVICE_CONTROL_PAUSE, SERVICE_PAUSED},
                  {SERVICE_CONTROL_CONTINUE, SERVICE_RUNNING},
                  {SERVICE_CONTROL_STOP, SERVICE_STOPPED}};
    EXPECT_TRUE(manager_.WaitForState(SERVICE_RUNNING));
    for (const auto& step : script) {
      manager_.SendControl(step.control);
      EXPECT_TRUE(manager_.WaitForState(step.state));
    }
  });
  // Returns only once the stop has been handled, after which the manager thread can be joined.
  app->RunApplication();
  scm.join();
  std::vector<std::pair<uint32_t, uint32_t>> reports;
  for (const SERVICE_STATUS& s : manager_.Reports()) {
    reports.emplace_back(s.dwCurrentState, s.dwCheckPoint);
    EXPECT_EQ(5000u, s.dwWaitHint);
  }
  // Starting reports checkpoints 1 and 2 before running. Every later report carries checkpoint 0,
  // and every report carries the 5000 ms wait hint.
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{SERVICE_START_PENDING, 1},
                                                        {SERVICE_START_PENDING, 2},
                                                        {SERVICE_RUNNING, 0},
                                                        {SERVICE_PAUSE_PENDING, 0},
                                                        {SERVICE_PAUSED, 0},
                                                        {SERVICE_CONTINUE_PENDING, 0},
                                                        {SERVICE_RUNNING, 0},
                                                        {SERVICE_STOP_PENDING, 0},
                                                        {SERVICE_STOPPED, 0}}),
            reports);
  // The service main receives the service name as its single argument.
  EXPECT_EQ(std::vector<String>{u"zididida"}, module_->Params());
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_EQ(0, app->ExitCode());
}

// The timer fires every 30000 ms of the manual clock. The manager thread advances the clock one
// interval at a time and waits for each tick. Tick 1 throws EAbort, tick 2 throws an Exception,
// and tick 3 disables the timer and sends stop, so exactly three ticks run.
TEST_F(TServiceApplicationTest, MainLoopRunsTimersAndLogsTheirExceptions) {
  auto app = Make({});
  // A module's timer, made on the main thread as the module's stored
  // settings would make it.
  TTimer timer(messages_);
  timer.SetInterval(30000);
  // The mutex guards ticks, which the timer callback on the main thread and the manager thread
  // both touch.
  std::mutex mutex;
  std::condition_variable ticked;
  int ticks = 0;
  timer.SetOnTimer([&](TObject*) {
    int tick;
    {
      std::lock_guard<std::mutex> lock(mutex);
      tick = ++ticks;
      ticked.notify_all();
    }
    if (tick == 1) {
      throw EAbort();
    }
    if (tick == 2) {
      throw Exception(u"Not enough timers available");
    }
    timer.SetEnabled(false);
    manager_.SendControl(SERVICE_CONTROL_STOP);
  });
  std::thread scm([&] {
    EXPECT_TRUE(manager_.WaitForState(SERVICE_RUNNING));
    for (int i = 1; i <= 3; ++i) {
      clock_.Advance(30000);
      std::unique_lock<std::mutex> lock(mutex);
      // On timeout the thread sends a stop so that RunApplication returns and the test fails
      // instead of hanging.
      if (!ticked.wait_for(lock, kGenerousWait, [&] { return ticks >= i; })) {
        ADD_FAILURE() << "no tick " << i;
        manager_.SendControl(SERVICE_CONTROL_STOP);
        return;
      }
    }
  });
  app->RunApplication();
  scm.join();
  EXPECT_EQ(3, ticks);
  // EAbort leaves no line behind; the other exception is logged under the application's name.
  EXPECT_EQ(std::vector<String>{u"hopgate: Not enough timers available"}, log_.Lines())
      << "EAbort is dropped, other exceptions logged, and the loop goes on";
}

// A service main call for a name that matches no module makes no manager call at all, and the
// global Application() still returns the application built by Make.
TEST_F(TServiceApplicationTest, ServiceMainForAnotherNameDoesNothing) {
  auto app = Make({});
  const String args[] = {u"ZIDIDIDA-OTHER"};
  ServiceMainEntry(1, args);
  EXPECT_TRUE(manager_.Calls().empty());
  EXPECT_EQ(app.get(), Application());
}

}  // namespace
}  // namespace hopgate
