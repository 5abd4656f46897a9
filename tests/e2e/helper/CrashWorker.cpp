// A stand-in for the server's worker threads that a test can kill at any moment:
//   kvb_crash_worker purge <storage folder> <user> [n]
//                                                    deletes every archive of the user the
//                                                    way the purge thread does; with n, the
//                                                    program kills itself (SIGKILL) as it is
//                                                    about to remove the n-th archive file,
//                                                    i.e. after that deletion's rows committed
//   kvb_crash_worker trim <storage folder> <user> <pause ms> [n]
//                                                    trims the user's chunk page file the way
//                                                    the chunk-cleanup thread does; with n, the
//                                                    program kills itself as it is about to
//                                                    cut the file for the n-th time, i.e.
//                                                    after that window's rows committed
// Prints "done" when it finished.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "server/KelvaraChunkStorage.h"
#include "server/KelvaraDatabase.h"

namespace {

int killAtArchiveRemoval = 0;  // 0: never
int killAtCut = 0;             // 0: never

// Every file removal of this program passes here (std::filesystem::remove calls remove(3));
// an archive file ends in ".kvb".
void BeforeRemoving(const char* path) {
  if (killAtArchiveRemoval <= 0) return;
  const size_t n = std::strlen(path);
  if (n < 4 || std::strcmp(path + n - 4, ".kvb") != 0) return;
  if (--killAtArchiveRemoval == 0) ::kill(::getpid(), SIGKILL);
}

int RemovePath(const char* path) {
  if (::syscall(SYS_unlinkat, AT_FDCWD, path, 0) == 0) return 0;
  if (errno != EISDIR) return -1;
  return static_cast<int>(::syscall(SYS_unlinkat, AT_FDCWD, path, AT_REMOVEDIR));
}

}  // namespace

extern "C" int remove(const char* path) noexcept {
  BeforeRemoving(path);
  return RemovePath(path);
}

// The page file is cut only through ftruncate(2).
extern "C" int ftruncate(int fd, off_t length) noexcept {
  if (killAtCut > 0 && --killAtCut == 0) ::kill(::getpid(), SIGKILL);
  return static_cast<int>(::syscall(SYS_ftruncate, fd, length));
}

extern "C" int unlink(const char* path) noexcept {
  BeforeRemoving(path);
  return static_cast<int>(::syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}

int main(int argc, char** argv) {
  using namespace kelvara;
  if (argc < 4) {
    std::fprintf(stderr, "usage: kvb_crash_worker purge|trim <storage folder> <user> [n|pause ms [n]]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::filesystem::path storage = argv[2];
  const std::string user = argv[3];
  try {
    if (mode == "purge") {
      killAtArchiveRemoval = argc > 4 ? std::atoi(argv[4]) : 0;
      TKelvaraStorageDatabase db(storage);
      TKelvaraArchiveList list;
      db.GetUserArchives(user, 0, 0, list);
      for (int32_t i = 0; i < list.Count(); ++i) db.DeleteArchive(user, list.GetItem(i)->ArchiveID, true);
    } else if (mode == "trim") {
      const int pause = argc > 4 ? std::atoi(argv[4]) : 0;
      killAtCut = argc > 5 ? std::atoi(argv[5]) : 0;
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
