#pragma once

// Text and byte helpers of the network library: the conversions between
// strings and bytes in the four wire modes, token cutting, case-insensitive
// comparison, the lenient integer conversions, byte ranges, the millisecond
// tick clock, the invariant formatter and the raise-if guards.
//
// Strings are 1-based where an index is taken (as their users count them);
// byte arrays are 0-based. A count of -1 means everything available. All
// routines are re-entrant and share no mutable state.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "platform/Classes.hpp"
#include "platform/SysUtils.hpp"
#include "stack/IdException.hpp"

namespace hopgate {

// The byte array that crosses the socket layer and the connection buffers.
using TBytes = std::vector<uint8_t>;

// For an array a thread reuses from call to call instead of a fresh one each
// time: one that a long line or a large answer has grown is let go as the
// scope ends, however it is left, so that a thread keeps only small ones.
class TIdKeepSmall {
 public:
  static constexpr size_t kKeptCapacity = 4096;

  explicit TIdKeepSmall(TBytes& bytes) : bytes_(bytes) {}
  ~TIdKeepSmall() {
    if (bytes_.capacity() > kKeptCapacity) {
      TBytes().swap(bytes_);
    }
  }
  TIdKeepSmall(const TIdKeepSmall&) = delete;
  TIdKeepSmall& operator=(const TIdKeepSmall&) = delete;

 private:
  TBytes& bytes_;
};

// Address family of a socket: mapped to the platform's families by the stack.
enum TIdIPVersion : uint8_t { Id_IPv4 = 0, Id_IPv6 = 1 };

// Conversion mode between text and bytes.
//  weDefault: no mode given; a connection call uses its handler's default, a
//             conversion routine raises EIdNoEncodingSpecified.
//  weAscii:   7-bit US-ASCII; code units above U+007F become "?", and so do
//             bytes 0x80-0xFF. Always one byte per code unit.
//  weUtf8:    UTF-8.
//  weByte:    each code unit becomes its low 8 bits; each byte the code unit
//             of the same value.
enum TIdWireEncoding : uint8_t { weDefault = 0, weAscii = 1, weUtf8 = 2, weByte = 3 };

HOPGATE_FIXED_MESSAGE_EXCEPTION(EIdNoEncodingSpecified, EIdException, u"No encoding specified.");

// --- Conversions --------------------------------------------------------------

// What 7-bit ASCII (weAscii) puts for a code unit or byte above 0x7F.
inline constexpr char kAsciiSubstitute = '?';

// Copies code units below 0x80 of src[0, count) to dst as bytes, or bytes
// below 0x80 to code units, from the start up to the first that is not below
// 0x80; returns how many were copied (count when all were). The rest of dst
// is left as it was. Wide copies where the processor has them: the texts of
// a request head and of an answer's head pass through here.
size_t NarrowAsciiPrefix(const char16_t* src, size_t count, uint8_t* dst);
size_t WidenAsciiPrefix(const uint8_t* src, size_t count, char16_t* dst);
// The position of the first `unit` in text[0, count), or count when there is
// none; eight units at a time where the processor can.
size_t FindCodeUnit(const char16_t* text, size_t count, char16_t unit);

// The bytes of `count` code units of `text` from the 1-based `startIndex`.
// A start past the end or a count of 0 gives an empty array. Raises
// EIdNoEncodingSpecified for weDefault.
TBytes TextToBytes(StringView text, TIdWireEncoding encoding, int count = -1, int startIndex = 1);
// Appends the bytes to `out` instead of returning a new array.
void AppendTextBytes(TBytes& out, StringView text, TIdWireEncoding encoding);

// The text of the first `count` bytes (all for -1). Raises
// EIdNoEncodingSpecified for weDefault.
String BytesToText(const TBytes& bytes, TIdWireEncoding encoding, int count = -1);
String BytesToText(const uint8_t* data, size_t size, TIdWireEncoding encoding);

// One code unit as bytes: UTF-8 for weUtf8, otherwise its low 8 bits.
TBytes CharToBytes(char16_t c, TIdWireEncoding encoding);

// --- Byte ranges ----------------------------------------------------------------

// length - start (never below 0), or `count` when that is >= 0 and smaller.
int AvailableByteCount(const TBytes& bytes, int count = -1, int startIndex = 0);
// The same for a string with a 1-based start: length - start + 1.
int AvailableCharCount(StringView text, int count = -1, int startIndex = 1);
// A new array with AvailableByteCount(bytes, count, start) bytes copied.
TBytes SliceBytes(const TBytes& bytes, int count, int startIndex = 0);
// Copies `count` bytes into a destination that is already long enough.
void CopyByteRange(const TBytes& source, int sourceIndex, TBytes& destination, int destinationIndex,
                   int count);

// Integers as bytes in host order, and back from an index (the array must hold
// index + size bytes).
TBytes ToBytes(uint8_t value);
TBytes ToBytes(uint16_t value);
TBytes ToBytes(uint32_t value);
TBytes ToBytes(uint64_t value);
uint8_t BytesToUInt8(const TBytes& bytes, int index = 0);
uint16_t BytesToUInt16(const TBytes& bytes, int index = 0);
uint32_t BytesToUInt32(const TBytes& bytes, int index = 0);
uint64_t BytesToUInt64(const TBytes& bytes, int index = 0);

// --- Streams of text ------------------------------------------------------------

// Reads `count` bytes (the rest of the stream for -1) and converts exactly the
// bytes read.
String ReadTextFromStream(TStream& stream, int64_t count, TIdWireEncoding encoding);
// Converts AvailableCharCount(text, count, start) code units and writes all
// resulting bytes, calling the stream's Write again after a short write until
// everything is taken or the stream takes nothing.
void WriteTextToStream(TStream& stream, StringView text, int count, TIdWireEncoding encoding,
                       int startIndex = 1);

// --- Text -----------------------------------------------------------------------

// Cuts the text before the first occurrence of `delimiter` (exact code-unit
// match; with caseSensitive false, a-z and A-Z match each other). With remove,
// `input` becomes the text after the delimiter. Without an occurrence (or with
// an empty delimiter) the token is the whole input, and remove empties it.
String CutToken(String& input, StringView delimiter, bool remove = true, bool caseSensitive = true);

// Equality ignoring case: ASCII letters fold, other code units compare exactly.
bool TextEqualsCI(StringView a, StringView b);
// False when the text is shorter than the prefix.
bool TextStartsWithCI(StringView text, StringView prefix);

// Whether the code unit at the 1-based position occurs in `set`. Position past
// the end: false. Position below 1: EIdException "Invalid ACharPos". The set is
// read as NUL-terminated, so U+0000 belongs to every set.
bool CharAtIsInSet(StringView text, int position, StringView set);

// Index of the first entry equal to the text, or -1.
int IndexInTextArray(StringView text, std::span<const StringView> entries, bool caseSensitive);
int IndexInTextArray(StringView text, std::initializer_list<StringView> entries,
                     bool caseSensitive);

// Lenient integers: the text is trimmed of code units <= U+0020, then read as a
// whole (optional sign, decimal, or hexadecimal after "$", "x", "X", "0x", "0X").
// TrimmedToInt raises EConvertError "''%s'' is not a valid integer value".
int32_t TrimmedToInt(StringView text);
int32_t TrimmedToIntDef(StringView text, int32_t defaultValue);
int64_t TrimmedToInt64Def(StringView text, int64_t defaultValue);
// Whether the 64-bit reading accepts the whole text (no trimming).
bool IsNumericText(StringView text);
bool IsDecimalDigit(char16_t c);

// --- Clock and formatting -------------------------------------------------------

// Milliseconds of a monotonic clock, kept to 32 bits (it wraps).
uint32_t TickCountMs();
// Elapsed milliseconds from `oldTick` to `newTick`, across one wrap.
uint32_t TickDiff(uint32_t oldTick, uint32_t newTick);

// Formatting with English conventions whatever the machine's locale.
template <class... Args>
String FormatInvariant(StringView format, const Args&... args) {
  return Format(format, args...);
}

// --- Guards ---------------------------------------------------------------------

template <class E>
void RaiseIfTrue(bool condition, const String& message) {
  if (condition) {
    throw E(message);
  }
}

template <class E>
void RaiseIfFalse(bool condition, const String& message) {
  if (!condition) {
    throw E(message);
  }
}

template <class E, class P>
void RaiseIfAssigned(const P& reference, const String& message) {
  if (reference) {
    throw E(message);
  }
}

template <class E, class P>
void RaiseIfNotAssigned(const P& reference, const String& message) {
  if (!reference) {
    throw E(message);
  }
}

template <class E, class T>
void RaiseIfNotInRange(T value, T min, T max, const String& message) {
  if (value < min || value > max) {
    throw E(message);
  }
}

}  // namespace hopgate
