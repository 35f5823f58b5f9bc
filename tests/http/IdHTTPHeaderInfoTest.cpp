/*
 * Tests the request and response header records. On the request side, a block is loaded into
 * HeaderLines and ReadHeaderFields fills the typed fields. The first occurrence of a name wins,
 * folded lines are joined, the Range unit is stripped, Content-Length and Content-Range become
 * numbers, and dates are moved to local time. On the response side, fields are set directly, and
 * BuildHeaderLines rewrites HeaderLines in a fixed order.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "fakes/PinnedZone.hpp"
#include "http/IdGlobalProtocols.hpp"
#include "http/IdHTTPHeaderInfo.hpp"

namespace hopgate {
namespace {

using testing::At;
using testing::kMillisecond;

// Runs each test with the time zone pinned to UTC.
class HeaderInfoTest : public testing::TPinnedZoneTest {
 protected:
  // A request record whose header block is `block` (lines split at CR LF),
  // after ReadHeaderFields.
  static std::unique_ptr<TIdRequestHeaderInfo> Read(StringView block) {
    auto request = std::make_unique<TIdRequestHeaderInfo>();
    // HeaderLines must be filled before ReadHeaderFields, which reads its fields from those lines.
    request->HeaderLines.SetText(block);
    request->ReadHeaderFields();
    return request;
  }
};

using TIdRequestHeaderInfoTest = HeaderInfoTest;

TEST_F(TIdRequestHeaderInfoTest, ReadsEveryFieldOfACapturedBlock) {
  // This block includes a duplicate host line (the first value is kept), a lower-case
  // cache-control name, a continuation line, and a Content-Length padded with spaces.
  const auto r = Read(
      u"Host: 192.0.2.10:1000\r\n"
      u"host: second.example\r\n"
      u"Accept: text/html\r\n"
      u"Accept-Charset: utf-8\r\n"
      u"Accept-Encoding: gzip\r\n"
      u"Accept-Language: en\r\n"
      u"From: a@example.org\r\n"
      u"Referer: http://r.example/\r\n"
      u"User-Agent: agent/1.0\r\n"
      u"  (folded)\r\n"
      u"Range: bytes=0-99\r\n"
      u"Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n"
      u"Content-Length:   7  \r\n"
      u"Content-Range: bytes 0-99/1000\r\n"
      u"cache-control: no-cache\r\n"
      u"Connection: keep-alive\r\n"
      u"Content-Version: 1\r\n"
      u"Content-Disposition: inline\r\n"
      u"Content-Encoding: identity\r\n"
      u"Content-Language: de\r\n"
      u"ETag: \"tag\"\r\n"
      u"Pragma: no-cache\r\n"
      u"Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
      u"Last-Modified: Sunday, 06-Nov-94 08:49:37 GMT\r\n"
      u"Expires: Sun Nov  6 08:49:37 1994\r\n");
  EXPECT_EQ(u"192.0.2.10:1000", r->Host);
  EXPECT_EQ(u"text/html", r->Accept);
  EXPECT_EQ(u"utf-8", r->AcceptCharSet);
  EXPECT_EQ(u"gzip", r->AcceptEncoding);
  EXPECT_EQ(u"en", r->AcceptLanguage);
  EXPECT_EQ(u"a@example.org", r->From);
  EXPECT_EQ(u"http://r.example/", r->Referer);
  // The continuation line is joined to the one before with a single space.
  EXPECT_EQ(u"agent/1.0 (folded)", r->UserAgent);
  EXPECT_EQ(u"0-99", r->Range);
  EXPECT_EQ(u"application/x-www-form-urlencoded; charset=UTF-8", r->ContentType);
  EXPECT_EQ(7, r->ContentLength());
  EXPECT_TRUE(r->LengthGiven());
  EXPECT_EQ(0, r->ContentRangeStart);
  EXPECT_EQ(99, r->ContentRangeEnd);
  EXPECT_EQ(1000, r->ContentRangeInstanceLength);
  EXPECT_EQ(u"no-cache", r->CacheControl);
  EXPECT_EQ(u"keep-alive", r->Connection);
  EXPECT_EQ(u"1", r->ContentVersion);
  EXPECT_EQ(u"inline", r->ContentDisposition);
  EXPECT_EQ(u"identity", r->ContentEncoding);
  EXPECT_EQ(u"de", r->ContentLanguage);
  EXPECT_EQ(u"\"tag\"", r->ETag);
  EXPECT_EQ(u"no-cache", r->Pragma);
  EXPECT_NEAR(At(1994, 11, 6, 8, 49, 37), r->Date, kMillisecond);
  EXPECT_NEAR(At(1994, 11, 6, 8, 49, 37), r->LastModified, kMillisecond);
  EXPECT_NEAR(At(1994, 11, 6, 8, 49, 37), r->Expires, kMillisecond);
}

TEST_F(TIdRequestHeaderInfoTest, AbsentHeadersLeaveEmptyFieldsAndNoLength) {
  // A fresh record holds non-empty client defaults. Reading a block that lacks those headers
  // clears them, so absent headers never keep defaults.
  TIdRequestHeaderInfo fresh;
  EXPECT_FALSE(fresh.Accept.empty());  // client-side defaults until read
  EXPECT_FALSE(fresh.UserAgent.empty());
  const auto r = Read(u"X-Other: 1\r\n");
  EXPECT_EQ(u"", r->Accept);
  EXPECT_EQ(u"", r->UserAgent);
  EXPECT_EQ(u"", r->Host);
  // A length of -1 and dates of 0 are the "not given" values.
  EXPECT_EQ(-1, r->ContentLength());
  EXPECT_FALSE(r->LengthGiven());
  EXPECT_EQ(0, r->Date);
  EXPECT_EQ(0, r->Expires);
  EXPECT_EQ(0, r->LastModified);
}

// Hex prefixes (0x, $) and surrounding spaces are accepted, and -5 comes back as -5. Empty text,
// trailing letters, or values above 2147483647 (including 0xFFFFFFFF) give -1.
TEST_F(TIdRequestHeaderInfoTest, ContentLengthForms) {
  const struct {
    const char16_t* value;
    int64_t length;
  } cases[] = {
      {u"0x10", 16},       {u"$1F", 31},
      {u"12abc", -1},      {u"-5", -5},
      {u" 7 ", 7},         {u"0", 0},
      {u"", -1},           {u"2147483647", 2147483647},
      {u"2147483648", -1}, {u"99999999999999999999", -1},
      {u"0xFFFFFFFF", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.value));
    const auto r = Read(u"Content-Length: " + String(c.value));
    EXPECT_EQ(c.length, r->ContentLength());
    // LengthGiven is expected true exactly when the length is non-negative, so "-5" yields a
    // length but no given length.
    EXPECT_EQ(c.length >= 0, r->LengthGiven());
  }
}

TEST_F(TIdRequestHeaderInfoTest, RangeAndContentRangeSplits) {
  const struct {
    const char16_t* range;
    const char16_t* expected;
  } ranges[] = {{u"0-99", u""}, {u"bytes=0-99", u"0-99"}, {u"a=b=c", u"b=c"}, {u"=", u""}};
  for (const auto& c : ranges) {
    EXPECT_EQ(c.expected, Read(u"Range: " + String(c.range))->Range) << ToUtf8(c.range);
  }

  const struct {
    const char16_t* value;
    int64_t start, end, instance;
  } contentRanges[] = {
      {u"bytes 0-99/1000", 0, 99, 1000},
      {u"bytes */1000", 0, 0, 1000},
      {u"bytes 5-/x", 5, 0, 0},
      {u"bytes 1-2/3 more", 1, 2, 3},
      {u"garbage", 0, 0, 0},
      {u"bytes 0-9223372036854775807/9223372036854775808", 0, 9223372036854775807, 0},
  };
  for (const auto& c : contentRanges) {
    SCOPED_TRACE(ToUtf8(c.value));
    const auto r = Read(u"Content-Range: " + String(c.value));
    EXPECT_EQ(c.start, r->ContentRangeStart);
    EXPECT_EQ(c.end, r->ContentRangeEnd);
    EXPECT_EQ(c.instance, r->ContentRangeInstanceLength);
  }
}

// A bare number is read as seconds from now: 3600 is Now() plus 3600/86400, about 0.0417 days.
// Negative values and anything beyond the signed 32-bit range give no date.
TEST_F(TIdRequestHeaderInfoTest, ExpiresNumbersAreSecondsFromNow) {
  const struct {
    const char16_t* value;
    int seconds;  // -1: no date
  } cases[] = {
      {u"3600", 3600},
      {u"0x10", 16},
      {u"0", 0},
      {u"-1", -1},
      {u"-2147483648", -1},
      {u"2147483647", 2147483647},
      // Past the 32-bit range: no date, like a negative number.
      {u"4294967296", -1},
      {u"99999999999", -1},
      {u"-2147483649", -1},
      {u"0x100000000", -1},
      {u"9223372036854775807", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.value));
    // Sampling the clock before and after the read lets the expected window absorb time spent
    // inside ReadHeaderFields.
    const TDateTime before = Now();
    const auto r = Read(u"Expires: " + String(c.value));
    const TDateTime after = Now();
    if (c.seconds < 0) {
      EXPECT_EQ(0, r->Expires);
    } else {
      EXPECT_GE(r->Expires, before + c.seconds / 86400.0 - kMillisecond);
      EXPECT_LE(r->Expires, after + c.seconds / 86400.0 + kMillisecond);
    }
  }
}

TEST_F(TIdRequestHeaderInfoTest, DatesMoveToTheLocalZone) {
  // Under XST-5:30, 08:49:37 +0200 is 06:49:37 UTC, which is 12:19:37 local. Text that cannot be
  // read leaves LastModified at 0.
  SetZone("XST-5:30");
  const auto r = Read(
      u"Date: 06 Nov 1994 08:49:37 +0200\r\n"
      u"Last-Modified: not a date\r\n"
      u"Expires: 06 Nov 1994 08:49:37 GMT\r\n");
  EXPECT_NEAR(At(1994, 11, 6, 12, 19, 37), r->Date, kMillisecond);
  EXPECT_EQ(0, r->LastModified);
  EXPECT_NEAR(At(1994, 11, 6, 14, 19, 37), r->Expires, kMillisecond);
}

TEST(TIdResponseHeaderInfoTest, BuildsLinesInTheFixedOrder) {
  // Content-Type defaults to text/html. The stale line added beforehand must vanish, showing that
  // BuildHeaderLines replaces HeaderLines rather than appending.
  TIdResponseHeaderInfo r;
  EXPECT_EQ(u"text/html", r.ContentType);
  r.Connection = u"close";
  r.ContentVersion = u"1.0";
  r.ContentDisposition = u"inline";
  r.ContentEncoding = u"gzip";
  r.ContentLanguage = u"en";
  // A length of zero is still written, because SetContentLength marks it as given.
  r.SetContentLength(0);
  r.CacheControl = u"no-cache";
  r.Date = At(1994, 11, 6, 8, 49, 37);
  r.ETag = u"\"e\"";
  r.Expires = At(1994, 11, 7);
  r.Pragma = u"no-cache";
  r.CustomHeaders.Add(u"X-One: 1");
  r.ContentRangeEnd = 99;
  r.ContentRangeInstanceLength = 1000;
  r.AcceptRanges = u"bytes";
  r.HeaderLines.Add(u"Stale: dropped");
  r.BuildHeaderLines();
  EXPECT_EQ(
      u"Connection: close\r\n"
      u"Content-Version: 1.0\r\n"
      u"Content-Disposition: inline\r\n"
      u"Content-Encoding: gzip\r\n"
      u"Content-Language: en\r\n"
      u"Content-Type: text/html\r\n"
      u"Content-Length: 0\r\n"
      u"Cache-control: no-cache\r\n"
      u"Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
      u"ETag: \"e\"\r\n"
      u"Expires: Mon, 07 Nov 1994 00:00:00 GMT\r\n"
      u"Pragma: no-cache\r\n"
      u"X-One: 1\r\n"
      u"Content-Range: bytes 0-99/1000\r\n"
      u"Accept-Ranges: bytes\r\n",
      r.HeaderLines.Text());
}

TEST(TIdResponseHeaderInfoTest, ContentRangeLeavesUnknownPartsAsStars) {
  const struct {
    int64_t start, end, instance;
    const char16_t* line;  // empty: no line
  } cases[] = {
      {0, 0, 1000, u"Content-Range: bytes */1000"},
      {3, 5, 0, u"Content-Range: bytes 3-5/*"},
      {7, 0, 0, u""},
  };
  for (const auto& c : cases) {
    TIdResponseHeaderInfo r;
    // Clearing the default Content-Type leaves the Content-Range line, or nothing, as the whole
    // expected text.
    r.ContentType.clear();
    r.ContentRangeStart = c.start;
    r.ContentRangeEnd = c.end;
    r.ContentRangeInstanceLength = c.instance;
    r.BuildHeaderLines();
    EXPECT_EQ(String(c.line).empty() ? String() : String(c.line) + u"\r\n", r.HeaderLines.Text());
  }
}

}  // namespace
}  // namespace hopgate
