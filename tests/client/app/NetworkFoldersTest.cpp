// Job folders and restore targets on network shares, in the real main window against the real
// kelvarasvc, with a stand-in mount table and a stand-in of the desktop's mounter: a share
// mounted as CIFS is read where it is mounted; one that is not mounted raises the share dialog,
// whose OK mounts it (the stand-in makes its desktop folder appear) so that it is backed up,
// and whose Skip leaves it out, logged, while the run goes on; a restore into a share that is
// no longer mounted asks the same before it starts, and one typed as a share path into the
// folder dialog is taken and named by the share in its questions and log. The archive records
// each folder as the share, whatever form the job wrote it in.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include <filesystem>
#include <set>

#include "client/app/AppTestSupport.h"
#include "client/app/ClientMainWindowFixture.h"
#include "client/app/DialogTestSupport.h"
#include "client/app/MainWindowSteps.h"
#include "client/app/common/ModalResult.h"
#include "client/app/u_main.h"
#include "client/app/common/u_overwrite.h"
#include "client/app/u_netconnect.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/EnhControls.h"
#include "controls/GraphicButton.h"
#include "controls/ListViewEx.h"
#include "controls/WizardPageControl.h"
#include "platform/Registry.h"
#include "support/ShareStandIn.h"
#include "support/qt/GalleryWriter.h"

namespace fs = std::filesystem;

namespace kelvara::test {
namespace {

using Fixture = TClientMainWindowFixture;

TGalleryWriter SharesGallery() { return TGalleryWriter::ForProgram("kvbclient", "shares", "Network shares"); }

class NetworkFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::TRegistry reg(platform::HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.OpenKey(kClientSettingsKey, true));
    reg.WriteBool("NoJobWizard", true);
    f.StartServer();
    f.AddAccount("alice", "alice-pw");
  }

  TKvbClientMainForm& LoginWindow() {
    TKvbClientMainForm& w = f.OpenWindow();
    EXPECT_TRUE(f.Login("alice", "alice-pw"));
    EXPECT_TRUE(Fixture::WaitFor([&] { return !w.JobRefreshTimer->isActive(); }));
    return w;
  }

  // Saves the job of Folders (each with every file and subfolder) with an HTML log and
  // selects it in the list.
  void SaveJob(TKvbClientMainForm& w, const std::string& Title, const std::vector<std::string>& Folders) {
    TKelvaraBackupJob job;
    job.Title = Title;
    job.Mode = bmFull;
    job.LogMode = lmNewFile;
    job.LogFolder = (f.Home().Home() / "logs").string() + "/";
    for (const std::string& folder : Folders) {
      auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
      item->SetPath(folder);
      item->Filters.AddFilter(sfkFile, false, "*");
      item->Filters.AddFilter(sfkFolder, false, "*");
      job.IncludeItems.Add(std::move(item));
    }
    job.SaveToFile(w.UserJobFolder + Title + ".kvbjob");
    w.LastSelectedJob = Title;
    w.LoadJobList();
    ASSERT_EQ(w.SelectedJobTitle().toStdString(), Title);
  }

  // "Start Backup" on the selected job; waits for the end of the run and its status text.
  QString Run(TKvbClientMainForm& w) {
    QTest::mouseClick(w.StartBackupGraphicButton1, Qt::LeftButton);
    EXPECT_EQ(steps::Page(w), MainPageRunBackup);
    EXPECT_TRUE(Fixture::WaitFor([&] { return w.BackupStateButton->property("Tag").toInt() != 1; }, 180000));
    EXPECT_TRUE(Fixture::WaitFor([&] { return !w.KelvaraCSClient1().IsBusy(); }));
    return w.BackupStatusLabel->text();
  }

  // The folders and files ("<folder path><file name>") of the newest archive of the list.
  std::set<std::string> NewestArchive(TKvbClientMainForm& w) {
    steps::ShowRestoreSection(w);
    QTreeWidgetItem* node = w.StoredArchivesTreeview->topLevelItem(0);
    while (node && node->childCount() > 0) node = node->child(node->childCount() - 1);
    EXPECT_NE(node, nullptr);
    if (!node) return {};
    steps::OpenArchive(w, node);
    const TKelvaraFilesAndFolders& contents = w.KelvaraCSClient1().ArchiveContents;
    std::set<std::string> entries;
    for (int32_t i = 0; i < contents.Files.Count(); ++i) {
      const TKelvaraArchiveFileDescriptor* file = contents.Files.GetItem(i);
      if (!file->IsFile()) continue;
      entries.insert(contents.Folders.FindByID(file->FolderID)->Path + file->FileName);
    }
    return entries;
  }

  Fixture f;
  TShareStandIn shares;
};

TEST_F(NetworkFolders, AMountedShareIsReadWhereItIsMountedAndAnotherIsMountedThroughItsDialog) {
  const fs::path docs = shares.MountCifs("//fileserver/docs");
  fs::create_directories(docs / "letters");
  WriteFile(docs / "letters" / "to-bob.txt", "Dear Bob");
  TempDir media;
  fs::create_directories(media / "films");
  WriteFile(media / "films" / "holiday.txt", "a film");
  shares.AcceptMount("nas", "media", "nas-pw", media.path());
  TKvbClientMainForm& w = LoginWindow();
  // The second folder as a job file of another system writes it.
  SaveJob(w, "Shares", {"//fileserver/docs/letters", "\\\\nas\\media"});

  bool asked = false;
  WhenModal<TNetConnectForm>([&](TNetConnectForm* dialog) {
    asked = true;
    EXPECT_EQ(dialog->UNCPathEdit->text(), "\\\\nas\\media");
    EXPECT_FALSE(dialog->MounterMissing());
    EXPECT_FALSE(dialog->OKButton->isEnabled());
    TypeInto(dialog->UserEdit, "WG\\bob");
    TypeInto(dialog->PWEdit, "wrong");
    EXPECT_FALSE(dialog->CountingDown());  // touched: it waits for the user
    Click(dialog->OKButton);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->ErrorText(), "Invalid Username or Password!");
    SharesGallery().Shoot("Backup", "share-refused.png", "the share dialog after a refused password", dialog);
    dialog->PWEdit->clear();
    TypeInto(dialog->PWEdit, "nas-pw");
    Click(dialog->OKButton);
  });
  EXPECT_EQ(Run(w), "Backup has been completed successfully!");
  EXPECT_TRUE(asked);
  // The user name, its domain and the password reached the mounter on its input only.
  EXPECT_EQ(shares.Calls(), "ARGS [mount] [smb://nas/media]\nANSWERS [bob] [WG] [wrong]\n"
                            "ARGS [mount] [smb://nas/media]\nANSWERS [bob] [WG] [nas-pw]\n");
  SharesGallery().Shoot("Backup", "share-backed-up.png", "both shares backed up", &w);
  Click(w.BackupStateButton);
  ASSERT_TRUE(f.WaitForPage(MainPageJobList));

  EXPECT_EQ(NewestArchive(w), (std::set<std::string>{"//fileserver/docs/letters/to-bob.txt",
                                                     "//nas/media/films/holiday.txt"}));

  // The desktop mount is gone; a restore into the original folders mounts it again first. The
  // share comes back empty and the CIFS folder has lost its file: both are restored.
  fs::remove_all(shares.GvfsFolder("nas", "media"));
  fs::remove_all(media / "films");
  fs::remove(docs / "letters" / "to-bob.txt");
  Click(w.AlphaGfxButton6);
  ASSERT_EQ(steps::Page(w), MainPageRestoreFolders);
  ASSERT_EQ(w.FolderListview->topLevelItemCount(), 2);
  bool restoreAsked = false;
  WhenModal<TNetConnectForm>([&](TNetConnectForm* dialog) {
    restoreAsked = true;
    EXPECT_EQ(dialog->UNCPathEdit->text(), "//nas/media");
    EXPECT_TRUE(dialog->SkipButton->isHidden());  // a restore target cannot be skipped
    EXPECT_FALSE(dialog->CountingDown());
    SharesGallery().Shoot("Restore", "share-restore-target.png", "a restore into a share that is not mounted", dialog);
    TypeInto(dialog->UserEdit, "bob");
    TypeInto(dialog->PWEdit, "nas-pw");
    Click(dialog->OKButton);
  });
  Click(w.AlphaGfxButton12);
  ASSERT_EQ(steps::Page(w), MainPageRunRestore);
  ASSERT_TRUE(Fixture::WaitFor([&] { return w.AlphaGfxButton5->isVisible(); }, 180000));
  EXPECT_TRUE(restoreAsked);
  EXPECT_NE(w.RestoreLogMemo->toPlainText().indexOf("Restore operation has been completed successfully. 2 files restored."), -1)
      << w.RestoreLogMemo->toPlainText().toStdString();
  EXPECT_EQ(ReadFile(shares.GvfsFolder("nas", "media") / "films" / "holiday.txt"), "a film");
  EXPECT_EQ(ReadFile(docs / "letters" / "to-bob.txt"), "Dear Bob");
}

TEST_F(NetworkFolders, SkipLeavesTheShareOutWithALogLineAndTheRunGoesOn) {
  const fs::path local = f.Home().Home() / "data";
  fs::create_directories(local);
  WriteFile(local / "notes.txt", "notes");
  TKvbClientMainForm& w = LoginWindow();
  SaveJob(w, "Mixed", {local.string(), "//nas/photos"});
  WhenModal<TNetConnectForm>([&](TNetConnectForm* dialog) {
    EXPECT_EQ(dialog->UNCPathEdit->text(), "//nas/photos");
    EXPECT_TRUE(dialog->CountingDown());
    SharesGallery().Shoot("Backup", "share-counting-down.png", "a share that is not mounted, counting down to Skip",
                          dialog);
    Click(dialog->SkipButton);
  });
  // The share left out makes the run a partial success on the page as in the logs.
  EXPECT_EQ(Run(w), "Partial Success (1 File Skipped). See Details.");
  const QString log = w.BackupLogMemo->toPlainText();
  EXPECT_NE(log.indexOf("Skipped \"//nas/photos\"."), -1) << log.toStdString();
  EXPECT_TRUE(log.endsWith("Partial Success (1 File Skipped).")) << log.toStdString();
  EXPECT_EQ(shares.Calls(), "");  // Skip mounts nothing
  // The HTML log lists the share as skipped, and the run as a partial success.
  std::string html;
  for (const auto& e : fs::directory_iterator(f.Home().Home() / "logs")) html += ReadFile(e.path());
  EXPECT_NE(html.find("//nas/photos"), std::string::npos) << html;
  EXPECT_NE(html.find("<td>Share not mounted</td>"), std::string::npos) << html;
  EXPECT_NE(html.find("Status: Partial Success (1 File Skipped)</td>"), std::string::npos) << html;
  Click(w.BackupStateButton);
  ASSERT_TRUE(f.WaitForPage(MainPageJobList));
  EXPECT_EQ(NewestArchive(w), (std::set<std::string>{local.string() + "/notes.txt"}));
}

// "Change Folder..." takes a restore target typed as a share path into the folder dialog, which
// would refuse it as a folder that does not exist; the restore writes where the share is
// mounted by the desktop, and its overwrite question and log name the file by its share path,
// not by the mount's inner folder.
TEST_F(NetworkFolders, ARestoreTargetTypedAsASharePathIsTakenAndItsQuestionAndLogNameTheShare) {
  const fs::path mounted = shares.GvfsFolder("nas", "media");
  fs::create_directories(mounted / "films");
  fs::create_directories(mounted / "copy");
  WriteFile(mounted / "films" / "holiday.txt", "a film");
  TKvbClientMainForm& w = LoginWindow();
  SaveJob(w, "Films", {"//nas/media/films"});
  EXPECT_EQ(Run(w), "Backup has been completed successfully!");
  Click(w.BackupStateButton);
  ASSERT_TRUE(f.WaitForPage(MainPageJobList));
  ASSERT_EQ(NewestArchive(w), (std::set<std::string>{"//nas/media/films/holiday.txt"}));
  WriteFile(mounted / "copy" / "holiday.txt", "an older copy");

  Click(w.AlphaGfxButton6);
  ASSERT_EQ(steps::Page(w), MainPageRestoreFolders);
  ASSERT_EQ(w.FolderListview->topLevelItemCount(), 1);
  QTreeWidgetItem* row = w.FolderListview->topLevelItem(0);
  EXPECT_EQ(row->text(1), "//nas/media/films/");
  w.FolderListview->setCurrentItem(row);
  bool picked = false;
  WhenModal<QFileDialog>([&](QFileDialog* dialog) {
    picked = true;
    EXPECT_EQ(dialog->objectName(), "FolderDialog");
    // It starts where the row's share is mounted.
    EXPECT_EQ(dialog->directory().absolutePath().toStdString(), (mounted / "films").string());
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    ASSERT_TRUE(name && buttons);
    name->setText(QStringLiteral("//nas/media/copy"));
    Click(buttons->button(QDialogButtonBox::Open));
    if (dialog->isVisible()) dialog->reject();
  });
  Click(w.AlphaGfxButton10);
  EXPECT_TRUE(picked);
  EXPECT_EQ(row->text(1), "//nas/media/copy/");

  QString asked;
  WhenModal<TOverwriteForm>([&](TOverwriteForm* form) {
    asked = form->FNEdit->text();
    EXPECT_EQ(form->OldSizeLabel->text(), "13 Bytes");  // the file on the share was read
    SharesGallery().Shoot("Restore", "share-overwrite.png", "the overwrite question for a file on a share", form);
    Click(form->OverwriteButton);
  });
  Click(w.AlphaGfxButton12);
  ASSERT_EQ(steps::Page(w), MainPageRunRestore);
  ASSERT_TRUE(Fixture::WaitFor([&] { return w.AlphaGfxButton5->isVisible(); }, 180000));
  EXPECT_EQ(asked, "//nas/media/copy/holiday.txt");
  const QString log = w.RestoreLogMemo->toPlainText();
  EXPECT_NE(log.indexOf("//nas/media/copy/holiday.txt restored successfully."), -1) << log.toStdString();
  EXPECT_EQ(log.indexOf("gvfs"), -1) << log.toStdString();
  EXPECT_EQ(ReadFile(mounted / "copy" / "holiday.txt"), "a film");
}

// Without a mounter the dialog asks for no password and says the share must be mounted first;
// OK looks again, and a share mounted meanwhile is read.
TEST_F(NetworkFolders, WithoutAMounterTheShareMustBeMountedFirst) {
  fs::remove(shares.Mounter());
  TempDir emptyPath;
  const char* path = ::getenv("PATH");
  const std::string saved = path ? path : "";
  ::setenv("PATH", emptyPath.path().c_str(), 1);
  TKvbClientMainForm& w = LoginWindow();
  SaveJob(w, "Later", {"//fileserver/docs"});
  fs::path docs;
  WhenModal<TNetConnectForm>([&](TNetConnectForm* dialog) {
    EXPECT_TRUE(dialog->MounterMissing());
    EXPECT_FALSE(dialog->UserEdit->isEnabled());
    EXPECT_FALSE(dialog->PWEdit->isEnabled());
    EXPECT_TRUE(dialog->OKButton->isEnabled());
    Click(dialog->OKButton);
    EXPECT_EQ(dialog->ErrorText(), "The share must be mounted first: gio is not installed.");
    SharesGallery().Shoot("Backup", "share-no-mounter.png", "no mounter on this system", dialog);
    docs = shares.MountCifs("//fileserver/docs");
    WriteFile(docs / "report.txt", "report");
    Click(dialog->OKButton);
  });
  EXPECT_EQ(Run(w), "Backup has been completed successfully!");
  ::setenv("PATH", saved.c_str(), 1);
  Click(w.BackupStateButton);
  ASSERT_TRUE(f.WaitForPage(MainPageJobList));
  EXPECT_EQ(NewestArchive(w), (std::set<std::string>{"//fileserver/docs/report.txt"}));
}

}  // namespace
}  // namespace kelvara::test
