#include "client/engine/RestorePipeline.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "code/KelvaraCS.h"
#include "code/KelvaraTypes.h"
#include "code/Tools.h"
#include "platform/BackupStream.h"

namespace kelvara {

// A block of the connection is received straight into a buffer of the pipeline.
static_assert(kRestorePieceSize >= kBlockBufferSize);

size_t RestoreWorkerCount() {
  if (const char* text = std::getenv("KELVARA_RESTORE_THREADS"); text != nullptr && *text != 0) {
    const long threads = std::strtol(text, nullptr, 10);
    return threads <= 1 ? 0 : static_cast<size_t>(std::min<long>(threads - 1, 16));
  }
  const unsigned cores = UsableCoreCount();
  return std::clamp<size_t>(cores > 1 ? cores - 1 : 1, 1, 4);
}

// ---- one entry's data -----------------------------------------------------------------------

TRestoreSink::TRestoreSink(const TKelvaraArchiveFileDescriptor& entry,
                           std::unique_ptr<TKelvaraRestoreWriter> writer, bool security,
                           bool compressed, TKelvaraBackupStatistics& stats,
                           const std::atomic<bool>& abort)
    : entry_(entry), writer_(std::move(writer)), security_(security), compressed_(compressed),
      stats_(stats), abort_(abort) {}

TRestoreSink::TRestoreSink(const TKelvaraArchiveFileDescriptor& entry, TOpener opener,
                           bool security, bool compressed, TKelvaraBackupStatistics& stats,
                           const std::atomic<bool>& abort)
    : entry_(entry), opener_(std::move(opener)), security_(security), compressed_(compressed),
      stats_(stats), abort_(abort) {}

TRestoreSink::~TRestoreSink() {
  if (zActive_) inflateEnd(&z_);
}

void TRestoreSink::Count(size_t n) {
  // The total counts file sizes; the stream also carries its headers and the security data, so
  // a file counts as far as its size and no further.
  const int64_t add = std::min<int64_t>(static_cast<int64_t>(n), std::max<int64_t>(0, entry_.FileSize - counted_));
  if (add <= 0) return;
  counted_ += add;
  stats_.Lock();
  stats_.BytesSent += add;
  stats_.Unlock();
}

void TRestoreSink::WriteFailed(const std::exception& error) {
  failed_ = true;
  events_.push_back(evWriteError);
  writeError_ = RestoreWriteErrorReason(error);
  if (OnWriteFailed) OnWriteFailed();
}

void TRestoreSink::WritePiece(const uint8_t* data, size_t n) {
  md5_.Update(data, n);  // every piece, so that the digest covers the whole file
  const bool isFirst = first_;
  first_ = false;
  if (abort_ || failed_ || !writer_) return;
  try {
    writer_->Write(data, n);
  } catch (const platform::EBackupPrivilegeError& e) {
    if (!(isFirst && security_)) {
      WriteFailed(e);
      return;
    }
    securityFailed_ = true;
    security_ = false;
    try {
      writer_->ReopenWithoutSecurity();
      writer_->Write(data, n);
    } catch (const std::exception& again) {
      WriteFailed(again);
      return;
    }
    events_.push_back(evSecurityNotPossible);
  } catch (const std::exception& e) {
    WriteFailed(e);
    return;
  }
  Count(n);
}

void TRestoreSink::Inflate(const uint8_t* data, size_t length) {
  z_.next_in = const_cast<Bytef*>(data);
  z_.avail_in = static_cast<uInt>(length);
  while (!zEnded_) {
    z_.next_out = out_.data() + outCount_;
    z_.avail_out = static_cast<uInt>(out_.size() - outCount_);
    const int r = inflate(&z_, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR)
      throw EZlibError(z_.msg ? z_.msg : "inflate failed");
    outCount_ = out_.size() - z_.avail_out;
    if (r == Z_STREAM_END) zEnded_ = true;
    // A compressed file goes out in whole pieces; a folder's stream as it is inflated.
    const bool full = outCount_ == out_.size();
    if (full || zEnded_ || (folderStream_ && outCount_ > 0)) {
      WritePiece(out_.data(), outCount_);
      outCount_ = 0;
    }
    // More output may wait inside zlib while the output was full; otherwise the input is
    // used up.
    if (!full && z_.avail_in == 0) break;
    if (r == Z_BUF_ERROR && !full) break;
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
  if (cancelled_) return;
  const bool firstBlock = firstBlock_;
  firstBlock_ = false;
  if (firstBlock && opener_) {
    TOpener opener = std::move(opener_);
    opener_ = nullptr;
    if (!abort_) {
      try {
        writer_ = opener();
      } catch (const std::exception& e) {
        writer_.reset();
        writeError_ = RestoreWriteErrorReason(e);
      }
      if (!writer_) {
        events_.push_back(evWriteError);
        if (OnWriteFailed) OnWriteFailed();
      }
    }
  }
  if (ended) {
    if (compressed_ && !zEnded_) throw EZlibError("compressed stream ends too early");
    Finish();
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
  if (zActive_) {
    if (!zEnded_) Inflate(data, length);  // bytes after the end of the zlib stream carry nothing
  } else {
    WritePiece(data, length);
  }
}

void TRestoreSink::Finish() {
  if (zActive_) {
    inflateEnd(&z_);
    zActive_ = false;
  }
  out_ = {};
  if (abort_ || failed_ || !writer_) return;  // the writer discards the temporary file
  // A file whose stream ended short of its recorded size still counts whole once done. The
  // file itself counts as restored only once it is in place (the session's completion).
  if (entry_.IsFile()) Count(static_cast<size_t>(std::max<int64_t>(0, entry_.FileSize - counted_)));
  if (entry_.IsFile() && md5_.GetDigest() != entry_.FileMD5) {
    // The user's file (if any) stays as it was; the damaged copy is not put in its place.
    writer_->Discard();
    events_.push_back(evMD5Mismatch);
    return;
  }
  try {
    writer_->Prepare();
    prepared_ = true;
  } catch (const std::exception& e) {
    WriteFailed(e);
  }
}

// ---- the workers ----------------------------------------------------------------------------

TRestorePipeline::TRestorePipeline(size_t workers) {
  for (size_t i = 0; i < workers; ++i) {
    workers_.push_back(std::make_unique<TWorker>());
    TWorker& w = *workers_.back();
    w.Thread = std::thread([this, &w] { Loop(w); });
  }
  if (!workers_.empty()) completer_ = std::thread([this] { CompleteLoop(); });
}

TRestorePipeline::~TRestorePipeline() {
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    for (auto& job : jobs_)
      if (job->Sink) job->Sink->Cancel();
    stopping_ = true;
  }
  workWait_.notify_all();
  completeWait_.notify_all();
  for (auto& w : workers_) w->Thread.join();
  if (completer_.joinable()) completer_.join();
  jobs_.clear();  // what is left discards its temporary files
}

std::shared_ptr<TRestorePipeline::TJob> TRestorePipeline::Begin(
    std::unique_ptr<TRestoreSink> sink, std::function<void(TJob&)> complete) {
  auto job = std::make_shared<TJob>();
  job->Sink = std::move(sink);
  if (job->Sink) job->Sink->OnWriteFailed = [this] { writeFailed_ = true; };
  job->Complete = std::move(complete);
  job->Done = job->Sink == nullptr;
  std::unique_lock lock(mutex_);
  if (workers_.empty()) {
    jobs_.push_back(job);
    CompleteHead(lock);
    ThrowFailure(lock);
    return job;
  }
  sessionWait_.wait(lock, [&] { return jobs_.size() < kRestoreEntries || failure_; });
  ThrowFailure(lock);
  if (job->Sink) {
    // The worker with the least to do takes the entry; its blocks stay on that worker.
    size_t best = 0;
    for (size_t i = 1; i < workers_.size(); ++i)
      if (workers_[i]->Load < workers_[best]->Load) best = i;
    job->Worker = best;
    ++workers_[best]->Load;
  }
  jobs_.push_back(job);
  completeWait_.notify_one();
  return job;
}

void TRestorePipeline::TakeInline(TJob& job, const uint8_t* data, size_t length, bool ended) {
  try {
    job.Sink->Take(data, length, ended);
  } catch (...) {
    // Thrown at once, as the entry's end, after the entries before it (there are none left).
    job.Error = std::current_exception();
    ended = true;
  }
  if (!ended) return;
  std::unique_lock lock(mutex_);
  job.Done = true;
  CompleteHead(lock);
  ThrowFailure(lock);
}

TRestorePipeline::TBuffer TRestorePipeline::TakeBuffer(std::unique_lock<std::mutex>& lock) {
  sessionWait_.wait(lock, [&] { return buffersInUse_ < kRestoreBuffers || failure_; });
  ThrowFailure(lock);
  ++buffersInUse_;
  if (spare_.empty()) return std::make_unique_for_overwrite<uint8_t[]>(kRestorePieceSize);
  TBuffer buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

void TRestorePipeline::Push(TJob& job, const uint8_t* data, size_t length, bool ended) {
  if (length > 0) std::memcpy(Buffer(), data, length);
  Pushed(job, length, ended);
}

uint8_t* TRestorePipeline::Buffer() {
  if (!next_) {
    std::unique_lock lock(mutex_);
    // Without workers the one buffer serves every block.
    next_ = workers_.empty() ? std::make_unique_for_overwrite<uint8_t[]>(kRestorePieceSize)
                             : TakeBuffer(lock);
  }
  return next_.get();
}

void TRestorePipeline::Pushed(TJob& job, size_t length, bool ended) {
  if (workers_.empty()) {
    if (!job.Done) TakeInline(job, next_.get(), length, ended);
    return;
  }
  std::unique_lock lock(mutex_);
  ThrowFailure(lock);
  if (ended) job.Ending = true;
  TBlock block;
  block.Job = &job;
  block.Ended = ended;
  if (length > 0) {
    block.Data = std::move(next_);
    block.Length = length;
  }
  TWorker& w = *workers_[job.Worker];
  w.Queue.push_back(std::move(block));
  lock.unlock();
  workWait_.notify_all();
}

void TRestorePipeline::Cancel(TJob& job) {
  std::unique_lock lock(mutex_);
  if (job.Done || job.Ending) return;
  job.Ending = true;
  if (workers_.empty()) {
    lock.unlock();
    job.Sink->Cancel();
    TakeInline(job, nullptr, 0, true);
    return;
  }
  TBlock block;
  block.Job = &job;
  block.Ended = true;
  block.Cancel = true;
  workers_[job.Worker]->Queue.push_back(std::move(block));
  lock.unlock();
  workWait_.notify_all();
}

void TRestorePipeline::Flush() {
  std::unique_lock lock(mutex_);
  // Once an entry failed, the entries after it are given up; the completing thread drops
  // them, so that nothing of them is left to happen after the failure.
  sessionWait_.wait(lock, [&] { return jobs_.empty() && !completing_; });
  ThrowFailure(lock);
}

void TRestorePipeline::ThrowFailure(std::unique_lock<std::mutex>& lock) {
  if (!failure_) return;
  std::exception_ptr failure = std::exchange(failure_, nullptr);
  lock.unlock();
  std::rethrow_exception(failure);
}

void TRestorePipeline::CompleteHead(std::unique_lock<std::mutex>& lock) {
  while (!jobs_.empty() && jobs_.front()->Done) {
    std::shared_ptr<TJob> job = std::move(jobs_.front());
    jobs_.pop_front();
    const bool abandoned = abandoned_;
    completing_ = true;
    lock.unlock();
    if (!abandoned) {
      try {
        if (job->Error) std::rethrow_exception(job->Error);
        if (job->Complete) job->Complete(*job);
      } catch (...) {
        lock.lock();
        if (!failure_) failure_ = std::current_exception();
        abandoned_ = true;
        for (auto& later : jobs_)
          if (later->Sink) later->Sink->Cancel();
        lock.unlock();
      }
    }
    job.reset();  // an entry not put in place discards its temporary file
    lock.lock();
    completing_ = false;
    sessionWait_.notify_all();
  }
}

void TRestorePipeline::CompleteLoop() {
  pthread_setname_np(pthread_self(), "kvb-rs-complete");
  std::unique_lock lock(mutex_);
  for (;;) {
    completeWait_.wait(lock, [&] { return stopping_ || (!jobs_.empty() && jobs_.front()->Done); });
    // Given up: what is left is dropped by the owner.
    if (stopping_) return;
    CompleteHead(lock);
  }
}

void TRestorePipeline::Loop(TWorker& w) {
  pthread_setname_np(pthread_self(), "kvb-rs-worker");
  std::unique_lock lock(mutex_);
  for (;;) {
    workWait_.wait(lock, [&] { return stopping_ || !w.Queue.empty(); });
    if (w.Queue.empty()) return;
    TBlock block = std::move(w.Queue.front());
    w.Queue.pop_front();
    lock.unlock();
    TJob& job = *block.Job;
    std::exception_ptr error;
    if (!job.Error) {
      try {
        if (block.Cancel) job.Sink->Cancel();
        job.Sink->Take(block.Data.get(), block.Length, block.Ended);
      } catch (...) {
        error = std::current_exception();
      }
    }
    lock.lock();
    if (error && !job.Error) job.Error = error;
    if (block.Data) {
      --buffersInUse_;
      spare_.push_back(std::move(block.Data));
    }
    if (block.Ended) {
      job.Done = true;
      --w.Load;
      completeWait_.notify_one();
    }
    sessionWait_.notify_all();
  }
}

}  // namespace kelvara
