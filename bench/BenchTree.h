// The generated tree the backup and restore benchmarks time: same shape in both, so their
// figures compare. Writes below `root`, returns the bytes written.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace kelvara::bench {

// Files of 8 MB for three quarters of the size, the rest as 16 KB to 256 KB files in nested
// folders; half of each file's 4 KB pieces repeat, so compression has something to do.
inline uint64_t MakeTree(const std::filesystem::path& root, uint64_t bytes, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<char> piece(4096);
  uint64_t made = 0;
  int index = 0;
  auto write = [&](const std::filesystem::path& p, uint64_t size) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    for (uint64_t pos = 0; pos < size; pos += piece.size()) {
      if ((pos / piece.size()) % 2 == 0)
        for (auto& c : piece) c = static_cast<char>(rng());
      out.write(piece.data(),
                static_cast<std::streamsize>(std::min<uint64_t>(piece.size(), size - pos)));
    }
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
