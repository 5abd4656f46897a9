// Reading and writing the small INI texts that programs hand each other or leave behind for
// another program (the installer's options, the client's job hand-off). One reader for all of
// them, so every program agrees on case, blanks, quotes and Booleans. Free functions without
// state, safe from any thread.
#pragma once

#include <string>

namespace kelvara {

// The value of `key` in `section` of an INI text (names in any letter case; blanks around the
// value and one pair of enclosing quotes removed), or "" when there is none.
std::string ReadIniValue(const std::string& text, const std::string& section,
                         const std::string& key);
// True when `key` of `section` is there; a present key may hold "".
bool HasIniValue(const std::string& text, const std::string& section, const std::string& key);
// A Boolean value: a whole number other than 0 is true, 0 is false; a missing key or another
// text gives `defaultValue`.
bool ReadIniBool(const std::string& text, const std::string& section, const std::string& key,
                 bool defaultValue);

// The line "key=value" with CR LF, the value quoted when the reader would otherwise trim its
// blanks or strip its quotes. False (nothing appended) when the value holds a line break or a
// zero byte, which no INI line can carry.
bool AppendIniLine(std::string& text, const std::string& key, const std::string& value);
// Booleans are written "1" and "0".
inline const char* IniBool(bool value) { return value ? "1" : "0"; }

}  // namespace kelvara
