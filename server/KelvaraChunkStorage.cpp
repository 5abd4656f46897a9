#include "server/KelvaraChunkStorage.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include "code/ByteOrder.h"
#include "code/FileUtils.h"
#include "code/KelvaraErrors.h"
#include "code/KelvaraStorage.h"
#include "code/crc32.h"
#include "code/lzrw1kh.h"
#include "code/Tools.h"
#include "server/ArchiveReferences.h"
#include "server/KelvaraDatabase.h"

namespace kelvara {

void TChunkPageHeader::Write(uint8_t* out) const {
  ByteWriter w(kSize);
  w.U32(Reserved);
  w.U32(CRC32);
  w.Bytes(MD5.data(), MD5.size());
  std::memcpy(out, w.Data().data(), kSize);
}

TChunkPageHeader TChunkPageHeader::Read(const uint8_t* in) {
  ByteReader r(in, kSize);
  TChunkPageHeader h;
  h.Reserved = r.U32();
  h.CRC32 = r.U32();
  h.MD5 = r.Array<16>();
  return h;
}

void TChunkReference::Write(uint8_t* out) const {
  ByteWriter w(kSize);
  w.I64(ChunkID);
  w.I64(Page);
  std::memcpy(out, w.Data().data(), kSize);
}

TChunkReference TChunkReference::Read(const uint8_t* in) {
  ByteReader r(in, kSize);
  TChunkReference ref;
  ref.ChunkID = r.I64();
  ref.Page = r.I64();
  return ref;
}

uint32_t ChunkCRC32(const uint8_t* data) { return CalcCRC32(0xFFFFFFFF, data, kChunkSize); }

bool ChunkMatchesDigests(const uint8_t* data, uint32_t crc32, const TMD5Digest& md5) {
  if (ChunkCRC32(data) != crc32) return false;
  TMD5 digest;
  digest.Add(data, kChunkSize);
  return SameMD5Digest(digest.GetDigest(), md5);
}

// ---- page file ------------------------------------------------------------------------------

TKelvaraChunkStorage::TKelvaraChunkStorage(const std::filesystem::path& fileName,
                                           uint32_t blockSize)
    : fileName_(fileName), blockSize_(blockSize) {}

TKelvaraChunkStorage::~TKelvaraChunkStorage() {
  try {
    Close();
  } catch (...) {
    // Closing a file that was only read or already flushed; nothing is lost here.
  }
}

void TKelvaraChunkStorage::Open() {
  KELVARA_ASSERT(!IsOpen());
  try {
    auto stream = std::make_unique<THugeFileStream>(fileName_);
    if (readOnly_) stream->SetReadOnly(true);
    stream->Open(!readOnly_);
    openedSize_ = stream->GetSize();
    stream_ = std::move(stream);
  } catch (const std::exception&) {
    throw EKelvaraException(kErrArchiveOpen,
                            "Could not open chunk storage: " + fileName_.string());
  }
  page_ = 0;
  atEnd_ = false;
}

bool TKelvaraChunkStorage::IsOpen() const { return stream_ && stream_->IsOpen(); }

void TKelvaraChunkStorage::Close() {
  if (!stream_) return;
  auto stream = std::move(stream_);
  atEnd_ = false;
  if (stream->IsOpen()) stream->Close();
}

THugeFileStream& TKelvaraChunkStorage::Stream() {
  KELVARA_ASSERT(IsOpen());
  return *stream_;
}

int64_t TKelvaraChunkStorage::FileSize() { return Stream().GetSize(); }

void TKelvaraChunkStorage::SeekPage(int64_t page) {
  atEnd_ = false;
  if (page < 0 || page > FileSize() / kChunkPageSize)
    throw EKelvaraException(kErrGeneral, "EOF exceeded");
  Stream().Seek(TSeekOrigin::soBeginning, page * kChunkPageSize);
  page_ = page;
}

void TKelvaraChunkStorage::SeekEnd() {
  if (atEnd_) return;
  // The append position is the end of the last whole page: a torn page left by a crash is
  // overwritten instead of shifting every later page off its boundary.
  page_ = FileSize() / kChunkPageSize;
  Stream().Seek(TSeekOrigin::soBeginning, page_ * kChunkPageSize);
  atEnd_ = true;
}

void TKelvaraChunkStorage::SeekLastPage() {
  atEnd_ = false;
  const int64_t pages = FileSize() / kChunkPageSize;
  page_ = pages > 0 ? pages - 1 : 0;
  Stream().Seek(TSeekOrigin::soBeginning, page_ * kChunkPageSize);
}

int64_t TKelvaraChunkStorage::WritePage(const uint8_t* data, uint32_t length, uint32_t crc32,
                                        const TMD5Digest& md5) {
  KELVARA_ASSERT(length == kChunkSize && blockSize_ == kChunkSize);
  KELVARA_ASSERT(!readOnly_);
  TChunkPageHeader header;
  header.CRC32 = crc32;
  header.MD5 = md5;
  if (pageBuffer_.empty()) pageBuffer_.resize(kChunkPageSize);
  header.Write(pageBuffer_.data());
  std::memcpy(pageBuffer_.data() + kChunkPageHeaderSize, data, kChunkSize);
  const int64_t written = page_;
  Stream().Write(pageBuffer_.data(), pageBuffer_.size());
  ++page_;
  return written;
}

void TKelvaraChunkStorage::WritePageAt(int64_t page, const uint8_t* data, uint32_t crc32,
                                       const TMD5Digest& md5) {
  KELVARA_ASSERT(blockSize_ == kChunkSize && !readOnly_ && page >= 0);
  TChunkPageHeader header;
  header.CRC32 = crc32;
  header.MD5 = md5;
  uint8_t head[kChunkPageHeaderSize];
  header.Write(head);
  iovec parts[2] = {{head, sizeof head}, {const_cast<uint8_t*>(data), kChunkSize}};
  const int fd = Stream().Handle();
  off_t at = static_cast<off_t>(page * kChunkPageSize);
  size_t left = static_cast<size_t>(kChunkPageSize);
  int first = 0;
  while (left > 0) {
    const ssize_t n = ::pwritev(fd, parts + first, 2 - first, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw EKelvaraException(kErrWrite, "Could not write chunk page " + std::to_string(page) +
                                             " of " + fileName_.string() + ": " +
                                             std::strerror(n < 0 ? errno : EIO));
    // A short write goes on where it stopped.
    size_t done = static_cast<size_t>(n);
    left -= done;
    at += n;
    while (first < 2 && done >= parts[first].iov_len) done -= parts[first++].iov_len;
    if (first < 2) {
      parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + done;
      parts[first].iov_len -= done;
    }
  }
}

void TKelvaraChunkStorage::StartWriteback() {
  // Only a hint: whatever fails here, Flush still writes and waits.
  ::sync_file_range(Stream().Handle(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

TChunkPageHeader TKelvaraChunkStorage::ReadPageHeader() {
  const size_t got = Stream().Read(header_.data(), header_.size());
  KELVARA_ASSERT(got == header_.size());
  return TChunkPageHeader::Read(header_.data());
}

size_t TKelvaraChunkStorage::ReadData(uint8_t* buffer, size_t n) {
  atEnd_ = false;
  return Stream().Read(buffer, n);
}

void TKelvaraChunkStorage::RaiseIncompletePage(int64_t page) const {
  throw EKelvaraException(kErrCorruptArchive, "Chunk page " + std::to_string(page) + " of " +
                                                  fileName_.string() + " is incomplete.");
}

void TKelvaraChunkStorage::CheckPage(int64_t page, const uint8_t* data,
                                     const TChunkPageHeader& header) const {
  if (!ChunkMatchesDigests(data, header.CRC32, header.MD5))
    throw EKelvaraException(kErrCorruptArchive,
                            "Chunk page " + std::to_string(page) + " of " + fileName_.string() +
                                " does not match its checksum.");
}

TChunkPageHeader TKelvaraChunkStorage::ReadChunk(int64_t page, uint8_t* data) {
  SeekPage(page);
  // The whole page in one read.
  if (pageBuffer_.empty()) pageBuffer_.resize(kChunkPageSize);
  if (Stream().Read(pageBuffer_.data(), pageBuffer_.size()) != pageBuffer_.size())
    RaiseIncompletePage(page);
  ++page_;
  std::memcpy(data, pageBuffer_.data() + kChunkPageHeaderSize, kChunkSize);
  const TChunkPageHeader header = TChunkPageHeader::Read(pageBuffer_.data());
  CheckPage(page, data, header);
  return header;
}

void TKelvaraChunkStorage::ReadChunks(const int64_t* pages, size_t count, uint8_t* data,
                                      uint32_t* crcs) {
  const int64_t pageCount = PageCount();
  // Headers and data of a run of pages in one scattered read: the data lands where it is sent
  // from, the headers beside.
  constexpr size_t kRun = 32;
  std::array<uint8_t, kRun * kChunkPageHeaderSize> headers;
  std::array<iovec, 2 * kRun> parts;
  for (size_t first = 0; first < count;) {
    if (pages[first] < 0 || pages[first] > pageCount)
      throw EKelvaraException(kErrGeneral, "EOF exceeded");
    size_t n = 1;
    while (first + n < count && n < kRun && pages[first + n] == pages[first] + int64_t(n)) ++n;
    for (size_t i = 0; i < n; ++i) {
      parts[2 * i] = {headers.data() + i * kChunkPageHeaderSize, kChunkPageHeaderSize};
      parts[2 * i + 1] = {data + (first + i) * kChunkSize, kChunkSize};
    }
    const size_t want = n * static_cast<size_t>(kChunkPageSize);
    size_t got = 0;
    int at = 0;
    // A short read (a signal, the end of the file) goes on where it stopped.
    while (got < want) {
      const ssize_t r = ::preadv(Stream().Handle(), parts.data() + at, int(2 * n) - at,
                                 pages[first] * kChunkPageSize + static_cast<int64_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) throw EKelvaraException(kErrCorruptArchive, "Could not read " + fileName_.string());
      if (r == 0) break;
      got += static_cast<size_t>(r);
      for (size_t left = static_cast<size_t>(r); left > 0;) {
        const size_t take = std::min(left, parts[at].iov_len);
        parts[at].iov_base = static_cast<uint8_t*>(parts[at].iov_base) + take;
        parts[at].iov_len -= take;
        left -= take;
        if (parts[at].iov_len == 0) ++at;
      }
    }
    for (size_t i = 0; i < n; ++i) {
      const int64_t page = pages[first + i];
      if (got < (i + 1) * static_cast<size_t>(kChunkPageSize)) RaiseIncompletePage(page);
      const TChunkPageHeader header =
          TChunkPageHeader::Read(headers.data() + i * kChunkPageHeaderSize);
      CheckPage(page, data + (first + i) * kChunkSize, header);
      crcs[first + i] = header.CRC32;
    }
    first += n;
  }
}

void TKelvaraChunkStorage::Rollback() {
  if (!IsOpen()) return;
  atEnd_ = false;
  Stream().Seek(TSeekOrigin::soBeginning, openedSize_);
  Stream().Truncate();
  page_ = openedSize_ / kChunkPageSize;
}

void TKelvaraChunkStorage::Truncate() {
  atEnd_ = false;
  Stream().Truncate();
}

void TKelvaraChunkStorage::Flush() {
  Stream().Flush();
  if (syncHook_) syncHook_(fileName_);
}

void TKelvaraChunkStorage::SetModificationTime(int64_t ns) {
  const timespec times[2] = {{0, UTIME_OMIT}, {ns / 1000000000, ns % 1000000000}};
  if (::futimens(Stream().Handle(), times) != 0)
    throw EKelvaraException(kErrWrite, "Could not set the time of " + fileName_.string() + ": " +
                                           std::strerror(errno));
}

std::optional<TChunkPageHeader> TKelvaraChunkStorage::PageHeaderAt(int64_t page,
                                                                   int64_t wholePages) {
  if (page < 0 || page >= wholePages) return std::nullopt;
  uint8_t head[kChunkPageHeaderSize];
  size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::pread(Stream().Handle(), head + got, sizeof head - got,
                              page * kChunkPageSize + static_cast<int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw EKelvaraException(kErrCorruptArchive, "Could not read " + fileName_.string() + ": " +
                                                      std::strerror(errno));
    if (n == 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return TChunkPageHeader::Read(head);
}

// ---- batch table ----------------------------------------------------------------------------

void TKelvaraChunkBatch::Clear() { entries_.fill(TKelvaraChunkBatchEntry{}); }

TKelvaraChunkBatchEntry& TKelvaraChunkBatch::Entry(size_t index) {
  KELVARA_ASSERT(index < entries_.size());
  return entries_[index];
}

const TKelvaraChunkBatchEntry& TKelvaraChunkBatch::Entry(size_t index) const {
  KELVARA_ASSERT(index < entries_.size());
  return entries_[index];
}

const TKelvaraChunkBatchEntry* TKelvaraChunkBatch::FindChunk(uint32_t crc32,
                                                             const TMD5Digest& md5) const {
  for (const auto& e : entries_) {
    if (!e.Used) break;
    if (e.CRC32 == crc32 && e.MD5 == md5) return &e;
  }
  return nullptr;
}

void TKelvaraChunkBatch::FillValuesFromDuplicateBlocks(size_t index) {
  auto& entry = Entry(index);
  for (size_t i = 0; i < entries_.size(); ++i) {
    const auto& other = entries_[i];
    // Only a twin that got its row can lend it; copying a -1 would put an invalid reference
    // into the archive.
    if (i == index || !other.Used || other.ChunkID < 0) continue;
    if (other.CRC32 == entry.CRC32 && other.MD5 == entry.MD5) {
      entry.Page = other.Page;
      entry.ChunkID = other.ChunkID;
      return;
    }
  }
  throw EKelvaraException(kErrGeneral, "FillValuesFromDuplicateBlocks failed");
}

// ---- writer lock ----------------------------------------------------------------------------

namespace {

int OpenLockFile(const std::filesystem::path& pageFile) {
  const int fd = ::open(pageFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    throw EKelvaraException(kErrArchiveOpen,
                            "Could not open chunk storage: " + pageFile.string());
  return fd;
}

}  // namespace

std::unique_ptr<TKelvaraChunkStoreLock> TKelvaraChunkStoreLock::TryAcquire(
    const std::filesystem::path& pageFile) {
  const int fd = OpenLockFile(pageFile);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<TKelvaraChunkStoreLock>(new TKelvaraChunkStoreLock(fd));
}

std::unique_ptr<TKelvaraChunkStoreLock> TKelvaraChunkStoreLock::Acquire(
    const std::filesystem::path& pageFile, const std::function<bool()>& keepWaiting) {
  for (;;) {
    if (auto lock = TryAcquire(pageFile)) return lock;
    if (keepWaiting && !keepWaiting())
      throw EKelvaraException(kErrGeneral, "The chunk storage is in use.");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TKelvaraChunkStoreLock::~TKelvaraChunkStoreLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

// ---- the stamp --------------------------------------------------------------------------------

namespace {

constexpr const char* kStampTable = "pagefilestamp";

int64_t Nanoseconds(const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

int64_t CountOf(TKelvaraSQLDatabase& index, const char* sql) {
  auto r = index.Query(sql);
  return r.Eof() || r.FieldIsNull(0) ? 0 : r.FieldAsInteger(0);
}

// The highest page the index lists, as a chunk or as free; -1 when it lists none.
int64_t HighestListedPage(TKelvaraSQLDatabase& index) {
  int64_t highest = -1;
  std::vector<std::string> queries = {"select max(page) from chunks16K",
                                      "select max(page) from freeblocks16K"};
  if (index.TableExists(kKeptPagesTable))
    queries.push_back(std::string("select max(page) from ") + kKeptPagesTable);
  for (const std::string& sql : queries) {
    auto r = index.Query(sql);
    if (!r.Eof() && !r.FieldIsNull(0)) highest = std::max(highest, r.FieldAsInteger(0));
  }
  return highest;
}

// Removes what writes of the mark or the notes by WriteFileAtomically left when they were cut
// short.
void RemoveHalfWrittenNotes(const std::filesystem::path& folder) {
  const std::string prefixes[] = {std::string(".") + kPageMarkName + ".",
                                  std::string(".") + kKeptPagesNoteName + ".",
                                  std::string(".") + kUnverifiedNoteName + "."};
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    for (const std::string& prefix : prefixes)
      if (name.rfind(prefix, 0) == 0) std::filesystem::remove(entry.path(), ec);
  }
}

std::string Bytes(int64_t n) { return std::to_string(n) + " bytes"; }

}  // namespace

std::string AccountOf(const std::filesystem::path& userFolder) {
  return (userFolder / "").parent_path().filename().string();
}

std::optional<TPageFileStamp> PageFileStampOf(const std::filesystem::path& pageFile) {
  struct stat st {};
  if (::stat(pageFile.c_str(), &st) != 0) return std::nullopt;
  return TPageFileStamp{static_cast<int64_t>(st.st_size), Nanoseconds(st.st_mtim)};
}

std::optional<TPageFileStamp> RecordedPageFileStamp(TKelvaraSQLDatabase& index) {
  if (!index.TableExists(kStampTable)) return std::nullopt;
  auto r = index.Query("select size, modified from pagefilestamp limit 1");
  if (r.Eof()) return std::nullopt;
  return TPageFileStamp{r.FieldAsInteger(0), r.FieldAsInteger(1)};
}

void RecordPageFileStamp(TKelvaraSQLDatabase& index, const std::filesystem::path& pageFile) {
  // A stamp vouches for the page file as it lies on disk: one recorded over pages still in the
  // cache would disagree after a power loss.
  if (const int fd = ::open(pageFile.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    const int synced = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (synced != 0)
      throw EKelvaraException(kErrWrite, "Could not flush " + pageFile.string() + ": " +
                                             std::strerror(error));
  }
  const TPageFileStamp stamp = PageFileStampOf(pageFile).value_or(TPageFileStamp{});
  index.BeginTransaction();
  try {
    index.ExecSQL("create table if not exists pagefilestamp (size integer, modified integer)");
    index.ExecSQL("delete from pagefilestamp");
    index.ExecSQL("insert into pagefilestamp values (?, ?)", {stamp.Size, stamp.ModifiedNs});
    index.Commit();
  } catch (...) {
    index.Rollback();
    throw;
  }
}

TChunkStoreCheck CheckChunkStore(TKelvaraSQLDatabase& index, const std::filesystem::path& pageFile,
                                 bool adopt) {
  TChunkStoreCheck c;
  const std::optional<TPageFileStamp> file = PageFileStampOf(pageFile);
  const int64_t size = file ? file->Size : 0;
  c.Pages = size / kChunkPageSize;
  c.EndPage = (size + kChunkPageSize - 1) / kChunkPageSize;
  const std::optional<TPageFileStamp> recorded = RecordedPageFileStamp(index);
  if (recorded && file && *recorded == *file) return c;
  // Counting the rows is cheaper than finding the highest page (the crc32 index is the
  // smallest b-tree of chunks16K), and it also finds unlisted pages that later appends put in
  // the middle of the file; each page is one chunk's or free, never both. Only done when the
  // stamp does not tell.
  int64_t listed = CountOf(index, "select count(*) from chunks16K") +
                   CountOf(index, "select count(*) from freeblocks16K");
  if (index.TableExists(kKeptPagesTable))
    listed += CountOf(index, (std::string("select count(*) from ") + kKeptPagesTable).c_str());
  c.HighestListed = listed > 0 ? HighestListedPage(index) : -1;
  c.Unlisted = std::max<int64_t>(0, c.Pages - listed);
  if (c.HighestListed >= c.Pages) {
    c.Reason = "index.db3 lists page " + std::to_string(c.HighestListed) + ", but " +
               kChunkPageFileName + " ends " +
               (c.Pages == c.EndPage ? "after " + std::to_string(c.Pages) + " pages"
                                     : "within page " + std::to_string(c.Pages));
  } else if (c.Unlisted > 0) {
    c.Reason = std::string(kChunkPageFileName) + " holds " + std::to_string(c.Unlisted) +
               " pages index.db3 does not list";
  } else if (size == 0 && listed == 0) {
    // An empty store holds nothing to disagree about.
  } else if (recorded) {
    c.Reason = std::string(kChunkPageFileName) + " is not as the server left it when index.db3 " +
               "last recorded it (" + Bytes(recorded->Size) + " then, " + Bytes(size) + " now" +
               (recorded->Size == size ? ", changed since" : "") + ")";
  } else {
    // Counts that agree prove nothing: the index may be a copy whose free pages a newer
    // backup filled since.
    c.Reason = "index.db3 holds no record of " + std::string(kChunkPageFileName) +
               " (it is older than such records)";
  }
  c.Verified = c.Reason.empty();
  if (c.Verified && adopt) RecordPageFileStamp(index, pageFile);
  return c;
}

std::string UnverifiedStoreNote(const std::filesystem::path& userFolder, const std::string& user,
                                const TChunkStoreCheck& check) {
  const std::filesystem::path note = userFolder / kUnverifiedNoteName;
  std::error_code ec;
  if (check.Verified) {
    std::filesystem::remove(note, ec);
    return {};
  }
  if (std::filesystem::exists(note, ec)) return {};
  try {
    WriteFileAtomically(note, check.Reason + "\n", 0600);
  } catch (const std::exception&) {
    // Not remembered (a full disk): the line comes again, which is better than never.
  }
  const std::filesystem::path folder = (userFolder / "").parent_path();
  return "Account \"" + user + "\": \"" + (folder / "index.db3").string() + "\" and \"" +
         (folder / kChunkPageFileName).string() + "\" do not belong together: " + check.Reason +
         ". Until the server has checked the store against its pages and archive files (it does so "
         "by itself), no free page is reused, nothing is cut from " + kChunkPageFileName +
         ", new chunks go after its end and after every page the index lists, and a chunk the "
         "index names is used only where its page holds it.";
}

bool PageHoldsChunk(TKelvaraChunkStorage& storage, int64_t page, uint32_t crc32,
                    const TMD5Digest& md5, int64_t wholePages) {
  const std::optional<TChunkPageHeader> header = storage.PageHeaderAt(page, wholePages);
  return header && header->CRC32 == crc32 && SameMD5Digest(header->MD5, md5);
}

bool ForEachReferenceIn(TKelvaraLocalStorageInterface& archive, int64_t offset, int64_t size,
                        std::vector<uint8_t>& buffer,
                        const std::function<bool(const TChunkReference&)>& each) {
  KELVARA_ASSERT(buffer.size() >= TChunkReference::kSize);
  archive.Seek(offset);
  // Whole references in every piece, so that none is split between two reads.
  const size_t piece = buffer.size() - buffer.size() % TChunkReference::kSize;
  for (int64_t done = 0; done < size;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(size - done, int64_t(piece)));
    archive.Read(buffer.data(), n);
    done += static_cast<int64_t>(n);
    for (size_t at = 0; at + TChunkReference::kSize <= n; at += TChunkReference::kSize)
      if (!each(TChunkReference::Read(buffer.data() + at))) return false;
  }
  return true;
}

std::string ReferencesProblem(TKelvaraLocalStorageInterface& archive, int64_t offset, int64_t size,
                              TKelvaraSQLDatabase& index, TKelvaraChunkStorage& pages,
                              int64_t wholePages, int64_t endPage, std::vector<uint8_t>& buffer) {
  const auto problemOf = [&](const TChunkReference& ref) -> std::string {
    const std::string page = "chunk page " + std::to_string(ref.Page) + " of " + kChunkPageFileName;
    if (ref.Page < 0 || ref.Page >= endPage) return page + " lies beyond its end";
    if (ref.Page >= wholePages) return page + " is cut short";
    std::optional<std::pair<uint32_t, TMD5Digest>> row;
    index.ExecPrepared("select crc32, md5 from chunks16k where id=?", {ref.ChunkID},
                       [&](sqlite3_stmt* r) {
                         if (row || sqlite3_column_bytes(r, 1) != 16) return;
                         TMD5Digest md5;
                         std::memcpy(md5.data(), sqlite3_column_blob(r, 1), md5.size());
                         row.emplace(static_cast<uint32_t>(sqlite3_column_int64(r, 0)), md5);
                       });
    if (!row) return "index.db3 lists no chunk " + std::to_string(ref.ChunkID) + " for " + page;
    if (!PageHoldsChunk(pages, ref.Page, row->first, row->second, wholePages))
      return page + " holds other data than index.db3 lists for chunk " +
             std::to_string(ref.ChunkID);
    return {};
  };
  std::string problem;
  ForEachReferenceIn(archive, offset, size, buffer, [&](const TChunkReference& ref) {
    problem = problemOf(ref);
    return problem.empty();
  });
  return problem;
}

// ---- the mark and recovery ------------------------------------------------------------------

void WritePageMark(const std::filesystem::path& userFolder, int64_t pages) {
  std::string text = "pages=" + std::to_string(pages) + "\n";
  if (const auto stamp = PageFileStampOf(userFolder / kChunkPageFileName))
    text += "stamp=" + std::to_string(stamp->Size) + ":" + std::to_string(stamp->ModifiedNs) + "\n";
  // WriteFileAtomically flushes the file, renames it and flushes the folder.
  WriteFileAtomically(userFolder / kPageMarkName, text, 0600);
}

namespace {

// The mark's text; nothing when there is none or it cannot be read.
std::optional<std::string> PageMarkText(const std::filesystem::path& userFolder) {
  const std::filesystem::path mark = userFolder / kPageMarkName;
  std::error_code ec;
  if (!std::filesystem::exists(mark, ec)) return std::nullopt;
  try {
    return ReadFileToString(mark);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The whole non-negative number at `first`, ending at `last` or a line feed.
std::optional<int64_t> NumberAt(const char* first, const char* last, const char** end = nullptr) {
  int64_t value = -1;
  const auto [stop, error] = std::from_chars(first, last, value);
  if (error != std::errc() || stop == first || value < 0) return std::nullopt;
  if (end) *end = stop;
  return value;
}

}  // namespace

std::optional<int64_t> ReadPageMark(const std::filesystem::path& userFolder) {
  const std::optional<std::string> text = PageMarkText(userFolder);
  constexpr std::string_view kKey = "pages=";
  if (!text || text->rfind(kKey, 0) != 0) return std::nullopt;
  const char* last = text->data() + text->size();
  const char* end = nullptr;
  const std::optional<int64_t> pages = NumberAt(text->data() + kKey.size(), last, &end);
  if (!pages || (end != last && *end != '\n')) return std::nullopt;
  return pages;
}

std::optional<TPageFileStamp> ReadPageMarkStamp(const std::filesystem::path& userFolder) {
  const std::optional<std::string> text = PageMarkText(userFolder);
  if (!text) return std::nullopt;
  const size_t at = text->find("\nstamp=");
  if (at == std::string::npos) return std::nullopt;
  const char* last = text->data() + text->size();
  const char* end = nullptr;
  const std::optional<int64_t> size = NumberAt(text->data() + at + 7, last, &end);
  if (!size || end == last || *end != ':') return std::nullopt;
  const std::optional<int64_t> modified = NumberAt(end + 1, last, &end);
  if (!modified || (end != last && *end != '\n')) return std::nullopt;
  return TPageFileStamp{*size, *modified};
}

void RemovePageMark(const std::filesystem::path& userFolder) {
  std::error_code ec;
  if (!std::filesystem::remove(userFolder / kPageMarkName, ec)) return;
  try {
    SyncFolder(userFolder);
  } catch (const std::system_error&) {
    // A mark that a crash brings back is harmless: its change is settled, recovery cuts nothing
    // for a mark whose stamp the index no longer records, and never below a page the committed
    // index lists.
  }
}

int64_t RecoverChunkStore(TKelvaraSQLDatabase& index, const std::filesystem::path& userFolder,
                          const std::function<void(const std::string&)>& report) {
  RemoveHalfWrittenNotes(userFolder);
  std::error_code ec;
  // The note of servers that named unlisted pages in a line of their own.
  std::filesystem::remove(userFolder / "~keptpages.kvr", ec);
  const std::filesystem::path pageFile = userFolder / kChunkPageFileName;
  const std::filesystem::path markFile = userFolder / kPageMarkName;
  if (std::filesystem::exists(markFile, ec)) {
    const std::optional<int64_t> mark = ReadPageMark(userFolder);
    const std::optional<TPageFileStamp> marked = ReadPageMarkStamp(userFolder);
    const std::optional<TPageFileStamp> recorded = RecordedPageFileStamp(index);
    const std::optional<TPageFileStamp> now = PageFileStampOf(pageFile);
    const std::string account = "Account \"" + AccountOf(userFolder) + "\": ";
    // The change began on the files as this index knows them (a mark of a server from before
    // stamps: beside an index from then).
    const bool belongs = marked ? recorded && *recorded == *marked : !recorded;
    if (mark && belongs) {
      // Cut only what nothing refers to: never a page the index lists (a mark that outlived
      // its change must not take committed pages with it), and never a page that an archive
      // file the index does not list refers to (the index and the mark may be a copy put back
      // beside a page file and archives that later backups grew).
      int64_t keep = std::max(*mark, HighestListedPage(index) + 1);
      std::string unreadable;
      try {
        keep = std::max(keep, HighestPageOfUnlistedArchives(index, userFolder) + 1);
      } catch (const std::exception& e) {
        unreadable = e.what();
      }
      TKelvaraChunkStorage storage(pageFile);
      storage.Open();
      const int64_t before = storage.FileSize();
      if (!unreadable.empty()) {
        if (report)
          report(account + kChunkPageFileName + " was not cut back to its page mark after a "
                 "crash: " + unreadable + ".");
      } else if (before > keep * kChunkPageSize) {
        storage.SeekPage(keep);
        storage.Truncate();
        storage.Flush();  // the cut is on disk before the mark that asked for it goes
        if (report)
          report(account + kChunkPageFileName + " was cut back from " + Bytes(before) + " to " +
                 Bytes(keep * kChunkPageSize) +
                 " after a crash, to where its unfinished change began.");
        // The store is unverified until its check, and this line said why: no second line
        // calls the two files strangers.
        try {
          WriteFileAtomically(userFolder / kUnverifiedNoteName,
                              "cut back to its page mark after a crash\n", 0600);
        } catch (const std::exception&) {
          // Not remembered (a full disk): the unverified line comes as well.
        }
      }
      storage.Close();
      // No stamp is renewed: a mark and an index put back from a copy may list pages below
      // the mark that later backups filled, so the store stays unverified until its check.
    } else if (mark && !(recorded && now && *recorded == *now) && report) {
      // (A mark whose stamp the index no longer holds while the page file is as the index
      // recorded it outlived its change: the commit renewed the stamp before the mark went.)
      report(account + "the page mark " + kPageMarkName + " does not belong to " +
             kChunkPageFileName +
             " as it is (it may have been put back with an older index.db3); it was removed "
             "and nothing was cut.");
    }
    // An unreadable mark says nowhere to cut to: the pages stay.
    RemovePageMark(userFolder);
  }
  return CheckChunkStore(index, pageFile).Unlisted;
}

// ---- one upload's store ---------------------------------------------------------------------

TKelvaraChunkUpload::TKelvaraChunkUpload(TKelvaraStorageDatabase& db,
                                         const std::filesystem::path& userFolder,
                                         const std::function<bool()>& keepWaiting,
                                         std::unique_ptr<TKelvaraChunkStoreLock> heldLock)
    : db_(db),
      userFolder_(userFolder),
      lock_(std::move(heldLock)),
      storage_(userFolder / kChunkPageFileName) {
  if (!lock_) lock_ = TKelvaraChunkStoreLock::Acquire(storage_.FileName(), keepWaiting);
  RecoverChunkStore(db_.Index(), userFolder_,
                    [this](const std::string& line) { repairs_.push_back(line); });
  check_ = CheckChunkStore(db_.Index(), storage_.FileName(), true);
  if (check_.Verified) startStamp_ = PageFileStampOf(storage_.FileName());
  unlisted_ = check_.Unlisted;
  // Free pages of an index that does not belong to the page file may hold chunks it does not
  // list, and the pages it names may hold other chunks.
  freePagesLeft_ = check_.Verified;
  // Found chunks are checked against their pages only in such a store: with the page file out of
  // the page cache each check is a read from the disk, and an upload of known chunks checked in
  // every store ran at a tenth of its speed (docs/development.md).
  checkPages_ = !check_.Verified;
  if (checkPages_) {
    // Rows above this one are this upload's own: their pages are being written.
    auto r = db_.Index().Query("select max(id) from chunks16K");
    lastOldRow_ = r.Eof() || r.FieldIsNull(0) ? 0 : r.FieldAsInteger(0);
  }
  storage_.Open();
  // The append position is the end of the last whole page: a torn page (a crash, a copy cut
  // short) is no page of anyone's and is overwritten instead of shifting every later page off
  // its boundary. In an unverified store it also lies after every page the index lists.
  startPages_ = storage_.PageCount();
  appendPage_ = std::max(startPages_, check_.HighestListed + 1);
  try {
    db_.BeginIndexTransaction();
  } catch (...) {
    storage_.Close();
    throw;
  }
  active_ = true;
}

TKelvaraChunkUpload::~TKelvaraChunkUpload() {
  Rollback();
  StopWriters();
}

std::array<uint8_t, kChunkBatchSize> TKelvaraChunkUpload::LookUp(
    uint32_t count, const std::array<uint32_t, kChunkBatchSize>& crcs,
    const std::array<TMD5Digest, kChunkBatchSize>& md5s) {
  KELVARA_ASSERT(active_ && count >= 1 && count <= kChunkBatchSize);
  batch_.Clear();
  needed_.fill(false);
  count_ = count;
  std::array<uint8_t, kChunkBatchSize> needed{};
  std::vector<std::optional<TKelvaraChunkRow>> rows;
  if (checkPages_) {
    // The first row, in row order, whose page holds the chunk: one stale row does not make
    // every later backup send the chunk again.
    const auto candidates = db_.FindChunkRows(count, crcs.data(), md5s.data());
    rows.resize(count);
    for (uint32_t j = 0; j < count; ++j)
      for (const TKelvaraChunkRow& row : candidates[j])
        if (Holds(row, crcs[j], md5s[j])) {
          rows[j] = row;
          break;
        }
  } else {
    rows = db_.FindChunks(count, crcs.data(), md5s.data());
  }
  for (uint32_t j = 0; j < count; ++j) {
    auto& entry = batch_.Entry(j);
    if (rows[j]) {
      entry.Page = rows[j]->page;
      entry.ChunkID = rows[j]->id;
    } else if (const auto* twin = batch_.FindChunk(crcs[j], md5s[j])) {
      entry.Page = twin->Page;
      entry.ChunkID = twin->ChunkID;
    } else {
      entry.ChunkID = -1;
      needed[j] = 1;
      needed_[j] = true;
    }
    entry.CRC32 = crcs[j];
    entry.MD5 = md5s[j];
    entry.Used = true;
  }
  return needed;
}

bool TKelvaraChunkUpload::Holds(const TKelvaraChunkRow& row, uint32_t crc32,
                                const TMD5Digest& md5) {
  if (row.id > lastOldRow_) return true;
  return PageHoldsChunk(storage_, row.page, crc32, md5, startPages_);
}

int64_t TKelvaraChunkUpload::TakePage() {
  // No writer has this page yet: the mark (with the stamp the index holds) is on disk before
  // anything of the page file changes, so that a crash is settled and the stamp renewed.
  if (!marked_ && check_.Verified) {
    WritePageMark(userFolder_, startPages_);
    marked_ = true;
  }
  // Free pages are read from the index a window at a time and each leaves the table only when
  // it is given out; this transaction is the only writer, so the window stays true.
  if (freePages_.empty() && freePagesLeft_) {
    constexpr size_t kWindow = 256;
    freePages_ = db_.FreePages(kWindow);
    freePagesLeft_ = freePages_.size() == kWindow;
    std::reverse(freePages_.begin(), freePages_.end());
  }
  pagesTaken_ = true;
  if (!freePages_.empty()) {
    const int64_t page = freePages_.back();
    freePages_.pop_back();
    db_.RemoveFreePage(page);
    return page;
  }
  return appendPage_++;
}

void TKelvaraChunkUpload::Store(uint32_t index, const uint8_t* data, uint32_t length) {
  KELVARA_ASSERT(active_);
  std::vector<uint8_t> buffer = TakeBuffer();
  std::memcpy(buffer.data(), data, std::min<size_t>(length, kChunkSize));
  Queue(index, std::move(buffer), length, false);
  Drain();
}

std::vector<uint8_t> TKelvaraChunkUpload::TakeBuffer() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (inFlight_ >= kChunkWritesInFlight) {
    lock.unlock();
    WakeWriters();
    lock.lock();
  }
  done_.wait(lock, [&] { return inFlight_ < kChunkWritesInFlight || failure_; });
  ++inFlight_;
  if (spare_.empty()) return std::vector<uint8_t>(kChunkSize);
  std::vector<uint8_t> buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

void TKelvaraChunkUpload::Queue(uint32_t index, std::vector<uint8_t> data, uint32_t length,
                                bool compressed) {
  KELVARA_ASSERT(active_);
  TChunkWrite job;
  job.Data = std::move(data);
  try {
    if (index >= count_ || !needed_[index] || batch_.Entry(index).DataReceived)
      throw EKelvaraException(kErrCorruptArchive, "Chunk " + std::to_string(index) +
                                                      " was not requested in this batch.");
    if (length == 0 || length > kChunkSize || job.Data.size() != kChunkSize ||
        (!compressed && length != kChunkSize))
      throw EKelvaraException(kErrCorruptArchive, "A chunk must hold 16384 bytes.");
    CheckWrites();
    auto& entry = batch_.Entry(index);
    // Page and row now, so that the next batch finds the chunk; the data follows on a writer.
    job.Page = TakePage();
    job.CRC32 = entry.CRC32;
    job.MD5 = entry.MD5;
    job.Length = length;
    job.Compressed = compressed;
    entry.ChunkID = db_.AddChunk(entry.CRC32, entry.MD5, job.Page);
    entry.Page = job.Page;
    entry.DataReceived = true;
    StartWriters();
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    --inFlight_;
    if (job.Data.size() == kChunkSize) spare_.push_back(std::move(job.Data));
    done_.notify_all();
    throw;
  }
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(job));
    ++pending_;
    // Waking a thread costs more than checking a chunk: a writer that sleeps is woken for a
    // few chunks at a time, the rest of a batch by References.
    wake = queue_.size() >= kChunksPerWake;
  }
  if (wake) wake_.notify_one();
}

void TKelvaraChunkUpload::WakeWriters() {
  bool work = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    work = !queue_.empty();
  }
  if (work) wake_.notify_all();
}

void TKelvaraChunkUpload::CheckWrites() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failure_) std::rethrow_exception(failure_);
}

void TKelvaraChunkUpload::Drain() {
  WakeWriters();
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return pending_ == 0; });
  if (failure_) std::rethrow_exception(failure_);
}

void TKelvaraChunkUpload::StartWriters() {
  if (!writers_.empty()) return;
  // MD5 of a chunk costs more than receiving it; two cores check faster than a link delivers.
  const unsigned cores = UsableCoreCount();
  const unsigned count = std::clamp(cores / 4, 1u, 2u);
  for (unsigned i = 0; i < count; ++i)
    writers_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "kvb-chunkwrite");
      WriterLoop();
    });
}

void TKelvaraChunkUpload::StopWriters() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : writers_) t.join();
  writers_.clear();
}

void TKelvaraChunkUpload::WriterLoop() {
  std::vector<uint8_t> plain(kChunkSize);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    TChunkWrite job = std::move(queue_.front());
    queue_.pop_front();
    const bool skip = failure_ != nullptr;
    lock.unlock();
    std::exception_ptr error;
    if (!skip) {
      try {
        Write(job, plain);
      } catch (...) {
        error = std::current_exception();
      }
    }
    lock.lock();
    if (error && !failure_) failure_ = error;
    // An upload of many new chunks would otherwise leave all of them to the commit's flush.
    if (!skip && !error && ++written_ % kPagesPerWriteback == 0) {
      lock.unlock();
      storage_.StartWriteback();
      lock.lock();
    }
    spare_.push_back(std::move(job.Data));
    --inFlight_;
    --pending_;
    done_.notify_all();
  }
}

void TKelvaraChunkUpload::Write(TChunkWrite& job, std::vector<uint8_t>& plain) {
  const uint8_t* data = job.Data.data();
  if (job.Compressed) {
    TLZRWDecompressor decompressor;
    if (decompressor.Decompress(job.Data.data(), plain.data(), job.Length, kChunkSize) !=
        kChunkSize)
      throw EKelvaraException(kErrCorruptArchive, "A chunk must hold 16384 bytes.");
    data = plain.data();
  }
  // The store keeps what the client announced as the chunk's identity; data that does not
  // match would be handed out later for every file that shares the digests.
  if (!ChunkMatchesDigests(data, job.CRC32, job.MD5))
    throw EKelvaraException(kErrCorruptArchive, "Chunk data does not match its checksum.");
  storage_.WritePageAt(job.Page, data, job.CRC32, job.MD5);
}

std::vector<TChunkReference> TKelvaraChunkUpload::References() {
  WakeWriters();
  std::vector<TChunkReference> refs;
  refs.reserve(count_);
  for (uint32_t j = 0; j < count_; ++j) {
    auto& entry = batch_.Entry(j);
    if (entry.ChunkID < 0) batch_.FillValuesFromDuplicateBlocks(j);
    refs.push_back(TChunkReference{entry.ChunkID, entry.Page});
  }
  return refs;
}

void TKelvaraChunkUpload::Commit() {
  KELVARA_ASSERT(active_);
  Drain();
  // Pages first: a committed chunk row must never point at a page still in the cache, and the
  // stamp is that of the page file as it lies on disk.
  storage_.Flush();
  if (pagesTaken_ && check_.Verified) RecordPageFileStamp(db_.Index(), storage_.FileName());
  db_.CommitIndex();
  active_ = false;
  storage_.Close();
  // A mark that stays (the removal failed) is harmless: recovery never cuts below a page the
  // committed index lists, and its stamp is no longer the one the index holds.
  if (marked_) RemovePageMark(userFolder_);
  marked_ = false;
}

void TKelvaraChunkUpload::Rollback() {
  if (!active_) return;
  active_ = false;
  // No writer may put a page past the roll-back point after the cut.
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!failure_) failure_ = std::make_exception_ptr(
                       EKelvaraException(kErrGeneral, "The upload was rolled back."));
    wake_.notify_all();
    done_.wait(lock, [&] { return pending_ == 0; });
  }
  try {
    db_.RollbackIndex();
  } catch (...) {
    // A rollback that fails leaves SQLite's own journal to undo the transaction.
  }
  try {
    if (pagesTaken_) {
      // Only this upload's own appends go: their size at opening was seen under the lock.
      storage_.Rollback();
      // Back to the stamp the index holds (the pages that changed are free ones, which the
      // stamp does not vouch for): nothing has to be written to the index, which a full disk
      // may refuse.
      if (startStamp_ && storage_.FileSize() == startStamp_->Size)
        storage_.SetModificationTime(startStamp_->ModifiedNs);
      // The cut on disk before the mark that would repeat it goes.
      storage_.Flush();
    }
    storage_.Close();
    if (marked_) RemovePageMark(userFolder_);
    marked_ = false;
  } catch (...) {
    // Pages left past the roll-back point belong to no row; the mark stays, and the next start
    // or upload cuts them off and renews the stamp.
  }
}

// ---- trimming -------------------------------------------------------------------------------

int64_t TrimChunkStorage(const std::filesystem::path& userFolder,
                         const std::function<bool()>& mayGoOn, std::chrono::milliseconds pause) {
  const std::filesystem::path pageFile = userFolder / kChunkPageFileName;
  const std::filesystem::path indexFile = userFolder / "index.db3";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(pageFile, ec) ||
      !std::filesystem::is_regular_file(indexFile, ec))
    return 0;
  int64_t cut = 0;
  try {
    // An index without its free-page table (an emptied file) names no free page; it is not
    // even opened, so that nothing is written to it.
    const std::vector<std::string> tables = SQLiteTableNames(indexFile.string());
    for (const char* table : {"freeblocks16k", "chunks16k"})
      if (std::find(tables.begin(), tables.end(), table) == tables.end()) return 0;
    auto lock = TKelvaraChunkStoreLock::TryAcquire(pageFile);
    if (!lock) return 0;
    if (std::filesystem::exists(userFolder / kPageMarkName, ec)) return 0;
    TKelvaraSQLDatabase index(indexFile.string());
    index.Open();
    // Each renewed stamp is on disk before the mark of its cut goes.
    index.Pragma("synchronous = FULL");
    // Free pages of an index that does not belong to the page file may hold newer chunks.
    if (!CheckChunkStore(index, pageFile, true).Verified) return 0;
    for (;;) {
      TKelvaraChunkStorage storage(pageFile);
      storage.Open();
      if (storage.PageCount() == 0) break;
      storage.SeekLastPage();
      const int64_t last = storage.CurrentPage();
      auto r = index.Query("select page from freeblocks16K order by page desc limit 500");
      if (r.Eof() || r.FieldAsInteger(0) != last) break;
      int64_t first = last;
      for (r.Next(); !r.Eof() && r.FieldAsInteger(0) == first - 1; r.Next()) --first;
      // Once the rows are gone only the mark says that these pages are to go: a crash before
      // the cut leaves it for the next start.
      WritePageMark(userFolder, first);
      index.BeginTransaction();
      try {
        index.ExecSQL("delete from freeblocks16K where page >= ? and page <= ?", {first, last});
        index.Commit();
      } catch (...) {
        index.Rollback();
        RemovePageMark(userFolder);
        throw;
      }
      storage.SeekPage(first);
      storage.Truncate();
      storage.Flush();
      storage.Close();
      RecordPageFileStamp(index, pageFile);
      RemovePageMark(userFolder);
      cut += last - first + 1;
      if (last - first != 499 || (mayGoOn && !mayGoOn())) break;
      std::this_thread::sleep_for(pause);
    }
  } catch (...) {
    // Trimming only gives space back; whatever stopped it, the next run starts over from the
    // index, and pages whose rows were deleted before a failed cut are cut back to the mark by
    // the next start or upload.
  }
  return cut;
}

}  // namespace kelvara
