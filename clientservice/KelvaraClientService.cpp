#include "clientservice/KelvaraClientService.h"

#include <cmath>
#include <cstdio>

#include "client/engine/BackupRun.h"
#include "code/DateTexts.h"
#include "code/XMLParser.h"
#include "platform/ProgramPaths.h"

namespace kelvara {

TKelvaraClientService::TKelvaraClientService(std::filesystem::path home, TScanTiming timing,
                                             TJobScanner::Clock clock)
    : home_(std::move(home)),
      timing_(timing),
      history_(home_ / "jobhistory.xml"),
      backupHistory_(home_ / "backuphistory.xml"),
      runRecord_(home_ / "runinprogress.xml"),
      eventLog_(std::make_unique<platform::EventLog>(kClientServiceName)),
      ipc_(std::make_unique<TClientIPCBlock>(TClientIPCBlock::Service)) {
  log_.SetHTMLPageStart(DefaultHTMLLogPageStart());
  log_.SetHTMLPageEnd(DefaultHTMLLogPageEnd(std::string()));
  scanner_ = std::make_unique<TJobScanner>(
      home_ / "config.xml", config_, history_, std::move(clock),
      [this](const std::string& text) {
        // A configuration that cannot be used is said where the unit's journal shows it too.
        ReportError(text);
        std::fprintf(stderr, "kvbclsvc: %s\n", text.c_str());
      });
  ipc_->SetServicePresent();
  if (!ipc_->Trusted())
    ReportError(
        "The status block of the KelvaraBackup Client Service belongs to another user or may "
        "be written by others; run requests written into it are ignored.");
}

TKelvaraClientService::~TKelvaraClientService() {
  if (thread_) thread_->Terminate();
  if (session_) session_->Abort();
  // The block goes with the service, so that no reader takes it for a running one.
  try {
    ipc_->Withdraw();
  } catch (const std::exception&) {
  }
}

bool TKelvaraClientService::HomeHeld() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (homeGone_) return false;
  if (!homeCheck_) return true;
  const std::string why = homeCheck_();
  if (why.empty()) return true;
  homeGone_ = true;
  homeGoneWhy_ = why;
  // Working on by the path would run the jobs of whatever folder is there now, beside the
  // client service started on it, and write this one's histories over that one's.
  if (homeLost_)
    homeLost_(why + " This client service ends, so that it runs no job and writes nothing in the folder now at "
                    "that path; start it again to work on that folder.");
  return false;
}

void TKelvaraClientService::ReportError(const std::string& message) {
  eventLog_->Report(platform::EventType::Error, message, kClientServiceEventID);
}

void TKelvaraClientService::RemoveRunRecord() {
  try {
    runRecord_.Remove();
  } catch (const std::exception& e) {
    ReportError("The KelvaraBackup Client Service could not make the removal of " +
                runRecord_.FileName().string() + " durable (" + e.what() +
                "); should the machine stop now, the next start may take the run it recorded "
                "for one cut short.");
  }
}

void TKelvaraClientService::ServiceStart() {
  RecoverInterruptedRun();
  ReportMissingConfiguration();
  thread_ = std::make_unique<TJobScanThread>([this](bool scan) { Pass(scan); }, timing_);
  thread_->Start();
}

void TKelvaraClientService::ReportMissingConfiguration() {
  const std::filesystem::path file = home_ / "config.xml";
  std::string lack;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    lack = file.string() + " does not exist";
  } else {
    // A file that cannot be read or is open to others is reported by the scan itself.
    try {
      TKelvaraClientServiceConfig config;
      config.LoadFromFile(file);
      if (config.Host.empty() || config.UserName.empty())
        lack = file.string() + " names no backup server or account";
    } catch (const std::exception&) {
    }
  }
  if (lack.empty()) return;
  // Without this the service would wait for jobs that can never come, and say nothing. The
  // package carries the helper beside the service.
  std::string helper = "kvbregistry";
  if (const std::filesystem::path beside = platform::ProgramFile().parent_path() / helper;
      std::filesystem::exists(beside, ec))
    helper = beside.string();
  const std::string text =
      "The KelvaraBackup Client Service has no configuration: " + lack +
      ". Write the server and account with \"" + helper + " set-account " + file.string() +
      " <server> <port> <account>\" (the password as the first line of standard input) or "
      "\"dpkg-reconfigure kelvarabackup-clientservice\", and add the jobs exported by the backup "
      "client with \"" + helper + " add-job " + file.string() +
      " <job file>\"; the service reads the file within a minute.";
  eventLog_->Report(platform::EventType::Warning, text, kClientServiceEventID);
  std::fprintf(stderr, "kvbclsvc: %s\n", text.c_str());
}

void TKelvaraClientService::RecoverInterruptedRun() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!HomeHeld()) return;
  TRunInProgress run;
  try {
    if (!runRecord_.Load(run)) return;
  } catch (const std::exception& e) {
    ReportError(std::string(e.what()) + " A run the service began before its last end may have "
                "been cut short without a trace; the record is removed.");
    RemoveRunRecord();
    return;
  }
  if (run.HadLastRun)
    history_.SetLastRun(run.PreviousLastRun, run.JobID);
  else
    history_.ForgetLastRun(run.JobID);
  const std::string text =
      "Interrupted: the KelvaraBackup Client Service ended before the backup finished.";
  if (!run.LogFile.empty()) {
    try {
      log_.Filename = run.LogFile;
      log_.StampLastModified(FormatShortDate(scanner_->Now()));
      log_.Resume(run.LogAppend);
      log_.WriteJobSummary(run.Title, text, false, kLogColorFailed);
      log_.Close();
    } catch (const std::exception&) {
      // A log that cannot be finished does not hold up the service; the history says it all.
      try {
        if (log_.IsOpen()) log_.Close();
      } catch (const std::exception&) {
      }
    }
  }
  ReportError("The KelvaraBackup Client Service encountered a backup error for \"" + run.Title +
              "\": " + text);
  backupHistory_.AddEntry(run.Title, kHistoryFailure, text, 0, 0, run.Started);
  ipc_->SetProgress(0);
  ipc_->SetStatus(csBackupFailed);
  RemoveRunRecord();
}

void TKelvaraClientService::ServiceStop() {
  // The scan thread ends first so it cannot start another job; then the session is
  // disconnected, aborted and joined, and a job it left open is closed as failed.
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    stopping_ = true;
  }
  if (thread_) thread_->Terminate();
  if (session_) session_->Abort();
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (jobOpen_) JobFailed("Aborted", kServiceStoppedText, 0, 0, csBackupFailed);
  thread_.reset();
}

void TKelvaraClientService::Pass(bool scan) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (homeGone_ || (scan && !HomeHeld())) return;
  if (scan) scanner_->Scan();
  int64_t request = ipc_->TakeRunJobRequest();
  if (request != 0) scanner_->RunJobRequest(request);
  StartNextJob();
}

void TKelvaraClientService::StartNextJob() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (session_ == nullptr || session_->HasSession() || jobOpen_ || stopping_ ||
      scanner_->QueueEmpty() || !HomeHeld())
    return;
  TJobInfo* info = scanner_->TakeNextJob();
  // The session gets its own copy, made through the job file form but kept in memory, so the
  // job's encoded password never lands in a temporary file.
  auto job = std::make_unique<TKelvaraBackupJob>();
  try {
    TXMLTag form;
    form.Name = "backup";
    info->Job->SaveToXML(&form);
    job->LoadFromXML(&form);
  } catch (const std::exception& e) {
    jobTitle_ = info->Job->Title;
    jobOpen_ = true;
    JobFailed("Failed", e.what(), 0, 0, csBackupFailed);
    return;
  }
  TDateTime now = scanner_->Now();
  // The run is on record before anything of it happens, with what is needed to put right what
  // it leaves undone should the service end during it.
  TRunInProgress run;
  run.JobID = info->Job->JobID;
  run.Title = job->Title;
  run.Started = now;
  run.HadLastRun = history_.GetLastRun(run.JobID, run.PreviousLastRun);
  run.LogFile = JobLogFile(*job, now);
  run.LogAppend = job->LogMode == lmAppend;
  try {
    runRecord_.Save(run);
  } catch (const std::exception& e) {
    ReportError("The KelvaraBackup Client Service could not record the start of \"" + run.Title +
                "\" (" + e.what() + "); should the service end during this run, the run would "
                "leave no trace.");
  }
  info->Job->LastRun = now;
  history_.SetLastRun(now, info->Job->JobID);
  jobTitle_ = job->Title;
  filesMissed_ = false;
  skipped_ = changed_ = 0;
  log_.StampLastModified(FormatShortDate(now));
  OpenJobLog(run.LogFile, run.LogAppend);
  jobOpen_ = true;
  host_ = config_.Host;
  port_ = config_.Port;
  ipc_->SetJobStarted(jobTitle_);
  session_->Start(std::move(job), config_.Host, config_.Port, config_.UserName,
                  config_.Password);
}

std::string TKelvaraClientService::JobLogFile(const TKelvaraBackupJob& job, TDateTime now) {
  if (job.LogMode == lmNone) return "";
  try {
    std::filesystem::path folder(job.LogFolder);
    std::filesystem::create_directories(folder);
    const std::string name = JobTitleToFileName(job.Title);
    if (job.LogMode == lmNewFile)
      return TakeFreeLogFileName(folder / (name + NewFileLogStamp(now) + ".html")).string();
    return (folder / (name + ".html")).string();
  } catch (const std::exception&) {
    // Without its log the job still runs.
    return "";
  }
}

void TKelvaraClientService::OpenJobLog(const std::string& file, bool append) {
  if (file.empty()) return;
  try {
    log_.Filename = file;
    log_.Open(append);
    log_.BeginJob();
  } catch (const std::exception&) {
    try {
      if (log_.IsOpen()) log_.Close();
    } catch (const std::exception&) {
    }
  }
}

void TKelvaraClientService::JobEnded(int32_t historyStatus, const std::string& message,
                                     uint32_t filesDone, int64_t bytesTotal, int32_t ipcStatus,
                                     const std::string& summary, uint32_t color,
                                     TLogFileTable table) {
  if (!jobOpen_) return;
  jobOpen_ = false;
  try {
    if (log_.IsOpen()) {
      log_.WriteJobSummary(jobTitle_, summary, table, color);
      log_.Close();
    }
  } catch (const std::exception&) {
  }
  // A home that is no longer the locked folder gets neither the line nor the record's removal:
  // the record stays in the home the run began in, whose next service finishes it.
  const bool held = HomeHeld();
  if (held)
    backupHistory_.AddEntry(jobTitle_, historyStatus, message, filesDone, bytesTotal,
                            NowDateTime());
  ipc_->SetStatus(ipcStatus);
  if (held) RemoveRunRecord();
}

void TKelvaraClientService::JobFailed(const std::string& outcome, const std::string& message,
                                      uint32_t filesDone, int64_t bytesTotal, int32_t ipcStatus) {
  if (!jobOpen_) return;
  // Whatever the session reports while the stop cuts it short (a login, a connect or a reply
  // broken off) is the stop's doing; a stop because the home went names that.
  const std::string text = !stopping_ ? message : homeGone_ ? homeGoneWhy_ : std::string(kServiceStoppedText);
  JobEnded(kHistoryFailure, text, filesDone, bytesTotal, ipcStatus,
           RunEndText(stopping_ ? "Aborted" : outcome, text), kLogColorFailed);
}

std::string TKelvaraClientService::MissedSummary(const std::string& clean) const {
  return filesMissed_ ? OutcomeWithLeftOut("Files Missed", skipped_, changed_) : clean;
}

void TKelvaraClientService::OnBackupStart() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  filesMissed_ = false;
  skipped_ = changed_ = 0;
}

void TKelvaraClientService::OnEntrySkipped(const std::string& path, const std::string& reason) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  filesMissed_ = true;
  ++skipped_;
  try {
    if (log_.IsOpen()) log_.AddLeftOutFile(path, reason);
  } catch (const std::exception&) {
  }
}

void TKelvaraClientService::OnNetConnectSkipped(const std::string& path) {
  OnEntrySkipped(path, kSkippedShareReason);
}

void TKelvaraClientService::OnFileTransmitted(const std::string& fileName,
                                              TDateTime lastModified, int64_t fileSize,
                                              int64_t bytesReceived, int64_t bytesTotal) {
  FileSent(fileName, "OK", false, lastModified, fileSize, bytesReceived, bytesTotal);
}

void TKelvaraClientService::OnFileChanged(const std::string& fileName, const std::string& reason,
                                          TDateTime lastModified, int64_t fileSize,
                                          int64_t bytesReceived, int64_t bytesTotal) {
  FileSent(fileName, reason, true, lastModified, fileSize, bytesReceived, bytesTotal);
}

void TKelvaraClientService::FileSent(const std::string& fileName, const std::string& remark,
                                     bool changed, TDateTime lastModified, int64_t fileSize,
                                     int64_t bytesReceived, int64_t bytesTotal) {
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (changed) {
      filesMissed_ = true;
      ++changed_;
    }
    try {
      if (log_.IsOpen()) log_.AddFile(fileName, remark, changed, lastModified, fileSize);
    } catch (const std::exception&) {
    }
  }
  int32_t progress = -1;
  if (bytesTotal != 0)
    progress = int32_t(std::trunc(100.0 * double(bytesReceived) / double(bytesTotal)));
  ipc_->SetProgress(progress);
}

void TKelvaraClientService::OnBackupDone(uint32_t filesDone, int64_t bytesTotal) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // A run that left entries out or stored files that changed while they were read says so in
  // its history line as in its log: the line's message is the log's summary.
  const std::string summary = MissedSummary("Success");
  JobEnded(kHistorySuccess, filesMissed_ ? summary : "", filesDone, bytesTotal, csJobFinished,
           summary, filesMissed_ ? kLogColorFilesMissed : kLogColorSuccess, TLogFileTable::All);
}

void TKelvaraClientService::OnBackupFailed(int32_t code, const std::string& message,
                                           uint32_t filesDone, int64_t bytesTotal) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!jobOpen_) return;
  ReportError("The KelvaraBackup Client Service encountered a backup error for \"" + jobTitle_ +
              "\": " + (stopping_ ? kServiceStoppedText : message));
  JobFailed(FailedRunOutcome(code, message), message, filesDone, bytesTotal, csBackupFailed);
}

void TKelvaraClientService::OnNoNewFiles(uint32_t filesDone, int64_t bytesTotal) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Entries left out are never dropped: an unattended run that missed a folder or a new file
  // would otherwise read as if nothing needed saving.
  const std::string summary = MissedSummary("No Backup Needed");
  JobEnded(kHistoryNothingToBackUp, filesMissed_ ? summary : "", filesDone, bytesTotal,
           csJobFinished, summary, filesMissed_ ? kLogColorFilesMissed : kLogColorSuccess,
           filesMissed_ ? TLogFileTable::All : TLogFileTable::None);
}

void TKelvaraClientService::OnBackupTypeMismatch(const std::string& message) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  JobFailed("Failed", message, 0, 0, csBackupFailed);
}

void TKelvaraClientService::OnAuthFailure(const std::string& message) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!jobOpen_) return;
  if (stopping_) {
    // A login the stop broke off is no refusal of the server's.
    JobFailed("Aborted", message, 0, 0, csBackupFailed);
    return;
  }
  ReportError("The KelvaraBackup Client Service encountered an authentication error: " + message);
  // The refusal's own text goes with the summary: "already logged in" asks for another remedy
  // than a wrong password.
  const std::string text =
      message.empty() ? std::string("Authentication Failure") : "Authentication Failure: " + message;
  JobEnded(kHistoryFailure, text, 0, 0, csAuthFailed, text, kLogColorFailed);
}

void TKelvaraClientService::OnProtocolMismatch() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  ReportError("The backup server " + host_ +
              " uses a different backup protocol than this client, please upgrade.");
  JobEnded(kHistoryFailure, "Backup Protocol Mismatch", 0, 0, csAuthFailed,
           "Backup Protocol Mismatch", kLogColorFailed);
}

void TKelvaraClientService::OnServerError(int32_t code, const std::string& message,
                                          uint32_t filesDone, int64_t bytesTotal) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!jobOpen_) return;
  ReportError("The KelvaraBackup Client Service encountered a backup error for \"" + jobTitle_ +
              "\": " + (stopping_ ? kServiceStoppedText : message));
  JobFailed(FailedRunOutcome(code, message), message, filesDone, bytesTotal, csBackupFailed);
}

void TKelvaraClientService::OnServerBusy(int32_t position) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!jobOpen_) return;
  std::string message = "The backup server is busy (queue position " +
                        std::to_string(position) + "); the job did not run.";
  ReportError("The KelvaraBackup Client Service encountered a backup error for \"" + jobTitle_ +
              "\": " + (stopping_ ? kServiceStoppedText : message));
  JobFailed("Server Busy", message, 0, 0, csBackupFailed);
}

void TKelvaraClientService::OnSessionEnded() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!jobOpen_) return;
  std::string message = "The session with the backup server ended before the backup finished.";
  ReportError("The KelvaraBackup Client Service encountered a backup error for \"" + jobTitle_ +
              "\": " + (stopping_ ? kServiceStoppedText : message));
  JobFailed("Failed", message, 0, 0, csBackupFailed);
}

void TKelvaraClientService::OnConnectionResult(uint32_t result, int32_t sessionErrorCode) {
  if (result == kConnectionOK) return;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!jobOpen_) return;
  if (stopping_ || sessionErrorCode == kAbortedCode) {
    // A connect the stop broke off says nothing about the server.
    JobEnded(kHistoryFailure, kServiceStoppedText, 0, 0, csNoConnection,
             RunEndText("Aborted", kServiceStoppedText), kLogColorFailed);
    return;
  }
  const std::string summary = result == kConnectionNoHost
                                  ? "Backup failed, could not resolve host name \"" + host_ + "\""
                                  : "Backup failed, could not connect to server";
  ReportError(
      "The KelvaraBackup Client Service failed to establish a connection with the backup "
      "server \"" +
      host_ + ":" + std::to_string(port_) + "\"");
  JobEnded(kHistoryFailure, summary, 0, 0, csNoConnection, summary, kLogColorFailed);
}

}  // namespace kelvara
