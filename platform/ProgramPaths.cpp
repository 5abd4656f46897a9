/*
 * Resolves the program's folders from /proc/self/exe, environment variables and the machine
 * registry store. It also maps paths below a dpkg install root back to the paths the installed
 * system will see. Environment settings take precedence, and the executable's folder is the last
 * fallback.
 */
#include "platform/ProgramPaths.h"

#include <cstdlib>
#include <exception>
#include <system_error>

#include "platform/Registry.h"

namespace kelvara::platform {

std::filesystem::path ProgramFile() {
  std::error_code ec;
  // On any error the result is an empty path, so the callers' parent_path() is empty as well.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

std::filesystem::path ProgramHome() {
  if (const char* home = std::getenv("KELVARA_HOME"); home && *home) return home;
  return ProgramFile().parent_path();
}

std::filesystem::path ClientProgramHome() {
  if (const char* home = std::getenv("KELVARA_CLIENT_HOME"); home && *home) return home;
  try {
    TRegistry reg(HKEY_LOCAL_MACHINE);
    if (reg.OpenKeyReadOnly("Software\\KelvaraBackup") &&
        reg.GetDataType("InstallDir") == TRegDataType::rdString) {
      const std::filesystem::path dir = reg.ReadString("InstallDir");
      std::error_code ec;
      // InstallDir counts only when it names an existing folder; a stale value falls through to
      // the executable's folder.
      if (!dir.empty() && std::filesystem::is_directory(dir, ec)) return dir;
    }
  } catch (const std::exception&) {
    // An unreadable store is the same as a missing value: the program's own folder serves.
  }
  return ProgramFile().parent_path();
}

std::filesystem::path DpkgRoot() {
  const char* root = std::getenv("DPKG_ROOT");
  if (!root || !*root) return {};
  std::filesystem::path p = std::filesystem::path(root).lexically_normal();
  if (p == "/" || p.relative_path().empty()) return {};
  return p;
}

std::filesystem::path SystemRoot() {
  if (std::filesystem::path root = DpkgRoot(); !root.empty()) return root;
  if (const char* root = std::getenv("KELVARA_SYSTEM_ROOT"); root && *root) return root;
  return "/";
}

std::filesystem::path InstalledPath(const std::filesystem::path& path) {
  const std::filesystem::path root = DpkgRoot();
  if (root.empty()) return path;
  // Example with root "/tmp/r": "/tmp/r/etc/x" gives "etc/x" and so "/etc/x"; "/tmp/r" itself
  // gives "." and so "/"; "/opt/x" gives "../../opt/x", which starts with "..", so it stays
  // unchanged.
  const std::filesystem::path rel = path.lexically_normal().lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return path;
  return rel == "." ? std::filesystem::path("/") : "/" / rel;
}

}  // namespace kelvara::platform
