// Reading the archive that is appended to the extractor program, and restoring its entries. No
// widgets here: the window runs these on its worker threads and answers their questions.
//
// LocateAppendedArchive finds the archive right after the program's ELF image and loads its
// records. It confines every name before anything is shown: a folder path that is not an absolute
// clean path, or a file name that leaves its folder, makes the whole archive corrupt. A file
// entry that carries no data is kept out of the restore, told apart by its offset record: an
// entry without one was not selected when the archive was written and is dropped; one whose
// record gives position 0 was selected but offline on the server, and is set aside, so that the
// restore can name it as not in this archive.
//
// TSFXRestorer writes every entry through TKelvaraRestoreWriter: nothing lands outside the
// folder's restore path or through a link, a file is written to a temporary file and renamed
// over the target only when it is complete and its MD5 matches, so an error, a wrong password or
// an abort never truncates or removes the user's file. Folders get their times and permissions
// once every entry was written.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "code/KelvaraErrors.h"
#include "code/KelvaraStorage.h"
#include "code/KelvaraTypes.h"

namespace kelvara {

inline constexpr char kArchiveCorruptedText[] = "Archive appears to be corrupted.";
inline constexpr char kRestoreAbortedText[] = "Restore operation was aborted.";
inline constexpr char kInvalidPasswordText[] =
    "Failed to decompress archive contents. This is most likely due to an invalid password, make "
    "sure you have provided the correct password and try again.";
// Names the file whose data did not inflate: the restore ends there, without it.
std::string DecompressFailedText(const std::string& target);

// Loads the archive behind the program `exeFileName` into `items` and `header`; the selected
// files it holds no data for go to `notInArchive` (when given), out of `items`. Any failure (no
// archive, a cut or damaged record, a name that is not confined) raises EKelvaraException code
// 101.
void LocateAppendedArchive(const std::string& exeFileName, TKelvaraArchiveHeader& header,
                           TKelvaraFilesAndFolders& items, TKelvaraBackupFiles* notInArchive = nullptr);

// A file's data did not inflate, ended early, had bytes after its end, or did not match its MD5.
class ESFXDecompressError : public EKelvaraException {
 public:
  explicit ESFXDecompressError(const std::string& message) : EKelvaraException(kErrGeneral, message) {}
};

// What the restore thread asks of the window.
struct TSFXRestoreCallbacks {
  // Before each file; `target` is where it goes.
  std::function<void(const TKelvaraArchiveFileDescriptor& entry, const std::string& target)> ShowCurrentFile;
  // The target exists: 1 Skip, 2 Skip All, 3 Overwrite, 4 Overwrite All, 5 Abort.
  std::function<int(const TKelvaraArchiveFileDescriptor& entry, const std::string& target)> AskOverwrite;
  // True once the restore is to stop.
  std::function<bool()> Terminated;
};

class TSFXRestorer {
 public:
  // `items` hold the restore paths in the folders' Path; `statistics` are counted under their
  // lock (BytesTotal and FilesTotal set by the caller).
  TSFXRestorer(const std::string& archiveFileName, const std::string& password,
               TKelvaraFilesAndFolders& items, TKelvaraBackupStatistics& statistics,
               TSFXRestoreCallbacks callbacks);

  // Restores every entry in list order. Throws on the first error; files already put in place
  // stay, the one being written is discarded.
  void Execute();
  // The text shown for the error that ended Execute.
  std::string ErrorText(const std::exception& e) const;
  // True when the error that ended Execute refused the password: the data of the first file
  // did not decrypt, before anything was written. The user may try another one.
  bool PasswordRefused(const std::exception& e) const;

  bool FirstEntry() const { return firstEntry_; }

 private:
  void RestoreEntry(TKelvaraArchiveFileDescriptor& entry);
  void CheckTerminated();

  std::string archiveFileName_;
  std::string password_;
  TKelvaraFilesAndFolders& items_;
  TKelvaraBackupStatistics& stats_;
  TSFXRestoreCallbacks callbacks_;
  bool firstEntry_ = true;
  bool provingPassword_ = false;
  std::string currentTarget_;  // where the entry being decoded goes
  int fd_ = -1;
  TKelvaraCryptoBuffer crypto_;
  std::vector<uint8_t> workBuffer_;
};

// An lstat of the target: true when anything (a link included) is there.
bool RestoreTargetExists(const std::string& path);

}  // namespace kelvara
