// A reader of self-extracting archives for the tests, standing in for the extractor stub: it
// finds the archive behind the stub with the shared ELF image end, loads the records, and
// decrypts and inflates every file that has data. Entries without an offset record (unselected
// files) and offline files (offset 0, size 0) are skipped.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

#include "code/KelvaraStorage.h"

namespace kelvara::test {

// A file's data did not inflate: a wrong password or damaged data.
class ESFXDecompressError : public std::runtime_error {
 public:
  ESFXDecompressError(const std::string& file, bool first)
      : std::runtime_error("cannot decompress " + file), FirstFile(first) {}
  bool FirstFile;
};

struct TSFXContents {
  uint64_t ArchiveStart = 0;
  TKelvaraArchiveHeader Header;
  TKelvaraFilesAndFolders Items;
  // Absolute path (folder path + name) -> data, for every entry with data.
  std::map<std::string, std::string> Data;
  int32_t Skipped = 0;  // file entries without data
};

// Throws ESFXDecompressError, or code 101 from the record reader.
void ReadSFX(const std::string& fileName, const std::string& password, TSFXContents& out);

}  // namespace kelvara::test
