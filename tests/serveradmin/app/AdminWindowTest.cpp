// The window's frame against a real server: the status line and the service buttons follow
// the server as the service control reports it, start, stop and restart go through the
// control on the service thread, F1 opens the page's topic, the window's size follows the
// screen, and an emptied history is made anew with a line in the server's log.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTest>

#include <fstream>

#include "controls/AlphaGraphicsButton.h"
#include "controls/KelvaraForm.h"
#include "controls/WizardPageControl.h"
#include "controls/tabbedheader.h"
#include "serveradmin/app/AdminProgram.h"
#include "server/KelvaraService.h"
#include "serveradmin/app/AdminWindowTestSupport.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/HelpPages.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara::test {
namespace {

TGalleryWriter AdminWindowGallery() {
  return TGalleryWriter::ForProgram("kvbadmin", "index", "Administration window");
}

// A backup client logged in to the server for as long as it lives.
struct TLoggedInClient {
  TLoggedInClient(uint16_t Port, const std::string& User) : client(Port) {
    EXPECT_EQ(client.LoginClient(User, User + "-pw"), -1);
  }
  ServerTestClient client;
};

QString Status(TKvbAdminForm& w) { return w.StatusLabel()->text(); }

TEST(AdminWindow, StatusLineFollowsTheServerAndItsClients) {
  TAdminWindowFixture f;
  f.AddAccount("alice", "alice-pw");
  f.AddAccount("bob", "bob-pw");
  f.StartServer();
  TKvbAdminForm& w = f.OpenWindow();
  w.PollServiceState();
  EXPECT_EQ(Status(w), "Service Running, No Clients Connected");
  EXPECT_EQ(w.SvcStartStopButton()->Caption(), "Stop Service");
  EXPECT_TRUE(w.SvcRestartButton()->isVisible());
  // Both buttons show a picture a user sees (the red stop sign, the refresh arrows).
  for (QWidget* button : {static_cast<QWidget*>(w.SvcStartStopButton()), static_cast<QWidget*>(w.SvcRestartButton())})
    EXPECT_GE(ColourfulPixels(button->grab().toImage()), 20) << button->objectName().toStdString();
  AdminWindowGallery().Shoot("Status line", "status_running.png", "Service running, no clients", &w);

  // An unchanged poll leaves the label alone.
  w.StatusLabel()->setText("marker");
  w.PollServiceState();
  EXPECT_EQ(Status(w), "marker");

  {
    TLoggedInClient a(f.Server().Port(), "alice");
    ASSERT_TRUE(ServerProcess::WaitUntil([&] { return f.Server().ClientCount() == 1; }));
    w.PollServiceState();
    EXPECT_EQ(Status(w), "Service Running, 1 Client Connected");
    TLoggedInClient b(f.Server().Port(), "bob");
    ASSERT_TRUE(ServerProcess::WaitUntil([&] { return f.Server().ClientCount() == 2; }));
    w.PollServiceState();
    EXPECT_EQ(Status(w), "Service Running, 2 Clients Connected");
    AdminWindowGallery().Shoot("Status line", "status_clients.png", "Two clients connected", &w);
  }

  // No unit, the server still running on this home (started by hand): the status says so.
  f.Control().Installed = false;
  w.PollServiceState();
  EXPECT_EQ(Status(w), "A KelvaraBackup server is running from this folder outside the service; stop it "
                       "where it was started.");
  EXPECT_FALSE(w.SvcStartStopButton()->isVisible());
  AdminWindowGallery().Shoot("Status line", "status_outside_service.png", "A server started by hand on this home", &w);

  // No unit and no server: the buttons go, the databases stay usable.
  f.Server().Stop();
  w.PollServiceState();
  EXPECT_EQ(Status(w), "Service not found!");
  EXPECT_FALSE(w.SvcStartStopButton()->isVisible());
  EXPECT_FALSE(w.SvcRestartButton()->isVisible());
  EXPECT_EQ(w.LastServiceState(), -1);
  AdminWindowGallery().Shoot("Status line", "status_not_found.png", "No service unit", &w);
}

TEST(AdminWindow, StopAsksWithClientsAndStartBringsTheServerBack) {
  TAdminWindowFixture f;
  f.AddAccount("alice", "alice-pw");
  f.StartServer();
  TKvbAdminForm& w = f.OpenWindow();
  TMessageBoxAnswerer boxes;
  {
    TLoggedInClient a(f.Server().Port(), "alice");
    ASSERT_TRUE(ServerProcess::WaitUntil([&] { return f.Server().ClientCount() == 1; }));
    w.PollServiceState();
    boxes.Answer("No");
    QTest::mouseClick(w.SvcStartStopButton(), Qt::LeftButton);
    ASSERT_EQ(boxes.Seen().size(), 1u);
    EXPECT_EQ(boxes.Last().Caption, "Confirmation");
    EXPECT_EQ(boxes.Last().Text,
              "There are clients connected to the backup server, are you sure you want to shut "
              "the KelvaraBackup service down?");
    EXPECT_EQ(boxes.Last().Icon, QMessageBox::Warning);
    EXPECT_EQ(f.Control().Stops, 0);
    EXPECT_TRUE(f.Server().Running());
    EXPECT_TRUE(w.SvcStartStopButton()->isEnabled());
    EXPECT_TRUE(w.SvcRestartButton()->isEnabled());
  }
  ASSERT_TRUE(ServerProcess::WaitUntil([&] { return f.Server().ClientCount() == 0; }));
  w.PollServiceState();

  QTest::mouseClick(w.SvcStartStopButton(), Qt::LeftButton);  // no clients: no question
  EXPECT_FALSE(w.SvcStartStopButton()->isEnabled());
  ASSERT_TRUE(TAdminWindowFixture::WaitFor([&] { return !w.ServiceThread(); }));
  EXPECT_EQ(Status(w), "Service Stopped");
  EXPECT_EQ(w.SvcStartStopButton()->Caption(), "Start Service");
  EXPECT_TRUE(w.SvcStartStopButton()->isEnabled());
  EXPECT_FALSE(w.SvcRestartButton()->isVisible());
  EXPECT_FALSE(f.Server().Running());
  EXPECT_GE(ColourfulPixels(w.SvcStartStopButton()->grab().toImage()), 20);  // the green arrow
  AdminWindowGallery().Shoot("Status line", "status_stopped.png", "Service stopped", &w);

  QTest::mouseClick(w.SvcStartStopButton(), Qt::LeftButton);
  ASSERT_TRUE(TAdminWindowFixture::WaitFor([&] { return !w.ServiceThread(); }));
  EXPECT_EQ(Status(w), "Service Running, No Clients Connected");
  TLoggedInClient again(f.Server().Port(), "alice");  // it listens again on its port
  EXPECT_EQ(boxes.Seen().size(), 1u);
}

TEST(AdminWindow, RestartWithoutClientsStopsWaitsAndStarts) {
  TAdminWindowFixture f;
  f.StartServer();
  TKvbAdminForm& w = f.OpenWindow();
  TMessageBoxAnswerer boxes;  // none expected
  w.PollServiceState();
  const pid_t before = f.Server().Pid();
  QTest::mouseClick(w.SvcRestartButton(), Qt::LeftButton);
  ASSERT_TRUE(TAdminWindowFixture::WaitFor([&] { return !w.ServiceThread(); }));
  EXPECT_TRUE(boxes.Seen().empty());
  EXPECT_EQ(f.Control().Stops, 1);
  EXPECT_EQ(f.Control().Starts, 1);
  EXPECT_GE(f.Control().StartCalledAt - f.Control().StoppedAt, std::chrono::milliseconds(950));
  EXPECT_NE(f.Server().Pid(), before);
  EXPECT_TRUE(f.Server().Running());
  EXPECT_EQ(Status(w), "Service Running, No Clients Connected");
}

TEST(AdminWindow, ARefusedStartShowsTheErrorThenTheStoppedService) {
  TAdminWindowFixture f;
  f.Control().RefuseStart = true;
  TKvbAdminForm& w = f.OpenWindow();
  EXPECT_EQ(Status(w), "Service Stopped");
  TMessageBoxAnswerer boxes({"OK"});
  QTest::mouseClick(w.SvcStartStopButton(), Qt::LeftButton);
  ASSERT_TRUE(TAdminWindowFixture::WaitFor([&] { return !w.ServiceThread(); }));
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_EQ(boxes.Last().Caption, "Error");
  EXPECT_EQ(boxes.Last().Text,
            "Could not start the KelvaraBackup service application!\r\n\r\nPlease check the "
            "service's journal for error messages (journalctl -u KelvaraService, systemctl status "
            "KelvaraService).");
  EXPECT_EQ(Status(w), "Service Stopped");
  EXPECT_EQ(w.SvcStartStopButton()->Caption(), "Start Service");
  EXPECT_FALSE(f.Server().Running());
}

TEST(AdminWindow, F1OpensTheShippedPageOfEachPageWhichNamesItsButtonsAndEveryPageIsShown) {
  TAdminWindowFixture f;
  const QString help = ShippedHelpFolder("kvbadmin");
  SetApplicationHelpFile(help);
  TKvbAdminForm& w = f.OpenWindow();
  const char* topics[] = {"accounts.html", "jobs.html",      "settings.html",
                          "storage.html",  "backuphistory.html", "reporting.html",
                          "backupstats.html", "repair.html", "archivelist.html"};
  const char* files[] = {"page_accounts.png", "page_jobs.png",       "page_settings.png",
                         "page_storage.png",  "page_history.png",    "page_reporting.png",
                         "page_statistics.png", "page_maintenance.png", "page_archives.png"};
  for (int page = 0; page < kAdminPageCount; ++page) {
    SCOPED_TRACE(topics[page]);
    if (page < pgArchives) {
      w.TabbedHeader1()->SetActivePage(page);
    } else {
      w.PageControl()->SetTabIndex(page);
    }
    ASSERT_EQ(w.PageControl()->TabIndex(), page);
    // F1 is a shortcut of the active window: wait until the closed help window gave activation back.
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    QTest::keyClick(&w, Qt::Key_F1);
    ASSERT_TRUE(w.HelpWindow());
    EXPECT_EQ(w.HelpWindow()->Page(), help + "/" + topics[page]);
    EXPECT_FALSE(w.HelpWindow()->toPlainText().isEmpty());
    EXPECT_EQ(ButtonsNotNamedByHelp(w.PageControl()->currentWidget(), w.HelpWindow()->Page()),
              std::vector<std::string>());
    if (page == pgStorage) {
      ASSERT_TRUE(QTest::qWaitForWindowExposed(w.HelpWindow()));
      AdminWindowGallery().Shoot("Help", "help_storage.png", "Help of the Storage page", w.HelpWindow());
    }
    w.HelpWindow()->close();
    QApplication::processEvents();  // the page's layout once it is shown
    AdminWindowGallery().Shoot("Pages", files[page], AdminPageHelpTopic(page).toStdString(), &w);
  }
  // The service buttons below every page are explained on the start page.
  EXPECT_EQ(ButtonsNotNamedByHelp(w.SvcStartStopButton()->parentWidget(), help + "/index.html"),
            std::vector<std::string>());
  EXPECT_EQ(AdminPageHelpTopic(9), "index.html");
  // The program's own help lies beside its program file, whatever KELVARA_HOME names.
  EXPECT_EQ(AdminHelpFolder(), QCoreApplication::applicationDirPath() + "/kvbadmin.help");
  EXPECT_EQ(w.VersionText(), TKvbAdminForm::GetVersionText());
  EXPECT_TRUE(w.VersionText().startsWith("v"));
  EXPECT_EQ(w.VersionText().count('.'), 3);
  SetApplicationHelpFile(QString());
}

// The events database holds only history: the window makes an emptied one anew, as the server
// does, and says so in the server's monthly log, where the server would have said it.
TEST(AdminWindow, AnEmptiedHistoryIsMadeAnewAndTheServersLogSaysSo) {
  TAdminWindowFixture f;
  f.AddAccount("alice", "alice-pw");
  const std::filesystem::path config = f.Server().Home() / "config";
  WriteFile(config / "events.db3", "");
  TKvbAdminForm& w = f.OpenWindow();
  TKelvaraEventList events;
  w.EventDB().GetEvents(0, 0, events);
  EXPECT_EQ(events.Count(), 0);
  const std::filesystem::path log =
      f.Server().Home() / "log" / TKelvaraService::LogFileName(NowDateTime());
  ASSERT_TRUE(std::filesystem::exists(log));
  EXPECT_NE(ReadFile(log).find("  " + TKelvaraEventDatabase::EmptiedFileNote(config) + "\r\n"),
            std::string::npos)
      << ReadFile(log);
}

TEST(AdminWindow, SizeFollowsTheScreen) {
  const TAdminPlacement narrow = AdminWindowPlacement(QRect(0, 0, 1024, 768));
  EXPECT_TRUE(narrow.Maximize);
  const TAdminPlacement large = AdminWindowPlacement(QRect(0, 0, 1280, 1024));
  EXPECT_FALSE(large.Maximize);
  EXPECT_TRUE(large.Resize);
  EXPECT_EQ(large.Geometry, QRect(240, 212, 800, 600));
  const TAdminPlacement flat = AdminWindowPlacement(QRect(0, 0, 1280, 600));
  EXPECT_FALSE(flat.Maximize);
  EXPECT_FALSE(flat.Resize);
}

}  // namespace
}  // namespace kelvara::test
