// The scheduler's windows on screens of 800 x 600 and 1,920 x 1,200, each in a child process on
// an X server of that size: the tray menu and its job list opened at the screen's corner where
// the notification area is, with jobs of the longest title, the About box, and every window
// class of the scheduler's source from one table (the shutdown question, the post-backup dialog,
// the three wizard pages and the server search). Each lies inside the screen with its buttons
// whole on it, and passes the gallery's layout check; a class added to the source without an
// opener (or a reason why it cannot be opened) fails the list test.
#include <gtest/gtest.h>

#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "SchedulerTestSupport.h"
#include "controls/WizardPageControl.h"
#include "resources/ResourceLibrary.h"
#include "scheduler/u_cfgwizard.h"
#include "scheduler/u_rebootdlg.h"
#include "scheduler/u_serversearch.h"
#include "scheduler/u_shutdowndlg.h"
#include "support/qt/FormList.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/GuiTestSupport.h"
#include "support/qt/LongNames.h"
#include "support/qt/MessageBoxHelper.h"
#include "support/qt/ScreenFit.h"
#include "support/ServerProcess.h"

namespace kelvara {
namespace {

test::TGalleryWriter ScreensGallery() {
  return test::TGalleryWriter::ForProgram("kvbschedule", "screens", "Small and large screens");
}

// Every window class of the scheduler and how the screen test opens it, over the fixture's two
// jobs of the longest title (one run today, one due at shutdown); F is only read by the openers.
std::vector<test::TFormOpener> SchedulerForms(test::TSchedulerFixture* F) {
  // Runs Show, which opens a dialog of the scheduler's, and hands the dialog to Look once it is up;
  // Close then closes it.
  auto dialog = [F](const test::TFormLook& Look, const std::function<void()>& Show,
                    const std::function<void(QDialog*)>& Close) {
    int shown = 0;
    F->DialogShown = [&](QDialog* d) {
      QTimer::singleShot(0, d, [&, d] {
        QTest::qWait(20);
        ++shown;
        Look(d, "");
        Close(d);
      });
    };
    Show();
    F->DialogShown = nullptr;
    EXPECT_EQ(shown, 1);
  };
  return {
      {"TShutdownForm",
       [=](const test::TFormLook& Look) {
         dialog(
             Look,
             [F] {
               F->TickToRescan();
               EXPECT_EQ(F->Form->WMQueryEndSession(0), 1);
             },
             [](QDialog* d) { qobject_cast<TShutdownForm*>(d)->NoButton->click(); });
       }},
      {"TPostBackupDialog",
       [=](const test::TFormLook& Look) {
         dialog(
             Look, [F] { F->Form->RunPostBackupDialog(); },
             [](QDialog* d) { qobject_cast<TPostBackupDialog*>(d)->CancelButton->click(); });
       }},
      {"TConfigWizardForm",
       [](const test::TFormLook& Look) {
         ASSERT_TRUE(ResourceLibrary() || LoadResourceLibrary());
         TConfigWizardForm wizard{TServerSearchSource{}};
         wizard.show();
         ASSERT_TRUE(QTest::qWaitForWindowExposed(&wizard));
         for (int page = 0; page < 3; ++page) {
           wizard.PageControl1->SetTabIndex(page);
           QTest::qWait(20);
           Look(&wizard, "page " + std::to_string(page + 1));
         }
       }},
      // Held at its first step until it has been looked at.
      {"TServerSearchForm",
       [](const test::TFormLook& Look) {
         std::atomic<bool> release{false};
         TServerSearchSource source{[&release] {
                                      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                      return std::vector<TServerCandidate>();
                                    },
                                    test::FreeLoopbackPort()};
         test::TMessageBoxAnswerer boxes({"OK"});
         TServerSearchForm search(source);
         search.show();
         ASSERT_TRUE(QTest::qWaitForWindowExposed(&search));
         Look(&search, "");
         release = true;
         EXPECT_TRUE(QTest::qWaitFor([&] { return !search.isVisible(); }, 10000));
       }},
  };
}

TEST(FormList, every_window_of_kvbschedule_is_opened_on_800x600_and_1920x1200) {
  test::ExpectEveryFormOpened(
      test::FormClassesInSource({"scheduler"}), test::FormClassesOf(SchedulerForms(nullptr)),
      {{"TKvbScheduleForm",
        "the scheduler's main form is never shown: it is the hidden owner of the tray icon, whose menus the "
        "screen test opens at the screen's corner instead"}});
}

// Runs in the children of the test below, on their screens; skipped elsewhere.
TEST(SchedulerScreens, WindowsOnThisScreenChild) {
  const QSize screen = test::ScreenOfSizedChild();
  if (screen.isEmpty()) GTEST_SKIP() << "runs in the children of the screen size tests";
  const std::string size = std::to_string(screen.width()) + "x" + std::to_string(screen.height());
  test::TSchedulerFixture f;
  f.SetNow(EncodeDateTime(2026, 12, 14, 18, 0));
  f.AddJob(test::LongTitle(236, " (mail)"), siDailyOnShutdown, 0, 0, EncodeDateTime(2026, 12, 14, 9, 5));
  f.AddJob(test::LongTitle(236, " (photos)"), siDailyOnShutdown);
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

  // Every window class of the scheduler.
  test::OpenEveryForm(SchedulerForms(&f), "kvbschedule");
}

TEST(SchedulerScreens, the_windows_fit_screens_of_800_by_600_and_1920_by_1200) {
  for (const QSize screen : {QSize(800, 600), QSize(1920, 1200)})
    test::RunOnScreenOfSize(screen, "SchedulerScreens.WindowsOnThisScreenChild");
}

}  // namespace
}  // namespace kelvara
