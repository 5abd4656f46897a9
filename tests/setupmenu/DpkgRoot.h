// A throwaway root for dpkg (`dpkg --root`, `DPKG_ROOT`): its package database, and a debconf of
// its own whose answers stay below it. The package tests install there, never on the machine.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/TestSupport.h"

namespace kelvara::test {

inline void PrepareDpkgRoot(const std::filesystem::path& Root) {
  // /opt too, which base-files makes on every system and no package lists.
  for (const char* d :
       {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "var/cache/debconf", "etc", "opt"})
    std::filesystem::create_directories(Root / d);
  WriteFile(Root / "var/lib/dpkg/status", "");
  WriteFile(Root / "var/lib/dpkg/available", "");
  WriteFile(Root / "etc/debconf.conf",
            "Config: configdb\nTemplates: templatedb\n\n"
            "Name: configdb\nDriver: File\nFilename: /var/cache/debconf/config.dat\n\n"
            "Name: templatedb\nDriver: File\nMode: 644\nFilename: /var/cache/debconf/templates.dat\n");
}

// The package `deb` with another version, built in `build`: an earlier release of this build's
// package, which this one upgrades.
inline std::filesystem::path PackageWithVersion(const std::filesystem::path& deb, const std::string& version,
                                                const std::filesystem::path& build) {
  const std::string tree = "'" + (build / "tree").string() + "'";
  const TShellRun made = RunShellCommand("dpkg-deb -R '" + deb.string() + "' " + tree + " && sed -i 's/^Version: .*/Version: " +
                                         version + "/' " + tree + "/DEBIAN/control && dpkg-deb --root-owner-group -b " +
                                         tree + " '" + (build / "earlier.deb").string() + "'");
  EXPECT_EQ(made.status, 0) << made.output;
  return build / "earlier.deb";
}

}  // namespace kelvara::test
