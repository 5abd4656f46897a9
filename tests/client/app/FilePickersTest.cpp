// Where the client's file and folder dialogs open, each opened from its button as a user does,
// with Qt's dialog itself, from a program started in a folder of its own (as from /usr/bin): a
// dialog without a start of its own opens in the home folder, then in the folder chosen last
// in any of them; one with a start of its own opens there. (Export, the restore's folders and
// the single-file restore are shown with the main window in their sections' tests.)
#include <QApplication>
#include <QFileDialog>
#include <QTest>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/app/DialogTestSupport.h"
#include "client/app/QtMainThreadPoster.h"
#include "client/app/common/FilePicker.h"
#include "client/app/u_addfolder2.h"
#include "client/app/u_fileitem.h"
#include "client/app/u_firstjobwizard.h"
#include "client/app/u_jobdetails.h"
#include "client/app/u_sfxselect.h"
#include "client/engine/KelvaraCSClient.h"
#include "support/qt/GuiTestSupport.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;

class FilePickers : public ::testing::Test {
 protected:
  void SetUp() override {
    test::PrepareDialogTest();
    ASSERT_NE(getcwd(savedCwd_, sizeof savedCwd_), nullptr);
    fs::create_directories(bin_);
    ASSERT_EQ(chdir(bin_.c_str()), 0);
    LastFolder.clear();
    job_.Title = "Job";
    editor_ = std::make_unique<TJobDetailForm>();
    editor_->SetJobFolder(home_.Home().string());
    editor_->SetJob(&job_);
  }
  void TearDown() override { EXPECT_EQ(chdir(savedCwd_), 0); }

  // Runs Open, which brings up a file dialog; where it opened, then answered with Choose
  // (cancelled when empty).
  test::TFileDialogSeen Opened(const std::function<void()>& Open, const std::string& Choose = std::string()) {
    test::TFileDialogSeen opened;
    bool seen = false;
    test::WhenModal<QFileDialog>([&](QFileDialog* dialog) {
      seen = true;
      opened = test::AnswerFileDialog(dialog, QString::fromStdString(Choose));
    });
    Open();
    EXPECT_TRUE(seen) << "no file dialog came";
    return opened;
  }

  void Show(QWidget* W) {
    W->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(W));
  }

  // The job editor's "Add File..." on its page.
  test::TFileDialogSeen AddFile(const std::string& Choose = std::string()) {
    Show(editor_.get());
    editor_->ShowPage(1);
    return Opened([&] { QTest::mouseClick(editor_->AddFileButton(), Qt::LeftButton); }, Choose);
  }
  // The job editor's "Select Folder..." of the log files, its folder edit holding Folder.
  test::TFileDialogSeen LogFolder(const std::string& Folder) {
    Show(editor_.get());
    editor_->ShowPage(3);
    editor_->RBSingleLogfiles()->click();
    editor_->LogFileFolderEdit()->setText(QString::fromStdString(Folder));
    return Opened([&] { QTest::mouseClick(editor_->LogFolderButton(), Qt::LeftButton); });
  }
  // The first-job wizard's "Select..." of its first extra folder.
  test::TFileDialogSeen WizardSlot() {
    TFirstJobWizardForm wizard(home_.Home().string());
    Show(&wizard);
    for (int i = 0; i < 4; ++i) QTest::mouseClick(wizard.NextButton(), Qt::LeftButton);
    return Opened([&] { QTest::mouseClick(wizard.SlotSelectButton(0), Qt::LeftButton); });
  }

  test::TPrivateHome home_;
  test::TempDir dir_;
  const fs::path bin_ = dir_ / "usr" / "bin";
  TKelvaraBackupJob job_;
  std::unique_ptr<TJobDetailForm> editor_;

 private:
  char savedCwd_[4096] = {};
};

TEST_F(FilePickers, WithoutAStartOfTheirOwnTheyOpenInTheHomeFolderNotWhereTheProgramRuns) {
  const std::string home = home_.Home().string();
  EXPECT_EQ(AddFile().Folder, home);
  EXPECT_EQ(LogFolder("").Folder, home);
  EXPECT_EQ(WizardSlot().Folder, home);

  TAddFolderFormv2 folder(editor_.get());
  folder.ClearFilters();
  Show(&folder);
  EXPECT_EQ(Opened([&] { QTest::mouseClick(folder.SaveFiltersButton(), Qt::LeftButton); }).Folder, home);
  EXPECT_EQ(Opened([&] { QTest::mouseClick(folder.LoadFiltersButton(), Qt::LeftButton); }).Folder, home);
  // "Select Folder..." of the folder editor: an edit that names no folder, none chosen before.
  folder.FolderEdit()->setText("<MY_DOCUMENTS>");
  const test::TFileDialogSeen selected = Opened([&] {
    QTest::mouseClick(folder.FolderDropButton(), Qt::LeftButton);
    auto* entry = folder.FolderPopupMenu()->findChild<QWidget*>(QStringLiteral("Select Folder..."));
    ASSERT_NE(entry, nullptr);
    QTest::mouseClick(entry, Qt::LeftButton, {}, QPoint(20, 10));
  });
  EXPECT_EQ(selected.Folder, home);

  // A file of the job on a folder this system does not have: its name, in the home folder.
  TFileItemForm item;
  item.SetFileName("/srv/old-server/reports/q3.ods");
  Show(&item);
  const test::TFileDialogSeen change = Opened([&] { QTest::mouseClick(item.ChangeButton(), Qt::LeftButton); });
  EXPECT_EQ(change.Folder, home);
  EXPECT_EQ(change.Name, "q3.ods");

  // "Save Archive As" proposes the backup's name.
  TQtMainThreadPoster poster;
  TKelvaraCSClient client(poster);
  TSFXPrepForm archive(client);
  archive.BackupNameLabel->setText("Nightly");
  Show(&archive);
  const test::TFileDialogSeen save = Opened([&] { QTest::mouseClick(archive.BrowseButton, Qt::LeftButton); });
  EXPECT_EQ(save.Folder, home);
  EXPECT_EQ(save.Name, "Nightly");
}

TEST_F(FilePickers, AfterAChoiceTheyOpenInItsFolderAndAStartOfTheirOwnComesFirst) {
  const fs::path letters = home_.Home() / "Letters";
  const fs::path logs = home_.Home() / "logs";
  fs::create_directories(letters);
  fs::create_directories(logs);
  test::WriteFile(letters / "2026.txt", "a letter");
  // The user adds a file of the job from the letters' folder.
  EXPECT_EQ(AddFile((letters / "2026.txt").string()).Folder, home_.Home().string());
  ASSERT_EQ(editor_->FileItemsListView()->topLevelItemCount(), 1);
  EXPECT_EQ(AddFile().Folder, letters.string());
  EXPECT_EQ(WizardSlot().Folder, letters.string());
  EXPECT_EQ(LogFolder("").Folder, letters.string());
  // The log folder's edit names a folder: the dialog starts there.
  EXPECT_EQ(LogFolder(logs.string()).Folder, logs.string());
  // A folder chosen that has gone since: the home folder again.
  fs::remove_all(letters);
  EXPECT_EQ(AddFile().Folder, home_.Home().string());
}

}  // namespace
}  // namespace kelvara
