#include "code/KelvaraHome.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "code/KelvaraUtil.h"
#include "platform/ProgramPaths.h"

namespace kelvara {

namespace {

std::string Recorded(const THomeRule& Rule) {
  return "InstallDir of \"Software\\" + Rule.KeyName + "\"";
}

// Why `Folder` cannot serve as a home by `Rule`; empty when it can. Asked as the running user:
// a home that is root's (0700) cannot be entered by anyone else.
std::string WhyNotUsable(const THomeRule& Rule, const std::filesystem::path& Folder) {
  struct stat st {};
  if (::stat(Folder.c_str(), &st) != 0) {
    const int error = errno;
    if (error == ENOENT) return "it does not exist: is its disk mounted?";
    if (error == EACCES) return std::string("this user may not enter it (") + std::strerror(error) + ")";
    return std::strerror(error);
  }
  if (!S_ISDIR(st.st_mode)) return "it is no folder";
  if (::access(Folder.c_str(), X_OK) != 0)
    return std::string("this user may not enter it (") + std::strerror(errno) + ")";
  if (Rule.Required.empty()) return {};
  if (::stat((Folder / Rule.Required).c_str(), &st) != 0) {
    const int error = errno;
    const std::string what = Rule.RequiredFolder ? Rule.Required + " folder" : Rule.Required + ", the mark of its home";
    if (error == ENOENT) return "no " + what + ": is its disk mounted?";
    return "its " + (Rule.RequiredFolder ? what : Rule.Required) + ": " + std::strerror(error);
  }
  if (Rule.RequiredFolder && !S_ISDIR(st.st_mode)) return "its " + Rule.Required + " is no folder";
  if (!Rule.RequiredFolder && !S_ISREG(st.st_mode)) return "its " + Rule.Required + " is no file";
  return {};
}

std::string Owner(const THomeRule& Rule) { return "The " + Rule.Whose + "'s home"; }

// A reason as the end of a sentence: one that asks a question ends with it.
std::string Ended(const std::string& why) { return !why.empty() && why.back() == '?' ? why : why + "."; }

// The recorded home as a folder of this system (below $DPKG_ROOT while dpkg fills another root).
std::filesystem::path RecordedFolder(const std::string& recorded) {
  std::filesystem::path dir = std::filesystem::path(recorded).lexically_normal();
  if (!dir.has_filename()) dir = dir.parent_path();
  if (const std::filesystem::path root = platform::DpkgRoot(); !root.empty() && dir.is_absolute())
    dir = root / dir.relative_path();
  return dir;
}

bool SameFolder(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::filesystem::path x = std::filesystem::absolute(a).lexically_normal();
  std::filesystem::path y = std::filesystem::absolute(b).lexically_normal();
  if (!x.has_filename()) x = x.parent_path();
  if (!y.has_filename()) y = y.parent_path();
  if (x == y) return true;
  std::error_code ec;
  return std::filesystem::equivalent(x, y, ec) && !ec;
}

}  // namespace

THomeRule ServerHomeRule(bool BesideProgram) {
  return {"KelvaraBackup Server", "server", "config", true, BesideProgram};
}

THomeRule ClientServiceHomeRule() {
  return {"KelvaraBackup Client Service", "client service", kClientServiceHomeMark, false, true};
}

TKelvaraHome FindHome(const THomeRule& Rule, bool TakeVariable) {
  TKelvaraHome home;
  const char* variable = std::getenv("KELVARA_HOME");
  std::string recorded;
  try {
    recorded = ReadInstallDir(Rule.KeyName);
  } catch (const std::exception& e) {
    // A store that cannot be read says nothing of whether a home is recorded: taking the
    // program's folder then would start a second, empty home.
    if (!(TakeVariable && variable && *variable)) {
      home.Source = THomeSource::Recorded;
      home.Refusal = Owner(Rule) + " is not known: the registry store that records it as " + Recorded(Rule) +
                     " cannot be read (" + e.what() + ").";
      return home;
    }
  }
  if (TakeVariable && variable && *variable) {
    home.Folder = variable;
    home.Source = THomeSource::Variable;
    // The package's unit names its recorded home in KELVARA_HOME: that folder is taken only as
    // what it was made, else an unmounted disk's empty mount point would become a new home.
    // Another folder (a second server, a developer's) is taken as it is.
    if (!recorded.empty()) {
      const std::filesystem::path dir = RecordedFolder(recorded);
      if (SameFolder(home.Folder, dir)) {
        if (const std::string why = WhyNotUsable(Rule, home.Folder); !why.empty())
          home.Refusal = Owner(Rule) + " " + home.Folder.string() + " (KELVARA_HOME), recorded as " +
                         Recorded(Rule) + ", cannot be used: " + Ended(why);
      }
    }
    return home;
  }
  if (!recorded.empty()) {
    const std::filesystem::path dir = RecordedFolder(recorded);
    home.Folder = dir;
    home.Source = THomeSource::Recorded;
    if (const std::string why = WhyNotUsable(Rule, dir); !why.empty())
      home.Refusal = Owner(Rule) + " " + dir.string() + ", recorded as " + Recorded(Rule) +
                     ", cannot be used: " + Ended(why);
    return home;
  }
  if (Rule.BesideProgram) {
    home.Folder = platform::ProgramFile().parent_path();
    home.Source = THomeSource::Program;
  }
  return home;
}

std::filesystem::path HomeFolder(const THomeRule& Rule) {
  const TKelvaraHome home = FindHome(Rule);
  if (!home.Refusal.empty()) throw EKelvaraHomeRefused(home.Refusal);
  if (home.Source == THomeSource::None)
    throw EKelvaraHomeRefused(Owner(Rule) + " is not recorded as " + Recorded(Rule) +
                              " and KELVARA_HOME is not set.");
  return home.Folder;
}

bool TKelvaraHomeLock::Take(const std::filesystem::path& Folder, std::string& Failure) {
  Release();
  Failure.clear();
  const int fd = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    Failure = std::strerror(errno);
    return false;
  }
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    if (errno != EWOULDBLOCK) Failure = std::strerror(errno);
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

std::string TKelvaraHomeLock::Moved(const THomeRule& Rule, const std::filesystem::path& Folder) const {
  if (fd_ < 0) return {};
  struct stat locked {}, now {};
  // Named only when something is wrong: the check runs before every job and history line.
  const auto home = [&] {
    std::error_code ec;
    const std::filesystem::path shown = std::filesystem::absolute(Folder, ec);
    return Owner(Rule) + " " + (ec ? Folder : shown).lexically_normal().string();
  };
  if (::fstat(fd_, &locked) != 0) {
    const int error = errno;
    return home() + " cannot be checked: " + std::strerror(error) + ".";
  }
  if (::stat(Folder.c_str(), &now) != 0) {
    const int error = errno;
    return home() + " is no longer there (" + std::strerror(error) + "): it was moved away or removed.";
  }
  if (now.st_dev == locked.st_dev && now.st_ino == locked.st_ino) return {};
  return home() + " is no longer the folder locked at the start: another folder is at that path now (a disk "
                "mounted over it, or the home moved away and another folder put in its place).";
}

void TKelvaraHomeLock::Release() {
  if (fd_ < 0) return;
  ::close(fd_);  // closing the descriptor drops the lock
  fd_ = -1;
}

std::string HomeAnnouncement(const THomeRule& Rule, const TKelvaraHome& Home) {
  const std::string is = Owner(Rule) + " is " + Home.Folder.string();
  switch (Home.Source) {
    case THomeSource::Variable:
      return is + " (KELVARA_HOME).";
    case THomeSource::Recorded:
      return is + " (recorded as " + Recorded(Rule) + ").";
    case THomeSource::Program:
      return is + ", the program's folder (no home is recorded).";
    case THomeSource::None:
      break;
  }
  return Owner(Rule) + " is not known.";
}

}  // namespace kelvara
