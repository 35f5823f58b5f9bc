#include <gtest/gtest.h>
#include <sys/resource.h>

#include "platform/ProcessInfo.hpp"

namespace hopgate {
namespace {

TEST(RaiseOpenFileLimitTest, LiftsTheSoftLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
  if (saved.rlim_max < 64) {
    GTEST_SKIP() << "the hard limit leaves no room to lower the soft one";
  }
  rlimit lowered = saved;
  lowered.rlim_cur = 32;
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &lowered));

  const auto raised = RaiseOpenFileLimit();
  rlimit now{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &now));
  EXPECT_TRUE(raised.Ok()) << raised.error;
  EXPECT_EQ(saved.rlim_max, now.rlim_cur);
  EXPECT_EQ(saved.rlim_max, now.rlim_max) << "the hard limit is left alone";
  EXPECT_EQ(static_cast<uint64_t>(now.rlim_cur), raised.value);

  // Already at the hard limit: nothing to change, same answer.
  const auto again = RaiseOpenFileLimit();
  EXPECT_TRUE(again.Ok());
  EXPECT_EQ(raised.value, again.value);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace hopgate
