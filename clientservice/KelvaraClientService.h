// The automated client service: runs the jobs of "config.xml" one at a time through a client
// session, keeps the two history files, reports errors to the event log and publishes its state
// in the status block. It owns the configuration, the job history, the scan thread and the
// block. Thread rules: the scan thread runs the queue and starts sessions; the session's events
// arrive on the main thread; one mutex keeps the two apart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "clientservice/ClientIPC.h"
#include "clientservice/JobScan.h"
#include "clientservice/RunInProgress.h"
#include "code/kvblogfile.h"
#include "platform/EventLog.h"

namespace kelvara {

constexpr const char* kClientServiceName = "KelvaraClientService";
constexpr const char* kClientServiceDescription = "KelvaraBackup Service Client ";
constexpr uint32_t kClientServiceEventID = 4097;

// Summary colours of the activity log (red in the low byte).
constexpr uint32_t kLogColorSuccess = 0xBDFDCD;
constexpr uint32_t kLogColorFilesMissed = 0xF8D291;
constexpr uint32_t kLogColorFailed = 0x848AF9;

// The connection results a session reports.
constexpr uint32_t kConnectionOK = 0x100001;
constexpr uint32_t kConnectionNoHost = 0x100002;
// The session error code of an abort.
constexpr int32_t kAbortedCode = 99;
// The reason of a run the service's stop cut short.
constexpr const char* kServiceStoppedText = "The service was stopped.";

// What the service needs of the client session that runs a job.
class IClientServiceSession {
 public:
  virtual ~IClientServiceSession() = default;
  virtual bool HasSession() = 0;
  // Connects, logs in and backs up the job; the outcome arrives as one of the service's
  // events. Called by the scan thread.
  virtual void Start(std::unique_ptr<TKelvaraBackupJob> job, const std::string& host,
                     uint16_t port, const std::string& user, const std::string& password) = 0;
  // Disconnects and aborts a running session and waits until its thread has ended. Called on
  // the thread that runs the session's events.
  virtual void Abort() = 0;
};

class TKelvaraClientService {
 public:
  // `home` holds config.xml and the history files. Tests shorten the scan thread's timing and
  // set the clock.
  TKelvaraClientService(std::filesystem::path home, TScanTiming timing = {},
                        TJobScanner::Clock clock = NowDateTime);
  ~TKelvaraClientService();

  // The scan thread may be using the old session: the change waits for its pass.
  void SetSession(IClientServiceSession* session) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    session_ = session;
  }

  // How the service holds its home: `check` tells whether the home's path still leads to the
  // folder locked at the start (empty when it does, else the reason), `lost` ends the service
  // with a reason. Before each job starts, before each history write and at each scan the home
  // is checked; once it is not the locked folder, the service writes nothing more there and ends,
  // so that the service started on the folder now at that path is the only one working on it.
  // Without a check (the service in tests of its own) the home is taken as it is.
  void SetHomeGuard(std::function<std::string()> check, std::function<void(const std::string&)> lost) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    homeCheck_ = std::move(check);
    homeLost_ = std::move(lost);
  }

  // Puts right what a run cut short by the service's end left undone (see
  // RecoverInterruptedRun), then starts the scan thread; a missing config.xml, or one without
  // server or account, is said once (event log and standard error) with how to make one.
  void ServiceStart();
  // A run that began and never ended (the service was killed, the machine stopped) gets its
  // failure line, its log's summary and end, and a status block that no longer says running;
  // the job's last start goes back to what it was before that run, so the schedule runs it
  // again when its hour's window is still open.
  void RecoverInterruptedRun();
  void ServiceStop();

  // One pass of the scan thread (also for tests).
  void Pass(bool scan);
  void StartNextJob();

  // Session events (main thread).
  void OnBackupStart();
  // An entry left out for good, in the scan or the upload (a link, a pipe, socket or device,
  // an unreadable entry, a name too long for the archive, a missing include folder, a file
  // that could not be opened), by its full path: a highlighted row with the reason; "Files
  // Missed".
  void OnEntrySkipped(const std::string& path, const std::string& reason);
  // A job folder on a share that is not mounted: unattended, nobody can connect it, so the
  // engine's preset answer leaves it out. A highlighted row "Skipped"; "Files Missed".
  void OnNetConnectSkipped(const std::string& path);
  void OnFileTransmitted(const std::string& fileName, TDateTime lastModified, int64_t fileSize,
                         int64_t bytesReceived, int64_t bytesTotal);
  // A file sent although it changed while it was read: a highlighted row with the reason
  // instead of "OK"; "Files Missed", since what the archive holds of it is not the file as
  // the scan saw it.
  void OnFileChanged(const std::string& fileName, const std::string& reason, TDateTime lastModified,
                     int64_t fileSize, int64_t bytesReceived, int64_t bytesTotal);
  void OnBackupDone(uint32_t filesDone, int64_t bytesTotal);
  void OnBackupFailed(int32_t code, const std::string& message, uint32_t filesDone,
                      int64_t bytesTotal);
  // Nothing new to back up. A run that left entries out says so ("Files Missed" with its rows)
  // instead of "No Backup Needed"; its history line still says there was nothing to back up.
  void OnNoNewFiles(uint32_t filesDone, int64_t bytesTotal);
  void OnBackupTypeMismatch(const std::string& message);
  void OnAuthFailure(const std::string& message);
  void OnProtocolMismatch();
  void OnConnectionResult(uint32_t result, int32_t sessionErrorCode);
  // Three ends the session reports without a backup event: an error that ended its command
  // loop, a server that keeps it waiting in its queue, and a session that is simply over.
  // Each closes a job that is still open as failed.
  void OnServerError(int32_t code, const std::string& message, uint32_t filesDone,
                     int64_t bytesTotal);
  void OnServerBusy(int32_t position);
  void OnSessionEnded();

  TClientIPCBlock& IPC() { return *ipc_; }
  TJobScanner& Scanner() { return *scanner_; }
  TKelvaraJobHistory& JobHistory() { return history_; }
  TKelvaraBackupHistory& BackupHistory() { return backupHistory_; }
  bool FilesMissed() const { return filesMissed_; }
  const std::string& RunningJobTitle() const { return jobTitle_; }

 private:
  // False once the home is not the folder locked at the start (see SetHomeGuard); the first
  // time, the service is ended with the reason.
  bool HomeHeld();
  void ReportError(const std::string& message);
  void ReportMissingConfiguration();
  // Removes the record of the run in progress; a removal that cannot be made durable is said
  // in the system log, since a crash may bring the record back.
  void RemoveRunRecord();
  // The file of the job's log for a run starting at `now`, its name taken in new-file mode;
  // empty when the job keeps none or its folder cannot be made.
  std::string JobLogFile(const TKelvaraBackupJob& job, TDateTime now);
  void OpenJobLog(const std::string& file, bool append);
  // A sent file's row (highlighted when it changed while it was read) and the progress.
  void FileSent(const std::string& fileName, const std::string& remark, bool changed,
                TDateTime lastModified, int64_t fileSize, int64_t bytesReceived,
                int64_t bytesTotal);
  // Ends the job: the log's summary and close, its history line and the block's final status.
  // A failed job's log lists the entries it left out (the highlighted rows) beside its reason.
  void JobEnded(int32_t historyStatus, const std::string& message, uint32_t filesDone,
                int64_t bytesTotal, int32_t ipcStatus, const std::string& summary,
                uint32_t color, TLogFileTable table = TLogFileTable::Highlighted);
  // Ends the job as failed with `message`: "Aborted" (whatever ended it) once the service is
  // stopping, else `outcome`; the log's summary carries the message as the history line does.
  void JobFailed(const std::string& outcome, const std::string& message, uint32_t filesDone,
                 int64_t bytesTotal, int32_t ipcStatus);
  // "Files Missed" with what was left out, or `clean` for a run that left nothing out.
  std::string MissedSummary(const std::string& clean) const;

  std::filesystem::path home_;
  TScanTiming timing_;
  TKelvaraClientServiceConfig config_;
  TKelvaraJobHistory history_;
  TKelvaraBackupHistory backupHistory_;
  TRunInProgressFile runRecord_;
  std::unique_ptr<platform::EventLog> eventLog_;
  std::unique_ptr<TClientIPCBlock> ipc_;
  TKelvaraBackupHTMLLogfile log_;
  std::unique_ptr<TJobScanner> scanner_;
  std::unique_ptr<TJobScanThread> thread_;
  IClientServiceSession* session_ = nullptr;
  std::recursive_mutex lock_;
  std::function<std::string()> homeCheck_;
  std::function<void(const std::string&)> homeLost_;
  bool homeGone_ = false;
  // Why the home went: the end of a run the loss cut short.
  std::string homeGoneWhy_;
  bool filesMissed_ = false;
  int32_t skipped_ = 0;  // entries the running job left out
  int32_t changed_ = 0;  // files it stored although they changed while they were read
  bool jobOpen_ = false;  // a job has started and has not ended yet
  // Set by ServiceStop: whatever ends the running job from then on, the stop ended it.
  bool stopping_ = false;
  std::string jobTitle_;
  std::string host_;
  uint16_t port_ = 0;
};

}  // namespace kelvara
