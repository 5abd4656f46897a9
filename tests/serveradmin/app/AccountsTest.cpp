// The Accounts page and its dialogs against the real server: accounts made, edited and removed
// through the window log in (or no longer do) at the running server; removing an account takes
// its real archives from catalogue and disk.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QTest>

#include "controls/AlphaGraphicsButton.h"
#include "controls/ElidedLabel.h"
#include "controls/EnhControls.h"
#include "controls/tabbedheader.h"
#include "e2e/StorageChecks.h"
#include "server/KelvaraChunkStorage.h"
#include "server/KelvaraDatabase.h"
#include "server/UploadClient.h"
#include "serveradmin/app/AccountsPage.h"
#include "serveradmin/app/AdminProgram.h"
#include "serveradmin/app/AdminWindowTestSupport.h"
#include "serveradmin/app/u_adduser.h"
#include "serveradmin/app/u_changepass.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara::test {
namespace {

namespace fs = std::filesystem;

TGalleryWriter AccountsGallery() { return TGalleryWriter::ForProgram("kvbadmin", "accounts", "Accounts"); }

// A hint counts as red only if its WindowText colour is exactly Qt::red; any other shade counts as
// not red.
bool IsRed(QLabel* label) { return label->palette().color(QPalette::WindowText) == QColor(Qt::red); }

// Clearing first replaces the old content; keyClicks then sends real key events, so the dialog's
// text-change checks run as they would for a user.
void Type(QLineEdit* edit, const QString& text) {
  edit->clear();
  QTest::keyClicks(edit, text);
}

// found stays false when no row has the name.
struct TAccountRow {
  bool found = false;
  int32_t type = 0;
  std::string description;
};

// GetUserList rows are ';'-separated, with the type in field 1 and the name in field 2. Everything
// from field 5 on is rejoined into the description, so a ';' inside it survives:
// "x;2;carol;a;b;Carol's; laptop" gives type 2 and the description "Carol's; laptop". The name
// comparison is exact, so callers pass the name as stored. If several rows match, the last one
// wins.
TAccountRow ReadAccount(TAdminWindowFixture& f, const std::string& name) {
  TAccountRow row;
  for (const std::string& line : f.Window().ConfigDB().GetUserList()) {
    const auto fields = QString::fromStdString(line).split(';');
    if (fields.value(2).toStdString() != name) continue;
    row.found = true;
    row.type = fields.value(1).toInt();
    row.description = fields.mid(5).join(';').toStdString();
  }
  return row;
}

// Each run is one backup job named Job<run> with three files, f0 to f2, of 2000, 2100 and 2200
// bytes, all filled with the letter 'a'+run so the runs differ in content. The third field is set
// only for f1. Three runs give the user three archives, as a later test checks.
void UploadArchives(TAdminWindowFixture& f, const std::string& user, const std::string& password,
                    int count) {
  for (int run = 0; run < count; ++run) {
    std::vector<TUploadFile> files;
    for (int i = 0; i < 3; ++i)
      files.push_back({"f" + std::to_string(i) + ".txt",
                       std::vector<uint8_t>(2000 + 100 * i, static_cast<uint8_t>('a' + run)),
                       i == 1});
    // A new client logs in for each run; the ASSERT only leaves this helper, not the calling test.
    TScriptedClient c(f.Server().Port(), user, password);
    TClientOutcome outcome =
        c.Run([&](TScriptedClient& s) { EXPECT_GE(s.Backup("Job" + std::to_string(run), true, files), 1); });
    ASSERT_TRUE(outcome.done) << outcome.message;
  }
}

TEST(Accounts, AddUserFormChecksAndCreatesAccountsThatLogIn) {
  TAdminWindowFixture f;
  f.StartServer();
  TKvbAdminForm& w = f.OpenWindow();
  TAccountsPage& page = *w.AccountsPage();
  // A fresh server lists only the administrator account.
  ASSERT_EQ(page.UserListView->count(), 1);  // administrator
  TMessageBoxAnswerer boxes;

  // checked proves that the scripted dialog reached its last step; if the dialog handler never
  // ran, the ASSERT after the click fails.
  bool checked = false;
  // Dialog steps are registered before the click that opens the modal dialog, because that click
  // only returns once the dialog has closed.
  TModalScript script;
  script.Then<TAddUserForm>([&](TAddUserForm* d) {
    EXPECT_FALSE(d->OKButton->isEnabled());
    EXPECT_EQ(d->GetAccountType(), kAccountNormal);
    EXPECT_EQ(d->RightText(0), "Yes");
    EXPECT_EQ(d->RightText(1), "Yes");
    EXPECT_EQ(d->RightText(2), "No");
    // The rights column follows the chosen type: index 0 turns right 1 off, and index 2 turns
    // right 2 on.
    d->ComboBox1->setCurrentIndex(0);
    EXPECT_EQ(d->RightText(1), "No");
    d->ComboBox1->setCurrentIndex(2);
    EXPECT_EQ(d->RightText(2), "Yes");
    AccountsGallery().Shoot("Dialogs", "adduser.png", "Add Account", d);
    // Invalid names keep the dialog open with the name hint in red.
    for (const char* name : {"1abc", "bo b", "a", "x-y"}) {
      Type(d->LoginEdit, QString::fromLatin1(name));
      Type(d->PW1Edit, "secret1");
      Type(d->PW2Edit, "secret1");
      // OK becomes enabled once the fields are filled; the name rules are only checked on the
      // click.
      EXPECT_TRUE(d->OKButton->isEnabled());
      QTest::mouseClick(d->OKButton, Qt::LeftButton);
      EXPECT_TRUE(d->isVisible()) << name;
      EXPECT_TRUE(IsRed(d->LoginHintLabel)) << name;
    }
    // The red name hint goes as soon as the name is valid, before OK.
    Type(d->LoginEdit, "Carol");
    EXPECT_FALSE(IsRed(d->LoginHintLabel));
    Type(d->PW1Edit, "secret1");
    Type(d->PW2Edit, "secret2");
    QTest::mouseClick(d->OKButton, Qt::LeftButton);
    EXPECT_TRUE(d->isVisible());
    EXPECT_FALSE(IsRed(d->LoginHintLabel));
    EXPECT_EQ(d->PWMsgLabel->text(), kPasswordMismatchText);
    EXPECT_TRUE(IsRed(d->PWMsgLabel));
    // A mismatch clears the confirmation field and disables OK until it is typed again.
    EXPECT_TRUE(d->PW2Edit->text().isEmpty());
    EXPECT_FALSE(d->OKButton->isEnabled());
    // Half the confirmation keeps it; the matching confirmation takes it away.
    QTest::keyClicks(d->PW2Edit, "secr");
    EXPECT_TRUE(IsRed(d->PWMsgLabel));
    QTest::keyClicks(d->PW2Edit, "et1");
    EXPECT_FALSE(IsRed(d->PWMsgLabel));
    EXPECT_NE(d->PWMsgLabel->text(), kPasswordMismatchText);
    // Four characters are too short; five are accepted, as the later "abcde" shows.
    Type(d->PW1Edit, "abcd");
    Type(d->PW2Edit, "abcd");
    QTest::mouseClick(d->OKButton, Qt::LeftButton);
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(d->PWMsgLabel->text(), kPasswordTooShortText);
    EXPECT_TRUE(IsRed(d->PWMsgLabel));
    // Typing into the first field alone removes the too-short hint at once.
    QTest::keyClicks(d->PW1Edit, "e");
    EXPECT_FALSE(IsRed(d->PWMsgLabel));
    EXPECT_NE(d->PWMsgLabel->text(), kPasswordTooShortText);
    Type(d->PW1Edit, "abcde");
    Type(d->PW2Edit, "abcde");
    // The surrounding spaces are stored trimmed, and index 2 maps to kAccountPowerUser; both are
    // checked on the stored row below.
    Type(d->DescEdit, "  Carol's laptop ");
    d->ComboBox1->setCurrentIndex(2);
    checked = true;
    QTest::mouseClick(d->OKButton, Qt::LeftButton);
  });
  QTest::mouseClick(page.AddButton, Qt::LeftButton);
  ASSERT_TRUE(checked);
  EXPECT_TRUE(boxes.Seen().empty());
  // Login works with the lowercase name although "Carol" was typed, and a password one letter off
  // is refused.
  EXPECT_TRUE(f.CanLogIn("carol", "abcde"));
  EXPECT_FALSE(f.CanLogIn("carol", "abcdf"));
  const TAccountRow carol = ReadAccount(f, "carol");
  EXPECT_EQ(carol.type, kAccountPowerUser);
  EXPECT_EQ(carol.description, "Carol's laptop");
  // The new item shows the name as typed.
  ASSERT_EQ(page.UserListView->count(), 2);
  EXPECT_EQ(page.UserListView->item(1)->text(), "Carol");

  // A name in use, in another case: refused, nothing changes.
  script.Then<TAddUserForm>([&](TAddUserForm* d) {
    Type(d->LoginEdit, "CAROL");
    Type(d->PW1Edit, "other1");
    Type(d->PW2Edit, "other1");
    QTest::mouseClick(d->OKButton, Qt::LeftButton);
  });
  // Seen counts every box shown since the answerer was created, so exactly one box means only the
  // duplicate-name refusal appeared.
  boxes.Answer("OK");
  QTest::mouseClick(page.AddButton, Qt::LeftButton);
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_EQ(boxes.Last().Text,
            "There is already an account with the same name, please choose a different name and "
            "try again!");
  EXPECT_TRUE(f.CanLogIn("carol", "abcde"));
  EXPECT_EQ(page.UserListView->count(), 2);
}

TEST(Accounts, EditsTakeEffectAndTheAdministratorKeepsItsRules) {
  TAdminWindowFixture f;
  f.AddAccount("dave", "dave-pw1");
  f.StartServer();
  TKvbAdminForm& w = f.OpenWindow();
  TAccountsPage& page = *w.AccountsPage();
  ASSERT_TRUE(page.SelectUser("dave"));
  EXPECT_TRUE(page.EditPanel->isVisible());
  // An account that was never used shows placeholder texts instead of a date and an address.
  EXPECT_EQ(page.LastLogonValue->text(), "No login recorded");
  EXPECT_EQ(page.LastIPValue->text(), "No connection recorded");
  TMessageBoxAnswerer boxes;
  TModalScript script;

  // Description and type.
  script.Then<TPWChangeForm>([&](TPWChangeForm* d) {
    EXPECT_EQ(d->AccountNameLabel->text(), "dave");
    // Opened through EditButton, the dialog keeps the password fields disabled, so only the
    // description and the type can change.
    EXPECT_TRUE(d->TypePanelVisible());
    EXPECT_FALSE(d->NewPW1Edit->isEnabled());
    Type(d->DescEdit, "Dave's desk");
    // Index 0 corresponds to kAccountLimited, as the stored type below shows.
    d->ComboBox1->setCurrentIndex(0);
    QTest::mouseClick(d->OKButton, Qt::LeftButton);
  });
  boxes.Answer("OK");
  QTest::mouseClick(page.EditButton, Qt::LeftButton);
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_EQ(boxes.Last().Text, "Account information has been updated.");
  EXPECT_EQ(ReadAccount(f, "dave").description, "Dave's desk");
  EXPECT_EQ(ReadAccount(f, "dave").type, kAccountLimited);
  EXPECT_EQ(page.AccountNameValue->text(), "dave [Dave's desk]");
  EXPECT_EQ(page.AccountTypeValue->text(), "Limited User Account");
  EXPECT_TRUE(f.CanLogIn("dave", "dave-pw1"));

  // Nothing changed: no message.
  script.Then<TPWChangeForm>([&](TPWChangeForm* d) { QTest::mouseClick(d->OKButton, Qt::LeftButton); });
  QTest::mouseClick(page.EditButton, Qt::LeftButton);
  EXPECT_EQ(boxes.Seen().size(), 1u);

  // A new password through "Change Password...": its checks, then the new one works.
  script.Then<TPWChangeForm>([&](TPWChangeForm* d) {
    // Opened through ChangePassword1Click, the dialog already has the password checkbox ticked and
    // its fields enabled.
    EXPECT_TRUE(d->PWChangeCheckBox->isChecked());
    EXPECT_TRUE(d->NewPW1Edit->isEnabled());
    EXPECT_FALSE(d->OKButton->isEnabled());
    Type(d->NewPW1Edit, "newpw");
    Type(d->NewPW2Edit, "newpx");
    QTest::mouseClick(d->OKButton, Qt::LeftButton);
    EXPECT_EQ(d->PWHintLabel->text(), kPasswordMismatchText);
    EXPECT_TRUE(d->NewPW2Edit->text().isEmpty());
    Type(d->NewPW2Edit, "newpw");
    EXPECT_FALSE(IsRed(d->PWHintLabel));  // the fields agree again
    EXPECT_NE(d->PWHintLabel->text(), kPasswordMismatchText);
    Type(d->NewPW1Edit, "newp");
    Type(d->NewPW2Edit, "newp");
    QTest::mouseClick(d->OKButton, Qt::LeftButton);
    EXPECT_EQ(d->PWHintLabel->text(), kPasswordTooShortText);
    EXPECT_TRUE(IsRed(d->PWHintLabel));
    EXPECT_TRUE(d->isVisible());
    Type(d->NewPW1Edit, "newpw");
    EXPECT_FALSE(IsRed(d->PWHintLabel));
    EXPECT_NE(d->PWHintLabel->text(), kPasswordTooShortText);
    Type(d->NewPW2Edit, "newpw");
    AccountsGallery().Shoot("Dialogs", "changepass.png", "Account Details with a new password", d);
    QTest::mouseClick(d->OKButton, Qt::LeftButton);
  });
  boxes.Answer("OK");
  page.ChangePassword1Click();
  ASSERT_EQ(boxes.Seen().size(), 2u);
  EXPECT_EQ(boxes.Last().Text, "Password has been changed.");
  // Once the new password is stored, the old one stops working.
  EXPECT_TRUE(f.CanLogIn("dave", "newpw"));
  EXPECT_FALSE(f.CanLogIn("dave", "dave-pw1"));

  // The administrator: fixed description, no type panel; a description-only edit stores
  // nothing, a new password is stored.
  ASSERT_TRUE(page.SelectUser("administrator"));
  script.Then<TPWChangeForm>([&](TPWChangeForm* d) {
    EXPECT_FALSE(d->TypePanelVisible());
    EXPECT_FALSE(d->ComboBox1->isVisible());
    EXPECT_FALSE(d->DescEdit->isEnabled());
    EXPECT_EQ(d->DescEdit->text(), "Administrator Account");
    AccountsGallery().Shoot("Dialogs", "changepass_admin.png", "Account Details of the administrator", d);
    QTest::mouseClick(d->OKButton, Qt::LeftButton);
  });
  QTest::mouseClick(page.EditButton, Qt::LeftButton);
  EXPECT_EQ(boxes.Seen().size(), 2u);
  // Reading the row here lets the test show that the password change below keeps the administrator
  // type.
  const TAccountRow before = ReadAccount(f, "administrator");
  EXPECT_EQ(before.type, kAccountAdministrator);
  script.Then<TPWChangeForm>([&](TPWChangeForm* d) {
    // The checkbox is ticked by hand because EditButton opens the dialog without it.
    d->PWChangeCheckBox->setChecked(true);
    Type(d->NewPW1Edit, "admin-2");
    Type(d->NewPW2Edit, "admin-2");
    QTest::mouseClick(d->OKButton, Qt::LeftButton);
  });
  boxes.Answer("OK");
  QTest::mouseClick(page.EditButton, Qt::LeftButton);
  ASSERT_EQ(boxes.Seen().size(), 3u);
  EXPECT_EQ(boxes.Last().Text, "Password has been changed.");
  EXPECT_EQ(ReadAccount(f, "administrator").type, kAccountAdministrator);
  EXPECT_TRUE(f.CanLogIn("administrator", "admin-2"));
  // Done confirms that every registered dialog step ran.
  EXPECT_TRUE(script.Done());
}

// A description longer than the 60 characters the dialogs let a user type (one imported from a
// file) survives a password change whole, and the details show it elided with the whole text
// in the tooltip.
TEST(Accounts, ALongStoredDescriptionIsKeptWholeThroughAnEdit) {
  TAdminWindowFixture f;
  std::string description;
  while (description.size() < 236) description += "Quarterly reports of the accounting department. ";
  description.resize(236);
  // Writing to the configuration database directly bypasses the dialog's length limit.
  f.Server().WithConfig([&](TKelvaraConfigDatabase& db) { db.AddUser("gina", "gina-pw1", kAccountNormal, description); });
  f.StartServer();
  TKvbAdminForm& w = f.OpenWindow();
  TAccountsPage& page = *w.AccountsPage();
  ASSERT_TRUE(page.SelectUser("gina"));
  const QString shown = QStringLiteral("gina [%1]").arg(QString::fromStdString(description));
  EXPECT_EQ(page.AccountNameValue->text(), shown);
  // ElidedLabel keeps the full text in text(); the tooltip is required only when the shown text
  // was shortened.
  if (page.AccountNameValue->ShownText() != shown) {
    EXPECT_EQ(page.AccountNameValue->toolTip(), shown);
  }
  TMessageBoxAnswerer boxes({"OK"});
  TModalScript script;
  script.Then<TPWChangeForm>([&](TPWChangeForm* d) {
    EXPECT_EQ(d->DescEdit->text().toStdString(), description);
    // Typing stops at the limit: the text as it was stays.
    d->DescEdit->end(false);
    QTest::keyClicks(d->DescEdit, "x");
    EXPECT_EQ(d->DescEdit->text().toStdString(), description);
    Type(d->NewPW1Edit, "gina-pw2");
    Type(d->NewPW2Edit, "gina-pw2");
    QTest::mouseClick(d->OKButton, Qt::LeftButton);
  });
  page.ChangePassword1Click();
  ASSERT_TRUE(script.Done());
  EXPECT_EQ(boxes.Last().Text, "Password has been changed.");
  // All 236 characters survive the edit, not a cut to 60.
  EXPECT_EQ(ReadAccount(f, "gina").description, description);
  EXPECT_TRUE(f.CanLogIn("gina", "gina-pw2"));
}

TEST(Accounts, RemovingAnAccountTakesItsArchivesFromCatalogueAndDisk) {
  TAdminWindowFixture f;
  f.AddAccount("erin", "erin-pw1");
  f.AddAccount("fred", "fred-pw1");
  f.StartServer();
  UploadArchives(f, "erin", "erin-pw1", 3);
  UploadArchives(f, "fred", "fred-pw1", 1);
  const fs::path storage = f.Server().Home() / "storage";
  TKvbAdminForm& w = f.OpenWindow();
  TAccountsPage& page = *w.AccountsPage();
  w.TabbedHeader1()->SetActivePage(pgAccounts);
  TMessageBoxAnswerer boxes;

  // The administrator, in any letter case, stays.
  ASSERT_TRUE(page.SelectUser("administrator"));
  // Only the list item's text changes to mixed case, so the refusal has to come from a
  // case-insensitive check on the selected name.
  page.UserListView->currentItem()->setText("AdMinistrator");
  boxes.Answer("OK");
  QTest::mouseClick(page.RemoveButton, Qt::LeftButton);
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_EQ(boxes.Last().Text, "You cannot delete the Administrator account!");
  EXPECT_TRUE(ReadAccount(f, "administrator").found);
  // The item text is restored so that later selection by name finds it.
  page.UserListView->currentItem()->setText("administrator");

  ASSERT_TRUE(page.SelectUser("erin"));
  // The pictures of the remote window's list: the server for the administrator, people else.
  for (int i = 0; i < page.UserListView->count(); ++i) {
    QListWidgetItem* item = page.UserListView->item(i);
    EXPECT_EQ(item->icon().pixmap(32).toImage(),
              BigListIcon(item->text() == "administrator" ? 1 : 0).pixmap(32).toImage())
        << item->text().toStdString();
  }
  EXPECT_NE(BigListIcon(0).pixmap(32).toImage(), BigListIcon(1).pixmap(32).toImage());
  AccountsGallery().Shoot("Accounts page", "accounts_page.png", "The Accounts page with a selection", &w);
  std::vector<std::string> erinFiles;
  {
    TKelvaraStorageDatabase db(storage);
    TKelvaraArchiveList archives;
    db.GetUserArchives("erin", 0, 0, archives);
    ASSERT_EQ(archives.Count(), 3);
    for (int i = 0; i < archives.Count(); ++i) erinFiles.push_back(archives.GetItem(i)->FileName);
  }
  // No: nothing happens.
  boxes.Answer("No");
  QTest::mouseClick(page.RemoveButton, Qt::LeftButton);
  EXPECT_TRUE(f.CanLogIn("erin", "erin-pw1"));
  boxes.Answer("Yes");
  // The Delete key in the list asks the same question as the button; the three boxes are the
  // administrator refusal, the No and this Yes.
  QTest::keyClick(page.UserListView, Qt::Key_Delete);
  ASSERT_EQ(boxes.Seen().size(), 3u);
  EXPECT_EQ(boxes.Last().Caption, "Confirm Delete");
  EXPECT_EQ(boxes.Last().Text,
            "Are you sure you want to permanently remove \"erin\" from the backup server?\r\n3 "
            "archives created by this user will also be deleted.\r\n\r\nAre you sure you want to "
            "continue?");
  EXPECT_FALSE(f.CanLogIn("erin", "erin-pw1"));
  EXPECT_FALSE(ReadAccount(f, "erin").found);
  // ExpectStorageConsistent returns the number of archives it finds, so 0 for erin and 1 for fred
  // shows that only erin's archives went.
  EXPECT_EQ(ExpectStorageConsistent(storage, "erin"), 0);
  for (const std::string& file : erinFiles) EXPECT_FALSE(fs::exists(storage / "erin" / file)) << file;
  EXPECT_EQ(ExpectStorageConsistent(storage, "fred"), 1);
  EXPECT_TRUE(f.CanLogIn("fred", "fred-pw1"));
  EXPECT_FALSE(page.SelectUser("erin"));

  // "Bob" added as typed, then removed (short question: no archives).
  TModalScript script;
  script.Then<TAddUserForm>([&](TAddUserForm* d) {
    Type(d->LoginEdit, "Bob");
    Type(d->PW1Edit, "bob-pw");
    Type(d->PW2Edit, "bob-pw");
    QTest::mouseClick(d->OKButton, Qt::LeftButton);
  });
  QTest::mouseClick(page.AddButton, Qt::LeftButton);
  // The list and SelectedUser keep the name as typed, while the stored row and the login use
  // lowercase.
  ASSERT_TRUE(page.SelectUser("Bob"));
  EXPECT_EQ(page.SelectedUser(), "Bob");
  boxes.Answer("Yes");
  QTest::mouseClick(page.RemoveButton, Qt::LeftButton);
  ASSERT_EQ(boxes.Seen().size(), 4u);
  // With no archives, the question leaves out the archive sentence.
  EXPECT_EQ(boxes.Last().Text,
            "Are you sure you want to permanently remove \"Bob\" from the backup server?");
  EXPECT_FALSE(ReadAccount(f, "bob").found);
  EXPECT_FALSE(f.CanLogIn("bob", "bob-pw"));
  EXPECT_FALSE(page.SelectUser("bob"));
}

TEST(Accounts, ArchiveRemovalGivesUpWhileABackupHoldsTheStorage) {
  TAdminWindowFixture f;
  f.AddAccount("gus", "gus-pw1");
  f.StartServer();
  UploadArchives(f, "gus", "gus-pw1", 2);
  // The server is stopped so that the test can open the storage database directly with no other
  // user of it.
  f.Server().Stop();
  const fs::path storage = f.Server().Home() / "storage";
  TKelvaraStorageDatabase db(storage);
  {
    // A backup of the account holds its chunk store: the removal waits, gives up, and every
    // archive stays whole.
    auto held = TKelvaraChunkStoreLock::TryAcquire(storage / "gus" / kChunkPageFileName);
    ASSERT_NE(held, nullptr);
    int polls = 0;
    // Removal is requested for "GUS" while the account is stored as "gus". While the lock is held,
    // the callback is polled, and it returns true for polls 1 to 4 and false on the fifth, so it
    // gives up after exactly five calls.
    EXPECT_FALSE(db.DeleteUserArchives("GUS", [&polls] { return ++polls < 5; }));
    EXPECT_EQ(polls, 5);
    // Both archives are still whole after the abandoned removal.
    EXPECT_EQ(ExpectStorageConsistent(storage, "gus"), 2);
  }
  std::vector<std::string> owners;
  db.GetArchiveUsers(owners);
  // The owner is listed under its stored lowercase name.
  EXPECT_EQ(owners, std::vector<std::string>{"gus"});
  // Once the lock is released at the end of the scope, the removal succeeds even with a callback
  // that would give up at once.
  EXPECT_TRUE(db.DeleteUserArchives("GUS", [] { return false; }));
  EXPECT_EQ(ExpectStorageConsistent(storage, "gus"), 0);
  // Calling again with the same vector leaves it empty, so the call replaces the list rather than
  // appending to it.
  db.GetArchiveUsers(owners);
  EXPECT_TRUE(owners.empty());
}

}  // namespace
}  // namespace kelvara::test
