#include "http/RequestBodyFramer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "http/IdHeaderList.hpp"
#include "stack/IdGlobal.hpp"

namespace hopgate {

namespace {

StringView TrimBlanks(StringView text) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && (text[b] == u' ' || text[b] == u'\t')) {
    ++b;
  }
  while (e > b && (text[e - 1] == u' ' || text[e - 1] == u'\t')) {
    --e;
  }
  return text.substr(b, e - b);
}

bool IsContinuation(const uint8_t* head, THeadLine line) {
  // As text a bare CR is a blank too.
  const uint8_t c = line.Length > 0 ? head[line.Offset] : 0;
  return c == ' ' || c == '\t' || (c == '\r' && line.Length > 0);
}

// The value of the named line at `at` as the request record reads it: the
// line and its continuation lines as text, through the header list itself.
String ValueOf(const uint8_t* head, const TRequestHeadParser& parser, THeaderLines::TIterator at) {
  TIdHeaderList lines;
  lines.Add(HeadLineText(head, *at));
  for (++at; at != parser.HeaderLines(head).end() && IsContinuation(head, *at); ++at) {
    lines.Add(HeadLineText(head, *at));
  }
  return lines.LineValue(0);
}

// "HTTP/1.1" and later: the version number after the "/", read as major and
// minor with the lenient integer rule (-1 when not a number).
bool Http11OrLater(const String& protocolVersion) {
  String rest = protocolVersion;
  CutToken(rest, u"/");
  const String major = CutToken(rest, u".");
  const int32_t majorNumber = TrimmedToIntDef(major, -1);
  const int32_t minorNumber = TrimmedToIntDef(rest, -1);
  return majorNumber > 1 || (majorNumber == 1 && minorNumber >= 1);
}

}  // namespace

TBodyFraming FramingOf(const uint8_t* head, const TRequestHeadParser& parser) {
  TBodyFraming framing;
  const THeadLine requestLine = parser.RequestLine();
  // The version is what follows the line's last space (a bare CR counts as
  // one, as in its text; without a space, the whole line). Looked for from the
  // end: the version is short.
  const uint32_t lineEnd = requestLine.Offset + requestLine.Length;
  uint32_t versionStart = lineEnd;
  while (versionStart > requestLine.Offset && head[versionStart - 1] != ' ' &&
         head[versionStart - 1] != '\r') {
    --versionStart;
  }
  framing.Version = {versionStart, lineEnd - versionStart};
  // Mostly none of the lines is looked for: the parser has seen their names.
  if (!parser.HasFramingLines()) {
    return framing;
  }

  const THeaderLines lines = parser.HeaderLines(head);
  THeaderLines::TIterator contentLength = lines.end();
  THeaderLines::TIterator expect = lines.end();
  THeaderLines::TIterator encoding = lines.end();
  for (auto it = lines.begin(); it != lines.end(); ++it) {
    using TFramingHeader = TRequestHeadParser::TFramingHeader;
    switch (TRequestHeadParser::FramingHeaderOf(head + it->Offset, it->Length)) {
      case TFramingHeader::kContentLength:
        if (contentLength == lines.end()) {
          contentLength = it;
        }
        break;
      case TFramingHeader::kExpect:
        if (expect == lines.end()) {
          expect = it;
        }
        break;
      case TFramingHeader::kTransferEncoding:
        encoding = it;  // the last: the last coding applied is named last
        break;
      case TFramingHeader::kNone:
        break;
    }
  }
  if (encoding != lines.end()) {
    const String value = ValueOf(head, parser, encoding);
    const size_t comma = value.rfind(u',');
    const StringView last =
        comma == String::npos ? StringView(value) : StringView(value).substr(comma + 1);
    framing.Kind = TextEqualsCI(TrimBlanks(last), u"chunked") ? TBodyFraming::kChunked
                                                              : TBodyFraming::kUnsupportedCoding;
  } else if (contentLength != lines.end()) {
    const int32_t length = TrimmedToIntDef(ValueOf(head, parser, contentLength), -1);
    if (length > 0) {
      framing.Kind = TBodyFraming::kLength;
      framing.Length = length;
    }
  }
  if (expect != lines.end() && Http11OrLater(HeadLineText(head, framing.Version))) {
    const String value = ValueOf(head, parser, expect);
    if (!value.empty()) {
      framing.Expectation =
          TextEqualsCI(value, u"100-continue") ? TBodyFraming::kContinue : TBodyFraming::kOther;
    }
  }
  return framing;
}

void TRequestBodyFramer::Start(const TBodyFraming& framing, int64_t headCounted) {
  *this = TRequestBodyFramer();
  chunked_ = framing.Kind == TBodyFraming::kChunked;
  stage_ = chunked_ ? kSizeLine : kData;
  left_ = chunked_ ? 0 : framing.Length;
  headCounted_ = headCounted;
  result_ = TBodyParse::kNeedMore;
}

bool TRequestBodyFramer::EndLine(const THeadLimits& limits) {
  // The line's text leaves a CR right before the LF out.
  const int32_t textLength = pendingCR_ ? lineBytes_ - 1 : lineBytes_;
  switch (stage_) {
    case kSizeLine:
      if (!sawDigit_) {
        Refuse(TBodyRefusal::kBadChunk);
        return false;
      }
      if (size_ == 0) {
        stage_ = kTrailer;
      } else {
        left_ = size_;
        stage_ = kData;
      }
      break;
    case kDataEnd:
      if (textLength != 0) {
        Refuse(TBodyRefusal::kBadChunk);
        return false;
      }
      stage_ = kSizeLine;
      break;
    case kTrailer:
      if (textLength == 0) {
        stage_ = kDone;
        result_ = TBodyParse::kComplete;
        break;
      }
      headCounted_ += THeadLimits::CountedLength(static_cast<size_t>(textLength));
      if (limits.HeadTooLarge(headCounted_)) {
        Refuse(TBodyRefusal::kHeadTooLarge);
        return false;
      }
      if (limits.TooManyHeaderLines(trailers_)) {
        Refuse(TBodyRefusal::kTooManyTrailers);
        return false;
      }
      ++trailers_;
      break;
    default:
      break;
  }
  lineBytes_ = 0;
  pendingCR_ = false;
  sawDigit_ = false;
  afterDigits_ = false;
  inExtension_ = false;
  size_ = 0;
  return true;
}

bool TRequestBodyFramer::LineByte(uint8_t c, const THeadLimits& limits) {
  if (c == '\n') {
    return EndLine(limits);
  }
  ++lineBytes_;
  if (limits.MaxLineLength > 0 && lineBytes_ > limits.MaxLineLength) {
    Refuse(TBodyRefusal::kLineTooLong);
    return false;
  }
  // A CR ends the line's text only right before the LF: any other byte
  // after it makes it a character of the line.
  const bool crBefore = pendingCR_;
  pendingCR_ = c == '\r';
  if (stage_ != kSizeLine || inExtension_) {
    return true;  // data-end and trailer lines are judged whole; extensions are not read
  }
  if (crBefore) {
    // A CR inside the size line is no digit, blank or ";".
    Refuse(TBodyRefusal::kBadChunk);
    return false;
  }
  if (c == '\r') {
    return true;  // judged by what follows it
  }
  const int digit = c < 0x80 ? HexDigitValue(static_cast<char16_t>(c)) : -1;
  if (digit >= 0 && !afterDigits_) {
    if (size_ > (std::numeric_limits<int64_t>::max() >> 4)) {
      Refuse(TBodyRefusal::kBadChunk);
      return false;
    }
    size_ = size_ * 16 + digit;
    sawDigit_ = true;
    return true;
  }
  if (!sawDigit_) {
    Refuse(TBodyRefusal::kBadChunk);
    return false;
  }
  if (c == ' ' || c == '\t') {
    afterDigits_ = true;
    return true;
  }
  if (c == ';') {
    inExtension_ = true;
    return true;
  }
  Refuse(TBodyRefusal::kBadChunk);
  return false;
}

TBodyParse TRequestBodyFramer::Parse(uint8_t* raw, size_t size, const THeadLimits& limits,
                                     int64_t keepLimit, size_t& consumed, size_t& produced) {
  consumed = 0;
  produced = 0;
  if (result_ != TBodyParse::kNeedMore) {
    return result_;
  }
  size_t at = 0;
  while (at < size && result_ == TBodyParse::kNeedMore) {
    if (stage_ == kData) {
      const auto take =
          static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(size - at)));
      const auto keep = static_cast<size_t>(
          std::min<int64_t>(static_cast<int64_t>(take), std::max<int64_t>(0, keepLimit - kept_)));
      if (keep > 0 && produced != at) {
        std::memmove(raw + produced, raw + at, keep);
      }
      produced += keep;
      kept_ += static_cast<int64_t>(keep);
      dropped_ += static_cast<int64_t>(take - keep);
      left_ -= static_cast<int64_t>(take);
      at += take;
      if (left_ == 0) {
        if (chunked_) {
          stage_ = kDataEnd;
        } else {
          stage_ = kDone;
          result_ = TBodyParse::kComplete;
        }
      }
      continue;
    }
    if (!LineByte(raw[at++], limits)) {
      break;
    }
  }
  consumed = at;
  received_ += static_cast<int64_t>(at);
  return result_;
}

}  // namespace hopgate
