/*
 * Turns a setting in MiB, or else the machine's memory, into a byte budget and hands it to the
 * process's buffer budget.
 */
#include "service/RequestBudget.hpp"

#include <algorithm>

#include "platform/ProcessInfo.hpp"
#include "tcp/IdBufferBudget.hpp"

namespace hopgate {

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kLeast = 16 * kMiB;
constexpr int64_t kMost = 1024 * kMiB;
// Far beyond any machine; keeps the product below in range.
constexpr int64_t kMostMiB = int64_t{1} << 30;

}  // namespace

int64_t RequestBudgetSize(uint64_t physicalMemory, const String& setting) {
  if (!setting.empty() && std::all_of(setting.begin(), setting.end(),
                                      [](char16_t c) { return c >= u'0' && c <= u'9'; })) {
    int64_t mib = 0;
    for (const char16_t c : setting) {
      // Capping after each digit keeps mib * 10 in range however long the digit string is.
      mib = std::min(kMostMiB, mib * 10 + (c - u'0'));
    }
    // A setting of "0" falls through to the memory rule.
    if (mib >= 1) {
      return mib * kMiB;
    }
  }
  // With 8 GiB of memory this gives 1 GiB; an unknown size (0) is clamped up to 16 MiB.
  const auto eighth = static_cast<int64_t>(std::min<uint64_t>(physicalMemory / 8, kMost));
  return std::clamp(eighth, kLeast, kMost);
}

void ApplyRequestBudget() {
  TIdBufferBudget::Process().SetLimit(
      RequestBudgetSize(PhysicalMemorySize(), GetEnvironmentVariable(kRequestBudgetVariable)));
}

}  // namespace hopgate
