#include "platform/ProgramPaths.h"

#include <cstdlib>
#include <system_error>

namespace kelvara::platform {

std::filesystem::path ProgramFile() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

std::filesystem::path ProgramHome() {
  if (const char* home = std::getenv("KELVARA_HOME"); home && *home) return home;
  return ProgramFile().parent_path();
}

}  // namespace kelvara::platform
