// Runs the built server program the way scripts/run-server does and watches it from outside.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "code/KelvaraUtil.h"
#include "server/KelvaraDatabase.h"
#include "server/KelvaraIPC.h"
#include "server/KelvaraMasterServer.h"
#include "server/KelvaraServerHome.h"
#include "server/KelvaraService.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"
#include "tests/server/ServerTestSupport.h"

extern char** environ;

using namespace kelvara;
using test::ReadFile;
using test::TempDir;

namespace {

constexpr auto kGenerous = std::chrono::seconds(60);

std::filesystem::path ServerProgram() {
  const char* bin = getenv("KELVARA_BIN");
  return std::filesystem::path(bin ? bin : "build/bin") / "kelvarasvc";
}

// The program with KELVARA_HOME set to `home`; the shared-memory prefix is inherited.
pid_t StartServer(const std::filesystem::path& home) {
  setenv("KELVARA_HOME", home.c_str(), 1);
  std::string program = ServerProgram().string();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

template <typename Pred>
bool WaitFor(Pred done) {
  auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Waits for the process to end; -1 when it did not end in time (it is killed then).
int WaitForExit(pid_t pid) {
  int status = 0;
  if (!WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(Kelvarasvc, RunsUntilSigtermLogsOnlineAndOfflineAndPublishesItsStatus) {
  test::PrivateSharedMemory shm;
  TempDir home;
  ASSERT_TRUE(std::filesystem::exists(ServerProgram())) << ServerProgram();
  pid_t pid = StartServer(home.path());
  ASSERT_GT(pid, 0);

  // The month's log file appears when the server went online.
  std::filesystem::path log;
  ASSERT_TRUE(WaitFor([&] {
    std::error_code ec;
    if (!std::filesystem::is_directory(home / "log", ec)) return false;
    for (const auto& e : std::filesystem::directory_iterator(home / "log", ec))
      if (e.path().extension() == ".log") log = e.path();
    return !log.empty();
  })) << "the server did not come online";
  EXPECT_EQ(log.filename().string().size(), 10u) << log;  // YYYYMM.log

  // Read its status block as the administration tool does.
  IPCOpen(kServerIPCName);
  {
    IPCLockGuard lock;
    TKelvaraIPCData d = ReadIPCData(IPCData());
    EXPECT_EQ(d.ServerVersion, TKelvaraMasterServer::ReadServerVersion());
    EXPECT_NE(d.ServerVersion, 0u);
    EXPECT_EQ(d.ClientCount, 0u);
  }
  IPCClose();
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the server ended on its own";

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(pid), 0);
  std::string text = ReadFile(log);
  size_t online = text.find("  Server went online.\r\n");
  size_t offline = text.find("  Server went offline.\r\n");
  ASSERT_NE(online, std::string::npos) << text;
  ASSERT_NE(offline, std::string::npos) << text;
  EXPECT_LT(online, offline);
  EXPECT_TRUE(std::filesystem::is_directory(home / "storage"));
}

TEST(Kelvarasvc, SigintStopsItLikeSigterm) {
  test::PrivateSharedMemory shm;
  TempDir home;
  pid_t pid = StartServer(home.path());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitFor([&] {
    return std::filesystem::exists(home / "log" / TKelvaraService::LogFileName(NowDateTime()));
  }));
  ASSERT_EQ(kill(pid, SIGINT), 0);
  EXPECT_EQ(WaitForExit(pid), 0);
  EXPECT_NE(ReadFile(home / "log" / TKelvaraService::LogFileName(NowDateTime()))
                .find("Server went offline."),
            std::string::npos);
}

TEST(Kelvarasvc, ImportsTheInstallersStorageFolderAndDeletesTheOptionsFile) {
  test::PrivateSharedMemory shm;
  TempDir home;
  std::filesystem::path storage = home / "backup store";
  test::WriteFile(home / "options.ini", "[Config]\r\nStorageFolder=" + storage.string() + "\r\n");
  pid_t pid = StartServer(home.path());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::is_directory(home / "log"); }))
      << "the server did not come online";
  EXPECT_FALSE(std::filesystem::exists(home / "options.ini"));
  // The running server uses the imported folder.
  EXPECT_TRUE(std::filesystem::is_directory(storage));
  EXPECT_FALSE(std::filesystem::exists(home / "storage"));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(pid), 0);
  TKelvaraConfigDatabase db;
  db.Open(home / "config");
  EXPECT_EQ(db.GetGlobal("storagefolder", ""), storage.string());
}

namespace {

int RunWithArguments(const std::filesystem::path& home, std::vector<std::string> args) {
  setenv("KELVARA_HOME", home.c_str(), 1);
  std::string program = ServerProgram().string();
  std::vector<char*> argv{program.data()};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return WaitForExit(pid);
}

}  // namespace

TEST(Kelvarasvc, InstallRecordsItsHomeAndUninstallRemovesIt) {
  test::PrivateSharedMemory shm;
  TempDir home, units;
  setenv("KELVARA_SYSTEMD_DIR", units.path().c_str(), 1);
  ASSERT_EQ(RunWithArguments(home.path(), {"INSTALL", "SILENT"}), 0);
  EXPECT_TRUE(std::filesystem::exists(units / "KelvaraService.service"));
  EXPECT_EQ(GetInstallDir("KelvaraBackup Server"), home.path().string() + "/");
  ASSERT_EQ(RunWithArguments(home.path(), {"UNINSTALL", "SILENT"}), 0);
  EXPECT_EQ(GetInstallDir("KelvaraBackup Server"), "");
  unsetenv("KELVARA_SYSTEMD_DIR");
}

TEST(Kelvarasvc, HoldsTheLockOfItsConfigFolderWhileItRuns) {
  test::ServerProcess server;
  const std::filesystem::path config = server.Home() / "config";
  EXPECT_FALSE(ServerLockTaken(config));
  server.Start();
  EXPECT_TRUE(ServerLockTaken(config));
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_FALSE(ServerLockTaken(config));
}
