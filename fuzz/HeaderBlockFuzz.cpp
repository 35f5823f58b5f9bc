// Feeds arbitrary bytes, after a fixed request line, to the request head
// parser under the server's own limits, whole and in pieces (a byte at a
// time, and at cuts the input itself chooses): every way must give the same
// answer and the same bounds. The header lines of a complete head then go to
// the request record: the header fields, the cookies and the credentials are
// read, and the Host value is sent back as a redirect target. Parsing and
// reading must never overrun, overflow, hang or raise, and no text from the
// request may start a line of its own in the answer or put a NUL into it.
//
// An input without an empty line gets one: the corpus holds header blocks
// that end anywhere, and their lines should still reach the readers.

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "http/IdGlobalProtocols.hpp"
#include "http/IdHTTPRequestInfo.hpp"
#include "http/IdHTTPResponseInfo.hpp"
#include "http/IdHTTPServer.hpp"
#include "http/RequestHeadParser.hpp"
#include "stack/IdGlobal.hpp"

namespace {

using namespace hopgate;

constexpr std::string_view kRequestLine = "GET / HTTP/1.1\r\n";
constexpr std::string_view kEnd = "\r\n\r\n";

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "HeaderBlockFuzz: %s\n", what);
    std::abort();
  }
}

// Checks every line the response writes: none may hold a CR, LF or NUL of
// its own.
class TCheckingOutput : public IIdResponseOutput {
 public:
  void BeginBuffering() override {}
  void PutLine(StringView line) override {
    Check(line.find_first_of(StringView(u"\r\n\0", 3)) == StringView::npos,
          "line break or NUL inside a header line");
  }
  void PutText(StringView) override {}
  void PutStream(TStream&) override {}
  void EndBuffering() override {}
};

// The limits the server holds every head to.
const THeadLimits& Limits() {
  static const THeadLimits limits = TIdHTTPServer().HeadLimits();
  return limits;
}

bool SameAnswer(const TRequestHeadParser& a, const TRequestHeadParser& b, const uint8_t* input) {
  if (a.Result() != b.Result() || a.Refusal() != b.Refusal()) {
    return false;
  }
  if (a.Result() != THeadParse::kComplete) {
    return true;
  }
  if (a.HeadSize() != b.HeadSize() || !(a.RequestLine() == b.RequestLine()) ||
      a.HeaderLineCount() != b.HeaderLineCount() || a.CountedBytes() != b.CountedBytes()) {
    return false;
  }
  const THeaderLines linesA = a.HeaderLines(input);
  const THeaderLines linesB = b.HeaderLines(input);
  auto itB = linesB.begin();
  for (const THeadLine& line : linesA) {
    if (itB == linesB.end() || !(line == *itB)) {
      return false;
    }
    ++itB;
  }
  return itB == linesB.end();
}

// Feeds the bytes up to each cut, then all of them; each look gets a copy of
// exactly the bytes so far, so a read past them is the sanitizer's finding.
TRequestHeadParser ParseInPieces(const std::vector<uint8_t>& head,
                                 const std::vector<size_t>& cuts) {
  TRequestHeadParser parser;
  for (const size_t cut : cuts) {
    auto copy = std::make_unique<uint8_t[]>(cut + 1);
    std::memcpy(copy.get(), head.data(), cut);
    if (parser.Parse(copy.get(), cut, Limits()) != THeadParse::kNeedMore) {
      break;
    }
  }
  parser.Parse(head.data(), head.size(), Limits());
  return parser;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "XST-5:30", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> head(kRequestLine.begin(), kRequestLine.end());
  head.insert(head.end(), data, data + size);
  TRequestHeadParser whole;
  if (whole.Parse(head.data(), head.size(), Limits()) == THeadParse::kNeedMore) {
    head.insert(head.end(), kEnd.begin(), kEnd.end());
    whole = TRequestHeadParser();
    whole.Parse(head.data(), head.size(), Limits());
  }
  Check(whole.Result() != THeadParse::kNeedMore, "a head with an empty line still needs more");

  TRequestHeadParser dripped;
  for (size_t cut = 0; cut <= head.size(); ++cut) {
    dripped.Parse(head.data(), cut, Limits());
  }
  Check(SameAnswer(whole, dripped, head.data()), "a byte at a time reads otherwise than whole");
  // Cuts after bytes below 0x20 and inside runs of equal bytes, where lines
  // and their ends are; a few dozen, as each piece is a copy.
  std::vector<size_t> cuts;
  for (size_t i = 0; i < head.size() && cuts.size() < 48; ++i) {
    if (head[i] < 0x20 || (i > 0 && head[i] == head[i - 1])) {
      cuts.push_back(i);
    }
  }
  Check(SameAnswer(whole, ParseInPieces(head, cuts), head.data()),
        "pieces read otherwise than whole");
  if (whole.Result() != THeadParse::kComplete) {
    return 0;  // the loop closes without an answer
  }

  // Every byte as the character of that code, and CRs kept: wider than the
  // text the request loop makes of a line (7-bit ASCII, bare CRs as spaces),
  // so that the readers also meet code units above 0x7F and CRs.
  TIdHTTPRequestInfo request;
  for (const THeadLine& line : whole.HeaderLines(head.data())) {
    request.HeaderLines.Add(BytesToText(head.data() + line.Offset, line.Length, weByte));
  }

  request.ReadHeaderFields();
  request.ReadRequestCookies();
  Check(request.RequestCookies.Count() <= TIdHTTPRequestInfo::kMaxRequestCookies,
        "cookie limit exceeded");
  request.ReadAuthorization();

  TStringList all;
  request.HeaderLines.CollectAll(request.HeaderLines.LineName(0), &all);

  TCheckingOutput output;
  TIdHTTPResponseInfo response(&output);
  response.RelocateTo(u"HTTP://" + request.Host);
  response.ReasonText = request.UserAgent;
  response.SendHeader();
  return 0;
}
