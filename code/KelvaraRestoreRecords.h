// The fixed-size records of the archive list, file search and restore commands, shared by the
// server and the client engine: the archive query block, the file search block and the
// no-data block that follows rplRestoreFileOffline, each read and written field by field in
// little-endian order. Plain values; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "code/DateUtils.h"
#include "code/KelvaraTypes.h"

namespace kelvara {

// 36 bytes: TKelvaraArchiveID at 0 (series all zero: every series of the user), f64 DateFrom at
// 20, f64 DateTo at 28 (creation date bounds; both 0: no date filter).
struct TKelvaraClientServerArchiveQueryBlock {
  static constexpr size_t kSize = 36;
  TKelvaraArchiveID ArchiveID;
  TDateTime DateFrom = 0;
  TDateTime DateTo = 0;

  bool AllSeries() const;
  std::vector<uint8_t> Write() const;
  // A shorter payload reads as zero-filled.
  static TKelvaraClientServerArchiveQueryBlock Read(const uint8_t* data, size_t length);
};

// 1042 bytes: UTF-16 Pattern of at most 513 characters at 0 (NUL-terminated when shorter),
// f64 DateFrom at 1026, f64 DateTo at 1034 (bounds of the files' modification times).
struct TKelvaraClientServerFileSearchBlock {
  static constexpr size_t kSize = 1042;
  static constexpr size_t kPatternChars = 513;
  std::string Pattern;  // UTF-8
  TDateTime DateFrom = 0;
  TDateTime DateTo = 0;

  // The pattern is cut to `maxChars` UTF-16 units (never inside a surrogate pair).
  std::vector<uint8_t> Write(size_t maxChars = kPatternChars) const;
  static TKelvaraClientServerFileSearchBlock Read(const uint8_t* data, size_t length);
};

// 1044 bytes: TKelvaraArchiveID at 0 (the series and the sequence of the missing archive),
// char[1024] ArchiveFileName at 20 (NUL-terminated, at most 1023 characters).
struct TKelvaraClientServerNoDataInfoBlock {
  static constexpr size_t kSize = 1044;
  static constexpr size_t kNameSize = 1024;
  TKelvaraArchiveID ArchiveID;
  std::string ArchiveFileName;

  std::vector<uint8_t> Write() const;
  static TKelvaraClientServerNoDataInfoBlock Read(const uint8_t* data, size_t length);
};

// The 20-byte identifier payload of cmdGetArchiveContents, cmdBeginRestore, cmdDeleteArchive.
std::vector<uint8_t> ArchiveIDPayload(const TKelvaraArchiveID& id);
// A shorter payload reads as zero-filled.
TKelvaraArchiveID ArchiveIDFromPayload(const uint8_t* data, size_t length);

}  // namespace kelvara
