// Runs the built server program the way scripts/run-server does and watches it from outside.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "code/KelvaraPacketCodes.h"
#include "code/KelvaraUtil.h"
#include "code/threadsockets.h"
#include "platform/ProgramPaths.h"
#include "platform/SharedMemory.h"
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
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the server ended on its own";

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(pid), 0);
  // The block went with the server: the reader that still has it sees no server in it, and a
  // reader that looks for it finds none.
  {
    IPCLockGuard lock;
    TKelvaraIPCData d = ReadIPCData(IPCData());
    EXPECT_EQ(d.ServerVersion, 0u);
    EXPECT_EQ(d.ClientCount, 0u);
  }
  EXPECT_FALSE(platform::SharedMemory::Exists(kServerIPCName));
  // A server started again publishes a block of its own, and the reader follows it there.
  pid = StartServer(home.path());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitFor([&] {
    IPCLockGuard lock;
    return ReadIPCData(IPCData()).ServerVersion == TKelvaraMasterServer::ReadServerVersion();
  })) << "the reader kept the stopped server's block";
  IPCClose();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(pid), 0);
  std::string text = ReadFile(log);
  size_t online = text.find("  Server went online.\r\n");
  size_t offline = text.find("  Server went offline.\r\n");
  ASSERT_NE(online, std::string::npos) << text;
  ASSERT_NE(offline, std::string::npos) << text;
  EXPECT_LT(online, offline);
  EXPECT_TRUE(std::filesystem::is_directory(home / "storage"));
  // The empty home started fresh: its settings database made whole, with the administrator,
  // and no temporary file of its making left beside it.
  for (const auto& e : std::filesystem::directory_iterator(home / "config"))
    EXPECT_NE(e.path().filename().string()[0], '~') << e.path();
  TKelvaraConfigDatabase config;
  config.Open(home / "config");
  int64_t id = 0;
  std::string stored;
  int32_t type = 0;
  EXPECT_TRUE(config.GetUser("administrator", id, stored, type));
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

// The home a server takes without being told: KELVARA_HOME; else the recorded home when it
// holds config/ (a recorded folder without it is not a server's home yet); else the folder of
// the program.
TEST(Kelvarasvc, HomeIsTheVariableElseTheRecordedHomeWithItsConfigElseTheProgramsFolder) {
  TempDir named, recorded;
  const std::filesystem::path beside = platform::ProgramFile().parent_path();
  const char* saved = getenv("KELVARA_HOME");
  const std::string keep = saved ? saved : "";
  struct Case {
    const char* what;
    bool variable, record, config;
    std::filesystem::path home;
  };
  for (const Case& k : {Case{"variable", true, true, true, named.path()},
                        Case{"recorded with config", false, true, true, recorded.path()},
                        Case{"recorded without config", false, true, false, beside},
                        Case{"nothing recorded", false, false, false, beside}}) {
    SCOPED_TRACE(k.what);
    std::filesystem::remove_all(recorded / "config");
    if (k.config) std::filesystem::create_directories(recorded / "config");
    ASSERT_TRUE(RecordServerInstallDir(recorded.path(), k.record));
    if (k.variable) setenv("KELVARA_HOME", named.path().c_str(), 1);
    else unsetenv("KELVARA_HOME");
    EXPECT_EQ(ServerHome(), k.home);
  }
  RecordServerInstallDir(recorded.path(), false);
  if (saved) setenv("KELVARA_HOME", keep.c_str(), 1);
  else unsetenv("KELVARA_HOME");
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

namespace {

// The month's log of the server.
std::string MonthLog(const std::filesystem::path& home) {
  const std::filesystem::path log = home / "log" / TKelvaraService::LogFileName(NowDateTime());
  return std::filesystem::exists(log) ? ReadFile(log) : std::string();
}

}  // namespace

// A server that cannot listen ends at once with a failure the service manager sees: the reason on
// its standard error and in its log, every thread ended and its databases closed with the process.
TEST(Kelvarasvc, ServerThatCannotListenEndsWithAFailureAndSaysWhy) {
  // A port another program listens on.
  TServerThreadSocket program;
  program.BindAddress = htonl(INADDR_LOOPBACK);
  program.Listen();
  test::ServerProcess other;
  other.Start();
  struct Case {
    const char* what;
    std::string localport;
    std::string reason;  // on standard error and in the log
    bool wentOnline;     // the listener failed after the start, not the start itself
    std::string localip = "127.0.0.1";
  };
  const std::string taken = "stopped: socket not listening (Address already in use)";
  for (const Case& c : {
           Case{"a port another program listens on", std::to_string(program.Port),
                "the listener on port " + std::to_string(program.Port) + " " + taken, true},
           Case{"the port of another kelvarasvc", std::to_string(other.Port()),
                "the listener on port " + std::to_string(other.Port()) + " " + taken, true},
           Case{"a number above the ports", "70000",
                "The setting localport \"70000\" is not a port number (1 to 65535).", false},
           Case{"port 0", "0", "The setting localport \"0\" is not a port number (1 to 65535).",
                false},
           Case{"a negative number", "-5",
                "The setting localport \"-5\" is not a port number (1 to 65535).", false},
           // Typos that once fell back to 17017 or to every interface.
           Case{"letters", "abc", "The setting localport \"abc\" is not a port number (1 to 65535).",
                false},
           Case{"a number with a letter behind it", " 17386x",
                "The setting localport \" 17386x\" is not a port number (1 to 65535).", false},
           Case{"an address with a letter in it", std::to_string(test::FreeLoopbackPort()),
                "The setting localip \"127.0.0.l\" is not an IPv4 address of four numbers "
                "separated by dots.",
                false, "127.0.0.l"},
       }) {
    SCOPED_TRACE(c.what);
    test::ServerProcess server;
    server.SetSetting("localip", c.localip);
    server.SetSetting("localport", c.localport);
    EXPECT_EQ(server.RunUntilExit(), 1);
    const std::string err = server.ErrorOutput();
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    const std::string log = MonthLog(server.Home());
    if (c.wentOnline) {
      const size_t online = log.find("  Server went online.\r\n");
      const size_t failed = log.find("  Server failed: " + c.reason + "\r\n");
      const size_t offline = log.find("  Server went offline.\r\n");
      ASSERT_NE(failed, std::string::npos) << log;
      EXPECT_LT(online, failed) << log;
      EXPECT_LT(failed, offline) << log;
      EXPECT_NE(offline, std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("  Server failed to start: " + c.reason + "\r\n"), std::string::npos)
          << log;
      EXPECT_EQ(log.find("Server went online."), std::string::npos) << log;
    }
  }
  EXPECT_TRUE(other.Running()) << "the server whose port was tried ended";
  EXPECT_EQ(other.Stop(), 0);
}

// An empty localport keeps its default, 17017 (another program may hold that port here; the
// server then ends naming it). The rules for both listener settings are checked one by one in
// MasterServerSettings; this is the program taking them.
TEST(Kelvarasvc, EmptyLocalportKeepsItsDefault) {
  test::ServerProcess server;
  server.SetSetting("localip", "127.0.0.1");
  server.SetSetting("localport", "");
  server.AdoptPort(17017);
  try {
    server.StartKeepingPort();
    EXPECT_EQ(server.Stop(), 0);
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("the listener on port 17017 stopped"), std::string::npos)
        << e.what();
  }
}

// Each line of the log is in the file as it comes: a server killed in the middle of a session
// leaves that session's lines behind.
TEST(Kelvarasvc, KilledServerKeepsTheLinesOfItsLastSessionInTheLog) {
  test::ServerProcess server;
  server.WithConfig([](TKelvaraConfigDatabase& db) { db.AddUser("anna", "secret", 2, ""); });
  server.Start();
  test::ServerTestClient client(server.Port());
  ASSERT_EQ(client.LoginClient("anna", "secret"), -1);
  const std::string loggedIn = "  User \"anna\" has been authenticated successfully.\r\n";
  EXPECT_TRUE(test::ServerProcess::WaitUntil(
      [&] { return MonthLog(server.Home()).find(loggedIn) != std::string::npos; }));
  server.Kill();
  const std::string log = MonthLog(server.Home());
  const size_t online = log.find("  Server went online.\r\n");
  const size_t connected = log.find("  New client connection from 127.0.0.1.\r\n");
  const size_t authenticated = log.find(loggedIn);
  ASSERT_NE(authenticated, std::string::npos) << log;
  EXPECT_LT(online, connected) << log;
  EXPECT_LT(connected, authenticated) << log;
}

// A second server on a home in use refuses before it opens a database or writes the status
// block, and the first serves on as before.
TEST(Kelvarasvc, SecondServerOnAHomeInUseRefusesAndLeavesTheFirstUntouched) {
  test::ServerProcess first;
  first.Start();
  test::ServerTestClient held(first.Port());
  held.Connect();
  ASSERT_EQ(held.SendVersion(), ProtocolVersion);
  ASSERT_TRUE(test::ServerProcess::WaitUntil([&] { return first.ClientCount() == 1; }));
  // The installer's hand-off, which a starting server imports into config.db3 and deletes.
  const std::string options =
      "[Config]\r\nStorageFolder=" + (first.Home() / "elsewhere").string() + "\r\n";
  test::WriteFile(first.Home() / "options.ini", options);

  std::string err;
  EXPECT_EQ(first.RunSecondUntilExit(err), 1);
  EXPECT_NE(err.find("The server's home " + first.Home().string() + " is in use by another"),
            std::string::npos)
      << err;
  EXPECT_EQ(first.ClientCount(), 1u) << "the second server wrote the status block";
  const std::string block = "/dev/shm/" + first.ShmPrefix() + "KelvaraIPC";
  EXPECT_TRUE(std::filesystem::exists(block)) << "the second server removed the first one's block";
  EXPECT_EQ(ReadFile(first.Home() / "options.ini"), options)
      << "the second server opened config.db3";

  // The first serves on: the held connection goes on, a new one is let in.
  ASSERT_TRUE(first.Running());
  held.OpenSession(false);
  EXPECT_EQ(held.ReceiveReply().first, rplServerReady);
  test::ServerTestClient fresh(first.Port());
  EXPECT_EQ(fresh.CreateAccount("anna", "secret"), rplAccountCreated);
  held.Socket().Close();
  EXPECT_EQ(first.Stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(block)) << "the block outlived its server";
  const std::string log = MonthLog(first.Home());
  EXPECT_EQ(test::Occurrences(log, "Server went online."), 1u) << log;
  EXPECT_EQ(test::Occurrences(log, "Server failed"), 0u) << log;
}
