/*
 * Converts between civil dates and the double day count of TDateTime using integer day numbers
 * counted from 1970-01-01 and shifted by the count for 1899-12-30. Encoding validates every field,
 * then adds the time of day as a fraction of kMSecsPerDay. Decoding splits a value into whole days
 * and rounded milliseconds. The Unix conversions go through localtime_r and mktime, so they follow
 * the process's time zone.
 */
#include "code/DateUtils.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

namespace kelvara {

namespace {

// Days from 1970-01-01 to a civil date (proleptic Gregorian), and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that the leap day falls at the end of a counted year, and
  // January and February belong to the year before; 2000-02-29 is handled as the last day of year
  // 1999.
  y -= m <= 2;
  // Eras of 400 years, 146097 days each, with floor division for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from March 1: April 1 gives (153*1+2)/5 + 1 - 1 = 31, right after
  // March's days 0 to 30.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day number of 1970-01-01 counted from 0000-03-01, so 1970-01-01 returns 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  // Undoes DaysFromCivil: it shifts to a count from 0000-03-01, then floor-divides into 400-year
  // eras.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Year within the era; the leap-day corrections for the 4-, 100- and 400-year cycles keep the
  // last day of a cycle from rolling into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the following civil year, which undoes the March-based count.
  year = static_cast<int>(y + (month <= 2));
}

// 1899-12-30 counted from 1970-01-01.
const int64_t kEpochOffsetDays = DaysFromCivil(1899, 12, 30);

}  // namespace

bool IsValidDate(int year, int month, int day) {
  // Only years 1 to 9999 are accepted.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int dim = kDays[month - 1];
  // Gregorian rule: 1900 is not a leap year, 2000 is.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && leap) dim = 29;
  return day <= dim;
}

bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                       int millisecond, TDateTime& out) {
  if (!IsValidDate(year, month, day)) return false;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
      millisecond < 0 || millisecond > 999)
    return false;
  // Whole days since 1899-12-30: 1900-01-01 gives 2, and kEpochOffsetDays is -25569.
  double days = static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month),
                                                  static_cast<unsigned>(day)) -
                                    kEpochOffsetDays);
  // The time of day as a fraction of a day: 12:00:00.000 is 43200000 ms over 86400000, which is
  // 0.5.
  double time = (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + millisecond) /
                static_cast<double>(kMSecsPerDay);
  // Before 1899-12-30 the day count is negative and the fraction is subtracted, so it still counts
  // forward from that day's midnight: 1899-12-29 at 06:00 is -1 - 0.25 = -1.25.
  out = days < 0 ? days - time : days + time;
  return true;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond) {
  TDateTime v;
  if (!TryEncodeDateTime(year, month, day, hour, minute, second, millisecond, v))
    throw std::invalid_argument("Invalid argument to date encode");
  return v;
}

DateTimeParts DecodeDateTime(TDateTime value) {
  DateTimeParts p;
  double whole = std::trunc(value);
  // The fraction is taken as an absolute value, which matches the subtraction encoding uses for
  // negative days, and is rounded to whole milliseconds; -1.25 gives whole -1 and 21600000 ms,
  // 06:00.
  int64_t ms = std::llround(std::fabs(value - whole) * static_cast<double>(kMSecsPerDay));
  int64_t days = static_cast<int64_t>(whole);
  // For example, 0.9999999999 rounds to 86400000 ms and is read as 00:00:00 of day 1.
  if (ms >= kMSecsPerDay) {  // rounding reached the next midnight
    ms -= kMSecsPerDay;
    days += value < 0 ? -1 : 1;
  }
  // CivilFromDays counts from 1970-01-01, so adding the negative offset turns day 0 into -25569,
  // which is 1899-12-30.
  CivilFromDays(days + kEpochOffsetDays, p.year, p.month, p.day);
  p.hour = static_cast<int>(ms / 3600000);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.millisecond = static_cast<int>(ms % 1000);
  int64_t dow = (days + kEpochOffsetDays + 4) % 7;  // 1970-01-01 was a Thursday
  // C++ % keeps the sign of the dividend, so days before 1970 give -6 to -1 here, and adding 7
  // moves them into 0 to 6.
  if (dow < 0) dow += 7;
  p.dayOfWeek = static_cast<int>(dow) + 1;
  return p;
}

TDateTime NowDateTime() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return UnixToDateTime(ns / 1000000000, ns % 1000000000);
}

TDateTime UnixToDateTime(int64_t seconds, int64_t nanoseconds) {
  // The seconds are read as local calendar time, so the result depends on the process's time zone.
  time_t t = static_cast<time_t>(seconds);
  tm local{};
  localtime_r(&t, &local);
  TDateTime v = 0;
  // A leap second (tm_sec 60) is clamped to 59 because encoding refuses 60; the return value is
  // not checked, so a year outside 1 to 9999 leaves v at 0.
  TryEncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                    local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec,
                    static_cast<int>(nanoseconds / 1000000), v);
  return v;
}

timespec DateTimeToUnix(TDateTime value) {
  DateTimeParts p = DecodeDateTime(value);
  tm local{};
  local.tm_year = p.year - 1900;
  local.tm_mon = p.month - 1;
  local.tm_mday = p.day;
  local.tm_hour = p.hour;
  local.tm_min = p.minute;
  local.tm_sec = p.second;
  // -1 lets mktime decide from the time zone rules whether daylight saving applies at that local
  // time.
  local.tm_isdst = -1;
  timespec ts{};
  ts.tv_sec = mktime(&local);
  // Only milliseconds survive the day count, so tv_nsec is always a multiple of 1000000.
  ts.tv_nsec = static_cast<long>(p.millisecond) * 1000000;
  return ts;
}

}  // namespace kelvara
