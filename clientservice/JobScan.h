// The client service's job scan: which configured jobs are due (hour flags within 50 minutes
// of the full hour), the run queue in order, run-now requests, and the thread that drives the
// passes (one pass every 2 s, the first scan 10 s after the start, then one every 60 s).
// TJobScanner belongs to one thread at a time (the service serializes it); the clock is
// injectable so the schedule can be tested at any time of day.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "clientservice/KelvaraBackupHistory.h"
#include "clientservice/svcconfig.h"

namespace kelvara {

struct TJobInfo {
  TKelvaraBackupJob* Job = nullptr;  // into the configuration's job list
  TDateTime NextRun = 0;             // 0 = none
  bool Queued = false;
};

// The 50-minute window after a selected full hour in which a job is still started.
constexpr TDateTime kRunWindowDays = 0.0347222;

// The slot at which the job is due at `now`, or 0: fixed and hourly jobs only, enabled, with
// today's weekday flag; the first selected hour that the job has not run since and that lies
// less than 50 minutes before `now`.
TDateTime NextRunTime(const TKelvaraBackupJob& job, TDateTime now);

class TJobScanner {
 public:
  using Clock = std::function<TDateTime()>;
  using Logger = std::function<void(const std::string&)>;

  TJobScanner(std::filesystem::path configFile, TKelvaraClientServiceConfig& config,
              TKelvaraJobHistory& history, Clock clock, Logger log);

  // When the file's last-write or status-change time differs from the one last loaded:
  // ReloadJobs.
  void ReloadConfigIfChanged();
  void ReloadJobs();
  void ComputeNextRuns();
  void QueueDueJobs();
  // The three steps of a scan.
  void Scan();
  // Queues the job with that id at once unless it is queued already; unknown ids are ignored.
  void RunJobRequest(int64_t jobID);
  // Takes the first queued job off the queue (queued := false); null when the queue is empty.
  TJobInfo* TakeNextJob();

  bool QueueEmpty() const { return queue_.empty(); }
  const std::vector<TJobInfo*>& RunQueue() const { return queue_; }
  std::vector<TJobInfo>& Jobs() { return jobs_; }
  TDateTime Now() const { return clock_(); }

 private:
  std::filesystem::path configFile_;
  TKelvaraClientServiceConfig& config_;
  TKelvaraJobHistory& history_;
  Clock clock_;
  Logger log_;
  bool loaded_ = false;
  timespec lastWrite_{};
  timespec lastStatusChange_{};
  std::vector<TJobInfo> jobs_;
  std::vector<TJobInfo*> queue_;
};

// The scan thread's clock. The defaults are the service's; tests shorten them.
struct TScanTiming {
  int PassMilliseconds = 2000;
  int FirstScanMilliseconds = 10000;
  int ScanIntervalMilliseconds = 60000;

  // The pass as given, the first scan after 5 passes and then one every 30, as by default.
  static TScanTiming Scaled(int passMilliseconds);
};

// One pass every PassMilliseconds. The time since the last scan starts at the interval less the
// first delay and grows by one pass each time; when it reaches the interval, the pass is a scan
// and the time restarts at 0. With the defaults: a scan at the 5th pass, then at every 30th.
class TJobScanThread {
 public:
  using PassHandler = std::function<void(bool scan)>;

  TJobScanThread(PassHandler pass, TScanTiming timing = {});
  ~TJobScanThread();  // Terminate and join

  void Start();
  // Asks the thread to end and waits for it.
  void Terminate();

 private:
  void Execute();

  PassHandler pass_;
  TScanTiming timing_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool terminated_ = false;
  std::thread thread_;
};

}  // namespace kelvara
