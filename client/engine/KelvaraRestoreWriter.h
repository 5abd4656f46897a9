// Writes one restored file or folder below the target folder chosen for it. A name from the
// server is confined: "..", an absolute name or a component that is a symbolic link cannot
// lead outside the target; every component below the target is opened without following
// links. A file is written to a temporary file in its own folder and renamed over the target
// only when it is complete and its MD5 matches, so a failure, an abort or a wrong digest never
// truncates or removes the user's existing file. The temporary file is locked (flock) while it
// is written, so that a later restore can tell the ones a killed restore left behind from those
// of a restore still running. One writer per entry, used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "code/KelvaraStorage.h"

namespace kelvara {

namespace platform {
class BackupStreamWriter;
}

// A restore target: the chosen folder (absolute, taken as it is) and the components below it.
struct TKelvaraRestorePath {
  std::string Root;
  std::vector<std::string> Parts;  // empty for the folder itself
  std::string Full() const;
};

// False when the name would leave the folder: an absolute name, a ".." component, a NUL
// byte, or a folder that is not an absolute clean path. A file needs a name; a folder entry may
// be the folder itself.
bool ConfineRestorePath(const std::string& folderPath, const std::string& fileName, bool isFolder,
                        TKelvaraRestorePath& path);

// The restore's write failure: the target cannot be created, written or put in place. Errno is
// the system's error number behind it when one is known (ENOSPC: the disk is full), else 0.
class ERestoreWriteError : public EKelvaraException {
 public:
  explicit ERestoreWriteError(const std::string& message, int error = 0)
      : EKelvaraException(kErrGeneral, message), Errno(error) {}
  int Errno;
};

// Why a restore could not write, in the system's words ("No space left on device"); the
// exception's own text when it carries no system error.
std::string RestoreWriteErrorReason(const std::exception& error);

class TKelvaraRestoreWriter {
 public:
  // Creates the folders up to the entry's own folder (a folder entry: the folder itself).
  TKelvaraRestoreWriter(const TKelvaraRestorePath& path, const TKelvaraArchiveFileDescriptor& entry);
  ~TKelvaraRestoreWriter();  // discards what was not committed
  TKelvaraRestoreWriter(const TKelvaraRestoreWriter&) = delete;
  TKelvaraRestoreWriter& operator=(const TKelvaraRestoreWriter&) = delete;

  // Opens the temporary file (a folder entry: the folder) for its data; `backupStream` takes
  // the data as a backup stream, `processSecurity` applies its security section in full. A
  // file flagged sparse (plain data) gets holes where whole file-system blocks are zero.
  void Open(bool backupStream, bool processSecurity);
  // Throws ERestoreWriteError, or platform::EBackupPrivilegeError when the security section
  // cannot be applied with security processing on.
  void Write(const void* buffer, size_t length);
  // Starts the data over without security processing (the temporary file is emptied).
  void ReopenWithoutSecurity();
  // Sets times and attributes and renames the file over the target (a folder: applies the
  // stream's end). ERestoreWriteError when that fails; the target is then as before.
  // Commit is Prepare, then Place.
  void Commit();
  // Completes the data: a backup stream's end, a sparse file's size, times and attributes; a
  // file that will replace an existing one is synchronised to the disk. A folder is complete.
  void Prepare();
  // Renames the prepared file over the target (nothing for a folder).
  void Place();
  // Removes the temporary file; the target stays as it was.
  void Discard();
  // Removes the temporary files that a restore killed while writing left in the entry's folder:
  // regular files named exactly as this writer names its own that no running restore holds
  // locked. Anything else, a user's file of a similar name included, stays. Returns how many.
  size_t RemoveStaleTemporaries();

  const std::string& TargetPath() const { return target_; }

 private:
  void CloseData();
  void WriteSparse(const uint8_t* data, size_t length);

  TKelvaraRestorePath path_;
  const TKelvaraArchiveFileDescriptor& entry_;
  std::string target_;
  int dirfd_ = -1;    // the entry's folder (a folder entry: its parent, or the root)
  int fd_ = -1;       // the temporary file or the folder
  std::string temp_;  // name of the temporary file in dirfd_
  bool backupStream_ = false;
  size_t holeBlock_ = 0;  // a sparse file's block size: zero blocks become holes; 0 writes all
  int64_t written_ = 0;   // bytes of data so far (a sparse file's offset)
  bool prepared_ = false;
  std::unique_ptr<platform::BackupStreamWriter> stream_;
};

// Sets the last-write time from LastModified (local time), then the permission bits the entry
// carries (0777 and sticky, never setuid or setgid). An entry of an archive that carries none
// keeps the attribute rule: read-only takes every write permission away, a writable file
// keeps or regains the owner's. Linux has no creation time to set and no hidden or system bit
// (a hidden name begins with "."). The path is opened without following a link; false when it
// cannot be.
bool SetFileTimesAndAttributes(const std::string& path, const TKelvaraArchiveFileDescriptor& file);
// The same on an open descriptor; `mode` the permissions to start from.
void ApplyTimesAndAttributes(int fd, const TKelvaraArchiveFileDescriptor& file, bool isFolder);

// True for a name of the restore's temporary files: ".kvb", 16 lower-case hexadecimal digits,
// ".tmp".
bool IsRestoreTemporaryName(const std::string& name);

// The permission bits a new file gets from the process's umask.
uint32_t DefaultFileMode();

}  // namespace kelvara
