#include "server/KelvaraServerHome.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/ProgramPaths.h"
#include "platform/Registry.h"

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
