#include "http/IdHTTPResponseInfo.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <iterator>
#include <utility>

#include "http/IdGlobalProtocols.hpp"

namespace hopgate {

using namespace std::string_view_literals;

namespace {

// The product text a fresh record carries until the server puts its own.
constexpr StringView kBuiltInServer = u"hopgate";

struct TStatusText {
  int32_t code;
  StringView text;
};

constexpr TStatusText kStatusTexts[] = {
    {100, u"Continue"},
    {200, u"OK"},
    {201, u"Created"},
    {202, u"Accepted"},
    {203, u"Non-authoritative Information"},
    {204, u"No Content"},
    {205, u"Reset Content"},
    {206, u"Partial Content"},
    {301, u"Moved Permanently"},
    {302, u"Moved Temporarily"},
    {303, u"See Other"},
    {304, u"Not Modified"},
    {305, u"Use Proxy"},
    {400, u"Bad Request"},
    {401, u"Unauthorized"},
    {403, u"Forbidden"},
    {404, u"Not Found"},
    {405, u"Method not allowed"},
    {406, u"Not Acceptable"},
    {407, u"Proxy Authentication Required"},
    {408, u"Request Timeout"},
    {409, u"Conflict"},
    {410, u"Gone"},
    {411, u"Length Required"},
    {412, u"Precondition Failed"},
    {413, u"Request Entity To Long"},
    {414, u"Request-URI Too Long. 256 Chars max"},
    {415, u"Unsupported Media Type"},
    {417, u"Expectation Failed"},
    {500, u"Internal Server Error"},
    {501, u"Not Implemented"},
    {502, u"Bad Gateway"},
    {503, u"Service Unavailable"},
    {504, u"Gateway timeout"},
    {505, u"HTTP version not supported"},
};

StringView ReasonFor(int32_t code) {
  for (const TStatusText& status : kStatusTexts) {
    if (status.code == code) {
      return status.text;
    }
  }
  return u"Unknown Response Code"sv;
}

// Characters that never go out inside a header line. A CR or LF (a Location
// built from a hostile Host value, a handler's text) would start a header line
// of the sender's choosing; a NUL is invalid in a field value, and clients
// that stop a string there would read a different Location than the one
// sent.
constexpr StringView kUnsafeInLine(u"\r\n\0", 3);

// Whether the line holds any of kUnsafeInLine; all three are control codes,
// so most characters are passed over with one comparison.
bool HasUnsafeIn(const char16_t* text, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const char16_t c = text[i];
    if (c <= u'\r' && (c == u'\r' || c == u'\n' || c == u'\0')) {
      return true;
    }
  }
  return false;
}

bool HasUnsafe(StringView line) {
  size_t i = 0;
#if defined(__SSE2__)
  // Eight at a time: a block with no code unit below 14 (compared as signed,
  // so that units from 0x8000 up are looked at one by one too) has none.
  const __m128i limit = _mm_set1_epi16(u'\r' + 1);
  for (; i + 8 <= line.size(); i += 8) {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line.data() + i));
    if (_mm_movemask_epi8(_mm_cmplt_epi16(units, limit)) != 0 && HasUnsafeIn(line.data() + i, 8)) {
      return true;
    }
  }
#endif
  return HasUnsafeIn(line.data() + i, line.size() - i);
}

// Writes a line as it may go on the wire (WireSafeLine). A line without an
// unsafe character goes out as it is, uncopied.
void PutWireLine(IIdResponseOutput& out, StringView line) {
  if (!HasUnsafe(line)) {
    out.PutLine(line);
    return;
  }
  out.PutLine(WireSafeLine(line));
}

// "HTTP/1.1 " code " " reason, as a wire line. Made on the stack when it
// fits, as it mostly does.
void PutStatusLine(IIdResponseOutput& out, int32_t code, StringView reason) {
  constexpr StringView kVersion = u"HTTP/1.1 ";
  char digits[16];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, code);
  (void)error;  // an int32_t always fits
  const auto digitCount = static_cast<size_t>(end - digits);
  char16_t room[128];
  const size_t length = kVersion.size() + digitCount + 1 + reason.size();
  String large;
  char16_t* line = room;
  if (length > std::size(room)) {
    large.resize(length);
    line = large.data();
  }
  char16_t* at = std::copy(kVersion.begin(), kVersion.end(), line);
  at = std::copy(digits, end, at);
  *at++ = u' ';
  std::copy(reason.begin(), reason.end(), at);
  PutWireLine(out, StringView(line, length));
}

}  // namespace

String WireSafeLine(StringView line) {
  String copy(line);
  for (char16_t& c : copy) {
    if (kUnsafeInLine.find(c) != StringView::npos) {
      c = u' ';
    }
  }
  return copy;
}

TIdHTTPResponseInfo::TIdHTTPResponseInfo(IIdResponseOutput* output, TIdCustomHTTPServer* server)
    : TIdResponseHeaderInfo(TDefaults::kSkip), output_(output), server_(server) {
  // No content type and no length, as the layers below start.
  HeaderLines.Fold = false;
  Server = kBuiltInServer;
  SetStatus(200);
}

void TIdHTTPResponseInfo::Recycle(IIdResponseOutput* output, TIdCustomHTTPServer* server) {
  RecycleResponseFields();
  HeaderLines.Fold = false;
  Server = kBuiltInServer;
  SetStatus(200);
  detail::RecycleText(BodyText);
  if (SetCookies.Count() > 0) {
    SetCookies.Clear();
  }
  SessionRef = nullptr;
  ReleaseBodyStream();
  output_ = output;
  server_ = server;
  closeAfterReply_ = false;
  headerSent_ = false;
}

TIdHTTPResponseInfo::~TIdHTTPResponseInfo() {
  ReleaseBodyStream();
}

void TIdHTTPResponseInfo::SetStatus(int32_t code) {
  StatusCode = code;
  ReasonText = ReasonFor(code);
  if (code == 404) {
    SetCloseAfterReply(true);
  }
}

void TIdHTTPResponseInfo::RelocateTo(String target) {
  SetStatus(302);
  Location = std::move(target);
}

void TIdHTTPResponseInfo::SetCloseAfterReply(bool flag) {
  Connection = flag ? u"close"sv : u"keep-alive"sv;
  closeAfterReply_ = flag;
}

void TIdHTTPResponseInfo::BuildHeaderLines() {
  TIdResponseHeaderInfo::BuildHeaderLines();
  if (!Server.empty()) {
    HeaderLines.PutValue(u"Server"sv, Server);
  }
  if (!Location.empty()) {
    HeaderLines.PutValue(u"Location"sv, Location);
  }
  if (LastModified > 0) {
    HeaderLines.PutValue(u"Last-Modified"sv, FormatHttpDate(LastModified));
  }
  if (!ChallengeRealm.empty()) {
    SetStatus(401);
    HeaderLines.PutValue(u"WWW-Authenticate"sv, u"Basic realm=\"" + ChallengeRealm + u"\"");
    HeaderLines.PutValue(u"Content-Type"sv, u"text/html");
    BodyText = u"<HTML><BODY><B>" + IntToStr(StatusCode) + u" Unauthorized</B></BODY></HTML>";
  }
}

void TIdHTTPResponseInfo::ReleaseBodyStream() {
  bodyStream_ = nullptr;
  ownedBodyStream_.reset();
}

void TIdHTTPResponseInfo::SetBodyStream(std::unique_ptr<TStream> stream) {
  ReleaseBodyStream();
  ownedBodyStream_ = std::move(stream);
  bodyStream_ = ownedBodyStream_.get();
}

void TIdHTTPResponseInfo::SetBorrowedBodyStream(TStream* stream) {
  ReleaseBodyStream();
  bodyStream_ = stream;
}

IIdResponseOutput& TIdHTTPResponseInfo::Output() const {
  if (output_ == nullptr) {
    throw EIdHTTPResponseNotAttached();
  }
  return *output_;
}

void TIdHTTPResponseInfo::SendHeader() {
  if (headerSent_) {
    throw EIdHTTPHeaderAlreadyWritten();
  }
  IIdResponseOutput& out = Output();
  headerSent_ = true;
  if (ContentLength() == -1) {
    if (!BodyText.empty()) {
      SetContentLength(static_cast<int64_t>(BodyText.size()));
    } else if (bodyStream_ != nullptr) {
      SetContentLength(bodyStream_->Size());
    }
  }
  BuildHeaderLines();

  out.BeginBuffering();
  try {
    PutStatusLine(out, StatusCode, ReasonText);
    for (const String& line : HeaderLines.Items()) {
      PutWireLine(out, line);
    }
    if (SetCookies.Count() > 0) {
      for (const TIdCookieRFC2109& cookie : SetCookies.Snapshot()) {
        PutWireLine(out, u"Set-Cookie: " + cookie.ServerCookie());
      }
    }
    out.PutLine(u"");
  } catch (...) {
    // The buffer must be ended on every path; the failure itself passes on.
    out.EndBuffering();
    throw;
  }
  out.EndBuffering();
}

void TIdHTTPResponseInfo::SendBody() {
  if (!headerSent_) {
    SendHeader();
  }
  IIdResponseOutput& out = Output();
  if (!BodyText.empty()) {
    out.PutText(BodyText);
  } else if (bodyStream_ != nullptr) {
    bodyStream_->SetPosition(0);
    out.PutStream(*bodyStream_);
  } else {
    out.PutLine(u"<HTML><BODY><B>" + IntToStr(StatusCode) + u" " + ReasonText +
                u"</B></BODY></HTML>");
  }
  BodyText.clear();
  ReleaseBodyStream();
}

}  // namespace hopgate
