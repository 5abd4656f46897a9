// What tells other programs where a server lives and whether it runs: the advisory lock the
// running kelvarasvc holds on "kelvarasvc.lock" in its config folder (a server started by hand,
// outside its unit, holds it too), and the InstallDir of "Software\KelvaraBackup Server" in the
// registry store's machine root that INSTALL records and UNINSTALL removes. The lock object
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
  // out another program's glance (ServerLockTaken); false when another server holds it or the
  // file cannot be made.
  bool Take(const std::filesystem::path& ConfigFolder);
  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// True while a server holds the lock of ConfigFolder.
bool ServerLockTaken(const std::filesystem::path& ConfigFolder);

// Writes Folder as InstallDir (Install) or removes the value; false when the store refuses.
bool RecordServerInstallDir(const std::filesystem::path& Folder, bool Install);

}  // namespace kelvara
