// Pictures of the account and information dialogs for build/test-output/kvbclient/accounts.html.
#include <QTest>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "client/app/frmChangePass.h"
#include "client/app/u_about.h"
#include "client/app/u_accountchanged.h"
#include "client/app/u_netconnect.h"
#include "client/app/u_registeraccount.h"
#include "client/app/u_serverinfo.h"
#include "controls/EnhControls.h"
#include "resources/ResourceLibrary.h"
#include "support/ShareStandIn.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/GuiTestSupport.h"

namespace kelvara {
namespace {

using test::Click;
using test::TypeInto;

// Every shot in this file goes to the "accounts" page of the kvbclient gallery under one page
// title, so each test makes its own writer from here.
test::TGalleryWriter Accounts() {
  return test::TGalleryWriter::ForProgram("kvbclient", "accounts",
                                          "Account and information dialogs");
}

// Showing alone is not enough: the window is activated and pending events run once, so the dialog
// is laid out and has focus before keys are typed or a picture is taken.
void Show(QWidget* w) {
  w->show();
  w->activateWindow();
  QCoreApplication::processEvents();
}

class AccountsGallery : public ::testing::Test {
 protected:
  // Every test needs the Qt application and the resource library. The library is loaded only when
  // it is not already there, and a failed load stops the test before any dialog is built.
  void SetUp() override {
    test::EnsureApplication();
    ASSERT_TRUE(ResourceLibrary() || LoadResourceLibrary());
  }
};

TEST_F(AccountsGallery, Registration) {
  auto gallery = Accounts();
  // The server field points at this loopback port, which accepts and never answers. After OK the
  // dialog therefore stays in its connecting state long enough to be shot.
  test::TSilentListener silent;
  TRegAccountForm form;
  Show(&form);
  TypeInto(form.LoginEdit, "newbie");
  TypeInto(form.PW1Edit, "secret1");
  TypeInto(form.PW2Edit, "secret1");
  TypeInto(form.ServerEdit, QStringLiteral("127.0.0.1:%1").arg(silent.Port()));
  TypeInto(form.DescEdit, "Desk in room 4");
  gallery.Shoot("Register Account", "register-editing.png", "filled in, ready to register", &form);
  Click(form.OKButton);
  // Three manual steps move the progress circle off its first position, so the connecting picture
  // shows it turned.
  for (int i = 0; i < 3; ++i) form.CircleProgress1->Step();
  gallery.Shoot("Register Account", "register-connecting.png",
                "connecting to the server (fields read-only)", &form);
  // Cancel during the pending connect ends the dialog with mrCancel.
  Click(form.CancelButton);
  EXPECT_EQ(form.result(), mrCancel);

  // A second dialog that never reaches the network. The name with a space is refused first and
  // shot. The name is then corrected while the two passwords still differ, so the next OK shows
  // the mismatch.
  TRegAccountForm refused;
  Show(&refused);
  TypeInto(refused.LoginEdit, "bad name");
  TypeInto(refused.PW1Edit, "secret1");
  TypeInto(refused.PW2Edit, "other");
  Click(refused.OKButton);
  gallery.Shoot("Register Account", "register-invalid-name.png", "an invalid account name",
                &refused);
  TypeInto(refused.LoginEdit, "newbie");
  Click(refused.OKButton);
  gallery.Shoot("Register Account", "register-password-mismatch.png",
                "passwords that differ", &refused);
}

TEST_F(AccountsGallery, PasswordAndAccountChange) {
  auto gallery = Accounts();
  TChangePassForm change;
  // The login is set directly before showing, and only the other three fields are typed, which
  // gives the "all four fields filled" state.
  change.LoginEdit->setText("carol");
  Show(&change);
  TypeInto(change.OldPWEdit, "old-pw");
  TypeInto(change.NewPW1Edit, "abcd");
  TypeInto(change.NewPW2Edit, "abcd");
  gallery.Shoot("Change Password", "change-password.png", "all four fields filled", &change);
  // OK with the four-character "abcd" is expected to be refused as too short. The dialog stays
  // open for the second picture.
  Click(change.OKButton);
  gallery.Shoot("Change Password", "change-password-short.png", "a password that is too short",
                &change);

  TAccountChangedDialogForm changed;
  // Both names are plain fields, set before the dialog is shown so that it displays them.
  changed.OldAccount = "bob";
  changed.NewAccount = "alice";
  Show(&changed);
  gallery.Shoot("Confirm Account Change", "account-changed.png", "the new and the old account",
                &changed);
}

TEST_F(AccountsGallery, ShareDialogAndServerInformation) {
  auto gallery = Accounts();
  // The stand-in mounter, which knows no such share.
  test::TShareStandIn shares;
  TNetConnectForm share;
  share.UNCPathEdit->setText("//fileserver/projects/2026");
  Show(&share);
  // The countdown timer is made to fire every millisecond, and the test waits up to 20 s for Tag
  // to reach 7 or less. Stopping the timer then freezes the count, so the picture shows a
  // countdown part way down.
  share.Timer1->setInterval(1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return share.Tag <= 7; }, 20000));
  share.Timer1->stop();
  gallery.Shoot("Network share", "share-counting-down.png", "counting down to Skip", &share);
  TypeInto(share.UserEdit, "bob");
  TypeInto(share.PWEdit, "pw");
  // With user and password entered, OK asks the share object to mount, and it refuses. The dialog
  // must show that object's message word for word.
  Click(share.OKButton);
  EXPECT_EQ(share.ErrorText(), "Failed to mount Windows share: Connection refused");
  gallery.Shoot("Network share", "share-mount-failed.png",
                "the countdown stopped; the mounter's own message", &share);

  // The server information dialog gets a client that never logs in. Only its host is set, so the
  // picture shows the dialog without a session.
  TQtMainThreadPoster poster;
  TKelvaraCSClient client(poster);
  client.Host = "backup.example";
  TServerInfoForm info(client);
  Show(&info);
  gallery.Shoot("Server information", "server-info.png", "without a session", &info);

  TAboutForm about;
  Show(&about);
  gallery.Shoot("About", "about.png", "versions and system information", &about);
}

}  // namespace
}  // namespace kelvara
