/*
 * Keeps the job table in step with the job folder and decides when each job is due.
 * RescanJobFolder loads each job file through UpdateJobInfo and LoadJobWithRetry and drops entries
 * whose file is gone. ComputeNextRuns has NextRun set a due instant for each job not yet queued,
 * and QueueDueJobs appends jobs whose instant has passed to RunQueue. RunQueue and CurrentJob hold
 * raw pointers into Jobs, so an entry leaves both before it is destroyed.
 */
#include "scheduler/SchedulerJobs.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "code/DateTexts.h"
#include "code/Tools.h"

namespace kelvara {

namespace {

constexpr time_t kDueWindow = 10 * 60;
constexpr time_t kNetworkWait = 58 * 60;

TDateTime Today(TDateTime Local) { return std::floor(Local); }

// Seconds of the day of a time part, to the second.
int32_t SecondsOfDay(TDateTime Time) {
  DateTimeParts p = DecodeDateTime(Time);
  return p.hour * 3600 + p.minute * 60 + p.second;
}

time_t InstantOfDay(TDateTime Day, int32_t Seconds) {
  DateTimeParts p = DecodeDateTime(Day);
  struct tm t = {};
  t.tm_year = p.year - 1900;
  t.tm_mon = p.month - 1;
  t.tm_mday = p.day;
  t.tm_hour = Seconds / 3600;
  t.tm_min = Seconds / 60 % 60;
  t.tm_sec = Seconds % 60;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

// Due only strictly after the slot and less than kDueWindow later: slot 08:00:00 is due from
// 08:00:01 through 08:09:59, not at 08:00:00 or 08:10:00.
bool Inside(time_t now, time_t slot) { return now - slot > 0 && now - slot < kDueWindow; }

int32_t DefaultRandom(int32_t n) {
  static std::mt19937 engine{std::random_device{}()};
  return std::uniform_int_distribution<int32_t>(0, n - 1)(engine);
}

}  // namespace

std::string RelativeRunText(TDateTime Time, TDateTime Now) {
  if (Time > Now) return FormatShortDate(Time) + " " + FormatLongTime(Time);
  // Whole calendar days, not 24-hour spans: 23:10 yesterday seen at 00:05 today gives 1.
  int64_t days = static_cast<int64_t>(Today(Now) - Today(Time));
  if (days == 0) return "Today at " + FormatShortTime(Time);
  if (days == 1) return "Yesterday at " + FormatShortTime(Time);
  return std::to_string(days) + " days ago";
}

std::string CutJobTitle(const std::string& Title) {
  std::u32string text = DecodeUtf8(Title);
  // Counted in code points: a 50-character title stays as it is, while a 51-character one keeps 47
  // and gains "...", 50 in all.
  if (text.size() <= 50) return Title;
  return EncodeUtf8(text.substr(0, 47)) + "...";
}

time_t LocalInstant(TDateTime Local) {
  TDateTime day = Today(Local);
  return InstantOfDay(day, static_cast<int32_t>(std::llround((Local - day) * 86400.0)));
}

// Defaults are the system clock, a network count of zero, the process-wide random engine and a
// real sleep; each is a public member and can be replaced before use.
TJobScheduler::TJobScheduler()
    : Now([] { return std::time(nullptr); }),
      CountNetworkInterfaces([] { return 0; }),
      Random(DefaultRandom),
      SleepMs([](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }) {}

std::unique_ptr<TJobInfo> TJobScheduler::NewJobInfo(const std::string& Path, int64_t Stamp) {
  auto info = std::make_unique<TJobInfo>();
  info->Path = Path;
  info->Stamp = Stamp;
  // Random(d + 1) returns 0 to d, so the offset for a delay of d minutes lies in 0 to d minutes;
  // index 0 stays 0.
  for (int d = 1; d <= 60; ++d) info->Offsets[d] = Random(d + 1);
  return info;
}

TJobInfo* TJobScheduler::FindJob(const std::string& Path) {
  for (auto& job : Jobs)
    if (job->Path == Path) return job.get();
  return nullptr;
}

bool TJobScheduler::IsInQueue(const TJobInfo* Info) const {
  return std::find(RunQueue.begin(), RunQueue.end(), Info) != RunQueue.end();
}

void TJobScheduler::RemoveFromQueue(TJobInfo* Info) {
  RunQueue.erase(std::remove(RunQueue.begin(), RunQueue.end(), Info), RunQueue.end());
}

void TJobScheduler::RescanJobFolder(const std::string& Folder) {
  for (auto& job : Jobs) job->Seen = false;
  std::error_code ec;
  // A folder that cannot be opened or read sets ec and ends the loop, so every entry not yet
  // marked seen is removed below.
  for (std::filesystem::directory_iterator it(Folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 7 || name.compare(name.size() - 7, 7, ".kvbjob") != 0) continue;
    struct stat st;
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    UpdateJobInfo(it->path().string(),
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  }
  for (auto it = Jobs.begin(); it != Jobs.end();) {
    if ((*it)->Seen) {
      ++it;
      continue;
    }
    // The entry leaves the queue and CurrentJob before erase destroys it, or those pointers would
    // dangle.
    RemoveFromQueue(it->get());
    if (CurrentJob == it->get()) CurrentJob = nullptr;
    it = Jobs.erase(it);
  }
}

void TJobScheduler::UpdateJobInfo(const std::string& Path, int64_t Stamp) {
  if (TJobInfo* info = FindJob(Path)) {
    info->Seen = true;
    if (info->Stamp == Stamp) return;
    auto job = std::make_unique<TKelvaraBackupJob>();
    // On a failed reload the old job and stamp stay, so the next rescan tries again; Failed and
    // NextRun are left as they were.
    if (!LoadJobWithRetry(*job, Path)) return;
    info->Job = std::move(job);
    info->Stamp = Stamp;
    info->HandedOver = false;
    info->Queued = false;
    RemoveFromQueue(info);
    return;
  }
  std::unique_ptr<TJobInfo> info = NewJobInfo(Path, Stamp);
  // A new file that will not load is not added, so being absent from Jobs, it is tried again on
  // the next rescan.
  if (LoadJobWithRetry(*info->Job, Path)) Jobs.push_back(std::move(info));
}

bool TJobScheduler::LoadJobWithRetry(TKelvaraBackupJob& Job, const std::string& Path) {
  // Three attempts with 300 ms between them, at most 600 ms of pauses; only std::exception is
  // caught.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    try {
      Job.LoadFromFile(Path);
      Job.FileName = Path;
      return true;
    } catch (const std::exception&) {
      // A file the client is writing right now: try again a little later.
      if (attempt < 3) SleepMs(300);
    }
  }
  return false;
}

void TJobScheduler::ComputeNextRuns() {
  for (auto& job : Jobs)
    if (!IsInQueue(job.get())) NextRun(*job);
}

void TJobScheduler::NextRun(TJobInfo& Info) {
  // Cleared first, so every early return below means not due.
  Info.NextRun = 0;
  const time_t now = Now();
  const TDateTime local = UnixToDateTime(now);
  const TDateTime today = Today(local);
  const DateTimeParts parts = DecodeDateTime(today);
  const int weekday = (parts.dayOfWeek + 5) % 7 + 1;  // Monday 1 ... Sunday 7
  const TKelvaraBackupJob& job = *Info.Job;
  const TKelvaraBackupSchedule& s = job.Schedule;
  const bool ranToday = job.LastRun != 0 && Today(job.LastRun) == today;
  const TDateTime lastToday = ranToday ? job.LastRun : 0;

  if (StartupMode && s.Interval != siDailyOnStartup) return;
  if (ShutdownMode && s.Interval != siDailyOnShutdown) return;
  if (!s.Enabled || !s.GetWeekday(weekday) || Info.HandedOver) return;

  const int32_t delay = s.RandomDelayMinutes;
  const int32_t offset = delay >= 1 && delay <= 60 ? Info.Offsets[delay] * 60 : 0;
  auto slotSeconds = [&](int32_t base) {
    int32_t seconds = base + offset;
    // A slot pushed past midnight is held at 23:55: fixed 23:50 with a drawn offset of 12 minutes
    // gives 85800 + 720 = 86520 seconds, clamped to 86100.
    return seconds >= 86400 ? 86400 - 5 * 60 : seconds;
  };

  switch (s.Interval) {
    case siDailyOnStartup:
    case siDailyOnShutdown:
      // A slot is set only in startup mode and only when the job has not run today: today's
      // midnight, which lies before now except at midnight itself.
      if (!ranToday && StartupMode) Info.NextRun = InstantOfDay(today, 0);
      break;
    case siFixedTime:
      if (!ranToday) {
        time_t slot = InstantOfDay(today, slotSeconds(SecondsOfDay(s.FixedTime)));
        if (Inside(now, slot)) Info.NextRun = slot;
      }
      break;
    case siHourly:
      for (int h = 1; h <= 24; ++h) {
        if (!s.GetHour(h)) continue;
        const int32_t base = (h - 1) * 3600;
        // A run at or after the hour counts for its slot whatever offset was drawn then: a
        // scheduler started again draws new offsets and must not run the hour a second time.
        if (ranToday && SecondsOfDay(lastToday) >= base) continue;
        time_t slot = InstantOfDay(today, slotSeconds(base));
        if (Inside(now, slot)) {
          Info.NextRun = slot;
          break;
        }
      }
      break;
  }
}

void TJobScheduler::QueueDueJobs() {
  const time_t now = Now();
  for (auto& job : Jobs) {
    TJobInfo& info = *job;
    if (info.Queued || info.Failed || info.NextRun == 0 || info.NextRun >= now) continue;
    if (info.Job->Schedule.SkipIfNetDown && CountNetworkInterfaces() <= 0) {
      // The network wait counts from the slot: with slot 08:00 and still no interface at 08:58:01,
      // the slot is dropped.
      if (now - info.NextRun > kNetworkWait) info.NextRun = 0;
      continue;
    }
    RunQueue.push_back(&info);
    info.Queued = true;
  }
}

void TJobScheduler::ClearJobs() {
  // The queue and the current job are cleared before the entries they point into are destroyed.
  RunQueue.clear();
  CurrentJob = nullptr;
  Jobs.clear();
}

}  // namespace kelvara
