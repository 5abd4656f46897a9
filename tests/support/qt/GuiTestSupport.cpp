#include "support/qt/GuiTestSupport.h"

#include <QApplication>
#include <QFont>

#include <errno.h>
#include <utility>
#include <stdlib.h>

namespace kelvara::test {

namespace {

// HOME and the XDG folders of the GUI go into the program's private folder (the parent of
// KELVARA_HOME), so no test reads or writes the real user's settings.
void IsolateUserFolders() {
  const char* home = getenv("KELVARA_HOME");
  if (!home || !*home) return;
  const std::filesystem::path user = std::filesystem::path(home).parent_path() / "user";
  const std::pair<const char*, const char*> folders[] = {
      {"HOME", ""}, {"XDG_CONFIG_HOME", ".config"}, {"XDG_DATA_HOME", ".local/share"},
      {"XDG_CACHE_HOME", ".cache"}, {"XDG_STATE_HOME", ".local/state"},
      {"XDG_RUNTIME_DIR", "runtime"}};
  for (const auto& [variable, sub] : folders) {
    const std::filesystem::path dir = user / sub;
    std::filesystem::create_directories(dir);
    setenv(variable, dir.c_str(), 1);
  }
  std::filesystem::permissions(user / "runtime", std::filesystem::perms::owner_all);
}

}  // namespace

void EnsureApplication() {
  if (QApplication::instance()) return;
  IsolateUserFolders();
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
