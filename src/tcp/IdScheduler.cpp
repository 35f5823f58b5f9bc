#include "tcp/IdScheduler.hpp"

#include <chrono>

namespace hopgate {

namespace {
constexpr auto kEndAllYarnsPoll = std::chrono::milliseconds(500);
}

void TIdScheduler::ForgetYarn(TIdYarn* yarn) {
  auto list = liveYarns_.LockList();
  std::erase(*list, yarn);
  // Under the lock, so that EndAllYarns (and whoever frees this scheduler after
  // it) cannot see the list empty while this call still runs.
  yarnLeft_.notify_all();
}

void TIdScheduler::EndAllYarns() {
  for (;;) {
    auto list = liveYarns_.LockList();
    if (list.Count() == 0) {
      return;
    }
    // Ending a reserved yarn frees it, which removes it from the list; walking
    // from the end keeps the indexes still to come valid.
    for (int i = list.Count() - 1; i >= 0; --i) {
      if (i < list.Count()) {
        EndYarn(list[i]);
      }
    }
    if (list.Count() == 0) {
      return;
    }
    yarnLeft_.wait_for(list.Lock(), kEndAllYarnsPoll);
  }
}

}  // namespace hopgate
