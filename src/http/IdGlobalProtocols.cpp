#include "http/IdGlobalProtocols.hpp"

#include <time.h>

#include <cmath>

#include "stack/IdGlobal.hpp"

namespace hopgate {

namespace {

constexpr StringView kDayNames[] = {u"SUN", u"MON", u"TUE", u"WED", u"THU", u"FRI", u"SAT"};
constexpr StringView kMonthNames[] = {u"JAN", u"FEB", u"MAR", u"APR", u"MAY", u"JUN",
                                      u"JUL", u"AUG", u"SEP", u"OCT", u"NOV", u"DEC"};
constexpr const char16_t* kShortDayNames[] = {u"Sun", u"Mon", u"Tue", u"Wed",
                                              u"Thu", u"Fri", u"Sat"};
constexpr const char16_t* kShortMonthNames[] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                                u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};

// 1 for "JAN" ... 12 for "DEC" (any case); 0 for anything else.
int MonthIndex(StringView text) {
  return IndexInTextArray(text, std::span<const StringView>(kMonthNames), false) + 1;
}

// A substring that is empty, not an error, past the end of the text.
StringView Mid(StringView text, size_t start, size_t count) {
  return start >= text.size() ? StringView() : text.substr(start, count);
}

// Cuts one day or month item off the front of `s` at the separator.
String TakeItem(String& s, StringView separator) {
  String item = CutToken(s, separator);
  s = TrimLeft(s);
  return item;
}

// The parse proper. Returns false where the reader gives up; `s` then holds
// what was left at that moment.
bool ParseInto(String& s, TDateTime& result) {
  // An optional day name, also when its comma is not followed by a blank.
  if (s.size() >= 3 && IndexInTextArray(StringView(s).substr(0, 3),
                                        std::span<const StringView>(kDayNames), false) >= 0) {
    if (s.size() >= 5 && s[3] == u',' && s[4] != u' ') {
      s = s.substr(0, 4) + u" " + s.substr(4);
    }
    CutToken(s, u" ");
    s = TrimLeft(s);
  }

  // "06-Nov-94 ..." separates day, month and year by dashes, as long as a
  // blank follows the first dash; everything else by blanks.
  const size_t dash = s.find(u'-');
  const size_t space = s.find(u' ');
  const StringView separator =
      dash != String::npos && dash >= 1 && space != String::npos && space > dash ? u"-" : u" ";

  // Day and month, in either order.
  int day = 1;
  int month = 0;
  String head = s;
  if (MonthIndex(CutToken(head, separator)) > 0) {
    month = MonthIndex(TakeItem(s, separator));
    day = TrimmedToIntDef(TakeItem(s, separator), 1);
  } else {
    day = TrimmedToIntDef(TakeItem(s, separator), 1);
    month = MonthIndex(TakeItem(s, separator));
  }

  // The year. 1900 doubles as "no number here": in the asctime shape the
  // time stands first and the year is the text after it. A written 1900 takes
  // the same road.
  String yearText = CutToken(s, u" ");
  int32_t year = TrimmedToIntDef(yearText, 1900);
  if (year == 1900) {
    year = TrimmedToIntDef(s, 1900);
    s = std::move(yearText);
  }
  int64_t fullYear = year;
  if (fullYear < 80) {
    fullYear += 2000;
  } else if (fullYear <= 99) {
    fullYear += 1900;
  }
  if (fullYear < 0 || fullYear > 0xFFFF) {
    return false;
  }

  if (!TryEncodeDate(static_cast<int>(fullYear), month, day, result)) {
    return false;
  }

  // The AM and PM markers cut off everything after them, the zone included.
  bool morning = false;
  bool afternoon = false;
  size_t marker = s.find(u"AM");
  if (marker != String::npos) {
    s.erase(marker);
    morning = true;
  }
  marker = s.find(u"PM");
  if (marker != String::npos) {
    s.erase(marker);
    afternoon = true;
  }

  // The time of day.
  if (s.find(u':') != String::npos) {
    String timeText = CutToken(s, u" ");
    int hour = TrimmedToIntDef(CutToken(timeText, u":"), 0);
    const int minute = TrimmedToIntDef(CutToken(timeText, u":"), 0);
    const int second = TrimmedToIntDef(CutToken(timeText, u" "), 0);
    s = TrimLeft(s);
    if (morning) {
      if (hour == 12) {
        hour = 0;
      }
    } else if (afternoon && hour < 12) {
      hour += 12;
    }
    TDateTime time = 0;
    if (!TryEncodeTime(hour, minute, second, 0, time)) {
      result = 0;
      return false;
    }
    result += time;
  }

  // What is left is the zone.
  s = TrimLeft(s);
  return true;
}

}  // namespace

TDateTime ParseHttpDate(StringView text, String& rest) {
  String s = Trim(text);
  TDateTime result = 0;
  if (s.empty()) {
    rest.clear();
    return 0;
  }
  if (!ParseInto(s, result)) {
    result = 0;
  }
  rest = std::move(s);
  return result;
}

TDateTime HttpDateToLocal(StringView text) {
  if (text.empty()) {
    return 0;
  }
  String rest;
  const TDateTime result = ParseHttpDate(text, rest);
  // 0 is "no date"; shifting it by the zone would make a date out of text
  // that held none.
  if (result == 0) {
    return 0;
  }
  TDateTime offset = 0;
  if (rest.size() > 4) {
    const String trimmed = Trim(rest);
    const StringView zone = Mid(trimmed, 0, 5);
    if (!zone.empty() && (zone[0] == u'+' || zone[0] == u'-')) {
      int32_t hours = 0;
      int32_t minutes = 0;
      if (!TryStrToInt(Trim(Mid(zone, 1, 2)), hours) ||
          !TryStrToInt(Trim(Mid(zone, 3, 2)), minutes) ||
          !TryEncodeTime(hours, minutes, 0, 0, offset)) {
        offset = 0;
      }
      if (zone[0] == u'-') {
        offset = -offset;
      }
    }
  }
  return result - offset + LocalUtcOffset();
}

TDateTime LocalUtcOffset() {
  // Picks up a changed TZ; localtime_r alone may keep the zone it first saw.
  tzset();
  const time_t now = time(nullptr);
  tm local{};
  if (now == static_cast<time_t>(-1) || localtime_r(&now, &local) == nullptr) {
    throw EIdFailedToRetreiveTimeZoneInfo();
  }
  return static_cast<double>(local.tm_gmtoff) / 86400.0;
}

String FormatHttpDate(TDateTime value) {
  // 0001-01-01 and 10000-01-01; outside, the calendar routines have no answer.
  if (!(value >= -693593.0 && value < 2958466.0)) {
    value = 0;
  }
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  DecodeDate(value, year, month, day);
  DecodeTime(value, hour, minute, second, millisecond);
  const int weekday = DayOfWeek(std::trunc(value));
  return Format(u"%s, %.2d %s %.4d %s %s", kShortDayNames[weekday - 1], day,
                kShortMonthNames[month - 1], year, Format(u"%.2d:%.2d:%.2d", hour, minute, second),
                u"GMT");
}

}  // namespace hopgate
