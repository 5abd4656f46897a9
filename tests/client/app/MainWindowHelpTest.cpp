// The help of the client's main window against a real server: F1 and an open help window follow
// the restore page's two sub-pages ("Your Backups", "Search for File") as they follow the pages,
// and the buttons, fields and menu entries that the pages of the backup section, the archive list
// and the search name are there in the window, in the states the pages speak of.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QMenu>
#include <QTest>

#include <filesystem>

#include "client/app/AppTestSupport.h"
#include "client/app/ClientMainWindowFixture.h"
#include "client/app/MainWindowSteps.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/GraphicButton.h"
#include "controls/KelvaraForm.h"
#include "controls/tabbedheader.h"
#include "support/qt/HelpPages.h"
#include "support/qt/WindowTexts.h"

namespace kelvara::test {
namespace {

namespace fs = std::filesystem;
using Fixture = TClientMainWindowFixture;

// A click on tab Index of Header, where the user sees it.
void ClickTab(TTabbedHeader* Header, int Index) {
  QTest::mouseClick(Header, Qt::LeftButton, {}, Header->Headers().Items(Index)->TabRect().center());
}

QString ShownHelpPage(TKvbClientMainForm& w) {
  return w.HelpWindow() && w.HelpWindow()->isVisible() ? w.HelpWindow()->Page() : QString();
}

QString Topic(const char* Name) { return ShippedHelpFolder("kvbclient") + "/" + QString::fromLatin1(Name); }

class MainWindowHelp : public ::testing::Test {
 protected:
  TKvbClientMainForm& LoginWindow() {
    f.StartServer();
    f.AddAccount("alice", "alice-pw");
    TKvbClientMainForm& w = f.OpenWindow();
    EXPECT_TRUE(f.Login("alice", "alice-pw"));
    EXPECT_TRUE(Fixture::WaitFor([&] { return !w.JobRefreshTimer->isActive(); }));
    QApplication::processEvents();
    return w;
  }
  Fixture f;
};

TEST_F(MainWindowHelp, F1AndAnOpenHelpWindowFollowTheRestoreSubPages) {
  TKvbClientMainForm& w = LoginWindow();
  ASSERT_NO_FATAL_FAILURE(steps::ShowRestoreSection(w));
  QTest::keyClick(&w, Qt::Key_F1);
  EXPECT_EQ(ShownHelpPage(w), Topic("restore.html"));

  // The open window follows the tabs.
  ClickTab(w.TabbedHeader1, 1);
  ASSERT_TRUE(w.SearchPageActive());
  EXPECT_EQ(ShownHelpPage(w), Topic("search.html"));
  ClickTab(w.TabbedHeader1, 0);
  ASSERT_FALSE(w.SearchPageActive());
  EXPECT_EQ(ShownHelpPage(w), Topic("restore.html"));

  // F1 on the search opens its page.
  ClickTab(w.TabbedHeader1, 1);
  w.HelpWindow()->close();
  QApplication::processEvents();
  EXPECT_EQ(ShownHelpPage(w), QString());
  QTest::keyClick(&w, Qt::Key_F1);
  EXPECT_EQ(ShownHelpPage(w), Topic("search.html"));
  // "Help" in the header as well.
  w.HelpWindow()->close();
  QApplication::processEvents();
  Click(w.HelpLabel);
  EXPECT_EQ(ShownHelpPage(w), Topic("search.html"));

  // To the job list and back: the window follows the page, then the sub-page in front.
  Click(w.HeaderbarBackupLabel);
  ASSERT_EQ(steps::Page(w), MainPageJobList);
  EXPECT_EQ(ShownHelpPage(w), Topic("backup.html"));
  Click(w.HeaderBarRestoreLabel);
  ASSERT_EQ(steps::Page(w), MainPageRestore);
  EXPECT_EQ(ShownHelpPage(w), Topic(w.SearchPageActive() ? "search.html" : "restore.html"));
  // F5 on the list loads it again and shows the list: the window goes with it.
  ClickTab(w.TabbedHeader1, 1);
  EXPECT_EQ(ShownHelpPage(w), Topic("search.html"));
  w.ReloadArchiveList();
  ASSERT_FALSE(w.SearchPageActive());
  EXPECT_EQ(ShownHelpPage(w), Topic("restore.html"));
  ASSERT_TRUE(steps::WaitForArchiveList(w));
  w.HelpWindow()->close();
}

TEST_F(MainWindowHelp, TheButtonsFieldsAndEntriesItsPagesNameAreInTheWindow) {
  TKvbClientMainForm& w = LoginWindow();
  const fs::path data = f.Home().Home() / "data";
  fs::create_directories(data);
  WriteFile(data / "a.txt", "a");
  {
    TKelvaraBackupJob job;
    job.Title = "Docs";
    job.Mode = bmIncremental;
    job.LogMode = lmAppend;
    job.LogFolder = (f.Home().Home() / "logs").string() + "/";
    auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
    item->SetPath(data.string() + "/");
    item->Filters.AddFilter(sfkFile, false, "*");
    job.IncludeItems.Add(std::move(item));
    job.SaveToFile(w.UserJobFolder + "Docs.kvbjob");
  }
  w.LastSelectedJob = "Docs";
  w.LoadJobList();
  ASSERT_EQ(w.SelectedJobTitle(), "Docs");

  // The backup section: the job list with its menus, then the run page while a run goes,
  // when it is done (both tabs), and when a second run has nothing to save; the job list again
  // once the job has a log.
  TWindowTexts backup = ShownTexts(&w);
  backup += MenuTexts(w.StartBackupPopupMenu);
  backup += MenuTexts(w.BackupJobPopupMenu);
  for (int run = 0; run < 2; ++run) {
    QTest::mouseClick(w.StartBackupGraphicButton1, Qt::LeftButton);
    ASSERT_EQ(steps::Page(w), MainPageRunBackup);
    backup += ShownTexts(&w);
    ASSERT_TRUE(Fixture::WaitFor([&] { return w.BackupStateButton->property("Tag").toInt() != 1; }, 120000));
    ASSERT_TRUE(Fixture::WaitFor([&] { return !w.KelvaraCSClient1().IsBusy(); }));
    backup += ShownTexts(&w);
    ClickTab(w.TabbedHeader2, 1);
    backup += ShownTexts(&w);
    ClickTab(w.TabbedHeader2, 0);
    Click(w.BackupStateButton);
    ASSERT_TRUE(f.WaitForPage(MainPageJobList));
    // Back on the list, the job's details link its log.
    ASSERT_TRUE(Fixture::WaitFor([&] { return !w.JobRefreshTimer->isActive(); }));
    QApplication::processEvents();
    backup += ShownTexts(&w);
  }
  EXPECT_EQ(HelpNamesNotShown(Topic("backup.html"), backup), std::vector<std::string>());

  // The archive list with its menu and the time frame's row.
  ASSERT_NO_FATAL_FAILURE(steps::ShowRestoreSection(w));
  TWindowTexts archives = ShownTexts(&w);
  archives += MenuTexts(w.ArchiveListPopupMenu);
  w.DateRangeComboBox->setCurrentIndex(1);
  emit w.DateRangeComboBox->activated(1);
  ASSERT_TRUE(steps::WaitForArchiveList(w));
  ASSERT_TRUE(w.ArcFilterPanel->isVisible());
  archives += ShownTexts(&w);
  EXPECT_EQ(HelpNamesNotShown(Topic("restore.html"), archives), std::vector<std::string>());

  // The search with its menu.
  ClickTab(w.TabbedHeader1, 1);
  TWindowTexts search = ShownTexts(&w);
  search += MenuTexts(w.ArchivePopupMenu);
  EXPECT_EQ(HelpNamesNotShown(Topic("search.html"), search), std::vector<std::string>());
}

}  // namespace
}  // namespace kelvara::test
