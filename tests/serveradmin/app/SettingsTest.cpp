// The Settings and Reporting pages on a real server: what they save reaches the server after
// a restart through the window, every refusal shows its message and page and leaves
// config.db3 as it was (also when a write fails halfway), and closing asks what it should.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLocale>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <vector>

#include "client/app/DialogTestSupport.h"
#include "code/KelvaraCSRecords.h"
#include "code/KelvaraPacketCodes.h"
#include "controls/AlphaGraphics.h"
#include "controls/EnhControls.h"
#include "controls/WizardPageControl.h"
#include "controls/tabbedheader.h"
#include "server/KelvaraDatabase.h"
#include "server/UploadClient.h"
#include "code/DateUtils.h"
#include "serveradmin/app/AdminDialogSupport.h"
#include "serveradmin/app/AdminWindowTestSupport.h"
#include "serveradmin/app/IPAddressFields.h"
#include "serveradmin/app/IPFilterEditing.h"
#include "serveradmin/app/SettingsPages.h"
#include "serveradmin/app/u_backupretention.h"
#include "serveradmin/app/u_iprange.h"
#include "support/TestSupport.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara::test {
namespace {

// Each call builds a new writer, but every screenshot of these tests goes to the same program and
// section, so the shots of all tests here end up in one gallery.
TGalleryWriter SettingsGallery() { return TGalleryWriter::ForProgram("kvbadmin", "settings", "Settings, storage and reporting"); }

// Every settings row and filter of config.db3, to see that nothing changed.
std::string Snapshot(TKvbAdminForm& w) {
  // The globals are ordered by key so that two snapshots of unchanged rows compare equal as whole
  // strings; each filter row contributes its columns 1 and 2, written as "filter a-b".
  std::string s;
  auto r = w.ConfigDB().Database().Query("select itemkey, itemvalue from globals order by itemkey");
  for (; !r.Eof(); r.Next()) s += r.FieldAsString(0) + "=" + r.FieldAsString(1) + "\n";
  auto f = w.ConfigDB().Database().Query("select * from ipfilters");
  for (; !f.Eof(); f.Next()) s += "filter " + f.FieldAsString(1) + "-" + f.FieldAsString(2) + "\n";
  return s;
}

// Types into the edit instead of calling setText, so the edit's user-input signals fire, as the
// save-bar checks after it need; selectAll makes the typing replace the old text, and an empty
// text is done with Delete because there is nothing to type.
void SetText(QLineEdit* e, const QString& text) {
  e->setFocus();
  e->selectAll();
  if (text.isEmpty()) QTest::keyClick(e, Qt::Key_Delete);
  else QTest::keyClicks(e, text);
}

// The dialog handler must be registered before the click, because the click opens the range dialog
// modally and returns only once the handler has pressed OK.
void AddRange(TAdminSettingsPages& s, const QString& Start, const QString& End) {
  WhenModal<TIPRangeForm>([=](TIPRangeForm* d) {
    d->SetStartAddress(Start);
    d->SetEndAddress(End);
    QTest::mouseClick(d->OKButton, Qt::LeftButton);
  });
  QTest::mouseClick(s.AddRangeButton, Qt::LeftButton);
}

// Closes the window answering Yes to the restart and waits until the server runs again.
void CloseWithRestart(TAdminWindowFixture& f, TKvbAdminForm& w) {
  // Exactly one "Yes" is prepared: the settings are already saved, so the only box expected on
  // closing is the restart question.
  TMessageBoxAnswerer boxes({"Yes"});
  w.close();
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_EQ(boxes.Last().Caption, "Warning");
  EXPECT_TRUE(boxes.Last().Text.startsWith("The backup service needs to be restarted"));
  // Polls until the window has gone, then checks that the restarted server is running again.
  ASSERT_TRUE(TAdminWindowFixture::WaitFor([&] { return !w.isVisible(); }));
  EXPECT_TRUE(f.Server().Running());
}

// A server started by hand on the window's home cannot be restarted through a service: closing
// with saved settings says where to restart it, and touches no service.
TEST(Settings, ClosingWithAServerStartedByHandAsksNothingAboutAService) {
  // With the fixture's service control reporting no installed service, the server just started
  // counts as started by hand, which is the close path this test needs.
  TAdminWindowFixture f;
  f.StartServer();
  f.Control().Installed = false;
  TKvbAdminForm& w = f.OpenWindow();
  // Waits until the window has recognised the hand-started server; closing before that would not
  // take the hand-started path under test.
  ASSERT_TRUE(TAdminWindowFixture::WaitFor([&] {
    return w.StatusLabel()->text().startsWith("A KelvaraBackup server is running from this folder");
  }));
  w.TabbedHeader1()->SetActivePage(pgSettings);
  TAdminSettingsPages& s = *w.SettingsPages();
  // A free port gives a real change whose Save succeeds and leaves a restart pending.
  SetText(s.ServerPortEdit, QString::number(FreeLoopbackPort()));
  QTest::mouseClick(s.SaveButton, Qt::LeftButton);
  ASSERT_TRUE(w.RestartPending());
  // Service starts and stops are counted before closing; equal counts afterwards show that closing
  // touched no service.
  const int starts = f.Control().Starts, stops = f.Control().Stops;
  TMessageBoxAnswerer boxes({"OK"});
  w.close();
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_EQ(boxes.Last().Caption, "Information");
  EXPECT_EQ(boxes.Last().Text,
            "A KelvaraBackup server is running from this folder outside the service; restart it "
            "where it was started for the modified configuration to become active.");
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(f.Control().Starts, starts);
  EXPECT_EQ(f.Control().Stops, stops);
  EXPECT_TRUE(f.Server().Running());
}

TEST(Settings, SavedSettingsReachTheServerAfterARestartThroughTheWindow) {
  // A fixed English (UK) locale makes texts such as "10 Days" and the stored bandwidth text
  // comparable; it is reset to the system locale at the end.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
  TAdminWindowFixture f;
  f.AddAccount("alice", "alice-pw");
  f.StartServer();
  const uint16_t port = FreeLoopbackPort();
  {
    TKvbAdminForm& w = f.OpenWindow();
    w.TabbedHeader1()->SetActivePage(pgSettings);
    TAdminSettingsPages& s = *w.SettingsPages();
    ASSERT_TRUE(s.PortOverrideCheckbox->isChecked());  // the test server's own port
    SetText(s.ServerPortEdit, QString::number(port));
    EXPECT_TRUE(s.SettingsSaveBarVisible());
    s.IPFilterCheckbox->click();
    AddRange(s, "10.0.0.1", "10.0.0.9");
    SettingsGallery().Shoot("Settings", "settings_savebar.png", "Settings with a filter and the save bar", &w);
    QTest::mouseClick(s.SaveButton, Qt::LeftButton);
    EXPECT_FALSE(s.SettingsSaveBarVisible());
    EXPECT_TRUE(w.RestartPending());
    CloseWithRestart(f, w);
  }
  {
    ServerTestClient c(port);  // listening on the saved port, refusing 127.0.0.1
    // The refusal shows that both the new port and the filter reached the server after the
    // restart.
    EXPECT_EQ(c.LoginClient("alice", "alice-pw"), lrAddressRejected);
  }
  {
    TKvbAdminForm& w = f.OpenWindow();
    TAdminSettingsPages& s = *w.SettingsPages();
    EXPECT_EQ(s.ServerPortEdit->text(), QString::number(port));
    EXPECT_EQ(s.IPFilterListview->topLevelItemCount(), 1);
    AddRange(s, "127.0.0.0", "127.0.0.255");
    s.BWLimitCheckbox->click();
    // 512 with unit index 1 is expected below to be stored as "512 mbps" (index 0 is kbps, as the
    // closing test shows).
    SetText(s.BWLimitEdit, "512");
    s.BWUnitCombobox->setCurrentIndex(1);
    s.AESCheckbox->click();
    if (!s.AllowAccountsCheckbox->isChecked()) s.AllowAccountsCheckbox->click();
    // Index 2 of the default account type is expected to give new accounts the power-user type
    // checked below for carol.
    s.DefAccTypeCombobox->setCurrentIndex(2);
    // The retention period is written at once.
    WhenModal<TRetPeriodSelectForm>([](TRetPeriodSelectForm* d) {
      // The dialog starts at the stored default "30d"; typing 10 gives the label "10 Days" and
      // "10d" in config.db3 before Save is pressed.
      EXPECT_EQ(d->GetPeriod(), "30d");
      SetText(d->PeriodEdit, "10");
      QTest::mouseClick(d->OKButton, Qt::LeftButton);
    });
    QTest::mouseClick(s.ChangeRetentionButton, Qt::LeftButton);
    EXPECT_EQ(s.RetentionLabel->text(), "10 Days");
    EXPECT_EQ(w.ConfigDB().GetRetentionPeriod(), "10d");
    QTest::mouseClick(s.SaveButton, Qt::LeftButton);
    EXPECT_EQ(w.ConfigDB().GetBandwidthLimit(), "512 mbps");
    CloseWithRestart(f, w);
  }
  ServerTestClient c(port);
  ASSERT_EQ(c.LoginClient("alice", "alice-pw"), -1);
  EXPECT_EQ(c.Info.BandwidthLimit, ParseBandwidthLimit("512 mbps"));
  EXPECT_EQ(c.Info.EncryptPackets, 1);
  EXPECT_EQ(c.Info.AllowClientAccounts, 1u);
  EXPECT_EQ(c.Info.RetentionCount, 10u);
  EXPECT_TRUE(c.Logout());
  // A separate client creates the account, which the ticked "allow accounts" box permits; the
  // stored type is then read from the server's own config database.
  ServerTestClient creator(port);
  EXPECT_EQ(creator.CreateAccount("carol", "carol-pw"), rplAccountCreated);
  int64_t id = 0;
  int32_t type = 0;
  std::string stored;
  f.Server().WithConfig([&](TKelvaraConfigDatabase& db) { ASSERT_TRUE(db.GetUser("carol", id, stored, type)); });
  EXPECT_EQ(type, kAccountPowerUser);
  // An upload after the change expires after the new period.
  TScriptedClient up(port, "alice", "alice-pw");
  const std::vector<TUploadFile> files = {{"a.bin", std::vector<uint8_t>(3000, 'a')}};
  const TClientOutcome outcome = up.Run([&](TScriptedClient& u) { EXPECT_EQ(u.Backup("Docs", false, files), 1); });
  ASSERT_TRUE(outcome.done) << outcome.message << " " << outcome.csCode << " " << outcome.refused;
  TKelvaraStorageDatabase storage(f.Server().Home() / "storage");
  TKelvaraArchiveList list;
  storage.GetUserArchives("alice", 0, 0, list);
  ASSERT_EQ(list.Count(), 1);
  // The new period plus the server's 30 days of grace (the default period gave 30 + 30).
  EXPECT_NEAR(list.GetItem(0)->ExpiryDate - list.GetItem(0)->CreationDate, 10 + 30, 1.0 / 24);
  QLocale::setDefault(QLocale::system());
}

TEST(Settings, RefusalsShowTheirMessageAndPageAndChangeNothing) {
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
  TAdminWindowFixture f;
  TKvbAdminForm& w = f.OpenWindow();
  TAdminSettingsPages& s = *w.SettingsPages();
  using Setup = std::function<void()>;
  auto ip = [&](const QString& a) {
    return [&s, a] {
      s.IPOverrideCheckbox->setChecked(true);
      s.IPEdit->setEnabled(true);
      const QStringList p = a.split('.');
      for (int i = 0; i < 4; ++i) s.IPEdit->Field(i)->setText(p[i]);
    };
  };
  // Fills in the smallest valid reporting setup, so each reporting case breaks only the one thing
  // it changes.
  auto reports = [&] {
    s.EnableReportsCheckbox->setChecked(true);
    s.SMTPServerEdit->setText("mail.example.com");
    s.SMTPPortEdit->setText("25");
    s.Recipient1Edit->setText("admin@example.com");
  };
  auto ipText = [](const QString& a) {
    return "The specified IP address \"" + a + "\" is not valid. The IP address must be in dotted decimal "
                                              "notation, e.g. 192.168.15.25";
  };
  const QString portText = "Server Port number is invalid. The value must be between 1 and 65535.";
  // A case whose message is empty must save without any box; for a refusal, page is the tab
  // expected afterwards, with -1 meaning Storage stays active, and caption is the box's title.
  const struct Case {
    const char* name;
    Setup setup;
    QString message;  // empty: saved
    int page;         // the page shown after the refusal, -1: unchanged
    QString caption = "Error";
  } cases[] = {
      {"ip 0.0.0.1", ip("0.0.0.1"), ipText("0.0.0.1"), -1},
      // What the server would refuse at its start.
      {"ip +10.0.0.1", ip("+10.0.0.1"), ipText("+10.0.0.1"), -1},
      {"ip 10.0.0.0", ip("10.0.0.0"), "", -1},
      {"ip 127.0.0.1", ip("127.0.0.1"), "", -1},
      {"port 0", [&] { s.ServerPortEdit->setText("0"); }, portText, pgSettings},
      {"port 65536", [&] { s.ServerPortEdit->setText("65536"); }, portText, pgSettings},
      {"port 1", [&] { s.ServerPortEdit->setText("1"); }, "", -1},
      {"port 65535", [&] { s.ServerPortEdit->setText("65535"); }, "", -1},
      {"smtp port 0", [&] { reports(); s.SMTPPortEdit->setText("0"); },
       "SMTP Server Port number is invalid. The value must be between 1 and 65535.", pgReporting},
      {"no smtp server", [&] { reports(); s.SMTPServerEdit->setText("  "); },
       "Please provide a valid SMTP host name before continuing.", pgReporting},
      {"auth without user", [&] { reports(); s.SMTPUseAuthCheckbox->setChecked(true); s.SMTPUserEdit->setText(""); s.SMTPPasswordEdit->setText("pw"); },
       "Please provide the SMTP authentication information before continuing.", pgReporting},
      {"no recipient", [&] { reports(); s.Recipient1Edit->setText(" "); },
       "Please provide at least one e-mail recipient address.", pgReporting},
      {"reports off, no server", [&] { s.EnableReportsCheckbox->setChecked(false); s.SMTPServerEdit->setText(""); }, "", -1},
      {"bad time", [&] { s.MailReportTimeEdit->setText("25:99"); },
       "\"25:99\" is not a valid time, please enter a valid time before continuing.", pgReporting},
      {"filtering without filters", [&] { s.IPFilterCheckbox->setChecked(true); },
       "No IP filter specified, disable IP filtering or enter at least one IP range or IP address.", -1, "Notice"},
  };
  // Each case starts from the values stored in config.db3 and with Storage active, so the setup is
  // the only change and any switch to Settings or Reporting can be seen.
  for (const Case& c : cases) {
    s.LoadSettings();
    s.LoadReportingSettings();
    w.TabbedHeader1()->SetActivePage(pgStorage);
    c.setup();
    // The snapshot is taken after the setup, which only touches widgets, so any difference
    // afterwards can only come from the save.
    const std::string before = Snapshot(w);
    TMessageBoxAnswerer boxes;
    // The "OK" answer is prepared only when a box is expected.
    if (!c.message.isEmpty()) boxes.Answer("OK");
    const bool saved = s.SaveSettings();
    EXPECT_EQ(saved, c.message.isEmpty()) << c.name;
    if (c.message.isEmpty()) {
      EXPECT_TRUE(boxes.Seen().empty()) << c.name;
      continue;
    }
    ASSERT_EQ(boxes.Seen().size(), 1u) << c.name;
    EXPECT_EQ(boxes.Last().Text, c.message) << c.name;
    EXPECT_EQ(boxes.Last().Caption, c.caption) << c.name;
    EXPECT_EQ(boxes.Last().Icon, QMessageBox::Critical) << c.name;
    // For a refusal, either the page that holds the bad field is brought forward or the page stays
    // at Storage.
    EXPECT_EQ(w.PageControl()->TabIndex(), c.page < 0 ? int(pgStorage) : c.page) << c.name;
    EXPECT_EQ(Snapshot(w), before) << c.name;
  }
  // The saved override and port.
  s.LoadSettings();
  // Since each case reloads the stored values first, the later successful saves write back the
  // 65535 stored by the "port 65535" case.
  EXPECT_EQ(w.ConfigDB().GetLocalPort(), 65535);

  // A write that fails halfway (a trigger refuses one key) changes nothing, and the bar stays.
  w.ConfigDB().Database().ExecSQL(
      "create trigger refuse_port before insert on globals when new.itemkey='localport' "
      "begin select raise(abort, 'refused by the test'); end");
  w.TabbedHeader1()->SetActivePage(pgSettings);
  // The changes span the port, the reporting fields and a new filter, so the snapshot compares
  // both globals and ipfilters after the aborted write.
  SetText(s.ServerPortEdit, "4000");
  s.EnableReportsCheckbox->setChecked(false);
  s.SMTPServerEdit->setText("changed.example.com");
  s.IPFilterCheckbox->click();
  AddRange(s, "10.0.0.1", "10.0.0.2");
  const std::string before = Snapshot(w);
  TMessageBoxAnswerer boxes({"OK"});
  QTest::mouseClick(s.SaveButton, Qt::LeftButton);
  ASSERT_EQ(boxes.Seen().size(), 1u);
  // The error box carries the database's abort message.
  EXPECT_TRUE(boxes.Last().Text.contains("refused by the test")) << boxes.Last().Text.toStdString();
  EXPECT_EQ(Snapshot(w), before);
  // The save bar stays up, so the user's unsaved changes are still there to retry.
  EXPECT_TRUE(s.SettingsSaveBarVisible());
  // The trigger is dropped so that later writes to localport are not refused.
  w.ConfigDB().Database().ExecSQL("drop trigger refuse_port");
  QLocale::setDefault(QLocale::system());
}

TEST(Settings, ClosingAsksAsItShouldAndTheBandwidthUnitRoundTrips) {
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
  TAdminWindowFixture f;
  // The settings are stored before the window opens: "512 kbps" must load as a ticked limit of 512
  // with unit index 0, and "0930" as "09:30".
  f.Server().SetSetting("bandwidthlimit", "512 kbps");
  f.Server().SetSetting("reportsendtime", "0930");
  {
    TKvbAdminForm& w = f.OpenWindow();
    TAdminSettingsPages& s = *w.SettingsPages();
    EXPECT_TRUE(s.BWLimitCheckbox->isChecked());
    EXPECT_EQ(s.BWLimitEdit->text(), "512");
    EXPECT_EQ(s.BWUnitCombobox->currentIndex(), 0);
    EXPECT_EQ(s.MailReportTimeEdit->text(), "09:30");
    s.BWUnitCombobox->setCurrentIndex(1);
    EXPECT_TRUE(s.SettingsSaveBarVisible());
    // No to "Save changes?" closes at once, without the restart question.
    TMessageBoxAnswerer boxes({"No"});
    EXPECT_TRUE(w.close());
    ASSERT_EQ(boxes.Seen().size(), 1u);
    EXPECT_EQ(boxes.Last().Text, "Configuration has been modified.\r\n\r\nSave changes?");
    EXPECT_EQ(boxes.Last().Caption, "Confirmation");
    EXPECT_EQ(w.ConfigDB().GetBandwidthLimit(), "512 kbps");
  }
  {
    TKvbAdminForm& w = f.OpenWindow();
    TAdminSettingsPages& s = *w.SettingsPages();
    // The same unit change, this time saved; the restart question that follows is answered No, and
    // the service start count stays at zero.
    s.BWUnitCombobox->setCurrentIndex(1);
    QTest::mouseClick(s.SaveButton, Qt::LeftButton);
    EXPECT_EQ(w.ConfigDB().GetBandwidthLimit(), "512 mbps");
    // A saved Settings change asks for the restart; No closes.
    TMessageBoxAnswerer boxes({"No"});
    EXPECT_TRUE(w.close());
    ASSERT_EQ(boxes.Seen().size(), 1u);
    EXPECT_EQ(boxes.Last().Caption, "Warning");
    EXPECT_EQ(f.Control().Starts, 0);
  }
  {
    // A saved Reporting change asks nothing.
    TKvbAdminForm& w = f.OpenWindow();
    TAdminSettingsPages& s = *w.SettingsPages();
    // A Reporting change sets no pending restart, so saving it and closing shows no box at all.
    w.TabbedHeader1()->SetActivePage(pgReporting);
    SetText(s.Recipient2Edit, "second@example.com");
    EXPECT_TRUE(s.ReportingSaveBarVisible());
    EXPECT_FALSE(w.RestartPending());
    SettingsGallery().Shoot("Reporting", "reporting_savebar.png", "Reporting page with its save bar", &w);
    QTest::mouseClick(s.ReportingSaveButton, Qt::LeftButton);
    EXPECT_FALSE(s.ReportingSaveBarVisible());
    EXPECT_EQ(w.ConfigDB().GetSMTPRecipient2(), "second@example.com");
    TMessageBoxAnswerer boxes;
    EXPECT_TRUE(w.close());
    EXPECT_TRUE(boxes.Seen().empty());
  }
  QLocale::setDefault(QLocale::system());
}

// The report time is hours and minutes, also in a locale whose short time format has seconds
// (the C locale's is "HH:mm:ss"); a typed time saves as hour * 100 + minute.
TEST(Settings, TheReportTimeShowsHoursAndMinutesInEveryLocale) {
  // The C locale's short time format includes seconds (see the test's comment), so it checks that
  // seconds are left out.
  for (const QLocale& locale : {QLocale::c(), QLocale(QLocale::English, QLocale::UnitedStates),
                                QLocale(QLocale::German, QLocale::Germany)}) {
    SCOPED_TRACE(locale.name().toStdString());
    QLocale::setDefault(locale);
    TAdminWindowFixture f;
    f.Server().SetSetting("reportsendtime", "1905");
    TKvbAdminForm& w = f.OpenWindow();
    TAdminSettingsPages& s = *w.SettingsPages();
    const QString shown = s.MailReportTimeEdit->text();
    // The shown text must read back as 19:05 in the same locale's short format.
    EXPECT_EQ(locale.toTime(shown, ShortTimeFormat()), QTime(19, 5)) << shown.toStdString();
    // A display with seconds would show "19:05:00" or "19.05.00", which contain these substrings.
    EXPECT_FALSE(shown.contains(QStringLiteral("05:00")) || shown.contains(QStringLiteral("05.00")))
        << shown.toStdString();
    EXPECT_LE(shown.size(), 8);
    w.TabbedHeader1()->SetActivePage(pgReporting);
    // The time is typed in the locale's own short format; 7:45 must be stored so that hour * 100 +
    // minute = 745.
    SetText(s.MailReportTimeEdit, locale.toString(QTime(7, 45), ShortTimeFormat()));
    QTest::mouseClick(s.ReportingSaveButton, Qt::LeftButton);
    EXPECT_FALSE(s.ReportingSaveBarVisible());
    const DateTimeParts t = DecodeDateTime(w.ConfigDB().GetReportSendTime());
    EXPECT_EQ(t.hour * 100 + t.minute, 745);
    TMessageBoxAnswerer boxes;
    EXPECT_TRUE(w.close());
  }
  QLocale::setDefault(QLocale::c());
  // Even in the C locale, the short time text of midnight has no seconds.
  EXPECT_EQ(ShortTimeText(QTime(0, 0)), "00:00");
  QLocale::setDefault(QLocale::system());
}

// A report time is typed with a one-digit hour as often as with two.
TEST(Settings, AReportTimeWithAOneDigitHourIsTaken) {
  // Each text is paired with the time it must parse to; an invalid QTime means it must be refused,
  // as "24:00", "7:61", a word or an empty text are.
  const struct {
    const char* text;
    QTime time;  // invalid: refused
  } cases[] = {{"7:30", QTime(7, 30)},  {"07:30", QTime(7, 30)}, {"0:05", QTime(0, 5)},
               {"19:05", QTime(19, 5)}, {"23:59", QTime(23, 59)}, {"24:00", QTime()},
               {"7:61", QTime()},       {"seven", QTime()},       {"", QTime()}};
  // The same table must hold under both locales.
  for (const QLocale& locale : {QLocale::c(), QLocale(QLocale::German, QLocale::Germany)}) {
    SCOPED_TRACE(locale.name().toStdString());
    QLocale::setDefault(locale);
    for (const auto& c : cases) EXPECT_EQ(ParseShortTimeText(QString::fromLatin1(c.text)), c.time) << c.text;
  }

  // Through the page, "7:30" is saved without any box and stored as 7 * 100 + 30 = 730.
  QLocale::setDefault(QLocale::c());
  TAdminWindowFixture f;
  TKvbAdminForm& w = f.OpenWindow();
  TAdminSettingsPages& s = *w.SettingsPages();
  w.TabbedHeader1()->SetActivePage(pgReporting);
  TMessageBoxAnswerer boxes;
  SetText(s.MailReportTimeEdit, QStringLiteral("7:30"));
  QTest::mouseClick(s.ReportingSaveButton, Qt::LeftButton);
  EXPECT_TRUE(boxes.Seen().empty()) << boxes.Last().Text.toStdString();
  EXPECT_FALSE(s.ReportingSaveBarVisible());
  const DateTimeParts t = DecodeDateTime(w.ConfigDB().GetReportSendTime());
  EXPECT_EQ(t.hour * 100 + t.minute, 730);
  EXPECT_TRUE(w.close());
  QLocale::setDefault(QLocale::system());
}

// A stored localip that the server refuses is shown as it is stored, ticked, with the server's
// reason: one it cannot read, and a well-formed one that no interface of this machine has.
// Save takes a well-formed address (which may come up later); the server then started on it
// ends naming the address, never having said it went online.
TEST(Settings, AStoredAddressTheServerRefusesIsShownWithTheRefusal) {
  TAdminWindowFixture f;
  TKvbAdminForm& w = f.OpenWindow();
  w.TabbedHeader1()->SetActivePage(pgSettings);
  TAdminSettingsPages& s = *w.SettingsPages();
  const QString unreadable = "The setting localip \"%1\" is not an IPv4 address of four numbers separated by dots.";
  // A documentation network: an address of no interface here.
  const QString absent = "The server cannot listen on 192.0.2.1 (setting localip): Cannot assign requested address.";
  // stored is written to localip; ticked is the override box's expected state, boxes is the
  // address edit's four fields, and reason is the refusal text expected after the "Stored as"
  // prefix.
  const struct Case {
    const char* stored;
    bool ticked;
    QString boxes;   // the four boxes joined with "."
    QString reason;  // empty: no refusal shown
  } cases[] = {
      {"127.0.0.l", true, "127.0.0.l", unreadable.arg("127.0.0.l")},
      {"10.0.1", true, "...", unreadable.arg("10.0.1")},
      {"192.0.2.1", true, "192.0.2.1", absent},
      {"127.0.0.1", true, "127.0.0.1", ""},
      {"", false, "...", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    w.ConfigDB().SetGlobal("localip", c.stored);
    s.LoadSettings();
    // Pending events are handled before the label's visibility is read.
    QApplication::processEvents();
    EXPECT_EQ(s.IPOverrideCheckbox->isChecked(), c.ticked);
    EXPECT_EQ(s.IPEdit->isEnabled(), c.ticked);
    EXPECT_EQ(s.IPEdit->Address(), c.boxes);
    EXPECT_EQ(s.IPRefusalLabel->isVisible(), !c.reason.isEmpty());
    if (!c.reason.isEmpty()) {
      EXPECT_EQ(s.IPRefusalLabel->text(),
                QString("Stored as \"%1\", which the server refuses, so it does not start: ").arg(c.stored) +
                    c.reason);
    }
    if (std::string(c.stored) == "127.0.0.l")
      SettingsGallery().Shoot("Settings", "settings_refused_address.png", "A stored address the server refuses", &w);
  }

  // Typed and saved: taken, and named as refused from then on.
  w.ConfigDB().SetGlobal("localip", "");
  s.LoadSettings();
  s.IPOverrideCheckbox->click();
  QTest::mouseClick(s.IPEdit->Field(0), Qt::LeftButton);
  QTest::keyClicks(nullptr, "192.0.2.1");  // where the focus is, as the boxes move it on
  {
    TMessageBoxAnswerer boxes;
    QTest::mouseClick(s.SaveButton, Qt::LeftButton);
    // No box appears: a well-formed address is taken even though no interface here has it.
    EXPECT_TRUE(boxes.Seen().empty()) << boxes.Last().Text.toStdString();
  }
  EXPECT_EQ(w.ConfigDB().GetLocalIP(), "192.0.2.1");
  QApplication::processEvents();
  // After the save, the label names the address as refused.
  EXPECT_TRUE(s.IPRefusalLabel->isVisible());
  EXPECT_TRUE(s.IPRefusalLabel->text().endsWith(absent)) << s.IPRefusalLabel->text().toStdString();
  SettingsGallery().Shoot("Settings", "settings_absent_address.png", "A saved address of no interface here", &w);

  // The server started on that address exits with status 1, and both its error output and its log
  // name the address and the reason.
  EXPECT_EQ(f.Server().RunUntilExit(), 1);
  const std::string err = f.Server().ErrorOutput();
  EXPECT_NE(err.find("The server cannot listen on 192.0.2.1 port "), std::string::npos) << err;
  EXPECT_NE(err.find("Cannot assign requested address."), std::string::npos) << err;
  std::string log;
  for (const auto& file : std::filesystem::directory_iterator(f.Server().Home() / "log"))
    log += ReadFile(file.path());
  EXPECT_NE(log.find("Server failed to start: The server cannot listen on 192.0.2.1 port "), std::string::npos)
      << log;
  // The log must never say the server went online.
  EXPECT_EQ(log.find("Server went online."), std::string::npos) << log;
}

// The host list is drawn while it is empty, and the filter buttons keep their width and their
// place right of it when the first filter comes and when the last goes.
TEST(Settings, TheHostListIsDrawnEmptyAndTheFilterButtonsKeepTheirPlace) {
  TAdminWindowFixture f;
  TKvbAdminForm& w = f.OpenWindow();
  TAdminSettingsPages& s = *w.SettingsPages();
  w.TabbedHeader1()->SetActivePage(pgSettings);
  s.IPFilterCheckbox->click();
  QApplication::processEvents();
  ASSERT_TRUE(s.FilterPanel->isVisible());
  ASSERT_TRUE(s.IPFilterListview->isVisible());
  EXPECT_EQ(s.IPFilterListview->topLevelItemCount(), 0);
  EXPECT_EQ(s.IPFilterListview->headerItem()->text(0), "Hosts");
  QPushButton* const buttons[] = {s.AddAddressButton, s.AddRangeButton, s.RemoveFilterButton};
  int widest = 0;
  // The widest size hint of the three buttons bounds their shared width: each may be at most 16
  // pixels wider than that hint.
  for (QPushButton* b : buttons) widest = std::max(widest, b->sizeHint().width());
  const int width = s.AddAddressButton->width();
  std::vector<QRect> places;
  for (QPushButton* b : buttons) {
    EXPECT_TRUE(b->isVisible()) << b->text().toStdString();
    EXPECT_EQ(b->width(), width) << b->text().toStdString();
    EXPECT_LE(b->width(), widest + 16) << b->text().toStdString();
    // The button's x within its panel plus the panel's x is compared with the list's right edge,
    // so every button must sit right of the list.
    EXPECT_GE(b->x() + b->parentWidget()->x(), s.IPFilterListview->geometry().right()) << b->text().toStdString();
    places.push_back(b->geometry());
  }
  // The list must stay wider than two buttons even while empty.
  EXPECT_GT(s.IPFilterListview->width(), width * 2);
  SettingsGallery().Shoot("Settings", "settings_filter_empty.png", "Filtering ticked, no filter yet", &w);

  AddRange(s, "10.0.0.1", "10.0.0.9");
  QApplication::processEvents();
  ASSERT_TRUE(s.IPFilterListview->isVisible());
  // The first filter must not move or resize any button.
  for (size_t i = 0; i < std::size(buttons); ++i)
    EXPECT_EQ(buttons[i]->geometry(), places[i]) << buttons[i]->text().toStdString();
  s.IPFilterListview->setCurrentItem(s.IPFilterListview->topLevelItem(0));
  QTest::mouseClick(s.RemoveFilterButton, Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_EQ(s.IPFilterListview->topLevelItemCount(), 0);
  EXPECT_TRUE(s.IPFilterListview->isVisible());
  // Removing the last filter leaves the list shown and every button where it was.
  for (size_t i = 0; i < std::size(buttons); ++i)
    EXPECT_EQ(buttons[i]->geometry(), places[i]) << buttons[i]->text().toStdString();
  // Revert discards the added and removed filter before the window is closed.
  QTest::mouseClick(s.RevertButton, Qt::LeftButton);
  TMessageBoxAnswerer boxes;
  EXPECT_TRUE(w.close());
}

// The colour inside an edit, away from its frame and its text.
QColor InsideColour(QWidget* Edit) {
  // grab() paints the widget as it is now, so the colour follows the last click; the sample is
  // taken 6 pixels in from the right edge, at mid-height.
  const QImage image = Edit->grab().toImage();
  return image.pixelColor(image.width() - 6, image.height() / 2);
}

TEST(Settings, CheckBoxIconsFollowTheBoxesAndDisabledEditsTakeTheirParentsColour) {
  TAdminWindowFixture f;
  TKvbAdminForm& w = f.OpenWindow();
  TAdminSettingsPages& s = *w.SettingsPages();
  w.TabbedHeader1()->SetActivePage(pgSettings);
  const struct {
    QCheckBox* box;
    int icon;
  } boxes[] = {{s.IPOverrideCheckbox, 6},   {s.PortOverrideCheckbox, 17}, {s.IPFilterCheckbox, 16},
               {s.AutoUpdateCheckbox, 23},  {s.AllowAccountsCheckbox, 0}, {s.BWLimitCheckbox, 3},
               {s.AESCheckbox, 18},         {s.EnableReportsCheckbox, 21}};
  for (const auto& b : boxes) {
    const std::string name = b.box->text().toStdString();
    TAlphaIconImage* icon = s.IconOf(b.box);
    ASSERT_TRUE(icon) << name;
    EXPECT_EQ(icon->ImageIndex(), b.icon) << name;
    // The icon resource follows the box in both states; the two clicks flip the box twice, so it
    // ends as it started.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(icon->IconProvider()) << name;
      EXPECT_EQ(icon->IconProvider()->ResourceID(), b.box->isChecked() ? "tabicons" : "tabiconsdisabled") << name;
      b.box->click();
    }
  }
  // The authentication box has no icon.
  EXPECT_EQ(s.IconOf(s.SMTPUseAuthCheckbox), nullptr);

  // The port edit while its override is off, then on; the drop-down box of the limit likewise.
  ASSERT_FALSE(s.PortOverrideCheckbox->isChecked());
  const QColor page = s.ServerPortEdit->parentWidget()->palette().color(QPalette::Window);
  // The page colour must differ from white, or the disabled and enabled checks could not be told
  // apart.
  EXPECT_NE(page, QColor(Qt::white));
  EXPECT_EQ(InsideColour(s.ServerPortEdit), page);
  s.PortOverrideCheckbox->click();
  EXPECT_EQ(InsideColour(s.ServerPortEdit), QColor(Qt::white));
  ASSERT_FALSE(s.BWLimitCheckbox->isChecked());
  // The style shades a drop-down box's face a little from its colour.
  auto near = [](const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) <= 6 && std::abs(a.green() - b.green()) <= 6 && std::abs(a.blue() - b.blue()) <= 6;
  };
  EXPECT_TRUE(near(InsideColour(s.BWUnitCombobox), page)) << InsideColour(s.BWUnitCombobox).name().toStdString();
  s.BWLimitCheckbox->click();
  EXPECT_TRUE(near(InsideColour(s.BWUnitCombobox), Qt::white)) << InsideColour(s.BWUnitCombobox).name().toStdString();
  QApplication::processEvents();  // the layout after the boxes' changes
  SettingsGallery().Shoot("Settings", "settings_icons.png", "Settings page: icons of ticked and cleared boxes", &w);

  // The Reporting page's authentication fields.
  w.TabbedHeader1()->SetActivePage(pgReporting);
  // Reporting must be on so that only the authentication box decides whether the user and password
  // edits are enabled.
  if (!s.EnableReportsCheckbox->isChecked()) s.EnableReportsCheckbox->click();
  ASSERT_FALSE(s.SMTPUseAuthCheckbox->isChecked());
  EXPECT_EQ(InsideColour(s.SMTPUserEdit), page);
  s.SMTPUseAuthCheckbox->click();
  EXPECT_EQ(InsideColour(s.SMTPUserEdit), QColor(Qt::white));
  EXPECT_EQ(InsideColour(s.SMTPPasswordEdit), QColor(Qt::white));
  QApplication::processEvents();
  SettingsGallery().Shoot("Reporting", "reporting.png", "Reporting page with reports on", &w);
  // "No" is prepared for any question that closing asks.
  TMessageBoxAnswerer answers({"No"});
  w.close();
}

}  // namespace
}  // namespace kelvara::test
