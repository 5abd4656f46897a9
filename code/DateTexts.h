// Fixed, locale-independent texts of a TDateTime for logs and reports, so a page reads the same
// on every machine and tests can compare it byte for byte: short date "yyyy-mm-dd", long date
// "Sunday, 13 December 2026" (or its German form), short time "hh:nn", long time "hh:nn:ss".
// Pure functions; safe from any thread.
#pragma once
#include <string>
#include "code/DateUtils.h"

namespace kelvara {

enum class TDateLanguage { English, German };

std::string FormatShortDate(TDateTime value);
std::string FormatLongDate(TDateTime value, TDateLanguage language = TDateLanguage::English);
std::string FormatShortTime(TDateTime value);
std::string FormatLongTime(TDateTime value);

// "<", ">", "&", '"' and "'" as HTML entities, so text from clients shows as text in a page.
std::string HTMLEscape(const std::string& text);

}  // namespace kelvara
