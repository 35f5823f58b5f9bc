/*
 * Keeps the shared budget as an atomic count, and each account's share as the part of its held
 * bytes beyond the allowance, taking or giving back only the change.
 */
#include "tcp/IdBufferBudget.hpp"

#include <algorithm>

namespace hopgate {

TIdBufferBudget& TIdBufferBudget::Process() {
  // Never destroyed: connections may still give back while the process ends.
  static auto* budget = new TIdBufferBudget(kProcessDefault);
  return *budget;
}

bool TIdBufferBudget::TryTake(int64_t bytes) {
  if (bytes <= 0) {
    return true;
  }
  int64_t taken = taken_.load(std::memory_order_relaxed);
  // A failed exchange reloads taken with the current count, so the limit is checked again before
  // each retry.
  do {
    if (taken + bytes > limit_.load(std::memory_order_relaxed)) {
      return false;
    }
  } while (!taken_.compare_exchange_weak(taken, taken + bytes, std::memory_order_relaxed));
  return true;
}

void TIdBufferBudget::Give(int64_t bytes) {
  if (bytes > 0) {
    taken_.fetch_sub(bytes, std::memory_order_relaxed);
  }
}

bool TIdBufferAccount::Hold(int64_t bytes) {
  // Holding 40000 bytes takes 7232 from the budget; a later Hold(10000) needs 0, so those 7232 are
  // given back.
  const int64_t needed = std::max<int64_t>(0, bytes - kAllowance);
  if (needed > taken_) {
    if (!budget_->TryTake(needed - taken_)) {
      return false;
    }
  } else {
    budget_->Give(taken_ - needed);
  }
  taken_ = needed;
  return true;
}

void TIdBufferAccount::UseBudget(TIdBufferBudget& budget) {
  if (taken_ == 0) {
    budget_ = &budget;
  }
}

}  // namespace hopgate
