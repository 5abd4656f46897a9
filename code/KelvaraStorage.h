// The archive unit: descriptors of the folders and files an archive holds and their owning
// lists, which cross the wire as serializer texts (the binary archive records build on them).
// Descriptors and lists belong to one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "code/KelvaraTypes.h"

namespace kelvara {

// One source folder of an archive.
class TKelvaraArchiveFolderDescriptor : public TKelvaraBaseClass {
 public:
  int32_t ItemID = 0;       // folder number within the archive
  std::string Path;         // absolute source folder path, UTF-8
  std::string Description;  // 8-bit text

  std::string GetStringValue() const override;
  void SetStringValue(const std::string& text) override;
};

// One file (or folder entry) of an archive.
class TKelvaraArchiveFileDescriptor : public TKelvaraBaseClass {
 public:
  int32_t ItemID = 0;
  std::string FileName;  // relative to its folder, UTF-8
  int64_t FileSize = 0;
  TDateTime LastModified = 0;
  TDateTime CreationDate = 0;
  int32_t Status = 0;      // 1: the archive holding the data is missing
  int32_t FolderID = 0;    // ItemID of the folder
  int32_t Flags = 0;
  int32_t SequenceNr = 0;  // sequence of the archive that holds the data
  std::array<uint8_t, 16> FileMD5{};
  int64_t CompressedSize = 0;
  int64_t StreamSize = 0;
  int64_t ArcOffset = 0;

  std::string GetStringValue() const override;
  // Raises EConvertError for a malformed number, date or digest.
  void SetStringValue(const std::string& text) override;
};

class TKelvaraBackupFolders : public TKelvaraTypedList<TKelvaraArchiveFolderDescriptor> {};
class TKelvaraBackupFiles : public TKelvaraTypedList<TKelvaraArchiveFileDescriptor> {};

}  // namespace kelvara
