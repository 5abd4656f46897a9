/*
 * Implements THugeFileStream, a positioned file stream over a POSIX descriptor, and its
 * exceptions. Open turns the read-only, write-only and backup-mode settings into open flags. Read
 * and Write then use pread and pwrite at the stream's own position_, or, in backup mode, pass
 * bytes through a BackupStreamReader or BackupStreamWriter created on first use. A write-only
 * stream opened with create records whether it was written in one pass from the start, so that
 * Close can cut off old bytes left past the new end. Close also finishes the backup writer and
 * applies a pending file date, and it rethrows the first error only after the descriptor is
 * closed.
 */
#include "code/HugeFilestream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "code/KelvaraErrors.h"
#include "platform/BackupStream.h"

namespace kelvara {

namespace {

std::string Quoted(const std::string& fileName) { return "\"" + fileName + "\""; }

// Windows reports a sharing or lock violation (32, 33) where another process holds the file;
// these are the errors Linux gives for the same situation.
bool IsLockError(int err) {
  // FailTransfer uses this to report hfeLocked instead of the transfer's own code.
  return err == EAGAIN || err == EWOULDBLOCK || err == ETXTBSY || err == ENOLCK || err == EDEADLK;
}

}  // namespace

// A code outside the five known ones gets the generic text, so any code still builds an exception.
std::string EHugeFileStreamException::MessageFor(int32_t code, const std::string& fileName) {
  switch (code) {
    case hfeOpen: return "Could not open or create " + Quoted(fileName);
    case hfeRead: return "Could not read from " + Quoted(fileName);
    case hfeWrite: return "Could not write to " + Quoted(fileName);
    case hfeSeek: return "Seek Error on " + Quoted(fileName);
    case hfeLocked: return "File locking violation on " + Quoted(fileName);
    default: return "Unknown EHugeFileStreamException Exception";
  }
}

EHugeFileStreamException::EHugeFileStreamException(int32_t code, const std::string& fileName,
                                                   int systemError)
    : std::runtime_error(MessageFor(code, fileName)), code_(code), systemError_(systemError) {}

// The unnamed bool only tells this constructor apart from the one that builds the message from the
// code; the message is used as given.
EHugeFileStreamException::EHugeFileStreamException(int32_t code, int systemError,
                                                   const std::string& message, bool)
    : std::runtime_error(message), code_(code), systemError_(systemError) {}

// Reported under hfeWrite with its own message, because restoring security data happens while the
// file is written back.
EHugeFileStreamSecurityException::EHugeFileStreamSecurityException(const std::string& fileName,
                                                                   const std::string& detail,
                                                                   int systemError)
    : EHugeFileStreamException(hfeWrite, systemError,
                               "Could not restore the security data of " + Quoted(fileName) +
                                   ": " + detail,
                               true) {}

// ---------------------------------------------------------------------------------------------

THugeFileStream::THugeFileStream(const std::filesystem::path& fileName) : fileName_(fileName) {}

THugeFileStream::~THugeFileStream() {
  try {
    Close();
  } catch (...) {
    // A destructor cannot report; callers that care about errors of the close call Close.
  }
}

// The two flags exclude each other: setting one clears the other, clearing one leaves the other
// alone, and both false means read-write.
void THugeFileStream::SetReadOnly(bool value) {
  readOnly_ = value;
  if (value) writeOnly_ = false;
}

void THugeFileStream::SetWriteOnly(bool value) {
  writeOnly_ = value;
  if (value) readOnly_ = false;
}

// The file name comes from fileName_, so every message names this stream's file.
void THugeFileStream::Fail(int32_t code, int systemError) const {
  throw EHugeFileStreamException(code, fileName_.string(), systemError);
}

void THugeFileStream::FailTransfer(int32_t code, int systemError) const {
  Fail(IsLockError(systemError) ? hfeLocked : code, systemError);
}

void THugeFileStream::Open(bool create) {
  // Opening a stream that is already open would lose its descriptor.
  KELVARA_ASSERT(!IsOpen());
  const char* path = fileName_.c_str();
  int flags = O_CLOEXEC;
  bool sequential = false;
  // Backup mode works in one direction only: reading for a backup without create, writing for a
  // restore with create.
  if (backupMode_) {
    // Backup semantics never follow a symbolic link, reading or restoring.
    KELVARA_ASSERT(create ? writeOnly_ : readOnly_);
    flags |= O_NOFOLLOW;
    // Backup streams are read front to back, so read-ahead is requested.
    sequential = true;
    struct stat st {};
    if (!create) {
      flags |= O_RDONLY;
    } else if (::lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
      // A folder takes only its security data; attributes and ACLs are set through a
      // descriptor that Linux only opens for reading.
      flags |= O_RDONLY | O_DIRECTORY;
    } else {
      // O_TRUNC is not given: an existing file keeps its bytes until the caller calls Truncate,
      // which backup mode allows only at position 0.
      flags |= O_WRONLY | O_CREAT;
    }
  } else {
    if (readOnly_) {
      flags |= O_RDONLY;
      sequential = true;
    } else if (writeOnly_) {
      flags |= O_WRONLY;
    } else {
      // Neither flag is set, so the stream is read-write.
      flags |= O_RDWR;
      sequential = true;
    }
    if (create) {
      flags |= O_CREAT;
      if (!readOnly_) {
        // The read-only attribute of Linux is a missing owner write bit; rewriting a file
        // clears it as the attribute would be cleared.
        struct stat st {};
        // Only a regular file that lacks the owner write bit is changed; the chmod result is not
        // checked, so open reports any failure that follows.
        if (::stat(path, &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR))
          ::chmod(path, (st.st_mode & 07777) | S_IWUSR);
      }
    }
  }
  int fd;
  // open is retried when a signal interrupts it.
  do {
    // For a new file the 0666 mode is filtered by the process umask.
    fd = ::open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) Fail(hfeOpen, errno);
  // The result of the read-ahead hint is ignored.
  if (sequential) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  fd_ = fd;
  position_ = 0;
  // Only a plain write-only stream opened with create can be a rewrite; Write clears the flag as
  // soon as a write does not continue where the last one ended.
  rewriteCandidate_ = !backupMode_ && create && writeOnly_;
  rewriteWritten_ = false;
  rewriteEnd_ = 0;
}

// The writer is moved out before Finish, so backupWriter_ is empty even when Finish throws. A
// privilege error becomes the security exception; other stream errors become hfeWrite.
void THugeFileStream::ReleaseBackupContext() {
  backupReader_.reset();
  if (backupWriter_) {
    auto writer = std::move(backupWriter_);
    try {
      writer->Finish();
    } catch (const platform::EBackupPrivilegeError& e) {
      throw EHugeFileStreamSecurityException(fileName_.string(), e.what(), e.SystemError());
    } catch (const platform::EBackupStreamError& e) {
      Fail(hfeWrite, e.SystemError());
    }
  }
}

void THugeFileStream::Close() {
  if (!IsOpen()) return;
  // Cleanup goes on after a failure; only the first exception is kept, and it is rethrown after
  // the descriptor is closed.
  std::exception_ptr error;
  try {
    ReleaseBackupContext();
  } catch (...) {
    error = std::current_exception();
  }
  // A file rewritten in one pass may be shorter than what it replaced: 100 bytes written over a
  // 300-byte file leave bytes 100 to 299, which the ftruncate to rewriteEnd_ removes.
  if (rewriteCandidate_ && rewriteWritten_) {
    struct stat st {};
    // If fstat fails the cut is skipped; a failed ftruncate is reported only when no earlier step
    // failed.
    if (::fstat(fd_, &st) == 0 && st.st_size > rewriteEnd_ && ::ftruncate(fd_, rewriteEnd_) != 0 &&
        !error) {
      error = std::make_exception_ptr(
          EHugeFileStreamException(hfeWrite, fileName_.string(), errno));
    }
  }
  // A date is applied only when fileDate_ is nonzero, and before close because futimens needs the
  // open descriptor.
  if (fileDate_ != 0) {
    try {
      ApplyFileDate(fileDate_);
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  }
  ::close(fd_);
  // The state is reset even when an error is then rethrown, so the stream counts as closed either
  // way.
  fd_ = -1;
  position_ = 0;
  rewriteCandidate_ = false;
  if (error) std::rethrow_exception(error);
}

size_t THugeFileStream::Read(void* buffer, size_t count) {
  KELVARA_ASSERT(IsOpen());
  if (count == 0) return 0;
  if (backupMode_) {
    try {
      // The reader is created on the first read and kept until Close, so the stream is consumed in
      // one pass.
      if (!backupReader_) backupReader_ = std::make_unique<platform::BackupStreamReader>(fd_);
      size_t n = backupReader_->Read(buffer, count);
      position_ += static_cast<int64_t>(n);
      return n;
    } catch (const platform::EBackupStreamError& e) {
      // FailTransfer always throws, so control never falls through to the pread path.
      FailTransfer(hfeRead, e.SystemError());
    }
  }
  auto out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < count) {
    // pread reads at the stream's own position, not the descriptor's file offset, so each retry
    // continues at position_ + done.
    ssize_t n = ::pread(fd_, out + done, count - done, position_ + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      FailTransfer(hfeRead, errno);
    }
    // End of file ends the loop early, so the result can be less than count, and it is 0 at the
    // end.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  position_ += static_cast<int64_t>(done);
  return done;
}

size_t THugeFileStream::Write(const void* buffer, size_t count) {
  KELVARA_ASSERT(IsOpen());
  if (count == 0) return 0;
  if (backupMode_) {
    try {
      // The writer is given processSecurity_; a privilege failure is raised as the security
      // exception, not as a lock or write error.
      if (!backupWriter_)
        backupWriter_ = std::make_unique<platform::BackupStreamWriter>(fd_, processSecurity_);
      backupWriter_->Write(buffer, count);
    } catch (const platform::EBackupPrivilegeError& e) {
      throw EHugeFileStreamSecurityException(fileName_.string(), e.what(), e.SystemError());
    } catch (const platform::EBackupStreamError& e) {
      FailTransfer(hfeWrite, e.SystemError());
    }
    // Backup writes report the whole count as written, and position_ counts stream bytes, not file
    // offsets.
    position_ += static_cast<int64_t>(count);
    return count;
  }
  auto in = static_cast<const uint8_t*>(buffer);
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::pwrite(fd_, in + done, count - done, position_ + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      FailTransfer(hfeWrite, errno);
    }
    KELVARA_ASSERT(n > 0);
    done += static_cast<size_t>(n);
  }
  if (rewriteCandidate_) {
    // Writes of 10 and 20 bytes from position 0 move rewriteEnd_ to 10 and then 30; a Seek back to
    // 5 followed by a write there stops the tracking, and Close then keeps the file's length.
    if (position_ == rewriteEnd_) {
      rewriteEnd_ += static_cast<int64_t>(done);
      rewriteWritten_ = true;
    } else {
      rewriteCandidate_ = false;  // not one pass from the start: the caller edits in place
    }
  }
  position_ += static_cast<int64_t>(done);
  return done;
}

int64_t THugeFileStream::Seek(TSeekOrigin origin, int64_t offset) {
  KELVARA_ASSERT(IsOpen());
  int64_t base = 0;
  switch (origin) {
    case TSeekOrigin::soBeginning: base = 0; break;
    case TSeekOrigin::soCurrent: base = position_; break;
    // From the end, the base is the current file size: offset -4 on a 100-byte file seeks to 96.
    case TSeekOrigin::soEnd: {
      struct stat st {};
      if (::fstat(fd_, &st) != 0) Fail(hfeSeek, errno);
      base = st.st_size;
      break;
    }
  }
  int64_t target;
  // A target below 0, or one that overflows int64, fails; a target past the end is allowed, and a
  // later pwrite there leaves a gap in the file.
  if (__builtin_add_overflow(base, offset, &target) || target < 0) Fail(hfeSeek, EINVAL);
  // A backup stream is produced and consumed in one pass.
  if (backupMode_ && target != position_) Fail(hfeSeek, ESPIPE);
  position_ = target;
  return position_;
}

int64_t THugeFileStream::GetSize() {
  KELVARA_ASSERT(IsOpen());
  struct stat st {};
  if (::fstat(fd_, &st) != 0) Fail(hfeSeek, errno);
  return st.st_size;
}

// Each call compares against the size on disk through an fstat; in backup mode position_ counts
// stream bytes, not file bytes.
bool THugeFileStream::Eof() { return position_ == GetSize(); }

void THugeFileStream::Flush() {
  KELVARA_ASSERT(IsOpen());
  // EINVAL from fsync means the file cannot be synced, and that is not counted as a failure.
  if (::fsync(fd_) != 0 && errno != EINVAL) Fail(hfeWrite, errno);
}

void THugeFileStream::Truncate() {
  Flush();
  // In backup mode the position counts stream bytes, so only the restore's "cut to nothing
  // before writing" has a meaning.
  KELVARA_ASSERT(!backupMode_ || position_ == 0);
  // Cuts the file at the current position: at position 40, a 100-byte file keeps its first 40
  // bytes.
  if (::ftruncate(fd_, position_) != 0) Fail(hfeWrite, errno);
}

std::string THugeFileStream::ReadLine() {
  // A line may hold at most 1023 characters, carriage returns not counted; one more throws.
  constexpr size_t kMaxLine = 1024;
  std::string line;
  int64_t start = position_;
  char chunk[256];
  for (;;) {
    // Reads ahead in 256-byte chunks and then seeks back: with a line feed at index 9 of a full
    // chunk, the position moves back 256 - 9 - 1 = 246 bytes.
    size_t n = Read(chunk, sizeof chunk);
    // At end of file the text read so far is returned without a line feed, so an empty last line
    // and end of file both return an empty string.
    if (n == 0) return line;
    for (size_t i = 0; i < n; ++i) {
      char c = chunk[i];
      if (c == '\n') {
        // Leave the position right after the line feed.
        Seek(TSeekOrigin::soBeginning, position_ - static_cast<int64_t>(n - i - 1));
        return line;
      }
      // Carriage returns are dropped wherever they appear, not only before the line feed.
      if (c == '\r') continue;
      if (line.size() + 1 >= kMaxLine) {
        // Before throwing, the position returns to where the line started.
        Seek(TSeekOrigin::soBeginning, start);
        throw std::runtime_error("THugeFileStream: string is too long");
      }
      line.push_back(c);
    }
  }
}

void THugeFileStream::WriteLine(const std::string& text) {
  // Empty text writes nothing at all, not even the line break.
  if (text.empty()) return;
  // Lines end with CR LF; ReadLine drops the CR when it reads them back.
  std::string line = text + "\r\n";
  Write(line.data(), line.size());
}

void THugeFileStream::ApplyFileDate(TDateTime date) {
  KELVARA_ASSERT(IsOpen());
  // Dates are local day counts everywhere in the system: convert as reading converts, so a
  // restored file gets back the time it had.
  timespec times[2];
  // UTIME_OMIT leaves the access time unchanged, so only the modification time is set.
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = DateTimeToUnix(date);
  if (::futimens(fd_, times) != 0) Fail(hfeWrite, errno);
}

}  // namespace kelvara
