/*
 * Tests two stages of reading a request body. `FramingOf` takes a head parsed by
 * `TRequestHeadParser` plus its bytes, and reads Content-Length, Transfer-Encoding and Expect into
 * a `TBodyFraming`. It is checked against a table and against `FramingOfRecord`, which derives the
 * same framing through `TIdHTTPRequestInfo` over random heads. `TRequestBodyFramer` is then
 * started with a framing and driven by `Feed` over pieces of input. Each result is gathered into a
 * `TRead` and compared with a table and with the same input cut at every point.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "http/IdHTTPRequestInfo.hpp"
#include "http/RequestBodyFramer.hpp"
#include "stack/IdGlobal.hpp"

namespace hopgate {
namespace {

// Small limits so that chunk size lines and trailers reach them. A size line may hold 16 bytes
// before its LF, a CR included. The table shows a trailer count of 2 refusing at the fourth
// trailer line, and a size of 200 is allowed for the head plus trailers.
constexpr THeadLimits kLimits{16, 2, 200};

// The parser keeps only offsets and lengths into `head`, so every later use must pass the same
// bytes again. A head that fails to complete is reported with its text, and the parser is still
// returned.
TRequestHeadParser ParsedHead(const std::string& head) {
  TRequestHeadParser parser;
  // Limits large enough that no head in these tests is refused, so every failure here is a framing
  // difference.
  const THeadLimits limits{16384, 1024, 1 << 20};
  EXPECT_EQ(THeadParse::kComplete,
            parser.Parse(reinterpret_cast<const uint8_t*>(head.data()), head.size(), limits))
      << head;
  return parser;
}

// `parser` holds bounds, not text, which is why `head`'s bytes go to `FramingOf` as well.
TBodyFraming Framing(const std::string& head) {
  const TRequestHeadParser parser = ParsedHead(head);
  return FramingOf(reinterpret_cast<const uint8_t*>(head.data()), parser);
}

TEST(FramingOfTest, ReadsTheLinesAsTheRequestRecordDoes) {
  using F = TBodyFraming;
  // `length` stays 0 unless `kind` is `kLength`. A length of 0, a negative one, an unreadable one
  // or one past 2147483647 all leave `kNone`.
  const struct {
    const char* head;
    F::TKind kind;
    int64_t length;
    F::TExpectation expectation;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", F::kNone, 0, F::kNoExpectation},
      {"POST / HTTP/1.1\r\nContent-Length: 12\r\n\r\n", F::kLength, 12, F::kNoExpectation},
      {"POST / HTTP/1.1\r\ncontent-length:   7  \r\n\r\n", F::kLength, 7, F::kNoExpectation},
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", F::kNone, 0, F::kNoExpectation},
      {"POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", F::kNone, 0, F::kNoExpectation},
      {"POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", F::kNone, 0, F::kNoExpectation},
      // Read as a 32-bit number: beyond it, no length.
      {"POST / HTTP/1.1\r\nContent-Length: 2147483647\r\n\r\n", F::kLength, 2147483647,
       F::kNoExpectation},
      {"POST / HTTP/1.1\r\nContent-Length: 2147483648\r\n\r\n", F::kNone, 0, F::kNoExpectation},
      // The first line of the name counts; a folded value is unfolded.
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 9\r\n\r\n", F::kLength, 3,
       F::kNoExpectation},
      {"POST / HTTP/1.1\r\nContent-Length:\r\n 4\r\n\r\n", F::kLength, 4, F::kNoExpectation},
      {"POST / HTTP/1.1\r\nContent-Length :4\r\n\r\n", F::kNone, 0, F::kNoExpectation},
      {"POST / HTTP/1.1\r\nContent-Length: 4\xC2\r\n\r\n", F::kNone, 0, F::kNoExpectation},
      // The last coding of the last Transfer-Encoding line decides, over any
      // length.
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n", F::kChunked, 0,
       F::kNoExpectation},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked \r\n\r\n", F::kChunked, 0,
       F::kNoExpectation},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", F::kUnsupportedCoding, 0,
       F::kNoExpectation},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
       F::kUnsupportedCoding, 0, F::kNoExpectation},
      {"POST / HTTP/1.1\r\nTransfer-Encoding:\r\n\r\n", F::kUnsupportedCoding, 0,
       F::kNoExpectation},
      // An expectation counts from HTTP/1.1 on and with a value.
      {"POST / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\n", F::kLength, 2,
       F::kContinue},
      {"POST / HTTP/1.1\r\nExpect: something\r\n\r\n", F::kNone, 0, F::kOther},
      {"POST / HTTP/1.0\r\nExpect: 100-continue\r\n\r\n", F::kNone, 0, F::kNoExpectation},
      {"POST / HTTP/2.0\r\nExpect: 100-continue\r\n\r\n", F::kNone, 0, F::kContinue},
      {"POST / HTTP/1.1\r\nExpect:  \r\n\r\n", F::kNone, 0, F::kNoExpectation},
      {"POST /x\rHTTP/1.1\r\nExpect: 100-continue\r\n\r\n", F::kNone, 0, F::kContinue},
  };
  // `SCOPED_TRACE` names the failing head in any message from the checks below.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const TBodyFraming framing = Framing(c.head);
    EXPECT_EQ(c.kind, framing.Kind);
    EXPECT_EQ(c.length, framing.Length);
    EXPECT_EQ(c.expectation, framing.Expectation);
  }
}

// The framing that the request record, read from the same head, implies.
TBodyFraming FramingOfRecord(const std::string& head) {
  // Rebuilds the framing from the request record filled with the same lines, so the random test
  // can hold `FramingOf` to it.
  const TRequestHeadParser parser = ParsedHead(head);
  const auto* bytes = reinterpret_cast<const uint8_t*>(head.data());
  TIdHTTPRequestInfo request;
  const String requestLine = HeadLineText(bytes, parser.RequestLine());
  // The version is the text after the last space. `HeadLineText` turns bare CRs into spaces, so
  // "POST /x\rHTTP/1.1" gives "HTTP/1.1".
  request.ProtocolVersion = requestLine.substr(requestLine.rfind(u' ') + 1);
  for (const THeadLine& line : parser.HeaderLines(bytes)) {
    String text = HeadLineText(bytes, line);
    // A line starting with ".." loses one dot before it is added. The random name
    // "..Content-Length" therefore reaches the record as ".Content-Length".
    if (text.starts_with(u"..")) {
      text.erase(0, 1);
    }
    request.HeaderLines.Add(text);
  }
  // Fills the record's fields from `HeaderLines`; `ContentLength()` below is read only after this.
  request.ReadHeaderFields();
  TBodyFraming framing;
  int encoding = -1;
  // Keeps the last matching index, so the last Transfer-Encoding line decides, as the table
  // expects.
  for (int i = 0; i < request.HeaderLines.Count(); ++i) {
    if (TextEqualsCI(request.HeaderLines.LineName(i), u"Transfer-Encoding")) {
      encoding = i;
    }
  }
  if (encoding >= 0) {
    const String value = request.HeaderLines.LineValue(encoding);
    // Takes the last coding, trimmed of spaces and tabs. "gzip, Chunked " gives "Chunked", which
    // makes it `kChunked`. "chunked, gzip" gives "gzip", and an empty value gives "", both
    // `kUnsupportedCoding`.
    const size_t comma = value.rfind(u',');
    String last = comma == String::npos ? value : value.substr(comma + 1);
    while (!last.empty() && (last.back() == u' ' || last.back() == u'\t')) {
      last.pop_back();
    }
    while (!last.empty() && (last.front() == u' ' || last.front() == u'\t')) {
      last.erase(0, 1);
    }
    framing.Kind =
        TextEqualsCI(last, u"chunked") ? TBodyFraming::kChunked : TBodyFraming::kUnsupportedCoding;
  } else if (request.ContentLength() > 0) {
    framing.Kind = TBodyFraming::kLength;
    framing.Length = request.ContentLength();
  }
  const int expect = request.HeaderLines.FindName(u"Expect");
  const String version = request.ProtocolVersion;
  // The fifth character is the major digit and the seventh the minor. "HTTP/1.0" fails, while
  // "HTTP/1.1" and "HTTP/2.0" (because '2' > '1') pass.
  const bool http11 = version.size() >= 8 && TextEqualsCI(version.substr(0, 5), u"HTTP/") &&
                      (version[5] > u'1' || (version[5] == u'1' && version[7] >= u'1'));
  // Only the first Expect line counts, and an empty value leaves `kNoExpectation`.
  if (expect >= 0 && http11 && !request.HeaderLines.LineValue(expect).empty()) {
    framing.Expectation = TextEqualsCI(request.HeaderLines.LineValue(expect), u"100-continue")
                              ? TBodyFraming::kContinue
                              : TBodyFraming::kOther;
  }
  return framing;
}

TEST(FramingOfTest, AgreesWithTheRequestRecordOnRandomHeads) {
  // Heads of lines picked from pieces that the two readings could take
  // apart differently: letter case, blanks, folding, repeated names, bytes
  // beyond ASCII, bare CRs.
  const std::vector<std::string> names = {"Content-Length",
                                          "content-length",
                                          "CONTENT-LENGTH ",
                                          "Transfer-Encoding",
                                          "transfer-encoding",
                                          "Expect",
                                          "EXPECT",
                                          "Host",
                                          "X",
                                          "..Content-Length"};
  const std::vector<std::string> values = {"5",
                                           " 17 ",
                                           "0",
                                           "-3",
                                           "1\xC2",
                                           "chunked",
                                           "gzip,chunked",
                                           "chunked ,x",
                                           "",
                                           "100-continue",
                                           "100-CONTINUE",
                                           " \t",
                                           "abc",
                                           "2\r3"};
  // A fixed seed makes every round repeatable, and `SCOPED_TRACE` shows the head that differed.
  std::mt19937 random(20261213);
  for (int round = 0; round < 500; ++round) {
    // One head in four is HTTP/1.0, where Expect must be ignored.
    std::string head = random() % 4 == 0 ? "POST / HTTP/1.0\r\n" : "POST / HTTP/1.1\r\n";
    // Zero to four header lines.
    const int lines = static_cast<int>(random() % 5);
    for (int i = 0; i < lines; ++i) {
      head += names[random() % names.size()] + ":" + values[random() % values.size()] + "\r\n";
      // One line in five gets a continuation line starting with a space or a tab, which both
      // readings must unfold alike.
      if (random() % 5 == 0) {
        head += (random() % 2 == 0 ? " " : "\t") + values[random() % values.size()] + "\r\n";
      }
    }
    head += "\r\n";
    SCOPED_TRACE(head);
    const TBodyFraming raw = Framing(head);
    const TBodyFraming record = FramingOfRecord(head);
    EXPECT_EQ(record.Kind, raw.Kind);
    EXPECT_EQ(record.Length, raw.Length);
    EXPECT_EQ(record.Expectation, raw.Expectation);
  }
}

// How one body read ended.
struct TRead {
  TBodyParse Result = TBodyParse::kNeedMore;
  TBodyRefusal Refusal = TBodyRefusal::kNone;
  std::string Kept;
  size_t Consumed = 0;
  int64_t Dropped = 0;
  friend bool operator==(const TRead&, const TRead&) = default;
};

// Found by googletest to print a `TRead` in failure messages.
void PrintTo(const TRead& r, std::ostream* out) {
  *out << "{result " << static_cast<int>(r.Result) << ", refusal " << static_cast<int>(r.Refusal)
       << ", kept " << ::testing::PrintToString(r.Kept) << ", consumed " << r.Consumed
       << ", dropped " << r.Dropped << "}";
}

// Feeds `input` in pieces cut at `cuts` as a caller does: the bytes not read
// yet stay, and the next piece is appended to them.
TRead Feed(const TBodyFraming& framing, const std::string& input, int64_t keepLimit,
           const std::vector<size_t>& cuts = {}, const THeadLimits& limits = kLimits) {
  // The 20 passed to `Start` is what the head is taken to have counted already; trailer lines add
  // to it against `limits`' head size.
  TRequestBodyFramer framer;
  framer.Start(framing, 20);
  TRead read;
  std::string pending;
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(input.size());
  // Each cut ends a piece, and the input's end is always the last.
  for (size_t end : ends) {
    // `pending` holds the bytes the framer left unconsumed, with the new piece appended, as a
    // caller's buffer does.
    pending += input.substr(from, end - from);
    from = end;
    // A fresh buffer for each look. The framer may rewrite it, since the kept bytes are read from
    // its front.
    std::vector<uint8_t> bytes(pending.begin(), pending.end());
    size_t consumed = 0;
    size_t produced = 0;
    // The first `produced` bytes of the buffer are body bytes to keep. For "3\r\nabc\r\n..." the
    // framer places "abc" at the front, and `consumed` counts the framing bytes too.
    framer.Parse(bytes.data(), bytes.size(), limits, keepLimit, consumed, produced);
    EXPECT_LE(produced, consumed);
    read.Kept.append(bytes.begin(), bytes.begin() + static_cast<long>(produced));
    read.Consumed += consumed;
    // Unconsumed bytes, such as a following request's "X" or a half-read size line, wait for the
    // next piece.
    pending.erase(0, consumed);
    // Once complete or refused, the framer is not fed again; what remains belongs to the next
    // request.
    if (framer.Result() != TBodyParse::kNeedMore) {
      break;
    }
  }
  read.Result = framer.Result();
  read.Refusal = framer.Refusal();
  read.Dropped = framer.Dropped();
  // The framer's own count of kept bytes must match what was collected piece by piece.
  EXPECT_EQ(static_cast<int64_t>(read.Kept.size()), framer.Kept());
  return read;
}

// `Length` stays 0 for `Chunked()`, which the framer does not read for chunks.
TBodyFraming Length(int64_t length) {
  TBodyFraming framing;
  framing.Kind = TBodyFraming::kLength;
  framing.Length = length;
  return framing;
}

TBodyFraming Chunked() {
  TBodyFraming framing;
  framing.Kind = TBodyFraming::kChunked;
  return framing;
}

TEST(TRequestBodyFramerTest, ReadsLengthsAndChunksKeepingTheFirstBytes) {
  using P = TBodyParse;
  using R = TBodyRefusal;
  const struct {
    const char* what;
    TBodyFraming framing;
    std::string input;
    int64_t keep;
    TRead read;
  } cases[] = {
      {"a length, then the next request",
       Length(5),
       "hello GET",
       100,
       {P::kComplete, R::kNone, "hello", 5, 0}},
      {"a length not all here", Length(5), "hel", 100, {P::kNeedMore, R::kNone, "hel", 3, 0}},
      {"a length past the keep", Length(8), "abcdefgh", 3, {P::kComplete, R::kNone, "abc", 8, 5}},
      {"chunks",
       Chunked(),
       "3\r\nabc\r\n2\nde\n0\r\n\r\nX",
       100,
       {P::kComplete, R::kNone, "abcde", 18, 0}},
      {"hex sizes, blanks, extensions",
       Chunked(),
       "A ; x=\"a b\"\r\n0123456789\r\n0;e\r\n\r\n",
       100,
       {P::kComplete, R::kNone, "0123456789", 32, 0}},
      {"trailers",
       Chunked(),
       "1\r\nz\r\n0\r\nT: 1\r\nU: 2\r\n\r\n",
       100,
       {P::kComplete, R::kNone, "z", 23, 0}},
      {"chunks past the keep",
       Chunked(),
       "4\r\nabcd\r\n4\r\nefgh\r\n0\r\n\r\n",
       6,
       {P::kComplete, R::kNone, "abcdef", 23, 2}},
      {"no digits", Chunked(), ";x\r\n", 100, {P::kRefused, R::kBadChunk, "", 1, 0}},
      {"a blank first", Chunked(), " 4\r\n", 100, {P::kRefused, R::kBadChunk, "", 1, 0}},
      {"digits after a blank", Chunked(), "4 4\r\n", 100, {P::kRefused, R::kBadChunk, "", 3, 0}},
      {"a CR inside the size line",
       Chunked(),
       "4\r4\r\n",
       100,
       {P::kRefused, R::kBadChunk, "", 3, 0}},
      {"a byte beyond ASCII", Chunked(), "4\xC2\r\n", 100, {P::kRefused, R::kBadChunk, "", 2, 0}},
      {"an empty size line", Chunked(), "\r\n", 100, {P::kRefused, R::kBadChunk, "", 2, 0}},
      {"data not followed by its line end",
       Chunked(),
       "2\r\nabX\r\n",
       100,
       {P::kRefused, R::kBadChunk, "ab", 8, 0}},
      {"two CRs after the data",
       Chunked(),
       "2\r\nab\r\r\n",
       100,
       {P::kRefused, R::kBadChunk, "ab", 8, 0}},
      {"a size line at the limit",
       Chunked(),
       "1;" + std::string(13, 'e') + "\r\nq\r\n0\r\n\r\n",
       100,
       {P::kComplete, R::kNone, "q", 25, 0}},
      {"a size line over the limit",
       Chunked(),
       "1;" + std::string(15, 'e') + "\r\n",
       100,
       {P::kRefused, R::kLineTooLong, "", 17, 0}},
      {"too many trailers",
       Chunked(),
       "0\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n",
       100,
       {P::kRefused, R::kTooManyTrailers, "", 3 + 6 * 4, 0}},
  };
  // The default `kLimits` apply to every row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.read, Feed(c.framing, c.input, c.keep));
  }
  // A size that does not fit in 64 bits, within a line that does.
  EXPECT_EQ((TRead{P::kRefused, R::kBadChunk, "", 17, 0}),
            Feed(Chunked(), "10000000000000000\r\n", 100, {}, THeadLimits{64, 2, 200}));
  // The head counts 20 bytes here; with trailers 60 in all are allowed.
  const THeadLimits small{16, 100, 60};
  // "Tttttttttttt: 1" is 15 bytes, plus two for its line end.
  const std::string trailer = "Tttttttttttt: 1\r\n";  // counts 17
  // 20 + 3 × 17 = 71 passes 60, so the refusal comes at the third trailer's LF, after 3 + 51 = 54
  // bytes consumed.
  EXPECT_EQ((TRead{P::kRefused, R::kHeadTooLarge, "", 3 + 3 * trailer.size(), 0}),
            Feed(Chunked(), "0\r\n" + trailer + trailer + trailer + trailer, 100, {}, small));
}

TEST(TRequestBodyFramerTest, AnySplitReadsAsTheWhole) {
  std::mt19937 random(1213);
  // These include a bare CR inside chunk data, which is data, and a doubled CR after the data,
  // which is refused.
  std::vector<std::pair<TBodyFraming, std::string>> inputs = {
      {Length(9), "123456789tail"},
      {Chunked(), "3\r\nabc\r\n10;ext=1\r\n0123456789abcdef\r\n0\r\nT: v\r\n\r\nnext"},
      {Chunked(), "5\r\nab\rcd\r\n0\r\n\r\n"},
      {Chunked(), "2\r\nab\r\r\n"},
  };
  // Random chunked bodies, some broken.
  for (int i = 0; i < 200; ++i) {
    std::string body;
    const int chunks = static_cast<int>(random() % 4);
    for (int k = 0; k < chunks; ++k) {
      // Sizes 1 to 12, written in lowercase hex so that "a" to "c" appear.
      const int size = static_cast<int>(random() % 12) + 1;
      char hex[8];
      std::snprintf(hex, sizeof hex, "%x", size);
      body += hex;
      // A third of the chunks get an extension, and a quarter end the size line with LF alone.
      body += random() % 3 == 0 ? ";e" : "";
      body += random() % 4 == 0 ? "\n" : "\r\n";
      body += std::string(static_cast<size_t>(size), static_cast<char>('a' + k));
      // One chunk in ten is followed by a stray "x", which breaks the body at that point.
      body += random() % 10 == 0 ? "x\r\n" : "\r\n";
    }
    body += "0\r\n";
    // Half the bodies end with one trailer before the empty line.
    body += random() % 2 == 0 ? "Tr: 1\r\n\r\n" : "\r\n";
    inputs.emplace_back(Chunked(), body);
  }
  for (const auto& [framing, input] : inputs) {
    SCOPED_TRACE(input);
    // 100 keeps every byte here, while 4 makes the framer drop the rest and count it in `Dropped`.
    for (int64_t keep : {int64_t{100}, int64_t{4}}) {
      const TRead whole = Feed(framing, input, keep);
      // The cut runs from 0 to the size, so both an empty first piece and an empty last piece are
      // tried.
      for (size_t cut = 0; cut <= input.size(); ++cut) {
        ASSERT_EQ(whole, Feed(framing, input, keep, {cut})) << "cut at " << cut;
      }
      std::vector<size_t> oneByOne;
      // Every byte as its own piece, so each state must be resumable after every byte.
      for (size_t at = 1; at < input.size(); ++at) {
        oneByOne.push_back(at);
      }
      ASSERT_EQ(whole, Feed(framing, input, keep, oneByOne));
    }
  }
}

}  // namespace
}  // namespace hopgate
