// A throwaway root for dpkg (`dpkg --root`, `DPKG_ROOT`): its package database, and a debconf of
// its own whose answers stay below it. The package tests install there, never on the machine.
#pragma once

#include <filesystem>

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

}  // namespace kelvara::test
