/*
 * Checks TMessageQueues, which keeps one message queue per thread and carries posted messages,
 * quit requests, windows made by AllocateHWnd and their timers. A ManualClock drives it, so a
 * timer expires only when a test advances the clock. A thread's queue ends with the thread, and
 * posting to a thread or window without a live queue fails. Messages come out in a fixed order:
 * posted messages first, then expired timers, then a pending quit. GetMessage blocks until one of
 * these is ready and wakes for posts from other threads and for clock advances.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fakes/ManualClock.hpp"
#include "fakes/Signal.hpp"
#include "platform/MessageQueue.hpp"

namespace hopgate {
namespace {

class TMessageQueuesTest : public ::testing::Test {
 protected:
  ManualClock clock_;
  // Declared after clock_, so the clock exists before the queues that hold it are built.
  TMessageQueues queues_{clock_};
};

TEST_F(TMessageQueuesTest, PostedMessagesComeInOrderAndQuitComesAfterThem) {
  const TThreadID self = GetCurrentThreadId();
  TMsg msg;
  EXPECT_FALSE(queues_.PeekMessage(msg, 0, 0, PM_REMOVE));  // makes the queue
  // The quit is asked for before both posts yet arrives after them; GetMessage returns false for
  // it, with the exit code in wParam.
  queues_.PostQuitMessage(3);
  ASSERT_TRUE(queues_.PostThreadMessage(self, WM_USER + 1, 10, 0).Ok());
  ASSERT_TRUE(queues_.PostThreadMessage(self, WM_USER + 2, 20, -1).Ok());

  ASSERT_TRUE(queues_.GetMessage(msg));
  EXPECT_EQ(WM_USER + 1, msg.message);
  EXPECT_EQ(10u, msg.wParam);
  // Thread messages belong to no window, so hwnd is 0.
  EXPECT_EQ(0u, msg.hwnd);
  ASSERT_TRUE(queues_.GetMessage(msg));
  EXPECT_EQ(WM_USER + 2, msg.message);
  EXPECT_EQ(-1, msg.lParam);
  EXPECT_FALSE(queues_.GetMessage(msg));
  EXPECT_EQ(WM_QUIT, msg.message);
  EXPECT_EQ(3u, msg.wParam);
  EXPECT_FALSE(queues_.PeekMessage(msg, 0, 0, PM_REMOVE)) << "a quit is taken once";
}

TEST_F(TMessageQueuesTest, PeekFiltersAndLeavesWhatItDoesNotRemove) {
  const TThreadID self = GetCurrentThreadId();
  TMsg msg;
  // This peek only makes the queue; nothing is waiting yet.
  queues_.PeekMessage(msg, WM_USER, WM_USER, PM_NOREMOVE);
  queues_.PostThreadMessage(self, WM_USER + 5, 1, 0);
  queues_.PostThreadMessage(self, WM_USER + 1, 2, 0);

  // Neither posted message is WM_USER, so nothing is taken. The next peek finds WM_USER + 1 even
  // though WM_USER + 5 was posted before it.
  EXPECT_FALSE(queues_.PeekMessage(msg, WM_USER, WM_USER, PM_REMOVE));
  ASSERT_TRUE(queues_.PeekMessage(msg, WM_USER + 1, WM_USER + 1, PM_NOREMOVE));
  EXPECT_EQ(2u, msg.wParam);
  ASSERT_TRUE(queues_.PeekMessage(msg, WM_USER + 1, WM_USER + 1, PM_REMOVE));
  EXPECT_EQ(2u, msg.wParam);
  // A 0..0 range filters nothing, so the WM_USER + 5 left behind comes now.
  ASSERT_TRUE(queues_.PeekMessage(msg, 0, 0, PM_REMOVE));
  EXPECT_EQ(1u, msg.wParam);
  EXPECT_FALSE(queues_.PeekMessage(msg, 0, 0, PM_REMOVE));
}

TEST_F(TMessageQueuesTest, PostsFailForThreadsWithoutAQueue) {
  EXPECT_EQ(ERROR_INVALID_THREAD_ID, queues_.PostThreadMessage(12345678, WM_USER, 0, 0).error);

  TThreadID ended = 0;
  // The worker makes a queue and ends, so its id is then refused just like an id that never had
  // one.
  std::thread worker([&] {
    TMsg msg;
    queues_.PeekMessage(msg, 0, 0, PM_NOREMOVE);
    ended = GetCurrentThreadId();
  });
  worker.join();
  EXPECT_FALSE(queues_.HasQueue(ended)) << "a thread's queue ends with the thread";
  EXPECT_EQ(ERROR_INVALID_THREAD_ID, queues_.PostThreadMessage(ended, WM_USER, 0, 0).error);
  // 999 was never returned by AllocateHWnd.
  EXPECT_EQ(ERROR_INVALID_WINDOW_HANDLE, queues_.PostMessage(999, WM_USER, 0, 0).error);
}

TEST_F(TMessageQueuesTest, FullQueueRefusesPosts) {
  const TThreadID self = GetCurrentThreadId();
  TMsg msg;
  queues_.PeekMessage(msg, 0, 0, PM_NOREMOVE);
  for (size_t i = 0; i < TMessageQueues::kMaxPostedMessages; ++i) {
    ASSERT_TRUE(queues_.PostThreadMessage(self, WM_USER, i, 0).Ok());
  }
  // One post past kMaxPostedMessages is refused; taking the oldest message, wParam 0, frees a
  // place for the next post.
  EXPECT_EQ(ERROR_NOT_ENOUGH_QUOTA, queues_.PostThreadMessage(self, WM_USER, 0, 0).error);
  ASSERT_TRUE(queues_.GetMessage(msg));
  EXPECT_EQ(0u, msg.wParam);
  EXPECT_TRUE(queues_.PostThreadMessage(self, WM_USER, 0, 0).Ok());
}

TEST_F(TMessageQueuesTest, BlockedReaderWakesForAPostFromAnotherThread) {
  TThreadID reader = 0;
  TestSignal ready;
  std::vector<WPARAM> received;
  // The worker makes its queue before signalling, so the posts below cannot meet
  // ERROR_INVALID_THREAD_ID.
  std::thread worker([&] {
    TMsg msg;
    queues_.PeekMessage(msg, 0, 0, PM_NOREMOVE);
    reader = GetCurrentThreadId();
    ready.Set();
    while (queues_.GetMessage(msg)) {
      received.push_back(msg.wParam);
    }
  });
  ASSERT_TRUE(ready.Wait());
  ASSERT_TRUE(queues_.PostThreadMessage(reader, WM_USER, 7, 0).Ok());
  ASSERT_TRUE(queues_.PostThreadMessage(reader, WM_USER, 8, 0).Ok());
  // A WM_QUIT posted to the thread ends the GetMessage loop, so only 7 and 8 are received.
  ASSERT_TRUE(queues_.PostThreadMessage(reader, WM_QUIT, 0, 0).Ok());
  worker.join();
  EXPECT_EQ((std::vector<WPARAM>{7, 8}), received);
}

TEST_F(TMessageQueuesTest, WaitMessageReturnsAtOnceForAMessageAlreadyWaiting) {
  TMsg msg;
  queues_.PeekMessage(msg, 0, 0, PM_NOREMOVE);
  queues_.PostThreadMessage(GetCurrentThreadId(), WM_USER, 1, 0);
  queues_.WaitMessage();  // would block for ever if it waited for a new post
  EXPECT_TRUE(queues_.PeekMessage(msg, 0, 0, PM_REMOVE)) << "WaitMessage removes nothing";
}

TEST_F(TMessageQueuesTest, TimerExpiresOnItsWindowAfterItsIntervalAndRepeats) {
  std::vector<TMsg> handled;
  const HWND window = queues_.AllocateHWnd([&](TMsg& msg) { handled.push_back(msg); });
  ASSERT_TRUE(queues_.SetTimer(window, 7, 1000).Ok());
  TMsg msg;

  // Set at 0 with 1000 ms, the timer is not due at 999 and is due at exactly 1000.
  clock_.Advance(999);
  EXPECT_FALSE(queues_.PeekMessage(msg, 0, 0, PM_REMOVE));
  clock_.Advance(1);
  ASSERT_TRUE(queues_.PeekMessage(msg, 0, 0, PM_NOREMOVE));
  ASSERT_TRUE(queues_.PeekMessage(msg, 0, 0, PM_REMOVE)) << "a peek without removal keeps it";
  EXPECT_EQ(WM_TIMER, msg.message);
  EXPECT_EQ(window, msg.hwnd);
  EXPECT_EQ(7u, msg.wParam);
  // Dispatch calls the callback of the window named in msg.hwnd.
  queues_.DispatchMessage(msg);
  ASSERT_EQ(1u, handled.size());
  EXPECT_EQ(WM_TIMER, handled[0].message);
  EXPECT_FALSE(queues_.PeekMessage(msg, 0, 0, PM_REMOVE)) << "one message per expiry";

  // Several missed intervals give one message, and the next comes a full
  // interval after it was taken.
  clock_.Advance(3500);
  // The timer was due at 2000, 3000 and 4000, but only one message waits at 4500.
  ASSERT_TRUE(queues_.PeekMessage(msg, 0, 0, PM_REMOVE));
  EXPECT_FALSE(queues_.PeekMessage(msg, 0, 0, PM_REMOVE));
  // Taken at 4500, the next expiry is at 5500: nothing at 5499, a message at 5500.
  clock_.Advance(999);
  EXPECT_FALSE(queues_.PeekMessage(msg, 0, 0, PM_REMOVE));
  clock_.Advance(1);
  EXPECT_TRUE(queues_.PeekMessage(msg, 0, 0, PM_REMOVE));

  ASSERT_TRUE(queues_.KillTimer(window, 7).Ok());
  clock_.Advance(5000);
  EXPECT_FALSE(queues_.PeekMessage(msg, 0, 0, PM_REMOVE));
  // The killed timer no longer counts toward the total.
  EXPECT_EQ(0u, queues_.TimerCount());
}

TEST_F(TMessageQueuesTest, PostedMessagesGoBeforeExpiredTimers) {
  const HWND window = queues_.AllocateHWnd([](TMsg&) {});
  queues_.SetTimer(window, 1, 100);
  clock_.Advance(100);
  // The timer expired before this post, yet the posted message is delivered first.
  queues_.PostMessage(window, WM_USER, 0, 0);
  TMsg msg;
  ASSERT_TRUE(queues_.GetMessage(msg));
  EXPECT_EQ(WM_USER, msg.message);
  ASSERT_TRUE(queues_.GetMessage(msg));
  EXPECT_EQ(WM_TIMER, msg.message);
}

TEST_F(TMessageQueuesTest, BlockedReaderWakesWhenTheClockReachesItsTimer) {
  TestSignal armed;
  std::atomic<int> ticks{0};
  std::thread worker([&] {
    const HWND window = queues_.AllocateHWnd([&](TMsg&) { ++ticks; });
    // The 30000 ms timer belongs to the worker, whose GetMessage blocks until the main thread
    // moves the clock.
    queues_.SetTimer(window, 1, 30000);
    armed.Set();
    TMsg msg;
    ASSERT_TRUE(queues_.GetMessage(msg));
    queues_.DispatchMessage(msg);
    queues_.DeallocateHWnd(window);
  });
  ASSERT_TRUE(armed.Wait());
  clock_.Advance(29999);
  // Only the step that reaches 30000 makes the timer due; ticks ends at exactly 1.
  clock_.Advance(1);
  worker.join();
  EXPECT_EQ(1, ticks.load());
}

TEST_F(TMessageQueuesTest, TimerOperationsFailOnWindowsTheCallerDoesNotOwn) {
  const HWND own = queues_.AllocateHWnd([](TMsg&) {});
  HWND foreign = 0;
  // This window's thread has ended, so its handle is invalid rather than owned by someone else.
  std::thread other([&] { foreign = queues_.AllocateHWnd([](TMsg&) {}); });
  other.join();
  // The other thread has ended, and its window with it.
  HWND alive = 0;
  TestSignal allocated;
  TestSignal release;
  std::thread owner([&] {
    alive = queues_.AllocateHWnd([](TMsg&) {});
    allocated.Set();
    // The owner keeps its window alive until released, so calls from this thread meet a live
    // window it does not own.
    release.Wait();
    queues_.DeallocateHWnd(alive);
  });
  ASSERT_TRUE(allocated.Wait());
  const struct {
    const char* what;
    HWND window;
    int32_t error;
  } cases[] = {
      {"window of an ended thread", foreign, ERROR_INVALID_WINDOW_HANDLE},
      {"no window", 0, ERROR_INVALID_WINDOW_HANDLE},
      {"window of a live thread", alive, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error, queues_.SetTimer(c.window, 1, 100).error) << c.what;
    EXPECT_EQ(c.error, queues_.KillTimer(c.window, 1).error) << c.what;
  }
  // Deallocating another thread's window is refused as well.
  EXPECT_EQ(ERROR_ACCESS_DENIED, queues_.DeallocateHWnd(alive).error);
  release.Set();
  owner.join();
  // The window is this thread's own, but it has no timer 1.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, queues_.KillTimer(own, 1).error);
  EXPECT_TRUE(queues_.DeallocateHWnd(own).Ok());
}

TEST(TMessageQueuesLimitTest, TimersBeyondTheLimitAreRefusedAndFreedWithTheirWindow) {
  ManualClock clock;
  // The second argument caps the timers at 2.
  TMessageQueues queues(clock, 2);
  const HWND window = queues.AllocateHWnd([](TMsg&) {});
  ASSERT_TRUE(queues.SetTimer(window, 1, 100).Ok());
  ASSERT_TRUE(queues.SetTimer(window, 2, 100).Ok());
  // Setting an existing id again only changes its interval.
  EXPECT_TRUE(queues.SetTimer(window, 2, 200).Ok()) << "restarting a timer takes no new one";
  EXPECT_EQ(ERROR_NO_SYSTEM_RESOURCES, queues.SetTimer(window, 3, 100).error);
  // Deallocating the window frees both of its timers, leaving room for a timer on the next window.
  ASSERT_TRUE(queues.DeallocateHWnd(window).Ok());
  EXPECT_EQ(0u, queues.TimerCount());

  const HWND next = queues.AllocateHWnd([](TMsg&) {});
  // A stale handle to the old window therefore cannot reach the new one.
  EXPECT_NE(window, next) << "handles are not reused";
  EXPECT_TRUE(queues.SetTimer(next, 3, 100).Ok());
  queues.DeallocateHWnd(next);
}

TEST_F(TMessageQueuesTest, MessagesForADestroyedWindowAreDropped) {
  int calls = 0;
  const HWND window = queues_.AllocateHWnd([&](TMsg&) { ++calls; });
  ASSERT_TRUE(queues_.PostMessage(window, WM_USER, 0, 0).Ok());
  ASSERT_TRUE(queues_.DeallocateHWnd(window).Ok());
  TMsg msg;
  // The message posted before deallocation is still returned, but dispatching it finds no window
  // and calls nothing.
  ASSERT_TRUE(queues_.GetMessage(msg));
  queues_.DispatchMessage(msg);
  EXPECT_EQ(0, calls);
}

TEST_F(TMessageQueuesTest, ZeroIntervalRunsAtTheMinimum) {
  const HWND window = queues_.AllocateHWnd([](TMsg&) {});
  // An interval of 0 is accepted rather than refused.
  ASSERT_TRUE(queues_.SetTimer(window, 1, 0).Ok());
  TMsg msg;
  clock_.Advance(USER_TIMER_MINIMUM);
  EXPECT_TRUE(queues_.PeekMessage(msg, 0, 0, PM_REMOVE)) << "0 ms runs at the minimum";
  queues_.DeallocateHWnd(window);
}

}  // namespace
}  // namespace hopgate
