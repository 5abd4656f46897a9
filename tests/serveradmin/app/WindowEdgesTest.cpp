// The administration tool's windows at their edges, each on a screen of its own size (800 x 600,
// a screen 1,280 pixels wide and one of 1,920 x 1,200): the start-up form, every page of the
// local and the remote window, and their History lists normal and maximised, with events of real
// uploads under the longest job title, one with a skipped file of a long path, one broken off.
// Every window and page fits the screen with its buttons whole on it; the time, the names and the
// status are shown whole; every cut text is elided with its whole text in a tooltip (the
// gallery's layout check); maximised, the History list takes the height its details leave and
// "Backup Job" the free width.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLocale>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTreeWidget>

#include <memory>
#include <string>

#include "client/app/DialogTestSupport.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/ElidedLabel.h"
#include "controls/EnhControls.h"
#include "controls/ListViewEx.h"
#include "controls/WizardPageControl.h"
#include "controls/tabbedheader.h"
#include "server/KelvaraDatabase.h"
#include "server/UploadClient.h"
#include "serveradmin/app/AdminProgram.h"
#include "serveradmin/app/AdminWindowTestSupport.h"
#include "serveradmin/app/HistoryPages.h"
#include "serveradmin/app/HistoryView.h"
#include "serveradmin/app/u_remote.h"
#include "serveradmin/app/u_startup.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/GuiTestSupport.h"
#include "support/qt/ScreenFit.h"

namespace kelvara::test {
namespace {

TGalleryWriter AdminEdgesGallery() {
  return TGalleryWriter::ForProgram("kvbadmin", "edges", "Long names, small and large screens");
}

// The time, the user, the machine and the status take the room their texts need.
void ExpectShortColumnsWhole(QTreeWidget* List, const std::string& Where) {
  for (int column : {hcTimestamp, hcUser, hcMachine, hcStatus}) {
    const int has = List->columnWidth(column);
    List->resizeColumnToContents(column);
    EXPECT_GE(has, List->columnWidth(column)) << Where << ", column " << column;
    List->setColumnWidth(column, has);
  }
}

QTreeWidgetItem* EventRow(QTreeWidget* List, int EventType) {
  for (int i = 0; i < List->topLevelItemCount(); ++i)
    if (EventOfItem(List->topLevelItem(i))->EventType == EventType) return List->topLevelItem(i);
  return nullptr;
}

// Maximised: the list reaches the window's edge and its details below it, which keep their own
// height; on a screen with room for it, "Backup Job" is the widest column.
void ExpectHistoryFills(QTreeWidget* List, THistoryDetailsPanel* Details, const std::string& What) {
  const TBandsAround bands = BandsAround(List);
  EXPECT_LE(bands.Right, 16) << What;
  EXPECT_LE(bands.Below, 16) << What;
  EXPECT_LE(Details->height(), Details->minimumHeight() + 16) << What;
  std::string widths;
  for (int c = 0; c < List->columnCount(); ++c) widths += " " + std::to_string(List->columnWidth(c));
  EXPECT_FALSE(List->horizontalScrollBar()->isVisible())
      << What << ": columns" << widths << " in " << List->viewport()->width();
  if (List->window()->width() < 1280) return;
  for (int c = 0; c < List->columnCount(); ++c) {
    if (c == hcJob) continue;
    EXPECT_GT(List->columnWidth(hcJob), List->columnWidth(c)) << What << ", column " << c;
  }
}

// Selects the failed run and shoots, the run with a skipped file and shoots, opens its skipped
// files and shoots; then closes them again.
void ShootHistory(QWidget* Window, QTreeWidget* List, THistoryDetailsPanel* Details, const std::string& Name,
                  const std::string& Caption, const std::function<void()>& OpenSkipped) {
  ExpectShortColumnsWhole(List, Name);
  QTreeWidgetItem* failed = EventRow(List, 3);
  QTreeWidgetItem* skipped = EventRow(List, 2);
  ASSERT_TRUE(failed && skipped);
  // The whole name: shown whole where there is room, else in the tooltip of the elided label.
  const auto wholeName = [](TElidedLabel* Label) {
    return (Label->ShownText() == Label->text() ? Label->text() : Label->toolTip()).toStdString();
  };
  List->setCurrentItem(failed);
  EXPECT_EQ(wholeName(Details->FailedNameLabel), LongestJobTitle());
  AdminEdgesGallery().Shoot("History", Name + "_failed.png", Caption + ": a broken-off run", Window);
  List->setCurrentItem(skipped);
  EXPECT_EQ(wholeName(Details->NameLabel), LongestJobTitle());
  AdminEdgesGallery().Shoot("History", Name + "_success.png", Caption + ": a run with a skipped file", Window);
  OpenSkipped();
  ASSERT_TRUE(Details->SkippedFilesOpen());
  AdminEdgesGallery().Shoot("History", Name + "_skipped.png", Caption + ": the skipped file", Window);
  Details->CloseSkippedFiles();
}

// Runs in the children of the tests below, on their screens; skipped elsewhere.
TEST(AdminWindowEdges, HistoryOnThisScreenChild) {
  const QSize screen = ScreenOfSizedChild();
  if (screen.isEmpty()) GTEST_SKIP() << "runs in the children of the screen size tests";
  const std::string size = std::to_string(screen.width()) + "x" + std::to_string(screen.height());
  const std::string title = LongestJobTitle();
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
  PrepareDialogTest();
  ResetAdminProgramTerminating();
  SetAdminTerminateHandler([] {});

  TAdminWindowFixture f;
  f.AddAccount("alice", "alice-pw");
  f.StartServer();
  {
    TScriptedClient c(f.Server().Port(), "alice", "alice-pw");
    c.FolderPath = "/home/alice/Documents of the accounting department/Quarterly reports/2026/";
    const std::vector<TUploadFile> files = {{"Figures of the first quarter, checked by the auditors.ods", {}, false, true},
                                            {"summary.txt", std::vector<uint8_t>(7000, 's')}};
    ASSERT_TRUE(c.Run([&](TScriptedClient& s) { EXPECT_EQ(s.Backup(title, false, files), 1); }).done);
  }
  UploadBrokenOffRun(f.Server().Port(), "alice", "alice-pw", title);
  ASSERT_TRUE(WaitForBackupEvents(f.Server().Home(), 2));

  // The local window.
  {
    TKvbAdminForm& w = f.OpenWindow();
    ASSERT_TRUE(f.WaitFor([&] { return w.isVisible(); }));
    w.TabbedHeader1()->SetActivePage(pgHistory);
    TAdminHistoryPages& h = *w.HistoryPages();
    ASSERT_EQ(h.BackupEventListview->topLevelItemCount(), 2);
    THistoryDetailsPanel* details = h.DetailsPanel;
    auto openSkipped = [&] { details->ClickHereClick(); };
    ShootHistory(&w, h.BackupEventListview, details, "edges_history_" + size, "The local History on " + size,
                 openSkipped);
    MaximiseAsAWindowManagerWould(&w);
    ExpectHistoryFills(h.BackupEventListview, details, "the local History, maximised");
    ShootHistory(&w, h.BackupEventListview, details, "edges_history_" + size + "_maximised",
                 "The local History maximised on " + size, openSkipped);
    // Every page, as the window opened on this screen.
    w.setWindowState(Qt::WindowNoState);
    const TAdminPlacement placement = AdminWindowPlacement(w.screen()->availableGeometry());
    if (placement.Maximize) MaximiseAsAWindowManagerWould(&w);
    if (placement.Resize) w.setGeometry(placement.Geometry);
    for (int page = pgAccounts; page <= pgArchives; ++page) {
      if (page == pgArchives) {
        w.PageControl()->SetTabIndex(page);
      } else {
        w.TabbedHeader1()->SetActivePage(page);
      }
      QTest::qWait(20);
      ExpectUsableOnScreen(&w, "local page " + std::to_string(page));
      AdminEdgesGallery().Shoot("Local window", "edges_local_" + std::to_string(page) + "_" + size + ".png",
                                "Page " + std::to_string(page) + " of the local window on " + size, &w);
    }
    w.hide();
  }

  // The remote window of the same server.
  auto startup = std::make_unique<TKvbAdmStartupForm>();
  startup->show();
  QTest::mouseClick(startup->RadioButton2(), Qt::LeftButton);
  QTest::qWait(20);
  ExpectUsableOnScreen(startup.get(), "the start-up form");
  AdminEdgesGallery().Shoot("Start-up", "edges_startup_" + size + ".png", "The start-up form on " + size,
                            startup.get());
  startup->HostEdit()->setText(QStringLiteral("127.0.0.1:%1").arg(f.Server().Port()));
  startup->PWEdit()->setText(QStringLiteral("plumtreevexon"));
  QTest::mouseClick(startup->OKButton(), Qt::LeftButton);
  ASSERT_TRUE(f.WaitFor([&] { return startup->RemoteWindow() && startup->RemoteWindow()->isVisible(); }));
  TKvbRemoteAdminForm& r = *startup->RemoteWindow();
  // Its start-up timer places it.
  QTest::qWait(300);
  r.TabbedHeader1()->SetActivePage(TKvbRemoteAdminForm::pgHistory);
  ASSERT_TRUE(f.WaitFor([&] { return r.HistoryListView()->topLevelItemCount() == 2 && r.RefreshButton()->isEnabled(); }));
  THistoryDetailsPanel* details = r.HistoryDetails();
  auto openSkipped = [&] {
    emit details->ClickHereLabel->linkActivated(QStringLiteral("#"));
    ASSERT_TRUE(f.WaitFor([&] {
      return details->SkippedFilesListview->topLevelItemCount() == 1 && r.RefreshButton()->isVisible();
    }));
  };
  const QRect area = r.screen()->availableGeometry();
  if (r.geometry() != area) {
    r.setGeometry(QRect(area.topLeft(), QSize(std::min(800, area.width()), std::min(600, area.height()))));
    QTest::qWait(50);
    ShootHistory(&r, r.HistoryListView(), details, "edges_remote_history_" + size,
                 "The remote History on " + size, openSkipped);
  }
  MaximiseAsAWindowManagerWould(&r);
  ExpectHistoryFills(r.HistoryListView(), details, "the remote History, maximised");
  ShootHistory(&r, r.HistoryListView(), details, "edges_remote_history_" + size + "_maximised",
               "The remote History maximised on " + size, openSkipped);
  // Every page, as the window placed itself on this screen.
  r.setGeometry(QRect(area.topLeft(), QSize(std::min(800, area.width()), std::min(600, area.height()))));
  if (area.width() > 800) MaximiseAsAWindowManagerWould(&r);
  for (int page = TKvbRemoteAdminForm::pgAccounts; page < TKvbRemoteAdminForm::kPageCount; ++page) {
    r.TabbedHeader1()->SetActivePage(page);
    ASSERT_TRUE(f.WaitFor([&] { return r.isEnabled(); }));
    QTest::qWait(20);
    ExpectUsableOnScreen(&r, "remote page " + std::to_string(page));
    AdminEdgesGallery().Shoot("Remote window", "edges_remote_" + std::to_string(page) + "_" + size + ".png",
                              "Page " + std::to_string(page) + " of the remote window on " + size, &r);
  }
  startup.reset();
  SetAdminTerminateHandler({});
  ResetAdminProgramTerminating();
  QLocale::setDefault(QLocale::system());
}

TEST(AdminWindowEdges, the_windows_fit_screens_of_800_by_600_1280_and_1920_pixels_wide) {
  for (const QSize screen : {QSize(800, 600), QSize(1280, 1024), QSize(1920, 1200)})
    RunOnScreenOfSize(screen, "AdminWindowEdges.HistoryOnThisScreenChild");
}

}  // namespace
}  // namespace kelvara::test
