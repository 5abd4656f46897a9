#include "client/engine/BackupPipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "code/KelvaraErrors.h"
#include "code/ParallelDeflate.h"
#include "code/crc32.h"

namespace kelvara {

TBackupFileReader::TBackupFileReader(const std::string& path, bool backupSemantics, bool folder) {
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (folder ? O_DIRECTORY : 0);
  do {
    fd_ = ::open(path.c_str(), flags);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) throw EKelvaraException(kErrGeneral, "Error opening " + path);
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))) {
    ::close(fd_);
    fd_ = -1;
    throw EKelvaraException(kErrGeneral, "Error opening " + path);
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (backupSemantics) stream_ = std::make_unique<platform::BackupStreamReader>(fd_);
  path_ = path;
}

TBackupFileReader::~TBackupFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

size_t TBackupFileReader::Read(void* buffer, size_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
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
  return done;
}

int BackupWorkerCount() {
  if (const char* text = std::getenv("KELVARA_BACKUP_WORKERS")) {
    const int n = std::atoi(text);
    if (n >= 1 && n <= 64) return n;
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 1u, 16u));
}

void ReadChunkBatch(TBackupFileReader& reader, TPipelinePiece& piece, TMD5& md5) {
  constexpr size_t kBatchBytes = size_t{kPipelineChunkSize} * kPipelineChunksPerBatch;
  piece.Plain.resize(kBatchBytes);
  // One read of the whole batch ends where reading chunk by chunk would: at the first short one.
  const size_t n = reader.Read(piece.Plain.data(), kBatchBytes);
  md5.Update(piece.Plain.data(), n);
  const size_t chunks = (n + kPipelineChunkSize - 1) / kPipelineChunkSize;
  piece.Plain.resize(chunks * kPipelineChunkSize);
  std::fill(piece.Plain.begin() + static_cast<ptrdiff_t>(n), piece.Plain.end(), 0);
  piece.BytesRead = n;
  piece.Last = n < kBatchBytes;
  piece.Chunks.assign(chunks, TPipelineChunk{});
}

void DigestChunkBatch(TPipelinePiece& piece) {
  for (size_t i = 0; i < piece.Chunks.size(); ++i) {
    const uint8_t* data = piece.Plain.data() + i * kPipelineChunkSize;
    TMD5 md5;
    md5.Update(data, kPipelineChunkSize);
    piece.Chunks[i].MD5 = md5.GetDigest();
    piece.Chunks[i].CRC32 = CalcCRC32(0xFFFFFFFFu, data, kPipelineChunkSize);
  }
}

void PackChunk(TLZRWCompressor& compressor, TPipelinePiece& piece, size_t index) {
  TPipelineChunk& chunk = piece.Chunks[index];
  chunk.Packed.resize(kPipelineChunkSize + 6);
  uint32_t length = 0;
  chunk.Compressed = compressor.Compress(piece.Plain.data() + index * kPipelineChunkSize,
                                         chunk.Packed.data(), length, kPipelineChunkSize);
  chunk.Packed.resize(chunk.Compressed ? length : 0);
}

namespace {
constexpr size_t kHeadPieces = 4;
constexpr size_t kBudgetPerWorker = 2u << 20;
constexpr size_t kMinimumBudget = 8u << 20;
constexpr size_t kSpareBuffers = 16;
}  // namespace

TBackupPipeline::TBackupPipeline(std::vector<const TKelvaraArchiveFileDescriptor*> files,
                                 int jobLevel, bool backupSemantics, int workers, bool chunked)
    : files_(files.size()),
      level_(chunked ? 0 : ZlibLevelOfJobLevel(jobLevel)),
      backupSemantics_(backupSemantics),
      chunked_(chunked),
      pieceSize_(chunked ? size_t{kPipelineChunkSize} * kPipelineChunksPerBatch : kPipelinePieceSize),
      budget_(std::max(kMinimumBudget, kBudgetPerWorker * static_cast<size_t>(workers))) {
  for (size_t i = 0; i < files.size(); ++i) files_[i].Descriptor = files[i];
  workers = std::max(workers, 1);
  const int readers = std::min<int>(workers, static_cast<int>(std::max<size_t>(files.size(), 1)));
  try {
    for (int i = 0; i < readers; ++i) threads_.emplace_back([this] { ReaderLoop(); });
    for (int i = 0; level_ != 0 && i < workers; ++i)
      threads_.emplace_back([this] { CompressorLoop(); });
    for (int i = 0; chunked_ && i < workers; ++i)
      threads_.emplace_back([this] { ChunkWorkerLoop(); });
  } catch (...) {
    Stop();
    throw;
  }
}

TBackupPipeline::~TBackupPipeline() { Stop(); }

void TBackupPipeline::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  budgetWait_.notify_all();
  workWait_.notify_all();
  sessionWait_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void TBackupPipeline::ReaderLoop() {
  for (;;) {
    size_t index;
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || nextFile_ >= files_.size()) return;
      index = nextFile_++;
    }
    ReadFile(index);
  }
}

void TBackupPipeline::ReadFile(size_t index) {
  TFile& file = files_[index];
  std::unique_ptr<TBackupFileReader> reader;
  try {
    reader = std::make_unique<TBackupFileReader>(file.Descriptor->ScanPath, backupSemantics_, false);
  } catch (const std::exception&) {
    std::lock_guard lock(mutex_);
    file.OpenFailed = true;
    sessionWait_.notify_all();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    file.Opened = true;
  }
  sessionWait_.notify_all();
  TMD5 md5;
  std::vector<uint8_t> window;
  // A file read whole in one piece when it is as small as the scan saw it; one byte more shows
  // that it ends there.
  const int64_t expected = std::max<int64_t>(file.Descriptor->FileSize, 0);
  size_t want = static_cast<size_t>(std::min<int64_t>(expected + 1, kPipelinePieceSize));
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      budgetWait_.wait(lock, [&] {
        return stopping_ || bytesHeld_ < budget_ || (index == headFile_ && file.Held < kHeadPieces);
      });
      if (stopping_) return;
    }
    auto piece = std::make_shared<TPipelinePiece>();
    piece->File = index;
    piece->Plain = TakeSpare(true);
    size_t n = 0;
    try {
      if (chunked_) {
        ReadChunkBatch(*reader, *piece, md5);
      } else {
        piece->Plain.resize(want);
        n = reader->Read(piece->Plain.data(), want);
      }
    } catch (...) {
      std::lock_guard lock(mutex_);
      file.Error = std::current_exception();
      file.ReadDone = true;
      sessionWait_.notify_all();
      return;
    }
    if (!chunked_) {
      piece->Plain.resize(n);
      piece->Last = n < want;
      md5.Update(piece->Plain.data(), n);
    }
    n = piece->Plain.size();
    if (level_ != 0) {
      piece->Dictionary = window;
      if (!piece->Last) KeepDictionary(window, piece->Plain.data(), n);
    }
    {
      std::lock_guard lock(mutex_);
      bytesHeld_ += n;
      ++file.Held;
      file.Pieces.push_back(piece);
      if (level_ != 0 || chunked_) {
        work_.push_back(TWork{piece});
        workWait_.notify_one();
      } else {
        piece->Ready = true;
      }
      if (piece->Last) {
        file.Digest = md5.GetDigest();
        file.ReadDone = true;
      }
    }
    sessionWait_.notify_all();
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
      if (stopping_) return;
      piece = std::move(work_.front().Piece);
      work_.pop_front();
    }
    TByteBuffer out = TakeSpare();
    uint32_t adler = 1;
    std::exception_ptr error;
    try {
      adler = deflater.Deflate(piece->Dictionary.data(), piece->Dictionary.size(),
                               piece->Plain.data(), piece->Plain.size(), piece->Last, out);
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(mutex_);
      piece->Output = std::move(out);
      piece->Adler = adler;
      piece->Dictionary = {};
      piece->Error = error;
      piece->Ready = true;
    }
    sessionWait_.notify_all();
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
      work = std::move(work_.front());
      work_.pop_front();
    }
    TPipelinePiece& piece = *work.Piece;
    if (work.Chunk < 0) {
      DigestChunkBatch(piece);
      const bool ahead = packAhead_;
      for (size_t i = 0; ahead && i < piece.Chunks.size(); ++i) PackChunk(compressor, piece, i);
      std::lock_guard lock(mutex_);
      if (ahead)
        for (auto& chunk : piece.Chunks) chunk.State = TPipelineChunk::kPacked;
      piece.Ready = true;
    } else {
      PackChunk(compressor, piece, static_cast<size_t>(work.Chunk));
      std::lock_guard lock(mutex_);
      piece.Chunks[static_cast<size_t>(work.Chunk)].State = TPipelineChunk::kPacked;
    }
    sessionWait_.notify_all();
  }
}

void TBackupPipeline::RequestPack(const std::shared_ptr<TPipelinePiece>& piece,
                                  const std::array<bool, kPipelineChunksPerBatch>& wanted) {
  {
    std::lock_guard lock(mutex_);
    // Ahead of every read batch, in chunk order, so the session's next wait is served first.
    for (size_t i = piece->Chunks.size(); i-- > 0;) {
      if (!wanted[i] || piece->Chunks[i].State != TPipelineChunk::kUnpacked) continue;
      piece->Chunks[i].State = TPipelineChunk::kQueued;
      work_.push_front(TWork{piece, static_cast<int>(i)});
    }
  }
  workWait_.notify_all();
}

const TPipelineChunk& TBackupPipeline::WaitPacked(const std::shared_ptr<TPipelinePiece>& piece,
                                                  size_t index) {
  std::unique_lock lock(mutex_);
  TPipelineChunk& chunk = piece->Chunks[index];
  KELVARA_ASSERT(chunk.State != TPipelineChunk::kUnpacked);
  sessionWait_.wait(lock, [&] { return chunk.State == TPipelineChunk::kPacked; });
  return chunk;
}

bool TBackupPipeline::Open(size_t index) {
  std::unique_lock lock(mutex_);
  headFile_ = index;
  budgetWait_.notify_all();
  TFile& file = files_[index];
  sessionWait_.wait(lock, [&] { return file.Opened || file.OpenFailed; });
  return file.Opened;
}

std::shared_ptr<TPipelinePiece> TBackupPipeline::NextPiece(size_t index) {
  std::unique_lock lock(mutex_);
  TFile& file = files_[index];
  sessionWait_.wait(lock, [&] {
    return (!file.Pieces.empty() && file.Pieces.front()->Ready) ||
           (file.Pieces.empty() && file.ReadDone);
  });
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

void TBackupPipeline::Release(const std::shared_ptr<TPipelinePiece>& piece) {
  {
    std::lock_guard lock(mutex_);
    bytesHeld_ -= piece->Plain.size();
    --files_[piece->File].Held;
    // Buffers go round again: fresh ones of this size would cost a page fault per 4 KB.
    for (auto* buffer : {&piece->Plain, &piece->Output})
      if (spare_.size() < kSpareBuffers && buffer->capacity() >= pieceSize_)
        spare_.push_back(std::move(*buffer));
  }
  budgetWait_.notify_all();
}

}  // namespace kelvara
