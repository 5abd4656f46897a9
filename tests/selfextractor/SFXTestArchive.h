// Self-extracting archives for the stub's tests, written by the client's own writer behind a
// given stub program, with real MD5 digests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "code/KelvaraStorage.h"

namespace kelvara::test {

struct TSFXTestFile {
  int32_t Folder = 1;  // 1 or 2
  std::string Name;    // relative, may hold subfolders
  std::string Data;
  bool Folder_ = false;  // a folder entry
  bool Selected = true;
  bool Offline = false;
  bool ReadOnly = false;
};

struct TSFXTestArchive {
  std::vector<std::string> FolderPaths{"/src/a", "/src/b"};
  std::vector<TSFXTestFile> Files;
  std::string Name = "Nightly";
  TDateTime Created = 46365.75;  // 9 December 2026, 18:00

  // Writes the archive behind `stub` to `target`.
  void Write(const std::filesystem::path& target, const std::string& stub,
             const std::string& password) const;
};

// Deterministic bytes: half text-like, half noise.
std::string PatternBytes(size_t size, uint32_t seed);

// Every regular file and folder below `root`, relative, with the files' bytes ("<dir>" for folders).
std::vector<std::pair<std::string, std::string>> TreeOf(const std::filesystem::path& root);

}  // namespace kelvara::test
