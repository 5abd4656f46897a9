// Runs the built kvbclsvc program and watches it from outside, as another program would.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "clientservice/ClientIPC.h"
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
    EXPECT_EQ(test::Occurrences(err, "The configuration file " + config.string() + " could not be loaded: "), 1u)
        << err;
  }
}
