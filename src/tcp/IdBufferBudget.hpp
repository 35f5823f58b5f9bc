#pragma once

// What clients make the server hold in memory for their requests: each
// connection may hold a small allowance of bytes of its own; what it holds
// beyond that comes from one budget shared by the whole process. A
// connection that needs more than the budget can give is ended, and the
// others go on: a few clients that send huge heads or bodies slowly cannot
// take the process's memory.

#include <atomic>
#include <cstdint>

#include "stack/IdException.hpp"

namespace hopgate {

// A request that needs more memory than the budget has left; its connection
// ends without an answer.
HOPGATE_FIXED_MESSAGE_EXCEPTION(EIdBufferBudgetExceeded, EIdException,
                                u"Not enough memory left for the request.");

// The process's budget of request bytes beyond the connections' allowances.
// Any thread.
class TIdBufferBudget {
 public:
  explicit TIdBufferBudget(int64_t limit) : limit_(limit) {}
  TIdBufferBudget(const TIdBufferBudget&) = delete;
  TIdBufferBudget& operator=(const TIdBufferBudget&) = delete;

  // The budget every connection draws on unless told otherwise. It starts at
  // kProcessDefault; the executable sizes it at start (SetLimit).
  static TIdBufferBudget& Process();
  static constexpr int64_t kProcessDefault = int64_t{256} << 20;

  // Takes `bytes` when that many are left; false (nothing taken) otherwise.
  bool TryTake(int64_t bytes);
  // Gives back what was taken.
  void Give(int64_t bytes);

  int64_t Limit() const { return limit_.load(); }
  // A new limit applies to what is taken from then on; what was taken stays.
  void SetLimit(int64_t limit) { limit_.store(limit); }
  int64_t Taken() const { return taken_.load(); }

 private:
  std::atomic<int64_t> limit_;
  std::atomic<int64_t> taken_{0};
};

// What one connection holds: up to kAllowance bytes are its own, the rest is
// taken from the budget while it is held and given back when it is not. Used
// by the connection's thread of the moment (the waiting set's, then its own).
class TIdBufferAccount {
 public:
  // Enough for the heads real browsers send, cookies included.
  static constexpr int64_t kAllowance = 32 * 1024;

  explicit TIdBufferAccount(TIdBufferBudget& budget = TIdBufferBudget::Process())
      : budget_(&budget) {}
  // Gives back what it took.
  ~TIdBufferAccount() { budget_->Give(taken_); }
  TIdBufferAccount(const TIdBufferAccount&) = delete;
  TIdBufferAccount& operator=(const TIdBufferAccount&) = delete;

  // Makes `bytes` what the connection holds now. True when that is covered;
  // false when the budget cannot give the part beyond the allowance (the
  // account is then as it was, and the connection should end).
  bool Hold(int64_t bytes);
  // Draws on another budget from now on (only while nothing is taken).
  void UseBudget(TIdBufferBudget& budget);

  int64_t Taken() const { return taken_; }

 private:
  TIdBufferBudget* budget_;
  int64_t taken_ = 0;
};

}  // namespace hopgate
