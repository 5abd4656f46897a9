// The setup menu as a program of its own, for tests that run it as another user than theirs:
// kvbsetup's window with the installation's programs given on the command line (stand-ins), its
// message boxes recorded through KELVARA_MSGBOX_LOG.
//   kvb_setupmenu_program <pkexec> <apt-get> <dpkg> <dpkg's database folder>
#include <QApplication>

#include <cstdio>

#include "setupmenu/u_menu.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 5) {
    std::fprintf(stderr, "usage: kvb_setupmenu_program <pkexec> <apt-get> <dpkg> <dpkg's database folder>\n");
    return 2;
  }
  kelvara::TInstallerCommands commands;
  commands.Pkexec = argv[1];
  commands.AptGet = argv[2];
  commands.Dpkg = argv[3];
  commands.DpkgAdminDir = argv[4];
  commands.Elevate = true;
  kelvara::TTerminalInstallerRunner runner(commands);
  kelvara::TKvbSetupMenuForm form(runner);
  form.show();
  return app.exec();
}
