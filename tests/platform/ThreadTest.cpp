/*
 * Exercises TThread through a subclass whose Execute runs a supplied function and records how many
 * times it ran and on which OS thread. The tests cover starting with Resume, waiting, Terminate,
 * objects that free themselves, objects hosted on the calling thread and run with
 * RunOnCallingThread, and the process-wide pool of parked OS threads that later objects reuse.
 * Pool tests share that global state, so each one resets the limit and releases parked threads
 * first. Whether an OS thread still exists is read from /proc/self/task/<tid>.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "fakes/Signal.hpp"
#include "platform/Thread.hpp"

namespace hopgate {
namespace {

// Upper bound for waits on futures, so a thread that never signals fails the assertion instead of
// hanging the test run.
constexpr auto kBound = std::chrono::seconds(30);

// A thread whose work is a function; it records on which OS thread it ran.
class TFunctionThread : public TThread {
 public:
  explicit TFunctionThread(std::function<void(TFunctionThread&)> work,
                           size_t stackSize = kDefaultStackSize, TThreadHost host = thOwnThread)
      : TThread(stackSize, host), work_(std::move(work)) {}
  // FinishBeforeDestruction comes first so that a still-running Execute is done before work_, the
  // counters and onDestroy_ are destroyed by this destructor.
  ~TFunctionThread() override {
    FinishBeforeDestruction();
    // Runs on whichever thread deletes the object; tests with FreeOnTerminate use it to learn that
    // thread and to see that deletion happened.
    if (onDestroy_) {
      onDestroy_();
    }
  }

  // Atomic because the worker writes these and the test thread reads them.
  std::atomic<int> runs{0};
  std::atomic<int32_t> ranOnTid{0};
  std::function<void()> onDestroy_;

 protected:
  void Execute() override {
    // Recorded before the work runs, so the tid is known even when the work blocks.
    ranOnTid = gettid();
    ++runs;
    if (work_) {
      work_(*this);
    }
  }

 private:
  std::function<void(TFunctionThread&)> work_;
};

// A new object exists but stays suspended until Resume; once it ends it reports Finished, no
// longer Suspended, and a tid other than the test's.
TEST(TThreadTest, RunsOnlyAfterResumeAndCanBeWaitedFor) {
  std::promise<void> entered;
  TFunctionThread thread([&](TFunctionThread&) { entered.set_value(); });
  ASSERT_EQ(0, thread.CreateError());
  EXPECT_TRUE(thread.Suspended());
  EXPECT_FALSE(thread.Finished());
  EXPECT_EQ(0, thread.runs.load());

  thread.Resume();
  ASSERT_EQ(std::future_status::ready, entered.get_future().wait_for(kBound));
  EXPECT_TRUE(thread.WaitFor());
  EXPECT_TRUE(thread.Finished());
  EXPECT_FALSE(thread.Suspended());
  EXPECT_EQ(1, thread.runs.load());
  EXPECT_NE(gettid(), thread.ranOnTid.load());
}

TEST(TThreadTest, DestroyingAThreadThatNeverStartedRunsNothing) {
  std::atomic<int> runs{0};
  {
    // Never resumed: leaving the scope destroys it without Execute running.
    TFunctionThread thread([&](TFunctionThread&) { ++runs; });
    ASSERT_EQ(0, thread.CreateError());
  }
  {
    // Terminated before it was started: resuming it still runs nothing.
    TFunctionThread thread([&](TFunctionThread&) { ++runs; });
    // Terminate before Resume means the later start must skip Execute, yet WaitFor still returns
    // true.
    thread.Terminate();
    thread.Resume();
    EXPECT_TRUE(thread.WaitFor());
  }
  EXPECT_EQ(0, runs.load());
}

TEST(TThreadTest, DestroyingARunningThreadWaitsForItsEnd) {
  std::promise<void> entered;
  std::atomic<bool> executeReturned{false};
  {
    TFunctionThread thread([&](TFunctionThread& self) {
      entered.set_value();
      // This loop ends only once Terminated() is true, so destruction at the end of the scope must
      // both terminate the object and wait for Execute to return.
      while (!self.Terminated()) {
        self.WaitForTerminate(60000);
      }
      executeReturned = true;
    });
    thread.Resume();
    ASSERT_EQ(std::future_status::ready, entered.get_future().wait_for(kBound));
  }
  EXPECT_TRUE(executeReturned.load());
}

TEST(TThreadTest, FreeOnTerminateDeletesTheObjectOnItsOwnThread) {
  std::promise<int32_t> destroyedOn;
  // Allocated with new because, with FreeOnTerminate set, the object deletes itself when it ends.
  auto* thread = new TFunctionThread([](TFunctionThread&) {});
  thread->onDestroy_ = [&] { destroyedOn.set_value(gettid()); };
  thread->SetFreeOnTerminate(true);
  // Waiting for a thread that frees itself would touch a freed object.
  EXPECT_FALSE(thread->WaitFor());
  thread->Resume();
  auto future = destroyedOn.get_future();
  ASSERT_EQ(std::future_status::ready, future.wait_for(kBound));
  // The deletion happens on the worker's OS thread, not on the test's.
  EXPECT_NE(gettid(), future.get());
}

// The inner object is hosted with thCallingThread, so it has no OS thread of its own and its
// Execute runs inside the outer one's. IsCurrentThread answers for the inner object during that
// run and for the outer one again afterwards.
TEST(TThreadTest, AnObjectOfTheCallingThreadRunsInsideAnotherAndFreesItself) {
  // An outer object on an OS thread of its own runs an inner one on that same
  // thread, as an acceptor runs a connection's thread object.
  std::promise<void> done;
  std::atomic<int32_t> innerDestroyedOn{0};
  std::atomic<bool> innerSawItself{false};
  std::atomic<bool> outerCurrentDuringInner{true};
  std::atomic<bool> outerCurrentAfter{false};
  std::atomic<bool> suspendedBeforeRun{false};
  std::atomic<int> runsBeforeRun{-1};
  TFunctionThread outer([&](TFunctionThread& self) {
    auto* inner = new TFunctionThread(
        [&](TFunctionThread& innerSelf) {
          innerSawItself = innerSelf.IsCurrentThread();
          outerCurrentDuringInner = self.IsCurrentThread();
        },
        TThread::kDefaultStackSize, thCallingThread);
    inner->onDestroy_ = [&] { innerDestroyedOn = gettid(); };
    inner->SetFreeOnTerminate(true);
    inner->Resume();  // the gate stays shut: nothing runs yet
    // Resume clears the suspended state even though nothing has run yet.
    suspendedBeforeRun = inner->Suspended();
    runsBeforeRun = inner->runs.load();
    inner->RunOnCallingThread();  // returns with the object freed
    outerCurrentAfter = self.IsCurrentThread();
    done.set_value();
  });
  outer.Resume();
  ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(kBound));
  EXPECT_TRUE(outer.WaitFor());
  EXPECT_FALSE(suspendedBeforeRun.load());
  EXPECT_EQ(0, runsBeforeRun.load());
  EXPECT_TRUE(innerSawItself.load());
  EXPECT_FALSE(outerCurrentDuringInner.load());
  EXPECT_TRUE(outerCurrentAfter.load());
  // The inner object is freed on the outer object's OS thread.
  EXPECT_EQ(outer.ranOnTid.load(), innerDestroyedOn.load());
}

// A calling-thread object takes nothing from the parked pool and reports ThreadId 0 until it runs.
// Any object terminated before it runs is still freed when it asked to be.
TEST(TThreadTest, AnObjectOfTheCallingThreadSetsNothingAsideAndMayBeEndedFirst) {
  const size_t parked = ParkedThreadCount();
  std::atomic<int> runs{0};
  std::atomic<bool> destroyed{false};
  {
    // Never run: destroyed as it is, with no OS thread to give back.
    TFunctionThread never([&](TFunctionThread&) { ++runs; }, TThread::kDefaultStackSize,
                          thCallingThread);
    EXPECT_EQ(0, never.CreateError());
    EXPECT_EQ(thCallingThread, never.Host());
    EXPECT_EQ(0, never.ThreadId());
  }
  // The pool count is unchanged, so the never-run object neither took nor gave back an OS thread.
  EXPECT_EQ(parked, ParkedThreadCount());
  {
    // On an OS thread of its own, ended before that thread picks it up:
    // nothing runs, and it is still freed as it asked.
    std::atomic<bool> ownDestroyed{false};
    auto* own = new TFunctionThread([&](TFunctionThread&) { ++runs; });
    own->onDestroy_ = [&] { ownDestroyed = true; };
    own->SetFreeOnTerminate(true);
    own->Terminate();
    own->Resume();
    // Deletion happens on another thread, so the test polls for it instead of checking at once.
    EXPECT_TRUE(WaitUntil([&] { return ownDestroyed.load(); }));
    EXPECT_EQ(0, runs.load());
  }
  // Ended before it runs: nothing runs, and it is still freed as it asked.
  auto* ended = new TFunctionThread([&](TFunctionThread&) { ++runs; }, TThread::kDefaultStackSize,
                                    thCallingThread);
  ended->onDestroy_ = [&] { destroyed = true; };
  ended->SetFreeOnTerminate(true);
  ended->Terminate();
  // Runs no Execute but frees the object, so ended must not be touched after this call.
  ended->RunOnCallingThread();
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(0, runs.load());
  // Run by the test's own thread, which it reports as its own.
  TFunctionThread here([&](TFunctionThread&) { ++runs; }, TThread::kDefaultStackSize,
                       thCallingThread);
  here.RunOnCallingThread();
  here.RunOnCallingThread();  // once only
  // The second RunOnCallingThread did nothing: the count stays at one.
  EXPECT_EQ(1, runs.load());
  EXPECT_EQ(gettid(), here.ranOnTid.load());
  // Once run, ThreadId reports the thread that ran it.
  EXPECT_EQ(gettid(), here.ThreadId());
  EXPECT_TRUE(here.Finished());
  EXPECT_TRUE(here.WaitFor());
}

// WaitForTerminate returns true when Terminate wakes it and false when its time runs out.
TEST(TThreadTest, WaitForTerminateReturnsWhenTerminated) {
  std::promise<void> waiting;
  std::atomic<bool> sawTerminate{false};
  TFunctionThread thread([&](TFunctionThread& self) {
    waiting.set_value();
    sawTerminate = self.WaitForTerminate(600000);
  });
  thread.Resume();
  ASSERT_EQ(std::future_status::ready, waiting.get_future().wait_for(kBound));
  thread.Terminate();
  EXPECT_TRUE(thread.WaitFor());
  EXPECT_TRUE(sawTerminate.load());
  // A thread that is not terminated waits the whole (short) time and says so.
  TFunctionThread idle([](TFunctionThread&) {});
  EXPECT_FALSE(idle.WaitForTerminate(1));
}

// MarkSuspended sets the suspended state, then the test resumes before the worker reaches
// WaitWhileSuspended. The wait must see that earlier Resume; otherwise it would block and WaitFor
// would never return.
TEST(TThreadTest, ResumeBetweenMarkAndWaitIsNotLost) {
  std::promise<void> marked;
  std::promise<void> resumed;
  TFunctionThread thread([&](TFunctionThread& self) {
    self.MarkSuspended();
    marked.set_value();
    // Holds the worker between mark and wait until the test has called Resume, forcing that order.
    resumed.get_future().wait();
    self.WaitWhileSuspended();
  });
  thread.Resume();
  ASSERT_EQ(std::future_status::ready, marked.get_future().wait_for(kBound));
  EXPECT_TRUE(thread.Suspended());
  thread.Resume();
  resumed.set_value();
  EXPECT_TRUE(thread.WaitFor());
}

TEST(TThreadTest, ObjectsReuseParkedThreadsAndReleaseEndsThem) {
  // Resets the shared pool so counts start from zero whatever earlier tests left.
  SetParkedThreadLimit(128);
  ReleaseParkedThreads();
  int32_t firstTid = 0;
  {
    TFunctionThread first([](TFunctionThread&) {});
    first.Resume();
    first.WaitFor();
    firstTid = first.ranOnTid;
  }
  // Parking happens after the object ends, possibly after WaitFor returns, hence the poll.
  ASSERT_TRUE(WaitUntil([] { return ParkedThreadCount() == 1; }));
  {
    TFunctionThread second([](TFunctionThread&) {});
    second.Resume();
    second.WaitFor();
    // The same tid shows the second object ran on the parked OS thread.
    EXPECT_EQ(firstTid, second.ranOnTid.load());
  }
  ASSERT_TRUE(WaitUntil([] { return ParkedThreadCount() >= 1; }));
  ReleaseParkedThreads();
  EXPECT_EQ(0u, ParkedThreadCount());
  // Checked at once: after ReleaseParkedThreads returns, the released OS thread's task entry must
  // already be gone.
  EXPECT_NE(0, access(("/proc/self/task/" + std::to_string(firstTid)).c_str(), F_OK));

  // With no room to park, an OS thread ends with its object.
  SetParkedThreadLimit(0);
  TFunctionThread third([](TFunctionThread&) {});
  third.Resume();
  third.WaitFor();
  const std::string task = "/proc/self/task/" + std::to_string(third.ranOnTid.load());
  EXPECT_TRUE(WaitUntil([&] { return access(task.c_str(), F_OK) != 0; }));
  EXPECT_EQ(0u, ParkedThreadCount());
  // Restores the limit so later tests can park threads again.
  SetParkedThreadLimit(128);
}

TEST(TThreadTest, AnObjectDestroyedBeforeItStartsGivesItsOSThreadBack) {
  SetParkedThreadLimit(128);
  ReleaseParkedThreads();
  int32_t parkedTid = 0;
  {
    TFunctionThread first([](TFunctionThread&) {});
    first.Resume();
    first.WaitFor();
    parkedTid = first.ranOnTid;
  }
  ASSERT_TRUE(WaitUntil([] { return ParkedThreadCount() == 1; }));
  std::atomic<int> runs{0};
  {
    // Sets the parked thread aside, then gives it back without a start.
    TFunctionThread unused([&](TFunctionThread&) { ++runs; });
    ASSERT_EQ(0, unused.CreateError());
    // Construction takes the parked OS thread at once, emptying the pool.
    EXPECT_EQ(0u, ParkedThreadCount());
  }
  // Destroying it unstarted returns that OS thread to the pool, and the next object then reuses
  // it.
  EXPECT_EQ(1u, ParkedThreadCount());
  TFunctionThread next([](TFunctionThread&) {});
  next.Resume();
  next.WaitFor();
  EXPECT_EQ(parkedTid, next.ranOnTid.load());
  EXPECT_EQ(0, runs.load());
  ReleaseParkedThreads();
}

TEST(TThreadTest, AThreadParkedForASecondIsNamedParked) {
  SetParkedThreadLimit(128);
  ReleaseParkedThreads();
  int32_t tid = 0;
  {
    // The work renames the thread; parking must later replace that name.
    TFunctionThread thread([](TFunctionThread&) { SetCurrentThreadName(u"Scheduler User"); });
    thread.Resume();
    thread.WaitFor();
    tid = thread.ranOnTid;
  }
  const std::string comm = "/proc/self/task/" + std::to_string(tid) + "/comm";
  const auto name = [&] {
    std::string text;
    if (FILE* file = std::fopen(comm.c_str(), "r")) {
      // A comm entry is at most 15 bytes plus a newline, so 32 bytes is enough to read it in one
      // call.
      char buffer[32] = {};
      if (std::fgets(buffer, sizeof buffer, file) != nullptr) {
        text = buffer;
      }
      std::fclose(file);
    }
    return text;
  };
  // The comm file ends with a newline, so the expected name includes it.
  EXPECT_TRUE(WaitUntil([&] { return name() == "(parked)\n"; })) << name();
  ReleaseParkedThreads();
}

// tpHighest lowers the nice value to -10 where the process has permission and leaves it at 0 where
// it lacks it. Either way the value must not carry over to the next object that reuses the same OS
// thread.
TEST(TThreadTest, PriorityIsBestEffortAndDoesNotLeakIntoTheNextObject) {
  SetParkedThreadLimit(128);
  ReleaseParkedThreads();
  std::atomic<int> highNice{99};
  std::atomic<int32_t> highTid{0};
  {
    TFunctionThread high([&](TFunctionThread&) {
      highTid = gettid();
      // On Linux, getpriority with PRIO_PROCESS and 0 reads the calling thread's own nice value.
      highNice = getpriority(PRIO_PROCESS, 0);
    });
    high.SetPriority(tpHighest);
    EXPECT_EQ(tpHighest, high.Priority());
    high.Resume();
    high.WaitFor();
  }
  // Raised where the process may, unchanged where it may not.
  EXPECT_TRUE(highNice == -10 || highNice == 0) << highNice;

  ASSERT_TRUE(WaitUntil([] { return ParkedThreadCount() >= 1; }));
  std::atomic<int> normalNice{99};
  TFunctionThread normal([&](TFunctionThread&) { normalNice = getpriority(PRIO_PROCESS, 0); });
  normal.Resume();
  normal.WaitFor();
  // Same tid: the normal object really reused the raised OS thread, yet it runs at nice 0.
  EXPECT_EQ(highTid.load(), normal.ranOnTid.load());
  EXPECT_EQ(0, normalNice.load());
}

// A new OS thread inherits the nice value of the thread that creates it. The inner object's thread
// is created by a raised thread, yet its Execute must still see 0.
TEST(TThreadTest, AnOSThreadMadeByARaisedThreadRunsItsObjectAtNormalPriority) {
  SetParkedThreadLimit(128);
  ReleaseParkedThreads();
  std::atomic<int> outerNice{99};
  std::atomic<int> innerNice{99};
  {
    TFunctionThread outer([&](TFunctionThread&) {
      outerNice = getpriority(PRIO_PROCESS, 0);
      // Nothing is parked: the inner object's OS thread is made here, by a
      // thread whose nice value it inherits.
      TFunctionThread inner([&](TFunctionThread&) { innerNice = getpriority(PRIO_PROCESS, 0); });
      inner.Resume();
      inner.WaitFor();
    });
    outer.SetPriority(tpHighest);
    outer.Resume();
    outer.WaitFor();
  }
  EXPECT_TRUE(outerNice == -10 || outerNice == 0) << outerNice;
  EXPECT_EQ(0, innerNice.load());
  // Neither OS thread parks with a raised value: the next two objects take
  // both and run at the normal value.
  ASSERT_TRUE(WaitUntil([] { return ParkedThreadCount() == 2; }));
  std::atomic<int> laterNice[2] = {99, 99};
  TFunctionThread first([&](TFunctionThread&) { laterNice[0] = getpriority(PRIO_PROCESS, 0); });
  TFunctionThread second([&](TFunctionThread&) { laterNice[1] = getpriority(PRIO_PROCESS, 0); });
  EXPECT_EQ(0u, ParkedThreadCount());
  first.Resume();
  second.Resume();
  first.WaitFor();
  second.WaitFor();
  EXPECT_EQ(0, laterNice[0].load());
  EXPECT_EQ(0, laterNice[1].load());
  ReleaseParkedThreads();
}

TEST(TThreadTest, ThreadsGetTheModestStackTheyAskFor) {
  std::atomic<size_t> stackSize{0};
  TFunctionThread thread([&](TFunctionThread&) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      size_t size = 0;
      pthread_attr_getstacksize(&attr, &size);
      stackSize = size;
      pthread_attr_destroy(&attr);
    }
  });
  thread.Resume();
  thread.WaitFor();
  // The stack must be at least the size asked for and at most four times it plus 64 KiB.
  EXPECT_GE(stackSize.load(), TThread::kDefaultStackSize);
  EXPECT_LE(stackSize.load(), 4 * TThread::kDefaultStackSize + 65536);
}

TEST(TThreadTest, ACreationFailureIsReportedAndTheObjectStaysHarmless) {
  // No system maps a stack of 64 TiB.
  TFunctionThread thread([](TFunctionThread&) {}, size_t{1} << 46);
  // A nonzero CreateError reports the failure; Resume and SetPriority on such an object must do
  // nothing harmful, WaitFor returns false, and Finished is true with nothing run.
  EXPECT_NE(0, thread.CreateError());
  thread.Resume();
  thread.SetPriority(tpHighest);
  EXPECT_FALSE(thread.WaitFor());
  EXPECT_TRUE(thread.Finished());
  EXPECT_EQ(0, thread.runs.load());
}

// Linux keeps at most 15 bytes of a thread name, and the cut falls on a UTF-8 character boundary.
// For example, "IdThread (unknown)" has 18 bytes and keeps its first 15; 14 ASCII bytes plus the
// two-byte é would need 16, so é is dropped.
TEST(SetCurrentThreadNameTest, CutsToFifteenBytesOnACharacterBoundary) {
  const struct {
    String name;
    std::string expected;
  } cases[] = {
      {u" Listener #1", " Listener #1"},
      {u"Scheduler User", "Scheduler User"},
      {u"IdThread (unknown)", "IdThread (unkno"},
      // 14 ASCII bytes and a two-byte character that would end at byte 16.
      {u"abcdefghijklmn\u00e9", "abcdefghijklmn"},
  };
  for (const auto& c : cases) {
    std::promise<std::string> seen;
    // The name is set and read inside the worker because a thread name belongs to one thread.
    TFunctionThread thread([&](TFunctionThread&) {
      SetCurrentThreadName(c.name);
      seen.set_value(ToUtf8(CurrentThreadName()));
    });
    thread.Resume();
    auto future = seen.get_future();
    ASSERT_EQ(std::future_status::ready, future.wait_for(kBound));
    EXPECT_EQ(c.expected, future.get());
    thread.WaitFor();
  }
}

}  // namespace
}  // namespace hopgate
