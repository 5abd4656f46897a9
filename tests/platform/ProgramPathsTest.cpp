#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/ProgramPaths.h"

using namespace kelvara::platform;

TEST(ProgramPaths, HomeIsKelvaraHomeOrTheProgramFolder) {
  std::string saved = getenv("KELVARA_HOME") ? getenv("KELVARA_HOME") : "";
  EXPECT_TRUE(std::filesystem::exists(ProgramFile()));
  setenv("KELVARA_HOME", "/tmp/kelvara-home", 1);
  EXPECT_EQ(ProgramHome(), "/tmp/kelvara-home");
  unsetenv("KELVARA_HOME");
  EXPECT_EQ(ProgramHome(), ProgramFile().parent_path());
  setenv("KELVARA_HOME", saved.c_str(), 1);
}

TEST(ProgramPaths, InstalledPathTakesDpkgRootOff) {
  struct Case {
    const char* root;  // nullptr: not set
    const char* path;
    const char* installed;
  };
  const Case cases[] = {
      {nullptr, "/tmp/r/opt/kelvara/server/kelvarasvc", "/tmp/r/opt/kelvara/server/kelvarasvc"},
      {"", "/tmp/r/opt/x", "/tmp/r/opt/x"},
      {"/", "/opt/x", "/opt/x"},
      {"/tmp/r", "/tmp/r/opt/kelvara/server/kelvarasvc", "/opt/kelvara/server/kelvarasvc"},
      {"/tmp/r/", "/tmp/r/opt/x", "/opt/x"},
      {"/tmp/r", "/tmp/r", "/"},
      {"/tmp/r", "/tmp/rx/opt/x", "/tmp/rx/opt/x"},  // beside the root, not below it
      {"/tmp/r", "/usr/bin/x", "/usr/bin/x"},
  };
  for (const Case& c : cases) {
    if (c.root) setenv("DPKG_ROOT", c.root, 1);
    else unsetenv("DPKG_ROOT");
    EXPECT_EQ(InstalledPath(c.path), c.installed) << (c.root ? c.root : "(unset)") << " " << c.path;
  }
  unsetenv("DPKG_ROOT");
}
