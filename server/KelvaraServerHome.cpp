#include "server/KelvaraServerHome.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <thread>

#include "code/KelvaraUtil.h"
#include "platform/ProgramPaths.h"
#include "platform/Registry.h"
#include "server/KelvaraService.h"

namespace kelvara {

namespace {
constexpr int kTakeAttempts = 20;
}  // namespace

bool TKelvaraServerLock::Take(const std::filesystem::path& ConfigFolder) {
  Release();
  std::error_code ec;
  std::filesystem::create_directories(ConfigFolder, ec);
  int fd = ::open((ConfigFolder / kServerLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // ServerLockTaken holds a shared lock for an instant: a few tries tell that apart from a
  // server that holds the lock for good.
  for (int attempt = 0; ::flock(fd, LOCK_EX | LOCK_NB) != 0; ++attempt) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || attempt == kTakeAttempts) {
      ::close(fd);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fd_ = fd;
  return true;
}

void TKelvaraServerLock::Release() {
  if (fd_ < 0) return;
  ::close(fd_);  // closing the descriptor drops the lock
  fd_ = -1;
}

std::filesystem::path ServerHome() {
  if (const char* home = std::getenv("KELVARA_HOME"); home && *home) return home;
  const std::string recorded = GetInstallDir("KelvaraBackup Server");
  if (!recorded.empty()) {
    std::filesystem::path dir = std::filesystem::path(recorded).lexically_normal();
    if (!dir.has_filename()) dir = dir.parent_path();
    if (const std::filesystem::path root = platform::DpkgRoot(); !root.empty() && dir.is_absolute())
      dir = root / dir.relative_path();
    // A folder this user may not look into (the package's home is root's) is no home here.
    std::error_code ec;
    if (std::filesystem::is_directory(dir / "config", ec)) return dir;
  }
  return platform::ProgramFile().parent_path();
}

std::filesystem::path PackagedServiceUnit() {
  std::filesystem::path root = platform::DpkgRoot();
  if (root.empty()) root = "/";
  const std::filesystem::path unit = root / "lib/systemd/system" / (std::string(kServiceName) + ".service");
  std::error_code ec;
  return std::filesystem::is_regular_file(unit, ec) ? unit : std::filesystem::path();
}

bool ServerLockTaken(const std::filesystem::path& ConfigFolder) {
  int fd = ::open((ConfigFolder / kServerLockFileName).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;  // no server ever ran here
  // A shared lock is refused only while the server holds its exclusive one.
  bool taken = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
  ::close(fd);
  return taken;
}

bool RecordServerInstallDir(const std::filesystem::path& Folder, bool Install) {
  try {
    platform::TRegistry reg(platform::HKEY_LOCAL_MACHINE);
    if (!Install) {
      if (!reg.OpenKey(kServerRegistryKey, false)) return true;
      return reg.DeleteValue("InstallDir");
    }
    if (!reg.OpenKey(kServerRegistryKey, true)) return false;
    reg.WriteString("InstallDir",
                    platform::InstalledPath(std::filesystem::absolute(Folder).lexically_normal()).string());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace kelvara
