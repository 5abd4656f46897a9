// The schedule decision, the run queue and the scan thread's timing, with an injected clock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "clientservice/JobScan.h"
#include "support/TestSupport.h"
#include "tests/clientservice/ClientServiceTestSupport.h"

using namespace kelvara;
using test::TempDir;

namespace {

// 2026-12-14 is a Monday.
TDateTime At(int hour, int minute, int day = 14) {
  return EncodeDateTime(2026, 12, day, hour, minute);
}

void EveryDay(TKelvaraBackupJob& job) {
  for (int d = 1; d <= 7; ++d) job.Schedule.SetWeekday(d, true);
}

TEST(NextRunTime, DueWithin50MinutesOfASelectedHourAndNotAgainAfterTheRun) {
  TKelvaraBackupJob job;
  job.Schedule.Interval = siFixedTime;
  EveryDay(job);
  job.Schedule.SetHour(15, true);  // 14:00
  struct Case {
    TDateTime now, lastRun, expected;
  } cases[] = {
      {At(13, 59), 0, 0},              // before the hour
      {At(14, 0), 0, 0},               // exactly at the hour: not yet (strictly after)
      {At(14, 1), 0, At(14, 0)},
      {At(14, 49), 0, At(14, 0)},
      {At(14, 51), 0, 0},              // window passed
      {At(14, 30), At(14, 2), 0},      // ran since the hour
      {At(14, 30), At(13, 30), At(14, 0)},  // ran before the hour
      {At(14, 30), At(14, 5, 13), At(14, 0)},  // yesterday's run does not count
  };
  for (const Case& c : cases) {
    job.LastRun = c.lastRun;
    EXPECT_NEAR(NextRunTime(job, c.now), c.expected, 1e-9) << c.now;
  }
}

TEST(NextRunTime, OnlyEnabledFixedOrHourlyJobsOnASelectedWeekdayWithHourFlags) {
  TKelvaraBackupJob job;
  EveryDay(job);
  job.Schedule.SetHour(1, true);   // 00:00
  job.Schedule.SetHour(10, true);  // 09:00
  TDateTime now = At(9, 10);
  job.Schedule.Interval = siHourly;
  EXPECT_NEAR(NextRunTime(job, now), At(9, 0), 1e-9);
  job.Schedule.Interval = siDailyOnStartup;
  EXPECT_EQ(NextRunTime(job, now), 0);
  job.Schedule.Interval = siFixedTime;
  job.Enabled = false;
  EXPECT_EQ(NextRunTime(job, now), 0);
  job.Enabled = true;
  job.Schedule.SetWeekday(1, false);  // no Mondays
  EXPECT_EQ(NextRunTime(job, now), 0);
  EXPECT_NEAR(NextRunTime(job, At(9, 10, 15)), At(9, 0, 15), 1e-9);  // Tuesday
  // All hour flags clear: never due.
  job.Schedule.SetHour(1, false);
  job.Schedule.SetHour(10, false);
  for (int h = 0; h < 24; ++h) EXPECT_EQ(NextRunTime(job, At(h, 10, 15)), 0);
}

class JobScannerTest : public ::testing::Test {
 protected:
  JobScannerTest()
      : history(dir / "jobhistory.xml"),
        scanner(dir / "config.xml", config, history, [this] { return now; },
                [this](const std::string& s) { logged += s + "\n"; }) {
    for (auto* job : {&a, &b, &c}) {
      EveryDay(*job);
      job->Schedule.Enabled = true;
      job->Schedule.Interval = siHourly;
      job->Schedule.SetHour(15, true);
    }
    a.Title = "A";
    b.Title = "B";
    c.Title = "C";
    c.Enabled = false;
  }
  void Write(const std::string& host = "server") {
    test::WriteConfig(dir / "config.xml", host, 17017, "user", "pw", {&a, &b, &c});
  }

  TempDir dir;
  TKelvaraBackupJob a, b, c;
  TKelvaraClientServiceConfig config;
  TKelvaraJobHistory history;
  TDateTime now = At(14, 10);
  std::string logged;
  TJobScanner scanner;
};

TEST_F(JobScannerTest, QueuesDueJobsInOrderOnceAndTakesLastRunFromHistory) {
  history.SetLastRun(At(14, 5), b.JobID);  // b ran this hour already
  Write();
  scanner.Scan();
  ASSERT_EQ(scanner.Jobs().size(), 3u);
  ASSERT_EQ(scanner.RunQueue().size(), 1u);
  EXPECT_EQ(scanner.RunQueue()[0]->Job->Title, "A");
  scanner.Scan();  // a queued job is not queued twice
  EXPECT_EQ(scanner.RunQueue().size(), 1u);
  TJobInfo* next = scanner.TakeNextJob();
  ASSERT_NE(next, nullptr);
  EXPECT_FALSE(next->Queued);
  EXPECT_EQ(scanner.TakeNextJob(), nullptr);
  // A run request queues a known job at once, also a disabled one; unknown ids do nothing.
  scanner.RunJobRequest(12345);
  EXPECT_TRUE(scanner.QueueEmpty());
  scanner.RunJobRequest(c.JobID);
  scanner.RunJobRequest(b.JobID);
  ASSERT_EQ(scanner.RunQueue().size(), 2u);
  EXPECT_EQ(scanner.RunQueue()[0]->Job->Title, "C");
  EXPECT_EQ(scanner.RunQueue()[1]->Job->Title, "B");
  scanner.RunJobRequest(b.JobID);
  EXPECT_EQ(scanner.RunQueue().size(), 2u);
}

TEST_F(JobScannerTest, FixedTimeJobFromTheFileHasNoHourFlagsAndNeverBecomesDue) {
  // The job file keeps only the fixed time, not hour flags, so the service never runs it.
  a.Schedule.Interval = siFixedTime;
  a.Schedule.FixedTime = 14 / 24.0;
  Write();
  scanner.Scan();
  ASSERT_EQ(scanner.RunQueue().size(), 1u);
  EXPECT_EQ(scanner.RunQueue()[0]->Job->Title, "B");
}

TEST_F(JobScannerTest, ConfigWithoutAccountOrReadableByOthersGivesNoJobs) {
  Write("");
  scanner.Scan();
  EXPECT_TRUE(scanner.Jobs().empty());

  Write();
  ::chmod((dir / "config.xml").c_str(), 0644);
  scanner.Scan();
  EXPECT_TRUE(scanner.Jobs().empty());
  EXPECT_NE(logged.find("accessible to other users (mode 0644)"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("pw"), std::string::npos);

  // Putting the mode right is enough: the next scan takes the file, although its contents and
  // last-write time are the same.
  ::chmod((dir / "config.xml").c_str(), 0600);
  scanner.Scan();
  EXPECT_EQ(scanner.Jobs().size(), 3u);

  test::WriteFile(dir / "config.xml", "<nonsense/>");
  ::chmod((dir / "config.xml").c_str(), 0600);
  scanner.ReloadJobs();
  EXPECT_TRUE(scanner.Jobs().empty());
  EXPECT_NE(logged.find("Invalid Configuration File."), std::string::npos);
}

TEST_F(JobScannerTest, ReloadsOnlyWhenTheFileChanged) {
  Write();
  scanner.ReloadConfigIfChanged();
  ASSERT_EQ(scanner.Jobs().size(), 3u);
  scanner.RunJobRequest(a.JobID);
  scanner.ReloadConfigIfChanged();  // unchanged: the queue stays
  EXPECT_EQ(scanner.RunQueue().size(), 1u);
  test::WriteConfig(dir / "config.xml", "server", 17017, "user", "pw", {&a});
  struct timespec times[2] = {{0, UTIME_NOW}, {1000, 0}};
  ::utimensat(AT_FDCWD, (dir / "config.xml").c_str(), times, 0);
  scanner.ReloadConfigIfChanged();
  EXPECT_EQ(scanner.Jobs().size(), 1u);
  EXPECT_TRUE(scanner.QueueEmpty());
}

TEST(JobScanThread, FirstScanAfterFivePassesThenEveryThirtiethAndStopsAtOnce) {
  // The service's own clock: a pass every 2 s, the first scan after 10 s, then every 60 s.
  TScanTiming defaults;
  EXPECT_EQ(defaults.PassMilliseconds, 2000);
  EXPECT_EQ(defaults.FirstScanMilliseconds, 10000);
  EXPECT_EQ(defaults.ScanIntervalMilliseconds, 60000);
  TScanTiming scaled = TScanTiming::Scaled(2000);
  EXPECT_EQ(scaled.FirstScanMilliseconds, 10000);
  EXPECT_EQ(scaled.ScanIntervalMilliseconds, 60000);

  std::atomic<int> passes{0};
  std::vector<int> scans;
  std::mutex m;
  TJobScanThread thread(
      [&](bool scan) {
        int n = ++passes;
        if (scan) {
          std::lock_guard<std::mutex> lock(m);
          scans.push_back(n);
        }
      },
      TScanTiming::Scaled(1));
  thread.Start();
  while (passes < 70) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto begin = std::chrono::steady_clock::now();
  thread.Terminate();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  std::lock_guard<std::mutex> lock(m);
  ASSERT_GE(scans.size(), 3u);
  EXPECT_EQ(scans[0], 5);
  EXPECT_EQ(scans[1], 35);
  EXPECT_EQ(scans[2], 65);

  // A long pass interval does not hold up the stop.
  TJobScanThread slow([](bool) {}, TScanTiming::Scaled(600000));
  slow.Start();
  slow.Terminate();
}

TEST(JobScanThread, ShortenedFirstScanAndIntervalAreKeptApart) {
  std::atomic<int> passes{0};
  std::vector<int> scans;
  std::mutex m;
  TJobScanThread thread(
      [&](bool scan) {
        int n = ++passes;
        if (scan) {
          std::lock_guard<std::mutex> lock(m);
          scans.push_back(n);
        }
      },
      TScanTiming{1, 1, 4});
  thread.Start();
  while (passes < 12) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  thread.Terminate();
  std::lock_guard<std::mutex> lock(m);
  ASSERT_GE(scans.size(), 3u);
  EXPECT_EQ(scans[0], 1);  // the first pass scans at once
  EXPECT_EQ(scans[1], 5);
  EXPECT_EQ(scans[2], 9);
}

}  // namespace
