// Reads, hashes and compresses the files of a backup ahead of the session thread, which only
// sends the finished pieces in the order of the upload.
//
// Reader threads take the files in upload order, one file each at a time: they open it, read it
// in pieces of 512 KB and, when the stream is compressed, hand every piece to the compressor
// threads (each piece primed with the 32 KB before it, see ParallelDeflate.h) while they add it
// to the file's MD5 themselves. The session thread takes the pieces of one file after another
// and gives each back once sent. Work waiting for a worker goes in upload order (the file, then
// the piece), so the piece the session waits for is done first.
// Memory in flight is bounded in upload order: a reader waits while the input read and not yet
// sent of its own file and of the files before it exceeds the budget (2 MB per worker, 8 MB at
// least), except for the file the session is waiting on, which may always hold up to 4 pieces.
// Later files therefore never hold back the file the session needs. So at most budget +
// (readers + 4) pieces of input are held, each with a compressed copy of about its size; the
// buffers of as many pieces are kept for reuse, plus one deflate state (about 270 KB) per worker:
// about 55 MB with 8 workers, whatever the file sizes.
//
// A deduplicated upload takes pieces of one chunk batch (16 chunks of 16 KB, the last one padded
// with zeros) with a budget of 4 MB per worker (8 MB at least): the workers compute each chunk's
// CRC-32 and MD5 while the reader adds the batch to the file's MD5 and, while the server keeps
// asking for the chunks of recent batches, pack every chunk to its LZRW1-KH form ahead, one chunk
// per task; otherwise a chunk is packed when the session asks for it, and chunks packed ahead that
// the server turns down are dropped from the work still waiting. With pieces of 256 KB and each
// with at most its size again in packed chunks, that is about 75 MB with 8 workers.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "code/KelvaraErrors.h"
#include "code/KelvaraStorage.h"
#include "code/ParallelDeflate.h"
#include "code/fastMd5.h"
#include "code/lzrw1kh.h"
#include "platform/BackupStream.h"

namespace kelvara {

// Why a file of the upload was not opened: the reason as the run's log gives it, and whether
// asking the user to try again may help (another program holds the file, the system ran out
// of descriptors or memory) or cannot (no permission, gone, no longer a regular file, shorter
// than listed).
class EBackupFileOpenError : public EKelvaraException {
 public:
  EBackupFileOpenError(const std::string& path, std::string reason, bool retryable)
      : EKelvaraException(kErrGeneral, "Error opening " + path),
        reason_(std::move(reason)),
        retryable_(retryable) {}
  const std::string& Reason() const { return reason_; }
  bool Retryable() const { return retryable_; }

 private:
  std::string reason_;
  bool retryable_;
};

// Reads one file or folder for upload. It opens without following a link and without blocking,
// and takes only regular files (and folders for their security data); any other entry is
// refused before it is opened, since a pipe or device would hold the upload or stream without
// end.
//
// A listed file yields exactly its listed size, whatever happens to it meanwhile: the archive
// holds the file's record with that size before any data, so the data must match it. Bytes
// past the listed size are not read; a file that ends sooner is completed with zeros. One that
// is already shorter when it is opened is refused (nothing of it has been sent yet). What
// changed is told by ChangeReason once the file is read.
class TBackupFileReader {
 public:
  // A folder (`folder`) or a file read to its end.
  TBackupFileReader(const std::string& path, bool backupSemantics, bool folder);
  // The listed file at its ScanPath, read as FileSize bytes (with backup semantics: the
  // stream's data section has that size). Throws EBackupFileOpenError.
  TBackupFileReader(const TKelvaraArchiveFileDescriptor& file, bool backupSemantics);
  ~TBackupFileReader();
  TBackupFileReader(const TBackupFileReader&) = delete;
  TBackupFileReader& operator=(const TBackupFileReader&) = delete;
  // Fills the buffer; fewer bytes only at the end.
  size_t Read(void* buffer, size_t count);
  // After the last Read of a listed file: empty when it stayed as the scan saw it (its size and
  // time), else how it changed and what was stored of it.
  std::string ChangeReason() const;

  // Test seam: called before every Read with the path and the bytes read of it so far, on the
  // thread that reads. Set only while no backup runs; the programs never set it.
  using TReadHook = std::function<void(const std::string& path, int64_t offset)>;
  static void SetReadHook(TReadHook hook);

 private:
  void Open(const std::string& path, bool backupSemantics, bool folder);

  int fd_ = -1;
  std::string path_;
  std::unique_ptr<platform::BackupStreamReader> stream_;
  int64_t listed_ = -1;            // the listed size; -1: read to the end
  TDateTime listedTime_ = 0;       // the listed modification time
  struct timespec openedTime_ {};  // the modification time when opened
  int64_t position_ = 0;           // bytes handed out
  int64_t endedAt_ = -1;           // where the data ended before the listed size
};

inline constexpr size_t kPipelinePieceSize = 512 * 1024;
inline constexpr uint32_t kPipelineChunkSize = 16384;
inline constexpr uint32_t kPipelineChunksPerBatch = 16;

// The number of worker threads: KELVARA_BACKUP_WORKERS when set (1 to 64), else the cores the
// process may run on (at most 16).
int BackupWorkerCount();

// One chunk of a deduplicated upload's batch.
struct TPipelineChunk {
  uint32_t CRC32 = 0;
  TMD5Digest MD5{};
  enum : uint8_t { kUnpacked, kQueued, kPacking, kPacked } State = kUnpacked;
  bool Compressed = false;      // packed: Packed holds the LZRW1-KH block, else send it as it is
  TByteBuffer Packed;
};

// One piece of a file, as the session sends it.
struct TPipelinePiece {
  TByteBuffer Plain;                // the bytes read
  std::vector<uint8_t> Dictionary;  // compressed streams: up to 32 KB read just before
  TByteBuffer Output;               // compressed streams: the piece's raw deflate
  uint32_t Adler = 1;               // compressed streams: Adler-32 of Plain
  // Uncompressed streams, a whole piece: the CRC-32 (from 0xFFFFFFFF) of Plain, which is then
  // exactly one block of the file's stream.
  std::optional<uint32_t> BlockCRC;
  bool Last = false;                // no piece of the file follows
  bool Ready = false;
  size_t File = 0;                  // its file's index
  size_t Sequence = 0;              // its place in the file
  int Pending = 0;                  // steps still to run before it is Ready
  int Busy = 0;                     // chunks being packed now
  bool Released = false;            // sent: chunks still waiting to be packed are dropped
  std::exception_ptr Error;         // compression failed
  // Chunk batches: the bytes read (Plain is padded to whole chunks) and one entry per chunk.
  size_t BytesRead = 0;
  std::vector<TPipelineChunk> Chunks;
};

// A chunk batch read from `reader` into `piece`: up to 16 chunks, the last padded with zeros;
// Last when the file ended in it. Adds the bytes read to `md5`.
void ReadChunkBatch(TBackupFileReader& reader, TPipelinePiece& piece, TMD5& md5);
void ReadChunkBatch(TBackupFileReader& reader, TPipelinePiece& piece);
// The CRC-32 (from 0xFFFFFFFF, no final inversion) and MD5 of every chunk of the batch.
void DigestChunkBatch(TPipelinePiece& piece);
// The LZRW1-KH form of chunk `index` of the batch.
void PackChunk(TLZRWCompressor& compressor, TPipelinePiece& piece, size_t index);

class TBackupPipeline {
 public:
  // `jobLevel` 0 sends the bytes as read, 1 to 3 compresses; `chunked` makes chunk batches of
  // a deduplicated upload instead. The files are uploaded in this order; the pipeline does not
  // own them.
  TBackupPipeline(std::vector<const TKelvaraArchiveFileDescriptor*> files, int jobLevel,
                  bool backupSemantics, int workers, bool chunked = false);
  ~TBackupPipeline();
  TBackupPipeline(const TBackupPipeline&) = delete;
  TBackupPipeline& operator=(const TBackupPipeline&) = delete;

  // Waits until the file at `index` (in the given order) is opened; false when it could not be
  // opened. Files must be taken in order; each one taken is then read to its end with NextPiece.
  bool Open(size_t index);
  // The next piece of the open file, or null after its last. A read error is raised here, in
  // its place among the pieces.
  std::shared_ptr<TPipelinePiece> NextPiece(size_t index);
  // The MD5 of all bytes read of the file, after its last piece.
  TMD5Digest Digest(size_t index);
  // After its last piece: how the file changed while it was read (TBackupFileReader's
  // ChangeReason), empty when it did not.
  std::string ChangeReason(size_t index);
  // Gives a sent piece's memory back.
  void Release(const std::shared_ptr<TPipelinePiece>& piece);

  // Chunk batches: whether the workers pack every chunk ahead (the server asked for chunks of
  // the last batch it answered) or only the chunks the session asks for.
  void SetPackAhead(bool value) { packAhead_ = value; }
  // Hands the chunks of `piece` marked in `wanted` that are not packed yet to the workers and
  // drops the others from the work still waiting.
  void RequestPack(const std::shared_ptr<TPipelinePiece>& piece,
                   const std::array<bool, kPipelineChunksPerBatch>& wanted);
  // Waits until chunk `index` of `piece` is packed (after RequestPack).
  const TPipelineChunk& WaitPacked(const std::shared_ptr<TPipelinePiece>& piece, size_t index);

 private:
  struct TFile {
    const TKelvaraArchiveFileDescriptor* Descriptor = nullptr;
    bool Opened = false, OpenFailed = false, ReadDone = false;
    std::deque<std::shared_ptr<TPipelinePiece>> Pieces;
    std::exception_ptr Error;
    TMD5Digest Digest{};
    std::string Change;
    size_t Held = 0;  // pieces read and not yet released
  };
  void Stop();
  TByteBuffer TakeSpare(bool keepSize = false);
  void ReaderLoop();
  void CompressorLoop();
  void ChunkWorkerLoop();
  void ReadFile(size_t index);
  // The following run with mutex_ held.
  bool MayRead(size_t index);
  void WakeReaders();
  void WakeSession(size_t file);
  void StepDone(TPipelinePiece& piece);
  void AddHeld(size_t file, ptrdiff_t bytes);
  size_t HeldUpTo(size_t file) const;
  template <class Predicate>
  void SessionWait(std::unique_lock<std::mutex>& lock, Predicate ready);
  void PushWork(const std::shared_ptr<TPipelinePiece>& piece, int chunk);

  // A piece to compress or digest whole (Chunk -1), or one chunk of a batch to pack. Taken in
  // the order of Key: the file, then its pieces; a batch's chunks after the next batch's digests
  // (the session sends that batch's digests before it asks for the chunks).
  struct TWork {
    std::shared_ptr<TPipelinePiece> Piece;
    int Chunk = -1;
    std::array<size_t, 3> Key{};
    bool operator>(const TWork& other) const { return Key > other.Key; }
  };
  struct TReaderWait {
    size_t File = 0;
    std::condition_variable Wake;
  };

  std::vector<TFile> files_;
  const int level_;
  const bool backupSemantics_;
  const bool chunked_;
  const size_t pieceSize_;
  std::atomic<bool> packAhead_{false};
  std::mutex mutex_;
  std::condition_variable sessionWait_, workWait_;
  bool sessionWaits_ = false;
  std::vector<TReaderWait*> waitingReaders_;
  size_t nextFile_ = 0;     // the next file a reader takes
  size_t headFile_ = 0;     // the file the session is on
  std::vector<size_t> heldTree_;  // input bytes read and not yet released, per file (Fenwick tree)
  size_t budget_ = 0;
  size_t spareLimit_ = 0;
  bool stopping_ = false;
  std::vector<TByteBuffer> spare_;  // released buffers of a whole piece, for reuse
  // Pieces waiting for compression or digests, chunks waiting to be packed.
  std::priority_queue<TWork, std::vector<TWork>, std::greater<TWork>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace kelvara
