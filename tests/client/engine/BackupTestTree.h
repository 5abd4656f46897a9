// A generated source tree for backup tests: nested folders, empty and 1-byte files, files of
// 16 KB minus one, exactly and plus one, a file of several MB, names with spaces and non-ASCII
// characters, a hidden file, a symbolic link and a pipe that no backup can open.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/TestSupport.h"

namespace kelvara::test {

inline std::string PatternBytes(size_t size, uint32_t seed) {
  std::string data(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    data[i] = static_cast<char>(x >> 24);
  }
  return data;
}

// Relative path -> contents of every regular file made.
inline std::map<std::string, std::string> MakeBackupTree(const std::filesystem::path& root,
                                                         size_t bigSize = 3 * 1024 * 1024 + 17) {
  std::map<std::string, std::string> files;
  auto put = [&](const std::string& rel, std::string data) {
    std::filesystem::create_directories((root / rel).parent_path());
    WriteFile(root / rel, data);
    files[rel] = std::move(data);
  };
  put("empty.dat", "");
  put("one.bin", "x");
  put("sub/16k-minus.bin", PatternBytes(16383, 1));
  put("sub/16k.bin", PatternBytes(16384, 2));
  put("sub/16k-plus.bin", PatternBytes(16385, 3));
  put("sub/deeper/big file.bin", PatternBytes(bigSize, 4));
  put("sub/deeper/empty too.txt", "");
  put("Grüße – ü/naïve café.txt", "non-ASCII names\n");
  put(".hidden", "hidden\n");
  std::filesystem::create_directories(root / "empty folder");
  std::filesystem::create_symlink("one.bin", root / "link-to-one");
  ::mkfifo((root / "pipe").c_str(), 0644);
  return files;
}

}  // namespace kelvara::test
