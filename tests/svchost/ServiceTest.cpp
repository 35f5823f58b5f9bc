/*
 * Tests TService: its service main and its handling of controls. RunServiceMain runs on a thread
 * of its own, as under the dispatcher, and controls go through the handler the module registers
 * with the fake manager. Each status report the fake records is reduced to a Rep (state,
 * checkpoint and accepted controls) and compared as a whole list. Some tests hold the service
 * inside OnStart so that controls queue up; others hook report callbacks to inject controls at
 * exact moments. The last tests check property defaults and how settings map to the values used
 * for installation.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <thread>

#include "fakes/FakeEventLog.hpp"
#include "fakes/FakeMessageBox.hpp"
#include "fakes/FakeServiceManager.hpp"
#include "fakes/ManualClock.hpp"
#include "fakes/Signal.hpp"
#include "svchost/Service.hpp"
#include "svchost/ServiceApplication.hpp"
#include "svchost/TestServiceModule.hpp"

namespace hopgate {

// One status report as the tables below write it.
struct Rep {
  uint32_t state;
  uint32_t checkPoint;
  uint32_t controls;
  // Defaulted equality lets vectors of Rep compare directly in EXPECT_EQ.
  bool operator==(const Rep&) const = default;
};
// Lets googletest print a Rep on failure, with its state shown as text.
void PrintTo(const Rep& r, std::ostream* os) {
  *os << "{" << ServiceStateText(r.state) << ", " << r.checkPoint << ", " << r.controls << "}";
}

namespace {

using testing::TTestService;

// Short names keep each row of the report tables readable.
constexpr uint32_t kStopped = SERVICE_STOPPED;
constexpr uint32_t kStartPending = SERVICE_START_PENDING;
constexpr uint32_t kStopPending = SERVICE_STOP_PENDING;
constexpr uint32_t kRunning = SERVICE_RUNNING;
constexpr uint32_t kContinuePending = SERVICE_CONTINUE_PENDING;
constexpr uint32_t kPausePending = SERVICE_PAUSE_PENDING;
constexpr uint32_t kPaused = SERVICE_PAUSED;

// Keeps only the three fields that vary. The fixed fields are checked separately by
// ExpectFixedFields.
std::vector<Rep> Summary(const std::vector<SERVICE_STATUS>& reports) {
  std::vector<Rep> out;
  for (const SERVICE_STATUS& s : reports) {
    out.push_back(Rep{s.dwCurrentState, s.dwCheckPoint, s.dwControlsAccepted});
  }
  return out;
}

class TServiceTest : public ::testing::Test {
 protected:
  // Runs after all members are built, and sets module_ through CreateModule.
  TServiceTest() { app_.CreateModule(module_); }
  // Joins the service thread even when a test fails early, since destroying a joinable std::thread
  // terminates the process.
  ~TServiceTest() override { Finish(); }

  // Runs the service main on a thread of its own, as the dispatcher does.
  void Start() {
    main_ = std::thread([this] {
      const String args[] = {u"zididida"};
      module_->RunServiceMain(1, args);
    });
  }
  // Sends a control as the dispatcher thread would.
  void Control(uint32_t code) {
    // The handler is registered by the service main on another thread, so it may not exist yet.
    ASSERT_TRUE(manager_.WaitForHandler());
    manager_.Handler()(code);
  }
  void Finish() {
    if (main_.joinable()) {
      // If the service never stops, the failure is recorded and a stop is sent so that the join
      // cannot hang.
      if (!manager_.WaitForState(kStopped)) {
        ADD_FAILURE() << "the service did not stop";
        Control(SERVICE_CONTROL_STOP);
      }
      main_.join();
    }
  }
  // Every report carries the module's fixed values.
  void ExpectFixedFields() {
    for (const SERVICE_STATUS& s : manager_.Reports()) {
      EXPECT_EQ(SERVICE_WIN32_OWN_PROCESS, s.dwServiceType);
      // 5000 is the module's default WaitHint.
      EXPECT_EQ(5000u, s.dwWaitHint);
      EXPECT_EQ(0u, s.dwWin32ExitCode);
      EXPECT_EQ(0u, s.dwServiceSpecificExitCode);
    }
  }

  FakeServiceManager manager_;
  FakeEventLog log_;
  FakeMessageBox box_;
  ManualClock clock_;
  TMessageQueues messages_{clock_};
  TServiceApplication app_{
      TServicePlatform{manager_, log_, box_, messages_, {}, u"/usr/sbin/hopgate"}};
  TTestService* module_ = nullptr;
  std::thread main_;
};

// The control codes are the standard ones: 1 stop, 2 pause, 3 continue, 4 interrogate, 5 shutdown;
// 128 and 200 are custom. Accepted controls are 0 while starting and 7 afterwards. An interrogate
// repeats the current state; during stop pending it raises the checkpoint (1, 2). A pause queued
// behind a stop is still handled before the final stop. A raising OnStop, OnPause or OnContinue
// restores the previous state and logs one line. A raising OnShutdown still stops.
TEST_F(TServiceTest, ControlScripts) {
  const auto boom = [] { return Exception(u"boom"); };
  // Each case: how the module is set up, the controls sent while the
  // service is still starting (so that they queue up and are handled in
  // order once it runs), the reports and the event-log lines.
  const struct {
    const char* what;
    std::function<void(TTestService&)> setup;
    std::vector<uint32_t> controls;
    std::vector<Rep> reports;
    std::vector<String> entries;
  } cases[] = {
      {"normal life",
       nullptr,
       {2, 3, 4, 1},
       {{kStartPending, 1, 0},
        {kStartPending, 2, 0},
        {kRunning, 0, 7},
        {kPausePending, 0, 7},
        {kPaused, 0, 7},
        {kContinuePending, 0, 7},
        {kRunning, 0, 7},
        {kRunning, 0, 7},
        {kStopPending, 0, 7},
        {kStopped, 0, 7}},
       {}},
      {"stop while paused",
       nullptr,
       {2, 1},
       {{kStartPending, 1, 0},
        {kStartPending, 2, 0},
        {kRunning, 0, 7},
        {kPausePending, 0, 7},
        {kPaused, 0, 7},
        {kStopPending, 0, 7},
        {kStopped, 0, 7}},
       {}},
      {"two interrogates queued behind a stop",
       nullptr,
       {1, 4, 4},
       {{kStartPending, 1, 0},
        {kStartPending, 2, 0},
        {kRunning, 0, 7},
        {kStopPending, 0, 7},
        {kStopPending, 1, 7},
        {kStopPending, 2, 7},
        {kStopped, 0, 7}},
       {}},
      {"custom control changes nothing",
       nullptr,
       {128, 4, 1},
       {{kStartPending, 1, 0},
        {kStartPending, 2, 0},
        {kRunning, 0, 7},
        {kRunning, 0, 7},
        {kStopPending, 0, 7},
        {kStopped, 0, 7}},
       {}},
      {"shutdown",
       nullptr,
       {5},
       {{kStartPending, 1, 0},
        {kStartPending, 2, 0},
        {kRunning, 0, 7},
        {kStopPending, 0, 7},
        {kStopped, 0, 7}},
       {}},
      {"a pause queued behind a stop does not keep the service from stopping",
       nullptr,
       {1, 2},
       {{kStartPending, 1, 0},
        {kStartPending, 2, 0},
        {kRunning, 0, 7},
        {kStopPending, 0, 7},
        {kPausePending, 0, 7},
        {kPaused, 0, 7},
        {kStopped, 0, 7}},
       {}},
      {"OnStop refusing leaves it running",
       [](TTestService& m) {
         auto calls = std::make_shared<int>(0);
         // The first stop sets stopped to 0 > 0, which is false, so the service returns to
         // running; the second stop succeeds.
         m.SetOnStop([calls](TService*, bool& stopped) { stopped = (*calls)++ > 0; });
       },
       {1, 1},
       {{kStartPending, 1, 0},
        {kStartPending, 2, 0},
        {kRunning, 0, 7},
        {kStopPending, 0, 7},
        {kRunning, 0, 7},
        {kStopPending, 0, 7},
        {kStopped, 0, 7}},
       {}},
      {"OnStart refusing",
       [](TTestService& m) { m.OnStart = [](TService*, bool& started) { started = false; }; },
       {},
       {{kStartPending, 1, 0}, {kStartPending, 2, 0}, {kStopped, 0, 7}},
       {}},
      {"OnStart raising",
       [boom](TTestService& m) { m.OnStart = [boom](TService*, bool&) { throw boom(); }; },
       {},
       {{kStartPending, 1, 0}, {kStartPending, 2, 0}, {kStopped, 0, 7}},
       {u"zididida: Service failed on start: boom"}},
      {"OnExecute raising",
       [boom](TTestService& m) { m.OnExecute = [boom](TService*) { throw boom(); }; },
       {},
       {{kStartPending, 1, 0}, {kStartPending, 2, 0}, {kRunning, 0, 7}, {kStopped, 0, 7}},
       {u"zididida: Service failed on execute: boom"}},
      {"OnStop raising puts the state back",
       [boom](TTestService& m) {
         auto calls = std::make_shared<int>(0);
         m.SetOnStop([calls, boom](TService*, bool&) {
           if ((*calls)++ == 0) {
             throw boom();
           }
         });
       },
       {1, 1},
       {{kStartPending, 1, 0},
        {kStartPending, 2, 0},
        {kRunning, 0, 7},
        {kStopPending, 0, 7},
        {kRunning, 0, 7},
        {kStopPending, 0, 7},
        {kStopped, 0, 7}},
       {u"zididida: Service failed on stop: boom"}},
      {"OnPause raising",
       [boom](TTestService& m) { m.SetOnPause([boom](TService*, bool&) { throw boom(); }); },
       {2, 1},
       {{kStartPending, 1, 0},
        {kStartPending, 2, 0},
        {kRunning, 0, 7},
        {kPausePending, 0, 7},
        {kRunning, 0, 7},
        {kStopPending, 0, 7},
        {kStopped, 0, 7}},
       {u"zididida: Service failed on pause: boom"}},
      {"OnContinue raising",
       [boom](TTestService& m) { m.SetOnContinue([boom](TService*, bool&) { throw boom(); }); },
       {2, 3, 1},
       {{kStartPending, 1, 0},
        {kStartPending, 2, 0},
        {kRunning, 0, 7},
        {kPausePending, 0, 7},
        {kPaused, 0, 7},
        {kContinuePending, 0, 7},
        {kPaused, 0, 7},
        {kStopPending, 0, 7},
        {kStopped, 0, 7}},
       {u"zididida: Service failed on continue: boom"}},
      {"OnShutdown raising still stops, without putting the state back",
       [boom](TTestService& m) { m.OnShutdown = [boom](TService*) { throw boom(); }; },
       {5},
       {{kStartPending, 1, 0},
        {kStartPending, 2, 0},
        {kRunning, 0, 7},
        {kStopPending, 0, 7},
        {kStopped, 0, 7}},
       {u"zididida: Service failed on shutdown: boom"}},
      {"custom control raising",
       [](TTestService& m) { m.failingCustomControl = 200; },
       {200, 1},
       {{kStartPending, 1, 0},
        {kStartPending, 2, 0},
        {kRunning, 0, 7},
        {kRunning, 0, 7},
        {kStopPending, 0, 7},
        {kStopped, 0, 7}},
       {u"zididida: Service failed in custom message(200): custom trouble"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServiceManager manager;
    FakeEventLog log;
    TServiceApplication app(
        TServicePlatform{manager, log, box_, messages_, {}, u"/usr/sbin/hopgate"});
    TTestService* module = nullptr;
    app.CreateModule(module);
    if (c.setup) {
      c.setup(*module);
    }
    // Holds the service in its start until every control has been sent.
    TestSignal release;
    if (!module->OnStart) {
      // Captures release by reference; it outlives the thread because the thread is joined before
      // the loop iteration ends.
      module->OnStart = [&release](TService*, bool&) { release.Wait(); };
    }
    std::thread main([module] {
      const String args[] = {u"zididida"};
      module->RunServiceMain(1, args);
    });
    ASSERT_TRUE(manager.WaitForHandler());
    for (uint32_t code : c.controls) {
      manager.Handler()(code);
    }
    release.Set();
    // Waiting for the stopped report first gives the thread a bounded chance to finish before the
    // join.
    EXPECT_TRUE(manager.WaitForState(kStopped));
    main.join();
    EXPECT_EQ(c.reports, Summary(manager.Reports()));
    EXPECT_EQ(c.entries, log.Lines());
  }
}

TEST_F(TServiceTest, EveryReportCarriesTheWaitHintAndNoExitCode) {
  Start();
  ASSERT_TRUE(manager_.WaitForState(kRunning));
  Control(SERVICE_CONTROL_STOP);
  Finish();
  ExpectFixedFields();
  // The service main receives the service name as its single argument.
  EXPECT_EQ(std::vector<String>{u"zididida"}, module_->Params());
  // Calls records only the handler registration, so status reports do not appear in it.
  EXPECT_EQ(std::vector<String>{u"RegisterServiceCtrlHandler zididida"}, manager_.Calls());
}

TEST_F(TServiceTest, RequestsBeforeTheServiceThreadExistsAreHeldInOrder) {
  // The first report is sent by the service main thread before the service
  // thread is made: controls sent then have no thread to go to yet.
  manager_.OnReport([this](size_t number, const SERVICE_STATUS&) {
    if (number == 1) {
      manager_.Handler()(SERVICE_CONTROL_INTERROGATE);
      manager_.Handler()(SERVICE_CONTROL_STOP);
    }
  });
  Start();
  Finish();
  EXPECT_EQ((std::vector<Rep>{{kStartPending, 1, 0},
                              {kStartPending, 2, 0},
                              {kRunning, 0, 7},
                              {kRunning, 0, 7},
                              {kStopPending, 0, 7},
                              {kStopped, 0, 7}}),
            Summary(manager_.Reports()));
}

TEST_F(TServiceTest, RequestArrivingBetweenPausedReportAndIdleStillWakesTheThread) {
  // The continue is posted on the service thread itself, after the paused
  // report and before the thread goes idle: the one moment a wake-up could
  // be lost.
  manager_.OnReport([this](size_t, const SERVICE_STATUS& status) {
    if (status.dwCurrentState == kPaused) {
      manager_.Handler()(SERVICE_CONTROL_CONTINUE);
    }
  });
  Start();
  ASSERT_TRUE(manager_.WaitForState(kRunning));
  Control(SERVICE_CONTROL_PAUSE);
  // Report 7 is the running report after continue pending, which proves the continue posted from
  // the service thread was not lost.
  ASSERT_TRUE(manager_.WaitForReports(7));
  Control(SERVICE_CONTROL_STOP);
  Finish();
  EXPECT_EQ((std::vector<Rep>{{kStartPending, 1, 0},
                              {kStartPending, 2, 0},
                              {kRunning, 0, 7},
                              {kPausePending, 0, 7},
                              {kPaused, 0, 7},
                              {kContinuePending, 0, 7},
                              {kRunning, 0, 7},
                              {kStopPending, 0, 7},
                              {kStopped, 0, 7}}),
            Summary(manager_.Reports()));
}

TEST_F(TServiceTest, PausedServiceIdlesUntilTheNextRequest) {
  Start();
  ASSERT_TRUE(manager_.WaitForState(kRunning));
  Control(SERVICE_CONTROL_PAUSE);
  ASSERT_TRUE(manager_.WaitForState(kPaused));
  Control(SERVICE_CONTROL_INTERROGATE);
  // The interrogate while paused gives report 6, still paused. The continue then adds continue
  // pending and running, for 8 reports.
  ASSERT_TRUE(manager_.WaitForReports(6));
  EXPECT_EQ((Rep{kPaused, 0, 7}), Summary(manager_.Reports()).back());
  Control(SERVICE_CONTROL_CONTINUE);
  ASSERT_TRUE(manager_.WaitForReports(8));
  EXPECT_EQ((Rep{kRunning, 0, 7}), Summary(manager_.Reports()).back());
  Control(SERVICE_CONTROL_STOP);
  Finish();
}

TEST_F(TServiceTest, RefusedRegistrationWritesOneEntryAndReportsNothing) {
  // With registration refused, the service sends no report and logs the system message under the
  // module's name.
  manager_.FailRegistration(ERROR_SERVICE_NOT_IN_EXE);
  Start();
  main_.join();
  EXPECT_TRUE(manager_.Reports().empty());
  EXPECT_EQ(std::vector<String>{u"zididida: The executable program that this service is "
                                u"configured to run in does not implement the service."},
            log_.Lines());
}

TEST_F(TServiceTest, RefusedReportsWriteOneEntryEachAndTheServiceGoesOn) {
  // Reports 2 and 3 are refused and each logs one line, yet the service goes on. The total of 5
  // (two start pending, running, stop pending, stopped) includes the refused ones.
  manager_.FailStatusReports({2, 3}, ERROR_ACCESS_DENIED);
  Start();
  ASSERT_TRUE(manager_.WaitForReports(3));
  Control(SERVICE_CONTROL_STOP);
  Finish();
  EXPECT_EQ(5u, manager_.Reports().size());
  EXPECT_EQ((std::vector<String>{u"zididida: Access is denied.", u"zididida: Access is denied."}),
            log_.Lines());
  EXPECT_EQ(csStopped, module_->Status());
}

TEST_F(TServiceTest, ExitCodesReachTheReports) {
  module_->OnStart = [](TService* sender, bool&) {
    // A service-specific code of 17 reaches the last report as ERROR_SERVICE_SPECIFIC_ERROR with
    // 17 beside it.
    static_cast<TTestService*>(sender)->SetErrCode(17);
  };
  Start();
  ASSERT_TRUE(manager_.WaitForState(kRunning));
  Control(SERVICE_CONTROL_STOP);
  Finish();
  const SERVICE_STATUS last = manager_.Reports().back();
  EXPECT_EQ(static_cast<uint32_t>(ERROR_SERVICE_SPECIFIC_ERROR), last.dwWin32ExitCode);
  EXPECT_EQ(17u, last.dwServiceSpecificExitCode);
}

// --- Settings ---------------------------------------------------------------------

TEST_F(TServiceTest, DefaultsAndPropertyRules) {
  // 0x10, 2 and 1 are the installation values of stWin32, stAuto and esNormal. Accepted controls
  // drop from 7 to 4 once stop and pause are disallowed, so 4 stays accepted either way.
  TService& m = *module_;
  EXPECT_TRUE(m.AllowStop());
  EXPECT_TRUE(m.AllowPause());
  EXPECT_EQ(stWin32, m.ServiceType());
  EXPECT_EQ(stAuto, m.StartType());
  EXPECT_EQ(esNormal, m.ErrorSeverity());
  EXPECT_EQ(5000, m.WaitHint());
  EXPECT_EQ(0u, m.TagID());
  EXPECT_FALSE(m.Interactive());
  EXPECT_EQ(csStopped, m.Status());
  EXPECT_EQ(0x10u, m.GetServiceType());
  EXPECT_EQ(2u, m.GetStartType());
  EXPECT_EQ(1u, m.GetErrorControl());
  EXPECT_EQ(7u, m.GetControlsAccepted());

  // An empty display name falls back to the service name.
  m.SetDisplayName(u"");
  EXPECT_EQ(u"zididida", m.DisplayName());

  // Turning on Interactive clears the start name and the password and adds 0x100 to the service
  // type, giving 0x110. An empty password leaves Interactive on, while a nonempty start name turns
  // it off.
  m.SetServiceStartName(u"bob");
  m.SetPassword(u"secret");
  m.SetInteractive(true);
  EXPECT_EQ(u"", m.ServiceStartName());
  EXPECT_EQ(u"", m.Password());
  EXPECT_EQ(0x110u, m.GetServiceType());
  m.SetPassword(u"");
  EXPECT_TRUE(m.Interactive()) << "an empty password changes nothing";
  m.SetServiceStartName(u"bob");
  EXPECT_FALSE(m.Interactive());

  m.SetAllowStop(false);
  m.SetAllowPause(false);
  EXPECT_EQ(4u, m.GetControlsAccepted());
  // Setting OnStop turns AllowStop back on, and setting OnContinue does the same for AllowPause.
  m.SetOnStop([](TService*, bool&) {});
  EXPECT_TRUE(m.AllowStop());
  m.SetAllowPause(false);
  m.SetOnContinue([](TService*, bool&) {});
  EXPECT_TRUE(m.AllowPause());
}

// Among these cases only stDevice keeps stBoot as 0 and stSystem as 1. With stWin32 or
// stFileSystem, those start types become 2.
TEST_F(TServiceTest, MappingsForInstallation) {
  const struct {
    TServiceType type;
    TStartType start;
    uint32_t serviceType;
    uint32_t startType;
  } cases[] = {
      {stWin32, stBoot, 0x10, 2},      {stWin32, stSystem, 0x10, 2}, {stWin32, stManual, 0x10, 3},
      {stWin32, stDisabled, 0x10, 4},  {stDevice, stBoot, 0x01, 0},  {stDevice, stSystem, 0x01, 1},
      {stFileSystem, stBoot, 0x02, 2},
  };
  for (const auto& c : cases) {
    module_->SetServiceType(c.type);
    module_->SetStartType(c.start);
    EXPECT_EQ(c.serviceType, module_->GetServiceType()) << c.type << "/" << c.start;
    EXPECT_EQ(c.startType, module_->GetStartType()) << c.type << "/" << c.start;
  }
  module_->SetServiceType(stWin32);
  TTestService* second = nullptr;
  // A second module in the same application turns the first module's type from 0x10 into 0x20.
  app_.CreateModule(second);
  EXPECT_EQ(0x20u, module_->GetServiceType()) << "two modules share the process";
}

}  // namespace
}  // namespace hopgate
