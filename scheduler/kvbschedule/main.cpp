// The scheduler program: one per user (a second start only shows the first one's icon), with
// no window of its own but the tray icon. SIGTERM, SIGINT and SIGHUP end it as "Exit" does.
#include <QApplication>
#include <QPointer>
#include <QTimer>

#include <csignal>
#include <memory>

#include "client/app/common/KelvaraMessageBox.h"
#include "client/app/common/NeedsDisplay.h"
#include "client/app/common/TerminationSignals.h"
#include "controls/KelvaraForm.h"
#include "controls/ToolTips.h"
#include "scheduler/LogindShutdown.h"
#include "scheduler/u_main.h"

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
  // The signals are caught before the form registers its window (which is how others find
  // this program): a stop sent at once waits until the loop runs, then ends it as "Exit" does.
  kelvara::TKvbScheduleForm* running = nullptr;
  bool pending = false;
  auto stop = std::make_unique<kelvara::TTerminationSignals>([&] {
    if (running) running->Exit();
    else pending = true;
  });
  kelvara::TKvbScheduleForm form(args, system);
  QString error;
  if (!form.Create(error)) {
    stop.reset();
    kelvara::ShowErrorBox(error, "Critical Error");
    return 1;
  }
  running = &form;
  if (pending) QTimer::singleShot(0, &form, [&form] { form.Exit(); });

  kelvara::TLogindShutdown logind;
  logind.OnQuery = [&form] { return form.WMQueryEndSession(0); };
  QTimer lockSync;
  QObject::connect(&lockSync, &QTimer::timeout, [&] { logind.Sync(form.SchedulerEnabled(), form.Jobs.ShutdownMode); });
  if (logind.Available()) lockSync.start(1000);
  logind.Sync(form.SchedulerEnabled(), form.Jobs.ShutdownMode);

  int rc = QApplication::exec();
  delete help;
  return rc;
}
