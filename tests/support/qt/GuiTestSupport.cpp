#include "support/qt/GuiTestSupport.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEvent>
#include <QFont>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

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

// A modal window a test opened (show, not exec) and left open would block every window of the
// tests after it: it is closed when its test ends.
class TModalCloser : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& Info) override {
    if (!QApplication::instance()) return;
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

}  // namespace

void EnsureApplication(TProgramResources Resources) {
  if (QApplication::instance()) return;
  // HOME and the XDG folders of the GUI go into the test's private folder, so no test reads
  // or writes the real user's settings or another test's.
  IsolateUserFolders(true);
  ChooseQtPlatform();
  static int argc = 1;
  static char* argv[] = {program_invocation_short_name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  (void)app;
  QApplication::setStyle("Fusion");
  QFont f("DejaVu Sans");
  f.setPointSize(9);
  QApplication::setFont(f);
  if (Resources == TProgramResources::Library && !ResourceLibrary() && !LoadResourceLibrary()) {
    fprintf(stderr, "%s\n", kResourceLibraryLoadError);
    exit(1);
  }
  new TModalGuard;
  ::testing::UnitTest::GetInstance()->listeners().Append(new TModalCloser);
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

}  // namespace kelvara::test

// Sanitizer builds: fontconfig keeps a few allocations of its own for the life of the process,
// which LeakSanitizer would otherwise report against every widget test.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
