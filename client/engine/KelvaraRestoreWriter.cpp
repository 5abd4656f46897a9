#include "client/engine/KelvaraRestoreWriter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "client/engine/DeepPath.h"
#include "code/DateUtils.h"
#include "code/Tools.h"
#include "platform/BackupStream.h"

namespace kelvara {

namespace {

std::vector<std::string> SplitSlash(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    if (slash > start) parts.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

int OpenDirNoFollow(int dirfd, const std::string& name) {
  int fd;
  do {
    fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

constexpr size_t kTempDigits = 16;

std::string RandomSuffix() {
  uint8_t bytes[8];
  GetRandomBytes(bytes, sizeof bytes);
  char text[17];
  for (size_t i = 0; i < sizeof bytes; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  return text;
}

void WriteAll(int fd, const uint8_t* p, size_t n, const std::string& target) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw ERestoreWriteError("Error writing to " + target, w < 0 ? errno : ENOSPC);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void WriteAllAt(int fd, const uint8_t* p, size_t n, int64_t offset, const std::string& target) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, offset);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw ERestoreWriteError("Error writing to " + target, w < 0 ? errno : ENOSPC);
    p += w;
    n -= static_cast<size_t>(w);
    offset += w;
  }
}

bool AllZero(const uint8_t* p, size_t n) {
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

}  // namespace

std::string RestoreWriteErrorReason(const std::exception& error) {
  const auto* write = dynamic_cast<const ERestoreWriteError*>(&error);
  if (write != nullptr && write->Errno != 0) return std::strerror(write->Errno);
  return error.what();
}

bool IsRestoreTemporaryName(const std::string& name) {
  if (name.size() != 4 + kTempDigits + 4 || name.compare(0, 4, ".kvb") != 0 ||
      name.compare(4 + kTempDigits, 4, ".tmp") != 0)
    return false;
  for (size_t i = 4; i < 4 + kTempDigits; ++i)
    if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
  return true;
}

std::string TKelvaraRestorePath::Full() const {
  std::string full = Root;
  for (const std::string& p : Parts) full += "/" + p;
  return full.empty() ? "/" : full;
}

bool ConfineRestorePath(const std::string& folderPath, const std::string& fileName, bool isFolder,
                        TKelvaraRestorePath& path) {
  if (folderPath.empty() || folderPath[0] != '/') return false;
  if (folderPath.find('\0') != std::string::npos || fileName.find('\0') != std::string::npos)
    return false;
  for (const std::string& p : SplitSlash(folderPath))
    if (p == "..") return false;
  if (!fileName.empty() && fileName[0] == '/') return false;
  std::vector<std::string> parts;
  for (const std::string& p : SplitSlash(fileName)) {
    if (p == "..") return false;
    if (p == ".") continue;
    parts.push_back(p);
  }
  if (parts.empty() && !isFolder) return false;
  path.Root = folderPath;
  while (path.Root.size() > 1 && path.Root.back() == '/') path.Root.pop_back();
  if (path.Root == "/") path.Root.clear();
  path.Parts = std::move(parts);
  return true;
}

uint32_t DefaultFileMode() {
  static const uint32_t mode = [] {
    // Read from /proc so that no other thread sees a changed umask for a moment.
    std::ifstream status("/proc/self/status");
    std::string line;
    uint32_t mask = 022;
    while (std::getline(status, line))
      if (line.rfind("Umask:", 0) == 0) mask = static_cast<uint32_t>(std::stoul(line.substr(6), nullptr, 8));
    return 0666u & ~mask;
  }();
  return mode;
}

void ApplyTimesAndAttributes(int fd, const TKelvaraArchiveFileDescriptor& file, bool isFolder) {
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = DateTimeToUnix(file.LastModified);
  ::futimens(fd, times);
  // The permission bits last, after data and times: a mode without the owner's write bit
  // must not stand in the way of either.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  mode_t mode = st.st_mode & 07777;
  if (HasFileMode(file.Flags)) {
    // Exactly as stored, 0000 included; never setuid or setgid: no owner is carried.
    mode = static_cast<mode_t>(FileModeOfFlags(file.Flags));
  } else if (!isFolder) {
    // A record without permission bits: only the read-only flag speaks.
    if (file.Flags & FileFlagReadOnly)
      mode &= ~static_cast<mode_t>(0222);
    else if ((mode & 0222) == 0)
      mode |= S_IWUSR;
  }
  if (mode != (st.st_mode & 07777)) ::fchmod(fd, mode);
}

bool SetFileTimesAndAttributes(const std::string& path, const TKelvaraArchiveFileDescriptor& file) {
  const int fd = OpenDeep(AT_FDCWD, path,
                          O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK |
                              (file.IsFolder() ? O_DIRECTORY : 0));
  if (fd < 0) return false;
  ApplyTimesAndAttributes(fd, file, file.IsFolder());
  ::close(fd);
  return true;
}

TKelvaraRestoreWriter::TKelvaraRestoreWriter(const TKelvaraRestorePath& path,
                                             const TKelvaraArchiveFileDescriptor& entry)
    : path_(path), entry_(entry), target_(path.Full()) {
  const std::string root = path_.Root.empty() ? "/" : path_.Root;
  // The chosen folder is the user's own choice and may be reached through links; it is made
  // when missing, a folder at a time, so that its depth is no limit. Below it nothing is
  // followed.
  dirfd_ = OpenOrMakeFolderDeep(root);
  if (dirfd_ < 0) throw ERestoreWriteError("Error creating folder " + root, errno);
  const size_t folders = entry_.IsFolder() ? path_.Parts.size() : path_.Parts.size() - 1;
  for (size_t i = 0; i < folders; ++i) {
    const std::string& part = path_.Parts[i];
    if (::mkdirat(dirfd_, part.c_str(), 0777) != 0 && errno != EEXIST) {
      const int error = errno;
      ::close(dirfd_);
      dirfd_ = -1;
      throw ERestoreWriteError("Error creating folder " + target_, error);
    }
    int next = OpenDirNoFollow(dirfd_, part);
    const int error = errno;
    ::close(dirfd_);
    dirfd_ = next;
    // A plain file where the folder belongs: "Not a directory".
    if (dirfd_ < 0) throw ERestoreWriteError("Error creating folder " + target_, error);
  }
}

TKelvaraRestoreWriter::~TKelvaraRestoreWriter() {
  Discard();
  if (dirfd_ >= 0) ::close(dirfd_);
}

void TKelvaraRestoreWriter::Open(bool backupStream, bool processSecurity) {
  CloseData();
  backupStream_ = backupStream;
  if (entry_.IsFolder()) {
    fd_ = ::dup(dirfd_);
    if (fd_ < 0) throw ERestoreWriteError("Error opening " + target_, errno);
    ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
  } else {
    for (int attempt = 0; fd_ < 0; ++attempt) {
      temp_ = ".kvb" + RandomSuffix() + ".tmp";
      fd_ = ::openat(dirfd_, temp_.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd_ < 0 && (errno != EEXIST || attempt > 10)) {
        const int error = errno;
        temp_.clear();
        throw ERestoreWriteError("Error opening " + target_, error);
      }
      if (fd_ < 0) continue;
      // Another restore's clean-up may have taken the file for a stale one between its
      // creation and the lock; it is then no longer there and a new name is drawn. Where the
      // file system has no locks the clean-up cannot lock either and removes nothing.
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
      struct stat mine {}, named {};
      if (::fstat(fd_, &mine) != 0 ||
          ::fstatat(dirfd_, temp_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
          mine.st_dev != named.st_dev || mine.st_ino != named.st_ino) {
        ::close(fd_);
        fd_ = -1;
        temp_.clear();
        if (attempt > 10) throw ERestoreWriteError("Error opening " + target_);
      }
    }
  }
  if (backupStream) stream_ = std::make_unique<platform::BackupStreamWriter>(fd_, processSecurity);
  written_ = 0;
  holeBlock_ = 0;
  prepared_ = false;
  struct stat st {};
  if (!backupStream && (entry_.Flags & FileFlagSparse) != 0 && !entry_.IsFolder() &&
      ::fstat(fd_, &st) == 0 && st.st_blksize > 0)
    holeBlock_ = static_cast<size_t>(st.st_blksize);
}

void TKelvaraRestoreWriter::WriteSparse(const uint8_t* p, size_t n) {
  // Whole file-system blocks of zeros are passed over and stay holes; Commit sets the size.
  while (n > 0) {
    const size_t into = static_cast<size_t>(written_ % static_cast<int64_t>(holeBlock_));
    const size_t piece = std::min(n, holeBlock_ - into);
    if (!(into == 0 && piece == holeBlock_ && AllZero(p, piece)))
      WriteAllAt(fd_, p, piece, written_, target_);
    written_ += static_cast<int64_t>(piece);
    p += piece;
    n -= piece;
  }
}

void TKelvaraRestoreWriter::Write(const void* buffer, size_t length) {
  if (length == 0) return;
  KELVARA_ASSERT(fd_ >= 0);
  if (stream_) {
    try {
      stream_->Write(buffer, length);
    } catch (const platform::EBackupStreamError& e) {
      throw ERestoreWriteError("Error writing to " + target_ + ": " + e.what(), e.SystemError());
    }
    return;
  }
  if (holeBlock_ != 0)
    WriteSparse(static_cast<const uint8_t*>(buffer), length);
  else
    WriteAll(fd_, static_cast<const uint8_t*>(buffer), length, target_);
}

void TKelvaraRestoreWriter::ReopenWithoutSecurity() {
  Discard();
  Open(backupStream_, false);
}

void TKelvaraRestoreWriter::CloseData() {
  stream_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TKelvaraRestoreWriter::Commit() {
  Prepare();
  Place();
}

void TKelvaraRestoreWriter::Prepare() {
  KELVARA_ASSERT(fd_ >= 0);
  if (stream_) {
    try {
      stream_->Finish();
    } catch (const platform::EBackupStreamError& e) {
      throw ERestoreWriteError("Error writing to " + target_ + ": " + e.what(), e.SystemError());
    } catch (const std::exception& e) {
      throw ERestoreWriteError("Error writing to " + target_ + ": " + e.what());
    }
  }
  if (entry_.IsFolder()) {
    // Folder times are set once everything inside has been written.
    CloseData();
    return;
  }
  if (holeBlock_ != 0 && ::ftruncate(fd_, written_) != 0)
    throw ERestoreWriteError("Error writing to " + target_);
  if (!stream_) ::fchmod(fd_, static_cast<mode_t>(DefaultFileMode()));
  ApplyTimesAndAttributes(fd_, entry_, false);
  // A file that takes the place of one of the user's own reaches the disk before the rename,
  // so that a crash never leaves an empty file where the user's was. A new file replaces
  // nothing; it is left to the system's write-back like any other file.
  struct stat existing {};
  if (::fstatat(dirfd_, path_.Parts.back().c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      ::fdatasync(fd_) != 0)
    throw ERestoreWriteError("Error writing to " + target_, errno);
  // The descriptor, and with it the lock, is kept until the rename: an unlocked temporary file
  // would look stale to another restore's clean-up.
  stream_.reset();
  prepared_ = true;
}

void TKelvaraRestoreWriter::Place() {
  if (entry_.IsFolder()) return;
  KELVARA_ASSERT(prepared_ && fd_ >= 0);
  const std::string& name = path_.Parts.back();
  // A read-only target is made writable for the replacement and gets its mode back should the
  // replacement fail.
  struct stat old {};
  bool madeWritable = false;
  if (::fstatat(dirfd_, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode) &&
      (old.st_mode & S_IWUSR) == 0)
    madeWritable = ::fchmodat(dirfd_, name.c_str(), (old.st_mode & 07777) | S_IWUSR, 0) == 0;
  if (::renameat(dirfd_, temp_.c_str(), dirfd_, name.c_str()) != 0) {
    const int error = errno;
    if (madeWritable) ::fchmodat(dirfd_, name.c_str(), old.st_mode & 07777, 0);
    throw ERestoreWriteError("Error writing to " + target_ + ": " + std::strerror(error), error);
  }
  temp_.clear();
  CloseData();
}

void TKelvaraRestoreWriter::Discard() {
  CloseData();
  if (!temp_.empty() && dirfd_ >= 0) ::unlinkat(dirfd_, temp_.c_str(), 0);
  temp_.clear();
}

size_t TKelvaraRestoreWriter::RemoveStaleTemporaries() {
  if (dirfd_ < 0) return 0;
  const int listFd = ::openat(dirfd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return 0;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return 0;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != temp_ && IsRestoreTemporaryName(name)) names.push_back(name);
  }
  ::closedir(dir);

  size_t removed = 0;
  for (const std::string& name : names) {
    const int fd = ::openat(dirfd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {}, named {};
    // Held locked by its writer while a restore runs; the lock goes with a killed process.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dirfd_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino &&
        ::unlinkat(dirfd_, name.c_str(), 0) == 0)
      ++removed;
    ::close(fd);
  }
  return removed;
}

}  // namespace kelvara
