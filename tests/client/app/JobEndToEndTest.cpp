// A job built only through the editor's controls (title typed, a folder added in the folder
// dialog with include "*.txt" and exclude folder "tmp", daily at 08:30 on weekdays) is saved and
// loads back with every field as set; the preview of that folder lists exactly the files that a
// backup of the job through the engine to the real server stores.
#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "client/app/BackupThroughServer.h"
#include "client/app/DialogTestSupport.h"
#include "client/app/u_addfolder2.h"
#include "client/app/u_filterpreview.h"
#include "client/app/u_jobdetails.h"
#include "client/app/common/ModalResult.h"
#include "controls/ToggleButton.h"
#include "controls/WizardPageControl.h"
#include "controls/tabbedheader.h"
#include "resources/ResourceLibrary.h"
#include "support/qt/GuiTestSupport.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;

// A click on the box or circle of a check box or radio button, as a user aims.
void ClickBox(QAbstractButton* button) {
  // The point sits 8 pixels in from the left edge at half the height, where the indicator is drawn
  // rather than the label; on a 20-pixel-high button that is (8, 10).
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
}

TEST(JobEndToEnd, AnEditorBuiltJobLoadsBackAndItsPreviewMatchesTheArchive) {
  test::PrepareDialogTest();
  test::TPrivateHome home;
  const fs::path jobs = home.Home() / "jobs", data = home.Home() / "Projects";
  fs::create_directories(jobs);
  fs::create_directories(data / "src" / "tmp");
  fs::create_directories(data / "tmp");
  test::WriteFile(data / "notes.txt", "notes");
  test::WriteFile(data / "image.png", "png");
  test::WriteFile(data / "src" / "main.txt", "main");
  test::WriteFile(data / "src" / "tmp" / "scratch.txt", "scratch");
  test::WriteFile(data / "tmp" / "old.txt", "old");
  test::WriteFile(data / ".hidden.txt", "hidden");
  // Of these files, the job should keep only notes.txt, src/main.txt and .hidden.txt: image.png
  // fails "*.txt", both tmp folders are excluded at any depth, and the link.txt symlink is
  // expected in neither the preview nor the archive.
  fs::create_symlink(data / "notes.txt", data / "link.txt");

  TKelvaraBackupJob job;
  job.Title = "New Backup Job";
  TJobDetailForm editor;
  editor.SetDefaultLogFolder((home.Home() / "logs").string());
  editor.SetJobFolder(jobs.string());
  editor.SetJob(&job);
  // No control in this test sets the mode, type, compression, age or log values checked after
  // reloading, so they come from this call or from the job's own initial state.
  editor.SetDefaults();
  editor.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&editor));

  // Selecting first makes the typed text replace "New Backup Job" instead of being appended to it.
  editor.JobTitleEdit()->selectAll();
  QTest::keyClicks(editor.JobTitleEdit(), "Projects");
  editor.Header()->SetActivePage(TJobDetailForm::pgFolders);

  test::TTestPicker picker;
  picker.Answer(data.string());
  std::set<std::string> previewed;
  // The handler is registered before the click that opens the modal folder dialog, because that
  // click blocks until the dialog closes; the preview handler inside follows the same order.
  test::WhenModal<TAddFolderFormv2>([&](TAddFolderFormv2* folder) {
    QTest::mouseClick(folder->FolderDropButton(), Qt::LeftButton);
    QTest::mouseClick(folder->FolderPopupMenu()->findChild<QWidget*>("Select Folder..."),
                      Qt::LeftButton, {}, QPoint(20, 10));
    QTest::keyClicks(folder->IncludeEdit(), "*.txt");
    QTest::mouseClick(folder->IncludeAddButton(), Qt::LeftButton);
    QTest::mouseClick(folder->ExcludeToggle(), Qt::LeftButton, {},
                      folder->ExcludeToggle()->RightRect().center());
    QTest::keyClicks(folder->ExcludeEdit(), "tmp");
    QTest::mouseClick(folder->ExcludeAddButton(), Qt::LeftButton);
    test::WhenModal<TFilterPreviewForm>([&](TFilterPreviewForm* preview) {
      // EXPECT rather than ASSERT, so that the lambda goes on to read the list and close the
      // preview even if the scan times out after 20 seconds.
      EXPECT_TRUE(QTest::qWaitFor([&] { return !preview->Scanning(); }, 20000));
      QTreeWidget* list = preview->FilterPosListView();
      for (int i = 0; i < list->topLevelItemCount(); ++i) {
        // Preview rows hold full paths, so the data folder and one separator are cut off; for
        // example, data + "/src/main.txt" becomes "src/main.txt".
        previewed.insert(list->topLevelItem(i)->text(0).toStdString().substr(data.string().size() + 1));
      }
      QTest::mouseClick(preview->CloseButton(), Qt::LeftButton);
    });
    QTest::mouseClick(folder->PreviewButton(), Qt::LeftButton);
    QTest::mouseClick(folder->OKButton(), Qt::LeftButton);
  });
  QTest::mouseClick(editor.AddFolderButton(), Qt::LeftButton);
  ASSERT_EQ(editor.FolderItemsTreeview()->topLevelItemCount(), 1);

  editor.Header()->SetActivePage(TJobDetailForm::pgSchedule);
  ClickBox(editor.ScheduleOnRadio());
  ClickBox(editor.IntervalRadio(2));
  editor.DateTimePicker1()->setFocus();
  editor.DateTimePicker1()->setSelectedSection(QDateTimeEdit::HourSection);
  // With the hour section selected, the four digits fill the hour and then the minute, giving the
  // 08:30 checked below.
  QTest::keyClicks(editor.DateTimePicker1(), "0830");
  // Clicking days 6 and 7 toggles them, leaving only days 1 to 5 on, as the reloaded schedule is
  // expected to show.
  ClickBox(editor.WeekdayBox(6));
  ClickBox(editor.WeekdayBox(7));
  EXPECT_EQ(editor.DateTimePicker1()->time(), QTime(8, 30));
  QTest::mouseClick(editor.OKButton(), Qt::LeftButton);
  ASSERT_EQ(editor.result(), mrOK);

  TKelvaraBackupJob reread;
  // The file is named after the typed title plus ".kvbjob", inside the folder given by
  // SetJobFolder.
  reread.LoadFromFile((jobs / "Projects.kvbjob").string());
  EXPECT_EQ(reread.Title, "Projects");
  EXPECT_EQ(reread.JobID, job.JobID);
  EXPECT_EQ(reread.Mode, bmIncremental);
  EXPECT_EQ(reread.BackupType, btNormal);
  EXPECT_EQ(reread.CompressionLevel, 2);
  EXPECT_EQ(reread.MaxIncrementalAge, 30);
  EXPECT_EQ(reread.LogMode, lmNone);
  EXPECT_TRUE(reread.PreBackupCommand.empty());
  EXPECT_NE(reread.LastModified, 0);
  ASSERT_EQ(reread.IncludeItems.Count(), 1);
  const TKelvaraBackupIncludeFilter* item = reread.IncludeItems.GetItem(0);
  EXPECT_FALSE(item->IsFile);
  EXPECT_EQ(item->RawPath(), data.string() + "/");
  std::vector<std::string> filters;
  for (int32_t i = 0; i < item->Filters.Count(); ++i) {
    filters.push_back(DescribeScanFilter(*item->Filters.GetItem(i)));
  }
  // The middle entry is expected although only the include expression and the exclude folder were
  // entered in the dialog.
  EXPECT_EQ(filters, (std::vector<std::string>{"Include all files matching this expression: *.txt",
                                               "Include all subfolders",
                                               "Exclude any subfolders named tmp"}));
  EXPECT_TRUE(reread.Schedule.Enabled);
  EXPECT_EQ(reread.Schedule.Interval, siFixedTime);
  // An rfind at position 0 only tests for a prefix, because the weekday part of the text is left
  // unchecked.
  EXPECT_EQ(reread.Schedule.GetDescription().rfind("Daily, at 08:30, except for ", 0), 0u)
      << reread.Schedule.GetDescription();
  for (int d = 1; d <= 7; ++d) EXPECT_EQ(reread.Schedule.GetWeekday(d), d <= 5) << d;
  EXPECT_EQ(reread.Schedule.RandomDelayMinutes, 0);

  EXPECT_EQ(previewed, (std::set<std::string>{"notes.txt", "src/main.txt", ".hidden.txt"}));
  // The same set must come back from a real backup, so the preview and the engine have to apply
  // the job's filters alike.
  EXPECT_EQ(test::BackUpAndListArchive(reread), previewed);
}

}  // namespace
}  // namespace kelvara
