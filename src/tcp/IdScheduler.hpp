#pragma once

// A scheduler hands out yarns (a reserved way to run one task), launches a
// task on a yarn, and ends yarns.

#include <condition_variable>
#include <memory>

#include "platform/Thread.hpp"
#include "tcp/IdComponent.hpp"
#include "tcp/IdTask.hpp"
#include "tcp/IdThreadSafe.hpp"
#include "tcp/IdYarn.hpp"

namespace hopgate {

// LiveYarns has its own lock; where a thread's StateLock is also taken, the
// list's lock comes first.
class TIdScheduler : public TIdBaseComponent {
 public:
  TIdScheduler() = default;
  ~TIdScheduler() override = default;

  // A new yarn, entered in LiveYarns; raises when none can be had. With
  // thOwnThread its task will run on a thread of its own; with
  // thCallingThread on the thread that launches it. Called by listener
  // threads (which take the second kind, before every accept) and by the
  // server's waiting set.
  virtual TIdYarn* ReserveYarn(TThreadHost host = thOwnThread) = 0;
  // Before the scheduler is used; nothing here.
  virtual void PrepareScheduler() {}
  // Removes the yarn from LiveYarns (its destructor calls this).
  virtual void ForgetYarn(TIdYarn* yarn);
  // Runs the task on the yarn: on a yarn of the calling thread the call
  // returns once the task has ended (the yarn is gone by then); otherwise at
  // once. The task belongs to the yarn's thread from the call on, also when
  // the call raises.
  virtual void LaunchYarn(TIdYarn* yarn, std::unique_ptr<TIdTask> task) = 0;
  // Frees a yarn that never ran, or stops the one that runs.
  virtual void EndYarn(TIdYarn* yarn) = 0;
  // Ends every yarn and waits until all have left LiveYarns: passes over the
  // list from the last yarn to the first, then waits up to 500 ms (less when a
  // yarn leaves) before the next pass. No upper bound: it lasts until every
  // thread has ended.
  virtual void EndAllYarns();

  TIdThreadSafeList<TIdYarn>& LiveYarns() { return liveYarns_; }

 private:
  TIdThreadSafeList<TIdYarn> liveYarns_;
  // Signalled under the list's lock whenever a yarn leaves it.
  std::condition_variable_any yarnLeft_;
};

}  // namespace hopgate
