#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>

#include "tcp/IdAcceptorPool.hpp"

namespace hopgate {
namespace {

TEST(TIdAcceptorPoolRuleTest, AddsOnlyWhileNoneIsIdleAndTooFewAreAtWork) {
  const struct {
    TIdAcceptorCounts counts;
    int target;
    bool add;
  } cases[] = {
      // {acceptors, idle, waiting}
      {{1, 1, 0}, 2, false},  // one still accepts
      {{1, 0, 0}, 2, true},   // the only one serves: a second keeps two at work
      {{2, 0, 0}, 2, false},  // two at work on two processors: a burst adds none
      {{2, 0, 1}, 2, true},   // one of them waits for its client: it is not at work
      {{3, 0, 3}, 2, true},   // all wait (slow clients): each gets a replacement
      {{5, 0, 3}, 2, false},  // two at work besides the three waiting
      {{4, 1, 3}, 1, false},  // an idle one is enough
      {{1, 0, 0}, 1, false},  // one processor, one at work
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "acceptors " << c.counts.Acceptors << ", idle " << c.counts.Idle << ", waiting "
                 << c.counts.Waiting << ", target " << c.target);
    EXPECT_EQ(c.add, TIdAcceptorPool::ShouldAddAcceptor(c.counts, c.target));
  }
}

TEST(TIdAcceptorPoolRuleTest, RetiresWhenEnoughOthersAreIdle) {
  constexpr int kSpare = TIdAcceptorPool::kSpareAcceptors;
  const struct {
    int idle;  // itself included
    bool justStarted;
    bool retire;
  } cases[] = {
      {1, false, false},         {kSpare, false, false}, {kSpare + 1, false, false},
      {kSpare + 2, false, true}, {1, true, false},       {2, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "idle " << c.idle << (c.justStarted ? ", just started" : ""));
    TIdAcceptorCounts counts;
    counts.Acceptors = c.idle + 1;
    counts.Idle = c.idle;
    EXPECT_EQ(c.retire, TIdAcceptorPool::ShouldRetire(counts, c.justStarted));
  }
}

TEST(TIdAcceptorPoolRuleTest, StuckOnlyWithNoneIdleAndNothingEnded) {
  TIdAcceptorCounts busy{3, 0, 0};
  TIdAcceptorCounts idle{3, 1, 0};
  EXPECT_TRUE(TIdAcceptorPool::IsStuck(busy, 7, 7));
  EXPECT_FALSE(TIdAcceptorPool::IsStuck(busy, 8, 7));
  EXPECT_FALSE(TIdAcceptorPool::IsStuck(idle, 7, 7));
}

// Records what the pool asks of its host; the acceptors are played by the
// test, one step at a time, without threads.
class TRecordingHost : public IIdAcceptorHost {
 public:
  std::exception_ptr StartAcceptor(TIdAcceptorPool&) override {
    ++starts;
    if (refuse) {
      return std::make_exception_ptr(std::runtime_error("no thread"));
    }
    return nullptr;
  }
  void PoolBusy(TIdAcceptorPool&) override { ++busy; }

  int starts = 0;
  int busy = 0;
  bool refuse = false;
};

TEST(TIdAcceptorPoolTest, AnAcceptorsLifeMovesTheCountsByTheRule) {
  TRecordingHost host;
  TIdAcceptorPool pool(host, 0, 2);
  EXPECT_EQ(nullptr, pool.AddAcceptor());
  EXPECT_EQ(1, host.starts);
  // A second start waits for the first to count: one starts at a time.
  EXPECT_EQ(nullptr, pool.AddAcceptor());
  EXPECT_EQ(1, host.starts);
  ASSERT_TRUE(pool.AcceptorStarted());
  EXPECT_EQ(1, pool.Counts().Idle);

  // The only idle one takes a connection: another starts, and the watch is
  // told.
  pool.ConnectionTaken();
  EXPECT_EQ(2, host.starts);
  EXPECT_EQ(1, host.busy);
  EXPECT_EQ(2, pool.Counts().Acceptors);
  ASSERT_TRUE(pool.AcceptorStarted());
  // It takes one too: two are at work on two processors, none starts.
  pool.ConnectionTaken();
  EXPECT_EQ(2, host.starts);
  // One waits for its client: another starts to keep two at work.
  pool.WaitBegins();
  EXPECT_EQ(3, host.starts);
  EXPECT_EQ(1, pool.Counts().Waiting);
  pool.WaitEnds();
  // The third came too late, both others being back: it ends at once.
  EXPECT_FALSE(pool.ConnectionEnded());
  EXPECT_FALSE(pool.ConnectionEnded());
  EXPECT_FALSE(pool.AcceptorStarted());
  pool.AcceptorEnded(false);
  EXPECT_EQ(2, pool.Counts().Acceptors);
  EXPECT_EQ(2, pool.Counts().Idle);
  EXPECT_EQ(2u, pool.Served());

  // Once stopping, none starts; the wait ends with the last acceptor.
  pool.Stop();
  pool.ConnectionTaken();
  pool.ConnectionTaken();
  EXPECT_EQ(3, host.starts);
  pool.AcceptorEnded(false);
  pool.AcceptorEnded(false);
  pool.WaitForAcceptors();
  EXPECT_EQ(0, pool.Counts().Acceptors);
}

TEST(TIdAcceptorPoolTest, AcceptorsBackTogetherLeaveTheSpareOnesIdle) {
  TRecordingHost host;
  constexpr int kSpare = TIdAcceptorPool::kSpareAcceptors;
  TIdAcceptorPool pool(host, 0, 1);  // the test starts them all itself
  constexpr int kAcceptors = kSpare + 6;
  for (int i = 0; i < kAcceptors; ++i) {
    ASSERT_EQ(nullptr, pool.AddAcceptor());
    ASSERT_TRUE(pool.AcceptorStarted());
    pool.ConnectionTaken();
  }
  int retired = 0;
  for (int i = 0; i < kAcceptors; ++i) {
    if (pool.ConnectionEnded()) {
      ++retired;
      pool.AcceptorEnded(false);
    }
  }
  EXPECT_EQ(kAcceptors - kSpare - 1, retired);
  EXPECT_EQ(kSpare + 1, pool.Counts().Idle);
  EXPECT_EQ(kSpare + 1, pool.Counts().Acceptors);
}

TEST(TIdAcceptorPoolTest, TheWatchAddsOneWhenNothingEndsAndAFailedStartIsTakenBack) {
  TRecordingHost host;
  TIdAcceptorPool pool(host, 0, 1);
  ASSERT_EQ(nullptr, pool.AddAcceptor());
  ASSERT_TRUE(pool.AcceptorStarted());
  pool.ConnectionTaken();  // one processor, one at work: none starts
  EXPECT_EQ(1, host.starts);
  EXPECT_TRUE(pool.Look());  // busy; nothing ended since the (first) look
  EXPECT_EQ(2, host.starts);
  ASSERT_TRUE(pool.AcceptorStarted());
  EXPECT_FALSE(pool.Look());  // an idle one again: the watch may sleep

  host.refuse = true;
  pool.ConnectionTaken();
  EXPECT_NE(nullptr, pool.AddAcceptor());
  EXPECT_EQ(2, pool.Counts().Acceptors);
  host.refuse = false;
  EXPECT_TRUE(pool.Look());
  EXPECT_EQ(3, pool.Counts().Acceptors);
}

}  // namespace
}  // namespace hopgate
