#pragma once

// The request head's grammar and limits, in one place: the request line, the
// header lines and the empty line that ends them, each line ended by an LF
// with an optional CR before it. The acceptor's first look, the waiting set
// (both through TIdCustomHTTPServer::HeadArrived) and the request loop all
// read a head through TRequestHeadParser, so they cannot disagree on where a
// head ends or which heads are refused.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>

#include "platform/SysUtils.hpp"

namespace hopgate {

// What a request head is held to. The server fills one from its settings
// (TIdCustomHTTPServer::HeadLimits) and hands the same to every reader.
struct THeadLimits {
  // Bytes of a line before its LF, a CR before the LF included; 0 or less:
  // no limit.
  int32_t MaxLineLength = 0;
  // A header block takes this many lines plus one; the next line (the empty
  // line that ends the block not counted) breaks it. 0 or less: no limit.
  int32_t MaxHeaderLines = 0;
  // The head's size as counted by CountedLength over all its lines, the
  // empty line included.
  int64_t MaxHeadBytes = 0;

  // What a line of `length` bytes, its line end left out, adds to the head's
  // size: it counts as if it had ended in CR LF.
  static constexpr int64_t CountedLength(size_t length) { return static_cast<int64_t>(length) + 2; }
  bool HeadTooLarge(int64_t counted) const { return counted > MaxHeadBytes; }
  // Whether a header line that follows `taken` others breaks MaxHeaderLines.
  bool TooManyHeaderLines(int32_t taken) const {
    return MaxHeaderLines > 0 && taken > MaxHeaderLines;
  }
};

enum class THeadParse : uint8_t { kNeedMore, kComplete, kRefused };

// Why a head was refused, in the order the checks are made for each line:
// its length, then the head's size, then the line's own rule.
enum class THeadRefusal : uint8_t {
  kNone,
  // A line longer than MaxLineLength before its LF, or more bytes than that
  // without an LF.
  kLineTooLong,
  // The head's size, as THeadLimits counts it, beyond MaxHeadBytes (the
  // empty line at its end counts too).
  kHeadTooLarge,
  // A request line without a space; a bare CR in it counts as one (it is
  // read as a space), and the empty line has none.
  kNoSpaceInRequestLine,
  // A header line after MaxHeaderLines + 1 others.
  kTooManyHeaderLines,
};

// One line of a head: where it starts, counted from the head's first byte,
// and its length without its line end (the LF and a CR before it).
struct THeadLine {
  uint32_t Offset = 0;
  uint32_t Length = 0;
  friend bool operator==(const THeadLine&, const THeadLine&) = default;
};

class THeaderLines;

// Reads one request head from bytes that arrive in any pieces. Parse is
// called with the head's bytes so far, each time with the same bytes as
// before plus what has come since; it looks only at what it has not looked at
// yet, so a head dripped a byte at a time costs time linear in its size. It
// never looks past the head's end: the bytes after it (a body, the next
// request) are left alone.
//
// Pure: no allocation, no clock, no I/O. The state is a few offsets and
// counts, trivially copyable, and all zero bytes are the start state, so that
// a caller may keep it as raw bytes between looks (TIdHeadScanState). Not
// shared between threads: each use is one thread's at a time.
class TRequestHeadParser {
 public:
  // Looks at input[0, size) beyond what earlier calls looked at, under
  // `limits` (the same for every call of one head). Once the head is
  // complete or refused the answer stays, whatever comes after. The input
  // must hold the head from its first byte and fewer than 2^31 bytes; input
  // may be null when size is 0.
  THeadParse Parse(const uint8_t* input, size_t size, const THeadLimits& limits);

  THeadParse Result() const { return result_; }
  // kNone unless the result is kRefused.
  THeadRefusal Refusal() const { return refusal_; }

  // After kComplete:
  //  - the head's bytes, its empty line included: what follows them is not
  //    the head's;
  size_t HeadSize() const { return scanned_; }
  //  - the request line (it starts the head);
  THeadLine RequestLine() const { return {0, requestLineLength_}; }
  //  - the header lines between it and the empty line, in order, found in
  //    the same input Parse was given (valid while those bytes are);
  THeaderLines HeaderLines(const uint8_t* input) const;
  int32_t HeaderLineCount() const { return headerLines_; }
  //  - the head's size as THeadLimits counts it, and its lines, the request
  //    line and the empty line included.
  int64_t CountedBytes() const { return counted_; }
  int32_t LineCount() const { return headerLines_ + 2; }
  //  - whether a header line is named Content-Length, Transfer-Encoding or
  //    Expect (FramingHeaderOf): without one, the request has no body
  //    and expects nothing, and FramingOf need not look at the lines.
  bool HasFramingLines() const { return framingLines_; }

  // Which header that frames a body or asks before it the line (its bytes
  // without the line end) names, as the request record reads a name: the
  // name, in any letter case, then the ":" at once.
  enum class TFramingHeader : uint8_t { kNone, kContentLength, kExpect, kTransferEncoding };
  static TFramingHeader FramingHeaderOf(const uint8_t* line, size_t length);

  // The length of the line from `start` to the LF at `lf`, without its line
  // end.
  static uint32_t LineLength(const uint8_t* input, size_t start, size_t lf) {
    const size_t raw = lf - start;
    return static_cast<uint32_t>(raw > 0 && input[lf - 1] == '\r' ? raw - 1 : raw);
  }

 private:
  THeadParse Refuse(THeadRefusal reason) {
    refusal_ = reason;
    result_ = THeadParse::kRefused;
    return result_;
  }

  // Bytes looked at; on completion, the head's size.
  uint32_t scanned_ = 0;
  // Where the line being read starts; on completion, where the empty line
  // does.
  uint32_t lineStart_ = 0;
  // 0 until the request line has ended; then where the header lines start.
  uint32_t headersStart_ = 0;
  uint32_t requestLineLength_ = 0;
  // 1 + where the request line's first space or CR is; 0 while none has
  // been seen.
  uint32_t requestSpace_ = 0;
  int32_t headerLines_ = 0;
  int64_t counted_ = 0;
  THeadParse result_ = THeadParse::kNeedMore;
  THeadRefusal refusal_ = THeadRefusal::kNone;
  // A header line so far names a framing header (FramingHeaderOf).
  bool framingLines_ = false;
};

static_assert(std::is_trivially_copyable_v<TRequestHeadParser>);
static_assert(sizeof(TRequestHeadParser) <= 64);

// The header lines of a complete head, as THeadLine values in order (a
// forward range for range-for).
class THeaderLines {
 public:
  class TIterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = THeadLine;
    using difference_type = std::ptrdiff_t;
    using pointer = const THeadLine*;
    using reference = const THeadLine&;

    TIterator() = default;
    const THeadLine& operator*() const { return line_; }
    const THeadLine* operator->() const { return &line_; }
    TIterator& operator++() {
      Next(next_);
      return *this;
    }
    TIterator operator++(int) {
      TIterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const TIterator& a, const TIterator& b) {
      return a.line_.Offset == b.line_.Offset;
    }

   private:
    friend class THeaderLines;
    TIterator(const uint8_t* input, uint32_t at, uint32_t end) : input_(input), end_(end) {
      Next(at);
    }
    void Next(uint32_t at);

    const uint8_t* input_ = nullptr;
    uint32_t end_ = 0;
    // Where the line after this one starts.
    uint32_t next_ = 0;
    THeadLine line_;
  };

  TIterator begin() const { return TIterator(input_, begin_, end_); }
  TIterator end() const { return TIterator(input_, end_, end_); }

 private:
  friend class TRequestHeadParser;
  THeaderLines(const uint8_t* input, uint32_t begin, uint32_t end)
      : input_(input), begin_(begin), end_(end) {}

  const uint8_t* input_;
  uint32_t begin_;
  // Where the empty line starts.
  uint32_t end_;
};

inline THeaderLines TRequestHeadParser::HeaderLines(const uint8_t* input) const {
  return THeaderLines(input, headersStart_, lineStart_);
}

// A line of the head as the request loop hands it on: 7-bit ASCII (other
// bytes become kAsciiSubstitute), a bare CR as a space. Allocates the text.
String HeadLineText(const uint8_t* input, THeadLine line);
// The same text put in `text` (its room reused where it is large enough).
void AssignHeadLineText(String& text, const uint8_t* input, THeadLine line);

}  // namespace hopgate
