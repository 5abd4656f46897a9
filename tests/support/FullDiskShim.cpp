// A stand-in for a disk that runs full, preloaded (LD_PRELOAD) into a program under test: files
// below the folder KELVARA_TEST_FULL_DISK_FOLDER take KELVARA_TEST_FULL_DISK_BYTES bytes of
// writes in all, then every write to them fails with ENOSPC, the last one cut short as a real
// file system would; statvfs of a path below the folder reports what is left as its free
// space. Nothing gives the space back (as on a disk that something else fills). Files
// elsewhere (the server's config folder, its log) are left alone. Without the two variables it
// changes nothing. Thread-safe: the bytes left are one atomic counter.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Disk {
  std::string folder;  // with a trailing "/"
  std::atomic<int64_t> left{0};
  bool active = false;

  Disk() {
    const char* folderText = getenv("KELVARA_TEST_FULL_DISK_FOLDER");
    const char* bytesText = getenv("KELVARA_TEST_FULL_DISK_BYTES");
    if (folderText == nullptr || bytesText == nullptr || *folderText == '\0') return;
    folder = folderText;
    if (folder.back() != '/') folder += '/';
    left = strtoll(bytesText, nullptr, 10);
    active = true;
  }

  bool Holds(const std::string& path) const {
    return active && (path + "/").compare(0, folder.size(), folder) == 0;
  }

  bool HoldsDescriptor(int fd) const {
    if (!active) return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    return Holds(std::string(target, static_cast<size_t>(n)));
  }

  bool HoldsPath(const char* path) const {
    if (!active || path == nullptr) return false;
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr) return false;
    return Holds(resolved);
  }

  // Takes up to `wanted` bytes of what is left: 0 when the disk is full.
  size_t Take(size_t wanted) {
    int64_t now = left.load();
    for (;;) {
      const int64_t take = std::min<int64_t>(now, static_cast<int64_t>(wanted));
      if (take <= 0) return 0;
      if (left.compare_exchange_weak(now, now - take)) return static_cast<size_t>(take);
    }
  }
};

Disk& TheDisk() {
  // Never destroyed: the process writes on after static destruction (its exit's output, a
  // sanitizer's report), and every such write asks the disk.
  static Disk* disk = new Disk;
  return *disk;
}

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// The part of `iov` that `limit` bytes cover.
std::vector<iovec> Cut(const iovec* iov, int count, size_t limit) {
  std::vector<iovec> out;
  for (int i = 0; i < count && limit > 0; ++i) {
    iovec part = iov[i];
    part.iov_len = std::min(part.iov_len, limit);
    limit -= part.iov_len;
    out.push_back(part);
  }
  return out;
}

size_t TotalOf(const iovec* iov, int count) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += iov[i].iov_len;
  return total;
}

// How many of `count` bytes may be written to `fd`: all of them off the full disk; 0 (errno
// ENOSPC) once it is full.
size_t Allowed(int fd, size_t count) {
  if (count == 0 || !TheDisk().HoldsDescriptor(fd)) return count;
  const size_t take = TheDisk().Take(count);
  if (take == 0) errno = ENOSPC;
  return take;
}

void ReportFree(const char* path, struct statvfs* buf) {
  if (!TheDisk().HoldsPath(path)) return;
  const uint64_t unit = buf->f_frsize != 0 ? buf->f_frsize : buf->f_bsize;
  const uint64_t blocks = static_cast<uint64_t>(std::max<int64_t>(TheDisk().left.load(), 0)) / unit;
  buf->f_bfree = std::min<uint64_t>(buf->f_bfree, blocks);
  buf->f_bavail = std::min<uint64_t>(buf->f_bavail, blocks);
}

// A write of `count` bytes through `real` (write, pwrite, ...), with the arguments after the
// buffer and its length in `rest`.
template <typename Real, typename... Rest>
ssize_t PlainWrite(Real real, int fd, const void* buf, size_t count, Rest... rest) {
  const size_t n = Allowed(fd, count);
  if (n == 0 && count != 0) return -1;
  return real(fd, buf, n, rest...);
}

// The same for a vector of pieces (writev, pwritev, ...): cut to what is allowed.
template <typename Real, typename... Rest>
ssize_t VectorWrite(Real real, int fd, const iovec* iov, int count, Rest... rest) {
  const size_t total = TotalOf(iov, count);
  const size_t n = Allowed(fd, total);
  if (n == 0 && total != 0) return -1;
  if (n == total) return real(fd, iov, count, rest...);
  const std::vector<iovec> cut = Cut(iov, count, n);
  return real(fd, cut.data(), static_cast<int>(cut.size()), rest...);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t count) {
  static auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
  return PlainWrite(real, fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  static auto real = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return PlainWrite(real, fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
  static auto real = Next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  return PlainWrite(real, fd, buf, count, offset);
}

ssize_t writev(int fd, const iovec* iov, int count) {
  static auto real = Next<ssize_t (*)(int, const iovec*, int)>("writev");
  return VectorWrite(real, fd, iov, count);
}

ssize_t pwritev(int fd, const iovec* iov, int count, off_t offset) {
  static auto real = Next<ssize_t (*)(int, const iovec*, int, off_t)>("pwritev");
  return VectorWrite(real, fd, iov, count, offset);
}

ssize_t pwritev64(int fd, const iovec* iov, int count, off64_t offset) {
  static auto real = Next<ssize_t (*)(int, const iovec*, int, off64_t)>("pwritev64");
  return VectorWrite(real, fd, iov, count, offset);
}

int statvfs(const char* path, struct statvfs* buf) noexcept {
  static auto real = Next<int (*)(const char*, struct statvfs*)>("statvfs");
  const int rc = real(path, buf);
  if (rc == 0) ReportFree(path, buf);
  return rc;
}

int statvfs64(const char* path, struct statvfs64* buf) noexcept {
  static auto real = Next<int (*)(const char*, struct statvfs64*)>("statvfs64");
  const int rc = real(path, buf);
  // On 64-bit Linux the two structures are one.
  static_assert(sizeof(struct statvfs64) == sizeof(struct statvfs));
  if (rc == 0) ReportFree(path, reinterpret_cast<struct statvfs*>(buf));
  return rc;
}

}  // extern "C"
