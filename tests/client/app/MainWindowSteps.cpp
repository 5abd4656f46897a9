/*
 * Helpers that drive the client's main window through simulated clicks and then poll widget and
 * session state with Fixture::WaitFor until the window settles. They are meant to be called in
 * order. ShowRestoreSection loads the archive list that GroupNode, ArchiveNode, ClickNode and
 * ChooseFromArchiveMenu search and click. OpenArchive reaches the contents page that RestoreTo
 * starts from. ASSERTs inside the void helpers only return from the helper, so a caller goes on
 * unless it checks for fatal failures. RunOnAFillingDisk sets environment variables for a child
 * run and restores them afterwards.
 */
#include "client/app/MainWindowSteps.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <cstdlib>
#include <optional>

#include "client/app/AppTestSupport.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/GraphicButton.h"
#include "controls/ListViewEx.h"
#include "controls/WizardPageControl.h"

namespace kelvara::test::steps {

using Fixture = TClientMainWindowFixture;

// The index of WizardPageControl1's current page, compared with the MainPage* constants.
int Page(TKvbClientMainForm& w) { return w.WizardPageControl1->currentIndex(); }

void RunSelectedJob(Fixture& f, TKvbClientMainForm& w, const std::function<void()>& BeforeFinish) {
  // The page switch happens inside the click, so the page is asserted at once without waiting.
  QTest::mouseClick(w.StartBackupGraphicButton1, Qt::LeftButton);
  ASSERT_EQ(Page(w), MainPageRunBackup);
  // The button's "Tag" stays 1 while the run lasts, and any other value ends the wait; the run
  // gets a longer limit than the default.
  ASSERT_TRUE(Fixture::WaitFor([&] { return w.BackupStateButton->property("Tag").toInt() != 1; }, 180000));
  // The run page can show its end before the session has finished, so the session is waited for
  // separately.
  ASSERT_TRUE(Fixture::WaitFor([&] { return !w.KelvaraCSClient1().IsBusy(); }));
  EXPECT_EQ(w.BackupStatusLabel->text(), "Backup has been completed successfully!");
  ASSERT_EQ(w.BackupStateButton->text(), "&Finish");
  // BeforeFinish still sees the run page with its final status and log.
  if (BeforeFinish) BeforeFinish();
  QTest::mouseClick(w.BackupStateButton, Qt::LeftButton);
  ASSERT_TRUE(f.WaitForPage(MainPageJobList));
  // Returns only once the job list's refresh timer has stopped, so the next step starts from a
  // settled list.
  ASSERT_TRUE(Fixture::WaitFor([&] { return !w.JobRefreshTimer->isActive(); }));
}

bool CarryOut(TKvbClientMainForm& w, const std::function<void()>& Action) {
  TKelvaraCSClient& client = w.KelvaraCSClient1();
  const TKelvaraCSClientEvent idle = client.OnThreadIdle;
  bool ended = false;
  // The previous handler runs before ended is set, so by the time the wait sees ended the window
  // has already handled the idle event.
  client.OnThreadIdle = [&](TKelvaraCSClient& Sender) {
    if (idle) idle(Sender);
    ended = true;
  };
  Action();
  const bool done = Fixture::WaitFor([&] { return ended; });
  // Put back whether or not the wait succeeded, because the installed lambda refers to the local
  // ended.
  client.OnThreadIdle = idle;
  return done;
}

bool Search(TKvbClientMainForm& w, const QString& Text) {
  w.SearchExprComboBox->lineEdit()->setText(Text);
  // Checked after the text is set, so it reflects the button's state for this text; nothing is
  // clicked when it is disabled.
  if (!w.AlphaGfxButton3->isEnabled()) return false;
  Click(w.AlphaGfxButton3);
  // All three must hold together; the session going idle alone can precede the wait panel hiding.
  return Fixture::WaitFor([&] {
    return !w.SearchWaitPanel->isVisible() && !w.KelvaraCSClient1().IsBusy() && w.AlphaGfxButton3->isEnabled();
  });
}

bool WaitForArchiveList(TKvbClientMainForm& w) {
  return Fixture::WaitFor([&] {
    // A hidden wait panel with a visible date filter means the list is on screen; the enabled tree
    // and combo box show that it accepts input.
    return !w.ArchiveWaitPanel->isVisible() && w.DateFilterPanel->isVisible() && !w.KelvaraCSClient1().IsBusy() &&
           w.StoredArchivesTreeview->isEnabled() && w.DateRangeComboBox->isEnabled();
  });
}

void ShowRestoreSection(TKvbClientMainForm& w) {
  Click(w.HeaderBarRestoreLabel);
  ASSERT_EQ(Page(w), MainPageRestore);
  ASSERT_TRUE(WaitForArchiveList(w));
}

QTreeWidgetItem* GroupNode(TKvbClientMainForm& w, const QString& Name) {
  // Linear search on column 0; with duplicate names the first top-level match is returned.
  for (int i = 0; i < w.StoredArchivesTreeview->topLevelItemCount(); ++i)
    if (w.StoredArchivesTreeview->topLevelItem(i)->text(0) == Name) return w.StoredArchivesTreeview->topLevelItem(i);
  return nullptr;
}

QTreeWidgetItem* ArchiveNode(TKvbClientMainForm& w, const QString& Name, int32_t Sequence) {
  QTreeWidgetItem* group = GroupNode(w, Name);
  // The group && in the condition makes a missing group yield null without touching children.
  for (int i = 0; group && i < group->childCount(); ++i) {
    // Children without an archive descriptor are skipped.
    const TKelvaraArchiveDescriptor* a = TKvbClientMainForm::ArchiveOfNode(group->child(i));
    if (a && a->ArchiveID.Sequence == Sequence) return group->child(i);
  }
  return nullptr;
}

void ChooseFromArchiveMenu(TKvbClientMainForm& w, QTreeWidgetItem* Node, QAction* Item) {
  const QRect r = w.StoredArchivesTreeview->visualItemRect(Node);
  // A right-button release at x 120 on the row's vertical centre opens the menu; there is no
  // scrollToItem here, so Node must already be on screen.
  QTest::mouseRelease(w.StoredArchivesTreeview->viewport(), Qt::RightButton, {}, QPoint(120, r.center().y()));
  ASSERT_TRUE(Fixture::WaitFor([&] { return w.ArchiveListPopupMenu->isVisible(); }));
  // The action's text is printed when it is disabled, to name which menu item failed.
  ASSERT_TRUE(Item->isEnabled()) << Item->text().toStdString();
  QTest::mouseClick(w.ArchiveListPopupMenu, Qt::LeftButton, {}, w.ArchiveListPopupMenu->actionGeometry(Item).center());
}

void ClickNode(TKvbClientMainForm& w, QTreeWidgetItem* Node, Qt::KeyboardModifiers Mods) {
  // Scrolled first: the rect of an off-screen row lies outside the viewport, and the click would
  // miss.
  w.StoredArchivesTreeview->scrollToItem(Node);
  const QRect r = w.StoredArchivesTreeview->visualItemRect(Node);
  QTest::mouseClick(w.StoredArchivesTreeview->viewport(), Qt::LeftButton, Mods, QPoint(120, r.center().y()));
}

void OpenArchive(TKvbClientMainForm& w, QTreeWidgetItem* Node) {
  ClickNode(w, Node);
  ASSERT_TRUE(Fixture::WaitFor([&] { return w.OpenArchiveButton->isEnabled(); }));
  Click(w.OpenArchiveButton);
  // The contents page counts as ready only when it shows, the session is idle, the tree has rows
  // and both the list and "Restore >" are enabled.
  ASSERT_TRUE(Fixture::WaitFor([&] {
    return Page(w) == MainPageArcContent && w.ContentsTitleLabel->isVisible() && !w.KelvaraCSClient1().IsBusy() &&
           w.ArchiveContentTreeview->topLevelItemCount() > 0 && w.ArchiveContentListview->isEnabled() &&
           w.AlphaGfxButton6->isEnabled();
  }));
}

void RestoreTo(TKvbClientMainForm& w, TTestPicker& Picker, const std::filesystem::path& Target,
               const std::function<void()>& BeforeStart) {
  Click(w.AlphaGfxButton6);
  ASSERT_EQ(Page(w), MainPageRestoreFolders);
  for (int i = 0; i < w.FolderListview->topLevelItemCount(); ++i) {
    w.FolderListview->setCurrentItem(w.FolderListview->topLevelItem(i));
    // The answer is queued before the click because the picker opens modally inside Click.
    Picker.Answer(Target.string());
    Click(w.AlphaGfxButton10);
    // Each row takes the target with a trailing slash, for example "/tmp/r" becomes "/tmp/r/".
    EXPECT_EQ(w.FolderListview->topLevelItem(i)->text(1).toStdString(), Target.string() + "/");
  }
  if (BeforeStart) BeforeStart();
  Click(w.AlphaGfxButton12);
  ASSERT_EQ(Page(w), MainPageRunRestore);
  // AlphaGfxButton5 becoming visible marks the end of the restore run.
  ASSERT_TRUE(Fixture::WaitFor([&] { return w.AlphaGfxButton5->isVisible(); }, 180000));
}

void RunOnAFillingDisk(const std::filesystem::path& Folder, int64_t Bytes, const std::string& Name,
                       const std::vector<std::pair<std::string, std::string>>& More) {
  // Existing ASAN_OPTIONS are kept and the flag is appended with ":", for example "detect_leaks=0"
  // becomes "detect_leaks=0:verify_asan_link_order=0". This matters because ASan's link-order
  // check would abort a process that preloads another library ahead of its runtime.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::vector<std::pair<std::string, std::string>> vars = {
      {"LD_PRELOAD", KVB_FULL_DISK_SHIM},
      {"KELVARA_TEST_FULL_DISK_FOLDER", std::filesystem::canonical(Folder).string()},
      {"KELVARA_TEST_FULL_DISK_BYTES", std::to_string(Bytes)},
      {"ASAN_OPTIONS", (asan ? asan + std::string(":") : std::string()) + "verify_asan_link_order=0"}};
  // More comes last, so an entry whose name is already listed is set after it and is the value the
  // child sees.
  vars.insert(vars.end(), More.begin(), More.end());
  // The child takes this process's environment: set for it, then put back.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    // Absent variables are saved as nullopt so they are unset afterwards rather than set to an
    // empty string.
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // The child inherits the environment as set at this point.
  RunOnScreenOfSize(QSize(1920, 1200), Name);
  for (const auto& [name, value] : saved) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

}  // namespace kelvara::test::steps
