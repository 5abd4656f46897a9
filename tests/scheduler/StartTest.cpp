// The scheduler's start: command line, remembered login and job folder, the autostart entry,
// the rescan the client asks for, and the real program started and ended from outside.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>

#include "SchedulerTestSupport.h"
#include "client/app/ClientHandoff.h"
#include "code/KelvaraAuthCache.h"
#include "code/Tools.h"
#include "platform/ProgramPaths.h"
#include "platform/Registry.h"
#include "scheduler/LogindShutdown.h"
#include "support/qt/GuiTestSupport.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;

TEST(SchedulerStart, WinstartHonoursTheHiddenIconAndRunsStartupJobsOnce) {
  test::TSchedulerFixture f;
  {
    platform::TRegistry reg(platform::HKEY_CURRENT_USER);
    reg.OpenKey("Software\\KelvaraBackup", true);
    reg.WriteBool("showtrayicon", false);
  }
  f.AddJob("Morning", siDailyOnStartup);
  f.AddJob("Fixed", siFixedTime, 7, 0);
  ASSERT_TRUE(f.Start({"/winstart"}));
  EXPECT_FALSE(f.Tray->IsVisible());
  EXPECT_TRUE(f.Form->Jobs.StartupMode);
  EXPECT_EQ(f.Form->DelayCounter, 15);
  // The autostart entry of the session, written once into the test's XDG_CONFIG_DIRS folder.
  const fs::path entry = f.Dir / "xdg" / "autostart" / "kvbschedule.desktop";
  EXPECT_NE(test::ReadFile(entry).find("/winstart"), std::string::npos);
  test::WriteFile(entry, "kept");
  {
    test::TSchedulerFixture* again = &f;
    again->Form.reset();
    ASSERT_TRUE(again->Start());
  }
  EXPECT_EQ(test::ReadFile(entry), "kept");
  EXPECT_TRUE(f.Tray->IsVisible());
  EXPECT_FALSE(f.Form->Jobs.StartupMode);

  f.Form.reset();
  ASSERT_TRUE(f.Start({"/winstart"}));
  test::TStandinClient client(test::TEnv{{"KVB_STANDIN_ATTACH", "none"}});
  f.Tick(16);  // 15 skipped, then the first real tick
  ASSERT_EQ(f.Form->Jobs.RunQueue.size(), 1u);
  EXPECT_EQ(f.Form->Jobs.RunQueue.front()->Job->Title, "Morning");
  EXPECT_TRUE(f.Form->Jobs.StartupMode);  // until the queue has run empty
}

TEST(SchedulerStart, OnlyAValidAccountGetsAJobFolderAndTheAdministratorIsNotRescanned) {
  test::TSchedulerFixture f;
  f.AddJob("Daily", siHourly);
  ASSERT_TRUE(f.Start());
  f.Tick();
  EXPECT_EQ(f.Form->JobFolder, f.JobFolder.string() + "/");
  EXPECT_EQ(f.Form->Jobs.Jobs.size(), 1u);
  // A job saved by the client: its message rescans at once.
  f.AddJob("New", siHourly);
  f.Form->WndProc(WM_BACKUPJOBSCHANGED, 0, 0);
  EXPECT_EQ(f.Form->Jobs.Jobs.size(), 2u);

  // The administrator's jobs are not rescanned on the client's word (only every 30 ticks).
  TKelvaraAuthCache auth;
  auth.Load();
  auth.Account = "ADMINISTRATOR";
  auth.Save();
  f.TickToRescan();
  const fs::path admin = f.JobFolder.parent_path() / "administrator";
  EXPECT_EQ(f.Form->JobFolder, admin.string() + "/");
  EXPECT_TRUE(f.Form->Jobs.Jobs.empty());
  fs::create_directories(admin);
  TKelvaraBackupJob job;
  job.Title = "Admin";
  job.SaveToFile((admin / "Admin.kvbjob").string());
  f.Form->WndProc(WM_BACKUPJOBSCHANGED, 0, 0);
  EXPECT_TRUE(f.Form->Jobs.Jobs.empty());
  f.TickToRescan();
  EXPECT_EQ(f.Form->Jobs.Jobs.size(), 1u);

  // A name that is no valid account gets no folder at all.
  auth.Account = "../someone";
  auth.Save();
  f.TickToRescan();
  EXPECT_EQ(f.Form->Account, "../someone");
  EXPECT_EQ(f.Form->JobFolder, "");
  EXPECT_TRUE(f.Form->Jobs.Jobs.empty());

  // Without a remembered login there is no job folder and no job.
  auth.Account.clear();
  auth.ServerName.clear();
  auth.Save();
  f.TickToRescan();
  EXPECT_EQ(f.Form->Account, "");
  EXPECT_TRUE(f.Form->Jobs.Jobs.empty());
}

// The autostart entry has one owner. Where the client package installed the scheduler (the
// folder it records as InstallDir is the program's own), the package's entry is the one and the
// scheduler writes none; elsewhere it writes its own, marked so that the package takes it over.
TEST(SchedulerStart, TheAutostartEntryIsWrittenOnlyOutsideThePackagesFolderAndThenMarked) {
  struct Case {
    const char* what;
    bool packaged;
  };
  for (const Case& c : {Case{"started by hand", false}, Case{"installed by the package", true}}) {
    SCOPED_TRACE(c.what);
    test::TSchedulerFixture f;
    if (c.packaged) {
      platform::TRegistry reg(platform::HKEY_LOCAL_MACHINE);
      ASSERT_TRUE(reg.OpenKey("Software\\KelvaraBackup", true));
      reg.WriteString("InstallDir", platform::ProgramFile().parent_path().string());
    }
    TSchedulerSystem s;
    s.Tray = f.Tray;
    TKvbScheduleForm form({"/winstart"}, s);
    QString error;
    form.Create(error);
    const fs::path entry = f.Dir / "xdg" / "autostart" / "kvbschedule.desktop";
    ASSERT_EQ(fs::exists(entry), !c.packaged);
    if (!c.packaged) {
      const std::string text = test::ReadFile(entry);
      EXPECT_NE(text.find("\nExec=\"" + platform::ProgramFile().string() + "\" /winstart\n"), std::string::npos)
          << text;
      EXPECT_NE(text.find(std::string("\n") + kSchedulerEntryMark + "\n"), std::string::npos) << text;
    }
  }
}

TEST(SchedulerStart, WithoutTheClientTheProgramEndsWithACriticalError) {
  test::TSchedulerFixture f;
  fs::remove(f.InstallDir / "kvbclient");
  TSchedulerSystem s;
  s.Tray = f.Tray;
  TKvbScheduleForm form({}, s);
  QString error;
  EXPECT_FALSE(form.Create(error));
  EXPECT_EQ(error, "The KelvaraBackup Client has not been properly installed on this computer.");
}

// kvbschedule itself, with logind and power-off switched off: SIGTERM, SIGINT and SIGHUP each
// end it as "Exit" does, taking its window's socket along, after which another scheduler can
// start.
TEST(SchedulerStart, TheRealProgramEndsOnEachTerminationSignalAndTakesItsSocket) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    test::TSchedulerFixture f;
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kNoLogindVariable, "1");
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    test::EndWithThisTest(program, SIGKILL);
    program.start(KVB_SCHEDULE_PROGRAM, {"/hint"});
    ASSERT_TRUE(program.waitForStarted());
    ASSERT_TRUE(test::PumpUntil([] { return platform::FindWindow(kSchedulerWindowClass) != 0; }));
    EXPECT_EQ(platform::FindWindow(kSchedulerWindowClass), static_cast<platform::HWND>(program.processId()));
    const fs::path socket = fs::path(PrivateTempFolder()) / (std::to_string(program.processId()) + ".wnd");
    ASSERT_TRUE(fs::exists(socket));
    ::kill(static_cast<pid_t>(program.processId()), signal);
    ASSERT_TRUE(program.waitForFinished(20000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_EQ(platform::FindWindow(kSchedulerWindowClass), 0u);
  }
}

TEST(SchedulerStart, WndwaitWaitsForTheWindowToGo) {
  test::TSchedulerFixture f;
  f.AddJob("Daily", siFixedTime, 8, 0);
  auto client = std::make_unique<test::TStandinClient>(test::TEnv{{"KVB_STANDIN_ATTACH", "none"}});
  const platform::HWND waited = platform::FindWindow(kClientWindowClass);
  ASSERT_NE(waited, 0u);
  ASSERT_TRUE(f.Start({"wndwait", QString::number(waited)}));
  EXPECT_TRUE(f.Tray->IsVisible());
  f.Tick(20);
  EXPECT_EQ(f.Form->Tag, 0);
  EXPECT_EQ(f.Form->DelayCounter, 5);
  client.reset();
  ASSERT_TRUE(test::PumpUntil([&] { return !platform::IsWindow(waited); }));
  f.Tick(5);  // the window is forgotten, then the five ticks of delay
  EXPECT_EQ(f.Form->WaitWindow, 0u);
  EXPECT_EQ(f.Form->Tag, 0);
  EXPECT_EQ(f.Form->DelayCounter, 0);
}

}  // namespace
}  // namespace kelvara
