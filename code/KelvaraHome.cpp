#include "code/KelvaraHome.h"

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
    if (error == ENOENT) return "no " + Rule.Required + " folder: is its disk mounted?";
    return "its " + Rule.Required + " folder: " + std::strerror(error);
  }
  if (!S_ISDIR(st.st_mode)) return "its " + Rule.Required + " is no folder";
  return {};
}

std::string Owner(const THomeRule& Rule) { return "The " + Rule.Whose + "'s home"; }

}  // namespace

THomeRule ServerHomeRule(bool BesideProgram) {
  return {"KelvaraBackup Server", "server", "config", BesideProgram};
}

THomeRule ClientServiceHomeRule() { return {"KelvaraBackup Client Service", "client service", "", true}; }

TKelvaraHome FindHome(const THomeRule& Rule, bool TakeVariable) {
  TKelvaraHome home;
  if (const char* variable = std::getenv("KELVARA_HOME"); TakeVariable && variable && *variable) {
    home.Folder = variable;
    home.Source = THomeSource::Variable;
    return home;
  }
  const std::string recorded = GetInstallDir(Rule.KeyName);
  if (!recorded.empty()) {
    std::filesystem::path dir = std::filesystem::path(recorded).lexically_normal();
    if (!dir.has_filename()) dir = dir.parent_path();
    if (const std::filesystem::path root = platform::DpkgRoot(); !root.empty() && dir.is_absolute())
      dir = root / dir.relative_path();
    home.Folder = dir;
    home.Source = THomeSource::Recorded;
    if (const std::string why = WhyNotUsable(Rule, dir); !why.empty())
      home.Refusal = Owner(Rule) + " " + dir.string() + ", recorded as " + Recorded(Rule) +
                     ", cannot be used: " + why + ".";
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
