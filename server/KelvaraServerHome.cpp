#include "server/KelvaraServerHome.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/ProgramPaths.h"
#include "platform/Registry.h"

namespace kelvara {

bool TKelvaraServerLock::Take(const std::filesystem::path& ConfigFolder) {
  Release();
  std::error_code ec;
  std::filesystem::create_directories(ConfigFolder, ec);
  int fd = ::open((ConfigFolder / kServerLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void TKelvaraServerLock::Release() {
  if (fd_ < 0) return;
  ::close(fd_);  // closing the descriptor drops the lock
  fd_ = -1;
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
