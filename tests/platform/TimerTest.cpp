/*
 * Tests a timer that runs on message queues driven by a hand-moved clock, so each test advances
 * time by exact milliseconds and counts handler calls. The fixture pumps every due message after
 * each clock step. The tests expect no platform timer while the timer has no handler, and none
 * after its destruction. A change restarts a full interval unless it sets the value already held.
 * A refused platform timer raises EOutOfResources but keeps the new value. A handler's exception
 * or self-disabling leaves the timer usable.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fakes/ManualClock.hpp"
#include "platform/Timer.hpp"

namespace hopgate {
namespace {

class TTimerTest : public ::testing::Test {
 protected:
  // Dispatches every message that is due now; returns how many there were.
  int Pump() {
    int count = 0;
    TMsg msg;
    // PM_REMOVE takes each message off the queue, so the loop ends once nothing more is due at the
    // clock's current time.
    while (queues_.PeekMessage(msg, 0, 0, PM_REMOVE)) {
      queues_.DispatchMessage(msg);
      ++count;
    }
    return count;
  }

  ManualClock clock_;
  // Built from clock_, so clock_ must be declared above it: members are initialised in declaration
  // order.
  TMessageQueues queues_{clock_};
  int fired_ = 0;
  TObject* sender_ = nullptr;
  // Records both how often the handler ran and which object it was given, so tests can check the
  // timer passes itself as sender.
  TNotifyEvent count_ = [this](TObject* sender) {
    ++fired_;
    sender_ = sender;
  };
};

TEST_F(TTimerTest, DefaultsRunOnlyOnceOnTimerIsAssigned) {
  TTimer timer(queues_);
  EXPECT_TRUE(timer.Enabled());
  EXPECT_EQ(1000u, timer.Interval());
  EXPECT_EQ(0u, queues_.TimerCount()) << "no handler, no platform timer";

  // The interval counts from this assignment: after 999 ms nothing is due, at 1000 ms it fires
  // once, and another 1000 ms gives the second firing.
  timer.SetOnTimer(count_);
  clock_.Advance(999);
  Pump();
  EXPECT_EQ(0, fired_);
  clock_.Advance(1);
  Pump();
  EXPECT_EQ(1, fired_);
  EXPECT_EQ(&timer, sender_);
  clock_.Advance(1000);
  Pump();
  EXPECT_EQ(2, fired_) << "periodic";
}

TEST_F(TTimerTest, ChangesRearmForAFullInterval) {
  // Each case: after 600 ms of a 1000 ms timer, one change; then how long
  // until the next expiry (0: none within 5 s).
  const struct {
    const char* what;
    std::function<void(TTimer&)> change;
    int64_t nextAfter;
  } cases[] = {
      {"new interval", [](TTimer& t) { t.SetInterval(2000); }, 2000},
      {"same interval keeps the count", [](TTimer& t) { t.SetInterval(1000); }, 400},
      {"enabled again keeps the count", [](TTimer& t) { t.SetEnabled(true); }, 400},
      {"disabled", [](TTimer& t) { t.SetEnabled(false); }, 0},
      {"disabled and enabled", [](TTimer& t) { t.SetEnabled(false), t.SetEnabled(true); }, 1000},
      {"interval 0", [](TTimer& t) { t.SetInterval(0); }, 0},
      {"handler assigned again", [this](TTimer& t) { t.SetOnTimer(count_); }, 1000},
      {"handler removed", [](TTimer& t) { t.SetOnTimer(nullptr); }, 0},
  };
  // Each case builds a fresh timer, so 600 ms have already passed at the change: a restart shows
  // as a full interval (2000 or 1000), a kept count as the remaining 400.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TTimer timer(queues_);
    timer.SetOnTimer(count_);
    fired_ = 0;
    clock_.Advance(600);
    Pump();
    c.change(timer);
    int64_t waited = 0;
    // Stepping 1 ms at a time makes `waited` the exact delay to the first firing; the 5000 ms cap
    // ends cases that never fire.
    while (fired_ == 0 && waited < 5000) {
      clock_.Advance(1);
      ++waited;
      Pump();
    }
    EXPECT_EQ(c.nextAfter, fired_ == 0 ? 0 : waited);
  }
  // Each loop pass destroys its timer, so all eight must have released their platform timers.
  EXPECT_EQ(0u, queues_.TimerCount()) << "destroyed timers leave no platform timer";
}

TEST_F(TTimerTest, RefusedTimerRaisesAndKeepsTheNewValue) {
  // The second argument lets this queue set hand out no timers, so every request for one is
  // refused.
  TMessageQueues full(clock_, 0);
  TTimer timer(full);
  try {
    timer.SetOnTimer(count_);
    FAIL() << "no exception";
  } catch (const EOutOfResources& e) {
    EXPECT_EQ(u"Not enough timers available", e.Message());
  }
  EXPECT_TRUE(static_cast<bool>(timer.OnTimer()));
  timer.SetEnabled(false);  // nothing to set: no exception
  // Enabling needs a platform timer again, so it raises once more; disabling above had none to
  // drop.
  EXPECT_THROW(timer.SetEnabled(true), EOutOfResources);
}

TEST_F(TTimerTest, TimerChangedFromAnotherThreadRaises) {
  TTimer timer(queues_);
  bool raised = false;
  // Assigning a handler from a thread other than the timer's raises; the flag is read only after
  // join.
  std::thread other([&] {
    try {
      timer.SetOnTimer(count_);
    } catch (const EOutOfResources&) {
      raised = true;
    }
  });
  other.join();
  EXPECT_TRUE(raised);
}

TEST_F(TTimerTest, HandlerExceptionLeavesDispatchAndTheTimerGoesOn) {
  TTimer timer(queues_);
  timer.SetOnTimer([this](TObject*) {
    ++fired_;
    throw EAbort();
  });
  clock_.Advance(1000);
  TMsg msg;
  // Dispatched by hand so the handler's exception leaves DispatchMessage; the second expiry proves
  // the timer stayed armed.
  ASSERT_TRUE(queues_.GetMessage(msg));
  EXPECT_THROW(queues_.DispatchMessage(msg), EAbort);
  clock_.Advance(1000);
  ASSERT_TRUE(queues_.GetMessage(msg));
  EXPECT_THROW(queues_.DispatchMessage(msg), EAbort);
  EXPECT_EQ(2, fired_);
}

TEST_F(TTimerTest, HandlerCanDisableItsOwnTimer) {
  TTimer timer(queues_);
  timer.SetInterval(30000);
  timer.SetOnTimer([&](TObject*) {
    ++fired_;
    timer.SetEnabled(false);
  });
  clock_.Advance(30000);
  Pump();
  // The handler disabled the timer during its own dispatch, so 60 s more bring nothing; enabling
  // again starts a new 30 s interval.
  clock_.Advance(60000);
  Pump();
  EXPECT_EQ(1, fired_);
  timer.SetEnabled(true);
  clock_.Advance(30000);
  Pump();
  EXPECT_EQ(2, fired_);
}

}  // namespace
}  // namespace hopgate
