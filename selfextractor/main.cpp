// kvbextract: the program at the front of every self-extracting archive. No command line.
#include <QApplication>

#include "client/app/common/NeedsDisplay.h"
#include "controls/ToolTips.h"
#include "selfextractor/u_main.h"

int main(int argc, char** argv) {
  kelvara::ExitWithoutDisplay("kvbextract");
  QApplication app(argc, argv);
  kelvara::InstallToolTipFitting();
  QApplication::setApplicationName(QStringLiteral("Kelvara Backup - SFX"));
  kelvara::TKVSFXForm form;
  form.show();
  return QApplication::exec();
}
