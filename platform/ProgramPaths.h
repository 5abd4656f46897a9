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

}  // namespace kelvara::platform
