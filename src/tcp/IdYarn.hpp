#pragma once

// A yarn: what a scheduler hands out to run one task on. The thread scheduler's
// yarn (TIdYarnOfThread) ties one thread to the scheduler.

namespace hopgate {

class TIdYarn {
 public:
  TIdYarn() = default;
  virtual ~TIdYarn() = default;
  TIdYarn(const TIdYarn&) = delete;
  TIdYarn& operator=(const TIdYarn&) = delete;
};

}  // namespace hopgate
