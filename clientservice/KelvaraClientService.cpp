#include "clientservice/KelvaraClientService.h"

#include <cmath>
#include <cstdio>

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
  log_.SetHTMLPageEnd(DefaultHTMLLogPageEnd(kClientServiceLogDate));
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
}

void TKelvaraClientService::ReportError(const std::string& message) {
  eventLog_->Report(platform::EventType::Error, message, kClientServiceEventID);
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
  TRunInProgress run;
  try {
    if (!runRecord_.Load(run)) return;
  } catch (const std::exception& e) {
    ReportError(std::string(e.what()) + " A run the service began before its last end may have "
                "been cut short without a trace; the record is removed.");
    runRecord_.Remove();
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
  runRecord_.Remove();
}

void TKelvaraClientService::ServiceStop() {
  // The scan thread ends first so it cannot start another job; then the session is
  // disconnected, aborted and joined, and a job it left open is closed as failed.
  if (thread_) thread_->Terminate();
  if (session_) session_->Abort();
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (jobOpen_)
    JobEnded(kHistoryFailure, "The service was stopped.", 0, 0, csBackupFailed, "Aborted",
             kLogColorFailed);
  thread_.reset();
}

void TKelvaraClientService::Pass(bool scan) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (scan) scanner_->Scan();
  int64_t request = ipc_->TakeRunJobRequest();
  if (request != 0) scanner_->RunJobRequest(request);
  StartNextJob();
}

void TKelvaraClientService::StartNextJob() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (session_ == nullptr || session_->HasSession() || jobOpen_ || scanner_->QueueEmpty())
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
    JobEnded(kHistoryFailure, e.what(), 0, 0, csBackupFailed, "Failed", kLogColorFailed);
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
                                     bool withFileTable) {
  if (!jobOpen_) return;
  jobOpen_ = false;
  try {
    if (log_.IsOpen()) {
      log_.WriteJobSummary(jobTitle_, summary, withFileTable, color);
      log_.Close();
    }
  } catch (const std::exception&) {
  }
  backupHistory_.AddEntry(jobTitle_, historyStatus, message, filesDone, bytesTotal,
                          NowDateTime());
  ipc_->SetStatus(ipcStatus);
  runRecord_.Remove();
}

void TKelvaraClientService::OnBackupStart() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  filesMissed_ = false;
}

void TKelvaraClientService::OnFileOpenError(const std::string& fileName) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  filesMissed_ = true;
  try {
    if (log_.IsOpen()) log_.AddFile(fileName, "Cannot open", true, 0, -1);
  } catch (const std::exception&) {
  }
}

void TKelvaraClientService::OnEntrySkipped(const std::string& path, const std::string& reason) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  filesMissed_ = true;
  try {
    if (log_.IsOpen()) log_.AddFile(path, reason, true, 0, -1);
  } catch (const std::exception&) {
  }
}

void TKelvaraClientService::OnNetConnectSkipped(const std::string& path) {
  OnEntrySkipped(path, "Skipped");
}

void TKelvaraClientService::OnFileTransmitted(const std::string& fileName,
                                              TDateTime lastModified, int64_t fileSize,
                                              int64_t bytesReceived, int64_t bytesTotal) {
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    try {
      if (log_.IsOpen()) log_.AddFile(fileName, "OK", false, lastModified, fileSize);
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
  JobEnded(kHistorySuccess, "", filesDone, bytesTotal, csJobFinished,
           filesMissed_ ? "Files Missed" : "Success",
           filesMissed_ ? kLogColorFilesMissed : kLogColorSuccess, true);
}

void TKelvaraClientService::OnBackupFailed(int32_t code, const std::string& message,
                                           uint32_t filesDone, int64_t bytesTotal) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  ReportError("The KelvaraBackup Client Service encountered a backup error for \"" + jobTitle_ +
              "\": " + message);
  JobEnded(kHistoryFailure, message, filesDone, bytesTotal, csBackupFailed,
           code == kAbortedCode ? "Aborted" : "Failed", kLogColorFailed);
}

void TKelvaraClientService::OnNoNewFiles(uint32_t filesDone, int64_t bytesTotal) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Entries left out are never dropped: an unattended run that missed a folder or a new file
  // would otherwise read as if nothing needed saving.
  JobEnded(kHistoryNothingToBackUp, "", filesDone, bytesTotal, csJobFinished,
           filesMissed_ ? "Files Missed" : "No Backup Needed",
           filesMissed_ ? kLogColorFilesMissed : kLogColorSuccess, filesMissed_);
}

void TKelvaraClientService::OnBackupTypeMismatch(const std::string& message) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  JobEnded(kHistoryFailure, message, 0, 0, csBackupFailed, "Failed", kLogColorFailed);
}

void TKelvaraClientService::OnAuthFailure(const std::string& message) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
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
              "\": " + message);
  JobEnded(kHistoryFailure, message, filesDone, bytesTotal, csBackupFailed,
           code == kAbortedCode ? "Aborted" : "Failed", kLogColorFailed);
}

void TKelvaraClientService::OnServerBusy(int32_t position) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!jobOpen_) return;
  std::string message = "The backup server is busy (queue position " +
                        std::to_string(position) + "); the job did not run.";
  ReportError("The KelvaraBackup Client Service encountered a backup error for \"" + jobTitle_ +
              "\": " + message);
  JobEnded(kHistoryFailure, message, 0, 0, csBackupFailed, "Server Busy", kLogColorFailed);
}

void TKelvaraClientService::OnSessionEnded() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!jobOpen_) return;
  std::string message = "The session with the backup server ended before the backup finished.";
  ReportError("The KelvaraBackup Client Service encountered a backup error for \"" + jobTitle_ +
              "\": " + message);
  JobEnded(kHistoryFailure, message, 0, 0, csBackupFailed, "Failed", kLogColorFailed);
}

void TKelvaraClientService::OnConnectionResult(uint32_t result, int32_t sessionErrorCode) {
  if (result == kConnectionOK) return;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  std::string summary;
  if (sessionErrorCode == kAbortedCode)
    summary = "Aborted";
  else if (result == kConnectionNoHost)
    summary = "Backup failed, could not resolve host name \"" + host_ + "\"";
  else
    summary = "Backup failed, could not connect to server";
  ReportError(
      "The KelvaraBackup Client Service failed to establish a connection with the backup "
      "server \"" +
      host_ + ":" + std::to_string(port_) + "\"");
  JobEnded(kHistoryFailure, summary, 0, 0, csNoConnection, summary, kLogColorFailed);
}

}  // namespace kelvara
