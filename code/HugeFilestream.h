// THugeFileStream: the file object of every program. 64-bit positions kept by the stream itself,
// every read and write goes straight to the operating system (no data cache), and a backup mode
// in which reads produce and writes consume a self-describing backup stream (data plus extended
// attributes and ACL, see platform/BackupStream.h). The stream owns its descriptor and, in backup
// mode, its backup context. One stream per thread; nothing is shared between streams.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "code/DateUtils.h"

namespace kelvara {

namespace platform {
class BackupStreamReader;
class BackupStreamWriter;
}  // namespace platform

// Codes of EHugeFileStreamException.
enum : int32_t {
  hfeOpen = 0,
  hfeRead = 1,
  hfeWrite = 2,
  hfeSeek = 3,
  hfeLocked = 4,
};

class EHugeFileStreamException : public std::runtime_error {
 public:
  // The message is the code's text naming the file.
  EHugeFileStreamException(int32_t code, const std::string& fileName, int systemError = 0);
  int32_t Code() const noexcept { return code_; }
  // The errno behind the failure (0 when there was none), for logs and callers that care.
  int SystemError() const noexcept { return systemError_; }

  static std::string MessageFor(int32_t code, const std::string& fileName);

 protected:
  EHugeFileStreamException(int32_t code, int systemError, const std::string& message, bool);

 private:
  int32_t code_;
  int systemError_;
};

// A backup-mode restore could not apply security data (ACL, attributes outside the user
// namespace) because the process lacks the privilege or the file system refuses it. It carries
// code 2 like any write failure, but callers can catch it first and retry without security
// processing instead of treating the file's data as lost.
class EHugeFileStreamSecurityException : public EHugeFileStreamException {
 public:
  EHugeFileStreamSecurityException(const std::string& fileName, const std::string& detail,
                                   int systemError);
};

enum class TSeekOrigin : int { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class THugeFileStream {
 public:
  explicit THugeFileStream(const std::filesystem::path& fileName);
  virtual ~THugeFileStream();
  THugeFileStream(const THugeFileStream&) = delete;
  THugeFileStream& operator=(const THugeFileStream&) = delete;

  // Opens the file; `create` creates a missing file but never truncates an existing one
  // (see Close for the one case where the stream cuts the file itself). Code 0 on failure.
  void Open(bool create);
  bool IsOpen() const { return fd_ >= 0; }
  // Releases the backup context, applies FileDate, cuts stale bytes after a whole rewrite and
  // closes. Errors of the first two are raised after the descriptor is closed.
  void Close();

  // Returns the bytes read: fewer than `count` only at the end of the file.
  virtual size_t Read(void* buffer, size_t count);
  // Writes all `count` bytes or raises.
  virtual size_t Write(const void* buffer, size_t count);
  // Returns the new position. Backup streams cannot be repositioned (code 3).
  virtual int64_t Seek(TSeekOrigin origin, int64_t offset);

  int64_t GetSize();
  bool Eof();
  void Flush();
  // Flushes, then sets the end of the file at the current position.
  void Truncate();

  // One 8-bit line up to a line feed, carriage returns dropped; the rest of the file at its end.
  std::string ReadLine();
  // The text followed by CR LF; an empty text writes nothing.
  void WriteLine(const std::string& text);
  // Sets the open file's last-write time from a local date-time (DateTimeToUnix).
  void ApplyFileDate(TDateTime date);

  const std::filesystem::path& FileName() const { return fileName_; }
  int64_t Position() const { return position_; }
  void SetPosition(int64_t position) { Seek(TSeekOrigin::soBeginning, position); }

  TDateTime FileDate() const { return fileDate_; }
  // Applied as the last-write time on Close; 0 means none.
  void SetFileDate(TDateTime date) { fileDate_ = date; }

  bool ReadOnly() const { return readOnly_; }
  bool WriteOnly() const { return writeOnly_; }
  // The two exclude each other: setting one clears the other.
  void SetReadOnly(bool value);
  void SetWriteOnly(bool value);

  bool BackupMode() const { return backupMode_; }
  void SetBackupMode(bool value) { backupMode_ = value; }
  // On by default: a backup-mode write applies the ACL and every attribute of the stream;
  // off, only user.* attributes are restored.
  bool ProcessSecurity() const { return processSecurity_; }
  void SetProcessSecurity(bool value) { processSecurity_ = value; }

  // The descriptor while open (-1 otherwise), for platform calls on the open file.
  int Handle() const { return fd_; }

 protected:
  // For streams over something other than a file (they override Read, Write and Seek).
  void SetPositionField(int64_t position) { position_ = position; }

 private:
  [[noreturn]] void Fail(int32_t code, int systemError) const;
  [[noreturn]] void FailTransfer(int32_t code, int systemError) const;
  void ReleaseBackupContext();

  std::unique_ptr<platform::BackupStreamReader> backupReader_;
  std::unique_ptr<platform::BackupStreamWriter> backupWriter_;
  TDateTime fileDate_ = 0;
  bool writeOnly_ = false;
  int64_t position_ = 0;
  std::filesystem::path fileName_;
  int fd_ = -1;
  bool readOnly_ = false;
  bool backupMode_ = false;
  bool processSecurity_ = true;

  // A write-only stream opened with create that wrote the file contiguously from offset 0 is
  // a whole rewrite: Close cuts whatever an older, longer content left behind `rewriteEnd_`.
  bool rewriteCandidate_ = false;
  bool rewriteWritten_ = false;
  int64_t rewriteEnd_ = 0;
};

}  // namespace kelvara
