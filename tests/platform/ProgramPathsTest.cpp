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
