// The first-run wizard driven like a user: when it opens, its "Continue >" button, what Finish
// stores, a new account registered through the client's dialog on a real server, the server
// search against a real server on loopback (found, nothing found, stopped while it runs; the
// announced Kelvara service first, then other announcing hosts, read from an Avahi stand-in on a
// bus of the test's own; no Avahi at all). Leaves
// the wizard's pages, the registration dialog, the search form and the "Unable to locate" message
// in the scheduler's gallery.
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "AvahiStandIn.h"
#include "SchedulerTestSupport.h"
#include "client/app/common/ModalResult.h"
#include "client/app/u_registeraccount.h"
#include "code/KelvaraAuthCache.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/EnhControls.h"
#include "controls/WizardPageControl.h"
#include "platform/Registry.h"
#include "resources/ResourceLibrary.h"
#include "scheduler/u_cfgwizard.h"
#include "support/ServerProcess.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/GuiTestSupport.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara {
namespace {

constexpr char kNoServer[] =
    "Unable to locate a backup server. Please contact your system administrator for further instructions.";

test::TGalleryWriter WizardGallery() {
  return test::TGalleryWriter::ForProgram("kvbschedule", "wizard", "First-run wizard");
}

void SaveWizardLogin(const std::string& Account, const std::string& Server, int32_t Port = kDefaultServerPort) {
  TKelvaraAuthCache auth;
  auth.Account = Account;
  auth.ServerName = Server;
  auth.ServerPort = Port;
  auth.Save();
}

TKelvaraAuthCache LoadLogin() {
  TKelvaraAuthCache auth;
  auth.Load();
  return auth;
}

void Type(QWidget* Edit, const QString& Text) {
  Edit->setFocus();
  QTest::keyClicks(Edit, Text);
}

// Types into the edit and waits until the edit timer has updated the button.
void TypeAndSettle(TConfigWizardForm* W, QLineEdit* Edit, const QString& Text) {
  Type(Edit, Text);
  EXPECT_TRUE(W->Timer1->isActive());
  EXPECT_TRUE(QTest::qWaitFor([&] { return !W->Timer1->isActive(); }, 5000));
}

void ClickLink(QLabel* Link) { emit Link->linkActivated("#"); }

// A wizard made as the scheduler makes it (its pictures from the resource library the program
// loaded at start), with a short edit delay.
TConfigWizardForm* NewWizard(TServerSearchSource Search = {}) {
  EXPECT_TRUE(ResourceLibrary() || LoadResourceLibrary()) << "libkvb_res.so not found";
  auto* w = new TConfigWizardForm(std::move(Search));
  w->Timer1->setInterval(30);
  w->show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(w));
  return w;
}

TEST(ConfigWizard, OpensAtTheFirstScanWithoutLoginOncePerRun) {
  test::TSchedulerFixture f;
  SaveWizardLogin("", "");
  ASSERT_TRUE(f.Start());
  EXPECT_EQ(ConfigWizardForm, nullptr);
  f.Tick();
  ASSERT_NE(ConfigWizardForm, nullptr);
  EXPECT_TRUE(ConfigWizardForm->isVisible());
  EXPECT_FALSE(ConfigWizardForm->isModal());
  EXPECT_EQ(ConfigWizardForm->windowTitle(), "Welcome to KelvaraBackup!");
  EXPECT_TRUE(f.Form->WizardSuppressed);
  ConfigWizardForm->close();
  EXPECT_TRUE(QTest::qWaitFor([] { return ConfigWizardForm == nullptr; }));
  f.TickToRescan();
  EXPECT_EQ(ConfigWizardForm, nullptr);  // once per run
}

TEST(ConfigWizard, StaysShutWhenALoginPartIsKnownOrNoWizardIsSet) {
  {
    test::TSchedulerFixture f;
    SaveWizardLogin("", "backup.example");
    ASSERT_TRUE(f.Start());
    f.Tick();
    EXPECT_EQ(ConfigWizardForm, nullptr);
  }
  test::TSchedulerFixture f;
  SaveWizardLogin("", "");
  platform::TRegistry reg(platform::HKEY_LOCAL_MACHINE);
  reg.OpenKey("Software\\KelvaraBackup", true);
  reg.WriteBool("NoWizard", true);
  ASSERT_TRUE(f.Start());
  f.Tick();
  EXPECT_EQ(ConfigWizardForm, nullptr);
}

TEST(ConfigWizard, ContinueFollowsThePageTextAndFinishStoresServerAndPort) {
  test::EnsureApplication();
  struct Row {
    const char* Text;
    const char* Server;
    int32_t Port;
  };
  // The stored port before Finish is 17500.
  const std::vector<Row> rows = {{"name", "name", 17017},
                                 {"  name:18000 ", "name", 18000},
                                 {"name:abc", "name", 17500},
                                 {"name:70000", "name", 17500},
                                 {"name:-1", "name", 17500}};
  bool first = true;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Text);
    SaveWizardLogin("", "", 17500);
    TConfigWizardForm* w = NewWizard();
    EXPECT_EQ(w->PageControl1->TabIndex(), 0);
    EXPECT_EQ(w->FinishButton->text(), "Continue >");
    EXPECT_TRUE(w->FinishButton->isEnabled());
    if (first) WizardGallery().Shoot("Wizard", "wizard-welcome.png", "page 1: welcome", w);
    QTest::mouseClick(w->FinishButton, Qt::LeftButton);
    EXPECT_EQ(w->PageControl1->TabIndex(), 1);
    // The X server gives the focus asynchronously; on a loaded machine it takes a moment.
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->HostEdit->hasFocus(); }, 5000));
    EXPECT_FALSE(w->FinishButton->isEnabled());
    TypeAndSettle(w, w->HostEdit, "   ");
    EXPECT_FALSE(w->FinishButton->isEnabled());
    w->HostEdit->clear();
    TypeAndSettle(w, w->HostEdit, row.Text);
    EXPECT_TRUE(w->FinishButton->isEnabled());
    if (first) WizardGallery().Shoot("Wizard", "wizard-server.png", "page 2: the backup server", w);
    QTest::mouseClick(w->FinishButton, Qt::LeftButton);
    EXPECT_EQ(w->PageControl1->TabIndex(), 2);
    EXPECT_EQ(w->FinishButton->text(), "Finish");
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->AccountEdit->hasFocus(); }, 5000));
    EXPECT_FALSE(w->FinishButton->isEnabled());
    TypeAndSettle(w, w->AccountEdit, " Jane ");
    EXPECT_TRUE(w->FinishButton->isEnabled());
    if (first) WizardGallery().Shoot("Wizard", "wizard-account.png", "page 3: the personal backup account", w);
    first = false;
    QTest::mouseClick(w->FinishButton, Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([] { return ConfigWizardForm == nullptr; }));
    const TKelvaraAuthCache auth = LoadLogin();
    EXPECT_EQ(auth.Account, "Jane");
    EXPECT_EQ(auth.ServerName, row.Server);
    EXPECT_EQ(auth.ServerPort, row.Port);
  }
}

TEST(ConfigWizard, CreateNewAccountNeedsAHost) {
  test::EnsureApplication();
  TConfigWizardForm* w = NewWizard();
  w->PageControl1->SetTabIndex(2);
  test::TMessageBoxAnswerer answerer({"OK"});
  ClickLink(w->CreateAccountLabel);
  ASSERT_TRUE(answerer.WaitForBoxes(1));
  EXPECT_EQ(answerer.Last().Caption, "Error");
  EXPECT_EQ(answerer.Last().Text, "You must first provide a server name before you can create a backup account!");
  EXPECT_EQ(answerer.Last().Icon, QMessageBox::Critical);
  EXPECT_TRUE(w->AccountEdit->text().isEmpty());
  delete w;
  EXPECT_EQ(ConfigWizardForm, nullptr);
}

TEST(ConfigWizard, CreateNewAccountRegistersThroughTheClientDialog) {
  test::EnsureApplication();
  test::ServerProcess server;
  server.SetSetting("allowclientaccounts", "1");
  server.Start();
  SaveWizardLogin("", "", 17500);
  const QString host = QStringLiteral("127.0.0.1:%1").arg(server.Port());
  TConfigWizardForm* w = NewWizard();
  QTest::mouseClick(w->FinishButton, Qt::LeftButton);
  TypeAndSettle(w, w->HostEdit, host);
  QTest::mouseClick(w->FinishButton, Qt::LeftButton);
  ASSERT_EQ(w->PageControl1->TabIndex(), 2);

  // Everything below runs from the dialog's own event loop: it is filled and sent once it runs,
  // the success message is answered from the box's loop, and a watchdog ends the dialog should
  // the registration never finish. Nothing here waits on the GUI thread.
  test::TMessageBoxAnswerer answerer({"OK"});
  QString serverText;
  bool registrationDialog = false, sent = false;
  w->DialogShown = [&](QDialog* d) {
    auto* form = qobject_cast<TRegAccountForm*>(d);
    registrationDialog = form != nullptr;
    if (!form) return;
    QTimer::singleShot(0, form, [&, form] {
      serverText = form->ServerEdit->text();
      Type(form->LoginEdit, "Ronja7");
      Type(form->PW1Edit, "secret1");
      Type(form->PW2Edit, "secret1");
      Type(form->DescEdit, "Laptop in the office");
      WizardGallery().Shoot("Registration", "wizard-register-account.png",
                      "\"Create New Account\": the client's registration dialog over the wizard", form);
      sent = form->OKButton->isEnabled();
      QTest::mouseClick(form->OKButton, Qt::LeftButton);
    });
    QTimer::singleShot(60000, form, [form] {
      ADD_FAILURE() << "the registration did not end";
      form->done(mrCancel);
    });
  };
  ClickLink(w->CreateAccountLabel);
  EXPECT_TRUE(registrationDialog);
  EXPECT_EQ(serverText, host);
  EXPECT_TRUE(sent);
  ASSERT_EQ(answerer.Seen().size(), 1u);
  EXPECT_EQ(answerer.Last().Caption, "Success");
  EXPECT_EQ(w->AccountEdit->text(), "Ronja7");
  EXPECT_TRUE(w->FinishButton->isEnabled());
  EXPECT_EQ(w->focusWidget(), w->FinishButton);

  QTest::mouseClick(w->FinishButton, Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor([] { return ConfigWizardForm == nullptr; }));
  const TKelvaraAuthCache auth = LoadLogin();
  EXPECT_EQ(auth.Account, "Ronja7");
  EXPECT_EQ(auth.ServerName, "127.0.0.1");
  EXPECT_EQ(auth.ServerPort, server.Port());
  test::ServerTestClient client(server.Port());
  EXPECT_EQ(client.LoginClient("Ronja7", "secret1"), -1);
}

// Runs the search from page 2; OnShown sees the search form once it is on the screen,
// OnCreated (when given) before it is shown and its thread starts.
void AutoDetect(TConfigWizardForm* W, const std::function<void(TServerSearchForm*)>& OnShown,
                const std::function<void(TServerSearchForm*)>& OnCreated = {}) {
  W->DialogShown = [&](QDialog* d) {
    auto* form = qobject_cast<TServerSearchForm*>(d);
    ASSERT_NE(form, nullptr);
    if (OnCreated) OnCreated(form);
    QTimer::singleShot(0, form, [form, OnShown] { OnShown(form); });
  };
  ClickLink(W->AutoDetectLabel);
}

TEST(ServerSearch, FindsTheServerListeningOnTheSearchPort) {
  test::EnsureApplication();
  test::ServerProcess server;
  server.Start();
  // The server listens on 127.0.0.1 only: the other candidates refuse the connect.
  TServerSearchSource source{[] {
                               return std::vector<TServerCandidate>{
                                   {"", "127.0.0.3"}, {"no-such-host.invalid", "127.0.0.4"}, {"localhost", "127.0.0.1"}};
                             },
                             server.Port()};
  TConfigWizardForm* w = NewWizard(source);
  QTest::mouseClick(w->FinishButton, Qt::LeftButton);
  int maximum = 0;
  bool shot = false;
  AutoDetect(w, [&](TServerSearchForm* form) {
    EXPECT_EQ(form->windowTitle(), "Searching...");
    EXPECT_TRUE(form->isModal());
    EXPECT_TRUE(QTest::qWaitFor([&] { return form->ProgressBar1->value() >= 1 || !form->isVisible(); }, 10000));
    if (form->isVisible()) {
      WizardGallery().Shoot("Server search", "server-search.png", "searching for servers", form);
      shot = true;
    }
    maximum = form->ProgressBar1->maximum();
  });
  EXPECT_TRUE(shot);
  EXPECT_EQ(maximum, 3);
  // The host text names the port: it is not the default one.
  EXPECT_EQ(w->HostEdit->text(), QStringLiteral("localhost:%1").arg(server.Port()));
  EXPECT_TRUE(w->FinishButton->isEnabled());
  EXPECT_EQ(w->focusWidget(), w->FinishButton);
  delete w;
}

TEST(ServerSearch, NothingListeningEndsWithTheMessage) {
  test::EnsureApplication();
  const uint16_t port = test::FreeLoopbackPort();
  TServerSearchSource source{[] { return std::vector<TServerCandidate>{{"", "127.0.0.1"}, {"", "127.0.0.2"}}; },
                             port};
  TConfigWizardForm* w = NewWizard(source);
  QTest::mouseClick(w->FinishButton, Qt::LeftButton);
  // Shoots the message box once it is up, then answers it.
  test::TSeenMessageBox seen;
  bool shot = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    QMessageBox* box = test::FindActiveMessageBox();
    if (box == nullptr || shot || !box->isVisible()) return;
    shot = true;
    WizardGallery().Shoot("Server search", "server-search-none.png", "no server answered", box);
    EXPECT_TRUE(test::AnswerMessageBox(box, "OK", &seen));
  });
  poll.start(20);
  AutoDetect(w, [](TServerSearchForm*) {});
  poll.stop();
  EXPECT_TRUE(shot);
  EXPECT_EQ(seen.Caption, "Information");
  EXPECT_EQ(seen.Text, kNoServer);
  EXPECT_EQ(seen.Icon, QMessageBox::Information);
  EXPECT_TRUE(w->HostEdit->text().isEmpty());
  delete w;
}

TEST(ServerSearch, ClosingTheFormStopsBeforeTheNextCandidate) {
  test::EnsureApplication();
  const uint16_t port = test::FreeLoopbackPort();
  std::vector<TServerCandidate> many;
  for (int i = 2; i < 42; ++i) many.push_back({"", "127.0.0." + std::to_string(i)});
  TServerSearchSource source{[many] { return many; }, port};
  TConfigWizardForm* w = NewWizard(source);
  QTest::mouseClick(w->FinishButton, Qt::LeftButton);
  int stepsAtClose = 0, stepsAtEnd = 0, sentAtClose = 0, sentAtEnd = 0;
  // The steps as the thread sends them, one per candidate it goes on to: on a loaded machine
  // steps sent before the close may still wait in the form's queue when the close is asked, so
  // the form's bar cannot tell which candidates came after it.
  std::atomic<int> sent{0};
  bool stillOpenAfterClose = false;
  test::TMessageBoxAnswerer answerer({"OK"});
  AutoDetect(
      w,
      [&](TServerSearchForm* form) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return form->ProgressBar1->value() >= 2; }, 10000));
        form->close();
        sentAtClose = sent;  // the stop has been asked
        stillOpenAfterClose = form->isVisible();  // refused while the thread runs
        stepsAtClose = form->ProgressBar1->value();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !form->isVisible(); }, 10000));
        sentAtEnd = sent;
        stepsAtEnd = form->ProgressBar1->value();
      },
      [&](TServerSearchForm* form) {
        QObject::connect(
            form->SearchThread, &TSearchThread::Step, form->SearchThread, [&sent] { ++sent; },
            Qt::DirectConnection);
      });
  EXPECT_TRUE(stillOpenAfterClose);
  EXPECT_GE(stepsAtClose, 2);
  // After the close the thread goes on to no candidate but the one whose pause was running.
  EXPECT_LE(sentAtEnd, sentAtClose + 1);
  EXPECT_EQ(stepsAtEnd, sentAtEnd);  // every step sent reached the bar before the form closed
  EXPECT_LT(stepsAtEnd, static_cast<int>(many.size()));
  EXPECT_EQ(answerer.Last().Text, kNoServer);
  delete w;
}

// Auto-Detect with the candidates read from Avahi (the stand-in) as the program reads them; the
// search form's progress at its end shows how many candidates were tried.
struct TDetected {
  QString HostText;
  int Tried = 0, Candidates = 0;
  std::vector<test::TSeenMessageBox> Boxes;
};

TDetected DetectThroughAvahi(uint16_t SearchPort) {
  TConfigWizardForm* w = NewWizard(TServerSearchSource{{}, SearchPort});
  QTest::mouseClick(w->FinishButton, Qt::LeftButton);
  test::TMessageBoxAnswerer answerer({"OK"});
  TDetected d;
  AutoDetect(w, [&](TServerSearchForm* form) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return !form->isVisible(); }, 30000));
    d.Tried = form->ProgressBar1->value();
    d.Candidates = form->ProgressBar1->maximum();
  });
  d.HostText = w->HostEdit->text();
  d.Boxes = answerer.Seen();
  delete w;
  return d;
}

TEST(ServerSearch, TriesTheAnnouncedKelvaraServiceFirstWithItsPort) {
  test::EnsureApplication();
  test::ServerProcess server;
  server.Start();
  const QString port = QString::number(server.Port());
  // Another service of the same machine is announced first; searched on the server's port it
  // would answer too, as "127.0.0.1" (it has no host name). The Kelvara service wins.
  {
    test::TAvahiStandIn avahi({{"_workstation._tcp", "box [00:11:22:33:44:55]", "", "127.0.0.1", 9},
                               {kKelvaraServiceType, "KelvaraBackup Server on box", "localhost", "127.0.0.1",
                                server.Port()}});
    ASSERT_TRUE(avahi.Running());
    const TDetected found = DetectThroughAvahi(server.Port());
    EXPECT_EQ(found.HostText, "localhost:" + port);
    EXPECT_EQ(found.Tried, 1);
    EXPECT_EQ(found.Candidates, 2);
    EXPECT_TRUE(found.Boxes.empty());
    ASSERT_FALSE(avahi.Calls().isEmpty());
    EXPECT_EQ(avahi.Calls().first(), QString("ServiceBrowserNew ") + kKelvaraServiceType);
  }

  // The announced port is the one tried: the search's own port has nothing listening.
  test::TAvahiStandIn only({{kKelvaraServiceType, "KelvaraBackup Server on box", "localhost", "127.0.0.1",
                             server.Port()}});
  ASSERT_TRUE(only.Running());
  EXPECT_EQ(DetectThroughAvahi(test::FreeLoopbackPort()).HostText, "localhost:" + port);
}

TEST(ServerSearch, FallsBackToTheOtherAnnouncedHostsOnTheSearchPort) {
  test::EnsureApplication();
  test::ServerProcess server;
  server.Start();
  // A stale announcement (nothing listens there), then a host that announces only ssh.
  test::TAvahiStandIn avahi({{"_ssh._tcp", "box", "localhost", "127.0.0.1", 22},
                             {kKelvaraServiceType, "KelvaraBackup Server on old", "", "127.0.0.9",
                              test::FreeLoopbackPort()}});
  ASSERT_TRUE(avahi.Running());
  const TDetected found = DetectThroughAvahi(server.Port());
  EXPECT_EQ(found.HostText, QStringLiteral("localhost:%1").arg(server.Port()));
  EXPECT_EQ(found.Tried, 2);
  EXPECT_EQ(found.Candidates, 2);
  EXPECT_TRUE(found.Boxes.empty());
}

TEST(ServerSearch, WithoutAvahiTheSearchQuietlyFindsNothing) {
  test::EnsureApplication();
  const uint16_t port = test::FreeLoopbackPort();
  for (const bool busRuns : {true, false}) {
    SCOPED_TRACE(busRuns ? "a bus without Avahi" : "no bus at all");
    test::TAvahiStandIn bus({}, false);
    ASSERT_TRUE(bus.Running());
    test::TempDir dir;
    if (!busRuns) qputenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir.path() / "no-bus").string()).c_str());
    const TDetected found = DetectThroughAvahi(port);
    EXPECT_TRUE(found.HostText.isEmpty());
    EXPECT_EQ(found.Candidates, 1);  // the bar's least maximum: no candidate at all
    EXPECT_EQ(found.Tried, 0);
    // Only the wizard's own message: no error about the search itself.
    ASSERT_EQ(found.Boxes.size(), 1u);
    EXPECT_EQ(found.Boxes[0].Text, kNoServer);
  }
}

}  // namespace
}  // namespace kelvara
