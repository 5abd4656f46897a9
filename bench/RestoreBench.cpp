// Restore throughput over loopback from the real server program: a generated tree is backed
// up once as a normal and once as a deduplicated archive (by the client's backup run through
// kelvarasvc's upload), then each archive is restored through the client component into an
// empty folder; the time from the restore request to its end is given as MB/s of the tree,
// and the restored folder is compared with the tree.
// It starts the kelvarasvc of its own build (or the one in $KELVARA_BIN).
// Usage: kvb_bench_restore [megabytes, default 1024] [folder for the tree, default a temp folder]
//        [--tree DIR]   (times the existing tree DIR as it is: nothing generated or changed)
//        [--small-files]   (generates a tree of many small files instead)
//        [--only normal|dedup]   (backs up and restores one kind of archive only)
//        [--repeat N]   (restores each archive N times, one row each: one backup, several timings)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>

#include "bench/BenchUsage.h"
#include "bench/BenchTree.h"
#include "client/engine/RestoreTestSupport.h"  // tests/client/engine
#include "code/KelvaraTypes.h"

using namespace kelvara;
using namespace kelvara::test;
namespace fs = std::filesystem;

namespace {

// CPU seconds (user + system) a process has used so far, all its threads.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i)
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  std::string only;
  int repeat = 1;
  bool smallFiles = false;
  // ParseTreeArguments closes it with the environment the benchmarks share.
  static const char* const usage =
      "usage: kvb_bench_restore [megabytes] [folder] [--tree DIR] [--small-files]\n"
      "                         [--only normal|dedup] [--repeat N]\n"
      "Times restores over loopback from the real kelvarasvc of a generated tree backed up as a\n"
      "normal and as a deduplicated archive, and compares the restored folder with the tree.\n"
      "  megabytes             size of the generated tree (default 1024)\n"
      "  folder                where the tree and the restores go (default a new folder in\n"
      "                        $TMPDIR or /tmp, removed afterwards)\n"
      "  --tree DIR            times the existing tree DIR as it is\n"
      "  --small-files         generates a tree of many small files: thousands of 0 to 64 KB,\n"
      "                        a few hundred of 64 KB to 4 MB in nested folders, four large\n"
      "  --only normal|dedup   backs up and restores one kind of archive only\n"
      "  --repeat N            restores each archive N times\n"
      "Environment:\n"
      "  KELVARA_BACKUP_WORKERS  the worker threads of a backup (default one per core, at\n"
      "                          most 16)\n"
      "  KELVARA_RESTORE_THREADS the threads of a restore in all (default one per core beside the\n"
      "                          session thread, at most four)\n";
  bench::TreeArguments args;
  if (const int status = bench::ParseTreeArguments(
          argc, argv, "kvb_bench_restore", usage, args,
          {{"--small-files", &smallFiles},
           {"--only", nullptr, [&](const char* value) { only = value; }},
           {"--repeat", nullptr, [&](const char* value) { repeat = std::max(1, std::atoi(value)); }}});
      status >= 0)
    return status;
  const fs::path& root = args.root;
  fs::create_directories(root);
  const fs::path& tree = args.tree;
  const uint64_t bytes = !args.given.empty() ? bench::TreeBytes(tree)
                         : smallFiles        ? bench::MakeSmallFilesTree(tree, args.megabytes << 20, 7)
                                             : bench::MakeTree(tree, args.megabytes << 20, 7);
  const double mb = static_cast<double>(bytes) / (1 << 20);
  std::printf("tree: %.0f MB in %s\n", mb, tree.c_str());

  // The program beside this build unless KELVARA_BIN names another.
  setenv("KELVARA_BIN", KVB_BIN_DIR, 0);
  ServerProcess server;
  server.Start();
  AddAccount(server, "bench", "pw");
  struct {
    const char* name;
    const char* key;
    TKelvaraBackupType type;
  } kinds[] = {{"restore of a normal archive", "normal", btNormal},
               {"restore of a deduplicated archive", "dedup", btDeduplication}};
  for (const auto& kind : kinds) {
    if (!only.empty() && only != kind.key) continue;
    auto job = FolderJob(tree, kind.name, 0, kind.type, bmFull);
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
    for (int round = 0; round < repeat; ++round) {
      const fs::path target = root / ("restored " + std::to_string(kind.type));
      const double clientCpu = CpuSeconds(::getpid()), serverCpu = CpuSeconds(server.Pid());
      auto start = std::chrono::steady_clock::now();
      const bool done = client.RestoreAllTo(id, target);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const double clientUsed = CpuSeconds(::getpid()) - clientCpu;
      const double serverUsed = CpuSeconds(server.Pid()) - serverCpu;
      const std::string outcome =
          !done ? "failed" : (DiffTrees(tree, target).empty() ? "identical" : "DIFFERS");
      std::printf("%-36s %8.2f s %9.1f MB/s  (%s; CPU s: client %.2f, server %.2f)\n",
                  kind.name, seconds, mb / seconds, outcome.c_str(), clientUsed, serverUsed);
      std::fflush(stdout);
      fs::remove_all(target);
    }
  }
  if (args.ownRoot) fs::remove_all(root);
  return 0;
}
