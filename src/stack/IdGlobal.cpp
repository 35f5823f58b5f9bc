/*
 * Converts between UTF-16 text and wire bytes under a chosen encoding: UTF-8, raw low byte, or
 * ASCII with substitution. SSE2 paths copy the leading ASCII run 8 or 16 units at a time, and a
 * scalar loop finishes the rest. The file also holds helpers for clamping 1-based text ranges and
 * 0-based byte ranges, native-order integer packing, and reading and writing text on streams. It
 * adds token cutting, case-insensitive matching, trimmed integer parsing and a wrapping
 * millisecond tick. Every encoding entry point rejects weDefault first, so each caller must name
 * an encoding.
 */
#include "stack/IdGlobal.hpp"

#include <bit>
#include <cassert>
#include <chrono>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace hopgate {

// Returns how many leading code units are below 0x80, having copied each of them to dst as one
// byte. It stops at the first non-ASCII unit, and dst needs room for count bytes.
size_t NarrowAsciiPrefix(const char16_t* src, size_t count, uint8_t* dst) {
  size_t i = 0;
#if defined(__SSE2__)
  // A unit ANDed with 0xFF80 is zero only when it is below 0x80. OR-ing both halves therefore
  // checks all 16 units at once, and the block is pure ASCII when every lane compares equal to
  // zero (movemask 0xFFFF).
  const __m128i high = _mm_set1_epi16(static_cast<int16_t>(0xFF80));
  for (; i + 16 <= count; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 8));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(_mm_or_si128(a, b), high),
                                          _mm_setzero_si128())) != 0xFFFF) {
      // A block holding any non-ASCII unit is left to the scalar loop, which finds the exact
      // stopping point inside it.
      break;
    }
    // packus saturates to 0..255, but every lane here is already below 0x80, so this narrows 16
    // units exactly.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(a, b));
  }
  // One 8-unit block may follow. storel writes only the low 8 packed bytes, so nothing past
  // dst+i+8 is touched.
  if (i + 8 <= count) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(a, high), _mm_setzero_si128())) == 0xFFFF) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(a, a));
      i += 8;
    }
  }
#endif
  // Handles tails shorter than a block, blocks that failed the check, and builds without SSE2.
  // Example: 20 ASCII units copy 16 in the loop, skip the 8-block (24 > 20), then copy 4 here,
  // returning 20.
  for (; i < count && src[i] < 0x80; ++i) {
    dst[i] = static_cast<uint8_t>(src[i]);
  }
  return i;
}

// Returns the index of the first unit equal to `unit`, or count when there is none.
size_t FindCodeUnit(const char16_t* text, size_t count, char16_t unit) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi16(static_cast<int16_t>(unit));
  for (; i + 8 <= count; i += 8) {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    // A matching 16-bit lane sets two movemask bits, so the lowest set bit divided by 2 gives the
    // lane. Example: a match in lane 3 sets bits 6 and 7, countr_zero is 6, and the result is i+3.
    const int mask = _mm_movemask_epi8(_mm_cmpeq_epi16(units, wanted));
    if (mask != 0) {
      return i + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(mask))) / 2;
    }
  }
#endif
  for (; i < count; ++i) {
    if (text[i] == unit) {
      return i;
    }
  }
  return count;
}

// The inverse of NarrowAsciiPrefix: widens the leading bytes below 0x80 to code units and returns
// their count.
size_t WidenAsciiPrefix(const uint8_t* src, size_t count, char16_t* dst) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= count; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    // movemask_epi8 gathers each byte's top bit, so a nonzero mask means some byte is 0x80 or
    // above.
    if (_mm_movemask_epi8(a) != 0) {
      break;
    }
    const __m128i zero = _mm_setzero_si128();
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_unpacklo_epi8(a, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 8), _mm_unpackhi_epi8(a, zero));
  }
  if (i + 8 <= count) {
    // Loads exactly 8 bytes, which i+8 <= count keeps inside src. Unpacking them with zero fills
    // 16 bytes, which are the 8 char16_t written to dst.
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i));
    if (_mm_movemask_epi8(a) == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                       _mm_unpacklo_epi8(a, _mm_setzero_si128()));
      i += 8;
    }
  }
#endif
  for (; i < count && src[i] < 0x80; ++i) {
    dst[i] = src[i];
  }
  return i;
}

namespace {

// Raises EIdNoEncodingSpecified for weDefault. Every public conversion calls it before doing
// anything else.
void CheckEncoding(TIdWireEncoding encoding) {
  if (encoding == weDefault) {
    throw EIdNoEncodingSpecified();
  }
}

void AppendUtf8(TBytes& out, StringView text) {
  const std::string utf8 = ToUtf8(text);
  out.insert(out.end(), utf8.begin(), utf8.end());
}

// Writes exactly one byte per code unit. weByte keeps the low 8 bits (U+0141 becomes 0x41), and
// the other encoding replaces each unit from 0x80 up with kAsciiSubstitute.
void AppendSingleBytes(TBytes& out, StringView text, TIdWireEncoding encoding) {
  const size_t base = out.size();
  out.resize(base + text.size());
  uint8_t* dst = out.data() + base;
  if (encoding == weByte) {
    for (char16_t c : text) {
      *dst++ = static_cast<uint8_t>(c & 0xFF);
    }
  } else {
    // The vectorised prefix writes straight into the resized buffer, so only the rest goes unit by
    // unit.
    const size_t plain = NarrowAsciiPrefix(text.data(), text.size(), dst);
    dst += plain;
    for (char16_t c : text.substr(plain)) {
      *dst++ = c < 0x80 ? static_cast<uint8_t>(c) : kAsciiSubstitute;
    }
  }
}

}  // namespace

// startIndex is 1-based, and a negative count means up to the end. Example: "abcdef" with count 3
// and startIndex 5 clamps to 2 and encodes "ef".
TBytes TextToBytes(StringView text, TIdWireEncoding encoding, int count, int startIndex) {
  CheckEncoding(encoding);
  assert(startIndex >= 1);
  const int n = AvailableCharCount(text, count, startIndex);
  TBytes out;
  if (n <= 0) {
    return out;
  }
  const StringView part = text.substr(static_cast<size_t>(startIndex - 1), static_cast<size_t>(n));
  if (encoding == weUtf8) {
    AppendUtf8(out, part);
  } else {
    out.reserve(part.size());
    AppendSingleBytes(out, part, encoding);
  }
  return out;
}

void AppendTextBytes(TBytes& out, StringView text, TIdWireEncoding encoding) {
  CheckEncoding(encoding);
  if (encoding == weUtf8) {
    AppendUtf8(out, text);
  } else {
    AppendSingleBytes(out, text, encoding);
  }
}

// Decodes UTF-8 with FromUtf8; the other encodings give one code unit per byte.
String BytesToText(const uint8_t* data, size_t size, TIdWireEncoding encoding) {
  CheckEncoding(encoding);
  if (size == 0) {
    return String();
  }
  if (encoding == weUtf8) {
    return FromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
  }
  String out(size, u'\0');
  if (encoding == weByte) {
    for (size_t i = 0; i < size; ++i) {
      out[i] = data[i];
    }
  } else {
    for (size_t i = 0; i < size; ++i) {
      out[i] = data[i] < 0x80 ? data[i] : kAsciiSubstitute;
    }
  }
  return out;
}

// A negative count, or one beyond the size, takes every byte.
String BytesToText(const TBytes& bytes, TIdWireEncoding encoding, int count) {
  CheckEncoding(encoding);
  int n = static_cast<int>(bytes.size());
  if (count >= 0 && count < n) {
    n = count;
  }
  if (n < 1) {
    return String();
  }
  return BytesToText(bytes.data(), static_cast<size_t>(n), encoding);
}

// Outside UTF-8 this always keeps the low byte, so unlike AppendSingleBytes the ASCII encoding
// does not substitute here.
TBytes CharToBytes(char16_t c, TIdWireEncoding encoding) {
  CheckEncoding(encoding);
  if (encoding == weUtf8) {
    TBytes out;
    AppendUtf8(out, StringView(&c, 1));
    return out;
  }
  return TBytes{static_cast<uint8_t>(c & 0xFF)};
}

// 0-based. Example: 10 bytes with startIndex 7 and count 5 give 3, and a start past the end gives
// 0.
int AvailableByteCount(const TBytes& bytes, int count, int startIndex) {
  assert(startIndex >= 0);
  int n = static_cast<int>(bytes.size()) - startIndex;
  if (n < 0) {
    n = 0;
  }
  if (count >= 0 && count < n) {
    n = count;
  }
  return n;
}

// 1-based. Example: 6 units with startIndex 5 leave 2, and startIndex 8 gives 0.
int AvailableCharCount(StringView text, int count, int startIndex) {
  assert(startIndex >= 1);
  int n = static_cast<int>(text.size()) - startIndex + 1;
  if (n < 0) {
    n = 0;
  }
  if (count >= 0 && count < n) {
    n = count;
  }
  return n;
}

TBytes SliceBytes(const TBytes& bytes, int count, int startIndex) {
  const int n = AvailableByteCount(bytes, count, startIndex);
  if (n <= 0) {
    return TBytes();
  }
  return TBytes(bytes.begin() + startIndex, bytes.begin() + startIndex + n);
}

// memmove, so both ranges may overlap inside one vector. The bounds are checked only by assert.
void CopyByteRange(const TBytes& source, int sourceIndex, TBytes& destination, int destinationIndex,
                   int count) {
  assert(sourceIndex >= 0 && count >= 0);
  assert(static_cast<size_t>(sourceIndex) + static_cast<size_t>(count) <= source.size());
  assert(destinationIndex >= 0 &&
         static_cast<size_t>(destinationIndex) + static_cast<size_t>(count) <= destination.size());
  if (count > 0) {
    std::memmove(destination.data() + destinationIndex, source.data() + sourceIndex,
                 static_cast<size_t>(count));
  }
}

namespace {

// Copies the value in host byte order, with no conversion to network order.
template <class T>
TBytes ValueToBytes(T value) {
  TBytes out(sizeof(T));
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

template <class T>
T BytesToValue(const TBytes& bytes, int index) {
  assert(index >= 0 && static_cast<size_t>(index) + sizeof(T) <= bytes.size());
  T value;
  std::memcpy(&value, bytes.data() + index, sizeof(T));
  return value;
}

}  // namespace

TBytes ToBytes(uint8_t value) {
  return ValueToBytes(value);
}
TBytes ToBytes(uint16_t value) {
  return ValueToBytes(value);
}
TBytes ToBytes(uint32_t value) {
  return ValueToBytes(value);
}
TBytes ToBytes(uint64_t value) {
  return ValueToBytes(value);
}
uint8_t BytesToUInt8(const TBytes& bytes, int index) {
  return BytesToValue<uint8_t>(bytes, index);
}
uint16_t BytesToUInt16(const TBytes& bytes, int index) {
  return BytesToValue<uint16_t>(bytes, index);
}
uint32_t BytesToUInt32(const TBytes& bytes, int index) {
  return BytesToValue<uint32_t>(bytes, index);
}
uint64_t BytesToUInt64(const TBytes& bytes, int index) {
  return BytesToValue<uint64_t>(bytes, index);
}

// A negative count reads the rest of the stream. A short read shortens the text, and a negative
// result gives empty text.
String ReadTextFromStream(TStream& stream, int64_t count, TIdWireEncoding encoding) {
  if (count < 0) {
    count = stream.Size() - stream.Position();
  }
  if (count <= 0) {
    // An empty read still goes through BytesToText, so weDefault raises here as well.
    return BytesToText(TBytes(), encoding);
  }
  TBytes bytes(static_cast<size_t>(count));
  const int64_t read = stream.Read(bytes.data(), count);
  return BytesToText(bytes.data(), static_cast<size_t>(read > 0 ? read : 0), encoding);
}

void WriteTextToStream(TStream& stream, StringView text, int count, TIdWireEncoding encoding,
                       int startIndex) {
  const int n = AvailableCharCount(text, count, startIndex);
  if (n <= 0) {
    return;
  }
  const TBytes bytes = TextToBytes(text, encoding, n, startIndex);
  // A stream may take less than it is given; the rest follows until it takes
  // nothing more.
  int64_t done = 0;
  const int64_t total = static_cast<int64_t>(bytes.size());
  while (done < total) {
    const int64_t taken = stream.Write(bytes.data() + done, total - done);
    if (taken <= 0) {
      break;
    }
    done += taken;
  }
}

// Returns the text before the first delimiter; with remove, input loses that text and the
// delimiter. Example: "a=b" cut at "=" returns "a" and leaves "b". With no match, or an empty
// delimiter, the whole input is returned and input is emptied only when remove is set.
String CutToken(String& input, StringView delimiter, bool remove, bool caseSensitive) {
  size_t p = String::npos;
  if (!delimiter.empty()) {
    if (caseSensitive) {
      p = input.find(delimiter);
    } else {
      p = UpperCase(input).find(UpperCase(delimiter));
    }
  }
  if (p == String::npos) {
    String token = std::move(input);
    input = String();
    if (!remove) {
      input = token;
    }
    return token;
  }
  String token = input.substr(0, p);
  if (remove) {
    input.erase(0, p + delimiter.size());
  }
  return token;
}

bool TextEqualsCI(StringView a, StringView b) {
  return SameText(a, b);
}

bool TextStartsWithCI(StringView text, StringView prefix) {
  return text.size() >= prefix.size() && TextEqualsCI(text.substr(0, prefix.size()), prefix);
}

// position is 1-based, and a value below 1 raises. A position past the end is false, a NUL
// character at the position counts as in the set, and the set ends at its first NUL.
bool CharAtIsInSet(StringView text, int position, StringView set) {
  if (position < 1) {
    throw EIdException(u"Invalid ACharPos");
  }
  if (static_cast<size_t>(position) > text.size()) {
    return false;
  }
  const char16_t c = text[static_cast<size_t>(position - 1)];
  if (c == u'\0') {
    return true;
  }
  for (char16_t s : set) {
    if (s == u'\0') {
      break;
    }
    if (s == c) {
      return true;
    }
  }
  return false;
}

int IndexInTextArray(StringView text, std::initializer_list<StringView> entries,
                     bool caseSensitive) {
  return IndexInTextArray(text, std::span<const StringView>(entries.begin(), entries.size()),
                          caseSensitive);
}

// Returns the 0-based index of the first match, or -1.
int IndexInTextArray(StringView text, std::span<const StringView> entries, bool caseSensitive) {
  int index = 0;
  for (StringView entry : entries) {
    if (caseSensitive ? entry == text : TextEqualsCI(entry, text)) {
      return index;
    }
    ++index;
  }
  return -1;
}

// Raises EConvertError quoting the trimmed text when it is not a valid 32-bit integer.
int32_t TrimmedToInt(StringView text) {
  const String trimmed = Trim(text);
  int32_t value;
  if (!TryStrToInt(trimmed, value)) {
    throw EConvertError(FormatInvariant(u"''%s'' is not a valid integer value", trimmed));
  }
  return value;
}

int32_t TrimmedToIntDef(StringView text, int32_t defaultValue) {
  int32_t value;
  return TryStrToInt(Trim(text), value) ? value : defaultValue;
}

int64_t TrimmedToInt64Def(StringView text, int64_t defaultValue) {
  int64_t value;
  return TryStrToInt64(Trim(text), value) ? value : defaultValue;
}

// Does not trim, unlike the Trimmed parsers above.
bool IsNumericText(StringView text) {
  int64_t value;
  return TryStrToInt64(text, value);
}

bool IsDecimalDigit(char16_t c) {
  return c >= u'0' && c <= u'9';
}

// Truncated to 32 bits, so it wraps about every 49.7 days; TickDiff takes the wrap into account.
uint32_t TickCountMs() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

uint32_t TickDiff(uint32_t oldTick, uint32_t newTick) {
  // When newTick has wrapped below oldTick, the difference is counted through 4294967295. Example:
  // oldTick 4294967290 and newTick 5 give 10.
  return newTick >= oldTick ? newTick - oldTick : 4294967295u - oldTick + newTick;
}

}  // namespace hopgate
