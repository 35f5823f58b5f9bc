#pragma once

// A unit of work that a yarn's thread runs: a before-run step, a run step
// repeated while it asks to go on, an after-run step.

#include <exception>
#include <memory>

#include "platform/Classes.hpp"
#include "tcp/IdYarn.hpp"

namespace hopgate {

// All steps run on the thread the task was launched on.
class TIdTask {
 public:
  // The yarn is not owned.
  explicit TIdTask(TIdYarn* yarn) : taskYarn_(yarn) {}
  virtual ~TIdTask() = default;
  TIdTask(const TIdTask&) = delete;
  TIdTask& operator=(const TIdTask&) = delete;

  // Before the first run step; marks PreRunDone.
  virtual void PreRun() { preRunDone_ = true; }
  // One run step; false ends the task.
  virtual bool RunOnce() = 0;
  // After the last run step (also after a failure).
  virtual void PostRun() {}
  // An exception ended the task's thread.
  virtual void NotifyFailure(const std::exception& failure) { (void)failure; }

  bool PreRunDone() const { return preRunDone_; }
  TIdYarn* TaskYarn() const { return taskYarn_; }
  // Data of the task's user; freed with the task.
  std::unique_ptr<TObject> TaskData;

 private:
  bool preRunDone_ = false;
  TIdYarn* taskYarn_;
};

}  // namespace hopgate
