// Stands in for GetModuleFileName and "the folder beside the program": the folder that holds
// the running program, or the folder named by KELVARA_HOME when that variable is set (tests
// and packaged installs point it elsewhere). Pure lookups, safe from any thread.
#pragma once

#include <filesystem>

namespace kelvara::platform {

// The full path of the running executable.
std::filesystem::path ProgramFile();
// KELVARA_HOME when set and not empty, else the folder of ProgramFile().
std::filesystem::path ProgramHome();

// The root folder dpkg installs into while it runs a package's maintainer scripts ($DPKG_ROOT),
// empty when there is none (or it is "/").
std::filesystem::path DpkgRoot();
// The path as the installed system sees it: a path below DpkgRoot() without the root's part, any
// other path unchanged. What an installer records (a unit's program, InstallDir) is this path.
std::filesystem::path InstalledPath(const std::filesystem::path& path);

}  // namespace kelvara::platform
