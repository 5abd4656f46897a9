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

#include "clientservice/svcconfig.h"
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
  const char* program;               // the service program the unit starts
  std::vector<std::string> help;     // help folders carried beside the programs
};

const std::vector<PackageCase>& Packages() {
  static const std::vector<PackageCase> cases = {
      {"kelvarabackup-server", "server",
       {"kelvarasvc", "kvbadmin", "kvbsignupdate", "kvbregistry", "libkvbmailreport.so",
        "libkvb_res.so"},
       {"libc6", "libsqlite3-0", "libqt6widgets6"},
       "Software\\KelvaraBackup Server", "KelvaraService.service", "kelvarasvc", {"kvbadmin.help"}},
      {"kelvarabackup-client", "client",
       {"kvbclient", "kvbschedule", "kvbregistry", "libkvb_res.so", "libkvbmailreport.so"},
       {"libc6", "libqt6widgets6"},
       "Software\\KelvaraBackup", "", "", {"kvbclient.help", "kvbschedule.help"}},
      {"kelvarabackup-clientservice", "clientservice",
       {"kvbclsvc", "kvbregistry", "libkvbmailreport.so"},
       {"libc6"},
       "Software\\KelvaraBackup", "KelvaraClientService.service", "kvbclsvc", {}},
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

std::string ReadText(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A package unpacked below a temporary root as dpkg would leave it: its files, and its control
// files in the root's dpkg folder under dpkg's names ("<package>.postinst"), with a debconf of the
// root's own (debconf acts below $DPKG_ROOT too) and a recording stand-in for systemctl.
struct UnpackedPackage {
  explicit UnpackedPackage(const PackageCase& c) : info(root / "var/lib/dpkg/info") {
    TempDir control;
    EXPECT_EQ(RunShell("dpkg-deb -x " + Quote(PackageFile(c)) + " " + Quote(root.path())).status, 0);
    EXPECT_EQ(RunShell("dpkg-deb -e " + Quote(PackageFile(c)) + " " + Quote(control.path())).status, 0);
    fs::create_directories(info);
    for (const fs::directory_entry& e : fs::directory_iterator(control.path()))
      fs::copy_file(e.path(), info / (std::string(c.package) + "." + e.path().filename().string()));
    fs::create_directories(root / "var/cache/debconf");
    fs::create_directories(root / "etc");
    std::ofstream(root / "etc/debconf.conf")
        << "Config: configdb\nTemplates: templatedb\n\n"
           "Name: configdb\nDriver: File\nFilename: /var/cache/debconf/config.dat\n\n"
           "Name: templatedb\nDriver: File\nMode: 644\nFilename: /var/cache/debconf/templates.dat\n";
    std::ofstream(tools / "systemctl") << "#!/bin/sh\necho \"$*\" >> " << Quote(calls) << "\n";
    fs::permissions(tools / "systemctl", fs::perms::owner_all);
    package = c.package;
  }
  fs::path Script(const std::string& name) const { return info / (package + "." + name); }
  // Runs a maintainer script with dpkg's root, a non-interactive debconf and the stand-in;
  // `env` holds env's options and settings.
  Shell Run(const std::string& script, const std::string& args, const std::string& env = "") const {
    return RunShell("env " + env + " DPKG_ROOT=" + Quote(root.path()) +
                    " DEBIAN_FRONTEND=noninteractive KELVARA_SYSTEMCTL=" + Quote(tools / "systemctl") +
                    " PATH=" + Quote(tools.path()) + ":\"$PATH\" " + Quote(Script(script)) + " " + args);
  }
  std::string Calls() const { return ReadText(calls); }

  TempDir root, tools;
  fs::path info;
  fs::path calls = tools / "calls.txt";
  std::string package;
};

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
    // Each help folder is carried whole: every page and the style sheet the build put there.
    std::set<std::string> builtPages;
    for (const std::string& h : c.help) {
      EXPECT_TRUE(pages.count(dir + h + "/index.html")) << h;
      const fs::path built = fs::path(std::getenv("KELVARA_BIN")) / h;
      for (const auto& e : fs::directory_iterator(built)) builtPages.insert(dir + h + "/" + e.path().filename().string());
    }
    EXPECT_EQ(pages, builtPages);
    expected.insert(pages.begin(), pages.end());
    for (const std::string& f : expected) EXPECT_TRUE(seen.insert(f).second) << f << " is in two packages";

    // The programs are stripped.
    TempDir tree;
    ASSERT_EQ(RunShell("dpkg-deb -x " + Quote(PackageFile(c)) + " " + Quote(tree.path())).status, 0);
    Shell sections = RunShell("readelf -S " + Quote(tree / ("opt/kelvara/" + std::string(c.folder) + "/" + c.files[0])));
    ASSERT_EQ(sections.status, 0) << sections.output;
    EXPECT_EQ(sections.output.find(".symtab"), std::string::npos) << "not stripped";
    // The help pages are the build's own, as they are now.
    for (const std::string& h : c.help) {
      for (const auto& e : fs::directory_iterator(fs::path(std::getenv("KELVARA_BIN")) / h)) {
        const fs::path packed = tree / ("opt/kelvara/" + std::string(c.folder)) / h / e.path().filename();
        EXPECT_EQ(ReadText(packed), ReadText(e.path())) << packed;
      }
    }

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
// service, writes and enables the unit, which starts the program where the installed system has
// it; removal takes both away again. A non-interactive install of the client service asks
// nothing and writes no config.xml.
TEST(InstallerPackages, MaintainerScriptsRecordAndRemoveInstallDirAndUnit) {
  for (const PackageCase& c : Packages()) {
    SCOPED_TRACE(c.package);
    UnpackedPackage pkg(c);
    TempDir registry, units;
    const std::string env = "KELVARA_REGISTRY=" + Quote(registry.path()) +
                            " KELVARA_SYSTEMD_DIR=" + Quote(units.path());
    const std::string dir = "/opt/kelvara/" + std::string(c.folder);
    const std::string unit = c.unit;

    Shell configure = pkg.Run("postinst", "configure", env);
    ASSERT_EQ(configure.status, 0) << configure.output;
    {
      platform::TRegistry reg = MachineStore(registry.path());
      ASSERT_TRUE(reg.OpenKeyReadOnly(c.key));
      EXPECT_EQ(reg.ReadString("InstallDir"), dir);
    }
    if (!unit.empty()) {
      ASSERT_TRUE(fs::exists(units / unit));
      const std::string text = ReadText(units / unit);
      EXPECT_NE(text.find("\nExecStart=\"" + dir + "/" + c.program + "\"\n"), std::string::npos) << text;
      EXPECT_NE(pkg.Calls().find("enable " + unit), std::string::npos) << pkg.Calls();
    } else {
      EXPECT_FALSE(fs::exists(pkg.calls));
    }
    EXPECT_FALSE(fs::exists(pkg.root / dir / "config.xml"));

    Shell remove = pkg.Run("prerm", "remove", env);
    ASSERT_EQ(remove.status, 0) << remove.output;
    {
      platform::TRegistry reg = MachineStore(registry.path());
      if (reg.OpenKeyReadOnly(c.key)) {
        EXPECT_FALSE(reg.ValueExists("InstallDir"));
      }
    }
    if (!unit.empty()) {
      EXPECT_FALSE(fs::exists(units / unit));
      EXPECT_NE(pkg.Calls().find("disable " + unit), std::string::npos) << pkg.Calls();
    }
  }
}

// With only $DPKG_ROOT, as dpkg runs them for another root: the registry store and the unit go
// below that root, and the unit names the program by its installed path.
TEST(InstallerPackages, UnderDpkgRootTheStoreAndUnitGoBelowItNamingTheInstalledProgram) {
  const PackageCase& c = Packages()[0];
  UnpackedPackage pkg(c);
  const std::string unset = "-u KELVARA_REGISTRY -u KELVARA_SYSTEMD_DIR";
  Shell configure = pkg.Run("postinst", "configure", unset);
  ASSERT_EQ(configure.status, 0) << configure.output;
  platform::TRegistry reg(platform::HKEY_LOCAL_MACHINE, pkg.root / "etc/kelvara");
  ASSERT_TRUE(reg.OpenKeyReadOnly(c.key));
  EXPECT_EQ(reg.ReadString("InstallDir"), "/opt/kelvara/server");
  const fs::path unit = pkg.root / "etc/systemd/system" / c.unit;
  ASSERT_TRUE(fs::exists(unit));
  const std::string text = ReadText(unit);
  EXPECT_NE(text.find("\nExecStart=\"/opt/kelvara/server/kelvarasvc\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(pkg.root.path().string()), std::string::npos) << text;

  Shell remove = pkg.Run("prerm", "remove", unset);
  ASSERT_EQ(remove.status, 0) << remove.output;
  EXPECT_FALSE(fs::exists(unit));
  platform::TRegistry after(platform::HKEY_LOCAL_MACHINE, pkg.root / "etc/kelvara");
  ASSERT_TRUE(after.OpenKeyReadOnly(c.key));
  EXPECT_FALSE(after.ValueExists("InstallDir"));
}

// The client service's configuration step: the answers given to debconf (here preseeded, as
// for a non-interactive install) become config.xml, private to the service's user, which the
// service reads back; the password is not kept by debconf. Configuring again with an empty
// password (as dpkg-reconfigure may) changes the server and keeps the password; purging takes
// the file and the answers away.
TEST(InstallerPackages, ClientServiceConfigurationStepWritesConfigXml) {
  const PackageCase& c = Packages()[2];
  UnpackedPackage pkg(c);
  TempDir registry, units;
  const std::string env = "KELVARA_REGISTRY=" + Quote(registry.path()) +
                          " KELVARA_SYSTEMD_DIR=" + Quote(units.path());
  auto preseed = [&](const std::string& port, const std::string& password) {
    const std::string q = "kelvarabackup-clientservice kelvarabackup-clientservice/";
    const std::string answers = q + "host string backup.example.net\n" + q + "port string " + port +
                                "\n" + q + "account string svc-alice\n" + q +
                                "password password " + password + "\n";
    test::WriteFile(pkg.tools / "answers", answers);
    Shell r = RunShell("env DPKG_ROOT=" + Quote(pkg.root.path()) + " debconf-set-selections " +
                       Quote(pkg.tools / "answers"));
    ASSERT_EQ(r.status, 0) << r.output;
  };
  const fs::path config = pkg.root / "opt/kelvara/clientservice/config.xml";
  const fs::path answers = pkg.root / "var/cache/debconf/config.dat";

  preseed("17018", "pass word");
  Shell configure = pkg.Run("postinst", "configure", env);
  ASSERT_EQ(configure.status, 0) << configure.output;
  ASSERT_TRUE(fs::exists(config));
  struct stat st{};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  TKelvaraClientServiceConfig read;
  read.LoadFromFile(config);
  EXPECT_EQ(read.Host, "backup.example.net");
  EXPECT_EQ(read.Port, 17018);
  EXPECT_EQ(read.UserName, "svc-alice");
  EXPECT_EQ(read.Password, "pass word");
  EXPECT_EQ(ReadText(config).find("pass word"), std::string::npos);
  EXPECT_EQ(ReadText(answers).find("pass word"), std::string::npos) << "debconf kept the password";
  EXPECT_NE(pkg.Calls().find("enable " + std::string(c.unit)), std::string::npos);

  preseed("17019", "");
  configure = pkg.Run("postinst", "configure", env);
  ASSERT_EQ(configure.status, 0) << configure.output;
  read.LoadFromFile(config);
  EXPECT_EQ(read.Port, 17019);
  EXPECT_EQ(read.Password, "pass word");

  Shell purge = pkg.Run("postrm", "purge", env);
  ASSERT_EQ(purge.status, 0) << purge.output;
  EXPECT_FALSE(fs::exists(config));
  EXPECT_EQ(ReadText(answers).find("kelvarabackup-clientservice/host"), std::string::npos)
      << ReadText(answers);
}

// The client and the client service share one key: removing one leaves the other's value.
TEST(InstallerPackages, RemovalLeavesAnotherPackagesInstallDir) {
  const PackageCase& client = Packages()[1];
  const PackageCase& service = Packages()[2];
  UnpackedPackage pkg(client);
  TempDir registry;
  {
    platform::TRegistry reg = MachineStore(registry.path());
    ASSERT_TRUE(reg.OpenKey(service.key, true));
    reg.WriteString("InstallDir", "/opt/kelvara/clientservice");
  }
  Shell remove = pkg.Run("prerm", "remove", "KELVARA_REGISTRY=" + Quote(registry.path()));
  EXPECT_EQ(remove.status, 0) << remove.output;
  platform::TRegistry reg = MachineStore(registry.path());
  ASSERT_TRUE(reg.OpenKeyReadOnly(service.key));
  EXPECT_EQ(reg.ReadString("InstallDir"), "/opt/kelvara/clientservice");
}

}  // namespace
}  // namespace kelvara
