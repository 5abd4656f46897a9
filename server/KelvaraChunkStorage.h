// A user's chunk store: the page file "BLK16.DAT" (16408-byte pages: a 24-byte header with the
// chunk's CRC-32 and MD5, then 16384 data bytes) beside the chunk index of the user's
// index.db3, the batch table of one deduplicated upload, the per-user writer lock, the mark
// that says how far a crashed append or cut takes the file back, the stamp that tells whether
// the index and the page file belong together, and the trimming of free pages at the end of
// the file.
// The page file is only ever cut back to a mark the server wrote itself, never on the word of
// the index alone: an index put back from an older copy lists fewer pages than the file holds,
// and those pages belong to archives that a newer copy of the index still knows. A store whose
// index and page file do not belong together (an unverified store) is never cut, none of its
// free pages is reused, and each chunk its index names is used only where its page holds it.
// Threads: every object here serves one thread (an upload's store checks and writes pages on
// writer threads of its own). The writer lock is what keeps two threads (or processes) from
// writing one user's store at once; take it before the index transaction.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "code/HugeFilestream.h"
#include "code/KelvaraPacketCodes.h"
#include "code/fastMd5.h"

namespace kelvara {

class TKelvaraStorageDatabase;
class TKelvaraSQLDatabase;
class TKelvaraLocalStorageInterface;
struct TKelvaraChunkRow;

inline constexpr uint32_t kChunkPageHeaderSize = 24;
inline constexpr int64_t kChunkPageSize = kChunkPageHeaderSize + kChunkSize;  // 16408
inline constexpr const char* kChunkPageFileName = "BLK16.DAT";
inline constexpr uint32_t kChunkBatchSize = 16;

// The header of one page.
struct TChunkPageHeader {
  static constexpr size_t kSize = kChunkPageHeaderSize;
  uint32_t Reserved = 0;
  uint32_t CRC32 = 0;
  TMD5Digest MD5{};
  void Write(uint8_t* out) const;
  static TChunkPageHeader Read(const uint8_t* in);
};

// One entry of a deduplicated file's reference list in an archive.
struct TChunkReference {
  static constexpr size_t kSize = 16;
  int64_t ChunkID = 0;
  int64_t Page = 0;
  void Write(uint8_t* out) const;
  static TChunkReference Read(const uint8_t* in);
};

// The system's CRC-32 of a whole chunk (started from 0xFFFFFFFF, no final inversion).
uint32_t ChunkCRC32(const uint8_t* data);
// True when the 16384 bytes at `data` have exactly this CRC-32 and MD5.
bool ChunkMatchesDigests(const uint8_t* data, uint32_t crc32, const TMD5Digest& md5);

class TKelvaraChunkStorage {
 public:
  TKelvaraChunkStorage(const std::filesystem::path& fileName, uint32_t blockSize = kChunkSize);
  ~TKelvaraChunkStorage();
  TKelvaraChunkStorage(const TKelvaraChunkStorage&) = delete;
  TKelvaraChunkStorage& operator=(const TKelvaraChunkStorage&) = delete;

  // Opens (creating a missing file) at page 0 and remembers the size as the roll-back point.
  // Failure: EKelvaraException 201 "Could not open chunk storage: <file>".
  void Open();
  bool IsOpen() const;
  void Close();

  // "EOF exceeded" beyond the append position (page == PageCount() is allowed).
  void SeekPage(int64_t page);
  void SeekEnd();
  void SeekLastPage();
  // Writes one whole page at the current page and returns its number; `length` must be 16384.
  int64_t WritePage(const uint8_t* data, uint32_t length, uint32_t crc32, const TMD5Digest& md5);
  // Writes one whole page at `page` without moving the position: header and data in one
  // positioned write, so several threads may write different pages at once.
  void WritePageAt(int64_t page, const uint8_t* data, uint32_t crc32, const TMD5Digest& md5);
  // Starts writing the file's dirty pages to the disk without waiting, so that the Flush
  // that makes them durable has less left to do. Safe beside WritePageAt.
  void StartWriteback();
  TChunkPageHeader ReadPageHeader();
  size_t ReadData(uint8_t* buffer, size_t n);
  // Reads the chunk of `page` whole and checks its bytes against the CRC-32 and MD5 of its
  // header: EKelvaraException 101 when they differ or the page is short.
  TChunkPageHeader ReadChunk(int64_t page, uint8_t* data);
  // Reads the chunks of `count` pages into `data`, 16384 bytes each one after another, and
  // checks each as ReadChunk does (same failures); `crcs` gets their CRC-32s. A run of
  // consecutive pages takes one read, straight into `data`. Leaves the current page as it was.
  void ReadChunks(const int64_t* pages, size_t count, uint8_t* data, uint32_t* crcs);
  // The header of `page`, read in place without moving the position (safe beside
  // WritePageAt); nothing when the page does not lie whole within the first `wholePages`.
  std::optional<TChunkPageHeader> PageHeaderAt(int64_t page, int64_t wholePages);

  // Cuts the file back to its size at opening.
  void Rollback();
  // Cuts the file at the current position.
  void Truncate();
  // Makes written pages and cuts durable, then tells the sync hook.
  void Flush();
  // Sets the file's modification time (nanoseconds since the epoch); the next Flush makes it
  // durable.
  void SetModificationTime(int64_t ns);
  // Called after each Flush with the file's name (tests follow the order of cuts, syncs and
  // marks through it).
  void SetSyncHook(std::function<void(const std::filesystem::path&)> hook) {
    syncHook_ = std::move(hook);
  }

  const std::filesystem::path& FileName() const { return fileName_; }
  int64_t CurrentPage() const { return page_; }
  int64_t OpenedSize() const { return openedSize_; }
  int64_t FileSize();
  // Whole pages in the file.
  int64_t PageCount() { return FileSize() / kChunkPageSize; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value) { readOnly_ = value; }

 private:
  THugeFileStream& Stream();
  // The failures of reading a stored chunk: a page cut short, and bytes that do not match the
  // digests of its header (both EKelvaraException 101).
  [[noreturn]] void RaiseIncompletePage(int64_t page) const;
  void CheckPage(int64_t page, const uint8_t* data, const TChunkPageHeader& header) const;

  std::filesystem::path fileName_;
  uint32_t blockSize_;
  std::unique_ptr<THugeFileStream> stream_;
  bool readOnly_ = false;
  int64_t openedSize_ = 0;
  int64_t page_ = 0;
  std::array<uint8_t, kChunkPageHeaderSize> header_{};
  std::vector<uint8_t> pageBuffer_;  // ReadChunk's and WritePage's page
  bool atEnd_ = false;
  std::function<void(const std::filesystem::path&)> syncHook_;
};

// One entry of the batch table.
struct TKelvaraChunkBatchEntry {
  uint32_t CRC32 = 0;
  TMD5Digest MD5{};
  int64_t Page = -1;
  int64_t ChunkID = -1;  // -1 while the chunk has no row
  bool DataReceived = false;
  bool Used = false;
};

// The table of one announced batch, cleared at the start of every batch.
class TKelvaraChunkBatch {
 public:
  void Clear();
  TKelvaraChunkBatchEntry& Entry(size_t index);
  const TKelvaraChunkBatchEntry& Entry(size_t index) const;
  // The first used entry (up to the first unused one) with this CRC-32 and MD5.
  const TKelvaraChunkBatchEntry* FindChunk(uint32_t crc32, const TMD5Digest& md5) const;
  // Takes page and chunk id from another entry with the same digests that has a row;
  // "FillValuesFromDuplicateBlocks failed" when there is none.
  void FillValuesFromDuplicateBlocks(size_t index);

 private:
  std::array<TKelvaraChunkBatchEntry, kChunkBatchSize> entries_{};
};

// Keeps every other writer off one user's chunk store while it lives: an exclusive lock on
// the page file (its own descriptor, so two threads of one process exclude each other just
// as two processes do). Sessions, an impersonating administrator and the cleanup thread all
// take it before they write pages or chunk rows.
class TKelvaraChunkStoreLock {
 public:
  // Waits until the lock is free; `keepWaiting` (polled) may give up, which raises
  // EKelvaraException 1 "The chunk storage is in use.".
  static std::unique_ptr<TKelvaraChunkStoreLock> Acquire(
      const std::filesystem::path& pageFile, const std::function<bool()>& keepWaiting = {});
  // Nothing when another writer holds it.
  static std::unique_ptr<TKelvaraChunkStoreLock> TryAcquire(const std::filesystem::path& pageFile);
  ~TKelvaraChunkStoreLock();
  TKelvaraChunkStoreLock(const TKelvaraChunkStoreLock&) = delete;
  TKelvaraChunkStoreLock& operator=(const TKelvaraChunkStoreLock&) = delete;

 private:
  explicit TKelvaraChunkStoreLock(int fd) : fd_(fd) {}
  int fd_;
};

// Pages of the page file that no chunk row holds and that are not free, kept because some
// archive file of the folder referred to them when the store was last checked. The store's own
// table in index.db3; CheckChunkStore counts them as listed, and neither uploads nor trimming
// take them.
inline constexpr const char* kKeptPagesTable = "keptpages16K";

// The account a user folder of the storage belongs to (the folder's name), for the log.
std::string AccountOf(const std::filesystem::path& userFolder);

// The page file as the server last left it: its size and modification time to the nanosecond.
// The server records it in the index beside (in a table of its own, outside the chunk tables)
// wherever it writes or cuts pages of a store whose two files belong together, inside the
// change's index transaction where the change has one, and only after the page file is on
// disk. A copy of either file put back without the other no longer agrees with it; a stamp
// file beside the page file would travel with a copy of the folder and prove nothing.
struct TPageFileStamp {
  int64_t Size = 0;
  int64_t ModifiedNs = 0;
  bool operator==(const TPageFileStamp&) const = default;
};
// The stamp of the file as it is now; nothing when there is no such file.
std::optional<TPageFileStamp> PageFileStampOf(const std::filesystem::path& pageFile);
// The stamp the index holds; nothing when it holds none (an index from before stamps).
std::optional<TPageFileStamp> RecordedPageFileStamp(TKelvaraSQLDatabase& index);
// Records the page file's stamp as it is now (in the caller's transaction when one is open).
void RecordPageFileStamp(TKelvaraSQLDatabase& index, const std::filesystem::path& pageFile);

// Whether an index and the page file beside it belong together, and what follows for the
// store. It is unverified when the index holds no stamp or one that differs from the file's,
// when the index lists a page at or beyond the file's end, or when the file holds pages the
// index does not list (as a chunk, free, or kept). An empty file beside an index that lists no
// page is always verified.
struct TChunkStoreCheck {
  bool Verified = true;
  std::string Reason;          // why not, for the log; empty when verified
  int64_t Pages = 0;           // whole pages of the file
  int64_t EndPage = 0;         // the first page behind the file's end, a page cut short counted
  int64_t Unlisted = 0;        // pages of the file the index does not list
  int64_t HighestListed = -1;  // the highest page the index lists (-1: none, or not counted)
};
// Tells cheaply while the stamp agrees; counts the index's pages only when it does not. With
// `adopt`, an empty store gets the file's stamp (the caller holds the writer lock).
TChunkStoreCheck CheckChunkStore(TKelvaraSQLDatabase& index, const std::filesystem::path& pageFile,
                                 bool adopt = false);

// The line for the monthly log when the store of `user` in `userFolder` turned unverified
// (`check`); empty while it was said already. Remembered in a note beside the page file until
// the store is verified again, so the log names each such time once.
inline constexpr const char* kUnverifiedNoteName = "~unverified.kvr";
std::string UnverifiedStoreNote(const std::filesystem::path& userFolder, const std::string& user,
                                const TChunkStoreCheck& check);

// Where a chunk row of an index points: true when the header of its page carries the row's
// CRC-32 and MD5. `wholePages` bounds the pages that may be read.
bool PageHoldsChunk(TKelvaraChunkStorage& storage, int64_t page, uint32_t crc32,
                    const TMD5Digest& md5, int64_t wholePages);

// Reads the `size` bytes of a reference list at `offset` of `archive`, in pieces of `buffer`'s
// size, and calls `each` for every reference until it returns false. False when `each` stopped
// it, true when it saw the whole list.
bool ForEachReferenceIn(TKelvaraLocalStorageInterface& archive, int64_t offset, int64_t size,
                        std::vector<uint8_t>& buffer,
                        const std::function<bool(const TChunkReference&)>& each);

// Why the references of a deduplicated file cannot give its chunks: the first whose page lies
// beyond the end of the page file (`pages`, `wholePages` whole pages and `endPage` counting a
// page cut short), is cut short, or holds other data than `index` lists for the reference's
// chunk; empty when every page holds its chunk. The `size` bytes of references are read from
// `archive` at `offset`, in pieces of `buffer`'s size.
std::string ReferencesProblem(TKelvaraLocalStorageInterface& archive, int64_t offset, int64_t size,
                              TKelvaraSQLDatabase& index, TKelvaraChunkStorage& pages,
                              int64_t wholePages, int64_t endPage, std::vector<uint8_t>& buffer);

// The chunk store of one deduplicated upload: the writer lock, the page file and the open
// index transaction of the user's index.db3 (`db` must have the user's index open).
// Nothing is kept unless Commit runs; Rollback (or the destructor) cuts the page file back
// and rolls the index back. The page mark is on disk before the first page is appended and
// stays until the index has committed or the pages are cut off again, so a crash in between
// is cut back to it at the next start.
// While the store is unverified (CheckChunkStore), new chunks only go to the end, after both the
// file's end and the highest page the index lists: a page that this index lists as free may
// hold a chunk of an archive that it does not know. Then a chunk the index names counts as
// stored only where its page holds it, the stamp is left as it is, and no mark is written
// (nothing is ever cut back to one).
// A needed chunk gets its page and its row on the caller's thread as soon as it arrives; the
// check of its data against the announced digests and the page write run on a few writer
// threads meanwhile, at most kChunkWritesInFlight chunks (16 KB each) at a time. A chunk that
// fails there fails the whole upload: Drain and Commit raise its error, and the roll-back
// removes its row with the others.
class TKelvaraChunkUpload {
 public:
  static constexpr size_t kChunkWritesInFlight = 64;
  static constexpr size_t kChunksPerWake = 4;
  // Pages written between two starts of the page file's writeback (8 MB).
  static constexpr size_t kPagesPerWriteback = 512;

  // Takes the writer lock, or uses `heldLock` when the caller holds it already.
  TKelvaraChunkUpload(TKelvaraStorageDatabase& db, const std::filesystem::path& userFolder,
                      const std::function<bool()>& keepWaiting = {},
                      std::unique_ptr<TKelvaraChunkStoreLock> heldLock = nullptr);
  ~TKelvaraChunkUpload();
  TKelvaraChunkUpload(const TKelvaraChunkUpload&) = delete;
  TKelvaraChunkUpload& operator=(const TKelvaraChunkUpload&) = delete;

  // Fills the batch table for `count` announced chunks and returns the Needed bytes: 1 for a
  // chunk neither in the index nor earlier in this batch. While pages are checked
  // (ChecksPages), the first row of the index whose page holds the chunk is taken, and a chunk
  // without one is needed again.
  std::array<uint8_t, kChunkBatchSize> LookUp(uint32_t count,
                                              const std::array<uint32_t, kChunkBatchSize>& crcs,
                                              const std::array<TMD5Digest, kChunkBatchSize>& md5s);
  // Stores the data of needed chunk `index` (16384 bytes) in a free page or at the end and
  // waits until it is written. Data that does not match the announced digests raises
  // EKelvaraException 101; so does an index that was not announced as needed or was stored
  // already.
  void Store(uint32_t index, const uint8_t* data, uint32_t length);

  // A buffer of 16384 bytes for the next chunk to queue (its contents are undefined); waits
  // while kChunkWritesInFlight chunks are on their way.
  std::vector<uint8_t> TakeBuffer();
  // Gives needed chunk `index` its page and row and hands its data (`length` bytes of
  // `data`, LZRW1-KH compressed when `compressed`) to the writer threads. A wrong index
  // raises EKelvaraException 101 at once; data that does not give the announced chunk raises
  // it from a later Drain, CheckWrites or Commit.
  void Queue(uint32_t index, std::vector<uint8_t> data, uint32_t length, bool compressed);
  // Raises the error of a queued chunk that failed so far, without waiting.
  void CheckWrites();
  // Waits until every queued chunk is written, then as CheckWrites.
  void Drain();

  // The references of the batch in order; every repeat takes its twin's row.
  std::vector<TChunkReference> References();

  // Writes every queued chunk, flushes the page file and commits the index transaction.
  void Commit();
  void Rollback();
  // Pages of the page file that the index did not list when the upload began (kept whole; no
  // free page is taken while there are any).
  int64_t UnlistedPages() const { return unlisted_; }
  // What the store's check found when the upload began.
  const TChunkStoreCheck& Check() const { return check_; }
  // True when found chunks are used only where their pages hold them.
  bool ChecksPages() const { return checkPages_; }
  // Lines for the monthly log on what the start of the upload settled (a crashed change cut
  // back, a mark that did not belong to the page file).
  const std::vector<std::string>& RepairLines() const { return repairs_; }
  TKelvaraChunkStorage& Storage() { return storage_; }
  TKelvaraChunkBatch& Batch() { return batch_; }

 private:
  struct TChunkWrite {
    std::vector<uint8_t> Data;
    uint32_t Length = 0;
    bool Compressed = false;
    int64_t Page = 0;
    uint32_t CRC32 = 0;
    TMD5Digest MD5{};
  };
  // Page for the next new chunk: a free page of the index, else the next page at the end.
  int64_t TakePage();
  // True when the page of `row` holds the chunk (rows this upload added hold theirs).
  bool Holds(const TKelvaraChunkRow& row, uint32_t crc32, const TMD5Digest& md5);
  void StartWriters();
  void WakeWriters();
  void StopWriters();
  void WriterLoop();
  void Write(TChunkWrite& job, std::vector<uint8_t>& plain);

  TKelvaraStorageDatabase& db_;
  std::filesystem::path userFolder_;
  std::unique_ptr<TKelvaraChunkStoreLock> lock_;
  TKelvaraChunkStorage storage_;
  TKelvaraChunkBatch batch_;
  std::array<bool, kChunkBatchSize> needed_{};
  uint32_t count_ = 0;
  bool active_ = false;
  int64_t unlisted_ = 0;         // pages of the file the index does not list
  TChunkStoreCheck check_;
  std::optional<TPageFileStamp> startStamp_;  // the page file's at the start, when verified
  bool checkPages_ = false;      // found chunks are checked against their pages
  int64_t lastOldRow_ = 0;       // rows above it were added by this upload
  std::vector<std::string> repairs_;
  int64_t startPages_ = 0;       // whole pages at the start: the mark
  bool marked_ = false;          // the mark is on disk
  bool pagesTaken_ = false;      // a page was given to a chunk (the file may have changed)
  int64_t appendPage_ = 0;       // the next page past the end
  bool freePagesLeft_ = true;    // false once the index had no free page for this transaction
  std::vector<int64_t> freePages_;  // taken from the index, not yet given out

  std::mutex mutex_;
  std::condition_variable wake_;  // writers: work or stop
  std::condition_variable done_;  // the caller: a chunk was written or a buffer came back
  std::deque<TChunkWrite> queue_;
  std::vector<std::vector<uint8_t>> spare_;
  size_t inFlight_ = 0;  // taken buffers not yet back
  size_t pending_ = 0;   // queued chunks not yet written
  size_t written_ = 0;   // pages written by the writers
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> writers_;
};

// The mark beside the page file (in the user folder): the number of whole pages the file goes
// back to should the process die before the change under way is settled, and the page file's
// stamp when the mark was written. An upload writes it before it writes its first page (a free
// one or one past the end) and removes it once its index has committed or its pages are cut
// off again; trimming writes the page it cuts to before its rows go. Written durably: under a
// temporary name, flushed, renamed, the folder flushed. Only a store whose files belong
// together gets a mark.
inline constexpr const char* kPageMarkName = "~pagemark.kvr";
void WritePageMark(const std::filesystem::path& userFolder, int64_t pages);
// Nothing when there is no mark or it cannot be read.
std::optional<int64_t> ReadPageMark(const std::filesystem::path& userFolder);
// The page file's stamp the mark recorded; nothing for a mark without one (an older server's).
std::optional<TPageFileStamp> ReadPageMarkStamp(const std::filesystem::path& userFolder);
void RemovePageMark(const std::filesystem::path& userFolder);

// Settles what a crash left in the chunk store of `userFolder`: the page file goes back to its
// mark, never below a page the index lists nor below a page that a deduplicated archive file the
// index does not list refers to, and the mark goes; without a mark nothing is cut. A mark counts
// only when its stamp is the one the index holds (a mark put back with an older index from a
// time the page file has moved on from still counts, and is held off the newer archives' pages
// by their files). No stamp is renewed after a cut: the store stays unverified until its check
// (VerifyChunkStore) has run. A mark that outlived its change (the index committed, then the
// process died) goes without a word; one that does not belong is named. Half-written marks and
// notes go too. The caller holds the writer lock, has undone the crashed upload's temporary
// archive and unfinished registration, and `index` is the folder's sound index. Each cut and
// each mark that did not count is told to `report` (one line each). Returns the pages of the
// file the index does not list.
int64_t RecoverChunkStore(TKelvaraSQLDatabase& index, const std::filesystem::path& userFolder,
                          const std::function<void(const std::string&)>& report = {});

// The note in which servers of before the store's check remembered how many unlisted pages
// they had named; recovery removes it.
inline constexpr const char* kKeptPagesNoteName = "~keptpages.kvr";

// Trims the run of free pages that ends the page file of one user folder, in windows of 500
// free-page rows with `pause` after each cut, while `mayGoOn` says so. Skips a folder whose
// store is in use, has no index or no page file, holds a mark (a crashed change that the next
// start or upload settles first) or is unverified (an index that does not belong to the page
// file, whose free pages may hold newer chunks). Renews the stamp after each cut. Errors end
// the trimming of the folder silently (it is retried on the next run). The caller holds the
// server's maintenance flag. Returns the number of pages cut.
int64_t TrimChunkStorage(const std::filesystem::path& userFolder,
                         const std::function<bool()>& mayGoOn,
                         std::chrono::milliseconds pause = std::chrono::milliseconds(500));

}  // namespace kelvara
