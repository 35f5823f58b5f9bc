#pragma once

// A yarn: what a scheduler hands out to run one task on. The thread scheduler's
// yarn (TIdYarnOfThread) ties one thread to the scheduler.

#include "tcp/IdThreadSafe.hpp"

namespace hopgate {

class TIdYarn {
 public:
  TIdYarn() = default;
  virtual ~TIdYarn() = default;
  TIdYarn(const TIdYarn&) = delete;
  TIdYarn& operator=(const TIdYarn&) = delete;

  // Its place in its scheduler's list of live yarns (only that list uses it).
  TIdListLinks& ListLinks() { return listLinks_; }

 private:
  TIdListLinks listLinks_;
};

}  // namespace hopgate
