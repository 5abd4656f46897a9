/*
 * Checks how the program finds its folders from environment variables and the machine root of the
 * registry. The server's home comes from KELVARA_HOME, else the folder of the running program. The
 * client's home comes from KELVARA_CLIENT_HOME, else from InstallDir, else from the program's
 * folder. The system root comes from DPKG_ROOT or KELVARA_SYSTEM_ROOT, and an installed path drops
 * a DPKG_ROOT prefix. Each test changes process-wide variables and sets them back at its end, so
 * the tests rely on running one at a time within the process.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/ProgramPaths.h"
#include "platform/Registry.h"
#include "support/TestSupport.h"

using namespace kelvara::platform;

TEST(ProgramPaths, HomeIsKelvaraHomeOrTheProgramFolder) {
  // Copied into a string before any setenv, because the pointer getenv returns may be overwritten
  // by a later change of the environment.
  std::string saved = getenv("KELVARA_HOME") ? getenv("KELVARA_HOME") : "";
  EXPECT_TRUE(std::filesystem::exists(ProgramFile()));
  setenv("KELVARA_HOME", "/tmp/kelvara-home", 1);
  EXPECT_EQ(ProgramHome(), "/tmp/kelvara-home");
  unsetenv("KELVARA_HOME");
  // With the variable gone, the home falls back to the folder that holds the running program.
  EXPECT_EQ(ProgramHome(), ProgramFile().parent_path());
  setenv("KELVARA_HOME", saved.c_str(), 1);
}

// The client programs' folder: their own variable, else InstallDir of the client's key when it
// names a folder, else beside the program; the server's KELVARA_HOME never counts.
TEST(ProgramPaths, TheClientHomeIsNeverTheServersHome) {
  const char* names[] = {"KELVARA_HOME", "KELVARA_CLIENT_HOME"};
  std::string saved[2];
  for (int i = 0; i < 2; ++i) saved[i] = getenv(names[i]) ? getenv(names[i]) : "";
  kelvara::test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "installed");
  // An empty value means the case wants no InstallDir at all, so the value is deleted rather than
  // stored as an empty string.
  auto setInstallDir = [](const std::string& value) {
    TRegistry reg(HKEY_LOCAL_MACHINE);
    reg.OpenKey("Software\\KelvaraBackup", true);
    if (value.empty()) reg.DeleteValue("InstallDir");
    else reg.WriteString("InstallDir", value);
  };
  const std::string installed = (dir.path() / "installed").string();
  const std::string beside = ProgramFile().parent_path().string();
  // Row three names a folder that does not exist, so its InstallDir is passed over for the
  // program's folder. Row four shows that an empty KELVARA_CLIENT_HOME counts as unset.
  const struct {
    const char* clientHome;  // nullptr: not set
    std::string installDir;  // empty: no value
    std::string expected;
  } cases[] = {
      {nullptr, "", beside},
      {nullptr, installed, installed},
      {nullptr, (dir.path() / "missing").string(), beside},
      {"", installed, installed},
      {"/tmp/kelvara-client", installed, "/tmp/kelvara-client"},
  };
  // Set for every row, so each row also shows that the server's variable never becomes the
  // client's home.
  setenv("KELVARA_HOME", "/tmp/kelvara-server-home", 1);
  for (const auto& c : cases) {
    if (c.clientHome) setenv("KELVARA_CLIENT_HOME", c.clientHome, 1);
    else unsetenv("KELVARA_CLIENT_HOME");
    setInstallDir(c.installDir);
    EXPECT_EQ(ClientProgramHome(), c.expected) << (c.clientHome ? c.clientHome : "-") << " " << c.installDir;
    // ProgramHome still reads KELVARA_HOME, whatever the client's settings are.
    EXPECT_EQ(ProgramHome(), "/tmp/kelvara-server-home");
  }
  // Removes the InstallDir the last row stored, so later tests find no such value under the
  // machine key.
  setInstallDir("");
  for (int i = 0; i < 2; ++i) setenv(names[i], saved[i].c_str(), 1);
}

// The root of the system whose packages the programs look at: dpkg's while it installs into
// another root, else the one tests give, else the machine's own.
TEST(ProgramPaths, TheSystemRootIsDpkgsElseTheTestsElseTheMachines) {
  const char* saved = getenv("KELVARA_SYSTEM_ROOT");
  const std::string keep = saved ? saved : "";
  struct Case {
    const char* dpkgRoot;  // nullptr: not set
    const char* systemRoot;
    const char* root;
  };
  // DPKG_ROOT wins only when it names a root other than "/". In row five "/" is the machine's own
  // root, so KELVARA_SYSTEM_ROOT's /tmp/s is used. An empty KELVARA_SYSTEM_ROOT falls back to "/".
  const Case cases[] = {{nullptr, nullptr, "/"},         {nullptr, "", "/"},
                        {nullptr, "/tmp/s", "/tmp/s"},   {"/tmp/d", "/tmp/s", "/tmp/d"},
                        {"/", "/tmp/s", "/tmp/s"},       {"/tmp/d", nullptr, "/tmp/d"}};
  for (const Case& c : cases) {
    if (c.dpkgRoot) setenv("DPKG_ROOT", c.dpkgRoot, 1);
    else unsetenv("DPKG_ROOT");
    if (c.systemRoot) setenv("KELVARA_SYSTEM_ROOT", c.systemRoot, 1);
    else unsetenv("KELVARA_SYSTEM_ROOT");
    EXPECT_EQ(SystemRoot(), c.root) << (c.dpkgRoot ? c.dpkgRoot : "-") << " " << (c.systemRoot ? c.systemRoot : "-");
  }
  unsetenv("DPKG_ROOT");
  if (saved) setenv("KELVARA_SYSTEM_ROOT", keep.c_str(), 1);
  else unsetenv("KELVARA_SYSTEM_ROOT");
}

TEST(ProgramPaths, InstalledPathTakesDpkgRootOff) {
  struct Case {
    const char* root;  // nullptr: not set
    const char* path;
    const char* installed;
  };
  // A path is cut only when it lies at or under DPKG_ROOT by whole components. With root /tmp/r,
  // /tmp/r/opt/x gives /opt/x and /tmp/r itself gives "/", while /tmp/rx/opt/x is kept. A trailing
  // slash on the root is ignored, and an empty or "/" root changes nothing.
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
