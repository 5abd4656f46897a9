// What docs/environment.md says a program reads, for the tests that check a program's usage and
// manual page against it.
#pragma once

#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace kelvara::test {

// True when `text` holds `name` as a whole word ("HOME" is not in "XDG_CONFIG_HOME").
inline bool NamesWord(const std::string& text, const std::string& name) {
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1))
    if ((at == 0 || !word(text[at - 1])) &&
        (at + name.size() == text.size() || !word(text[at + name.size()])))
      return true;
  return false;
}

// The variables of every row of docs/environment.md whose "read by" column names the program
// (a benchmark also through "the benchmarks", a windowed program through "the GUI programs").
inline std::vector<std::string> DocumentedVariables(const std::string& program, bool windowed = false) {
  std::istringstream doc(ReadFile(std::filesystem::path(KELVARA_SOURCE_ROOT) / "docs" / "environment.md"));
  std::vector<std::string> variables;
  std::string line;
  while (std::getline(doc, line)) {
    if (line.rfind("| `", 0) != 0) continue;
    const size_t second = line.find(" | ", 2);
    const size_t third = line.find(" | ", second + 3);
    if (second == std::string::npos || third == std::string::npos) continue;
    const std::string readBy = line.substr(second + 3, third - second - 3);
    if (!NamesWord(readBy, program) &&
        !(program.rfind("kvb_bench_", 0) == 0 && NamesWord(readBy, "the benchmarks")) &&
        !(windowed && readBy.find("the GUI programs") != std::string::npos))
      continue;
    const std::string first = line.substr(2, second - 2);
    for (size_t open = first.find('`'); open != std::string::npos; open = first.find('`', open + 1)) {
      const size_t close = first.find('`', open + 1);
      variables.push_back(first.substr(open + 1, close - open - 1));
      open = close;
    }
  }
  return variables;
}

}  // namespace kelvara::test
