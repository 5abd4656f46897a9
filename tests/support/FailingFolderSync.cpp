/*
 * Replaces the C library's fsync for the whole test program with a folder-aware one. The
 * constructor records the root (canonical, with a trailing "/"), the errno and `when` in shared
 * globals under one lock; the destructor clears them. While a root is set, fsync of a descriptor
 * whose folder path starts with that root fails with the stored errno and counts a failure, once
 * `when` has returned true. Every other call goes straight to the system call.
 */
#include "support/FailingFolderSync.h"

#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace kelvara::test {
namespace {

std::mutex gLock;
std::string gRoot;  // with a trailing "/"; empty while no object lives
int gError = 0;
std::function<bool()> gWhen;
bool gFailing = false;
std::atomic<int> gFailures{0};

// The folder's path when `fd` is a folder, else empty.
std::string FolderOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  // The appended "/" makes the prefix test at 284 match whole names only: root "/a/b/" matches
  // "/a/b/" and "/a/b/c/" but not "/a/bc/".
  return n > 0 ? std::string(target, static_cast<size_t>(n)) + "/" : std::string();
}

}  // namespace

TFailingFolderSync::TFailingFolderSync(const std::filesystem::path& root, int error,
                                       std::function<bool()> when) {
  std::lock_guard<std::mutex> lock(gLock);
  gRoot = std::filesystem::weakly_canonical(root).string() + "/";
  gError = error;
  gWhen = std::move(when);
  // Without `when`, failing starts at once; with it, gFailing stays false until a flush where
  // `when` returns true, and the assignment at 285 then keeps it true.
  gFailing = !gWhen;
}

TFailingFolderSync::~TFailingFolderSync() {
  std::lock_guard<std::mutex> lock(gLock);
  gRoot.clear();
  gWhen = nullptr;
  gFailing = false;
}

int TFailingFolderSync::Failures() { return gFailures.load(); }

}  // namespace kelvara::test

extern "C" int fsync(int fd) {
  using namespace kelvara::test;
  {
    std::lock_guard<std::mutex> lock(gLock);
    if (!gRoot.empty()) {
      const std::string folder = FolderOf(fd);
      if (!folder.empty() && folder.compare(0, gRoot.size(), gRoot) == 0 &&
          (gFailing || (gFailing = gWhen()))) {
        ++gFailures;
        errno = gError;
        return -1;
      }
    }
  }
  // The raw system call is used so this call never reaches this same fsync again.
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
