// A storage move that a test can kill at any moment:
//   kvb_storage_move_worker <config folder> <new storage folder> [pause microseconds] [kill-after-switch]
// moves the storage folder configured in <config folder>/config.db3 into the new folder as the
// storage dialog's copy thread does (hard links on one file system, copies across), pausing
// after each piece so that a kill lands in every phase. Prints "moving" when it starts and
// "done" at the end. With "kill-after-switch" it kills itself with SIGKILL right after the
// settings were switched to the new folder.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "server/KelvaraDatabase.h"
#include "serveradmin/app/StorageMove.h"

int main(int argc, char** argv) {
  using namespace kelvara;
  if (argc < 3) {
    std::fprintf(stderr, "usage: kvb_storage_move_worker <config folder> <new folder> [pause us]\n");
    return 2;
  }
  try {
    const useconds_t pause = argc > 3 ? static_cast<useconds_t>(std::atoi(argv[3])) : 0;
    TKelvaraConfigDatabase config;
    config.Open(argv[1]);
    const std::filesystem::path oldFolder = config.GetStorageFolder();
    const std::filesystem::path newFolder = argv[2];
    // As the administration window does when it opens: a move killed after its switch ends.
    FinishStorageMove(oldFolder);
    if ((oldFolder / "").lexically_normal() == (newFolder / "").lexically_normal()) {
      std::printf("moving\ndone\n");
      return 0;
    }
    std::filesystem::create_directories(newFolder);
    std::vector<TStorageMoveEntry> entries;
    const int64_t total = ScanStorageFolder(oldFolder, newFolder, entries);
    TStorageMove move(config, oldFolder, newFolder, std::move(entries), total,
                      CanMoveByRename(oldFolder, newFolder));
    move.OnProgress = [pause](int64_t, int64_t) {
      if (pause) ::usleep(pause);
    };
    if (argc > 4 && std::string(argv[4]) == "kill-after-switch") move.OnSwitched = [] { ::raise(SIGKILL); };
    std::printf("moving\n");
    std::fflush(stdout);
    move.Run();
    config.Close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvb_storage_move_worker: %s\n", e.what());
    return 1;
  }
  std::printf("done\n");
  return 0;
}
