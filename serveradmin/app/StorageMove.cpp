#include "serveradmin/app/StorageMove.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "code/FileUtils.h"
#include "code/Tools.h"
#include "server/KelvaraChunkStorage.h"
#include "server/KelvaraDatabase.h"
#include "server/KelvaraSQL.h"
#include "server/SQLiteTable3.h"

namespace kelvara {

namespace fs = std::filesystem;

namespace {

constexpr size_t kCopyPiece = 65536;
// Left behind by a copy killed before its rename; the next attempt removes them.
constexpr char kPartialSuffix[] = ".kvbmove";

[[noreturn]] void ThrowErrno(const std::string& What) {
  throw std::system_error(errno, std::generic_category(), What);
}

// The catalogue and its log go last: a folder holding them holds everything else.
int FileRank(const fs::path& Name) {
  const std::string n = Name.filename().string();
  if (n == "kelvara.db3") return 1;
  if (n == "kelvara.db3-wal") return 2;
  return 0;
}

void ScanInto(const fs::path& Source, const fs::path& Target, std::vector<TStorageMoveEntry>& List,
              int64_t& Total, bool Top) {
  std::vector<fs::directory_entry> items;
  for (const auto& e : fs::directory_iterator(Source)) items.push_back(e);
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    const int ra = FileRank(a.path()), rb = FileRank(b.path());
    return ra != rb ? ra < rb : a.path().filename() < b.path().filename();
  });
  for (const auto& e : items) {
    const fs::path name = e.path().filename();
    if (Top && name == kStorageMoveNoteName) continue;
    // SQLite's shared-memory index is rebuilt by whoever opens the database next.
    if (name.string().ends_with(".db3-shm")) continue;
    if (e.is_directory() && !e.is_symlink()) {
      List.push_back({e.path(), Target / name, true, 0});
      ScanInto(e.path(), Target / name, List, Total, false);
    } else {
      const int64_t size = static_cast<int64_t>(e.file_size());
      List.push_back({e.path(), Target / name, false, size});
      Total += size;
    }
  }
}

// What a killed attempt left half-written in the new folder: a link's or copy's temporary
// name (the file name + kPartialSuffix, or the atomic writer's "." + name + ".XXXXXX").
void RemovePartials(const std::vector<TStorageMoveEntry>& Entries) {
  std::map<fs::path, std::set<std::string>> names;  // target folder -> file names
  for (const TStorageMoveEntry& e : Entries)
    if (!e.Folder) names[e.Target.parent_path()].insert(e.Target.filename().string());
  for (const auto& [folder, files] : names) {
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(folder, ec)) {
      const std::string n = item.path().filename().string();
      bool partial = false;
      if (n.ends_with(kPartialSuffix))
        partial = files.count(n.substr(0, n.size() - std::strlen(kPartialSuffix))) > 0;
      else if (n.size() > 8 && n[0] == '.' && n[n.size() - 7] == '.')
        partial = files.count(n.substr(1, n.size() - 8)) > 0;
      std::error_code rm;
      if (partial) fs::remove(item.path(), rm);
    }
  }
}

// True when the two files hold the same bytes: one file under two names, or a copy.
bool SameFile(const fs::path& A, const fs::path& B) {
  struct stat a {}, b {};
  if (::stat(A.c_str(), &a) != 0 || ::stat(B.c_str(), &b) != 0) return false;
  if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
  if (!S_ISREG(a.st_mode) || !S_ISREG(b.st_mode) || a.st_size != b.st_size) return false;
  const int fa = ::open(A.c_str(), O_RDONLY | O_CLOEXEC);
  const int fb = fa < 0 ? -1 : ::open(B.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = fa >= 0 && fb >= 0;
  std::vector<char> ba(kCopyPiece), bb(kCopyPiece);
  while (same) {
    const ssize_t na = ::read(fa, ba.data(), ba.size());
    const ssize_t nb = na <= 0 ? na : ::read(fb, bb.data(), static_cast<size_t>(na));
    if (na < 0 || nb != na) same = false;
    else if (na == 0) break;
    else same = std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) == 0;
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

// Step 4: the old folder's entries go, the last first (failures ignored); then the note. With
// Verify only a file whose place in the new folder holds the same bytes goes.
void RemoveOldEntries(const fs::path& NewFolder, const std::vector<TStorageMoveEntry>& Entries,
                      bool Verify) {
  std::error_code ec;
  for (auto it = Entries.rbegin(); it != Entries.rend(); ++it)
    if (it->Folder || !Verify || SameFile(it->Source, it->Target)) fs::remove(it->Source, ec);
  fs::remove(NewFolder / kStorageMoveNoteName, ec);
  try {
    SyncFolder(NewFolder);
  } catch (const std::system_error&) {
    // The move is complete: a note that a crash brings back only makes FinishStorageMove end
    // it again, and the old folder's entries are gone or go then.
  }
}

}  // namespace

bool FinishStorageMove(const fs::path& Configured) {
  const fs::path note = Configured / kStorageMoveNoteName;
  std::error_code ec;
  if (!fs::is_regular_file(note, ec)) return false;
  std::string text = ReadFileToString(note);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // The note names the folder the move came from; the note goes in any case, the old folder's
  // entries only when it is a folder apart from the configured one (neither inside nor around it).
  const std::string old = (fs::path(text).lexically_normal() / "").string();
  const std::string configured = (Configured.lexically_normal() / "").string();
  const bool apart = fs::path(old).is_absolute() && !old.starts_with(configured) &&
                     !configured.starts_with(old);
  std::vector<TStorageMoveEntry> entries;
  if (apart && fs::is_directory(old, ec)) ScanStorageFolder(old, Configured, entries);
  RemoveOldEntries(Configured, entries, true);
  if (apart) fs::remove(fs::path(old).parent_path(), ec);  // only when empty
  return true;
}

int64_t ScanStorageFolder(const fs::path& Source, const fs::path& Target,
                          std::vector<TStorageMoveEntry>& List) {
  int64_t total = 0;
  ScanInto(Source, Target, List, total, true);
  return total;
}

bool CanMoveByRename(const fs::path& From, const fs::path& To) {
  std::error_code ec;
  if (!fs::is_directory(From, ec) || !fs::is_directory(To, ec)) return false;
  uint32_t random = 0;
  GetRandomBytes(&random, sizeof random);
  char name[16];
  std::snprintf(name, sizeof name, "%.8X.tmp", random % 268435455u);
  const fs::path probe = From / name;
  const fs::path moved = To / name;
  bool result = false;
  try {
    WriteFileAtomically(probe, "test\r\n", 0600);
    if (::rename(probe.c_str(), moved.c_str()) == 0) {
      fs::remove(moved, ec);
      result = true;
    }
  } catch (const std::exception&) {
    result = false;
  }
  fs::remove(probe, ec);
  return result;
}

bool IsFileSystemRoot(const fs::path& Folder) {
  const fs::path folder = Folder.lexically_normal();
  fs::path clean = folder;
  if (!clean.has_filename()) clean = clean.parent_path();
  if (clean == clean.root_path()) return true;
  struct stat self {}, parent {};
  if (::stat(clean.c_str(), &self) != 0 || ::stat(clean.parent_path().c_str(), &parent) != 0)
    return false;
  return self.st_dev != parent.st_dev;
}

int64_t FreeSpaceFor(const fs::path& Folder) {
  struct statvfs s {};
  if (::statvfs(Folder.c_str(), &s) != 0) return -1;
  return static_cast<int64_t>(s.f_bavail) * static_cast<int64_t>(s.f_frsize);
}

bool HoldsStorage(const fs::path& Folder) {
  std::error_code ec;
  return fs::exists(Folder / "kelvara.db3", ec) && !fs::exists(Folder / kStorageMoveNoteName, ec);
}

TStorageMove::TStorageMove(TKelvaraConfigDatabase& Config, fs::path OldFolder, fs::path NewFolder,
                           std::vector<TStorageMoveEntry> Entries, int64_t Total, bool SameFileSystem)
    : config_(Config),
      old_(std::move(OldFolder)),
      new_(std::move(NewFolder)),
      entries_(std::move(Entries)),
      total_(Total),
      link_(SameFileSystem) {}

void TStorageMove::Report() {
  if (OnProgress) OnProgress(done_, total_);
}

void TStorageMove::TransferFile(const TStorageMoveEntry& Entry) {
  struct stat st {};
  if (::stat(Entry.Source.c_str(), &st) != 0) {
    // A write-ahead log goes away when the last connection closes, after its pages went into
    // the database, which is moved after it was closed.
    if (errno == ENOENT && Entry.Source.filename().string().ends_with(".db3-wal")) {
      std::error_code ec;
      fs::remove(Entry.Target, ec);
      return;
    }
    ThrowErrno(Entry.Source.string());
  }
  fs::path partial = Entry.Target;
  partial += kPartialSuffix;
  std::error_code ec;
  fs::remove(partial, ec);
  if (link_) {
    // The old folder keeps its name for the file until the switch; the link and the rename
    // that puts it in place (replacing what an earlier attempt left) touch only the new one.
    // A target that an earlier attempt linked already is that file: rename(2) between two
    // links of one file would do nothing and leave the temporary name.
    struct stat target {};
    const bool linked = ::stat(Entry.Target.c_str(), &target) == 0 && target.st_dev == st.st_dev &&
                        target.st_ino == st.st_ino;
    if (!linked) {
      if (::link(Entry.Source.c_str(), partial.c_str()) != 0) ThrowErrno(Entry.Target.string());
      if (::rename(partial.c_str(), Entry.Target.c_str()) != 0) ThrowErrno(Entry.Target.string());
    }
    done_ += Entry.Size;
    Report();
    return;
  }
  const int in = ::open(Entry.Source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) ThrowErrno(Entry.Source.string());
  try {
    AtomicFileWriter out(Entry.Target, st.st_mode & 07777);
    std::vector<char> buffer(kCopyPiece);
    for (;;) {
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        ThrowErrno(Entry.Source.string());
      }
      if (n == 0) break;
      out.Write(buffer.data(), static_cast<size_t>(n));
      done_ += n;
      Report();
    }
    // The mode is given again after the umask took its part when the file was made.
    ::fchmod(out.Fd(), st.st_mode & 07777);
    // The times exactly as they were: a chunk page file's modification time is part of the
    // stamp that ties it to its index.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.Fd(), times) != 0) ThrowErrno(Entry.Target.string());
    out.Commit();
  } catch (...) {
    ::close(in);
    throw;
  }
  ::close(in);
}

// A copied page file may carry another modification time than its original (a file system with
// coarser times keeps fewer digits): where the original's index recorded the original as it
// is, the copy's index records the copy as it is, so that the moved store stays verified.
void CarryPageFileStamps(const std::vector<TStorageMoveEntry>& Entries) {
  for (const TStorageMoveEntry& e : Entries) {
    if (e.Folder || e.Source.filename() != kChunkPageFileName) continue;
    const fs::path oldIndex = e.Source.parent_path() / "index.db3";
    const fs::path newIndex = e.Target.parent_path() / "index.db3";
    std::error_code ec;
    if (!fs::is_regular_file(oldIndex, ec) || !fs::is_regular_file(newIndex, ec)) continue;
    const std::vector<std::string> tables = SQLiteTableNames(oldIndex.string());
    if (std::find(tables.begin(), tables.end(), "pagefilestamp") == tables.end()) continue;
    std::optional<TPageFileStamp> recorded;
    {
      TKelvaraSQLDatabase older(oldIndex.string());
      older.Open();
      recorded = RecordedPageFileStamp(older);
    }
    // An unverified store stays so; a linked or exact copy agrees already.
    if (!recorded || PageFileStampOf(e.Source) != recorded || PageFileStampOf(e.Target) == recorded)
      continue;
    TKelvaraSQLDatabase newer(newIndex.string());
    newer.Open();
    newer.Pragma("synchronous = FULL");
    RecordPageFileStamp(newer, e.Target);
  }
}

void TStorageMove::Run() {
  Report();
  fs::create_directories(new_);
  // 1. The note, before anything else of this attempt lands in the new folder.
  WriteFileAtomically(new_ / kStorageMoveNoteName, old_.string() + "\n", 0600);
  SyncFolder(new_);
  RemovePartials(entries_);
  // 2. Fill the new folder; what an earlier attempt left is replaced.
  std::vector<fs::path> folders{new_};
  for (const TStorageMoveEntry& e : entries_) {
    if (e.Folder) {
      std::error_code ec;
      if (!fs::create_directory(e.Target, ec) && ec) throw std::system_error(ec, e.Target.string());
      fs::permissions(e.Target, fs::status(e.Source).permissions(), ec);
      folders.push_back(e.Target);
    } else {
      TransferFile(e);
    }
  }
  CarryPageFileStamps(entries_);
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) SyncFolder(*it);
  // 3. The switch: one committed write.
  fs::path folder = new_;
  folder /= "";
  config_.SetStorageFolder(folder.string());
  if (OnSwitched) OnSwitched();
  // 4. The new folder is the storage now; the old one's entries go, then the note. A kill
  // before the note is gone leaves it in the configured folder: FinishStorageMove ends the move.
  RemoveOldEntries(new_, entries_, false);
  done_ = total_;
  Report();
}

}  // namespace kelvara
