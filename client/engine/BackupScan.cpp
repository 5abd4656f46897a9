#include "client/engine/BackupScan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "client/engine/DeepPath.h"
#include "code/DateUtils.h"
#include "code/KelvaraCS.h"
#include "code/KelvaraErrors.h"
#include "code/Tools.h"
#include "platform/NetworkShare.h"

namespace kelvara {

TDateTime FileTimeToArchiveTime(int64_t seconds, int64_t nanoseconds) {
  int64_t milliseconds = nanoseconds / 1000000;
  // The archive and the wire carry times as the serializer's millisecond text; taking the value
  // through that text once makes the scan's value the one the base list will hold.
  return SerialTextToDateTime(DateTimeToSerialText(UnixToDateTime(seconds, milliseconds * 1000000)));
}

std::string SkippedTypeReason(uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
    case S_IFDIR: return std::string();
    case S_IFLNK: return kSkippedLinkReason;
    case S_IFIFO: return kSkippedPipeReason;
    case S_IFSOCK: return kSkippedSocketReason;
    case S_IFCHR: return kSkippedCharDeviceReason;
    case S_IFBLK: return kSkippedBlockDeviceReason;
    default: return "Not a file or folder, not read";
  }
}

std::string CannotOpenReason(int error) {
  return std::string("Cannot open: ") + std::strerror(error);
}
std::string CannotReadReason(int error) {
  return std::string("Cannot read: ") + std::strerror(error);
}

namespace {

struct EntryInfo {
  bool found = false;
  uint32_t mode = 0;
  int64_t size = 0;
  int64_t allocated = 0;
  TDateTime modified = 0;
  TDateTime created = 0;
};

EntryInfo FromStatx(const struct statx& stx) {
  EntryInfo info;
  info.found = true;
  info.mode = stx.stx_mode;
  info.size = static_cast<int64_t>(stx.stx_size);
  info.allocated = static_cast<int64_t>(stx.stx_blocks) * 512;
  info.modified = FileTimeToArchiveTime(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
  // File systems without a birth time give the modification time as creation time.
  if ((stx.stx_mask & STATX_BTIME) != 0)
    info.created = FileTimeToArchiveTime(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
  else
    info.created = info.modified;
  return info;
}

// Never follows a link: the entry itself is described. Not found, with errno set, when it
// cannot be described.
EntryInfo Describe(const std::string& path) {
  struct statx stx {};
  if (!DescribeDeep(path, stx)) return EntryInfo();
  return FromStatx(stx);
}

EntryInfo DescribeAt(int dirfd, const std::string& name) {
  struct statx stx {};
  if (::statx(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
              STATX_BASIC_STATS | STATX_BTIME, &stx) != 0)
    return EntryInfo();
  return FromStatx(stx);
}

// The names of the open folder `fd` ("." and ".." left out), sorted so scans see a stable
// order. False with errno set when the folder cannot be read.
bool SortedEntriesAt(int fd, std::vector<std::string>& names) {
  names.clear();
  // A copy of the descriptor, not "." below it: a folder whose names may be read but that may
  // not be searched still lists its names (each of which is then reported).
  const int listFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return false;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(listFd);
    errno = error;
    return false;
  }
  ::rewinddir(dir);
  errno = 0;
  while (dirent* d = ::readdir(dir)) {
    std::string name = d->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) {
    errno = error;
    return false;
  }
  // Directory order is whatever the file system keeps; a sorted scan gives stable archives.
  std::sort(names.begin(), names.end());
  return true;
}

// True when the archive's record can hold `name` (counted in UTF-16 characters, as stored).
bool FitsTheRecord(const std::string& name) {
  return name.size() <= static_cast<size_t>(kArchiveMaxTextLength) ||
         Utf8ToUtf16(name).size() <= static_cast<size_t>(kArchiveMaxTextLength);
}

static_assert(kArchiveMaxTextLength == 4095, "kSkippedNameTooLongReason names the limit");

// A descriptor of ours, closed when it goes out of scope.
class TFolderFd {
 public:
  explicit TFolderFd(int fd) : fd_(fd) {}
  ~TFolderFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  TFolderFd(const TFolderFd&) = delete;
  TFolderFd& operator=(const TFolderFd&) = delete;
  // The walk closes and reopens it through this reference.
  int& Get() { return fd_; }

 private:
  int fd_;
};

int OpenFolderAt(int dirfd, const char* name, int extraFlags) {
  int fd;
  do {
    fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extraFlags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool SameFolder(int fd, const struct stat& folder) {
  struct stat now {};
  return ::fstat(fd, &now) == 0 && now.st_dev == folder.st_dev && now.st_ino == folder.st_ino;
}

// The folder `folder` (at `scanDir`) open again after one of its subfolders was walked: through
// the subfolder's ".." while `child` is still open, else by its path; only when it is still the
// same folder (it may have been moved or replaced meanwhile). -1 and the reason when it is not
// found again.
int ReopenFolder(int child, const std::string& scanDir, const struct stat& folder,
                 std::string& reason) {
  if (child >= 0) {
    const int up = OpenFolderAt(child, "..", 0);
    if (up >= 0) {
      if (SameFolder(up, folder)) return up;
      ::close(up);
    }
  }
  const int again = OpenDeep(AT_FDCWD, ExcludeTrailingBackslashW(scanDir),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (again < 0) {
    reason = CannotOpenReason(errno);
    return -1;
  }
  if (SameFolder(again, folder)) return again;
  ::close(again);
  reason = kSkippedFolderReplacedReason;
  return -1;
}

int32_t FlagsOf(const std::string& name, const EntryInfo& info, bool withSparse) {
  uint32_t attributes = FileAttributesOf(name, info.mode);
  int32_t flags = 0;
  if (S_ISDIR(info.mode)) flags |= FileFlagDirectory;
  if (attributes & faHidden) flags |= FileFlagHidden;
  if (attributes & faReadOnly) flags |= FileFlagReadOnly;
  if (attributes & faSysFile) flags |= FileFlagSystem;
  if (withSparse && S_ISREG(info.mode) && info.allocated < info.size) flags |= FileFlagSparse;
  return flags | FileModeToFlags(info.mode);
}

// `path` behind the folder's Path (which ends in "/"); the top folder itself gives "".
std::string RelativeName(const std::string& path, const std::string& folderPath) {
  std::string probe = IncludeTrailingBackslashW(path);
  if (probe.compare(0, folderPath.size(), folderPath) != 0) return path;
  return ExcludeTrailingBackslashW(probe.substr(folderPath.size()));
}

std::string LastName(const std::string& path) {
  return ExtractFileNameW(ExcludeTrailingBackslashW(path));
}

std::unique_ptr<TKelvaraArchiveFileDescriptor> MakeDescriptor(int32_t& nextID,
                                                              const EntryInfo& info) {
  auto file = std::make_unique<TKelvaraArchiveFileDescriptor>();
  file->ItemID = nextID++;
  file->LastModified = info.modified;
  file->CreationDate = info.created;
  return file;
}

// Moves every item out of a list, keeping the order.
template <class T>
std::vector<std::unique_ptr<T>> Drain(TKelvaraTypedList<T>& list) {
  std::vector<std::unique_ptr<T>> items(static_cast<size_t>(list.Count()));
  for (int32_t i = list.Count() - 1; i >= 0; --i) items[static_cast<size_t>(i)] = list.Delete(i);
  return items;
}

template <class T>
void Refill(TKelvaraTypedList<T>& list, std::vector<std::unique_ptr<T>>& items) {
  for (auto& item : items)
    if (item) list.Add(std::move(item));
  items.clear();
}

}  // namespace

void TKelvaraBackupScanner::Pause(int milliseconds) const {
  if (BackgroundFlag != nullptr && BackgroundFlag->load())
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void TKelvaraBackupScanner::Skip(const std::string& path, const std::string& reason) const {
  if (OnEntrySkipped) OnEntrySkipped(path, reason);
}

void TKelvaraBackupScanner::SkipContents(const std::string& logicalPath,
                                         const std::string& entryPath, const std::string& reason) {
  UnreadFolders.push_back(entryPath);
  Skip(logicalPath, reason);
}

std::vector<std::string> SortedFolderEntries(const std::string& Dir) {
  std::vector<std::string> names;
  const int fd = OpenDeep(AT_FDCWD, Dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  SortedEntriesAt(fd, names);
  ::close(fd);
  return names;
}

void TKelvaraBackupScanner::ScanFolder(const std::string& scanPath, const std::string& logicalPath,
                                       const TKelvaraBackupIncludeFilter& item,
                                       TKelvaraBackupFiles& files,
                                       const TKelvaraArchiveFolderDescriptor& folder,
                                       int32_t& nextID) {
  if (CheckUserAbort) CheckUserAbort();
  std::string dirPath = ExcludeTrailingBackslashW(scanPath);
  std::string scanDir = IncludeTrailingBackslashW(scanPath);
  EntryInfo self = Describe(dirPath);
  if (!self.found) {
    if (errno != ENOENT) Skip(logicalPath, CannotReadReason(errno));
    return;
  }
  if (S_ISLNK(self.mode)) {
    Skip(logicalPath, kSkippedLinkReason);
    return;
  }
  if (!S_ISDIR(self.mode)) return;
  auto entry = MakeDescriptor(nextID, self);
  entry->FileName = RelativeName(logicalPath, folder.Path);
  entry->ScanPath = scanDir;
  entry->FolderID = folder.ItemID;
  entry->Flags = FlagsOf(LastName(dirPath), self, false);
  const std::string entryPath = IncludeTrailingBackslashW(folder.Path) + entry->FileName;
  files.Add(std::move(entry));
  TFolderFd fd(OpenDeep(AT_FDCWD, dirPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Get() < 0) {
    if (errno != ENOENT) SkipContents(logicalPath, entryPath, CannotOpenReason(errno));
    return;
  }
  ScanOpenFolder(fd.Get(), scanDir, logicalPath, item, files, folder, nextID);
}

// The folder is walked through its descriptor: each entry is described and opened below it,
// so the depth of the tree never makes a path too long for the system. Its descriptor is not
// held while a subfolder is walked, so neither does the depth ever make the walk hold more
// descriptors than the system allows a process (1024 by default).
void TKelvaraBackupScanner::ScanOpenFolder(int& fd, const std::string& scanDir,
                                           const std::string& logicalPath,
                                           const TKelvaraBackupIncludeFilter& item,
                                           TKelvaraBackupFiles& files,
                                           const TKelvaraArchiveFolderDescriptor& folder,
                                           int32_t& nextID) {
  const std::string entryPath =
      IncludeTrailingBackslashW(folder.Path) + RelativeName(logicalPath, folder.Path);
  std::vector<std::string> names;
  struct stat self {};
  if (!SortedEntriesAt(fd, names) || ::fstat(fd, &self) != 0) {
    // The folder's own entry is listed already (by the caller).
    if (errno != ENOENT) SkipContents(logicalPath, entryPath, CannotOpenReason(errno));
    return;
  }
  for (const std::string& name : names) {
    Pause(5);
    std::string logicalName = logicalPath + "/" + name;
    EntryInfo info = DescribeAt(fd, name);
    if (!info.found) {
      // Gone since the folder was read: nothing to save. Any other failure leaves out an
      // entry that is there, and says so.
      if (errno != ENOENT) Skip(logicalName, CannotReadReason(errno));
      continue;
    }
    if (S_ISLNK(info.mode)) {
      Skip(logicalName, kSkippedLinkReason);
      continue;
    }
    uint32_t attributes = FileAttributesOf(name, info.mode);
    if (item.Filters.IsExcluded(name, attributes)) continue;
    if (!S_ISREG(info.mode) && !S_ISDIR(info.mode)) {
      Skip(logicalName, SkippedTypeReason(info.mode));
      continue;
    }
    std::string relativeName = RelativeName(logicalName, folder.Path);
    // The record cannot hold a longer name, and a cut one would restore as another file; a
    // folder's name is in every name below it, so its whole subtree goes with it.
    if (!FitsTheRecord(relativeName)) {
      Skip(logicalName, kSkippedNameTooLongReason);
      continue;
    }
    if (S_ISDIR(info.mode)) {
      if (CheckUserAbort) CheckUserAbort();
      auto entry = MakeDescriptor(nextID, info);
      entry->FileName = relativeName;
      entry->ScanPath = scanDir + name + "/";
      entry->FolderID = folder.ItemID;
      entry->Flags = FlagsOf(name, info, false);
      files.Add(std::move(entry));
      TFolderFd child(OpenFolderAt(fd, name.c_str(), O_NOFOLLOW));
      if (child.Get() < 0) {
        if (errno != ENOENT)
          SkipContents(logicalName, IncludeTrailingBackslashW(folder.Path) + relativeName,
                       CannotOpenReason(errno));
        continue;
      }
      ::close(fd);
      fd = -1;
      ScanOpenFolder(child.Get(), scanDir + name + "/", logicalName, item, files, folder, nextID);
      std::string reason;
      fd = ReopenFolder(child.Get(), scanDir, self, reason);
      if (fd < 0) {
        // Moved away or replaced while its subfolder was walked: what it still held is not
        // read, and the folder says so.
        SkipContents(logicalPath, entryPath, reason);
        return;
      }
      continue;
    }
    if (Statistics != nullptr) {
      Statistics->Lock();
      ++Statistics->FilesScanned;
      Statistics->Unlock();
    }
    auto entry = MakeDescriptor(nextID, info);
    entry->FileName = relativeName;
    entry->ScanPath = scanDir + name;
    entry->FolderID = folder.ItemID;
    entry->FileSize = info.size;
    entry->Flags = FlagsOf(name, info, true);
    files.Add(std::move(entry));
  }
}

void TKelvaraBackupScanner::AddSingleFile(const std::string& scanPath,
                                          const std::string& logicalPath,
                                          TKelvaraBackupFiles& files, int32_t folderID,
                                          int32_t& nextID) {
  EntryInfo info = Describe(scanPath);
  if (!info.found) {
    if (errno != ENOENT) Skip(logicalPath, CannotReadReason(errno));
    return;
  }
  if (S_ISDIR(info.mode)) return;
  if (!S_ISREG(info.mode)) {
    Skip(logicalPath, SkippedTypeReason(info.mode));
    return;
  }
  auto entry = MakeDescriptor(nextID, info);
  entry->FileName = ExtractFileNameW(logicalPath);
  entry->ScanPath = scanPath;
  entry->FolderID = folderID;
  entry->FileSize = info.size;
  entry->Flags = FlagsOf(entry->FileName, info, false);
  files.Add(std::move(entry));
}

std::string SnapshotScanPath(const std::string& itemPath, bool useShadowCopy,
                             TKelvaraVSSManager& vss, TKelvaraMountPointList& mountPoints) {
  bool local = !itemPath.empty() && itemPath[0] == '/' && itemPath.compare(0, 2, "//") != 0;
  if (!useShadowCopy || !local) return itemPath;
  std::string volume;
  if (!mountPoints.FindMountPoint(itemPath, volume)) volume = std::string(1, '/');
  TKelvaraVSSInterface* snapshot = vss.GetSnapshot(volume);
  if (snapshot == nullptr) return itemPath;
  std::string behind = IncludeTrailingBackslashW(itemPath).substr(volume.size());
  return ExcludeTrailingBackslashW(IncludeTrailingBackslashW(snapshot->SnapshotPath()) + behind);
}

void ScanIncludeItems(const TKelvaraBackupJob& job, TKelvaraFilesAndFolders& scan,
                      int32_t& highestFolderID, int32_t& nextID, TKelvaraBackupScanner& scanner,
                      TKelvaraVSSManager& vss, TKelvaraMountPointList& mountPoints,
                      const std::function<void(const std::string& path)>& onScanFolder,
                      const std::function<bool(const std::string& path)>& shareNotMounted) {
  struct TUnread {
    std::string path;
    bool share;  // a share left out, else a folder not found
  };
  std::vector<TUnread> unread;
  int32_t items = 0;
  for (int32_t i = job.IncludeItems.Count() - 1; i >= 0; --i) {
    const TKelvaraBackupIncludeFilter& item = *job.IncludeItems.GetItem(i);
    const std::string path = ExcludeTrailingBackslashW(item.GetPath());
    if (path.empty()) continue;
    ++items;
    // Where the item is read, and the path the archive records for it.
    std::string readPath = path;
    std::string logicalPath = path;
    const std::optional<platform::TSharePath> share = platform::ParseSharePath(path);
    if (share) {
      logicalPath = platform::SharePathText(*share);
      readPath = platform::FindMountedSharePath(path);
      if (readPath.empty()) {
        if (!shareNotMounted || !shareNotMounted(path)) {
          unread.push_back({path, true});
          continue;
        }
        readPath = platform::FindMountedSharePath(path);
      }
    }
    if (onScanFolder) onScanFolder(path);
    // A folder that is not there is reported, never passed over: a job whose folders are all
    // gone would otherwise end as "nothing new to back up". A link is the scan's to report.
    const EntryInfo top = readPath.empty() ? EntryInfo() : Describe(readPath);
    if (!top.found || !(S_ISDIR(top.mode) || S_ISLNK(top.mode))) {
      unread.push_back({path, false});
      continue;
    }
    std::string folderPath = IncludeTrailingBackslashW(logicalPath);
    if (!FitsTheRecord(folderPath)) {
      scanner.Skip(path, kSkippedNameTooLongReason);
      continue;
    }
    TKelvaraArchiveFolderDescriptor* folder = scan.Folders.FindByPath(folderPath);
    if (folder == nullptr) {
      auto created = std::make_unique<TKelvaraArchiveFolderDescriptor>();
      created->ItemID = ++highestFolderID;
      created->Path = folderPath;
      folder = scan.Folders.Add(std::move(created));
    }
    // A share is read live: the snapshot facility covers this machine's own volumes only.
    std::string scanPath =
        share ? readPath : SnapshotScanPath(path, job.UseShadowCopy, vss, mountPoints);
    // An include folder that exists but cannot be listed would otherwise end as "nothing new
    // to back up", a failure taken for success.
    if (!item.IsFile && !S_ISLNK(top.mode)) {
      const int probe = OpenDeep(AT_FDCWD, scanPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (probe < 0)
        throw EKelvaraClientServerException(ecFolderOpenError, false,
                                            "Error opening folder " + path);
      ::close(probe);
    }
    if (item.IsFile)
      scanner.AddSingleFile(scanPath + "/" + item.FileName, logicalPath + "/" + item.FileName,
                            scan.Files, folder->ItemID, nextID);
    else
      scanner.ScanFolder(scanPath, logicalPath, item, scan.Files, *folder, nextID);
  }
  if (unread.empty()) return;
  // Reported in the job's order; the items were read from the last. Each folder not found
  // gets its entry as a share left out got its own, so that a run's log names every folder it
  // left out, also when that fails the run.
  std::reverse(unread.begin(), unread.end());
  for (const TUnread& entry : unread)
    if (!entry.share) scanner.Skip(entry.path, kSkippedFolderNotFoundReason);
  if (static_cast<int32_t>(unread.size()) == items) {
    std::string message;
    for (const TUnread& entry : unread)
      message += (message.empty() ? "" : "; ") +
                 std::string(entry.share ? kSkippedShareReason : kSkippedFolderNotFoundReason) +
                 ": " + entry.path;
    throw EKelvaraClientServerException(ecFolderOpenError, false, message);
  }
}

void CompareWithBase(TKelvaraFilesAndFolders& scan, TKelvaraFilesAndFolders& base) {
  auto scanFiles = Drain(scan.Files);
  auto baseFiles = Drain(base.Files);
  for (auto& f : scanFiles) scan.AbsolutePath(*f);
  std::unordered_map<std::string, std::vector<size_t>> byPath;
  for (size_t j = 0; j < baseFiles.size(); ++j) {
    base.AbsolutePath(*baseFiles[j]);
    byPath[baseFiles[j]->GetAbsolutePath()].push_back(j);
  }
  std::vector<bool> seen(baseFiles.size(), false);
  for (size_t i = scanFiles.size(); i-- > 0;) {
    TKelvaraArchiveFileDescriptor& file = *scanFiles[i];
    auto hit = byPath.find(file.GetAbsolutePath());
    if (hit == byPath.end()) continue;
    // The last base entry of that path that is still there, as a search from the end finds it.
    size_t j = 0;
    bool found = false;
    for (auto k = hit->second.rbegin(); k != hit->second.rend(); ++k) {
      if (baseFiles[*k] && baseFiles[*k]->PathCRC() == file.PathCRC()) {
        j = *k;
        found = true;
        break;
      }
    }
    if (!found) continue;
    seen[j] = true;
    if (baseFiles[j]->SameFile(file)) {
      baseFiles[j]->ScanPath = file.ScanPath;
      // A chmod leaves the time alone: the permission bits are taken as they are now.
      baseFiles[j]->Flags =
          (baseFiles[j]->Flags & ~kFileFlagsModeMask) | (file.Flags & kFileFlagsModeMask);
      scanFiles[i].reset();
    } else {
      baseFiles[j].reset();
    }
  }
  for (size_t j = 0; j < baseFiles.size(); ++j)
    if (!seen[j]) baseFiles[j].reset();
  Refill(scan.Files, scanFiles);
  Refill(base.Files, baseFiles);

  auto baseFolders = Drain(base.Folders);
  for (auto& folder : baseFolders) {
    bool used = false;
    for (int32_t k = 0; k < base.Files.Count() && !used; ++k)
      used = base.Files.GetItem(k)->FolderID == folder->ItemID;
    if (!used) folder.reset();
  }
  Refill(base.Folders, baseFolders);
}

bool HasFileEntries(const TKelvaraFilesAndFolders& scan) {
  for (int32_t i = 0; i < scan.Files.Count(); ++i)
    if (scan.Files.GetItem(i)->IsFile()) return true;
  return false;
}

void BuildNewArchive(TKelvaraFilesAndFolders& scan, TKelvaraFilesAndFolders& base,
                     TKelvaraFilesAndFolders& archive) {
  int32_t next = 1;
  std::map<int32_t, int32_t> scanNumbers;
  std::map<int32_t, int32_t> baseNumbers;
  std::map<int32_t, int32_t> fileCounts;
  for (int32_t i = scan.Folders.Count() - 1; i >= 0; --i) {
    TKelvaraArchiveFolderDescriptor* folder = scan.Folders.GetItem(i);
    auto copy = folder->Clone();
    copy->ItemID = next++;
    scanNumbers[folder->ItemID] = copy->ItemID;
    folder->ItemID = copy->ItemID;
    archive.Folders.Add(std::move(copy));
  }
  for (int32_t i = base.Folders.Count() - 1; i >= 0; --i) {
    TKelvaraArchiveFolderDescriptor* folder = base.Folders.GetItem(i);
    if (TKelvaraArchiveFolderDescriptor* same = archive.Folders.FindByPath(folder->Path)) {
      baseNumbers[folder->ItemID] = same->ItemID;
      folder->ItemID = same->ItemID;
      continue;
    }
    auto copy = folder->Clone();
    copy->ItemID = next++;
    baseNumbers[folder->ItemID] = copy->ItemID;
    folder->ItemID = copy->ItemID;
    archive.Folders.Add(std::move(copy));
  }

  auto move = [&](TKelvaraBackupFiles& from, const std::map<int32_t, int32_t>& numbers) {
    auto files = Drain(from);
    for (size_t i = files.size(); i-- > 0;) {
      auto number = numbers.find(files[i]->FolderID);
      KELVARA_ASSERT(number != numbers.end());
      files[i]->FolderID = number->second;
      ++fileCounts[number->second];
      archive.Files.Add(std::move(files[i]));
    }
  };
  move(scan.Files, scanNumbers);
  move(base.Files, baseNumbers);

  for (int32_t i = 0; i < archive.Files.Count(); ++i) {
    TKelvaraArchiveFileDescriptor* file = archive.Files.GetItem(i);
    file->ItemID = i + 1;
    archive.AbsolutePath(*file);
  }
}

void ApplyIncrementalAge(TKelvaraFilesAndFolders& archive, int32_t ageLimitSequence) {
  if (ageLimitSequence <= 0) return;
  for (int32_t i = 0; i < archive.Files.Count(); ++i) {
    TKelvaraArchiveFileDescriptor* file = archive.Files.GetItem(i);
    if (file->SequenceNr < ageLimitSequence) {
      file->SequenceNr = 0;
      file->ArcOffset = 0;
      file->CompressedSize = 0;
      file->FileMD5 = {};
    }
  }
}

void PrepareTransferFlags(TKelvaraFilesAndFolders& archive, const TKelvaraBackupJob& job,
                          TKelvaraBackupStatistics* statistics) {
  int32_t files = 0;
  int64_t bytes = 0;
  for (int32_t i = 0; i < archive.Files.Count(); ++i) {
    TKelvaraArchiveFileDescriptor* file = archive.Files.GetItem(i);
    if (file->IsFolder() || file->SequenceNr != 0) continue;
    if (job.BackupType == btDeduplication)
      file->Flags |= FileFlagDeduplicated;
    else if (job.CompressionLevel != 0)
      file->Flags |= FileFlagCompressed;
    else
      file->Flags &= ~FileFlagCompressed;
    ++files;
    bytes += file->FileSize;
  }
  if (statistics != nullptr) {
    statistics->Lock();
    statistics->FilesTotal += files;
    statistics->BytesTotal += bytes;
    statistics->Unlock();
  }
}

}  // namespace kelvara
