// The scheduler's job table: the job files of the account's job folder, when each job is next
// due, and the queue of jobs waiting for the backup client. Plain C++ without a screen: the
// clock (an instant; dates, weekdays and slots are local), the random offsets, the network
// check and the pause between load attempts are handed in, so tests step through a day.
// Instants are POSIX seconds; the window of a slot and the time a run may wait for the network
// are measured between instants, so a daylight-saving change neither skips nor doubles a run.
// One thread (the scheduler's GUI thread) uses a TJobScheduler.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "code/DateUtils.h"
#include "code/KelvaraTypes.h"

namespace kelvara {

struct TJobInfo {
  std::string Path;  // as found; compared exactly
  std::unique_ptr<TKelvaraBackupJob> Job = std::make_unique<TKelvaraBackupJob>();
  int64_t Stamp = 0;    // last write of the file, nanoseconds since the epoch
  time_t NextRun = 0;   // instant; 0: not due
  bool Seen = true;
  bool HandedOver = false;
  bool Queued = false;
  bool Failed = false;  // in this run of the scheduler: never queued again
  bool Manual = false;  // queued from the menu
  // Minutes added for a random delay of d minutes (index d, 1 to 60), drawn once.
  std::array<int32_t, 61> Offsets{};
};

// "Today at 08:00", "Yesterday at 23:10", "3 days ago" (whole calendar days back), or the date
// and time of a run that lies in the future.
std::string RelativeRunText(TDateTime Time, TDateTime Now);
// A title cut to 50 characters, the last three of them "..." (characters, never inside UTF-8).
std::string CutJobTitle(const std::string& Title);
// The instant of a local wall time (a time in a spring gap resolves as mktime does).
time_t LocalInstant(TDateTime Local);

class TJobScheduler {
 public:
  TJobScheduler();

  std::function<time_t()> Now;
  std::function<int()> CountNetworkInterfaces;
  std::function<int32_t(int32_t)> Random;  // 0 to n - 1
  std::function<void(int)> SleepMs;

  bool StartupMode = false;
  bool ShutdownMode = false;

  std::vector<std::unique_ptr<TJobInfo>> Jobs;
  std::vector<TJobInfo*> RunQueue;
  TJobInfo* CurrentJob = nullptr;

  // Reads every "*.kvbjob" file of Folder; jobs whose file is gone leave the table.
  void RescanJobFolder(const std::string& Folder);
  void UpdateJobInfo(const std::string& Path, int64_t Stamp);
  bool LoadJobWithRetry(TKelvaraBackupJob& Job, const std::string& Path);
  void ComputeNextRuns();
  void NextRun(TJobInfo& Info);
  void QueueDueJobs();
  // Forgets every job, the run queue and the current job.
  void ClearJobs();

  bool IsInQueue(const TJobInfo* Info) const;
  void RemoveFromQueue(TJobInfo* Info);
  TJobInfo* FindJob(const std::string& Path);
  // A new entry with its offsets drawn (not yet in the table).
  std::unique_ptr<TJobInfo> NewJobInfo(const std::string& Path, int64_t Stamp);
};

}  // namespace kelvara
