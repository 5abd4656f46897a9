/*
 * Finds one key of one section in an INI text by scanning it line by line, and builds the three
 * readers on that single lookup; it also formats "key=value" lines that the reader gives back
 * unchanged. Section and key names are lowered and trimmed before comparing, so "[ Main ]" matches
 * "main". The first matching key in any matching section wins.
 */
#include "code/IniText.h"

#include <cctype>
#include <optional>

namespace kelvara {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string TrimBlanks(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool IsQuote(char c) { return c == '"' || c == '\''; }

std::optional<std::string> FindIniValue(const std::string& text, const std::string& section,
                                        const std::string& key) {
  std::string wantedSection = Lower(section);
  std::string wantedKey = Lower(key);
  bool inSection = false;
  size_t pos = 0;
  // A UTF-8 byte order mark is skipped; otherwise it would become part of the first header or key
  // name.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;
  // The `<=` lets a last line without a line feed be read. For "a\n", the second pass reads an
  // empty line and pos becomes 3, which ends the loop.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    // isspace trimming also removes the CR of CR LF line ends.
    std::string line = TrimBlanks(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == ';') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      // A header with no ']' leaves the reader outside every section until the next valid header.
      inSection = close != std::string::npos &&
                  Lower(TrimBlanks(line.substr(1, close - 1))) == wantedSection;
      continue;
    }
    if (!inSection) continue;
    size_t eq = line.find('=');
    // The split is at the first '=', so "a = b=c" gives "b=c".
    if (eq == std::string::npos || Lower(TrimBlanks(line.substr(0, eq))) != wantedKey) continue;
    std::string value = TrimBlanks(line.substr(eq + 1));
    // Only a matching pair is stripped: 'x' gives x, while "x' is kept as it is.
    if (value.size() >= 2 && IsQuote(value.front()) && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::string ReadIniValue(const std::string& text, const std::string& section,
                         const std::string& key) {
  // A missing key and an empty value both give "".
  return FindIniValue(text, section, key).value_or(std::string());
}

bool HasIniValue(const std::string& text, const std::string& section, const std::string& key) {
  return FindIniValue(text, section, key).has_value();
}

bool ReadIniBool(const std::string& text, const std::string& section, const std::string& key,
                 bool defaultValue) {
  std::optional<std::string> value = FindIniValue(text, section, key);
  if (!value || value->empty()) return defaultValue;
  // An optional sign is followed by digits only. "-0" gives false and "12" gives true; "1.0",
  // "yes" or a lone sign give the default. No number is built, so nothing overflows.
  size_t i = (value->front() == '-' || value->front() == '+') ? 1 : 0;
  if (i == value->size()) return defaultValue;
  bool nonZero = false;
  for (; i < value->size(); ++i) {
    char c = (*value)[i];
    if (c < '0' || c > '9') return defaultValue;
    if (c != '0') nonZero = true;
  }
  return nonZero;
}

bool AppendIniLine(std::string& text, const std::string& key, const std::string& value) {
  // The explicit length puts the zero byte into the set; a plain literal would end before it.
  if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return false;
  // If "'a'" were written bare, it would be read back as a. Quoted, it is read back as 'a'.
  bool quote = !value.empty() &&
               (IsBlank(value.front()) || IsBlank(value.back()) ||
                (value.size() >= 2 && IsQuote(value.front()) && value.back() == value.front()));
  text += key;
  text += '=';
  text += quote ? "\"" + value + "\"" : value;
  text += "\r\n";
  return true;
}

}  // namespace kelvara
