// The setup menu with its real installer on the X server: a click opens a real terminal window
// (the system's x-terminal-emulator, else xterm) in which stand-ins for pkexec and apt-get run.
// The stand-in apt-get asks a question on its standard input, as debconf does; the test plays
// the user with xdotool: it reads the window, types the answer into it and closes the result.
// The menu is hidden meanwhile and comes back when the window is closed; nothing ever waits on
// a question nobody sees.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "clientservice/svcconfig.h"
#include "controls/GraphicButton.h"
#include "setupmenu/u_menu.h"
#include "DpkgRoot.h"
#include "support/TestSupport.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/GuiTestSupport.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// xdotool with its arguments; its standard output.
QString Xdotool(const QStringList& Args) {
  QProcess p;
  p.start("xdotool", Args);
  p.waitForFinished(30000);
  return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
}

// The lines of a file the stand-ins wrote.
std::vector<std::string> RecordedLines(const fs::path& File) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(test::ReadFile(File));
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// One question the user answers: the prompt that shows in the window, and what is typed.
struct TTerminalAnswer {
  std::string Prompt;
  QString Typed;
};

// What the test saw of the screen while the installation ran.
struct TTerminalSeen {
  bool asked = false;           // the question came, in a visible terminal window
  bool menuHiddenAsked = false;
  bool resultShown = false;     // the result was on screen, the menu still hidden
  bool menuHiddenAtEnd = false;
};

class TerminalSetupMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    test::EnsureApplication(test::TProgramResources::None);
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the X server";
    ASSERT_EQ(QProcess::execute("sh", {"-c", "command -v xdotool >/dev/null"}), 0)
        << "xdotool is not installed (scripts/install-deps)";
    oldTmp_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    // pkexec as it is: root's rights for the command, without the user's X display.
    WriteProgram("pkexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (record_.path() / "pkexec").string() +
                               "'\nexec env -u DISPLAY -u XAUTHORITY \"$@\"\n");
    // apt-get that asks what debconf would, on its standard input.
    WriteProgram("apt-get", "#!/bin/sh\nrec='" + record_.path().string() +
                                "'\nprintf '%s\\n' \"$@\" > \"$rec/args\"\n"
                                "if [ -t 0 ]; then echo terminal > \"$rec/input\"; else echo other > \"$rec/input\"; fi\n"
                                "echo \"${DISPLAY:-none}\" > \"$rec/display\"\n"
                                "for last; do :; done\ncp \"$last\" \"$rec/package.deb\"\n"
                                "echo 'Setting up kelvarabackup-clientservice (1.0.0) ...'\n"
                                "printf 'Backup server: ' | tee \"$rec/screen\"\nread answer\n"
                                "echo \"$answer\" > \"$rec/answer\"\n");
  }
  void TearDown() override {
    form_.reset();
    runner_.reset();
    if (!oldTmp_.empty()) ::setenv("TMPDIR", oldTmp_.c_str(), 1);
  }

  void WriteProgram(const std::string& Name, const std::string& Text) {
    test::WriteFile(tools_ / Name, Text);
    fs::permissions(tools_ / Name, fs::perms::owner_all);
  }

  void MakeMenu(TInstallerCommands Commands) {
    runner_ = std::make_unique<TTerminalInstallerRunner>(std::move(Commands));
    form_ = std::make_unique<TKvbSetupMenuForm>(*runner_);
    form_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form_.get()));
  }
  TInstallerCommands StandIns() const {
    TInstallerCommands c;
    c.Pkexec = (tools_ / "pkexec").string();
    c.AptGet = (tools_ / "apt-get").string();
    c.Elevate = true;
    return c;
  }

  // The menu's private folder while it installs.
  fs::path PrivateFolder() const {
    for (const auto& e : fs::directory_iterator(tmp_.path()))
      if (e.path().filename().string().rfind("kvbsetup-", 0) == 0) return e.path();
    return {};
  }

  // The terminal window as the user sees it, into the gallery.
  void ShootTerminal(const QString& Title, const std::string& File, const std::string& Caption) {
    const QString id = Xdotool({"search", "--onlyvisible", "--name", Title});
    const QStringList geometry =
        Xdotool({"getwindowgeometry", "--shell", id.section('\n', 0, 0)}).split('\n');
    int x = 0, y = 0, w = 0, h = 0;
    for (const QString& line : geometry) {
      const int value = line.section('=', 1).toInt();
      if (line.startsWith("X=")) x = value;
      if (line.startsWith("Y=")) y = value;
      if (line.startsWith("WIDTH=")) w = value;
      if (line.startsWith("HEIGHT=")) h = value;
    }
    ASSERT_GT(w, 0) << Title.toStdString();
    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    test::TGalleryWriter::ForProgram("kvbsetup", "index", "kvbsetup")
        .Save("Installing in a terminal", File, Caption, screen.copy(x, y, w, h));
  }

  // Clicks Button and plays the user in the terminal window while the menu waits: answers each
  // question once its prompt shows (the stand-ins copy what the window shows into the file
  // "screen" of the record folder), then closes the window once the result shows. Shots named
  // Prefix-*.png go to the gallery.
  TTerminalSeen ClickAndAnswer(TGraphicButton* Button, const QString& Title,
                               const std::vector<TTerminalAnswer>& Answers, const std::string& Prefix) {
    TTerminalSeen seen;
    QTimer driver;
    driver.setInterval(100);
    size_t answered = 0, searchFrom = 0;
    QObject::connect(&driver, &QTimer::timeout, [&] {
      if (answered < Answers.size()) {
        const std::string screen = fs::exists(record_ / "screen") ? test::ReadFile(record_ / "screen") : "";
        const size_t at = screen.find(Answers[answered].Prompt, searchFrom);
        if (at == std::string::npos) return;
        searchFrom = at + Answers[answered].Prompt.size();
        if (answered == 0) {
          seen.asked = !Xdotool({"search", "--sync", "--onlyvisible", "--name", Title}).isEmpty();
          seen.menuHiddenAsked = !form_->isVisible();
          ShootTerminal(Title, Prefix + "-question.png", "The question of the package, asked in the terminal window");
        }
        Xdotool({"search", "--onlyvisible", "--name", Title, "windowfocus", "--sync", "type", "--delay", "20",
                 Answers[answered].Typed + "\n"});
        ++answered;
        return;
      }
      const fs::path folder = PrivateFolder();
      if (!seen.resultShown && !folder.empty() && fs::exists(folder / "status")) {
        QTest::qWait(300);  // the last lines reach the window
        seen.resultShown = true;
        seen.menuHiddenAtEnd = !form_->isVisible();
        ShootTerminal(Title, Prefix + "-result.png", "The result, shown until the user closes the window");
        // The window goes with this key: focus it first, so that the key is pressed and released
        // by one call that asks nothing more of the window.
        Xdotool({"search", "--onlyvisible", "--name", Title, "windowfocus", "--sync"});
        Xdotool({"key", "Return"});
        driver.stop();
      }
    });
    driver.start();
    QTest::mouseClick(Button, Qt::LeftButton, {}, QPoint(20, 20));
    driver.stop();
    return seen;
  }

  TempDir tmp_, tools_, record_;
  std::string oldTmp_;
  std::unique_ptr<TTerminalInstallerRunner> runner_;
  std::unique_ptr<TKvbSetupMenuForm> form_;
};

TEST_F(TerminalSetupMenu, QuestionIsAskedAndAnsweredInATerminalWindowTheUserSees) {
  MakeMenu(StandIns());
  test::TMessageBoxAnswerer boxes;
  const TTerminalSeen seen = ClickAndAnswer(form_->GraphicButton3(), "KelvaraBackup Setup - clientinstallsvc.deb",
                                            {{"Backup server: ", "backup.example.net"}}, "terminal");
  EXPECT_TRUE(seen.asked) << "the question came in no visible terminal window";
  EXPECT_TRUE(seen.menuHiddenAsked);
  EXPECT_TRUE(seen.resultShown);
  EXPECT_TRUE(seen.menuHiddenAtEnd) << "the menu came back before the window was closed";
  // Back: the menu, no box (the result was shown in the window), the private folder gone.
  EXPECT_TRUE(form_->isVisible());
  EXPECT_TRUE(boxes.Seen().empty());
  EXPECT_TRUE(fs::is_empty(tmp_.path()));

  // What ran: pkexec with apt-get, which had the terminal as its input and no X display, kept
  // changed conffiles and got the package the menu carries; the question got the typed answer.
  const std::vector<std::string> pkexec = RecordedLines(record_ / "pkexec");
  ASSERT_FALSE(pkexec.empty());
  EXPECT_EQ(pkexec[0], (tools_ / "apt-get").string());
  const std::vector<std::string> args = RecordedLines(record_ / "args");
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1),
            (std::vector<std::string>{"install", "--yes", "-o", "Dpkg::Options::=--force-confdef", "-o",
                                      "Dpkg::Options::=--force-confold"}));
  EXPECT_EQ(fs::path(args.back()).filename(), "clientinstallsvc.deb");
  EXPECT_EQ(test::ReadFile(record_ / "input"), "terminal\n");
  EXPECT_EQ(test::ReadFile(record_ / "display"), "none\n");
  EXPECT_EQ(test::ReadFile(record_ / "answer"), "backup.example.net\n");
  EXPECT_TRUE(test::ReadFile(record_ / "package.deb") ==
              test::ReadFile(fs::path(KVB_PACKAGE_DIR) / "kelvarabackup-clientservice.deb"));
}

// The real client-service package, installed by dpkg below a throwaway root in the menu's
// terminal window (apt-get stands in as dpkg, debconf asks through its plainest terminal front
// end): the package's own questions (server, port, account, password) are asked there, the
// answers the user types reach config.xml, and the package ends up configured.
TEST_F(TerminalSetupMenu, ClientServicePackageAsksItsQuestionsInTheWindowAndInstallsToTheEnd) {
  TempDir root;
  test::PrepareDpkgRoot(root.path());
  // script(1) copies what the window shows into the record, where the test reads the prompts.
  WriteProgram("apt-get", "#!/bin/sh\nfor last; do :; done\nexec script -q -f -e -c \"env -u KELVARA_REGISTRY"
                              " -u KELVARA_HOME DEBIAN_FRONTEND=teletype dpkg --root='" + root.path().string() +
                              "' --force-script-chrootless --force-depends --force-not-root --log=/dev/null"
                              " -i '$last'\" '" + (record_.path() / "screen").string() + "'\n");
  MakeMenu(StandIns());
  test::TMessageBoxAnswerer boxes;
  const TTerminalSeen seen =
      ClickAndAnswer(form_->GraphicButton3(), "KelvaraBackup Setup - clientinstallsvc.deb",
                     {{"Backup server:", "backup.example.net"},
                      {"Port of the backup server:", "17018"},
                      {"Account on the backup server:", "svc-alice"},
                      {"Password of the account:", "secret"}},
                     "terminal-clientservice");
  EXPECT_TRUE(seen.asked);
  EXPECT_TRUE(seen.resultShown);
  EXPECT_TRUE(boxes.Seen().empty()) << boxes.Last().Text.toStdString();
  EXPECT_NE(test::ReadFile(root / "var/lib/dpkg/status")
                .find("Package: kelvarabackup-clientservice\nStatus: install ok installed\n"),
            std::string::npos);
  TKelvaraClientServiceConfig config;
  config.LoadFromFile(root / "var/lib/kelvarabackup-clientservice/config.xml");
  EXPECT_EQ(config.Host, "backup.example.net");
  EXPECT_EQ(config.Port, 17018);
  EXPECT_EQ(config.UserName, "svc-alice");
  EXPECT_EQ(config.Password, "secret");
}

// pkexec without an authentication agent refuses before apt-get runs: its text stays in the
// window until the user closes it, and the menu then says how the installation ended.
TEST_F(TerminalSetupMenu, RefusalIsShownInTheWindowAndByTheMenu) {
  WriteProgram("pkexec",
               "#!/bin/sh\necho 'Error executing command as another user: No authentication agent found.'\n"
               "exit 127\n");
  MakeMenu(StandIns());
  test::TMessageBoxAnswerer boxes({"OK"});
  const TTerminalSeen seen =
      ClickAndAnswer(form_->GraphicButton1(), "KelvaraBackup Setup - serverinstall.deb", {}, "terminal-refused");
  EXPECT_TRUE(seen.resultShown);
  EXPECT_TRUE(seen.menuHiddenAtEnd);
  EXPECT_FALSE(fs::exists(record_ / "args")) << "apt-get ran";
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_EQ(boxes.Last().Text, "The installation ended with status 127.");
  EXPECT_TRUE(form_->isVisible());
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

// Without a terminal program there is nowhere to ask: the menu says so at once and installs
// nothing.
TEST_F(TerminalSetupMenu, WithoutATerminalProgramNothingIsStartedAndTheMenuSaysWhy) {
  TInstallerCommands c = StandIns();
  c.Terminals = {(tools_ / "no-terminal").string()};
  MakeMenu(c);
  test::TMessageBoxAnswerer boxes({"OK"});
  QTest::mouseClick(form_->GraphicButton2(), Qt::LeftButton, {}, QPoint(20, 20));
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_TRUE(boxes.Last().Text.startsWith("No terminal program was found to show the installation in"))
      << boxes.Last().Text.toStdString();
  EXPECT_FALSE(fs::exists(record_ / "pkexec"));
  EXPECT_TRUE(form_->isVisible());
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

}  // namespace
}  // namespace kelvara
