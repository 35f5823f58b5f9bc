/*
 * Checks the HTTP date helpers: ParseHttpDate on the RFC 1123, RFC 850 and asctime shapes and
 * looser variants, HttpDateToLocal moving a written zone into the pinned local zone,
 * LocalUtcOffset, and FormatHttpDate writing values that parse back. The zone-dependent tests use
 * the pinned-zone fixture, so each SetZone call is undone after its test. Results are day-based
 * values, compared within one millisecond.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "fakes/PinnedZone.hpp"
#include "http/IdGlobalProtocols.hpp"

namespace hopgate {
namespace {

using testing::At;
using testing::kMillisecond;

// Pins the process's time zone for one test and restores the old one.
using ZoneTest = testing::TPinnedZoneTest;

using ParseHttpDateTest = ZoneTest;

TEST_F(ParseHttpDateTest, ReadsTheUsualShapesAndNearMisses) {
  // rest receives the trimmed text the parser left after the date, such as a zone word. A failed
  // parse can still set it, as the 25:00:00 and 99999 cases show. For two-digit years, 49 reads as
  // 2049 and 85 as 1985.
  const struct {
    const char16_t* text;
    TDateTime expected;
    const char16_t* rest;
  } cases[] = {
      {u"Sun, 06 Nov 1994 08:49:37 GMT", At(1994, 11, 6, 8, 49, 37), u"GMT"},
      {u"Sunday, 06-Nov-94 08:49:37 GMT", At(1994, 11, 6, 8, 49, 37), u"GMT"},
      {u"Sun Nov  6 08:49:37 1994", At(1994, 11, 6, 8, 49, 37), u""},
      {u"Sun,06 Nov 1994 08:49:37 GMT", At(1994, 11, 6, 8, 49, 37), u"GMT"},
      {u"  sun, 06 nov 1994 08:49:37 gmt  ", At(1994, 11, 6, 8, 49, 37), u"gmt"},
      {u"06 Nov 1994 08:49:37 +0200", At(1994, 11, 6, 8, 49, 37), u"+0200"},
      {u"06 Nov 1994 08:49:37 PM GMT", At(1994, 11, 6, 20, 49, 37), u""},
      {u"06 Nov 1994 12:00:00 AM", At(1994, 11, 6), u""},
      {u"06 Nov 1994 12:30:00 PM", At(1994, 11, 6, 12, 30), u""},
      {u"6 Nov 49 1:2:3", At(2049, 11, 6, 1, 2, 3), u""},
      {u"6 Nov 85", At(1985, 11, 6), u""},
      {u"Nov 6 1994", At(1994, 11, 6), u""},
      {u"06-Nov-1994 08:49", At(1994, 11, 6, 8, 49), u""},
      {u"29 Feb 2000 23:59:59 UTC", At(2000, 2, 29, 23, 59, 59), u"UTC"},
      // What cannot be read gives 0.
      {u"31 Feb 2001", 0, u""},
      {u"garbage", 0, u""},
      {u"Sun, 06 Xyz 1994", 0, u""},
      {u"06 Nov 1994 25:00:00 GMT", 0, u"GMT"},
      {u"06 Nov 99999 08:49:37", 0, u"08:49:37"},
      {u"06 Nov -2147483648", 0, u""},
      {u"2147483647 Nov 2147483647 2147483647:2147483647:2147483647", 0,
       u"2147483647:2147483647:2147483647"},
      {u"06 Nov 1994 -2147483648:00 PM", 0, u""},
      {u"", 0, u""},
      {u"Sun", 0, u""},
      {u"Sun,", 0, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.text));
    // rest starts non-empty, so every case proves ParseHttpDate overwrites it, with empty text
    // where nothing trails.
    String rest = u"untouched";
    EXPECT_NEAR(c.expected, ParseHttpDate(c.text, rest), kMillisecond);
    EXPECT_EQ(c.rest, rest);
  }
}

using HttpDateToLocalTest = ZoneTest;

// Worked example in UTC0: 08:49:37 +0200 is 06:49:37, and -0130 gives 10:19:37. Under XST-5:30,
// 08:49:37 GMT plus 5:30 gives 14:19:37. A malformed offset (+02xx) or one out of range (+2500) is
// applied as no offset.
TEST_F(HttpDateToLocalTest, MovesTheWrittenZoneToLocalTime) {
  const struct {
    const char* zone;
    const char16_t* text;
    TDateTime expected;
  } cases[] = {
      {"UTC0", u"Sun, 06 Nov 1994 08:49:37 GMT", At(1994, 11, 6, 8, 49, 37)},
      {"UTC0", u"06 Nov 1994 08:49:37 +0200", At(1994, 11, 6, 6, 49, 37)},
      {"UTC0", u"06 Nov 1994 08:49:37 -0130", At(1994, 11, 6, 10, 19, 37)},
      {"UTC0", u"06 Nov 1994 08:49:37 +02xx", At(1994, 11, 6, 8, 49, 37)},
      {"UTC0", u"06 Nov 1994 08:49:37 +2500", At(1994, 11, 6, 8, 49, 37)},
      // Five and a half hours ahead of UTC (POSIX writes the sign reversed).
      {"XST-5:30", u"Sun, 06 Nov 1994 08:49:37 GMT", At(1994, 11, 6, 14, 19, 37)},
      {"XST-5:30", u"06 Nov 1994 08:49:37 +0200", At(1994, 11, 6, 12, 19, 37)},
      {"XST+3", u"06 Nov 1994 08:49:37 Z", At(1994, 11, 6, 5, 49, 37)},
      // Nothing readable is no date, whatever the zone.
      {"XST-5:30", u"garbage", 0},
      {"XST-5:30", u"", 0},
      {"XST+3", u"31 Feb 2001 +0100", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + ToUtf8(c.text));
    SetZone(c.zone);
    EXPECT_NEAR(c.expected, HttpDateToLocal(c.text), kMillisecond);
  }
}

using LocalUtcOffsetTest = ZoneTest;

TEST_F(LocalUtcOffsetTest, FollowsTheZoneIncludingDaylightSaving) {
  const struct {
    const char* zone;
    double hours;
  } cases[] = {
      {"UTC0", 0},
      {"XST-5:30", 5.5},
      {"XST+3", -3},
      // Daylight saving in force all year: one hour on top of standard time.
      {"XST-1XDT,0/0,J365/25", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    SetZone(c.zone);
    // The offset comes back in days, so 5.5 hours is expected as 5.5/24, about 0.229.
    EXPECT_NEAR(c.hours / 24.0, LocalUtcOffset(), kMillisecond);
  }
}

TEST(FormatHttpDateTest, WritesTheStoredValueAndParsesBack) {
  EXPECT_EQ(u"Sun, 06 Nov 1994 08:49:37 GMT", FormatHttpDate(At(1994, 11, 6, 8, 49, 37)));
  // These cover a leap day, year 9999, and one second after the zero date. Each must survive
  // format-then-parse, with GMT left in rest.
  const TDateTime values[] = {At(1994, 11, 6, 8, 49, 37), At(2000, 2, 29, 23, 59, 59),
                              At(2049, 1, 1), At(9999, 12, 31, 23, 59, 59),
                              At(1899, 12, 30, 0, 0, 1)};
  for (TDateTime value : values) {
    const String text = FormatHttpDate(value);
    SCOPED_TRACE(ToUtf8(text));
    String rest;
    EXPECT_NEAR(value, ParseHttpDate(text, rest), kMillisecond);
    EXPECT_EQ(u"GMT", rest);
  }
  // Year 1 is written zero-padded to four digits.
  EXPECT_EQ(u"Mon, 01 Jan 0001 00:00:00 GMT", FormatHttpDate(At(1, 1, 1)));
  // No calendar answer: the zero date instead of undefined arithmetic.
  EXPECT_EQ(u"Sat, 30 Dec 1899 00:00:00 GMT", FormatHttpDate(1e300));
  EXPECT_EQ(u"Sat, 30 Dec 1899 00:00:00 GMT", FormatHttpDate(-1e300));
  EXPECT_EQ(u"Sat, 30 Dec 1899 00:00:00 GMT", FormatHttpDate(std::nan("")));
}

}  // namespace
}  // namespace hopgate
