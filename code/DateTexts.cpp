/*
 * Turns a TDateTime into fixed-format strings and escapes text for HTML. Each formatter decodes
 * the value once with DecodeDateTime and prints the parts with snprintf into a local buffer. Day
 * and month names come from per-language tables indexed by the decoded fields. Anything other than
 * German prints in English.
 */
#include "code/DateTexts.h"

#include <cstdio>

namespace kelvara {

namespace {

const char* const kDayNamesEN[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                    "Thursday", "Friday", "Saturday"};
const char* const kDayNamesDE[7] = {"Sonntag",    "Montag",  "Dienstag", "Mittwoch",
                                    "Donnerstag", "Freitag", "Samstag"};
const char* const kMonthNamesEN[12] = {"January", "February", "March",     "April",
                                       "May",     "June",     "July",      "August",
                                       "September", "October", "November", "December"};
// UTF-8: "März".
const char* const kMonthNamesDE[12] = {"Januar", "Februar", "M\xC3\xA4rz",  "April",
                                       "Mai",    "Juni",    "Juli",         "August",
                                       "September", "Oktober", "November", "Dezember"};

}  // namespace

std::string FormatShortDate(TDateTime value) {
  DateTimeParts p = DecodeDateTime(value);
  char buf[32];
  // Years are padded to four digits: year 5, month 3, day 7 prints 0005-03-07.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", p.year, p.month, p.day);
  return buf;
}

std::string FormatLongDate(TDateTime value, TDateLanguage language) {
  DateTimeParts p = DecodeDateTime(value);
  // dayOfWeek runs from 1 (Sunday) to 7 and month from 1 to 12, and an out-of-range value falls
  // back to index 0 (Sunday or January) instead of reading past a table; dayOfWeek 3 gives index
  // 2, Tuesday.
  int dow = (p.dayOfWeek >= 1 && p.dayOfWeek <= 7) ? p.dayOfWeek - 1 : 0;
  int month = (p.month >= 1 && p.month <= 12) ? p.month - 1 : 0;
  char buf[96];
  // German puts a period after the day: Sunday 13 December 2026 reads "Sonntag, 13. Dezember
  // 2026".
  if (language == TDateLanguage::German)
    std::snprintf(buf, sizeof buf, "%s, %d. %s %d", kDayNamesDE[dow], p.day, kMonthNamesDE[month],
                  p.year);
  else
    std::snprintf(buf, sizeof buf, "%s, %d %s %d", kDayNamesEN[dow], p.day, kMonthNamesEN[month],
                  p.year);
  return buf;
}

std::string FormatShortTime(TDateTime value) {
  DateTimeParts p = DecodeDateTime(value);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", p.hour, p.minute);
  return buf;
}

std::string FormatLongTime(TDateTime value) {
  DateTimeParts p = DecodeDateTime(value);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", p.hour, p.minute, p.second);
  return buf;
}

std::string HTMLEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Each char is handled on its own, so the bytes of multi-byte UTF-8 sequences pass through
  // unchanged; the reserve covers only the unescaped length, and the string grows as entities are
  // added.
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace kelvara
