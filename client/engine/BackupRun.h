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
  // An entry left out for good, by its full path, with the reason: in the scan (see
  // TKelvaraBackupScanner: a symbolic link, a named pipe, a socket or a device, an entry that
  // cannot be described or read, a name longer than the archive's record holds, a missing
  // include folder) or in the upload (a file that could not be opened, told once the host's
  // answer to FileOpenError was to skip it, or without a question when asking again cannot
  // help). Counted as skipped. The handler may throw to end the run.
  std::function<void(const std::string& path, const std::string& reason)> EntrySkipped;
  std::function<void(const TKelvaraArchiveFileDescriptor& file)> FileTransmitStart,
      FileTransmitted, FileReTransmit;
  // A file that was sent but changed while it was read, in place of FileTransmitted (unset:
  // FileTransmitted is raised): the archive holds its listed size of bytes, and the reason
  // says what they are.
  std::function<void(const TKelvaraArchiveFileDescriptor& file, const std::string& reason)>
      FileChanged;
  // A file the upload could not open where trying again may help, by its full path. Unset
  // means Abort, the preset answer.
  std::function<TBackupOpenErrorAnswer(const std::string& path)> FileOpenError;
  // An include item lies on a share that is not mounted, by the item's path. Unset means Skip,
  // the preset answer: the item is left out and NetConnectSkipped hears it. Retry looks for
  // the share's mount again and goes on with the item; Abort ends the run as aborted by the
  // user.
  std::function<TBackupOpenErrorAnswer(const std::string& path)> NetConnectNeeded;
  std::function<void(const std::string& path)> NetConnectSkipped;
};

// The failure of a run whose upload the server ended (it could not keep the data: its disk is
// full, say), told apart from the user's abort and from a lost connection. Code 99, not fatal:
// the session goes on.
inline constexpr const char* kServerEndedUploadText = "The server ended the upload.";
// The failure of a run that read no file at all: every file its archive would list, and every
// folder it found, could not be read (code 99, not fatal). The run failed, nobody aborted it.
inline constexpr const char* kNoFileAccessibleText = "Could not access any files for this backup job.";
// The failure of a run the user aborted, at the button or at a file's question, wherever the
// abort met the run (code 99, not fatal).
inline constexpr const char* kUserAbortedText = "An operation was aborted by the user.";

// The texts that end a run, shared by the programs that run backups so that a run's progress
// page, run log, HTML log and history line tell one story.
// What a run left out or stored other than the scan listed it: "3 Files Skipped", "1 File
// Changed" (while it was read), both joined by ", "; empty when there is neither.
std::string LeftOutText(int32_t skipped, int32_t changed);
// The outcome of a run that ended with what it left out counted in brackets ("Partial Success
// (3 Files Skipped)"); the outcome alone when it left nothing out.
std::string OutcomeWithLeftOut(const std::string& outcome, int32_t skipped, int32_t changed);
// A failed run's end: the outcome alone, or "<outcome>: <reason>".
std::string RunEndText(const std::string& outcome, const std::string& reason);
// The outcome word of a failed run: "Aborted" for an abort (code 99), "Failed" for anything
// else, an upload the server ended and a run that could read none of its files included.
const char* FailedRunOutcome(int32_t code, const std::string& message);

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
  // An upload the server ends fails with code 99 and kServerEndedUploadText.
  void Execute();

  // True when the file was sent, false when it was left out. After a file was sent,
  // LastChange says how it changed while it was read (empty when it did not).
  bool TransmitFile(TKelvaraArchiveFileDescriptor& file);
  bool TransmitFileStream(TKelvaraArchiveFileDescriptor& file);
  // `upload`: the file's place in the pipeline's order, or SIZE_MAX to read it here.
  bool TransmitFileStream(TKelvaraArchiveFileDescriptor& file, size_t upload);
  bool TransmitFileDedup(TKelvaraArchiveFileDescriptor& file);
  bool TransmitFileDedup(TKelvaraArchiveFileDescriptor& file, size_t upload);
  void TransmitFolderSecurity(TKelvaraArchiveFileDescriptor& folder);

  // Files skipped in the upload and entries the scan left out.
  int32_t SkippedCount() const { return skipped_ + scanSkipped_; }
  const std::string& LastChange() const { return lastChange_; }
  int32_t NewSequence() const { return newSequence_; }
  const TKelvaraArchiveID& SeriesID() const { return series_; }
  TKelvaraFilesAndFolders& NewContents() { return *archive_; }
  // Bytes of chunk data put on the wire (compressed or plain), for hosts and tests.
  uint64_t ChunkBytesSent() const { return chunkBytesSent_; }
  uint32_t ChunksSent() const { return chunksSent_; }

 private:
  void Run();
  void CheckTerminated();
  void CheckUserAbort();
  [[noreturn]] void RaiseInvalidResponse();
  void Pause(int milliseconds) const;
  void ReceiveBaseContents(int32_t& highestFolderID, int32_t& highestFileID);
  // Opens the file for reading; on a failure that a retry may mend, asks the host. Null when
  // the file was skipped.
  std::unique_ptr<class TBackupFileReader> OpenOrAsk(TKelvaraArchiveFileDescriptor& file);
  // Names the file to the server as skipped (nothing of it was sent) and tells the host why.
  void SkipFile(TKelvaraArchiveFileDescriptor& file, const std::string& reason);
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
  std::string lastChange_;   // of the file sent last
  int32_t scanSkipped_ = 0;  // entries the scan left out
  std::unique_ptr<class TBackupPipeline> pipeline_;  // during the upload
  size_t pipelineNext_ = 0;
  uint64_t chunkBytesSent_ = 0;
  uint32_t chunksSent_ = 0;
};

}  // namespace kelvara
