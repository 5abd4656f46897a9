// The README's "First backup" as a new user follows it, step by step: the real kelvarasvc on
// loopback with its default settings, the client's window at its login page, an account made
// through "Create New Account...", the first-job wizard cancelled, a job for a folder made with
// "New...", its backup, its restore into another folder (identical to the original), and the
// administration tool's remote window showing the account and its backup. Each step leaves its
// picture on the gallery page "First backup" of kvbclient.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTest>
#include <QTreeWidget>

#include <filesystem>
#include <memory>

#include "client/app/AppTestSupport.h"
#include "client/app/ClientMainWindowFixture.h"
#include "client/app/MainWindowSteps.h"
#include "client/app/u_firstjobwizard.h"
#include "client/app/u_registeraccount.h"
#include "client/engine/RestoreTestSupport.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/EnhControls.h"
#include "controls/WizardPageControl.h"
#include "controls/tabbedheader.h"
#include "platform/Registry.h"
#include "serveradmin/app/AdminProgram.h"
#include "serveradmin/app/u_remote.h"
#include "serveradmin/app/u_startup.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara::test {
namespace {

namespace fs = std::filesystem;

using Fixture = TClientMainWindowFixture;

TGalleryWriter FirstBackupGallery() { return TGalleryWriter::ForProgram("kvbclient", "firstbackup", "First backup"); }

TEST(FirstBackup, AccountJobBackupRestoreAndTheAdministrationToolAsTheReadmeSays) {
  Fixture f;
  TempDir dir;
  const fs::path src = dir.path() / "My Files";
  MakeRestoreTree(src, 200000);
  const fs::path out = dir.path() / "Restored";
  fs::create_directories(out);
  TTestPicker picker;
  // A user who never ran the client: the first-job wizard comes after the first login.
  {
    platform::TRegistry reg(platform::HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.OpenKey(kClientSettingsKey, true));
    ASSERT_TRUE(reg.DeleteValue("NoJobWizard"));
  }

  // 1. The server with its defaults (its own home, a free loopback port).
  f.StartServer();

  // 2. kvbclient's window at its login page.
  TKvbClientMainForm& w = f.OpenWindow();
  ASSERT_EQ(steps::Page(w), MainPageLogin);
  EXPECT_EQ(w.windowTitle(), "KelvaraBackup - Login");
  FirstBackupGallery().Shoot("1 Log in", "first_1_login.png", "Step 2: kvbclient's login page", &w);

  // 3. "Create New Account...": "Register Account" filled in, "OK", "OK" on "Success".
  {
    TMessageBoxAnswerer answerer({"OK"});
    bool registered = false;
    WhenModal<TRegAccountForm>([&](TRegAccountForm* d) {
      EXPECT_EQ(d->windowTitle(), "Register Account");
      TypeInto(d->LoginEdit, "alice");
      TypeInto(d->PW1Edit, "secret1");
      TypeInto(d->PW2Edit, "secret1");
      TypeInto(d->ServerEdit, f.ServerText());
      TypeInto(d->DescEdit, "Alice's desk");
      FirstBackupGallery().Shoot("2 Account", "first_2_register.png", "Step 3: \"Register Account\" filled in", d);
      Click(d->OKButton);
      registered = true;
    });
    Click(w.AccCreateLabel);
    ASSERT_TRUE(Fixture::WaitFor([&] { return registered && !QApplication::activeModalWidget(); }));
    ASSERT_EQ(answerer.Seen().size(), 1u);
    EXPECT_EQ(answerer.Last().Caption, "Success");
  }

  // 4. The login; 5. the wizard for the empty job list, cancelled.
  int wizards = 0;
  WhenModal<TFirstJobWizardForm>([&](TFirstJobWizardForm* wizard) {
    EXPECT_EQ(wizard->windowTitle(), "Setting Up a Backup Job");
    FirstBackupGallery().Shoot("3 Job", "first_4_wizard.png", "Step 5: the wizard for the empty job list; \"Cancel\"", wizard);
    ++wizards;
    Click(wizard->CancelButton());
  });
  TypeInto(w.UserEdit, "alice");
  TypeInto(w.PasswordEdit, "secret1");
  TypeInto(w.ServerEdit, f.ServerText());
  FirstBackupGallery().Shoot("1 Log in", "first_3_login_filled.png", "Step 4: the new account's login, before \"Login >\"", &w);
  Click(w.ConnectButton);
  ASSERT_TRUE(f.WaitForLoginEnd());
  ASSERT_TRUE(f.WaitForPage(MainPageJobList));
  ASSERT_TRUE(Fixture::WaitFor([&] { return wizards == 1 && !QApplication::activeModalWidget(); }));

  // 6. "New...": "Backup Job Details" with a title and the folder.
  ASSERT_TRUE(NewJobThroughEditor(w, picker, "My Files", src.string(), false,
                                  [](QWidget* Dialog, const std::string& Step) {
                                    if (Step == "editor")
                                      FirstBackupGallery().Shoot("3 Job", "first_5_editor.png",
                                                      "Step 6: \"Backup Job Details\" with its title", Dialog);
                                    else if (Step == "folder")
                                      FirstBackupGallery().Shoot("3 Job", "first_6_folder.png",
                                                      "Step 6: \"Folder\" with the folder selected", Dialog);
                                    else
                                      FirstBackupGallery().Shoot("3 Job", "first_7_editor_folder.png",
                                                      "Step 6: \"Included Folders\" before \"OK\"", Dialog);
                                  }));
  ASSERT_EQ(w.SelectedJobTitle(), "My Files");
  ASSERT_TRUE(Fixture::WaitFor([&] { return !w.JobRefreshTimer->isActive(); }));
  EXPECT_EQ(w.JobLastRunLabel->text(), "This backup has never been executed.");
  QApplication::processEvents();
  FirstBackupGallery().Shoot("3 Job", "first_8_job_list.png", "Step 6: the new job in the \"Backup\" section", &w);

  // 7. "Start Backup" and "Finish".
  ASSERT_NO_FATAL_FAILURE(steps::RunSelectedJob(f, w, [&] {
    FirstBackupGallery().Shoot("4 Backup", "first_9_backup_done.png", "Step 7: the backup completed, before \"Finish\"", &w);
  }));

  // 8. "Restore": the backup, "Archive Contents >", "Restore >", "Change Folder...", "Start Restore".
  ASSERT_NO_FATAL_FAILURE(steps::ShowRestoreSection(w));
  ASSERT_EQ(w.StoredArchivesTreeview->topLevelItemCount(), 1);
  QTreeWidgetItem* group = w.StoredArchivesTreeview->topLevelItem(0);
  EXPECT_EQ(group->text(0), "My Files");
  ASSERT_EQ(group->childCount(), 1);
  steps::ClickNode(w, group->child(0));
  FirstBackupGallery().Shoot("5 Restore", "first_10_archives.png", "Step 8: the backup selected in the \"Restore\" section", &w);
  ASSERT_NO_FATAL_FAILURE(steps::OpenArchive(w, group->child(0)));
  FirstBackupGallery().Shoot("5 Restore", "first_11_contents.png", "Step 8: \"Archive Contents >\"", &w);
  ASSERT_NO_FATAL_FAILURE(steps::RestoreTo(w, picker, out, [&] {
    FirstBackupGallery().Shoot("5 Restore", "first_12_folders.png", "Step 8: the other folder, before \"Start Restore\"", &w);
  }));
  const QStringList log = w.RestoreLogMemo->toPlainText().split(QLatin1Char('\n'));
  EXPECT_TRUE(log.last().startsWith("Restore operation has been completed successfully.")) << log.join('\n').toStdString();
  FirstBackupGallery().Shoot("5 Restore", "first_13_restored.png", "Step 8: the restore completed", &w);
  EXPECT_EQ(DiffTrees(src, out), "");
  EXPECT_EQ(MetadataDifferences(src, out), std::vector<std::string>{});

  // 9. kvbadmin: the remote server at 127.0.0.1 as "administrator"; "Accounts", "History".
  ResetAdminProgramTerminating();
  SetAdminTerminateHandler([] {});
  {
    auto startup = std::make_unique<TKvbAdmStartupForm>();
    startup->show();
    EXPECT_EQ(startup->windowTitle(), "KelvaraBackup Server Configuration Manager");
    QTest::mouseClick(startup->RadioButton2(), Qt::LeftButton);
    startup->HostEdit()->clear();
    QTest::keyClicks(startup->HostEdit(), f.ServerText());
    QTest::keyClicks(startup->PWEdit(), "plumtreevexon");
    FirstBackupGallery().Shoot("6 Administration", "first_14_admin_login.png", "Step 9: kvbadmin's start-up form", startup.get());
    QTest::mouseClick(startup->OKButton(), Qt::LeftButton);
    ASSERT_TRUE(Fixture::WaitFor([&] {
      TKvbRemoteAdminForm* r = startup->RemoteWindow();
      return r && r->isVisible() && !r->UserListView()->findItems("alice", Qt::MatchExactly).isEmpty();
    }));
    TKvbRemoteAdminForm& admin = *startup->RemoteWindow();
    admin.UserListView()->setCurrentItem(admin.UserListView()->findItems("alice", Qt::MatchExactly).first());
    FirstBackupGallery().Shoot("6 Administration", "first_15_admin_accounts.png", "Step 9: \"Accounts\" lists the new account", &admin);
    admin.TabbedHeader1()->SetActivePage(TKvbRemoteAdminForm::pgHistory);
    ASSERT_TRUE(Fixture::WaitFor([&] {
      QTreeWidget* h = admin.HistoryListView();
      for (int i = 0; i < h->topLevelItemCount(); ++i)
        for (int c = 0; c < h->columnCount(); ++c)
          if (h->topLevelItem(i)->text(c) == "My Files") return true;
      return false;
    })) << "the backup in the history";
    FirstBackupGallery().Shoot("6 Administration", "first_16_admin_history.png", "Step 9: \"History\" shows the backup", &admin);
    startup.reset();
  }
  SetAdminTerminateHandler({});
  ResetAdminProgramTerminating();
}

}  // namespace
}  // namespace kelvara::test
