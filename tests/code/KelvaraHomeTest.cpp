// The lock a service holds on its home folder, and how it tells that the home's path has come to
// lead elsewhere: the folder renamed away and another put at its path, or the folder gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "code/KelvaraHome.h"
#include "support/TestSupport.h"

using namespace kelvara;

namespace {

TEST(HomeLock, APathThatNoLongerLeadsToTheLockedFolderIsNamedWithWhatHappened) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& home)> change;
    std::string said;  // after the home's name; empty: the lock still holds the home
  };
  const Case cases[] = {
      {"unchanged", [](const std::filesystem::path&) {}, ""},
      {"a file written in it", [](const std::filesystem::path& home) { test::WriteFile(home / "config.xml", ""); }, ""},
      {"another folder put there",
       [](const std::filesystem::path& home) {
         std::filesystem::rename(home, home.parent_path() / "away");
         std::filesystem::create_directory(home);
       },
       " is no longer the folder locked at the start: another folder is at that path now (a disk mounted over it, "
       "or the home moved away and another folder put in its place)."},
      {"gone",
       [](const std::filesystem::path& home) { std::filesystem::rename(home, home.parent_path() / "away"); },
       " is no longer there (No such file or directory): it was moved away or removed."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    test::TempDir dir;
    const std::filesystem::path home = dir / "home";
    std::filesystem::create_directory(home);
    TKelvaraHomeLock lock;
    std::string failure;
    ASSERT_TRUE(lock.Take(home, failure)) << failure;
    k.change(home);
    const std::string moved = lock.Moved(ClientServiceHomeRule(), home);
    EXPECT_EQ(moved, k.said.empty() ? "" : "The client service's home " + home.string() + k.said);
    // The lock stays on the folder it was taken on, wherever that went: a second one there is
    // refused, and one on the folder now at the path is not.
    TKelvaraHomeLock second;
    if (k.said.empty()) {
      EXPECT_FALSE(second.Take(home, failure));
    } else if (std::filesystem::exists(home)) {
      EXPECT_TRUE(second.Take(home, failure)) << failure;
      EXPECT_FALSE(TKelvaraHomeLock().Take(dir / "away", failure));
    }
  }
}

}  // namespace
