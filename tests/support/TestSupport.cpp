#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace kelvara::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelvara-test-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

namespace {

// Gives each test binary its own home, registry and temporary folders for the whole run.
class IsolationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    std::filesystem::create_directories(dir_->path() / "home");
    std::filesystem::create_directories(dir_->path() / "registry");
    setenv("KELVARA_HOME", (dir_->path() / "home").c_str(), 1);
    // The client programs' folder is not the server's home.
    std::filesystem::create_directories(dir_->path() / "client");
    setenv("KELVARA_CLIENT_HOME", (dir_->path() / "client").c_str(), 1);
    setenv("KELVARA_REGISTRY", (dir_->path() / "registry").c_str(), 1);
    // Private temporary files too: tests that count what is left in the temporary folder
    // must not see the files of test programs running beside them.
    std::filesystem::create_directories(dir_->path() / "tmp");
    // Passable (not readable) by others: tests that drop privileges reach their own folders.
    for (const auto& p : {dir_->path(), dir_->path() / "tmp"})
      std::filesystem::permissions(p, std::filesystem::perms::owner_all |
                                          std::filesystem::perms::group_exec |
                                          std::filesystem::perms::others_exec);
    setenv("TMPDIR", (dir_->path() / "tmp").c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<TempDir> dir_;
};

[[maybe_unused]] ::testing::Environment* const kIsolation =
    ::testing::AddGlobalTestEnvironment(new IsolationEnvironment);

}  // namespace

}  // namespace kelvara::test
