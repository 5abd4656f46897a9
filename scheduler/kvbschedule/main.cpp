// The scheduler program: one per user (a second start only shows the first one's icon), with
// no window of its own but the tray icon. SIGTERM ends it as "Exit" does.
#include <QApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "client/app/common/KelvaraMessageBox.h"
#include "client/app/common/NeedsDisplay.h"
#include "controls/KelvaraForm.h"
#include "controls/ToolTips.h"
#include "scheduler/LogindShutdown.h"
#include "scheduler/u_main.h"

namespace {

int signalPipe[2] = {-1, -1};

void OnTerminate(int) {
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
  kelvara::ExitWithoutDisplay("kvbschedule");
  QApplication app(argc, argv);
  kelvara::InstallToolTipFitting();
  QApplication::setQuitOnLastWindowClosed(false);
  if (kelvara::ActivateSchedulerInstance()) return 0;

  QStringList args = QApplication::arguments();
  args.removeFirst();
  kelvara::TSchedulerSystem system = kelvara::TSchedulerSystem::Real();
  // The help window deletes itself when closed; the pointer then turns null.
  QPointer<kelvara::THelpWindow> help;
  system.ShowHelp = [&help](const QString& Page) {
    if (help == nullptr) help = new kelvara::THelpWindow(nullptr);
    help->ShowPage(Page);
    help->show();
    help->raise();
  };
  // SIGTERM is caught before the form registers its window (which is how others find this
  // program): a stop sent at once waits in the pipe until the loop runs.
  const bool signalsCaught = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) == 0;
  if (signalsCaught) {
    struct sigaction sa = {};
    sa.sa_handler = OnTerminate;
    ::sigaction(SIGTERM, &sa, nullptr);
  }
  kelvara::TKvbScheduleForm form(args, system);
  QString error;
  if (!form.Create(error)) {
    ::signal(SIGTERM, SIG_DFL);
    kelvara::ShowErrorBox(error, "Critical Error");
    return 1;
  }

  kelvara::TLogindShutdown logind;
  logind.OnQuery = [&form] { return form.WMQueryEndSession(0); };
  QTimer lockSync;
  QObject::connect(&lockSync, &QTimer::timeout, [&] { logind.Sync(form.SchedulerEnabled(), form.Jobs.ShutdownMode); });
  if (logind.Available()) lockSync.start(1000);
  logind.Sync(form.SchedulerEnabled(), form.Jobs.ShutdownMode);

  if (signalsCaught) {
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, [&form] { form.Exit(); });
  }
  int rc = QApplication::exec();
  delete help;
  return rc;
}
