#include "server/ChunkStoreVerification.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "code/KelvaraErrors.h"
#include "server/ArchiveReferences.h"
#include "server/KelvaraChunkStorage.h"
#include "server/KelvaraSQL.h"
#include "server/SQLiteTable3.h"

namespace kelvara {

namespace fs = std::filesystem;

namespace {

// The archive files the check last judged, with what it said of each: what the kept pages rest
// on, and what is not said again.
constexpr const char* kCheckedArchivesTable = "checkedarchives";

// What the check knows of a page, one byte each.
enum : uint8_t {
  kChunk = 1,       // a chunk row holds it, and it holds that row's chunk
  kFree = 2,        // freeblocks16K lists it
  kReferenced = 4,  // an archive file refers to it
  kSeen = 8,        // found free again while catching up
};

int64_t Nanoseconds(const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

// An archive file's size and time, as the page file's are stamped.
using TFileStamp = TPageFileStamp;
using TArchiveListing = std::map<std::string, TFileStamp>;

// The folder's archive files with their sizes and times. A folder that cannot be listed raises.
TArchiveListing ListArchives(const fs::path& folder) {
  TArchiveListing listing;
  for (const fs::path& file : ArchiveFilesOf(folder))
    if (const std::optional<TFileStamp> stamp = PageFileStampOf(file))  // else gone since
      listing[file.filename().string()] = *stamp;
  return listing;
}

// The file a name stands for: a file put in its place is another one.
struct TFileIdentity {
  dev_t Device = 0;
  ino_t Inode = 0;
  bool operator==(const TFileIdentity&) const = default;
};
std::optional<TFileIdentity> IdentityOf(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return TFileIdentity{st.st_dev, st.st_ino};
}

// An archive file as the check judged it, and what it said of it ("is empty; ...").
struct TCheckedArchive {
  TFileStamp Stamp;
  std::string Problem;
};
using TCheckedArchives = std::map<std::string, TCheckedArchive>;

TCheckedArchives RecordedArchives(TKelvaraSQLDatabase& index) {
  TCheckedArchives archives;
  if (!index.TableExists(kCheckedArchivesTable)) return archives;
  index.ExecPrepared(std::string("select name, size, modified, problem from ") + kCheckedArchivesTable,
                     {}, [&](sqlite3_stmt* r) {
                       const auto* name = sqlite3_column_text(r, 0);
                       const auto* problem = sqlite3_column_text(r, 3);
                       if (!name) return;
                       archives[reinterpret_cast<const char*>(name)] = {
                           {sqlite3_column_int64(r, 1), sqlite3_column_int64(r, 2)},
                           problem ? reinterpret_cast<const char*>(problem) : ""};
                     });
  return archives;
}

void RecordArchives(TKelvaraSQLDatabase& index, const TCheckedArchives& archives) {
  index.ExecSQL(std::string("create table if not exists ") + kCheckedArchivesTable +
                " (name text primary key, size integer, modified integer, problem text)");
  index.ExecSQL(std::string("delete from ") + kCheckedArchivesTable);
  for (const auto& [name, archive] : archives)
    index.ExecPrepared(std::string("insert into ") + kCheckedArchivesTable + " values (?, ?, ?, ?)",
                       {name, archive.Stamp.Size, archive.Stamp.ModifiedNs,
                        archive.Problem.empty() ? SQLValue() : SQLValue(archive.Problem)});
}

// True when the files are the ones judged, with the sizes and times they had then.
bool SameFiles(const TArchiveListing& listing, const TCheckedArchives& archives) {
  if (listing.size() != archives.size()) return false;
  for (const auto& [name, stamp] : listing) {
    const auto it = archives.find(name);
    if (it == archives.end() || !(it->second.Stamp == stamp)) return false;
  }
  return true;
}

int64_t DataVersion(TKelvaraSQLDatabase& index) {
  auto r = index.Query("pragma data_version");
  return r.Eof() ? -1 : r.FieldAsInteger(0);
}

std::string Plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A text as the end of a log line: one full stop.
std::string Sentence(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text + ".";
}

// The store as it is: its page file, its index and its archive files, to tell whether a store
// that could not be read has changed since.
std::string SignatureOf(const fs::path& folder) {
  std::string signature;
  for (const char* name : {kChunkPageFileName, "index.db3", "index.db3-wal"}) {
    struct stat st {};
    if (::stat((folder / name).c_str(), &st) == 0)
      signature += std::string(name) + ":" + std::to_string(st.st_size) + ":" +
                   std::to_string(Nanoseconds(st.st_mtim)) + ":" + std::to_string(st.st_ino) + "\n";
  }
  try {
    for (const auto& [name, stamp] : ListArchives(folder))
      signature += name + ":" + std::to_string(stamp.Size) + ":" + std::to_string(stamp.ModifiedNs) + "\n";
  } catch (const std::exception& e) {
    signature += e.what();
  }
  return signature;
}

// Headers of the page file, read in long runs for pages asked for in rising order, or one by
// one; counts the pages read.
class TPageHeaderReader {
 public:
  TPageHeaderReader(const fs::path& pageFile, int64_t pages) : pages_(pages) {
    fd_ = ::open(pageFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
      throw EKelvaraException(kErrArchiveOpen, "Could not open chunk storage: " + pageFile.string());
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    name_ = pageFile.string();
  }
  ~TPageHeaderReader() { ::close(fd_); }
  TPageHeaderReader(const TPageHeaderReader&) = delete;
  TPageHeaderReader& operator=(const TPageHeaderReader&) = delete;

  // The header of `page` (below the page count given), read with the pages after it.
  TChunkPageHeader Header(int64_t page) {
    if (page < first_ || page >= first_ + count_) Load(page, std::min(kRun, pages_ - page));
    return TChunkPageHeader::Read(buffer_.data() + (page - first_) * kChunkPageSize);
  }
  // The header of `page` alone.
  TChunkPageHeader Single(int64_t page) {
    Load(page, 1);
    return TChunkPageHeader::Read(buffer_.data());
  }
  int64_t PagesRead() const { return read_; }

 private:
  static constexpr int64_t kRun = 256;  // pages per read (4 MB)

  void Load(int64_t page, int64_t count) {
    buffer_.resize(static_cast<size_t>(count * kChunkPageSize));
    size_t got = 0;
    while (got < buffer_.size()) {
      const ssize_t n = ::pread(fd_, buffer_.data() + got, buffer_.size() - got,
                                page * kChunkPageSize + static_cast<int64_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        throw EKelvaraException(kErrCorruptArchive,
                                "Could not read " + name_ + ": " + std::strerror(errno));
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    // A page the file does not hold reads as zeros, which no chunk's header is.
    std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(got), buffer_.end(), 0);
    first_ = page;
    count_ = count;
    read_ += count;
  }

  int fd_ = -1;
  std::string name_;
  int64_t pages_;
  int64_t first_ = 0;
  int64_t count_ = 0;
  int64_t read_ = 0;
  std::vector<uint8_t> buffer_;
};

bool Holds(const TChunkPageHeader& header, int64_t crc32, const void* md5, int md5Bytes) {
  return md5Bytes == 16 && header.CRC32 == static_cast<uint32_t>(crc32) &&
         std::memcmp(header.MD5.data(), md5, 16) == 0;
}

// Thrown out of a row callback to end a statement early.
struct TStop {};

}  // namespace

struct TChunkStoreCheckState {
  // A read not yet applied.
  bool Pending = false;
  int64_t FirstPages = 0;  // whole pages when the check began: none of them is written again
  int64_t Pages = 0;       // whole pages as last seen
  TPageFileStamp Stamp;    // the page file as last seen
  std::optional<TPageFileStamp> Recorded;  // the stamp the index held when the check began
  TFileIdentity PageFile, Index;
  // The highest chunk row seen, as it was: SQLite numbers a new row one above the highest, so
  // while that row stays, every newer row lies above it.
  int64_t TopRow = 0;
  int64_t TopPage = 0;
  int64_t TopCRC = 0;
  std::array<uint8_t, 16> TopMD5{};
  TArchiveListing Listing;    // the archive files as last seen
  TCheckedArchives Archives;  // the archive files read, as they were then
  // Listed but not read: could not be opened while the folder changed, or a stop came first.
  std::set<std::string> Unread;
  bool KeepAll = false;          // an archive that cannot be read may refer to any page
  std::vector<uint8_t> PageState;
  std::vector<std::pair<int64_t, int64_t>> BadRows;  // id and page of rows not held
  std::vector<std::array<int64_t, 3>> BadParts;      // file, page, chunk of their references
  TCheckedArchives Said;  // what the index recorded of the archive files when the check began
  // A store that could not be read, as it was then.
  std::string StopSignature;
};

TChunkStoreCheckMemory::TChunkStoreCheckMemory() = default;
TChunkStoreCheckMemory::~TChunkStoreCheckMemory() = default;
TChunkStoreCheckMemory::TChunkStoreCheckMemory(TChunkStoreCheckMemory&&) noexcept = default;
TChunkStoreCheckMemory& TChunkStoreCheckMemory::operator=(TChunkStoreCheckMemory&&) noexcept = default;

namespace {

class TStoreCheck {
 public:
  TStoreCheck(const fs::path& folder, TChunkStoreCheckState& state,
              const std::function<bool()>& keepGoing, std::chrono::milliseconds lockWait,
              TChunkStoreVerification& v)
      : folder_(folder),
        pageFile_(folder / kChunkPageFileName),
        indexFile_(folder / "index.db3"),
        account_("Account \"" + AccountOf(folder) + "\": "),
        st_(state),
        keepGoing_(keepGoing),
        lockWait_(lockWait),
        v_(v) {}

  void Run() {
    std::error_code ec;
    if (!fs::is_regular_file(pageFile_, ec) || !fs::is_regular_file(indexFile_, ec)) return Drop();
    // A damaged index (one without its tables) is never checked against: it would free every page.
    const std::vector<std::string> tables = SQLiteTableNames(indexFile_.string());
    for (const char* table : {"chunks16k", "freeblocks16k", "fileparts", "fileitems"})
      if (std::find(tables.begin(), tables.end(), table) == tables.end()) return Drop();
    OpenIndex();
    if (st_.Pending) catalogue_ = CatalogueArchives(folder_.parent_path(), AccountOf(folder_));
    if (!st_.Pending) {
      if (!Begin() || !ReadAll()) return;
    }
    // What changed during the long read is caught up without the lock; only what changes after
    // that is left for the lock.
    if (!CatchUp(false)) return;
    auto lock = WaitForLock();
    if (!lock) return;
    if (fs::exists(folder_ / kPageMarkName, ec)) return Busy();
    if (IdentityOf(pageFile_) != st_.PageFile || IdentityOf(indexFile_) != st_.Index)
      return Changed();
    index_->BeginTransaction();
    try {
      if (RecordedPageFileStamp(*index_) != st_.Recorded) {
        index_->Rollback();
        return Changed();
      }
      if (!CatchUp(true)) {
        index_->Rollback();
        return;
      }
      Apply();
      index_->Commit();
    } catch (...) {
      if (index_->IsOpen()) index_->Rollback();
      throw;
    }
    std::error_code removed;
    fs::remove(folder_ / kUnverifiedNoteName, removed);
    Report();
    st_ = TChunkStoreCheckState{};
  }

 private:
  bool GoOn() const { return !keepGoing_ || keepGoing_(); }

  void OpenIndex() {
    index_ = std::make_unique<TKelvaraSQLDatabase>(indexFile_.string());
    index_->Open();
    // The stamp recorded below is on disk before anyone acts on it.
    index_->Pragma("synchronous = FULL");
    // The rows are sorted by page through temporary files: in memory the sort grew with the
    // store (about 70 bytes a row).
    index_->Pragma("temp_store = FILE");
  }

  // Nothing to check, or nothing left of what was read.
  void Drop() { st_.Pending = false; }
  void Busy() { v_.Outcome = TChunkStoreVerification::Busy; }
  void Changed() {
    v_.Outcome = TChunkStoreVerification::Changed;
    st_ = TChunkStoreCheckState{};
  }
  bool Stopped() {
    v_.Outcome = TChunkStoreVerification::Stopped;
    return false;
  }

  // The store's writer lock, waited for while uploads, deletions or a trimming hold it; none
  // (and Busy or Stopped said) when it stays taken.
  std::unique_ptr<TKelvaraChunkStoreLock> WaitForLock() {
    const auto deadline = std::chrono::steady_clock::now() + lockWait_;
    for (;;) {
      if (auto lock = TKelvaraChunkStoreLock::TryAcquire(pageFile_)) return lock;
      if (!GoOn()) {
        Stopped();
        return nullptr;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        Busy();
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The start, under the lock with no upload open: the page file, the archive files and a read
  // transaction of the index, all as they are at one moment. A verified store goes to Release.
  bool Begin() {
    // A verified store stays so until something outside the server changes it: only the check
    // of an unverified one waits for the lock.
    if (const std::optional<TPageFileStamp> stamp = PageFileStampOf(pageFile_);
        stamp && CheckChunkStore(*index_, pageFile_).Verified) {
      Release(*stamp);
      return false;
    }
    auto lock = WaitForLock();
    if (!lock) return false;
    std::error_code ec;
    // A crash not yet settled is the next start's or upload's to settle first.
    if (fs::exists(folder_ / kPageMarkName, ec)) {
      Busy();
      return false;
    }
    const std::optional<TPageFileStamp> stamp = PageFileStampOf(pageFile_);
    if (!stamp) return false;
    // Verified since the look above only by a check that recorded the stamp: the stamp tells,
    // without counting the index's rows again while uploads wait for the lock.
    if (const std::optional<TPageFileStamp> recorded = RecordedPageFileStamp(*index_);
        recorded && *recorded == *stamp) {
      lock.reset();
      Release(*stamp);
      return false;
    }
    st_ = TChunkStoreCheckState{};
    st_.Listing = ListArchives(folder_);
    catalogue_ = CatalogueArchives(folder_.parent_path(), AccountOf(folder_));
    index_->ExecSQL("begin");
    ReadTopRow();
    sameConnection_ = true;
    dataVersion_ = DataVersion(*index_);
    st_.Recorded = RecordedPageFileStamp(*index_);
    st_.Said = RecordedArchives(*index_);
    st_.PageFile = IdentityOf(pageFile_).value_or(TFileIdentity{});
    st_.Index = IdentityOf(indexFile_).value_or(TFileIdentity{});
    st_.Stamp = *stamp;
    st_.FirstPages = st_.Pages = stamp->Size / kChunkPageSize;
    st_.PageState.assign(static_cast<size_t>(st_.Pages), 0);
    return true;
  }

  void ReadTopRow() {
    st_.TopRow = 0;
    index_->ExecPrepared("select id, page, crc32, md5 from chunks16K order by id desc limit 1", {},
                         [&](sqlite3_stmt* r) {
                           st_.TopRow = sqlite3_column_int64(r, 0);
                           st_.TopPage = sqlite3_column_int64(r, 1);
                           st_.TopCRC = sqlite3_column_int64(r, 2);
                           st_.TopMD5.fill(0);
                           if (sqlite3_column_bytes(r, 3) == 16)
                             std::memcpy(st_.TopMD5.data(), sqlite3_column_blob(r, 3), 16);
                         });
  }

  bool TopRowKept() {
    if (st_.TopRow == 0) return true;
    bool kept = false;
    index_->ExecPrepared("select page, crc32, md5 from chunks16K where id=?", {st_.TopRow},
                         [&](sqlite3_stmt* r) {
                           kept = sqlite3_column_int64(r, 0) == st_.TopPage &&
                                  sqlite3_column_int64(r, 1) == st_.TopCRC &&
                                  sqlite3_column_bytes(r, 2) == 16 &&
                                  std::memcmp(sqlite3_column_blob(r, 2), st_.TopMD5.data(), 16) == 0;
                         });
    return kept;
  }

  // Reads one archive file's references into the pages' state. A file that cannot be opened
  // while the folder changed meanwhile is no damaged archive: the folder changed, and the file,
  // when it is still there, is read again later.
  void ReadArchive(const std::string& name, const TFileStamp& stamp, bool first) {
    const TArchiveReferenceRead read =
        ReadArchiveReferences(folder_ / name, [&](const TChunkReference& ref) {
          if (ref.Page >= 0 && ref.Page < static_cast<int64_t>(st_.PageState.size()))
            st_.PageState[static_cast<size_t>(ref.Page)] |= kReferenced;
        });
    if (!read.Opened) {
      const TArchiveListing now = ListArchives(folder_);
      if (read.Kind == TArchiveReferenceRead::Gone || now != st_.Listing) {
        if (now.count(name)) st_.Unread.insert(name);
        moved_ = true;
        return;
      }
    }
    st_.Unread.erase(name);
    std::string problem;
    // A file under a catalogued name that holds another archive (names are reused by day and
    // counter) is no archive of that row: its references count as any file's do.
    std::string stranger;
    if (const auto row = catalogue_.find(name);
        row != catalogue_.end() && row->second.Identity && read.Identity)
      if (const std::string mismatch = ArchiveIdentityMismatch(*read.Identity, *row->second.Identity);
          !mismatch.empty())
        stranger = "is not the archive its catalogue row names (" + mismatch + ")";
    switch (read.Kind) {
      case TArchiveReferenceRead::NoReferences:
        if (!read.Problem.empty()) problem = read.Problem + "; it holds no chunk references";
        break;
      case TArchiveReferenceRead::Deduplicated:
        if (!read.Problem.empty())
          problem = read.Problem + "; its chunk references were read from its file records";
        break;
      default:
        problem = read.Problem + "; it may refer to any page of " + kChunkPageFileName +
                  ", so every page that no chunk row holds is kept while it is there";
        st_.KeepAll = true;
    }
    if (!stranger.empty()) problem = problem.empty() ? stranger : problem + "; it " + stranger;
    // A file that changed since it was first read keeps its first entry: the kept pages rest on
    // both, and the release reads them all again once the files differ from the entries.
    if (first || !st_.Archives.count(name)) st_.Archives[name] = {stamp, problem};
  }

  // Without the lock, on the read transaction Begin opened: the archive files, then every chunk
  // row against the header of its page in page order, the free rows, and the references of the
  // rows whose pages do not hold their chunks.
  bool ReadAll() {
    try {
      // The archive files first: one that cannot be read is known before the page file is read.
      for (const auto& [name, stamp] : TArchiveListing(st_.Listing)) {
        if (!GoOn()) throw TStop{};
        ReadArchive(name, stamp, true);
      }
      TPageHeaderReader headers(pageFile_, st_.Pages);
      int64_t seen = 0;
      const auto judge = [&](sqlite3_stmt* r) {
        if (++seen % 4096 == 0 && !GoOn()) throw TStop{};
        const int64_t id = sqlite3_column_int64(r, 0);
        const int64_t page = sqlite3_column_int64(r, 3);
        if (page >= 0 && page < st_.Pages &&
            Holds(headers.Header(page), sqlite3_column_int64(r, 1), sqlite3_column_blob(r, 2),
                  sqlite3_column_bytes(r, 2)))
          st_.PageState[static_cast<size_t>(page)] |= kChunk;
        else
          st_.BadRows.emplace_back(id, page);
      };
      try {
        index_->ExecPrepared("select id, crc32, md5, page from chunks16K order by page", {}, judge);
      } catch (...) {
        v_.PagesRead += headers.PagesRead();
        throw;
      }
      v_.PagesRead += headers.PagesRead();
      index_->ExecPrepared("select page from freeblocks16K", {}, [&](sqlite3_stmt* r) {
        const int64_t page = sqlite3_column_int64(r, 0);
        if (page >= 0 && page < st_.Pages) st_.PageState[static_cast<size_t>(page)] |= kFree;
      });
      if (!st_.BadRows.empty()) {
        std::unordered_set<int64_t> bad;
        for (const auto& [id, page] : st_.BadRows) bad.insert(id);
        index_->ExecPrepared("select file_id, page, chunk_id from fileparts", {},
                             [&](sqlite3_stmt* r) {
                               const int64_t chunk = sqlite3_column_int64(r, 2);
                               if (bad.count(chunk))
                                 st_.BadParts.push_back({sqlite3_column_int64(r, 0),
                                                         sqlite3_column_int64(r, 1), chunk});
                             });
      }
      index_->ExecSQL("commit");
    } catch (const TStop&) {
      index_->ExecSQL("rollback");
      st_ = TChunkStoreCheckState{};
      return Stopped();
    }
    st_.Pending = true;
    return true;
  }

  // Judges what changed since the store was last seen: pages appended and the rows on them,
  // rows released (their pages listed free), archive files added or changed. Nothing below the
  // first page count was written meanwhile, which each step checks where it can: a store
  // written there is Changed and read anew. Under the lock it runs inside the transaction that
  // applies; without it, on a read transaction of its own.
  bool CatchUp(bool locked, int round = 0) {
    const std::optional<TPageFileStamp> stamp = PageFileStampOf(pageFile_);
    if (!stamp || stamp->Size / kChunkPageSize < st_.FirstPages) {
      Changed();
      return false;
    }
    const TArchiveListing listing = ListArchives(folder_);
    const bool indexMoved = !sameConnection_ || DataVersion(*index_) != dataVersion_;
    if (!indexMoved && *stamp == st_.Stamp && listing == st_.Listing && !moved_ &&
        st_.Unread.empty())
      return true;
    v_.CaughtUp = true;
    if (!locked) index_->ExecSQL("begin");
    try {
      if (!CatchUpIndex(*stamp)) {
        if (!locked) index_->ExecSQL("rollback");
        Changed();
        return false;
      }
      sameConnection_ = true;
      dataVersion_ = DataVersion(*index_);
      if (!locked) index_->ExecSQL("commit");
    } catch (...) {
      if (!locked) index_->ExecSQL("rollback");
      throw;
    }
    // Archive files new or changed since they were read; those that went keep what they
    // referred to until the release reads the folder again.
    moved_ = false;
    const TArchiveListing seen = std::move(st_.Listing);
    st_.Listing = listing;
    std::vector<std::string> changed;
    for (const auto& [name, fileStamp] : listing) {
      const auto it = seen.find(name);
      if (it == seen.end() || !(it->second == fileStamp) || !st_.Archives.count(name) ||
          st_.Unread.count(name))
        changed.push_back(name);
    }
    for (size_t i = 0; i < changed.size(); ++i) {
      if (!GoOn()) {
        // The listing counts them as seen already: they are read at the next call.
        st_.Unread.insert(changed.begin() + static_cast<std::ptrdiff_t>(i), changed.end());
        return Stopped();
      }
      ReadArchive(changed[i], listing.at(changed[i]), false);
    }
    if (locked && (moved_ || listing != ListArchives(folder_))) {
      // The folder changed while its files were read under the lock (not by the server, which
      // holds the lock to write it): once more from its new listing, then the next call.
      if (round < 3) return CatchUp(true, round + 1);
      Busy();
      return false;
    }
    return true;
  }

  // The index's part of CatchUp, on one view of it. False when the store was written where the
  // check relies on it not being.
  bool CatchUpIndex(const TPageFileStamp& stamp) {
    const int64_t pages = stamp.Size / kChunkPageSize;
    // Pages a rolled-back upload appended and cut again are gone; new ones are judged below.
    st_.PageState.resize(static_cast<size_t>(pages), 0);
    st_.Pages = pages;
    st_.Stamp = stamp;
    TPageHeaderReader headers(pageFile_, pages);
    bool sound = true;
    // Rows added since: each on a page after the first count, holding its chunk (an upload
    // commits its rows only once their pages are on disk).
    std::unordered_map<int64_t, int64_t> old;  // rows beyond the first count, judged already
    const bool above = TopRowKept();
    if (!above)
      for (const auto& [id, page] : st_.BadRows) old.emplace(id, page);
    const auto judge = [&](sqlite3_stmt* r) {
      const int64_t id = sqlite3_column_int64(r, 0);
      const int64_t page = sqlite3_column_int64(r, 3);
      if (const auto it = old.find(id); it != old.end() && it->second == page) return;
      if (page < st_.FirstPages || page >= pages ||
          !Holds(headers.Header(page), sqlite3_column_int64(r, 1), sqlite3_column_blob(r, 2),
                 sqlite3_column_bytes(r, 2))) {
        sound = false;
        throw TStop{};
      }
      st_.PageState[static_cast<size_t>(page)] |= kChunk;
    };
    try {
      if (above)
        index_->ExecPrepared("select id, crc32, md5, page from chunks16K where id > ?",
                             {st_.TopRow}, judge);
      else
        index_->ExecPrepared("select id, crc32, md5, page from chunks16K where page >= ?",
                             {st_.FirstPages}, judge);
    } catch (const TStop&) {
    }
    v_.PagesRead += headers.PagesRead();
    if (!sound) return false;
    ReadTopRow();
    // Rows released since: their pages are listed free now (free rows are only ever added while
    // the store is unverified). A page that held a released row's chunk is free unless another
    // row with that chunk is on it.
    TPageHeaderReader single(pageFile_, pages);
    index_->ExecPrepared("select page from freeblocks16K", {}, [&](sqlite3_stmt* r) {
      const int64_t page = sqlite3_column_int64(r, 0);
      if (page < 0 || page >= pages) return;
      uint8_t& s = st_.PageState[static_cast<size_t>(page)];
      if ((s & (kFree | kChunk)) == kChunk) {
        const TChunkPageHeader h = single.Single(page);
        bool held = false;
        index_->ExecPrepared(
            "select 1 from chunks16K where crc32=? and md5=? and page=? limit 1",
            {static_cast<int64_t>(h.CRC32),
             SQLBlob{std::string(reinterpret_cast<const char*>(h.MD5.data()), h.MD5.size())}, page},
            [&](sqlite3_stmt*) { held = true; });
        if (!held) s &= static_cast<uint8_t>(~kChunk);
      }
      s |= kSeen;
    });
    v_.PagesRead += single.PagesRead();
    for (uint8_t& s : st_.PageState) {
      if ((s & kFree) && !(s & kSeen)) return false;  // a free row went
      s = static_cast<uint8_t>((s & ~(kFree | kSeen)) | ((s & kSeen) ? kFree : 0));
    }
    return true;
  }

  // Applies what was judged, inside the index transaction that records the stamp.
  void Apply() {
    TKelvaraSQLDatabase& index = *index_;
    const int64_t pages = st_.Pages;
    // The references of rows whose pages do not hold their chunks (as far as they are still
    // there), and the files that had one.
    for (const auto& [file, page, chunk] : st_.BadParts) {
      index.ExecPrepared("delete from fileparts where file_id=? and chunk_id=? and page=?",
                         {file, chunk, page});
      if (index.Changes() > 0) files_.insert(file);
    }
    for (const int64_t file : files_) {
      index.ExecPrepared("update fileitems set status=1 where id=?", {file});
      index.ExecPrepared("select archive_id from fileitems where id=?", {file},
                         [&](sqlite3_stmt* r) { ++filesOfArchive_[sqlite3_column_int64(r, 0)]; });
    }
    for (const auto& [id, page] : st_.BadRows) {
      index.ExecPrepared("delete from chunks16K where id=? and page=?", {id, page});
      v_.RowsDropped += index.Changes();
    }
    // Free rows beyond the file's end name no free page.
    index.ExecSQL("delete from freeblocks16K where page < 0 or page >= ?", {pages});
    const bool keptTable = index.TableExists(kKeptPagesTable);
    if (keptTable) index.ExecSQL(std::string("delete from ") + kKeptPagesTable);
    bool keptMade = keptTable;
    for (int64_t page = 0; page < pages; ++page) {
      const uint8_t s = st_.PageState[static_cast<size_t>(page)];
      if (s & kChunk) {
        if (s & kFree) index.ExecPrepared("delete from freeblocks16K where page=?", {page});
      } else if ((s & kReferenced) || st_.KeepAll) {
        if (s & kFree) index.ExecPrepared("delete from freeblocks16K where page=?", {page});
        if (!keptMade) {
          index.ExecSQL(std::string("create table if not exists ") + kKeptPagesTable +
                        " (page integer primary key)");
          keptMade = true;
        }
        index.ExecPrepared(std::string("insert into ") + kKeptPagesTable + " values (?)", {page});
        ++v_.PagesKept;
      } else if (!(s & kFree)) {
        index.ExecPrepared("insert into freeblocks16K values (?)", {page});
        ++v_.PagesFreed;
      }
    }
    RecordArchives(index, st_.Archives);
    RecordPageFileStamp(index, pageFile_);
    v_.PagesChecked = pages;
  }

  // The lines for the monthly log of an applied check.
  void Report() {
    v_.Outcome = TChunkStoreVerification::Verified;
    SayProblems(st_.Archives, st_.Said);
    if (!filesOfArchive_.empty()) {
      std::map<int64_t, std::string> names;
      for (const auto& [name, row] : catalogue_) names[row.Row] = name;
      for (const auto& [archive, count] : filesOfArchive_) {
        const auto it = names.find(archive);
        const std::string name =
            it != names.end() ? "\"" + it->second + "\"" : "row " + std::to_string(archive);
        v_.Lines.push_back(account_ + "archive " + name + ": " +
                           Plural(count, "file whose chunks", "files whose chunks") + " " +
                           kChunkPageFileName + " no longer holds " + (count == 1 ? "is" : "are") +
                           " unavailable; the next incremental backup sends " +
                           (count == 1 ? "it" : "them") + " again.");
      }
    }
    v_.Lines.push_back(account_ + "its chunk store was checked against its pages and archive files: " +
                       Plural(v_.PagesChecked, "page", "pages") + " checked, " +
                       Plural(v_.RowsDropped, "row", "rows") + " dropped, " +
                       Plural(v_.PagesKept, "page", "pages") + " kept, " +
                       Plural(v_.PagesFreed, "page", "pages") + " freed; index.db3 and " +
                       kChunkPageFileName + " belong together again.");
  }

  // One line for each archive file that is not a whole archive, unless the check said it of
  // the file as it is already.
  void SayProblems(const TCheckedArchives& archives, const TCheckedArchives& said) {
    for (const auto& [name, archive] : archives) {
      if (archive.Problem.empty()) continue;
      const auto it = said.find(name);
      if (it != said.end() && it->second.Stamp == archive.Stamp &&
          it->second.Problem == archive.Problem)
        continue;
      v_.Lines.push_back(account_ + "the archive file \"" + name + "\" " + Sentence(archive.Problem));
    }
  }

  // A verified store: the pages it keeps for archive files are judged again by those files once
  // they differ from the files they were kept for. Only the reference lists are read.
  void Release(const TPageFileStamp& stamp) {
    v_.Outcome = TChunkStoreVerification::NotNeeded;
    if (!index_->TableExists(kKeptPagesTable)) return;
    bool kept = false;
    index_->ExecPrepared(std::string("select 1 from ") + kKeptPagesTable + " limit 1", {},
                         [&](sqlite3_stmt*) { kept = true; });
    if (!kept) return;
    st_ = TChunkStoreCheckState{};
    st_.Said = RecordedArchives(*index_);
    st_.Listing = ListArchives(folder_);
    if (SameFiles(st_.Listing, st_.Said)) return;
    catalogue_ = CatalogueArchives(folder_.parent_path(), AccountOf(folder_));
    st_.Pages = stamp.Size / kChunkPageSize;
    st_.PageState.assign(static_cast<size_t>(st_.Pages), 0);
    for (const auto& [name, fileStamp] : TArchiveListing(st_.Listing)) {
      if (!GoOn()) {
        Stopped();
        st_ = TChunkStoreCheckState{};
        return;
      }
      ReadArchive(name, fileStamp, true);
    }
    auto lock = WaitForLock();
    if (!lock) {
      st_ = TChunkStoreCheckState{};
      return;
    }
    index_->BeginTransaction();
    try {
      // Turned unverified meanwhile: the next call checks it whole.
      if (!CheckChunkStore(*index_, pageFile_).Verified) {
        index_->Rollback();
        st_ = TChunkStoreCheckState{};
        return;
      }
      // Files added or changed while the others were read.
      for (int round = 0; round < 3; ++round) {
        const TArchiveListing listing = ListArchives(folder_);
        bool again = false;
        for (const auto& [name, fileStamp] : listing) {
          const auto it = st_.Archives.find(name);
          if (it == st_.Archives.end() || !(it->second.Stamp == fileStamp) ||
              st_.Unread.count(name)) {
            ReadArchive(name, fileStamp, false);
            again = true;
          }
        }
        st_.Listing = listing;
        if (!again && !moved_) break;
        moved_ = false;
      }
      // Files that went since they were read stay recorded: what they referred to stays kept
      // this time, and the folder no longer matches the record, so the next call reads it again.
      std::vector<int64_t> freed, gone;
      index_->ExecPrepared(std::string("select page from ") + kKeptPagesTable, {},
                           [&](sqlite3_stmt* r) {
                             const int64_t page = sqlite3_column_int64(r, 0);
                             if (page < 0 || page >= st_.Pages)
                               gone.push_back(page);
                             else if (!(st_.PageState[static_cast<size_t>(page)] & kReferenced) &&
                                      !st_.KeepAll)
                               freed.push_back(page);
                           });
      for (const int64_t page : gone)
        index_->ExecPrepared(std::string("delete from ") + kKeptPagesTable + " where page=?", {page});
      for (const int64_t page : freed) {
        index_->ExecPrepared(std::string("delete from ") + kKeptPagesTable + " where page=?", {page});
        index_->ExecPrepared("insert or ignore into freeblocks16K values (?)", {page});
      }
      RecordArchives(*index_, st_.Archives);
      index_->Commit();
      v_.PagesFreed = static_cast<int64_t>(freed.size());
    } catch (...) {
      if (index_->IsOpen()) index_->Rollback();
      st_ = TChunkStoreCheckState{};
      throw;
    }
    v_.Outcome = TChunkStoreVerification::Released;
    SayProblems(st_.Archives, st_.Said);
    if (v_.PagesFreed > 0)
      v_.Lines.push_back(account_ + Plural(v_.PagesFreed, "page", "pages") + " of " +
                         kChunkPageFileName + " that were kept for its archive files " +
                         (v_.PagesFreed == 1 ? "was" : "were") +
                         " freed: no archive file refers to them any more.");
    st_ = TChunkStoreCheckState{};
  }

  const fs::path folder_, pageFile_, indexFile_;
  const std::string account_;
  TChunkStoreCheckState& st_;
  const std::function<bool()>& keepGoing_;
  const std::chrono::milliseconds lockWait_;
  TChunkStoreVerification& v_;
  std::unique_ptr<TKelvaraSQLDatabase> index_;
  bool sameConnection_ = false;  // the connection took the view dataVersion_ belongs to
  int64_t dataVersion_ = -1;
  bool moved_ = false;  // a file could not be opened while the folder changed
  std::map<std::string, TCatalogueArchive> catalogue_;  // the account's archives by file name
  std::set<int64_t> files_;
  std::map<int64_t, int64_t> filesOfArchive_;  // archive row -> files that lose chunks
};

}  // namespace

TChunkStoreVerification VerifyChunkStore(const fs::path& userFolder, TChunkStoreCheckMemory& memory,
                                         const std::function<bool()>& keepGoing,
                                         std::chrono::milliseconds lockWait) {
  if (!memory.State) memory.State = std::make_unique<TChunkStoreCheckState>();
  TChunkStoreCheckState& state = *memory.State;
  const fs::path folder = (userFolder / "").parent_path();
  TChunkStoreVerification v;
  // A store that could not be read is not read again while it stays as it was.
  if (!state.StopSignature.empty()) {
    if (SignatureOf(folder) == state.StopSignature) {
      v.Outcome = TChunkStoreVerification::Stopped;
      return v;
    }
    state.StopSignature.clear();
  }
  try {
    TStoreCheck(folder, state, keepGoing, lockWait, v).Run();
  } catch (const std::exception& e) {
    state = TChunkStoreCheckState{};
    v = TChunkStoreVerification{};
    v.Outcome = TChunkStoreVerification::Stopped;
    v.Lines = {"Account \"" + AccountOf(folder) + "\": its chunk store could not be checked: " +
               Sentence(e.what())};
    state.StopSignature = SignatureOf(folder);
  }
  return v;
}

TChunkStoreVerification VerifyChunkStore(const fs::path& userFolder,
                                         const std::function<bool()>& keepGoing) {
  TChunkStoreCheckMemory memory;
  return VerifyChunkStore(userFolder, memory, keepGoing);
}

}  // namespace kelvara
