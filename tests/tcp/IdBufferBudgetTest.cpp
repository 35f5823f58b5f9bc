/*
 * Checks that buffer accounts draw on a shared budget only beyond a fixed free allowance each,
 * refuse a hold that would pass the budget's limit while keeping what they held, and give
 * everything back when they end; a second test drives one budget from eight threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tcp/IdBufferBudget.hpp"

namespace hopgate {
namespace {

constexpr int64_t kAllowance = TIdBufferAccount::kAllowance;

TEST(TIdBufferAccountTest, HoldsItsAllowanceFreeAndTheRestFromTheBudget) {
  TIdBufferBudget budget(100);
  {
    TIdBufferAccount account(budget);
    EXPECT_TRUE(account.Hold(kAllowance));
    EXPECT_EQ(0, budget.Taken());
    EXPECT_TRUE(account.Hold(kAllowance + 60));
    EXPECT_EQ(60, budget.Taken());
    // More than is left: refused, and the account stays as it was.
    EXPECT_FALSE(account.Hold(kAllowance + 101));
    EXPECT_EQ(60, account.Taken());
    EXPECT_EQ(60, budget.Taken());
    // Holding less gives back.
    EXPECT_TRUE(account.Hold(kAllowance + 10));
    EXPECT_EQ(10, budget.Taken());
    TIdBufferAccount other(budget);
    // With 10 still drawn by the first account, 90 more reach the limit of 100 exactly, and 91
    // would pass it by one.
    EXPECT_TRUE(other.Hold(kAllowance + 90));
    EXPECT_FALSE(other.Hold(kAllowance + 91));
  }
  EXPECT_EQ(0, budget.Taken()) << "ending accounts give everything back";
}

TEST(TIdBufferAccountTest, ManyThreadsNeverTakeMoreThanTheLimit) {
  constexpr int64_t kLimit = 1000;
  TIdBufferBudget budget(kLimit);
  std::atomic<int64_t> peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      TIdBufferAccount account(budget);
      for (int i = 0; i < 2000; ++i) {
        (void)account.Hold(kAllowance + (i * 37 + t * 11) % 400);
        int64_t seen = peak.load();
        const int64_t now = budget.Taken();
        // Raises the recorded peak only when this reading is higher; a failed exchange reloads
        // seen, so a larger peak stored by another thread ends the loop.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_LE(peak.load(), kLimit);
  EXPECT_EQ(0, budget.Taken());
}

}  // namespace
}  // namespace hopgate
