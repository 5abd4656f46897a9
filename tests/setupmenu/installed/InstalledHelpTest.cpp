// The help as the packages install it: the client and server packages unpacked into a temporary
// root as dpkg unpacks them. Every topic the programs' tables name is a page of the help folder
// installed beside its program, linking only to pages that are there; kvbclient, kvbadmin and
// kvbschedule, started from that root on the X server with homes of their own, open the
// installed page of the window in front when the user asks for help (F1; the scheduler, which
// has no window, through the "Help" item of its tray menu). The user is played by a test-only
// Qt plugin inside each program (tests/setupmenu/driver).
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <filesystem>
#include <memory>
#include <string>

#include "client/app/ClientMessages.h"
#include "client/app/ClientProgram.h"
#include "client/app/u_main.h"
#include "platform/Registry.h"
#include "scheduler/u_main.h"
#include "serveradmin/app/AdminProgram.h"
#include "serveradmin/app/u_main.h"
#include "support/TestSupport.h"
#include "support/qt/GuiTestSupport.h"
#include "support/qt/HelpPages.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The two packages unpacked once for all tests of this program.
class InstalledHelp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir;
    for (const char* package : {"kelvarabackup-client", "kelvarabackup-server"}) {
      const fs::path deb = fs::path(KVB_PACKAGE_DIR) / (std::string(package) + ".deb");
      QProcess unpack;
      unpack.setProcessChannelMode(QProcess::ForwardedChannels);
      unpack.start("dpkg-deb", {"-x", QString::fromStdString(deb.string()), QString::fromStdString(root_->path().string())});
      ASSERT_TRUE(unpack.waitForFinished(120000)) << package;
      ASSERT_EQ(unpack.exitCode(), 0) << package;
    }
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override {
    test::EnsureApplication(test::TProgramResources::None);
    ASSERT_NE(root_, nullptr);
  }

  // The folder a package installs its programs in.
  static fs::path Installed(const std::string& Folder) { return root_->path() / "opt/kelvara" / Folder; }

  static TempDir* root_;
};

TempDir* InstalledHelp::root_ = nullptr;

struct TProgramHelp {
  const char* Program;
  const char* Folder;  // below /opt/kelvara
  QStringList Topics;
};

TEST_F(InstalledHelp, EveryTopicOfTheProgramsIsAnInstalledPageBesideTheProgram) {
  const TProgramHelp programs[] = {{"kvbclient", "client", ClientHelpTopics()},
                                   {"kvbschedule", "client", SchedulerHelpTopics()},
                                   {"kvbadmin", "server", AdminHelpTopics()}};
  for (const TProgramHelp& p : programs) {
    SCOPED_TRACE(p.Program);
    ASSERT_TRUE(fs::is_regular_file(Installed(p.Folder) / p.Program));
    const fs::path help = Installed(p.Folder) / (std::string(p.Program) + ".help");
    ASSERT_TRUE(fs::is_directory(help));
    EXPECT_GT(p.Topics.size(), 0);
    for (const std::string& problem : test::HelpFolderProblems(QString::fromStdString(help.string()), p.Topics))
      ADD_FAILURE() << problem;
  }
}

// How a user asks a program for help, and the page that must open.
struct THelpRequest {
  const char* Program;
  const char* Folder;
  QString Steps;  // for the driver plugin
  QString Topic;
  const char* Front;  // the window the help explains
};

// Starts the installed Program with a home, registry store, private and temporary folders of its
// own, lets the driver plugin run Steps and returns what it wrote: the page shown, the help
// window's title and the window in front. Empty when no help window came within a minute.
// ServerFolder: where the store says the server is installed, as the server package's
// configuration step records it (empty: no server on this machine).
QStringList AskForHelp(const fs::path& Program, const QString& Steps, const fs::path& ServerFolder) {
  TempDir dir;
  const auto sub = [&dir](const char* name) {
    const fs::path p = dir.path() / name;
    fs::create_directories(p);
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
    return QString::fromStdString(p.string());
  };
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  const QString home = sub("home");
  env.insert("HOME", home);
  env.insert("XDG_CONFIG_HOME", home + "/.config");
  env.insert("XDG_DATA_HOME", home + "/.local/share");
  env.insert("XDG_CACHE_HOME", home + "/.cache");
  env.insert("XDG_STATE_HOME", home + "/.local/state");
  // The scheduler writes its autostart entry into the first of these folders: this one, never
  // the machine's /etc/xdg.
  env.insert("XDG_CONFIG_DIRS", sub("xdg"));
  env.insert("XDG_RUNTIME_DIR", sub("runtime"));
  env.insert("TMPDIR", sub("tmp"));
  env.insert("KELVARA_REGISTRY", sub("registry"));
  env.insert("KELVARA_MSGBOX_LOG", QString::fromStdString((dir.path() / "boxes.log").string()));
  env.insert("KELVARA_SCHEDULER_NO_LOGIND", "1");
  // A service manager that knows no service: the administration tool finds its server stopped.
  test::WriteFile(dir.path() / "systemctl", "#!/bin/sh\nexit 1\n");
  fs::permissions(dir.path() / "systemctl", fs::perms::owner_all);
  env.insert("KELVARA_SYSTEMCTL", QString::fromStdString((dir.path() / "systemctl").string()));
  env.remove("KELVARA_CLIENT_HOME");
  env.remove("KELVARA_BIN");
  env.remove("LD_LIBRARY_PATH");
  env.remove("KELVARA_HOME");
  if (!ServerFolder.empty()) {
    platform::TRegistry machine(platform::HKEY_LOCAL_MACHINE, fs::path(sub("registry").toStdString()) / "HKLM");
    EXPECT_TRUE(machine.OpenKey("Software\\KelvaraBackup Server", true));
    machine.WriteString("InstallDir", ServerFolder.string() + "/");
  }
  env.insert("QT_PLUGIN_PATH", QStringLiteral(KVB_HELP_DRIVER_DIR));
  env.insert("QT_QPA_GENERIC_PLUGINS", "kvbhelpdriver");
  env.insert("KVB_HELP_DRIVER_STEPS", Steps);
  const fs::path result = dir.path() / "result.txt";
  env.insert("KVB_HELP_DRIVER_RESULT", QString::fromStdString(result.string()));

  QProcess program;
  program.setProcessEnvironment(env);
  program.setProcessChannelMode(QProcess::ForwardedChannels);
  program.start(QString::fromStdString(Program.string()), {});
  EXPECT_TRUE(program.waitForStarted()) << Program;
  QStringList answer;
  for (int i = 0; i < 600 && program.state() == QProcess::Running && !fs::exists(result); ++i)
    program.waitForFinished(100);
  if (fs::exists(result)) answer = QString::fromStdString(test::ReadFile(result)).split('\n');
  EXPECT_EQ(program.state(), QProcess::Running) << Program << " ended early; its boxes: "
                                                << test::ReadFile(dir.path() / "boxes.log");
  program.terminate();
  if (!program.waitForFinished(20000)) {
    program.kill();
    program.waitForFinished(5000);
  }
  return answer;
}

TEST_F(InstalledHelp, AskingForHelpOpensTheInstalledPageOfTheWindowInFront) {
  const THelpRequest requests[] = {
      {"kvbclient", "client", "f1|kelvara::TKvbClientMainForm", ClientPageHelpTopic(MainPageLogin),
       "kelvara::TKvbClientMainForm"},
      {"kvbadmin", "server", "click|kelvara::TKvbAdmStartupForm|OK;f1|kelvara::TKvbAdminForm", AdminPageHelpTopic(0),
       "kelvara::TKvbAdminForm"},
      {"kvbschedule", "client", "menu|Help", SchedulerHelpTopics().constFirst(), ""},
  };
  for (const THelpRequest& r : requests) {
    SCOPED_TRACE(r.Program);
    const fs::path program = Installed(r.Folder) / r.Program;
    // The server's home as its package makes and records it: a folder of its own with config/.
    const fs::path serverHome = root_->path() / "var/lib/kelvarabackup";
    fs::create_directories(serverHome / "config");
    const QStringList shown =
        AskForHelp(program, r.Steps, std::string(r.Folder) == "server" ? serverHome : fs::path());
    ASSERT_GE(shown.size(), 3) << "no help window opened";
    const fs::path page = Installed(r.Folder) / (std::string(r.Program) + ".help") / r.Topic.toStdString();
    ASSERT_TRUE(fs::is_regular_file(page));
    EXPECT_EQ(fs::path(shown[0].toStdString()), page);
    // The title of the window is the page's own.
    const std::string text = test::ReadFile(page);
    const size_t open = text.find("<title>"), close = text.find("</title>");
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << page;
    EXPECT_EQ(shown[1].toStdString(), text.substr(open + 7, close - open - 7));
    EXPECT_EQ(shown[2].toStdString(), r.Front);
  }
}

}  // namespace
}  // namespace kelvara
