#include "platform/Thread.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace hopgate {

namespace detail {

// The state one thread object shares with the OS thread that runs it. It is
// shared (not owned by either side) because each side may outlive the other:
// an object deleted on its own thread must not pull the state away from the OS
// thread that still reports the end, and a parked OS thread must not keep a
// dead object.
struct TThreadControl {
  std::mutex mutex;
  std::condition_variable changed;
  // The object, until FinishBeforeDestruction() has waited for the end.
  TThread* object = nullptr;
  bool gateOpen = false;
  // Destroyed before it was started: the OS thread runs nothing for it.
  bool abandoned = false;
  bool finished = false;
  pid_t tid = 0;
  // The nice value in force on the OS thread for this object.
  int appliedNice = 0;
  std::atomic<bool> terminated{false};
  std::atomic<bool> suspended{true};
  std::atomic<bool> freeOnTerminate{false};
  TThreadPriority priority = tpNormal;

  // Runs one object on the calling OS thread. Returns whether the OS thread is
  // fit to run another (its priority is back to normal).
  static bool Run(const std::shared_ptr<TThreadControl>& control);
  // Brings the OS thread's nice value to the one of `priority`; mutex held.
  void ApplyPriorityLocked();
};

namespace {

thread_local TThreadControl* tCurrentControl = nullptr;

int NiceOf(TThreadPriority priority) {
  static constexpr int kNice[] = {19, 10, 5, 0, -5, -10, -20};
  return kNice[std::min<size_t>(priority, std::size(kNice) - 1)];
}

size_t EffectiveStackSize(size_t requested) {
  size_t size = requested;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Instrumented frames are several times larger.
  size *= 4;
#endif
  const long minimum = sysconf(_SC_THREAD_STACK_MIN);
  if (minimum > 0) {
    size = std::max(size, static_cast<size_t>(minimum));
  }
  const long page = sysconf(_SC_PAGESIZE);
  if (page > 0) {
    const auto p = static_cast<size_t>(page);
    size = (size + p - 1) / p * p;
  }
  return size;
}

// An OS thread of the pool. While it runs an object it belongs to itself;
// while parked it is in TThreadPool::parked.
struct TWorker {
  pthread_t handle{};
  size_t stackSize = 0;
  std::condition_variable wake;
  std::shared_ptr<TThreadControl> job;
  bool exit = false;
};

constexpr auto kParkedIdleLimit = std::chrono::seconds(60);

struct TThreadPool {
  std::mutex mutex;
  std::vector<TWorker*> parked;
  size_t limit = 128;
};

// Never destroyed: OS threads may still run (or park) while the process exits,
// and they must find the pool in place.
TThreadPool& Pool() {
  static auto* pool = new TThreadPool;
  return *pool;
}

void* WorkerMain(void* arg) {
  auto* worker = static_cast<TWorker*>(arg);
  TThreadPool& pool = Pool();
  std::shared_ptr<TThreadControl> job;
  {
    std::lock_guard lock(pool.mutex);
    worker->handle = pthread_self();
    job = std::move(worker->job);
  }
  for (;;) {
    const bool reusable = TThreadControl::Run(job);
    job.reset();
    SetCurrentThreadName(u"(parked)");

    std::unique_lock lock(pool.mutex);
    if (!reusable || pool.parked.size() >= pool.limit) {
      pthread_detach(pthread_self());
      lock.unlock();
      delete worker;
      return nullptr;
    }
    pool.parked.push_back(worker);
    const bool woken =
        worker->wake.wait_for(lock, kParkedIdleLimit, [&] { return worker->job || worker->exit; });
    if (worker->exit) {
      // ReleaseParkedThreads() joins and deletes this worker.
      return nullptr;
    }
    if (!woken) {
      std::erase(pool.parked, worker);
      pthread_detach(pthread_self());
      lock.unlock();
      delete worker;
      return nullptr;
    }
    job = std::move(worker->job);
  }
}

// Hands the control to a parked OS thread with the same stack size, or to a
// new one. Returns 0 or the errno of pthread_create.
int32_t Dispatch(const std::shared_ptr<TThreadControl>& control, size_t stackSize) {
  TThreadPool& pool = Pool();
  {
    std::lock_guard lock(pool.mutex);
    // The most recently parked thread has the warmest stack.
    for (auto it = pool.parked.rbegin(); it != pool.parked.rend(); ++it) {
      TWorker* worker = *it;
      if (worker->stackSize == stackSize) {
        pool.parked.erase(std::next(it).base());
        worker->job = control;
        worker->wake.notify_one();
        return 0;
      }
    }
  }
  auto* worker = new TWorker;
  worker->stackSize = stackSize;
  worker->job = control;
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstacksize(&attr, EffectiveStackSize(stackSize));
    if (rc == 0) {
      pthread_t handle;
      rc = pthread_create(&handle, &attr, WorkerMain, worker);
    }
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    delete worker;
  }
  return rc;
}

}  // namespace

void TThreadControl::ApplyPriorityLocked() {
  const int nice = NiceOf(priority);
  if (tid == 0 || nice == appliedNice) {
    return;
  }
  // Best effort: without the privilege to raise it the thread keeps its nice
  // value, which is what a refused priority change means.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0) {
    appliedNice = nice;
  }
}

bool TThreadControl::Run(const std::shared_ptr<TThreadControl>& control) {
  TThreadControl& c = *control;
  TThread* object;
  {
    std::unique_lock lock(c.mutex);
    c.tid = gettid();
    tCurrentControl = &c;
    c.changed.wait(lock, [&] { return c.gateOpen; });
    object = c.abandoned ? nullptr : c.object;
    if (object != nullptr && !c.terminated) {
      c.ApplyPriorityLocked();
    }
  }

  bool ran = false;
  if (object != nullptr && !c.terminated) {
    ran = true;
    // The top of the OS thread: nothing above could take an exception, and one
    // that escaped would end the process.
    try {
      object->Execute();
    } catch (...) {
    }
    try {
      object->DoTerminate();
    } catch (...) {
    }
  }

  bool freeObject = false;
  {
    std::lock_guard lock(c.mutex);
    freeObject = ran && c.freeOnTerminate && c.object != nullptr;
    if (!freeObject) {
      c.finished = true;
      c.changed.notify_all();
    }
  }
  if (freeObject) {
    // The destructor sees that it runs on its own thread and does not wait.
    delete object;
    std::lock_guard lock(c.mutex);
    c.finished = true;
    c.changed.notify_all();
  }

  tCurrentControl = nullptr;
  std::lock_guard lock(c.mutex);
  if (c.appliedNice != 0) {
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(c.tid), 0) != 0) {
      return false;
    }
    c.appliedNice = 0;
  }
  return true;
}

}  // namespace detail

using detail::TThreadControl;

void SetCurrentThreadName(StringView name) {
  std::string utf8 = ToUtf8(name);
  constexpr size_t kMax = 15;
  if (utf8.size() > kMax) {
    size_t cut = kMax;
    // Step back over continuation bytes so that no character is split.
    while (cut > 0 && (static_cast<uint8_t>(utf8[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    utf8.resize(cut);
  }
  pthread_setname_np(pthread_self(), utf8.c_str());
}

String CurrentThreadName() {
  char buffer[16] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) {
    return String();
  }
  return FromUtf8(buffer);
}

TThread::TThread(size_t stackSize) {
  auto control = std::make_shared<TThreadControl>();
  control->object = this;
  createError_ = detail::Dispatch(control, stackSize);
  if (createError_ == 0) {
    control_ = std::move(control);
  }
}

TThread::~TThread() {
  FinishBeforeDestruction();
}

void TThread::FinishBeforeDestruction() {
  if (!control_ || IsCurrentThread()) {
    return;
  }
  TThreadControl& c = *control_;
  std::unique_lock lock(c.mutex);
  if (c.object == nullptr) {
    return;
  }
  c.freeOnTerminate = false;
  c.terminated = true;
  if (!c.gateOpen) {
    c.abandoned = true;
    c.gateOpen = true;
  }
  c.suspended = false;
  c.changed.notify_all();
  c.changed.wait(lock, [&] { return c.finished; });
  c.object = nullptr;
}

void TThread::Resume() {
  if (!control_) {
    return;
  }
  TThreadControl& c = *control_;
  std::lock_guard lock(c.mutex);
  if (!c.gateOpen) {
    c.gateOpen = true;
  }
  c.suspended = false;
  c.changed.notify_all();
}

void TThread::MarkSuspended() {
  if (control_) {
    std::lock_guard lock(control_->mutex);
    control_->suspended = true;
  }
}

void TThread::WaitWhileSuspended() {
  if (!control_) {
    return;
  }
  TThreadControl& c = *control_;
  std::unique_lock lock(c.mutex);
  c.changed.wait(lock, [&] { return !c.suspended; });
}

void TThread::Terminate() {
  if (!control_) {
    return;
  }
  {
    std::lock_guard lock(control_->mutex);
    control_->terminated = true;
  }
  control_->changed.notify_all();
}

bool TThread::Terminated() const {
  return control_ ? control_->terminated.load() : true;
}

bool TThread::Suspended() const {
  return control_ ? control_->suspended.load() : false;
}

bool TThread::Finished() const {
  if (!control_) {
    return true;
  }
  std::lock_guard lock(control_->mutex);
  return control_->finished;
}

void TThread::SetFreeOnTerminate(bool value) {
  if (control_) {
    control_->freeOnTerminate = value;
  }
}

bool TThread::FreeOnTerminate() const {
  return control_ && control_->freeOnTerminate;
}

void TThread::SetPriority(TThreadPriority priority) {
  if (!control_) {
    return;
  }
  TThreadControl& c = *control_;
  std::lock_guard lock(c.mutex);
  c.priority = priority;
  // A running thread changes now; one not yet started changes when it starts.
  if (c.gateOpen && !c.finished && c.tid != 0) {
    c.ApplyPriorityLocked();
  }
}

TThreadPriority TThread::Priority() const {
  if (!control_) {
    return tpNormal;
  }
  std::lock_guard lock(control_->mutex);
  return control_->priority;
}

bool TThread::WaitFor() {
  if (!control_ || IsCurrentThread() || control_->freeOnTerminate) {
    return false;
  }
  TThreadControl& c = *control_;
  std::unique_lock lock(c.mutex);
  c.changed.wait(lock, [&] { return c.finished; });
  return true;
}

bool TThread::WaitForTerminate(int timeoutMs) {
  if (!control_) {
    return true;
  }
  TThreadControl& c = *control_;
  std::unique_lock lock(c.mutex);
  c.changed.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                     [&] { return c.terminated.load(); });
  return c.terminated;
}

bool TThread::IsCurrentThread() const {
  return control_ && detail::tCurrentControl == control_.get();
}

int32_t TThread::ThreadId() const {
  if (!control_) {
    return 0;
  }
  std::lock_guard lock(control_->mutex);
  return control_->tid;
}

void SetParkedThreadLimit(size_t limit) {
  std::lock_guard lock(detail::Pool().mutex);
  detail::Pool().limit = limit;
}

size_t ParkedThreadLimit() {
  std::lock_guard lock(detail::Pool().mutex);
  return detail::Pool().limit;
}

size_t ParkedThreadCount() {
  std::lock_guard lock(detail::Pool().mutex);
  return detail::Pool().parked.size();
}

void ReleaseParkedThreads() {
  std::vector<detail::TWorker*> workers;
  {
    std::lock_guard lock(detail::Pool().mutex);
    workers.swap(detail::Pool().parked);
    for (detail::TWorker* worker : workers) {
      worker->exit = true;
      worker->wake.notify_one();
    }
  }
  for (detail::TWorker* worker : workers) {
    pthread_join(worker->handle, nullptr);
    delete worker;
  }
}

}  // namespace hopgate
