// Runs the built kvbclsvc program and watches it from outside, as another program would.
#include <gtest/gtest.h>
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

namespace {

std::filesystem::path Program() {
  const char* bin = getenv("KELVARA_BIN");
  return std::filesystem::path(bin ? bin : "build/bin") / "kvbclsvc";
}

template <typename Pred>
bool WaitUntilTrue(Pred done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

TEST(Kvbclsvc, PublishesItsPresenceInAnOwnerOnlyBlockAndEndsOnSigterm) {
  test::PrivateClientIPC shm;
  TempDir home;
  ASSERT_TRUE(std::filesystem::exists(Program())) << Program();
  setenv("KELVARA_HOME", home.path().c_str(), 1);
  setenv("KELVARA_CLSVC_PASS_MS", "50", 1);
  std::string program = Program().string();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);

  ASSERT_TRUE(WaitUntilTrue([&] {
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
  EXPECT_TRUE(WaitUntilTrue([&] { return block.Read().RunJobRequest == 0; }));

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(WaitUntilTrue([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                      std::chrono::seconds(20)))
      << "kvbclsvc did not stop";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
