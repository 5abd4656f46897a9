// The two services of the packages as an administrator meets them where systemd does not run
// (a container, a chroot): the installed client service started by hand works on its package's
// home and its INSTALL leaves the package's unit alone; an upgrade names every old program that
// still runs; an administrator's drop-in that names the home gets no advice to add it. dpkg
// installs below throwaway roots only; the installed programs run there with the root's paths
// ($DPKG_ROOT).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "PackageRoot.h"
#include "clientservice/ClientIPC.h"
#include "tests/clientservice/ClientServiceTestSupport.h"
#include "server/AccountPassword.h"
#include "server/KelvaraDatabase.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"

extern char** environ;

namespace kelvara::test::installedservices {
namespace {

namespace fs = std::filesystem;

constexpr char kServerPackage[] = "kelvarabackup-server";
constexpr char kServicePackage[] = "kelvarabackup-clientservice";

// A program installed below the root, started by hand as on the installed system: without the
// test's home, registry store and system root, with $DPKG_ROOT naming the root and `env` added.
// Its standard output and error go to files of the test's.
class TInstalledProgram {
 public:
  TInstalledProgram(const TDpkgRoot& Root, const fs::path& Program, std::vector<std::string> Env = {}) {
    Env.push_back("DPKG_ROOT=" + Root.root.path().string());
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v = *e;
      bool drop = false;
      for (const char* name : {"KELVARA_HOME=", "KELVARA_REGISTRY=", "KELVARA_SYSTEM_ROOT=", "KELVARA_SYSTEMD_DIR=",
                               "DPKG_ROOT="})
        drop = drop || v.rfind(name, 0) == 0;
      if (!drop) Env.push_back(v);
    }
    std::vector<char*> envp;
    for (std::string& v : Env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string path = Program.string();
    char* argv[] = {path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (out / "stdout").c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (out / "stderr").c_str(), O_WRONLY | O_CREAT, 0600);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_GT(pid_, 0) << path;
  }
  ~TInstalledProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // SIGTERM; the exit status, -1 when it did not end within a minute (it is killed then).
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const bool ended = ServerProcess::WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t Pid() const { return pid_; }
  std::string Output() const { return ReadFile(out / "stdout"); }
  std::string ErrorOutput() const { return ReadFile(out / "stderr"); }

 private:
  TempDir out;
  pid_t pid_ = -1;
};

// The service's home as the installed system names it, and below the root.
const char kServiceHome[] = "/var/lib/kelvarabackup-clientservice";

// With the client service's package installed, kvbclsvc started by hand (as where systemd does
// not run) says that it works on the package's home, and does: the job of the config.xml there
// runs on request and its history lands there, nothing beside the program. INSTALL and
// UNINSTALL change nothing and say that the package's unit runs the service there; --help and
// the manual page name that home.
TEST(InstalledServices, ClientServiceStartedByHandWorksOnThePackagesHomeAndItsInstallChangesNothing) {
  TDpkgRoot r;
  const TShellRun install = r.Dpkg("-i " + ShellQuoted(BuiltPackage(kServicePackage)));
  ASSERT_EQ(install.status, 0) << install.output;
  const fs::path home = r.root / "var/lib/kelvarabackup-clientservice";
  const fs::path folder = r.root / "opt/kelvara/clientservice";
  ASSERT_TRUE(fs::is_directory(home));

  ServerProcess server;
  server.WithConfig([](TKelvaraConfigDatabase& db) { db.AddUser("carol", "carol-pw", kAccountNormal, ""); });
  server.Start();
  TempDir data;
  WriteFile(data / "a.txt", "alpha");
  TKelvaraBackupJob job;
  job.Title = "ByHand";
  job.Mode = bmFull;
  auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
  item->SetPath(data.path().string());
  item->Filters.AddFilter(sfkFile, false, "*");
  job.IncludeItems.Add(std::move(item));
  WriteConfig(home / "config.xml", "127.0.0.1", server.Port(), "carol", "carol-pw", {&job});

  PrivateClientIPC shm;
  TInstalledProgram service(r, folder / "kvbclsvc", {"KELVARA_CLSVC_PASS_MS=50"});
  ASSERT_TRUE(ServerProcess::WaitUntil([&] { return !service.Output().empty(); }));
  EXPECT_EQ(service.Output(), "kvbclsvc: The client service's home is " + home.string() +
                                  " (recorded as InstallDir of \"Software\\KelvaraBackup Client Service\").\n");
  TClientIPCBlock block;
  ASSERT_TRUE(ServerProcess::WaitUntil([&] { return block.Read().ServicePresent == 1; }));
  block.WriteRunJobRequest(job.JobID);
  ASSERT_TRUE(ServerProcess::WaitUntil([&] {
    return fs::exists(home / "backuphistory.xml") && block.Read().Status == csJobFinished;
  })) << service.ErrorOutput();
  EXPECT_NE(ReadFile(home / "backuphistory.xml").find("ByHand"), std::string::npos);
  EXPECT_TRUE(fs::exists(home / "jobhistory.xml"));
  EXPECT_EQ(service.Stop(), 0);
  EXPECT_EQ(service.ErrorOutput().find("no configuration"), std::string::npos) << service.ErrorOutput();
  for (const char* file : {"config.xml", "jobhistory.xml", "backuphistory.xml"})
    EXPECT_FALSE(fs::exists(folder / file)) << file;

  auto units = [&] { return RunShellCommand("cd " + ShellQuoted(r.root / "etc/systemd/system") + " && ls -lR").output; };
  const std::string before = units();
  const std::string installedHere = "env -u KELVARA_HOME -u KELVARA_REGISTRY -u KELVARA_SYSTEM_ROOT -u "
                                    "KELVARA_SYSTEMD_DIR DPKG_ROOT=" + ShellQuoted(r.root.path()) + " " +
                                    ShellQuoted(folder / "kvbclsvc");
  const std::string said = std::string("The client service package's unit /lib/systemd/system/KelvaraClientService.service "
                                       "runs this client service, on its home ") + kServiceHome + ": ";
  const TShellRun installed = RunShellCommand(installedHere + " INSTALL");
  EXPECT_EQ(installed.status, 0);
  EXPECT_EQ(installed.output, said + "INSTALL wrote no unit and recorded nothing.\n");
  const TShellRun uninstalled = RunShellCommand(installedHere + " UNINSTALL");
  EXPECT_EQ(uninstalled.status, 1);
  EXPECT_EQ(uninstalled.output,
            said + "UNINSTALL removed nothing; removing the package kelvarabackup-clientservice removes the service.\n");
  EXPECT_EQ(units(), before);
  EXPECT_EQ(r.InstallDir("KelvaraBackup Client Service"), std::string(kServiceHome) + "/");

  const std::string help = RunShellCommand(installedHere + " --help").output;
  const std::string page =
      RunShellCommand("zcat " + ShellQuoted(r.root / "usr/share/man/man1/kvbclsvc.1.gz") +
                      " | groff -man -Tascii -P-cbou -rLL=1000n -rHY=0")
          .output;
  for (const std::string& text : {help, page}) {
    EXPECT_NE(text.find("The client service package's home is /var/lib/kelvarabackup-clientservice"), std::string::npos)
        << text;
    EXPECT_NE(text.find("/lib/systemd/system/KelvaraClientService.service"), std::string::npos) << text;
  }
  EXPECT_EQ(fs::read_symlink(r.root / "usr/bin/kvbclsvc"), "/opt/kelvara/clientservice/kvbclsvc");
}

// The package as a later build of it: the same files under a higher version.
fs::path LaterPackage(const std::string& package, const fs::path& build) {
  const fs::path tree = build / package;
  EXPECT_EQ(RunShellCommand("dpkg-deb -R " + ShellQuoted(BuiltPackage(package)) + " " + ShellQuoted(tree)).status, 0);
  const TShellRun bumped = RunShellCommand("sed -i 's/^Version: .*/&.1/' " + ShellQuoted(tree / "DEBIAN/control"));
  EXPECT_EQ(bumped.status, 0) << bumped.output;
  const fs::path deb = build / (package + ".deb");
  const TShellRun built =
      RunShellCommand("dpkg-deb --root-owner-group -b " + ShellQuoted(tree) + " " + ShellQuoted(deb) + " >/dev/null");
  EXPECT_EQ(built.status, 0) << built.output;
  return deb;
}

// Where systemd does not run, an upgrade restarts nothing: the server and the client service
// started by hand serve on from the programs the upgrade replaced. The upgrade names each
// process that does, and says to restart it; once they were restarted, configuring again names
// none.
TEST(InstalledServices, AnUpgradeWithoutSystemdNamesEachOldProgramThatStillRuns) {
  TDpkgRoot r;
  fs::remove_all(r.root / "run/systemd");
  const TShellRun install = r.Dpkg("-i " + ShellQuoted(BuiltPackage(kServerPackage)) + " " +
                                   ShellQuoted(BuiltPackage(kServicePackage)));
  ASSERT_EQ(install.status, 0) << install.output;
  TempDir build;
  const fs::path laterServer = LaterPackage(kServerPackage, build.path());
  const fs::path laterService = LaterPackage(kServicePackage, build.path());

  auto byHand = std::make_unique<ServerProcess>(r.root / "var/lib/kelvarabackup");
  byHand->RunInstalled(r.root / "opt/kelvara/server/kelvarasvc");
  byHand->UnsetEnv("KELVARA_REGISTRY");
  byHand->UnsetEnv("KELVARA_SYSTEM_ROOT");
  byHand->SetEnv("DPKG_ROOT", r.root.path().string());
  ASSERT_NO_THROW(byHand->Start());
  PrivateClientIPC shm;
  auto service = std::make_unique<TInstalledProgram>(r, r.root / "opt/kelvara/clientservice/kvbclsvc");
  // The block goes with the service that made it: each look opens the present one.
  auto present = [] { return TClientIPCBlock().Read().ServicePresent == 1; };
  ASSERT_TRUE(ServerProcess::WaitUntil(present)) << service->Output() << service->ErrorOutput();

  const TShellRun upgrade = r.Dpkg("-i " + ShellQuoted(laterServer) + " " + ShellQuoted(laterService));
  ASSERT_EQ(upgrade.status, 0) << upgrade.output;
  EXPECT_NE(upgrade.output.find("\nkelvarabackup-server: the KelvaraBackup server in process " +
                                std::to_string(byHand->Pid()) +
                                " still runs the program this upgrade replaced, /opt/kelvara/server/kelvarasvc; "
                                "restart it to run the new one.\n"),
            std::string::npos)
      << upgrade.output;
  EXPECT_NE(upgrade.output.find("\nkelvarabackup-clientservice: the KelvaraBackup client service in process " +
                                std::to_string(service->Pid()) +
                                " still runs the program this upgrade replaced, "
                                "/opt/kelvara/clientservice/kvbclsvc; restart it to run the new one.\n"),
            std::string::npos)
      << upgrade.output;
  EXPECT_EQ(Occurrences(upgrade.output, "still runs"), 2u) << upgrade.output;
  EXPECT_TRUE(byHand->Running()) << "the upgrade stopped the server";
  EXPECT_EQ(r.Calls(), std::vector<std::string>{}) << "systemd was asked although it does not run";

  // Restarted on the new programs, neither is named again.
  EXPECT_EQ(byHand->Stop(), 0);
  EXPECT_EQ(service->Stop(), 0);
  ASSERT_NO_THROW(byHand->Start());
  service = std::make_unique<TInstalledProgram>(r, r.root / "opt/kelvara/clientservice/kvbclsvc");
  ASSERT_TRUE(ServerProcess::WaitUntil(present)) << service->Output() << service->ErrorOutput();
  for (const char* package : {kServerPackage, kServicePackage}) {
    const TShellRun again = r.Reconfigure(package);
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(again.output.find("still runs"), std::string::npos) << again.output;
  }
  EXPECT_EQ(byHand->Stop(), 0);
  EXPECT_EQ(service->Stop(), 0);
}

// An administrator's own unit in /etc/systemd/system that names no home would have the service
// work beside its program, so configuring says to add the package's home to it; a drop-in that
// names that home already does so, and then nothing is said, on a reconfigure or an upgrade.
TEST(InstalledServices, ADropInThatNamesTheHomeGetsNoAdviceToAddIt) {
  struct Case {
    const char* package;
    const char* unit;
    const char* home;
  };
  for (const Case& c : {Case{kServerPackage, "KelvaraService.service", "/var/lib/kelvarabackup"},
                        Case{kServicePackage, "KelvaraClientService.service", kServiceHome}}) {
    SCOPED_TRACE(c.package);
    TDpkgRoot r;
    const TShellRun install = r.Dpkg("-i " + ShellQuoted(BuiltPackage(c.package)));
    ASSERT_EQ(install.status, 0) << install.output;
    const fs::path etc = r.root / "etc/systemd/system";
    std::string own;
    for (const std::string& line : TextLines(ReadFile(r.root / "lib/systemd/system" / c.unit)))
      own += line.rfind("Environment=", 0) == 0 ? "Nice=5\n" : line + "\n";
    WriteFile(etc / c.unit, own);
    const std::string advice = std::string(c.package) + ": /etc/systemd/system/" + c.unit +
                               " is yours and stays; add Environment=KELVARA_HOME=" + c.home +
                               " to it, where the service's files now are.\n";
    const TShellRun told = r.Reconfigure(c.package);
    ASSERT_EQ(told.status, 0) << told.output;
    EXPECT_NE(told.output.find(advice), std::string::npos) << told.output;

    fs::create_directories(etc / (std::string(c.unit) + ".d"));
    WriteFile(etc / (std::string(c.unit) + ".d") / "home.conf",
              std::string("[Service]\nEnvironment=\"KELVARA_HOME=") + c.home + "\"\n");
    for (const std::string& step : {std::string("reconfigure"), std::string("upgrade")}) {
      const TShellRun run =
          step == "upgrade" ? r.Dpkg("-i " + ShellQuoted(BuiltPackage(c.package))) : r.Reconfigure(c.package);
      ASSERT_EQ(run.status, 0) << step << "\n" << run.output;
      EXPECT_EQ(run.output.find("KELVARA_HOME"), std::string::npos) << step << "\n" << run.output;
    }
    EXPECT_EQ(ReadFile(etc / c.unit), own);
  }
}

}  // namespace
}  // namespace kelvara::test::installedservices
