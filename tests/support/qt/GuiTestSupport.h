// What every GUI test program needs: the one QApplication as the programs make it (on the X
// server of DISPLAY with the xcb platform, offscreen only where no display exists; Fusion style,
// a fixed font so pictures look the same everywhere; the real resource library, loaded as the
// programs load it), a guard that ends any modal window left open without a user, the folder
// its pictures go to, and a test run again on a screen of another size.
#pragma once

#include <QSize>
#include <QString>

#include <filesystem>
#include <string>

class QFileDialog;
class QObject;
class QProcess;
class QWidget;

namespace kelvara::test {

// Whether the program under test loads the resource library at start (the backup client, the
// administration tool and the scheduler do; the self-extracting stub and the setup menu carry
// everything they show and run without it).
enum class TProgramResources { Library, None };

// Creates the QApplication once; first points HOME and the XDG folders into the test's private
// folder. With TProgramResources::Library, loads libkvb_res.so as the programs do (found beside
// the program or along its library search path) and ends the test program when it is missing.
void EnsureApplication(TProgramResources Resources = TProgramResources::Library);

// How long a modal window may stay open while no input reaches the program before the guard
// fails the test with its caption and text and closes it.
inline constexpr int kModalLeftOpenMs = 45000;

// The owner of what watches for a test's windows (a timer waiting for a modal dialog): its
// children are deleted when the running test ends, so a watcher whose window never came neither
// answers a later test's window nor runs with the ended test's variables. Needs the application.
QObject* CurrentTestScope();

// build/test-output/<sub>, created: beside the folder of the programs (KELVARA_BIN), else below
// the working folder.
std::filesystem::path TestOutputDir(const std::string& sub);

// Runs the test Name of this test program in a child process with an X server of its own whose
// screen is Screen pixels (KELVARA_TEST_XVFB=<width>x<height>), and fails the calling test,
// with the child's output, unless the child runs that test and it passes.
void RunOnScreenOfSize(const QSize& Screen, const std::string& Name);
// The program Process starts next gets Signal when this test process ends, however it ends
// (EndWithTestProcess): SIGTERM for a program that tidies up after itself on it, SIGKILL for
// one that must end even when stopped. Call before Process.start, on the test's own thread.
void EndWithThisTest(QProcess& Process, int Signal);
// In a child of RunOnScreenOfSize, the size of its screen; empty in every other process (where
// such a test skips). Creates the application first.
QSize ScreenOfSizedChild();
// Puts the window W where a window manager puts it maximised: on its screen's available area.
void MaximiseAsAWindowManagerWould(QWidget* W);

// What a file dialog showed when it opened: its folder and the name in its name field.
struct TFileDialogSeen {
  std::string Folder;
  std::string Name;
};
// Reads where Dialog opened, then answers it as a user does: types Choose into its name field
// and presses its button (Open, Save or Choose), or cancels it when Choose is empty. A dialog
// that does not take Choose fails the test and is cancelled.
TFileDialogSeen AnswerFileDialog(QFileDialog* Dialog, const QString& Choose = QString());

// In a child of RunOnScreenOfSize (an X server of its own): the window manager of a user's
// desktop (openbox, which scripts/install-deps installs) runs on that server for the life of this
// object, framing, placing and focusing the windows as it does for users. Running() while it
// runs, once it has framed a window; Problem() says why not.
class TWindowManager {
 public:
  TWindowManager();
  ~TWindowManager();
  TWindowManager(const TWindowManager&) = delete;
  TWindowManager& operator=(const TWindowManager&) = delete;
  bool Running();
  const std::string& Problem() const { return problem_; }

 private:
  int pid_ = -1;
  std::string problem_;
};

}  // namespace kelvara::test
