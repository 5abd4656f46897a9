/*
 * Decides which configured backup jobs are due, queues them, and runs a timer thread that drives
 * the passes. TJobScanner reloads its job list when the configuration file's times change and
 * fills each job's last run from the job history. It then gives each idle job a due slot and moves
 * due jobs into a first-in, first-out queue of pointers into that list. Scan runs those three
 * steps in that order, and TJobScanThread calls its pass handler every pass until Terminate.
 */
#include "clientservice/JobScan.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "code/KelvaraErrors.h"

namespace kelvara {

TDateTime NextRunTime(const TKelvaraBackupJob& job, TDateTime now) {
  const TKelvaraBackupSchedule& schedule = job.Schedule;
  if (schedule.Interval != siFixedTime && schedule.Interval != siHourly) return 0;
  if (!job.Enabled) return 0;
  TDateTime today = std::floor(now);
  int sundayFirst = DecodeDateTime(now).dayOfWeek;  // 1 = Sunday
  // DecodeDateTime counts from Sunday, but GetWeekday takes Monday as 1: Sunday's 1 becomes 7 and
  // Monday's 2 becomes 1.
  int weekday = sundayFirst == 1 ? 7 : sundayFirst - 1;
  if (!schedule.GetWeekday(weekday)) return 0;
  // A last run on an earlier day does not count, so every selected hour of a new day is open
  // again.
  TDateTime lastToday = std::floor(job.LastRun) == today ? job.LastRun : 0;
  for (int i = 1; i <= 24; ++i) {
    if (!schedule.GetHour(i)) continue;
    // Hour flag i stands for the full hour i - 1: flag 9 gives today + 8/24, which is 08:00.
    TDateTime slot = today + (i - 1) / 24.0;
    if (lastToday >= slot) continue;
    TDateTime since = now - slot;
    // The slot must lie strictly before now and within the window: at 08:30 the 08:00 slot is 30
    // minutes back and is returned, while at exactly 08:00 it is not yet due.
    if (since > 0 && since < kRunWindowDays) return slot;
  }
  return 0;
}

TJobScanner::TJobScanner(std::filesystem::path configFile, TKelvaraClientServiceConfig& config,
                         TKelvaraJobHistory& history, Clock clock, Logger log)
    : configFile_(std::move(configFile)),
      config_(config),
      history_(history),
      clock_(std::move(clock)),
      log_(std::move(log)) {}

void TJobScanner::ReloadConfigIfChanged() {
  struct stat st {};
  // When the file cannot be stat'ed, the jobs already loaded stay as they are.
  if (::stat(configFile_.c_str(), &st) != 0) return;
  // The status-change time counts as well: a chmod to 0600 leaves the last-write time alone,
  // and a file refused for its mode must be taken once its mode is right.
  auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  if (loaded_ && same(st.st_mtim, lastWrite_) && same(st.st_ctim, lastStatusChange_)) return;
  loaded_ = true;
  lastWrite_ = st.st_mtim;
  lastStatusChange_ = st.st_ctim;
  ReloadJobs();
}

void TJobScanner::ReloadJobs() {
  // The queue holds pointers into jobs_, so both are emptied together; a pointer from TakeNextJob
  // does not survive a reload.
  queue_.clear();
  jobs_.clear();
  unsigned mode = 0;
  if (!IsPrivateFile(configFile_, mode)) {
    // The file holds the account password; one that others may read is not used.
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", mode);
    log_("The configuration file " + configFile_.string() + " is accessible to other users (mode " +
         octal + "); it is ignored until its mode is 0600.");
    config_.Clear();
    return;
  }
  try {
    config_.LoadFromFile(configFile_);
  } catch (const std::exception& e) {
    config_.Clear();
    log_("The configuration file " + configFile_.string() + " could not be loaded: " + e.what());
    return;
  }
  // Without a host or an account the configuration is dropped with no log line, which leaves no
  // jobs.
  if (config_.Host.empty() || config_.UserName.empty()) {
    config_.Clear();
    return;
  }
  jobs_.reserve(config_.JobCount());
  for (size_t i = 0; i < config_.JobCount(); ++i) {
    TKelvaraBackupJob* job = config_.Job(i);
    TDateTime last = 0;
    // A job missing from the history gets 0, so every selected hour of today counts as not yet
    // run.
    if (!history_.GetLastRun(job->JobID, last)) last = 0;
    job->LastRun = last;
    jobs_.push_back({job, 0, false});
  }
}

void TJobScanner::ComputeNextRuns() {
  TDateTime now = clock_();
  // Only idle jobs with no pending slot get one; once set, a slot stays through later scans until
  // QueueDueJobs takes it.
  for (TJobInfo& info : jobs_)
    if (!info.Queued && info.NextRun == 0 && info.Job->Enabled)
      info.NextRun = NextRunTime(*info.Job, now);
}

void TJobScanner::QueueDueJobs() {
  TDateTime now = clock_();
  for (TJobInfo& info : jobs_) {
    if (info.Queued || info.NextRun == 0 || info.NextRun > now) continue;
    KELVARA_ASSERT(std::find(queue_.begin(), queue_.end(), &info) == queue_.end());
    info.Queued = true;
    // The slot is cleared here, so the next ComputeNextRuns can give the job a later one.
    info.NextRun = 0;
    queue_.push_back(&info);
  }
}

void TJobScanner::Scan() {
  ReloadConfigIfChanged();
  ComputeNextRuns();
  QueueDueJobs();
}

void TJobScanner::RunJobRequest(int64_t jobID) {
  // 0 means no request.
  if (jobID == 0) return;
  ReloadConfigIfChanged();
  for (TJobInfo& info : jobs_) {
    if (info.Job->JobID != jobID) continue;
    if (std::find(queue_.begin(), queue_.end(), &info) == queue_.end()) {
      // Setting the slot to now makes QueueDueJobs take the job at once, even a disabled or
      // unscheduled one; a job already queued keeps its place.
      info.NextRun = clock_();
      QueueDueJobs();
    }
    return;
  }
}

TJobInfo* TJobScanner::TakeNextJob() {
  if (queue_.empty()) return nullptr;
  TJobInfo* info = queue_.front();
  queue_.erase(queue_.begin());
  info->Queued = false;
  return info;
}

TScanTiming TScanTiming::Scaled(int passMilliseconds) {
  // A pass of 2000 ms gives 2000, 10000 and 60000, the defaults.
  return {passMilliseconds, 5 * passMilliseconds, 30 * passMilliseconds};
}

TJobScanThread::TJobScanThread(PassHandler pass, TScanTiming timing)
    : pass_(std::move(pass)), timing_(timing) {}

TJobScanThread::~TJobScanThread() { Terminate(); }

void TJobScanThread::Start() { thread_ = std::thread([this] { Execute(); }); }

void TJobScanThread::Terminate() {
  {
    // The flag is set under the mutex so the wait predicate in Execute cannot miss it; notify ends
    // the wait early and join waits for a running pass. A second call finds the thread no longer
    // joinable.
    std::lock_guard<std::mutex> lock(mutex_);
    terminated_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TJobScanThread::Execute() {
  // With the defaults this starts at 50000 and reaches 60000 at the fifth pass (10 s).
  int64_t sinceScan = int64_t(timing_.ScanIntervalMilliseconds) - timing_.FirstScanMilliseconds;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (wake_.wait_for(lock, std::chrono::milliseconds(timing_.PassMilliseconds),
                         [this] { return terminated_; }))
        return;
    }
    sinceScan += timing_.PassMilliseconds;
    bool scan = false;
    if (sinceScan >= timing_.ScanIntervalMilliseconds) {
      sinceScan = 0;
      scan = true;
    }
    pass_(scan);
  }
}

}  // namespace kelvara
