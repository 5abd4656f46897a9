// Where a server lives and whether it runs: the home it takes (ServerHome), the advisory lock
// the running kelvarasvc holds on "kelvarasvc.lock" in its config folder (a server started by
// hand, outside its unit, holds it too), and the InstallDir of "Software\KelvaraBackup Server" in
// the registry store's machine root that the server package and INSTALL record. The lock object
// belongs to one thread; the free functions may be called from any thread.
#pragma once

#include <filesystem>
#include <string>

namespace kelvara {

constexpr const char* kServerLockFileName = "kelvarasvc.lock";
constexpr const char* kServerRegistryKey = "Software\\KelvaraBackup Server";

class TKelvaraServerLock {
 public:
  TKelvaraServerLock() = default;
  ~TKelvaraServerLock() { Release(); }
  TKelvaraServerLock(const TKelvaraServerLock&) = delete;
  TKelvaraServerLock& operator=(const TKelvaraServerLock&) = delete;

  // Creates the config folder and the lock file when missing and takes the lock, waiting only
  // out another program's glance (ServerLockTaken). False when another server holds it
  // (`Failure` empty) or when the folder, the file or the lock cannot be had (`Failure` says
  // what failed and the system's reason).
  bool Take(const std::filesystem::path& ConfigFolder, std::string& Failure);
  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The server's home, however the program was started (ServerHomeRule of code/KelvaraHome.h):
// KELVARA_HOME when set and not empty; else the home recorded as InstallDir (the server
// package's /var/lib/kelvarabackup, which a program started by hand shares with the package's
// unit and the administration tool), which must exist, be open to this user and hold its
// "config" folder, else EKelvaraHomeRefused names it and what is missing; else, when nothing is
// recorded, the program's folder.
std::filesystem::path ServerHome();

// True while a server holds the lock of ConfigFolder.
bool ServerLockTaken(const std::filesystem::path& ConfigFolder);

// Writes Folder as InstallDir (Install), creating its config folder so that the recorded home is
// one, or removes the value; false when the store refuses or the folder cannot be made.
bool RecordServerInstallDir(const std::filesystem::path& Folder, bool Install);

}  // namespace kelvara
