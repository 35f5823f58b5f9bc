/*
 * Checks the formatting, date, UTF-8, integer parsing and case-insensitive comparison helpers
 * against fixed inputs and outputs. Each table-driven test pairs an expected string with a
 * computed one and compares their UTF-8 forms, so a failure prints readable text.
 */
#include <gtest/gtest.h>

#include "platform/SysUtils.hpp"

namespace hopgate {
namespace {

TEST(FormatTest, FormatsWithFixedConventions) {
  // Each row holds a literal expected result and the Format call that must produce it: precision
  // on %d pads with zeros, %x is upper case, %g/%G/%e use an upper-case E with a two-digit
  // exponent, and %f keeps every digit of 1e20 instead of switching to exponent form.
  const struct {
    String expected;
    String actual;
  } cases[] = {
      {u"Socket Error # 10048\r\nAddress already in use.",
       Format(u"Socket Error # %d\r\n%s", 10048, u"Address already in use.")},
      {u"06", Format(u"%.2d", 6)},
      {u"2026", Format(u"%.4d", 2026)},
      {u"-16", Format(u"%d", -16)},
      {u"Invalid Port Range (6000 - 5000)", Format(u"Invalid Port Range (%d - %d)", 6000, 5000)},
      {u"1.50", Format(u"%.2f", 1.5)},
      {u"ab  |", Format(u"%-4s|", u"ab")},
      {u"  ab|", Format(u"%4s|", u"ab")},
      {u"FF", Format(u"%x", 255)},
      {u"100%", Format(u"%d%%", 100)},
      {u"0.25|1.5E-07|2.500000E+00", Format(u"%g|%G|%e", 0.25, 1.5e-7, 2.5)},
      {u"100000000000000000000.0", Format(u"%.1f", 1e20)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToUtf8(c.expected), ToUtf8(c.actual));
  }
}

TEST(FormatTest, MismatchedArgumentRaises) {
  // One row is a string given for %d, the other is a second %s with no argument; both must throw
  // rather than print.
  EXPECT_THROW(Format(u"%d", u"text"), EConvertError);
  EXPECT_THROW(Format(u"%s %s", u"one"), EConvertError);
}

TEST(DateTest, EncodesAndDecodesAroundTheEpoch) {
  // Day 0 is 1899-12-30, so 1994-11-06 lies 34644 whole days later.
  EXPECT_EQ(0.0, EncodeDate(1899, 12, 30));
  EXPECT_EQ(34644.0, EncodeDate(1994, 11, 6));
  int y, m, d;
  DecodeDate(34644.0, y, m, d);
  EXPECT_EQ(1994, y);
  EXPECT_EQ(11, m);
  EXPECT_EQ(6, d);
  DecodeDate(EncodeDate(2000, 2, 29), y, m, d);
  // Packing the date as yyyymmdd checks all three parts in one comparison; 2000 is a leap year, so
  // Feb 29 must round-trip.
  EXPECT_EQ(2000 * 10000 + 2 * 100 + 29, y * 10000 + m * 100 + d);
  // DayOfWeek counts from 1 for Sunday up to 7 for Saturday.
  EXPECT_EQ(1, DayOfWeek(EncodeDate(1994, 11, 6)));  // a Sunday
  TDateTime dt;
  // Out-of-range dates such as Feb 31 or month 0 are refused by returning false.
  EXPECT_FALSE(TryEncodeDate(2001, 2, 31, dt));
  EXPECT_FALSE(TryEncodeDate(2001, 0, 1, dt));
}

TEST(Utf8Test, RoundTripsAndReplacesInvalidInput) {
  const String text = u"A\u00e9\u20ac\U0001F600";
  EXPECT_EQ(text, FromUtf8(ToUtf8(text)));
  // A lead byte with no continuation byte becomes one replacement character, and decoding carries
  // on with the 'x'.
  EXPECT_EQ(u"\uFFFDx", FromUtf8("\xC3x"));
  // An unpaired high surrogate cannot be encoded, so it is written as the three UTF-8 bytes of the
  // replacement character.
  EXPECT_EQ("\xEF\xBF\xBD", ToUtf8(String(1, char16_t(0xD800))));
}

TEST(DateTest, DayOfWeekBeforeTheEpochUsesTheDatePart) {
  // -1.25 is 1899-12-29 06:00, a Friday; -0.5 is still 1899-12-30, a Saturday.
  EXPECT_EQ(6, DayOfWeek(-1.25));
  EXPECT_EQ(7, DayOfWeek(-0.5));
  EXPECT_EQ(7, DayOfWeek(0.75));
  int y, m, d;
  DecodeDate(-1.25, y, m, d);
  EXPECT_EQ(18991229, y * 10000 + m * 100 + d);
}

// Leading spaces are skipped, but trailing spaces and a leading tab fail. A sign may come before a
// 0x or $ hex prefix, a bare prefix fails, and values just past INT32_MAX fail while INT32_MIN
// itself parses.
TEST(TryStrToIntTest, ReadsTheWholeTextWithoutTrimming) {
  const struct {
    String text;
    bool ok;
    int32_t value;
  } cases[] = {
      {u"  12", true, 12},       {u"12 ", false, 0},
      {u"\t12", false, 0},       {u"-0x10", true, -16},
      {u"$FFFF", true, 65535},   {u"0x", false, 0},
      {u"2147483648", false, 0}, {u"-2147483648", true, INT32_MIN},
  };
  for (const auto& c : cases) {
    int32_t value = 0;
    // Streaming the text names the failing row in the test output.
    EXPECT_EQ(c.ok, TryStrToInt(c.text, value)) << ToUtf8(c.text);
    if (c.ok) {
      EXPECT_EQ(c.value, value) << ToUtf8(c.text);
    }
  }
}

TEST(SameTextTest, FoldsAsciiLettersOnly) {
  EXPECT_TRUE(SameText(u"Settings", u"SETTINGS"));
  EXPECT_FALSE(SameText(u"Settings", u"Setting"));
  EXPECT_FALSE(SameText(u"\u00e9", u"\u00c9"));
  // '[' and '{' differ by the same bit as 'A' and 'a', but only letters are folded.
  EXPECT_FALSE(SameText(u"[", u"{"));
}

}  // namespace
}  // namespace hopgate
