// The job editor driven through its controls: the OK checks (message, page, nothing written),
// the edge cases of loading and saving, the title's character filter and file name, file and
// folder items, the close question, help per page, the command test, and a derived editor that
// decides itself whether a title is taken, as the administration tool's editors do.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "client/app/DialogTestSupport.h"
#include "client/app/u_addfolder2.h"
#include "client/app/u_fileitem.h"
#include "client/app/u_jobdetails.h"
#include "client/app/u_resources.h"
#include "client/app/common/ModalResult.h"
#include "code/DateUtils.h"
#include "controls/KelvaraForm.h"
#include "controls/NumEdit.h"
#include "controls/WizardPageControl.h"
#include "controls/tabbedheader.h"
#include "resources/ResourceLibrary.h"
#include "support/qt/GuiTestSupport.h"
#include "support/qt/HelpPages.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using test::TMessageBoxAnswerer;

class JobEditor : public ::testing::Test {
 protected:
  void SetUp() override {
    test::PrepareDialogTest();
    jobs = home.Home() / "jobs";
    fs::create_directories(jobs);
    data = home.Home() / "data";
    fs::create_directories(data / "sub");
    test::WriteFile(data / "a.txt", "alpha");
    test::WriteFile(data / "b.doc", "beta");
  }

  // A job with one folder item over `data`, titled Title.
  std::unique_ptr<TKelvaraBackupJob> FolderJob(const std::string& title = "Daily") {
    auto job = std::make_unique<TKelvaraBackupJob>();
    job->Title = title;
    auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
    // The trailing slash is kept in the folders tree text, as the first node's check in the folder
    // test shows.
    item->SetPath(data.string() + "/");
    // Together with the next filter this includes every file and every subfolder under data.
    item->Filters.AddFilter(sfkFile, false, "*");
    item->Filters.AddFilter(sfkFolder, false, "*");
    job->IncludeItems.Add(std::move(item));
    return job;
  }

  // The form type is a parameter so the derived editor at the end of the file opens through the
  // same steps.
  template <class Form = TJobDetailForm>
  std::unique_ptr<Form> Open(TKelvaraBackupJob* job, bool isNew = false) {
    auto form = std::make_unique<Form>();
    form->SetDefaultLogFolder((home.Home() / "logs").string());
    form->SetJobFolder(jobs.string());
    form->SetJob(job);
    // SetDefaults runs only for new jobs, after SetJob, so it fills in a job that is already
    // attached to the form.
    if (isNew) form->SetDefaults();
    form->show();
    // EXPECT rather than ASSERT, because a fatal assertion cannot return a value from this helper.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    return form;
  }

  // Clicking with the mouse sends the OK checks down the same path a user's click takes.
  static void ClickOK(TJobDetailForm* form) { QTest::mouseClick(form->OKButton(), Qt::LeftButton); }

  std::vector<std::string> JobFiles() const {
    std::vector<std::string> names;
    // directory_iterator gives no fixed order, so the names are sorted before tests compare the
    // whole list.
    for (const auto& e : fs::directory_iterator(jobs)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TPrivateHome home;
  fs::path jobs, data;
};

// Each case starts from a fresh "Daily" folder job, breaks one rule and clicks OK: exactly one box
// must show the case's text and caption, the form must switch to the page named in the case, stay
// open, write no file and leave the job's title as it was.
TEST_F(JobEditor, EachFailedCheckShowsItsMessageOnItsPageAndWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(TJobDetailForm*)> edit;
    QString text;
    int page;
    QString caption;
  };
  const Case cases[] = {
      {"empty job",
       [](TJobDetailForm* f) {
         // Removing the only folder item leaves the job empty; the removal question is answered
         // Yes.
         f->ShowPage(TJobDetailForm::pgFolders);
         f->FolderItemsTreeview()->topLevelItem(0)->setSelected(true);
         test::TMessageBoxAnswerer yes({"Yes"});
         QTest::mouseClick(f->RemoveFolderButton(), Qt::LeftButton);
         // Leaving the folders page means the empty-job check has to bring page 2 back by itself.
         f->ShowPage(TJobDetailForm::pgSettings);
       },
       "Backup Job is empty, please select at least one file or folder.", 2, "Error"},
      {"pre command",
       [](TJobDetailForm* f) { f->PreRunRadio()->click(); },
       "Missing command line in the \"Custom Command before backup\" field.", 4, "Error"},
      {"post command",
       [](TJobDetailForm* f) {
         f->PostRunRadio()->click();
         // A command of only blanks counts as missing.
         f->CmdPostBackupEdit()->setText("   ");
       },
       "Missing command line in the \"Custom Command after backup\" field.", 4, "Error"},
      {"age 0",
       [](TJobDetailForm* f) { f->MaxArcAgeEdit()->setText("0"); },
       "The value for incremental file tracking must be between 1 and 365 days.", 0, "Error"},
      {"age 366",
       [](TJobDetailForm* f) {
         // Starting from the schedule page shows that the age error still switches to page 0.
         f->ShowPage(5);
         f->MaxArcAgeEdit()->setText("366");
       },
       "The value for incremental file tracking must be between 1 and 365 days.", 0, "Error"},
      {"no weekday",
       [](TJobDetailForm* f) {
         f->ScheduleOnRadio()->click();
         // Clearing all seven weekdays, 1 to 7, while scheduling is on.
         for (int d = 1; d <= 7; ++d) f->WeekdayBox(d)->setChecked(false);
       },
       "Please select at least one day of the week.", 5, "Error"},
      {"no hour",
       [](TJobDetailForm* f) {
         f->ScheduleOnRadio()->click();
         // Interval option 3 takes its times from the hour boxes, as the command test uses them,
         // and none is ticked here.
         f->IntervalRadio(3)->click();
       },
       "At least one job execution time must be selected.", 5, "Error"},
      {"short title",
       [](TJobDetailForm* f) { f->JobTitleEdit()->setText("  ab  "); },
       "The job title you have entered is too short.", 0, "Warning"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = FolderJob();
    auto form = Open(job.get());
    c.edit(form.get());
    // The other cases move to page 1 first, so the jump to the case's page can be seen; the age
    // cases keep their own starting page.
    if (std::string(c.name) != "age 0" && std::string(c.name) != "age 366") form->ShowPage(1);
    TMessageBoxAnswerer answerer({"OK"});
    ClickOK(form.get());
    // ASSERT stops the case before Last() is read when no box appeared at all.
    ASSERT_EQ(answerer.Seen().size(), 1u);
    EXPECT_EQ(answerer.Last().Text, c.text);
    EXPECT_EQ(answerer.Last().Caption, c.caption);
    EXPECT_EQ(form->Pages()->TabIndex(), c.page);
    EXPECT_EQ(form->Header()->ActivePage(), c.page);
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(JobFiles().empty());
    EXPECT_EQ(job->Title, "Daily");
  }
}

// Loading must clamp the age into 1..365 without marking the form modified, and a job with a
// LastRun may keep its normal type but cannot switch to deduplication.
TEST_F(JobEditor, LoadingClampsTheAgeLocksTheTypeOfARunJobAndSavingFollowsTheControls) {
  // Age 0 and 400 show as 1 and 365; a job that has run cannot change its type.
  for (int age : {0, 400}) {
    auto job = FolderJob();
    job->MaxIncrementalAge = age;
    job->LastRun = NowDateTime();
    auto form = Open(job.get());
    EXPECT_EQ(form->MaxArcAgeEdit()->text(), age == 0 ? "1" : "365");
    EXPECT_TRUE(form->BkTypeNormalRadioButton()->isEnabled());
    EXPECT_FALSE(form->BkTypeDedupeRadioButton()->isEnabled());
    EXPECT_FALSE(form->Modified());
  }

  // The caller's placeholder title saves without existence check; a deduplication job saves
  // compression 0; an age above 30 is saved as entered; automation off keeps the details.
  test::WriteFile(jobs / "Daily.kvbjob", "not a job");
  auto job = FolderJob();
  job->Schedule.Enabled = true;
  job->Schedule.Interval = siFixedTime;
  // FixedTime is a fraction of a day: 8:30 is 510 minutes, and 510 / 1440 ≈ 0.354, which the
  // picker shows as 08:30.
  job->Schedule.FixedTime = (8 * 60 + 30) / 1440.0;
  // A nonzero random delay is loaded as a ticked delay box.
  job->Schedule.RandomDelayMinutes = 7;
  // Weekdays 1 to 5 on and 6 to 7 off, checked again after saving.
  for (int d = 1; d <= 7; ++d) job->Schedule.SetWeekday(d, d <= 5);
  auto form = Open(job.get());
  EXPECT_EQ(form->DateTimePicker1()->time(), QTime(8, 30));
  EXPECT_TRUE(form->JobDelayCheckBox()->isChecked());
  form->BkTypeDedupeRadioButton()->click();
  // Choosing deduplication disables compression and hides the level box, and the file then stores
  // compression 0.
  EXPECT_FALSE(form->CompressionCheckBox()->isEnabled());
  EXPECT_FALSE(form->CompressionComboBox()->isVisible());
  form->MaxArcAgeEdit()->setText("45");
  form->ScheduleOffRadio()->click();
  EXPECT_TRUE(form->Modified());
  TMessageBoxAnswerer none;
  ClickOK(form.get());
  EXPECT_TRUE(none.Seen().empty());
  ASSERT_EQ(form->result(), mrOK);
  EXPECT_EQ(job->FileName, (jobs / "Daily.kvbjob").string());
  const std::string text = test::ReadFile(jobs / "Daily.kvbjob");
  EXPECT_NE(text.find("<max_incremental_age value=\"45\""), std::string::npos) << text;
  EXPECT_NE(text.find("<compression value=\"0\""), std::string::npos);
  // With automation off no interval is written, but the in-memory schedule keeps its interval,
  // delay and weekdays.
  EXPECT_EQ(text.find("interval"), std::string::npos);
  EXPECT_FALSE(job->Schedule.Enabled);
  EXPECT_EQ(job->Schedule.Interval, siFixedTime);
  EXPECT_EQ(job->Schedule.RandomDelayMinutes, 7);
  EXPECT_TRUE(job->Schedule.GetWeekday(1));
  EXPECT_FALSE(job->Schedule.GetWeekday(6));
  EXPECT_EQ(job->MaxIncrementalAge, 45);
  TKelvaraBackupJob reread;
  reread.LoadFromFile(job->FileName);
  // The file holds 45, yet reading it back gives 30, while the job object edited in memory keeps
  // 45.
  EXPECT_EQ(reread.MaxIncrementalAge, 30);
  EXPECT_EQ(reread.BackupType, btDeduplication);

  // With automation on and "Daily, after booting" no hour check runs and no delay is saved.
  auto second = FolderJob("Booting");
  auto boot = Open(second.get());
  boot->ScheduleOnRadio()->click();
  // Option 2 is picked first so the delay box can be ticked and filled with 15.
  boot->IntervalRadio(2)->click();
  boot->JobDelayCheckBox()->setChecked(true);
  boot->JobDelayEdit()->setText("15");
  // Option 0 is the daily-after-booting choice; after it the delay controls are not shown, and 0
  // minutes is saved instead of 15.
  boot->IntervalRadio(0)->click();
  EXPECT_TRUE(boot->JobDelayCheckBox()->isHidden() || !boot->JobDelayEdit()->isVisible());
  ClickOK(boot.get());
  ASSERT_EQ(boot->result(), mrOK);
  EXPECT_TRUE(second->Schedule.Enabled);
  EXPECT_EQ(second->Schedule.Interval, siDailyOnStartup);
  EXPECT_EQ(second->Schedule.RandomDelayMinutes, 0);
}

// Locked.kvbjob is saved read-only and Open.kvbjob writable, both before the editor opens, so the
// title check finds them on disk.
TEST_F(JobEditor, RenamingOntoAReadOnlyJobIsRefusedAndOntoAWritableOneAsks) {
  auto readOnly = FolderJob("Locked");
  readOnly->ReadOnly = true;
  readOnly->SaveToFile((jobs / "Locked.kvbjob").string());
  FolderJob("Open")->SaveToFile((jobs / "Open.kvbjob").string());
  const std::string lockedBefore = test::ReadFile(jobs / "Locked.kvbjob");

  auto job = FolderJob();
  auto form = Open(job.get());
  form->JobTitleEdit()->setText("Locked");
  {
    TMessageBoxAnswerer answerer({"OK"});
    ClickOK(form.get());
    ASSERT_EQ(answerer.Seen().size(), 1u);
    EXPECT_EQ(answerer.Last().Text,
              "A backup job \"Locked\" does already exist.\r\nPlease select a different backup "
              "title.");
    EXPECT_TRUE(form->isVisible());
    // The refusal must leave the read-only file's bytes as they were.
    EXPECT_EQ(test::ReadFile(jobs / "Locked.kvbjob"), lockedBefore);
  }
  form->JobTitleEdit()->setText("Open");
  {
    TMessageBoxAnswerer answerer({"Cancel"});
    ClickOK(form.get());
    ASSERT_EQ(answerer.Seen().size(), 1u);
    EXPECT_EQ(answerer.Last().Caption, "Confirmation");
    EXPECT_EQ(answerer.Last().Text, "A backup job \"Open\" does already exist.\r\nPress \"OK\" "
                                    "if you want to overwrite it.");
    EXPECT_TRUE(form->isVisible());
    // After Cancel the editor shows page 0, where the title is edited.
    EXPECT_EQ(form->Pages()->TabIndex(), 0);
  }
  {
    TMessageBoxAnswerer answerer({"OK"});
    // OK on the overwrite question saves over Open.kvbjob and gives the job the new title.
    ClickOK(form.get());
    EXPECT_EQ(form->result(), mrOK);
    EXPECT_EQ(job->Title, "Open");
  }
}

TEST_F(JobEditor, ATypedForbiddenCharacterIsSwallowedWithABalloonAndAPastedPathStaysInside) {
  auto job = FolderJob("New Job");
  auto form = Open(job.get(), true);
  QLineEdit* title = form->JobTitleEdit();
  title->selectAll();
  // Typing replaces the selected title key by key; the "/" is dropped, so "MineYours" remains.
  QTest::keyClicks(title, "Mine/Yours");
  EXPECT_EQ(title->text(), "MineYours");
  ASSERT_TRUE(form->Balloon()->isVisible());
  EXPECT_EQ(form->Balloon()->Title(), "Invalid Character");
  EXPECT_EQ(form->Balloon()->Text(),
            "The Job Title must not contain the following characters:\r\n| / \\ : * ? \" < >");
  // The balloon is a window of its own over the editor: the picture is taken from the screen.
  test::JobsGallery().ShootScreen("Job editor", "job_title_balloon.png",
                                  "A typed \"/\" in the job title is refused with a balloon", form.get(),
                                  {form->Balloon()});

  // Pasted text is not filtered, but the file name keeps the job inside its folder.
  title->setText("../x");
  ClickOK(form.get());
  ASSERT_EQ(form->result(), mrOK);
  EXPECT_EQ(job->Title, "../x");
  // The saved file still lies directly in the jobs folder, and nothing is written to the home
  // folder above it.
  EXPECT_EQ(fs::path(job->FileName).parent_path(), jobs);
  EXPECT_EQ(JobFiles().size(), 1u);
  EXPECT_FALSE(fs::exists(home.Home() / "x.kvbjob"));
}

TEST_F(JobEditor, FilesAreAddedChangedAndRemovedAndADuplicateIsRefused) {
  auto job = FolderJob();
  auto form = Open(job.get());
  form->ShowPage(TJobDetailForm::pgFiles);
  const std::string a = (data / "a.txt").string(), b = (data / "b.doc").string();
  // The test picker supplies the path that the next file dialog returns.
  test::TTestPicker picker;
  picker.Answer(a);
  QTest::mouseClick(form->AddFileButton(), Qt::LeftButton);
  ASSERT_EQ(form->FileItemsListView()->topLevelItemCount(), 1);
  EXPECT_EQ(form->FileItemsListView()->topLevelItem(0)->text(0).toStdString(), a);
  // The second column shows the size: "alpha" is 5 bytes.
  EXPECT_EQ(form->FileItemsListView()->topLevelItem(0)->text(1), "5 Bytes");
  // The files tab caption carries the item count, here 1.
  EXPECT_EQ(form->Header()->Headers()[1]->Caption(), "Included Files (1)");
  {
    picker.Answer(a);
    TMessageBoxAnswerer answerer({"OK"});
    QTest::mouseClick(form->AddFileButton(), Qt::LeftButton);
    // Adding a.txt a second time is refused with one box, and the list keeps one item.
    EXPECT_EQ(answerer.Last().Text.toStdString(), "This backup job does already contain the file \"" +
                                                      a + "\", you cannot include this file twice.");
    EXPECT_EQ(form->FileItemsListView()->topLevelItemCount(), 1);
  }
  picker.Answer(b);
  QTest::mouseClick(form->AddFileButton(), Qt::LeftButton);
  ASSERT_EQ(form->FileItemsListView()->topLevelItemCount(), 2);
  test::JobsGallery().Shoot("Job editor", "job_files.png", "Included Files", form.get());

  // Changing the second file to the first one is refused in the file dialog.
  form->FileItemsListView()->clearSelection();
  form->FileItemsListView()->topLevelItem(1)->setSelected(true);
  picker.Answer(a);
  // The handler is registered before the click because the file item dialog is modal and blocks
  // the click until it closes.
  test::WhenModal<TFileItemForm>([](TFileItemForm* f) {
    EXPECT_EQ(f->NameEdit()->text(), "b.doc");
    EXPECT_EQ(f->SizeEdit()->text(), "4 Bytes");
    // Change takes the picker's a.txt, and the name field follows it.
    QTest::mouseClick(f->ChangeButton(), Qt::LeftButton);
    EXPECT_EQ(f->NameEdit()->text(), "a.txt");
    test::JobsGallery().Shoot("Job editor", "file_item.png", "The file dialog", f);
    QTest::mouseClick(f->OKButton(), Qt::LeftButton);
  });
  {
    TMessageBoxAnswerer answerer({"OK"});
    // The file dialog accepts a.txt, but the editor refuses it afterwards as a duplicate of the
    // first item.
    QTest::mouseClick(form->ChangeFileButton(), Qt::LeftButton);
    ASSERT_EQ(answerer.Seen().size(), 1u);
    EXPECT_TRUE(answerer.Last().Text.startsWith("This backup job does already contain the file"));
  }
  // A real change replaces path and name.
  const std::string c = (data / "sub" / "c.txt").string();
  test::WriteFile(c, "gamma");
  picker.Answer(c);
  test::WhenModal<TFileItemForm>([](TFileItemForm* f) {
    QTest::mouseClick(f->ChangeButton(), Qt::LeftButton);
    QTest::mouseClick(f->OKButton(), Qt::LeftButton);
  });
  // The second item is still selected, so this changes b.doc to sub/c.txt.
  QTest::mouseClick(form->ChangeFileButton(), Qt::LeftButton);
  EXPECT_EQ(form->FileItemsListView()->topLevelItem(1)->text(0).toStdString(), c);

  // Remove asks; No keeps, Yes removes.
  form->FileItemsListView()->selectAll();
  {
    TMessageBoxAnswerer answerer({"No"});
    // With both items selected, answering No keeps both.
    QTest::mouseClick(form->RemoveFileButton(), Qt::LeftButton);
    EXPECT_EQ(answerer.Last().Text, "Are you sure you want to remove the selected file(s)?");
    EXPECT_EQ(form->FileItemsListView()->topLevelItemCount(), 2);
  }
  form->FileItemsListView()->clearSelection();
  form->FileItemsListView()->topLevelItem(0)->setSelected(true);
  {
    TMessageBoxAnswerer answerer({"Yes"});
    // The Delete key asks the same question; Yes removes only the selected first item, a.txt.
    QTest::keyClick(form->FileItemsListView(), Qt::Key_Delete);
    EXPECT_EQ(form->FileItemsListView()->topLevelItemCount(), 1);
  }
  ClickOK(form.get());
  ASSERT_EQ(form->result(), mrOK);
  int files = 0;
  // Only file items are counted, since the job also has its folder item; RawPath plus FileName
  // rebuilds the full path, which must be c.
  for (int32_t i = 0; i < job->IncludeItems.Count(); ++i) {
    const auto* item = job->IncludeItems.GetItem(i);
    if (!item->IsFile) continue;
    ++files;
    EXPECT_EQ(item->RawPath() + item->FileName, c);
  }
  EXPECT_EQ(files, 1);
}

TEST_F(JobEditor, FolderNodesNameTheirFiltersAndTheMacroPath) {
  struct Case {
    TKelvaraScanFilterKind kind;
    bool exclude;
    const char* pattern;
    const char* text;
  };
  // A "*" pattern reads "all"; a named pattern reads "all" when included and "any" when excluded;
  // the known attributes hidden and system get plain words, while "Hidden" with a capital falls
  // back to the bracketed form.
  const Case cases[] = {
      {sfkFile, false, "*", "Include all files"},
      {sfkFile, true, "*", "Exclude all files"},
      {sfkFolder, false, "*", "Include all subfolders"},
      {sfkFolder, true, "*", "Exclude all subfolders"},
      {sfkFile, false, "*.txt", "Include all \"*.txt\" files"},
      {sfkFile, true, "*.tmp", "Exclude any \"*.tmp\" files"},
      {sfkFolder, false, "docs", "Include all \"docs\" subfolders"},
      {sfkFolder, true, "tmp", "Exclude any \"tmp\" subfolders"},
      {sfkAttribute, true, "hidden", "Exclude hidden files"},
      {sfkAttribute, false, "system", "Include system files"},
      {sfkAttribute, true, "Hidden", "Exclude [attrib=Hidden]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TJobDetailForm::FilterNodeText(TKelvaraBackupScanFilter(c.kind, c.exclude, c.pattern)),
              c.text);
  }
  auto job = FolderJob();
  auto docs = std::make_unique<TKelvaraBackupIncludeFilter>();
  // A macro path is shown as the macro, "=>", and the folder it stands for in the private home,
  // with a trailing slash.
  docs->SetPath("<MY_DOCUMENTS>");
  docs->Filters.AddFilter(sfkFile, false, "*");
  docs->Filters.AddFilter(sfkFolder, true, "tmp");
  job->IncludeItems.Add(std::move(docs));
  auto form = Open(job.get());
  form->ShowPage(TJobDetailForm::pgFolders);
  QTreeWidget* tree = form->FolderItemsTreeview();
  ASSERT_EQ(tree->topLevelItemCount(), 2);
  EXPECT_EQ(tree->topLevelItem(0)->text(0).toStdString(), data.string() + "/");
  QTreeWidgetItem* node = tree->topLevelItem(1);
  EXPECT_EQ(node->text(0).toStdString(), "<MY_DOCUMENTS> => " + home.Documents().string() + "/");
  ASSERT_EQ(node->childCount(), 2);
  EXPECT_EQ(node->child(0)->text(0), "Include all files");
  EXPECT_EQ(node->child(0)->data(0, Qt::UserRole + 1).toInt(), 11);
  EXPECT_EQ(node->child(1)->text(0), "Exclude any \"tmp\" subfolders");
  EXPECT_EQ(node->child(1)->data(0, Qt::UserRole + 1).toInt(), 10);
  // The pictures and the tab icons are the resource module's.
  const auto picture = [](QTreeWidgetItem* item) {
    return item->icon(0).pixmap(16, 16).toImage().convertToFormat(
        QImage::Format_ARGB32_Premultiplied);
  };
  EXPECT_EQ(picture(node), FileIconPicture(kFileIconFolder));
  EXPECT_EQ(picture(node->child(0)), FileIconPicture(kFileIconInclusion));
  EXPECT_EQ(picture(node->child(1)), FileIconPicture(kFileIconExclusion));
  EXPECT_EQ(form->Header()->Icons(), ResourceModule()->AlphaNormalIcons);
  EXPECT_EQ(form->Header()->Headers()[2]->Caption(), "Included Folders (2)");
  test::JobsGallery().Shoot("Job editor", "job_folders.png", "Included Folders", form.get());

  // The context menu moves a child's selection to its folder; removing a folder counts as a
  // change.
  tree->setCurrentItem(node->child(1));
  // Emitting aboutToShow runs the menu's preparation without opening it: the current item moves
  // from the "tmp" filter to its folder node.
  emit form->FolderPopupMenu()->aboutToShow();
  EXPECT_EQ(tree->currentItem(), node);
  form->FolderPopupMenu()->hide();
  TMessageBoxAnswerer answerer({"Yes"});
  // Remove therefore removes the whole MY_DOCUMENTS folder, leaving one node, and marks the form
  // modified.
  QTest::mouseClick(form->RemoveFolderButton(), Qt::LeftButton);
  EXPECT_EQ(answerer.Last().Text, "Are you sure you want to remove the selected folder(s)?");
  EXPECT_EQ(tree->topLevelItemCount(), 1);
  EXPECT_TRUE(form->Modified());
}

TEST_F(JobEditor, CloseQuestionNoDropsYesSavesCancelStaysAndAFailedYesStaysOpen) {
  const QString question = "Settings have been modified, do you want to save the changes?";
  {  // Unchanged: no question.
    auto job = FolderJob();
    auto form = Open(job.get());
    TMessageBoxAnswerer none;
    // An unchanged form closes without a question and reports mrCancel.
    form->close();
    EXPECT_EQ(form->result(), mrCancel);
    EXPECT_TRUE(none.Seen().empty());
  }
  {  // Cancel keeps it open, No drops the edit.
    auto job = FolderJob();
    auto form = Open(job.get());
    form->JobTitleEdit()->setText("Renamed");
    // Two answers are queued: Cancel for the question the Cancel button raises, and No for the one
    // Escape raises.
    TMessageBoxAnswerer answerer({"Cancel", "No"});
    QTest::mouseClick(form->CancelButton(), Qt::LeftButton);
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(answerer.Last().Text, question);
    EXPECT_EQ(answerer.Last().Caption, "Question");
    QTest::keyClick(form.get(), Qt::Key_Escape);
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(form->result(), mrCancel);
    // No discards the edit: the title stays "Daily" and no file is written.
    EXPECT_EQ(job->Title, "Daily");
    EXPECT_TRUE(JobFiles().empty());
  }
  {  // Yes whose check fails stays open; Yes that passes saves.
    auto job = FolderJob();
    auto form = Open(job.get());
    form->JobTitleEdit()->setText("ab");
    // Yes starts the save, the two-character title fails with a box answered OK, and the form
    // stays open.
    TMessageBoxAnswerer answerer({"Yes", "OK"});
    form->close();
    EXPECT_EQ(answerer.Seen().size(), 2u);
    EXPECT_TRUE(form->isVisible());
    form->JobTitleEdit()->setText("Renamed");
    // A further Yes is queued for the second close, and this time the check passes.
    answerer.Answer("Yes");
    form->close();
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(form->result(), mrOK);
    EXPECT_EQ(job->Title, "Renamed");
    // The file is named after the new title.
    EXPECT_EQ(JobFiles(), std::vector<std::string>{"Renamed.kvbjob"});
  }
}

TEST_F(JobEditor, AFailedSaveKeepsTheDialogOpenAndTheJobUnchanged) {
  auto job = FolderJob();
  auto form = Open(job.get());
  // The jobs folder is a nested path that does not exist, so writing the file fails.
  form->SetJobFolder((home.Home() / "missing" / "deeper").string());
  form->JobTitleEdit()->setText("Elsewhere");
  TMessageBoxAnswerer answerer({"OK"});
  ClickOK(form.get());
  ASSERT_EQ(answerer.Seen().size(), 1u);
  EXPECT_TRUE(answerer.Last().Text.startsWith("Error saving " +
                                              QString::fromStdString(home.Home().string())));
  EXPECT_TRUE(form->isVisible());
  // The failed save leaves both the title and FileName as they were.
  EXPECT_EQ(job->Title, "Daily");
  EXPECT_TRUE(job->FileName.empty());
}

// The title holds no more than a job file name can (every file named after it stays within the
// 255-byte name limit), typed or pasted, in characters of one byte or several.
TEST_F(JobEditor, ATitleLongerThanAFileNameCanHoldCannotBeEntered) {
  auto job = FolderJob("New Job");
  auto form = Open(job.get(), true);
  QLineEdit* title = form->JobTitleEdit();
  title->clear();
  // 300 typed one-byte characters are cut at the limit, so the UTF-8 length equals
  // kMaxJobTitleBytes exactly.
  QTest::keyClicks(title, QString(300, QLatin1Char('t')));
  EXPECT_EQ(title->text().toStdString().size(), static_cast<size_t>(kMaxJobTitleBytes));
  title->clear();
  // U+00E9 takes two bytes in UTF-8, so at most half the limit in characters fits.
  title->insert(QString(300, QChar(0x00E9)));  // as a paste does: two bytes each
  EXPECT_LE(title->text().toStdString().size(), static_cast<size_t>(kMaxJobTitleBytes));
  EXPECT_EQ(title->text(), QString(kMaxJobTitleBytes / 2, QChar(0x00E9)));

  // The longest title saves, and so does its new-file log name.
  title->setText(QString(kMaxJobTitleBytes, QLatin1Char('t')));
  ClickOK(form.get());
  ASSERT_EQ(form->result(), mrOK);
  EXPECT_EQ(JobFiles().size(), 1u);
  // The file name is the title plus ".kvbjob", which is 7 bytes.
  EXPECT_EQ(JobFiles().front().size(), static_cast<size_t>(kMaxJobTitleBytes) + 7);
}

// A failed save names its reason after a long path; the box wraps it and stays on the screen.
TEST_F(JobEditor, AFailedSaveShowsItsWholeReasonInABoxThatFitsTheScreen) {
  auto job = FolderJob();
  auto form = Open(job.get());
  // Two folder names of 120 characters make the error message long enough that it has to wrap.
  const fs::path missing = home.Home() / std::string(120, 'm') / std::string(120, 'n');
  form->SetJobFolder(missing.string());
  form->JobTitleEdit()->setText(QString(kMaxJobTitleBytes, QLatin1Char('x')));
  test::TSeenMessageBox seen;
  QRect box, screen, label;
  bool labelFits = false;
  QTimer poll;
  // The timer polls every 10 ms, because ClickOK does not return while the message box runs its
  // own event loop.
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    QMessageBox* shown = test::FindActiveMessageBox();
    if (!shown || !shown->isVisible()) return;
    poll.stop();
    // Processing events before measuring lets the box finish its layout.
    QApplication::processEvents();
    box = shown->frameGeometry();
    screen = shown->screen()->availableGeometry();
    if (auto* text = shown->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
      label = text->geometry();
      // The label fits if the height it needs for its width is within its height, or if it does
      // not wrap; its right edge must also lie inside the box.
      labelFits = text->heightForWidth(text->width()) <= text->height() || !text->wordWrap();
      labelFits = labelFits && text->geometry().right() < shown->width();
    }
    test::JobsGallery().Shoot("Job editor", "job_save_failed.png",
                              "A failed save shows its reason after the long path", shown);
    // Answering OK closes the box, so ClickOK returns.
    test::AnswerMessageBox(shown, QStringLiteral("OK"), &seen);
  });
  poll.start();
  ClickOK(form.get());
  ASSERT_FALSE(seen.Text.isEmpty());
  EXPECT_TRUE(seen.Text.startsWith("Error saving " + QString::fromStdString(missing.string())));
  // The reason follows the path after a blank line.
  EXPECT_TRUE(seen.Text.contains(".kvbjob\r\n\r\nCould not open or create")) << seen.Text.toStdString();
  EXPECT_LE(box.width(), screen.width());
  EXPECT_TRUE(screen.contains(box)) << box.x() << "," << box.y() << " " << box.width() << "x" << box.height();
  EXPECT_TRUE(labelFits);
  EXPECT_TRUE(form->isVisible());
}

TEST_F(JobEditor, F1OpensTheShippedPageOfTheVisiblePageWhichNamesItsButtons) {
  const QString help = test::ShippedHelpFolder("kvbclient");
  SetApplicationHelpFile(help);
  auto job = FolderJob();
  auto form = Open(job.get());
  const char* expected[] = {"jobsettings.html", "jobfiles.html",          "jobfolders.html",
                            "joblogfiles.html", "jobcustomcommands.html", "jobschedule.html",
                            "jobadvanced.html"};
  // Pages 0 to 5 are reached through the header tabs; the additional page only through ShowPage.
  for (int page = 0; page <= TJobDetailForm::pgAdditional; ++page) {
    SCOPED_TRACE(expected[page]);
    // The header's six tabs, and the additional options that only the page control shows.
    if (page < TJobDetailForm::pgAdditional) {
      form->Header()->SetActivePage(page);
    } else {
      form->ShowPage(page);
    }
    EXPECT_EQ(form->Pages()->TabIndex(), page);
    form->activateWindow();
    QTest::keyClick(form.get(), Qt::Key_F1);
    ASSERT_NE(form->HelpWindow(), nullptr);
    // A window of the editor's own, so that the editor, when modal, does not block it.
    EXPECT_EQ(form->HelpWindow()->parentWidget(), form.get());
    EXPECT_TRUE(form->HelpWindow()->isWindow());
    // Each page opens its own file from the shipped help folder, in the order of expected.
    EXPECT_EQ(form->HelpWindow()->Page(), help + "/" + expected[page]);
    EXPECT_TRUE(form->HelpWindow()->isVisible());
    EXPECT_FALSE(form->HelpWindow()->toPlainText().isEmpty());
    // Every button on the visible page must be named in its help page.
    EXPECT_EQ(test::ButtonsNotNamedByHelp(form.get(), form->HelpWindow()->Page()),
              std::vector<std::string>());
    if (page == TJobDetailForm::pgSettings) {
      ASSERT_TRUE(QTest::qWaitForWindowExposed(form->HelpWindow()));
      test::JobsGallery().Shoot("Help", "help_jobsettings.png", "Help of the job editor's first page",
                                form->HelpWindow());
    }
  }
  // A link of the page leads to another page; the window's title follows it.
  form->HelpWindow()->setSource(QUrl::fromLocalFile(help + "/jobschedule.html"));
  EXPECT_EQ(form->HelpWindow()->windowTitle(), "Job editor: Schedule");
  form->HelpWindow()->close();
  // Clearing the help file keeps it from carrying over to later tests.
  SetApplicationHelpFile(QString());
}

TEST_F(JobEditor, TestRunsTheCommandAndEveryPageIsPhotographed) {
  auto job = FolderJob();
  job->LogMode = lmAppend;
  job->LogFolder = (home.Home() / "logs").string();
  auto form = Open(job.get());
  form->ShowPage(TJobDetailForm::pgCommands);
  // The test button stays disabled until the pre-backup option is chosen and a command is entered.
  EXPECT_FALSE(form->PreTestButton()->isEnabled());
  form->PreRunRadio()->click();
  const fs::path marker = home.Home() / "marker";
  form->CmdPreBackupEdit()->setText(QString::fromStdString("touch '" + marker.string() + "'"));
  ASSERT_TRUE(form->PreTestButton()->isEnabled());
  QTest::mouseClick(form->PreTestButton(), Qt::LeftButton);
  // The marker file exists only if the command really ran.
  EXPECT_TRUE(fs::exists(marker));

  form->ScheduleOnRadio()->click();
  form->IntervalRadio(3)->click();
  form->HourBox(9)->setChecked(true);
  form->HourBox(18)->setChecked(true);
  // A ticked hour box is shown in bold.
  EXPECT_TRUE(form->HourBox(9)->font().bold());
  const char* files[] = {"job_settings.png", "job_files_empty.png", "job_folders_page.png",
                         "job_log.png",      "job_commands.png",    "job_schedule.png"};
  for (int page = 0; page < 6; ++page) {
    form->Header()->SetActivePage(page);
    // Processing events lets the new page paint before it is photographed.
    QApplication::processEvents();
    test::JobsGallery().Shoot("Job editor", files[page],
                              form->Header()->Headers()[page]->Caption().toStdString(), form.get());
  }
}

// As the administration tool's editors do: the title is taken when a list of deployed jobs has
// it, and the default-job box is shown.
class TDeployedJobForm : public TJobDetailForm {
 public:
  TDeployedJobForm() { ShowJobIsDefaultCheckbox(); }
  std::vector<std::string> Taken;
  // A title counts as taken when the file name's stem matches a Taken entry, ignoring case;
  // Writable is left false, so the editor refuses instead of asking to overwrite.
  bool CheckJobFile(const std::string& FileName, bool& Writable) override {
    Writable = false;
    const std::string title = fs::path(FileName).stem().string();
    for (const std::string& t : Taken) {
      if (QString::fromStdString(t).compare(QString::fromStdString(title), Qt::CaseInsensitive) ==
          0) {
        return true;
      }
    }
    return false;
  }
};

TEST_F(JobEditor, ADerivedEditorRefusesATakenTitleAndSavesTheDefaultJobBox) {
  auto job = FolderJob("Deployed");
  auto form = Open<TDeployedJobForm>(job.get());
  // Taken is filled after Open, which is enough because the check only runs when OK is clicked.
  form->Taken = {"Server Job"};
  ASSERT_TRUE(form->JobIsDefaultCheckbox()->isVisible());
  form->JobIsDefaultCheckbox()->setChecked(true);
  EXPECT_TRUE(form->JobIsDefaultCheckbox()->font().bold());
  // "server job" differs from "Server Job" only in case, and that still counts as taken.
  form->JobTitleEdit()->setText("server job");
  {
    TMessageBoxAnswerer answerer({"OK"});
    ClickOK(form.get());
    EXPECT_EQ(answerer.Last().Text, "A backup job \"server job\" does already exist.\r\nPlease "
                                    "select a different backup title.");
    EXPECT_TRUE(form->isVisible());
  }
  form->JobTitleEdit()->setText("Another Job");
  ClickOK(form.get());
  ASSERT_EQ(form->result(), mrOK);
  EXPECT_TRUE(job->DefaultJob);
  TKelvaraBackupJob reread;
  reread.LoadFromFile(job->FileName);
  // The ticked default-job box is written to the file, not just set on the job in memory.
  EXPECT_TRUE(reread.DefaultJob);

  // The plain editor never saves the hidden box as ticked.
  auto plainJob = FolderJob("Plain");
  plainJob->DefaultJob = true;
  auto plain = Open(plainJob.get());
  plain->JobTitleEdit()->setText("Plain Two");
  ClickOK(plain.get());
  // The plain editor does not show the box, and DefaultJob comes out false although the job
  // started with it set.
  EXPECT_FALSE(plainJob->DefaultJob);
}

}  // namespace
}  // namespace kelvara
