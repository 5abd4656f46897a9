/*
 * Tests the named shared memory and cross-process mutex layer. SharedObjectName turns names with a
 * "Global\" or "Local\" marker into a single slash-led object name, adds the prefix from
 * KELVARA_SHM_PREFIX and throws on path characters. SharedMemory blocks start zeroed and
 * owner-only, and keep their contents after every handle is gone. GlobalMutex excludes a forked
 * process and recovers a lock whose holder died. The fixture's prefix keeps each run's objects
 * apart, and prefix_ is used to find the block's file.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/SharedMemory.h"
#include "support/TestSupport.h"

using namespace kelvara::platform;

namespace {

// Each test runs in its own process; the pid keeps its objects apart from every other run.
class SharedMemoryTest : public ::testing::Test {
 protected:
  // shm_ is declared before prefix_ because members initialise in declaration order, and prefix_
  // is read from shm_.
  kelvara::test::ScopedShmPrefix shm_{kelvara::test::ShmPrefix("kvbtest")};
  const std::string prefix_ = shm_.Prefix();
};

TEST(SharedObjectName, MapsTheGlobalNamespaceAndRejectsPathCharacters) {
  // The names below are only computed; the program's own prefix comes back at the end.
  kelvara::test::ScopedShmPrefix restore(kelvara::test::ShmPrefix("kvbtest"));
  // With no prefix set, both markers are stripped and a slash is prepended, so
  // "Global\\KelvaraIPC" becomes "/KelvaraIPC".
  unsetenv("KELVARA_SHM_PREFIX");
  EXPECT_EQ(SharedObjectName("Global\\KelvaraIPC"), "/KelvaraIPC");
  EXPECT_EQ(SharedObjectName("Local\\KelvaraIPC"), "/KelvaraIPC");
  EXPECT_EQ(SharedObjectName("KelvaraIPC"), "/KelvaraIPC");
  setenv("KELVARA_SHM_PREFIX", "run7_", 1);
  EXPECT_EQ(SharedObjectName("Global\\KelvaraIPCMutex"), "/run7_KelvaraIPCMutex");
  // Rejected names: an empty name, nothing after the marker, a slash or backslash in the rest, and
  // a relative path.
  for (const char* bad : {"", "Global\\", "Global\\a/b", "Global\\a\\b", "../x"})
    EXPECT_THROW(SharedObjectName(bad), std::invalid_argument) << bad;
  // The prefix is checked for path characters as well as the name.
  setenv("KELVARA_SHM_PREFIX", "a/b", 1);
  EXPECT_THROW(SharedObjectName("Global\\x"), std::invalid_argument);
}

TEST_F(SharedMemoryTest, NewBlockIsZeroOwnerOnlyAndASecondOpenKeepsItsContents) {
  {
    SharedMemory a("Global\\Block", 16384);
    EXPECT_TRUE(a.Created());
    auto* p = static_cast<unsigned char*>(a.Data());
    for (size_t i = 0; i < a.Size(); ++i) ASSERT_EQ(p[i], 0) << i;
    struct stat st {};
    // The object's file is the run's prefix followed by the name without its marker.
    ASSERT_EQ(stat(("/dev/shm/" + prefix_ + "Block").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::memcpy(p + 100, "status", 6);

    SharedMemory b("Global\\Block", 16384);
    EXPECT_FALSE(b.Created());
    EXPECT_EQ(std::memcmp(static_cast<char*>(b.Data()) + 100, "status", 6), 0);
  }
  // The block outlives its last user in the process, as the server's status must for readers.
  SharedMemory c("Global\\Block", 16384);
  EXPECT_FALSE(c.Created());
  EXPECT_EQ(std::memcmp(static_cast<char*>(c.Data()) + 100, "status", 6), 0);
}

TEST_F(SharedMemoryTest, MutexKeepsOtherProcessesOutUntilUnlocked) {
  SharedMemory block("Global\\Block", 4096);
  // volatile makes each read of flag go to memory, so the child's write is seen.
  auto* flag = static_cast<volatile char*>(block.Data());
  GlobalMutex m("Global\\Mutex");
  // The parent locks before fork, so the child starts while the mutex is already held.
  m.Lock();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    GlobalMutex cm("Global\\Mutex");
    cm.Lock();
    SharedMemory cb("Global\\Block", 4096);
    static_cast<volatile char*>(cb.Data())[0] = 'x';
    cm.Unlock();
    _exit(0);
  }
  // The child gets 200 ms to reach its Lock; a flag still at zero shows it did not get through.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(flag[0], 0) << "the child got the mutex while this process held it";
  m.Unlock();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(flag[0], 'x');
}

TEST_F(SharedMemoryTest, MutexLeftLockedByACrashedProcessIsTakenOver) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    GlobalMutex cm("Global\\Mutex");
    cm.Lock();
    _exit(0);  // dies holding it
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  GlobalMutex m("Global\\Mutex");
  // The lock rounds run on another thread, and the test waits at most 30 seconds for them to
  // finish.
  auto locked = std::async(std::launch::async, [&] {
    m.Lock();
    m.Unlock();
    m.Lock();  // consistent again: a second round works as well
    m.Unlock();
    return true;
  });
  ASSERT_EQ(locked.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the dead holder's lock was never released";
  EXPECT_TRUE(locked.get());
}

}  // namespace
