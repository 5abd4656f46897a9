// The registration dialog driven through its controls against the real server program: an
// account is created and logs in; the server's refusals, a closed port and Cancel during a
// session that never answers; and the refusals the dialog makes itself before connecting.
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <string>

#include "AppTestSupport.h"
#include "client/app/u_registeraccount.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/EnhControls.h"
#include "server/KelvaraDatabase.h"
#include "support/ServerProcess.h"
#include "support/qt/GuiTestSupport.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara {
namespace {

using test::Click;
using test::TypeInto;

// Each test starts with a shown, fresh dialog; the table tests replace form with a new one for
// each case.
class RegisterAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    test::EnsureApplication();
    form = std::make_unique<TRegAccountForm>();
    form->show();
  }
  void Fill(const QString& name, const QString& pw1, const QString& pw2, const QString& server,
            const QString& description) {
    TypeInto(form->LoginEdit, name);
    TypeInto(form->PW1Edit, pw1);
    TypeInto(form->PW2Edit, pw2);
    TypeInto(form->ServerEdit, server);
    TypeInto(form->DescEdit, description);
  }
  static QString Loopback(uint16_t port) { return QStringLiteral("127.0.0.1:%1").arg(port); }
  // Back in the editing state after a failure.
  void ExpectEditable() {
    EXPECT_FALSE(form->ConnectPanel->isVisible());
    EXPECT_FALSE(form->LoginEdit->isReadOnly());
    EXPECT_FALSE(form->ServerEdit->isReadOnly());
    EXPECT_TRUE(form->OKButton->isEnabled());
    EXPECT_TRUE(form->isVisible());
  }
  bool WaitSessionEnd() {
    // The session can outlive the error box, so its end is polled separately, for up to 60000 ms.
    return QTest::qWaitFor([&] { return !form->KelvaraCSClient1().HasSession(); }, 60000);
  }

  std::unique_ptr<TRegAccountForm> form;
};

TEST_F(RegisterAccount, CreatesAnAccountThatLogsInThroughTheEngine) {
  test::ServerProcess server;
  server.Start();
  // OK stays disabled until the fields are filled.
  EXPECT_FALSE(form->OKButton->isEnabled());
  Fill("newbie", "secret1", "secret1", Loopback(server.Port()), "Desk in room 4");
  EXPECT_TRUE(form->OKButton->isEnabled());
  // The success box is answered as a user sees it: "Connecting to Server..." is gone by then.
  test::TSeenMessageBox success;
  bool connectingShownWithTheBox = true;
  QTimer watcher;
  // The success box is modal and blocks inside the click, so a 20 ms timer finds it and records
  // whether the connect panel was still showing. The timer stops before answering, so the box is
  // handled once.
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    QMessageBox* box = test::FindActiveMessageBox();
    if (!box || !box->isVisible()) return;
    watcher.stop();
    connectingShownWithTheBox = form->ConnectPanel->isVisible();
    test::AnswerMessageBox(box, "OK", &success);
  });
  watcher.start(20);
  // The dialog keeps its size: growing under the hints would draw them squeezed for a moment.
  const QSize editing = form->size();
  Click(form->OKButton);
  EXPECT_TRUE(form->ConnectPanel->isVisible());
  // Showing the connect panel must not resize the dialog.
  EXPECT_EQ(form->size(), editing);
  EXPECT_TRUE(form->LoginEdit->isReadOnly());
  EXPECT_FALSE(form->OKButton->isEnabled());
  // The caption is filled in only when AnswerMessageBox has answered the box.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !success.Caption.isEmpty(); }, 60000));
  EXPECT_EQ(success.Caption, "Success");
  EXPECT_EQ(success.Text,
            "Your backup server account has been created.\r\nLogin Name is \"newbie\", from now "
            "on you can use this name to access the backup server.");
  EXPECT_EQ(success.Icon, QMessageBox::Information);
  EXPECT_FALSE(connectingShownWithTheBox);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form->isVisible(); }));
  EXPECT_EQ(form->result(), mrOK);
  EXPECT_FALSE(form->isVisible());
  // The dialog is destroyed first; the login then uses a separate engine session on the same port,
  // proving the server kept the account.
  form.reset();

  test::TEngineSession session(server.Port());
  EXPECT_TRUE(session.Login("newbie", "secret1")) << session.FailureText;
}

TEST_F(RegisterAccount, TheServersRefusalIsShownAndTheFieldsAreEditableAgain) {
  struct Case {
    const char* name;
    bool accountsAllowed;
    const char* text;
  };
  // dave fails as an existing name, and erin fails because the server disallows client accounts.
  const Case cases[] = {
      {"dave", true,
       "Failed to register an account for user \"dave\". This account name is already in use."},
      {"erin", false,
       "Failed to register an account for user \"erin\". Remote account creation has been "
       "disabled by the server administrator."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ServerProcess server;
    // Each case gets its own server, so the setting of one case does not leak into the next.
    server.SetSetting("allowclientaccounts", c.accountsAllowed ? "1" : "0");
    server.WithConfig([](TKelvaraConfigDatabase& db) {
      // dave is added in both cases but only collides in the first; the user must exist before
      // Start.
      db.AddUser("dave", "pw12345", kAccountNormal, "taken");
    });
    server.Start();
    form = std::make_unique<TRegAccountForm>();
    form->show();
    Fill(c.name, "secret1", "secret1", Loopback(server.Port()), "desk");
    test::TMessageBoxAnswerer answerer({"OK"});
    Click(form->OKButton);
    ASSERT_TRUE(answerer.WaitForBoxes(1, 60000));
    EXPECT_EQ(answerer.Last().Caption, "Error");
    EXPECT_EQ(answerer.Last().Text, c.text);
    EXPECT_EQ(answerer.Last().Icon, QMessageBox::Critical);
    ExpectEditable();
    // After the box the session still ends by itself, and the dialog stays open for another try.
    ASSERT_TRUE(WaitSessionEnd());
    EXPECT_TRUE(form->isVisible());
  }
}

TEST_F(RegisterAccount, AClosedPortShowsTheConnectionFailure) {
  // Nothing listens on this port, so the connect is refused.
  const uint16_t closed = test::FreeLoopbackPort();
  Fill("newbie", "secret1", "secret1", Loopback(closed), "desk");
  test::TMessageBoxAnswerer answerer({"OK"});
  Click(form->OKButton);
  ASSERT_TRUE(answerer.WaitForBoxes(1, 60000));
  EXPECT_EQ(answerer.Last().Caption, "Error");
  EXPECT_EQ(answerer.Last().Text, "Failed to establish a connection to the server.");
  ExpectEditable();
  ASSERT_TRUE(WaitSessionEnd());
}

TEST_F(RegisterAccount, CancelOrClosingWhileNoAnswerComesEndsTheSessionWithCancel) {
  // Both ways of cancelling run through the same checks.
  for (bool byClosing : {false, true}) {
    SCOPED_TRACE(byClosing ? "closing the window" : "Cancel");
    // The listener accepts the connection but never answers, so the session stays open until
    // cancelled.
    test::TSilentListener silent;
    form = std::make_unique<TRegAccountForm>();
    form->show();
    Fill("newbie", "secret1", "secret1", Loopback(silent.Port()), "desk");
    test::TMessageBoxAnswerer answerer;  // no box may appear
    Click(form->OKButton);
    // Click returns while the session is still pending, so it must exist here.
    ASSERT_TRUE(form->KelvaraCSClient1().HasSession());
    if (byClosing) {
      form->close();  // refused while the session runs; it starts cancelling
      EXPECT_TRUE(form->Cancelling);
      ASSERT_TRUE(QTest::qWaitFor([&] { return !form->isVisible(); }, 60000));
    } else {
      // The session is already gone when Click returns, since the check below does not wait.
      Click(form->CancelButton);
    }
    EXPECT_FALSE(form->KelvaraCSClient1().HasSession());
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(form->result(), mrCancel);
    // Cancelling shows no message box of any kind.
    EXPECT_TRUE(answerer.Seen().empty());
  }
}

TEST_F(RegisterAccount, TheDialogRefusesBadInputBeforeConnecting) {
  struct Case {
    const char* what;
    const char* name;
    const char* pw1;
    const char* pw2;
    const char* server;
    const char* description;
    // A null answer means no box is expected, and the answerer is given no button to press.
    const char* answer;      // the button that answers the box; null: no box
    const char* boxCaption;
    const char* boxText;
    const char* passwordMessage;  // the password message label afterwards; null: unchanged
    bool nameHintRed;
  };
  const char* kMismatch = "The two password fields are not identical, please verify your input.";
  const char* kShort = "The password is too short.";
  const char* kPasswordHint = "Enter the password you want to use for this account.";
  const Case cases[] = {
      {"invalid name", "bad name", "secret1", "secret1", "host", "d", nullptr, nullptr, nullptr,
       kPasswordHint, true},
      {"different passwords", "newbie", "secret1", "Secret1", "host", "d", nullptr, nullptr,
       nullptr, kMismatch, false},
      {"4 characters", "newbie", "abcd", "abcd", "host", "d", nullptr, nullptr, nullptr, kShort,
       false},
      // 5 characters pass the length check and reach the port check.
      {"5 characters, port not a number", "newbie", "abcde", "abcde", "host:abc", "d", "OK",
       "Error", "\"abc\" is not a valid port number.", kPasswordHint, false},
      {"port above 65535", "newbie", "secret1", "secret1", "host:70000", "d", "OK", "Error",
       "\"70000\" is not a valid port number.", kPasswordHint, false},
      {"empty description answered No", "newbie", "secret1", "secret1", "host", "  ", "No",
       "Confirmation", "Are you sure you want to leave the account description field empty?",
       kPasswordHint, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    form = std::make_unique<TRegAccountForm>();
    form->show();
    Fill(c.name, c.pw1, c.pw2, c.server, c.description);
    test::TMessageBoxAnswerer answerer;
    // Only cases that expect a box queue a button; an unexpected box then shows up in Seen.
    if (c.answer) answerer.Answer(c.answer);
    Click(form->OKButton);
    if (c.answer) {
      ASSERT_EQ(answerer.Seen().size(), 1u);
      EXPECT_EQ(answerer.Last().Caption, c.boxCaption);
      EXPECT_EQ(answerer.Last().Text, c.boxText);
    } else {
      EXPECT_TRUE(answerer.Seen().empty());
    }
    EXPECT_EQ(form->PWMsgLabel->text(), c.passwordMessage);
    // A password label other than the hint marks a password refusal. For example, "4 characters"
    // shows kShort, so the second password is cleared and the label turns red. The name and port
    // cases keep the hint, so PW2 keeps its text.
    const bool mismatch = std::string(c.passwordMessage) != kPasswordHint;
    EXPECT_EQ(form->PW2Edit->text().isEmpty(), mismatch);
    EXPECT_EQ(form->PWMsgLabel->palette().color(QPalette::WindowText) == Qt::red, mismatch);
    EXPECT_EQ(form->LoginHintLabel->palette().color(QPalette::WindowText) == Qt::red,
              c.nameHintRed);
    // Every refusal here happens before any connection is made.
    EXPECT_FALSE(form->KelvaraCSClient1().HasSession());
    EXPECT_FALSE(form->ConnectPanel->isVisible());
    EXPECT_TRUE(form->isVisible());
  }
}

}  // namespace
}  // namespace kelvara
