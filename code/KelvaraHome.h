// The one rule by which the services find their home (the server's config, storage and log
// folders; the client service's config.xml and histories), shared by kelvarasvc, the local
// administration tool and kvbclsvc: KELVARA_HOME when set; else the folder recorded as InstallDir
// of the service's machine key, when it can be used; else, only when nothing is recorded, the
// program's folder. A recorded folder that cannot be used (missing, not to be entered, without
// what it must hold), also when KELVARA_HOME names it, is refused with a text naming it and what
// is missing: it is never replaced by an empty home. Pure lookups, safe from any thread.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace kelvara {

// Thrown where a service cannot take its home; the text names the folder and the reason.
class EKelvaraHomeRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file that marks a folder as the client service's home: its package writes it when it makes
// the home (or moves it there, or finds config.xml there), so that an unmounted disk's empty
// mount point is never taken for the home. The client service itself never writes it.
constexpr const char* kClientServiceHomeMark = "kvbclsvc.home";

struct THomeRule {
  std::string KeyName;   // the machine key below "Software\", whose InstallDir records the home
  std::string Whose;     // "server", "client service": how messages name the home's owner
  std::string Required;  // what the recorded home must hold ("config"), empty for nothing
  bool RequiredFolder;   // `Required` is a folder, else a file
  bool BesideProgram;    // the program's folder serves when nothing is recorded
};

// The server's rule (InstallDir of "Software\KelvaraBackup Server", holding config/) as
// kelvarasvc takes it; the administration tool takes it without the program's folder.
THomeRule ServerHomeRule(bool BesideProgram = true);
// The client service's (InstallDir of "Software\KelvaraBackup Client Service", holding its mark).
THomeRule ClientServiceHomeRule();

enum class THomeSource { None, Variable, Recorded, Program };

struct TKelvaraHome {
  std::filesystem::path Folder;  // the home; a refused recorded folder is named here too
  THomeSource Source = THomeSource::None;
  std::string Refusal;  // not empty when the recorded folder cannot be used
  bool Usable() const { return Refusal.empty() && Source != THomeSource::None; }
};

// The home by `Rule`. KELVARA_HOME is taken when `TakeVariable` is true and the variable is set
// and not empty; it is the caller's choice, checked only when it names the recorded home (as
// the packages' units do), which must then be usable as when it is taken without the variable.
// A registry store that exists but cannot be read is a refusal (with the system's reason), never
// "nothing recorded". While dpkg installs into another root ($DPKG_ROOT) the recorded folder is
// a path of that system, looked up below the root.
TKelvaraHome FindHome(const THomeRule& Rule, bool TakeVariable = true);
// FindHome's folder; throws EKelvaraHomeRefused with its refusal, and when it finds none.
std::filesystem::path HomeFolder(const THomeRule& Rule);

// An advisory lock on a home folder itself, held by the service that works on it for as long as
// it runs, so that a second one on the same home is refused. Locking the folder, not a file in
// it, creates nothing: a home that is an unmounted disk's empty mount point stays empty. The
// object belongs to one thread.
class TKelvaraHomeLock {
 public:
  TKelvaraHomeLock() = default;
  ~TKelvaraHomeLock() { Release(); }
  TKelvaraHomeLock(const TKelvaraHomeLock&) = delete;
  TKelvaraHomeLock& operator=(const TKelvaraHomeLock&) = delete;

  // False when another process holds the lock (`Failure` empty) or the folder cannot be opened
  // or locked (`Failure` holds the system's reason).
  bool Take(const std::filesystem::path& Folder, std::string& Failure);
  void Release();
  bool Held() const { return fd_ >= 0; }
  // Whether `Folder`, the path the lock was taken by, still leads to the locked folder (the same
  // device and inode): empty when it does, else why not, as a sentence naming the folder as
  // `Rule` names its home. A disk mounted over the home, or the home renamed away and another
  // folder put at its path, leaves the lock on a folder nobody finds by that path any more.
  std::string Moved(const THomeRule& Rule, const std::filesystem::path& Folder) const;

 private:
  int fd_ = -1;
};

// The line a service prints at its start: "The server's home is /var/lib/kelvarabackup
// (recorded as InstallDir of "Software\KelvaraBackup Server")."
std::string HomeAnnouncement(const THomeRule& Rule, const TKelvaraHome& Home);

}  // namespace kelvara
