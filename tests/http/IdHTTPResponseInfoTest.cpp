/*
 * Checks the response record TIdHTTPResponseInfo byte for byte against what it writes to a
 * TRecordingResponseOutput, which keeps the wire text and the names of the calls made on it.
 * Setters such as SetStatus, RelocateTo, SetBodyStream and ChallengeRealm prepare the record.
 * SendHeader then writes the status line and header fields once, between BeginBuffering and
 * EndBuffering. SendBody writes body text, a body stream or a built-in HTML line, sending the
 * header first when needed. The tests also cover the status text table, CR, LF and NUL turned into
 * blanks on the wire, body stream ownership and the error raised without an output.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/IdHTTPResponseInfo.hpp"
#include "http/RecordingResponseOutput.hpp"

namespace hopgate {
namespace {

using testing::TRecordingResponseOutput;

// A response as the request loop prepares it: written to a recording output,
// Server emptied (the default server software) and CloseAfterReply set.
struct LoopResponse {
  // Declared before response so it is built first and destroyed last, since response holds its
  // address.
  TRecordingResponseOutput output;
  TIdHTTPResponseInfo response{&output};
  LoopResponse() {
    // With Server empty no Server field is written, which keeps it out of every expected header
    // here.
    response.Server.clear();
    // This is what puts Connection: close into each expected header.
    response.SetCloseAfterReply(true);
  }
};

TEST(TIdHTTPResponseInfoTest, FreshRecordState) {
  TIdHTTPResponseInfo response;
  EXPECT_EQ(200, response.StatusCode);
  EXPECT_EQ(u"OK", response.ReasonText);
  EXPECT_EQ(u"", response.Location);
  EXPECT_EQ(u"", response.ContentType);
  // -1 marks no known length, so an untouched record writes no Content-Length.
  EXPECT_EQ(-1, response.ContentLength());
  EXPECT_FALSE(response.CloseAfterReply());
  EXPECT_EQ(u"", response.Connection);
  EXPECT_FALSE(response.HeaderSent());
  EXPECT_EQ(nullptr, response.BodyStream());
  // Fold off and a width of 1024 mean header fields are not wrapped by default.
  EXPECT_FALSE(response.HeaderLines.Fold);
  EXPECT_EQ(1024, response.HeaderLines.FoldWidth);
  EXPECT_EQ(nullptr, response.OwnerConnection());
}

// Content-Length appears only when a length is known: the 5 units of BodyText, an explicit 0 or
// the 3 bytes of a stream. RelocateTo gives 302 with a Location field, left out when the target is
// empty. Codes outside the table read Unknown Response Code. The last case fixes the order of
// every field.
TEST(TIdHTTPResponseInfoTest, SendHeaderWritesTheExactBytes) {
  const struct {
    const char* name;
    void (*prepare)(TIdHTTPResponseInfo&);
    std::string wire;
  } cases[] = {
      {"redirect", [](TIdHTTPResponseInfo& r) { r.RelocateTo(u"HTTP://192.0.2.10:8081"); },
       "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\n"
       "Location: HTTP://192.0.2.10:8081\r\n\r\n"},
      {"redirect to nowhere", [](TIdHTTPResponseInfo& r) { r.RelocateTo(u""); },
       "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\n\r\n"},
      {"untouched", [](TIdHTTPResponseInfo&) {}, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
      {"417 without reason",
       [](TIdHTTPResponseInfo& r) {
         // Clearing the reason shows the blank after the code is still written, so the status line
         // ends in a space.
         r.SetStatus(417);
         r.ReasonText.clear();
         r.BodyText.clear();
       },
       "HTTP/1.1 417 \r\nConnection: close\r\n\r\n"},
      {"body text", [](TIdHTTPResponseInfo& r) { r.BodyText = u"hello"; },
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\n"},
      {"explicit zero length", [](TIdHTTPResponseInfo& r) { r.SetContentLength(0); },
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"404", [](TIdHTTPResponseInfo& r) { r.SetStatus(404); },
       "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n"},
      {"402", [](TIdHTTPResponseInfo& r) { r.SetStatus(402); },
       "HTTP/1.1 402 Unknown Response Code\r\nConnection: close\r\n\r\n"},
      {"999", [](TIdHTTPResponseInfo& r) { r.SetStatus(999); },
       "HTTP/1.1 999 Unknown Response Code\r\nConnection: close\r\n\r\n"},
      {"stream body",
       [](TIdHTTPResponseInfo& r) {
         auto stream = std::make_unique<TMemoryStream>();
         stream->Write("abc", 3);
         r.SetBodyStream(std::move(stream));
       },
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\n"},
      {"every field",
       [](TIdHTTPResponseInfo& r) {
         r.Server = u"srv";
         r.ContentType = u"text/plain";
         r.CacheControl = u"no-cache";
         // A date and time; the expected field writes it with a weekday name and GMT.
         r.Date = EncodeDate(1994, 11, 6) + EncodeTime(8, 49, 37, 0);
         // A date only, so the time in Last-Modified reads 00:00:00.
         r.LastModified = EncodeDate(1994, 11, 5);
         r.CustomHeaders.Add(u"X-Custom: 1");
         // Called after the other fields, it still gives the 302 status line, and Location is
         // written after Server.
         r.RelocateTo(u"/there");
         TIdCookieRFC2109 cookie;
         cookie.CookieName = u"id";
         cookie.Value = u"7";
         cookie.Path = u"/";
         cookie.HttpOnly = true;
         // The cookie goes out as one Set-Cookie field: name=value, then Path, then HttpOnly.
         r.SetCookies.Add(cookie);
       },
       "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\nContent-Type: text/plain\r\n"
       "Cache-control: no-cache\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nX-Custom: 1\r\n"
       "Server: srv\r\nLocation: /there\r\nLast-Modified: Sat, 05 Nov 1994 00:00:00 GMT\r\n"
       "Set-Cookie: id=7; Path=/; HttpOnly\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopResponse loop;
    c.prepare(loop.response);
    loop.response.SendHeader();
    EXPECT_EQ(c.wire, loop.output.wire);
    EXPECT_TRUE(loop.response.HeaderSent());
    // Every send starts with BeginBuffering and ends with EndBuffering on the output.
    EXPECT_EQ("BeginBuffering", loop.output.calls.front());
    EXPECT_EQ("EndBuffering", loop.output.calls.back());
  }
}

TEST(TIdHTTPResponseInfoTest, SetStatusWithoutTheLoopsCloseFlag) {
  // 404 turns a keep-alive answer into a closing one; other codes leave it.
  TRecordingResponseOutput output;
  TIdHTTPResponseInfo response(&output);
  response.Server.clear();
  // Starts from keep-alive, unlike LoopResponse.
  response.SetCloseAfterReply(false);
  response.SetStatus(404);
  EXPECT_TRUE(response.CloseAfterReply());
  response.SendHeader();
  // The closing state set by SetStatus shows up on the wire as Connection: close.
  EXPECT_EQ("HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n", output.wire);

  TIdHTTPResponseInfo kept;
  kept.SetCloseAfterReply(false);
  kept.SetStatus(500);
  EXPECT_FALSE(kept.CloseAfterReply());
  // Connection reads keep-alive while the reply does not close.
  EXPECT_EQ(u"keep-alive", kept.Connection);
}

// Codes without an entry, including 416, 0 and negative ones, fall back to Unknown Response Code.
TEST(TIdHTTPResponseInfoTest, StatusTableTexts) {
  const struct {
    int32_t code;
    const char16_t* text;
  } cases[] = {
      {100, u"Continue"},
      {203, u"Non-authoritative Information"},
      {405, u"Method not allowed"},
      {413, u"Request Entity To Long"},
      {414, u"Request-URI Too Long. 256 Chars max"},
      {416, u"Unknown Response Code"},
      {504, u"Gateway timeout"},
      {505, u"HTTP version not supported"},
      {0, u"Unknown Response Code"},
      {-1, u"Unknown Response Code"},
  };
  for (const auto& c : cases) {
    TIdHTTPResponseInfo response;
    response.SetStatus(c.code);
    EXPECT_EQ(c.code, response.StatusCode);
    EXPECT_EQ(c.text, response.ReasonText) << c.code;
  }
}

// A second SendHeader raises EIdHTTPHeaderAlreadyWritten before touching the output: neither the
// wire text nor the call list grows.
TEST(TIdHTTPResponseInfoTest, SecondSendHeaderRaisesAndWritesNothing) {
  LoopResponse loop;
  loop.response.RelocateTo(u"HTTP://a");
  loop.response.SendHeader();
  const std::string first = loop.output.wire;
  const size_t calls = loop.output.calls.size();
  try {
    loop.response.SendHeader();
    FAIL() << "no exception";
  } catch (const EIdHTTPHeaderAlreadyWritten& e) {
    EXPECT_EQ(u"Header has already been written.", e.Message());
  }
  EXPECT_EQ(first, loop.output.wire);
  EXPECT_EQ(calls, loop.output.calls.size());
}

TEST(TIdHTTPResponseInfoTest, EndBufferingRunsWhenAWriteRaises) {
  for (int failing = 0; failing < 3; ++failing) {
    SCOPED_TRACE(failing);
    LoopResponse loop;
    // failOnPut picks which write raises, here the first, second and third in turn.
    loop.output.failOnPut = failing;
    EXPECT_THROW(loop.response.SendHeader(), EIdException);
    // EndBuffering still runs last, whichever write failed.
    EXPECT_EQ("EndBuffering", loop.output.calls.back());
    // HeaderSent is already true after the failed send, unlike the case with no output at the end
    // of this file.
    EXPECT_TRUE(loop.response.HeaderSent());
  }
}

// CR, LF and NUL each turn into one blank in the status line and in Location. The CR LF pair in
// the reason therefore leaves two blanks, and no embedded text starts a field of its own.
TEST(TIdHTTPResponseInfoTest, LineBreaksAndNulsInFieldsBecomeSpacesOnTheWire) {
  LoopResponse loop;
  // A Location built from a Host value with a bare CR and a NUL in it.
  const String target = String(u"HTTP://evil\rSet-Cookie: a=1\nX: y") + u'\0' + u"z:8080";
  loop.response.RelocateTo(target);
  loop.response.ReasonText = String(u"Moved\r\nX-Reason: 1") + u'\0';
  loop.response.SendHeader();
  EXPECT_EQ(
      "HTTP/1.1 302 Moved  X-Reason: 1 \r\nConnection: close\r\n"
      "Location: HTTP://evil Set-Cookie: a=1 X: y z:8080\r\n\r\n",
      loop.output.wire);
  // No NUL byte reaches the wire.
  EXPECT_EQ(std::string::npos, loop.output.wire.find('\0'));
  // The record itself keeps the target unchanged.
  EXPECT_EQ(target, loop.response.Location);
}

// Status lines come out complete and wire-safe at any length: a negative code, the largest int32
// code, a 300-unit reason, and line ends found beyond the first eight units or at a block's end.
// Units above one byte go out as '?' and are never taken for a line end.
TEST(TIdHTTPResponseInfoTest, StatusLinesOfEveryLengthGoOutWholeAndWireSafe) {
  const struct {
    const char* name;
    int32_t code;
    String reason;
    std::string wire;
  } cases[] = {
      {"negative code", -5, u"Odd", "HTTP/1.1 -5 Odd\r\n"},
      {"largest code", 2147483647, u"", "HTTP/1.1 2147483647 \r\n"},
      {"longer than the room on the stack", 299, String(300, u'r'),
       "HTTP/1.1 299 " + std::string(300, 'r') + "\r\n"},
      {"a CR past the first eight units", 200, u"0123456789\rX", "HTTP/1.1 200 0123456789 X\r\n"},
      {"an LF at the end of a block", 200, u"abc\n", "HTTP/1.1 200 abc \r\n"},
      {"wide units are no line end", 200, String(u"ab") + u'\x800D' + u'\x010A' + u"cd",
       "HTTP/1.1 200 ab??cd\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopResponse loop;
    // Set directly rather than by SetStatus, so the reason is exactly the case's own.
    loop.response.StatusCode = c.code;
    loop.response.ReasonText = c.reason;
    loop.response.SendHeader();
    EXPECT_EQ(c.wire + "Connection: close\r\n\r\n", loop.output.wire);
  }
}

// SendBody sends the header first when it has not gone yet, then the body; afterwards BodyText is
// empty and the response lets go of any body stream.
TEST(TIdHTTPResponseInfoTest, SendBodyWritesTextStreamOrBuiltInLine) {
  {
    LoopResponse loop;
    loop.response.BodyText = u"hello";
    loop.response.SendBody();  // sends the header first
    EXPECT_EQ("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello",
              loop.output.wire);
    EXPECT_EQ(u"", loop.response.BodyText);
  }
  {
    LoopResponse loop;
    TMemoryStream stream;
    stream.Write("xyz", 3);  // position at the end: SendBody rewinds
    // Borrowed: the response uses the stream but does not own it.
    loop.response.SetBorrowedBodyStream(&stream);
    EXPECT_FALSE(loop.response.OwnsBodyStream());
    loop.response.SendBody();
    EXPECT_EQ("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nxyz",
              loop.output.wire);
    // After sending, the response no longer refers to the stream.
    EXPECT_EQ(nullptr, loop.response.BodyStream());
    EXPECT_EQ(3, stream.Size());  // borrowed: still the caller's
  }
  {
    LoopResponse loop;
    loop.response.SetStatus(403);
    // The header is sent by hand first; SendBody then writes only the built-in HTML line of code
    // and reason, ending in CR LF.
    loop.response.SendHeader();
    loop.response.SendBody();
    EXPECT_EQ(
        "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n"
        "<HTML><BODY><B>403 Forbidden</B></BODY></HTML>\r\n",
        loop.output.wire);
  }
}

// A realm turns the reply into 401 Unauthorized and replaces the chosen content type with
// text/html. It asks for Basic credentials with the realm in quotes and fills BodyText with the
// matching HTML line, yet the header carries no Content-Length.
TEST(TIdHTTPResponseInfoTest, ChallengeRealmAsksForBasicCredentials) {
  LoopResponse loop;
  loop.response.ContentType = u"text/plain";
  loop.response.ChallengeRealm = u"area";
  loop.response.SendHeader();
  EXPECT_EQ(
      "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Type: text/html\r\n"
      "WWW-Authenticate: Basic realm=\"area\"\r\n\r\n",
      loop.output.wire);
  EXPECT_EQ(u"<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>", loop.response.BodyText);
}

// A stream the response owns is freed either by ReleaseBodyStream or when the response itself is
// destroyed.
TEST(TIdHTTPResponseInfoTest, OwnedBodyStreamIsReleased) {
  // The stream reports its own end, so the test sees the release.
  struct TTrackedStream : TMemoryStream {
    explicit TTrackedStream(bool& freed) : freed_(freed) {}
    ~TTrackedStream() override { freed_ = true; }
    // Refers to the test's flag, which outlives both streams.
    bool& freed_;
  };
  bool freed = false;
  {
    TIdHTTPResponseInfo response;
    response.SetBodyStream(std::make_unique<TTrackedStream>(freed));
    EXPECT_TRUE(response.OwnsBodyStream());
    response.ReleaseBodyStream();
    EXPECT_TRUE(freed);
    EXPECT_EQ(nullptr, response.BodyStream());
  }
  freed = false;
  {
    TIdHTTPResponseInfo response;
    response.SetBodyStream(std::make_unique<TTrackedStream>(freed));
  }
  // Leaving the block destroyed the response and, with it, the stream it owned.
  EXPECT_TRUE(freed);
}

// With no output attached, SendHeader and SendBody both raise EIdHTTPResponseNotAttached, and
// HeaderSent stays false.
TEST(TIdHTTPResponseInfoTest, WithoutAnOutputNothingIsMarkedSent) {
  TIdHTTPResponseInfo response;
  EXPECT_THROW(response.SendHeader(), EIdHTTPResponseNotAttached);
  EXPECT_FALSE(response.HeaderSent());
  EXPECT_THROW(response.SendBody(), EIdHTTPResponseNotAttached);
}

}  // namespace
}  // namespace hopgate
