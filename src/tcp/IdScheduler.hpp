#pragma once

// A scheduler hands out yarns (a reserved way to run one task), launches a
// task on a yarn, and ends yarns.

#include <condition_variable>
#include <memory>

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

  // A new yarn, entered in LiveYarns; raises when none can be had. Called by
  // listener threads.
  virtual TIdYarn* ReserveYarn() = 0;
  // Before the scheduler is used; nothing here.
  virtual void PrepareScheduler() {}
  // Removes the yarn from LiveYarns (its destructor calls this).
  virtual void ForgetYarn(TIdYarn* yarn);
  // Runs the task on the yarn. The task belongs to the yarn's thread from the
  // call on, also when the call raises.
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
