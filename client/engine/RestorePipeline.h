// The way of restored data from the connection to the disk. The session thread receives,
// decrypts and checks the blocks; a TRestoreSink takes one entry's blocks as they come: it
// inflates a compressed stream, keeps the MD5 and the statistics, writes through the entry's
// writer in pieces of 512 KB and at the end checks the digest and prepares the file (times,
// attributes, the disk synchronisation of a file that replaces one). A TRestorePipeline runs
// the sinks of several entries at once on worker threads, each entry's blocks in order on one
// worker, while the session goes on receiving.
//
// Memory in flight: at most kRestoreBuffers blocks of 512 KB, received or being received, are
// held (8 MB), plus each worker's inflate output (512 KB) and zlib state; at most kRestoreEntries
// entries are between their first block and their completion.
//
// Whatever happens on the workers, the entries are completed one by one in the order of the
// stream, as soon as each is through, by a completing thread: the completion puts the file in
// place and fires its events (write error, security not restorable, MD5 mismatch, restored),
// so that the events, their order and the files that an abort leaves are those of one thread.
// The session thread fires its own events (a file offline, one that cannot be opened, the
// end) only after a Flush. With no workers (KELVARA_RESTORE_THREADS=1) the session thread
// does everything itself, in the same code.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "client/engine/KelvaraRestoreWriter.h"
#include "code/KelvaraStorage.h"
#include "code/fastMd5.h"

namespace kelvara {

class TKelvaraBackupStatistics;

inline constexpr size_t kRestorePieceSize = 524288;
inline constexpr size_t kRestoreBuffers = 16;
inline constexpr size_t kRestoreEntries = 32;

// Worker threads of a restore: KELVARA_RESTORE_THREADS gives the threads in all (1: the
// session thread alone); without it, one per core the process may run on beside the session
// thread, at most four.
size_t RestoreWorkerCount();

// One entry's data on its way to the disk. It counts the entry's bytes written (BytesSent), never
// the entry itself: a file counts as restored (FilesDone) only once its owner has put it in
// place. Bytes taken while nothing is written (the entry cannot be written, or the restore is
// given up) are not counted, so that a restore ended by a failed write shows where it stopped.
class TRestoreSink {
 public:
  enum TEvent { evWriteError, evSecurityNotPossible, evMD5Mismatch };
  // `writer` is opened already, or null when the entry cannot be written (its data is still
  // taken, not counted). `abort` stops the writes once set.
  TRestoreSink(const TKelvaraArchiveFileDescriptor& entry,
               std::unique_ptr<TKelvaraRestoreWriter> writer, bool security, bool compressed, TKelvaraBackupStatistics& stats,
               const std::atomic<bool>& abort);
  // The writer is made by `opener` where the entry's first block is taken (a worker), so that
  // creating the folders and the temporary file keeps no receive waiting. An opener that
  // throws makes the entry a write error; its data are still taken.
  using TOpener = std::function<std::unique_ptr<TKelvaraRestoreWriter>()>;
  TRestoreSink(const TKelvaraArchiveFileDescriptor& entry, TOpener opener, bool security,
               bool compressed, TKelvaraBackupStatistics& stats, const std::atomic<bool>& abort);
  ~TRestoreSink();
  TRestoreSink(const TRestoreSink&) = delete;
  TRestoreSink& operator=(const TRestoreSink&) = delete;

  // One block of the stream as received; `ended` for its end marker (no data), upon which
  // the entry is checked and prepared. Throws EZlibError when compressed data is damaged or
  // ends too early; blocks after that are passed over.
  void Take(const uint8_t* data, size_t length, bool ended);
  // The stream was given up before its end: nothing more is written or prepared.
  void Cancel() { cancelled_ = true; }
  // Runs on the thread that writes, at once when the entry cannot be written (its event is
  // still raised at its completion), so that the restore can stop before the rest of its data
  // arrive. Set before the first block.
  std::function<void()> OnWriteFailed;

  // After the end, on the session thread:
  const std::vector<TEvent>& Events() const { return events_; }
  // With evWriteError: why the entry could not be written, in the system's words.
  const std::string& WriteError() const { return writeError_; }
  // The security section could not be applied (the restore goes on without).
  bool SecurityFailed() const { return securityFailed_; }
  // The data are complete, their digest matches and the file is ready to be put in place.
  bool Prepared() const { return prepared_; }
  TKelvaraRestoreWriter* Writer() { return writer_.get(); }
  const TKelvaraArchiveFileDescriptor& Entry() const { return entry_; }

 private:
  void WritePiece(const uint8_t* data, size_t length);
  // Counts `length` more bytes of the entry as written, up to its size.
  void Count(size_t length);
  void WriteFailed(const std::exception& error);
  void Inflate(const uint8_t* data, size_t length);
  void TakeBlock(const uint8_t* data, size_t length, bool ended);
  void Finish();

  const TKelvaraArchiveFileDescriptor& entry_;
  std::unique_ptr<TKelvaraRestoreWriter> writer_;
  TOpener opener_;
  bool security_;
  const bool compressed_;
  TKelvaraBackupStatistics& stats_;
  const std::atomic<bool>& abort_;
  TMD5 md5_;
  int64_t counted_ = 0;  // bytes of this entry added to the session's BytesSent
  bool first_ = true, firstBlock_ = true, failed_ = false, broken_ = false;
  std::atomic<bool> cancelled_{false};
  bool securityFailed_ = false, prepared_ = false;
  bool zActive_ = false, zEnded_ = false, folderStream_ = false;
  z_stream z_{};
  std::vector<uint8_t> out_;
  size_t outCount_ = 0;
  std::vector<TEvent> events_;
  std::string writeError_;
};

class TRestorePipeline {
 public:
  // One entry of the stream, in order. `Sink` is null for an entry without data; `Error` is
  // its data's failure, found by the worker.
  struct TJob {
    std::unique_ptr<TRestoreSink> Sink;
    std::function<void(TJob&)> Complete;  // on the session thread, in stream order
    std::exception_ptr Error;
    size_t Worker = 0;
    bool Ending = false;  // its end (or cancel) is handed on
    bool Done = false;
  };

  explicit TRestorePipeline(size_t workers);
  ~TRestorePipeline();  // entries not completed are given up
  TRestorePipeline(const TRestorePipeline&) = delete;
  TRestorePipeline& operator=(const TRestorePipeline&) = delete;

  // Adds the next entry; `complete` runs once its data are through (at once for one without
  // data), after the entries before it. Waits while kRestoreEntries are on their way.
  std::shared_ptr<TJob> Begin(std::unique_ptr<TRestoreSink> sink,
                              std::function<void(TJob&)> complete);
  // Hands one block of the job's stream on (a copy); waits while every buffer is in use.
  // Throws the failure of an earlier entry (see Flush).
  void Push(TJob& job, const uint8_t* data, size_t length, bool ended);
  // The same without the copy: Buffer gives the buffer (kRestorePieceSize bytes) to receive
  // the next block into, waiting while every buffer is in use, and Pushed hands on the
  // `length` bytes received there (none for the stream's end, which leaves the buffer for the
  // next block). Both throw the failure of an earlier entry.
  uint8_t* Buffer();
  void Pushed(TJob& job, size_t length, bool ended);
  // Gives up the job's stream: what was handed on is still taken, then the entry ends
  // without being put in place.
  void Cancel(TJob& job);
  // True once an entry could not be written (from the writing thread, before the entry's
  // completion tells why): the session then gives the restore up at its next block.
  bool WriteFailed() const { return writeFailed_.load(); }
  // Waits until every entry is completed. An entry's data failure (or an exception of its
  // completion) is thrown here or by Push, on the session thread, after the entries before it
  // are complete; the entries after it are given up without their completion, as they would
  // never have been received.
  void Flush();

 private:
  using TBuffer = std::unique_ptr<uint8_t[]>;
  struct TBlock {
    TJob* Job = nullptr;
    TBuffer Data;  // kRestorePieceSize bytes, of which Length hold the block
    size_t Length = 0;
    bool Ended = false, Cancel = false;
  };
  struct TWorker {
    std::deque<TBlock> Queue;
    size_t Load = 0;  // blocks queued and entries not yet through
    std::thread Thread;
  };
  void Loop(TWorker& worker);
  void CompleteLoop();
  // Runs a job's data in the calling thread (no workers).
  void TakeInline(TJob& job, const uint8_t* data, size_t length, bool ended);
  // Completes the finished jobs at the head; the lock is held on entry and on return.
  void CompleteHead(std::unique_lock<std::mutex>& lock);
  void ThrowFailure(std::unique_lock<std::mutex>& lock);
  // A free buffer, counted as in use; waits while every buffer is (lock held).
  TBuffer TakeBuffer(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable workWait_, sessionWait_, completeWait_;
  std::vector<std::unique_ptr<TWorker>> workers_;
  std::deque<std::shared_ptr<TJob>> jobs_;  // begun and not completed, in order
  std::vector<TBuffer> spare_;
  size_t buffersInUse_ = 0;
  TBuffer next_;  // Buffer's, on the session thread (counted as in use)
  bool stopping_ = false, abandoned_ = false, completing_ = false;
  std::atomic<bool> writeFailed_{false};
  std::exception_ptr failure_;  // not yet thrown to the session thread
  std::thread completer_;
};

}  // namespace kelvara
