// Helpers shared by every test program: a temporary folder that removes itself, and the
// isolation every test binary gets before its first test runs (KELVARA_HOME, KELVARA_REGISTRY
// and TMPDIR point into a private temporary folder, so no test touches the real system or
// another test binary).
#pragma once

#include <filesystem>
#include <string>

namespace kelvara::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::filesystem::path& p, const std::string& data);
std::string ReadFile(const std::filesystem::path& p);

// The folder of a test's source file, for tests that read files beside their source. A
// compiler cache may make __FILE__ relative to the folder the compiler ran in (`compileDir`,
// relative to the build folder); such a path is taken from the build folder (the parent of
// KELVARA_BIN, else the working folder, where ctest runs the tests).
std::filesystem::path SourceFolderOf(const char* file, const char* compileDir);
#define KELVARA_TEST_SOURCE_FOLDER() \
  ::kelvara::test::SourceFolderOf(__FILE__, KELVARA_TEST_COMPILE_DIR)

}  // namespace kelvara::test
