#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "http/RequestHeadParser.hpp"

namespace hopgate {
namespace {

// Small limits, so that the cases at and beyond them stay readable.
constexpr THeadLimits kLimits{16, 2, 64};

// How one parse ended, with the bounds it gave as the text they cover.
struct TOutcome {
  THeadParse Result = THeadParse::kNeedMore;
  THeadRefusal Refusal = THeadRefusal::kNone;
  size_t HeadSize = 0;
  std::string RequestLine;
  std::vector<std::string> Headers;
  int64_t Counted = 0;
  int32_t Lines = 0;
  friend bool operator==(const TOutcome&, const TOutcome&) = default;
};

void PrintTo(const TOutcome& o, std::ostream* out) {
  *out << "{result " << static_cast<int>(o.Result) << ", refusal " << static_cast<int>(o.Refusal)
       << ", size " << o.HeadSize << ", request line " << ::testing::PrintToString(o.RequestLine)
       << ", headers " << ::testing::PrintToString(o.Headers) << ", counted " << o.Counted << "}";
}

const uint8_t* Bytes(std::string_view input) {
  return reinterpret_cast<const uint8_t*>(input.data());
}

std::string Text(std::string_view input, THeadLine line) {
  EXPECT_LE(line.Offset + line.Length, input.size());
  return std::string(input.substr(line.Offset, line.Length));
}

TOutcome Describe(const TRequestHeadParser& parser, std::string_view input) {
  TOutcome outcome;
  outcome.Result = parser.Result();
  outcome.Refusal = parser.Refusal();
  if (parser.Result() == THeadParse::kComplete) {
    outcome.HeadSize = parser.HeadSize();
    outcome.RequestLine = Text(input, parser.RequestLine());
    for (const THeadLine& line : parser.HeaderLines(Bytes(input))) {
      outcome.Headers.push_back(Text(input, line));
    }
    EXPECT_EQ(static_cast<int32_t>(outcome.Headers.size()), parser.HeaderLineCount());
    outcome.Counted = parser.CountedBytes();
    outcome.Lines = parser.LineCount();
  }
  return outcome;
}

// Parses `input` in pieces: the parser sees the bytes up to each cut, then
// all of them. Each look gets a copy of exactly the bytes so far, so that a
// read past them is a fault the address sanitizer sees. With `throughBytes`
// the parser is kept as raw bytes between looks, starting from all zeros, as
// the server keeps it for a waiting connection.
TOutcome ParseInPieces(std::string_view input, const std::vector<size_t>& cuts,
                       const THeadLimits& limits = kLimits, bool throughBytes = false) {
  alignas(TRequestHeadParser) unsigned char state[sizeof(TRequestHeadParser)] = {};
  TRequestHeadParser parser;
  std::vector<size_t> sizes = cuts;
  sizes.push_back(input.size());
  THeadParse last = THeadParse::kNeedMore;
  for (const size_t size : sizes) {
    const auto copy = std::make_unique<uint8_t[]>(size);
    if (size > 0) {
      std::memcpy(copy.get(), input.data(), size);
    }
    if (throughBytes) {
      std::memcpy(&parser, state, sizeof parser);
    }
    const THeadParse result = parser.Parse(size > 0 ? copy.get() : nullptr, size, limits);
    if (throughBytes) {
      std::memcpy(state, &parser, sizeof parser);
    }
    EXPECT_EQ(result, parser.Result());
    if (last != THeadParse::kNeedMore) {
      EXPECT_EQ(last, result) << "an answer once given stays";
    }
    last = result;
  }
  return Describe(parser, input);
}

TOutcome ParseWhole(std::string_view input, const THeadLimits& limits = kLimits) {
  return ParseInPieces(input, {}, limits);
}

std::string Repeat(size_t count, char c) {
  return std::string(count, c);
}

// A request line of exactly `length` bytes.
std::string RequestLineOf(size_t length) {
  return "GET /" + Repeat(length - 7, 'a') + " x";
}

const struct TCase {
  const char* what;
  std::string input;
  THeadParse result;
  THeadRefusal refusal;
  std::string requestLine;
  std::vector<std::string> headers;
  size_t headSize;
} kCases[] = {
    // Complete heads.
    {"LF alone",
     "GET / HTTP/1.0\n\n",
     THeadParse::kComplete,
     THeadRefusal::kNone,
     "GET / HTTP/1.0",
     {},
     16},
    {"CR LF",
     "GET / HTTP/1.1\r\nHost: a\r\nX: y\r\n\r\n",
     THeadParse::kComplete,
     THeadRefusal::kNone,
     "GET / HTTP/1.1",
     {"Host: a", "X: y"},
     33},
    {"mixed line ends",
     "GET / x\nA: 1\r\nB: 2\n\r\n",
     THeadParse::kComplete,
     THeadRefusal::kNone,
     "GET / x",
     {"A: 1", "B: 2"},
     21},
    {"bare CRs stay inside the lines",
     "GET\r/ x\r\nA:\rb\r\n\r\r\n\r\n",
     THeadParse::kComplete,
     THeadRefusal::kNone,
     "GET\r/ x",
     {"A:\rb", "\r"},
     20},
    {"a bare CR is the request line's space",
     "GET\r\r\n\r\n",
     THeadParse::kComplete,
     THeadRefusal::kNone,
     "GET\r",
     {},
     8},
    {"a blank header line is a line",
     "GET / x\r\n \r\n\t\r\n\r\n",
     THeadParse::kComplete,
     THeadRefusal::kNone,
     "GET / x",
     {" ", "\t"},
     17},
    {"CR LF then LF ends it",
     "GET / x\r\nA: 1\r\n\n",
     THeadParse::kComplete,
     THeadRefusal::kNone,
     "GET / x",
     {"A: 1"},
     16},
    {"LF then CR LF ends it",
     "GET / x\nA: 1\n\r\n",
     THeadParse::kComplete,
     THeadRefusal::kNone,
     "GET / x",
     {"A: 1"},
     15},
    {"the body after the head is left alone",
     "GET / x\r\n\r\n" + Repeat(40, 'b'),
     THeadParse::kComplete,
     THeadRefusal::kNone,
     "GET / x",
     {},
     11},
    {"a second head after the first is left alone",
     "GET / x\n\nnospace\n\n",
     THeadParse::kComplete,
     THeadRefusal::kNone,
     "GET / x",
     {},
     9},

    // Not yet.
    {"nothing", "", THeadParse::kNeedMore, THeadRefusal::kNone, "", {}, 0},
    {"half a request line", "GET / x", THeadParse::kNeedMore, THeadRefusal::kNone, "", {}, 0},
    {"no empty line yet",
     "GET / x\r\nHost: a\r\n",
     THeadParse::kNeedMore,
     THeadRefusal::kNone,
     "",
     {},
     0},
    {"the empty line's CR without its LF",
     "GET / x\r\n\r",
     THeadParse::kNeedMore,
     THeadRefusal::kNone,
     "",
     {},
     0},

    // The request line's space.
    {"request line without a space",
     "GET\r\nHost: a\r\n\r\n",
     THeadParse::kRefused,
     THeadRefusal::kNoSpaceInRequestLine,
     "",
     {},
     0},
    {"refused before the rest comes",
     "GET\n",
     THeadParse::kRefused,
     THeadRefusal::kNoSpaceInRequestLine,
     "",
     {},
     0},
    {"a space in the next line does not count",
     "GET\nA b\n\n",
     THeadParse::kRefused,
     THeadRefusal::kNoSpaceInRequestLine,
     "",
     {},
     0},
    {"empty first line",
     "\r\nGET / x\r\n\r\n",
     THeadParse::kRefused,
     THeadRefusal::kNoSpaceInRequestLine,
     "",
     {},
     0},
    {"empty first line, LF alone",
     "\n",
     THeadParse::kRefused,
     THeadRefusal::kNoSpaceInRequestLine,
     "",
     {},
     0},

    // The line length: bytes before the LF, a CR included.
    {"request line at the limit with CR",
     RequestLineOf(15) + "\r\n\r\n",
     THeadParse::kComplete,
     THeadRefusal::kNone,
     RequestLineOf(15),
     {},
     19},
    {"request line at the limit without CR",
     RequestLineOf(16) + "\n\n",
     THeadParse::kComplete,
     THeadRefusal::kNone,
     RequestLineOf(16),
     {},
     18},
    {"request line one over with CR",
     RequestLineOf(16) + "\r\n\r\n",
     THeadParse::kRefused,
     THeadRefusal::kLineTooLong,
     "",
     {},
     0},
    {"request line one over without CR",
     RequestLineOf(17) + "\n\n",
     THeadParse::kRefused,
     THeadRefusal::kLineTooLong,
     "",
     {},
     0},
    {"at the limit without its LF yet",
     RequestLineOf(16),
     THeadParse::kNeedMore,
     THeadRefusal::kNone,
     "",
     {},
     0},
    {"at the limit and a CR, no LF yet",
     RequestLineOf(16) + "\r",
     THeadParse::kRefused,
     THeadRefusal::kLineTooLong,
     "",
     {},
     0},
    {"one over without any LF",
     RequestLineOf(17),
     THeadParse::kRefused,
     THeadRefusal::kLineTooLong,
     "",
     {},
     0},
    {"header line at the limit",
     "GET / x\r\nA: " + Repeat(12, 'v') + "\r\n\r\n",
     THeadParse::kComplete,
     THeadRefusal::kNone,
     "GET / x",
     {"A: " + Repeat(12, 'v')},
     28},
    {"header line one over",
     "GET / x\r\nA: " + Repeat(13, 'v') + "\r\n\r\n",
     THeadParse::kRefused,
     THeadRefusal::kLineTooLong,
     "",
     {},
     0},
    {"header line one over without its LF",
     "GET / x\r\nA: " + Repeat(14, 'v'),
     THeadParse::kRefused,
     THeadRefusal::kLineTooLong,
     "",
     {},
     0},

    // The header line count: MaxHeaderLines + 1 are taken.
    {"header lines at the limit",
     "GET / x\r\n1\r\n2\r\n3\r\n\r\n",
     THeadParse::kComplete,
     THeadRefusal::kNone,
     "GET / x",
     {"1", "2", "3"},
     20},
    {"one header line over",
     "GET / x\r\n1\r\n2\r\n3\r\n4\r\n\r\n",
     THeadParse::kRefused,
     THeadRefusal::kTooManyHeaderLines,
     "",
     {},
     0},
    {"refused at that line's LF",
     "GET / x\r\n1\r\n2\r\n3\r\n4\n",
     THeadParse::kRefused,
     THeadRefusal::kTooManyHeaderLines,
     "",
     {},
     0},
    {"not before it",
     "GET / x\r\n1\r\n2\r\n3\r\n4",
     THeadParse::kNeedMore,
     THeadRefusal::kNone,
     "",
     {},
     0},

    // The head's size: each line counts its length plus two, the empty line
    // too.
    {"head size at the limit",
     RequestLineOf(12) + "\n" + Repeat(14, 'h') + "\r\n" + Repeat(14, 'i') + "\n" +
         Repeat(14, 'j') + "\r\n\r\n",
     THeadParse::kComplete,
     THeadRefusal::kNone,
     RequestLineOf(12),
     {Repeat(14, 'h'), Repeat(14, 'i'), Repeat(14, 'j')},
     62},
    {"one over, at the empty line",
     RequestLineOf(13) + "\n" + Repeat(14, 'h') + "\r\n" + Repeat(14, 'i') + "\n" +
         Repeat(14, 'j') + "\r\n\r\n",
     THeadParse::kRefused,
     THeadRefusal::kHeadTooLarge,
     "",
     {},
     0},
    {"over before the end",
     RequestLineOf(15) + "\n" + Repeat(14, 'h') + "\n" + Repeat(14, 'i') + "\n" + Repeat(14, 'j') +
         "\n",
     THeadParse::kRefused,
     THeadRefusal::kHeadTooLarge,
     "",
     {},
     0},
    {"the size is looked at before the count",
     RequestLineOf(16) + "\n" + Repeat(14, 'h') + "\n" + Repeat(14, 'i') + "\n" + Repeat(12, 'j') +
         "\n" + Repeat(16, 'k') + "\n",
     THeadParse::kRefused,
     THeadRefusal::kHeadTooLarge,
     "",
     {},
     0},
};

TEST(TRequestHeadParserTest, ReadsHeadsAsTheTableSays) {
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.what);
    TOutcome expected;
    expected.Result = c.result;
    expected.Refusal = c.refusal;
    if (c.result == THeadParse::kComplete) {
      expected.HeadSize = c.headSize;
      expected.RequestLine = c.requestLine;
      expected.Headers = c.headers;
      expected.Counted = static_cast<int64_t>(c.requestLine.size()) + 2 + 2;
      for (const std::string& header : c.headers) {
        expected.Counted += static_cast<int64_t>(header.size()) + 2;
      }
      expected.Lines = static_cast<int32_t>(c.headers.size()) + 2;
    }
    EXPECT_EQ(expected, ParseWhole(c.input));
  }
}

TEST(TRequestHeadParserTest, LimitsOfZeroOrLessHoldNothing) {
  const std::string head = RequestLineOf(40) + "\r\n1\r\n2\r\n3\r\n4\r\n5\r\n\r\n";
  const TOutcome outcome = ParseWhole(head, {0, -1, 1 << 20});
  EXPECT_EQ(THeadParse::kComplete, outcome.Result);
  EXPECT_EQ(5u, outcome.Headers.size());
  EXPECT_EQ(head.size(), outcome.HeadSize);
}

// The same head in any pieces gives the same answer and the same bounds as the
// head whole: at every single cut, a byte at a time (also kept as raw bytes
// between looks), and in random pieces. Over the table and random heads of the
// bytes that matter, under limits small enough for every refusal to occur.
TEST(TRequestHeadParserTest, AnySplitReadsAsTheWhole) {
  std::vector<std::string> inputs;
  for (const TCase& c : kCases) {
    inputs.push_back(c.input);
  }
  uint32_t seed = 20240611;
  const auto next = [&] {
    seed = seed * 1103515245 + 12345;
    return (seed >> 16) & 0x7fff;
  };
  for (int n = 0; n < 400; ++n) {
    static const char kAlphabet[] = "\n\n\n\r\r  ab:.\x80";
    std::string input;
    const size_t length = next() % 90;
    for (size_t i = 0; i < length; ++i) {
      input += kAlphabet[next() % (sizeof kAlphabet - 1)];
    }
    inputs.push_back(input);
  }
  int complete = 0;
  int refused = 0;
  for (const std::string& input : inputs) {
    SCOPED_TRACE(::testing::PrintToString(input));
    const TOutcome whole = ParseWhole(input);
    complete += whole.Result == THeadParse::kComplete;
    refused += whole.Result == THeadParse::kRefused;
    for (size_t cut = 0; cut < input.size(); ++cut) {
      ASSERT_EQ(whole, ParseInPieces(input, {cut})) << "cut at " << cut;
    }
    std::vector<size_t> everyByte;
    for (size_t size = 0; size < input.size(); ++size) {
      everyByte.push_back(size);
    }
    ASSERT_EQ(whole, ParseInPieces(input, everyByte, kLimits, true)) << "a byte at a time";
    for (int round = 0; round < 4; ++round) {
      std::vector<size_t> cuts;
      for (size_t size = next() % 8; size < input.size(); size += 1 + next() % 12) {
        cuts.push_back(size);
      }
      ASSERT_EQ(whole, ParseInPieces(input, cuts)) << ::testing::PrintToString(cuts);
    }
  }
  // The random heads reach both ends, not only "needs more".
  EXPECT_GT(complete, 40);
  EXPECT_GT(refused, 40);
}

// A head as large as the server takes, dripped a byte at a time: each look
// sees only the new byte, so this takes a million short looks, not half a
// million million.
TEST(TRequestHeadParserTest, ADrippedHeadCostsTimeLinearInItsSize) {
  const THeadLimits limits{16384, 1024, 1 << 20};
  std::string head = "GET /" + Repeat(16000, 'p') + " HTTP/1.1\r\n";
  for (int i = 0; i < 1000; ++i) {
    head += "X-" + std::to_string(i) + ": " + Repeat(1000, 'v') + "\r\n";
  }
  head += "\r\n";
  ASSERT_GT(head.size(), 1000000u);
  TRequestHeadParser parser;
  for (size_t size = 0; size < head.size(); ++size) {
    ASSERT_EQ(THeadParse::kNeedMore, parser.Parse(Bytes(head), size, limits));
  }
  ASSERT_EQ(THeadParse::kComplete, parser.Parse(Bytes(head), head.size(), limits));
  EXPECT_EQ(head.size(), parser.HeadSize());
  EXPECT_EQ(1000, parser.HeaderLineCount());
}

TEST(TRequestHeadParserTest, LineTextIsSevenBitAsciiWithBareCRsAsSpaces) {
  const struct {
    std::string_view bytes;
    String text;
  } cases[] = {
      {"GET / HTTP/1.1", u"GET / HTTP/1.1"},
      {"GET\r/\rx", u"GET / x"},
      {"A: \x80\xff\x7f", u"A: ??\x7f"},
      {"", u""},
      // Long enough to be widened sixteen at a time, with the odd byte and a
      // CR past the first block.
      {"User-Agent: a-client/1.0 (some platform; rv:1)\r\xc3x",
       u"User-Agent: a-client/1.0 (some platform; rv:1) ?x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    // Taken from inside a larger input, by its bounds.
    const std::string input = "<<" + std::string(c.bytes) + ">>";
    const THeadLine line{2, static_cast<uint32_t>(c.bytes.size())};
    EXPECT_EQ(c.text, HeadLineText(Bytes(input), line));
    // Into a string that held a longer text, and one that held a shorter.
    for (String held : {String(u"a longer text than any line of this table\r"), String(u"x")}) {
      AssignHeadLineText(held, Bytes(input), line);
      EXPECT_EQ(c.text, held);
    }
  }
}

}  // namespace
}  // namespace hopgate
