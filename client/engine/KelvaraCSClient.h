// TKelvaraCSClient, the client half of unit KelvaraCS (the network-thread half is
// code/KelvaraCS.h): every client program drives the server through it. Operations append text
// commands to a queue; one session thread (client/engine/KelvaraCSClientThread.h) connects, logs
// in and runs them in order. The component owns the queue, the result containers and the thread.
// Threads: create, use and destroy it on one thread (the program's main thread); every event
// handler runs there, posted through the program's TKelvaraMainThreadPoster while the session
// thread waits for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/engine/KelvaraMainThread.h"
#include "code/DateUtils.h"
#include "code/KelvaraAuthCache.h"
#include "code/KelvaraCS.h"
#include "code/KelvaraStorage.h"
#include "code/KelvaraTypes.h"

namespace kelvara {

class TKelvaraCSClient;
class TKelvaraCSClientThread;
// kDefaultServerPort (17017) comes with the remembered login (code/KelvaraAuthCache.h).
inline constexpr uint32_t kKeepAliveIntervalMs = 60000;
// How long the session waits for the server: any reply or piece of data, and a reply that the
// server may take long to compute (deleting an archive, a long listing). A silent server fails
// the request after it; Disconnect ends any wait at once.
inline constexpr uint32_t kSessionTimeoutSeconds = 30;
inline constexpr uint32_t kLongReplyTimeoutSeconds = 900;
// The failure (code 99, not fatal) of a restore ended by a file it could not write, told apart
// from the user's abort.
inline constexpr const char* kRestoreWriteFailedText = "A file could not be written; the restore was ended.";

// Connection status values of OnConnectionResult.
enum : int32_t {
  csConnected = 0x100001,
  csNoDNSEntry = 0x100002,
  csConnectionReset = 0x100003,
  csSocketError = 0x100004,
  csTimedOut = 0x100005,
  csConnectException = 0x100006,
};

enum class TKelvaraCSClientFileOpenErrorAction { oeaRetry, oeaSkip, oeaAbort };

// Answers of OnRestoreOverwriteWarn, left in OverwriteAnswer.
enum : uint8_t {
  owSkip = 1,
  owSkipAll = 2,
  owOverwrite = 3,
  owOverwriteAll = 4,
  owAbort = 5,
};

// A file of the restore selection whose data lies in an archive the server does not have.
struct TKelvaraClientServerNoDataInfoBlock2 {
  const TKelvaraArchiveFileDescriptor* FileItem = nullptr;
  TKelvaraArchiveID ArchiveID;
  std::string ArchiveFileName;
};

// A selected file that a self-extracting archive holds no data for: its full path, and the
// archive the server named for its data (ArchiveFileName empty when it named none), as
// TKelvaraClientServerNoDataInfoBlock2 has them.
struct TKelvaraSFXLeftOutFile {
  std::string Path;
  TKelvaraArchiveID ArchiveID;
  std::string ArchiveFileName;
};

using TKelvaraCSClientEvent = std::function<void(TKelvaraCSClient& Sender)>;
using TKelvaraCSClientErrorEvent =
    std::function<void(TKelvaraCSClient& Sender, int32_t error, const std::string& msg)>;
using TKelvaraCSClientFileEvent =
    std::function<void(TKelvaraCSClient& Sender, const TKelvaraArchiveFileDescriptor& item)>;
using TKelvaraCSClientFileOpenErrorEvent =
    std::function<void(TKelvaraCSClient& Sender, const std::string& filename,
                       TKelvaraCSClientFileOpenErrorAction& Action)>;
// An entry a backup leaves out for good, by its full path, with the reason: in the scan (a
// link, a pipe, socket or device, an entry that cannot be described or read, a name too long
// for the archive, a missing include folder) or in the upload (a file that cannot be opened).
using TKelvaraCSClientEntrySkippedEvent = std::function<void(
    TKelvaraCSClient& Sender, const std::string& path, const std::string& reason)>;
// A file that was sent but changed while it was read, with what the archive holds of it.
using TKelvaraCSClientFileChangedEvent =
    std::function<void(TKelvaraCSClient& Sender, const TKelvaraArchiveFileDescriptor& item,
                       const std::string& reason)>;
using TKelvaraCSClientFolderScanEvent =
    std::function<void(TKelvaraCSClient& Sender, const std::string& path)>;
using TKelvaraCSClientServerQueueEvent =
    std::function<void(TKelvaraCSClient& Sender, int32_t PosInQueue, bool& continuewait)>;
using TKelvaraCSClientConnectionEvent =
    std::function<void(TKelvaraCSClient& Sender, int32_t status)>;
using TKelvaraCSClientClientUpgradeEvent =
    std::function<void(TKelvaraCSClient& Sender, const std::string& exepath)>;
using TKelvaraCSClientFileUnAvailEvent =
    std::function<void(TKelvaraCSClient& Sender, const TKelvaraClientServerNoDataInfoBlock2& data)>;
using TKelvaraCSClientNeedLocalJobListEvent = std::function<void(
    TKelvaraCSClient& Sender, std::string& jobfiledir, TKelvaraBackupJobList& joblist)>;

// Makes a running backup gentle on the machine; StartBackup and RestoreArchive clear it.
extern std::atomic<bool> BackgroundMode;

// The text of a queued command line fit for a log: the name alone for commands that carry a
// password, the arguments (line breaks shown as " | ") for the others.
std::string LoggableCommand(const std::string& line);

class TKelvaraCSClient {
 public:
  explicit TKelvaraCSClient(TKelvaraMainThreadPoster& mainThread);
  // Disconnects, aborts the socket and joins the session thread; events still on their way
  // are dropped.
  ~TKelvaraCSClient();
  TKelvaraCSClient(const TKelvaraCSClient&) = delete;
  TKelvaraCSClient& operator=(const TKelvaraCSClient&) = delete;

  // ---- settings ----
  std::string Host;
  uint16_t Port = kDefaultServerPort;
  bool CheckForClientUpdates = true;
  bool AllowCustomCommands = true;
  bool CheckForJobUpdates = true;
  // The link key of the encrypted transfer (a client setting; the same default as the server).
  TLinkKey LinkKey = DefaultLinkKey();
  // Ed25519 public key (64 hexadecimal digits) that a downloaded client setup must be signed
  // with. Empty or malformed: an offered update is only announced (OnClientUpdateAvailable
  // with BytesTotal 0), never downloaded or handed on.
  std::string UpdatePublicKey;
  // Idle time after which the session sends cmdKeepAlive; taken when a session starts.
  uint32_t KeepAliveInterval = kKeepAliveIntervalMs;
  // The two waits for the server, in seconds; taken when a session starts.
  uint32_t SessionTimeout = kSessionTimeoutSeconds;
  uint32_t LongReplyTimeout = kLongReplyTimeoutSeconds;

  // ---- state and results (written by the session thread while a command runs; read them in
  // that command's events or after it) ----
  bool ShuttingDown = false;
  std::string UserName;
  std::string Password;
  std::string ImpersonatedUser;
  char RetentionUnit = 0;
  bool AllowClientAccounts = false;
  uint32_t ServerVersion = 0;
  uint32_t RetentionCount = 0;
  uint32_t BandwidthLimit = 0;
  int32_t AccountType = 0;
  bool EncryptPackets = false;
  std::vector<std::string> AccountList;  // "name;description" per account
  TKelvaraArchiveSearchResultList SearchResults;
  // Written by the OnRestoreOverwriteWarn handler while the session thread waits for it.
  uint8_t OverwriteAnswer = 0;
  // The job that "startbackup" runs; hosts load it before StartBackup.
  TKelvaraBackupJob CurrentJob;
  // Folders and files of the archive last opened with "viewarchive".
  TKelvaraFilesAndFolders ArchiveContents;
  // What to restore or put into a self-extracting archive: the files with FileFlagSelected.
  TKelvaraFilesAndFolders RestoreSelection;
  // Of the last self-extracting archive, set in the main thread just before OnSFXCreateSuccess
  // is raised: the selected files it holds no data for, as the server holds none (never stored,
  // or in an archive that is offline), in the order the server answered them.
  std::vector<TKelvaraSFXLeftOutFile> SFXFilesLeftOut;
  // Set once writing security information failed during a restore; from then on, for the
  // component's whole life, targets are written without security processing.
  bool SecurityRestoreFailed = false;
  // Set while OnFileWriteError runs for a file that could not be written: why, in the system's
  // words ("No space left on device"). Empty for a file refused before anything was written.
  std::string WriteErrorReason;

  // ---- operations ----
  // Login, RegisterAccount and FetchJobs start a session; there must be none running.
  void Login(const std::string& User, const std::string& Password);
  void RegisterAccount(const std::string& User, const std::string& Password,
                       const std::string& Description);
  // The session logs in first (the server answers the job query only then), synchronises the
  // account's deployed job files and ends.
  void FetchJobs(const std::string& User, const std::string& Password);
  // These need a running session.
  void ListBackups(TDateTime FromDate, TDateTime ToDate);
  void ViewArchive(const TKelvaraArchiveID& ArchiveID);
  void StartBackup();
  void RestoreArchive(const TKelvaraArchiveID& ArchiveID);
  void CreateSFX(const TKelvaraArchiveID& ArchiveID, int64_t ResModule,
                 const std::string& Password, const std::string& FileName,
                 const std::string& Description);
  void DeleteArchive(const TKelvaraArchiveID& ArchiveID);
  void SetArchiveComment(const TKelvaraArchiveID& ArchiveID, const std::string& Text);
  void ChangePassword(const std::string& OldPassword, const std::string& NewPassword);
  void SearchFile(const std::string& Pattern, TDateTime FromDate, TDateTime ToDate);
  void ListAccounts();
  void Impersonate(const std::string& AccountName);

  void Abort();
  // Asks the session to end and returns at once; safe inside an event handler. Whatever the
  // session's state, a wait for the server (a connect, a reply, an acknowledgement) ends at
  // once: the running command fails with 99 "Operation was aborted." and the session ends.
  void Disconnect();
  // Disconnects and waits for the session thread to end, firing OnShutdownWait (whose handler
  // must pump the main-thread queue). Inside an event handler it only disconnects.
  void ShutdownAndWait();
  bool IsBusy() const;
  bool HasSession() const { return thread_ != nullptr; }
  // True while a session is asked to end (an abort at an overwrite question, a failure that
  // ends it, Disconnect) and its thread has not yet gone.
  bool SessionEnding() const;
  // True while the running command is being given up: the user's Abort, or a restore that
  // stops after a failed write. Read it in an event handler (the session waits meanwhile).
  bool AbortRequested() const;
  // The address of the server the session is connected to; empty without a session or before
  // it has connected.
  std::string PeerAddress() const;
  // The running session's transfer counters (progress of a backup or restore; read them under
  // their lock), or null without a session. Valid until OnShutdownComplete.
  TKelvaraBackupStatistics* SessionStatistics();

  TKelvaraArchiveDescriptor* GetArchive(int32_t Index);
  int32_t GetArchiveCount();
  void ClearArchiveList();
  void ClearArchiveContents();

  // A job's pre- or post-backup command; returns its exit code (-1 when it could not run).
  int32_t RunCustomCommand(const std::string& Command);
  int32_t RunPreBackupCommand();
  int32_t RunPostBackupCommand();

  // ---- events ----
  TKelvaraCSClientEvent OnThreadBusy, OnThreadIdle;
  TKelvaraCSClientConnectionEvent OnConnectionResult;
  TKelvaraCSClientEvent OnProtocolMismatch;
  TKelvaraCSClientServerQueueEvent OnServerBusy;
  TKelvaraCSClientEvent OnServerReady, OnAuthSuccess, OnAuthCompleted;
  TKelvaraCSClientErrorEvent OnAuthFailure;
  TKelvaraCSClientEvent OnAlreadyLoggedIn;  // for hosts; the engine does not raise it
  TKelvaraCSClientErrorEvent OnServerError;
  TKelvaraCSClientEvent OnShutdownWait, OnShutdownComplete;
  TKelvaraCSClientEvent OnArchiveList, OnArchiveListCleared;
  TKelvaraCSClientErrorEvent OnArchiveListFailed;
  TKelvaraCSClientEvent OnArchiveContentsAvailable, OnArchiveContentsCleared;
  TKelvaraCSClientErrorEvent OnArchiveContentsFailed;
  TKelvaraCSClientEvent OnBackupStart;
  TKelvaraCSClientFolderScanEvent OnBackupScanLocalFolder, OnVSSTakingSnapshot;
  TKelvaraCSClientErrorEvent OnVSSSnapshotFailed;
  // A job folder on a share that is not mounted, by its path: Action starts as oeaSkip (leave
  // it out, then OnNetConnectSkipped); oeaRetry looks for the share's mount again, oeaAbort ends
  // the run as aborted by the user.
  TKelvaraCSClientFileOpenErrorEvent OnNetConnectNeeded, OnNetConnectSkipped;
  TKelvaraCSClientEvent OnNoNewFiles, OnBackupTypeMismatch, OnBackupStatsAvailable;
  TKelvaraCSClientFileEvent OnFileTransmitStart;
  // A file the upload cannot open where a retry may help, by its full path: the host answers
  // retry, skip or abort. A skipped file is then told through OnEntrySkipped with the reason.
  TKelvaraCSClientFileOpenErrorEvent OnFileOpenError;
  // An entry left out for good: only told, nothing to answer.
  TKelvaraCSClientEntrySkippedEvent OnEntrySkipped;
  TKelvaraCSClientFileEvent OnFileTransmitted, OnBackupFileReTransmit;
  // A file sent although it changed while it was read; raised in place of OnFileTransmitted
  // (which is raised instead when this has no handler).
  TKelvaraCSClientFileChangedEvent OnFileChanged;
  TKelvaraCSClientEvent OnRegisteringBackup, OnBackupDone;
  TKelvaraCSClientErrorEvent OnBackupFailed;
  TKelvaraCSClientFileEvent OnRestoreOverwriteWarn;
  TKelvaraCSClientEvent OnRestoreStatsAvailable;
  TKelvaraCSClientFileEvent OnFileRestored, OnFileRestoreMD5Mismatch, OnFileWriteError,
      OnSecurityRestoreNotPossible;
  TKelvaraCSClientFileUnAvailEvent OnRestoreFileIsOffline;
  TKelvaraCSClientEvent OnRestoreDone;
  TKelvaraCSClientErrorEvent OnRestoreFailed;
  TKelvaraCSClientFileEvent OnFileReadError;  // for hosts; the engine does not raise it
  TKelvaraCSClientEvent OnFileSearchSuccess, OnFileSearchFailed;
  TKelvaraCSClientEvent OnArchiveDeleteSuccess, OnArchiveDeleteFailed;
  TKelvaraCSClientEvent OnPasswordChanged, OnPasswordChangeFailed;
  TKelvaraCSClientEvent OnSFXCreateSuccess;
  TKelvaraCSClientErrorEvent OnSFXCreateFailed;
  TKelvaraCSClientEvent OnClientUpdateAvailable, OnClientUpdateProgress;
  TKelvaraCSClientClientUpgradeEvent OnClientUpdateDownloaded;
  TKelvaraCSClientEvent OnClientUpdateDownloadFailed;
  TKelvaraCSClientEvent OnAdminAccountListSuccess, OnAdminAccountListFailed,
      OnAdminImpersonatedUser;
  TKelvaraCSClientNeedLocalJobListEvent OnNeedLocalJobList;
  TKelvaraCSClientEvent OnUpdatingJobs, OnJobsWereModified;

  // ---- queue (the session thread pops) ----
  void QueueCommand(const std::string& Name, const std::string& Args);
  // Takes the first line and splits it at the first ";"; false on an empty queue. `Aborted`,
  // when given, is set, under the queue's lock as Abort sets it, to whether Abort was called
  // after the command was queued: an abort the user asked for before the session took the
  // command up still applies to it, and one asked for while it is taken up is never lost.
  bool PopCommand(std::string& Name, std::string& Args, std::atomic<bool>* Aborted = nullptr);
  size_t QueuedCommandCount();

 private:
  friend class TKelvaraCSClientThread;

  // What the main thread and the session thread share about the component's life; it outlives
  // the component while posted calls still refer to it.
  using TLife = TKelvaraComponentLife;

  void StartSession(const std::string& Name, const std::string& Args);
  void FreeArchiveList();
  void RequireSession() const;
  void ClearQueue();
  // Session thread: runs `call` on the main thread and waits until it has run. False when the
  // component is going away and the call was dropped. A handler's exception comes back here.
  bool RunInMainThread(const std::function<void()>& call);
  // Session thread, at its very end: hands ThreadTerminated to the main thread.
  void PostThreadTerminated(TKelvaraCSClientThread* thread);
  void ThreadTerminated(TKelvaraCSClientThread* thread);
  bool InsideEvent();

  TKelvaraMainThreadPoster& main_thread_;
  std::shared_ptr<TLife> life_;
  mutable std::mutex queue_lock_;  // the command queue and the archive list
  struct TQueuedCommand {
    uint64_t Number;  // in the order queued, from 1
    std::string Line;
  };
  std::deque<TQueuedCommand> queue_;
  uint64_t queued_ = 0;           // commands queued so far
  uint64_t aborted_through_ = 0;  // the last command queued when Abort was called
  TKelvaraArchiveList archive_list_;
  std::unique_ptr<TKelvaraCSClientThread> thread_;
};

}  // namespace kelvara
