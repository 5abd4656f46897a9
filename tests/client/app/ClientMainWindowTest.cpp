// The client's main window against a real server: the login road (plain, remembered, another
// account), the failure panel, the administrator's impersonation, logout and the loss of the
// session, settings, help and the window's shape on each page.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>

#include "client/app/AppTestSupport.h"
#include "client/app/ClientMainWindowFixture.h"
#include "client/app/frmChangePass.h"
#include "client/app/u_accountchanged.h"
#include "client/app/u_registeraccount.h"
#include "code/KelvaraAuthCache.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/EnhControls.h"
#include "controls/GraphicButton.h"
#include "controls/ListViewEx.h"
#include "controls/WizardPageControl.h"
#include "platform/Registry.h"
#include "platform/qt/WindowMessages.h"
#include "platform/qt/WindowPeerMessages.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/HelpPages.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara::test {
namespace {

// Builds a writer for the "mainwindow" page of the kvbclient gallery; the tests file each shot
// under a section name and a picture file name.
TGalleryWriter ClientMainWindowGallery() {
  return TGalleryWriter::ForProgram("kvbclient", "mainwindow", "Main window");
}

// Loads the stored login anew on each call, so a test sees what the window has written by then, as
// with the Remember Password choice made from the menu below.
TKelvaraAuthCache RememberedLogin() {
  TKelvaraAuthCache cache;
  cache.Load();
  return cache;
}

// The index of the page in front, compared with the MainPage constants.
int CurrentPage(TKvbClientMainForm& w) { return w.WizardPageControl1->currentIndex(); }

// Opens the account menu by clicking the account label and chooses Item.
void ChooseFromAccountMenu(TKvbClientMainForm& w, QAction* Item) {
  // A failed assertion here returns from this helper only; the calling test goes on.
  Click(w.AuthInfoLabel);
  // The menu pops up after the label's click, so the helper waits for it before it clicks an item.
  ASSERT_TRUE(TClientMainWindowFixture::WaitFor([&] { return w.AuthOptionsMenu->isVisible(); }));
  // A hidden or disabled item would take no click; the message names the item that failed.
  ASSERT_TRUE(Item->isVisible() && Item->isEnabled()) << Item->text().toStdString();
  // Clicks the middle of the item's rectangle inside the menu, as a user picks it.
  QTest::mouseClick(w.AuthOptionsMenu, Qt::LeftButton, {}, w.AuthOptionsMenu->actionGeometry(Item).center());
}

TEST(ClientMainWindow, logs_in_to_the_backup_section_with_account_and_server_in_the_header) {
  TClientMainWindowFixture f;
  f.StartServer();
  f.AddAccount("Alice", "alice-pw");
  TKvbClientMainForm& w = f.OpenWindow();
  EXPECT_EQ(CurrentPage(w), MainPageLogin);
  EXPECT_EQ(w.windowTitle(), "KelvaraBackup - Login");
  EXPECT_TRUE(w.SavePWCheckbox->isChecked()) << "checked by default";
  EXPECT_FALSE(w.ConnectButton->isEnabled()) << "nothing typed yet";
  ClientMainWindowGallery().Shoot("Login", "login_empty.png", "Login page at the first start", &w);

  // "Create New Account..." takes the server typed so far.
  TypeInto(w.ServerEdit, f.ServerText());
  QString registerServer;
  // Registered before the click: the dialog is modal, so the click only returns after this watcher
  // has read the server and cancelled the dialog.
  WhenModal<TRegAccountForm>([&](TRegAccountForm* d) {
    registerServer = d->ServerEdit->text();
    Click(d->CancelButton);
  });
  Click(w.AccCreateLabel);
  EXPECT_EQ(registerServer, f.ServerText());

  // Login's default leaves Remember Password unchecked, which the account menu check further down
  // relies on.
  ASSERT_TRUE(f.Login("Alice", "alice-pw"));
  EXPECT_EQ(CurrentPage(w), MainPageJobList);
  EXPECT_EQ(w.AuthInfoLabel->text(), "Alice");
  // The header shows the host alone, without a port.
  EXPECT_EQ(w.ServerInfoLabel->text(), "127.0.0.1");
  EXPECT_TRUE(w.AuthInfoLabel->isVisible());
  EXPECT_TRUE(w.ServerInfoLabel->isVisible());
  // The backup button stays pressed and disabled while its own section is in front; the restore
  // button is the way out.
  EXPECT_TRUE(w.BackupHeaderButton->IsDown());
  EXPECT_FALSE(w.BackupHeaderButton->isEnabled());
  EXPECT_TRUE(w.RestoreHeaderButton->isEnabled());
  // The window becomes resizable after the login; after a logout it is fixed again.
  EXPECT_TRUE(w.Sizeable());
  // The account's job folder, lower-cased and private.
  const std::filesystem::path jobs = std::filesystem::path(w.JobRoot) / "alice";
  // JobRoot ends in a slash, and the path join above adds "alice" after it without a second one.
  EXPECT_EQ(w.JobRoot, (f.Home().AppData() / "KelvaraBackup.Jobs").string() + "/");
  struct stat st {};
  ASSERT_EQ(::stat(jobs.c_str(), &st), 0);
  // Masked with 0777, the mode has to be 0700: only the owner may read, write or enter.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(w.LogFolder, (f.Home().Documents() / "KelvaraBackup Logs").string() + "/");
  ClientMainWindowGallery().Shoot("Sections", "section_backup.png", "Backup section after the login", &w);

  // "Remember Password" of the account menu follows the check box and is remembered at once.
  ASSERT_FALSE(w.SavePWCheckbox->isChecked()) << "logged in without it";
  EXPECT_FALSE(RememberedLogin().RememberPassword);
  // The menu item flips the check box and writes the choice to the stored login at once, without
  // closing the window.
  ChooseFromAccountMenu(w, w.RememberUsernamePassword1);
  EXPECT_TRUE(w.SavePWCheckbox->isChecked());
  EXPECT_TRUE(RememberedLogin().RememberPassword);

  // The header's other section, and back.
  Click(w.HeaderBarRestoreLabel);
  EXPECT_EQ(CurrentPage(w), MainPageRestore);
  EXPECT_EQ(w.windowTitle(), "KelvaraBackup - Restore Archive");
  // Once the restore section is in front, the header shows the backup label as the way back.
  EXPECT_TRUE(w.HeaderbarBackupLabel->isVisible());
  ClientMainWindowGallery().Shoot("Sections", "section_restore.png", "Restore section", &w);
  Click(w.BackupHeaderButton);
  EXPECT_EQ(CurrentPage(w), MainPageJobList);
}

TEST(ClientMainWindow, the_remembered_login_is_kept_as_asked_and_another_account_asks_first) {
  TClientMainWindowFixture f;
  f.StartServer();
  f.AddAccount("alice", "alice-pw");
  f.AddAccount("bob", "bob-pw");
  {
    TKvbClientMainForm& w = f.OpenWindow();
    // The block ends this reference before CloseWindow, so no later line reaches the closed window
    // through it.
    ASSERT_TRUE(f.Login("alice", "alice-pw", /*Remember=*/false));
    EXPECT_EQ(CurrentPage(w), MainPageJobList);
  }
  f.CloseWindow();
  // Read after the window closed; the account, host and the test server's port are kept even
  // without a remembered password.
  TKelvaraAuthCache cache = RememberedLogin();
  EXPECT_EQ(cache.Account, "alice");
  EXPECT_EQ(cache.ServerName, "127.0.0.1");
  EXPECT_EQ(cache.ServerPort, f.Server().Port());
  EXPECT_FALSE(cache.RememberPassword);
  EXPECT_EQ(cache.Password, "") << "no password without Remember Password";

  {
    // Without a password the new window waits on the login page.
    TKvbClientMainForm& w = f.OpenWindow();
    // The new window fills the login fields from the stored login.
    EXPECT_EQ(w.UserEdit->text(), "alice");
    EXPECT_EQ(w.ServerEdit->text(), f.ServerText());
    EXPECT_EQ(w.PasswordEdit->text(), "");
    EXPECT_FALSE(w.SavePWCheckbox->isChecked());
    // BorderPanel3 is the connecting panel; with no password stored nothing starts, so it stays
    // hidden.
    EXPECT_TRUE(w.BorderPanel3->isHidden());
    ASSERT_TRUE(f.Login("alice", "alice-pw", /*Remember=*/true));
  }
  f.CloseWindow();
  cache = RememberedLogin();
  EXPECT_TRUE(cache.RememberPassword);
  EXPECT_EQ(cache.Password, "alice-pw");

  // With the password the window logs in by itself.
  TKvbClientMainForm& w = f.OpenWindow();
  EXPECT_FALSE(w.BorderPanel3->isHidden()) << "connecting at once";
  // WaitForLoginEnd is true for a login that reached the job list and false for a refused one.
  ASSERT_TRUE(f.WaitForLoginEnd());
  EXPECT_EQ(CurrentPage(w), MainPageJobList);
  EXPECT_EQ(w.AuthInfoLabel->text(), "alice");

  // Another account asks before it replaces the remembered one; No keeps it, the session goes on.
  ChooseFromAccountMenu(w, w.Logout1);
  ASSERT_EQ(CurrentPage(w), MainPageLogin);
  bool asked = false;
  // Set before the login, which brings up this modal dialog on its way: it names the remembered
  // account and the new one, and No keeps the stored login.
  WhenModal<TAccountChangedDialogForm>([&](TAccountChangedDialogForm* d) {
    asked = true;
    EXPECT_EQ(d->OldAccount, "alice");
    EXPECT_EQ(d->NewAccount, "bob");
    Click(d->NoButton);
  });
  ASSERT_TRUE(f.Login("bob", "bob-pw", true));
  EXPECT_TRUE(asked);
  EXPECT_EQ(CurrentPage(w), MainPageJobList);
  EXPECT_EQ(w.AuthInfoLabel->text(), "bob");
  // Declining to replace the stored login does not stop bob's session.
  EXPECT_TRUE(w.KelvaraCSClient1().HasSession());
  cache = RememberedLogin();
  EXPECT_EQ(cache.Account, "alice");
  EXPECT_EQ(cache.Password, "alice-pw");
}

// One refused login: Name labels the trace and picks the gallery shots, Text is the failure
// panel's expected wording.
struct TFailureCase {
  const char* Name;
  QString Server;  // empty: the test server
  QString User, Password;
  QString Text;  // the failure panel's text
};

TEST(ClientMainWindow, the_failure_panel_shows_why_a_login_failed) {
  TClientMainWindowFixture f;
  f.StartServer();
  f.AddAccount("alice", "alice-pw");
  // A loopback port with nothing bound to it, for the case where the connection is refused.
  const uint16_t unused = FreeLoopbackPort();
  // Three ways to fail: the server refuses the password, nothing answers on the port, and the name
  // cannot be resolved, as .invalid names never resolve.
  const TFailureCase cases[] = {
      {"wrong password", QString(), "alice", "wrong-pw", "Invalid username or password."},
      {"nothing listening", QStringLiteral("127.0.0.1:%1").arg(unused), "alice", "alice-pw",
       "Connection could not be established."},
      {"unknown host", "backup.example.invalid", "alice", "alice-pw",
       "Connection failed, the hostname \"backup.example.invalid\" could not be resolved."},
  };
  // One window runs all cases in turn, so each case also proves the controls came back for the
  // next try.
  TKvbClientMainForm& w = f.OpenWindow();
  for (const TFailureCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // TypeLogin starts the attempt without waiting for its end, so the next line sees the window
    // while it connects.
    f.TypeLogin(c.User, c.Password, false, c.Server);
    EXPECT_FALSE(w.UserEdit->isEnabled()) << "login controls are disabled while connecting";
    if (std::string(c.Name) == "nothing listening")
      ClientMainWindowGallery().Shoot("Login", "login_connecting.png", "Connecting", &w);
    ASSERT_FALSE(f.WaitForLoginEnd());
    EXPECT_EQ(CurrentPage(w), MainPageLogin);
    // Label15 carries the failure text.
    EXPECT_EQ(w.Label15->text(), c.Text);
    EXPECT_TRUE(w.UserEdit->isEnabled());
    EXPECT_TRUE(w.ConnectButtonPanel->isVisible());
    if (std::string(c.Name) == "wrong password")
      ClientMainWindowGallery().Shoot("Login", "login_failure.png", "A refused login", &w);
  }
  // After the failures the window is fitted to its minimum height.
  EXPECT_EQ(w.height(), w.minimumHeight()) << "a fitted dialog frame";
}

TEST(ClientMainWindow, the_port_after_the_colon_must_be_a_port_number) {
  TClientMainWindowFixture f;
  TKvbClientMainForm& w = f.OpenWindow();
  // Each row: the typed server text, whether it is accepted and the port it gives; "host" alone
  // gives 17017, 0 and 65535 are the ends of the range, and 65536, negatives, letters and an empty
  // port are refused.
  struct {
    QString Text;
    bool Passes;
    uint16_t Port;
  } cases[] = {{"host:0", true, 0},          {"host:65535", true, 65535}, {"host", true, 17017},
               {"host:65536", false, 0},     {"host:-1", false, 0},       {"host:abc", false, 0},
               {"host:", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text.toStdString());
    std::string host;
    // Starts at 1, so the "host:0" row only passes if the parser wrote 0 into it.
    uint16_t port = 1;
    QString portText;
    EXPECT_EQ(ParseServerText(c.Text, host, port, portText), c.Passes);
    if (c.Passes) {
      EXPECT_EQ(host, "host");
      EXPECT_EQ(port, c.Port);
    }
  }
  // Typed and clicked: the box, and no login starts.
  TMessageBoxAnswerer answerer({"OK"});
  TypeInto(w.UserEdit, "alice");
  TypeInto(w.PasswordEdit, "pw");
  TypeInto(w.ServerEdit, "127.0.0.1:-1");
  Click(w.ConnectButton);
  ASSERT_EQ(answerer.Seen().size(), 1u);
  EXPECT_EQ(answerer.Last().Text, "\"-1\" is not a valid port number.");
  EXPECT_EQ(answerer.Last().Caption, "Error");
  EXPECT_EQ(answerer.Last().Icon, QMessageBox::Critical);
  // The bad port stops everything before a session or the connecting panel.
  EXPECT_FALSE(w.KelvaraCSClient1().HasSession());
  EXPECT_TRUE(w.BorderPanel3->isHidden());
}

TEST(ClientMainWindow, a_full_server_queues_the_login_until_cancel) {
  TClientMainWindowFixture f;
  // A limit of one session, set before the server starts; bob's session below takes that one slot.
  f.Server().SetEnv("KELVARA_SESSION_LIMIT", "1");
  f.StartServer();
  f.AddAccount("alice", "alice-pw");
  f.AddAccount("bob", "bob-pw");
  TEngineSession holder(f.Server().Port());
  ASSERT_TRUE(holder.Login("bob", "bob-pw"));

  TKvbClientMainForm& w = f.OpenWindow();
  f.TypeLogin("alice", "alice-pw", false);
  // BorderPanel4 is the queue panel; it shows once the server puts the login in its queue.
  ASSERT_TRUE(f.WaitFor([&] { return !w.BorderPanel4->isHidden(); }));
  // alice waits first in line, position 1.
  EXPECT_EQ(w.Label15->text(), "Server has reached its client limit. Position in queue is 1, please wait...");
  EXPECT_FALSE(w.BorderPanel3->isHidden()) << "still connecting";
  ClientMainWindowGallery().Shoot("Login", "login_queue.png", "Waiting in the server's queue", &w);

  Click(w.ConnectCancelButton);
  // Cancel gives up the queued attempt; the session goes away shortly after, hence the wait.
  ASSERT_TRUE(f.WaitFor([&] { return !w.KelvaraCSClient1().HasSession(); }));
  EXPECT_EQ(CurrentPage(w), MainPageLogin);
  EXPECT_TRUE(w.BorderPanel3->isHidden());
  EXPECT_TRUE(w.BorderPanel4->isHidden());
  EXPECT_TRUE(w.UserEdit->isEnabled());
  // The cancel button is enabled again for the next attempt.
  EXPECT_TRUE(w.ConnectCancelButton->isEnabled());
}

TEST(ClientMainWindow, the_administrator_impersonates_an_account_and_sees_only_its_restore_section) {
  TClientMainWindowFixture f;
  f.StartServer();
  f.SetAdministratorPassword("admin-pw");
  f.AddAccount("alice", "alice-pw", 2, "account of alice");
  f.AddAccount("bob", "bob-pw", 2, "account of bob");
  {
    // A stored login of another account on another server; the end of the test shows the
    // administrator's login left it alone.
    TKelvaraAuthCache cache;
    cache.Account = "carol";
    cache.ServerName = "backup.example";
    cache.RememberPassword = false;
    cache.Save();
  }
  TKvbClientMainForm& w = f.OpenWindow();
  // The administrator lands on the impersonation page, not on a job list.
  ASSERT_TRUE(f.Login("administrator", "admin-pw", false));
  ASSERT_TRUE(f.WaitForPage(MainPageImpersonate));
  EXPECT_EQ(w.windowTitle(), "KelvaraBackup - Impersonate");
  QStringList names;
  for (int i = 0; i < w.AccountNamesListView->topLevelItemCount(); ++i)
    names << w.AccountNamesListView->topLevelItem(i)->text(0);
  EXPECT_TRUE(names.contains("alice") && names.contains("bob")) << names.join(",").toStdString();
  // The list holds the accounts but not the administrator itself, in any letter case.
  EXPECT_FALSE(names.contains("administrator", Qt::CaseInsensitive));
  EXPECT_FALSE(w.AlphaGfxButton2->isEnabled()) << "nothing selected";
  EXPECT_FALSE(w.AuthInfoLabel->isVisible());
  // The impersonation page gets its designed size of 570 by 435.
  EXPECT_EQ(w.size(), QSize(570, 435));
  ClientMainWindowGallery().Shoot("Administrator", "impersonate_list.png", "The administrator's account list", &w);

  // value(0) gives null when no row matches, hence the check before using it.
  QTreeWidgetItem* alice = w.AccountNamesListView->findItems("alice", Qt::MatchExactly).value(0);
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->text(1), "account of alice");
  // visualItemRect is in the viewport's coordinates, so the click goes to the viewport.
  QTest::mouseClick(w.AccountNamesListView->viewport(), Qt::LeftButton, {},
                    w.AccountNamesListView->visualItemRect(alice).center());
  ASSERT_TRUE(w.AlphaGfxButton2->isEnabled());
  Click(w.AlphaGfxButton2);
  ASSERT_TRUE(f.WaitForPage(MainPageRestore));
  // The client now acts as alice.
  EXPECT_EQ(w.KelvaraCSClient1().ImpersonatedUser, "alice");
  EXPECT_EQ(w.AuthInfoLabel->text(), "alice");
  // The header bar is hidden while the archive list loads and comes back when it is there.
  EXPECT_TRUE(f.WaitFor([&] { return w.HeaderBarRestoreLabel->isVisible(); }));
  EXPECT_FALSE(w.HeaderbarBackupLabel->isVisible());
  EXPECT_FALSE(w.BackupHeaderButton->isVisible());
  // Called directly, as its header button is hidden; the restore page stays in front.
  w.ShowBackupSection();
  EXPECT_EQ(CurrentPage(w), MainPageRestore) << "no job list while impersonating";
  ClientMainWindowGallery().Shoot("Administrator", "impersonating.png", "Restore section of an impersonated account", &w);

  // The menu offers "Impersonate..." instead of "Change Password...", back to the list.
  Click(w.AuthInfoLabel);
  ASSERT_TRUE(f.WaitFor([&] { return w.AuthOptionsMenu->isVisible(); }));
  EXPECT_FALSE(w.ChangePassword1->isVisible());
  // Hidden again so the helper's own click opens it fresh and waits for it.
  w.AuthOptionsMenu->hide();
  ChooseFromAccountMenu(w, w.Impersonate1);
  EXPECT_EQ(CurrentPage(w), MainPageImpersonate);
  // The row picked before is still selected, so the button is ready at once.
  EXPECT_TRUE(w.AlphaGfxButton2->isEnabled()) << "the row is still selected";

  const TKelvaraAuthCache cache = RememberedLogin();
  EXPECT_EQ(cache.Account, "carol") << "the administrator is never remembered";
  EXPECT_EQ(cache.ServerName, "backup.example");
}

TEST(ClientMainWindow, logout_a_lost_server_and_a_changed_password) {
  TClientMainWindowFixture f;
  f.StartServer();
  f.AddAccount("alice", "alice-pw");
  TKvbClientMainForm& w = f.OpenWindow();
  ASSERT_TRUE(f.Login("alice", "alice-pw"));

  // Change the password through the account menu.
  WhenModal<TChangePassForm>([](TChangePassForm* d) {
    EXPECT_EQ(d->LoginEdit->text(), "alice");
    TypeInto(d->OldPWEdit, "alice-pw");
    TypeInto(d->NewPW1Edit, "new-secret");
    TypeInto(d->NewPW2Edit, "new-secret");
    Click(d->OKButton);
  });
  {
    // Kept in its block so it only sees the success box; a second answerer waits for the
    // disconnect later.
    TMessageBoxAnswerer answerer({"OK"});
    ChooseFromAccountMenu(w, w.ChangePassword1);
    // Up to 60 seconds, as the change goes through the server first.
    ASSERT_TRUE(answerer.WaitForBoxes(1, 60000));
    EXPECT_EQ(answerer.Last().Text, "Password was changed successfully.");
    EXPECT_EQ(answerer.Last().Caption, "Information");
  }

  ChooseFromAccountMenu(w, w.Logout1);
  EXPECT_EQ(CurrentPage(w), MainPageLogin);
  EXPECT_FALSE(w.KelvaraCSClient1().HasSession());
  EXPECT_FALSE(w.AuthInfoLabel->isVisible());
  EXPECT_FALSE(w.Sizeable());

  // After the change the old password is refused.
  ASSERT_FALSE(f.Login("alice", "alice-pw")) << "the old password is refused";
  ASSERT_TRUE(f.Login("alice", "new-secret"));
  EXPECT_EQ(CurrentPage(w), MainPageJobList);

  // The server goes away in the middle of the session: one box, then the login page.
  TMessageBoxAnswerer answerer({"OK"});
  f.Server().Stop();
  ASSERT_TRUE(answerer.WaitForBoxes(1, 60000));
  ASSERT_TRUE(f.WaitFor([&] { return !w.KelvaraCSClient1().HasSession() && CurrentPage(w) == MainPageLogin; }));
  // Counted after the window is back on the login page, so a second box for the same loss would
  // show here.
  EXPECT_EQ(answerer.Seen().size(), 1u);
  EXPECT_EQ(answerer.Last().Text, "You have been disconnected from the backup server.");
  EXPECT_EQ(answerer.Last().Caption, "Critical Error");
  EXPECT_FALSE(w.AuthInfoLabel->isVisible());
}

TEST(ClientMainWindow, the_placement_comes_back_and_f1_opens_each_pages_topic) {
  TClientMainWindowFixture f;
  f.StartServer();
  f.AddAccount("alice", "alice-pw");
  {
    TKvbClientMainForm& w = f.OpenWindow();
    ASSERT_TRUE(f.Login("alice", "alice-pw"));
    // On a screen of 800 pixels (offscreen) the first section entry maximises; a larger one
    // (the tests' X server) keeps the designed size, as a_larger_screen_gets_the_designed_sizes
    // shows in full.
    if (w.screen()->geometry().width() <= 800) {
      ASSERT_TRUE(f.WaitFor([&] { return w.isMaximized(); }));
    } else {
      w.showMaximized();
      ASSERT_TRUE(f.WaitFor([&] { return w.isMaximized(); }));
    }
    w.showNormal();
    w.setGeometry(30, 40, 700, 520);
    // Only lets the window leave the maximised state; the result is not checked.
    f.WaitFor([&] { return !w.isMaximized(); });
  }
  // Closing the window writes its placement.
  f.CloseWindow();
  {
    platform::TRegistry reg(platform::HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.OpenKey(kClientSettingsKey, false));
    // Stored as state, left, top, right and bottom: 30+700 gives 730 and 40+520 gives 560.
    EXPECT_EQ(reg.ReadString("formsize"), "normal:30:40:730:560");
  }
  TKvbClientMainForm& w = f.OpenWindow();
  ASSERT_TRUE(f.Login("alice", "alice-pw"));
  // On the small screen the window maximises again but keeps the stored normal placement behind
  // it.
  if (w.screen()->geometry().width() <= 800) {
    ASSERT_TRUE(f.WaitFor([&] { return w.isMaximized(); }));
    EXPECT_EQ(w.normalGeometry(), QRect(30, 40, 700, 520));
  } else {
    EXPECT_FALSE(w.isMaximized());
    EXPECT_EQ(w.geometry(), QRect(30, 40, 700, 520));
  }

  // F1: the topic of each page.
  const char* const topics[kClientMainPageCount] = {"login.html",      "restore.html", "arccontent.html",
                                                     "backup.html",     "index.html",   "index.html",
                                                     "restorefolder.html", "impersonate.html"};
  for (int page = 0; page < kClientMainPageCount; ++page) {
    SCOPED_TRACE(page);
    // Puts each page in front directly, without the header.
    w.WizardPageControl1->SetTabIndex(page);
    QTest::keyClick(&w, Qt::Key_F1);
    ASSERT_NE(w.HelpWindow(), nullptr);
    EXPECT_EQ(w.HelpWindow()->Page(), ShippedHelpFolder("kvbclient") + "/" + topics[page]);
    EXPECT_TRUE(w.HelpWindow()->isVisible());
    EXPECT_EQ(ButtonsNotNamedByHelp(w.WizardPageControl1->currentWidget(), w.HelpWindow()->Page()),
              std::vector<std::string>());
  }
  // A click on "Help" in the header opens the page of the page in front as well.
  w.HelpWindow()->close();
  QApplication::processEvents();
  w.WizardPageControl1->SetTabIndex(MainPageJobList);
  // The header's Help label shows on the job list page.
  ASSERT_TRUE(w.HelpLabel->isVisible());
  QTest::mouseClick(w.HelpLabel, Qt::LeftButton);
  ASSERT_NE(w.HelpWindow(), nullptr);
  EXPECT_EQ(w.HelpWindow()->Page(), ShippedHelpFolder("kvbclient") + "/backup.html");
  w.HelpWindow()->close();
}

TEST(ClientMainWindow, closing_tells_a_running_scheduler) {
  TempDir tmp;
  const char* saved = ::getenv("TMPDIR");
  // Kept to put TMPDIR back after the test; an empty or missing value ends as no variable at all.
  const std::string savedTmp = saved ? saved : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  {
    TClientMainWindowFixture f;
    QProcess scheduler;
    // The peer registers the scheduler's window class and prints "ready" once it has.
    scheduler.start(KVB_WINDOW_PEER, {QString::fromLatin1(kScheduleWindowClass)});
    ASSERT_TRUE(scheduler.waitForStarted());
    // Waits until a whole line is there or no data comes for 60 seconds.
    while (!scheduler.canReadLine() && scheduler.waitForReadyRead(60000)) {
    }
    ASSERT_EQ(scheduler.readLine().trimmed().toStdString(), "ready");
    // The peer is addressed by its process id.
    const auto peer = static_cast<platform::HWND>(scheduler.processId());
    f.OpenWindow();
    f.CloseWindow();
    // The peer answers how many messages it handled before each question; the questions
    // themselves count too.
    int64_t questions = 0;
    // The n-th question, counted from 0, is answered with the messages handled so far, the n
    // earlier questions included; an answer of n+1 means exactly one other message, e.g. 3 at the
    // third question gives 3 minus 2, which is 1.
    EXPECT_TRUE(f.WaitFor([&] { return platform::SendMessage(peer, kMsgHandled, 0, 0) - questions++ == 1; }));
    // The peer answers the quit message with 1 and then ends.
    EXPECT_EQ(platform::SendMessage(peer, kMsgQuit, 0, 0), 1);
    scheduler.waitForFinished();
  }
  if (savedTmp.empty()) ::unsetenv("TMPDIR");
  else ::setenv("TMPDIR", savedTmp.c_str(), 1);
}

// Runs in a child process on a larger offscreen screen (see below); skipped otherwise.
TEST(ClientMainWindow, LargeScreenChild) {
  // Only does its work when the large screen test starts it with this variable.
  if (!::getenv("KVB_LARGE_SCREEN_CHILD")) GTEST_SKIP() << "runs as the child of the large screen test";
  TClientMainWindowFixture f;
  f.StartServer();
  f.AddAccount("alice", "alice-pw");
  f.SetAdministratorPassword("admin-pw");
  TKvbClientMainForm& w = f.OpenWindow();
  // The screen comes from the configuration file the parent wrote.
  ASSERT_EQ(w.screen()->geometry().size(), QSize(1600, 1200));
  ASSERT_TRUE(f.Login("alice", "alice-pw"));
  QApplication::processEvents();
  EXPECT_FALSE(w.isMaximized());
  EXPECT_EQ(w.size(), QSize(800, 600));
  // Centred across: (1600-800)/2 gives 400; a third down: (1200-600)/3 gives 200.
  EXPECT_EQ(w.x(), (1600 - 800) / 2);
  EXPECT_EQ(w.y(), (1200 - 600) / 3);
  ChooseFromAccountMenu(w, w.Logout1);
  ASSERT_TRUE(f.Login("administrator", "admin-pw"));
  ASSERT_TRUE(f.WaitForPage(MainPageImpersonate));
  // The impersonation page keeps 570 by 435 even with room for more.
  EXPECT_EQ(w.size(), QSize(570, 435));
}

TEST(ClientMainWindow, a_larger_screen_gets_the_designed_sizes) {
  TempDir dir;
  const std::filesystem::path config = dir.path() / "screen.json";
  // An offscreen screen of 1600 by 1200 at 96 dpi and scale 1, read by Qt's offscreen platform
  // from this file.
  std::ofstream(config) << R"({"screens": [{"name": "large", "x": 0, "y": 0, "width": 1600,)"
                        << R"( "height": 1200, "logicalDpi": 96, "logicalDpiScaleFactor": 1.0, "dpr": 1}]})";
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", QString::fromStdString("offscreen:configfile=" + config.string()));
  env.insert("KVB_LARGE_SCREEN_CHILD", "1");
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  // Starts this same test program again, filtered to the child test.
  child.start(QString::fromStdString(std::filesystem::read_symlink("/proc/self/exe").string()),
              {"--gtest_filter=ClientMainWindow.LargeScreenChild"});
  ASSERT_TRUE(child.waitForFinished(180000));
  const QString output = QString::fromLocal8Bit(child.readAll());
  EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
  // A skipped child would also exit with 0; this line proves the one test ran and passed.
  EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

}  // namespace
}  // namespace kelvara::test
