#include "support/qt/GuiTestSupport.h"

#include <QApplication>
#include <QAbstractButton>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>
#include <QElapsedTimer>
#include <QEvent>
#include <QFont>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "controls/ToolTips.h"
#include "resources/ResourceLibrary.h"
#include "support/TestSupport.h"

namespace kelvara::test {

namespace {

// What a window shows a user who looks at it: its caption and its texts.
std::string Describe(QWidget* W) {
  std::string text = "\"" + W->windowTitle().toStdString() + "\"";
  if (auto* box = qobject_cast<QMessageBox*>(W)) {
    text += ": " + box->text().toStdString();
    if (!box->informativeText().isEmpty()) text += " " + box->informativeText().toStdString();
    return text;
  }
  QStringList texts;
  for (QLabel* label : W->findChildren<QLabel*>()) {
    if (label->isVisible() && !label->text().trimmed().isEmpty()) texts << label->text().trimmed();
  }
  text += " (" + std::string(W->metaObject()->className());
  if (!texts.isEmpty()) text += ": " + texts.join(" | ").toStdString();
  return text + ")";
}

void CloseModal(QWidget* W) {
  if (auto* dialog = qobject_cast<QDialog*>(W)) {
    dialog->done(QDialog::Rejected);
  } else {
    W->close();
  }
}

// Stands in for the window manager the tests' X server lacks, and watches the active modal
// window: one that stays open while no input (mouse, keys) reaches
// the program and no window comes or goes for kModalLeftOpenMs was left open by a test that
// expected something else; it fails that test with what the window says and is closed, so the
// test goes on to its end instead of hanging until the time-out of the test run.
class TModalGuard : public QObject {
 public:
  TModalGuard() : QObject(qApp) {
    qApp->installEventFilter(this);
    quiet_.start();
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this] { Check(); });
    timer->start(250);
  }

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    switch (Event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::Wheel:
        quiet_.restart();
        break;
      case QEvent::Show:
        if (Watched->isWidgetType() && static_cast<QWidget*>(Watched)->isWindow()) {
          quiet_.restart();
          Activate(static_cast<QWidget*>(Watched));
        }
        break;
      case QEvent::Hide:
        if (Watched->isWidgetType() && static_cast<QWidget*>(Watched)->isWindow()) quiet_.restart();
        break;
      default:
        break;
    }
    return false;
  }

 private:
  // The tests' X server runs no window manager; a user's activates every window that opens,
  // so that its focus widget takes the keys. So does this, once the window is on screen.
  static void Activate(QWidget* W) {
    const Qt::WindowType type = W->windowType();
    if (type != Qt::Window && type != Qt::Dialog) return;
    if (W->testAttribute(Qt::WA_ShowWithoutActivating)) return;
    QPointer<QWidget> window(W);
    QTimer::singleShot(0, W, [window] {
      if (window && window->isVisible() && !window->isActiveWindow()) window->activateWindow();
    });
  }

  void Check() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal != watched_) {
      watched_ = modal;
      quiet_.restart();
      return;
    }
    if (!modal || quiet_.elapsed() < kModalLeftOpenMs) return;
    ADD_FAILURE() << "a modal window was left open for " << kModalLeftOpenMs / 1000
                  << " s without input: " << Describe(modal);
    quiet_.restart();
    CloseModal(modal);
  }

  QPointer<QWidget> watched_;
  QElapsedTimer quiet_;
};

QPointer<QObject> gTestScope;

// A modal window a test opened (show, not exec) and left open would block every window of the
// tests after it: it is closed when its test ends. The watchers the test left waiting go too.
class TModalCloser : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& Info) override {
    if (!QApplication::instance()) return;
    if (gTestScope) qDeleteAll(gTestScope->children());
    for (int i = 0; i < 10; ++i) {
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal) return;
      fprintf(stderr, "%s.%s left a modal window open: %s\n", Info.test_suite_name(), Info.name(),
              Describe(modal).c_str());
      CloseModal(modal);
      QApplication::processEvents();
    }
  }
};

pid_t gServer = 0;
// The screen size KELVARA_TEST_XVFB asked for, when it named one.
QSize gSizedScreen;

void StopServer() {
  if (gServer <= 0) return;
  ::kill(gServer, SIGTERM);
  ::waitpid(gServer, nullptr, 0);
  gServer = 0;
}

// With KELVARA_TEST_XVFB=1 (scripts/test) each GUI test process gets an X server of its own:
// without a window manager, the input focus of one X server is shared by everything on it, so
// tests running side by side on one server would take each other's window activation and keys.
// KELVARA_TEST_XVFB=<width>x<height> gives it a screen of that size (RunOnScreenOfSize).
// Xvfb picks a free display itself (-displayfd) and ends with the process, a crashed one too.
void StartOwnServer() {
  const char* wanted = getenv("KELVARA_TEST_XVFB");
  if (!wanted) return;
  int width = 1920, height = 1200;
  const bool sized = std::string(wanted) != "1";
  if (sized && (sscanf(wanted, "%dx%d", &width, &height) != 2 || width < 320 || height < 200)) return;
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // The programs and test processes this one starts use its server.
  unsetenv("KELVARA_TEST_XVFB");
  // A test that chose another platform (a screen of a given size offscreen) keeps it.
  const char* platform = getenv("QT_QPA_PLATFORM");
  if (platform && *platform && std::string(platform) != "xcb") return;
  int fds[2];
  if (::pipe(fds) != 0) return;
  const std::string fd = std::to_string(fds[1]);
  // SIGTERM lets it remove its display's lock and socket.
  const pid_t pid = ForkEndingWithTestProcess(SIGTERM, [&] {
    ::close(fds[0]);
    // Its notes on the display numbers it passed over are of no interest.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
  });
  ::close(fds[1]);
  std::string number;
  char c;
  while (pid > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (pid <= 0 || number.empty()) {
    fprintf(stderr, "could not start Xvfb for this test\n");
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    exit(1);
  }
  gServer = pid;
  if (sized) gSizedScreen = QSize(width, height);
  atexit(StopServer);
  setenv("DISPLAY", (":" + number).c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
}

}  // namespace

void EnsureApplication(TProgramResources Resources) {
  if (QApplication::instance()) return;
  // HOME and the XDG folders of the GUI go into the test's private folder, so no test reads
  // or writes the real user's settings or another test's.
  IsolateUserFolders(true);
  StartOwnServer();
  ChooseQtPlatform();
  static int argc = 1;
  static char* argv[] = {program_invocation_short_name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  (void)app;
  QApplication::setStyle("Fusion");
  QFont f("DejaVu Sans");
  f.setPointSize(9);
  QApplication::setFont(f);
  InstallToolTipFitting();
  if (Resources == TProgramResources::Library && !ResourceLibrary() && !LoadResourceLibrary()) {
    fprintf(stderr, "%s\n", kResourceLibraryLoadError);
    exit(1);
  }
  new TModalGuard;
  ::testing::UnitTest::GetInstance()->listeners().Append(new TModalCloser);
}

QObject* CurrentTestScope() {
  if (!gTestScope) gTestScope = new QObject(qApp);
  return gTestScope;
}

std::filesystem::path TestOutputDir(const std::string& sub) {
  std::filesystem::path base;
  if (const char* bin = getenv("KELVARA_BIN"); bin && *bin) {
    base = std::filesystem::path(bin).parent_path() / "test-output";
  } else {
    base = std::filesystem::current_path() / "test-output";
  }
  std::filesystem::path dir = base / sub;
  std::filesystem::create_directories(dir);
  return dir;
}

void RunOnScreenOfSize(const QSize& Screen, const std::string& Name) {
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("KELVARA_TEST_XVFB", QStringLiteral("%1x%2").arg(Screen.width()).arg(Screen.height()));
  env.insert("QT_QPA_PLATFORM", "xcb");
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  EndWithThisTest(child, SIGKILL);
  child.start(QString::fromStdString(std::filesystem::read_symlink("/proc/self/exe").string()),
              {QString::fromStdString("--gtest_filter=" + Name)});
  ASSERT_TRUE(child.waitForStarted()) << Name;
  const bool finished = child.waitForFinished(500000);
  if (!finished) {
    child.kill();
    child.waitForFinished();
  }
  const std::string output = QString::fromLocal8Bit(child.readAll()).toStdString();
  EXPECT_TRUE(finished) << Name << " did not end:\n" << output;
  EXPECT_EQ(child.exitCode(), 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

void EndWithThisTest(QProcess& Process, int Signal) {
  const pid_t parent = ::getpid();
  Process.setChildProcessModifier([parent, Signal] { EndWithTestProcess(Signal, parent); });
}

QSize ScreenOfSizedChild() {
  EnsureApplication();
  if (gSizedScreen.isEmpty()) return QSize();
  const QScreen* screen = QGuiApplication::primaryScreen();
  EXPECT_TRUE(screen && screen->size() == gSizedScreen);
  return gSizedScreen;
}

void MaximiseAsAWindowManagerWould(QWidget* W) {
  W->setGeometry(W->screen()->availableGeometry());
  for (int i = 0; i < 5; ++i) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

TFileDialogSeen AnswerFileDialog(QFileDialog* Dialog, const QString& Choose) {
  TFileDialogSeen seen;
  seen.Folder = Dialog->directory().absolutePath().toStdString();
  auto* name = Dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  auto* buttons = Dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
  if (!name || !buttons) {
    ADD_FAILURE() << "a file dialog without its name field or buttons";
    Dialog->reject();
    return seen;
  }
  seen.Name = name->text().toStdString();
  if (Choose.isEmpty()) {
    Dialog->reject();
    return seen;
  }
  name->setText(Choose);
  for (QAbstractButton* b : buttons->buttons())
    if (buttons->buttonRole(b) == QDialogButtonBox::AcceptRole) QTest::mouseClick(b, Qt::LeftButton);
  if (Dialog->isVisible()) {
    ADD_FAILURE() << "the file dialog did not take " << Choose.toStdString();
    Dialog->reject();
  }
  return seen;
}

TWindowManager::TWindowManager() {
  EnsureApplication();
  // On a shared X server it would frame and focus the windows of every other test.
  if (gSizedScreen.isEmpty()) {
    problem_ = "a window manager runs only on the X server of a child of RunOnScreenOfSize";
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // Its notes on menus and themes it does not find are of no interest.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid_ < 0) {
    problem_ = std::string("fork: ") + strerror(errno);
    return;
  }
  // It manages the windows once it frames them: a window shown before it was ready stays
  // unframed, so the probe is shown anew until one is framed.
  QElapsedTimer waited;
  waited.start();
  for (;;) {
    QWidget probe;
    probe.resize(120, 80);
    probe.show();
    QElapsedTimer shown;
    shown.start();
    while (shown.elapsed() < 500) {
      QApplication::processEvents(QEventLoop::AllEvents, 20);
      if (probe.frameGeometry() != probe.geometry()) return;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      problem_ = WIFEXITED(status) && WEXITSTATUS(status) == 127
                     ? "openbox is not installed (scripts/install-deps installs it)"
                     : "openbox ended at its start";
      return;
    }
    if (waited.elapsed() > 30000) {
      problem_ = "openbox framed no window within 30 s";
      return;
    }
  }
}

bool TWindowManager::Running() {
  int status = 0;
  if (problem_.empty() && pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    problem_ = "openbox ended with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
               (WIFSIGNALED(status) ? " (signal " + std::to_string(WTERMSIG(status)) + ")" : std::string());
  }
  return problem_.empty();
}

TWindowManager::~TWindowManager() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace kelvara::test

// Sanitizer builds: fontconfig keeps a few allocations of its own for the life of the process,
// which LeakSanitizer would otherwise report against every widget test.
// On a real X server the xcb platform also connects to the session bus, and libdbus keeps a
// buffer of its own for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n";
}
