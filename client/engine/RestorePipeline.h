// The way of one restored file's data from the connection to the disk. The session thread
// receives and decrypts the blocks; a TRestoreSink takes them as they come: it inflates a
// compressed stream, keeps the MD5 and the statistics, and writes through the file's writer
// in pieces of 512 KB. A TRestorePipeline runs the sinks on a worker thread so that receiving
// and writing overlap: the session copies each block into one of four buffers (2 MB in flight
// at most) and goes on receiving. What a sink has to report (a write error, security data that
// cannot be applied) is kept in order and fired by the session thread, which waits for the
// worker at the end of every file: events, their order and the file's end stay as they would
// be on one thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <zlib.h>

#include "client/engine/KelvaraRestoreWriter.h"
#include "code/KelvaraStorage.h"
#include "code/fastMd5.h"

namespace kelvara {

class TKelvaraBackupStatistics;

inline constexpr size_t kRestorePieceSize = 524288;

// Whether restores write on their own thread: KELVARA_RESTORE_THREADS=1 keeps everything on
// the session thread; unset or any other value uses the worker.
bool RestoreUsesWorker();

class TRestoreSink {
 public:
  enum TEvent { evWriteError, evSecurityNotPossible };
  // `writer` is opened already, or null when the file cannot be written (its data is still
  // taken and counted). `abort` stops the writes once set.
  TRestoreSink(const TKelvaraArchiveFileDescriptor& entry, TKelvaraRestoreWriter* writer,
               bool security, bool compressed, TKelvaraBackupStatistics& stats,
               const std::atomic<bool>& abort);
  ~TRestoreSink();
  TRestoreSink(const TRestoreSink&) = delete;
  TRestoreSink& operator=(const TRestoreSink&) = delete;

  // One block of the stream as received; `ended` for its end marker (no data). Throws
  // EZlibError when compressed data is damaged or ends too early; blocks after that are passed
  // over.
  void Take(const uint8_t* data, size_t length, bool ended);
  // The events since the last call, in the order they happened.
  std::vector<TEvent> TakeEvents();
  // The security section could not be applied (the restore goes on without).
  bool SecurityFailed() const { return securityFailed_; }
  // No write failed.
  bool Written() const { return !failed_; }
  TMD5Digest Digest() { return md5_.GetDigest(); }

 private:
  void WritePiece(const uint8_t* data, size_t length);
  void Report(TEvent event);
  void Inflate(const uint8_t* data, size_t length);
  void TakeBlock(const uint8_t* data, size_t length, bool ended);

  const TKelvaraArchiveFileDescriptor& entry_;
  TKelvaraRestoreWriter* writer_;
  bool security_;
  const bool compressed_;
  TKelvaraBackupStatistics& stats_;
  const std::atomic<bool>& abort_;
  TMD5 md5_;
  bool first_ = true, firstBlock_ = true, failed_ = false, broken_ = false;
  std::atomic<bool> securityFailed_{false};
  bool zActive_ = false, zEnded_ = false, folderStream_ = false;
  z_stream z_{};
  std::vector<uint8_t> out_;
  size_t outCount_ = 0;
  std::mutex eventsMutex_;
  std::vector<TEvent> events_;
};

class TRestorePipeline {
 public:
  TRestorePipeline();
  ~TRestorePipeline();
  TRestorePipeline(const TRestorePipeline&) = delete;
  TRestorePipeline& operator=(const TRestorePipeline&) = delete;

  // Hands a copy of the block to the worker for `sink`; waits while all buffers are in use.
  void Push(TRestoreSink& sink, const uint8_t* data, size_t length, bool ended);
  // Waits until the worker has taken every block handed to it.
  void Drain();
  // The failure of the sink's data (damaged compressed data), once; null when none.
  std::exception_ptr TakeError();

 private:
  struct TBlock {
    TRestoreSink* Sink = nullptr;
    std::vector<uint8_t> Data;
    bool Ended = false;
  };
  void Loop();

  std::mutex mutex_;
  std::condition_variable workWait_, sessionWait_;
  std::deque<TBlock> queue_;
  std::vector<std::vector<uint8_t>> spare_;
  size_t inFlight_ = 0;  // blocks handed over and not yet taken (the one being written included)
  bool stopping_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

}  // namespace kelvara
