// A stand-in for the server's worker threads that a test can kill at any moment:
//   kvb_crash_worker purge <storage folder> <user>   deletes every archive of the user the
//                                                    way the purge thread does
//   kvb_crash_worker trim <storage folder> <user> <pause ms>
//                                                    trims the user's chunk page file the way
//                                                    the chunk-cleanup thread does
// Prints "done" when it finished.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "server/KelvaraChunkStorage.h"
#include "server/KelvaraDatabase.h"

int main(int argc, char** argv) {
  using namespace kelvara;
  if (argc < 4) {
    std::fprintf(stderr, "usage: kvb_crash_worker purge|trim <storage folder> <user> [pause ms]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::filesystem::path storage = argv[2];
  const std::string user = argv[3];
  try {
    if (mode == "purge") {
      TKelvaraStorageDatabase db(storage);
      TKelvaraArchiveList list;
      db.GetUserArchives(user, 0, 0, list);
      for (int32_t i = 0; i < list.Count(); ++i) db.DeleteArchive(user, list.GetItem(i)->ArchiveID, true);
    } else if (mode == "trim") {
      const int pause = argc > 4 ? std::atoi(argv[4]) : 0;
      TrimChunkStorage(storage / user, [] { return true; }, std::chrono::milliseconds(pause));
    } else {
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvb_crash_worker: %s\n", e.what());
    return 1;
  }
  std::printf("done\n");
  return 0;
}
