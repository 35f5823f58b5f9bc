// Feeds arbitrary bytes to the request record as a captured header block, the
// way the request loop reads one: lines end at LF (a CR before it dropped),
// the first empty line ends the block, at most 1025 lines are kept. Then the
// header fields, the cookies and the credentials are read, and the Host value
// is sent back as a redirect target. Reading must never overrun, overflow,
// hang or raise, and no text from the request may start a line of its own in
// the answer or put a NUL into it.

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "http/IdGlobalProtocols.hpp"
#include "http/IdHTTPRequestInfo.hpp"
#include "http/IdHTTPResponseInfo.hpp"
#include "stack/IdGlobal.hpp"

namespace {

using namespace hopgate;

constexpr int kMaxLines = 1025;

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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "XST-5:30", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every byte as the character of that code: wider than the wire's ASCII, so
  // the readers also meet code units above 0x7F.
  const String text = BytesToText(data, size, weByte);

  TIdHTTPRequestInfo request;
  size_t start = 0;
  while (start < text.size() && request.HeaderLines.Count() < kMaxLines) {
    size_t end = text.find(u'\n', start);
    if (end == String::npos) {
      end = text.size();
    }
    size_t lineEnd = end;
    if (lineEnd > start && text[lineEnd - 1] == u'\r') {
      --lineEnd;
    }
    if (lineEnd == start) {
      break;
    }
    request.HeaderLines.Add(text.substr(start, lineEnd - start));
    start = end + 1;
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
