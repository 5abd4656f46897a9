/*
 * Reads the files of a backup ahead of the session on reader threads. Each file is split into
 * pieces, and the pieces are deflated or chunk-digested on worker threads, all under one mutex.
 * The session calls Open for each index in turn, calls NextPiece until it returns null, calls
 * Release on every piece it is done with, and then calls Digest and ChangeReason. Readers are
 * throttled by a memory budget on the bytes held by a file and all files before it, kept in a
 * Fenwick tree, so earlier files always come first. TBackupFileReader does the opening checks,
 * pads a shrunken file with zeros and explains afterwards how the file changed.
 */
#include "client/engine/BackupPipeline.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/engine/BackupScan.h"
#include "client/engine/DeepPath.h"
#include "code/KelvaraErrors.h"
#include "code/ParallelDeflate.h"
#include "code/crc32.h"
#include "code/Tools.h"

namespace kelvara {

namespace {

std::mutex readHookLock;
// This flag lets Read skip the lock entirely while no hook is set.
std::atomic<bool> readHookSet{false};
TBackupFileReader::TReadHook readHook;

// Failures of an open that asking again cannot mend: the user would only be asked to no end.
bool RetryMayHelp(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
    case EISDIR:
    case ENXIO:
    case ENODEV: return false;
    default: return true;
  }
}

// The reason an entry that is not a regular file is not read.
std::string NotAFileReason(uint32_t mode) {
  return S_ISDIR(mode) ? CannotOpenReason(EISDIR) : SkippedTypeReason(mode);
}

std::string Format(const char* format, long long a, long long b) {
  char text[160];
  // snprintf cuts any text longer than the 159 characters the buffer holds.
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

}  // namespace

void TBackupFileReader::SetReadHook(TReadHook hook) {
  std::lock_guard lock(readHookLock);
  readHook = std::move(hook);
  // The flag is updated under the same lock as the hook, after the hook has been replaced.
  readHookSet = static_cast<bool>(readHook);
}

TBackupFileReader::TBackupFileReader(const std::string& path, bool backupSemantics, bool folder) {
  Open(path, backupSemantics, folder);
}

TBackupFileReader::TBackupFileReader(const TKelvaraArchiveFileDescriptor& file,
                                     bool backupSemantics)
    : listed_(std::max<int64_t>(file.FileSize, 0)), listedTime_(file.LastModified) {
  // Described before it is opened: opening a pipe, even without blocking, would release a
  // writer waiting for its reader, and that writer would fail once the pipe is closed again.
  struct statx stx {};
  if (!DescribeDeep(file.ScanPath, stx))
    throw EBackupFileOpenError(file.ScanPath, CannotOpenReason(errno), RetryMayHelp(errno));
  if (!S_ISREG(stx.stx_mode))
    throw EBackupFileOpenError(file.ScanPath, NotAFileReason(stx.stx_mode), false);
  Open(file.ScanPath, backupSemantics, false);
}

void TBackupFileReader::Open(const std::string& path, bool backupSemantics, bool folder) {
  // O_NONBLOCK stops the open from hanging on a FIFO or device; it is cleared again once the type
  // checks pass. O_NOFOLLOW refuses a symlink at the last component with ELOOP, which RetryMayHelp
  // treats as final.
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (folder ? O_DIRECTORY : 0);
  // The scan path may be longer than the system takes in one call: it is opened a part at a
  // time.
  fd_ = OpenDeep(AT_FDCWD, path, flags);
  if (fd_ < 0) throw EBackupFileOpenError(path, CannotOpenReason(errno), RetryMayHelp(errno));
  // The descriptor must be closed here because Open runs inside a constructor. If that constructor
  // throws, no destructor runs to close it.
  auto refuse = [&](std::string reason, bool retryable) {
    ::close(fd_);
    fd_ = -1;
    throw EBackupFileOpenError(path, std::move(reason), retryable);
  };
  struct stat st {};
  if (::fstat(fd_, &st) != 0) refuse(CannotReadReason(errno), RetryMayHelp(errno));
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    refuse(NotAFileReason(st.st_mode), false);
  // Nothing of the file has been sent: a file that lost bytes since the scan is left out
  // rather than stored with zeros in their place.
  if (listed_ >= 0 && st.st_size < listed_)
    refuse(Format("Changed since the scan: %lld of its %lld bytes left, not read",
                  static_cast<long long>(st.st_size), static_cast<long long>(listed_)),
           false);
  // ChangeReason later compares the modification time against this value, taken at open.
  openedTime_ = st.st_mtim;
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (backupSemantics) {
    try {
      // The backup-semantics stream receives the listed size and enforces it itself.
      stream_ = std::make_unique<platform::BackupStreamReader>(fd_, listed_);
    } catch (const platform::EBackupStreamError& e) {
      refuse(CannotReadReason(e.SystemError()), RetryMayHelp(e.SystemError()));
    }
  }
  // path_ is set only after every check has passed. Read uses it in its error message and when
  // calling the hook.
  path_ = path;
}

TBackupFileReader::~TBackupFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

size_t TBackupFileReader::Read(void* buffer, size_t count) {
  if (readHookSet) {
    std::lock_guard lock(readHookLock);
    // The hook is called under the lock, with the path and current offset, before every read.
    if (readHook) readHook(path_, position_);
  }
  auto* out = static_cast<uint8_t*>(buffer);
  // The stream of backup semantics keeps to the listed size itself.
  const bool limited = listed_ >= 0 && !stream_;
  // For example, with 100 listed bytes, position 80 and a request of 64, only 20 are read.
  if (limited) count = static_cast<size_t>(std::min<int64_t>(count, listed_ - position_));
  size_t done = 0;
  // The loop reads until the request is filled or end of file returns 0. A read interrupted by a
  // signal (EINTR) is retried.
  while (done < count) {
    size_t n;
    if (stream_) {
      n = stream_->Read(out + done, count - done);
    } else {
      ssize_t r = ::read(fd_, out + done, count - done);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) throw EKelvaraException(kErrGeneral, "Error reading from " + path_);
      n = static_cast<size_t>(r);
    }
    if (n == 0) break;
    done += n;
  }
  if (limited && done < count) {
    // The first short offset is kept, and the gap is filled with zeros. With 100 bytes listed and
    // 90 left, a 36-byte read at 64 gets 26 bytes: endedAt_ becomes 90 and 10 zeros follow.
    if (endedAt_ < 0) endedAt_ = position_ + static_cast<int64_t>(done);
    std::memset(out + done, 0, count - done);
    done = count;
  }
  position_ += static_cast<int64_t>(done);
  return done;
}

// Checks run in this order: the data ended early; then a byte exists past the listed size; then
// the size or time differs. An empty string means no change was found, or there is no listed size,
// or no file is open.
std::string TBackupFileReader::ChangeReason() const {
  if (listed_ < 0 || fd_ < 0) return std::string();
  const int64_t ended = stream_ ? stream_->DataEndedAt() : endedAt_;
  if (ended >= 0)
    return Format("Changed during the backup: it ended after %lld of its %lld bytes, zeros "
                  "stored for the rest",
                  static_cast<long long>(ended), static_cast<long long>(listed_));
  uint8_t byte = 0;
  ssize_t more;
  do {
    // pread reads the byte after the listed size without moving the file offset.
    more = ::pread(fd_, &byte, 1, listed_);
  } while (more < 0 && errno == EINTR);
  struct stat now {};
  const bool described = ::fstat(fd_, &now) == 0;
  if (more > 0)
    return Format("Changed during the backup: it has %lld bytes now, its first %lld stored",
                  static_cast<long long>(std::max<int64_t>(now.st_size, listed_ + 1)),
                  static_cast<long long>(listed_));
  // Written to in place: the size is the listed one, the time is not (the time as the archive
  // keeps it, and to the nanosecond against the time when the file was opened).
  if (!described || now.st_size != listed_ || now.st_mtim.tv_sec != openedTime_.tv_sec ||
      now.st_mtim.tv_nsec != openedTime_.tv_nsec ||
      FileTimeToArchiveTime(now.st_mtim.tv_sec, now.st_mtim.tv_nsec) != listedTime_)
    return "Changed during the backup: written to since the scan";
  return std::string();
}

int BackupWorkerCount() {
  // A value from 1 to 64 overrides the count. Text that atoi cannot parse gives 0 and is ignored.
  if (const char* text = std::getenv("KELVARA_BACKUP_WORKERS")) {
    const int n = std::atoi(text);
    if (n >= 1 && n <= 64) return n;
  }
  const unsigned cores = UsableCoreCount();
  // Otherwise the usable core count is used, clamped to 1–16.
  return static_cast<int>(std::clamp(cores, 1u, 16u));
}

void ReadChunkBatch(TBackupFileReader& reader, TPipelinePiece& piece) {
  constexpr size_t kBatchBytes = size_t{kPipelineChunkSize} * kPipelineChunksPerBatch;
  piece.Plain.resize(kBatchBytes);
  // One read of the whole batch ends where reading chunk by chunk would: at the first short one.
  const size_t n = reader.Read(piece.Plain.data(), kBatchBytes);
  // The byte count is rounded up to whole chunks, so 2.5 chunks of data give 3 chunks. A file that
  // exactly fills a batch is followed by one more batch with 0 chunks and Last set.
  const size_t chunks = (n + kPipelineChunkSize - 1) / kPipelineChunkSize;
  piece.Plain.resize(chunks * kPipelineChunkSize);
  // The tail of the last chunk is zeroed because buffers from TakeSpare(true) still hold earlier
  // bytes, and the chunk digests cover the whole chunk.
  std::fill(piece.Plain.begin() + static_cast<ptrdiff_t>(n), piece.Plain.end(), 0);
  piece.BytesRead = n;
  piece.Last = n < kBatchBytes;
  piece.Chunks.assign(chunks, TPipelineChunk{});
}

void ReadChunkBatch(TBackupFileReader& reader, TPipelinePiece& piece, TMD5& md5) {
  ReadChunkBatch(reader, piece);
  // The file MD5 covers only the bytes read, never the padding.
  md5.Update(piece.Plain.data(), piece.BytesRead);
}

void DigestChunkBatch(TPipelinePiece& piece) {
  for (size_t i = 0; i < piece.Chunks.size(); ++i) {
    const uint8_t* data = piece.Plain.data() + i * kPipelineChunkSize;
    TMD5 md5;
    md5.Update(data, kPipelineChunkSize);
    piece.Chunks[i].MD5 = md5.GetDigest();
    // Each chunk's digests cover the full chunk size, padding zeros included. The CRC is seeded
    // with 0xFFFFFFFF.
    piece.Chunks[i].CRC32 = CalcCRC32(0xFFFFFFFFu, data, kPipelineChunkSize);
  }
}

void PackChunk(TLZRWCompressor& compressor, TPipelinePiece& piece, size_t index) {
  TPipelineChunk& chunk = piece.Chunks[index];
  // The output buffer is sized at the chunk size plus 6 bytes. When the compressor reports that
  // the chunk did not compress, Packed is left empty.
  chunk.Packed.resize(kPipelineChunkSize + 6);
  uint32_t length = 0;
  chunk.Compressed = compressor.Compress(piece.Plain.data() + index * kPipelineChunkSize,
                                         chunk.Packed.data(), length, kPipelineChunkSize);
  chunk.Packed.resize(chunk.Compressed ? length : 0);
}

namespace {
// The head file may always hold this many pieces, whatever the budget.
constexpr size_t kHeadPieces = 4;
constexpr size_t kBudgetPerWorker = 2u << 20;
constexpr size_t kChunkBudgetPerWorker = 4u << 20;
// The budget is 2 MiB per worker, or 4 MiB when chunked, and never below 8 MiB. So 3 workers
// unchunked get 8 MiB, and 8 chunked workers get 32 MiB.
constexpr size_t kMinimumBudget = 8u << 20;
}  // namespace

TBackupPipeline::TBackupPipeline(std::vector<const TKelvaraArchiveFileDescriptor*> files,
                                 int jobLevel, bool backupSemantics, int workers, bool chunked)
    : files_(files.size()),
      level_(chunked ? 0 : ZlibLevelOfJobLevel(jobLevel)),
      backupSemantics_(backupSemantics),
      chunked_(chunked),
      pieceSize_(chunked ? size_t{kPipelineChunkSize} * kPipelineChunksPerBatch : kPipelinePieceSize),
      heldTree_(files.size() + 1, 0) {
  for (size_t i = 0; i < files.size(); ++i) files_[i].Descriptor = files[i];
  workers = std::max(workers, 1);
  budget_ = std::max(kMinimumBudget,
                     (chunked ? kChunkBudgetPerWorker : kBudgetPerWorker) * static_cast<size_t>(workers));
  // There are never more readers than files, and at least one reader.
  const int readers = std::min<int>(workers, static_cast<int>(std::max<size_t>(files.size(), 1)));
  // Buffers of as many pieces as may be held: fresh ones would cost a page fault per 4 KB.
  spareLimit_ = 2 * (budget_ / pieceSize_ + static_cast<size_t>(readers) + kHeadPieces);
  try {
    // Named, so that a profile per thread shows which stage is busy.
    auto start = [this](const char* name, void (TBackupPipeline::*loop)()) {
      threads_.emplace_back([this, name, loop] {
        ::pthread_setname_np(::pthread_self(), name);
        (this->*loop)();
      });
    };
    for (int i = 0; i < readers; ++i) start("kvb-read", &TBackupPipeline::ReaderLoop);
    // Chunked mode sets the level to 0, so deflate and chunk workers never both run. At level 0
    // and unchunked, only readers run and pieces are stored as read.
    for (int i = 0; level_ != 0 && i < workers; ++i)
      start("kvb-deflate", &TBackupPipeline::CompressorLoop);
    for (int i = 0; chunked_ && i < workers; ++i) start("kvb-chunk", &TBackupPipeline::ChunkWorkerLoop);
  } catch (...) {
    Stop();
    throw;
  }
}

TBackupPipeline::~TBackupPipeline() { Stop(); }

// Stop can be called more than once: threads_ is cleared, and stopping_ makes every wait return.
void TBackupPipeline::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (TReaderWait* reader : waitingReaders_) reader->Wake.notify_one();
  }
  workWait_.notify_all();
  sessionWait_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void TBackupPipeline::AddHeld(size_t file, ptrdiff_t bytes) {
  // The step ~i+1 equals -i, so this adds the lowest set bit. A negative amount wraps in size_t,
  // and the modular sums still come out right.
  for (size_t i = file + 1; i < heldTree_.size(); i += i & (~i + 1))
    heldTree_[i] += static_cast<size_t>(bytes);
}

size_t TBackupPipeline::HeldUpTo(size_t file) const {
  size_t sum = 0;
  // This returns the bytes held by files 0 through the given file, inclusive.
  for (size_t i = file + 1; i > 0; i -= i & (~i + 1)) sum += heldTree_[i];
  return sum;
}

bool TBackupPipeline::MayRead(size_t index) {
  // A reader may go on when stopping, when the files up to and including its own hold less than
  // the budget, or when it is on the head file and holds fewer than four pieces.
  return stopping_ || HeldUpTo(index) < budget_ ||
         (index == headFile_ && files_[index].Held < kHeadPieces);
}

// Only the readers that may go on are woken, each on its own condition.
void TBackupPipeline::WakeReaders() {
  for (TReaderWait* reader : waitingReaders_)
    if (MayRead(reader->File)) reader->Wake.notify_one();
}

// The session only ever waits for the file it is on.
void TBackupPipeline::WakeSession(size_t file) {
  if (sessionWaits_ && file == headFile_) sessionWait_.notify_one();
}

template <class Predicate>
void TBackupPipeline::SessionWait(std::unique_lock<std::mutex>& lock, Predicate ready) {
  if (ready()) return;
  // sessionWaits_ lets WakeSession skip the notify while the session is not waiting.
  sessionWaits_ = true;
  sessionWait_.wait(lock, ready);
  sessionWaits_ = false;
}

void TBackupPipeline::StepDone(TPipelinePiece& piece) {
  // Pending counts the open steps: the reader's own MD5 step, plus one worker step when there is
  // work. The piece becomes Ready when the count reaches 0.
  if (--piece.Pending > 0) return;
  piece.Ready = true;
  WakeSession(piece.File);
}

void TBackupPipeline::PushWork(const std::shared_ptr<TPipelinePiece>& piece, int chunk) {
  // Within a file, digest or deflate work for piece s gets rank 2s and packing of a chunk gets
  // 2s+3. Packing of piece s therefore ranks between the batch work of pieces s+1 (2s+2) and s+2
  // (2s+4).
  const size_t rank = chunk < 0 ? 2 * piece->Sequence : 2 * piece->Sequence + 3;
  work_.push(TWork{piece, chunk, {piece->File, rank, static_cast<size_t>(chunk + 1)}});
  workWait_.notify_one();
}

void TBackupPipeline::ReaderLoop() {
  for (;;) {
    size_t index;
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || nextFile_ >= files_.size()) return;
      // Files are handed out in index order, one whole file per reader at a time.
      index = nextFile_++;
    }
    ReadFile(index);
  }
}

void TBackupPipeline::ReadFile(size_t index) {
  TFile& file = files_[index];
  std::unique_ptr<TBackupFileReader> reader;
  try {
    reader = std::make_unique<TBackupFileReader>(*file.Descriptor, backupSemantics_);
  } catch (const std::exception&) {
    // The session opens it again itself and reports why it could not.
    std::lock_guard lock(mutex_);
    file.OpenFailed = true;
    WakeSession(index);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    file.Opened = true;
    WakeSession(index);
  }
  TMD5 md5;
  std::vector<uint8_t> window;
  // A file read whole in one piece when it is as small as the scan saw it; one byte more shows
  // that it ends there.
  const int64_t expected = std::max<int64_t>(file.Descriptor->FileSize, 0);
  // Asking for one byte more than the scan size reads a small file in one piece. With a 1000-byte
  // scan size, the reader caps the read at 1000, which is fewer than the 1001 asked for, so the
  // piece is Last.
  size_t want = static_cast<size_t>(std::min<int64_t>(expected + 1, kPipelinePieceSize));
  for (size_t sequence = 0;; ++sequence) {
    {
      std::unique_lock lock(mutex_);
      if (!MayRead(index)) {
        TReaderWait wait;
        wait.File = index;
        // The wait object lives on this thread's stack, so it is removed from the list as soon as
        // the wait ends.
        waitingReaders_.push_back(&wait);
        wait.Wake.wait(lock, [&] { return MayRead(index); });
        waitingReaders_.erase(std::find(waitingReaders_.begin(), waitingReaders_.end(), &wait));
      }
      if (stopping_) return;
    }
    auto piece = std::make_shared<TPipelinePiece>();
    piece->File = index;
    piece->Sequence = sequence;
    // A pooled buffer keeps its size and is overwritten without being zeroed first.
    piece->Plain = TakeSpare(true);
    try {
      if (chunked_) {
        ReadChunkBatch(*reader, *piece);
      } else {
        piece->Plain.resize(want);
        const size_t n = reader->Read(piece->Plain.data(), want);
        piece->Plain.resize(n);
        piece->Last = n < want;
        piece->BytesRead = n;
      }
    } catch (...) {
      std::lock_guard lock(mutex_);
      // The error is stored on the file. NextPiece rethrows it once the pieces already queued have
      // been taken.
      file.Error = std::current_exception();
      file.ReadDone = true;
      WakeSession(index);
      return;
    }
    const size_t n = piece->Plain.size();
    if (level_ != 0) {
      // Each piece gets a copy of the window built from earlier pieces as its deflate dictionary.
      // The window is not updated after the last piece.
      piece->Dictionary = window;
      if (!piece->Last) KeepDictionary(window, piece->Plain.data(), n);
    }
    // The workers digest or compress the piece while this thread adds it to the file's MD5; the
    // piece is Ready when both are done. Nobody writes to Plain from here on.
    const bool work = level_ != 0 || chunked_;
    {
      std::lock_guard lock(mutex_);
      // Held bytes are counted at Plain's size, which includes padding when chunked. Release
      // subtracts the same amount.
      AddHeld(index, static_cast<ptrdiff_t>(n));
      ++file.Held;
      file.Pieces.push_back(piece);
      piece->Pending = work ? 2 : 1;
      if (work) PushWork(piece, -1);
    }
    md5.Update(piece->Plain.data(), piece->BytesRead);
    // The block CRC is computed only when storing without compression, and only for full pieces.
    if (level_ == 0 && !chunked_ && n == kPipelinePieceSize)
      piece->BlockCRC = CalcCRC32(0xFFFFFFFF, piece->Plain.data(), n);
    // ChangeReason does file I/O, so it runs outside the lock.
    std::string change = piece->Last ? reader->ChangeReason() : std::string();
    {
      std::lock_guard lock(mutex_);
      if (piece->Last) {
        file.Digest = md5.GetDigest();
        file.Change = std::move(change);
        file.ReadDone = true;
      }
      StepDone(*piece);
    }
    if (piece->Last) return;
    want = kPipelinePieceSize;
  }
}

void TBackupPipeline::CompressorLoop() {
  TPieceDeflater deflater(level_);
  for (;;) {
    std::shared_ptr<TPipelinePiece> piece;
    {
      std::unique_lock lock(mutex_);
      workWait_.wait(lock, [&] { return stopping_ || !work_.empty(); });
      // Stopping ends the loop even if work is still queued.
      if (stopping_) return;
      piece = work_.top().Piece;
      work_.pop();
    }
    TByteBuffer out = TakeSpare();
    // Adler-32 starts at 1. After an exception the piece still completes, so the session meets the
    // error in NextPiece.
    uint32_t adler = 1;
    std::exception_ptr error;
    try {
      adler = deflater.Deflate(piece->Dictionary.data(), piece->Dictionary.size(),
                               piece->Plain.data(), piece->Plain.size(), piece->Last, out);
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    piece->Output = std::move(out);
    piece->Adler = adler;
    piece->Dictionary = {};
    piece->Error = error;
    StepDone(*piece);
  }
}

void TBackupPipeline::ChunkWorkerLoop() {
  TLZRWCompressor compressor;
  for (;;) {
    TWork work;
    {
      std::unique_lock lock(mutex_);
      workWait_.wait(lock, [&] { return stopping_ || !work_.empty(); });
      if (stopping_) return;
      work = work_.top();
      work_.pop();
      if (work.Chunk >= 0) {
        // A chunk the server turned down, or of a batch already sent.
        TPipelineChunk& chunk = work.Piece->Chunks[static_cast<size_t>(work.Chunk)];
        // A chunk that RequestPack set back to unpacked, or that belongs to a released piece, is
        // skipped. Busy counts chunks held by a worker, so Release does not pool buffers still in
        // use.
        if (chunk.State != TPipelineChunk::kQueued || work.Piece->Released) continue;
        chunk.State = TPipelineChunk::kPacking;
        ++work.Piece->Busy;
      }
    }
    TPipelinePiece& piece = *work.Piece;
    if (work.Chunk < 0) {
      DigestChunkBatch(piece);
      std::lock_guard lock(mutex_);
      // With packAhead_, every chunk is queued for packing right after digesting, before the
      // session asks for it.
      if (packAhead_) {
        for (size_t i = 0; i < piece.Chunks.size(); ++i) {
          piece.Chunks[i].State = TPipelineChunk::kQueued;
          PushWork(work.Piece, static_cast<int>(i));
        }
      }
      StepDone(piece);
    } else {
      PackChunk(compressor, piece, static_cast<size_t>(work.Chunk));
      std::lock_guard lock(mutex_);
      piece.Chunks[static_cast<size_t>(work.Chunk)].State = TPipelineChunk::kPacked;
      --piece.Busy;
      // The session may be blocked in WaitPacked for this chunk.
      WakeSession(piece.File);
    }
  }
}

void TBackupPipeline::RequestPack(const std::shared_ptr<TPipelinePiece>& piece,
                                  const std::array<bool, kPipelineChunksPerBatch>& wanted) {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < piece->Chunks.size(); ++i) {
    TPipelineChunk& chunk = piece->Chunks[i];
    if (!wanted[i]) {
      // Queued chunks that are no longer wanted are marked unpacked; workers drop their queue
      // entries. Chunks already packing or packed are left as they are.
      if (chunk.State == TPipelineChunk::kQueued) chunk.State = TPipelineChunk::kUnpacked;
    } else if (chunk.State == TPipelineChunk::kUnpacked) {
      chunk.State = TPipelineChunk::kQueued;
      PushWork(piece, static_cast<int>(i));
    }
  }
}

const TPipelineChunk& TBackupPipeline::WaitPacked(const std::shared_ptr<TPipelinePiece>& piece,
                                                  size_t index) {
  std::unique_lock lock(mutex_);
  TPipelineChunk& chunk = piece->Chunks[index];
  // The caller must have requested this chunk, or it would never be packed.
  KELVARA_ASSERT(chunk.State != TPipelineChunk::kUnpacked);
  SessionWait(lock, [&] { return chunk.State == TPipelineChunk::kPacked; });
  return chunk;
}

bool TBackupPipeline::Open(size_t index) {
  std::unique_lock lock(mutex_);
  headFile_ = index;
  // The new head changes what MayRead allows, so the waiting readers are checked again.
  WakeReaders();
  TFile& file = files_[index];
  SessionWait(lock, [&] { return file.Opened || file.OpenFailed; });
  // false means the open failed. The session then opens the file itself to report why.
  return file.Opened;
}

std::shared_ptr<TPipelinePiece> TBackupPipeline::NextPiece(size_t index) {
  std::unique_lock lock(mutex_);
  TFile& file = files_[index];
  SessionWait(lock, [&] {
    return (!file.Pieces.empty() && file.Pieces.front()->Ready) ||
           (file.Pieces.empty() && file.ReadDone);
  });
  // No pieces left and reading done means the end of the file, or the read error if one was
  // stored.
  if (file.Pieces.empty()) {
    if (file.Error) std::rethrow_exception(file.Error);
    return nullptr;
  }
  std::shared_ptr<TPipelinePiece> piece = std::move(file.Pieces.front());
  file.Pieces.pop_front();
  // A compression failure stops the file at the piece it hit.
  if (piece->Error) std::rethrow_exception(piece->Error);
  return piece;
}

TByteBuffer TBackupPipeline::TakeSpare(bool keepSize) {
  std::lock_guard lock(mutex_);
  // An empty pool returns an empty buffer, which the caller grows as needed.
  if (spare_.empty()) return {};
  TByteBuffer buffer = std::move(spare_.back());
  spare_.pop_back();
  // A buffer that keeps its size is filled again without being zeroed first.
  if (!keepSize) buffer.clear();
  return buffer;
}

TMD5Digest TBackupPipeline::Digest(size_t index) {
  std::lock_guard lock(mutex_);
  return files_[index].Digest;
}

std::string TBackupPipeline::ChangeReason(size_t index) {
  std::lock_guard lock(mutex_);
  return files_[index].Change;
}

void TBackupPipeline::Release(const std::shared_ptr<TPipelinePiece>& piece) {
  std::lock_guard lock(mutex_);
  AddHeld(piece->File, -static_cast<ptrdiff_t>(piece->Plain.size()));
  --files_[piece->File].Held;
  piece->Released = true;
  // A chunk packed ahead may still be in a worker's hands; its buffer then goes with the piece.
  if (piece->Busy == 0)
    for (auto* buffer : {&piece->Plain, &piece->Output})
      if (spare_.size() < spareLimit_ && buffer->capacity() >= pieceSize_)
        spare_.push_back(std::move(*buffer));
  // The freed bytes may bring waiting readers back under the budget.
  WakeReaders();
}

}  // namespace kelvara
