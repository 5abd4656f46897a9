// kvbadmin: the administration tool. No command line. A second start while a window of a first
// one shows raises that window and ends at once. SIGTERM, SIGINT and SIGHUP end it in order.
#include <QApplication>
#include <QCoreApplication>

#include <filesystem>

#include "client/app/common/NeedsDisplay.h"
#include "client/app/common/TerminationSignals.h"
#include "client/app/u_resources.h"
#include "controls/KelvaraForm.h"
#include "controls/ToolTips.h"
#include "server/KelvaraMailReport.h"
#include "serveradmin/app/AdminProgram.h"
#include "serveradmin/app/u_startup.h"

int main(int argc, char** argv) {
  kelvara::ExitWithoutDisplay("kvbadmin");
  QApplication app(argc, argv);
  kelvara::InstallToolTipFitting();
  QApplication::setApplicationName(QStringLiteral("KelvaraBackup Server Configuration Manager"));
  if (kelvara::FindAdminInstance()) return 0;
  kelvara::InitResourceLibrary();
  kelvara::SetApplicationHelpFile(kelvara::AdminHelpFolder());
  kelvara::LoadMailReportLibrary(std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()));
  kelvara::TMainDatamodule datamodule;
  kelvara::TResourceModule resources;
  // Caught before the first window registers itself (which is how a second start finds this
  // program); a request that comes while a window is being made ends the program below.
  kelvara::TTerminationSignals stop([] { kelvara::EndAdminProgramOnRequest(); });
  kelvara::TKvbAdmStartupForm startup;
  if (kelvara::AdminProgramTerminating()) return 0;
  startup.show();
  return QApplication::exec();
}
