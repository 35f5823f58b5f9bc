#include "tcp/IdScheduler.hpp"

#include <chrono>

namespace hopgate {

namespace {
constexpr auto kEndAllYarnsPoll = std::chrono::milliseconds(500);
}

void TIdScheduler::ForgetYarn(TIdYarn* yarn) {
  auto list = liveYarns_.LockList();
  list.Remove(yarn);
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
    // Ending a reserved yarn frees it, which removes it (and only it) from
    // the list; the one before it is taken first.
    for (TIdYarn* yarn = list.Last(); yarn != nullptr;) {
      TIdYarn* before = list.Prev(yarn);
      EndYarn(yarn);
      yarn = before;
    }
    if (list.Count() == 0) {
      return;
    }
    yarnLeft_.wait_for(list.Lock(), kEndAllYarnsPoll);
  }
}

}  // namespace hopgate
