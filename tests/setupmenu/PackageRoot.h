// What the tests of the installed packages share: a shell command's output and status, and dpkg
// itself installing into a throwaway root as `dpkg --root` does for another system, its
// maintainer scripts acting below it ($DPKG_ROOT) with the real deb-systemd-helper and recording
// stand-ins for systemctl and deb-systemd-invoke. Nothing is installed on the machine that runs
// the tests. Run as root where the tests run as root, else under fakeroot.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DpkgRoot.h"
#include "code/KelvaraUtil.h"
#include "support/TestSupport.h"

namespace kelvara::test {

inline std::string ShellQuoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

inline std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::filesystem::path BuiltPackage(const std::string& package) {
  return std::filesystem::path(KVB_PACKAGE_DIR) / (package + ".deb");
}

class TDpkgRoot {
 public:
  TDpkgRoot() {
    PrepareDpkgRoot(root.path());
    // The system's own unit folder is there before (systemd's, not ours); systemd runs there.
    std::filesystem::create_directories(root / "etc/systemd/system");
    std::filesystem::create_directories(root / "run/systemd/system");
    for (const char* program : {"systemctl", "deb-systemd-invoke"}) {
      std::ofstream(tools / program) << "#!/bin/sh\necho \"" << program << " $*\" >> "
                                     << ShellQuoted(tools / "calls.txt") << "\n";
      std::filesystem::permissions(tools / program, std::filesystem::perms::owner_all);
    }
  }

  // dpkg with `args`, as apt runs it: without the caller's KELVARA_* variables.
  TShellRun Dpkg(const std::string& args) const {
    return RunShellCommand(Environment() + " DEBIAN_FRONTEND=noninteractive " + AsRoot() +
                           "dpkg --root=" + ShellQuoted(root.path()) +
                           " --force-script-chrootless --force-depends --force-not-root --log=/dev/null " +
                           args + " < /dev/null");
  }
  // Configures an installed package again as dpkg-reconfigure does: its postinst "configure"
  // with the version installed.
  TShellRun Reconfigure(const std::string& package) const {
    const std::string version =
        RunShellCommand("dpkg-query --admindir=" + ShellQuoted(root / "var/lib/dpkg") +
                        " -W -f '${Version}' " + package).output;
    return RunShellCommand(Environment() + " DEBIAN_FRONTEND=noninteractive DEBCONF_RECONFIGURE=1 DPKG_ROOT=" +
                           ShellQuoted(root.path()) + " DPKG_MAINTSCRIPT_PACKAGE=" + package +
                           " DPKG_MAINTSCRIPT_NAME=postinst " + AsRoot() +
                           ShellQuoted(root / ("var/lib/dpkg/info/" + package + ".postinst")) + " configure '" +
                           version + "' < /dev/null");
  }
  // The service calls the stand-ins took since the last look.
  std::vector<std::string> Calls() const {
    std::vector<std::string> seen;
    if (std::filesystem::exists(tools / "calls.txt")) seen = TextLines(ReadFile(tools / "calls.txt"));
    std::filesystem::remove(tools / "calls.txt");
    return seen;
  }
  // InstallDir of a machine key as the programs read it on the installed system.
  std::string InstallDir(const std::string& keyName) const {
    const char* saved = std::getenv("KELVARA_REGISTRY");
    const std::string keep = saved ? saved : "";
    ::unsetenv("KELVARA_REGISTRY");
    ::setenv("DPKG_ROOT", root.path().c_str(), 1);
    const std::string dir = GetInstallDir(keyName);
    ::unsetenv("DPKG_ROOT");
    if (saved) ::setenv("KELVARA_REGISTRY", keep.c_str(), 1);
    return dir;
  }

  TempDir root, tools;

 private:
  std::string Environment() const {
    return "env -u KELVARA_REGISTRY -u KELVARA_SYSTEMD_DIR -u KELVARA_HOME -u KELVARA_SYSTEMCTL PATH=" +
           ShellQuoted(tools.path()) + ":\"$PATH\"";
  }
  static std::string AsRoot() { return ::geteuid() == 0 ? "" : "fakeroot "; }
};

}  // namespace kelvara::test
