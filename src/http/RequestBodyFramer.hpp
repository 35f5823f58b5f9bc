#pragma once

// A request body's framing, in one place: how the head says the body ends
// (TBodyFraming, decided once from the head's lines) and the reading of the
// body's bytes as they arrive (TRequestBodyFramer): a length, or chunks with
// their extensions and trailers. The waiting set reads a body through it
// without a thread, and the request loop through the same code when it must
// wait on its own, so the two cannot disagree on where a body ends, what is
// kept of it or which bodies are refused.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "http/RequestHeadParser.hpp"

namespace hopgate {

// What a complete head says of its body and of the interim answer its client
// waits for. Decided from the head's lines exactly as the request record
// reads them: the first Content-Length and Expect lines, the last
// Transfer-Encoding line, each value unfolded and trimmed.
struct TBodyFraming {
  enum TKind : uint8_t {
    // No body: no Content-Length above 0 and no Transfer-Encoding. A body
    // that only the client's close could end is not read.
    kNone,
    // Length bytes (more than 0).
    kLength,
    // Chunks: the last coding of the last Transfer-Encoding line is
    // "chunked" (any Content-Length is then ignored).
    kChunked,
    // Another transfer coding: the body's end cannot be told, and the
    // request is refused before its client is asked to send it.
    kUnsupportedCoding,
  };
  // What the client expects before it sends its body (an Expect line of a
  // request of HTTP/1.1 or later with a value).
  enum TExpectation : uint8_t {
    kNoExpectation,
    // "100-continue", in any letter case: the default answer to it is the
    // interim "100 Continue".
    kContinue,
    // Any other value: the default answer is 417, and no body is read.
    kOther,
  };

  TKind Kind = kNone;
  int64_t Length = 0;
  TExpectation Expectation = kNoExpectation;
  // Where the request line's protocol version starts and how long it is
  // (the interim answer repeats it).
  THeadLine Version;

  bool HasBody() const { return Kind == kLength || Kind == kChunked; }
};

// The framing of the complete head `parser` read from `head` (its bytes from
// the first). Allocates only for the few lines it must read as text.
TBodyFraming FramingOf(const uint8_t* head, const TRequestHeadParser& parser);

enum class TBodyParse : uint8_t { kNeedMore, kComplete, kRefused };

enum class TBodyRefusal : uint8_t {
  kNone,
  // A chunk-size line that is not hexadecimal digits with optional blanks
  // and extensions after ";", a size that does not fit, or chunk data not
  // followed by an empty line.
  kBadChunk,
  // A chunk-size or trailer line longer than MaxLineLength before its LF.
  kLineTooLong,
  // The head and the trailer lines together beyond MaxHeadBytes.
  kHeadTooLarge,
  // A trailer line after MaxHeaderLines + 1 others.
  kTooManyTrailers,
};

// Reads one body from bytes that arrive in any pieces, decoding it in place:
// each call takes the raw bytes it is given from their start, writes the
// body's bytes it keeps over them from their start (never ahead of what it
// has read), and says how many raw bytes it read and how many body bytes it
// wrote. Of the body, the first `keepLimit` bytes in all are kept; the rest is
// read and dropped. It stops at the body's end: what follows is not read.
//
// Pure: no allocation, no clock, no I/O; trivially copyable, so that a caller
// may keep it as raw bytes between looks. One thread's at a time.
class TRequestBodyFramer {
 public:
  // Begins the body of a head with `framing` (HasBody()) whose size, as
  // THeadLimits counts it, is `headCounted` (trailer lines add to it).
  void Start(const TBodyFraming& framing, int64_t headCounted);

  // Reads raw[0, size) under `limits` (those of the head). `consumed`: the
  // raw bytes read, the body's end included; `produced`: the body's bytes
  // kept, now at raw[0, produced). Once complete or refused the answer stays
  // and nothing more is read.
  TBodyParse Parse(uint8_t* raw, size_t size, const THeadLimits& limits, int64_t keepLimit,
                   size_t& consumed, size_t& produced);

  TBodyParse Result() const { return result_; }
  TBodyRefusal Refusal() const { return refusal_; }
  // Body bytes kept and dropped so far, and raw bytes read (for the time a
  // slow upload earns).
  int64_t Kept() const { return kept_; }
  int64_t Dropped() const { return dropped_; }
  int64_t Received() const { return received_; }

 private:
  enum TStage : uint8_t { kData, kSizeLine, kDataEnd, kTrailer, kDone };

  TBodyParse Refuse(TBodyRefusal reason) {
    refusal_ = reason;
    result_ = TBodyParse::kRefused;
    return result_;
  }
  // Takes one byte of a line (size line, data end, trailer); the line ends
  // at an LF. Returns false when the body was refused.
  bool LineByte(uint8_t c, const THeadLimits& limits);
  bool EndLine(const THeadLimits& limits);

  TStage stage_ = kDone;
  bool chunked_ = false;
  // The size line: digits seen, blanks after them, extension reached.
  bool sawDigit_ = false;
  bool afterDigits_ = false;
  bool inExtension_ = false;
  // A CR was the line's last byte so far (it ends the line only before an
  // LF).
  bool pendingCR_ = false;
  // The line's bytes before its LF so far, and those of its text (a CR
  // before the LF left out).
  int32_t lineBytes_ = 0;
  int32_t trailers_ = 0;
  // The data still to come of the length or of the chunk.
  int64_t left_ = 0;
  // The size line's value so far.
  int64_t size_ = 0;
  int64_t headCounted_ = 0;
  int64_t kept_ = 0;
  int64_t dropped_ = 0;
  int64_t received_ = 0;
  TBodyParse result_ = TBodyParse::kNeedMore;
  TBodyRefusal refusal_ = TBodyRefusal::kNone;
};

static_assert(std::is_trivially_copyable_v<TRequestBodyFramer>);

}  // namespace hopgate
