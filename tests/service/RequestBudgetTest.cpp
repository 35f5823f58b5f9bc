#include <gtest/gtest.h>

#include "service/RequestBudget.hpp"

namespace hopgate {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

TEST(RequestBudgetTest, TheSettingWinsElseAnEighthOfTheMemoryWithinBounds) {
  const struct {
    uint64_t memory;
    const char16_t* setting;
    int64_t budget;
  } cases[] = {
      {24 * kGiB, u"", 1024 * kMiB},  // an eighth would be 3 GiB
      {2 * kGiB, u"", 256 * kMiB},
      {64 * kMiB, u"", 16 * kMiB},  // an eighth would be 8 MiB
      {0, u"", 16 * kMiB},          // memory unknown
      {24 * kGiB, u"64", 64 * kMiB},
      {24 * kGiB, u"1", 1 * kMiB},
      {2 * kGiB, u"0", 256 * kMiB},  // not a size: ignored
      {2 * kGiB, u"-5", 256 * kMiB},
      {2 * kGiB, u"12 MiB", 256 * kMiB},
      {2 * kGiB, u"99999999999999999999", int64_t{1} << 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.setting));
    EXPECT_EQ(c.budget, RequestBudgetSize(c.memory, c.setting));
  }
}

}  // namespace
}  // namespace hopgate
