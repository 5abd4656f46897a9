// The generated tree the backup and restore benchmarks time: same shape in both, so their
// figures compare. Writes below `root`, returns the bytes written.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace kelvara::bench {

// One file of `size` bytes whose 4 KB pieces alternate between fresh random bytes and a repeat
// of the piece before, so compression has something to do; its folders are made first.
inline void WriteTreeFile(const std::filesystem::path& p, uint64_t size, std::mt19937_64& rng) {
  std::vector<char> piece(4096);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  for (uint64_t pos = 0; pos < size; pos += piece.size()) {
    if ((pos / piece.size()) % 2 == 0)
      for (auto& c : piece) c = static_cast<char>(rng());
    out.write(piece.data(),
              static_cast<std::streamsize>(std::min<uint64_t>(piece.size(), size - pos)));
  }
}

// Files of 8 MB for three quarters of the size, the rest as 16 KB to 256 KB files in nested
// folders; half of each file's 4 KB pieces repeat, so compression has something to do.
inline uint64_t MakeTree(const std::filesystem::path& root, uint64_t bytes, uint64_t seed) {
  std::mt19937_64 rng(seed);
  uint64_t made = 0;
  int index = 0;
  auto write = [&](const std::filesystem::path& p, uint64_t size) {
    WriteTreeFile(p, size, rng);
    made += size;
  };
  while (made < bytes * 3 / 4)
    write(root / "big" / ("file " + std::to_string(index++) + ".bin"), 8u << 20);
  while (made < bytes) {
    uint64_t size = (16u << 10) + rng() % (240u << 10);
    write(root / ("d" + std::to_string(index % 20)) / ("e" + std::to_string(index % 7)) /
              ("small " + std::to_string(index) + ".dat"),
          size);
    ++index;
  }
  return made;
}

// A tree of many small files, like a home folder or a source tree: `bytes` / 48 KB files of 0 to
// 64 KB (sizes spread evenly on a log scale, so most of them are a few KB), bytes / 2 MB files of
// 64 KB to 4 MB (also log scale), both in nested folders of 1 to 4 levels with about 40 files
// each, and four large files that take the rest (at least 64 KB each). Contents as in MakeTree.
// The same seed gives the same tree. For 256 MB: about 5,500 small and 130 middle-sized files.
inline uint64_t MakeSmallFilesTree(const std::filesystem::path& root, uint64_t bytes,
                                   uint64_t seed) {
  std::mt19937_64 rng(seed);
  uint64_t made = 0;
  auto write = [&](const std::filesystem::path& p, uint64_t size) {
    WriteTreeFile(p, size, rng);
    made += size;
  };
  auto uniform = [&] { return static_cast<double>(rng() >> 11) / 9007199254740992.0; };
  // exp(ln(low) + u * (ln(high) - ln(low))), for sizes from low to high on a log scale.
  auto logSize = [&](double low, double high) {
    return static_cast<uint64_t>(low * std::pow(high / low, uniform()));
  };
  // A new folder every 40 files or so, 1 to 4 levels deep below one of 8 top folders.
  std::filesystem::path folder;
  auto nextFolder = [&](int index) {
    if (index % 40 != 0 && !folder.empty()) return;
    folder = root / ("top " + std::to_string(rng() % 8));
    const int depth = static_cast<int>(rng() % 4);
    for (int level = 0; level < depth; ++level)
      folder /= "sub " + std::to_string(rng() % 6);
    folder /= "f" + std::to_string(index / 40);
  };
  const uint64_t small = std::max<uint64_t>(bytes / (48u << 10), 20);
  const uint64_t middle = std::max<uint64_t>(bytes / (2u << 20), 2);
  int index = 0;
  for (uint64_t i = 0; i < small; ++i, ++index) {
    nextFolder(index);
    // One in 50 empty, the others 64 bytes to 64 KB on a log scale (half of them below 2 KB).
    write(folder / ("small " + std::to_string(index) + ".txt"),
          rng() % 50 == 0 ? 0 : logSize(64, 65536));
  }
  for (uint64_t i = 0; i < middle; ++i, ++index) {
    nextFolder(index);
    write(folder / ("middle " + std::to_string(index) + ".dat"), logSize(64u << 10, 4u << 20));
  }
  const uint64_t left = bytes > made ? bytes - made : 0;
  for (int i = 0; i < 4; ++i)
    write(root / "large" / ("large " + std::to_string(i) + ".bin"),
          std::max<uint64_t>(left / 4, 64u << 10));
  return made;
}

// The bytes of the regular files below `root`, for a tree given as it is.
inline uint64_t TreeBytes(const std::filesystem::path& root) {
  uint64_t total = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file() && !e.is_symlink()) total += e.file_size();
  return total;
}

// The peak resident memory of a running process in KB (VmHWM), 0 when unknown.
inline uint64_t PeakResidentKB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

}  // namespace kelvara::bench
