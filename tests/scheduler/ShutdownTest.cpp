// Jobs that run before shutdown, with the session's end played by the test: the question with
// its countdown, the run, the post-backup countdown and the power-off or restart request.
#include <gtest/gtest.h>

#include <QTimer>

#include "SchedulerTestSupport.h"
#include "client/app/common/ModalResult.h"
#include "scheduler/u_rebootdlg.h"
#include "scheduler/u_shutdowndlg.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara {
namespace {

using test::TStandinClient;

// Passed to WMQueryEndSession as the log-off case; the tests pass 0 where the session ends by
// shutdown, and only that case opens the question.
constexpr platform::LPARAM kLogOff = 0x80000000;

class ShutdownJobs : public ::testing::Test {
 protected:
  // The clock is set before any job is added, so "today" and "yesterday" in the job list are
  // measured from this evening hour.
  void SetUp() override { f.SetNow(EncodeDateTime(2026, 12, 14, 18, 0)); }
  // Lets the next dialog run Steps countdown steps without an answer.
  void CountDown(int Steps) {
    // The steps are posted with a zero timer so they run inside the dialog's own event loop once
    // it is shown; the loop stops as soon as the dialog hides, so surplus steps do nothing.
    f.DialogShown = [this, Steps](QDialog* d) {
      dialogs.push_back(d->metaObject()->className());
      QTimer::singleShot(0, d, [d, Steps] {
        for (int i = 0; i < Steps && d->isVisible(); ++i) {
          // Both casts are tried because one hook serves the shutdown question and the post-backup
          // dialog; qobject_cast yields null for the other type.
          if (auto* s = qobject_cast<TShutdownForm*>(d)) s->Step();
          if (auto* p = qobject_cast<TPostBackupDialog*>(d)) p->Step();
        }
      });
    };
  }
  // Matches the exact displayed text, accelerator marker and countdown included, e.g. "&No" or
  // "&Shutdown (10)", so it must be the text before any step.
  void Click(const QString& Text) {
    f.DialogShown = [this, Text](QDialog* d) {
      dialogs.push_back(d->metaObject()->className());
      QTimer::singleShot(0, d, [d, Text] {
        for (QPushButton* b : d->findChildren<QPushButton*>())
          if (b->text() == Text) b->click();
      });
    };
  }
  test::TSchedulerFixture f;
  // Class names of the dialogs shown, in order, as metaObject gives them, namespace included.
  std::vector<std::string> dialogs;
};

TEST_F(ShutdownJobs, ALogOffQueuesNothingAndJobsThatRanTodayAskNothing) {
  f.AddJob("Evening", siDailyOnShutdown);
  f.AddJob("Ran", siDailyOnShutdown, 0, 0, EncodeDateTime(2026, 12, 14, 9, 0));
  ASSERT_TRUE(f.Start());
  f.Tick();
  CountDown(10);
  EXPECT_EQ(f.Form->WMQueryEndSession(kLogOff), 1);
  EXPECT_TRUE(f.Form->Jobs.RunQueue.empty());
  EXPECT_TRUE(dialogs.empty());
  // Everything ran today: the shutdown goes on without a question.
  f.AddJob("Evening", siDailyOnShutdown, 0, 0, EncodeDateTime(2026, 12, 14, 9, 30));
  // Job files are only reread at a rescan; without it the changed "Evening" file would go unseen.
  f.TickToRescan();
  EXPECT_EQ(f.Form->WMQueryEndSession(0), 1);
  EXPECT_TRUE(f.Form->Jobs.RunQueue.empty());
  EXPECT_TRUE(dialogs.empty());
  EXPECT_FALSE(f.Form->Jobs.ShutdownMode);
}

TEST_F(ShutdownJobs, UnansweredTheJobsRunAndTheCountdownAsksForAPowerOff) {
  const std::string path = f.AddJob("Evening", siDailyOnShutdown);
  f.AddJob("Yesterday", siDailyOnShutdown, 0, 0, EncodeDateTime(2026, 12, 13, 17, 45));
  f.AddJob("Ran", siDailyOnShutdown, 0, 0, EncodeDateTime(2026, 12, 14, 9, 0));
  ASSERT_TRUE(f.Start());
  f.Tick();
  std::vector<std::pair<QString, QString>> rows;
  QString firstYes;
  f.DialogShown = [&](QDialog* d) {
    dialogs.push_back(d->metaObject()->className());
    auto* form = qobject_cast<TShutdownForm*>(d);
    ASSERT_NE(form, nullptr);
    firstYes = form->YesButton->text();
    for (int i = 0; i < form->JobListView->topLevelItemCount(); ++i)
      rows.emplace_back(form->JobListView->topLevelItem(i)->text(0), form->JobListView->topLevelItem(i)->text(1));
    QTimer::singleShot(0, d, [form] {
      for (int i = 0; i < 10 && form->isVisible(); ++i) form->Step();
    });
  };
  // 0 holds the session's end back while the jobs due at shutdown run.
  EXPECT_EQ(f.Form->WMQueryEndSession(0), 0);
  EXPECT_EQ(dialogs, std::vector<std::string>{"kelvara::TShutdownForm"});
  EXPECT_EQ(firstYes, "Yes (10)");
  // Sorted because the test does not rely on the list's row order; "Ran" is absent since it
  // already ran today.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::pair<QString, QString>>{{"Evening", "Has never been executed."},
                                                            {"Yesterday", "Yesterday at 17:45"}}));
  EXPECT_TRUE(f.Form->Jobs.ShutdownMode);
  EXPECT_TRUE(f.Form->SchedulerEnabled());
  EXPECT_EQ(f.Tray->Menu, f.Form->PopupMenu1);
  EXPECT_EQ(f.Form->Jobs.RunQueue.size(), 2u);

  // The client runs both, each handed over with "Shutdown=1"; then the post-backup dialog.
  TStandinClient client;
  f.Tick(5);
  EXPECT_NE(client.WaitFor("job "), "");
  ASSERT_TRUE(test::PumpUntil([&] { return f.Form->Jobs.CurrentJob == nullptr; }));
  f.Tick(5);
  ASSERT_TRUE(test::PumpUntil([&] { return f.Form->Jobs.CurrentJob == nullptr && f.Form->Jobs.RunQueue.empty(); }));
  int jobs = 0;
  for (const std::string& l : client.Lines())
    if (l.rfind("job ", 0) == 0) {
      ++jobs;
      EXPECT_EQ(l.substr(l.size() - 6), "|1|600") << l;
    }
  EXPECT_EQ(jobs, 2);
  // Once the queue is empty, the next ticks open the post-backup dialog; ten unanswered steps end
  // it with one power-off request, false meaning no restart.
  CountDown(10);
  f.Tick(5);
  EXPECT_EQ(dialogs.back(), "kelvara::TPostBackupDialog");
  EXPECT_EQ(f.PowerRequests, std::vector<bool>{false});
  (void)path;
}

TEST_F(ShutdownJobs, NoEmptiesTheQueueAndLetsTheShutdownGoOn) {
  f.AddJob("Evening", siDailyOnShutdown);
  ASSERT_TRUE(f.Start());
  f.Tick();
  Click("&No");
  EXPECT_EQ(f.Form->WMQueryEndSession(0), 1);
  EXPECT_TRUE(f.Form->Jobs.RunQueue.empty());
  for (auto& job : f.Form->Jobs.Jobs) EXPECT_FALSE(job->Queued);
  EXPECT_FALSE(f.Form->Jobs.ShutdownMode);
  // Answering No puts the delay counter at 15, the same count of skipped ticks the start with
  // "/winstart" sets.
  EXPECT_EQ(f.Form->DelayCounter, 15);
  EXPECT_TRUE(f.Form->SchedulerEnabled());
  EXPECT_EQ(f.Tray->Menu, f.Form->PopupMenu1);
}

TEST_F(ShutdownJobs, ThePostBackupChoicesRestartCancelAndAFailingRequest) {
  ASSERT_TRUE(f.Start());
  struct Case {
    const char* button;
    bool fails;
    std::vector<bool> requests;
    bool backToNormal;
  } cases[] = {
      {"&Restart", false, {true}, false},
      {"&Cancel", false, {}, true},
      {"&Shutdown (10)", true, {false}, true},
  };
  for (const Case& c : cases) {
    f.PowerRequests.clear();
    f.PowerFails = c.fails;
    // Each case first forces the state a run before shutdown leaves, so whether the dialog
    // restores normal operation can be read back afterwards.
    f.Form->Jobs.ShutdownMode = true;
    f.Form->ClientStarted = true;
    f.Form->SetSchedulerEnabled(false);
    Click(c.button);
    // Created before the dialog runs so the error box of a failing power request is answered "OK"
    // instead of blocking.
    test::TMessageBoxAnswerer boxes;
    if (c.fails) boxes.Answer("OK");
    f.Form->RunPostBackupDialog();
    EXPECT_EQ(f.PowerRequests, c.requests) << c.button;
    if (c.fails) {
      ASSERT_EQ(boxes.Seen().size(), 1u);
      EXPECT_EQ(boxes.Last().Caption, "Error");
      EXPECT_EQ(boxes.Last().Text, "Access denied");
    }
    // Restart leaves shutdown mode on and the scheduler disabled; Cancel and a failed request both
    // return to normal and forget the started client.
    EXPECT_EQ(!f.Form->Jobs.ShutdownMode, c.backToNormal) << c.button;
    EXPECT_EQ(f.Form->SchedulerEnabled(), c.backToNormal) << c.button;
    if (c.backToNormal) {
      EXPECT_FALSE(f.Form->ClientStarted) << c.button;
    }
  }
}

}  // namespace
}  // namespace kelvara
