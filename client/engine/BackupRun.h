// One backup run on an open, logged-in session: finds the series, scans and compares, announces
// the archive, sends its descriptors, uploads files as block streams or deduplicated chunks,
// answers resend requests and waits for the registration. It owns the three content sets, the
// snapshot manager and the mount point list for the run. The protocol runs on the session's own
// network thread; other threads only set the thread's AbortRequested and read its statistics,
// and the pipeline's threads read, hash and compress the files ahead of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/engine/BackupScan.h"
#include "code/KelvaraCS.h"
#include "code/KelvaraMountpoints.h"
#include "code/KelvaraPacketCodes.h"
#include "code/KelvaraStorage.h"
#include "code/KelvaraTypes.h"
#include "code/KelvaraVSS.h"

namespace kelvara {

// The run's events; each is optional. The session thread binds them to the client component's
// events, which reach the owning program's main thread.
struct TKelvaraBackupEvents {
  std::function<void()> BackupStart, NoNewFiles, BackupTypeMismatch, BackupStatsAvailable,
      RegisteringBackup, BackupDone;
  std::function<void(const std::string& path)> ScanLocalFolder, VSSTakingSnapshot;
  std::function<void(int32_t code, const std::string& message)> VSSSnapshotFailed;
  // An entry the scan leaves out for good, with the reason (see TKelvaraBackupScanner): a
  // symbolic link, an entry that cannot be described or read, a name longer than the archive's
  // record holds, a missing include folder. Counted as skipped; nothing is asked, since a retry
  // cannot change it. The handler may throw to end the run.
  std::function<void(const std::string& path, const std::string& reason)> EntrySkipped;
  std::function<void(const TKelvaraArchiveFileDescriptor& file)> FileTransmitStart,
      FileTransmitted, FileReTransmit;
  // Unset means Abort, the preset answer.
  std::function<TBackupOpenErrorAnswer(const std::string& fileName)> FileOpenError;
  // An include item lies on a share that is not mounted, by the item's path. Unset means Skip,
  // the preset answer: the item is left out and NetConnectSkipped hears it. Retry looks for
  // the share's mount again and goes on with the item; Abort ends the run as aborted by the
  // user.
  std::function<TBackupOpenErrorAnswer(const std::string& path)> NetConnectNeeded;
  std::function<void(const std::string& path)> NetConnectSkipped;
};

// Registration of a large archive may take long, but a dead server must not hold the client.
inline constexpr uint32_t kRegistrationTimeoutSeconds = 3600;
inline constexpr size_t kBackupStartBlockSize = 1045;
inline constexpr size_t kSequenceQueryBlockSize = 24;
inline constexpr size_t kChunkBatchBlockSize = 340;
inline constexpr size_t kChunkDataBlockSize = 9;
inline constexpr uint32_t kChunksPerBatch = 16;
inline constexpr size_t kFilePieceSize = 32768;
inline constexpr size_t kMaxDescriptionChars = 3499;

class TKelvaraBackupRun {
 public:
  TKelvaraBackupRun(TKelvaraNetworkThread& session, const TKelvaraBackupJob& job,
                    bool encryptPackets, TKelvaraBackupEvents events);
  ~TKelvaraBackupRun();
  TKelvaraBackupRun(const TKelvaraBackupRun&) = delete;
  TKelvaraBackupRun& operator=(const TKelvaraBackupRun&) = delete;

  // The host's background switch, read at every pause so that it takes effect in a running
  // backup (5 ms per scanned entry, 1 ms per read or piece); null means never.
  const std::atomic<bool>* BackgroundFlag = nullptr;

  // The whole run. Ends normally after BackupDone, NoNewFiles or BackupTypeMismatch; every
  // failure is raised for the session thread to report (and, when fatal, to end the session).
  void Execute();

  bool TransmitFile(TKelvaraArchiveFileDescriptor& file);
  bool TransmitFileStream(TKelvaraArchiveFileDescriptor& file);
  // `upload`: the file's place in the pipeline's order, or SIZE_MAX to read it here.
  bool TransmitFileStream(TKelvaraArchiveFileDescriptor& file, size_t upload);
  bool TransmitFileDedup(TKelvaraArchiveFileDescriptor& file);
  bool TransmitFileDedup(TKelvaraArchiveFileDescriptor& file, size_t upload);
  void TransmitFolderSecurity(TKelvaraArchiveFileDescriptor& folder);

  // Files skipped in the upload and entries the scan left out.
  int32_t SkippedCount() const { return skipped_ + scanSkipped_; }
  int32_t NewSequence() const { return newSequence_; }
  const TKelvaraArchiveID& SeriesID() const { return series_; }
  TKelvaraFilesAndFolders& NewContents() { return *archive_; }
  // Bytes of chunk data put on the wire (compressed or plain), for hosts and tests.
  uint64_t ChunkBytesSent() const { return chunkBytesSent_; }
  uint32_t ChunksSent() const { return chunksSent_; }

 private:
  void CheckTerminated();
  void CheckUserAbort();
  [[noreturn]] void RaiseInvalidResponse();
  void Pause(int milliseconds) const;
  void ReceiveBaseContents(int32_t& highestFolderID, int32_t& highestFileID);
  // Opens the file for reading; on failure asks the host. Null when the file was skipped.
  std::unique_ptr<class TBackupFileReader> OpenOrAsk(TKelvaraArchiveFileDescriptor& file);
  // The pipeline when it holds file `upload` (SIZE_MAX: none), else a reader from OpenOrAsk.
  // False when the file was skipped.
  bool OpenForUpload(TKelvaraArchiveFileDescriptor& file, size_t upload,
                     class TBackupPipeline*& pipeline, std::unique_ptr<TBackupFileReader>& reader);

  TKelvaraNetworkThread& session_;
  const TKelvaraBackupJob& job_;
  bool encrypt_;
  TKelvaraBackupEvents events_;
  std::unique_ptr<TKelvaraFilesAndFolders> base_;
  std::unique_ptr<TKelvaraFilesAndFolders> scan_;
  std::unique_ptr<TKelvaraFilesAndFolders> archive_;
  std::unique_ptr<TKelvaraVSSManager> vss_;
  std::unique_ptr<TKelvaraMountPointList> mountPoints_;
  TKelvaraArchiveID series_;
  int32_t newSequence_ = 0;
  int32_t skipped_ = 0;      // files skipped in the upload
  int32_t scanSkipped_ = 0;  // entries the scan left out
  std::unique_ptr<class TBackupPipeline> pipeline_;  // during the upload
  size_t pipelineNext_ = 0;
  uint64_t chunkBytesSent_ = 0;
  uint32_t chunksSent_ = 0;
};

}  // namespace kelvara
