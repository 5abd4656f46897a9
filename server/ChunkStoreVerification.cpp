#include "server/ChunkStoreVerification.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <unordered_set>

#include "code/KelvaraErrors.h"
#include "server/ArchiveReferences.h"
#include "server/KelvaraChunkStorage.h"
#include "server/KelvaraSQL.h"
#include "server/SQLiteTable3.h"

namespace kelvara {

namespace fs = std::filesystem;

namespace {

std::string Plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Name, size and modification time of each archive file: what the check's result rests on.
using TArchiveListing = std::vector<std::tuple<std::string, int64_t, int64_t>>;

TArchiveListing ListArchives(const fs::path& userFolder) {
  TArchiveListing listing;
  for (const fs::path& file : ArchiveFilesOf(userFolder)) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) continue;
    listing.emplace_back(file.filename().string(), static_cast<int64_t>(st.st_size),
                         int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  }
  return listing;
}

int64_t DataVersion(TKelvaraSQLDatabase& index) {
  auto r = index.Query("pragma data_version");
  return r.Eof() ? -1 : r.FieldAsInteger(0);
}

// The file names of catalogue rows, for the log.
std::map<int64_t, std::string> CatalogueNames(const fs::path& storageFolder, const std::string& user) {
  std::map<int64_t, std::string> names;
  for (const auto& [name, row] : CatalogueArchives(storageFolder, user)) names[row.first] = name;
  return names;
}

// Headers of the page file read in long runs, for pages asked for in rising order.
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

  // The header of `page` (below the page count given), read with the pages around it.
  TChunkPageHeader Header(int64_t page) {
    if (page < first_ || page >= first_ + count_) Load(page);
    return TChunkPageHeader::Read(buffer_.data() + (page - first_) * kChunkPageSize);
  }

 private:
  static constexpr int64_t kRun = 256;  // pages per read (4 MB)

  void Load(int64_t page) {
    const int64_t count = std::min(kRun, pages_ - page);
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
    // Pages the file lost meanwhile read as zeros: the result is not applied then anyway.
    std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(got), buffer_.end(), 0);
    first_ = page;
    count_ = count;
  }

  int fd_ = -1;
  std::string name_;
  int64_t pages_;
  int64_t first_ = 0;
  int64_t count_ = 0;
  std::vector<uint8_t> buffer_;
};

}  // namespace

TChunkStoreVerification VerifyChunkStore(const fs::path& userFolder,
                                         const std::function<bool()>& keepGoing) {
  TChunkStoreVerification v;
  const fs::path folder = (userFolder / "").parent_path();
  const fs::path pageFile = folder / kChunkPageFileName;
  const fs::path indexFile = folder / "index.db3";
  const std::string account = "Account \"" + AccountOf(folder) + "\": ";
  std::error_code ec;
  if (!fs::is_regular_file(pageFile, ec) || !fs::is_regular_file(indexFile, ec)) return v;
  // A crash not yet settled is the next start's or upload's to settle first.
  if (fs::exists(folder / kPageMarkName, ec)) {
    v.Outcome = TChunkStoreVerification::Busy;
    return v;
  }
  // A damaged index (one without its tables) is never checked against: it would free every page.
  const std::vector<std::string> tables = SQLiteTableNames(indexFile.string());
  for (const char* table : {"chunks16k", "freeblocks16k", "fileparts", "fileitems"})
    if (std::find(tables.begin(), tables.end(), table) == tables.end()) return v;
  const bool keptTable =
      std::find(tables.begin(), tables.end(), "keptpages16k") != tables.end();
  const auto goOn = [&] { return !keepGoing || keepGoing(); };
  const auto stop = [&] {
    v.Outcome = TChunkStoreVerification::Stopped;
    return v;
  };

  TKelvaraSQLDatabase index(indexFile.string());
  index.Open();
  // The stamp recorded below is on disk before anyone acts on it.
  index.Pragma("synchronous = FULL");
  const int64_t dataVersion = DataVersion(index);
  const std::optional<TPageFileStamp> stamp = PageFileStampOf(pageFile);
  if (!stamp || CheckChunkStore(index, pageFile).Verified) return v;
  const TArchiveListing archivesAtStart = ListArchives(folder);
  const int64_t pages = stamp->Size / kChunkPageSize;
  v.PagesChecked = pages;

  // Each page's state: held by a chunk row whose chunk it holds, listed free, or neither; and
  // whether an archive file refers to it.
  enum : uint8_t { kUnlisted = 0, kChunk = 1, kFree = 2, kStateMask = 0x0f, kReferenced = 0x10 };
  std::vector<uint8_t> state(static_cast<size_t>(pages), kUnlisted);

  // 1. The chunk rows against the headers of their pages, in page order.
  std::vector<int64_t> badRows;
  {
    TPageHeaderReader headers(pageFile, pages);
    int64_t seen = 0;
    bool stopped = false;
    index.ExecPrepared(
        "select id, crc32, md5, page from chunks16K order by page", {}, [&](sqlite3_stmt* r) {
          if (stopped || (++seen % 4096 == 0 && !goOn())) {
            stopped = true;
            return;
          }
          const int64_t id = sqlite3_column_int64(r, 0);
          const int64_t page = sqlite3_column_int64(r, 3);
          bool holds = false;
          if (page >= 0 && page < pages && sqlite3_column_bytes(r, 2) == 16) {
            const TChunkPageHeader h = headers.Header(page);
            holds = h.CRC32 == static_cast<uint32_t>(sqlite3_column_int64(r, 1)) &&
                    std::memcmp(h.MD5.data(), sqlite3_column_blob(r, 2), 16) == 0;
          }
          if (holds)
            state[static_cast<size_t>(page)] = kChunk;
          else
            badRows.push_back(id);
        });
    if (stopped) return stop();
  }

  // 2. Free rows: beyond the end, or on a page a chunk row holds, they name no free page.
  std::vector<int64_t> dropFree;
  index.ExecPrepared("select page from freeblocks16K", {}, [&](sqlite3_stmt* r) {
    const int64_t page = sqlite3_column_int64(r, 0);
    if (page < 0 || page >= pages || state[static_cast<size_t>(page)] == kChunk)
      dropFree.push_back(page);
    else
      state[static_cast<size_t>(page)] = kFree;
  });

  // 3. What every archive file of the folder refers to, listed or not.
  for (const auto& [name, size, modified] : archivesAtStart) {
    if (!goOn()) return stop();
    try {
      ForEachArchiveReference(folder / name, [&](const TChunkReference& ref, int32_t) {
        if (ref.Page >= 0 && ref.Page < pages) state[static_cast<size_t>(ref.Page)] |= kReferenced;
      });
    } catch (const std::exception& e) {
      v.Lines.push_back(account + "the check of its chunk store stopped and freed nothing: " +
                        e.what() + ".");
      return stop();
    }
  }

  // 4. The file entries that lose a chunk.
  std::vector<std::pair<int64_t, int64_t>> parts;  // file row, chunk row
  std::set<int64_t> files;
  if (!badRows.empty()) {
    const std::unordered_set<int64_t> bad(badRows.begin(), badRows.end());
    index.ExecPrepared("select file_id, chunk_id from fileparts", {}, [&](sqlite3_stmt* r) {
      const int64_t chunk = sqlite3_column_int64(r, 1);
      if (!bad.count(chunk)) return;
      const int64_t file = sqlite3_column_int64(r, 0);
      parts.emplace_back(file, chunk);
      files.insert(file);
    });
  }
  std::map<int64_t, int64_t> filesOfArchive;  // archive row -> files that lose chunks
  for (const int64_t file : files)
    index.ExecPrepared("select archive_id from fileitems where id=?", {file},
                       [&](sqlite3_stmt* r) { ++filesOfArchive[sqlite3_column_int64(r, 0)]; });

  // 5. Every page no chunk row holds: kept when an archive file refers to it, else free.
  std::vector<int64_t> kept, freed, freeToKept;
  for (int64_t page = 0; page < pages; ++page) {
    const uint8_t s = state[static_cast<size_t>(page)];
    const bool referenced = (s & kReferenced) != 0;
    switch (s & kStateMask) {
      case kChunk:
        break;
      case kFree:
        if (referenced) freeToKept.push_back(page);
        break;
      default:
        (referenced ? kept : freed).push_back(page);
    }
  }
  if (!goOn()) return stop();

  // 6. Applied only to the store as it was read, under its writer lock.
  auto lock = TKelvaraChunkStoreLock::TryAcquire(pageFile);
  if (!lock) {
    v.Outcome = TChunkStoreVerification::Busy;
    return v;
  }
  if (PageFileStampOf(pageFile) != stamp || ListArchives(folder) != archivesAtStart ||
      DataVersion(index) != dataVersion || fs::exists(folder / kPageMarkName, ec)) {
    v.Outcome = TChunkStoreVerification::Changed;
    return v;
  }
  index.BeginTransaction();
  try {
    for (const auto& [file, chunk] : parts)
      index.ExecPrepared("delete from fileparts where file_id=? and chunk_id=?", {file, chunk});
    for (const int64_t file : files)
      index.ExecPrepared("update fileitems set status=1 where id=?", {file});
    for (const int64_t row : badRows)
      index.ExecPrepared("delete from chunks16K where id=?", {row});
    for (const auto* list : {&dropFree, &freeToKept})
      for (const int64_t page : *list)
        index.ExecPrepared("delete from freeblocks16K where page=?", {page});
    for (const int64_t page : freed)
      index.ExecPrepared("insert or ignore into freeblocks16K values (?)", {page});
    if (keptTable) index.ExecSQL(std::string("delete from ") + kKeptPagesTable);
    if (!kept.empty() || !freeToKept.empty()) {
      index.ExecSQL(std::string("create table if not exists ") + kKeptPagesTable +
                    " (page integer primary key)");
      for (const auto* list : {&kept, &freeToKept})
        for (const int64_t page : *list)
          index.ExecPrepared(std::string("insert into ") + kKeptPagesTable + " values (?)", {page});
    }
    RecordPageFileStamp(index, pageFile);
    index.Commit();
  } catch (...) {
    index.Rollback();
    throw;
  }
  fs::remove(folder / kUnverifiedNoteName, ec);

  v.Outcome = TChunkStoreVerification::Verified;
  v.RowsDropped = static_cast<int64_t>(badRows.size());
  v.PagesKept = static_cast<int64_t>(kept.size() + freeToKept.size());
  v.PagesFreed = static_cast<int64_t>(freed.size());
  if (!filesOfArchive.empty()) {
    const auto names = CatalogueNames(folder.parent_path(), AccountOf(folder));
    for (const auto& [archive, count] : filesOfArchive) {
      const auto it = names.find(archive);
      const std::string name =
          it != names.end() ? "\"" + it->second + "\"" : "row " + std::to_string(archive);
      v.Lines.push_back(account + "archive " + name + ": " +
                        Plural(count, "file whose chunks", "files whose chunks") + " " +
                        kChunkPageFileName + " no longer holds " +
                        (count == 1 ? "is" : "are") +
                        " unavailable; the next incremental backup sends " +
                        (count == 1 ? "it" : "them") + " again.");
    }
  }
  v.Lines.push_back(account + "its chunk store was checked against its pages and archive files: " +
                    Plural(pages, "page", "pages") + " checked, " +
                    Plural(v.RowsDropped, "row", "rows") + " dropped, " +
                    Plural(v.PagesKept, "page", "pages") + " kept, " +
                    Plural(v.PagesFreed, "page", "pages") + " freed; index.db3 and " +
                    kChunkPageFileName + " belong together again.");
  return v;
}

}  // namespace kelvara
