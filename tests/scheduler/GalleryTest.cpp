// The scheduler's pictures for people to look at: the tray menu with jobs, both dialogs while
// they count down, the About box and the Hide Icon question.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHelpEvent>
#include <QMenu>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QToolTip>

#include <algorithm>

#include "SchedulerTestSupport.h"
#include "scheduler/u_rebootdlg.h"
#include "scheduler/u_shutdowndlg.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara {
namespace {

test::TGalleryWriter Gallery() { return test::TGalleryWriter::ForProgram("kvbschedule", "index", "Scheduler"); }

// Shoots the message box that the next call opens, then answers it.
void ShootNextBox(const std::string& Section, const std::string& File, const std::string& Caption,
                  const QString& Answer, test::TSeenMessageBox* Seen) {
  QTimer::singleShot(50, [=] {
    QMessageBox* box = test::FindActiveMessageBox();
    ASSERT_NE(box, nullptr);
    QTest::qWait(20);
    Gallery().Shoot(Section, File, Caption, box);
    EXPECT_TRUE(test::AnswerMessageBox(box, Answer, Seen));
  });
}

TEST(SchedulerGallery, TrayMenuDialogsAboutAndHideIcon) {
  test::TSchedulerFixture f;
  f.SetNow(EncodeDateTime(2026, 12, 14, 18, 0));
  f.AddJob("Documents every evening", siDailyOnShutdown, 0, 0, EncodeDateTime(2026, 12, 14, 9, 5));
  f.AddJob("Photos", siHourly, 0, 0, EncodeDateTime(2026, 12, 13, 21, 40));
  f.AddJob("A job with a title much longer than fifty characters in all", siFixedTime);
  ASSERT_TRUE(f.Start());
  f.Tick();

  f.Form->PopupMenuOpening();
  EXPECT_FALSE(f.Form->NoBackupJobsfound1->isVisible());
  EXPECT_EQ(f.Form->ExecuteBackup1->actions().size(), 4);
  EXPECT_FALSE(f.Form->Exit1->isVisible());
  EXPECT_TRUE(f.Form->EnableScheduler1->isChecked());
  f.Form->PopupMenu1->popup(QPoint(40, 40));
  f.Form->PopupMenu1->setActiveAction(f.Form->OpenKelvaraBackup1);
  QTest::qWait(50);
  Gallery().Shoot("Tray menu", "tray-menu.png", "the tray menu, \"Open KelvaraBackup\" under the mouse",
                  f.Form->PopupMenu1);
  f.Form->PopupMenu1->hide();
  f.Form->ExecuteBackup1->popup(QPoint(40, 40));
  QList<QAction*> jobs = f.Form->ExecuteBackup1->actions();
  f.Form->ExecuteBackup1->setActiveAction(jobs.at(2));
  QTest::qWait(50);
  Gallery().Shoot("Tray menu", "tray-menu-jobs.png", "\"Execute Backup\": one item per job with its last run",
                  f.Form->ExecuteBackup1);
  f.Form->ExecuteBackup1->hide();
  // "Exit" shows only while Ctrl and Shift are held as the menu opens.
  f.ExitKeys = true;
  f.Form->PopupMenuOpening();
  EXPECT_TRUE(f.Form->Exit1->isVisible());
  EXPECT_TRUE(f.Form->N5->isVisible());
  f.Form->SetSchedulerEnabled(false);
  f.Form->PopupMenuOpening();
  EXPECT_TRUE(f.Form->DisableScheduler1->isChecked());
  EXPECT_FALSE(f.Form->EnableScheduler1->isChecked());
  EXPECT_EQ(f.Tray->Hint, "KelvaraBackup Backup Job Scheduler\r\nStatus: Disabled");
  f.Form->SetSchedulerEnabled(true);

  f.DialogShown = [&](QDialog* d) {
    QTimer::singleShot(0, d, [d] {
      QTest::qWait(20);
      if (auto* s = qobject_cast<TShutdownForm*>(d)) {
        s->Step();
        s->Step();
        s->Step();
        Gallery().Shoot("Dialogs", "shutdown-question.png", "the shutdown question, counting down", s);
        s->NoButton->click();
      }
      if (auto* p = qobject_cast<TPostBackupDialog*>(d)) {
        p->Step();
        p->Step();
        p->Step();
        p->Step();
        Gallery().Shoot("Dialogs", "post-backup.png", "after the shutdown backups, counting down", p);
        p->CancelButton->click();
      }
    });
  };
  f.AddJob("Mail archive", siDailyOnShutdown);
  f.TickToRescan();
  EXPECT_EQ(f.Form->WMQueryEndSession(0), 1);
  f.Form->RunPostBackupDialog();

  test::TSeenMessageBox about;
  ShootNextBox("Boxes", "about.png", "\"About...\"", "OK", &about);
  f.Form->About();
  EXPECT_TRUE(about.Text.startsWith("KelvaraBackup Job Scheduler\r\nVersion 1.0.0.0")) << about.Text.toStdString();

  test::TSeenMessageBox question;
  f.Form->SetSchedulerEnabled(false);
  ShootNextBox("Boxes", "hide-icon.png", "\"Hide Icon\" while scheduling is disabled", "Yes", &question);
  f.Form->HideIcon();
  EXPECT_EQ(question.Caption, "Question");
  EXPECT_FALSE(f.Tray->IsVisible());
  EXPECT_FALSE(f.Form->SchedulerEnabled());
}

// Short titles leave the run line the widest text of its item: "Last Run: Has never been
// executed." is shown whole, not cut at the width the title and "Never executed before" take.
TEST(SchedulerGallery, AJobThatNeverRanShowsItsWholeRunLine) {
  test::TSchedulerFixture f;
  f.SetNow(EncodeDateTime(2026, 12, 14, 18, 0));
  f.AddJob("Mail", siFixedTime);
  ASSERT_TRUE(f.Start());
  f.Tick();
  f.Form->PopupMenuOpening();
  f.Form->ExecuteBackup1->popup(QPoint(40, 40));
  QTest::qWait(50);
  const QFontMetrics fm(f.Form->ExecuteBackup1->font());
  // The text of an item starts 40 pixels from the menu's left edge.
  EXPECT_GE(f.Form->ExecuteBackup1->width(), 40 + fm.horizontalAdvance("Last Run: Has never been executed."));
  Gallery().Shoot("Tray menu", "tray-menu-never-run.png",
                  "\"Execute Backup\" with short titles: the whole line of a job that never ran",
                  f.Form->ExecuteBackup1);
  f.Form->ExecuteBackup1->hide();
}

// Long titles are cut in the menu; two that start alike read the same there, so each item
// shows its whole title as its tooltip.
TEST(SchedulerGallery, ACutJobTitleShowsWholeAsItsItemsTooltip) {
  test::TSchedulerFixture f;
  f.SetNow(EncodeDateTime(2026, 12, 14, 18, 0));
  const std::string common = "Weekly backup of the project folders of the design department, ";
  const std::string titles[] = {common + "first floor", common + "second floor"};
  for (const std::string& title : titles) f.AddJob(title, siFixedTime);
  ASSERT_TRUE(f.Start());
  f.Tick();
  f.Form->PopupMenuOpening();
  QMenu* menu = f.Form->ExecuteBackup1;
  menu->popup(QPoint(40, 40));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
  QStringList shown;
  for (QAction* item : menu->actions()) {
    if (item == f.Form->NoBackupJobsfound1) continue;
    ASSERT_TRUE(item->text().endsWith("...")) << item->text().toStdString();
    const QPoint at = menu->actionGeometry(item).center();
    QHelpEvent help(QEvent::ToolTip, at, menu->mapToGlobal(at));
    QApplication::sendEvent(menu, &help);
    ASSERT_TRUE(QTest::qWaitFor([] { return QToolTip::isVisible(); }));
    shown << QToolTip::text();
    QToolTip::hideText();
  }
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (QStringList{QString::fromStdString(titles[0]), QString::fromStdString(titles[1])}));
  menu->hide();
}

}  // namespace
}  // namespace kelvara
