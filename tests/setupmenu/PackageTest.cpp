// The three installer packages as dpkg sees them: their files, control fields and maintainer
// scripts read with dpkg-deb; the server package unpacked and run; the maintainer scripts run
// as dpkg runs them below a temporary root ($DPKG_ROOT), with the real deb-systemd-helper and
// recording stand-ins for systemctl and deb-systemd-invoke; the packages installed, upgraded from
// the previous ones, removed and purged by dpkg itself below a throwaway root; lintian's verdict.
// Nothing is ever installed on the machine that runs the tests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DpkgRoot.h"
#include "clientservice/KelvaraBackupHistory.h"
#include "clientservice/svcconfig.h"
#include "code/KelvaraUtil.h"
#include "platform/Registry.h"
#include "scheduler/u_main.h"
#include "server/AccountPassword.h"
#include "server/KelvaraDatabase.h"
#include "server/UploadClient.h"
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
  const char* home;                  // what InstallDir records: the program's variable data
  std::vector<std::string> help;     // help folders carried beside the programs
  std::vector<std::string> system;   // what the package puts outside /opt and /usr/share/doc
};

const std::vector<PackageCase>& Packages() {
  static const std::vector<PackageCase> cases = {
      {"kelvarabackup-server", "server",
       {"kelvarasvc", "kvbadmin", "kvbsignupdate", "kvbregistry", "libkvbmailreport.so",
        "libkvb_res.so"},
       {"libc6", "libsqlite3-0", "libqt6widgets6"},
       "Software\\KelvaraBackup Server", "KelvaraService.service", "kelvarasvc", "/var/lib/kelvarabackup",
       {"kvbadmin.help"},
       {"/usr/bin/kelvarasvc", "/usr/bin/kvbadmin", "/usr/bin/kvbsignupdate",
        "/usr/share/man/man1/kelvarasvc.1.gz", "/usr/share/man/man1/kvbadmin.1.gz",
        "/usr/share/man/man1/kvbsignupdate.1.gz", "/lib/systemd/system/KelvaraService.service",
        "/usr/share/applications/kelvarabackup-admin.desktop",
        "/usr/share/polkit-1/actions/net.kelvara.backup.admin.policy",
        "/usr/share/icons/hicolor/16x16/apps/kelvarabackup-admin.png",
        "/usr/share/icons/hicolor/32x32/apps/kelvarabackup-admin.png",
        "/usr/share/lintian/overrides/kelvarabackup-server",
        "/etc/avahi/services/kelvarabackup.service"}},
      {"kelvarabackup-client", "client",
       {"kvbclient", "kvbschedule", "kvbregistry", "libkvb_res.so", "libkvbmailreport.so"},
       {"libc6", "libqt6widgets6"},
       "Software\\KelvaraBackup", "", "", "/opt/kelvara/client", {"kvbclient.help", "kvbschedule.help"},
       {"/usr/bin/kvbclient", "/usr/bin/kvbschedule", "/usr/share/man/man1/kvbclient.1.gz",
        "/usr/share/man/man1/kvbschedule.1.gz",
        "/usr/share/applications/kelvarabackup-client.desktop",
        "/usr/share/icons/hicolor/16x16/apps/kelvarabackup-client.png",
        "/usr/share/icons/hicolor/32x32/apps/kelvarabackup-client.png",
        "/usr/share/lintian/overrides/kelvarabackup-client",
        "/etc/xdg/autostart/kvbschedule.desktop"}},
      {"kelvarabackup-clientservice", "clientservice",
       {"kvbclsvc", "kvbregistry", "libkvbmailreport.so"},
       {"libc6"},
       "Software\\KelvaraBackup Client Service", "KelvaraClientService.service", "kvbclsvc",
       "/var/lib/kelvarabackup-clientservice", {},
       {"/lib/systemd/system/KelvaraClientService.service", "/usr/bin/kvbclsvc", "/usr/sbin/kvbregistry",
        "/usr/share/man/man1/kvbclsvc.1.gz", "/usr/share/man/man8/kvbregistry.8.gz",
        "/usr/share/lintian/overrides/kelvarabackup-clientservice"}},
  };
  return cases;
}

// The registry store's machine root below a root dpkg filled.
platform::TRegistry MachineStore(const fs::path& root) {
  return platform::TRegistry(platform::HKEY_LOCAL_MACHINE, root / "etc/kelvara");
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

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The service calls of the maintainer scripts as the packages make them on a booted system:
// stand-ins for systemctl and deb-systemd-invoke on PATH write each call ("<program> <arguments>")
// into `calls`, beside the real deb-systemd-helper, which acts below $DPKG_ROOT. The root's
// /run says that systemd runs there, as on the booted system.
void PrepareServiceStandIns(const fs::path& tools, const fs::path& calls, const fs::path& root) {
  for (const char* program : {"systemctl", "deb-systemd-invoke"}) {
    std::ofstream(tools / program) << "#!/bin/sh\necho \"" << program << " $*\" >> " << Quote(calls) << "\n";
    fs::permissions(tools / program, fs::perms::owner_all);
  }
  fs::create_directories(root / "run/systemd/system");
}

// The calls the stand-ins took since the last look.
std::vector<std::string> TakeCalls(const fs::path& calls) {
  std::vector<std::string> seen = Lines(ReadText(calls));
  fs::remove(calls);
  return seen;
}

// What systemd itself says of a unit below the root: "enabled", "disabled", "masked", ...
std::string UnitState(const fs::path& root, const std::string& unit) {
  std::string state = RunShell("/usr/bin/systemctl --root=" + Quote(root) + " is-enabled " + unit).output;
  while (!state.empty() && state.back() == '\n') state.pop_back();
  return state;
}

// The files below the root's /etc/systemd/system that are not links: units someone wrote there.
std::set<std::string> UnitFilesWritten(const fs::path& root) {
  std::set<std::string> files;
  const fs::path units = root / "etc/systemd/system";
  if (!fs::exists(units)) return files;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(units))
    if (!e.is_symlink() && !e.is_directory()) files.insert(fs::relative(e.path(), units).string());
  return files;
}

// A package unpacked below a temporary root as dpkg would leave it: its files, and its control
// files in the root's dpkg folder under dpkg's names ("<package>.postinst"), with a debconf of the
// root's own (debconf acts below $DPKG_ROOT too). Its scripts run as dpkg runs them, with
// $DPKG_ROOT naming the root, and the stand-ins for the service calls. Given another unpacked
// package, it goes below that one's root.
struct UnpackedPackage {
  explicit UnpackedPackage(const PackageCase& c, const UnpackedPackage* beside = nullptr)
      : root(beside ? beside->root : ownRoot.path()), info(root / "var/lib/dpkg/info"), package(c.package) {
    TempDir control;
    EXPECT_EQ(RunShell("dpkg-deb -x " + Quote(PackageFile(c)) + " " + Quote(root)).status, 0);
    EXPECT_EQ(RunShell("dpkg-deb -e " + Quote(PackageFile(c)) + " " + Quote(control.path())).status, 0);
    fs::create_directories(info);
    for (const fs::directory_entry& e : fs::directory_iterator(control.path()))
      fs::copy_file(e.path(), info / (std::string(c.package) + "." + e.path().filename().string()));
    if (!beside) test::PrepareDpkgRoot(root);
    PrepareServiceStandIns(tools.path(), calls, root);
  }
  fs::path Script(const std::string& name) const { return info / (package + "." + name); }
  // Runs a maintainer script as dpkg does, with a non-interactive debconf; `env` holds env's
  // options and settings.
  Shell Run(const std::string& script, const std::string& args, const std::string& env = "") const {
    return RunShell("env " + env + " DEBIAN_FRONTEND=noninteractive" + Environment(script) + " " +
                    Quote(Script(script)) + " " + args);
  }
  // The same with debconf asking on the terminal (its teletype front end), answered by the lines
  // of `answers`, as a person at the terminal would.
  Shell RunAnswering(const std::string& script, const std::string& args, const std::string& answers) const {
    test::WriteFile(tools / "typed", answers);
    return RunShell("< " + Quote(tools / "typed") + " env DEBIAN_FRONTEND=teletype" + Environment(script) +
                    " " + Quote(Script(script)) + " " + args);
  }
  std::vector<std::string> Calls() const { return TakeCalls(calls); }

  TempDir ownRoot, tools;
  fs::path root;
  fs::path info;
  fs::path calls = tools / "calls.txt";
  std::string package;

 private:
  std::string Environment(const std::string& script) const {
    return " DPKG_ROOT=" + Quote(root) + " DPKG_MAINTSCRIPT_PACKAGE=" + package +
           " DPKG_MAINTSCRIPT_NAME=" + script + " PATH=" + Quote(tools.path()) + ":\"$PATH\"";
  }
};

TEST(InstallerPackages, FilesControlFieldsAndScriptsOfEachPackage) {
  std::set<std::string> seen;
  for (const PackageCase& c : Packages()) {
    SCOPED_TRACE(c.package);
    ASSERT_TRUE(fs::exists(PackageFile(c)));
    EXPECT_EQ(Field(c, "Package"), c.package);
    EXPECT_EQ(Field(c, "Version").rfind(KVB_PROJECT_VERSION "+", 0), 0u);
    const std::string depends = Field(c, "Depends");
    for (const std::string& d : c.depends) EXPECT_NE(depends.find(d), std::string::npos) << depends;

    const std::string dir = "/opt/kelvara/" + std::string(c.folder) + "/";
    const std::string doc = "/usr/share/doc/" + std::string(c.package) + "/";
    std::set<std::string> expected, programs, pages, system;
    for (const std::string& f : c.files) expected.insert(dir + f);
    for (const std::string& f : Files(c)) {
      if (f.rfind(dir, 0) != 0) {
        if (f != doc + "copyright" && f != doc + "changelog.gz") system.insert(f);
      } else {
        (f.find(".help/") != std::string::npos ? pages : programs).insert(f);
      }
    }
    EXPECT_EQ(programs, expected);
    EXPECT_EQ(system, std::set<std::string>(c.system.begin(), c.system.end()));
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
    for (const char* script : {"postinst", "prerm", "postrm"}) {
      struct stat st{};
      ASSERT_EQ(::stat((control / script).c_str(), &st), 0) << script;
      EXPECT_EQ(st.st_mode & 0777, 0755u) << script;
      std::ifstream in(control / script);
      std::stringstream text;
      text << in.rdbuf();
      EXPECT_NE(text.str().find("/opt/kelvara/" + std::string(c.folder)), std::string::npos);
      if (std::string(script) != "postrm") {
        EXPECT_NE(text.str().find("kvbregistry"), std::string::npos);
      }
    }
    // Every file below /etc is a conffile, and nothing else is.
    std::set<std::string> etc, conffiles;
    for (const std::string& f : c.system)
      if (f.rfind("/etc/", 0) == 0) etc.insert(f);
    std::istringstream listed(fs::exists(control / "conffiles") ? ReadText(control / "conffiles") : "");
    for (std::string line; std::getline(listed, line);)
      if (!line.empty()) conffiles.insert(line);
    EXPECT_EQ(conffiles, etc);
  }
}

// Each package says what it is: a summary and a description of its own, naming its programs.
TEST(InstallerPackages, EachPackageHasADescriptionOfItsOwn) {
  std::set<std::string> summaries, descriptions;
  for (const PackageCase& c : Packages()) {
    SCOPED_TRACE(c.package);
    const std::string description = Field(c, "Description");
    const std::string summary = description.substr(0, description.find('\n'));
    EXPECT_NE(summary, "Kelvara Backup");
    EXPECT_TRUE(summaries.insert(summary).second) << summary;
    EXPECT_TRUE(descriptions.insert(description.substr(summary.size())).second) << description;
    for (const std::string& program : c.files)
      if (program.find('.') == std::string::npos && program != "kvbregistry") {
        EXPECT_NE(description.find(program), std::string::npos) << program << " in " << description;
      }
  }
  // Avahi announces the server where it runs; the server never needs it.
  const std::string depends = Field(Packages()[0], "Depends");
  EXPECT_EQ(depends.find("avahi"), std::string::npos) << depends;
  EXPECT_NE(Field(Packages()[0], "Suggests").find("avahi-daemon"), std::string::npos);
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

// Each package's scripts below an unpacked tree: configure records the package's home as
// InstallDir and, for a service, makes that home (private to the service's user) and enables
// and starts the unit the package ships, which names the home as KELVARA_HOME; removal stops the
// service and masks the unit whose file goes, keeping the home and its record (the client's
// InstallDir, its program folder, goes with it). The scripts never write a unit themselves. A non-interactive install of the client service asks nothing and writes no
// config.xml, so that service, which has nothing to do then, is neither enabled nor started.
TEST(InstallerPackages, MaintainerScriptsRecordAndRemoveInstallDirAndEnableTheShippedUnit) {
  for (const PackageCase& c : Packages()) {
    SCOPED_TRACE(c.package);
    UnpackedPackage pkg(c);
    const std::string dir = "/opt/kelvara/" + std::string(c.folder);
    const std::string unit = c.unit;
    const bool unconfigured = unit == "KelvaraClientService.service";

    Shell configure = pkg.Run("postinst", "configure");
    ASSERT_EQ(configure.status, 0) << configure.output;
    {
      platform::TRegistry reg = MachineStore(pkg.root);
      ASSERT_TRUE(reg.OpenKeyReadOnly(c.key));
      EXPECT_EQ(reg.ReadString("InstallDir"), c.home);
    }
    if (!unit.empty()) {
      const std::string text = ReadText(pkg.root / "lib/systemd/system" / unit);
      EXPECT_NE(text.find("\nExecStart=\"" + dir + "/" + c.program + "\"\n"), std::string::npos) << text;
      EXPECT_NE(text.find("\nWantedBy=multi-user.target\n"), std::string::npos) << text;
      // The service keeps its variable data in its home below /var, private to its user.
      EXPECT_NE(text.find("\nEnvironment=KELVARA_HOME=" + std::string(c.home) + "\n"), std::string::npos)
          << text;
      // systemd starts it only once the disk of its home is mounted, never on the empty folder
      // that disk is mounted on.
      const size_t mounts = text.find("\nRequiresMountsFor=" + std::string(c.home) + "\n");
      EXPECT_NE(mounts, std::string::npos) << text;
      EXPECT_LT(mounts, text.find("\n[Service]\n")) << "not in [Unit]:\n" << text;
      struct stat st{};
      ASSERT_EQ(::stat((pkg.root / fs::path(c.home).relative_path()).c_str(), &st), 0) << c.home;
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      if (unconfigured) {
        EXPECT_EQ(UnitState(pkg.root, unit), "disabled");
        EXPECT_EQ(pkg.Calls(), std::vector<std::string>{"systemctl --system daemon-reload"});
      } else {
        EXPECT_EQ(UnitState(pkg.root, unit), "enabled");
        EXPECT_EQ(pkg.Calls(), (std::vector<std::string>{"systemctl --system daemon-reload",
                                                         "deb-systemd-invoke start " + unit}));
      }
    } else {
      EXPECT_EQ(pkg.Calls(), std::vector<std::string>{});
    }
    EXPECT_FALSE(fs::exists(pkg.root / fs::path(c.home).relative_path() / "config.xml"));

    Shell prerm = pkg.Run("prerm", "remove");
    ASSERT_EQ(prerm.status, 0) << prerm.output;
    if (!unit.empty()) fs::remove(pkg.root / "lib/systemd/system" / unit);  // as dpkg removes it
    Shell postrm = pkg.Run("postrm", "remove");
    ASSERT_EQ(postrm.status, 0) << postrm.output;
    {
      platform::TRegistry reg = MachineStore(pkg.root);
      if (unit.empty()) {
        if (reg.OpenKeyReadOnly(c.key)) {
          EXPECT_FALSE(reg.ValueExists("InstallDir"));
        }
      } else {
        ASSERT_TRUE(reg.OpenKeyReadOnly(c.key));
        EXPECT_EQ(reg.ReadString("InstallDir"), c.home);
      }
    }
    if (!unit.empty()) {
      EXPECT_EQ(pkg.Calls(), (std::vector<std::string>{"deb-systemd-invoke stop " + unit,
                                                       "systemctl --system daemon-reload"}));
      EXPECT_EQ(UnitState(pkg.root, unit), "masked");
    }
    EXPECT_EQ(UnitFilesWritten(pkg.root), std::set<std::string>{});
  }
}

// The server's home goes below the root dpkg fills, private to the service's user; InstallDir,
// in the store below that root, names the home as the installed system has it. Removal keeps
// the home, and its record.
TEST(InstallerPackages, UnderDpkgRootTheStoreAndHomeGoBelowIt) {
  const PackageCase& c = Packages()[0];
  UnpackedPackage pkg(c);
  Shell configure = pkg.Run("postinst", "configure");
  ASSERT_EQ(configure.status, 0) << configure.output;
  platform::TRegistry reg = MachineStore(pkg.root);
  ASSERT_TRUE(reg.OpenKeyReadOnly(c.key));
  EXPECT_EQ(reg.ReadString("InstallDir"), "/var/lib/kelvarabackup");
  for (const fs::path& home : {pkg.root / "var/lib/kelvarabackup", pkg.root / "var/lib/kelvarabackup/config"}) {
    struct stat st{};
    ASSERT_EQ(::stat(home.c_str(), &st), 0) << home;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << home;
  }
  // The unit the package ships names that home for the server.
  const std::string text = ReadText(pkg.root / "lib/systemd/system" / c.unit);
  EXPECT_NE(text.find("\nEnvironment=KELVARA_HOME=/var/lib/kelvarabackup\n"), std::string::npos) << text;

  Shell remove = pkg.Run("prerm", "remove");
  ASSERT_EQ(remove.status, 0) << remove.output;
  platform::TRegistry after = MachineStore(pkg.root);
  ASSERT_TRUE(after.OpenKeyReadOnly(c.key));
  EXPECT_EQ(after.ReadString("InstallDir"), "/var/lib/kelvarabackup");
  // Removal keeps the home: the archives are not the package's files.
  EXPECT_TRUE(fs::is_directory(pkg.root / "var/lib/kelvarabackup/config"));
}

// The client service's configuration step: the answers given to debconf (here preseeded, as
// for a non-interactive first install) become config.xml in the service's home, private to the
// service's user, which the service reads back; the password is not kept by debconf. The file is
// the master: configuring again with other preseeded answers (an upgrade) leaves it byte for
// byte; asked again (as dpkg-reconfigure does), debconf offers the file's values, and what the
// user types changes them, an empty password keeping the configured one. Purging takes the file,
// its folder and the answers away.
TEST(InstallerPackages, ClientServiceConfigurationStepWritesConfigXml) {
  const PackageCase& c = Packages()[2];
  UnpackedPackage pkg(c);
  auto preseed = [&](const std::string& port, const std::string& password) {
    const std::string q = "kelvarabackup-clientservice kelvarabackup-clientservice/";
    const std::string answers = q + "host string backup.example.net\n" + q + "port string " + port +
                                "\n" + q + "account string svc-alice\n" + q +
                                "password password " + password + "\n";
    test::WriteFile(pkg.tools / "answers", answers);
    Shell r = RunShell("env DPKG_ROOT=" + Quote(pkg.root) + " debconf-set-selections " +
                       Quote(pkg.tools / "answers"));
    ASSERT_EQ(r.status, 0) << r.output;
  };
  const fs::path config = pkg.root / "var/lib/kelvarabackup-clientservice/config.xml";
  const fs::path answers = pkg.root / "var/cache/debconf/config.dat";

  preseed("17018", "pass word");
  Shell configure = pkg.Run("postinst", "configure");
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
  EXPECT_EQ(UnitState(pkg.root, c.unit), "enabled");

  const std::string written = ReadText(config);
  preseed("17019", "");
  configure = pkg.Run("postinst", "configure 1.0.0");
  ASSERT_EQ(configure.status, 0) << configure.output;
  EXPECT_EQ(ReadText(config), written);
  // What debconf offers when it asks again is the file's.
  Shell offered = RunShell("printf 'GET kelvarabackup-clientservice/%s\\n' host port account"
                           " | env DPKG_ROOT=" + Quote(pkg.root) +
                           " debconf-communicate kelvarabackup-clientservice");
  EXPECT_EQ(offered.output, "0 backup.example.net\n0 17018\n0 svc-alice\n");

  // Asked again, the user types another port (the terminal's front end shows no offered value,
  // so the person types the server and account as they are) and no password.
  Shell unseen = RunShell("printf 'FSET kelvarabackup-clientservice/%s seen false\\n' host port account password"
                          " | env DPKG_ROOT=" + Quote(pkg.root) +
                          " debconf-communicate kelvarabackup-clientservice");
  ASSERT_EQ(unseen.status, 0) << unseen.output;
  configure = pkg.RunAnswering("postinst", "configure 1.0.0", "backup.example.net\n17020\nsvc-alice\n\n");
  ASSERT_EQ(configure.status, 0) << configure.output;
  EXPECT_NE(configure.output.find("Port of the backup server:"), std::string::npos) << configure.output;
  read.LoadFromFile(config);
  EXPECT_EQ(read.Host, "backup.example.net");
  EXPECT_EQ(read.Port, 17020);
  EXPECT_EQ(read.UserName, "svc-alice");
  EXPECT_EQ(read.Password, "pass word");

  Shell purge = pkg.Run("postrm", "purge");
  ASSERT_EQ(purge.status, 0) << purge.output;
  EXPECT_FALSE(fs::exists(config.parent_path()));
  EXPECT_EQ(ReadText(answers).find("kelvarabackup-clientservice/host"), std::string::npos)
      << ReadText(answers);
}

// The client's InstallDir is the client's alone: the client service keeps its folder under a key
// of its own, and removing either package leaves the other's values. Removal takes the client's
// own (its program folder goes) and keeps the client service's, whose home stays.
TEST(InstallerPackages, ClientAndClientServiceKeepTheirValuesApart) {
  const PackageCase& client = Packages()[1];
  const PackageCase& service = Packages()[2];
  EXPECT_STRNE(client.key, service.key);
  for (const PackageCase* removed : {&client, &service}) {
    const PackageCase& kept = removed == &client ? service : client;
    SCOPED_TRACE(removed->package);
    UnpackedPackage other(kept);
    UnpackedPackage pkg(*removed, &other);
    ASSERT_EQ(other.Run("postinst", "configure").status, 0);
    ASSERT_EQ(pkg.Run("postinst", "configure").status, 0);
    {
      platform::TRegistry reg = MachineStore(pkg.root);
      ASSERT_TRUE(reg.OpenKeyReadOnly(client.key));
      EXPECT_EQ(reg.ReadString("InstallDir"), "/opt/kelvara/client");
      ASSERT_TRUE(reg.OpenKeyReadOnly(service.key));
      EXPECT_EQ(reg.ReadString("InstallDir"), service.home);
    }
    Shell remove = pkg.Run("prerm", "remove");
    ASSERT_EQ(remove.status, 0) << remove.output;
    platform::TRegistry reg = MachineStore(pkg.root);
    ASSERT_TRUE(reg.OpenKeyReadOnly(kept.key));
    EXPECT_EQ(reg.ReadString("InstallDir"), kept.home);
    if (removed == &service) {
      ASSERT_TRUE(reg.OpenKeyReadOnly(service.key));
      EXPECT_EQ(reg.ReadString("InstallDir"), service.home);
    } else if (reg.OpenKeyReadOnly(removed->key)) {
      EXPECT_FALSE(reg.ValueExists("InstallDir"));
    }
  }
}

// The server's unit through the stand-ins: started on the first install, restarted on an upgrade
// (an upgrade's prerm leaves it running), stopped on removal, and forgotten by systemd once the
// package's files are gone.
TEST(InstallerPackages, ServiceIsStartedOnInstallRestartedOnUpgradeAndStoppedOnRemoval) {
  const PackageCase& c = Packages()[0];
  UnpackedPackage pkg(c);
  const std::string unit = c.unit;

  Shell install = pkg.Run("postinst", "configure");
  ASSERT_EQ(install.status, 0) << install.output;
  EXPECT_EQ(pkg.Calls(), (std::vector<std::string>{"systemctl --system daemon-reload",
                                                   "deb-systemd-invoke start " + unit}));

  Shell prermUpgrade = pkg.Run("prerm", "upgrade " KVB_PROJECT_VERSION);
  ASSERT_EQ(prermUpgrade.status, 0) << prermUpgrade.output;
  EXPECT_EQ(pkg.Calls(), std::vector<std::string>{});
  Shell upgrade = pkg.Run("postinst", "configure 0.9.0");
  ASSERT_EQ(upgrade.status, 0) << upgrade.output;
  EXPECT_EQ(pkg.Calls(), (std::vector<std::string>{"systemctl --system daemon-reload",
                                                   "deb-systemd-invoke restart " + unit}));

  Shell remove = pkg.Run("prerm", "remove");
  ASSERT_EQ(remove.status, 0) << remove.output;
  EXPECT_EQ(pkg.Calls(), (std::vector<std::string>{"deb-systemd-invoke stop " + unit}));
  Shell removed = pkg.Run("postrm", "remove");
  ASSERT_EQ(removed.status, 0) << removed.output;
  EXPECT_EQ(pkg.Calls(), (std::vector<std::string>{"systemctl --system daemon-reload"}));
}

// A package's files below a fresh folder.
struct ExtractedPackage {
  explicit ExtractedPackage(const PackageCase& c) {
    Shell r = RunShell("dpkg-deb -x " + Quote(PackageFile(c)) + " " + Quote(tree.path()));
    EXPECT_EQ(r.status, 0) << r.output;
  }
  std::string Text(const std::string& file) const { return ReadText(tree / file.substr(1)); }
  TempDir tree;
};

// The value of `key` in a desktop entry's main group.
std::string EntryValue(const std::string& entry, const std::string& key) {
  for (const std::string& line : Lines(entry))
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

// What a person meets after installing: commands on the path, menu entries with their icons
// (the administration tool started through pkexec with the server's rights), the scheduler's
// start-up entry naming the installed program, and the server's Avahi announcement.
TEST(InstallerPackages, PackagesCarryMenuEntriesCommandLinksStartupEntryAndAvahiDescription) {
  struct Link {
    const PackageCase& c;
    const char* command;
  };
  for (const Link& l : {Link{Packages()[0], "kelvarasvc"}, Link{Packages()[0], "kvbadmin"},
                        Link{Packages()[0], "kvbsignupdate"}, Link{Packages()[1], "kvbclient"},
                        Link{Packages()[1], "kvbschedule"}, Link{Packages()[2], "kvbclsvc"}}) {
    SCOPED_TRACE(l.command);
    ExtractedPackage x(l.c);
    const fs::path link = x.tree / "usr/bin" / l.command;
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link),
              fs::path("/opt/kelvara") / l.c.folder / l.command);
  }

  ExtractedPackage server(Packages()[0]), client(Packages()[1]);
  const std::string admin = server.Text("/usr/share/applications/kelvarabackup-admin.desktop");
  EXPECT_EQ(EntryValue(admin, "Exec"), "pkexec /opt/kelvara/server/kvbadmin");
  EXPECT_EQ(EntryValue(admin, "Icon"), "kelvarabackup-admin");
  const std::string policy = server.Text("/usr/share/polkit-1/actions/net.kelvara.backup.admin.policy");
  EXPECT_NE(policy.find("<annotate key=\"org.freedesktop.policykit.exec.path\">/opt/kelvara/server/kvbadmin</annotate>"),
            std::string::npos) << policy;
  EXPECT_NE(policy.find("<annotate key=\"org.freedesktop.policykit.exec.allow_gui\">true</annotate>"),
            std::string::npos) << policy;
  const std::string backup = client.Text("/usr/share/applications/kelvarabackup-client.desktop");
  EXPECT_EQ(EntryValue(backup, "Exec"), "/opt/kelvara/client/kvbclient");
  EXPECT_EQ(EntryValue(backup, "Icon"), "kelvarabackup-client");
  const std::string autostart = client.Text("/etc/xdg/autostart/kvbschedule.desktop");
  EXPECT_EQ(EntryValue(autostart, "Exec"), "\"/opt/kelvara/client/kvbschedule\" /winstart");
  // Once the client is removed (its conffiles stay until a purge) the entry starts nothing.
  EXPECT_EQ(EntryValue(autostart, "TryExec"), "/opt/kelvara/client/kvbschedule");
  for (const std::string& entry : {admin, backup, autostart})
    EXPECT_EQ(EntryValue(entry, "Type"), "Application");
  if (RunShell("command -v desktop-file-validate").status == 0) {
    for (const fs::path& f : {server.tree / "usr/share/applications/kelvarabackup-admin.desktop",
                              client.tree / "usr/share/applications/kelvarabackup-client.desktop",
                              client.tree / "etc/xdg/autostart/kvbschedule.desktop"}) {
      Shell v = RunShell("desktop-file-validate " + Quote(f));
      EXPECT_EQ(v.status, 0) << f << "\n" << v.output;
    }
  }
  // The icons are the resource library's, as PNG pictures of their size.
  for (const auto& [x, name] : {std::pair<const ExtractedPackage*, std::string>{&server, "kelvarabackup-admin"},
                                {&client, "kelvarabackup-client"}}) {
    for (int size : {16, 32}) {
      const std::string s = std::to_string(size);
      const std::string png = x->Text("/usr/share/icons/hicolor/" + s + "x" + s + "/apps/" + name + ".png");
      ASSERT_GT(png.size(), 24u) << name << " " << s;
      EXPECT_EQ(png.substr(1, 3), "PNG");
      auto be32 = [&](size_t at) {
        return (unsigned char)png[at] << 24 | (unsigned char)png[at + 1] << 16 |
               (unsigned char)png[at + 2] << 8 | (unsigned char)png[at + 3];
      };
      EXPECT_EQ(be32(16), size);
      EXPECT_EQ(be32(20), size);
    }
  }
  const std::string avahi = server.Text("/etc/avahi/services/kelvarabackup.service");
  EXPECT_NE(avahi.find("<type>_kelvarabackup._tcp</type>"), std::string::npos) << avahi;
  EXPECT_NE(avahi.find("<port>17017</port>"), std::string::npos) << avahi;
}

// dpkg itself, installing into a throwaway root as `dpkg --root` does for another system: the
// maintainer scripts act below it ($DPKG_ROOT) with the real deb-systemd-helper, the service calls
// go to the recording stand-ins. Run as root where the tests run as root, else under fakeroot.
class ThrowawayRoot {
 public:
  ThrowawayRoot() {
    // The system's own unit folder is there before (systemd's, not ours).
    test::PrepareDpkgRoot(root.path());
    fs::create_directories(root / "etc/systemd/system");
    PrepareServiceStandIns(tools.path(), tools / "calls.txt", root.path());
  }
  // dpkg with `args`; `env` holds env's settings for it. With `typed`, debconf asks on the
  // terminal (its teletype front end) and reads these lines as the answers.
  Shell Dpkg(const std::string& args, const std::string& env = "", const std::string& typed = "") const {
    const std::string as = ::geteuid() == 0 ? "" : "fakeroot ";
    std::string input = "/dev/null";
    if (!typed.empty()) {
      test::WriteFile(tools / "typed", typed);
      input = (tools / "typed").string();
    }
    return RunShell("env -u KELVARA_REGISTRY -u KELVARA_SYSTEMD_DIR -u KELVARA_HOME " + env +
                    " DEBIAN_FRONTEND=" + (typed.empty() ? "noninteractive" : "teletype") +
                    " PATH=" + Quote(tools.path()) + ":\"$PATH\" " + as + "dpkg --root=" + Quote(root.path()) +
                    " --force-script-chrootless --force-depends --force-not-root --log=/dev/null " +
                    args + " < " + Quote(input));
  }
  // Configures an installed package again as dpkg-reconfigure does: its postinst "configure"
  // with the version installed, without questions.
  Shell Reconfigure(const std::string& package) const {
    const std::string as = ::geteuid() == 0 ? "" : "fakeroot ";
    return RunShell("env -u KELVARA_REGISTRY -u KELVARA_SYSTEMD_DIR -u KELVARA_HOME DEBIAN_FRONTEND=noninteractive"
                    " DEBCONF_RECONFIGURE=1 DPKG_ROOT=" + Quote(root.path()) + " DPKG_MAINTSCRIPT_PACKAGE=" +
                    package + " DPKG_MAINTSCRIPT_NAME=postinst PATH=" + Quote(tools.path()) + ":\"$PATH\" " + as +
                    Quote(root / ("var/lib/dpkg/info/" + package + ".postinst")) +
                    " configure " KVB_PROJECT_VERSION " < /dev/null");
  }
  // The calls the stand-ins took since the last look.
  std::vector<std::string> Calls() const { return TakeCalls(tools / "calls.txt"); }
  std::string UnitState(const std::string& unit) const { return kelvara::UnitState(root.path(), unit); }
  // The client service's answers given beforehand, as debconf-set-selections gives them for an
  // unattended install: with them the service is configured, and its unit handled as any.
  void PreseedClientService() const {
    const std::string q = "kelvarabackup-clientservice kelvarabackup-clientservice/";
    test::WriteFile(tools / "preseed", q + "host string backup.example.net\n" + q + "port string 17017\n" + q +
                                           "account string svc-alice\n" + q + "password password secret\n");
    Shell r = RunShell("env DPKG_ROOT=" + Quote(root.path()) + " debconf-set-selections " + Quote(tools / "preseed"));
    EXPECT_EQ(r.status, 0) << r.output;
  }
  // InstallDir of a machine key as the programs read it on the installed system.
  std::string InstallDir(const std::string& keyName) const {
    const char* saved = std::getenv("KELVARA_REGISTRY");
    const std::string keep = saved ? saved : "";
    ::unsetenv("KELVARA_REGISTRY");
    ::setenv("DPKG_ROOT", root.path().c_str(), 1);
    const std::string dir = GetInstallDir(keyName);
    ::unsetenv("DPKG_ROOT");
    if (saved) ::setenv("KELVARA_REGISTRY", keep.c_str(), 1);
    return dir;
  }
  // Every path below the root but dpkg's, debconf's, systemd's and base-files' own (/opt).
  std::set<std::string> Left() const {
    std::set<std::string> left;
    for (auto it = fs::recursive_directory_iterator(root.path()); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), root.path()).string();
      if (rel.rfind("var/lib/dpkg", 0) == 0 || rel.rfind("var/cache/debconf", 0) == 0 ||
          rel.rfind("run", 0) == 0 || rel == "var/lib/systemd" ||
          rel == "etc/debconf.conf" || rel == "etc" || rel == "var" || rel == "var/lib" ||
          rel == "var/cache" || rel == "etc/systemd" || rel == "etc/systemd/system" || rel == "opt")
        continue;
      left.insert(rel);
    }
    return left;
  }
  TempDir root, tools;
};

TEST(InstallerPackages, DpkgInstallsRemovesAndPurgesThePackagesBelowAThrowawayRootInEitherOrder) {
  if (RunShell("command -v dpkg").status != 0) GTEST_SKIP() << "dpkg is not installed";
  const PackageCase& server = Packages()[0];
  const PackageCase& client = Packages()[1];
  const PackageCase& service = Packages()[2];
  // What each program finds: the backup client and scheduler "KelvaraBackup", the administration
  // tool "KelvaraBackup Server", the client service's own key.
  const std::vector<std::pair<const PackageCase*, std::string>> reads = {
      {&server, "KelvaraBackup Server"}, {&client, "KelvaraBackup"},
      {&service, "KelvaraBackup Client Service"}};
  for (const auto& order : {std::vector<const PackageCase*>{&server, &client, &service},
                            std::vector<const PackageCase*>{&service, &client, &server}}) {
    SCOPED_TRACE(std::string("first ") + order[0]->package);
    ThrowawayRoot r;
    r.PreseedClientService();
    std::set<const PackageCase*> installed;
    for (const PackageCase* c : order) {
      Shell install = r.Dpkg("-i " + Quote(PackageFile(*c)));
      ASSERT_EQ(install.status, 0) << install.output;
      installed.insert(c);
      for (const auto& [owner, keyName] : reads)
        EXPECT_EQ(r.InstallDir(keyName),
                  installed.count(owner) ? std::string(owner->home) + "/" : "")
            << keyName << " after installing " << c->package;
    }
    // The units are the packages' own files; /etc/systemd/system is left to the administrator.
    for (const PackageCase* c : {&server, &service}) {
      Shell owner = r.Dpkg("-S /lib/systemd/system/" + std::string(c->unit));
      EXPECT_EQ(owner.output, std::string(c->package) + ": /lib/systemd/system/" + c->unit + "\n");
    }
    EXPECT_EQ(UnitFilesWritten(r.root.path()), std::set<std::string>{});
    for (const PackageCase* c : {&server, &service}) EXPECT_EQ(r.UnitState(c->unit), "enabled") << c->unit;
    // The same version again is an upgrade for the scripts: the service is restarted.
    r.Calls();
    Shell again = r.Dpkg("-i " + Quote(PackageFile(server)));
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(r.Calls(), (std::vector<std::string>{"systemctl --system daemon-reload",
                                                   "deb-systemd-invoke restart KelvaraService.service"}));

    // Removal keeps a service's home recorded with it, until the purge.
    for (const PackageCase* c : order) {
      Shell remove = r.Dpkg("-r " + std::string(c->package));
      ASSERT_EQ(remove.status, 0) << remove.output;
      if (*c->unit == '\0') installed.erase(c);
      for (const auto& [owner, keyName] : reads)
        EXPECT_EQ(r.InstallDir(keyName),
                  installed.count(owner) ? std::string(owner->home) + "/" : "")
            << keyName << " after removing " << c->package;
    }
    EXPECT_FALSE(fs::exists(r.root / "lib/systemd/system/KelvaraService.service"));
    for (const PackageCase* c : order) {
      Shell purge = r.Dpkg("-P " + std::string(c->package));
      ASSERT_EQ(purge.status, 0) << purge.output;
      // The server's home stays, and the purge says so in one line.
      if (c == &server) {
        EXPECT_NE(purge.output.find("\nkelvarabackup-server: the server's settings, archives and log stay in "
                                    "/var/lib/kelvarabackup"),
                  std::string::npos) << purge.output;
      }
    }
    EXPECT_EQ(r.Left(), (std::set<std::string>{"var/lib/kelvarabackup", "var/lib/kelvarabackup/config"}));
    const std::string answers = ReadText(r.root / "var/cache/debconf/config.dat");
    EXPECT_EQ(answers.find("kelvarabackup"), std::string::npos) << answers;
  }
}

// An administrator's full copy of a unit in /etc/systemd/system (it takes the place of the
// package's) is theirs: installing, reinstalling, removing and purging the package leave it as
// it is.
TEST(InstallerPackages, AdministratorsCopyOfAUnitOutlivesReinstallRemoveAndPurge) {
  ThrowawayRoot r;
  for (const PackageCase* c : {&Packages()[0], &Packages()[2]}) {
    SCOPED_TRACE(c->package);
    const fs::path copy = r.root / "etc/systemd/system" / c->unit;
    ExtractedPackage x(*c);
    const std::string text = x.Text("/lib/systemd/system/" + std::string(c->unit)) + "# The administrator's own.\nNice=5\n";
    test::WriteFile(copy, text);
    for (const std::string& step : {"-i " + Quote(PackageFile(*c)), "-i " + Quote(PackageFile(*c)),
                                    "-r " + std::string(c->package), "-P " + std::string(c->package)}) {
      Shell run = r.Dpkg(step);
      ASSERT_EQ(run.status, 0) << step << "\n" << run.output;
      EXPECT_EQ(ReadText(copy), text) << step;
    }
  }
}

// The client service's config.xml is the master: after its administrator changed the account
// with kvbregistry, a reinstall of the package (answers preseeded as on the first install)
// leaves the file byte for byte.
TEST(InstallerPackages, ReinstallKeepsTheAccountTheAdministratorSetInConfigXml) {
  const PackageCase& c = Packages()[2];
  ThrowawayRoot r;
  const std::string q = "kelvarabackup-clientservice kelvarabackup-clientservice/";
  test::WriteFile(r.tools / "answers", q + "host string 127.0.0.1\n" + q + "port string 17017\n" + q +
                                           "account string alice\n" + q + "password password first\n");
  Shell preseed = RunShell("env DPKG_ROOT=" + Quote(r.root.path()) + " debconf-set-selections " +
                           Quote(r.tools / "answers"));
  ASSERT_EQ(preseed.status, 0) << preseed.output;
  Shell install = r.Dpkg("-i " + Quote(PackageFile(c)));
  ASSERT_EQ(install.status, 0) << install.output;
  const fs::path config = r.root / "var/lib/kelvarabackup-clientservice/config.xml";
  TKelvaraClientServiceConfig read;
  read.LoadFromFile(config);
  ASSERT_EQ(read.Host, "127.0.0.1");

  Shell set = RunShell("echo bobs-password | " + Quote(r.root / "opt/kelvara/clientservice/kvbregistry") +
                       " set-account " + Quote(config) + " otherhost 17018 bob");
  ASSERT_EQ(set.status, 0) << set.output;
  const std::string changed = ReadText(config);
  Shell reinstall = r.Dpkg("-i " + Quote(PackageFile(c)));
  ASSERT_EQ(reinstall.status, 0) << reinstall.output;
  EXPECT_EQ(ReadText(config), changed);
  read.LoadFromFile(config);
  EXPECT_EQ(read.Host, "otherhost");
  EXPECT_EQ(read.Port, 17018);
  EXPECT_EQ(read.UserName, "bob");
  EXPECT_EQ(read.Password, "bobs-password");
}

// The package as earlier versions had it, built in `build`: the service program of this one in
// its folder, `files` (paths below the root, and their text) and, when given, its postinst.
fs::path EarlierPackage(const PackageCase& c, const fs::path& build,
                        const std::map<std::string, std::string>& files, const std::string& postinst = "") {
  const fs::path tree = build / "tree";
  const std::string program = "opt/kelvara/" + std::string(c.folder) + "/" + c.program;
  fs::create_directories((tree / program).parent_path());
  fs::copy_file(ExtractedPackage(c).tree / program, tree / program);
  for (const auto& [file, text] : files) {
    fs::create_directories((tree / file).parent_path());
    test::WriteFile(tree / file, text);
  }
  fs::create_directories(tree / "DEBIAN");
  test::WriteFile(tree / "DEBIAN/control",
                  "Package: " + std::string(c.package) + "\nVersion: 0.9.0\nArchitecture: " +
                      Field(c, "Architecture") +
                      "\nMaintainer: Kelvara Backup developers <backup@kelvara.example.org>\n"
                      "Description: " + c.package + " as earlier packages had it\n");
  if (!postinst.empty()) {
    test::WriteFile(tree / "DEBIAN/postinst", postinst);
    fs::permissions(tree / "DEBIAN/postinst", fs::perms(0755));
  }
  Shell built = RunShell("dpkg-deb --root-owner-group -b " + Quote(tree) + " " + Quote(build / "old.deb"));
  EXPECT_EQ(built.status, 0) << built.output;
  return build / "old.deb";
}

// The package as the previous release had it: its home in the program's folder, and a postinst
// in which the program's INSTALL writes the unit into /etc/systemd/system and deb-systemd-helper
// enables it.
fs::path PreviousPackage(const PackageCase& c, const fs::path& build) {
  const std::string unit = c.unit;
  return EarlierPackage(
      c, build, {},
      "#!/bin/sh\nset -e\nif [ \"$1\" = configure ]; then\n"
      "  \"${DPKG_ROOT:-}/opt/kelvara/" + std::string(c.folder) + "/" + c.program + "\" INSTALL SILENT\n"
      "  deb-systemd-helper unmask " + unit + " >/dev/null || true\n"
      "  if deb-systemd-helper --quiet was-enabled " + unit + "; then\n"
      "    deb-systemd-helper enable " + unit + " >/dev/null || true\n"
      "  else\n"
      "    deb-systemd-helper update-state " + unit + " >/dev/null || true\n"
      "  fi\nfi\n");
}

// The server as the previous package installed it: its home in the program's folder with
// accounts, an archive and a log, and the unit its INSTALL wrote into /etc/systemd/system,
// enabled. Upgrading to this package stops the service, moves the home to
// /var/lib/kelvarabackup, takes the written unit away (the package's own takes over, and the
// link that enabled the old one now names it) and restarts the service; the moved home serves
// every account and archive, and the administration tool finds it.
TEST(InstallerPackages, UpgradeFromTheHomeInOptKeepsEveryAccountAndArchive) {
  const PackageCase& c = Packages()[0];
  // The old home, made by the real server: two accounts and one archive of alice's.
  ServerProcess old;
  old.WithConfig([&](TKelvaraConfigDatabase& db) {
    for (const char* user : {"alice", "bob"})
      db.Database().ExecSQL("insert into users (user_name, password, accounttype) values (?, ?, 2)",
                            {user, HashAccountPassword(std::string(user) + "-pw", 1000)});
  });
  old.Start();
  {
    test::TScriptedClient alice(old.Port(), "alice", "alice-pw");
    int32_t registered = -1;
    const test::TClientOutcome outcome = alice.Run([&](test::TScriptedClient& cl) {
      registered = cl.Backup("Documents", false, {{"letter.txt", std::vector<uint8_t>(5000, 'a')}});
    });
    ASSERT_TRUE(outcome.done) << outcome.message;
    ASSERT_GE(registered, 0);
  }
  ASSERT_EQ(old.Stop(), 0);

  // That home where the previous package kept it, with its package and unit.
  ThrowawayRoot r;
  TempDir build;
  ASSERT_EQ(r.Dpkg("-i " + Quote(PreviousPackage(c, build.path()))).status, 0);
  ASSERT_EQ(r.UnitState(c.unit), "enabled");
  const fs::path optHome = r.root / "opt/kelvara/server";
  for (const char* entry : {"config", "storage", "log"})
    fs::copy(old.Home() / entry, optHome / entry, fs::copy_options::recursive);
  ASSERT_TRUE(fs::exists(optHome / "storage/alice"));
  ASSERT_EQ(UnitFilesWritten(r.root.path()), std::set<std::string>{"KelvaraService.service"});
  const fs::path wants = r.root / "etc/systemd/system/multi-user.target.wants/KelvaraService.service";
  r.Calls();

  Shell upgrade = r.Dpkg("-i " + Quote(PackageFile(c)));
  ASSERT_EQ(upgrade.status, 0) << upgrade.output;
  EXPECT_NE(upgrade.output.find("kelvarabackup-server: the server's home moved from /opt/kelvara/server to "
                                "/var/lib/kelvarabackup."),
            std::string::npos) << upgrade.output;
  EXPECT_EQ(r.Calls(), (std::vector<std::string>{"deb-systemd-invoke stop KelvaraService.service",
                                                 "systemctl --system daemon-reload",
                                                 "deb-systemd-invoke restart KelvaraService.service"}));
  const fs::path varHome = r.root / "var/lib/kelvarabackup";
  for (const char* entry : {"config", "storage", "log"}) {
    EXPECT_FALSE(fs::exists(optHome / entry)) << entry;
    EXPECT_TRUE(fs::is_directory(varHome / entry)) << entry;
  }
  EXPECT_EQ(UnitFilesWritten(r.root.path()), std::set<std::string>{});
  EXPECT_EQ(fs::read_symlink(wants), "/lib/systemd/system/KelvaraService.service");
  EXPECT_EQ(r.UnitState(c.unit), "enabled");
  EXPECT_EQ(r.InstallDir("KelvaraBackup Server"), "/var/lib/kelvarabackup/");

  // The moved home serves as before: each account logs in, alice's archive is there.
  ServerProcess moved;
  fs::remove_all(moved.Home());
  fs::copy(varHome, moved.Home(), fs::copy_options::recursive);
  moved.Start();
  for (const char* user : {"alice", "bob"}) {
    ServerTestClient client(moved.Port());
    EXPECT_EQ(client.LoginClient(user, std::string(user) + "-pw"), -1) << user;
  }
  test::TScriptedClient alice(moved.Port(), "alice", "alice-pw");
  int32_t last = -1;
  const test::TClientOutcome outcome = alice.Run([&](test::TScriptedClient& cl) {
    bool found = false;
    const TKelvaraArchiveID id = cl.FindBackupID("Documents", found);
    ASSERT_TRUE(found);
    last = cl.GetLastSequence(id);
  });
  EXPECT_TRUE(outcome.done) << outcome.message;
  EXPECT_GE(last, 0);
}

// The client service as earlier packages installed it: config.xml (an account its administrator
// changed since the first install, whose answers debconf still holds, and a job) and both
// histories beside the program. Upgrading stops the service and moves the three files as they
// are to the home its unit names, where the account, the job and the histories read back; where
// that home holds a config.xml already, the old files stay and the upgrade says so. Neither asks
// anything or writes config.xml. Removing the package keeps the files; purging takes them, the
// folders and the answers away.
TEST(InstallerPackages, ClientServiceUpgradeMovesItsFilesFromOptAndPurgeTakesThem) {
  const PackageCase& c = Packages()[2];
  const std::string unit = c.unit;
  const std::vector<std::string> files = {"config.xml", "jobhistory.xml", "backuphistory.xml"};

  // The earlier package: the program and the unit as it was, without a home.
  TempDir build;
  std::string oldUnit;
  for (const std::string& line : Lines(ExtractedPackage(c).Text("/lib/systemd/system/" + unit)))
    if (line.rfind("Environment=", 0) != 0) oldUnit += line + "\n";
  const fs::path old = EarlierPackage(c, build.path(), {{"lib/systemd/system/" + unit, oldUnit}});

  struct Case {
    const char* what;
    bool homeHoldsConfig;
  };
  for (const Case& k : {Case{"home empty", false}, Case{"home holds a config.xml", true}}) {
    SCOPED_TRACE(k.what);
    ThrowawayRoot r;
    const std::string q = "kelvarabackup-clientservice kelvarabackup-clientservice/";
    test::WriteFile(r.tools / "answers", q + "host string 127.0.0.1\n" + q + "port string 17017\n" + q +
                                             "account string alice\n");
    Shell preseed = RunShell("env DPKG_ROOT=" + Quote(r.root.path()) + " debconf-set-selections " +
                             Quote(r.tools / "answers"));
    ASSERT_EQ(preseed.status, 0) << preseed.output;
    ASSERT_EQ(r.Dpkg("-i " + Quote(old)).status, 0);

    const fs::path opt = r.root / "opt/kelvara/clientservice";
    const fs::path home = r.root / fs::path(c.home).relative_path();
    TKelvaraClientServiceConfig config;
    config.Host = "backup.example.net";
    config.Port = 17018;
    config.UserName = "bob";
    config.Password = "bobs-password";
    auto job = std::make_unique<TKelvaraBackupJob>();
    job->Title = "Nightly";
    const int64_t jobID = job->JobID;
    config.AddJob(std::move(job));
    config.SaveToFile(opt / "config.xml");
    const TDateTime ran = EncodeDateTime(2026, 3, 1, 2, 0);
    TKelvaraJobHistory(opt / "jobhistory.xml").SetLastRun(ran, jobID);
    const std::string line = TKelvaraBackupHistory::FormatEntry("Nightly", kHistorySuccess, "", 3, 4096, ran);
    TKelvaraBackupHistory(opt / "backuphistory.xml").AddEntry("Nightly", kHistorySuccess, "", 3, 4096, ran);
    std::map<std::string, std::string> before;
    for (const std::string& f : files) before[f] = ReadText(opt / f);
    std::string homeConfig;
    if (k.homeHoldsConfig) {
      fs::create_directories(home);
      TKelvaraClientServiceConfig other;
      other.Host = "other.example.net";
      other.UserName = "carol";
      other.SaveToFile(home / "config.xml");
      homeConfig = ReadText(home / "config.xml");
    }
    r.Calls();

    Shell upgrade = r.Dpkg("-i " + Quote(PackageFile(c)));
    ASSERT_EQ(upgrade.status, 0) << upgrade.output;
    std::vector<std::string> calls = {"systemctl --system daemon-reload", "deb-systemd-invoke restart " + unit};
    if (k.homeHoldsConfig) {
      EXPECT_NE(upgrade.output.find("\nkelvarabackup-clientservice: the client service's files in "
                                    "/opt/kelvara/clientservice stay where they are: "
                                    "/var/lib/kelvarabackup-clientservice holds a config.xml already.\n"),
                std::string::npos) << upgrade.output;
      for (const std::string& f : files) EXPECT_EQ(ReadText(opt / f), before[f]) << f;
      EXPECT_EQ(ReadText(home / "config.xml"), homeConfig);
      EXPECT_FALSE(fs::exists(home / "jobhistory.xml"));
    } else {
      EXPECT_NE(upgrade.output.find("\nkelvarabackup-clientservice: the client service's files moved from "
                                    "/opt/kelvara/clientservice to /var/lib/kelvarabackup-clientservice.\n"),
                std::string::npos) << upgrade.output;
      calls.insert(calls.begin(), "deb-systemd-invoke stop " + unit);
      // Moved as they were, to the home the unit gives the service; each reads back.
      const std::string unitText = ReadText(r.root / "lib/systemd/system" / unit);
      EXPECT_NE(unitText.find("\nEnvironment=KELVARA_HOME=" + std::string(c.home) + "\n"), std::string::npos)
          << unitText;
      for (const std::string& f : files) {
        EXPECT_FALSE(fs::exists(opt / f)) << f;
        EXPECT_EQ(ReadText(home / f), before[f]) << f;
      }
      TKelvaraClientServiceConfig read;
      read.LoadFromFile(home / "config.xml");
      EXPECT_EQ(read.UserName, "bob");
      EXPECT_EQ(read.Password, "bobs-password");
      ASSERT_EQ(read.JobCount(), 1u);
      EXPECT_EQ(read.Job(0)->JobID, jobID);
      TDateTime last = 0;
      EXPECT_TRUE(TKelvaraJobHistory(home / "jobhistory.xml").GetLastRun(jobID, last));
      EXPECT_NEAR(last, ran, 1.0 / 86400);
      EXPECT_NE(ReadText(home / "backuphistory.xml").find(line), std::string::npos);
    }
    EXPECT_EQ(r.Calls(), calls);
    EXPECT_EQ(r.InstallDir("KelvaraBackup Client Service"), std::string(c.home) + "/");
    for (const fs::path& f : {home, home / "config.xml"}) {
      struct stat st{};
      ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
      EXPECT_EQ(st.st_mode & 07777, f == home ? 0700u : 0600u) << f;
    }

    Shell remove = r.Dpkg("-r " + std::string(c.package));
    ASSERT_EQ(remove.status, 0) << remove.output;
    EXPECT_EQ(ReadText(home / "config.xml"), k.homeHoldsConfig ? homeConfig : before["config.xml"]);
    // The record of a run the service was killed in goes with the purge too.
    test::WriteFile(home / "runinprogress.xml", "<run job=\"1\"/>\n");
    Shell purge = r.Dpkg("-P " + std::string(c.package));
    ASSERT_EQ(purge.status, 0) << purge.output;
    EXPECT_EQ(r.Left(), std::set<std::string>{});
    const std::string answers = ReadText(r.root / "var/cache/debconf/config.dat");
    EXPECT_EQ(answers.find("kelvarabackup-clientservice"), std::string::npos) << answers;
  }
}

// The scheduler's start-up entry has one owner. One that a scheduler run by hand wrote (marked as
// its own) makes way for the package's when the package is installed; one an administrator wrote
// is kept without a question when the package is installed as the setup menu does it.
TEST(InstallerPackages, ClientPackageTakesTheStartupEntryOverOnlyFromTheScheduler) {
  const PackageCase& c = Packages()[1];
  ExtractedPackage x(c);
  const std::string packaged = x.Text("/etc/xdg/autostart/kvbschedule.desktop");
  struct Case {
    const char* what;
    std::string before;
    std::string options;
    std::string after;
  };
  const std::string byScheduler = std::string("[Desktop Entry]\nType=Application\nName=KelvaraBackup Scheduler\n"
                                              "Exec=\"/tmp/build/kvbschedule\" /winstart\nNoDisplay=true\n") +
                                  kSchedulerEntryMark + "\n";
  const std::string byAdministrator = "[Desktop Entry]\nType=Application\nName=Backups\nExec=kvbschedule /winstart\n";
  const Case cases[] = {
      {"written by the scheduler", byScheduler, "", packaged},
      {"written by the administrator", byAdministrator,
       "--force-confdef --force-confold ", byAdministrator},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ThrowawayRoot r;
    fs::create_directories(r.root / "etc/xdg/autostart");
    test::WriteFile(r.root / "etc/xdg/autostart/kvbschedule.desktop", k.before);
    Shell install = r.Dpkg(k.options + "-i " + Quote(PackageFile(c)));
    ASSERT_EQ(install.status, 0) << install.output;
    EXPECT_EQ(ReadText(r.root / "etc/xdg/autostart/kvbschedule.desktop"), k.after);
  }
}

// The previous packages' services, enabled as they installed them or disabled since by their
// administrator, after an upgrade to these packages (both at once, as apt does it): each stays
// as it was, run by the package's own unit; what ran is stopped for the move and restarted.
TEST(InstallerPackages, UpgradeFromThePreviousPackagesKeepsEachServiceEnabledOrDisabled) {
  const std::vector<const PackageCase*> services = {&Packages()[0], &Packages()[2]};
  for (const std::string state : {"enabled", "disabled"}) {
    SCOPED_TRACE(state);
    ThrowawayRoot r;
    TempDir build[2];
    std::string previous, current;
    for (size_t i = 0; i < services.size(); ++i) {
      previous += " " + Quote(PreviousPackage(*services[i], build[i].path()));
      current += " " + Quote(PackageFile(*services[i]));
    }
    Shell installed = r.Dpkg("-i" + previous);
    ASSERT_EQ(installed.status, 0) << installed.output;
    // The client service was given its account (the previous package asked nothing).
    r.PreseedClientService();
    // The server kept a home beside its program.
    fs::create_directories(r.root / "opt/kelvara/server/config");
    for (const PackageCase* c : services) {
      ASSERT_EQ(r.UnitState(c->unit), "enabled");
      if (state == "disabled") {
        Shell disable = RunShell("/usr/bin/systemctl --root=" + Quote(r.root.path()) + " disable " + c->unit);
        ASSERT_EQ(disable.status, 0) << disable.output;
        ASSERT_EQ(r.UnitState(c->unit), "disabled");
      }
    }
    r.Calls();

    Shell upgrade = r.Dpkg("-i" + current);
    ASSERT_EQ(upgrade.status, 0) << upgrade.output;
    for (const PackageCase* c : services) EXPECT_EQ(r.UnitState(c->unit), state) << c->unit;
    EXPECT_EQ(UnitFilesWritten(r.root.path()), std::set<std::string>{});
    EXPECT_EQ(r.Calls(), (std::vector<std::string>{"deb-systemd-invoke stop KelvaraService.service",
                                                   "systemctl --system daemon-reload",
                                                   "deb-systemd-invoke restart KelvaraService.service",
                                                   "systemctl --system daemon-reload",
                                                   "deb-systemd-invoke restart KelvaraClientService.service"}));
  }
}

// The administrator's choice outlives a removal: a unit left enabled is enabled again when the
// package comes back, one they disabled stays disabled (meanwhile the unit, whose file went, is
// masked). A purge forgets the choice with the package, and so does its mask.
TEST(InstallerPackages, RemoveThenInstallKeepsTheAdministratorsChoice) {
  const std::vector<const PackageCase*> services = {&Packages()[0], &Packages()[2]};
  std::string packages, names;
  for (const PackageCase* c : services) {
    packages += " " + Quote(PackageFile(*c));
    names += " " + std::string(c->package);
  }
  for (const std::string state : {"enabled", "disabled"}) {
    SCOPED_TRACE(state);
    ThrowawayRoot r;
    r.PreseedClientService();
    ASSERT_EQ(r.Dpkg("-i" + packages).status, 0);
    if (state == "disabled") {
      for (const PackageCase* c : services) {
        Shell disable = RunShell("/usr/bin/systemctl --root=" + Quote(r.root.path()) + " disable " + c->unit);
        ASSERT_EQ(disable.status, 0) << disable.output;
      }
    }
    Shell remove = r.Dpkg("-r" + names);
    ASSERT_EQ(remove.status, 0) << remove.output;
    for (const PackageCase* c : services) EXPECT_EQ(r.UnitState(c->unit), "masked") << c->unit;
    Shell install = r.Dpkg("-i" + packages);
    ASSERT_EQ(install.status, 0) << install.output;
    for (const PackageCase* c : services) EXPECT_EQ(r.UnitState(c->unit), state) << c->unit;

    Shell purge = r.Dpkg("-P" + names);
    ASSERT_EQ(purge.status, 0) << purge.output;
    EXPECT_EQ(r.Left(), (std::set<std::string>{"var/lib/kelvarabackup", "var/lib/kelvarabackup/config"}));
    // The purge took the client service's answers and config.xml: it is given them again.
    r.PreseedClientService();
    ASSERT_EQ(r.Dpkg("-i" + packages).status, 0);
    for (const PackageCase* c : services) EXPECT_EQ(r.UnitState(c->unit), "enabled") << c->unit;
  }
}

// The client service's questions on the terminal (debconf's teletype front end, which shows no
// offered value and keeps an empty answer empty): an empty port is 17017; a port that is none,
// or an empty account, is refused with a word why and asked for again.
TEST(InstallerPackages, ClientServiceTakesAnEmptyPortFor17017AndAsksAgainForABadAnswer) {
  const PackageCase& c = Packages()[2];
  struct Case {
    const char* what;
    const char* typed;  // server, port(s), account(s), password
    uint16_t port;
    const char* account;
    size_t portAsked, accountAsked;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"empty port", "backup.example.net\n\nsvc-alice\nsecret\n", 17017, "svc-alice", 1, 1, {}},
      {"ports that are none", "backup.example.net\nbackup\n0\n65536\n17018\nsvc-alice\nsecret\n", 17018,
       "svc-alice", 4, 1, {"Not a port: backup", "Not a port: 0", "Not a port: 65536"}},
      {"empty account", "backup.example.net\n17018\n\nsvc-bob\nsecret\n", 17018, "svc-bob", 1, 2,
       {"The account is missing"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ThrowawayRoot r;
    Shell install = r.Dpkg("-i " + Quote(PackageFile(c)), "", k.typed);
    ASSERT_EQ(install.status, 0) << install.output;
    EXPECT_EQ(test::Occurrences(install.output, "Port of the backup server:"), k.portAsked) << install.output;
    EXPECT_EQ(test::Occurrences(install.output, "Account on the backup server:"), k.accountAsked)
        << install.output;
    for (const std::string& line : k.said) EXPECT_NE(install.output.find(line), std::string::npos) << line;
    EXPECT_EQ(install.output.find("was not written"), std::string::npos) << install.output;
    TKelvaraClientServiceConfig config;
    config.LoadFromFile(r.root / "var/lib/kelvarabackup-clientservice/config.xml");
    EXPECT_EQ(config.Host, "backup.example.net");
    EXPECT_EQ(config.Port, k.port);
    EXPECT_EQ(config.UserName, k.account);
    EXPECT_EQ(config.Password, "secret");
  }
}

// A server started by hand from the previous package's home holds that home's lock while an
// upgrade runs: the upgrade leaves the home, InstallDir, the old unit and the server as they
// are, starts no service and says how to finish; configuring again (as dpkg-reconfigure does)
// once that server is stopped moves the home and starts the service.
TEST(InstallerPackages, UpgradeLeavesTheHomeOfAServerStartedByHandAndSaysHowToFinish) {
  const PackageCase& c = Packages()[0];
  ThrowawayRoot r;
  TempDir build;
  ASSERT_EQ(r.Dpkg("-i " + Quote(PreviousPackage(c, build.path()))).status, 0);
  const fs::path optHome = r.root / "opt/kelvara/server";
  ASSERT_EQ(r.InstallDir("KelvaraBackup Server"), "/opt/kelvara/server/");
  ServerProcess byHand(optHome);
  byHand.WithConfig([&](TKelvaraConfigDatabase& db) {
    db.Database().ExecSQL("insert into users (user_name, password, accounttype) values (?, ?, 2)",
                          {"alice", HashAccountPassword("alice-pw", 1000)});
  });
  byHand.Start();
  r.Calls();

  Shell upgrade = r.Dpkg("-i " + Quote(PackageFile(c)));
  ASSERT_EQ(upgrade.status, 0) << upgrade.output;
  EXPECT_NE(upgrade.output.find("\nkelvarabackup-server: a KelvaraBackup server started outside the service is "
                                "running from /opt/kelvara/server, so the server's home stays there and no "
                                "service was started; stop that server, then run \"dpkg-reconfigure "
                                "kelvarabackup-server\" to move the home to /var/lib/kelvarabackup.\n"),
            std::string::npos) << upgrade.output;
  // Only the unit's own server, which was not running, was asked to stop.
  EXPECT_EQ(r.Calls(), std::vector<std::string>{"deb-systemd-invoke stop KelvaraService.service"});
  EXPECT_TRUE(fs::exists(optHome / "config/config.db3"));
  EXPECT_FALSE(fs::exists(r.root / "var/lib/kelvarabackup"));
  EXPECT_EQ(r.InstallDir("KelvaraBackup Server"), "/opt/kelvara/server/");
  EXPECT_EQ(UnitFilesWritten(r.root.path()), std::set<std::string>{"KelvaraService.service"});
  ASSERT_TRUE(byHand.Running());
  {
    ServerTestClient client(byHand.Port());
    EXPECT_EQ(client.LoginClient("alice", "alice-pw"), -1);
  }

  ASSERT_EQ(byHand.Stop(), 0);
  Shell reconfigure = r.Reconfigure(c.package);
  ASSERT_EQ(reconfigure.status, 0) << reconfigure.output;
  EXPECT_NE(reconfigure.output.find("the server's home moved from /opt/kelvara/server to /var/lib/kelvarabackup."),
            std::string::npos) << reconfigure.output;
  EXPECT_TRUE(fs::exists(r.root / "var/lib/kelvarabackup/config/config.db3"));
  EXPECT_EQ(r.InstallDir("KelvaraBackup Server"), "/var/lib/kelvarabackup/");
  EXPECT_EQ(UnitFilesWritten(r.root.path()), std::set<std::string>{});
  EXPECT_EQ(r.UnitState(c.unit), "enabled");
  EXPECT_EQ(r.Calls(), (std::vector<std::string>{"deb-systemd-invoke stop KelvaraService.service",
                                                 "systemctl --system daemon-reload",
                                                 "deb-systemd-invoke restart KelvaraService.service"}));
}

// Variables that the programs read, set where apt or dpkg was started (a registry store, a home,
// a unit folder, a stand-in for systemctl): installing, upgrading, removing and purging the
// packages does the same as without them, below the root dpkg fills, and nothing reaches what
// they name.
TEST(InstallerPackages, KelvaraVariablesOfTheCallerChangeNothingThePackagesDo) {
  TempDir trap;
  test::WriteFile(trap / "systemctl", "#!/bin/sh\necho \"$*\" >> " + Quote(trap / "called") + "\n");
  fs::permissions(trap / "systemctl", fs::perms::owner_all);
  const std::string polluted = "KELVARA_REGISTRY=" + Quote(trap / "registry") + " KELVARA_SYSTEMCTL=" +
                               Quote(trap / "systemctl") + " KELVARA_HOME=" + Quote(trap / "home") +
                               " KELVARA_SYSTEMD_DIR=" + Quote(trap / "units");
  std::string packages, names;
  for (const PackageCase& c : Packages()) {
    packages += " " + Quote(PackageFile(c));
    names += " " + std::string(c.package);
  }
  const std::string q = "kelvarabackup-clientservice kelvarabackup-clientservice/";
  struct Run {
    ThrowawayRoot r;
    std::vector<std::vector<std::string>> calls;
    std::vector<std::set<std::string>> trees;
  };
  Run clean, withVariables;
  for (Run* run : {&clean, &withVariables}) {
    ThrowawayRoot& r = run->r;
    const std::string env = run == &withVariables ? polluted : "";
    test::WriteFile(r.tools / "answers", q + "host string backup.example.net\n" + q + "port string 17018\n" + q +
                                             "account string alice\n" + q + "password password secret\n");
    ASSERT_EQ(RunShell("env DPKG_ROOT=" + Quote(r.root.path()) + " debconf-set-selections " +
                       Quote(r.tools / "answers")).status, 0);
    for (const std::string& step : {"-i" + packages, "-i " + Quote(PackageFile(Packages()[0])), "-r" + names,
                                    "-P" + names}) {
      Shell done = r.Dpkg(step, env);
      ASSERT_EQ(done.status, 0) << step << "\n" << done.output;
      run->calls.push_back(r.Calls());
      std::set<std::string> tree;
      for (const fs::directory_entry& e : fs::recursive_directory_iterator(r.root.path()))
        tree.insert(fs::relative(e.path(), r.root.path()).string());
      run->trees.push_back(tree);
      if (step == "-i" + packages) {
        EXPECT_EQ(r.InstallDir("KelvaraBackup Server"), "/var/lib/kelvarabackup/");
        EXPECT_EQ(r.InstallDir("KelvaraBackup Client Service"), "/var/lib/kelvarabackup-clientservice/");
        TKelvaraClientServiceConfig config;
        config.LoadFromFile(r.root / "var/lib/kelvarabackup-clientservice/config.xml");
        EXPECT_EQ(config.Port, 17018);
      }
    }
  }
  EXPECT_EQ(withVariables.calls, clean.calls);
  EXPECT_EQ(withVariables.trees, clean.trees);
  EXPECT_FALSE(clean.calls[0].empty());
  std::set<std::string> reached;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(trap.path()))
    reached.insert(e.path().filename().string());
  EXPECT_EQ(reached, std::set<std::string>{"systemctl"});
}

// lintian finds no error in any package and no warning but those the packages have always had
// (the resource library without its C library, pkexec in the administration tool's menu entry);
// every command on the path has its manual page. Its overrides are the packages' own (/opt), each
// with its reason. One run for all three: lintian starts slowly. scripts/install-deps installs it.
TEST(InstallerPackages, LintianReportsNoErrorsAndNoNewWarnings) {
  ASSERT_EQ(RunShell("command -v lintian").status, 0) << "lintian is not installed (scripts/install-deps)";
  std::string files;
  for (const PackageCase& c : Packages()) files += " " + Quote(PackageFile(c));
  Shell r = RunShell("lintian --fail-on none --tag-display-limit 0" + files);
  ASSERT_EQ(r.status, 0) << r.output;
  const std::set<std::string> known = {
      "W: kelvarabackup-server: desktop-command-not-in-package pkexec "
      "[usr/share/applications/kelvarabackup-admin.desktop]",
      "W: kelvarabackup-client: shared-library-lacks-prerequisites [opt/kelvara/client/libkvb_res.so]",
      "W: kelvarabackup-server: shared-library-lacks-prerequisites [opt/kelvara/server/libkvb_res.so]",
  };
  for (const std::string& line : Lines(r.output)) {
    EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
    EXPECT_EQ(line.find("manual-page"), std::string::npos) << line;
    if (line.rfind("W: ", 0) == 0) {
      EXPECT_TRUE(known.count(line)) << "new: " << line;
    }
  }
}

}  // namespace
}  // namespace kelvara
