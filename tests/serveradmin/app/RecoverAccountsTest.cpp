// Recovering accounts for users whose archives remain after their accounts were removed, from
// the Maintenance page with the server stopped; the recovered accounts log in to the real
// server and find their archives.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <QTreeWidget>

#include "controls/AlphaGraphicsButton.h"
#include "controls/ElidedLabel.h"
#include "controls/EnhControls.h"
#include "controls/tabbedheader.h"
#include "server/KelvaraDatabase.h"
#include "server/UploadClient.h"
#include "serveradmin/app/AccountsPage.h"
#include "serveradmin/app/AdminWindowTestSupport.h"
#include "serveradmin/app/u_adduser.h"
#include "serveradmin/app/u_bulk.h"
#include "serveradmin/app/u_userrecover.h"
#include "support/qt/GalleryWriter.h"
#include "support/TestSupport.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara::test {
namespace {

// Logs in to the real server as User and backs up one file of 3000 bytes under Job; the test fails
// unless the session finishes and Backup returns at least 1.
void UploadAs(TAdminWindowFixture& f, const std::string& user, const std::string& password,
            const std::string& job) {
  TScriptedClient c(f.Server().Port(), user, password);
  const TClientOutcome outcome = c.Run([&](TScriptedClient& s) {
    EXPECT_GE(s.Backup(job, false, {{"a.txt", std::vector<uint8_t>(3000, 'x'), false}}), 1);
  });
  ASSERT_TRUE(outcome.done) << outcome.message;
}

bool FindsArchive(TAdminWindowFixture& f, const std::string& user, const std::string& password,
                  const std::string& job) {
  bool found = false;
  TScriptedClient c(f.Server().Port(), user, password);
  const TClientOutcome outcome = c.Run([&](TScriptedClient& s) {
    const TKelvaraArchiveID id = s.FindBackupID(job, found);
    // An archive ID alone is not enough: found is cleared unless the archive also holds a sequence
    // numbered 1 or higher.
    if (found) found = s.GetLastSequence(id) >= 1;
  });
  return outcome.done && found;
}

TEST(RecoverAccounts, RecoveredAccountsLogInAndFindTheirArchives) {
  TAdminWindowFixture f;
  f.AddAccount("gina", "gina-pw1");
  f.AddAccount("hugo", "hugo-pw1");
  f.AddAccount("iris", "iris-pw1");
  f.StartServer();
  UploadAs(f, "gina", "gina-pw1", "GinaJob");
  UploadAs(f, "hugo", "hugo-pw1", "HugoJob");
  UploadAs(f, "iris", "iris-pw1", "IrisJob");
  TKvbAdminForm& w = f.OpenWindow();
  w.TabbedHeader1()->SetActivePage(pgRepair);
  TMessageBoxAnswerer boxes;

  // Refused while the server runs.
  boxes.Answer("OK");
  // The server still runs, so the click shows only the refusal box and opens no dialog, which is
  // why exactly one box has been seen.
  QTest::mouseClick(w.RecoverButton(), Qt::LeftButton);
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_EQ(boxes.Last().Text, "Please stop the KelvaraBackup Service before continuing.");

  // The accounts' rows go; their archives stay.
  w.ConfigDB().DeleteUser("Gina");
  // The names are given in other cases than the stored "gina" and "hugo"; the recover list below
  // still shows both with no account, so the deletion does not depend on case.
  w.ConfigDB().DeleteUser("HUGO");

  // While their archives stay, their names are taken: neither the Add dialog nor the bulk
  // creation gives them to someone else.
  TModalScript taken;
  // The Add dialog offers the freed name with a new password; the OK answer armed next closes the
  // refusal box it raises.
  taken.Then<TAddUserForm>([](TAddUserForm* d) {
    QTest::keyClicks(d->LoginEdit, "Gina");
    QTest::keyClicks(d->PW1Edit, "other-pw");
    QTest::keyClicks(d->PW2Edit, "other-pw");
    QTest::mouseClick(d->OKButton, Qt::LeftButton);
  });
  boxes.Answer("OK");
  QTest::mouseClick(w.AccountsPage()->AddButton, Qt::LeftButton);
  ASSERT_TRUE(taken.Done());
  // The list shows no such account: the box says where the name is held and how it comes back.
  const std::string heldBy =
      "\", but the storage folder still holds the archives of an earlier account of that name, "
      "so the name is taken.\r\n\r\nTo give that account back with its archives, stop the "
      "service and use \"Recover Account Names\" on the Maintenance page; otherwise choose a "
      "different name.";
  // The text starts with the name as typed, then the shared tail held in heldBy.
  EXPECT_EQ(boxes.Last().Text, QString::fromStdString("No account is named \"Gina" + heldBy));
  TempDir names;
  // One account per line, fields separated by semicolons: login, password, description.
  WriteFile(names / "names.txt", "hugo;other-pw;Someone else\r\n");
  taken.Then<TBulkForm>([&](TBulkForm* d) {
    QTest::keyClicks(d->FileEdit, QString::fromStdString((names / "names.txt").string()));
    QTest::mouseClick(d->NextButton, Qt::LeftButton);
    // The OK answer is armed between the two Next clicks, so it is there for the refusal that the
    // second click raises.
    boxes.Answer("OK");
    QTest::mouseClick(d->NextButton, Qt::LeftButton);
  });
  QTest::mouseClick(w.AccountsPage()->BulkButton, Qt::LeftButton);
  ASSERT_TRUE(taken.Done());
  EXPECT_EQ(boxes.Last().Text,
            QString::fromStdString("Failed to create an account for \"hugo\". No account is named "
                                   "\"hugo" + heldBy));
  // Neither refused attempt gave the name to someone else: the new password logs in as neither
  // account.
  EXPECT_FALSE(f.CanLogIn("gina", "other-pw"));
  EXPECT_FALSE(f.CanLogIn("hugo", "other-pw"));
  f.Server().Stop();
  // The fixture's control must report the service stopped too, and the poll must take that in;
  // otherwise Recover is still refused.
  f.Control().State = platform::SERVICE_STOPPED;
  w.PollServiceState();

  TModalScript script;
  script.Then<TUserRecoverForm>([&](TUserRecoverForm* d) {
    // One row per user whose storage still holds archives: gina and hugo without accounts, iris
    // with hers.
    ASSERT_EQ(d->ListView2->topLevelItemCount(), 3);
    std::map<QString, QTreeWidgetItem*> rows;
    // Keyed by name, so the list's order does not matter; three keys prove the three names differ.
    for (int i = 0; i < 3; ++i) rows[d->ListView2->topLevelItem(i)->text(0)] = d->ListView2->topLevelItem(i);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows["gina"]->text(1), "No");
    EXPECT_EQ(rows["gina"]->checkState(0), Qt::Checked);
    EXPECT_EQ(rows["hugo"]->text(1), "No");
    EXPECT_EQ(rows["iris"]->text(1), "Yes");
    EXPECT_EQ(rows["iris"]->checkState(0), Qt::Unchecked);
    // A row of an existing account cannot be checked.
    EXPECT_FALSE(rows["iris"]->flags() & Qt::ItemIsUserCheckable);
    TGalleryWriter::ForProgram("kvbadmin", "accounts", "Accounts")
        .Shoot("Dialogs", "userrecover.png", "Recover Account Names", d);
    // No password: refused. Cancel to the question: stays.
    boxes.Answer("OK");
    // With Edit1 still empty the click is refused before any question is asked.
    QTest::mouseClick(d->RecoverButton, Qt::LeftButton);
    EXPECT_EQ(boxes.Last().Text, "A password must be specified for the new accounts.");
    QTest::keyClicks(d->Edit1, "back-again");
    // Cancel to "Create the selected accounts?" leaves the dialog open; only the later OK creates
    // them.
    boxes.Answer("Cancel");
    QTest::mouseClick(d->RecoverButton, Qt::LeftButton);
    EXPECT_EQ(boxes.Last().Text, "Create the selected accounts?");
    EXPECT_TRUE(d->isVisible());
    boxes.Answer("OK");
    QTest::mouseClick(d->RecoverButton, Qt::LeftButton);
  });
  QTest::mouseClick(w.RecoverButton(), Qt::LeftButton);
  ASSERT_TRUE(script.Done());
  // Six boxes in all: the first refusal, the Add refusal, the bulk refusal, the missing password,
  // and the question answered Cancel and then OK.
  EXPECT_EQ(boxes.Seen().size(), 6u);
  // The list was reloaded: the recovered accounts show every detail.
  TAccountsPage& page = *w.AccountsPage();
  // The recovered account is found in the reloaded page and shows the normal type and no recorded
  // login.
  ASSERT_TRUE(page.SelectUser("gina"));
  EXPECT_EQ(page.AccountTypeValue->text(), "Normal User Account");
  EXPECT_EQ(page.LastLogonValue->text(), "No login recorded");

  f.StartServer();
  // Both recovered accounts take the one password typed into the dialog, while iris, whose row
  // could not be checked, keeps her own.
  EXPECT_TRUE(f.CanLogIn("gina", "back-again"));
  EXPECT_TRUE(f.CanLogIn("hugo", "back-again"));
  EXPECT_TRUE(f.CanLogIn("iris", "iris-pw1"));
  EXPECT_TRUE(FindsArchive(f, "gina", "back-again", "GinaJob"));
  EXPECT_TRUE(FindsArchive(f, "hugo", "back-again", "HugoJob"));
}

}  // namespace
}  // namespace kelvara::test
