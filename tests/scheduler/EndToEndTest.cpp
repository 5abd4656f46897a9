// End to end: the real kelvarasvc, kvbschedule and kvbclient from build/bin, with the
// test's own home, registry and temporary folders. A remembered login with its password and a
// job whose fixed time has just passed: the scheduler starts the client, hands the job over and
// closes the client once the job is done.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "SchedulerTestSupport.h"
#include "client/app/ClientHandoff.h"
#include "code/KelvaraAuthCache.h"
#include "code/KelvaraStorage.h"
#include "code/Tools.h"
#include "scheduler/LogindShutdown.h"
#include "server/KelvaraDatabase.h"
#include "support/ServerProcess.h"
#include "support/qt/GuiTestSupport.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;

int32_t ArchiveCount(const fs::path& Storage) {
  TKelvaraStorageDatabase db(Storage);
  TKelvaraArchiveList list;
  db.GetUserArchives("alice", 0, 0, list);
  return list.Count();
}

TEST(SchedulerEndToEnd, ADueJobRunsInTheClientTheSchedulerStartedAndTheClientEnds) {
  test::EnsureApplication();
  test::TempDir dir;
  ::setenv("XDG_CONFIG_DIRS", (dir / "xdg").c_str(), 1);
  const TDateTime now = NowDateTime();
  const DateTimeParts parts = DecodeDateTime(now);
  if (parts.hour == 0 && parts.minute < 2) GTEST_SKIP() << "a fixed time a minute ago lies on yesterday";

  test::ServerProcess server;
  server.WithConfig([](TKelvaraConfigDatabase& db) { db.AddUser("alice", "pw12345", kAccountNormal, ""); });
  server.Start();
  TKelvaraAuthCache auth;
  auth.Account = "alice";
  auth.Password = "pw12345";
  auth.ServerName = "127.0.0.1";
  auth.ServerPort = server.Port();
  auth.RememberPassword = true;
  auth.Save();

  const fs::path data = dir / "data";
  fs::create_directories(data / "sub");
  test::WriteFile(data / "a.txt", "first file");
  test::WriteFile(data / "sub" / "b.txt", "second file");
  const fs::path jobs = fs::path(std::getenv("XDG_CONFIG_HOME")) / "KelvaraBackup.Jobs" / "alice";
  fs::create_directories(jobs);
  TKelvaraBackupJob job;
  job.Title = "Scheduled";
  auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
  item->SetPath(data.string() + "/");
  item->Filters.AddFilter(sfkFile, false, "*");
  item->Filters.AddFilter(sfkFolder, false, "*");
  job.IncludeItems.Add(std::move(item));
  job.Schedule.Enabled = true;
  job.Schedule.Interval = siFixedTime;
  for (int d = 1; d <= 7; ++d) job.Schedule.SetWeekday(d, true);
  job.Schedule.FixedTime = EncodeDateTime(1899, 12, 30, DecodeDateTime(now - 1.0 / 1440).hour,
                                          DecodeDateTime(now - 1.0 / 1440).minute);
  const std::string jobFile = (jobs / "Scheduled.kvbjob").string();
  job.SaveToFile(jobFile);

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The server's home exported, as on a machine that runs the server too: the client programs
  // still find each other beside themselves in build/bin.
  env.insert("KELVARA_HOME", QString::fromStdString(server.Home().string()));
  env.remove("KELVARA_CLIENT_HOME");
  env.insert(kNoLogindVariable, "1");
  env.insert("KELVARA_MSGBOX_LOG", QString::fromStdString((dir / "boxes.log").string()));
  QProcess scheduler;
  scheduler.setProcessEnvironment(env);
  scheduler.setProcessChannelMode(QProcess::ForwardedChannels);
  scheduler.start(KVB_SCHEDULE_PROGRAM, {});
  ASSERT_TRUE(scheduler.waitForStarted());

  platform::HWND client = 0;
  ASSERT_TRUE(test::PumpUntil([&] {
    client = platform::FindWindow(kClientWindowClass);
    return client != 0;
  }, 60000)) << "the scheduler started no client";
  ASSERT_TRUE(test::PumpUntil([&] { return ArchiveCount(server.Home() / "storage") == 1; }, 120000))
      << test::ReadFile(dir / "boxes.log");
  // The client ends by itself: the scheduler closes the client it started once the job is done.
  EXPECT_TRUE(test::PumpUntil([&] { return !platform::IsWindow(client); }, 60000));
  EXPECT_FALSE(fs::exists(JobHandoffFile()));
  TKelvaraBackupJob after;
  after.LoadFromFile(jobFile);
  EXPECT_EQ(static_cast<int64_t>(after.LastRun), static_cast<int64_t>(NowDateTime()));
  EXPECT_TRUE(scheduler.state() == QProcess::Running);

  ::kill(static_cast<pid_t>(scheduler.processId()), SIGTERM);
  EXPECT_TRUE(scheduler.waitForFinished(20000));
  EXPECT_EQ(scheduler.exitCode(), 0);
  EXPECT_EQ(ArchiveCount(server.Home() / "storage"), 1);
}

}  // namespace
}  // namespace kelvara
