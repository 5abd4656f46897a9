// The three installer packages as dpkg sees them: their files, control fields and maintainer
// scripts read with dpkg-deb; the server package unpacked and run; the maintainer scripts run
// below a temporary root with the registry, the unit folder and systemctl all kept in
// temporary folders, so nothing is ever installed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "server/AccountPassword.h"
#include "server/KelvaraDatabase.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using test::ServerProcess;
using test::ServerTestClient;
using test::TempDir;

struct Shell {
  int status = -1;
  std::string output;
};

// Runs a shell command; its standard output and error, and its exit status.
Shell RunShell(const std::string& command) {
  Shell r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

struct PackageCase {
  const char* package;
  const char* folder;
  std::vector<std::string> files;    // below /opt/kelvara/<folder>
  std::vector<std::string> depends;  // packages the Depends field names
  const char* key;                   // machine key of InstallDir
  const char* unit;                  // "" for a package without a service
  std::vector<std::string> help;     // help folders carried beside the programs
};

const std::vector<PackageCase>& Packages() {
  static const std::vector<PackageCase> cases = {
      {"kelvarabackup-server", "server",
       {"kelvarasvc", "kvbadmin", "kvbsignupdate", "kvbregistry", "libkvbmailreport.so",
        "libkvb_res.so"},
       {"libc6", "libsqlite3-0", "libqt6widgets6"},
       "Software\\KelvaraBackup Server", "KelvaraService.service", {}},
      {"kelvarabackup-client", "client",
       {"kvbclient", "kvbschedule", "kvbregistry", "libkvb_res.so", "libkvbmailreport.so"},
       {"libc6", "libqt6widgets6"},
       "Software\\KelvaraBackup", "", {"kvbclient.help", "kvbschedule.help"}},
      {"kelvarabackup-clientservice", "clientservice",
       {"kvbclsvc", "kvbregistry", "libkvbmailreport.so"},
       {"libc6"},
       "Software\\KelvaraBackup", "KelvaraClientService.service", {}},
  };
  return cases;
}

// The machine root of a store that the scripts were given as KELVARA_REGISTRY.
platform::TRegistry MachineStore(const fs::path& store) {
  return platform::TRegistry(platform::HKEY_LOCAL_MACHINE, store / "HKLM");
}

fs::path PackageFile(const PackageCase& c) {
  return fs::path(KVB_PACKAGE_DIR) / (std::string(c.package) + ".deb");
}

std::string Field(const PackageCase& c, const std::string& name) {
  Shell r = RunShell("dpkg-deb -f " + Quote(PackageFile(c)) + " " + name);
  EXPECT_EQ(r.status, 0) << r.output;
  while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r.output;
}

// The regular files of a package, as "/opt/..." paths.
std::set<std::string> Files(const PackageCase& c) {
  Shell r = RunShell("dpkg-deb --fsys-tarfile " + Quote(PackageFile(c)) + " | tar -t --exclude='*/'");
  EXPECT_EQ(r.status, 0) << r.output;
  std::set<std::string> files;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.back() == '/') continue;
    if (line.rfind("./", 0) == 0) line.erase(0, 1);
    files.insert(line);
  }
  return files;
}

TEST(InstallerPackages, FilesControlFieldsAndScriptsOfEachPackage) {
  std::set<std::string> seen;
  for (const PackageCase& c : Packages()) {
    SCOPED_TRACE(c.package);
    ASSERT_TRUE(fs::exists(PackageFile(c)));
    EXPECT_EQ(Field(c, "Package"), c.package);
    EXPECT_EQ(Field(c, "Version"), KVB_PROJECT_VERSION);
    const std::string depends = Field(c, "Depends");
    for (const std::string& d : c.depends) EXPECT_NE(depends.find(d), std::string::npos) << depends;

    const std::string dir = "/opt/kelvara/" + std::string(c.folder) + "/";
    std::set<std::string> expected, programs, pages;
    for (const std::string& f : c.files) expected.insert(dir + f);
    for (const std::string& f : Files(c))
      (f.find(".help/") != std::string::npos ? pages : programs).insert(f);
    EXPECT_EQ(programs, expected);
    for (const std::string& h : c.help) EXPECT_TRUE(pages.count(dir + h + "/index.html")) << h;
    expected.insert(pages.begin(), pages.end());
    for (const std::string& f : expected) EXPECT_TRUE(seen.insert(f).second) << f << " is in two packages";

    // The programs are stripped.
    TempDir tree;
    ASSERT_EQ(RunShell("dpkg-deb -x " + Quote(PackageFile(c)) + " " + Quote(tree.path())).status, 0);
    Shell sections = RunShell("readelf -S " + Quote(tree / ("opt/kelvara/" + std::string(c.folder) + "/" + c.files[0])));
    ASSERT_EQ(sections.status, 0) << sections.output;
    EXPECT_EQ(sections.output.find(".symtab"), std::string::npos) << "not stripped";

    TempDir control;
    ASSERT_EQ(RunShell("dpkg-deb -e " + Quote(PackageFile(c)) + " " + Quote(control.path())).status, 0);
    for (const char* script : {"postinst", "prerm"}) {
      struct stat st{};
      ASSERT_EQ(::stat((control / script).c_str(), &st), 0) << script;
      EXPECT_EQ(st.st_mode & 0777, 0755u) << script;
      std::ifstream in(control / script);
      std::stringstream text;
      text << in.rdbuf();
      EXPECT_NE(text.str().find("/opt/kelvara/" + std::string(c.folder)), std::string::npos);
      EXPECT_NE(text.str().find("kvbregistry"), std::string::npos);
    }
  }
}

TEST(InstallerPackages, UnpackedServerAcceptsALogin) {
  const PackageCase& c = Packages()[0];
  TempDir tree;
  ASSERT_EQ(RunShell("dpkg-deb -x " + Quote(PackageFile(c)) + " " + Quote(tree.path())).status, 0);
  // ServerProcess starts $KELVARA_BIN/kelvarasvc: here the program of the package.
  const std::string buildBin = std::getenv("KELVARA_BIN") ? std::getenv("KELVARA_BIN") : "";
  ::setenv("KELVARA_BIN", (tree / "opt/kelvara/server").c_str(), 1);
  struct Restore {
    std::string value;
    ~Restore() { ::setenv("KELVARA_BIN", value.c_str(), 1); }
  } restore{buildBin};
  ServerProcess server;
  server.WithConfig([&](TKelvaraConfigDatabase& db) {
    db.Database().ExecSQL("insert into users (user_name, password, accounttype) values (?, ?, 2)",
                          {"alice", HashAccountPassword("correct horse", 1000)});
  });
  server.Start();
  ServerTestClient client(server.Port());
  EXPECT_EQ(client.LoginClient("alice", "correct horse"), -1);
}

// Each package's scripts below an unpacked tree: configure records InstallDir and, for a
// service, writes and enables the unit; removal takes both away again.
TEST(InstallerPackages, MaintainerScriptsRecordAndRemoveInstallDirAndUnit) {
  for (const PackageCase& c : Packages()) {
    SCOPED_TRACE(c.package);
    TempDir root, control, registry, units, tools;
    ASSERT_EQ(RunShell("dpkg-deb -x " + Quote(PackageFile(c)) + " " + Quote(root.path())).status, 0);
    ASSERT_EQ(RunShell("dpkg-deb -e " + Quote(PackageFile(c)) + " " + Quote(control.path())).status, 0);
    // The recording stand-in for systemctl.
    const fs::path calls = tools / "calls.txt";
    {
      std::ofstream out(tools / "systemctl");
      out << "#!/bin/sh\necho \"$*\" >> " << Quote(calls) << "\n";
    }
    fs::permissions(tools / "systemctl", fs::perms::owner_all);
    const std::string env = "env DPKG_ROOT=" + Quote(root.path()) +
                            " KELVARA_REGISTRY=" + Quote(registry.path()) +
                            " KELVARA_SYSTEMD_DIR=" + Quote(units.path()) +
                            " KELVARA_SYSTEMCTL=" + Quote(tools / "systemctl") +
                            " PATH=" + Quote(tools.path()) + ":\"$PATH\" ";
    const std::string dir = "/opt/kelvara/" + std::string(c.folder);
    const std::string unit = c.unit;

    Shell configure = RunShell(env + Quote(control / "postinst") + " configure");
    ASSERT_EQ(configure.status, 0) << configure.output;
    {
      platform::TRegistry reg = MachineStore(registry.path());
      ASSERT_TRUE(reg.OpenKeyReadOnly(c.key));
      EXPECT_EQ(reg.ReadString("InstallDir"), dir);
    }
    if (!unit.empty()) {
      ASSERT_TRUE(fs::exists(units / unit));
      std::ifstream in(units / unit);
      std::stringstream text;
      text << in.rdbuf();
      EXPECT_NE(text.str().find(dir), std::string::npos) << text.str();
      std::ifstream log(calls);
      std::stringstream recorded;
      recorded << log.rdbuf();
      EXPECT_NE(recorded.str().find("enable " + unit), std::string::npos) << recorded.str();
    } else {
      EXPECT_FALSE(fs::exists(calls));
    }

    Shell remove = RunShell(env + Quote(control / "prerm") + " remove");
    ASSERT_EQ(remove.status, 0) << remove.output;
    {
      platform::TRegistry reg = MachineStore(registry.path());
      if (reg.OpenKeyReadOnly(c.key)) {
        EXPECT_FALSE(reg.ValueExists("InstallDir"));
      }
    }
    if (!unit.empty()) {
      EXPECT_FALSE(fs::exists(units / unit));
      std::ifstream log(calls);
      std::stringstream recorded;
      recorded << log.rdbuf();
      EXPECT_NE(recorded.str().find("disable " + unit), std::string::npos) << recorded.str();
    }
  }
}

// The client and the client service share one key: removing one leaves the other's value.
TEST(InstallerPackages, RemovalLeavesAnotherPackagesInstallDir) {
  const PackageCase& client = Packages()[1];
  const PackageCase& service = Packages()[2];
  TempDir root, control, registry;
  ASSERT_EQ(RunShell("dpkg-deb -x " + Quote(PackageFile(client)) + " " + Quote(root.path())).status, 0);
  ASSERT_EQ(RunShell("dpkg-deb -e " + Quote(PackageFile(client)) + " " + Quote(control.path())).status, 0);
  {
    platform::TRegistry reg = MachineStore(registry.path());
    ASSERT_TRUE(reg.OpenKey(service.key, true));
    reg.WriteString("InstallDir", "/opt/kelvara/clientservice");
  }
  const std::string env = "env DPKG_ROOT=" + Quote(root.path()) +
                          " KELVARA_REGISTRY=" + Quote(registry.path()) + " ";
  Shell remove = RunShell(env + Quote(control / "prerm") + " remove");
  EXPECT_EQ(remove.status, 0) << remove.output;
  platform::TRegistry reg = MachineStore(registry.path());
  ASSERT_TRUE(reg.OpenKeyReadOnly(service.key));
  EXPECT_EQ(reg.ReadString("InstallDir"), "/opt/kelvara/clientservice");
}

}  // namespace
}  // namespace kelvara
