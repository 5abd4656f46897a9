// kvbclient: the backup client program. The window and every start-up step live in the client
// library (client/app), so tests run them in-process; this only orders them. SIGTERM, SIGINT
// and SIGHUP end it as closing its window does.
#include <QApplication>

#include <csignal>
#include <cstdlib>
#include <ctime>

#include "client/app/ClientProgram.h"
#include "client/app/common/NeedsDisplay.h"
#include "client/app/common/TerminationSignals.h"
#include "client/app/u_main.h"
#include "client/app/u_resources.h"
#include "code/KelvaraVSS.h"
#include "controls/KelvaraForm.h"
#include "controls/ToolTips.h"
#include "platform/ProgramPaths.h"
#include "server/KelvaraMailReport.h"

int main(int argc, char** argv) {
  kelvara::ExitWithoutDisplay("kvbclient");
  QApplication app(argc, argv);
  kelvara::InstallToolTipFitting();
  QApplication::setApplicationName(QStringLiteral("KelvaraBackup"));
  // What the units load before the program starts: the resource library (the program ends
  // without it), the mail report library (optional) and the shadow-copy service (none here).
  kelvara::InitResourceLibrary();
  kelvara::LoadMailReportLibrary(kelvara::platform::ClientProgramHome());
  kelvara::LoadVSSApi();

  std::srand(static_cast<unsigned>(std::time(nullptr)));
  if (kelvara::CheckClientAlreadyRunning()) return 0;
  if (!kelvara::ConfirmShellOpenJob(QApplication::arguments().mid(1))) return 0;
  kelvara::EnableClientPrivileges();
  kelvara::SetApplicationHelpFile(kelvara::ClientHelpFolder());

  kelvara::TResourceModule resourceModule;
  std::unique_ptr<kelvara::TKvbClientMainForm> window;
  // Caught before the window registers itself (which is how the scheduler finds this program).
  // A request to end closes the window (its session ends, its settings are kept) and leaves
  // every event loop, a dialog's too, so that the window and its socket go with the program.
  bool ending = false;
  kelvara::TTerminationSignals stop([&window, &ending] {
    ending = true;
    if (window) window->close();
    QCoreApplication::exit(0);
  });
  try {
    window = std::make_unique<kelvara::TKvbClientMainForm>();
  } catch (const kelvara::EClientStartupAborted&) {
    return 1;
  }
  // A request that came while the window was still being made (in a box it showed).
  if (ending) {
    window->close();
    return 0;
  }
  return app.exec();
}
