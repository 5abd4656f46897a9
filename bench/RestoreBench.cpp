// Restore throughput over loopback from the real server program: a generated tree is backed
// up once as a normal and once as a deduplicated archive (by the client's backup run through
// kelvarasvc's upload), then each archive is restored through the client component into an
// empty folder; the time from the restore request to its end is given as MB/s of the tree,
// and the restored folder is compared with the tree.
// It starts the kelvarasvc of its own build (or the one in $KELVARA_BIN).
// Usage: kvb_bench_restore [megabytes, default 1024] [folder for the tree, default a temp folder]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "client/engine/RestoreTestSupport.h"  // tests/client/engine
#include "code/KelvaraTypes.h"

using namespace kelvara;
using namespace kelvara::test;
namespace fs = std::filesystem;

namespace {

// Files of 8 MB for three quarters of the size, the rest as 16 KB to 256 KB files in nested
// folders; half of each file's 4 KB pieces repeat.
uint64_t MakeTree(const fs::path& root, uint64_t bytes) {
  std::mt19937_64 rng(7);
  std::vector<char> piece(4096);
  uint64_t made = 0;
  int index = 0;
  auto write = [&](const fs::path& p, uint64_t size) {
    fs::create_directories(p.parent_path());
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

}  // namespace

int main(int argc, char** argv) {
  uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  fs::path root = argc > 2 ? fs::path(argv[2])
                           : fs::temp_directory_path() /
                                 ("kvb_bench_restore." + std::to_string(::getpid()));
  const bool own = argc <= 2;
  const uint64_t bytes = MakeTree(root / "tree", megabytes << 20);
  const double mb = static_cast<double>(bytes) / (1 << 20);
  std::printf("tree: %.0f MB in %s\n", mb, (root / "tree").c_str());

  // The program beside this build unless KELVARA_BIN names another.
  setenv("KELVARA_BIN", KVB_BIN_DIR, 0);
  ServerProcess server;
  server.Start();
  AddAccount(server, "bench", "pw");
  struct {
    const char* name;
    TKelvaraBackupType type;
  } kinds[] = {{"restore of a normal archive", btNormal},
               {"restore of a deduplicated archive", btDeduplication}};
  for (const auto& kind : kinds) {
    auto job = FolderJob(root / "tree", kind.name, 0, kind.type, bmFull);
    std::string error;
    TKelvaraArchiveID id = BackupToServer(server.Port(), "bench", "pw", *job, &error);
    if (id.Sequence == 0) {
      std::printf("%-36s backup failed: %s\n", kind.name, error.c_str());
      continue;
    }
    TRestoreClient client(server.Port());
    if (!client.Login("bench", "pw") || !client.View(id)) {
      std::printf("%-36s could not open the archive\n", kind.name);
      continue;
    }
    const fs::path target = root / ("restored " + std::to_string(kind.type));
    auto start = std::chrono::steady_clock::now();
    const bool done = client.RestoreAllTo(id, target);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string outcome =
        !done ? "failed" : (DiffTrees(root / "tree", target).empty() ? "identical" : "DIFFERS");
    std::printf("%-36s %8.2f s %9.1f MB/s  (%s)\n", kind.name, seconds, mb / seconds,
                outcome.c_str());
    fs::remove_all(target);
  }
  if (own) fs::remove_all(root);
  return 0;
}
