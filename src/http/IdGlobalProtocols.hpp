#pragma once

// HTTP dates: the lenient reader of the usual shapes, the move to local time
// and the writer of the one shape this server sends.

#include "platform/SysUtils.hpp"
#include "stack/IdException.hpp"

namespace hopgate {

HOPGATE_FIXED_MESSAGE_EXCEPTION(EIdFailedToRetreiveTimeZoneInfo, EIdException,
                                u"Failed attempting to retrieve time zone information.");

// Reads a date and time from the start of `text` and leaves the unread
// remainder (normally the zone, such as "GMT") in `rest`. Accepts the RFC 1123
// shape ("Sun, 06 Nov 1994 08:49:37 GMT"), the RFC 850 shape with two-digit
// years ("Sunday, 06-Nov-94 08:49:37 GMT"), the asctime shape ("Sun Nov  6
// 08:49:37 1994"), an AM/PM marker and many near-misses. Two-digit years
// below 80 are 20xx, 80-99 are 19xx. A text it cannot read (no such date or
// time, a number out of range) gives 0, with `rest` holding what was left
// when reading stopped. Never raises; any thread.
TDateTime ParseHttpDate(StringView text, String& rest);

// The date of `text` moved to local time: a zone of up to four characters
// ("GMT", "UTC", "Z") is taken as UTC, "+hhmm"/"-hhmm" is the offset of the
// written time from UTC, and the result is shifted by LocalUtcOffset(). An
// empty or unreadable text gives 0 (no date), never a bare zone offset.
// Raises EIdFailedToRetreiveTimeZoneInfo when the platform cannot report its
// time zone. Any thread.
TDateTime HttpDateToLocal(StringView text);

// Local time minus UTC as a fraction of a day, as the platform's time zone
// reports it at the moment of the call (daylight saving included when it is in
// effect now). Raises EIdFailedToRetreiveTimeZoneInfo when the platform
// cannot say. Any thread.
TDateTime LocalUtcOffset();

// "Sun, 06 Nov 1994 08:49:37 GMT" for the stored value, without any
// conversion to UTC: callers pass UTC values. The value must lie within the
// years 1 to 9999; anything else (including NaN) is formatted as 0
// (1899-12-30 00:00:00). Never raises; any thread.
String FormatHttpDate(TDateTime value);

}  // namespace hopgate
