// What every GUI test program needs: the one QApplication (offscreen unless a platform was
// chosen, Fusion style, a fixed font so pictures look the same everywhere) and the folder its
// pictures go to.
#pragma once

#include <filesystem>
#include <string>

namespace kelvara::test {

// Creates the QApplication once; first points HOME and the XDG folders into the program's
// private folder.
void EnsureApplication();

// build/test-output/<sub>, created: beside the folder of the programs (KELVARA_BIN), else below
// the working folder.
std::filesystem::path TestOutputDir(const std::string& sub);

}  // namespace kelvara::test
