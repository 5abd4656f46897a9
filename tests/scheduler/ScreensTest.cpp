// The scheduler's windows on screens of 800 x 600 and 1,920 x 1,200, each in a child process on
// an X server of that size: the tray menu and its job list opened at the screen's corner where
// the notification area is, with jobs of the longest title; the shutdown question, the
// post-backup dialog, the About box, the three wizard pages and the server search. Each lies
// inside the screen with its buttons whole on it, and passes the gallery's layout check.
#include <gtest/gtest.h>

#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <thread>

#include "SchedulerTestSupport.h"
#include "controls/WizardPageControl.h"
#include "resources/ResourceLibrary.h"
#include "scheduler/u_cfgwizard.h"
#include "scheduler/u_rebootdlg.h"
#include "scheduler/u_serversearch.h"
#include "scheduler/u_shutdowndlg.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/GuiTestSupport.h"
#include "support/qt/MessageBoxHelper.h"
#include "support/qt/ScreenFit.h"
#include "support/ServerProcess.h"

namespace kelvara {
namespace {

test::TGalleryWriter ScreensGallery() {
  return test::TGalleryWriter::ForProgram("kvbschedule", "screens", "Small and large screens");
}

std::string LongTitle(const std::string& Last) {
  std::string title;
  while (title.size() < 236) title += "Quarterly reports of the accounting department ";
  title.resize(236 - Last.size());
  return title + Last;
}

// Runs in the children of the test below, on their screens; skipped elsewhere.
TEST(SchedulerScreens, WindowsOnThisScreenChild) {
  const QSize screen = test::ScreenOfSizedChild();
  if (screen.isEmpty()) GTEST_SKIP() << "runs in the children of the screen size tests";
  const std::string size = std::to_string(screen.width()) + "x" + std::to_string(screen.height());
  test::TSchedulerFixture f;
  f.SetNow(EncodeDateTime(2026, 12, 14, 18, 0));
  f.AddJob(LongTitle(" (mail)"), siDailyOnShutdown, 0, 0, EncodeDateTime(2026, 12, 14, 9, 5));
  f.AddJob(LongTitle(" (photos)"), siDailyOnShutdown);
  ASSERT_TRUE(f.Start());
  f.Tick();

  // The menus, opened where the notification area is: the screen's bottom right corner.
  const QRect area = f.Form->screen()->availableGeometry();
  f.Form->PopupMenuOpening();
  const std::pair<QMenu*, std::string> menus[] = {{f.Form->PopupMenu1, "tray-menu"},
                                                   {f.Form->ExecuteBackup1, "execute-backup"}};
  for (const auto& [menu, name] : menus) {
    menu->popup(area.bottomRight());
    QTest::qWait(50);
    test::ExpectUsableOnScreen(menu, name);
    ScreensGallery().Shoot("Tray menu", "screens-" + name + "-" + size + ".png",
                           "The " + name + " menu at the corner of " + size, menu);
    menu->hide();
  }

  // The shutdown question over the two long titles, and the dialog after the backups.
  int dialogs = 0;
  f.DialogShown = [&](QDialog* d) {
    QTimer::singleShot(0, d, [&, d] {
      QTest::qWait(20);
      ++dialogs;
      const std::string name = qobject_cast<TShutdownForm*>(d) ? "shutdown" : "post-backup";
      test::ExpectUsableOnScreen(d, name);
      ScreensGallery().Shoot("Dialogs", "screens-" + name + "-" + size + ".png", "The " + name + " dialog on " + size,
                             d);
      if (auto* s = qobject_cast<TShutdownForm*>(d)) s->NoButton->click();
      if (auto* p = qobject_cast<TPostBackupDialog*>(d)) p->CancelButton->click();
    });
  };
  f.TickToRescan();
  EXPECT_EQ(f.Form->WMQueryEndSession(0), 1);
  f.Form->RunPostBackupDialog();
  EXPECT_EQ(dialogs, 2);

  // The About box.
  bool about = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    QMessageBox* box = test::FindActiveMessageBox();
    if (box == nullptr || about || !box->isVisible()) return;
    about = true;
    test::ExpectUsableOnScreen(box, "the About box");
    ScreensGallery().Shoot("Boxes", "screens-about-" + size + ".png", "\"About...\" on " + size, box);
    EXPECT_TRUE(test::AnswerMessageBox(box, "OK", nullptr));
  });
  poll.start(20);
  f.Form->About();
  poll.stop();
  EXPECT_TRUE(about);

  // The wizard's three pages, as the scheduler opens it.
  ASSERT_TRUE(ResourceLibrary() || LoadResourceLibrary());
  auto* wizard = new TConfigWizardForm(TServerSearchSource{});
  wizard->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(wizard));
  for (int page = 0; page < 3; ++page) {
    wizard->PageControl1->SetTabIndex(page);
    QTest::qWait(20);
    test::ExpectUsableOnScreen(wizard, "wizard page " + std::to_string(page));
    ScreensGallery().Shoot("Wizard", "screens-wizard-" + std::to_string(page) + "-" + size + ".png",
                           "Wizard page " + std::to_string(page + 1) + " on " + size, wizard);
  }
  delete wizard;

  // The server search, held at its first step until it has been looked at.
  std::atomic<bool> release{false};
  TServerSearchSource source{[&release] {
                               while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                               return std::vector<TServerCandidate>();
                             },
                             test::FreeLoopbackPort()};
  {
    test::TMessageBoxAnswerer boxes({"OK"});
    TServerSearchForm search(source);
    search.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&search));
    test::ExpectUsableOnScreen(&search, "the server search");
    ScreensGallery().Shoot("Wizard", "screens-search-" + size + ".png", "The server search on " + size, &search);
    release = true;
    EXPECT_TRUE(QTest::qWaitFor([&] { return !search.isVisible(); }, 10000));
  }
}

TEST(SchedulerScreens, the_windows_fit_screens_of_800_by_600_and_1920_by_1200) {
  for (const QSize screen : {QSize(800, 600), QSize(1920, 1200)})
    test::RunOnScreenOfSize(screen, "SchedulerScreens.WindowsOnThisScreenChild");
}

}  // namespace
}  // namespace kelvara
