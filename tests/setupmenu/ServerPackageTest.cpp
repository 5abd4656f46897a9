// The server package and the server's one home: an upgrade under an administrator's own unit
// leaves the home where that unit has the server work; the installed kelvarasvc started by
// hand serves the package's home, and its INSTALL leaves the package's unit alone. The
// packages' version rises with the commits, and no package lists /opt. dpkg installs below
// throwaway roots only; the installed program runs there with the root's paths ($DPKG_ROOT).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "PackageRoot.h"
#include "platform/Registry.h"
#include "server/AccountPassword.h"
#include "server/KelvaraDatabase.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"

namespace kelvara::test {
namespace {

namespace fs = std::filesystem;

constexpr char kServerPackage[] = "kelvarabackup-server";
constexpr char kServerKey[] = "KelvaraBackup Server";
constexpr char kInstalledProgram[] = "opt/kelvara/server/kelvarasvc";

// The server package as the packages before its own unit had it: this build's kelvarasvc in
// /opt/kelvara/server, whose INSTALL in the postinst writes the unit into /etc/systemd/system
// (and records the program's folder as the home), enabled by deb-systemd-helper.
fs::path InstallEraServerPackage(const fs::path& build) {
  const fs::path tree = build / "tree";
  EXPECT_EQ(RunShellCommand("dpkg-deb -x " + ShellQuoted(BuiltPackage(kServerPackage)) + " " +
                            ShellQuoted(build / "new")).status, 0);
  fs::create_directories(tree / "opt/kelvara/server");
  fs::copy_file(build / "new" / kInstalledProgram, tree / kInstalledProgram);
  fs::create_directories(tree / "DEBIAN");
  const std::string arch = RunShellCommand("dpkg-deb -f " + ShellQuoted(BuiltPackage(kServerPackage)) +
                                           " Architecture").output;
  WriteFile(tree / "DEBIAN/control", std::string("Package: ") + kServerPackage + "\nVersion: 0.9.0\nArchitecture: " +
                                         arch + "Maintainer: Kelvara Backup developers <backup@kelvara.example.org>\n"
                                         "Description: the server as the packages before its unit had it\n");
  WriteFile(tree / "DEBIAN/postinst",
            "#!/bin/sh\nset -e\nif [ \"$1\" = configure ]; then\n"
            "  \"${DPKG_ROOT:-}/opt/kelvara/server/kelvarasvc\" INSTALL SILENT\n"
            "  if deb-systemd-helper --quiet was-enabled KelvaraService.service; then\n"
            "    deb-systemd-helper enable KelvaraService.service >/dev/null || true\n"
            "  else\n"
            "    deb-systemd-helper update-state KelvaraService.service >/dev/null || true\n"
            "  fi\nfi\n");
  fs::permissions(tree / "DEBIAN/postinst", fs::perms(0755));
  const TShellRun built = RunShellCommand("dpkg-deb --root-owner-group -b " + ShellQuoted(tree) + " " +
                                          ShellQuoted(build / "old.deb"));
  EXPECT_EQ(built.status, 0) << built.output;
  return build / "old.deb";
}

void AddAccount(const fs::path& home, const std::string& user) {
  ServerProcess(home).WithConfig([&](TKelvaraConfigDatabase& db) {
    db.Database().ExecSQL("insert into users (user_name, password, accounttype) values (?, ?, 2)",
                          {user, HashAccountPassword(user + "-pw", 1000)});
  });
}

// The installed kelvarasvc started as a unit without KELVARA_HOME, or by hand, starts it: it
// finds its home itself. It must come up on `home` (its port is written there) and let `user`
// in.
void ExpectServes(const TDpkgRoot& r, const fs::path& home, const std::string& user) {
  ServerProcess server(home);
  server.RunInstalled(r.root / kInstalledProgram);
  server.UnsetEnv("KELVARA_REGISTRY");
  server.SetEnv("DPKG_ROOT", r.root.path().string());
  ASSERT_NO_THROW(server.Start()) << "no server came up on " << home;
  ServerTestClient client(server.Port());
  EXPECT_EQ(client.LoginClient(user, user + "-pw"), -1) << home;
  EXPECT_EQ(server.Stop(), 0);
}

// The unit earlier packages had kelvarasvc INSTALL write, with the administrator's Nice=5 added:
// it names no KELVARA_HOME. The upgrade keeps the unit, leaves the home in /opt where that unit
// has the server work, records it there, restarts the service and says how to move the home;
// doing so (the variable added, dpkg-reconfigure) moves it to /var/lib/kelvarabackup, where the
// program without the variable finds it too.
TEST(ServerPackage, UpgradeUnderTheAdministratorsUnitWithoutAHomeLeavesTheHomeWhereThatUnitRunsTheServer) {
  TDpkgRoot r;
  TempDir build;
  const TShellRun old = r.Dpkg("-i " + ShellQuoted(InstallEraServerPackage(build.path())));
  ASSERT_EQ(old.status, 0) << old.output;
  const fs::path unit = r.root / "etc/systemd/system/KelvaraService.service";
  ASSERT_TRUE(fs::is_regular_file(unit));
  std::string administrators = ReadFile(unit);
  administrators.insert(administrators.find("[Service]\n") + 10, "Nice=5\n");
  WriteFile(unit, administrators);
  const fs::path optHome = r.root / "opt/kelvara/server";
  const fs::path varHome = r.root / "var/lib/kelvarabackup";
  AddAccount(optHome, "alice");
  r.Calls();

  const TShellRun upgrade = r.Dpkg("-i " + ShellQuoted(BuiltPackage(kServerPackage)));
  ASSERT_EQ(upgrade.status, 0) << upgrade.output;
  EXPECT_NE(upgrade.output.find(
                "\nkelvarabackup-server: /etc/systemd/system/KelvaraService.service is yours and stays; it names no "
                "KELVARA_HOME, so the server's home stays in /opt/kelvara/server, where it runs the server. To move "
                "the home to /var/lib/kelvarabackup, add Environment=KELVARA_HOME=/var/lib/kelvarabackup to that "
                "unit, then run \"dpkg-reconfigure kelvarabackup-server\".\n"),
            std::string::npos)
      << upgrade.output;
  EXPECT_EQ(upgrade.output.find("where the service's files now are"), std::string::npos) << upgrade.output;
  EXPECT_EQ(upgrade.output.find("moved"), std::string::npos) << upgrade.output;
  EXPECT_EQ(ReadFile(unit), administrators);
  EXPECT_TRUE(fs::exists(optHome / "config/config.db3"));
  EXPECT_FALSE(fs::exists(varHome / "config"));
  EXPECT_EQ(r.InstallDir(kServerKey), "/opt/kelvara/server/");
  EXPECT_EQ(r.Calls(), (std::vector<std::string>{"systemctl --system daemon-reload",
                                                 "deb-systemd-invoke restart KelvaraService.service"}));
  ExpectServes(r, optHome, "alice");

  std::string named = administrators;
  named.insert(named.find("[Service]\n") + 10, "Environment=KELVARA_HOME=/var/lib/kelvarabackup\n");
  WriteFile(unit, named);
  const TShellRun reconfigure = r.Reconfigure(kServerPackage);
  ASSERT_EQ(reconfigure.status, 0) << reconfigure.output;
  EXPECT_NE(reconfigure.output.find("kelvarabackup-server: the server's home moved from /opt/kelvara/server to "
                                    "/var/lib/kelvarabackup.\n"),
            std::string::npos)
      << reconfigure.output;
  EXPECT_EQ(reconfigure.output.find("KELVARA_HOME"), std::string::npos) << reconfigure.output;
  EXPECT_FALSE(fs::exists(optHome / "config"));
  EXPECT_EQ(r.InstallDir(kServerKey), "/var/lib/kelvarabackup/");
  EXPECT_EQ(r.Calls(), (std::vector<std::string>{"deb-systemd-invoke stop KelvaraService.service",
                                                 "systemctl --system daemon-reload",
                                                 "deb-systemd-invoke restart KelvaraService.service"}));
  ExpectServes(r, varHome, "alice");
}

// With the package installed, /usr/bin/kelvarasvc (a link to the program in
// /opt/kelvara/server) started by hand, as on a machine without systemd, serves the package's
// home: the account made there logs in. INSTALL and UNINSTALL say that the package's unit runs
// the server and change nothing.
TEST(ServerPackage, TheInstalledServerStartedByHandServesThePackagesHomeAndInstallChangesNothing) {
  TDpkgRoot r;
  const TShellRun install = r.Dpkg("-i " + ShellQuoted(BuiltPackage(kServerPackage)));
  ASSERT_EQ(install.status, 0) << install.output;
  ASSERT_EQ(fs::read_symlink(r.root / "usr/bin/kelvarasvc"), fs::path("/") / kInstalledProgram);
  const fs::path varHome = r.root / "var/lib/kelvarabackup";
  AddAccount(varHome, "alice");
  ExpectServes(r, varHome, "alice");

  auto units = [&] {
    return RunShellCommand("cd " + ShellQuoted(r.root / "etc/systemd/system") + " && ls -lR").output;
  };
  const std::string enabled = units();
  struct Case {
    const char* command;
    int status;
    const char* said;
  };
  for (const Case& k : {Case{"INSTALL", 0, "INSTALL wrote no unit and recorded nothing."},
                        Case{"UNINSTALL", 1,
                             "UNINSTALL removed nothing; removing the package kelvarabackup-server removes the "
                             "service."}}) {
    SCOPED_TRACE(k.command);
    const TShellRun run = RunShellCommand("env -u KELVARA_HOME -u KELVARA_REGISTRY -u KELVARA_SYSTEMD_DIR DPKG_ROOT=" +
                                          ShellQuoted(r.root.path()) + " " + ShellQuoted(r.root / kInstalledProgram) +
                                          " " + k.command);
    EXPECT_EQ(run.status, k.status) << run.output;
    EXPECT_EQ(run.output, std::string("The server package's unit /lib/systemd/system/KelvaraService.service runs "
                                      "this server, on its home /var/lib/kelvarabackup: ") +
                              k.said + "\n");
    EXPECT_EQ(units(), enabled);
    EXPECT_EQ(r.InstallDir(kServerKey), "/var/lib/kelvarabackup/");
  }
}

std::string UnitState(const TDpkgRoot& r, const std::string& unit) {
  std::string state = RunShellCommand("/usr/bin/systemctl --root=" + ShellQuoted(r.root.path()) + " is-enabled " + unit).output;
  while (!state.empty() && state.back() == '\n') state.pop_back();
  return state;
}

// What the installed kelvarasvc started by hand (no KELVARA_HOME, the root's store) says, with its
// exit status: it is stopped once it has said which home it takes.
TShellRun InstalledServerByHand(const TDpkgRoot& r) {
  return RunShellCommand("env -u KELVARA_HOME -u KELVARA_REGISTRY DPKG_ROOT=" + ShellQuoted(r.root.path()) +
                         " timeout -s TERM 5 " + ShellQuoted(r.root / kInstalledProgram));
}

// The recorded home was made at the first install, and once its disk is not mounted (here: its
// contents moved away, leaving the empty folder) an upgrade, a reconfigure, a reinstall and an
// install after a removal (which keeps the home recorded) each stop with a line naming the home,
// make nothing in it and leave the unit enabled or disabled, as they found it; so does an
// install after a removal by a package that took the record away, which dpkg says was configured
// before. Each time the home is back, configuring the package finishes. A folder where the
// registry store's file belongs stops the step too, named, and so does the server started by
// hand.
TEST(ServerPackage, ARecordedHomeWithoutItsConfigFolderStopsEveryLaterConfigureAndNothingIsMade) {
  const std::string then =
      ": is its disk mounted? Nothing was changed; once the home is back, run \"dpkg --configure -a\" (or "
      "\"dpkg-reconfigure kelvarabackup-server\").\n";
  const std::string recorded =
      "kelvarabackup-server: the server's home /var/lib/kelvarabackup, recorded as InstallDir, holds no config folder" +
      then;
  TempDir build;
  const fs::path earlier = PackageWithVersion(BuiltPackage(kServerPackage), "0.9.1", build.path());
  for (const std::string state : {"enabled", "disabled"}) {
    SCOPED_TRACE("unit " + state);
    TDpkgRoot r;
    const TShellRun install = r.Dpkg("-i " + ShellQuoted(earlier));
    ASSERT_EQ(install.status, 0) << install.output;
    const fs::path home = r.root / "var/lib/kelvarabackup";
    ASSERT_TRUE(fs::is_directory(home / "config"));
    AddAccount(home, "alice");
    if (state == "disabled") {
      ASSERT_EQ(RunShellCommand("/usr/bin/systemctl --root=" + ShellQuoted(r.root.path()) +
                                " disable KelvaraService.service").status, 0);
    }
    // The step meets the home with its disk not mounted; then the disk is back.
    auto unmounted = [&](const char* what, const std::function<TShellRun()>& step, const std::string& stopped) {
      SCOPED_TRACE(what);
      const std::string before = UnitState(r, "KelvaraService.service");
      fs::rename(home, r.root / "elsewhere");
      fs::create_directory(home);
      r.Calls();
      const TShellRun run = step();
      EXPECT_NE(run.status, 0) << run.output;
      EXPECT_EQ(Occurrences(run.output, stopped), 1u) << run.output;
      EXPECT_TRUE(fs::is_empty(home));
      EXPECT_EQ(UnitState(r, "KelvaraService.service"), before);
      EXPECT_EQ(r.Calls(), std::vector<std::string>{});
      fs::remove(home);
      fs::rename(r.root / "elsewhere", home);
      const TShellRun finished = r.Dpkg("--configure -a");
      ASSERT_EQ(finished.status, 0) << finished.output;
      EXPECT_EQ(UnitState(r, "KelvaraService.service"), state);
      EXPECT_EQ(r.InstallDir(kServerKey), "/var/lib/kelvarabackup/");
    };
    const auto installed = [&] { return r.Dpkg("-i " + ShellQuoted(BuiltPackage(kServerPackage))); };
    unmounted("upgrade", installed, recorded);
    unmounted("reconfigure", [&] { return r.Reconfigure(kServerPackage); }, recorded);
    unmounted("reinstall", installed, recorded);
    ASSERT_EQ(r.Dpkg(std::string("-r ") + kServerPackage).status, 0);
    unmounted("install after a removal", installed, recorded);
    if (state == "enabled") {
      ASSERT_EQ(r.Dpkg(std::string("-r ") + kServerPackage).status, 0);
      platform::TRegistry reg(platform::HKEY_LOCAL_MACHINE, r.root / "etc/kelvara");
      ASSERT_TRUE(reg.OpenKey(std::string("Software\\") + kServerKey, false));
      ASSERT_TRUE(reg.DeleteValue("InstallDir"));
      unmounted("install after a removal that forgot the home", installed,
                "kelvarabackup-server: the server's home /var/lib/kelvarabackup, where the package was configured "
                "before, holds no config folder" + then);
    }
    ExpectServes(r, home, "alice");
  }

  TDpkgRoot r;
  ASSERT_EQ(r.Dpkg("-i " + ShellQuoted(BuiltPackage(kServerPackage))).status, 0);
  const fs::path store = r.root / "etc/kelvara/registry";
  fs::rename(store, r.root / "etc/kelvara/registry.kept");
  fs::create_directory(store);
  const TShellRun reconfigure = r.Reconfigure(kServerPackage);
  EXPECT_NE(reconfigure.status, 0);
  EXPECT_NE(reconfigure.output.find("kvbregistry: the registry store " + store.string() + " cannot be read: Cannot read " +
                                    store.string() + ": Is a directory\n"),
            std::string::npos)
      << reconfigure.output;
  const TShellRun byHand = InstalledServerByHand(r);
  EXPECT_EQ(byHand.status, 1);
  EXPECT_EQ(byHand.output, "kelvarasvc: The server's home is not known: the registry store that records it as InstallDir "
                           "of \"Software\\KelvaraBackup Server\" cannot be read (Cannot read " +
                               store.string() + ": Is a directory). Nothing was created; this server does not start.\n");
}

// A drop-in of the administrator's names another home for the server, as systemd reads it:
// plainly, in single quotes, or in double quotes with a blank in the folder's name. The scripts
// record that folder as InstallDir and make its config folder, the unit gives the server that
// folder, and the installed kelvarasvc started by hand serves it.
TEST(ServerPackage, ADropInNamingAnotherHomeIsTheOneHomeOfTheScriptsTheUnitAndAHandStart) {
  struct Case {
    const char* what;
    std::string line;
    std::string home;
  };
  for (const Case& k : {Case{"plain", "Environment=KELVARA_HOME=/srv/x", "/srv/x"},
                        Case{"single quotes", "Environment='KELVARA_HOME=/srv/x'", "/srv/x"},
                        Case{"double quotes and a blank", "Environment=\"KELVARA_HOME=/srv/backup disk\" OTHER=1",
                             "/srv/backup disk"}}) {
    SCOPED_TRACE(k.what);
    TDpkgRoot r;
    const fs::path home = r.root.path() / fs::path(k.home).relative_path();
    fs::create_directories(home);
    fs::create_directories(r.root / "etc/systemd/system/KelvaraService.service.d");
    WriteFile(r.root / "etc/systemd/system/KelvaraService.service.d/home.conf", "[Service]\n" + k.line + "\n");
    const TShellRun install = r.Dpkg("-i " + ShellQuoted(BuiltPackage(kServerPackage)));
    ASSERT_EQ(install.status, 0) << install.output;
    EXPECT_EQ(r.InstallDir(kServerKey), k.home + "/");
    EXPECT_TRUE(fs::is_directory(home / "config"));
    EXPECT_FALSE(fs::exists(r.root / "var/lib/kelvarabackup/config"));
    const TShellRun unit = RunShellCommand("DPKG_ROOT=" + ShellQuoted(r.root.path()) + " " +
                                           ShellQuoted(r.root / "opt/kelvara/server/kvbregistry") +
                                           " unit-home KelvaraService.service " +
                                           ShellQuoted(r.root / "lib/systemd/system/KelvaraService.service"));
    EXPECT_EQ(unit.output, k.home + "\n");
    AddAccount(home, "alice");
    ExpectServes(r, home, "alice");
    const TShellRun again = r.Reconfigure(kServerPackage);
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(r.InstallDir(kServerKey), k.home + "/");
  }

  // Added to a server with accounts, such a drop-in moves nothing, and configuring says what
  // stays in which folder; moved by hand as it says, the home serves its accounts from there, and
  // configuring again has nothing left behind to name.
  TDpkgRoot r;
  ASSERT_EQ(r.Dpkg("-i " + ShellQuoted(BuiltPackage(kServerPackage))).status, 0);
  const fs::path old = r.root / "var/lib/kelvarabackup", home = r.root / "srv/z";
  AddAccount(old, "alice");
  fs::create_directories(home);
  fs::create_directories(r.root / "etc/systemd/system/KelvaraService.service.d");
  WriteFile(r.root / "etc/systemd/system/KelvaraService.service.d/home.conf", "[Service]\nEnvironment=KELVARA_HOME=/srv/z\n");
  const std::string named =
      "kelvarabackup-server: the unit that runs KelvaraService.service names KELVARA_HOME=/srv/z, so the server's home "
      "is there.\n";
  const TShellRun added = r.Reconfigure(kServerPackage);
  ASSERT_EQ(added.status, 0) << added.output;
  EXPECT_NE(added.output.find(named + "kelvarabackup-server: nothing was moved: /var/lib/kelvarabackup still holds "
                                      "config, which the server no longer uses; to keep them, stop the service, move "
                                      "them to /srv/z (in place of what is there) and run \"dpkg-reconfigure "
                                      "kelvarabackup-server\".\n"),
            std::string::npos)
      << added.output;
  EXPECT_EQ(r.InstallDir(kServerKey), "/srv/z/");
  fs::remove_all(home / "config");
  fs::rename(old / "config", home / "config");
  const TShellRun moved = r.Reconfigure(kServerPackage);
  ASSERT_EQ(moved.status, 0) << moved.output;
  EXPECT_NE(moved.output.find(named), std::string::npos) << moved.output;
  EXPECT_EQ(moved.output.find("still holds"), std::string::npos) << moved.output;
  ExpectServes(r, home, "alice");
}

// A checkout of its own for the version script: the script and its commit-stamp (with the
// attribute that has git archive fill it in) as the source tree holds them, committed at the
// times given.
class VersionRepo {
 public:
  VersionRepo() {
    EXPECT_EQ(RunShellCommand("git init -q " + ShellQuoted(repo.path())).status, 0);
    const fs::path scripts = fs::path(KVB_VERSION_SCRIPT).parent_path();
    fs::create_directories(repo / "debian");
    for (const char* file : {"version.sh", "commit-stamp", ".gitattributes"})
      fs::copy_file(scripts / file, repo / "debian" / file);
  }
  // Commits at `when` (UTC, "2026-12-15T13:40:05Z").
  void Commit(const std::string& when) {
    const TShellRun commit = RunShellCommand(
        "cd " + ShellQuoted(repo.path()) + " && git add -A && GIT_COMMITTER_DATE=" + when + " GIT_AUTHOR_DATE=" + when +
        " git -c user.name=t -c user.email=t@example.org commit -q --allow-empty -m change");
    EXPECT_EQ(commit.status, 0) << commit.output;
  }
  // The version the tree `source` (the checkout by default) gives, through a stamp in `stamp`;
  // `env` goes before the script's command line.
  std::string Version(const fs::path& source = {}, const std::string& env = "") {
    const fs::path tree = source.empty() ? repo.path() : source;
    const std::string script = env + " sh " + ShellQuoted(tree / "debian/version.sh");
    const TShellRun stamped = RunShellCommand(script + " stamp " + ShellQuoted(tree) + " " + ShellQuoted(stamp));
    EXPECT_EQ(stamped.status, 0) << stamped.output;
    const TShellRun v = RunShellCommand(script + " version " + ShellQuoted(stamp) + " 1.0.0");
    EXPECT_EQ(v.status, 0) << v.output;
    return v.output.substr(0, v.output.find('\n'));
  }

  TempDir repo, out;
  const fs::path stamp = out / "stamp";
};

bool Later(const std::string& a, const std::string& b) {
  return RunShellCommand("dpkg --compare-versions '" + a + "' gt '" + b + "'").status == 0;
}

// The packages' Debian version is the project's followed by the time of the commit, so the
// packages of a later commit upgrade those of an earlier one, and both upgrade the earlier
// packages' 1.0.0. Commits of one second rise in their order; git's warnings (a tag named HEAD)
// and its refusal of a checkout another user owns change nothing. The stamp of a commit is
// written only when another commit is checked out (the packages are made anew then, the
// programs never).
TEST(ServerPackage, VersionRisesWithEveryCommitWhatEverGitSaysBeside) {
  VersionRepo v;
  v.Commit("2026-12-15T13:40:05Z");
  const std::string first = v.Version();
  EXPECT_EQ(first, "1.0.0+20261215.134005");
  EXPECT_TRUE(Later(first, "1.0.0"));

  // The same commit again: the stamp stays as it was, so nothing is made anew.
  const timespec longAgo[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, v.stamp.c_str(), longAgo, 0), 0);
  EXPECT_EQ(v.Version(), first);
  struct stat st {};
  ASSERT_EQ(::stat(v.stamp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1);

  // Commits of one second, as a rebase or a script makes them.
  v.Commit("2026-12-16T08:00:00Z");
  const std::string second = v.Version();
  EXPECT_EQ(second, "1.0.0+20261216.080000");
  v.Commit("2026-12-16T08:00:00Z");
  const std::string third = v.Version();
  EXPECT_EQ(third, "1.0.0+20261216.080000.1");
  v.Commit("2026-12-16T08:00:00Z");
  const std::string fourth = v.Version();
  EXPECT_EQ(fourth, "1.0.0+20261216.080000.2");
  const std::vector<std::string> inOrder = {"1.0.0", first, second, third, fourth};
  for (size_t i = 1; i < inOrder.size(); ++i) {
    EXPECT_TRUE(Later(inOrder[i], inOrder[i - 1])) << inOrder[i] << " after " << inOrder[i - 1];
    EXPECT_FALSE(Later(inOrder[i - 1], inOrder[i])) << inOrder[i - 1] << " before " << inOrder[i];
  }

  // git warns of a tag named HEAD on every command, and refuses a checkout it takes for another
  // user's (as a developer's checkout is to root, who makes the packages) unless told it is safe.
  ASSERT_EQ(RunShellCommand("cd " + ShellQuoted(v.repo.path()) + " && git tag HEAD HEAD~2").status, 0);
  EXPECT_EQ(v.Version(), fourth);
  EXPECT_EQ(v.Version({}, "GIT_TEST_ASSUME_DIFFERENT_OWNER=1"), fourth);
  ASSERT_NE(RunShellCommand("cd " + ShellQuoted(v.repo.path()) + " && GIT_TEST_ASSUME_DIFFERENT_OWNER=1 git log -1")
                .status,
            0)
      << "git no longer refuses the checkout: the case above proves nothing";
}

// A tree that git archive made of a commit (a release's tarball) has no history, but the
// commit it was made from: it gets that commit's version, whenever it is built. A tree with
// neither says so and makes no package.
TEST(ServerPackage, TreeFromGitArchiveHasItsCommitsVersionAndATreeWithoutOneMakesNoPackage) {
  VersionRepo v;
  v.Commit("2026-12-15T13:40:05Z");
  const std::string older = v.Version();
  v.Commit("2026-12-17T09:30:00Z");
  const std::string newer = v.Version();
  TempDir unpacked;
  const TShellRun archived = RunShellCommand("cd " + ShellQuoted(v.repo.path()) + " && git archive HEAD~1 | tar -x -C " +
                                             ShellQuoted(unpacked.path()));
  ASSERT_EQ(archived.status, 0) << archived.output;
  EXPECT_EQ(v.Version(unpacked.path()), older);
  EXPECT_TRUE(Later(newer, older));
  const TShellRun made = RunShellCommand("sh " + ShellQuoted(unpacked / "debian/version.sh") + " make " +
                                         ShellQuoted(v.stamp) + " 1.0.0 " + ShellQuoted(KVB_CHANGELOG_TEMPLATE) + " " +
                                         ShellQuoted(v.out.path()) + " server:kelvarabackup-server");
  ASSERT_EQ(made.status, 0) << made.output;
  EXPECT_EQ(ReadFile(v.out / "package-version.cmake"), "set(CPACK_DEBIAN_PACKAGE_VERSION \"" + older + "\")\n");

  // A copy of the checkout without its history: no version from anywhere.
  TempDir plain, out;
  fs::copy(v.repo / "debian", plain / "debian", fs::copy_options::recursive);
  const std::string script = "sh " + ShellQuoted(plain / "debian/version.sh");
  ASSERT_EQ(RunShellCommand(script + " stamp " + ShellQuoted(plain.path()) + " " + ShellQuoted(out / "stamp")).status, 0);
  EXPECT_EQ(ReadFile(out / "stamp"), "none\n");
  const TShellRun refused = RunShellCommand(script + " make " + ShellQuoted(out / "stamp") + " 1.0.0 " +
                                            ShellQuoted(KVB_CHANGELOG_TEMPLATE) + " " + ShellQuoted(out.path()) +
                                            " server:kelvarabackup-server");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.output, "The source folder has no version: it is no git checkout of its own, and " +
                                (plain / "debian/commit-stamp").string() +
                                " holds no commit (git archive fills it in); no package is made.\n");
  EXPECT_FALSE(fs::exists(out / "package-version.cmake"));
  EXPECT_FALSE(fs::exists(out / "debian"));
}

// The checkout's own history gives the version, also where a filled commit-stamp was committed
// (as a tree git archive made holds it): the versions keep rising with later commits. A shallow
// clone gives the version a whole clone of that commit gives when its history reaches back past
// its commit's second, or none and says why; it never gives another.
TEST(ServerPackage, TheCheckoutsHistoryWinsOverAFilledStampAndAShallowCloneNeverGivesAnotherVersion) {
  VersionRepo v;
  v.Commit("2026-12-15T13:40:05Z");
  const std::string stamped = v.Version();
  WriteFile(v.repo / "debian/commit-stamp", "1797341405 0123abc\n");
  v.Commit("2026-12-16T08:00:00Z");
  EXPECT_EQ(v.Version(), "1.0.0+20261216.080000");
  v.Commit("2026-12-16T08:00:00Z");
  const std::string whole = v.Version();
  EXPECT_EQ(whole, "1.0.0+20261216.080000.1");
  EXPECT_TRUE(Later(whole, stamped));

  // Depth 2 stops at the commit of the same second, which may have earlier ones of that second
  // beyond it: no version. Depth 3 reaches an older second: the whole clone's version.
  TempDir clones;
  for (const int depth : {2, 3}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    const fs::path clone = clones / ("depth" + std::to_string(depth));
    const TShellRun cloned = RunShellCommand("git clone -q --depth " + std::to_string(depth) + " file://" +
                                             ShellQuoted(v.repo.path()) + " " + ShellQuoted(clone));
    ASSERT_EQ(cloned.status, 0) << cloned.output;
    const std::string script = "sh " + ShellQuoted(clone / "debian/version.sh");
    ASSERT_EQ(RunShellCommand(script + " stamp " + ShellQuoted(clone) + " " + ShellQuoted(v.stamp)).status, 0);
    const TShellRun shallow = RunShellCommand(script + " version " + ShellQuoted(v.stamp) + " 1.0.0");
    if (depth == 3) {
      EXPECT_EQ(shallow.status, 0) << shallow.output;
      EXPECT_EQ(shallow.output, whole + "\n");
    } else {
      EXPECT_EQ(shallow.status, 1);
      EXPECT_EQ(shallow.output, "The source folder has no version: it is a shallow clone, which may lack earlier "
                                "commits of its commit's second that the version counts; fetch its whole history (git "
                                "fetch --unshallow) to make packages; no package is made.\n");
    }
  }
}

// Each package of this build carries the version its making wrote for cpack, above the
// project's, and its changelog's entry names it.
TEST(ServerPackage, EachPackageAndItsChangelogCarryTheBuildsVersion) {
  const std::string written = ReadFile(KVB_PACKAGE_VERSION_FILE);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(written, m, std::regex("set\\(CPACK_DEBIAN_PACKAGE_VERSION \"([^\"]+)\"\\)\n")))
      << written;
  const std::string version = m[1].str();
  EXPECT_TRUE(std::regex_match(version, std::regex(std::string(KVB_PROJECT_VERSION) +
                                                   "\\+20[0-9]{6}\\.[0-9]{6}(\\.[0-9]+)?")))
      << version;
  EXPECT_TRUE(Later(version, KVB_PROJECT_VERSION)) << version;
  for (const char* package : {"kelvarabackup-server", "kelvarabackup-client", "kelvarabackup-clientservice"}) {
    SCOPED_TRACE(package);
    EXPECT_EQ(RunShellCommand("dpkg-deb -f " + ShellQuoted(BuiltPackage(package)) + " Version").output, version + "\n");
    const TShellRun changelog = RunShellCommand("dpkg-deb --fsys-tarfile " + ShellQuoted(BuiltPackage(package)) +
                                                " | tar -xO ./usr/share/doc/" + package + "/changelog.gz | zcat");
    EXPECT_EQ(changelog.output.substr(0, changelog.output.find('\n')),
              std::string(package) + " (" + version + ") stable; urgency=medium");
  }
}

// /opt is base-files' (it makes the folder without listing it): no package lists it, so
// removing and purging the packages on a system whose /opt holds another program's folder
// leaves it without a word, also after the purge took the client service's files that an
// upgrade left beside its program, and dpkg names no package as the owner of /opt.
TEST(ServerPackage, NoPackageListsOptAndRemovalLeavesItWithoutAWord) {
  const std::vector<std::string> packages = {"kelvarabackup-server", "kelvarabackup-client",
                                             "kelvarabackup-clientservice"};
  std::string files, names;
  for (const std::string& package : packages) {
    const TShellRun listed = RunShellCommand("dpkg-deb -c " + ShellQuoted(BuiltPackage(package)));
    ASSERT_EQ(listed.status, 0) << listed.output;
    EXPECT_EQ(listed.output.find(" ./opt/\n"), std::string::npos) << package;
    EXPECT_NE(listed.output.find(" ./opt/kelvara/\n"), std::string::npos) << package;
    files += " " + ShellQuoted(BuiltPackage(package));
    names += " " + package;
  }
  TDpkgRoot r;
  fs::create_directories(r.root / "opt/other");
  WriteFile(r.root / "opt/other/program", "another program's\n");
  const TShellRun install = r.Dpkg("-i" + files);
  ASSERT_EQ(install.status, 0) << install.output;
  EXPECT_NE(RunShellCommand("dpkg-query --admindir=" + ShellQuoted(r.root / "var/lib/dpkg") + " -S /opt").status, 0);
  WriteFile(r.root / "opt/kelvara/clientservice/config.xml", "<config/>\n");
  for (const std::string& step : {"-r" + names, "-P" + names}) {
    const TShellRun run = r.Dpkg(step);
    ASSERT_EQ(run.status, 0) << step << "\n" << run.output;
    EXPECT_EQ(run.output.find("'/opt'"), std::string::npos) << step << "\n" << run.output;
  }
  EXPECT_EQ(ReadFile(r.root / "opt/other/program"), "another program's\n");
  EXPECT_FALSE(fs::exists(r.root / "opt/kelvara"));
}

}  // namespace
}  // namespace kelvara::test
