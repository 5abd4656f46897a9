// Where a server lives and whether it runs: the home it takes (ServerHome), the advisory lock
// the running kelvarasvc holds on "kelvarasvc.lock" in its config folder (a server started by
// hand, outside its unit, holds it too), the InstallDir of "Software\KelvaraBackup Server" in
// the registry store's machine root that the server package and INSTALL record, and the server
// package's own unit. The lock object belongs to one thread; the free functions may be called
// from any thread.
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
  // out another program's glance (ServerLockTaken); false when another server holds it or the
  // file cannot be made.
  bool Take(const std::filesystem::path& ConfigFolder);
  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The server's home, however the program was started: KELVARA_HOME when set and not empty; else
// the home recorded as InstallDir when it holds a "config" folder (the server package's
// /var/lib/kelvarabackup, which a program started by hand shares with the package's unit and
// the administration tool); else the program's folder. While dpkg installs into another root
// ($DPKG_ROOT) the recorded home is a path of that system, below the root.
std::filesystem::path ServerHome();

// The server package's unit (/lib/systemd/system/KelvaraService.service, below $DPKG_ROOT when
// set) when it is there, else an empty path: with the package installed, its unit runs the
// server, and INSTALL and UNINSTALL leave the system as the package made it.
std::filesystem::path PackagedServiceUnit();

// True while a server holds the lock of ConfigFolder.
bool ServerLockTaken(const std::filesystem::path& ConfigFolder);

// Writes Folder as InstallDir (Install) or removes the value; false when the store refuses.
bool RecordServerInstallDir(const std::filesystem::path& Folder, bool Install);

}  // namespace kelvara
