// The remote window driven through the start-up form against a real server: the login and
// its refusals, the settings and IP filters as the server stores them, the history of real
// uploads with its skipped files, deployed jobs and their members as the members receive
// them, the end of the session under the open window, and the close question.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QRadioButton>
#include <QRegularExpression>
#include <QApplication>
#include <QTest>
#include <QTreeWidget>

#include "client/app/DialogTestSupport.h"
#include "controls/AlphaGraphics.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/ElidedLabel.h"
#include "controls/EnhControls.h"
#include "controls/ListViewEx.h"
#include "controls/NumEdit.h"
#include "controls/WizardPageControl.h"
#include "controls/tabbedheader.h"
#include "platform/Registry.h"
#include "server/KelvaraDatabase.h"
#include "server/KelvaraServerHome.h"
#include "server/UploadClient.h"
#include "serveradmin/app/AdminProgram.h"
#include "serveradmin/app/AdminWindowTestSupport.h"
#include "serveradmin/app/DeploymentTestSupport.h"
#include "serveradmin/app/HistoryView.h"
#include "serveradmin/app/u_adduser.h"
#include "serveradmin/app/u_changepass.h"
#include "serveradmin/app/u_hostedit.h"
#include "serveradmin/app/u_iprange.h"
#include "serveradmin/app/u_jobuseredit.h"
#include "serveradmin/app/u_remote.h"
#include "serveradmin/app/u_startup.h"
#include "serveradmin/app/u_svremjobdetails.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"
#include "support/qt/HelpPages.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using test::TMessageBoxAnswerer;

constexpr char kAdminPassword[] = "plumtreevexon";

std::vector<std::string> RemoteCaptions(const QTreeWidget* List) {
  std::vector<std::string> out;
  for (int i = 0; i < List->topLevelItemCount(); ++i) out.push_back(List->topLevelItem(i)->text(0).toStdString());
  return out;
}

void RemoteSelect(QTreeWidget* List, const QString& Name) {
  for (int i = 0; i < List->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = List->topLevelItem(i);
    if (item->text(0) != Name) continue;
    List->clearSelection();
    List->setCurrentItem(item);
    item->setSelected(true);
    return;
  }
  ADD_FAILURE() << "no item " << Name.toStdString();
}

// The server's stored IP filters become these ranges (start, end).
void StoreIPFilters(test::ServerProcess& Server, const std::vector<std::pair<const char*, const char*>>& Ranges) {
  Server.WithConfig([&](TKelvaraConfigDatabase& db) {
    TKelvaraIPFilters filters;
    for (const auto& [from, to] : Ranges) {
      auto f = std::make_unique<TKelvaraIPFilter>();
      f->SetStartRange(from);
      f->SetEndRange(to);
      filters.Add(std::move(f));
    }
    db.SaveIPFilters(filters);
  });
}

test::TGalleryWriter& RemoteGallery() {
  static test::TGalleryWriter writer = test::TGalleryWriter::ForProgram("kvbadmin", "remote", "Remote window");
  return writer;
}

class RemoteWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    test::PrepareDialogTest();
    ::setenv("KELVARA_REGISTRY", registry.path().c_str(), 1);
    ResetAdminProgramTerminating();
    SetAdminTerminateHandler([this] { ++terminated; });
    server.WithConfig([&](TKelvaraConfigDatabase& db) {
      mia = db.AddUser("mia", "pw-mia", kAccountNormal, "Accounting");
      db.AddUser("noah", "pw-noah", kAccountNormal, "");
    });
  }
  void TearDown() override {
    startup.reset();
    SetAdminTerminateHandler({});
    ResetAdminProgramTerminating();
  }

  // Types the host and password into the start-up form (made on first use) and clicks OK.
  void Attempt(const QString& Host, const QString& Password) {
    if (!startup) {
      startup = std::make_unique<TKvbAdmStartupForm>();
      startup->show();
      QTest::mouseClick(startup->RadioButton2(), Qt::LeftButton);
    }
    startup->HostEdit()->setText(Host);
    startup->PWEdit()->setText(Password);
    QTest::mouseClick(startup->OKButton(), Qt::LeftButton);
    // Counts the commands the session finished, beside the window's own handler.
    if (TKvbRemoteAdminForm* w = startup->RemoteWindow(); w && !counting) {
      counting = true;
      TKelvaraRemoteAdmin& admin = w->KelvaraRemoteAdmin1();
      admin.OnThreadIdle = [this, idle = admin.OnThreadIdle](TKelvaraRemoteAdmin& Sender) {
        idle(Sender);
        ++idles;
      };
    }
  }
  QString Host() const { return QStringLiteral("127.0.0.1:%1").arg(server.Port()); }

  // Logs in and waits until the window has shown the accounts, filters and settings.
  TKvbRemoteAdminForm& Login() {
    const int before = idles;
    Attempt(Host(), kAdminPassword);
    EXPECT_TRUE(test::WaitUntil([&] { return idles >= before + 3; }));
    TKvbRemoteAdminForm& w = *startup->RemoteWindow();
    EXPECT_TRUE(w.isVisible());
    return w;
  }
  // Runs Action and waits until the session has finished Commands more commands.
  bool Run(int Commands, const std::function<void()>& Action) {
    const int before = idles;
    Action();
    return test::WaitUntil([&] { return idles >= before + Commands; });
  }
  // Pages that load (History once, Backup Jobs always) run one command.
  void ShowPage(TKvbRemoteAdminForm& W, int Page, int Commands = 0) {
    ASSERT_TRUE(Run(Commands, [&] {
      W.TabbedHeader1()->SetActivePage(Page);  // as a click on the tab
    }));
  }
  // What a new administrator session is told at login (0 when accepted).
  uint32_t FreshLoginRefusal() {
    TQtMainThreadPoster poster;
    TKelvaraRemoteAdmin admin(poster);
    bool done = false;
    uint32_t code = 0;
    admin.OnAuthOK = [&](TKelvaraRemoteAdmin&) { done = true; };
    admin.OnAuthFailed = [&](TKelvaraRemoteAdmin& s) {
      code = s.Thread()->LastErrorCode;
      done = true;
    };
    admin.OnShutdownWait = [](TKelvaraRemoteAdmin&) { QApplication::processEvents(); };
    admin.Connect("127.0.0.1", server.Port(), kAdminPassword);
    EXPECT_TRUE(test::WaitUntil([&] { return done; }));
    admin.Disconnect();
    return code;
  }

  test::TPrivateHome home;
  test::TempDir registry;
  test::ServerProcess server;
  std::unique_ptr<TKvbAdmStartupForm> startup;
  int64_t mia = 0;
  int terminated = 0;
  int idles = 0;
  bool counting = false;
};

TEST_F(RemoteWindow, FailedAttemptsKeepTheFormAndASecondAttemptLogsIn) {
  server.Start();
  const uint16_t closed = test::FreeLoopbackPort();
  {
    TMessageBoxAnswerer answerer({"OK"});
    Attempt(QStringLiteral("127.0.0.1:%1").arg(closed), kAdminPassword);
    EXPECT_TRUE(startup->Label3()->isVisible());
    EXPECT_FALSE(startup->OKButton()->isEnabled());
    RemoteGallery().Shoot("Start-up form", "startup_connecting.png", "Connecting", startup.get());
    ASSERT_TRUE(answerer.WaitForBoxes(1));
    EXPECT_EQ(answerer.Last().Text, QStringLiteral("Could not establish a connection to 127.0.0.1:%1.\r\nPlease make "
                                                   "sure this is the correct host name or IP address of your "
                                                   "KelvaraBackup server and that the KelvaraBackup system service "
                                                   "is up and running on the selected machine.")
                                        .arg(closed));
  }
  EXPECT_FALSE(startup->Label3()->isVisible());
  EXPECT_TRUE(startup->OKButton()->isEnabled());
  {
    TMessageBoxAnswerer answerer({"OK"});
    Attempt(Host(), "wrong password");
    ASSERT_TRUE(answerer.WaitForBoxes(1));
    EXPECT_EQ(answerer.Last().Caption, "Error");
    EXPECT_EQ(answerer.Last().Text, "The administrator password you have entered is not valid, please enter "
                                    "the correct password and try again.");
  }
  ASSERT_TRUE(test::WaitUntil([&] { return !startup->RemoteWindow()->KelvaraRemoteAdmin1().HasSession(); }));
  EXPECT_TRUE(startup->isVisible());
  EXPECT_TRUE(startup->PWEdit()->isEnabled());
  EXPECT_EQ(terminated, 0) << "a refused login does not end the program";

  TKvbRemoteAdminForm& w = Login();
  EXPECT_FALSE(startup->isVisible());
  EXPECT_EQ(w.ServerNameLabel()->text(), "127.0.0.1");
  EXPECT_TRUE(QRegularExpression("^v\\d+\\.\\d+\\.\\d+\\.\\d+$").match(w.ServerVersionLabel()->text()).hasMatch())
      << w.ServerVersionLabel()->text().toStdString();
  platform::TRegistry reg(platform::HKEY_CURRENT_USER);
  ASSERT_TRUE(reg.OpenKeyReadOnly(kServerRegistryKey));
  EXPECT_EQ(reg.ReadString(kLastRemoteAdminHostValue), Host().toStdString());
  EXPECT_EQ(terminated, 0);
}

TEST_F(RemoteWindow, ARefusedAddressIsNamedInTheMessage) {
  StoreIPFilters(server, {{"10.0.0.1", "10.0.0.9"}});
  server.Start();
  TMessageBoxAnswerer answerer({"OK"});
  Attempt(Host(), kAdminPassword);
  ASSERT_TRUE(answerer.WaitForBoxes(1));
  EXPECT_EQ(answerer.Last().Text, "The server does not accept incoming connections from your current IP "
                                  "address (127.0.0.1).");
  EXPECT_EQ(terminated, 0);
}

TEST_F(RemoteWindow, TheFiveSettingsRoundTripAndTheCloseQuestionDecides) {
  server.SetSetting("bandwidthlimit", "10 kbps");
  server.SetSetting("encryption", "0");
  server.SetSetting("allowclientaccounts", "0");
  server.SetSetting("autoupdateclients", "1");
  server.SetSetting("defaultacctype", "2");
  server.Start();
  TKvbRemoteAdminForm& w = Login();
  ShowPage(w, TKvbRemoteAdminForm::pgSettings);
  EXPECT_TRUE(w.BandwidthCheckBox()->isChecked());
  EXPECT_EQ(w.BandwidthEdit()->text(), "10");
  EXPECT_TRUE(w.KBRadioButton()->isChecked());
  EXPECT_FALSE(w.EncryptionCheckBox()->isChecked());
  EXPECT_FALSE(w.AccountCreationCheckBox()->isChecked());
  EXPECT_FALSE(w.AccountTypeComboBox()->isEnabled());
  EXPECT_TRUE(w.AutoUpdateCheckBox()->isChecked());
  EXPECT_EQ(w.AccountTypeComboBox()->currentIndex(), 1);
  EXPECT_FALSE(w.Banner()->isVisible());
  // Each box has its icon: the strip's picture while ticked, its pale one while not.
  for (QCheckBox* box : {w.IPFilterCheckBox(), w.AutoUpdateCheckBox(), w.AccountCreationCheckBox(),
                         w.BandwidthCheckBox(), w.EncryptionCheckBox()}) {
    TAlphaIconImage* icon = w.IconOf(box);
    ASSERT_NE(icon, nullptr) << box->text().toStdString();
    EXPECT_TRUE(icon->isVisible());
    const int colourful = test::ColourfulPixels(icon->grab().toImage());
    if (box->isChecked()) EXPECT_GE(colourful, 10) << box->text().toStdString();
    else EXPECT_LT(colourful, 10) << box->text().toStdString();
  }
  w.EncryptionCheckBox()->click();
  EXPECT_GE(test::ColourfulPixels(w.IconOf(w.EncryptionCheckBox())->grab().toImage()), 10);
  w.EncryptionCheckBox()->click();
  RemoteGallery().Shoot("Pages", "remote_settings.png", "Settings", &w);

  w.MBRadioButton()->click();
  EXPECT_TRUE(w.Banner()->isVisible());
  w.EncryptionCheckBox()->click();
  w.AutoUpdateCheckBox()->click();
  w.AccountCreationCheckBox()->click();
  EXPECT_TRUE(w.AccountTypeComboBox()->isEnabled());
  w.AccountTypeComboBox()->setCurrentIndex(2);
  ASSERT_TRUE(Run(3, [&] { QTest::mouseClick(w.SaveButton(), Qt::LeftButton); }));
  EXPECT_FALSE(w.Banner()->isVisible());
  server.WithConfig([](TKelvaraConfigDatabase& db) {
    EXPECT_EQ(db.GetBandwidthLimit(), "10 mbps");
    EXPECT_TRUE(db.GetEncryption());
    EXPECT_FALSE(db.GetAutoUpdateClients());
    EXPECT_TRUE(db.GetAllowClientAccounts());
    EXPECT_EQ(db.GetDefaultAccountType(), 3);
  });

  // Closing with the banner shown: Cancel stays, Yes saves and closes.
  w.BandwidthCheckBox()->click();
  ASSERT_TRUE(w.Banner()->isVisible());
  {
    TMessageBoxAnswerer answerer({"Cancel"});
    w.close();
    EXPECT_EQ(answerer.Last().Text, "Configuration has been modified.\r\n\r\nSave changes?");
    EXPECT_EQ(answerer.Last().Caption, "Confirmation");
  }
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(terminated, 0);
  {
    TMessageBoxAnswerer answerer({"Yes"});
    ASSERT_TRUE(Run(3, [&] { w.close(); }));
  }
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(terminated, 1);
  server.WithConfig([](TKelvaraConfigDatabase& db) { EXPECT_EQ(db.GetBandwidthLimit(), ""); });
}

TEST_F(RemoteWindow, F1OnEveryPageOpensTheShippedPageWhichNamesThePagesButtons) {
  server.Start();
  const QString help = test::ShippedHelpFolder("kvbadmin");
  SetApplicationHelpFile(help);
  TKvbRemoteAdminForm& w = Login();
  const int loads[TKvbRemoteAdminForm::kPageCount] = {0, 1, 1, 0};
  for (int page = 0; page < TKvbRemoteAdminForm::kPageCount; ++page) {
    SCOPED_TRACE(page);
    ShowPage(w, page, loads[page]);
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    QTest::keyClick(&w, Qt::Key_F1);
    ASSERT_TRUE(w.HelpWindow());
    EXPECT_EQ(w.HelpWindow()->Page(), help + "/remote.html");
    EXPECT_EQ(test::ButtonsNotNamedByHelp(w.PageControl()->currentWidget(), w.HelpWindow()->Page()),
              std::vector<std::string>());
    w.HelpWindow()->close();
    QApplication::processEvents();
  }
  SetApplicationHelpFile(QString());
}

TEST_F(RemoteWindow, NoClosesWithoutSavingAndRevertReloads) {
  server.Start();
  TKvbRemoteAdminForm& w = Login();
  ShowPage(w, TKvbRemoteAdminForm::pgSettings);
  const bool encryption = w.EncryptionCheckBox()->isChecked();
  w.EncryptionCheckBox()->click();
  ASSERT_TRUE(Run(2, [&] { QTest::mouseClick(w.RevertButton(), Qt::LeftButton); }));
  EXPECT_EQ(w.EncryptionCheckBox()->isChecked(), encryption);
  EXPECT_FALSE(w.Banner()->isVisible());
  w.EncryptionCheckBox()->click();
  {
    TMessageBoxAnswerer answerer({"No"});
    w.close();
  }
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(terminated, 1);
  server.WithConfig([&](TKelvaraConfigDatabase& db) { EXPECT_EQ(db.GetEncryption(), encryption); });
}

TEST_F(RemoteWindow, SavedFiltersTakeEffectAfterTheReloadAndUntickingSendsAnEmptyList) {
  StoreIPFilters(server, {{"127.0.0.1", "127.0.0.1"}, {"10.0.0.1", "10.0.0.9"}});
  server.Start();
  TKvbRemoteAdminForm& w = Login();
  ShowPage(w, TKvbRemoteAdminForm::pgSettings);
  EXPECT_TRUE(w.IPFilterCheckBox()->isChecked());
  EXPECT_EQ(RemoteCaptions(w.IPFilterListview()), (std::vector<std::string>{"127.0.0.1", "10.0.0.1 - 10.0.0.9"}));
  EXPECT_FALSE(w.RemoveFilterButton()->isEnabled());
  RemoteSelect(w.IPFilterListview(), "127.0.0.1");
  QTest::mouseClick(w.RemoveFilterButton(), Qt::LeftButton);
  EXPECT_TRUE(w.Banner()->isVisible());
  // The shared filter dialogs with their duplicate rule: an address equal to a range's start
  // is refused, another one is added.
  for (const char* address : {"10.0.0.1", "192.168.1.7"}) {
    TMessageBoxAnswerer answerer({"OK"});
    test::WhenModal<THostEditForm>([&](THostEditForm* d) {
      d->SetAddress(QString::fromLatin1(address));
      QTest::mouseClick(d->OKButton, Qt::LeftButton);
    });
    QTest::mouseClick(w.AddAddressButton(), Qt::LeftButton);
    if (std::string(address) == "10.0.0.1") {
      EXPECT_EQ(answerer.Last().Text, "A filter with the same value does already exist.");
    } else {
      EXPECT_TRUE(answerer.Seen().empty());
    }
  }
  EXPECT_EQ(RemoteCaptions(w.IPFilterListview()), (std::vector<std::string>{"10.0.0.1 - 10.0.0.9", "192.168.1.7"}));
  RemoteGallery().Shoot("Pages", "remote_filters.png", "Settings with IP filters and the banner", &w);
  EXPECT_EQ(FreshLoginRefusal(), 0u) << "nothing is sent before Save";
  ASSERT_TRUE(Run(3, [&] { QTest::mouseClick(w.SaveButton(), Qt::LeftButton); }));
  EXPECT_EQ(FreshLoginRefusal(), static_cast<uint32_t>(lrAddressRejected));
  server.WithConfig([](TKelvaraConfigDatabase& db) {
    TKelvaraIPFilters stored;
    db.LoadIPFilters(stored);
    ASSERT_EQ(stored.Count(), 2);
    EXPECT_EQ(stored.GetItem(1)->StartRange, "192.168.1.7");
  });

  // Unticking sends an empty list, after which the box stays unticked.
  w.IPFilterCheckBox()->click();
  EXPECT_FALSE(w.AddAddressButton()->isVisible());
  ASSERT_TRUE(Run(3, [&] { QTest::mouseClick(w.SaveButton(), Qt::LeftButton); }));
  server.WithConfig([](TKelvaraConfigDatabase& db) {
    TKelvaraIPFilters stored;
    db.LoadIPFilters(stored);
    EXPECT_EQ(stored.Count(), 0);
  });
  EXPECT_EQ(FreshLoginRefusal(), 0u);
  w.IPFilterCheckBox()->click();
  ASSERT_TRUE(Run(2, [&] { QTest::mouseClick(w.RevertButton(), Qt::LeftButton); }));
  EXPECT_FALSE(w.IPFilterCheckBox()->isChecked());

  // Ticked with no filter: Save refuses.
  w.IPFilterCheckBox()->click();
  EXPECT_TRUE(w.NoFiltersLabel()->isVisible());
  TMessageBoxAnswerer answerer({"OK"});
  EXPECT_FALSE(w.SaveSettings());
  EXPECT_EQ(answerer.Last().Text, "No IP filter specified, disable IP filtering or enter at least one IP range or "
                                  "IP address.");
  EXPECT_EQ(answerer.Last().Caption, "Notice");
  EXPECT_TRUE(w.Banner()->isVisible());
}

// A load of the filters (Revert) replaces the component's list, freeing the filters the rows
// pointed to. An edit whose dialog stays open across it reaches the filter of the same addresses
// in the new list, and leaves the list as loaded when it no longer holds that filter (under the
// sanitizer build a filter kept across the dialog is a use after free).
TEST_F(RemoteWindow, AFilterEditAcrossAReloadReachesTheFilterOfTheSameAddresses) {
  StoreIPFilters(server,
                 {{"127.0.0.1", "127.0.0.1"}, {"10.0.0.1", "10.0.0.9"}, {"192.168.1.7", "192.168.1.7"}});
  server.Start();
  TKvbRemoteAdminForm& w = Login();
  ShowPage(w, TKvbRemoteAdminForm::pgSettings);
  QTreeWidget* list = w.IPFilterListview();
  // Opens the item's dialog with a change shown (Revert is offered only then), reverts inside
  // it once `Meanwhile` has run, and answers it with `Answer`.
  const auto editAcrossARevert = [&](const QString& Caption, const std::function<void()>& Meanwhile,
                                     const std::function<void(QDialog*)>& Answer) {
    w.EncryptionCheckBox()->click();
    ASSERT_TRUE(w.Banner()->isVisible());
    QTreeWidgetItem* item = nullptr;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
      if (list->topLevelItem(i)->text(0) == Caption) item = list->topLevelItem(i);
    ASSERT_NE(item, nullptr);
    const auto revertInside = [&](QDialog* d) {
      Meanwhile();
      const int before = idles;
      QTest::mouseClick(w.RevertButton(), Qt::LeftButton);
      ASSERT_TRUE(test::WaitUntil([&] { return idles >= before + 2; }));
      Answer(d);
    };
    if (Caption.contains(QLatin1Char('-')))
      test::WhenModal<TIPRangeForm>([&](TIPRangeForm* d) { revertInside(d); });
    else
      test::WhenModal<THostEditForm>([&](THostEditForm* d) { revertInside(d); });
    const QPoint at = list->visualItemRect(item).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  };

  // The range went from the server meanwhile: the edit of it has nothing left to change.
  TMessageBoxAnswerer answerer({"OK"});
  editAcrossARevert(
      "10.0.0.1 - 10.0.0.9",
      [&] { StoreIPFilters(server, {{"127.0.0.1", "127.0.0.1"}, {"192.168.1.7", "192.168.1.7"}}); },
      [&](QDialog* d) {
        auto* range = static_cast<TIPRangeForm*>(d);
        range->SetEndAddress(QStringLiteral("10.0.0.20"));
        QTest::mouseClick(range->OKButton, Qt::LeftButton);
      });
  EXPECT_EQ(RemoteCaptions(list), (std::vector<std::string>{"127.0.0.1", "192.168.1.7"}));
  EXPECT_FALSE(w.Banner()->isVisible());

  // The address is still there: the edit reaches it in the new list, and Save sends it.
  editAcrossARevert("192.168.1.7", [] {}, [&](QDialog* d) {
    auto* host = static_cast<THostEditForm*>(d);
    host->SetAddress(QStringLiteral("192.168.1.8"));
    QTest::mouseClick(host->OKButton, Qt::LeftButton);
  });
  EXPECT_EQ(RemoteCaptions(list), (std::vector<std::string>{"127.0.0.1", "192.168.1.8"}));
  EXPECT_TRUE(w.Banner()->isVisible());
  EXPECT_TRUE(answerer.Seen().empty());
  ASSERT_TRUE(Run(3, [&] { QTest::mouseClick(w.SaveButton(), Qt::LeftButton); }));
  server.WithConfig([](TKelvaraConfigDatabase& db) {
    TKelvaraIPFilters stored;
    db.LoadIPFilters(stored);
    ASSERT_EQ(stored.Count(), 2);
    EXPECT_EQ(stored.GetItem(1)->StartRange, "192.168.1.8");
    EXPECT_EQ(stored.GetItem(1)->EndRange, "192.168.1.8");
  });
}

TEST_F(RemoteWindow, TheHistoryOfRealUploadsShowsItsSkippedFiles) {
  server.Start();
  const std::vector<test::TUploadFile> withSkip = {{"report.txt", std::vector<uint8_t>(5000, 'r')},
                                                   {"locked.db", {}, false, true}};
  const std::vector<test::TUploadFile> clean = {{"notes.txt", std::vector<uint8_t>(3000, 'n')}};
  for (const auto* files : {&withSkip, &clean}) {
    test::TScriptedClient c(server.Port(), "mia", "pw-mia");
    const test::TClientOutcome outcome = c.Run([&](test::TScriptedClient& s) {
      EXPECT_EQ(s.Backup(files == &clean ? "Notes" : "Docs", false, *files), 1);
    });
    ASSERT_TRUE(outcome.done) << outcome.message;
  }
  TKvbRemoteAdminForm& w = Login();
  ShowPage(w, TKvbRemoteAdminForm::pgHistory, 1);
  ASSERT_EQ(w.HistoryListView()->topLevelItemCount(), 2);
  EXPECT_TRUE(w.RefreshButton()->isEnabled());
  QTreeWidgetItem* docs = nullptr;
  QTreeWidgetItem* notes = nullptr;
  for (int i = 0; i < 2; ++i) {
    QTreeWidgetItem* item = w.HistoryListView()->topLevelItem(i);
    (item->text(3) == "Docs" ? docs : notes) = item;
  }
  ASSERT_TRUE(docs && notes);
  EXPECT_EQ(docs->text(1), "mia");
  EXPECT_EQ(docs->text(4), "Success");
  EXPECT_EQ(docs->text(5), "Failed to backup 1 file.");
  EXPECT_TRUE(notes->text(5).startsWith("Backed up ")) << notes->text(5).toStdString();

  THistoryDetailsPanel* details = w.HistoryDetails();
  w.HistoryListView()->setCurrentItem(docs);
  EXPECT_TRUE(details->SuccessPanel->isVisible());
  EXPECT_TRUE(details->ClickHereLabel->isVisible());
  RemoteGallery().Shoot("Pages", "remote_history.png", "History with a partly successful backup", &w);
  ASSERT_TRUE(Run(1, [&] { emit details->ClickHereLabel->linkActivated(QStringLiteral("#")); }));
  EXPECT_TRUE(details->SkippedFilesOpen());
  ASSERT_EQ(details->SkippedFilesListview->topLevelItemCount(), 1);
  EXPECT_TRUE(details->SkippedFilesListview->topLevelItem(0)->text(0).endsWith("locked.db"));
  RemoteGallery().Shoot("Pages", "remote_skipped.png", "Skipped files of a backup", &w);

  // An event without skipped files closes the panel.
  w.HistoryListView()->setCurrentItem(notes);
  EXPECT_FALSE(details->SkippedFilesOpen());
  EXPECT_TRUE(details->SuccessPanel->isVisible());
  EXPECT_FALSE(details->ClickHereLabel->isVisible());
}

TEST_F(RemoteWindow, DeployedJobsReachTheirMembersAndLeaveNoJobFile) {
  server.Start();
  const fs::path data = home.Home() / "data";
  fs::create_directories(data);
  test::WriteFile(data / "a.txt", "a");
  TKvbRemoteAdminForm& w = Login();
  ShowPage(w, TKvbRemoteAdminForm::pgJobs, 1);
  EXPECT_EQ(w.JobListView()->topLevelItemCount(), 0);

  test::WhenModal<TRemoteServerJobDetailForm>([&](TRemoteServerJobDetailForm* editor) {
    test::MakeJobInEditor(editor, "Remote Cancelled", data);
    test::CancelEditor(editor);
  });
  QTest::mouseClick(w.JobAddButton(), Qt::LeftButton);
  EXPECT_EQ(w.JobListView()->topLevelItemCount(), 0);
  EXPECT_FALSE(fs::exists(test::TemporaryJobFile("Remote Cancelled")));

  for (const char* title : {"Remote Share", "Second Share"}) {
    test::WhenModal<TRemoteServerJobDetailForm>([&](TRemoteServerJobDetailForm* editor) {
      EXPECT_TRUE(editor->JobIsDefaultCheckbox()->isVisible());
      test::MakeJobInEditor(editor, title, data);
      if (std::string(title) == "Remote Share")
        test::AdminJobsGallery().Shoot("Job editors", "remote_job_editor.png", "Remote job editor", editor);
      QTest::mouseClick(editor->OKButton(), Qt::LeftButton);
    });
    ASSERT_TRUE(Run(1, [&] { QTest::mouseClick(w.JobAddButton(), Qt::LeftButton); }));
    EXPECT_FALSE(fs::exists(test::TemporaryJobFile(title)));
  }
  TKelvaraBackupJobList stored;
  server.WithConfig([&](TKelvaraConfigDatabase& db) { db.GetJobs(stored); });
  ASSERT_EQ(stored.Count(), 2);
  const TKelvaraBackupJob* share = stored.GetItem(0)->Title == "Remote Share" ? stored.GetItem(0) : stored.GetItem(1);
  EXPECT_TRUE(share->ReadOnly);
  EXPECT_TRUE(share->Schedule.Enabled);
  EXPECT_EQ(share->Schedule.RandomDelayMinutes, 10);

  RemoteSelect(w.JobListView(), "Remote Share");
  test::WhenModal<TJobUserEditForm>([&](TJobUserEditForm* dialog) {
    EXPECT_EQ(RemoteCaptions(dialog->ExcludeListview()), (std::vector<std::string>{"mia", "noah"}));
    RemoteSelect(dialog->ExcludeListview(), "mia");
    QTest::mouseClick(dialog->AddButton(), Qt::LeftButton);
    QTest::mouseClick(dialog->OKButton(), Qt::LeftButton);
  });
  // The list is loaded again, and the members are sent once it still holds the job.
  ASSERT_TRUE(Run(2, [&] { QTest::mouseClick(w.JobMembersButton(), Qt::LeftButton); }));
  EXPECT_EQ(RemoteCaptions(w.JobMemberListview()), std::vector<std::string>{"mia"});
  EXPECT_EQ(w.JobMemberListview()->topLevelItem(0)->text(1), "Accounting");
  RemoteGallery().Shoot("Pages", "remote_jobs.png", "Backup Jobs with a member", &w);
  EXPECT_EQ(test::FetchDeployedTitles(server.Port(), "mia", "pw-mia"), std::set<std::string>{"Remote Share"});
  EXPECT_EQ(test::FetchDeployedTitles(server.Port(), "noah", "pw-noah"), std::set<std::string>{});

  // Entering the page again reloads the jobs with their members from the server.
  ShowPage(w, TKvbRemoteAdminForm::pgAccounts);
  ShowPage(w, TKvbRemoteAdminForm::pgJobs, 1);
  RemoteSelect(w.JobListView(), "Remote Share");
  EXPECT_EQ(RemoteCaptions(w.JobMemberListview()), std::vector<std::string>{"mia"});

  // Another job's title is refused; an edit reaches the member; Cancel leaves no file.
  test::WhenModal<TRemoteServerJobDetailForm>([&](TRemoteServerJobDetailForm* editor) {
    editor->JobTitleEdit()->selectAll();
    QTest::keyClicks(editor->JobTitleEdit(), "SECOND SHARE");
    {
      TMessageBoxAnswerer answerer({"OK"});
      QTest::mouseClick(editor->OKButton(), Qt::LeftButton);
      EXPECT_EQ(answerer.Last().Text, "A backup job \"SECOND SHARE\" does already exist.\r\nPlease "
                                      "select a different backup title.");
    }
    editor->JobTitleEdit()->selectAll();
    QTest::keyClicks(editor->JobTitleEdit(), "Remote Share Edited");
    QTest::mouseClick(editor->OKButton(), Qt::LeftButton);
  });
  // The update, then the list again; the edited job stays selected.
  ASSERT_TRUE(Run(2, [&] { QTest::mouseClick(w.JobEditButton(), Qt::LeftButton); }));
  EXPECT_FALSE(fs::exists(test::TemporaryJobFile("Remote Share Edited")));
  EXPECT_EQ(w.JobListView()->currentItem()->text(0), "Remote Share Edited");
  EXPECT_EQ(test::FetchDeployedTitles(server.Port(), "mia", "pw-mia"), std::set<std::string>{"Remote Share Edited"});
  test::WhenModal<TRemoteServerJobDetailForm>([&](TRemoteServerJobDetailForm* editor) {
    editor->JobTitleEdit()->selectAll();
    QTest::keyClicks(editor->JobTitleEdit(), "Remote Not Kept");
    test::CancelEditor(editor);
  });
  QTest::mouseClick(w.JobEditButton(), Qt::LeftButton);
  EXPECT_FALSE(fs::exists(test::TemporaryJobFile("Remote Not Kept")));

  {
    TMessageBoxAnswerer answerer({"Yes"});
    ASSERT_TRUE(Run(1, [&] { QTest::mouseClick(w.JobDeleteButton(), Qt::LeftButton); }));
    EXPECT_EQ(answerer.Last().Text, "Are you sure you want to delete the selected backup job 'Remote Share Edited'?");
  }
  EXPECT_EQ(RemoteCaptions(w.JobListView()), std::vector<std::string>{"Second Share"});
  EXPECT_EQ(test::FetchDeployedTitles(server.Port(), "mia", "pw-mia"), std::set<std::string>{});
  stored.Clear();
  server.WithConfig([&](TKelvaraConfigDatabase& db) { db.GetJobs(stored); });
  EXPECT_EQ(stored.Count(), 1);
}

TEST_F(RemoteWindow, AccountsAreAddedAndEditedThroughTheServer) {
  server.Start();
  TKvbRemoteAdminForm& w = Login();
  ASSERT_EQ(w.UserListView()->count(), 3);
  EXPECT_EQ(w.UserListView()->item(0)->text(), "administrator");

  // "gus" has no account, but an earlier account's archive lies in his storage folder: the
  // server's answer is the one of a taken name, which the list does not explain.
  fs::create_directories(server.Home() / "storage" / "gus");
  test::WriteFile(server.Home() / "storage" / "gus" / "Docs 20261201.kvb", "archive");
  struct Add {
    const char* name;
    const char* answer;
  };
  for (const Add& add :
       {Add{"ella", "Account has been successfully created."},
        Add{"mia", "This account name is already in use."},
        Add{"Gus",
            "The server refused the account name \"Gus\", which is not in its account list: "
            "either the server does not accept it as an account name, or its storage still holds "
            "the archives of an earlier account of that name.\r\n\r\nSuch an account is given "
            "back on the server's machine: stop the service there and use \"Recover Account "
            "Names\" on the Maintenance page of the local administration; otherwise choose a "
            "different name."}}) {
    TMessageBoxAnswerer answerer({"OK"});
    test::WhenModal<TAddUserForm>([&](TAddUserForm* d) {
      QTest::keyClicks(d->LoginEdit, add.name);
      QTest::keyClicks(d->PW1Edit, "Secret-Pass-42");
      QTest::keyClicks(d->PW2Edit, "Secret-Pass-42");
      QTest::keyClicks(d->DescEdit, "Front desk");
      QTest::mouseClick(d->OKButton, Qt::LeftButton);
    });
    const bool created = std::string(add.name) == "ella";
    ASSERT_TRUE(Run(created ? 2 : 1, [&] { QTest::mouseClick(w.AddAccountButton(), Qt::LeftButton); }));
    EXPECT_EQ(answerer.Last().Text, add.answer);
  }
  ASSERT_EQ(w.UserListView()->count(), 4);
  server.WithConfig([](TKelvaraConfigDatabase& db) {
    int64_t id = 0;
    int32_t type = 0;
    EXPECT_TRUE(db.CheckUserPassword("ella", "Secret-Pass-42", id, type)) << "the new account logs in";
  });

  // An edit that only empties the description is sent.
  for (int i = 0; i < w.UserListView()->count(); ++i)
    if (w.UserListView()->item(i)->text() == "mia") w.UserListView()->setCurrentRow(i);
  EXPECT_EQ(w.AccountNameLabel()->text(), "mia [Accounting]");
  EXPECT_EQ(w.AccountTypeLabel()->text(), "Normal User Account");
  EXPECT_EQ(w.LastLogonTimeLabel()->text(), "No login recorded");
  // The icons stand in one centred column, the administrator's picture the local window's.
  for (int i = 0; i < w.UserListView()->count(); ++i) {
    QListWidgetItem* item = w.UserListView()->item(i);
    const QRect r = w.UserListView()->visualItemRect(item);
    EXPECT_NEAR(r.center().x(), w.UserListView()->viewport()->width() / 2, 3) << item->text().toStdString();
    const QImage picture = item->icon().pixmap(32).toImage();
    EXPECT_EQ(picture, BigListIcon(item->text() == "administrator" ? 1 : 0).pixmap(32).toImage())
        << item->text().toStdString();
  }
  RemoteGallery().Shoot("Pages", "remote_accounts.png", "Accounts with one selected", &w);
  {
    TMessageBoxAnswerer answerer({"OK"});
    test::WhenModal<TPWChangeForm>([&](TPWChangeForm* d) {
      EXPECT_EQ(d->DescEdit->text(), "Accounting");
      d->DescEdit->clear();
      QTest::mouseClick(d->OKButton, Qt::LeftButton);
    });
    ASSERT_TRUE(Run(1, [&] { QTest::mouseClick(w.EditAccountButton(), Qt::LeftButton); }));
    EXPECT_EQ(answerer.Last().Text, "Account information has been updated successfully.");
  }
  EXPECT_EQ(w.AccountNameLabel()->text(), "mia");
  server.WithConfig([](TKelvaraConfigDatabase& db) {
    for (const std::string& line : db.GetUserList()) {
      if (line.find(";mia;") != std::string::npos) {
        EXPECT_EQ(line.substr(line.rfind(';') + 1), "");
      }
    }
  });

  // The administrator's description alone is never sent, nor an edit of an account the list
  // does not hold.
  w.UserListView()->setCurrentRow(0);
  EXPECT_FALSE(w.ApplyAccountEdit("administrator", false, QString(), 3, QStringLiteral("changed")));
  EXPECT_FALSE(w.ApplyAccountEdit("nobody", true, QStringLiteral("pw"), 2, QString()));
  EXPECT_EQ(w.KelvaraRemoteAdmin1().QueuedCommandCount(), 0u);
}

// The session thread empties and refills the component's account list at each refresh. F5
// against a slow server empties the window's list at once, and an edit whose dialog stays open
// across a refresh finds its account again by name (under the sanitizer build a row left
// pointing into the old list is a use after free).
TEST_F(RemoteWindow, AnAccountEditAcrossARefreshFindsItsAccountByName) {
  server.Start();
  TKvbRemoteAdminForm& w = Login();
  QListWidget* list = w.UserListView();
  ASSERT_EQ(list->count(), 3);
  auto select = [&](const QString& Name) {
    for (int i = 0; i < list->count(); ++i)
      if (list->item(i)->text() == Name) list->setCurrentRow(i);
    ASSERT_EQ(w.AccountNameLabel()->text(), Name + " [Accounting]");
  };
  select("mia");
  {
    const int before = idles;
    test::TServerPause slow(server, std::chrono::seconds(30));
    QTest::keyClick(list, Qt::Key_F5);
    EXPECT_EQ(list->count(), 0);
    EXPECT_FALSE(w.EditAccountButton()->isVisibleTo(&w)) << "an account of the old list is still offered";
    ASSERT_TRUE(test::WaitUntil([&] { return server.UnreadBytes() > 0; }));
    slow.Resume();
    ASSERT_TRUE(test::WaitUntil([&] { return idles > before; }));
  }
  ASSERT_EQ(list->count(), 3);

  select("mia");
  {
    TMessageBoxAnswerer answerer({"OK"});
    test::WhenModal<TPWChangeForm>([&](TPWChangeForm* d) {
      const int before = idles;
      QTest::keyClick(list, Qt::Key_F5);
      ASSERT_TRUE(test::WaitUntil([&] { return idles > before && list->count() == 3; }));
      d->DescEdit->setText("Payroll");
      QTest::mouseClick(d->OKButton, Qt::LeftButton);
    });
    // The refresh, then the edit.
    ASSERT_TRUE(Run(2, [&] { QTest::mouseClick(w.EditAccountButton(), Qt::LeftButton); }));
    EXPECT_EQ(answerer.Last().Text, "Account information has been updated successfully.");
  }
  server.WithConfig([](TKelvaraConfigDatabase& db) {
    bool found = false;
    for (const std::string& line : db.GetUserList())
      if (line.find(";mia;") != std::string::npos) {
        found = true;
        EXPECT_EQ(line.substr(line.rfind(';') + 1), "Payroll");
      }
    EXPECT_TRUE(found);
  });

  // An account the local administration removed while the dialog was open, which the refresh
  // shows: the change is named as not saved, and nothing is sent.
  for (int i = 0; i < list->count(); ++i)
    if (list->item(i)->text() == "mia") list->setCurrentRow(i);
  ASSERT_EQ(w.AccountNameLabel()->text(), "mia [Payroll]");
  TMessageBoxAnswerer removed({"OK"});
  test::WhenModal<TPWChangeForm>([&](TPWChangeForm* d) {
    server.WithConfig([](TKelvaraConfigDatabase& db) { db.DeleteUser("mia"); });
    const int before = idles;
    QTest::keyClick(list, Qt::Key_F5);
    ASSERT_TRUE(test::WaitUntil([&] { return idles > before && list->count() == 2; }));
    d->DescEdit->setText("Gone");
    QTest::mouseClick(d->OKButton, Qt::LeftButton);
  });
  ASSERT_TRUE(Run(1, [&] { QTest::mouseClick(w.EditAccountButton(), Qt::LeftButton); }));
  ASSERT_EQ(removed.Seen().size(), 1u);
  EXPECT_EQ(removed.Last().Caption, "Error");
  EXPECT_EQ(removed.Last().Text, "The account \"mia\" was removed meanwhile; the change was not saved.");
  EXPECT_EQ(w.KelvaraRemoteAdmin1().QueuedCommandCount(), 0u);
}

// The session thread's answer to F5 replaces the component's job list, freeing the jobs the
// rows pointed to. An edit or a change of members whose dialog stays open across that reload
// reaches the job of the same id in the new list and the server (under the sanitizer build a
// job kept across the dialog is a use after free).
TEST_F(RemoteWindow, AJobEditAcrossAReloadReachesTheJobOfTheSameID) {
  server.Start();
  const fs::path data = home.Home() / "data";
  fs::create_directories(data);
  TKvbRemoteAdminForm& w = Login();
  ShowPage(w, TKvbRemoteAdminForm::pgJobs, 1);
  for (const char* title : {"Share A", "Share B"}) {
    test::WhenModal<TRemoteServerJobDetailForm>([&](TRemoteServerJobDetailForm* editor) {
      test::MakeJobInEditor(editor, title, data);
      QTest::mouseClick(editor->OKButton(), Qt::LeftButton);
    });
    ASSERT_TRUE(Run(1, [&] { QTest::mouseClick(w.JobAddButton(), Qt::LeftButton); }));
  }
  QTreeWidget* list = w.JobListView();
  const auto reloadInsideTheDialog = [&] {
    const int before = idles;
    QTest::keyClick(list, Qt::Key_F5);
    ASSERT_TRUE(test::WaitUntil([&] { return idles > before && list->topLevelItemCount() == 2; }));
  };

  RemoteSelect(list, "Share A");
  test::WhenModal<TRemoteServerJobDetailForm>([&](TRemoteServerJobDetailForm* editor) {
    reloadInsideTheDialog();
    editor->JobTitleEdit()->selectAll();
    QTest::keyClicks(editor->JobTitleEdit(), "Share A Edited");
    QTest::mouseClick(editor->OKButton(), Qt::LeftButton);
  });
  // The reload, the edit, the list again.
  ASSERT_TRUE(Run(3, [&] { QTest::mouseClick(w.JobEditButton(), Qt::LeftButton); }));
  std::vector<std::string> captions = RemoteCaptions(list);
  std::sort(captions.begin(), captions.end());
  EXPECT_EQ(captions, (std::vector<std::string>{"Share A Edited", "Share B"}));
  TKelvaraBackupJobList stored;
  server.WithConfig([&](TKelvaraConfigDatabase& db) { db.GetJobs(stored); });
  std::set<std::string> titles;
  for (int i = 0; i < stored.Count(); ++i) titles.insert(stored.GetItem(i)->Title);
  EXPECT_EQ(titles, (std::set<std::string>{"Share A Edited", "Share B"}));

  RemoteSelect(list, "Share B");
  test::WhenModal<TJobUserEditForm>([&](TJobUserEditForm* dialog) {
    reloadInsideTheDialog();
    RemoteSelect(dialog->ExcludeListview(), "mia");
    QTest::mouseClick(dialog->AddButton(), Qt::LeftButton);
    QTest::mouseClick(dialog->OKButton(), Qt::LeftButton);
  });
  ASSERT_TRUE(Run(3, [&] { QTest::mouseClick(w.JobMembersButton(), Qt::LeftButton); }));
  EXPECT_EQ(test::FetchDeployedTitles(server.Port(), "mia", "pw-mia"), std::set<std::string>{"Share B"});
}

// Another administrator removes a deployed job this window still lists. The server answers the
// update of a job it no longer has as one it made, and would keep the member rows of no job. An
// edit and a member change of that job are each named as not saved, whether the list loaded
// after the change tells or one loaded while the dialog was open, and the server's database is
// left without a member row of no job.
TEST_F(RemoteWindow, AChangeOfAJobRemovedMeanwhileIsNamedAsNotSaved) {
  server.Start();
  const fs::path data = home.Home() / "data";
  fs::create_directories(data);
  TKvbRemoteAdminForm& w = Login();
  ShowPage(w, TKvbRemoteAdminForm::pgJobs, 1);
  QTreeWidget* list = w.JobListView();
  const auto removeOnTheServer = [&](const std::string& Title) {
    TKelvaraBackupJobList stored;
    server.WithConfig([&](TKelvaraConfigDatabase& db) {
      db.GetJobs(stored);
      for (int i = 0; i < stored.Count(); ++i)
        if (stored.GetItem(i)->Title == Title) db.DeleteJob(static_cast<uint64_t>(stored.GetItem(i)->JobID));
    });
  };
  struct Case {
    const char* title;
    bool members;       // a member change, else an edit of the job's title
    bool duringDialog;  // the job goes while the dialog is open and F5 shows it, else before
  };
  for (const Case& c : {Case{"Edited Late", false, false}, Case{"Members Late", true, false},
                        Case{"Edited During", false, true}, Case{"Members During", true, true}}) {
    SCOPED_TRACE(c.title);
    test::WhenModal<TRemoteServerJobDetailForm>([&](TRemoteServerJobDetailForm* editor) {
      test::MakeJobInEditor(editor, c.title, data);
      QTest::mouseClick(editor->OKButton(), Qt::LeftButton);
    });
    ASSERT_TRUE(Run(1, [&] { QTest::mouseClick(w.JobAddButton(), Qt::LeftButton); }));
    RemoteSelect(list, c.title);
    if (!c.duringDialog) removeOnTheServer(c.title);
    const auto meanwhile = [&] {
      if (!c.duringDialog) return;
      removeOnTheServer(c.title);
      const int before = idles;
      QTest::keyClick(list, Qt::Key_F5);
      ASSERT_TRUE(test::WaitUntil([&] { return idles > before; }));
    };
    TMessageBoxAnswerer answerer({"OK"});
    if (c.members) {
      test::WhenModal<TJobUserEditForm>([&](TJobUserEditForm* dialog) {
        meanwhile();
        RemoteSelect(dialog->ExcludeListview(), "mia");
        QTest::mouseClick(dialog->AddButton(), Qt::LeftButton);
        QTest::mouseClick(dialog->OKButton(), Qt::LeftButton);
      });
    } else {
      test::WhenModal<TRemoteServerJobDetailForm>([&](TRemoteServerJobDetailForm* editor) {
        meanwhile();
        editor->JobTitleEdit()->selectAll();
        QTest::keyClicks(editor->JobTitleEdit(), QStringLiteral("%1 Again").arg(c.title));
        QTest::mouseClick(editor->OKButton(), Qt::LeftButton);
      });
    }
    // Told late: by the list loaded after the change (after the update, for an edit). Told
    // during the dialog: by F5's load, and nothing is sent after it.
    const int commands = c.members || c.duringDialog ? 1 : 2;
    ASSERT_TRUE(Run(commands, [&] {
      QTest::mouseClick(c.members ? w.JobMembersButton() : w.JobEditButton(), Qt::LeftButton);
    }));
    ASSERT_EQ(answerer.Seen().size(), 1u);
    EXPECT_EQ(answerer.Last().Caption, "Error");
    EXPECT_EQ(answerer.Last().Text, QStringLiteral("The backup job \"%1\" was removed meanwhile; the change was "
                                                   "not saved.")
                                        .arg(c.title));
    EXPECT_TRUE(RemoteCaptions(list).empty());
  }
  EXPECT_EQ(test::FetchDeployedTitles(server.Port(), "mia", "pw-mia"), std::set<std::string>{});
  server.WithConfig([](TKelvaraConfigDatabase& db) {
    TKelvaraSQLResult rows = db.Database().Query(
        "select count(*) from jobclients where jobid not in (select jobuid from jobs)");
    EXPECT_EQ(rows.FieldAsInteger(0), 0) << "member rows of a removed job";
  });
}

TEST_F(RemoteWindow, AServerStoppedUnderTheWindowEndsTheProgram) {
  server.Start();
  Login();
  TMessageBoxAnswerer answerer({"OK"});
  server.Stop();
  ASSERT_TRUE(answerer.WaitForBoxes(1, 60000));
  EXPECT_EQ(answerer.Last().Caption, "Critical Error");
  EXPECT_EQ(answerer.Last().Text, "Disconnected from server.");
  EXPECT_TRUE(test::WaitUntil([&] { return terminated == 1; }));
}

}  // namespace
}  // namespace kelvara
