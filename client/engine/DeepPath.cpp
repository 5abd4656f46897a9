#include "client/engine/DeepPath.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kelvara {

namespace {

int OpenRetrying(int dirfd, const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirfd, path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Closes a descriptor of ours without touching errno, which the caller reports.
void CloseKeepingErrno(int fd) {
  const int error = errno;
  ::close(fd);
  errno = error;
}

// Walks `path` below `dirfd` until the rest fits one call: on success `rest` points at that
// rest within `path` and the result is the descriptor it is relative to (`dirfd` itself when nothing was walked, else a
// new descriptor that the caller closes); -2 with errno set on failure.
int WalkToFittingRest(int dirfd, const std::string& path, const char*& rest) {
  constexpr size_t kFits = PATH_MAX - 1;
  int at = dirfd;
  size_t start = 0;
  while (path.size() - start > kFits) {
    // The longest run of whole parts that fits, cut at a "/".
    size_t cut = path.rfind('/', start + kFits);
    if (cut == std::string::npos || cut <= start) {
      // A single part longer than any name may be.
      if (at != dirfd) CloseKeepingErrno(at);
      errno = ENAMETOOLONG;
      return -2;
    }
    const std::string part = path.substr(start, cut - start);
    const int next = OpenRetrying(at, part.empty() ? "/" : part.c_str(),
                                  O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (at != dirfd) CloseKeepingErrno(at);
    if (next < 0) return -2;
    at = next;
    start = cut + 1;
    while (start < path.size() && path[start] == '/') ++start;
  }
  rest = start < path.size() ? path.c_str() + start : ".";
  return at;
}

}  // namespace

int OpenDeep(int dirfd, const std::string& path, int flags, mode_t mode) {
  if (path.size() < PATH_MAX) return OpenRetrying(dirfd, path.c_str(), flags, mode);
  const char* rest = nullptr;
  const int at = WalkToFittingRest(dirfd, path, rest);
  if (at == -2) return -1;
  const int fd = OpenRetrying(at, rest, flags, mode);
  if (at != dirfd) CloseKeepingErrno(at);
  return fd;
}

int OpenOrMakeFolderDeep(const std::string& path) {
  if (path.empty() || path[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  std::vector<std::string> parts;
  for (size_t start = 1; start < path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  // The folders on the way need only be searched, as open would; the last one is read.
  constexpr int kWay = O_PATH | O_DIRECTORY | O_CLOEXEC;
  constexpr int kLast = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  int at = OpenRetrying(AT_FDCWD, "/", parts.empty() ? kLast : kWay, 0);
  for (size_t i = 0; i < parts.size() && at >= 0; ++i) {
    const int flags = i + 1 == parts.size() ? kLast : kWay;
    int next = OpenRetrying(at, parts[i].c_str(), flags, 0);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(at, parts[i].c_str(), 0777) != 0 && errno != EEXIST) {
        CloseKeepingErrno(at);
        return -1;
      }
      next = OpenRetrying(at, parts[i].c_str(), flags, 0);
    }
    CloseKeepingErrno(at);
    at = next;
  }
  return at;
}

bool DescribeDeep(const std::string& path, struct statx& stx) {
  constexpr int kFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
  constexpr unsigned kMask = STATX_BASIC_STATS | STATX_BTIME;
  if (path.size() < PATH_MAX) return ::statx(AT_FDCWD, path.c_str(), kFlags, kMask, &stx) == 0;
  const char* rest = nullptr;
  const int at = WalkToFittingRest(AT_FDCWD, path, rest);
  if (at == -2) return false;
  const bool described = ::statx(at, rest, kFlags, kMask, &stx) == 0;
  if (at != AT_FDCWD) CloseKeepingErrno(at);
  return described;
}

}  // namespace kelvara
