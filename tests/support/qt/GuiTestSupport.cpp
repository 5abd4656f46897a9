#include "support/qt/GuiTestSupport.h"

#include <QApplication>
#include <QFont>

#include <errno.h>
#include <stdlib.h>

namespace kelvara::test {

void EnsureApplication() {
  if (QApplication::instance()) return;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static int argc = 1;
  static char* argv[] = {program_invocation_short_name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  (void)app;
  QApplication::setStyle("Fusion");
  QFont f("DejaVu Sans");
  f.setPointSize(9);
  QApplication::setFont(f);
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
