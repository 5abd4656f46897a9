// Reading a self-extracting archive in the tests with the extractor stub's own code: the stub's
// loader finds and loads the archive, its restorer writes every file with data into a temporary
// folder, and the bytes are collected by the files' original paths. Entries without data
// (unselected files, offline files) are dropped by the loader and counted here.
#pragma once

#include <cstdint>
#include <filesystem>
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

// Runs the self-extracting archive `sfx` as the program it is, driven from inside by the test
// plugin: every folder is restored below `root` (root + its original path) with `password`;
// then the window's progress line, and a line for each file it names as not in the archive,
// go to `result`, its message boxes to `boxes` and, when `picture` is given, a PNG of the
// window as the restore ended. Its exit status; -1 when it ran longer than two minutes (it is
// then killed).
int RunArchive(const std::filesystem::path& sfx, const std::string& password, const std::filesystem::path& root,
               const std::filesystem::path& result, const std::filesystem::path& boxes,
               const std::filesystem::path& picture = {});

}  // namespace kelvara::test
