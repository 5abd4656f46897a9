/*
 * Tests the service host. They cover how its command-line switches are parsed, how a systemd unit
 * for the service is written and removed, how the KELVARA_HOME that a unit and its drop-ins give
 * the service is read, and how the service runs in the foreground. A ServiceHost takes a
 * definition (name and description) and three handlers, which the tests use as start, stop and
 * wake. Each run test forks a child that calls Run and reports through a pipe, one byte at a time,
 * which handler ran. The parent reads those bytes, signals the child, and checks its exit status.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <thread>

#include "platform/ProgramPaths.h"
#include "platform/ServiceHost.h"
#include "support/TestSupport.h"

using namespace kelvara::platform;
using kelvara::test::ReadFile;
using kelvara::test::TempDir;

namespace {

// The name KelvaraService gives the unit file's name and the name that UnitHomeVariable looks up.
const ServiceDefinition kDefinition{"KelvaraService", "Kelvara Backup Service"};

// Puts a program name first, because argv[0] is never read as a switch.
ServiceSwitches Parse(std::initializer_list<const char*> args) {
  std::vector<const char*> argv{"kelvarasvc"};
  argv.insert(argv.end(), args.begin(), args.end());
  return ParseServiceSwitches(static_cast<int>(argv.size()), argv.data());
}

// Reads one byte the child reports through the pipe; 0 when the pipe closed first.
char ReadReport(int fd) {
  char c = 0;
  // A read of 0 bytes means every write end is closed, because the child exited without writing.
  // The 0 lets a test check that no report came.
  return ::read(fd, &c, 1) == 1 ? c : 0;
}

// The write's result is dropped. A lost report shows in the parent as a wrong byte or as 0.
void Report(int fd, char c) { [[maybe_unused]] ssize_t n = ::write(fd, &c, 1); }

}  // namespace

TEST(ServiceHost, SwitchesAreFoundInAnyCaseWithOrWithoutPrefixAndOthersAreNamed) {
  struct Case {
    std::initializer_list<const char*> args;
    bool install, uninstall, silent, help;
    const char* unknown;
    const char* conflict;
  };
  // Prefixes /, - and -- are dropped, and case is ignored. An unknown word is reported as first
  // given ("installer", not "foo"; "--port", not its number). "--helpme" is unknown because only
  // whole words match. Both INSTALL and UNINSTALL, in any form, set both flags and fill conflict.
  for (const Case& c : std::initializer_list<Case>{
           {{}, false, false, false, false, "", ""},
           {{"INSTALL"}, true, false, false, false, "", ""},
           {{"/install", "/silent"}, true, false, true, false, "", ""},
           {{"-UNINSTALL", "--Silent"}, false, true, true, false, "", ""},
           {{"installer", "foo"}, false, false, false, false, "installer", ""},
           {{"--help"}, false, false, false, true, "", ""},
           {{"/?", "-h"}, false, false, false, true, "", ""},
           // Help follows the same rule as the other switches, as the usage says.
           {{"help"}, false, false, false, true, "", ""},
           {{"-help"}, false, false, false, true, "", ""},
           {{"/help"}, false, false, false, true, "", ""},
           {{"--HeLp"}, false, false, false, true, "", ""},
           {{"-H"}, false, false, false, true, "", ""},
           {{"--helpme"}, false, false, false, false, "--helpme", ""},
           {{"INSTALL", "--port", "17999"}, true, false, false, false, "--port", ""},
           {{"INSTALL", "UNINSTALL"}, true, true, false, false, "", "INSTALL and UNINSTALL"},
           {{"/uninstall", "silent", "-install"}, true, true, true, false, "",
            "INSTALL and UNINSTALL"},
       }) {
    ServiceSwitches s = Parse(c.args);
    EXPECT_EQ(s.install, c.install);
    EXPECT_EQ(s.uninstall, c.uninstall);
    EXPECT_EQ(s.silent, c.silent);
    EXPECT_EQ(s.help, c.help);
    EXPECT_EQ(s.unknown, c.unknown);
    EXPECT_EQ(s.conflict, c.conflict);
  }
}

TEST(ServiceHost, ContradictorySwitchesNeitherInstallNorUninstall) {
  TempDir dir;
  // KELVARA_SYSTEMD_DIR redirects the unit folder, so installing writes into the temporary folder.
  setenv("KELVARA_SYSTEMD_DIR", dir.path().c_str(), 1);
  {
    ServiceHost host(kDefinition, {});
    const char* both[] = {"kelvarasvc", "INSTALL", "UNINSTALL"};
    // Contradictory switches make Run return 2 and write nothing into the unit folder.
    EXPECT_EQ(host.Run(3, both), 2);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
  unsetenv("KELVARA_SYSTEMD_DIR");
}

TEST(ServiceHost, InstallWritesTheUnitIntoTheOverriddenFolderAndUninstallRemovesIt) {
  TempDir dir;
  setenv("KELVARA_SYSTEMD_DIR", dir.path().c_str(), 1);
  {
    ServiceHost host(kDefinition, {});
    // The unit file is the service name plus .service inside that folder.
    EXPECT_EQ(host.UnitFile(), dir.path() / "KelvaraService.service");
    const char* install[] = {"kelvarasvc", "INSTALL", "SILENT"};
    EXPECT_EQ(host.Run(3, install), 0);
    std::string unit = ReadFile(dir.path() / "KelvaraService.service");
    EXPECT_NE(unit.find("Description=Kelvara Backup Service\n"), std::string::npos);
    // ExecStart names the running program, quoted.
    EXPECT_NE(unit.find("ExecStart=\"" + ProgramFile().string() + "\"\n"), std::string::npos);
    EXPECT_NE(unit.find("[Install]\nWantedBy=multi-user.target\n"), std::string::npos);

    const char* uninstall[] = {"kelvarasvc", "/UNINSTALL", "/SILENT"};
    EXPECT_EQ(host.Run(3, uninstall), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "KelvaraService.service"));
    // Removing a service that is not installed is a failure, not a silent success.
    EXPECT_EQ(host.Run(3, uninstall), 1);
  }
  unsetenv("KELVARA_SYSTEMD_DIR");
}

TEST(ServiceHost, UnitQuotesProgramPathsWithCharactersSystemdExpands) {
  ServiceHost host(kDefinition, {});
  // Systemd expands % and $ in ExecStart, so the unit doubles each of them and escapes inner
  // quotes with a backslash. For example, 100% becomes 100%%, and $HOME becomes $$HOME.
  std::string unit = host.UnitText("/opt/my kelvara/100%/$HOME/\"x\"/kelvarasvc");
  EXPECT_NE(unit.find("ExecStart=\"/opt/my kelvara/100%%/$$HOME/\\\"x\\\"/kelvarasvc\"\n"),
            std::string::npos)
      << unit;
}

// A home named at install time goes into the unit, so the service keeps its files where
// InstallDir says they are; quoted for Environment=, which expands "%" but not "$".
TEST(ServiceHost, UnitNamesTheHomeGivenAtInstallTime) {
  ServiceHost host(kDefinition, {});
  const char* saved = std::getenv("KELVARA_HOME");
  const std::string before = saved ? saved : "";
  struct Case {
    const char* home;
    const char* line;  // nullptr: no Environment= line
  } cases[] = {
      {"", nullptr},
      {"/var/lib/kelvara home", "Environment=\"KELVARA_HOME=/var/lib/kelvara home\"\n"},
      {"/srv/100%/$HOME/\"x\"/./kvb", "Environment=\"KELVARA_HOME=/srv/100%%/$HOME/\\\"x\\\"/kvb\"\n"},
  };
  // An empty KELVARA_HOME writes no Environment line. Otherwise the path is written with /./
  // removed, and only % is doubled while $ stays, as row three shows.
  for (const Case& c : cases) {
    setenv("KELVARA_HOME", c.home, 1);
    const std::string unit = host.UnitText("/opt/kelvara/server/kelvarasvc");
    if (c.line == nullptr) {
      EXPECT_EQ(unit.find("Environment="), std::string::npos) << unit;
    } else {
      // Before ExecStart, in the [Service] section.
      const size_t at = unit.find(c.line);
      EXPECT_NE(at, std::string::npos) << unit;
      // The home must come after [Service] and before ExecStart.
      EXPECT_LT(at, unit.find("ExecStart="));
      EXPECT_GT(at, unit.find("[Service]"));
    }
  }
  if (saved) {
    setenv("KELVARA_HOME", before.c_str(), 1);
  } else {
    unsetenv("KELVARA_HOME");
  }
}

// The home a package's unit gives its service, as systemd would read it: the administrator's
// own full unit in the unit folder takes the package's place (a link there, a mask, does not),
// drop-ins come after the unit in the order of their names, the last assignment counts, an empty
// Environment= clears what came before, and only the [Service] section counts. What UnitText
// writes reads back as it was given.
TEST(ServiceHost, TheUnitsHomeIsTheLastOneItsUnitAndDropInsGive) {
  TempDir system;
  const char* savedRoot = std::getenv("KELVARA_SYSTEM_ROOT");
  const std::string keepRoot = savedRoot ? savedRoot : "";
  // Every lookup below reads units under this temporary root, so no unit of the machine counts.
  setenv("KELVARA_SYSTEM_ROOT", system.path().c_str(), 1);
  unsetenv("KELVARA_SYSTEMD_DIR");
  const std::filesystem::path packaged = system / "lib/systemd/system/KelvaraService.service";
  const std::filesystem::path etc = system / "etc/systemd/system";
  const std::filesystem::path own = etc / "KelvaraService.service";
  const std::filesystem::path dropIns = etc / "KelvaraService.service.d";
  // With no unit under the root there is neither a packaged unit nor a home.
  EXPECT_EQ(ServiceHost::PackagedUnit("KelvaraService"), std::filesystem::path());
  EXPECT_EQ(ServiceHost::UnitHomeVariable("KelvaraService"), "");
  std::filesystem::create_directories(packaged.parent_path());
  kelvara::test::WriteFile(packaged, "[Unit]\nDescription=x\n[Service]\nEnvironment=KELVARA_HOME=/var/lib/kelvarabackup\n"
                                     "ExecStart=/opt/kelvara/server/kelvarasvc\n");
  EXPECT_EQ(ServiceHost::PackagedUnit("KelvaraService"), packaged);
  ServiceHost host(kDefinition, {});
  setenv("KELVARA_HOME", "/srv/100%/kelvara home", 1);
  // Written while KELVARA_HOME holds a % and a space, so a later case can show that reading undoes
  // UnitText's quoting.
  const std::string written = host.UnitText("/opt/kelvara/server/kelvarasvc");
  unsetenv("KELVARA_HOME");
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* home;
  };
  // The cases run in order, and each one builds on the files the earlier ones left behind.
  const Case cases[] = {
      {"the package's unit", [] {}, "/var/lib/kelvarabackup"},
      {"a mask in the unit folder",
       [&] {
         std::filesystem::create_directories(etc);
         // A link to /dev/null masks the unit but is no unit of the administrator's, so the
         // packaged unit's home still counts.
         std::filesystem::create_symlink("/dev/null", own);
       },
       "/var/lib/kelvarabackup"},
      {"a drop-in with quotes and another variable",
       [&] {
         std::filesystem::create_directories(dropIns);
         // One Environment= line holds several assignments, and the quoted one may contain a
         // space.
         kelvara::test::WriteFile(dropIns / "b-home.conf",
                                  "[Service]\nEnvironment=LANG=C \"KELVARA_HOME=/srv/kvb home\" TZ=UTC\n");
       },
       "/srv/kvb home"},
      {"a later drop-in that clears the list",
       [&] { kelvara::test::WriteFile(dropIns / "c-reset.conf", "[Service]\nEnvironment=\n"); }, ""},
      {"an earlier drop-in does not count after it",
       [&] { kelvara::test::WriteFile(dropIns / "a-first.conf", "[Service]\nEnvironment=KELVARA_HOME=/srv/a\n"); },
       ""},
      {"a file that is no drop-in, and a home outside [Service]",
       [&] {
         // With the reset removed, b-home is again the last assignment. a-first comes before it by
         // name, the .txt file is not a drop-in, and the [Unit] line in e-unit is ignored.
         std::filesystem::remove(dropIns / "c-reset.conf");
         kelvara::test::WriteFile(dropIns / "d-notes.txt", "[Service]\nEnvironment=KELVARA_HOME=/srv/txt\n");
         kelvara::test::WriteFile(dropIns / "e-unit.conf", "[Unit]\nEnvironment=KELVARA_HOME=/srv/unit\n");
       },
       "/srv/kvb home"},
      {"the administrator's own unit as UnitText writes it, without drop-ins",
       [&] {
         // The administrator's full unit takes the packaged unit's place. The drop-ins are
         // removed, so only that unit gives a home.
         std::filesystem::remove_all(dropIns);
         std::filesystem::remove(own);
         kelvara::test::WriteFile(own, written);
       },
       "/srv/100%/kelvara home"},
      {"the administrator's own unit without a home", [&] { kelvara::test::WriteFile(own, "[Service]\nNice=5\n"); },
       ""},
  };
  for (const Case& c : cases) {
    c.change();
    EXPECT_EQ(ServiceHost::UnitHomeVariable("KelvaraService"), c.home) << c.what;
  }
  if (savedRoot) setenv("KELVARA_SYSTEM_ROOT", keepRoot.c_str(), 1);
  else unsetenv("KELVARA_SYSTEM_ROOT");
}

TEST(ServiceHost, RunsInTheForegroundUntilSigtermAndServesWakeRequests) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipefd[0]);
    int out = pipefd[1];
    std::thread waker;
    // Set only after construction. It is used only inside the waker thread, which the start
    // handler starts once Run is under way.
    ServiceHost* self = nullptr;
    ServiceHost host(kDefinition,
                     {[&] {
                        Report(out, 'a');
                        // WakeMainThread is called from another thread. The 'w' the parent reads
                        // shows that the wake handler then ran on the loop inside Run.
                        waker = std::thread([&] { self->WakeMainThread(); });
                      },
                      [&] { Report(out, 'z'); },
                      [&] {
                        // Only the first wake is reported, so extra wakes cannot send bytes the
                        // parent does not expect.
                        static bool once = false;
                        if (!once) Report(out, 'w');
                        once = true;
                      }});
    self = &host;
    const char* argv[] = {"kelvarasvc"};
    int status = host.Run(1, argv);
    waker.join();
    // _exit rather than exit, so the forked child does not run exit handlers or flush stdio
    // buffers it copied from the parent.
    _exit(status);
  }
  // The parent closes its own write end, or a read would block forever after the child exits
  // instead of returning 0.
  close(pipefd[1]);
  EXPECT_EQ(ReadReport(pipefd[0]), 'a');  // started
  EXPECT_EQ(ReadReport(pipefd[0]), 'w');  // the other thread's wake ran on the main loop
  // SIGTERM makes Run call the stop handler and return 0.
  kill(child, SIGTERM);
  EXPECT_EQ(ReadReport(pipefd[0]), 'z');  // the stop handler ran
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(pipefd[0]);
}

TEST(ServiceHost, FailedStartEndsWithStatusOneWithoutStopping) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipefd[0]);
    int out = pipefd[1];
    // The start handler throws, so Run must return 1 without calling the stop handler.
    ServiceHost host(kDefinition, {[] { throw std::runtime_error("cannot open the database"); },
                                   [&] { Report(out, 'z'); }, {}});
    const char* argv[] = {"kelvarasvc", "SILENT"};
    _exit(host.Run(2, argv));
  }
  close(pipefd[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // The child has exited and the pipe is closed, so the read gives 0 when no 'z' was ever written.
  EXPECT_EQ(ReadReport(pipefd[0]), 0) << "stop ran after a failed start";
  close(pipefd[0]);
}

// A service that can no longer do its job (its listener failed) ends as a failure: the stop
// handler runs, the reason goes to standard error, and the exit status is 1.
TEST(ServiceHost, AFailureWhileRunningStopsTheServiceWithStatusOne) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  TempDir dir;
  const std::filesystem::path err = dir / "stderr";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipefd[0]);
    // Standard error goes to a file, so the parent can read what the host printed.
    if (!freopen(err.c_str(), "w", stderr)) _exit(99);
    int out = pipefd[1];
    std::thread other;
    ServiceHost* self = nullptr;
    ServiceHost host(kDefinition,
                     {[&] {
                        // Fail is called from a thread that the start handler starts, much as a
                        // failing listener would call it.
                        other = std::thread([&] { self->Fail("the port is taken"); });
                      },
                      [&] { Report(out, 'z'); }, {}});
    self = &host;
    const char* argv[] = {"kelvarasvc"};
    int status = host.Run(1, argv);
    other.join();
    // Flushed by hand, because _exit does not flush stdio buffers.
    std::fflush(stderr);
    _exit(status);
  }
  close(pipefd[1]);
  EXPECT_EQ(ReadReport(pipefd[0]), 'z') << "the stop handler did not run";
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // Run writes the reason after "Service failed: " and ends the line.
  EXPECT_EQ(ReadFile(err), "Service failed: the port is taken\n");
  close(pipefd[0]);
}
