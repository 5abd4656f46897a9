// The scan side of a backup run: reading a job's include items through their filters into file
// descriptors, comparing the scan with the previous archive's contents, and building the new
// archive's numbered folder and file lists with their transfer flags. No network here: the
// session thread calls these between its protocol steps. One thread per object and list.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "code/KelvaraMountpoints.h"
#include "code/KelvaraStorage.h"
#include "code/KelvaraTypes.h"
#include "code/KelvaraVSS.h"

namespace kelvara {

// Reasons given with an entry the scan leaves out, beside the system's error texts ("Cannot
// open: " or "Cannot read: " followed by the system's text).
inline constexpr const char* kSkippedLinkReason = "Symbolic link, not followed";
inline constexpr const char* kSkippedFolderNotFoundReason = "Folder not found";
inline constexpr const char* kSkippedNameTooLongReason = "Name longer than 4095 characters";
// A folder that another folder replaced at its path while its subfolders were walked.
inline constexpr const char* kSkippedFolderReplacedReason = "Folder replaced during the scan";
// Entries that are neither files nor folders hold no data a restore could give back, and a
// pipe or device would hold the run (or stream without end) if it were opened.
inline constexpr const char* kSkippedPipeReason = "Named pipe, not read";
inline constexpr const char* kSkippedSocketReason = "Socket, not read";
inline constexpr const char* kSkippedCharDeviceReason = "Character device, not read";
inline constexpr const char* kSkippedBlockDeviceReason = "Block device, not read";

// The reason an entry of this type (st_mode) is left out; empty for a file or folder.
std::string SkippedTypeReason(uint32_t mode);
// "Cannot open: " or "Cannot read: " with the system's text for `error`.
std::string CannotOpenReason(int error);
std::string CannotReadReason(int error);

// A file time as the archive keeps it: local time with whole milliseconds, already in the form
// the serializer's text gives back, so an unchanged file compares equal to its stored entry.
TDateTime FileTimeToArchiveTime(int64_t seconds, int64_t nanoseconds);

// Scans include items through folder descriptors, so a tree may lie deeper than any one path
// the system accepts. The walk holds one folder's descriptor at a time, whatever the depth: a
// folder's descriptor is closed while its subfolders are walked and reopened after them (found
// again through the subfolder's "..", else by its path, and taken only when device and inode
// are still those of the folder). Symbolic links are never followed: a link is left out and
// reported through OnEntrySkipped, and so are named pipes, sockets and devices (after the
// filters, like files), which are never opened.
class TKelvaraBackupScanner {
 public:
  TKelvaraBackupStatistics* Statistics = nullptr;  // FilesScanned is counted here when set
  const std::atomic<bool>* BackgroundFlag = nullptr;  // when set: 5 ms pause per entry
  std::function<void()> CheckUserAbort;            // called once per folder; may throw
  // An entry left out for good, by its path, with the reason: a symbolic link, a named pipe, a
  // socket or a device, an entry that cannot be described or read (with the system's error
  // text; only an entry that vanished is passed over silently), a name longer than the
  // archive's record holds, a missing include folder. May throw to end the run.
  std::function<void(const std::string& path, const std::string& reason)> OnEntrySkipped;
  // Folders that are listed with their own entry but whose contents could not be read (or not
  // all of them), by the absolute path the archive gives that entry. The entry itself is right
  // in the archive, so the upload can name it to the server as skipped.
  std::vector<std::string> UnreadFolders;

  // Adds the folder's own entry and everything below it that the item's filters let through.
  // `folder` is the item's folder descriptor (Path with a trailing "/"); `logicalPath` is the
  // path as the archive records it, `scanPath` where it is read.
  void ScanFolder(const std::string& scanPath, const std::string& logicalPath,
                  const TKelvaraBackupIncludeFilter& item, TKelvaraBackupFiles& files,
                  const TKelvaraArchiveFolderDescriptor& folder, int32_t& nextID);
  // One file item; a missing file is left out silently, a link, pipe, socket or device is
  // reported and left out.
  void AddSingleFile(const std::string& scanPath, const std::string& logicalPath,
                     TKelvaraBackupFiles& files, int32_t folderID, int32_t& nextID);
  // Reports an entry through OnEntrySkipped.
  void Skip(const std::string& path, const std::string& reason) const;

 private:
  void Pause(int milliseconds) const;
  // A listed folder whose contents cannot be read: reported, and kept in UnreadFolders.
  void SkipContents(const std::string& logicalPath, const std::string& entryPath,
                    const std::string& reason);
  // Walks the open folder `fd`. The descriptor is closed while each subfolder is walked and
  // reopened after it; on return `fd` is open again, or -1 when the folder could not be found
  // again (the rest of it is then reported).
  void ScanOpenFolder(int& fd, const std::string& scanDir, const std::string& logicalPath,
                      const TKelvaraBackupIncludeFilter& item, TKelvaraBackupFiles& files,
                      const TKelvaraArchiveFolderDescriptor& folder, int32_t& nextID);
};

// The names in folder Dir ("." and ".." left out), sorted so scans see a stable order; empty
// when the folder cannot be read.
std::vector<std::string> SortedFolderEntries(const std::string& Dir);

// Where an include item (path without trailing "/") is read: below the snapshot of the
// volume that holds it when shadow copies are on, the path is local and a snapshot exists;
// else the item path itself. The volume is the innermost mount point holding the path, or the
// root when the mount table names none.
std::string SnapshotScanPath(const std::string& itemPath, bool useShadowCopy,
                             TKelvaraVSSManager& vss, TKelvaraMountPointList& mountPoints);

// What the host answers when a file cannot be opened, or when a share of the job is not
// mounted.
enum class TBackupOpenErrorAnswer { Retry, Skip, Abort };

// The reason given for a share the run leaves out because it is not mounted.
inline constexpr const char* kSkippedShareReason = "Share not mounted";

// Scans the job's include items, last to first, into `scan`: one folder descriptor per item
// path (new ones numbered above `highestFolderID`, which advances) and the file descriptors
// numbered from `nextID`. An item on a network share ("//host/share/..." or "\\host\share\...")
// is read where its share is mounted (platform/NetworkShare.h) and recorded as
// "//host/share/..."; when the share is not mounted, `shareNotMounted` is asked with the item's
// path: true looks for the share's mount once more (a share still not mounted is then a folder
// not found), false leaves the item out (the handler reports it); it may throw to end the run.
// Unset, the item is left out. `onScanFolder` hears each item path before it is read. A path
// that is not a folder is reported through the scanner's OnEntrySkipped with the reason "Folder
// not found"; when no item is read, the scan then fails with the texts "Folder not found:
// <path>" and "Share not mounted: <path>".
void ScanIncludeItems(const TKelvaraBackupJob& job, TKelvaraFilesAndFolders& scan,
                      int32_t& highestFolderID, int32_t& nextID, TKelvaraBackupScanner& scanner,
                      TKelvaraVSSManager& vss, TKelvaraMountPointList& mountPoints,
                      const std::function<void(const std::string& path)>& onScanFolder,
                      const std::function<bool(const std::string& path)>& shareNotMounted = {});

// Incremental comparison: every scan file is matched by absolute path against the base. An
// unchanged file leaves the scan and its base entry takes the scan path (its data stay in the
// older archive); a changed one replaces its base entry. Base files that were not seen and
// base folders that no base file points to are dropped. Absolute paths of both lists are set.
void CompareWithBase(TKelvaraFilesAndFolders& scan, TKelvaraFilesAndFolders& base);

// True when the scan holds at least one entry that is not a folder.
bool HasFileEntries(const TKelvaraFilesAndFolders& scan);

// Moves every scan and base entry into `archive`, numbering folders from 1 (scan folders
// first; a folder both lists hold keeps the number of its scan copy) and files from 1, and sets
// every absolute path. A file whose folder is missing fails an assertion. Both sources end up
// without files.
void BuildNewArchive(TKelvaraFilesAndFolders& scan, TKelvaraFilesAndFolders& base,
                     TKelvaraFilesAndFolders& archive);

// Files stored in an archive older than `ageLimitSequence` (0: no limit) are sent again.
void ApplyIncrementalAge(TKelvaraFilesAndFolders& archive, int32_t ageLimitSequence);

// Marks the files to send (SequenceNr 0, not folders) as deduplicated or compressed for the
// job, and adds them to FilesTotal and BytesTotal when `statistics` is set.
void PrepareTransferFlags(TKelvaraFilesAndFolders& archive, const TKelvaraBackupJob& job,
                          TKelvaraBackupStatistics* statistics);

}  // namespace kelvara
