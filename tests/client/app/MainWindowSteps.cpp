#include "client/app/MainWindowSteps.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "client/app/AppTestSupport.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/GraphicButton.h"
#include "controls/ListViewEx.h"
#include "controls/WizardPageControl.h"

namespace kelvara::test::steps {

using Fixture = TClientMainWindowFixture;

int Page(TKvbClientMainForm& w) { return w.WizardPageControl1->currentIndex(); }

void RunSelectedJob(Fixture& f, TKvbClientMainForm& w, const std::function<void()>& BeforeFinish) {
  QTest::mouseClick(w.StartBackupGraphicButton1, Qt::LeftButton);
  ASSERT_EQ(Page(w), MainPageRunBackup);
  ASSERT_TRUE(Fixture::WaitFor([&] { return w.BackupStateButton->property("Tag").toInt() != 1; }, 180000));
  ASSERT_TRUE(Fixture::WaitFor([&] { return !w.KelvaraCSClient1().IsBusy(); }));
  EXPECT_EQ(w.BackupStatusLabel->text(), "Backup has been completed successfully!");
  ASSERT_EQ(w.BackupStateButton->text(), "&Finish");
  if (BeforeFinish) BeforeFinish();
  QTest::mouseClick(w.BackupStateButton, Qt::LeftButton);
  ASSERT_TRUE(f.WaitForPage(MainPageJobList));
  ASSERT_TRUE(Fixture::WaitFor([&] { return !w.JobRefreshTimer->isActive(); }));
}

bool CarryOut(TKvbClientMainForm& w, const std::function<void()>& Action) {
  TKelvaraCSClient& client = w.KelvaraCSClient1();
  const TKelvaraCSClientEvent idle = client.OnThreadIdle;
  bool ended = false;
  client.OnThreadIdle = [&](TKelvaraCSClient& Sender) {
    if (idle) idle(Sender);
    ended = true;
  };
  Action();
  const bool done = Fixture::WaitFor([&] { return ended; });
  client.OnThreadIdle = idle;
  return done;
}

bool Search(TKvbClientMainForm& w, const QString& Text) {
  w.SearchExprComboBox->lineEdit()->setText(Text);
  if (!w.AlphaGfxButton3->isEnabled()) return false;
  Click(w.AlphaGfxButton3);
  return Fixture::WaitFor([&] {
    return !w.SearchWaitPanel->isVisible() && !w.KelvaraCSClient1().IsBusy() && w.AlphaGfxButton3->isEnabled();
  });
}

bool WaitForArchiveList(TKvbClientMainForm& w) {
  return Fixture::WaitFor([&] {
    return !w.ArchiveWaitPanel->isVisible() && w.DateFilterPanel->isVisible() && !w.KelvaraCSClient1().IsBusy() &&
           w.StoredArchivesTreeview->isEnabled() && w.DateRangeComboBox->isEnabled();
  });
}

void ShowRestoreSection(TKvbClientMainForm& w) {
  Click(w.HeaderBarRestoreLabel);
  ASSERT_EQ(Page(w), MainPageRestore);
  ASSERT_TRUE(WaitForArchiveList(w));
}

void ClickNode(TKvbClientMainForm& w, QTreeWidgetItem* Node, Qt::KeyboardModifiers Mods) {
  w.StoredArchivesTreeview->scrollToItem(Node);
  const QRect r = w.StoredArchivesTreeview->visualItemRect(Node);
  QTest::mouseClick(w.StoredArchivesTreeview->viewport(), Qt::LeftButton, Mods, QPoint(120, r.center().y()));
}

void OpenArchive(TKvbClientMainForm& w, QTreeWidgetItem* Node) {
  ClickNode(w, Node);
  ASSERT_TRUE(Fixture::WaitFor([&] { return w.OpenArchiveButton->isEnabled(); }));
  Click(w.OpenArchiveButton);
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
    Picker.Answer(Target.string());
    Click(w.AlphaGfxButton10);
    EXPECT_EQ(w.FolderListview->topLevelItem(i)->text(1).toStdString(), Target.string() + "/");
  }
  if (BeforeStart) BeforeStart();
  Click(w.AlphaGfxButton12);
  ASSERT_EQ(Page(w), MainPageRunRestore);
  ASSERT_TRUE(Fixture::WaitFor([&] { return w.AlphaGfxButton5->isVisible(); }, 180000));
}

}  // namespace kelvara::test::steps
