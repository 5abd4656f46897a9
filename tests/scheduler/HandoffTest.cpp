// The hand-off to a stand-in client on the window-message layer: every status code's road, the
// exchange file, the client closing, running a job from the menu, a second scheduler.
#include <gtest/gtest.h>

#include <QProcess>

#include <sys/stat.h>

#include <filesystem>

#include "SchedulerTestSupport.h"
#include "client/app/ClientHandoff.h"
#include "support/qt/HelpPages.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using test::TStandinClient;

class Handoff : public ::testing::Test {
 protected:
  test::TSchedulerFixture f;
  TJobInfo* Job(const std::string& path) { return f.Form->Jobs.FindJob(path); }
  std::string Exchange() { return f.Form->JobHandoffPath; }
};

TEST_F(Handoff, ReadyHandsTheJobOverAndDoneEndsIt) {
  const std::string path = f.AddJob("Daily", siFixedTime, 8, 0);
  ASSERT_TRUE(f.Start());
  TStandinClient client;
  f.Tick();  // first tick: login read, folder scanned, job queued and dispatched
  const std::string job = client.WaitFor("job ");
  EXPECT_EQ(job, "job " + path + "|Someone|0|600");
  EXPECT_TRUE(client.Has("attach"));
  EXPECT_FALSE(fs::exists(Exchange()));
  ASSERT_TRUE(test::PumpUntil([&] { return f.Form->Jobs.CurrentJob == nullptr; }));
  TJobInfo* info = Job(path);
  ASSERT_NE(info, nullptr);
  EXPECT_FALSE(info->Queued);
  EXPECT_FALSE(info->HandedOver);
  EXPECT_FALSE(info->Failed);
  EXPECT_EQ(info->NextRun, 0);
  EXPECT_TRUE(f.Form->Jobs.RunQueue.empty());
  EXPECT_TRUE(f.Started.empty());  // the client was running: nothing was started
  ASSERT_FALSE(f.Tray->Balloons.empty());
  EXPECT_EQ(f.Tray->Balloons.front().Text, "Executing Backup:\r\n\r\nDaily");
  EXPECT_GE(f.Tray->Cleared, 1);
  // Still inside the slot's ten minutes: not handed over twice.
  f.Tick(5);
  EXPECT_TRUE(f.Form->Jobs.RunQueue.empty());
}

// With no notification area (none yet at login, or the icon hidden) a balloon cannot show: an
// error's text goes to the user's journal instead, an information balloon is dropped.
TEST_F(Handoff, ErrorBalloonsGoToTheJournalWhileNoIconCanShow) {
  f.Tray->NotificationArea = false;
  f.AddJob("Daily", siFixedTime, 8, 0);
  ASSERT_TRUE(f.Start());
  fs::create_symlink(f.Dir / "victim", Exchange());  // the hand-off fails with an error
  TStandinClient client(test::TEnv{{"KVB_STANDIN_AFTER", "none"}});
  f.Tick();
  ASSERT_TRUE(test::PumpUntil([&] { return f.Form->Jobs.CurrentJob == nullptr; }));
  EXPECT_TRUE(f.Tray->Balloons.empty());
  EXPECT_EQ(f.Journal, QStringList{"Error: Could not create a needed temporary file"});
  // Once the area is there the balloon shows and nothing more goes to the journal.
  f.Tray->NotificationArea = true;
  f.Form->ErrorBalloon("Could not start the backup client.", "Error");
  ASSERT_EQ(f.Tray->Balloons.size(), 1u);
  EXPECT_EQ(f.Journal.size(), 1);
}

TEST_F(Handoff, ARefusedJobWaitsForTheNextLogin) {
  const std::string path = f.AddJob("Daily", siFixedTime, 8, 0);
  ASSERT_TRUE(f.Start());
  TStandinClient client(test::TEnv{{"KVB_STANDIN_RUN", "0"}});
  f.Tick();
  EXPECT_NE(client.WaitFor("job "), "");
  TJobInfo* info = Job(path);
  EXPECT_EQ(f.Form->Jobs.CurrentJob, info);
  EXPECT_TRUE(f.Form->WaitingForClient);
  EXPECT_FALSE(info->HandedOver);
  EXPECT_EQ(f.Form->DelayCounter, 60);
  // The user logs in under the job's account: the Ready of that login takes the job.
  client.Tell("run 1");
  client.Tell("login");
  ASSERT_TRUE(test::PumpUntil([&] { return f.Form->Jobs.CurrentJob == nullptr; }));
  EXPECT_EQ(std::count_if(client.Lines().begin(), client.Lines().end(),
                          [](const std::string& l) { return l.rfind("job /", 0) == 0; }),
            2);
  EXPECT_FALSE(f.Form->WaitingForClient);
}

TEST_F(Handoff, BusyPausesAMinuteThenTheJobIsQueuedAgainWhileItsWindowIsOpen) {
  const std::string path = f.AddJob("Daily", siFixedTime, 8, 0);
  ASSERT_TRUE(f.Start());
  TStandinClient client(test::TEnv{{"KVB_STANDIN_ATTACH", "busy"}});
  f.Tick();
  EXPECT_NE(client.WaitFor("status 4"), "");
  TJobInfo* info = Job(path);
  EXPECT_EQ(f.Form->Jobs.CurrentJob, nullptr);
  EXPECT_FALSE(info->Queued);
  EXPECT_EQ(f.Form->DelayCounter, 60);
  EXPECT_FALSE(client.Has("job "));
  client.Tell("attach ready");
  f.SetNow(EncodeDateTime(2026, 12, 14, 8, 1, 35));
  f.Tick(60);
  EXPECT_EQ(f.Form->DelayCounter, 0);
  EXPECT_FALSE(client.Has("job "));
  // The next queue check (every fifth tick) queues and hands it over.
  for (int i = 0; i < 5 && !client.Has("job "); ++i) f.Tick();
  EXPECT_NE(client.WaitFor("job "), "");
}

TEST_F(Handoff, AFailedJobIsNeverRetriedInThisRun) {
  const std::string path = f.AddJob("Daily", siFixedTime, 8, 0);
  ASSERT_TRUE(f.Start());
  TStandinClient client(test::TEnv{{"KVB_STANDIN_AFTER", "failed"}});
  f.Tick();
  ASSERT_TRUE(test::PumpUntil([&] { return client.Has("status 2") && f.Form->Jobs.CurrentJob == nullptr; }));
  TJobInfo* info = Job(path);
  EXPECT_TRUE(info->Failed);
  EXPECT_FALSE(info->Queued);
  // Its slot is due again as far as the clock goes (the file was not touched): still nothing.
  info->NextRun = test::TSchedulerFixture::LocalInstantOf(EncodeDateTime(2026, 12, 14, 8, 0));
  f.Tick(30);
  EXPECT_TRUE(f.Form->Jobs.RunQueue.empty());
  EXPECT_EQ(std::count_if(client.Lines().begin(), client.Lines().end(),
                          [](const std::string& l) { return l.rfind("attach", 0) == 0; }),
            1);
}

TEST_F(Handoff, LoginFailedKeepsTheJobCurrentUntilTheClientCloses) {
  const std::string path = f.AddJob("Daily", siFixedTime, 8, 0);
  f.AddJob("Second", siFixedTime, 8, 0);
  ASSERT_TRUE(f.Start());
  TStandinClient client(test::TEnv{{"KVB_STANDIN_ATTACH", "loginfailed"}});
  f.Tick();
  EXPECT_NE(client.WaitFor("status 5"), "");
  TJobInfo* current = f.Form->Jobs.CurrentJob;
  ASSERT_NE(current, nullptr);
  f.Tick(10);
  EXPECT_EQ(f.Form->Jobs.CurrentJob, current);
  EXPECT_EQ(std::count_if(client.Lines().begin(), client.Lines().end(),
                          [](const std::string& l) { return l.rfind("attach", 0) == 0; }),
            1);
  // The client closes with the other job still queued: the user skips the rest.
  test::TMessageBoxAnswerer boxes({"Yes"});
  client.Tell("close");
  ASSERT_TRUE(boxes.WaitForBoxes(1));
  EXPECT_EQ(boxes.Last().Caption, "Warning");
  EXPECT_EQ(boxes.Last().Text,
            "There are still backup jobs waiting to be executed by the KelvaraBackup Client.\r\n\r\n"
            "Do you want to skip the execution of the remaining backup jobs?");
  EXPECT_EQ(f.Form->Jobs.CurrentJob, nullptr);
  EXPECT_TRUE(f.Form->Jobs.RunQueue.empty());
  for (auto& job : f.Form->Jobs.Jobs) EXPECT_FALSE(job->Queued);
  EXPECT_TRUE(f.Form->SchedulerEnabled());
  (void)path;
}

TEST_F(Handoff, AClosingClientWithJobsLeftAndNoSkipKeepsTheQueue) {
  f.AddJob("Daily", siFixedTime, 8, 0);
  f.AddJob("Second", siFixedTime, 8, 0);
  ASSERT_TRUE(f.Start());
  std::string other;
  {
    TStandinClient client(test::TEnv{{"KVB_STANDIN_ATTACH", "none"}});
    f.Tick();
    EXPECT_NE(client.WaitFor("attach"), "");
    ASSERT_EQ(f.Form->Jobs.RunQueue.size(), 2u);
    ASSERT_NE(f.Form->Jobs.CurrentJob, nullptr);
    other = f.Form->Jobs.CurrentJob->Job->Title == "Daily" ? "Second" : "Daily";
    test::TMessageBoxAnswerer boxes({"No"});
    client.Tell("close");
    ASSERT_TRUE(boxes.WaitForBoxes(1));
    EXPECT_TRUE(client.WaitForEnd());
  }
  // The current job left the queue; the other one waits, and the next dispatch goes on.
  EXPECT_EQ(f.Form->Jobs.CurrentJob, nullptr);
  ASSERT_EQ(f.Form->Jobs.RunQueue.size(), 1u);
  EXPECT_EQ(f.Form->Jobs.RunQueue.front()->Job->Title, other);
  TStandinClient next;
  f.Form->DispatchQueue();
  EXPECT_NE(next.WaitFor("job ").find("/" + other + ".kvbjob"), std::string::npos);
}

TEST_F(Handoff, TheExchangeFileIsNeverWrittenThroughAPlantedLink) {
  const std::string path = f.AddJob("Daily", siFixedTime, 8, 0);
  ASSERT_TRUE(f.Start());
  const fs::path target = f.Dir / "victim";
  test::WriteFile(target, "keep");
  fs::create_symlink(target, Exchange());
  TStandinClient client(test::TEnv{{"KVB_STANDIN_AFTER", "none"}});
  f.Tick();
  ASSERT_TRUE(test::PumpUntil([&] { return f.Form->Jobs.CurrentJob == nullptr; }));
  EXPECT_FALSE(client.Has("job "));
  EXPECT_TRUE(fs::is_symlink(Exchange()));
  EXPECT_EQ(test::ReadFile(target), "keep");
  ASSERT_FALSE(f.Tray->Balloons.empty());
  EXPECT_EQ(f.Tray->Balloons.back().Text, "Could not create a needed temporary file");
  EXPECT_EQ(f.Tray->Balloons.back().Title, "Error");
  EXPECT_TRUE(f.Tray->Balloons.back().Error);
  EXPECT_TRUE(f.Journal.isEmpty());
  EXPECT_FALSE(f.Form->SchedulerEnabled());
  TJobInfo* info = Job(path);
  EXPECT_FALSE(info->Queued);
  EXPECT_TRUE(f.Form->Jobs.RunQueue.empty());
}

TEST_F(Handoff, RunJobManuallyRefusesABusyClientAndASecondJob) {
  const std::string first = f.AddJob("First", siHourly);
  const std::string second = f.AddJob("Second", siHourly);
  ASSERT_TRUE(f.Start());
  f.Tick();  // jobs read; hourly without hours: nothing due
  ASSERT_EQ(f.Form->Jobs.Jobs.size(), 2u);
  TStandinClient client(test::TEnv{{"KVB_STANDIN_PAGE", "5"}, {"KVB_STANDIN_AFTER", "none"}});
  {
    test::TMessageBoxAnswerer boxes({"OK"});
    f.Form->RunJobManually(first);
    ASSERT_TRUE(boxes.WaitForBoxes(1));
    EXPECT_EQ(boxes.Last().Caption, "Error");
    EXPECT_EQ(boxes.Last().Text,
              "The KelvaraBackup Client is currently busy, please try again after the current operation has been completed.");
    EXPECT_TRUE(f.Form->Jobs.RunQueue.empty());
  }
  client.Tell("page 3");
  f.Form->RunJobManually(first);
  EXPECT_NE(client.WaitFor("job "), "");
  TJobInfo* info = Job(first);
  EXPECT_TRUE(info->Manual);
  EXPECT_TRUE(info->HandedOver);
  EXPECT_EQ(f.Form->Jobs.CurrentJob, info);
  {
    test::TMessageBoxAnswerer boxes({"OK"});
    f.Form->RunJobManually(second);
    ASSERT_TRUE(boxes.WaitForBoxes(1));
    EXPECT_EQ(boxes.Last().Text, "Another backup job has already been scheduled for execution, please try again later.");
    EXPECT_FALSE(Job(second)->Queued);
  }
}

TEST_F(Handoff, TheSchedulerStartsTheClientAndClosesItWhenTheQueueRunsEmpty) {
  f.AddJob("Daily", siFixedTime, 8, 0);
  ASSERT_TRUE(f.Start());
  f.StartForReal = true;
  const fs::path log = f.Dir / "standin.log";
  ::setenv("KVB_STANDIN_LOG", log.c_str(), 1);
  f.Tick();
  ::unsetenv("KVB_STANDIN_LOG");
  ASSERT_EQ(f.Started.size(), 1u);
  EXPECT_EQ(f.Started[0], (QStringList{QString::fromStdString((f.InstallDir / "kvbclient").string()), "connect",
                                       "shutdownmode"}));
  EXPECT_TRUE(f.Form->ClientStarted);
  ASSERT_TRUE(test::PumpUntil([&] { return f.Form->Jobs.CurrentJob == nullptr; }));
  f.Tick(5);  // the next dispatch finds the queue empty and closes the client it started
  EXPECT_FALSE(f.Form->ClientStarted);
  ASSERT_TRUE(test::PumpUntil([&] {
    return test::ReadFile(log).find("closing") != std::string::npos &&
           platform::FindWindow(kClientWindowClass) == 0;
  }));
  const std::string text = test::ReadFile(log);
  EXPECT_NE(text.find("ready "), std::string::npos);
  EXPECT_NE(text.find(" connect shutdownmode"), std::string::npos);
  EXPECT_NE(text.find("syscommand " + std::to_string(SC_CLOSE)), std::string::npos);
}

TEST_F(Handoff, ASecondSchedulerOnlyShowsTheFirstOnesIcon) {
  ASSERT_TRUE(f.Start({"/winstart"}));
  f.Tray->SetVisible(false);
  QProcess second;
  second.start(KVB_SCHEDULE_PROGRAM, {});
  ASSERT_TRUE(second.waitForStarted());
  ASSERT_TRUE(test::PumpUntil([&] { return second.state() == QProcess::NotRunning; }));
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_TRUE(f.Tray->IsVisible());
}

TEST_F(Handoff, OpenBringsTheClientForwardAndLeavesItRunning) {
  ASSERT_TRUE(f.Start());
  TStandinClient client;
  f.Form->ClientStarted = true;
  f.Form->OpenClient();
  EXPECT_NE(client.WaitFor("syscommand " + std::to_string(SC_RESTORE)), "");
  EXPECT_FALSE(f.Form->ClientStarted);
  EXPECT_TRUE(f.Started.empty());
  // Help shows the start page the build put beside the program.
  f.Form->Help1->trigger();
  EXPECT_EQ(f.HelpPages, QStringList{test::ShippedHelpFolder("kvbschedule") + "/index.html"});
  // The uninstaller's message ends the scheduler.
  EXPECT_EQ(platform::SendMessage(platform::FindWindow(kSchedulerWindowClass), WM_UNINSTQUIT, 0, 0), 0);
  EXPECT_TRUE(f.Quit);
}

}  // namespace
}  // namespace kelvara
