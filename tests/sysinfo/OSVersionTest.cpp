// The operating-system texts from os-release fixtures and kernel releases, and on this machine.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sysinfo/uKWX_OSversion.h"
#include "support/TestSupport.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;

// KELVARA_TEST_SOURCE_DIR comes from the build, so fixtures are found wherever the test runs.
fs::path Fixture(const std::string& name) { return fs::path(KELVARA_TEST_SOURCE_DIR) / "fixtures" / name; }

struct OSCase {
  // The expected product, edition, version numbers and about text for one fixture and kernel
  // release.
  const char* fixture;  // nullptr: no os-release file at all
  const char* release;
  const char* product;
  const char* edition;
  uint32_t major, minor, build;
  const char* about;
};

TEST(OSVersion, os_release_and_kernel_release_give_variables_and_about_text) {
  // The cases cover a full file, NAME alone (edition empty), quoted and escaped values, no file
  // (product falls back to the system name "Linux"), and an empty release. A release such as "abc"
  // yields version 0.0.0, and an empty release drops the kernel part from the about text.
  const OSCase cases[] = {
      {"os-release-debian12", "6.1.0-18-amd64", "Debian GNU/Linux", "12 (bookworm)", 6, 1, 0,
       "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64)"},
      {"os-release-name-only", "5.15.0", "Minimal", "", 5, 15, 0, "Minimal (kernel 5.15.0)"},
      {"os-release-quoted", "abc", "Kel \"Test\" \\ $HOME \\x", "1.0 \"beta\"", 0, 0, 0,
       "Kel \"Test\" \\ $HOME \\x 1.0 \"beta\" (kernel abc)"},
      {nullptr, "5.15.0", "Linux", "", 5, 15, 0, "Linux (kernel 5.15.0)"},
      {"os-release-debian12", "", "Debian GNU/Linux", "12 (bookworm)", 0, 0, 0,
       "Debian GNU/Linux 12 (bookworm)"},
  };
  for (const OSCase& c : cases) {
    SCOPED_TRACE(std::string(c.fixture ? c.fixture : "(none)") + " / " + c.release);
    TOSVersionSource source;
    // Without a fixture, osRelease keeps the default of a fresh TOSVersionSource.
    if (c.fixture) source.osRelease = test::ReadFile(Fixture(c.fixture));
    source.systemName = "Linux";
    source.release = c.release;
    // DetectOSVersion fills the global OS variables from the source, and the checks below read
    // those globals.
    DetectOSVersion(source);
    EXPECT_EQ(c.product, OSProductText);
    EXPECT_EQ(c.edition, OSEditionText);
    EXPECT_EQ("Linux", OSPlatformText);
    EXPECT_EQ(c.release, OSCSDVersion);
    // The service-pack text is "kernel " plus the release, or empty when the release is empty.
    EXPECT_EQ(std::string(c.release).empty() ? "" : std::string("kernel ") + c.release,
              OSServicePackText);
    EXPECT_EQ(c.major, OSMajorVersion);
    EXPECT_EQ(c.minor, OSMinorVersion);
    EXPECT_EQ(c.build, OSBuildNumber);
    EXPECT_EQ(std::to_string(c.major), OSMajorVersionText);
    EXPECT_EQ(std::to_string(c.minor), OSMinorVersionText);
    EXPECT_EQ(std::to_string(c.build), OSBuildNumberText);
    // The numeric product, platform, edition and service-pack codes stay 0 on every case.
    EXPECT_EQ(0, OSProduct);
    EXPECT_EQ(0, OSPlatform);
    EXPECT_EQ(0, OSEdition);
    EXPECT_EQ(0, OSServicePack);
    EXPECT_TRUE(IsOSVersion(c.major, c.minor));
    // IsOSVersion accepts the parsed major.minor and rejects one major version higher.
    EXPECT_FALSE(IsOSVersion(c.major + 1, c.minor));
    EXPECT_EQ(c.about, OSVersionDisplayText());
  }
}

TEST(OSVersion, version_id_stands_in_for_a_missing_version_and_later_lines_win) {
  EXPECT_EQ("12", OSReleaseValue("VERSION_ID=12\n", "VERSION_ID"));
  // Looking up VERSION returns only VERSION, so any use of VERSION_ID as a substitute happens in
  // the caller.
  EXPECT_EQ("", OSReleaseValue("VERSION_ID=12\n", "VERSION"));
  // When a key repeats, the last line wins.
  EXPECT_EQ("b", OSReleaseValue("NAME=a\nNAME=b\n", "NAME"));
  // Shell-style quoting: 'a b', then a double-quoted single quote, then c, with the trailing \r
  // dropped.
  EXPECT_EQ("a b'c", OSReleaseValue("NAME='a b'\"'\"c\r\n", "NAME"));
  // A commented line and a key with a prefix do not match.
  EXPECT_EQ("", OSReleaseValue("# NAME=x\nXNAME=y\n", "NAME"));
}

// An independent reading of the real files: NAME and VERSION (else VERSION_ID), quotes removed.
std::string RealValue(const std::string& key) {
  std::ifstream in("/etc/os-release");
  // /etc/os-release comes first, with /usr/lib/os-release as the fallback.
  if (!in) in.open("/usr/lib/os-release");
  std::string line, value;
  while (std::getline(in, line)) {
    // Later matching lines overwrite earlier ones, the same rule OSReleaseValue follows.
    if (line.rfind(key + "=", 0) != 0) continue;
    value = line.substr(key.size() + 1);
    // Only one outer pair of quotes is removed, with no unescaping.
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'')) value = value.substr(1, value.size() - 2);
  }
  return value;
}

TEST(OSVersion, on_the_machine_the_texts_match_the_real_files_and_uname) {
  // UpdateOSVersionInfo reads the real machine rather than a built source.
  UpdateOSVersionInfo();
  struct utsname names {};
  ASSERT_EQ(0, uname(&names));
  EXPECT_EQ(names.release, OSCSDVersion);
  EXPECT_EQ(std::string("kernel ") + names.release, OSServicePackText);
  EXPECT_EQ(names.sysname, OSPlatformText);
  // The uname checks above have already run; only the file-based ones are skipped.
  if (!fs::exists("/etc/os-release") && !fs::exists("/usr/lib/os-release")) GTEST_SKIP();
  const std::string name = RealValue("NAME");
  // An empty NAME falls back to the kernel's system name.
  EXPECT_EQ(name.empty() ? std::string(names.sysname) : name, OSProductText);
  const std::string version = RealValue("VERSION");
  EXPECT_EQ(version.empty() ? RealValue("VERSION_ID") : version, OSEditionText);
  unsigned major = 0, minor = 0;
  // If the release does not start with digits, sscanf leaves both at 0.
  std::sscanf(names.release, "%u.%u", &major, &minor);
  EXPECT_TRUE(IsOSVersion(major, minor));
  EXPECT_NE(std::string::npos, OSVersionDisplayText().find(OSProductText));
  // The about text must hold the product and the release in "(kernel ...)".
  EXPECT_NE(std::string::npos, OSVersionDisplayText().find(std::string("(kernel ") + names.release + ")"));
}

}  // namespace
}  // namespace kelvara
