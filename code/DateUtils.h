// The one day-count date helper of the system. A TDateTime is a double: whole days since
// 1899-12-30 plus the fraction of the day, in local time (for dates before 1899-12-30 the
// fraction counts forward from midnight, as the classic format has it). This unit encodes and
// decodes such values and converts between them and POSIX file times. Pure functions,
// safe from any thread.
#pragma once

#include <cstdint>
#include <ctime>

namespace kelvara {

using TDateTime = double;

struct DateTimeParts {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  int dayOfWeek = 0;  // 1 = Sunday ... 7 = Saturday
};

constexpr int64_t kMSecsPerDay = 86400000;

bool IsValidDate(int year, int month, int day);
// False (and `out` untouched) when a field is out of range.
bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                       int millisecond, TDateTime& out);
// Throws std::invalid_argument on an invalid date or time.
TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0,
                         int second = 0, int millisecond = 0);
DateTimeParts DecodeDateTime(TDateTime value);

// The current local date and time.
TDateTime NowDateTime();

// A POSIX time (seconds and nanoseconds since the epoch, UTC) as a local date-time.
TDateTime UnixToDateTime(int64_t seconds, int64_t nanoseconds = 0);
// A local date-time as a POSIX time; local times that fall into a daylight-saving gap
// resolve as mktime does.
timespec DateTimeToUnix(TDateTime value);

}  // namespace kelvara
