// Reading a self-extracting archive in the tests with the extractor stub's own code: the stub's
// loader finds and loads the archive, its restorer writes every file with data into a temporary
// folder, and the bytes are collected by the files' original paths. Entries without data
// (unselected files, offline files) are dropped by the loader and counted here.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

#include "code/KelvaraStorage.h"

namespace kelvara::test {

// The restore failed: a wrong password, damaged data. FirstFile: the stub named the password.
class ESFXReadError : public std::runtime_error {
 public:
  ESFXReadError(const std::string& text, bool first) : std::runtime_error(text), FirstFile(first) {}
  bool FirstFile;
};

struct TSFXContents {
  uint64_t ArchiveStart = 0;
  TKelvaraArchiveHeader Header;
  TKelvaraFilesAndFolders Items;  // as the stub loads them: entries with data only
  // Absolute path (original folder path + name) -> data, for every file.
  std::map<std::string, std::string> Data;
  int32_t Skipped = 0;  // file entries without data
};

// Throws ESFXReadError, or code 101 from the stub's loader.
void ReadSFX(const std::string& fileName, const std::string& password, TSFXContents& out);

}  // namespace kelvara::test
