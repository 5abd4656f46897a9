// When a job is next due and when it is queued, with the clock, the random offsets and the
// network handed in, in the time zone the test sets (Europe/Berlin, with both changes of 2026:
// 29 March 02:00 -> 03:00 and 25 October 03:00 -> 02:00).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "code/DateTexts.h"
#include "code/DateUtils.h"
#include "scheduler/SchedulerJobs.h"
#include "support/TestSupport.h"

namespace kelvara {
namespace {

// Local wall-clock time in the zone the fixture sets; tests turn it into an instant only through
// LocalInstant, so every case follows that zone's daylight rules.
TDateTime At(int y, int mo, int d, int h, int mi, int s = 0) { return EncodeDateTime(y, mo, d, h, mi, s); }
// Monday 14 December 2026.
TDateTime Mon(int h, int mi, int s = 0) { return At(2026, 12, 14, h, mi, s); }

// Each test gets a TJobScheduler whose clock, random draw, interface count and sleeps all read or
// write fixture fields, so a case sets now_, offset_ or network_ and then calls the scheduler
// directly.
class SchedulerJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The previous TZ, and whether there was one, are kept so TearDown can restore it exactly;
    // tzset makes the C library reread the variable after each change.
    const char* tz = std::getenv("TZ");
    oldTz_ = tz ? tz : "";
    hadTz_ = tz != nullptr;
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    Fresh();
  }
  void TearDown() override {
    if (hadTz_) ::setenv("TZ", oldTz_.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
  }
  // A scheduler as after a start: offsets are drawn as `offset`.
  void Fresh(int32_t offset = 0) {
    // Replacing the scheduler drops every job, the queue and any state from the previous case; the
    // hooks capture this and read the fields at call time, so setting offset_ after them still
    // counts.
    s_ = std::make_unique<TJobScheduler>();
    s_->Now = [this] { return now_; };
    // The draw is offset_ clamped into 0..n-1: offset 7 with n 10 gives 7, offset 12 with n 5
    // gives 4.
    s_->Random = [this](int32_t n) { return std::min(offset_, n - 1); };
    s_->CountNetworkInterfaces = [this] { return network_; };
    s_->SleepMs = [this](int ms) { slept_.push_back(ms); };
    offset_ = offset;
  }
  // Adds an enabled job with all seven weekdays on, so only what a case clears or sets decides
  // when it is due; the returned reference survives later AddJob calls because Jobs holds
  // unique_ptrs.
  TJobInfo& AddJob(TKelvaraScheduleInterval interval, const std::string& title = "Job") {
    auto info = s_->NewJobInfo("/jobs/" + title + ".kvbjob", 1);
    info->Job->Title = title;
    TKelvaraBackupSchedule& sc = info->Job->Schedule;
    sc.Enabled = true;
    sc.Interval = interval;
    for (int d = 1; d <= 7; ++d) sc.SetWeekday(d, true);
    s_->Jobs.push_back(std::move(info));
    return *s_->Jobs.back();
  }
  void SetNow(TDateTime local) { now_ = LocalInstant(local); }

  std::unique_ptr<TJobScheduler> s_;
  time_t now_ = 0;
  int32_t offset_ = 0;
  int network_ = 1;
  // Records each SleepMs request instead of sleeping, so the retry pauses of a folder scan can be
  // checked.
  std::vector<int> slept_;
  std::string oldTz_;
  bool hadTz_ = false;
};

// weekdayOff counts from 1 for Monday to 7 for Sunday, as the Monday and Sunday cases show; hour
// flag h stands for the hour starting at h-1, so flags 11 and 12 cover 10:00 and 11:00.
struct NextRunCase {
  const char* name;
  TKelvaraScheduleInterval interval;
  int fixedH, fixedM;           // fixed time
  std::vector<int> hours;       // hour flags 1..24
  int delay, offset;            // random delay and the drawn offset
  int weekdayOff;               // a weekday flag cleared (0: none)
  TDateTime lastRun;
  TDateTime now;
  bool startup, handedOver, disabled;
  TDateTime expected;           // 0: not due
};

// With a random delay the slot moves by the drawn offset: 08:00 with offset 5 becomes 08:05, hour
// flag 9 with offset 12 becomes 08:12. The 23:58 slot plus 7 stays before midnight at 23:55, and
// nothing is due just after midnight. A run at 08:03 in the same hour slot blocks another under
// offset 12.
TEST_F(SchedulerJobs, NextRunTable) {
  const TDateTime sunday = At(2026, 12, 13, 8, 1);
  // A fixed slot is due only once its minute has begun and for ten minutes: 08:00:00 gives 0,
  // 08:00:01 through 08:09:59 give 08:00, 08:10 gives 0. Startup jobs are due at the day's
  // midnight only in startup mode with no run that day; shutdown jobs stay 0.
  const NextRunCase cases[] = {
      {"fixed at its minute", siFixedTime, 8, 0, {}, 0, 0, 0, 0, Mon(8, 0), false, false, false, 0},
      {"fixed just after", siFixedTime, 8, 0, {}, 0, 0, 0, 0, Mon(8, 0, 1), false, false, false, Mon(8, 0)},
      {"fixed at the window's end", siFixedTime, 8, 0, {}, 0, 0, 0, 0, Mon(8, 9, 59), false, false, false, Mon(8, 0)},
      {"fixed window closed", siFixedTime, 8, 0, {}, 0, 0, 0, 0, Mon(8, 10), false, false, false, 0},
      {"fixed before", siFixedTime, 8, 0, {}, 0, 0, 0, 0, Mon(7, 59), false, false, false, 0},
      {"fixed ran today", siFixedTime, 8, 0, {}, 0, 0, 0, Mon(8, 0, 30), Mon(8, 5), false, false, false, 0},
      {"fixed ran yesterday", siFixedTime, 8, 0, {}, 0, 0, 0, sunday, Mon(8, 5), false, false, false, Mon(8, 0)},
      {"Monday not set", siFixedTime, 8, 0, {}, 0, 0, 1, 0, Mon(8, 5), false, false, false, 0},
      {"Sunday not set", siFixedTime, 8, 0, {}, 0, 0, 7, 0, Mon(8, 5), false, false, false, Mon(8, 0)},
      {"schedule off", siFixedTime, 8, 0, {}, 0, 0, 0, 0, Mon(8, 5), false, false, true, 0},
      {"handed over", siFixedTime, 8, 0, {}, 0, 0, 0, 0, Mon(8, 5), false, true, false, 0},
      {"fixed in startup mode", siFixedTime, 8, 0, {}, 0, 0, 0, 0, Mon(8, 5), true, false, false, 0},
      {"23:58 + 7 before 23:55", siFixedTime, 23, 58, {}, 10, 7, 0, 0, Mon(23, 54, 59), false, false, false, 0},
      {"23:58 + 7 from 23:55", siFixedTime, 23, 58, {}, 10, 7, 0, 0, Mon(23, 55, 1), false, false, false, Mon(23, 55)},
      {"23:58 + 7 at midnight", siFixedTime, 23, 58, {}, 10, 7, 0, 0, Mon(23, 59, 59), false, false, false, Mon(23, 55)},
      {"23:58 + 7 next day", siFixedTime, 23, 58, {}, 10, 7, 0, 0, At(2026, 12, 15, 0, 0, 30), false, false, false, 0},
      {"08:00 + 5", siFixedTime, 8, 0, {}, 10, 5, 0, 0, Mon(8, 7), false, false, false, Mon(8, 5)},
      {"hourly 10:00", siHourly, 0, 0, {11, 12}, 0, 0, 0, 0, Mon(10, 5), false, false, false, Mon(10, 0)},
      {"hourly ran 10:20, 10:00 again", siHourly, 0, 0, {11, 12}, 0, 0, 0, Mon(10, 20), Mon(10, 25), false, false, false, 0},
      {"hourly ran 10:20, 11:00", siHourly, 0, 0, {11, 12}, 0, 0, 0, Mon(10, 20), Mon(11, 5), false, false, false, Mon(11, 0)},
      {"hourly hour not set", siHourly, 0, 0, {11}, 0, 0, 0, 0, Mon(11, 5), false, false, false, 0},
      {"hourly + 12", siHourly, 0, 0, {9}, 30, 12, 0, 0, Mon(8, 13), false, false, false, Mon(8, 12)},
      {"hourly ran 08:03 under another offset", siHourly, 0, 0, {9}, 30, 12, 0, Mon(8, 3), Mon(8, 13), false, false, false, 0},
      {"startup, /winstart", siDailyOnStartup, 0, 0, {}, 0, 0, 0, 0, Mon(9, 0), true, false, false, Mon(0, 0)},
      {"startup, ran today", siDailyOnStartup, 0, 0, {}, 0, 0, 0, Mon(7, 0), Mon(9, 0), true, false, false, 0},
      {"startup, ran yesterday", siDailyOnStartup, 0, 0, {}, 0, 0, 0, sunday, Mon(9, 0), true, false, false, Mon(0, 0)},
      {"startup, no /winstart", siDailyOnStartup, 0, 0, {}, 0, 0, 0, 0, Mon(9, 0), false, false, false, 0},
      {"shutdown job, /winstart", siDailyOnShutdown, 0, 0, {}, 0, 0, 0, 0, Mon(9, 0), true, false, false, 0},
      {"shutdown job otherwise", siDailyOnShutdown, 0, 0, {}, 0, 0, 0, 0, Mon(9, 0), false, false, false, 0},
  };
  for (const NextRunCase& c : cases) {
    Fresh(c.offset);
    TJobInfo& job = AddJob(c.interval);
    TKelvaraBackupSchedule& sc = job.Job->Schedule;
    // The date part is the same base day throughout these tests; the cases vary only the hour and
    // minute.
    sc.FixedTime = EncodeDateTime(1899, 12, 30, c.fixedH, c.fixedM);
    for (int h : c.hours) sc.SetHour(h, true);
    sc.RandomDelayMinutes = c.delay;
    if (c.weekdayOff) sc.SetWeekday(c.weekdayOff, false);
    sc.Enabled = !c.disabled;
    job.Job->LastRun = c.lastRun;
    job.HandedOver = c.handedOver;
    s_->StartupMode = c.startup;
    SetNow(c.now);
    s_->NextRun(job);
    // Expected 0 means NextRun must stay 0; any other expectation is compared as the instant of
    // that local time.
    EXPECT_EQ(job.NextRun, c.expected == 0 ? 0 : LocalInstant(c.expected)) << c.name;
  }
}

// Queuing needs NextRun strictly before now, so equal times queue nothing. The network only
// matters with SkipIfNetDown, which is why the first case queues with no interfaces. With the
// network down the job waits, and once now passes NextRun by more than 58 minutes NextRun is reset
// to 0: 00:58:00 keeps it, 00:58:01 clears it.
TEST_F(SchedulerJobs, QueueDueJobsTable) {
  struct Case {
    const char* name;
    bool skipIfNetDown;
    int network;
    TDateTime nextRun, now;
    bool failed, queued;
    bool expectQueued;
    TDateTime expectNextRun;  // -1: unchanged
  } cases[] = {
      {"due", false, 0, Mon(8, 0), Mon(8, 0, 5), false, false, true, -1},
      {"not yet", false, 1, Mon(8, 0), Mon(8, 0), false, false, false, -1},
      {"not due", false, 1, 0, Mon(8, 0, 5), false, false, false, -1},
      {"failed in this run", false, 1, Mon(8, 0), Mon(8, 0, 5), true, false, false, -1},
      {"already queued", false, 1, Mon(8, 0), Mon(8, 0, 5), false, true, false, -1},
      {"network up", true, 2, Mon(8, 0), Mon(8, 0, 5), false, false, true, -1},
      {"network down inside the window", true, 0, Mon(8, 0), Mon(8, 9), false, false, false, -1},
      {"network down 58 minutes", true, 0, Mon(0, 0), Mon(0, 58), false, false, false, -1},
      {"network down past 58 minutes", true, 0, Mon(0, 0), Mon(0, 58, 1), false, false, false, 0},
  };
  for (const Case& c : cases) {
    Fresh();
    TJobInfo& job = AddJob(siFixedTime);
    job.Job->Schedule.SkipIfNetDown = c.skipIfNetDown;
    network_ = c.network;
    job.NextRun = c.nextRun == 0 ? 0 : LocalInstant(c.nextRun);
    const time_t before = job.NextRun;
    job.Failed = c.failed;
    job.Queued = c.queued;
    SetNow(c.now);
    s_->QueueDueJobs();
    EXPECT_EQ(s_->IsInQueue(&job), c.expectQueued) << c.name;
    // Queued is set together with queuing and not cleared here, so a job already marked stays
    // marked.
    EXPECT_EQ(job.Queued, c.expectQueued || c.queued) << c.name;
    EXPECT_EQ(job.NextRun, c.expectNextRun == -1 ? before : 0) << c.name;
  }
}

// The monitor over a stretch of time: next runs every 30 s, the queue every 5 s; a queued job
// is taken by the client at once and its run recorded.
class MonitorRun {
 public:
  // Holds references, not copies: advancing now_ moves the clock the scheduler reads, and where
  // Until stops is where the next MonitorRun begins.
  MonitorRun(std::unique_ptr<TJobScheduler>& s, time_t& now) : s_(s), now_(now) {}
  std::map<std::string, std::vector<TDateTime>> Runs;
  void Until(TDateTime endLocal) {
    const time_t end = LocalInstant(endLocal);
    for (; now_ < end; now_ += 5) {
      // tick_ starts at 0, so next runs are computed on the first step, before the first queue
      // check.
      if (tick_++ % 6 == 0) s_->ComputeNextRuns();
      s_->QueueDueJobs();
      // Iterates over a copy because RemoveFromQueue changes RunQueue during the loop.
      for (TJobInfo* job : std::vector<TJobInfo*>(s_->RunQueue)) {
        // Stands in for the client: the run is recorded at the current step, and NextRun and
        // Queued are cleared as after a finished run.
        job->Job->LastRun = UnixToDateTime(now_);
        job->NextRun = 0;
        job->Queued = false;
        s_->RemoveFromQueue(job);
        Runs[job->Job->Title].push_back(job->Job->LastRun);
      }
    }
  }

 private:
  std::unique_ptr<TJobScheduler>& s_;
  time_t& now_;
  int tick_ = 0;
};

TEST_F(SchedulerJobs, BothDaylightSavingChangesRunEverySlotOnceAndNothingTwice) {
  // On the spring change day the fixed job's 02:30 falls in the gap and on the autumn day in the
  // doubled hour; the late job's 03:30 lies after the change on both days.
  for (int month : {3, 10}) {
    const int day = month == 3 ? 29 : 25;
    Fresh();
    TJobInfo& fixed = AddJob(siFixedTime, "fixed");
    fixed.Job->Schedule.FixedTime = EncodeDateTime(1899, 12, 30, 2, 30);
    TJobInfo& hourly = AddJob(siHourly, "hourly");
    for (int h = 1; h <= 24; ++h) hourly.Job->Schedule.SetHour(h, true);
    TJobInfo& late = AddJob(siFixedTime, "late");
    late.Job->Schedule.FixedTime = EncodeDateTime(1899, 12, 30, 3, 30);
    SetNow(At(2026, month, day, 0, 0));
    MonitorRun run(s_, now_);
    run.Until(At(2026, month, day, 23, 59, 55));
    ASSERT_EQ(run.Runs["fixed"].size(), 1u) << month;
    ASSERT_EQ(run.Runs["late"].size(), 1u) << month;
    // The spring day has 23 hours, so its 02:00 and 03:00 are one; the autumn day's second
    // 02:00 belongs to the slot that already ran.
    EXPECT_EQ(run.Runs["hourly"].size(), month == 3 ? 23u : 24u) << month;
    // The slot in the spring gap runs once it has passed, within its ten minutes.
    const time_t ran = LocalInstant(run.Runs["fixed"][0]);
    const time_t slot = LocalInstant(At(2026, month, day, 2, 30));
    EXPECT_GT(ran, slot) << month;
    EXPECT_LT(ran - slot, 600) << month;
  }
}

// A restart is Fresh plus the job re-added with the LastRun the first scheduler left; restarted at
// 08:15, the 08:00 window closed at 08:10, so nothing runs up to noon.
TEST_F(SchedulerJobs, ARestartCatchesNothingUpAndRunsNothingTwice) {
  // Down from 07:55 to 08:15: the 08:00 run is missed, not caught up.
  TJobInfo& fixed = AddJob(siFixedTime, "fixed");
  fixed.Job->Schedule.FixedTime = EncodeDateTime(1899, 12, 30, 8, 0);
  SetNow(Mon(7, 0));
  MonitorRun(s_, now_).Until(Mon(7, 55));
  TDateTime lastRun = fixed.Job->LastRun;
  Fresh();
  TJobInfo& again = AddJob(siFixedTime, "fixed");
  again.Job->Schedule.FixedTime = EncodeDateTime(1899, 12, 30, 8, 0);
  again.Job->LastRun = lastRun;
  SetNow(Mon(8, 15));
  MonitorRun missed(s_, now_);
  missed.Until(Mon(12, 0));
  EXPECT_TRUE(missed.Runs["fixed"].empty());

  // Ran at 08:03 with offset 3, restarted at 08:05 with offset 20: no second run.
  for (TKelvaraScheduleInterval interval : {siFixedTime, siHourly}) {
    // Offset 3 with a 30-minute delay places both the 08:00 fixed slot and the hour-9 flag's 08:00
    // slot at 08:03; the job sets both fields so the same setup serves either interval.
    Fresh(3);
    TJobInfo& job = AddJob(interval, "random");
    job.Job->Schedule.FixedTime = EncodeDateTime(1899, 12, 30, 8, 0);
    job.Job->Schedule.SetHour(9, true);
    job.Job->Schedule.RandomDelayMinutes = 30;
    SetNow(Mon(7, 50));
    MonitorRun first(s_, now_);
    first.Until(Mon(8, 5));
    ASSERT_EQ(first.Runs["random"].size(), 1u);
    const TDateTime ran = job.Job->LastRun;
    EXPECT_EQ(FormatShortTime(ran), "08:03");
    // The second scheduler draws 20, placing the slot at 08:20, but the recorded 08:03 run lies in
    // the same slot, so nothing runs from 08:05, where the first monitor stopped, to 09:00.
    Fresh(20);
    TJobInfo& restarted = AddJob(interval, "random");
    restarted.Job->Schedule.FixedTime = EncodeDateTime(1899, 12, 30, 8, 0);
    restarted.Job->Schedule.SetHour(9, true);
    restarted.Job->Schedule.RandomDelayMinutes = 30;
    restarted.Job->LastRun = ran;
    MonitorRun second(s_, now_);
    second.Until(Mon(9, 0));
    EXPECT_TRUE(second.Runs["random"].empty()) << interval;
  }
}

// Texts count calendar days, not hours: Sunday 09:00 is Yesterday from Monday 08:00 though 23
// hours back, and Saturday 11:00 is 2 days ago though only 45 hours back. A time after now is
// written in full.
TEST_F(SchedulerJobs, RelativeRunTexts) {
  const TDateTime now = Mon(10, 0);
  EXPECT_EQ(RelativeRunText(Mon(8, 5), now), "Today at 08:05");
  EXPECT_EQ(RelativeRunText(At(2026, 12, 13, 23, 10), now), "Yesterday at 23:10");
  EXPECT_EQ(RelativeRunText(At(2026, 12, 13, 9, 0), Mon(8, 0)), "Yesterday at 09:00");
  EXPECT_EQ(RelativeRunText(At(2026, 12, 12, 11, 0), Mon(8, 0)), "2 days ago");
  EXPECT_EQ(RelativeRunText(At(2026, 12, 1, 10, 0), now), "13 days ago");
  EXPECT_EQ(RelativeRunText(At(2026, 12, 15, 9, 30), now), "2026-12-15 09:30:00");
  // Titles of up to 50 units stay; longer ones are cut to 47 plus three dots. Each escaped
  // two-byte sequence counts as one unit and is not split: 46 letters and five sequences make 51
  // units, cut to 46 letters, one sequence and the dots.
  EXPECT_EQ(CutJobTitle(std::string(50, 'x')), std::string(50, 'x'));
  EXPECT_EQ(CutJobTitle(std::string(51, 'x')), std::string(47, 'x') + "...");
  EXPECT_EQ(CutJobTitle(std::string(60, 'x') + "\xC3\xA4"), std::string(47, 'x') + "...");
  EXPECT_EQ(CutJobTitle(std::string(46, 'x') + "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"),
            std::string(46, 'x') + "\xC3\xA4...");
}

// Only regular files ending in .kvbjob become jobs: the text file and the directory named like a
// job are skipped, and names differing only in case are two jobs.
TEST_F(SchedulerJobs, TheFolderScanFollowsTheJobFiles) {
  test::TempDir dir;
  auto save = [&](const std::string& name, const std::string& title) {
    TKelvaraBackupJob job;
    job.Title = title;
    job.SaveToFile((dir / name).string());
  };
  save("Daily.kvbjob", "Daily");
  save("daily.kvbjob", "lower");  // another file: names keep their case
  test::WriteFile(dir / "notes.txt", "x");
  std::filesystem::create_directory(dir / "folder.kvbjob");
  s_->RescanJobFolder(dir.path().string());
  ASSERT_EQ(s_->Jobs.size(), 2u);
  TJobInfo* daily = s_->FindJob((dir / "Daily.kvbjob").string());
  ASSERT_NE(daily, nullptr);
  EXPECT_EQ(daily->Job->Title, "Daily");
  EXPECT_EQ(daily->Job->FileName, (dir / "Daily.kvbjob").string());

  // A changed file is read again: no longer handed over, out of the queue.
  daily->HandedOver = true;
  daily->Queued = true;
  s_->RunQueue.push_back(daily);
  save("Daily.kvbjob", "Daily changed");
  // Pushes the modification time two seconds on so the second save cannot share the first one's
  // timestamp.
  std::filesystem::last_write_time(dir / "Daily.kvbjob",
                                   std::filesystem::last_write_time(dir / "Daily.kvbjob") + std::chrono::seconds(2));
  s_->RescanJobFolder(dir.path().string());
  EXPECT_EQ(daily->Job->Title, "Daily changed");
  EXPECT_FALSE(daily->HandedOver);
  EXPECT_FALSE(s_->IsInQueue(daily));

  // A broken file is tried three times, 300 ms apart, and left out.
  test::WriteFile(dir / "broken.kvbjob", "<not a job");
  slept_.clear();
  s_->RescanJobFolder(dir.path().string());
  EXPECT_EQ(s_->Jobs.size(), 2u);
  // Three attempts mean two pauses between them, recorded by SleepMs rather than slept.
  EXPECT_EQ(slept_, (std::vector<int>{300, 300}));

  // A removed file takes its job out of the queue and the current job with it.
  s_->RunQueue.push_back(daily);
  s_->CurrentJob = daily;
  std::filesystem::remove(dir / "Daily.kvbjob");
  s_->RescanJobFolder(dir.path().string());
  EXPECT_EQ(s_->Jobs.size(), 1u);
  EXPECT_TRUE(s_->RunQueue.empty());
  EXPECT_EQ(s_->CurrentJob, nullptr);

  // ClearJobs empties the job list and also drops the queue entry and current job that point into
  // it.
  s_->RunQueue.push_back(s_->Jobs.front().get());
  s_->CurrentJob = s_->Jobs.front().get();
  s_->ClearJobs();
  EXPECT_TRUE(s_->Jobs.empty());
  EXPECT_TRUE(s_->RunQueue.empty());
  EXPECT_EQ(s_->CurrentJob, nullptr);
}

}  // namespace
}  // namespace kelvara
