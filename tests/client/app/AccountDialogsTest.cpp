// The password, account change and network share dialogs driven through their controls.
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "AppTestSupport.h"
#include "client/app/frmChangePass.h"
#include "client/app/u_accountchanged.h"
#include "client/app/u_netconnect.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/EnhControls.h"
#include "platform/NetworkShare.h"
#include "support/ShareStandIn.h"
#include "support/qt/GuiTestSupport.h"

namespace kelvara {
namespace {

using test::Click;
using test::TypeInto;

// Done in the constructor rather than in SetUp, since ShareDialog's form member is constructed
// before any SetUp runs and needs whatever test::EnsureApplication sets up.
class AccountDialogs : public ::testing::Test {
 protected:
  // Before any member of a derived fixture is made.
  AccountDialogs() { test::EnsureApplication(); }
};

TEST_F(AccountDialogs, ChangePasswordChecksTheNewPasswordTwiceAndItsLength) {
  struct Case {
    const char* pw1;
    const char* pw2;
    const char* message;  // null: the dialog closes with mrOK
  };
  // Mismatch, four characters and five characters: going by these cases, five is the shortest
  // accepted length.
  const Case cases[] = {
      {"secret1", "secret2", "The two password fields are not identical, please verify your input."},
      {"abcd", "abcd", "The password is too short."},
      {"abcde", "abcde", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pw1);
    TChangePassForm form;
    form.LoginEdit->setText("carol");
    form.show();
    EXPECT_TRUE(form.LoginEdit->isReadOnly());
    TypeInto(form.OldPWEdit, "old-pw");
    TypeInto(form.NewPW1Edit, c.pw1);
    // OK stays off until both new-password fields have text.
    EXPECT_FALSE(form.OKButton->isEnabled());  // the confirmation is still empty
    TypeInto(form.NewPW2Edit, c.pw2);
    EXPECT_TRUE(form.OKButton->isEnabled());
    Click(form.OKButton);
    if (c.message) {
      EXPECT_TRUE(form.isVisible());
      EXPECT_EQ(form.MsgLabel->text(), c.message);
      EXPECT_EQ(form.MsgLabel->palette().color(QPalette::WindowText), QColor(Qt::red));
      // After a rejection only the confirmation is cleared, which turns OK off again.
      EXPECT_TRUE(form.NewPW2Edit->text().isEmpty());
      EXPECT_EQ(form.NewPW1Edit->text(), c.pw1);
      EXPECT_FALSE(form.OKButton->isEnabled());
    } else {
      EXPECT_FALSE(form.isVisible());
      EXPECT_EQ(form.result(), mrOK);
    }
  }
}

// The names widen the question: the window is that wide as it comes up, not only once a layout
// request has gone through the event loop (a picture or a user on a busy machine saw it cut).
TEST_F(AccountDialogs, AccountChangeWindowIsWideEnoughForTheNamesAsItIsShown) {
  TAccountChangedDialogForm form;
  // Forty-character names, far wider than the question's default width.
  form.OldAccount = "Previousaccountofthequarterlyreports2025";
  form.NewAccount = "Accountingdepartmentquarterlyreports2026";
  form.show();  // no event processed in between
  // Checked right after show(), with no event processed, so a width that only arrives through a
  // later layout pass fails here.
  EXPECT_GE(form.QuestionLabel->width(), form.QuestionLabel->sizeHint().width());
  EXPECT_GE(form.width(), form.QuestionLabel->geometry().right());
}

TEST_F(AccountDialogs, AccountChangeNamesBothAccountsAndAnswersYesOrNo) {
  for (const char* answer : {"Yes", "No"}) {
    TAccountChangedDialogForm form;
    form.OldAccount = "bob";
    form.NewAccount = "Alice";
    form.show();
    EXPECT_EQ(form.QuestionLabel->text(), "Is \"Alice\" your new backup account?");
    EXPECT_EQ(form.YesLabel->text(), "Yes, \"Alice\" is my new main backup account.");
    EXPECT_EQ(form.NoLabel->text(), "No, \"bob\" is still my main backup account.");
    // Plain text, so the quotes and any markup in a name are shown as they are.
    EXPECT_EQ(form.QuestionLabel->textFormat(), Qt::PlainText);
    Click(std::string(answer) == "Yes" ? form.YesButton : form.NoButton);
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.result(), std::string(answer) == "Yes" ? mrYes : mrNo);
  }
}

class ShareDialog : public AccountDialogs {
 protected:
  // The stand-in mounter comes first on PATH before the dialog looks for one.
  test::TShareStandIn shares;
  // A 5 ms interval lets the ten-step countdown finish quickly; each tick records the Skip
  // caption.
  void SetUp() override {
    form.UNCPathEdit->setText("//fileserver/projects");
    form.Timer1->setInterval(5);
    QObject::connect(form.Timer1, &QTimer::timeout, &form,
                     [this] { skipCaptions.push_back(form.SkipButton->text()); });
  }
  TNetConnectForm form;
  QStringList skipCaptions;
};

TEST_F(ShareDialog, UntouchedItCountsDownAndSkips) {
  EXPECT_TRUE(form.windowFlags() & Qt::WindowStaysOnTopHint);
  form.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form.isVisible(); }, 20000));
  EXPECT_EQ(form.result(), mrIgnore);
  // Ten ticks, from 9 down to 0, then the dialog closes on its own with mrIgnore.
  ASSERT_EQ(skipCaptions.size(), 10);
  EXPECT_EQ(skipCaptions.front(), "Skip (9)");
  EXPECT_EQ(skipCaptions.back(), "Skip (0)");
}

TEST_F(ShareDialog, AKeyPressStopsTheCountdownForGood) {
  form.show();
  // Waits for two ticks so the countdown is known to be running before the key press.
  ASSERT_TRUE(QTest::qWaitFor([&] { return skipCaptions.size() >= 2; }, 20000));
  QTest::keyClick(form.UserEdit, Qt::Key_B);
  EXPECT_FALSE(form.CountingDown());
  EXPECT_EQ(form.SkipButton->text(), "Skip");
  // The tick count at the stop; the click and the wait below must not add to it.
  const qsizetype ticks = skipCaptions.size();
  QTest::mouseClick(form.PWEdit, Qt::LeftButton);
  QTest::qWait(100);  // twenty intervals: none may run
  EXPECT_EQ(skipCaptions.size(), ticks);
  EXPECT_TRUE(form.isVisible());
}

TEST_F(ShareDialog, TheConnectionsResultDecides) {
  struct Case {
    uint32_t code;
    const char* text;   // the result's own text
    const char* error;  // null: closes with mrOK
  };
  // Codes 0, 85 and 1202 close the dialog; 86 and 53 give the dialog's own messages despite an
  // empty result text; 1231 shows the text the result carries.
  const Case cases[] = {
      {0, "", nullptr},
      {85, "", nullptr},
      {1202, "", nullptr},
      {86, "", "Invalid Username or Password!"},
      {53, "", "The network path was not found."},
      {1231, "Failed to mount Windows share: Connection refused",
       "Failed to mount Windows share: Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    TNetConnectForm dialog;
    dialog.UNCPathEdit->setText("//fileserver/projects");
    std::vector<std::string> call;
    // Replaces the real mount and records its arguments, in the order path, password, user.
    dialog.AddConnection = [&](const std::string& path, const std::string& password,
                               const std::string& user) {
      call = {path, password, user};
      return platform::TShareConnectResult{c.code, c.text};
    };
    dialog.show();
    // OK is off until both user and password have been typed.
    EXPECT_FALSE(dialog.OKButton->isEnabled());
    TypeInto(dialog.UserEdit, "bob");
    TypeInto(dialog.PWEdit, "pw");
    ASSERT_TRUE(dialog.OKButton->isEnabled());
    Click(dialog.OKButton);
    EXPECT_EQ(call, (std::vector<std::string>{"//fileserver/projects", "pw", "bob"}));
    // On failure the entries and both buttons stay usable, so the user can retry at once.
    if (c.error) {
      EXPECT_TRUE(dialog.isVisible());
      EXPECT_TRUE(dialog.ErrorLabel->isVisible());
      EXPECT_EQ(dialog.ErrorText(), c.error);
      EXPECT_EQ(dialog.ErrorLabel->toolTip(), c.error);
      EXPECT_EQ(dialog.UserEdit->text(), "bob");
      EXPECT_EQ(dialog.PWEdit->text(), "pw");
      EXPECT_TRUE(dialog.OKButton->isEnabled());
      EXPECT_TRUE(dialog.AbortButton->isEnabled());
    } else {
      EXPECT_FALSE(dialog.isVisible());
      EXPECT_EQ(dialog.result(), mrOK);
    }
  }
}

// The mounter runs away from the window: the window keeps answering, with its buttons off, and
// neither Escape, its close button nor the countdown ends it before the answer is in.
TEST_F(ShareDialog, WhileTheShareIsMountedTheWindowStaysLiveAndCannotBeClosed) {
  std::atomic<bool> release{false};
  bool checked = false;
  // Blocks until the timer's checks have run; polling an atomic lets the timer, running on the GUI
  // thread, end it.
  form.AddConnection = [&](const std::string&, const std::string&, const std::string&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return platform::TShareConnectResult{};
  };
  form.show();
  TypeInto(form.UserEdit, "bob");
  TypeInto(form.PWEdit, "pw");
  // Fires while OKButtonClick is still inside AddConnection, which proves events are processed
  // during the mount.
  QTimer::singleShot(50, &form, [&] {
    EXPECT_TRUE(form.Connecting());
    EXPECT_FALSE(form.OKButton->isEnabled());
    EXPECT_FALSE(form.AbortButton->isEnabled());
    EXPECT_FALSE(form.SkipButton->isEnabled());
    QTest::keyClick(&form, Qt::Key_Escape);
    form.close();
    EXPECT_TRUE(form.isVisible());
    checked = true;
    // Released only after the checks, so the close attempts happen while the connection is still
    // running.
    release = true;
  });
  // Called directly so the test returns only after the click handling has finished.
  form.OKButtonClick();
  // True only if the timer ran before OKButtonClick returned.
  EXPECT_TRUE(checked);
  EXPECT_FALSE(form.Connecting());
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(form.result(), mrOK);
}

TEST_F(ShareDialog, AbortGivesCancel) {
  form.show();
  // Abort closes the dialog with mrCancel rather than mrIgnore, the result of the countdown.
  Click(form.AbortButton);
  EXPECT_EQ(form.result(), mrCancel);
}

}  // namespace
}  // namespace kelvara
