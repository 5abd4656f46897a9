#include "client/engine/RestorePipeline.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "code/KelvaraCS.h"
#include "code/KelvaraTypes.h"
#include "platform/BackupStream.h"

namespace kelvara {

namespace {

constexpr size_t kBuffersInFlight = 4;

}  // namespace

bool RestoreUsesWorker() {
  const char* text = std::getenv("KELVARA_RESTORE_THREADS");
  return text == nullptr || std::strcmp(text, "1") != 0;
}

// ---- one file's data ------------------------------------------------------------------------

TRestoreSink::TRestoreSink(const TKelvaraArchiveFileDescriptor& entry, TKelvaraRestoreWriter* writer,
                           bool security, bool compressed, TKelvaraBackupStatistics& stats,
                           const std::atomic<bool>& abort)
    : entry_(entry), writer_(writer), security_(security), compressed_(compressed), stats_(stats),
      abort_(abort) {}

TRestoreSink::~TRestoreSink() {
  if (zActive_) inflateEnd(&z_);
}

void TRestoreSink::Report(TEvent event) {
  std::lock_guard lock(eventsMutex_);
  events_.push_back(event);
}

std::vector<TRestoreSink::TEvent> TRestoreSink::TakeEvents() {
  std::lock_guard lock(eventsMutex_);
  return std::exchange(events_, {});
}

void TRestoreSink::WritePiece(const uint8_t* data, size_t n) {
  md5_.Update(data, n);  // every piece, so that the digest covers the whole file
  stats_.Lock();
  stats_.BytesSent += static_cast<int64_t>(n);
  stats_.Unlock();
  const bool isFirst = first_;
  first_ = false;
  if (abort_ || failed_ || writer_ == nullptr) return;
  try {
    writer_->Write(data, n);
  } catch (const platform::EBackupPrivilegeError&) {
    if (!(isFirst && security_)) {
      failed_ = true;
      Report(evWriteError);
      return;
    }
    securityFailed_ = true;
    security_ = false;
    try {
      writer_->ReopenWithoutSecurity();
      writer_->Write(data, n);
    } catch (const std::exception&) {
      failed_ = true;
      Report(evWriteError);
      return;
    }
    Report(evSecurityNotPossible);
  } catch (const std::exception&) {
    failed_ = true;
    Report(evWriteError);
  }
}

void TRestoreSink::Inflate(const uint8_t* data, size_t length) {
  z_.next_in = const_cast<Bytef*>(data);
  z_.avail_in = static_cast<uInt>(length);
  while (z_.avail_in > 0 && !zEnded_) {
    z_.next_out = out_.data() + outCount_;
    z_.avail_out = static_cast<uInt>(out_.size() - outCount_);
    const int r = inflate(&z_, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR)
      throw EZlibError(z_.msg ? z_.msg : "inflate failed");
    outCount_ = out_.size() - z_.avail_out;
    if (r == Z_STREAM_END) zEnded_ = true;
    // A compressed file goes out in whole pieces; a folder's stream as it is inflated.
    if (outCount_ == out_.size() || zEnded_ || folderStream_) {
      WritePiece(out_.data(), outCount_);
      outCount_ = 0;
    }
    if (r == Z_BUF_ERROR && z_.avail_out != 0) break;
  }
}

void TRestoreSink::Take(const uint8_t* data, size_t length, bool ended) {
  if (broken_) return;
  try {
    TakeBlock(data, length, ended);
  } catch (...) {
    broken_ = true;
    throw;
  }
}

void TRestoreSink::TakeBlock(const uint8_t* data, size_t length, bool ended) {
  const bool firstBlock = firstBlock_;
  firstBlock_ = false;
  if (ended) {
    if (compressed_ && !zEnded_) throw EZlibError("compressed stream ends too early");
    return;
  }
  if (firstBlock) {
    // A folder's security stream may arrive deflated although the folder is not marked
    // compressed (the backup deflates it with the job's level); a backup stream begins with
    // its little-endian stream id, never with a zlib header byte.
    folderStream_ = !compressed_ && entry_.IsFolder() && length >= 2 && data[0] == 0x78 &&
                    ((data[0] << 8) | data[1]) % 31 == 0;
    if (compressed_ || folderStream_) {
      if (inflateInit2(&z_, 15) != Z_OK) throw EZlibError("inflate initialisation failed");
      zActive_ = true;
      out_.resize(folderStream_ ? 32768 : kRestorePieceSize);
    }
  }
  if (zActive_)
    Inflate(data, length);  // bytes after the end of the zlib stream carry nothing
  else
    WritePiece(data, length);
}

// ---- the worker -----------------------------------------------------------------------------

TRestorePipeline::TRestorePipeline() : thread_([this] { Loop(); }) {}

TRestorePipeline::~TRestorePipeline() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  workWait_.notify_all();
  thread_.join();
}

void TRestorePipeline::Push(TRestoreSink& sink, const uint8_t* data, size_t length, bool ended) {
  std::unique_lock lock(mutex_);
  sessionWait_.wait(lock, [&] { return inFlight_ < kBuffersInFlight; });
  TBlock block;
  block.Sink = &sink;
  block.Ended = ended;
  if (!spare_.empty()) {
    block.Data = std::move(spare_.back());
    spare_.pop_back();
  }
  block.Data.assign(data, data + length);
  queue_.push_back(std::move(block));
  ++inFlight_;
  lock.unlock();
  workWait_.notify_one();
}

void TRestorePipeline::Drain() {
  std::unique_lock lock(mutex_);
  sessionWait_.wait(lock, [&] { return inFlight_ == 0; });
}

std::exception_ptr TRestorePipeline::TakeError() {
  std::lock_guard lock(mutex_);
  return std::exchange(error_, nullptr);
}

void TRestorePipeline::Loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    workWait_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    TBlock block = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    std::exception_ptr error;
    try {
      block.Sink->Take(block.Data.data(), block.Data.size(), block.Ended);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    if (error) error_ = error;
    spare_.push_back(std::move(block.Data));
    --inFlight_;
    sessionWait_.notify_all();
  }
}

}  // namespace kelvara
