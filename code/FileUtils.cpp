/*
 * Writes files through a temporary sibling created by mkostemp and renamed over the target on
 * Commit, and adds small POSIX helpers for private folders, flushing folder entries, reading whole
 * files and renaming without replacement. The writer's constructor creates and opens the temporary
 * file, Write appends to it, and Commit syncs, closes, renames and then flushes the folder.
 * Abandon, or the destructor, removes the temporary file when no Commit has succeeded. Failures
 * throw std::system_error built from errno, which each path saves before cleanup calls can change
 * it.
 */
#include "code/FileUtils.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace kelvara {

namespace {

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

AtomicFileWriter::AtomicFileWriter(const std::filesystem::path& target, mode_t mode)
    : target_(target) {
  std::filesystem::path folder = target.parent_path();
  // For /data/x.cfg the pattern is /data/.x.cfg.XXXXXX: a hidden name in the same folder, so the
  // final rename stays on one file system.
  std::string pattern =
      (folder.empty() ? std::string() : folder.string() + "/") + "." +
      target.filename().string() + ".XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // mkostemp replaces the six X characters in place with a unique name and creates the file
  // exclusively, which is why the name is copied into a writable buffer.
  fd_ = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd_ < 0) ThrowErrno("Cannot create a temporary file for " + target.string());
  temp_ = buf.data();
  if (::fchmod(fd_, mode) != 0) {
    // errno is saved across Abandon, whose close and unlink may overwrite it, so the exception
    // reports the fchmod failure.
    int err = errno;
    Abandon();
    errno = err;
    ThrowErrno("Cannot set the mode of " + temp_.string());
  }
}

// Abandon also sets committed_, so a writer that was committed or abandoned does nothing here.
AtomicFileWriter::~AtomicFileWriter() {
  if (!committed_) Abandon();
}

void AtomicFileWriter::Write(const void* data, size_t size) {
  auto p = static_cast<const char*>(data);
  while (size > 0) {
    // write may write less than asked; the loop advances by what was written and retries on EINTR.
    ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("Cannot write " + temp_.string());
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void AtomicFileWriter::Commit() {
  // fd_ is -1 after an earlier Commit or Abandon, so a second Commit fails instead of renaming
  // again.
  if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), "File already closed");
  if (::fsync(fd_) != 0) ThrowErrno("Cannot flush " + temp_.string());
  // fd_ is cleared before close so that, whatever close returns, neither Abandon nor the
  // destructor closes the descriptor a second time.
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp_.c_str());
    errno = err;
    ThrowErrno("Cannot close " + temp_.string());
  }
  // rename replaces the target in one step, so readers see either the old file or the complete new
  // one.
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    int err = errno;
    ::unlink(temp_.c_str());
    errno = err;
    ThrowErrno("Cannot rename " + temp_.string() + " to " + target_.string());
  }
  // Set before the folder flush, so that if SyncFolder throws the destructor does not unlink the
  // temporary name, which now is the target.
  committed_ = true;
  SyncFolder(target_.parent_path());
}

void AtomicFileWriter::Abandon() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // The temporary file is unlinked only when it exists and was not renamed.
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
  committed_ = true;  // nothing left to clean up
}

void WriteFileAtomically(const std::filesystem::path& target, std::string_view data,
                         mode_t mode) {
  // If Write or Commit throws, w's destructor removes the temporary file and the target stays as
  // it was.
  AtomicFileWriter w(target, mode);
  w.Write(data);
  w.Commit();
}

void MakePrivateFolder(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) ThrowErrno("Cannot read the mode of " + folder.string());
  // Keeps the owner bits and clears group and other, so 0755 becomes 0700; a folder with no group
  // or other bits is not touched.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), st.st_mode & 0700) != 0)
    ThrowErrno("Cannot set the mode of " + folder.string());
}

void SyncFolder(const std::filesystem::path& folder) {
  // An empty path means the current folder, as for a target that has no parent path.
  const std::string name = folder.empty() ? std::string(".") : folder.string();
  const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) ThrowErrno("Cannot open the folder " + name + " to flush it");
  // EINVAL: a file system that keeps no folder to flush (nothing is lost by it).
  if (::fsync(fd) != 0 && errno != EINVAL) {
    const int err = errno;
    ::close(fd);
    errno = err;
    ThrowErrno("Cannot flush the folder " + name);
  }
  ::close(fd);
}

std::string ReadFileToString(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowErrno("Cannot open " + path.string());
  std::string out;
  char buf[65536];
  // Reads in 64 KiB chunks until read returns 0, retrying on EINTR.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      errno = err;
      ThrowErrno("Cannot read " + path.string());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // RENAME_NOREPLACE makes the existence check and the rename a single step.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  if (errno == EEXIST) return false;
  // EINVAL or ENOSYS means the file system or kernel lacks the flag; any other error is reported.
  if (errno != EINVAL && errno != ENOSYS)
    throw std::system_error(errno, std::generic_category(), "rename " + to.string());
  // A file system without the no-replace flag: a hard link fails on an existing name too.
  if (::link(from.c_str(), to.c_str()) != 0) {
    // EEXIST means the name is taken; after a successful link the old name is unlinked, and a
    // failure of that unlink is not reported.
    if (errno == EEXIST) return false;
    throw std::system_error(errno, std::generic_category(), "rename " + to.string());
  }
  ::unlink(from.c_str());
  return true;
}

}  // namespace kelvara
