// The directory of the resource library: the one data export through which the programs find
// its named resources (Linux has no resource section that a module handle would reach). Plain
// read-only data laid out by the library; shared by the library and its readers.
#pragma once

#include <cstdint>

namespace kelvara {

// Resource types, numbered as the window system numbers them.
enum : uint16_t {
  RT_ICON = 3,
  RT_BITMAP = 2,
  RT_RCDATA = 10,
  RT_MESSAGETABLE = 11,
  RT_GROUP_ICON = 14,
  RT_VERSION = 16,
};

// Languages: German (Germany) and neutral.
enum : uint16_t { kLangGerman = 1031, kLangNeutral = 0 };

extern "C" {

struct KvbResourceEntry {
  uint16_t type;
  uint16_t id;           // the number when `name` is null
  uint16_t language;
  uint16_t reserved;
  const char* name;      // upper-case name, or null for a numbered resource
  const unsigned char* data;
  const unsigned char* end;  // one past the last byte
};

struct KvbResourceDirectoryData {
  uint32_t version;  // 1
  uint32_t count;
  const KvbResourceEntry* entries;
};

}  // extern "C"

// Name of the exported directory symbol and of the version export.
inline constexpr char kResourceDirectorySymbol[] = "KvbResourceDirectory";
inline constexpr char kVersionInfoSymbol[] = "VersionInfo";

}  // namespace kelvara
