#include "platform/Thread.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

namespace hopgate {

namespace detail {

struct TWorker;

// The state one thread object shares with the OS thread that runs it. It is
// shared (not owned by either side) because each side may outlive the other:
// an object deleted on its own thread must not pull the state away from the OS
// thread that still reports the end, and a parked OS thread must not keep a
// dead object.
//
// Nothing on the path of a thread object that starts, runs and frees itself
// waits on `changed`: the OS thread is handed the object only once its gate is
// open. The condition serves those who wait for an end, a resume or a
// termination, and a notify without waiters costs no system call.
struct TThreadControl {
  std::mutex mutex;
  std::condition_variable changed;
  // The object, until FinishBeforeDestruction() has waited for the end.
  TThread* object = nullptr;
  // The OS thread set aside for this object; it is handed the object when the
  // gate opens, or goes back to the parked ones if the object is destroyed
  // first. Null once handed over (or when there is none).
  TWorker* reserved = nullptr;
  bool gateOpen = false;
  bool finished = false;
  std::atomic<pid_t> tid{0};
  // The nice value in force on the OS thread for this object.
  int appliedNice = 0;
  std::atomic<bool> terminated{false};
  std::atomic<bool> suspended{true};
  std::atomic<bool> freeOnTerminate{false};
  TThreadPriority priority = tpNormal;
  TThreadHost host = thOwnThread;

  // Runs one object on the calling OS thread (`tid` is its id, `nice` its nice
  // value now). Returns whether the OS thread is fit to run another (its
  // priority is back to normal).
  static bool Run(const std::shared_ptr<TThreadControl>& control, pid_t tid, int nice);
  // Runs the object's Execute() and DoTerminate() and, when it frees itself,
  // deletes it, then marks the end (on the calling OS thread, whose current
  // object it is meanwhile).
  static void RunObject(TThreadControl& c, TThread* object);
  // Brings the OS thread's nice value to the one of `priority`; mutex held.
  void ApplyPriorityLocked();
};

namespace {

thread_local TThreadControl* tCurrentControl = nullptr;

// The calling OS thread's id, asked of the kernel once per thread.
pid_t CallingThreadId() {
  thread_local const pid_t tid = gettid();
  return tid;
}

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

// Sleeps while *word holds `expected`, for at most `timeout` (none: no limit).
// Returns false when the time ran out; spurious returns are the caller's to
// loop over.
bool FutexWait(std::atomic<uint32_t>& word, uint32_t expected,
               const std::chrono::nanoseconds* timeout) {
  timespec limit{};
  if (timeout != nullptr) {
    limit.tv_sec = static_cast<time_t>(timeout->count() / 1000000000);
    limit.tv_nsec = static_cast<long>(timeout->count() % 1000000000);
  }
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  const long rc = syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE,
                          expected, timeout != nullptr ? &limit : nullptr, nullptr, 0);
  return !(rc == -1 && errno == ETIMEDOUT);
}

void FutexWakeOne(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
          0);
}

// What an OS thread of the pool is told: kGo (its object is set), kPark (it
// was put back among the parked ones without having run anything), kQuit (end,
// detached) or kExit (end; ReleaseParkedThreads joins it). It announces that
// it sleeps with kSleeping, so that telling a thread that is still awake
// costs no system call.
enum : uint32_t { kIdle, kSleeping, kGo, kPark, kQuit, kExit };

}  // namespace

// An OS thread of the pool. It belongs to itself while it runs an object, to
// the pool while parked (TThreadPool::parked), and to one thread object while
// reserved for it (TThreadControl::reserved).
struct TWorker {
  pthread_t handle{};
  size_t stackSize = 0;
  pid_t tid = 0;
  std::atomic<uint32_t> signal{kIdle};
  // Written before kGo is signalled, read by the worker after it sees kGo.
  std::shared_ptr<TThreadControl> job;
};

namespace {

// Tells a waiting worker `what`.
void Signal(TWorker& worker, uint32_t what) {
  if (worker.signal.exchange(what, std::memory_order_acq_rel) == kSleeping) {
    FutexWakeOne(worker.signal);
  }
}

constexpr auto kParkedIdleLimit = std::chrono::seconds(60);
// A thread parked this long takes the name "(parked)": it is renamed only
// once it stays idle, so a busy server pays no renaming per connection.
constexpr auto kParkedRenameDelay = std::chrono::seconds(1);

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

// Waits until the worker is told something or `timeout` has passed (null: no
// limit). Returns what it was told, or kIdle when the time ran out.
uint32_t AwaitSignal(TWorker& worker, const std::chrono::nanoseconds* timeout) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    uint32_t seen = kIdle;
    if (worker.signal.compare_exchange_strong(seen, kSleeping, std::memory_order_acq_rel)) {
      seen = kSleeping;
    }
    if (seen != kSleeping) {
      worker.signal.store(kIdle, std::memory_order_relaxed);
      return seen;
    }
    std::chrono::nanoseconds left{0};
    if (timeout != nullptr) {
      left = *timeout - (std::chrono::steady_clock::now() - start);
      if (left.count() <= 0) {
        uint32_t sleeping = kSleeping;
        if (worker.signal.compare_exchange_strong(sleeping, kIdle, std::memory_order_acq_rel)) {
          return kIdle;
        }
        continue;  // told something just now
      }
    }
    FutexWait(worker.signal, kSleeping, timeout != nullptr ? &left : nullptr);
  }
}

// Puts a worker that has no object among the parked ones; false when the
// pool is full (the worker must end then). Pool mutex held.
bool ParkLocked(TThreadPool& pool, TWorker* worker) {
  if (pool.parked.size() >= pool.limit) {
    return false;
  }
  pool.parked.push_back(worker);
  return true;
}

// Waits, parked (`parked`) or reserved, until the worker is given an object
// or told to end (kGo, kQuit or kExit). A parked thread that stays idle for
// the idle limit ends (kQuit), unless it is reserved meanwhile; a reserved one
// waits without limit, as its object's start or its return comes as a signal.
uint32_t AwaitWork(TWorker* worker, bool parked) {
  TThreadPool& pool = Pool();
  auto parkedAt = std::chrono::steady_clock::now();
  bool renamed = false;
  for (;;) {
    std::chrono::nanoseconds wait = kParkedRenameDelay;
    if (renamed) {
      wait = std::max(std::chrono::nanoseconds(0),
                      kParkedIdleLimit - (std::chrono::steady_clock::now() - parkedAt));
    }
    const uint32_t what = AwaitSignal(*worker, parked ? &wait : nullptr);
    if (what == kPark) {
      parked = true;
      parkedAt = std::chrono::steady_clock::now();
      renamed = false;
      continue;
    }
    if (what != kIdle) {
      return what;
    }
    std::unique_lock lock(pool.mutex);
    if (std::find(pool.parked.begin(), pool.parked.end(), worker) == pool.parked.end()) {
      parked = false;  // reserved for an object meanwhile
      continue;
    }
    if (!renamed) {
      lock.unlock();
      SetCurrentThreadName(u"(parked)");
      renamed = true;
      continue;
    }
    if (std::chrono::steady_clock::now() - parkedAt >= kParkedIdleLimit) {
      std::erase(pool.parked, worker);
      return kQuit;
    }
  }
}

// Ends the calling worker's OS thread on its own.
void* Quit(TWorker* worker) {
  pthread_detach(pthread_self());
  delete worker;
  return nullptr;
}

void* WorkerMain(void* arg) {
  auto* worker = static_cast<TWorker*>(arg);
  TThreadPool& pool = Pool();
  worker->tid = gettid();
  // A new OS thread inherits the nice value of the thread that made it, and a
  // listener's is raised: every object starts from the normal value. Where it
  // cannot be had, the object's priority is applied from the value there is.
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(worker->tid));
  if (errno != 0 ||
      (nice != 0 && setpriority(PRIO_PROCESS, static_cast<id_t>(worker->tid), 0) == 0)) {
    nice = 0;
  }
  bool parked = false;  // a new OS thread is reserved for the object that made it
  for (;;) {
    const uint32_t what = AwaitWork(worker, parked);
    if (what == kExit) {
      return nullptr;  // ReleaseParkedThreads() joins and deletes this worker
    }
    if (what == kQuit) {
      return Quit(worker);
    }
    std::shared_ptr<TThreadControl> job = std::move(worker->job);
    const bool reusable = TThreadControl::Run(job, worker->tid, nice);
    nice = 0;  // a reusable thread is back to normal
    job.reset();

    std::unique_lock lock(pool.mutex);
    if (!reusable || !ParkLocked(pool, worker)) {
      lock.unlock();
      return Quit(worker);
    }
    parked = true;
  }
}

// Sets an OS thread aside for the control: the most recently parked one with
// the same stack size (its stack is the warmest), or a new one. Returns 0 or
// the errno of pthread_create.
int32_t Reserve(TThreadControl& control, size_t stackSize) {
  TThreadPool& pool = Pool();
  {
    std::lock_guard lock(pool.mutex);
    for (auto it = pool.parked.rbegin(); it != pool.parked.rend(); ++it) {
      TWorker* worker = *it;
      if (worker->stackSize == stackSize) {
        pool.parked.erase(std::next(it).base());
        control.reserved = worker;
        return 0;
      }
    }
  }
  auto* worker = new TWorker;
  worker->stackSize = stackSize;
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstacksize(&attr, EffectiveStackSize(stackSize));
    if (rc == 0) {
      rc = pthread_create(&worker->handle, &attr, WorkerMain, worker);
    }
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    delete worker;
    return rc;
  }
  control.reserved = worker;
  return 0;
}

// A reserved OS thread whose object will never run goes back to the pool, or
// ends when the pool is full. It is not woken to park: it is waiting already.
void ReturnUnused(TWorker* worker) {
  TThreadPool& pool = Pool();
  std::unique_lock lock(pool.mutex);
  if (pool.parked.size() < pool.limit) {
    // Told before it can be reserved again, so that this never overwrites a
    // start; woken only to start its idle timers (a rare path).
    Signal(*worker, kPark);
    pool.parked.push_back(worker);
    return;
  }
  lock.unlock();
  Signal(*worker, kQuit);
}

}  // namespace

void TThreadControl::ApplyPriorityLocked() {
  const int nice = NiceOf(priority);
  const pid_t id = tid.load(std::memory_order_relaxed);
  if (id == 0 || nice == appliedNice) {
    return;
  }
  // Best effort: without the privilege to raise it the thread keeps its nice
  // value, which is what a refused priority change means.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(id), nice) == 0) {
    appliedNice = nice;
  }
}

void TThreadControl::RunObject(TThreadControl& c, TThread* object) {
  const bool ran = object != nullptr && !c.terminated;
  if (ran) {
    // The top of the thread object: nothing above could take an exception,
    // and one that escaped would end the process.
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
    // Also one that was ended before it ran: it asked to be freed, and
    // nobody else will.
    freeObject = c.freeOnTerminate && c.object != nullptr;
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
}

bool TThreadControl::Run(const std::shared_ptr<TThreadControl>& control, pid_t tid, int nice) {
  TThreadControl& c = *control;
  TThread* object;
  {
    // The gate is open: the object was handed over by opening it.
    std::lock_guard lock(c.mutex);
    c.appliedNice = nice;
    c.tid.store(tid, std::memory_order_relaxed);
    tCurrentControl = &c;
    object = c.object;
    if (object != nullptr && !c.terminated) {
      c.ApplyPriorityLocked();
    }
  }
  RunObject(c, object);

  tCurrentControl = nullptr;
  std::lock_guard lock(c.mutex);
  if (c.appliedNice != 0) {
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 0) != 0) {
      return false;
    }
    c.appliedNice = 0;
  }
  return true;
}

}  // namespace detail

using detail::TThreadControl;

namespace {

// The name this OS thread last gave itself, so that naming it the same again
// (every connection thread has the same name) costs no system call.
thread_local char tAppliedName[16] = {};
thread_local bool tNameApplied = false;

}  // namespace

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
  if (tNameApplied && utf8 == tAppliedName) {
    return;
  }
  if (pthread_setname_np(pthread_self(), utf8.c_str()) == 0) {
    std::memcpy(tAppliedName, utf8.c_str(), utf8.size() + 1);
    tNameApplied = true;
  } else {
    tNameApplied = false;
  }
}

String CurrentThreadName() {
  char buffer[16] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) {
    return String();
  }
  return FromUtf8(buffer);
}

TThread::TThread(size_t stackSize, TThreadHost host) {
  auto control = std::make_shared<TThreadControl>();
  control->object = this;
  control->host = host;
  if (host == thOwnThread) {
    createError_ = detail::Reserve(*control, stackSize);
  }
  if (createError_ == 0) {
    control_ = std::move(control);
  }
}

TThread::~TThread() {
  FinishBeforeDestruction();
}

namespace {

// Hands the reserved OS thread its object; the gate has just been opened.
void StartReserved(const std::shared_ptr<TThreadControl>& control, detail::TWorker* worker) {
  worker->job = control;
  detail::Signal(*worker, detail::kGo);
}

}  // namespace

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
  c.suspended = false;
  if (!c.gateOpen) {
    // Never started: nothing runs for it, and its OS thread was never told.
    c.gateOpen = true;
    c.finished = true;
    c.object = nullptr;
    detail::TWorker* worker = std::exchange(c.reserved, nullptr);
    lock.unlock();
    if (worker != nullptr) {
      detail::ReturnUnused(worker);
    }
    return;
  }
  c.changed.notify_all();
  c.changed.wait(lock, [&] { return c.finished; });
  c.object = nullptr;
}

void TThread::Resume() {
  if (!control_) {
    return;
  }
  TThreadControl& c = *control_;
  detail::TWorker* start = nullptr;
  {
    std::lock_guard lock(c.mutex);
    // An object of the calling thread opens its gate when it is run.
    if (!c.gateOpen && c.host == thOwnThread) {
      c.gateOpen = true;
      start = std::exchange(c.reserved, nullptr);
    }
    c.suspended = false;
    c.changed.notify_all();
  }
  if (start != nullptr) {
    StartReserved(control_, start);
  }
}

void TThread::RunOnCallingThread() {
  if (!control_ || control_->host != thCallingThread) {
    return;
  }
  TThreadControl& c = *control_;
  TThread* object;
  {
    std::lock_guard lock(c.mutex);
    if (c.gateOpen || c.object == nullptr) {
      return;
    }
    c.gateOpen = true;
    c.suspended = false;
    c.tid.store(detail::CallingThreadId(), std::memory_order_relaxed);
    object = c.object;
  }
  // The control is kept alive here: a freed object takes its own reference
  // with it.
  const std::shared_ptr<TThreadControl> keep = control_;
  TThreadControl* const outer = detail::tCurrentControl;
  detail::tCurrentControl = &c;
  TThreadControl::RunObject(c, object);
  detail::tCurrentControl = outer;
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
  if (!control_ || control_->terminated.load()) {
    return;  // nothing changes, nobody is to be told again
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
  // An object run by the calling thread leaves that thread's priority alone.
  if (c.gateOpen && !c.finished && c.host == thOwnThread) {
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

const int TThread::kInterruptSignal = SIGURG;

namespace {

void IgnoreInterrupt(int) {}

}  // namespace

void TThread::Interrupt() {
  if (!control_ || control_->host != thOwnThread) {
    return;
  }
  const pid_t tid = control_->tid.load(std::memory_order_relaxed);
  if (tid == 0) {
    return;
  }
  static std::once_flag installed;
  std::call_once(installed, [] {
    // No SA_RESTART: the point is that the call returns.
    struct sigaction action {};
    action.sa_handler = &IgnoreInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    (void)sigaction(kInterruptSignal, &action, nullptr);
  });
  (void)syscall(SYS_tgkill, getpid(), tid, kInterruptSignal);
}

bool TThread::IsCurrentThread() const {
  return control_ && detail::tCurrentControl == control_.get();
}

int32_t TThread::ThreadId() const {
  return control_ ? control_->tid.load(std::memory_order_relaxed) : 0;
}

TThreadHost TThread::Host() const {
  return control_ ? control_->host : thOwnThread;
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
      detail::Signal(*worker, detail::kExit);
    }
  }
  for (detail::TWorker* worker : workers) {
    pthread_join(worker->handle, nullptr);
    delete worker;
  }
}

}  // namespace hopgate
