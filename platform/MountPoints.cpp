/*
 * Turns mountinfo text into one entry per mount line. Whitespace-split columns give the mount
 * point (column 5), then the two fields after the "-" separator give the file system type and
 * source. Path fields have their octal escapes decoded. The file readers only load the text and
 * delegate to ParseMountTable, and the mount-point lists are projections of its entries.
 */
#include "platform/MountPoints.h"

#include <fstream>
#include <sstream>

namespace kelvara::platform {

namespace {

// The kernel escapes space, tab, newline and backslash in paths as three octal digits.
std::string DecodeOctalEscapes(const std::string& field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // An escape needs a backslash and three more characters, all octal digits: "\040" becomes a
    // space, while "\9ab" or a backslash near the end is copied unchanged.
    if (field[i] == '\\' && field.size() - i >= 4) {
      bool octal = true;
      int value = 0;
      for (size_t k = 1; k <= 3; ++k) {
        char c = field[i + k];
        if (c < '0' || c > '7') {
          octal = false;
          break;
        }
        value = value * 8 + (c - '0');
      }
      // Three octal digits can reach 511 ("\777"); only values that fit a byte are decoded, the
      // others are copied as they stand.
      if (octal && value < 256) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

}  // namespace

std::vector<TMountEntry> ParseMountTable(const std::string& text) {
  std::vector<TMountEntry> result;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string field;
    int column = 0;
    TMountEntry entry;
    bool separated = false;
    int behind = 0;  // fields read after the separator
    // Splitting on whitespace works because the table writes spaces in paths as "\040".
    while (fields >> field) {
      ++column;
      if (column == 5) {
        entry.MountPoint = DecodeOctalEscapes(field);
      } else if (column > 6 && !separated) {
        separated = field == "-";  // the optional fields end here
      } else if (separated) {
        if (++behind == 1) entry.FileSystem = field;
        if (behind == 2) {
          entry.Source = DecodeOctalEscapes(field);
          // Fields after the source (the super options) are not read.
          break;
        }
      }
    }
    // A line without the separator is still kept, with empty FileSystem and Source; lines with
    // fewer than five columns are dropped.
    if (column >= 5) result.push_back(std::move(entry));
  }
  return result;
}

std::vector<TMountEntry> ReadMountTable(const std::string& mountInfoFile) {
  std::ifstream in(mountInfoFile, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return ParseMountTable(text.str());
}

std::vector<std::string> ParseMountInfo(const std::string& text) {
  std::vector<std::string> result;
  for (TMountEntry& entry : ParseMountTable(text)) result.push_back(std::move(entry.MountPoint));
  return result;
}

std::vector<std::string> ReadMountPoints(const std::string& mountInfoFile) {
  std::vector<std::string> result;
  for (TMountEntry& entry : ReadMountTable(mountInfoFile))
    result.push_back(std::move(entry.MountPoint));
  return result;
}

}  // namespace kelvara::platform
