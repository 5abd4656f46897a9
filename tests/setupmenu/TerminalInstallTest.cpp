// The setup menu with its real installer on the X server: a click opens a real terminal window
// (the system's x-terminal-emulator, else xterm) in which stand-ins for pkexec, apt-get and dpkg
// run. The test plays the user with xdotool: it reads what the window showed (the menu's own
// record of it), types the answers into it and closes the result, or closes the window in the
// middle of a question. The menu is hidden meanwhile and comes back when the window is closed;
// nothing ever waits on a question nobody sees, and nothing of an installation whose window was
// closed is left running once the menu says so.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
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

const QString kMenuTitle = "^KelvaraBackup Setup$";
const QString kClientServiceWindow = "KelvaraBackup Setup - clientinstallsvc.deb";
const std::string kInterrupted =
    "The installation was interrupted: its window was closed before it had ended. Choose the package again "
    "to complete it.";

// xdotool with its arguments; its standard output.
QString Xdotool(const QStringList& Args) {
  QProcess p;
  p.start("xdotool", Args);
  p.waitForFinished(30000);
  return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
}

// Closes the windows of that title as a window manager's close button does: WM_DELETE_WINDOW.
void CloseWindowAsUser(const QString& Title) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  auto atom = [c](const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(r);
    return a;
  };
  const QStringList windows = Xdotool({"search", "--name", Title}).split('\n', Qt::SkipEmptyParts);
  EXPECT_FALSE(windows.isEmpty()) << Title.toStdString();
  for (const QString& w : windows) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = w.toUInt();
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, event.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  }
  xcb_flush(c);
  xcb_disconnect(c);
}

// The lines of a file the stand-ins wrote.
std::vector<std::string> RecordedLines(const fs::path& File) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(fs::exists(File) ? test::ReadFile(File) : "");
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A process as /proc shows it.
struct TProcess {
  long parent = 0;
  char state = 0;
  uid_t uid = 0;
  std::string commandLine;  // its words, separated by blanks
};

std::map<long, TProcess> Processes() {
  std::map<long, TProcess> all;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text;
    if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) continue;
    TProcess p;
    std::istringstream fields(text.substr(text.rfind(')') + 1));
    fields >> p.state >> p.parent;
    struct stat st{};
    if (::stat(e.path().c_str(), &st) == 0) p.uid = st.st_uid;
    std::ifstream cmdline(e.path() / "cmdline", std::ios::binary);
    std::getline(cmdline, p.commandLine, '\0');
    for (std::string word; std::getline(cmdline, word, '\0');) p.commandLine += " " + word;
    all[std::stol(name)] = p;
  }
  return all;
}

// The processes whose command line names one of Marks, with everything below them; the test
// itself and Except left out, and those that have ended.
std::map<long, TProcess> ProcessesNaming(const std::vector<std::string>& Marks, long Except = 0) {
  const std::map<long, TProcess> all = Processes();
  std::set<long> found;
  for (const auto& [pid, p] : all)
    for (const std::string& mark : Marks)
      if (!mark.empty() && p.commandLine.find(mark) != std::string::npos) found.insert(pid);
  for (bool more = true; more;) {
    more = false;
    for (const auto& [pid, p] : all)
      if (!found.count(pid) && found.count(p.parent)) more = found.insert(pid).second;
  }
  std::map<long, TProcess> running;
  for (long pid : found)
    if (pid != ::getpid() && pid != Except && all.at(pid).state != 'Z') running[pid] = all.at(pid);
  return running;
}

bool Running(long Pid) {
  std::ifstream stat("/proc/" + std::to_string(Pid) + "/stat");
  std::string text;
  return std::getline(stat, text) && text.rfind(')') != std::string::npos &&
         text.substr(text.rfind(')') + 2, 1) != "Z";
}

// True while a process holds a lock on File as dpkg and apt-get take theirs (a record lock).
bool LockHeld(const fs::path& File) {
  const int fd = ::open(File.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  const bool held = ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

std::string PackageStatus(const fs::path& Root) {
  const std::string status = test::ReadFile(Root / "var/lib/dpkg/status");
  const std::string head = "Package: kelvarabackup-clientservice\nStatus: ";
  const size_t at = status.find(head);
  return at == std::string::npos ? "" : status.substr(at + head.size(), status.find('\n', at + head.size()) - at - head.size());
}

// Who runs the menu in the test of an interrupted installation: the test's own user, or, when
// the test runs as root, a user and group that no account has (so that nothing else may run the
// setuid pkexec stand-in), with an ordinary user's rights.
struct TMenuUser {
  uid_t uid = 0;
  gid_t gid = 0;
  bool other = false;
};

TMenuUser ChooseMenuUser() {
  if (::geteuid() != 0) return {::getuid(), ::getgid(), false};
  for (uid_t id = 61000; id < 62000; ++id)
    if (!::getpwuid(id) && !::getgrgid(id)) return {id, id, true};
  return {};
}

// One question the user answers: the prompt that shows in the window, and what is typed; or the
// window is closed while the question waits.
struct TTerminalAnswer {
  std::string Prompt;
  QString Typed;
  bool CloseWindow = false;
};

// The client-service package's four questions and the answers the tests type.
std::vector<TTerminalAnswer> ClientServiceAnswers() {
  return {{"Backup server:", "backup.example.net"},
          {"Port of the backup server:", "17018"},
          {"Account on the backup server:", "svc-alice"},
          {"Password of the account:", "secret"}};
}

// The client service's configuration below Root holds those answers.
void ExpectConfiguredAsAnswered(const fs::path& Root) {
  TKelvaraClientServiceConfig config;
  config.LoadFromFile(Root / "var/lib/kelvarabackup-clientservice/config.xml");
  EXPECT_EQ(config.Host, "backup.example.net");
  EXPECT_EQ(config.Port, 17018);
  EXPECT_EQ(config.UserName, "svc-alice");
  EXPECT_EQ(config.Password, "secret");
}

// What the test saw of the screen while the installation ran.
struct TTerminalSeen {
  bool asked = false;  // the first question came, in a visible terminal window
  bool menuHiddenAsked = false;
  bool resultShown = false;  // the result was on screen, the menu still hidden
  bool menuHiddenAtEnd = false;
  bool closed = false;        // the window was closed during a question
  bool windowGone = false;    // and it went
  int clicks = 0;             // closes sent until it went
  fs::path folder;            // the menu's private folder
  std::map<long, TProcess> installing;  // the installation's processes when the window was closed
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
    WritePkexec();
    // apt-get that asks what debconf would, on its standard input.
    WriteProgram("apt-get", "#!/bin/sh\nrec='" + record_.path().string() +
                                "'\nprintf '%s\\n' \"$@\" > \"$rec/args\"\n"
                                "if [ -t 0 ]; then echo terminal > \"$rec/input\"; else echo other > \"$rec/input\"; fi\n"
                                "echo \"${DISPLAY:-none}\" > \"$rec/display\"\n"
                                "for last; do :; done\ncp \"$last\" \"$rec/package.deb\"\n"
                                "echo 'Setting up kelvarabackup-clientservice (1.0.0) ...'\n"
                                "printf 'Backup server: '\nread answer\n"
                                "echo \"$answer\" > \"$rec/answer\"\n");
    // dpkg with nothing left unfinished.
    WriteProgram("dpkg", "#!/bin/sh\necho \"dpkg $*\" >> '" + Calls().string() + "'\n");
    menuVisible_ = [this] { return form_ && form_->isVisible(); };
  }
  void TearDown() override {
    // Whatever a failed test left of an installation ends with it.
    for (const auto& [pid, p] : ProcessesNaming(marks_)) ::kill(pid, SIGKILL);
    form_.reset();
    runner_.reset();
    if (!oldTmp_.empty()) ::setenv("TMPDIR", oldTmp_.c_str(), 1);
  }

  // pkexec as it is: root's rights for the command, without the user's X display.
  void WritePkexec() {
    WriteProgram("pkexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (record_.path() / "pkexec").string() +
                               "'\nexec env -u DISPLAY -u XAUTHORITY \"$@\"\n");
  }
  void WriteProgram(const std::string& Name, const std::string& Text) {
    test::WriteFile(tools_ / Name, Text);
    fs::permissions(tools_ / Name, fs::perms::owner_all);
  }
  fs::path Calls() const { return record_ / "calls"; }

  // Stand-ins that install into Root for real: apt-get runs dpkg -i as apt-get does (on a
  // pseudo-terminal and in a session of its own, the hang-up ignored meanwhile); dpkg is dpkg
  // there; debconf asks through its plainest terminal front end. Both note their calls.
  void InstallIntoRoot(const fs::path& Root) {
    marks_.push_back(Root.string());
    const std::string dpkg = "env -u KELVARA_REGISTRY -u KELVARA_HOME DEBIAN_FRONTEND=teletype dpkg --root='" +
                             Root.string() +
                             "' --force-script-chrootless --force-depends --force-not-root --log=/dev/null";
    WriteProgram("apt-get", "#!/bin/sh\necho \"apt-get $*\" >> '" + Calls().string() +
                                "'\nfor last; do :; done\nexec '" KVB_APT_STANDIN "' " + dpkg + " -i \"$last\"\n");
    WriteProgram("dpkg", "#!/bin/sh\necho \"dpkg $*\" >> '" + Calls().string() + "'\nexec " + dpkg + " \"$@\"\n");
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
    c.Dpkg = (tools_ / "dpkg").string();
    c.DpkgAdminDir = (record_ / "dpkg").string();
    c.Elevate = true;
    return c;
  }

  // The menu's private folder in Tmp while it installs.
  static fs::path PrivateFolder(const fs::path& Tmp) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Tmp, ec))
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

  // Clicks (Click) and plays the user in the terminal window while the menu, whose temporary
  // folder is MenuTmp, installs: answers each question once its prompt shows in what the window
  // showed, then closes the result once it shows, or closes the window at a question whose
  // answer says so. Returns once that is done. Shots named Prefix-*.png go to the gallery.
  TTerminalSeen PlayTerminal(const std::function<void()>& Click, const fs::path& MenuTmp, const QString& Title,
                             const std::vector<TTerminalAnswer>& Answers, const std::string& Prefix) {
    TTerminalSeen seen;
    QTimer driver;
    driver.setInterval(100);
    size_t answered = 0, searchFrom = 0;
    QObject::connect(&driver, &QTimer::timeout, [&] {
      if (seen.folder.empty()) seen.folder = PrivateFolder(MenuTmp);
      if (seen.folder.empty()) return;
      if (answered < Answers.size()) {
        const fs::path record = seen.folder / "record";
        const std::string screen = fs::exists(record) ? test::ReadFile(record) : "";
        const TTerminalAnswer& answer = Answers[answered];
        const size_t at = screen.find(answer.Prompt, searchFrom);
        if (at == std::string::npos) return;
        searchFrom = at + answer.Prompt.size();
        if (answered == 0) {
          seen.asked = !Xdotool({"search", "--sync", "--onlyvisible", "--name", Title}).isEmpty();
          seen.menuHiddenAsked = !menuVisible_();
          ShootTerminal(Title, Prefix + "-question.png", "The question of the package, asked in the terminal window");
        }
        if (answer.CloseWindow) {
          seen.installing = ProcessesNaming({seen.folder.string(), (tools_ / "").string()}, menuPid_);
          // xterm acts on the close only once it has set itself up, which on a loaded machine can
          // come after the question is in the record: a user whose click did nothing clicks again.
          for (; seen.clicks < 24 && !seen.windowGone; ++seen.clicks) {
            CloseWindowAsUser(Title);
            seen.windowGone = QTest::qWaitFor([&] { return Xdotool({"search", "--name", Title}).isEmpty(); }, 5000);
          }
          seen.closed = true;
          driver.stop();
          return;
        }
        Xdotool({"search", "--onlyvisible", "--name", Title, "windowfocus", "--sync", "type", "--delay", "20",
                 answer.Typed + "\n"});
        ++answered;
        return;
      }
      if (!seen.resultShown && fs::exists(seen.folder / "status")) {
        QTest::qWait(300);  // the last lines reach the window
        seen.resultShown = true;
        seen.menuHiddenAtEnd = !menuVisible_();
        ShootTerminal(Title, Prefix + "-result.png", "The result, shown until the user closes the window");
        // The window goes with this key: focus it first, so that the key is pressed and released
        // by one call that asks nothing more of the window.
        Xdotool({"search", "--onlyvisible", "--name", Title, "windowfocus", "--sync"});
        Xdotool({"key", "Return"});
        driver.stop();
      }
    });
    driver.start();
    Click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !driver.isActive(); }, 300000)) << "the installation never got there";
    driver.stop();
    return seen;
  }
  TTerminalSeen ClickAndAnswer(TGraphicButton* Button, const QString& Title, const std::vector<TTerminalAnswer>& Answers,
                               const std::string& Prefix) {
    return PlayTerminal([&] { QTest::mouseClick(Button, Qt::LeftButton, {}, QPoint(20, 20)); }, tmp_.path(), Title,
                        Answers, Prefix);
  }

  // Shoots the next message box into the gallery once it is up, then answers it with OK.
  void ShootNextBox(const std::string& File, const std::string& Caption, test::TSeenMessageBox* Seen) {
    boxWatch_ = std::make_unique<QTimer>();
    boxWatch_->setInterval(50);
    QObject::connect(boxWatch_.get(), &QTimer::timeout, [this, File, Caption, Seen] {
      QMessageBox* box = test::FindActiveMessageBox();
      if (!box) return;
      boxWatch_->stop();
      QTest::qWait(50);
      test::TGalleryWriter::ForProgram("kvbsetup", "index", "kvbsetup").Shoot("Boxes", File, Caption, box);
      EXPECT_TRUE(test::AnswerMessageBox(box, "OK", Seen));
    });
    boxWatch_->start();
  }

  TempDir tmp_, tools_, record_;
  std::string oldTmp_;
  std::unique_ptr<TTerminalInstallerRunner> runner_;
  std::unique_ptr<TKvbSetupMenuForm> form_;
  std::function<bool()> menuVisible_;
  long menuPid_ = 0;
  std::unique_ptr<QTimer> boxWatch_;
  // What the command lines of an installation's processes name.
  std::vector<std::string> marks_ = {tools_.path().string(), tmp_.path().string()};
};

TEST_F(TerminalSetupMenu, QuestionIsAskedAndAnsweredInATerminalWindowTheUserSees) {
  MakeMenu(StandIns());
  test::TMessageBoxAnswerer boxes;
  const TTerminalSeen seen = ClickAndAnswer(form_->GraphicButton3(), kClientServiceWindow,
                                            {{"Backup server: ", "backup.example.net"}}, "terminal");
  EXPECT_TRUE(seen.asked) << "the question came in no visible terminal window";
  EXPECT_TRUE(seen.menuHiddenAsked);
  EXPECT_TRUE(seen.resultShown);
  EXPECT_TRUE(seen.menuHiddenAtEnd) << "the menu came back before the window was closed";
  // Back: the menu, no box (the result was shown in the window), the private folder gone.
  EXPECT_TRUE(form_->isVisible());
  EXPECT_TRUE(boxes.Seen().empty());
  EXPECT_TRUE(fs::is_empty(tmp_.path()));

  // What ran: pkexec with the menu's script for root, which was given dpkg and its database and
  // ran apt-get; apt-get had the terminal as its input and no X display, kept changed conffiles
  // and got the package the menu carries; the question got the typed answer.
  const std::vector<std::string> pkexec = RecordedLines(record_ / "pkexec");
  ASSERT_EQ(pkexec.size(), 12u);
  EXPECT_EQ(pkexec[0], "/bin/sh");
  EXPECT_EQ(fs::path(pkexec[1]).filename(), "elevated.sh");
  EXPECT_EQ(fs::path(pkexec[1]).parent_path(), fs::path(pkexec.back()).parent_path());
  EXPECT_EQ(std::vector<std::string>(pkexec.begin() + 2, pkexec.begin() + 5),
            (std::vector<std::string>{(record_ / "dpkg").string(), (tools_ / "dpkg").string(),
                                      (tools_ / "apt-get").string()}));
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
  // Nothing was left unfinished, so dpkg was only asked.
  EXPECT_EQ(RecordedLines(Calls()), std::vector<std::string>{"dpkg --audit"});
}

// The real client-service package, installed by dpkg below a throwaway root in the menu's
// terminal window: the package's own questions (server, port, account, password) are asked
// there, the answers the user types reach config.xml, and the package ends up configured.
TEST_F(TerminalSetupMenu, ClientServicePackageAsksItsQuestionsInTheWindowAndInstallsToTheEnd) {
  TempDir root;
  test::PrepareDpkgRoot(root.path());
  InstallIntoRoot(root.path());
  MakeMenu(StandIns());
  test::TMessageBoxAnswerer boxes;
  const TTerminalSeen seen = ClickAndAnswer(form_->GraphicButton3(), kClientServiceWindow,
                                            ClientServiceAnswers(),
                                            "terminal-clientservice");
  EXPECT_TRUE(seen.asked);
  EXPECT_TRUE(seen.resultShown);
  EXPECT_TRUE(boxes.Seen().empty()) << boxes.Last().Text.toStdString();
  EXPECT_EQ(PackageStatus(root.path()), "install ok installed");
  ExpectConfiguredAsAnswered(root.path());
}

// Once the window is gone, the reason a failed installation gave there is in the menu's box:
// pkexec's refusal without an authentication agent (before apt-get runs), dpkg's lock held by
// another process.
TEST_F(TerminalSetupMenu, FailedInstallationsBoxShowsTheReasonTheWindowShowed) {
  TempDir root;
  test::PrepareDpkgRoot(root.path());
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int status;
    std::string reason;
  } cases[] = {
      {"refused",
       [&] {
         WriteProgram("pkexec",
                      "#!/bin/sh\necho 'Error executing command as another user: No authentication agent found.'\n"
                      "exit 127\n");
       },
       127, "Error executing command as another user: No authentication agent found."},
      {"locked",
       [&] {
         WritePkexec();
         InstallIntoRoot(root.path());
       },
       2,
       "dpkg: error: dpkg frontend lock was locked by another process with pid " + std::to_string(::getpid())},
  };
  // The other process that holds dpkg's lock: this one.
  const int lock = ::open((root / "var/lib/dpkg/lock-frontend").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  ASSERT_GE(lock, 0);
  struct flock hold{};
  hold.l_type = F_WRLCK;
  hold.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(lock, F_SETLK, &hold), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    MakeMenu(StandIns());
    test::TSeenMessageBox box;
    ShootNextBox(std::string("box-") + c.name + ".png",
                 std::string("A failed installation (") + c.name + "): its reason, as the window showed it", &box);
    const TTerminalSeen seen = ClickAndAnswer(form_->GraphicButton3(), kClientServiceWindow, {},
                                              std::string("terminal-") + c.name);
    EXPECT_TRUE(seen.resultShown);
    EXPECT_TRUE(seen.menuHiddenAtEnd);
    EXPECT_TRUE(box.Text.startsWith(QString("The installation ended with status %1.\n\n").arg(c.status)))
        << box.Text.toStdString();
    EXPECT_TRUE(box.Text.contains(QString::fromStdString(c.reason))) << box.Text.toStdString();
    EXPECT_FALSE(box.Text.contains("Script ")) << "the recorder's own lines";
    EXPECT_EQ(box.Icon, QMessageBox::Critical);
    EXPECT_TRUE(form_->isVisible());
    EXPECT_EQ(PrivateFolder(tmp_.path()), fs::path()) << "the menu's folder is left";
  }
  ::close(lock);
  EXPECT_FALSE(fs::exists(record_ / "args")) << "apt-get of the refused case ran";
}

// The menu runs as an ordinary user and its installation as root, as under pkexec: closing the
// window during a debconf question ends every process of the installation (the menu could end
// none of root's), frees dpkg's locks before the menu says that the installation was
// interrupted, and the next installation from the menu first completes the unfinished
// configuration, asking its questions again, then installs.
TEST_F(TerminalSetupMenu, ClosingTheWindowEndsTheInstallationAndTheNextOneCompletesIt) {
  TempDir root, home;
  test::PrepareDpkgRoot(root.path());
  InstallIntoRoot(root.path());
  const TMenuUser user = ChooseMenuUser();
  ASSERT_TRUE(::geteuid() != 0 || user.other) << "no free user id to run the menu as";
  const fs::path userTmp = home / "tmp";
  fs::create_directories(userTmp);
  const fs::path pkexec = tools_ / "pkexec";
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  if (user.other) {
    // The menu's user owns its home and reaches it and the stand-ins through the test's folders;
    // the stand-ins are theirs to run; pkexec makes root of them.
    for (const fs::path& reached : {home.path(), tools_.path()})
      for (fs::path p = reached.parent_path(); p != p.root_path(); p = p.parent_path()) {
        struct stat st{};
        if (::stat(p.c_str(), &st) == 0 && st.st_uid == ::geteuid() && !(st.st_mode & S_IXOTH))
          fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
      }
    for (const fs::path& own : {home.path(), userTmp, home / "run"})
      ASSERT_EQ(::chown(own.c_str(), user.uid, user.gid), 0);
    fs::permissions(tools_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    fs::remove(pkexec);
    fs::copy_file(KVB_PKEXEC_STANDIN, pkexec);
    ASSERT_EQ(::chown(pkexec.c_str(), 0, user.gid), 0);
    ASSERT_EQ(::chmod(pkexec.c_str(), 04750), 0);
  }
  marks_.push_back(home.path().string());

  QProcess menu;
  QProcessEnvironment env;
  for (const char* name : {"PATH", "DISPLAY", "LANG"})
    if (const char* value = std::getenv(name)) env.insert(name, value);
  env.insert("HOME", QString::fromStdString(home.path().string()));
  env.insert("TMPDIR", QString::fromStdString(userTmp.string()));
  env.insert("XDG_RUNTIME_DIR", QString::fromStdString((home / "run").string()));
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("KELVARA_MSGBOX_LOG", QString::fromStdString((home / "boxes").string()));
  menu.setProcessEnvironment(env);
  menu.setProcessChannelMode(QProcess::ForwardedChannels);
  if (user.other)
    menu.setChildProcessModifier([user] {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
          ::setresuid(user.uid, user.uid, user.uid) != 0)
        ::_exit(126);
    });
  menu.start(KVB_SETUPMENU_PROGRAM, {QString::fromStdString(pkexec.string()),
                                     QString::fromStdString((tools_ / "apt-get").string()),
                                     QString::fromStdString((tools_ / "dpkg").string()),
                                     QString::fromStdString((root / "var/lib/dpkg").string())});
  ASSERT_TRUE(menu.waitForStarted());
  menuPid_ = menu.processId();
  auto menuShown = [] { return !Xdotool({"search", "--onlyvisible", "--name", kMenuTitle}).isEmpty(); };
  menuVisible_ = menuShown;
  ASSERT_TRUE(QTest::qWaitFor(menuShown, 60000)) << "the menu did not come up";
  // The client service's button, as the user clicks it.
  auto click = [] {
    const QString menuWindow = Xdotool({"search", "--onlyvisible", "--name", kMenuTitle}).section('\n', 0, 0);
    Xdotool({"mousemove", "--window", menuWindow, "140", "300", "click", "1"});
  };

  const TTerminalSeen closed =
      PlayTerminal(click, userTmp, kClientServiceWindow, {{"Backup server:", "", true}}, "terminal-closed");
  ASSERT_TRUE(closed.closed);
  const fs::path boxes = home / "boxes";
  // What is still running, and what the installation's files say.
  auto state = [&] {
    std::string left;
    for (const auto& [pid, p] : ProcessesNaming({closed.folder.string(), root.path().string(), (tools_ / "").string()},
                                                menuPid_))
      left += "\n  running: " + std::to_string(pid) + " (parent " + std::to_string(p.parent) + ", uid " +
              std::to_string(p.uid) + ", " + std::string(1, p.state) + " in " +
              test::ReadFile("/proc/" + std::to_string(pid) + "/wchan") + "): " + p.commandLine;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(closed.folder, ec))
      left += "\n  " + e.path().filename().string() + " " + std::to_string(e.is_regular_file() ? e.file_size() : 0);
    for (const char* name : {"command", "status"})
      if (fs::exists(closed.folder / name)) left += std::string("\n  ") + name + ": " + test::ReadFile(closed.folder / name);
    return left;
  };
  ASSERT_TRUE(closed.windowGone) << "the terminal window stayed after " << closed.clicks << " closes" << state();
  std::cout << "the terminal window went after " << closed.clicks << " close(s)\n";
  EXPECT_TRUE(closed.menuHiddenAsked);
  // Ending dpkg in the middle of its unpacking waits for its writes, which a loaded disk takes
  // long over; a menu that never speaks stays silent however long this waits.
  ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(boxes); }, 180000)) << "the menu said nothing" << state();
  // When the menu says so, nothing of the installation is left and dpkg's locks are free.
  EXPECT_FALSE(closed.installing.empty());
  for (const auto& [pid, p] : closed.installing) EXPECT_FALSE(Running(pid)) << pid << ": " << p.commandLine;
  for (const auto& [pid, p] : ProcessesNaming({closed.folder.string(), root.path().string(), (tools_ / "").string()},
                                              menuPid_))
    ADD_FAILURE() << "left running: " << pid << ": " << p.commandLine;
  EXPECT_FALSE(LockHeld(root / "var/lib/dpkg/lock-frontend"));
  EXPECT_FALSE(LockHeld(root / "var/lib/dpkg/lock"));
  EXPECT_EQ(test::ReadFile(boxes), "KelvaraBackup Setup\t" + kInterrupted + "\n");
  EXPECT_TRUE(menuShown());
  EXPECT_NE(PackageStatus(root.path()), "install ok installed");
  const std::vector<std::string> first = RecordedLines(Calls());
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], "dpkg --audit");
  EXPECT_EQ(first[1].rfind("apt-get install ", 0), 0u) << first[1];
  if (user.other) {
    // dpkg ran as root, the menu as its user: the menu could have ended none of it.
    bool dpkgAsRoot = false;
    for (const auto& [pid, p] : closed.installing)
      dpkgAsRoot |= p.uid == 0 && p.commandLine.rfind("dpkg --root=", 0) == 0;
    EXPECT_TRUE(dpkgAsRoot);
    struct stat st{};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(menuPid_)).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid);
  }

  // Again: the unfinished configuration first, with its questions, then the installation.
  test::WriteFile(Calls(), "");
  const TTerminalSeen again = PlayTerminal(click, userTmp, kClientServiceWindow,
                                           ClientServiceAnswers(),
                                           "terminal-completed");
  EXPECT_TRUE(again.resultShown);
  EXPECT_TRUE(QTest::qWaitFor([&] { return fs::is_empty(userTmp); }, 60000)) << "the menu did not take over again";
  EXPECT_EQ(test::ReadFile(boxes), "KelvaraBackup Setup\t" + kInterrupted + "\n") << "a box after the completion";
  const std::vector<std::string> calls = RecordedLines(Calls());
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "dpkg --audit");
  EXPECT_EQ(calls[1], "dpkg --configure -a");
  EXPECT_EQ(calls[2].rfind("apt-get install ", 0), 0u) << calls[2];
  EXPECT_EQ(PackageStatus(root.path()), "install ok installed");
  ExpectConfiguredAsAnswered(root.path());

  menu.terminate();
  menu.waitForFinished(10000);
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

// What a failed installation's box shows of its record: the last lines as the screen showed
// them, without the recorder's own lines, colours, titles or the progress a line overwrote.
TEST(TerminalRecord, LastLinesAreWhatTheScreenShowed) {
  struct Case {
    const char* name;
    std::string record;
    size_t count;
    std::string lines;
  } cases[] = {
      {"recorder's lines and CRLF",
       "Script started on 2026-12-15 09:03:16+00:00 [COMMAND=\"x\" <not executed on terminal>]\n"
       "E: Could not get lock /var/lib/dpkg/lock-frontend.\r\nE: Unable to acquire the dpkg frontend lock\r\n\n"
       "Script done on 2026-12-15 09:03:16+00:00 [COMMAND_EXIT_CODE=\"100\"]\n",
       8, "E: Could not get lock /var/lib/dpkg/lock-frontend.\nE: Unable to acquire the dpkg frontend lock"},
      {"progress overwritten", "(Reading database ... 5%\r(Reading database ... 100%\r(Reading database ... 12 files.)\r\n",
       8, "(Reading database ... 12 files.)"},
      {"shorter overwrite keeps the rest", "abcdef\rxy\n", 8, "xycdef"},
      {"erased to the end", "abcdef\rxy\x1b[K\n", 8, "xy"},
      {"whole line erased", "abcdef\x1b[2K\rxy\n", 8, "xy"},
      {"colours, title, character set", "\x1b]0;apt-get\x07\x1b[1;31mE:\x1b[0m \x1b(Blocked\x1b" "7\r\n", 8, "E: locked"},
      {"backspace", "ab\bc\n", 8, "ac"},
      {"wide characters overwritten", "Gr\xc3\xb6\xc3\x9f" "e 50%\rGr\xc3\xb6\xc3\x9f" "e 99%\n", 8,
       "Gr\xc3\xb6\xc3\x9f" "e 99%"},
      {"only the last, blank lines left out", "1\n\n2\n   \n3\n4\n", 2, "3\n4"},
      {"a last line without its end", "done\nPassword: ", 8, "done\nPassword:"},
      {"nothing", "", 8, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LastLinesOfRecord(c.record, c.count), c.lines) << c.name;
}

}  // namespace
}  // namespace kelvara
