// The start of kvbadmin: the remote host text and its port, the start-up form's choices and
// OK rule, the local choice opening the local window on an installed server (and nothing on
// a damaged settings database), and the program
// itself started on the tests' display (a second start raising the first one's window and
// ending, a second start beside hidden windows running, no resource library ending with the
// fatal box).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QLabel>
#include <QProcess>
#include <QRadioButton>
#include <QTest>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "client/app/DialogTestSupport.h"
#include "code/KelvaraUtil.h"
#include "code/Tools.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/EnhControls.h"
#include "platform/Registry.h"
#include "platform/qt/WindowMessages.h"
#include "resources/ResourceLibrary.h"
#include "server/KelvaraDatabase.h"
#include "server/KelvaraServerHome.h"
#include "server/UploadClient.h"
#include "serveradmin/app/AdminProgram.h"
#include "serveradmin/app/AdminWindowTestSupport.h"
#include "serveradmin/app/DeploymentTestSupport.h"
#include "serveradmin/app/u_main.h"
#include "serveradmin/app/u_startup.h"
#include "support/TestSupport.h"
#include "support/qt/GuiTestSupport.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using test::TMessageBoxAnswerer;

TEST(AdminProgram, TheHostTextGivesHostAndPortOrThePortMessage) {
  struct Case {
    const char* text;
    bool valid;
    const char* host;
    uint16_t port;
    const char* remembered;
  };
  const Case cases[] = {
      {"server", true, "server", 17017, "server"},
      {"server:17017", true, "server", 17017, "server"},
      {"server:9000", true, "server", 9000, "server:9000"},
      {"10.0.0.5:1", true, "10.0.0.5", 1, "10.0.0.5:1"},
      {"server:65534", true, "server", 65534, "server:65534"},
      {"server:0", false, "", 0, ""},
      {"server:65535", false, "", 0, ""},
      {"server:70000", false, "", 0, ""},
      {"server:abc", false, "", 0, ""},
      {"server:", false, "", 0, ""},
      {"server:-5", false, "", 0, ""},
      {"server:-0", false, "", 0, ""},
      {"server:12ab", false, "", 0, ""},
      {"server: 90", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    std::string host = "unchanged";
    uint16_t port = 1234;
    ASSERT_EQ(ParseRemoteHost(c.text, host, port), c.valid) << c.text;
    if (!c.valid) continue;
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
    EXPECT_EQ(RemoteHostText(host, port), c.remembered) << c.text;
  }
}

// A private registry store and no server home from the environment.
class StartupForm : public ::testing::Test {
 protected:
  void SetUp() override {
    test::PrepareDialogTest();
    ::setenv("KELVARA_REGISTRY", registry.path().c_str(), 1);
    if (const char* home = std::getenv("KELVARA_HOME")) oldHome = home;
    ::unsetenv("KELVARA_HOME");
    ResetAdminProgramTerminating();
    SetAdminTerminateHandler([this] { ++terminated; });
  }
  void TearDown() override {
    SetAdminTerminateHandler({});
    ResetAdminProgramTerminating();
    if (!oldHome.empty()) ::setenv("KELVARA_HOME", oldHome.c_str(), 1);
  }

  void RecordInstallDir(const fs::path& Dir) { ASSERT_TRUE(RecordServerInstallDir(Dir, true)); }

  test::TempDir registry;
  std::string oldHome;
  int terminated = 0;
};

// The local choice needs the server's home as the server takes it: KELVARA_HOME with its
// settings, or a recorded home holding its config folder. A recorded home that the server would
// refuse is refused here too, once, with the folder and the reason; the tool makes nothing, in
// that folder or anywhere else.
TEST_F(StartupForm, TheLocalChoiceNeedsTheHomeTheServerTakesAndSaysWhyARecordedOneIsRefused) {
  test::TempDir homes;
  const std::string tail = " Local administration is unavailable.";
  auto refused = [&](const fs::path& Home, const std::string& Why) {
    return "The server's home " + Home.string() +
           ", recorded as InstallDir of \"Software\\KelvaraBackup Server\", cannot be used: " + Why + tail;
  };
  auto record = [](const fs::path& Dir) {
    platform::TRegistry reg(platform::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(kServerRegistryKey, true));
    reg.WriteString("InstallDir", Dir.string());
  };
  struct Case {
    const char* what;
    std::function<void()> prepare;
    bool available;
    std::string box;  // empty: none
  };
  const Case cases[] = {
      {"no InstallDir", [] {}, false, ""},
      {"a recorded home without its config folder, the program beside it",
       [&] {
         fs::create_directories(homes / "opt");
         test::WriteFile(homes / "opt" / "kelvarasvc", "program");
         record(homes / "opt");
       },
       false, refused(homes / "opt", "no config folder: is its disk mounted?")},
      {"a recorded home that is missing", [&] { record(homes / "unmounted"); }, false,
       refused(homes / "unmounted", "it does not exist: is its disk mounted?")},
      {"a recorded home with its config folder",
       [&] {
         fs::create_directories(homes / "var" / "config");
         record(homes / "var");
       },
       true, ""},
  };
  for (const Case& c : cases) {
    c.prepare();
    TMessageBoxAnswerer boxes({"OK"});
    TKvbAdmStartupForm form;
    EXPECT_EQ(IsLocalServerInstalled(), c.available) << c.what;
    EXPECT_EQ(form.RadioButton1()->isEnabled(), c.available) << c.what;
    EXPECT_EQ(form.RadioButton1()->isChecked(), c.available) << c.what;
    EXPECT_EQ(form.RadioButton2()->isChecked(), !c.available) << c.what;
    EXPECT_EQ(form.RadioButton1()->text(), c.available ? "Manage local KelvaraBackup Server"
                                                       : "Manage local KelvaraBackup Server [UNAVAILABLE]")
        << c.what;
    EXPECT_EQ(form.HostEdit()->isEnabled(), !c.available) << c.what;
    if (c.box.empty()) {
      EXPECT_TRUE(boxes.Seen().empty()) << c.what;
    } else {
      ASSERT_EQ(boxes.Seen().size(), 1u) << c.what;
      EXPECT_EQ(boxes.Last().Caption, "Error");
      EXPECT_EQ(boxes.Last().Text.toStdString(), c.box) << c.what;
    }
  }
  EXPECT_FALSE(fs::exists(homes / "opt" / "config"));
  EXPECT_FALSE(fs::exists(homes / "unmounted"));
  // A server home named by KELVARA_HOME counts when its settings exist.
  ::setenv("KELVARA_HOME", (homes / "named").c_str(), 1);
  EXPECT_FALSE(IsLocalServerInstalled());
  fs::create_directories(homes / "named" / "config");
  test::WriteFile(homes / "named" / "config" / "config.db3", "");
  EXPECT_TRUE(IsLocalServerInstalled());
  EXPECT_EQ(LocalServerRefusal(), "");
  ::unsetenv("KELVARA_HOME");
}

// Run by a user who may not enter the recorded home (the package's is root's, 0700), the tool
// says that, naming the folder, and offers no local window on any other folder.
TEST_F(StartupForm, ARecordedHomeThisUserMayNotEnterIsRefusedWithItsReason) {
  test::TempDir homes;
  fs::permissions(homes.path(), fs::perms(0755));
  // The registry store is open to every user, as the machine's is.
  fs::permissions(registry.path(), fs::perms(0755));
  const fs::path home = homes / "private";
  fs::create_directories(home / "config");
  const bool root = ::geteuid() == 0;
  fs::permissions(home, fs::perms(root ? 0700 : 0));
  {
    platform::TRegistry reg(platform::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(kServerRegistryKey, true));
    reg.WriteString("InstallDir", home.string());
  }
  // What the tool decides, asked in a process of a user without rights on the home.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
    const std::string said = std::string(IsLocalServerInstalled() ? "available" : "unavailable") + "\n" +
                             GetServerInstallDir() + "\n" + LocalServerRefusal();
    [[maybe_unused]] const ssize_t n = ::write(report[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(said, "unavailable\n\nThe server's home " + home.string() +
                      ", recorded as InstallDir of \"Software\\KelvaraBackup Server\", cannot be used: this user may "
                      "not enter it (Permission denied).");
  fs::permissions(home, fs::perms(0700));
}

TEST_F(StartupForm, OKFollowsTheChoiceHostAndPasswordAndABadPortIsRefused) {
  {
    platform::TRegistry reg(platform::HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.OpenKey(kServerRegistryKey, true));
    reg.WriteString(kLastRemoteAdminHostValue, "backup.example:9000");
  }
  test::TempDir server;
  RecordInstallDir(server.path());
  TKvbAdmStartupForm form;
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  EXPECT_EQ(form.HostEdit()->text(), "backup.example:9000");
  EXPECT_TRUE(form.OKButton()->isEnabled()) << "local mode";
  EXPECT_FALSE(form.HostEdit()->isEnabled());
  test::TGalleryWriter::ForProgram("kvbadmin", "startup", "Start-up form")
      .Shoot("Start-up form", "startup_local.png", "Local mode", &form);

  QTest::mouseClick(form.RadioButton2(), Qt::LeftButton);
  ASSERT_TRUE(form.RadioButton2()->isChecked());
  EXPECT_TRUE(form.HostEdit()->isEnabled());
  // The X server hands the focus over asynchronously.
  EXPECT_TRUE(QTest::qWaitFor([&] { return form.PWEdit()->hasFocus(); }, 5000)) << "the host is known";
  struct Case {
    const char* host;
    const char* password;
    bool enabled;
  };
  const Case cases[] = {{"", "", false},         {"server", "", false}, {"", "secret", false},
                        {"server", "   ", false}, {"  ", "secret", false}, {"server", "secret", true}};
  for (const Case& c : cases) {
    form.HostEdit()->clear();
    QTest::keyClicks(form.HostEdit(), c.host);
    form.PWEdit()->clear();
    QTest::keyClicks(form.PWEdit(), c.password);
    EXPECT_EQ(form.OKButton()->isEnabled(), c.enabled) << c.host << "/" << c.password;
  }
  test::TGalleryWriter::ForProgram("kvbadmin", "startup", "Start-up form")
      .Shoot("Start-up form", "startup_remote.png", "Remote mode", &form);

  for (const char* bad : {"server:0", "server:65535", "server:abc", "server:", "server:-17017"}) {
    form.HostEdit()->setText(bad);
    TMessageBoxAnswerer answerer({"OK"});
    QTest::mouseClick(form.OKButton(), Qt::LeftButton);
    ASSERT_EQ(answerer.Seen().size(), 1u) << bad;
    EXPECT_EQ(answerer.Last().Caption, "Error");
    EXPECT_EQ(answerer.Last().Text, "Invalid port statement.\r\nOptional port number must be a numeric "
                                    "value less than 65535.");
    EXPECT_EQ(form.RemoteWindow(), nullptr) << "no connection attempt for " << bad;
    EXPECT_FALSE(form.Label3()->isVisible());
  }
  QTest::mouseClick(form.RadioButton1(), Qt::LeftButton);
  EXPECT_TRUE(form.OKButton()->isEnabled());
  QTest::mouseClick(form.CancelButton(), Qt::LeftButton);
  EXPECT_EQ(terminated, 1);
}

TEST_F(StartupForm, TheLocalChoiceOpensTheLocalWindowOnTheInstalledServer) {
  test::TAdminWindowFixture f;  // records the server's home as InstallDir
  test::WriteFile(f.Server().Home() / "kelvarasvc", "program");
  f.StartServer();
  std::shared_ptr<platform::ServiceControl> control(std::shared_ptr<void>(), &f.Control());
  TKvbAdmStartupForm form(control);
  form.show();
  ASSERT_TRUE(form.RadioButton1()->isChecked());
  QTest::mouseClick(form.OKButton(), Qt::LeftButton);
  EXPECT_FALSE(form.isVisible());
  ASSERT_NE(form.LocalWindow(), nullptr);
  ASSERT_TRUE(test::WaitUntil([&] { return form.LocalWindow()->isVisible(); }));
  EXPECT_EQ(fs::path(form.LocalWindow()->InstallDir()), fs::path(f.Server().Home().string() + "/"));
  ASSERT_TRUE(test::WaitUntil([&] { return form.LocalWindow()->LastServiceState() == platform::SERVICE_RUNNING; }));
}

// An emptied settings database of a home with accounts and archives is damaged, not new: the
// local window opens nothing, says why, and leaves the file as it is (a window that made fresh
// tables and an administrator there would let the next server start pass as new).
TEST_F(StartupForm, TheLocalChoiceOpensNothingOnAnEmptiedSettingsDatabaseAndSaysWhy) {
  test::TAdminWindowFixture f;
  test::WriteFile(f.Server().Home() / "kelvarasvc", "program");
  f.AddAccount("nina", "nina-pw1");
  f.StartServer();
  test::TScriptedClient upload(f.Server().Port(), "nina", "nina-pw1");
  const test::TClientOutcome outcome = upload.Run([](test::TScriptedClient& s) {
    EXPECT_EQ(s.Backup("NinaJob", false, {{"a.txt", std::vector<uint8_t>(3000, 'n'), false}}), 1);
  });
  ASSERT_TRUE(outcome.done) << outcome.message;
  ASSERT_EQ(f.Server().Stop(), 0);
  f.Control().State = platform::SERVICE_STOPPED;
  const fs::path config = f.Server().Home() / "config" / "config.db3";
  fs::resize_file(config, 0);

  std::shared_ptr<platform::ServiceControl> control(std::shared_ptr<void>(), &f.Control());
  TKvbAdmStartupForm form(control);
  form.show();
  ASSERT_TRUE(form.RadioButton1()->isChecked());
  TMessageBoxAnswerer boxes({"OK"});
  QTest::mouseClick(form.OKButton(), Qt::LeftButton);
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_EQ(boxes.Last().Caption, "Error");
  EXPECT_EQ(boxes.Last().Text.toStdString(),
            "The settings database \"" + config.string() +
                "\" holds none of its tables: the file is damaged, not new. Restore it from a "
                "copy (removing it starts the server afresh, without its accounts and settings).");
  EXPECT_EQ(form.LocalWindow(), nullptr);
  EXPECT_TRUE(form.isVisible()) << "the start-up form is back for another choice";
  EXPECT_EQ(fs::file_size(config), 0u) << "the window wrote to the damaged file";
  EXPECT_EQ(f.Server().RunUntilExit(), 1) << "the next server start passed as new";
}

// ---- the program itself ----

// The environment of a started kvbadmin: its own registry store and home, a recording
// systemctl, and a log of its message boxes.
class AdminProcess : public StartupForm {
 protected:
  void SetUp() override {
    StartupForm::SetUp();
    test::WriteFile(dir / "systemctl", "#!/bin/sh\necho \"$@\" >> \"" + (dir / "systemctl.log").string() + "\"\nexit 1\n");
    fs::permissions(dir / "systemctl", fs::perms::owner_all);
    fs::create_directories(dir / "home");
  }

  // `ServerHome` becomes the program's KELVARA_HOME when given.
  void Start(QProcess& P, const QString& Program = QStringLiteral(KVB_ADMIN_PROGRAM),
             const fs::path& ServerHome = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KELVARA_REGISTRY", QString::fromStdString(registry.path().string()));
    env.insert("HOME", QString::fromStdString((dir / "home").string()));
    env.insert("KELVARA_SYSTEMCTL", QString::fromStdString((dir / "systemctl").string()));
    env.insert("KELVARA_MSGBOX_LOG", QString::fromStdString((dir / "boxes.log").string()));
    env.remove("KELVARA_HOME");
    if (!ServerHome.empty()) env.insert("KELVARA_HOME", QString::fromStdString(ServerHome.string()));
    P.setProcessEnvironment(env);
    P.start(Program, {});
    ASSERT_TRUE(P.waitForStarted());
  }

  static bool Finished(QProcess& P) {
    return test::WaitUntil([&] { return P.state() == QProcess::NotRunning; });
  }

  std::string Boxes() const { return test::ReadFile(dir / "boxes.log"); }

  test::TempDir dir;
};

TEST_F(AdminProcess, ASecondStartRaisesTheFirstWindowAndEndsButRunsBesideHiddenWindows) {
  TKvbAdmStartupForm first;
  first.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&first));
  const int raisedBefore = AdminActivationCount();
  {
    QProcess second;
    Start(second);
    ASSERT_TRUE(Finished(second));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(AdminActivationCount(), raisedBefore + 1) << "the first start-up form was raised";
  }
  EXPECT_FALSE(fs::exists(dir / "boxes.log"));

  first.hide();
  QProcess second;
  Start(second);
  // It runs on: it listens for messages and shows its own start-up form.
  const auto pid = static_cast<platform::HWND>(second.processId());
  EXPECT_TRUE(test::WaitUntil([&] {
    return second.state() != QProcess::Running ||
           (platform::IsWindow(pid) && platform::SendMessage(pid, kAdminActivateMessage, 0, 0) == 1);
  }));
  EXPECT_EQ(second.state(), QProcess::Running);
  EXPECT_EQ(AdminActivationCount(), raisedBefore + 1);
  second.terminate();
  ASSERT_TRUE(Finished(second));
  EXPECT_FALSE(fs::exists(dir / "systemctl.log")) << "the start-up form never touches the service";
}

// xdotool with its arguments; its standard output.
QString AdminXdotool(const QStringList& Args) {
  QProcess p;
  p.start("xdotool", Args);
  p.waitForFinished(30000);
  return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
}

// Return held down on the start-up form while the local choice fails (an emptied settings
// database): the form takes the keys again once it shows after the failure, as a window
// manager gives it the focus back, and each repeat of the held key used to open the local
// window again and show another box, several a second. One press is one attempt and one box;
// a new press is a new attempt.
TEST_F(AdminProcess, AReturnKeyHeldOnTheStartupFormGivesOneBoxForOneFailure) {
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the X server";
  ASSERT_EQ(QProcess::execute("sh", {"-c", "command -v xdotool >/dev/null"}), 0)
      << "xdotool is not installed (scripts/install-deps)";
  const fs::path server = dir / "server";
  fs::create_directories(server / "config");
  test::WriteFile(server / "config" / "config.db3", "");
  QProcess program;
  Start(program, QStringLiteral(KVB_ADMIN_PROGRAM), server);
  QString window;
  ASSERT_TRUE(test::WaitUntil([&] {
    window = AdminXdotool({"search", "--onlyvisible", "--pid", QString::number(program.processId()),
                           "--name", "^KelvaraBackup Server Configuration Manager$"})
                 .section('\n', 0, 0);
    return !window.isEmpty();
  }));
  const std::string box = "Error\tThe settings database \"" + (server / "config" / "config.db3").string() +
                          "\" holds none of its tables: the file is damaged, not new. Restore it from "
                          "a copy (removing it starts the server afresh, without its accounts and "
                          "settings).\n";
  auto pressReturn = [&](int HeldMs) {
    // The X server repeats a held key after 660 ms, 25 times a second.
    std::atomic<bool> held{true};
    const std::string refocus = "xdotool windowfocus " + window.toStdString() + " >/dev/null 2>&1";
    std::thread focus([&] {
      while (held) {
        if (std::system(refocus.c_str()) == -1) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    AdminXdotool({"windowfocus", "--sync", window});
    AdminXdotool({"keydown", "Return"});
    std::this_thread::sleep_for(std::chrono::milliseconds(HeldMs));
    AdminXdotool({"keyup", "Return"});
    held = false;
    focus.join();
  };
  pressReturn(3000);
  ASSERT_TRUE(test::WaitUntil([&] { return !Boxes().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Boxes(), box) << "one held key, one failure: one box";

  pressReturn(100);
  EXPECT_TRUE(test::WaitUntil([&] { return Boxes() == box + box; })) << Boxes();
  EXPECT_EQ(program.state(), QProcess::Running);
  program.terminate();
  ASSERT_TRUE(Finished(program));
  EXPECT_EQ(fs::file_size(server / "config" / "config.db3"), 0u);
}

// SIGTERM, SIGINT and SIGHUP end kvbadmin as a request to end, from its start-up form and from
// its local window: status 0, no box, its window's socket gone. The local window, opened while
// no server runs (the service reported stopped), reads the server's status block only when the
// server made one: it makes neither the block nor its mutex, and leaves nothing behind.
TEST_F(AdminProcess, ATerminationSignalEndsItTakingItsSocketAndLeavesNoStatusBlock) {
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the X server";
  ASSERT_EQ(QProcess::execute("sh", {"-c", "command -v xdotool >/dev/null"}), 0)
      << "xdotool is not installed (scripts/install-deps)";
  test::WriteFile(dir / "systemctl", "#!/bin/sh\necho \"$@\" >> \"" + (dir / "systemctl.log").string() +
                                         "\"\ncase \"$*\" in *show*) printf 'LoadState=loaded\\nActiveState=inactive\\n';; esac\n");
  test::ServerProcess server;
  server.WithConfig([](TKelvaraConfigDatabase&) {});
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    for (const bool local : {false, true}) {
      SCOPED_TRACE(std::string(::strsignal(signal)) + (local ? ", the local window" : ", the start-up form"));
      const test::ScopedShmPrefix shm(test::ShmPrefix("admsig"));
      auto sharedObjects = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator("/dev/shm"))
          if (e.path().filename().string().rfind(shm.Prefix(), 0) == 0) names.push_back(e.path().filename());
        return names;
      };
      fs::remove(dir / "systemctl.log");
      fs::remove(dir / "boxes.log");
      QProcess program;
      test::EndWithThisTest(program, SIGKILL);
      Start(program, QStringLiteral(KVB_ADMIN_PROGRAM), server.Home());
      const auto pid = static_cast<platform::HWND>(program.processId());
      ASSERT_TRUE(test::WaitUntil([&] { return platform::FindWindow(kStartupFormClass) == pid; }));
      if (local) {
        QString window;
        ASSERT_TRUE(test::WaitUntil([&] {
          window = AdminXdotool({"search", "--onlyvisible", "--pid", QString::number(pid), "--name",
                                 "^KelvaraBackup Server Configuration Manager$"})
                       .section('\n', 0, 0);
          return !window.isEmpty();
        }));
        AdminXdotool({"windowfocus", "--sync", window});
        AdminXdotool({"key", "Return"});  // "OK" on the local choice
        ASSERT_TRUE(test::WaitUntil([&] { return platform::FindWindow(kAdminFormClass) == pid; }));
        // The service was asked for at least twice: the window polled it with the status block.
        ASSERT_TRUE(test::WaitUntil([&] {
          return fs::exists(dir / "systemctl.log") && test::Occurrences(test::ReadFile(dir / "systemctl.log"), "show") >= 2;
        }));
        EXPECT_EQ(sharedObjects(), std::vector<std::string>()) << "the window made the server's status block";
      }
      const fs::path socket = fs::path(PrivateTempFolder()) / (std::to_string(pid) + ".wnd");
      ASSERT_TRUE(fs::exists(socket));
      ASSERT_EQ(::kill(static_cast<pid_t>(pid), signal), 0);
      ASSERT_TRUE(Finished(program));
      EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
      EXPECT_EQ(program.exitCode(), 0);
      EXPECT_FALSE(fs::exists(socket));
      EXPECT_EQ(platform::FindWindow(kStartupFormClass), 0u);
      EXPECT_EQ(sharedObjects(), std::vector<std::string>());
      EXPECT_FALSE(fs::exists(dir / "boxes.log")) << Boxes();
    }
  }
}

TEST_F(AdminProcess, WithoutTheResourceLibraryItStopsWithTheFatalMessage) {
  const fs::path alone = dir / "alone" / "kvbadmin";
  fs::create_directories(alone.parent_path());
  fs::copy_file(KVB_ADMIN_PROGRAM, alone);
  QProcess program;
  Start(program, QString::fromStdString(alone.string()));
  ASSERT_TRUE(Finished(program));
  EXPECT_EQ(program.exitCode(), 1);
  EXPECT_EQ(Boxes(), std::string("Error\t") + kResourceLibraryLoadError + "\n");
}

}  // namespace
}  // namespace kelvara
