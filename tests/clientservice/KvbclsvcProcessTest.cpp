// Runs the built kvbclsvc program and watches it from outside, as another program would.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "clientservice/ClientIPC.h"
#include "code/KelvaraHome.h"
#include "platform/Registry.h"
#include "support/TestSupport.h"
#include "tests/clientservice/ClientServiceTestSupport.h"

extern char** environ;

using namespace kelvara;
using test::TempDir;

TEST(Kvbclsvc, PublishesItsPresenceInAnOwnerOnlyBlockAndTakesItAlongOnSigterm) {
  test::PrivateClientIPC shm;
  TempDir home;
  const std::filesystem::path programFile = test::ClientServiceProgramFile();
  ASSERT_TRUE(std::filesystem::exists(programFile)) << programFile;
  setenv("KELVARA_HOME", home.path().c_str(), 1);
  setenv("KELVARA_CLSVC_PASS_MS", "50", 1);
  std::string program = test::ClientServiceProgramFile().string();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);

  ASSERT_TRUE(test::WaitFor([&] {
    struct stat st {};
    if (::stat(("/dev/shm" + platform::SharedObjectName(kClientIPCName)).c_str(), &st) != 0)
      return false;
    return TClientIPCBlock().Read().ServicePresent == 1;
  }));
  struct stat st {};
  ASSERT_EQ(::stat(("/dev/shm" + platform::SharedObjectName(kClientIPCName)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "other users could write a run request";

  // A run request for a job it does not have is taken and cleared by the running passes.
  TClientIPCBlock block;
  block.WriteRunJobRequest(42);
  EXPECT_TRUE(test::WaitFor([&] { return block.Read().RunJobRequest == 0; }));

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(test::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                      std::chrono::seconds(20)))
      << "kvbclsvc did not stop";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The block went with the program: a reader that still has it mapped reads that no service
  // is present, and a reader that looks for it finds none.
  EXPECT_EQ(block.Read().ServicePresent, 0);
  EXPECT_FALSE(platform::SharedMemory::Exists(kClientIPCName));
}

// One home, one client service: a second kvbclsvc on the home of a running one says so and ends
// with exit status 1, before it touches the status block or the home, and the first runs on,
// answering run requests until it is stopped. A home that cannot be locked (it is no folder) is
// named with the system's reason.
TEST(Kvbclsvc, ASecondClientServiceOnTheSameHomeIsRefusedAndTheFirstGoesOn) {
  test::PrivateClientIPC shm;
  TempDir dir;
  const std::filesystem::path home = dir / "home";
  std::filesystem::create_directories(home);
  test::WriteFile(home / "jobhistory.xml", "<history/>");
  test::ServiceProgram first;
  first.Start(home);
  TClientIPCBlock block;
  ASSERT_TRUE(test::WaitFor([&] { return block.Read().ServicePresent == 1; }));

  const std::string program = "KELVARA_CLSVC_PASS_MS=50 timeout 60 '" + test::ClientServiceProgramFile().string() + "'";
  const test::TShellRun second = test::RunShellCommand("KELVARA_HOME='" + home.string() + "' " + program);
  EXPECT_EQ(second.status, 1) << second.output;
  EXPECT_NE(second.output.find("kvbclsvc: The client service's home " + home.string() +
                               " is in use by another client service; this client service does not start.\n"),
            std::string::npos)
      << second.output;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(home)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"jobhistory.xml"});
  EXPECT_EQ(test::ReadFile(home / "jobhistory.xml"), "<history/>");

  EXPECT_TRUE(first.Running());
  EXPECT_TRUE(platform::SharedMemory::Exists(kClientIPCName));
  EXPECT_EQ(block.Read().ServicePresent, 1);
  block.WriteRunJobRequest(42);
  EXPECT_TRUE(test::WaitFor([&] { return block.Read().RunJobRequest == 0; })) << "the first stopped working";
  EXPECT_EQ(first.Stop(), 0);

  test::WriteFile(dir / "file", "");
  const test::TShellRun noFolder = test::RunShellCommand("KELVARA_HOME='" + (dir / "file").string() + "' " + program);
  EXPECT_EQ(noFolder.status, 1) << noFolder.output;
  EXPECT_NE(noFolder.output.find("kvbclsvc: The client service's home " + (dir / "file").string() +
                                 " cannot be locked: Not a directory; this client service does not start.\n"),
            std::string::npos)
      << noFolder.output;
  EXPECT_FALSE(platform::SharedMemory::Exists(kClientIPCName));
}

// A client service that may not open the status block's mutex (another user's) ends at its
// start and takes the block it made along, so no reader takes it for a running service's.
TEST(Kvbclsvc, AStartThatFailsOnTheMutexLeavesNoStatusBlock) {
  test::PrivateClientIPC shm;
  TempDir home;
  const std::filesystem::path mutex = "/dev/shm" + platform::SharedObjectName(kClientIPCMutexName);
  test::WriteFile(mutex, "");
  ASSERT_EQ(::chmod(mutex.c_str(), 0), 0);
  test::ServiceProgram service;
  service.Start(home.path(), {}, true);
  EXPECT_EQ(service.Wait(), 1);
  EXPECT_FALSE(platform::SharedMemory::Exists(kClientIPCName));
  std::filesystem::remove(mutex);
}

namespace {

// Runs kvbclsvc on `home` until it has answered two run requests (so its passes and first scan
// went by), then stops it; what it wrote to its standard error.
std::string ErrorOutputOfARun(const std::filesystem::path& home) {
  setenv("KELVARA_HOME", home.c_str(), 1);
  setenv("KELVARA_CLSVC_PASS_MS", "50", 1);
  setenv("KELVARA_CLSVC_FIRST_SCAN_MS", "50", 1);
  setenv("KELVARA_CLSVC_SCAN_MS", "100", 1);
  const std::string errFile = (home.parent_path() / "kvbclsvc.stderr").string();
  std::string program = test::ClientServiceProgramFile().string();
  char* argv[] = {program.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return "cannot start " + program;
  TClientIPCBlock block;
  for (int64_t job : {41, 42}) {
    EXPECT_TRUE(test::WaitFor([&] { return block.Read().ServicePresent == 1; }));
    block.WriteRunJobRequest(job);
    EXPECT_TRUE(test::WaitFor([&] { return block.Read().RunJobRequest == 0; }));
  }
  // Several scans of the unchanged files go by.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(pid, SIGTERM);
  int status = 0;
  EXPECT_TRUE(test::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
  return test::ReadFile(errFile);
}

}  // namespace

// Enabled without a configuration it would wait for jobs that never come: it says so once, with
// how to write one, instead of idling without a word.
TEST(Kvbclsvc, SaysOnceThatItHasNoConfigurationAndHowToMakeOne) {
  TKelvaraBackupJob job;
  job.Title = "Nightly";
  struct Case {
    const char* what;
    const char* host;  // empty: no account in config.xml; nullptr: no config.xml at all
    const char* lack;  // what the message says is missing, nullptr: no message
  };
  for (const Case& c : {Case{"no config.xml", nullptr, " does not exist"},
                        Case{"config.xml without an account", "",
                             " names no backup server or account"},
                        Case{"config.xml with an account", "127.0.0.1", nullptr}}) {
    SCOPED_TRACE(c.what);
    test::PrivateClientIPC shm;
    TempDir dir;
    const std::filesystem::path home = dir / "home";
    std::filesystem::create_directories(home);
    const std::filesystem::path config = home / "config.xml";
    if (c.host) test::WriteConfig(config, c.host, 17017, "carol", "pw", {&job});
    const std::string err = ErrorOutputOfARun(home);
    const std::string said = "The KelvaraBackup Client Service has no configuration: ";
    if (!c.lack) {
      EXPECT_EQ(err.find(said), std::string::npos) << err;
      continue;
    }
    EXPECT_EQ(test::Occurrences(err, said), 1u) << err;
    EXPECT_NE(err.find(said + config.string() + c.lack), std::string::npos) << err;
    EXPECT_NE(err.find(" set-account " + config.string() + " <server> <port> <account>"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(" add-job " + config.string() + " <job file>"), std::string::npos) << err;
  }
}

// A config.xml that cannot be used is said on standard error as well as in the system log, as a
// missing one is, so that the journal of the service's unit shows it; once, however many scans
// go by.
TEST(Kvbclsvc, SaysOnStandardErrorThatItsConfigurationCannotBeLoaded) {
  for (const char* text : {"<settings/>", "<config><backup><title>cut"}) {
    SCOPED_TRACE(text);
    test::PrivateClientIPC shm;
    TempDir dir;
    const std::filesystem::path home = dir / "home";
    std::filesystem::create_directories(home);
    const std::filesystem::path config = home / "config.xml";
    test::WriteFile(config, text);
    ::chmod(config.c_str(), 0600);
    const std::string err = ErrorOutputOfARun(home);
    EXPECT_EQ(test::Occurrences(
                  err, "The configuration file " + config.string() + " could not be loaded: "),
              1u)
        << err;
  }
}

namespace {

void WriteClientServiceInstallDir(const std::string& value) {
  platform::TRegistry reg(platform::HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey("Software\\KelvaraBackup Client Service", true));
  if (value.empty())
    reg.DeleteValue("InstallDir");
  else
    reg.WriteString("InstallDir", value);
}

// The program with its library in a folder of its own that every user may enter: the folder
// "beside the program".
struct ProgramCopy {
  ProgramCopy() {
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    for (const char* file : {"kvbclsvc", "libkvbmailreport.so"})
      std::filesystem::copy_file(test::ClientServiceProgramFile().parent_path() / file, dir / file);
  }
  std::filesystem::path Copy() const { return dir / "kvbclsvc"; }
  TempDir dir;
};

// Runs `program` without KELVARA_HOME until its standard error says `text`, then stops it; its
// standard output and error.
std::pair<std::string, std::string> RunUntilItSays(const std::filesystem::path& program,
                                                   const std::string& text) {
  TempDir out;
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string(*e).rfind("KELVARA_HOME=", 0) != 0) env.push_back(*e);
  env.push_back(nullptr);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (out / "stdout").c_str(),
                                   O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (out / "stderr").c_str(),
                                   O_WRONLY | O_CREAT, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0);
  if (rc != 0) return {};
  EXPECT_TRUE(test::WaitFor([&] {
    return test::ReadFile(out / "stderr").find(text) != std::string::npos;
  })) << text;
  ::kill(pid, SIGTERM);
  int status = 0;
  EXPECT_TRUE(test::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
  return {test::ReadFile(out / "stdout"), test::ReadFile(out / "stderr")};
}

}  // namespace

// The client service finds its home by the server's rule: KELVARA_HOME; else the home recorded
// as InstallDir of its own key (its package's /var/lib/kelvarabackup-clientservice), which must
// hold the mark its package writes there, and a recorded home that is missing, that this user
// may not enter or that holds no mark (an unmounted disk's empty mount point) is refused, nothing
// made anywhere; else, only when nothing is recorded, the program's folder. It says at its start
// which home it takes, and works on that one.
TEST(Kvbclsvc, TakesItsHomeByTheServersRuleSaysWhichAndRefusesARecordedOneItCannotUse) {
  test::PrivateClientIPC shm;
  setenv("KELVARA_CLSVC_PASS_MS", "50", 1);
  ProgramCopy program;
  TempDir homes;
  std::filesystem::permissions(homes.path(), std::filesystem::perms(0755));
  const std::filesystem::path recorded = homes / "recorded";
  std::filesystem::create_directories(recorded);
  test::WriteFile(recorded / kClientServiceHomeMark, "");
  const std::string said = "The KelvaraBackup Client Service has no configuration: ";
  const std::string key =
      " (recorded as InstallDir of \"Software\\KelvaraBackup Client Service\").\n";

  WriteClientServiceInstallDir(recorded.string());
  auto [out, err] = RunUntilItSays(program.Copy(), said);
  EXPECT_EQ(out, "kvbclsvc: The client service's home is " + recorded.string() + key);
  EXPECT_NE(err.find(said + (recorded / "config.xml").string() + " does not exist"),
            std::string::npos)
      << err;

  WriteClientServiceInstallDir("");
  std::tie(out, err) = RunUntilItSays(program.Copy(), said);
  EXPECT_EQ(out, "kvbclsvc: The client service's home is " + program.dir.path().string() +
                     ", the program's folder (no home is recorded).\n");
  EXPECT_NE(err.find(said + (program.dir / "config.xml").string() + " does not exist"),
            std::string::npos)
      << err;

  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    std::filesystem::path home;
    std::string why;
    bool asOther;
  };
  const std::filesystem::path privateHome = homes / "private";
  std::filesystem::create_directories(privateHome);
  std::filesystem::permissions(privateHome, std::filesystem::perms(root ? 0700 : 0));
  const std::filesystem::path empty = homes / "empty";
  std::filesystem::create_directories(empty);
  const std::filesystem::path unmarked = homes / "unmarked";
  std::filesystem::create_directories(unmarked / kClientServiceHomeMark);
  for (const Case& c :
       {Case{"missing", homes / "unmounted", "it does not exist: is its disk mounted?", false},
        Case{"not to be entered", privateHome, "this user may not enter it (Permission denied).",
             true},
        Case{"empty", empty, "no kvbclsvc.home, the mark of its home: is its disk mounted?", false},
        Case{"its mark a folder", unmarked, "its kvbclsvc.home is no file.", false}}) {
    SCOPED_TRACE(c.what);
    WriteClientServiceInstallDir(c.home.string());
    const std::string as =
        c.asOther && root ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    const std::vector<std::string> before = {"kvbclsvc", "libkvbmailreport.so"};
    const test::TShellRun run = test::RunShellCommand("env -u KELVARA_HOME timeout 60 " + as + "'" +
                                                      program.Copy().string() + "'");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_EQ(
        run.output,
        "kvbclsvc: The client service's home " + c.home.string() +
            ", recorded as InstallDir of \"Software\\KelvaraBackup Client Service\", cannot be "
            "used: " +
            c.why + " Nothing was created; the client service does not start.\n");
    std::vector<std::string> beside;
    for (const auto& e : std::filesystem::directory_iterator(program.dir.path()))
      beside.push_back(e.path().filename().string());
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, before);
  }
  EXPECT_FALSE(std::filesystem::exists(homes / "unmounted"));
  std::filesystem::permissions(privateHome, std::filesystem::perms(0700));
  EXPECT_TRUE(std::filesystem::is_empty(privateHome));
  // Started as its package's unit starts it, KELVARA_HOME naming that recorded home.
  WriteClientServiceInstallDir(empty.string());
  const test::TShellRun asUnit = test::RunShellCommand("KELVARA_HOME='" + empty.string() + "' timeout 60 '" +
                                                       program.Copy().string() + "'");
  EXPECT_EQ(asUnit.status, 1) << asUnit.output;
  EXPECT_EQ(asUnit.output, "kvbclsvc: The client service's home " + empty.string() +
                               " (KELVARA_HOME), recorded as InstallDir of \"Software\\KelvaraBackup Client "
                               "Service\", cannot be used: no kvbclsvc.home, the mark of its home: is its disk "
                               "mounted? Nothing was created; the client service does not start.\n");
  EXPECT_TRUE(std::filesystem::is_empty(empty));
  WriteClientServiceInstallDir("");
}

// With the client service package's unit installed, INSTALL writes no unit (the one it wrote
// in /etc/systemd/system would take the package's place) and UNINSTALL removes nothing; both
// say so and name the home that unit runs the client service on.
TEST(Kvbclsvc, InstallAndUninstallLeaveThePackagesUnitAloneAndNameItsHome) {
  const std::filesystem::path system = getenv("KELVARA_SYSTEM_ROOT");
  const std::filesystem::path unit = system / "lib/systemd/system/KelvaraClientService.service";
  std::filesystem::create_directories(unit.parent_path());
  test::WriteFile(unit,
                  "[Service]\nEnvironment=KELVARA_HOME=/var/lib/kelvarabackup-clientservice\n"
                  "ExecStart=/opt/kelvara/clientservice/kvbclsvc\n");
  unsetenv("KELVARA_SYSTEMD_DIR");
  TempDir elsewhere;
  const std::string said =
      "The client service package's unit " + unit.string() +
      " runs this client service, on its home /var/lib/kelvarabackup-clientservice: ";
  const std::string program = "KELVARA_HOME='" + elsewhere.path().string() + "' '" +
                              test::ClientServiceProgramFile().string() + "' ";
  const test::TShellRun install = test::RunShellCommand(program + "INSTALL");
  EXPECT_EQ(install.status, 0);
  EXPECT_EQ(install.output, said + "INSTALL wrote no unit and recorded nothing.\n");
  const test::TShellRun uninstall = test::RunShellCommand(program + "UNINSTALL");
  EXPECT_EQ(uninstall.status, 1);
  EXPECT_EQ(uninstall.output,
            said +
                "UNINSTALL removed nothing; removing the package kelvarabackup-clientservice "
                "removes the service.\n");
  EXPECT_EQ(test::RunShellCommand(program + "INSTALL SILENT").output, "");
  EXPECT_FALSE(std::filesystem::exists(system / "etc"));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}
