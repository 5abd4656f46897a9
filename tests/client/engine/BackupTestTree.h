// A generated source tree for backup tests: nested folders, empty and 1-byte files, files of
// 16 KB minus one, exactly and plus one, a file of several MB, names with spaces and non-ASCII
// characters, a hidden file, a symbolic link and a pipe that no backup can open. Also chains
// of folders deeper than any one path the system takes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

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

// The folders `parts` below `root`, one inside the other, made (when missing, with mode 0755)
// a folder at a time below the descriptor of the one before, so that their paths may be longer
// than any one call takes and no descriptor is held per level. `inEach` runs in each of them
// with its descriptor and its level from 1. The descriptor of the last (the caller closes it),
// -1 when one could not be made.
inline int MakeFolderChain(const std::filesystem::path& root, const std::vector<std::string>& parts,
                           const std::function<void(int fd, size_t level)>& inEach = nullptr) {
  std::filesystem::create_directories(root);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t level = 1; level <= parts.size() && fd >= 0; ++level) {
    const std::string& part = parts[level - 1];
    ::mkdirat(fd, part.c_str(), 0755);
    const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    if (fd >= 0 && inEach) inEach(fd, level);
  }
  return fd;
}

}  // namespace kelvara::test
