// Stands in for GetModuleFileName and "the folder beside the program". Two homes: the server's
// (kelvarasvc, the local administration tool, the client service), which KELVARA_HOME names
// when set, and the client programs' own folder (kvbclient, kvbschedule), which never follows
// KELVARA_HOME. Pure lookups, safe from any thread.
#pragma once

#include <filesystem>

namespace kelvara::platform {

// The full path of the running executable.
std::filesystem::path ProgramFile();
// The server's home: KELVARA_HOME when set and not empty, else the folder of ProgramFile().
std::filesystem::path ProgramHome();

// The folder of the backup client and the scheduler: KELVARA_CLIENT_HOME when set and not empty
// (tests point it at a folder of their own), else InstallDir of the machine key
// "Software\KelvaraBackup" when it names a folder, else the folder of ProgramFile().
std::filesystem::path ClientProgramHome();

// The root folder dpkg installs into while it runs a package's maintainer scripts ($DPKG_ROOT),
// empty when there is none (or it is "/").
std::filesystem::path DpkgRoot();
// The root of the system whose installed packages the programs look at (a package's unit and
// its drop-ins): DpkgRoot() while dpkg installs into another root, else KELVARA_SYSTEM_ROOT when
// set and not empty (the tests give each test a root of its own, so that packages installed on
// the machine that runs them change nothing they see), else "/".
std::filesystem::path SystemRoot();
// The path as the installed system sees it: a path below DpkgRoot() without the root's part, any
// other path unchanged. What an installer records (a unit's program, InstallDir) is this path.
std::filesystem::path InstalledPath(const std::filesystem::path& path);

}  // namespace kelvara::platform
