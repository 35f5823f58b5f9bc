#include "http/RequestHeadParser.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "stack/IdGlobal.hpp"

namespace hopgate {

namespace {

const uint8_t* FindLF(const uint8_t* from, const uint8_t* to) {
  return static_cast<const uint8_t*>(std::memchr(from, '\n', static_cast<size_t>(to - from)));
}

char UpperAscii(uint8_t c) {
  return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
}

// Whether the line is named `name`: the name in any letter case, then the
// ":" at once.
bool LineNamed(const uint8_t* line, size_t length, std::string_view name) {
  if (length < name.size() + 1 || line[name.size()] != ':') {
    return false;
  }
  for (size_t i = 0; i < name.size(); ++i) {
    if (UpperAscii(line[i]) != UpperAscii(static_cast<uint8_t>(name[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

TRequestHeadParser::TFramingHeader TRequestHeadParser::FramingHeaderOf(const uint8_t* line,
                                                                       size_t length) {
  // Most lines are ruled out by their first letter.
  switch (length > 0 ? UpperAscii(line[0]) : 0) {
    case 'C':
      return LineNamed(line, length, "Content-Length") ? TFramingHeader::kContentLength
                                                       : TFramingHeader::kNone;
    case 'E':
      return LineNamed(line, length, "Expect") ? TFramingHeader::kExpect : TFramingHeader::kNone;
    case 'T':
      return LineNamed(line, length, "Transfer-Encoding") ? TFramingHeader::kTransferEncoding
                                                          : TFramingHeader::kNone;
    default:
      return TFramingHeader::kNone;
  }
}

THeadParse TRequestHeadParser::Parse(const uint8_t* input, size_t size, const THeadLimits& limits) {
  if (result_ != THeadParse::kNeedMore) {
    return result_;
  }
  const uint8_t* const last = input + size;
  while (scanned_ < size) {
    const uint8_t* lf = FindLF(input + scanned_, last);
    const uint8_t* const end = lf != nullptr ? lf : last;
    if (headersStart_ == 0 && requestSpace_ == 0) {
      // The request line's space is looked for in the same pass that brings
      // its bytes, so that a request line dripped a byte at a time is not
      // searched again at its LF. A CR counts: one that does not end the line
      // is read as a space; one that does ends it too late to matter (see
      // the check below).
      const uint8_t* space =
          std::find_if(input + scanned_, end, [](uint8_t c) { return c == ' ' || c == '\r'; });
      if (space != end) {
        requestSpace_ = static_cast<uint32_t>(space - input) + 1;
      }
    }
    if (lf == nullptr) {
      scanned_ = static_cast<uint32_t>(size);
      break;
    }
    const auto at = static_cast<uint32_t>(lf - input);
    if (limits.MaxLineLength > 0 && at - lineStart_ > static_cast<uint32_t>(limits.MaxLineLength)) {
      return Refuse(THeadRefusal::kLineTooLong);
    }
    const uint32_t length = LineLength(input, lineStart_, at);
    // The empty line that ends the head counts towards its size too.
    counted_ += THeadLimits::CountedLength(length);
    scanned_ = at + 1;
    if (limits.HeadTooLarge(counted_)) {
      return Refuse(THeadRefusal::kHeadTooLarge);
    }
    if (headersStart_ == 0) {
      requestLineLength_ = length;
      headersStart_ = scanned_;
      lineStart_ = scanned_;
      // The request line starts at 0: a space or CR before its length is
      // inside it.
      if (requestSpace_ == 0 || requestSpace_ > length) {
        return Refuse(THeadRefusal::kNoSpaceInRequestLine);
      }
      continue;
    }
    if (length == 0) {
      // lineStart_ stays on the empty line: the header block ends there.
      result_ = THeadParse::kComplete;
      return result_;
    }
    if (limits.TooManyHeaderLines(headerLines_)) {
      return Refuse(THeadRefusal::kTooManyHeaderLines);
    }
    ++headerLines_;
    if (!framingLines_ && FramingHeaderOf(input + lineStart_, length) != TFramingHeader::kNone) {
      framingLines_ = true;
    }
    lineStart_ = scanned_;
  }
  // A line reader would give up on this line without waiting for its LF.
  if (limits.MaxLineLength > 0 && size - lineStart_ > static_cast<size_t>(limits.MaxLineLength)) {
    return Refuse(THeadRefusal::kLineTooLong);
  }
  return THeadParse::kNeedMore;
}

void THeaderLines::TIterator::Next(uint32_t at) {
  if (at >= end_) {
    line_ = {end_, 0};
    next_ = end_;
    return;
  }
  // The parser has seen every header line end in an LF before end_.
  const uint8_t* lf = FindLF(input_ + at, input_ + end_);
  const auto lfAt = static_cast<uint32_t>(lf - input_);
  line_ = {at, TRequestHeadParser::LineLength(input_, at, lfAt)};
  next_ = lfAt + 1;
}

String HeadLineText(const uint8_t* input, THeadLine line) {
  String text;
  AssignHeadLineText(text, input, line);
  return text;
}

void AssignHeadLineText(String& text, const uint8_t* input, THeadLine line) {
  // A CR that did not end the line is taken as a space, as a recipient of
  // HTTP/1.1 may: kept as it is, it would reach values that are written back
  // into the answer (the host in a Location line) and start a line there.
  const uint8_t* data = input + line.Offset;
  text.resize(line.Length);
  char16_t* out = text.data();
  size_t i = WidenAsciiPrefix(data, line.Length, out);
  for (; i < line.Length; ++i) {
    const uint8_t c = data[i];
    out[i] = c < 0x80 ? c : kAsciiSubstitute;
  }
  // A CR inside a line is rare (the parser has ended the line at its LF and
  // cut a CR before it): looked for among the bytes first.
  if (std::memchr(data, '\r', line.Length) != nullptr) {
    for (char16_t& c : text) {
      if (c == u'\r') {
        c = u' ';
      }
    }
  }
}

}  // namespace hopgate
