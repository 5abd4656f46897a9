/*
 * Tests the file-backed registry, where each root (HKCU, HKLM) keeps a file named registry in its
 * own folder. That folder sits under KELVARA_REGISTRY, or under XDG_CONFIG_HOME and /etc when the
 * variable is unset. The RegistryTest fixture points KELVARA_REGISTRY at a fresh temporary folder
 * before each test, so every TRegistry in a test shares that store and starts empty. The tests
 * cover names matched without regard to case, typed reads, any byte surviving a round trip, file
 * modes, damaged lines, deletion of subkeys, and concurrent writers. They also cover a write that
 * the file system refuses to another user.
 */
#include "platform/Registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

using namespace kelvara::platform;
using kelvara::test::TempDir;

namespace {

// Points the store at a fresh folder for one test and restores the previous setting.
class RegistryTest : public ::testing::Test {
 protected:
  // Runs before each test body, so every TRegistry the test creates reads and writes below dir_.
  void SetUp() override {
    const char* old = getenv("KELVARA_REGISTRY");
    saved_ = old ? old : "";
    setenv("KELVARA_REGISTRY", dir_.path().c_str(), 1);
  }
  void TearDown() override { setenv("KELVARA_REGISTRY", saved_.c_str(), 1); }

  TempDir dir_;
  std::string saved_;
};

TEST_F(RegistryTest, RootsLiveBelowKelvaraRegistryInSeparateFiles) {
  // Each root gets its own subfolder of the KELVARA_REGISTRY folder.
  EXPECT_EQ(RegistryRootFolder(HKEY_CURRENT_USER), dir_.path() / "HKCU");
  EXPECT_EQ(RegistryRootFolder(HKEY_LOCAL_MACHINE), dir_.path() / "HKLM");

  TRegistry user(HKEY_CURRENT_USER);
  ASSERT_TRUE(user.OpenKey("Software\\KelvaraBackup", true));
  user.WriteString("Account", "alice");
  TRegistry machine(HKEY_LOCAL_MACHINE);
  // A key written under HKCU is not found under HKLM, because the roots are separate stores.
  EXPECT_FALSE(machine.OpenKeyReadOnly("Software\\KelvaraBackup"));
}

TEST_F(RegistryTest, DefaultFoldersFollowXdgConfigHomeAndEtc) {
  // The default folders apply only while KELVARA_REGISTRY is unset. TearDown sets it again
  // afterwards.
  unsetenv("KELVARA_REGISTRY");
  std::string oldXdg = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
  setenv("XDG_CONFIG_HOME", "/tmp/xdg-test", 1);
  EXPECT_EQ(RegistryRootFolder(HKEY_CURRENT_USER), "/tmp/xdg-test/kelvara");
  EXPECT_EQ(RegistryRootFolder(HKEY_LOCAL_MACHINE), "/etc/kelvara");
  if (oldXdg.empty())
    unsetenv("XDG_CONFIG_HOME");
  else
    setenv("XDG_CONFIG_HOME", oldXdg.c_str(), 1);
}

TEST_F(RegistryTest, OpenWithoutCreateFailsForMissingKeyAndCreatesNothing) {
  TRegistry reg;
  EXPECT_FALSE(reg.OpenKey("Software\\Missing", false));
  EXPECT_FALSE(reg.OpenKeyReadOnly("Software\\Missing"));
  EXPECT_FALSE(reg.HasOpenKey());
  // A failed open must not create the store file, so looking for a key leaves the disk untouched.
  EXPECT_FALSE(std::filesystem::exists(reg.StoreFile()));
  EXPECT_FALSE(reg.KeyExists("Software\\Missing"));
}

TEST_F(RegistryTest, ValuesRoundTripWithTypesAndIgnoreCaseOfNames) {
  {
    // Written in an inner scope, so the reads below go through a separate TRegistry rather than
    // the object that wrote the values.
    TRegistry reg;
    // Leading and trailing backslashes are ignored: the key opened below without them, in other
    // case, is the same key.
    ASSERT_TRUE(reg.OpenKey("\\Software\\KelvaraBackup\\", true));
    reg.WriteString("ServerName", "backup.local");
    reg.WriteInteger("ServerPort", -17017);
    reg.WriteBool("RememberPassword", false);
  }
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKeyReadOnly("software\\kelvarabackup"));
  EXPECT_EQ(reg.ReadString("servername"), "backup.local");
  EXPECT_EQ(reg.ReadInteger("SERVERPORT"), -17017);
  EXPECT_FALSE(reg.ReadBool("RememberPassword"));
  EXPECT_EQ(reg.GetDataType("ServerPort"), TRegDataType::rdInteger);
  EXPECT_EQ(reg.GetDataType("ServerName"), TRegDataType::rdString);
  // KeyExists matches whole path components: "Software" exists as a parent of the opened key, and
  // "Soft" does not.
  EXPECT_TRUE(reg.KeyExists("Software"));
  EXPECT_FALSE(reg.KeyExists("Soft"));
}

TEST_F(RegistryTest, MissingOrMistypedValuesFollowTheReadRules) {
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("Software\\K", true));
  // A missing string reads as empty, but a missing integer throws instead of returning a number.
  EXPECT_EQ(reg.ReadString("Nothing"), "");
  EXPECT_THROW(reg.ReadInteger("Nothing"), ERegistryException);
  reg.WriteString("Text", "12");
  reg.WriteInteger("Number", 12);
  // Reading a value as the other type throws, even when the text "12" would parse as a number.
  EXPECT_THROW(reg.ReadInteger("Text"), ERegistryException);
  EXPECT_THROW(reg.ReadString("Number"), ERegistryException);
  EXPECT_TRUE(reg.DeleteValue("Text"));
  EXPECT_FALSE(reg.ValueExists("Text"));
  // Deleting a value that is already gone reports false rather than throwing.
  EXPECT_FALSE(reg.DeleteValue("Text"));
}

TEST_F(RegistryTest, ReadOnlyKeyRefusesWrites) {
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("Software\\K", true));
  reg.CloseKey();
  ASSERT_TRUE(reg.OpenKeyReadOnly("Software\\K"));
  EXPECT_THROW(reg.WriteString("A", "b"), ERegistryException);
  reg.CloseKey();
  // Once the key is closed, reads throw.
  EXPECT_THROW(reg.ReadString("A"), ERegistryException);
}

// Any byte, line breaks, "=", "%" and brackets included, must come back as written, in value
// names, key paths and values alike, or a stored secret or path would be silently altered.
TEST_F(RegistryTest, EveryByteSurvivesInKeysNamesAndValues) {
  std::string all;
  // Holds bytes 1 to 255. NUL is checked separately, inside the three-byte value "zero" below.
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  std::string tricky = "a=b\n[x]\r%41 \xff\xfe";
  std::string key = "Software\\" + tricky;
  {
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(key, true));
    // The tricky text is both the last component of the key and a value name, so escaping of
    // paths, names and values is tested together.
    reg.WriteString(tricky, all);
    reg.WriteString("empty", "");
    reg.WriteString("zero", std::string("a\0b", 3));
  }
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKeyReadOnly(key));
  EXPECT_EQ(reg.ReadString(tricky), all);
  EXPECT_TRUE(reg.ValueExists("empty"));
  EXPECT_EQ(reg.ReadString("empty"), "");
  EXPECT_EQ(reg.ReadString("zero"), std::string("a\0b", 3));
}

TEST_F(RegistryTest, StoreFileIsPrivateAndLeavesNoTemporaryFiles) {
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("Software\\K", true));
  // Several writes in a row, so a temporary file left behind by any of them would be found in the
  // folder below.
  for (int i = 0; i < 5; ++i) reg.WriteInteger("N", i);
  struct stat st{};
  ASSERT_EQ(::stat(reg.StoreFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : std::filesystem::directory_iterator(reg.StoreFile().parent_path())) {
    std::string name = e.path().filename().string();
    // Only the store and its lock file may remain in the root's folder.
    EXPECT_TRUE(name == "registry" || name == ".registry.lock") << name;
  }
}

// The machine root holds settings every user's programs read (the install folder, the link
// key, the update key): written by root, readable by all. A user whom the system refuses a write
// there gets the failure of that write, and the store stays as it was.
TEST_F(RegistryTest, MachineRootIsReadableByEveryUserAndARefusedWriteFailsCleanly) {
  TRegistry user(HKEY_CURRENT_USER);
  ASSERT_TRUE(user.OpenKey("Software\\KelvaraBackup", true));
  user.WriteString("AuthCachePassPhrase", "mine");
  TRegistry machine(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(machine.OpenKey("Software\\KelvaraBackup", true));
  machine.WriteString("InstallDir", "/opt/kelvara/");
  const auto mode = [](const std::filesystem::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  // The user's store is private to its owner, while the machine store and its folder can be read
  // by every user.
  EXPECT_EQ(mode(user.StoreFile()), 0600u);
  EXPECT_EQ(mode(machine.StoreFile()), 0644u);
  EXPECT_EQ(mode(machine.StoreFile().parent_path()), 0755u);

  // The rest of the test needs root, so that the child can switch to another user.
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  // The temporary folder is opened to other users. The test is skipped if any folder above it has
  // no execute bit for others, since the child could then reach nothing.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  for (auto p = dir_.path().parent_path(); p != p.root_path(); p = p.parent_path())
    if ((mode(p) & 01) == 0) GTEST_SKIP() << p << " is closed to other users";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child reports by its exit code alone: nothing of the test framework runs here.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    try {
      TRegistry m(HKEY_LOCAL_MACHINE);
      if (!m.OpenKeyReadOnly("Software\\KelvaraBackup") ||
          m.ReadString("InstallDir") != "/opt/kelvara/")
        ::_exit(11);
      // Creating a new key under the machine root must fail for this user, while opening an
      // existing key without create must still succeed.
      if (m.OpenKey("Software\\Other", true)) ::_exit(12);
      if (!m.OpenKey("Software\\KelvaraBackup", false)) ::_exit(13);
      try {
        // The write must throw. Reaching _exit(14) means the system allowed it.
        m.WriteString("InstallDir", "/tmp/elsewhere/");
        ::_exit(14);
      } catch (const ERegistryException&) {
      }
      TRegistry u(HKEY_CURRENT_USER);
      // HKCU here is the same 0600 file the parent wrote. The other user must not get the parent's
      // passphrase from it, whether the open fails, the read throws, or the read comes back empty.
      if (u.OpenKeyReadOnly("Software\\KelvaraBackup")) {
        try {
          if (!u.ReadString("AuthCachePassPhrase").empty()) ::_exit(15);
        } catch (const ERegistryException&) {
        }
      }
    } catch (...) {
      ::_exit(16);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The refused write left the machine's value as it was.
  EXPECT_EQ(machine.ReadString("InstallDir"), "/opt/kelvara/");
}

TEST_F(RegistryTest, DamagedLinesAreSkippedAndTheRestStillReads) {
  std::filesystem::create_directories(dir_.path() / "HKCU");
  // The hand-written store holds a bad escape, an integer that is not a number, an unknown type
  // letter and a line with no form at all. Each of these is dropped, while the good lines around
  // them still load.
  kelvara::test::WriteFile(dir_.path() / "HKCU" / "registry",
                           "KELVARA-REGISTRY 1\n[Software\\K]\ns Good=yes\ns Bad%zz=1\n"
                           "i Num=notanumber\nq Odd=1\ngarbage\ni Port=17017\n");
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKeyReadOnly("Software\\K"));
  EXPECT_EQ(reg.ReadString("Good"), "yes");
  EXPECT_EQ(reg.ReadInteger("Port"), 17017);
  // A damaged value counts as absent, not as zero.
  EXPECT_FALSE(reg.ValueExists("Num"));
}

TEST_F(RegistryTest, DeleteKeyRemovesSubkeys) {
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("Software\\A\\B", true));
  reg.WriteInteger("N", 1);
  ASSERT_TRUE(reg.OpenKey("Software\\AB", true));
  ASSERT_TRUE(reg.OpenKey("Software\\A!", true));  // sorts between "A" and "A\B"
  EXPECT_TRUE(reg.KeyExists("Software\\A"));
  // Deleting A removes A\B, but keeps the sibling keys whose names only begin with A.
  EXPECT_TRUE(reg.DeleteKey("Software\\A"));
  EXPECT_FALSE(reg.KeyExists("Software\\A\\B"));
  EXPECT_TRUE(reg.KeyExists("Software\\AB"));
}

// Two writers updating different values at the same time must not lose each other's writes.
TEST_F(RegistryTest, ConcurrentWritersKeepEveryValue) {
  {
    TRegistry reg;
    // Creates the key first, so that the threads can open it without create.
    ASSERT_TRUE(reg.OpenKey("Software\\K", true));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      TRegistry reg;
      if (!reg.OpenKey("Software\\K", false)) return;
      // All forty values are read back below, so each write must keep whatever the other threads
      // stored in the meantime.
      for (int i = 0; i < 10; ++i) reg.WriteInteger("T" + std::to_string(t) + "_" + std::to_string(i), i);
    });
  }
  for (auto& th : threads) th.join();
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKeyReadOnly("Software\\K"));
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(reg.ReadInteger("T" + std::to_string(t) + "_" + std::to_string(i)), i);
}

}  // namespace
