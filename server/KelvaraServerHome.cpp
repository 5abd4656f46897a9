#include "server/KelvaraServerHome.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "code/KelvaraHome.h"
#include "platform/ProgramPaths.h"
#include "platform/Registry.h"

namespace kelvara {

namespace {
constexpr int kTakeAttempts = 20;
}  // namespace

bool TKelvaraServerLock::Take(const std::filesystem::path& ConfigFolder, std::string& Failure) {
  Release();
  Failure.clear();
  std::error_code ec;
  std::filesystem::create_directories(ConfigFolder, ec);
  if (ec) {
    Failure = "cannot make the folder " + ConfigFolder.string() + ": " + ec.message();
    // A folder on the way that exists but may not be entered (a home private to another user)
    // is the reason, not the making.
    if (ec == std::errc::permission_denied) {
      for (std::filesystem::path p = ConfigFolder; p.has_relative_path(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode) && ::access(p.c_str(), X_OK) != 0)
          Failure = "cannot enter the folder " + p.string() + ": " + std::strerror(errno);
        break;
      }
    }
    return false;
  }
  const std::filesystem::path file = ConfigFolder / kServerLockFileName;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    Failure = "cannot open " + file.string() + ": " + std::strerror(errno);
    return false;
  }
  // ServerLockTaken holds a shared lock for an instant: a few tries tell that apart from a
  // server that holds the lock for good.
  for (int attempt = 0; ::flock(fd, LOCK_EX | LOCK_NB) != 0; ++attempt) {
    const int error = errno;
    if ((error != EWOULDBLOCK && error != EINTR) || attempt == kTakeAttempts) {
      if (error != EWOULDBLOCK && error != EINTR)
        Failure = "cannot lock " + file.string() + ": " + std::strerror(error);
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

std::filesystem::path ServerHome() { return HomeFolder(ServerHomeRule()); }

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
    // A recorded home without its config folder is refused by every program that looks for it.
    // The folder is the server's alone, as the server itself makes it.
    std::error_code ec;
    std::filesystem::create_directories(Folder, ec);
    if (ec || (::mkdir((Folder / "config").c_str(), 0700) != 0 && errno != EEXIST)) return false;
    if (!reg.OpenKey(kServerRegistryKey, true)) return false;
    reg.WriteString("InstallDir",
                    platform::InstalledPath(std::filesystem::absolute(Folder).lexically_normal()).string());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace kelvara
