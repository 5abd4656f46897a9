// Bulk account creation from a text file and from this machine's accounts, driven like a user
// on the real server's settings; the accounts made log in.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QTreeWidget>

#include "client/app/DialogTestSupport.h"
#include "controls/AlphaGraphicsButton.h"
#include "server/KelvaraDatabase.h"
#include "serveradmin/app/AccountsPage.h"
#include "serveradmin/app/AdminWindowTestSupport.h"
#include "serveradmin/app/u_bulk.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/GuiTestSupport.h"
#include "support/qt/HelpPages.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara::test {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(KELVARA_TEST_SOURCE_DIR) / "fixtures";

TGalleryWriter BulkAccountsGallery() { return TGalleryWriter::ForProgram("kvbadmin", "accounts", "Accounts"); }

QTreeWidgetItem* Row(TBulkForm* d, const QString& name) {
  for (int i = 0; i < d->ListView->topLevelItemCount(); ++i)
    if (d->ListView->topLevelItem(i)->text(0) == name) return d->ListView->topLevelItem(i);
  return nullptr;
}

QStringList Names(TBulkForm* d) {
  QStringList names;
  for (int i = 0; i < d->ListView->topLevelItemCount(); ++i) names << d->ListView->topLevelItem(i)->text(0);
  return names;
}

void Select(TBulkForm* d, const QString& name) {
  d->ListView->clearSelection();
  QTreeWidgetItem* row = Row(d, name);
  ASSERT_NE(row, nullptr) << name.toStdString();
  row->setSelected(true);
  d->ListView->setCurrentItem(row);
}

// Renames the selected row through its in-place editor (F2), as a user types: in the active
// dialog, as a window manager makes it again once a message box closed (a bare X server leaves
// no window active then), so that its default button's Return shortcut is live.
void Rename(TBulkForm* d, const QString& name) {
  d->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(d, 5000));
  QTest::keyClick(d->ListView, Qt::Key_F2);
  // The editor of an earlier rename may still wait for its deletion: take the one shown, once
  // it has the focus (a user types into it then; on a loaded X server that takes a moment).
  QPointer<QLineEdit> editor;
  (void)QTest::qWaitFor([&] {
    for (QLineEdit* e : d->ListView->viewport()->findChildren<QLineEdit*>())
      if (e->isVisible()) editor = e;
    return !editor.isNull() && editor->hasFocus();
  }, 5000);
  ASSERT_FALSE(editor.isNull());
  editor->selectAll();
  QTest::keyClicks(editor, name);
  QTest::keyClick(editor, Qt::Key_Return);
  EXPECT_TRUE(QTest::qWaitFor([&] { return editor.isNull() || !editor->isVisible(); }, 5000));
  QApplication::processEvents();
}

// Queues "Assign Password..." on the dialog and answers its masked question with Password.
void AssignPassword(TModalScript& script, TBulkForm* d, const QString& password) {
  QTimer::singleShot(0, d, [d] { d->AssignPassword(); });
  script.Now<QInputDialog>([password](QInputDialog* q) {
    EXPECT_EQ(q->textEchoMode(), QLineEdit::Password);
    EXPECT_EQ(q->labelText(), "Enter a password for the selected account(s):");
    q->setTextValue(password);
    q->accept();
  });
}

// Opened from the Accounts page as a user opens it: the source page in front with the file
// choice, "< Back" and "Continue >" disabled (no file named yet), "Cancel" ready; Back and
// Continue follow the page on the way there and back.
TEST(BulkAccounts, OpensOnItsSourcePageWithItsButtons) {
  TAdminWindowFixture f;
  TKvbAdminForm& w = f.OpenWindow();
  TModalScript script;
  bool checked = false;
  script.Then<TBulkForm>([&](TBulkForm* d) {
    EXPECT_EQ(d->windowTitle(), "Bulk Account Creation");
    EXPECT_EQ(d->Page(), 0);
    // The first page is the one on the screen, the account list is not.
    EXPECT_TRUE(d->FileRadio->isVisible());
    EXPECT_TRUE(d->FileRadio->isChecked());
    EXPECT_TRUE(d->FileEdit->isVisible());
    EXPECT_FALSE(d->ListView->isVisible());
    // The other source is this computer's accounts, in this system's words and its help's.
    EXPECT_EQ(d->ServerRadio->text(), "Import Login Accounts of This Computer");
    EXPECT_TRUE(HelpPageText(ShippedHelpFolder("kvbadmin") + "/accounts.html").contains(d->ServerRadio->text()));
    for (TAlphaGfxButton* b : {d->BackButton, d->NextButton, d->CancelButton}) EXPECT_TRUE(b->isVisible());
    EXPECT_EQ(d->BackButton->Caption(), "< Back");
    EXPECT_FALSE(d->BackButton->isEnabled());
    EXPECT_EQ(d->NextButton->Caption(), "Continue >");
    EXPECT_FALSE(d->NextButton->isEnabled());
    EXPECT_EQ(d->CancelButton->Caption(), "Cancel");
    EXPECT_TRUE(d->CancelButton->isEnabled());
    BulkAccountsGallery().Shoot("Dialogs", "bulk_opened.png", "Bulk Account Creation as it opens", d);
    QTest::keyClicks(d->FileEdit, QString::fromStdString((kFixtures / "bulk_accounts.txt").string()));
    EXPECT_TRUE(d->NextButton->isEnabled());
    QTest::mouseClick(d->NextButton, Qt::LeftButton);
    ASSERT_EQ(d->Page(), 1);
    EXPECT_TRUE(d->ListView->isVisible());
    EXPECT_FALSE(d->FileRadio->isVisible());
    EXPECT_TRUE(d->BackButton->isEnabled());
    EXPECT_EQ(d->NextButton->Caption(), "Finish");
    EXPECT_TRUE(d->NextButton->isEnabled());
    QTest::mouseClick(d->BackButton, Qt::LeftButton);
    EXPECT_EQ(d->Page(), 0);
    EXPECT_TRUE(d->FileRadio->isVisible());
    EXPECT_FALSE(d->BackButton->isEnabled());
    EXPECT_EQ(d->NextButton->Caption(), "Continue >");
    checked = true;
    QTest::mouseClick(d->CancelButton, Qt::LeftButton);
  });
  QTest::mouseClick(w.AccountsPage()->BulkButton, Qt::LeftButton);
  ASSERT_TRUE(script.Done());
  EXPECT_TRUE(checked);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST(BulkAccounts, FromAFileCreatesAccountsThatLogIn) {
  TAdminWindowFixture f;
  f.AddAccount("laura", "laura-old");
  f.StartServer();
  TKvbAdminForm& w = f.OpenWindow();
  TMessageBoxAnswerer boxes;
  TModalScript script;
  TBulkForm* bulk = nullptr;
  script.Then<TBulkForm>([&](TBulkForm* d) {
    bulk = d;
    EXPECT_EQ(d->Page(), 0);
    EXPECT_FALSE(d->BackButton->isEnabled());
    EXPECT_FALSE(d->NextButton->isEnabled());
    QTest::keyClicks(d->FileEdit, QString::fromStdString((kFixtures / "bulk_accounts.txt").string()));
    EXPECT_TRUE(d->NextButton->isEnabled());
    BulkAccountsGallery().Shoot("Dialogs", "bulk_source.png", "Bulk Account Creation: the source", d);
    QTest::mouseClick(d->NextButton, Qt::LeftButton);
    ASSERT_EQ(d->Page(), 1);
    EXPECT_EQ(Names(d), QStringList({"hannah", "ivan", "jack", "k-9", "laura"}));
    EXPECT_EQ(Row(d, "ivan")->text(2), "Ivan; second floor");
    EXPECT_EQ(Row(d, "ivan")->text(3), "Normal");
    // Passwords show masked; the row keeps the real one.
    EXPECT_EQ(Row(d, "hannah")->text(1), kBulkPasswordMask);
    EXPECT_EQ(TBulkForm::RowPassword(Row(d, "ivan")), "ivan-pw1");
    EXPECT_TRUE(Row(d, "jack")->text(1).isEmpty());
    // A row without password stops "Finish".
    boxes.Answer("OK");
    QTest::mouseClick(d->NextButton, Qt::LeftButton);
    ASSERT_EQ(boxes.Seen().size(), 1u);
    EXPECT_EQ(boxes.Last().Text.left(54), "You have to assign a password for each account first, ");
    EXPECT_EQ(d->ListView->selectedItems().value(0), Row(d, "jack"));
    boxes.Answer("OK");
    AssignPassword(script, d, "jk1");  // too short
  });
  script.Then<TBulkForm>([&](TBulkForm* d) {
    ASSERT_EQ(boxes.Seen().size(), 2u);
    EXPECT_EQ(boxes.Last().Text, "Password is too short.");
    EXPECT_TRUE(TBulkForm::RowPassword(Row(d, "jack")).isEmpty());
    AssignPassword(script, d, "jack-pw");
  });
  script.Then<TBulkForm>([&](TBulkForm* d) {
    EXPECT_EQ(TBulkForm::RowPassword(Row(d, "jack")), "jack-pw");
    EXPECT_EQ(Row(d, "jack")->text(1), kBulkPasswordMask);
    // An invalid name stops "Finish" on its row.
    boxes.Answer("OK");
    QTest::mouseClick(d->NextButton, Qt::LeftButton);
    ASSERT_EQ(boxes.Seen().size(), 3u);
    EXPECT_TRUE(boxes.Last().Text.startsWith("\"k-9\" is not a valid account name"));
    EXPECT_EQ(d->ListView->selectedItems().value(0), Row(d, "k-9"));
    // Renamed to another row's name (other case) or to nothing: the old name stays.
    Rename(d, "HANNAH");
    EXPECT_NE(Row(d, "k-9"), nullptr);
    Rename(d, "   ");
    EXPECT_NE(Row(d, "k-9"), nullptr);
    Rename(d, " kay9 ");
    ASSERT_NE(Row(d, "kay9"), nullptr);
    // Power user through the menu's type entry.
    Select(d, "kay9");
    d->TypeActions[2]->trigger();
    EXPECT_EQ(Row(d, "kay9")->text(3), "Power User");
    // Unselect all disables "Finish"; select all enables it again.
    d->UnselectAllAction->trigger();
    EXPECT_FALSE(d->NextButton->isEnabled());
    d->SelectAllAction->trigger();
    EXPECT_TRUE(d->NextButton->isEnabled());
    BulkAccountsGallery().Shoot("Dialogs", "bulk_accounts.png", "Bulk Account Creation: the accounts", d);
    // laura exists: the question goes on with OK (she is the last row).
    boxes.Answer("OK");
    QTest::mouseClick(d->NextButton, Qt::LeftButton);
  });
  QTest::mouseClick(w.AccountsPage()->BulkButton, Qt::LeftButton);
  ASSERT_TRUE(script.Done());
  ASSERT_EQ(boxes.Seen().size(), 4u);
  EXPECT_EQ(boxes.Last().Text,
            "Failed to create an account for \"laura\". An account with the same name does "
            "already exist.");
  EXPECT_TRUE(f.CanLogIn("hannah", "hannah-pw"));
  EXPECT_TRUE(f.CanLogIn("ivan", "ivan-pw1"));
  EXPECT_TRUE(f.CanLogIn("jack", "jack-pw"));
  EXPECT_TRUE(f.CanLogIn("kay9", "k9-pass"));
  EXPECT_TRUE(f.CanLogIn("laura", "laura-old"));
  int64_t id;
  std::string stored;
  int32_t type = 0;
  ASSERT_TRUE(w.ConfigDB().GetUser("kay9", id, stored, type));
  EXPECT_EQ(type, kAccountPowerUser);
  EXPECT_TRUE(w.AccountsPage()->SelectUser("kay9"));  // the list was reloaded
  (void)bulk;
}

TEST(BulkAccounts, CancelInAFailureStopsWithTheRestChecked) {
  TAdminWindowFixture f;
  // A user who has chosen no file yet: the picker opens in the home folder.
  test::TPrivateHome home;
  f.AddAccount("hannah", "hannah-old");
  TKvbAdminForm& w = f.OpenWindow();
  TMessageBoxAnswerer boxes;
  TModalScript script;
  // The file comes from the "..." button's picker.
  script.Then<TBulkForm>([&](TBulkForm* d) {
    QTimer::singleShot(0, d, [d] { QTest::mouseClick(d->BrowseButton, Qt::LeftButton); });
    script.Now<QFileDialog>([&home](QFileDialog* picker) {
      EXPECT_TRUE(picker->testOption(QFileDialog::DontUseNativeDialog));
      EXPECT_EQ(picker->nameFilters(), QStringList({"Text Files (*.txt)", "All Files (*)"}));
      EXPECT_EQ(picker->fileMode(), QFileDialog::ExistingFile);
      EXPECT_EQ(picker->directory().absolutePath().toStdString(), home.Home().string());
      picker->setDirectory(QString::fromStdString(kFixtures.string()));
      picker->selectFile("bulk_accounts.txt");
      QMetaObject::invokeMethod(picker, "accept", Qt::QueuedConnection);
    });
  });
  script.Then<TBulkForm>([&](TBulkForm* d) {
    EXPECT_EQ(d->FileEdit->text().toStdString(), (kFixtures / "bulk_accounts.txt").string());
    QTest::mouseClick(d->NextButton, Qt::LeftButton);
    for (const char* name : {"jack", "k-9", "laura"}) Row(d, name)->setCheckState(0, Qt::Unchecked);
    boxes.Answer("Cancel");
    QTest::mouseClick(d->NextButton, Qt::LeftButton);
    ASSERT_EQ(boxes.Seen().size(), 1u);
    EXPECT_TRUE(boxes.Last().Text.startsWith("Failed to create an account for \"hannah\""));
    // Stopped: still open, the tried row unchecked, the next one still checked.
    EXPECT_TRUE(d->isVisible());
    EXPECT_FALSE(d->Creating());
    EXPECT_TRUE(d->CancelButton->isEnabled());
    EXPECT_EQ(Row(d, "hannah")->checkState(0), Qt::Unchecked);
    EXPECT_EQ(Row(d, "ivan")->checkState(0), Qt::Checked);
    QTest::mouseClick(d->CancelButton, Qt::LeftButton);
  }, [](TBulkForm* d) { return !d->FileEdit->text().isEmpty(); });
  QTest::mouseClick(w.AccountsPage()->BulkButton, Qt::LeftButton);
  ASSERT_TRUE(script.Done());
  int64_t id;
  std::string stored;
  int32_t type;
  EXPECT_FALSE(w.ConfigDB().GetUser("ivan", id, stored, type));
  EXPECT_TRUE(w.ConfigDB().CheckUserPassword("hannah", "hannah-old", id, type));
}

TEST(BulkAccounts, LocalMachineReaderKeepsLoginAccountsSorted) {
  std::vector<platform::TLocalAccount> all;
  const platform::TLocalAccountFiles files{(kFixtures / "passwd").string(), (kFixtures / "shadow").string(),
                                           (kFixtures / "login.defs").string()};
  ASSERT_TRUE(platform::ReadLocalAccounts(all, files));
  std::map<std::string, bool> disabled;
  for (const auto& a : all) disabled[a.Name] = a.Disabled;
  EXPECT_EQ(disabled.count("root"), 0u);
  EXPECT_EQ(disabled.count("below"), 0u);
  EXPECT_EQ(disabled.count("nobody"), 0u);
  EXPECT_TRUE(disabled.at("locked"));
  EXPECT_TRUE(disabled.at("noshell"));
  EXPECT_TRUE(disabled.at("falseshell"));
  EXPECT_FALSE(disabled.at("zoe"));
  EXPECT_FALSE(platform::ReadLocalAccounts(all, {"/nonexistent/passwd", "", ""}));

  EnsureApplication();
  TempDir dir;
  TKelvaraConfigDatabase config;
  config.Open(dir.path());
  TBulkForm d(nullptr, config, nullptr);
  d.AccountFiles = files;
  d.ServerRadio->setChecked(true);
  EXPECT_FALSE(d.NextButton->isEnabled());
  EXPECT_FALSE(d.FileEdit->isEnabled());
  TMessageBoxAnswerer boxes({"OK"});
  // Another machine's accounts cannot be read here.
  QTest::keyClicks(d.ServerEdit, "fileserver.example");
  QTest::mouseClick(d.NextButton, Qt::LeftButton);
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_EQ(boxes.Last().Text,
            "Reading the account names of another computer is not available on this system. "
            "Check \"Read from local machine\" to import the accounts of this computer.");
  EXPECT_EQ(d.Page(), 0);
  // "localhost" names this machine, as does the box.
  d.ServerEdit->setText("localhost");
  QTest::mouseClick(d.NextButton, Qt::LeftButton);
  ASSERT_EQ(d.Page(), 1);
  EXPECT_EQ(Names(&d), QStringList({"adam", "mia", "zoe"}));
  QTest::mouseClick(d.BackButton, Qt::LeftButton);
  d.LocalCheckBox->setChecked(true);
  EXPECT_TRUE(d.ServerEdit->text().isEmpty());
  EXPECT_FALSE(d.ServerEdit->isEnabled());
  QTest::mouseClick(d.NextButton, Qt::LeftButton);
  ASSERT_EQ(d.Page(), 1);
  EXPECT_EQ(Names(&d), QStringList({"adam", "mia", "zoe"}));
  EXPECT_EQ(Row(&d, "zoe")->text(2), "Zoe Miller");
  EXPECT_TRUE(Row(&d, "adam")->text(1).isEmpty());
  EXPECT_EQ(d.NextButton->Caption(), "Finish");
}

}  // namespace
}  // namespace kelvara::test
