/*
 * Converts text between the UTF-16 String and UTF-8, builds exception messages (including OS error
 * texts), and implements the shared run-time helpers on top of those conversions. The helpers are
 * a printf-style formatter that never consults the C locale, ASCII-only trimming, case and search
 * helpers, a lenient integer reader, and date-time arithmetic on doubles counting days since
 * 1899-12-30. The formatter also produces the EOSError message and raises EConvertError, as the
 * Encode functions do on bad input. Most functions are stateless. DigitsOf is shared by FormatV
 * and IntToStr; DecodeDate, TryEncodeDate and DayOfWeek agree on the same day numbering through
 * kDateDelta.
 */
#include "platform/SysUtils.hpp"

#include <cxxabi.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <typeinfo>

namespace hopgate {

// A high surrogate directly followed by a low one is combined into one code point; any other
// surrogate becomes U+FFFD, then each code point is written in 1 to 4 bytes. Example: D83D DE00
// gives 0x1F600, written as F0 9F 98 80.
std::string ToUtf8(StringView text) {
  std::string out;
  // Only a lower bound: each non-ASCII code unit grows the output past this.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Each lead byte fixes how many continuation bytes follow, which payload bits it keeps and the
// smallest code point that length may encode. A byte that starts no valid sequence yields one
// U+FFFD and the scan moves on by that single byte, so its stray continuation bytes each yield
// their own U+FFFD.
String FromUtf8(std::string_view text) {
  String out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  while (i < n) {
    uint8_t b = byte(i);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int extra;
    uint32_t cp;
    uint32_t min;
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
      cp = b & 0x1F;
      min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      cp = b & 0x0F;
      min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      cp = b & 0x07;
      min = 0x10000;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The last continuation byte would sit at i + extra, which must lie inside the text; a
    // sequence cut off at the end fails here.
    if (i + static_cast<size_t>(extra) >= n) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      uint8_t c = byte(i + k);
      if ((c & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    // `min` rejects overlong forms (E0 80 80 decodes to 0, below 0x800); UTF-8-encoded surrogates
    // (ED A0 80) and values past U+10FFFF (F4 90 ...) are rejected too.
    if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // Code points above the BMP become a surrogate pair: 0x1F600 minus 0x10000 is 0xF600, giving
    // D83D then DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return out;
}

// Each byte becomes one code unit with no decoding.
String FromAscii(std::string_view text) {
  return String(text.begin(), text.end());
}

// what_ is built from message_ because `message` has already been moved from; this relies on
// message_ being declared before what_.
Exception::Exception(String message) : message_(std::move(message)), what_(ToUtf8(message_)) {}

// typeid on the polymorphic reference gives the dynamic type, so a derived exception reports its
// own class. The demangled buffer is released with std::free. When demangling fails, the mangled
// name is used as it stands. Everything up to the last "::" is cut, so "hopgate::EOSError" becomes
// "EOSError".
String ExceptionClassName(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  const size_t colon = name.rfind("::");
  if (colon != std::string::npos) {
    name = name.substr(colon + 2);
  }
  return FromAscii(name);
}

namespace {

// Example: code 5 yields "System Error.  Code: 5.", a CR LF, then "Access is denied.".
String OsErrorMessage(int32_t code) {
  if (code == 0) {
    return u"A call to an OS function failed";
  }
  return Format(u"System Error.  Code: %d.\r\n%s", code, SysErrorMessage(code));
}

}  // namespace

EOSError::EOSError(int32_t errorCode)
    : Exception(OsErrorMessage(errorCode)), errorCode_(errorCode) {}

// The table is searched first, so a code listed there is never passed to strerror_r even when it
// is also an errno value.
String SysErrorMessage(int32_t code) {
  // The Windows texts of the codes that the platform layer reports itself.
  struct Entry {
    int32_t code;
    const char16_t* text;
  };
  static constexpr Entry kTable[] = {
      {5, u"Access is denied."},
      {6, u"The handle is invalid."},
      {87, u"The parameter is incorrect."},
      {123, u"The filename, directory name, or volume label syntax is incorrect."},
      {1056, u"An instance of the service is already running."},
      {1057,
       u"The account name is invalid or does not exist, or the password is invalid for the "
       u"account name specified."},
      {1060, u"The specified service does not exist as an installed service."},
      {1063, u"The service process could not connect to the service controller."},
      {1066, u"The service has returned a service-specific error code."},
      {1072, u"The specified service has been marked for deletion."},
      {1073, u"The specified service already exists."},
      {1083,
       u"The executable program that this service is configured to run in does not implement "
       u"the service."},
      {1400, u"Invalid window handle."},
      {1444, u"The thread identifier is invalid."},
      {1450, u"Insufficient system resources exist to complete the requested service."},
      {1816, u"Not enough quota is available to process this command."},
      {0x20000001,
       u"The executable is in a folder that the service's sandbox hides (/home, /root or "
       u"/run/user), so the service could not start it. Copy it to another folder, such as "
       u"/usr/local/sbin, and install it from there."},
      {0x20000002,
       u"The service is installed by its package, whose unit this program neither replaces "
       u"nor removes. Use systemctl to enable, disable, start or stop it, and the package "
       u"manager to remove it."},
  };
  for (const Entry& e : kTable) {
    if (e.code == code) {
      return e.text;
    }
  }
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not be the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  // The C library text is decoded as UTF-8, so an invalid byte shows as U+FFFD rather than
  // failing.
  return FromUtf8(text);
}

// --- Formatting --------------------------------------------------------------

namespace {

// The message quotes the whole format string, not the failing directive.
[[noreturn]] void RaiseFormatError(StringView format) {
  throw EConvertError(u"Format '" + String(format) + u"' invalid or incompatible with argument");
}

// Digits are produced least significant first into buf and then copied back in reverse. The
// do-while makes 0 print as "0". Thirty-two bytes hold any 64-bit value in base 10 (20 digits) or
// base 16 (16 digits). Example: 255 in base 16 gives "FF".
String DigitsOf(uint64_t v, unsigned base, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char buf[32];
  int n = 0;
  do {
    buf[n++] = digits[v % base];
    v /= base;
  } while (v != 0);
  String out;
  while (n > 0) {
    out.push_back(static_cast<char16_t>(buf[--n]));
  }
  return out;
}

String FloatText(double v, char conversion, int precision) {
  // std::to_chars never consults the C locale, so the decimal separator is "."
  // and no grouping appears whatever locale a library may have switched to.
  if (precision < 0) {
    // An unspecified precision means 6, as in printf.
    precision = 6;
  }
  std::chars_format style = std::chars_format::general;
  if (conversion == 'f') {
    style = std::chars_format::fixed;
  } else if (conversion == 'E') {
    style = std::chars_format::scientific;
  }
  // Fixed notation of the largest double needs 309 digits before the point.
  std::string buf(static_cast<size_t>(precision) + 400, '\0');
  const std::to_chars_result r =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, style, precision);
  // If to_chars reports an error, the text is empty rather than partial.
  buf.resize(r.ec == std::errc() ? static_cast<size_t>(r.ptr - buf.data()) : 0);
  if (conversion != 'f') {
    // printf's %E and %G spell the exponent and the special values in capitals.
    for (char& c : buf) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return FromAscii(buf);
}

}  // namespace

// Literal code units are copied through. Each directive reads an optional "-", a width and a
// ".precision", then a conversion letter. Arguments are consumed strictly in order through `next`,
// with "*" also taking one. Surplus arguments are ignored without error.
String FormatV(StringView format, std::initializer_list<TFormatArg> args) {
  String out;
  out.reserve(format.size() + 16);
  auto next = args.begin();
  size_t i = 0;
  while (i < format.size()) {
    char16_t c = format[i];
    if (c != u'%') {
      out.push_back(c);
      ++i;
      continue;
    }
    ++i;
    if (i >= format.size()) {
      RaiseFormatError(format);
    }
    if (format[i] == u'%') {
      out.push_back(u'%');
      ++i;
      continue;
    }
    bool leftJustify = false;
    if (format[i] == u'-') {
      leftJustify = true;
      ++i;
    }
    // A "*" value must be an integer argument. A digit run is capped at 100000 so that `value`
    // cannot overflow. The result tells whether anything was read.
    auto readNumber = [&](int& value) -> bool {
      if (i < format.size() && format[i] == u'*') {
        ++i;
        if (next == args.end() || next->kind() != TFormatArg::Kind::kInt) {
          RaiseFormatError(format);
        }
        value = static_cast<int>(next->AsInt());
        ++next;
        return true;
      }
      bool any = false;
      value = 0;
      while (i < format.size() && format[i] >= u'0' && format[i] <= u'9') {
        value = value * 10 + (format[i] - u'0');
        if (value > 100000) {
          RaiseFormatError(format);
        }
        any = true;
        ++i;
      }
      return any;
    };
    int width = -1;
    if (!readNumber(width)) {
      width = -1;
    }
    int precision = -1;
    if (i < format.size() && format[i] == u'.') {
      ++i;
      // A bare "." means precision 0, as printf treats it.
      if (!readNumber(precision)) {
        precision = 0;
      }
    }
    // Reaching the end of the format here, or having no argument left, raises.
    if (i >= format.size() || next == args.end()) {
      RaiseFormatError(format);
    }
    const char16_t conv = format[i++];
    const TFormatArg& arg = *next++;
    String text;
    switch (conv) {
      case u'd':
      case u'D':
      case u'u':
      case u'U': {
        bool negative = false;
        uint64_t magnitude;
        if (arg.kind() == TFormatArg::Kind::kInt) {
          int64_t v = arg.AsInt();
          negative = v < 0;
          // Negation is done in unsigned arithmetic so that INT64_MIN works: its magnitude is
          // 2^63.
          magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        } else if (arg.kind() == TFormatArg::Kind::kUInt) {
          magnitude = arg.AsUInt();
        } else {
          RaiseFormatError(format);
        }
        text = DigitsOf(magnitude, 10, false);
        // Zeros go in before the sign: "%.3d" with -5 gives "005" and then "-005".
        if (precision > 0 && static_cast<int>(text.size()) < precision) {
          text.insert(0, precision - text.size(), u'0');
        }
        if (negative) {
          text.insert(0, 1, u'-');
        }
        break;
      }
      case u'x':
      case u'X': {
        uint64_t v;
        if (arg.kind() == TFormatArg::Kind::kInt) {
          int64_t s = arg.AsInt();
          // A negative value shows its two's complement in the width of a
          // 32-bit integer when it fits one.
          v = (s < 0 && s >= INT32_MIN) ? static_cast<uint32_t>(s) : static_cast<uint64_t>(s);
        } else if (arg.kind() == TFormatArg::Kind::kUInt) {
          v = arg.AsUInt();
        } else {
          RaiseFormatError(format);
        }
        // Both x and X print upper-case hexadecimal digits.
        text = DigitsOf(v, 16, true);
        if (precision > 0 && static_cast<int>(text.size()) < precision) {
          text.insert(0, precision - text.size(), u'0');
        }
        break;
      }
      case u'p':
      case u'P': {
        if (arg.kind() != TFormatArg::Kind::kPointer) {
          RaiseFormatError(format);
        }
        text = DigitsOf(reinterpret_cast<uintptr_t>(arg.AsPointer()), 16, true);
        // The address is padded to two digits per pointer byte, 16 on a 64-bit build.
        text.insert(0, sizeof(void*) * 2 - text.size(), u'0');
        break;
      }
      case u's':
      case u'S': {
        if (arg.kind() != TFormatArg::Kind::kString) {
          RaiseFormatError(format);
        }
        text = String(arg.AsString());
        // Precision cuts the text to that many code units.
        if (precision >= 0 && static_cast<size_t>(precision) < text.size()) {
          text.resize(precision);
        }
        break;
      }
      case u'f':
      case u'F':
      case u'e':
      case u'E':
      case u'g':
      case u'G': {
        double v;
        if (arg.kind() == TFormatArg::Kind::kFloat) {
          v = arg.AsFloat();
        } else if (arg.kind() == TFormatArg::Kind::kInt) {
          v = static_cast<double>(arg.AsInt());
        } else {
          RaiseFormatError(format);
        }
        // OR-ing 0x20 lowers an ASCII letter. So f and F both give fixed notation, while e, E, g
        // and G all end as the upper-case styles.
        const char lower = static_cast<char>(conv | 0x20);
        text = FloatText(v, lower == 'f' ? 'f' : (lower == 'e' ? 'E' : 'G'), precision);
        break;
      }
      default:
        RaiseFormatError(format);
    }
    // Width pads with spaces only and never shortens a longer text.
    if (width > 0 && static_cast<int>(text.size()) < width) {
      const size_t pad = width - text.size();
      if (leftJustify) {
        text.append(pad, u' ');
      } else {
        text.insert(0, pad, u' ');
      }
    }
    out += text;
  }
  return out;
}

// --- Text helpers -------------------------------------------------------------

String IntToStr(int64_t value) {
  // Same unsigned negation as FormatV, so INT64_MIN prints correctly.
  const bool negative = value < 0;
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : value;
  String text = DigitsOf(magnitude, 10, false);
  if (negative) {
    text.insert(0, 1, u'-');
  }
  return text;
}

StringView TrimView(StringView text) {
  size_t b = 0;
  size_t e = text.size();
  // Every code unit up to U+0020 counts as blank, which includes tabs, CR, LF and NUL. An empty or
  // all-blank text gives an empty view.
  while (b < e && text[b] <= u' ') {
    ++b;
  }
  while (e > b && text[e - 1] <= u' ') {
    --e;
  }
  return text.substr(b, e - b);
}

String Trim(StringView text) {
  return String(TrimView(text));
}

String TrimLeft(StringView text) {
  size_t b = 0;
  while (b < text.size() && text[b] <= u' ') {
    ++b;
  }
  return String(text.substr(b));
}

String TrimRight(StringView text) {
  size_t e = text.size();
  while (e > 0 && text[e - 1] <= u' ') {
    --e;
  }
  return String(text.substr(0, e));
}

int HexDigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') {
    return c - u'0';
  }
  if (c >= u'a' && c <= u'f') {
    return c - u'a' + 10;
  }
  if (c >= u'A' && c <= u'F') {
    return c - u'A' + 10;
  }
  return -1;
}

// Differing lengths settle the answer at once; no folding can make them equal.
bool SameText(StringView a, StringView b) {
  if (a.size() != b.size()) {
    return false;
  }
  const char16_t* x = a.data();
  const char16_t* y = b.data();
  for (size_t i = 0; i < a.size(); ++i) {
    // Texts compared here mostly agree in case too (header names as
    // written): the folding is only worked out where they differ.
    if (x[i] != y[i] && UpCaseAscii(x[i]) != UpCaseAscii(y[i])) {
      return false;
    }
  }
  return true;
}

String UpperCase(StringView text) {
  String out(text);
  for (char16_t& c : out) {
    c = UpCaseAscii(c);
  }
  return out;
}

String LowerCase(StringView text) {
  String out(text);
  for (char16_t& c : out) {
    if (c >= u'A' && c <= u'Z') {
      c += u'a' - u'A';
    }
  }
  return out;
}

// An empty needle also returns 0, the same as "absent". Example: Pos("b", "abc") is 2.
size_t Pos(StringView needle, StringView text) {
  if (needle.empty()) {
    return 0;
  }
  const size_t p = text.find(needle);
  return p == StringView::npos ? 0 : p + 1;
}

namespace {

// Reads the text as a signed integer of `bits` (32 or 64) width.
bool ReadInteger(StringView text, int bits, int64_t& result) {
  // Only U+0020 is skipped, and only in front. A trailing blank later fails the digit check.
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && text[i] == u' ') {
    ++i;
  }
  bool negative = false;
  if (i < n && (text[i] == u'+' || text[i] == u'-')) {
    negative = text[i] == u'-';
    ++i;
  }
  bool hex = false;
  if (i < n && (text[i] == u'$' || text[i] == u'x' || text[i] == u'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < n && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
    hex = true;
    i += 2;
  }
  // An empty text, or a sign or prefix with no digits after it, fails.
  if (i >= n) {
    return false;
  }
  uint64_t value = 0;
  if (hex) {
    // Before each digit, a value that could not take four more bits fails.
    const uint64_t limit = bits == 32 ? 0x0FFFFFFFull : 0x0FFFFFFFFFFFFFFFull;
    for (; i < n; ++i) {
      const int d = HexDigitValue(text[i]);
      // Leading zeros leave value at 0 and so do not use up the width. For 32 bits "FFFFFFFF"
      // passes, but "1FFFFFFFF" fails before its ninth digit because 0x1FFFFFFF exceeds the limit.
      if (d < 0 || value > limit) {
        return false;
      }
      value = (value << 4) | static_cast<uint64_t>(d);
    }
    // The 32-bit result is reinterpreted as signed, so "$FFFFFFFF" reads as -1.
    int64_t signedValue = bits == 32 ? static_cast<int64_t>(static_cast<int32_t>(value))
                                     : static_cast<int64_t>(value);
    // Negating the smallest value wraps to itself, as two's complement does.
    result = negative ? static_cast<int64_t>(0 - static_cast<uint64_t>(signedValue)) : signedValue;
    if (bits == 32) {
      // Wraps back into 32 bits: "-$80000000" gives INT32_MIN, negates to +2147483648, and wraps
      // again to INT32_MIN.
      result = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(result)));
    }
    return true;
  }
  const uint64_t maxPositive = bits == 32 ? 0x7FFFFFFFull : 0x7FFFFFFFFFFFFFFFull;
  // A negative number may reach one more than the positive maximum: "-2147483648" passes,
  // "2147483648" fails for 32 bits.
  const uint64_t limit = negative ? maxPositive + 1 : maxPositive;
  for (; i < n; ++i) {
    const char16_t c = text[i];
    if (c < u'0' || c > u'9') {
      return false;
    }
    const uint64_t d = c - u'0';
    // Tests whether value * 10 + d stays within limit without overflowing. With a limit of
    // 2147483647 and value 214748364, d = 7 passes but d = 8 fails.
    if (value > (limit - d) / 10) {
      return false;
    }
    value = value * 10 + d;
  }
  // For the 64-bit minimum, value is 2^63 and its unsigned negation converts to INT64_MIN.
  result = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return true;
}

}  // namespace

bool TryStrToInt(StringView text, int32_t& value) {
  int64_t v;
  if (!ReadInteger(text, 32, v)) {
    return false;
  }
  // ReadInteger already kept v within 32 bits, so this cast is exact. On failure, `value` is left
  // as it was.
  value = static_cast<int32_t>(v);
  return true;
}

bool TryStrToInt64(StringView text, int64_t& value) {
  return ReadInteger(text, 64, value);
}

// --- Date and time ----------------------------------------------------------

namespace {

bool IsLeapYear(int year) {
  // 1900 is not a leap year; 2000 is.
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` must be 1 to 12; every caller checks or guarantees that.
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 0001-01-01 to 1899-12-30.
constexpr int64_t kDateDelta = 693594;

}  // namespace

bool TryEncodeDate(int year, int month, int day, TDateTime& result) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month)) {
    return false;
  }
  // Day-of-year plus the days of all earlier years, counted from 0001-01-01 as day 1. For
  // 1899-12-30 that is 364 + 693230 = 693594, which is exactly kDateDelta, giving 0.
  int64_t days = day;
  for (int m = 1; m < month; ++m) {
    days += DaysInMonth(year, m);
  }
  const int64_t y = year - 1;
  // 365 days per earlier year, plus the Gregorian leap days among them.
  days += y * 365 + y / 4 - y / 100 + y / 400;
  // days counts 0001-01-01 as day 1, as kDateDelta does.
  result = static_cast<double>(days - kDateDelta);
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int millisecond, TDateTime& result) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
      millisecond < 0 || millisecond > 999) {
    return false;
  }
  // The fraction of a day: 12:00 gives 0.5. A leap second (60) is rejected.
  result = (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + millisecond) / 86400000.0;
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime r;
  if (!TryEncodeDate(year, month, day, r)) {
    throw EConvertError(u"Invalid argument to date encode");
  }
  return r;
}

TDateTime EncodeTime(int hour, int minute, int second, int millisecond) {
  TDateTime r;
  if (!TryEncodeTime(hour, minute, second, millisecond, r)) {
    throw EConvertError(u"Invalid argument to time encode");
  }
  return r;
}

void DecodeDate(TDateTime value, int& year, int& month, int& day) {
  // The integer part is truncated toward zero. Anything before 0001-01-01 yields 0/0/0.
  int64_t days = static_cast<int64_t>(std::trunc(value)) + kDateDelta - 1;  // 0 = 0001-01-01
  if (days < 0) {
    year = month = day = 0;
    return;
  }
  // Walk 400-, 100-, 4- and 1-year cycles.
  int64_t y400 = days / 146097;
  // 146097 days make up 400 years, 36524 a century without its leap day, 1461 four years, 365 one
  // year.
  days %= 146097;
  int64_t y100 = days / 36524;
  // The last day of a 400-year cycle would count as a fifth century. Clamping keeps it as day 366
  // of that cycle's final leap year; the y1 clamp below does the same at the end of a 4-year
  // cycle.
  if (y100 == 4) {
    y100 = 3;
  }
  days -= y100 * 36524;
  int64_t y4 = days / 1461;
  days %= 1461;
  int64_t y1 = days / 365;
  if (y1 == 4) {
    y1 = 3;
  }
  days -= y1 * 365;
  // Example: value 0 gives days 693593, split as 4, 2, 24 and 2 cycles with 363 days left. That is
  // year 1899, and the month walk then lands on December 30.
  year = static_cast<int>(y400 * 400 + y100 * 100 + y4 * 4 + y1 + 1);
  month = 1;
  while (days >= DaysInMonth(year, month)) {
    days -= DaysInMonth(year, month);
    ++month;
  }
  day = static_cast<int>(days) + 1;
}

void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& millisecond) {
  // fabs makes a negative value keep its time of day: -1.25 reads as 06:00.
  const double fraction = std::fabs(value - std::trunc(value));
  int64_t ms = static_cast<int64_t>(std::llround(fraction * 86400000.0));
  // Rounding just below midnight up to a full day is clamped to 23:59:59.999.
  if (ms >= 86400000) {
    ms = 86399999;
  }
  hour = static_cast<int>(ms / 3600000);
  minute = static_cast<int>(ms / 60000 % 60);
  second = static_cast<int>(ms / 1000 % 60);
  millisecond = static_cast<int>(ms % 1000);
}

int DayOfWeek(TDateTime value) {
  // 1899-12-30 was a Saturday. The date part is the integer part towards zero:
  // -1.25 is 1899-12-29 06:00, as DecodeDate reads it.
  const int64_t days = static_cast<int64_t>(std::trunc(value));
  // Day 0 gives 6, so 7 (Saturday). A negative day leaves C++'s remainder negative: -1 gives 5
  // here, which becomes Friday after the correction below.
  int64_t dow = (days + 6) % 7;  // 0 = Sunday
  if (dow < 0) {
    dow += 7;
  }
  return static_cast<int>(dow) + 1;
}

TDateTime Now() {
  timespec ts{};
  // The wall-clock seconds are split into local calendar fields. The nanoseconds supply the
  // milliseconds.
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  TDateTime date = EncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  TDateTime time;
  // tm_sec can reach 60 on a leap second, which TryEncodeTime would reject; it is held at 59.
  // Every other field is already in range, so the result is not checked.
  TryEncodeTime(local.tm_hour, local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec,
                static_cast<int>(ts.tv_nsec / 1000000), time);
  return date + time;
}

}  // namespace hopgate
