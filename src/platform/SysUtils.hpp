#pragma once

// The run-time basics every layer shares: the string type, the exception base
// with its fixed message, the locale-independent formatter, the lenient integer
// reader, date-time values and the platform's error texts.

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace hopgate {

// Text inside the system is UTF-16 code units. UTF-8 exists only at the
// platform boundary (file names, syslog, the terminal).
using String = std::u16string;
using StringView = std::u16string_view;

// Days since 1899-12-30 00:00; the fraction is the time of day; 0 means no date.
using TDateTime = double;

// Converts to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string ToUtf8(StringView text);
// Converts from UTF-8; an invalid sequence becomes U+FFFD per offending byte.
String FromUtf8(std::string_view text);
// Widens 7-bit ASCII text (string literals of the program).
String FromAscii(std::string_view text);

// The base of every exception of the system. It carries only its message.
class Exception : public std::exception {
 public:
  explicit Exception(String message);
  const String& Message() const noexcept { return message_; }
  // The message as UTF-8, for logs and the terminal.
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  String message_;
  std::string what_;
};

// Declares a failure kind with its own class. The class takes its message from
// the caller; HOPGATE_FIXED_MESSAGE_EXCEPTION also gives it a default message.
#define HOPGATE_EXCEPTION(Name, Base) \
  class Name : public Base {          \
   public:                            \
    using Base::Base;                 \
  }

#define HOPGATE_FIXED_MESSAGE_EXCEPTION(Name, Base, Text) \
  class Name : public Base {                              \
   public:                                                \
    using Base::Base;                                     \
    Name() : Base(Text) {}                                \
  }

// The class name of an exception object without namespaces, for reports that
// name the class ("EIdSocketError").
String ExceptionClassName(const std::exception& e);

// "''%s'' is not a valid integer value" and other conversion failures.
HOPGATE_EXCEPTION(EConvertError, Exception);
// A value outside the range of its destination ("Range check error").
HOPGATE_FIXED_MESSAGE_EXCEPTION(ERangeError, Exception, u"Range check error");
// The silent abort; dropped by the application's exception handling.
HOPGATE_FIXED_MESSAGE_EXCEPTION(EAbort, Exception, u"Operation aborted");
// A platform resource that could not be had ("Not enough timers available").
HOPGATE_EXCEPTION(EOutOfResources, Exception);

// A failed operating-system call: "System Error.  Code: %d.\r\n%s", or
// "A call to an OS function failed" when the code is 0.
class EOSError : public Exception {
 public:
  explicit EOSError(int32_t errorCode);
  EOSError(int32_t errorCode, String message)
      : Exception(std::move(message)), errorCode_(errorCode) {}
  int32_t ErrorCode() const noexcept { return errorCode_; }

 private:
  int32_t errorCode_;
};

// The platform's message text for an error code. The codes the platform layer
// produces itself carry the Windows texts (5 "Access is denied." ...); any other
// code is taken as an errno value and described by strerror.
String SysErrorMessage(int32_t code);

// --- Formatting --------------------------------------------------------------

// One argument of Format: an integer, an unsigned integer, a floating value, a
// text or an address.
class TFormatArg {
 public:
  enum class Kind { kInt, kUInt, kFloat, kString, kPointer };
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> &&
                                          !std::is_same_v<T, bool> && !std::is_same_v<T, char>,
                                      int> = 0>
  TFormatArg(T v) : kind_(Kind::kInt), int_(v) {}  // NOLINT(google-explicit-constructor)
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> &&
                                          !std::is_same_v<T, bool> && !std::is_same_v<T, char16_t>,
                                      int> = 0>
  TFormatArg(T v) : kind_(Kind::kUInt), uint_(v) {}         // NOLINT(google-explicit-constructor)
  TFormatArg(double v) : kind_(Kind::kFloat), float_(v) {}  // NOLINT(google-explicit-constructor)
  TFormatArg(StringView v) : kind_(Kind::kString), string_(v) {}       // NOLINT
  TFormatArg(const String& v) : kind_(Kind::kString), string_(v) {}    // NOLINT
  TFormatArg(const char16_t* v) : kind_(Kind::kString), string_(v) {}  // NOLINT
  TFormatArg(const void* v) : kind_(Kind::kPointer), pointer_(v) {}    // NOLINT

  Kind kind() const { return kind_; }
  int64_t AsInt() const { return int_; }
  uint64_t AsUInt() const { return uint_; }
  double AsFloat() const { return float_; }
  StringView AsString() const { return string_; }
  const void* AsPointer() const { return pointer_; }

 private:
  Kind kind_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
  StringView string_;
  const void* pointer_ = nullptr;
};

// printf-style formatting with fixed English conventions whatever the
// machine's locale: %d %u %x %X %s %p %f %g %e %%, with flags "-", width and
// ".precision" ("%.2d" pads with zeros), "*" taking the value from the
// arguments. A directive that does not fit its argument, or a missing argument,
// raises EConvertError "Format '%s' invalid or incompatible with argument".
String FormatV(StringView format, std::initializer_list<TFormatArg> args);

template <class... Args>
String Format(StringView format, const Args&... args) {
  return FormatV(format, {TFormatArg(args)...});
}

// --- Text helpers -------------------------------------------------------------

// Decimal text of a value: a minus sign for negatives, no leading zeros.
String IntToStr(int64_t value);
// Removes leading and trailing code units up to and including U+0020.
String Trim(StringView text);
// Trim without a copy: the view points into `text`.
StringView TrimView(StringView text);
String TrimLeft(StringView text);
String TrimRight(StringView text);
// ASCII case mapping; other code units are kept.
String UpperCase(StringView text);
String LowerCase(StringView text);
inline char16_t UpCaseAscii(char16_t c) {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - (u'a' - u'A')) : c;
}
// Value of a hexadecimal digit of either case; -1 for any other code unit.
int HexDigitValue(char16_t c);
// Equality with ASCII letters folded (a-z = A-Z); other code units compare
// exactly, so texts of different lengths are never equal.
bool SameText(StringView a, StringView b);
// 1-based position of the first occurrence of `needle` in `text`, 0 when absent.
size_t Pos(StringView needle, StringView text);

// The reader behind every lenient integer conversion: leading blanks (U+0020)
// skipped, one optional "+" or "-", then decimal digits, or hexadecimal digits
// after "$", "x", "X", "0x" or "0X", to the end of the text. Hexadecimal takes
// up to the full width (leading zeros do not count) and wraps into the negative
// range; decimal must fit the signed range. Anything else fails.
bool TryStrToInt(StringView text, int32_t& value);
bool TryStrToInt64(StringView text, int64_t& value);

// --- Date and time ----------------------------------------------------------

bool TryEncodeDate(int year, int month, int day, TDateTime& result);
bool TryEncodeTime(int hour, int minute, int second, int millisecond, TDateTime& result);
// Raise EConvertError when the date or time does not exist.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int millisecond);
void DecodeDate(TDateTime value, int& year, int& month, int& day);
void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& millisecond);
// 1 = Sunday ... 7 = Saturday.
int DayOfWeek(TDateTime value);
// The current local date and time.
TDateTime Now();

}  // namespace hopgate
