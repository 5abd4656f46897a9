// The local window's Job Deployment page against a real server: a job made in the editor is
// stored with the deployment defaults, reaches exactly the members chosen in the member dialog
// through the client engine's fetch, keeps its title apart from the other deployed jobs,
// follows an edit and goes with a removal; no job file stays in the temporary folder.
#include <gtest/gtest.h>

#include <QTest>
#include <QTreeWidget>

#include "client/app/DialogTestSupport.h"
#include "client/app/common/ModalResult.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/tabbedheader.h"
#include "server/KelvaraDatabase.h"
#include "serveradmin/app/AdminWindowTestSupport.h"
#include "serveradmin/app/DeploymentTestSupport.h"
#include "serveradmin/app/JobDeploymentPage.h"
#include "serveradmin/app/u_jobuseredit.h"
#include "serveradmin/app/u_main.h"
#include "serveradmin/app/u_svjobdetails.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using test::TMessageBoxAnswerer;

// Returns the first-column captions in list order, so whole lists can be compared in one
// EXPECT_EQ.
std::vector<std::string> DeploymentCaptions(const QTreeWidget* List) {
  std::vector<std::string> out;
  for (int i = 0; i < List->topLevelItemCount(); ++i) out.push_back(List->topLevelItem(i)->text(0).toStdString());
  return out;
}

// Matches the first column exactly and returns nullptr when no row has the name.
QTreeWidgetItem* ItemNamed(QTreeWidget* List, const QString& Name) {
  for (int i = 0; i < List->topLevelItemCount(); ++i)
    if (List->topLevelItem(i)->text(0) == Name) return List->topLevelItem(i);
  return nullptr;
}

// Clears the selection first, so this item ends up both current and the only selected one; a
// failed ASSERT here ends only this helper, not the test.
void DeploymentSelect(QTreeWidget* List, const QString& Name) {
  QTreeWidgetItem* item = ItemNamed(List, Name);
  ASSERT_NE(item, nullptr) << Name.toStdString();
  List->clearSelection();
  List->setCurrentItem(item);
  item->setSelected(true);
}

// Clicks once and then double-clicks at the centre of the row, after selecting it, much as a
// user's mouse would.
void DoubleClick(QTreeWidget* List, const QString& Name) {
  DeploymentSelect(List, Name);
  const QRect r = List->visualItemRect(ItemNamed(List, Name));
  QTest::mouseClick(List->viewport(), Qt::LeftButton, {}, r.center());
  QTest::mouseDClick(List->viewport(), Qt::LeftButton, {}, r.center());
}

class JobDeployment : public ::testing::Test {
 protected:
  // The steps run in order: dialog preparation, a data folder holding one file, three users, the
  // server start, the opened window, and then the Jobs page.
  void SetUp() override {
    test::PrepareDialogTest();
    fs::create_directories(data);
    test::WriteFile(data / "report.txt", "report");
    f.Server().WithConfig([&](TKelvaraConfigDatabase& db) {
      // Users are added in the order mia, noah, zoe; their departments show later in the member
      // list's second column, and noah has none.
      db.AddUser("mia", "pw-mia", kAccountNormal, "Accounting");
      db.AddUser("noah", "pw-noah", kAccountNormal, "");
      db.AddUser("zoe", "pw-zoe", kAccountNormal, "Sales");
    });
    f.StartServer();
    w = &f.OpenWindow();
    page = w->JobPage();
    w->TabbedHeader1()->SetActivePage(pgJobs);  // as a click on the tab
  }

  // Adds a job through "&Add..." made as MakeJobInEditor makes it.
  void AddJob(const QString& Title) {
    // The handler is registered before the click because the click opens the editor modally and
    // does not return until the editor closes.
    test::WhenModal<TServerJobDetailForm>([&](TServerJobDetailForm* editor) {
      test::MakeJobInEditor(editor, Title, data);
      QTest::mouseClick(editor->OKButton(), Qt::LeftButton);
    });
    QTest::mouseClick(page->ServerAddJobButton(), Qt::LeftButton);
  }

  std::vector<std::string> StoredMembers(int64_t JobID) {
    // The stored job ID is signed, while the member lookup takes an unsigned value.
    return w->ConfigDB().GetJobClients(static_cast<uint64_t>(JobID));
  }

  // The members are set up in the order they are declared, so home must come before data, which is
  // built from its path.
  test::TPrivateHome home;
  fs::path data = home.Home() / "data";
  test::TAdminWindowFixture f;
  TKvbAdminForm* w = nullptr;
  TJobDeploymentPage* page = nullptr;
};

TEST_F(JobDeployment, AJobMadeInTheEditorReachesItsMembersFollowsEditsAndGoes) {
  // Cancel stores nothing and leaves no file.
  test::WhenModal<TServerJobDetailForm>([&](TServerJobDetailForm* editor) {
    test::MakeJobInEditor(editor, "Cancelled Share", data);
    test::CancelEditor(editor);
  });
  // This click opens the editor that the handler above cancels.
  QTest::mouseClick(page->ServerAddJobButton(), Qt::LeftButton);
  EXPECT_EQ(page->JobListView()->topLevelItemCount(), 0);
  EXPECT_FALSE(fs::exists(test::TemporaryJobFile("Cancelled Share")));

  test::WhenModal<TServerJobDetailForm>([&](TServerJobDetailForm* editor) {
    // A new deployed job starts with the default checkbox shown, the schedule on, the third
    // interval choice and a 12:00 time.
    EXPECT_TRUE(editor->JobIsDefaultCheckbox()->isVisible());
    EXPECT_TRUE(editor->ScheduleOnRadio()->isChecked());
    EXPECT_TRUE(editor->IntervalRadio(2)->isChecked());
    EXPECT_EQ(editor->DateTimePicker1()->time(), QTime(12, 0));
    test::MakeJobInEditor(editor, "Team Share", data);
    // Switches to the schedule page only for the screenshot, then goes back to settings before OK.
    editor->ShowPage(TJobDetailForm::pgSchedule);
    test::AdminJobsGallery().Shoot("Job editors", "local_job_editor.png",
                                   "Local job editor: the defaults of a new deployed job", editor);
    editor->ShowPage(TJobDetailForm::pgSettings);
    QTest::mouseClick(editor->OKButton(), Qt::LeftButton);
  });
  QTest::mouseClick(page->ServerAddJobButton(), Qt::LeftButton);
  // After OK, the temporary job file is gone and the list holds the one job.
  EXPECT_FALSE(fs::exists(test::TemporaryJobFile("Team Share")));
  ASSERT_EQ(DeploymentCaptions(page->JobListView()), std::vector<std::string>{"Team Share"});

  TKelvaraBackupJobList stored;
  w->ConfigDB().GetJobs(stored);
  ASSERT_EQ(stored.Count(), 1);
  const TKelvaraBackupJob& job = *stored.GetItem(0);
  EXPECT_EQ(job.Title, "Team Share");
  EXPECT_TRUE(job.ReadOnly);
  EXPECT_TRUE(job.Schedule.Enabled);
  EXPECT_EQ(job.Schedule.Interval, siFixedTime);
  // 0.5 of a day is noon, which matches the 12:00 default in the picker.
  EXPECT_NEAR(job.Schedule.FixedTime, 0.5, 1e-6);
  EXPECT_EQ(job.Schedule.RandomDelayMinutes, 10);
  EXPECT_TRUE(job.Schedule.SkipIfNetDown);
  // Weekdays 1 to 5 are set and 6 and 7 are not.
  for (int day = 1; day <= 7; ++day) EXPECT_EQ(job.Schedule.GetWeekday(day), day <= 5) << day;
  ASSERT_EQ(job.IncludeItems.Count(), 1);
  // The ID is kept because the member checks after the rename and the removal look the job up by
  // ID.
  const int64_t jobID = job.JobID;

  // Members: everything moved across by Ctrl+A and "<< &Add", one back by a double click,
  // all back and forth by the move-all buttons, one back by "&Remove >>".
  DeploymentSelect(page->JobListView(), "Team Share");
  test::WhenModal<TJobUserEditForm>([&](TJobUserEditForm* dialog) {
    // A new job has no members yet, and all three users wait on the excluded side.
    EXPECT_EQ(DeploymentCaptions(dialog->IncludeListview()), std::vector<std::string>{});
    EXPECT_EQ(DeploymentCaptions(dialog->ExcludeListview()), (std::vector<std::string>{"mia", "noah", "zoe"}));
    EXPECT_FALSE(dialog->RemoveAllButton()->isEnabled());
    dialog->ExcludeListview()->setFocus();
    QTest::keyClick(dialog->ExcludeListview(), Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(dialog->ExcludeListview()->selectedItems().size(), 3);
    QTest::mouseClick(dialog->AddButton(), Qt::LeftButton);
    EXPECT_EQ(DeploymentCaptions(dialog->IncludeListview()), (std::vector<std::string>{"mia", "noah", "zoe"}));
    // "Add all" is disabled once no user is left to add.
    EXPECT_FALSE(dialog->AddAllButton()->isEnabled());
    // A double click moves noah back to the excluded side.
    DoubleClick(dialog->IncludeListview(), "noah");
    EXPECT_EQ(DeploymentCaptions(dialog->ExcludeListview()), std::vector<std::string>{"noah"});
    QTest::mouseClick(dialog->RemoveAllButton(), Qt::LeftButton);
    EXPECT_EQ(dialog->IncludeListview()->topLevelItemCount(), 0);
    EXPECT_FALSE(dialog->RemoveAllButton()->isEnabled());
    QTest::mouseClick(dialog->AddAllButton(), Qt::LeftButton);
    DeploymentSelect(dialog->IncludeListview(), "noah");
    QTest::mouseClick(dialog->RemoveButton(), Qt::LeftButton);
    EXPECT_EQ(DeploymentCaptions(dialog->IncludeListview()), (std::vector<std::string>{"mia", "zoe"}));
    test::AdminJobsGallery().Shoot("Member dialog", "job_members.png", "Change Job Recipients", dialog);
    QTest::mouseClick(dialog->OKButton(), Qt::LeftButton);
  });
  // The click opens the member dialog; its OK stores the two chosen members.
  QTest::mouseClick(page->MembersButton(), Qt::LeftButton);
  EXPECT_EQ(StoredMembers(jobID).size(), 2u);
  EXPECT_EQ(DeploymentCaptions(page->JobMemberListview()), (std::vector<std::string>{"mia", "zoe"}));
  // The second column shows the member's department.
  EXPECT_EQ(page->JobMemberListview()->topLevelItem(0)->text(1), "Accounting");
  test::AdminJobsGallery().Shoot("Pages", "local_job_deployment.png",
                                 "Local window: Job Deployment with members", w);

  // The client engine's fetch gives the job to a member, mia, and nothing to noah, who is not a
  // member.
  EXPECT_EQ(test::FetchDeployedTitles(f.Server().Port(), "mia", "pw-mia"), std::set<std::string>{"Team Share"});
  EXPECT_EQ(test::FetchDeployedTitles(f.Server().Port(), "noah", "pw-noah"), std::set<std::string>{});

  // The selected member is preselected; Cancel changes nothing.
  DeploymentSelect(page->JobMemberListview(), "zoe");
  test::WhenModal<TJobUserEditForm>([&](TJobUserEditForm* dialog) {
    // The member selected on the page comes preselected in the dialog.
    EXPECT_EQ(dialog->IncludeListview()->selectedItems().size(), 1);
    EXPECT_EQ(dialog->IncludeListview()->selectedItems().value(0)->text(0), "zoe");
    QTest::mouseClick(dialog->AddAllButton(), Qt::LeftButton);
    // Cancel throws away the "Add all", so two members are still stored.
    QTest::mouseClick(dialog->CancelButton(), Qt::LeftButton);
  });
  QTest::mouseClick(page->MembersButton(), Qt::LeftButton);
  EXPECT_EQ(StoredMembers(jobID).size(), 2u);

  // Another deployed job's title is refused (any letter case); a free one is stored.
  AddJob("Other Share");
  ASSERT_EQ(page->JobListView()->topLevelItemCount(), 2);
  DeploymentSelect(page->JobListView(), "Team Share");
  test::WhenModal<TServerJobDetailForm>([&](TServerJobDetailForm* editor) {
    editor->JobTitleEdit()->selectAll();
    // The title differs from "Other Share" only in letter case and is still refused.
    QTest::keyClicks(editor->JobTitleEdit(), "other share");
    {
      // The answerer presses OK on the message box and records its text, which holds a CR LF line
      // break.
      TMessageBoxAnswerer answerer({"OK"});
      QTest::mouseClick(editor->OKButton(), Qt::LeftButton);
      EXPECT_EQ(answerer.Last().Text, "A backup job \"other share\" does already exist.\r\nPlease "
                                      "select a different backup title.");
    }
    // After the refusal, the editor stays open so the title can be changed.
    EXPECT_TRUE(editor->isVisible());
    editor->JobTitleEdit()->selectAll();
    QTest::keyClicks(editor->JobTitleEdit(), "Team Share Renamed");
    QTest::mouseClick(editor->OKButton(), Qt::LeftButton);
  });
  // The edit is made on "Team Share", which was selected above.
  QTest::mouseClick(page->ServerJobEditButton(), Qt::LeftButton);
  EXPECT_FALSE(fs::exists(test::TemporaryJobFile("Team Share Renamed")));
  // The renamed row stays current in the list.
  EXPECT_EQ(page->JobListView()->currentItem()->text(0), "Team Share Renamed");
  // Mia's fetch follows the new title.
  EXPECT_EQ(test::FetchDeployedTitles(f.Server().Port(), "mia", "pw-mia"),
            std::set<std::string>{"Team Share Renamed"});

  // An edit closed with Cancel leaves no file either.
  test::WhenModal<TServerJobDetailForm>([&](TServerJobDetailForm* editor) {
    editor->JobTitleEdit()->selectAll();
    QTest::keyClicks(editor->JobTitleEdit(), "Not Kept");
    test::CancelEditor(editor);
  });
  QTest::mouseClick(page->ServerJobEditButton(), Qt::LeftButton);
  EXPECT_FALSE(fs::exists(test::TemporaryJobFile("Not Kept")));

  // Removal asks first; No keeps the job, Yes removes it and its members.
  {
    // Answering No keeps both jobs, and the question names the renamed title.
    TMessageBoxAnswerer answerer({"No"});
    QTest::mouseClick(page->ServerJobDeleteButton(), Qt::LeftButton);
    EXPECT_EQ(answerer.Last().Text, "Are you sure you want to delete the selected backup job 'Team Share Renamed'?");
  }
  EXPECT_EQ(page->JobListView()->topLevelItemCount(), 2);
  {
    // Answering Yes removes the job that is still selected.
    TMessageBoxAnswerer answerer({"Yes"});
    QTest::mouseClick(page->ServerJobDeleteButton(), Qt::LeftButton);
  }
  EXPECT_EQ(DeploymentCaptions(page->JobListView()), std::vector<std::string>{"Other Share"});
  // The stored members go with the job, and mia's fetch returns nothing.
  EXPECT_TRUE(StoredMembers(jobID).empty());
  EXPECT_EQ(test::FetchDeployedTitles(f.Server().Port(), "mia", "pw-mia"), std::set<std::string>{});
  TKelvaraBackupJobList left;
  w->ConfigDB().GetJobs(left);
  ASSERT_EQ(left.Count(), 1);
  // Only the other job is left in the configuration database.
  EXPECT_EQ(left.GetItem(0)->Title, "Other Share");
}

}  // namespace
}  // namespace kelvara
