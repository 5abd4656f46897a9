// The setup menu "kvbsetup": offers the three installer packages it carries.
#include <QApplication>

#include "client/app/common/NeedsDisplay.h"
#include "controls/ToolTips.h"
#include "setupmenu/u_menu.h"

int main(int argc, char** argv) {
  kelvara::ExitWithoutDisplay("kvbsetup");
  QApplication app(argc, argv);
  kelvara::InstallToolTipFitting();
  QApplication::setApplicationName("KelvaraBackup Setup");
  QApplication::setApplicationDisplayName("KelvaraBackup Setup");
  kelvara::TTerminalInstallerRunner runner;
  kelvara::TKvbSetupMenuForm form(runner);
  form.show();
  return app.exec();
}
