/*
 * Tests the life cycle of TIdThread and the yarn handling of TIdSchedulerOfThreadDefault.
 * TRecordingThread logs each PreRun, RunOnce and PostRun call under a mutex, because the worker
 * thread appends while the test thread reads. The test thread calls StartRunning and then WaitFor
 * before it checks the log. Each run callback receives the thread itself, so it can call
 * StopRunning from inside RunOnce. TTestTask sets an atomic flag from its destructor, which shows
 * whether the scheduler has freed a task.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/Signal.hpp"
#include "tcp/IdSchedulerOfThreadDefault.hpp"
#include "tcp/IdThread.hpp"

namespace hopgate {
namespace {

constexpr auto kBound = std::chrono::seconds(30);

// Records its steps; RunOnce does what the test asks.
class TRecordingThread : public TIdThread {
 public:
  // The first base argument creates the thread suspended and stopped, as the first test checks.
  // With loop false, every RunOnce is wrapped in its own PreRun and PostRun.
  explicit TRecordingThread(std::function<void(TRecordingThread&)> run, bool loop = true,
                            String name = String())
      : TIdThread(true, loop, std::move(name)), run_(std::move(run)) {}
  // This runs in the derived destructor, before run_, mutex_ and steps_ are destroyed, so the
  // worker is finished before the members RunOnce touches go away.
  ~TRecordingThread() override { FinishBeforeDestruction(); }

  // Returns a copy taken under the lock, so the caller can read it while the worker keeps
  // appending.
  std::vector<std::string> Steps() {
    std::lock_guard lock(mutex_);
    return steps_;
  }
  // PreRun writes this on the worker thread. The tests read it only after WaitFor has returned.
  std::string nameSeen;

 protected:
  void PreRun() override {
    Record("PreRun");
    nameSeen = ToUtf8(CurrentThreadName());
  }
  void RunOnce() override {
    Record("RunOnce");
    run_(*this);
  }
  void PostRun() override { Record("PostRun"); }

 private:
  void Record(const char* step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(step);
  }

  std::function<void(TRecordingThread&)> run_;
  std::mutex mutex_;
  std::vector<std::string> steps_;
};

// runs reaches 3 on the third RunOnce, and StopRunning there ends the loop. The log is therefore
// PreRun, three RunOnce entries, then PostRun.
TEST(TIdThreadTest, RunsItsStepsInOrderUntilStopped) {
  int runs = 0;
  TRecordingThread thread([&](TRecordingThread& self) {
    if (++runs == 3) {
      self.StopRunning();
    }
  });
  EXPECT_TRUE(thread.IsStopped());  // created suspended and stopped
  thread.StartRunning();
  ASSERT_TRUE(thread.WaitFor());
  EXPECT_EQ((std::vector<std::string>{"PreRun", "RunOnce", "RunOnce", "RunOnce", "PostRun"}),
            thread.Steps());
  EXPECT_EQ("IdThread (unkno", thread.nameSeen);  // cut to 15 bytes
  EXPECT_TRUE(thread.IsStopped());
  EXPECT_EQ(u"", thread.LastFailureText());
}

// Without looping, one StartRunning still yields two full PreRun, RunOnce, PostRun cycles until
// StopRunning is called at run 2. The name is seen uncut.
TEST(TIdThreadTest, ANonLoopingThreadRunsAWholeCyclePerStepUnderItsName) {
  int runs = 0;
  TRecordingThread thread(
      [&](TRecordingThread& self) {
        if (++runs == 2) {
          self.StopRunning();
        }
      },
      false, u"Worker");
  thread.StartRunning();
  ASSERT_TRUE(thread.WaitFor());
  EXPECT_EQ(
      (std::vector<std::string>{"PreRun", "RunOnce", "PostRun", "PreRun", "RunOnce", "PostRun"}),
      thread.Steps());
  EXPECT_EQ("Worker", thread.nameSeen);
}

// The exception thrown by RunOnce still leads to PostRun. The thread records the message and class
// name, calls OnFailure exactly once, and ends terminated.
TEST(TIdThreadTest, AFailureEndsTheThreadAndIsRecorded) {
  std::atomic<int> notified{0};
  TRecordingThread thread([](TRecordingThread&) { throw EIdException(u"boom"); });
  thread.OnFailure = [&](TIdThread*, const std::exception& e) {
    EXPECT_STREQ("boom", e.what());
    ++notified;
  };
  thread.StartRunning();
  ASSERT_TRUE(thread.WaitFor());
  EXPECT_EQ((std::vector<std::string>{"PreRun", "RunOnce", "PostRun"}), thread.Steps());
  EXPECT_EQ(u"boom", thread.LastFailureText());
  EXPECT_EQ(u"EIdException", thread.LastFailureClass());
  EXPECT_EQ(1, notified.load());
  EXPECT_TRUE(thread.Terminated());
}

// After EndThread, StartRunning leaves the thread stopped. WaitFor still returns true and no step
// is ever logged.
TEST(TIdThreadTest, AThreadEndedBeforeItsStartNeverRuns) {
  TRecordingThread thread([](TRecordingThread&) {});
  thread.EndThread();
  thread.StartRunning();  // terminated: stays stopped
  EXPECT_TRUE(thread.IsStopped());
  ASSERT_TRUE(thread.WaitFor());
  EXPECT_TRUE(thread.Steps().empty());
}

TEST(TIdThreadTest, EndThreadAndWaitRefusesAThreadThatFreesItself) {
  auto* thread = new TRecordingThread([](TRecordingThread& self) { self.StopRunning(); });
  thread->SetFreeOnTerminate(true);
  try {
    thread->EndThreadAndWait();
    FAIL() << "no exception";
  } catch (const EIdThreadTerminateAndWaitFor& e) {
    EXPECT_EQ(u"Cannot call TerminateAndWaitFor on FreeAndTerminate threads", e.Message());
  }
  thread->StartRunning();  // frees itself

  TRecordingThread waited([](TRecordingThread&) {});
  waited.StartRunning();
  waited.EndThreadAndWait();
  EXPECT_TRUE(waited.Finished());
}

// A task whose steps the test controls; it records its own destruction.
class TTestTask : public TIdTask {
 public:
  // destroyed may be null, in which case the destructor reports nothing.
  TTestTask(std::function<bool()> run, std::atomic<bool>* destroyed)
      : TIdTask(nullptr), run_(std::move(run)), destroyed_(destroyed) {}
  ~TTestTask() override {
    if (destroyed_ != nullptr) {
      *destroyed_ = true;
    }
  }
  // Returning false ends the task. For example, ++runs < 2 gives true and then false, so there are
  // exactly two runs.
  bool RunOnce() override { return run_(); }

 private:
  std::function<bool()> run_;
  std::atomic<bool>* destroyed_;
};

// Each reserved yarn gets a free-on-terminate thread named after the scheduler with " User"
// appended, left stopped. EndAllYarns frees never-started threads in its first pass, which the
// timing check confirms.
TEST(TIdSchedulerOfThreadDefaultTest, ReservedThreadsAreNamedAndFreedWithoutRunning) {
  TIdSchedulerOfThreadDefault scheduler;
  scheduler.SetName(u"Scheduler");
  std::vector<TIdYarn*> yarns;
  for (int i = 0; i < 3; ++i) {
    yarns.push_back(scheduler.ReserveYarn());
  }
  EXPECT_EQ(3, scheduler.LiveYarns().Count());
  auto* yarn = static_cast<TIdYarnOfThread*>(yarns[0]);
  EXPECT_EQ(&scheduler, yarn->YarnScheduler());
  EXPECT_EQ(u"Scheduler User", yarn->YarnThread()->ThreadName());
  EXPECT_TRUE(yarn->YarnThread()->FreeOnTerminate());
  EXPECT_TRUE(yarn->YarnThread()->IsStopped());

  const auto start = std::chrono::steady_clock::now();
  scheduler.EndAllYarns();
  EXPECT_EQ(0, scheduler.LiveYarns().Count());
  // Freed in the first pass; nothing left to wait for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
}

// With MaxThreads set to 1, the second ReserveYarn still succeeds. Only the third throws, and the
// live count stays at 2.
TEST(TIdSchedulerOfThreadDefaultTest, MaxThreadsCountsTheReservedThread) {
  TIdSchedulerOfThreadDefault scheduler;
  scheduler.SetMaxThreads(1);
  scheduler.ReserveYarn();
  scheduler.ReserveYarn();
  try {
    scheduler.ReserveYarn();
    FAIL() << "a third thread for MaxThreads 1";
  } catch (const EIdSchedulerMaxThreadsExceeded& e) {
    EXPECT_EQ(u"The maximum number of threads for this scheduler is exceeded.", e.Message());
  }
  EXPECT_EQ(2, scheduler.LiveYarns().Count());
}

// The yarn leaves LiveYarns by itself once the task returns false, and the task is destroyed with
// it.
TEST(TIdSchedulerOfThreadDefaultTest, ALaunchedTaskEndsItsYarnByItself) {
  TIdSchedulerOfThreadDefault scheduler;
  std::atomic<bool> destroyed{false};
  std::atomic<int> runs{0};
  TIdYarn* yarn = scheduler.ReserveYarn();
  scheduler.LaunchYarn(yarn, std::make_unique<TTestTask>([&] { return ++runs < 2; }, &destroyed));
  EXPECT_TRUE(WaitUntil([&] { return scheduler.LiveYarns().IsEmpty(); }));
  EXPECT_EQ(2, runs.load());
  EXPECT_TRUE(destroyed.load());
}

// A thCallingThread yarn takes no parked OS thread. LaunchYarn runs the task on the caller and
// returns only after three runs (true, true, false), leaving the caller's name unchanged.
TEST(TIdSchedulerOfThreadDefaultTest, AYarnOfTheCallingThreadRunsItsTaskThereAndIsGoneAfter) {
  TIdSchedulerOfThreadDefault scheduler;
  scheduler.SetName(u"Scheduler");
  const size_t parked = ParkedThreadCount();
  std::atomic<bool> destroyed{false};
  int32_t ranOn = 0;
  int runs = 0;
  std::string nameSeen;
  TIdYarn* yarn = scheduler.ReserveYarn(thCallingThread);
  auto* thread = static_cast<TIdYarnOfThread*>(yarn)->YarnThread();
  EXPECT_EQ(thCallingThread, thread->Host());
  EXPECT_EQ(u"Scheduler User", thread->ThreadName());
  EXPECT_EQ(parked, ParkedThreadCount()) << "no OS thread set aside";
  EXPECT_EQ(1, scheduler.LiveYarns().Count());
  const std::string before = ToUtf8(CurrentThreadName());
  scheduler.LaunchYarn(yarn, std::make_unique<TTestTask>(
                                 [&] {
                                   ranOn = gettid();
                                   nameSeen = ToUtf8(CurrentThreadName());
                                   return ++runs < 3;
                                 },
                                 &destroyed));
  // Back once the task has ended: its steps ran here, and the thread object,
  // its yarn and its task are gone.
  EXPECT_EQ(gettid(), ranOn);
  EXPECT_EQ(3, runs);
  EXPECT_EQ(before, nameSeen) << "the calling thread keeps its name";
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(0, scheduler.LiveYarns().Count());

  // A reserved one that is ended instead is freed without running.
  scheduler.ReserveYarn(thCallingThread);
  scheduler.EndAllYarns();
  EXPECT_EQ(0, scheduler.LiveYarns().Count());
}

// This task only stops when its thread is stopped. EndAllYarns has to stop it and destroy the task
// before returning, and it also frees the reserved yarn.
TEST(TIdSchedulerOfThreadDefaultTest, EndAllYarnsReturnsOnlyOnceRunningTasksAreGone) {
  TIdSchedulerOfThreadDefault scheduler;
  std::atomic<bool> destroyed{false};
  std::atomic<bool> running{false};
  TIdYarn* yarn = scheduler.ReserveYarn();
  scheduler.ReserveYarn();  // one more, reserved
  scheduler.LaunchYarn(yarn, std::make_unique<TTestTask>(
                                 [&] {
                                   running = true;
                                   std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                   return true;  // runs until the thread is stopped
                                 },
                                 &destroyed));
  // Waiting until the task is running makes sure EndAllYarns acts on a task that is really in
  // progress.
  ASSERT_TRUE(WaitUntil([&] { return running.load(); }));
  scheduler.EndAllYarns();
  EXPECT_EQ(0, scheduler.LiveYarns().Count());
  // The task (a connection's context, in a server) is gone before its yarn:
  // whoever frees the server after this cannot be reached from the thread.
  EXPECT_TRUE(destroyed.load());
}

}  // namespace
}  // namespace hopgate
