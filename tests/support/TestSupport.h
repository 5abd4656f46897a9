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

}  // namespace kelvara::test
