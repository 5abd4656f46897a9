// "kvbregistry": the registry helper the installer packages carry. Their maintainer scripts record
// the folder a package was installed to as InstallDir of a machine key, and take it away again on
// removal, through the registry code of the programs themselves rather than by editing the store.
//
//   kvbregistry set-installdir <key> <folder>
//   kvbregistry remove-installdir <key> <folder>
//
// remove-installdir leaves a value that names another folder alone (the client and the client
// service share one key). When dpkg acts on another root ($DPKG_ROOT) and $KELVARA_REGISTRY does
// not name a store, the machine root below $DPKG_ROOT is used. Exit status 0 on success.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/Registry.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: kvbregistry set-installdir|remove-installdir <key> <folder>\n");
  return 2;
}

kelvara::platform::TRegistry MachineRoot() {
  using kelvara::platform::HKEY_LOCAL_MACHINE;
  const char* store = std::getenv("KELVARA_REGISTRY");
  const char* root = std::getenv("DPKG_ROOT");
  if ((!store || !*store) && root && *root) {
    std::filesystem::path folder = kelvara::platform::RegistryRootFolder(HKEY_LOCAL_MACHINE);
    return kelvara::platform::TRegistry(HKEY_LOCAL_MACHINE,
                                        std::filesystem::path(root) / folder.relative_path());
  }
  return kelvara::platform::TRegistry(HKEY_LOCAL_MACHINE);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Usage();
  const std::string command = argv[1];
  const std::string key = argv[2];
  const std::string folder = argv[3];
  if (command != "set-installdir" && command != "remove-installdir") return Usage();
  try {
    kelvara::platform::TRegistry reg = MachineRoot();
    if (command == "set-installdir") {
      if (!reg.OpenKey(key, true)) {
        std::fprintf(stderr, "kvbregistry: cannot create the key %s\n", key.c_str());
        return 1;
      }
      reg.WriteString("InstallDir", folder);
      return 0;
    }
    if (!reg.OpenKey(key, false)) return 0;
    if (reg.ValueExists("InstallDir") && reg.ReadString("InstallDir") == folder)
      reg.DeleteValue("InstallDir");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvbregistry: %s\n", e.what());
    return 1;
  }
}
