// Runs the built server program the way scripts/run-server does and watches it from outside.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "code/KelvaraHome.h"
#include "code/KelvaraPacketCodes.h"
#include "code/KelvaraUtil.h"
#include "code/threadsockets.h"
#include "platform/ProgramPaths.h"
#include "platform/Registry.h"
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
// The servers these tests start on their own defaults all listen on port 17017: the test
// processes ctest runs side by side take turns, each holding its turn until it ends. The lock
// file lies beside the test program, in the build folder.
void TakeDefaultPortTurn() {
  static const int fd = [] {
    const std::filesystem::path lock =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kelvarasvc-port-17017.lock";
    const int f = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (f >= 0) ::flock(f, LOCK_EX);
    return f;
  }();
  (void)fd;
}

pid_t StartServer(const std::filesystem::path& home) {
  TakeDefaultPortTurn();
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

// INSTALL records the home with its config folder (the server's alone), so that the recorded
// home is one every program takes; UNINSTALL takes the value away.
TEST(Kelvarasvc, InstallRecordsItsHomeAndUninstallRemovesIt) {
  test::PrivateSharedMemory shm;
  TempDir home, units;
  setenv("KELVARA_SYSTEMD_DIR", units.path().c_str(), 1);
  ASSERT_EQ(RunWithArguments(home.path(), {"INSTALL", "SILENT"}), 0);
  EXPECT_TRUE(std::filesystem::exists(units / "KelvaraService.service"));
  EXPECT_EQ(GetInstallDir("KelvaraBackup Server"), home.path().string() + "/");
  struct stat st {};
  ASSERT_EQ(::stat((home / "config").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  unsetenv("KELVARA_HOME");
  EXPECT_EQ(FindHome(ServerHomeRule()).Folder, home.path());
  EXPECT_TRUE(FindHome(ServerHomeRule()).Usable());
  ASSERT_EQ(RunWithArguments(home.path(), {"UNINSTALL", "SILENT"}), 0);
  EXPECT_EQ(GetInstallDir("KelvaraBackup Server"), "");
  unsetenv("KELVARA_SYSTEMD_DIR");
}

namespace {

// Writes (or, empty, removes) InstallDir of the server's key as an installer would.
void WriteServerInstallDir(const std::string& value) {
  platform::TRegistry reg(platform::HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey(kServerRegistryKey, true));
  if (value.empty()) reg.DeleteValue("InstallDir");
  else reg.WriteString("InstallDir", value);
}

std::string Refused(const std::filesystem::path& home, const std::string& why) {
  return "The server's home " + home.string() +
         ", recorded as InstallDir of \"Software\\KelvaraBackup Server\", cannot be used: " + why;
}

}  // namespace

// The home a server takes without being told: KELVARA_HOME; else the recorded home, which must
// be a folder holding config/ (else it is refused, naming it and what is missing: a disk that
// is not mounted leaves no config/ there); else, only when nothing is recorded, the program's
// folder.
TEST(Kelvarasvc, HomeIsTheVariableElseTheRecordedHomeElseOnlyWhenNoneIsRecordedTheProgramsFolder) {
  TempDir named, recorded;
  const std::filesystem::path beside = platform::ProgramFile().parent_path();
  const char* saved = getenv("KELVARA_HOME");
  const std::string keep = saved ? saved : "";
  std::filesystem::create_directories(recorded / "home" / "config");
  std::filesystem::create_directories(recorded / "bare");
  test::WriteFile(recorded / "file", "");
  std::filesystem::create_directories(recorded / "configfile");
  test::WriteFile(recorded / "configfile" / "config", "");
  struct Case {
    const char* what;
    bool variable;
    std::filesystem::path record;  // empty: nothing recorded
    std::filesystem::path home;
    THomeSource source;
    std::string refusal;
  };
  for (const Case& k : {
           Case{"variable", true, recorded / "home", named.path(), THomeSource::Variable, ""},
           Case{"recorded with config", false, recorded / "home", recorded / "home", THomeSource::Recorded, ""},
           Case{"recorded with a trailing slash", false, (recorded / "home").string() + "/", recorded / "home",
                THomeSource::Recorded, ""},
           Case{"recorded without config", false, recorded / "bare", recorded / "bare", THomeSource::Recorded,
                Refused(recorded / "bare", "no config folder: is its disk mounted?")},
           Case{"recorded and missing", false, recorded / "gone", recorded / "gone", THomeSource::Recorded,
                Refused(recorded / "gone", "it does not exist: is its disk mounted?")},
           Case{"recorded and a file", false, recorded / "file", recorded / "file", THomeSource::Recorded,
                Refused(recorded / "file", "it is no folder.")},
           Case{"recorded with config a file", false, recorded / "configfile", recorded / "configfile",
                THomeSource::Recorded, Refused(recorded / "configfile", "its config is no folder.")},
           Case{"nothing recorded", false, {}, beside, THomeSource::Program, ""},
       }) {
    SCOPED_TRACE(k.what);
    WriteServerInstallDir(k.record.string());
    if (k.variable) setenv("KELVARA_HOME", named.path().c_str(), 1);
    else unsetenv("KELVARA_HOME");
    const TKelvaraHome home = FindHome(ServerHomeRule());
    EXPECT_EQ(home.Folder, k.home);
    EXPECT_EQ(home.Source, k.source);
    EXPECT_EQ(home.Refusal, k.refusal);
    if (k.refusal.empty()) {
      EXPECT_EQ(ServerHome(), k.home);
    } else {
      try {
        ServerHome();
        ADD_FAILURE() << "no refusal";
      } catch (const EKelvaraHomeRefused& e) {
        EXPECT_EQ(e.what(), k.refusal);
      }
    }
    // The administration tool takes the same home, never the program's folder.
    EXPECT_EQ(GetServerInstallDir(),
              k.refusal.empty() && k.source != THomeSource::Program ? k.home.string() + "/" : "");
  }
  WriteServerInstallDir("");
  if (saved) setenv("KELVARA_HOME", keep.c_str(), 1);
  else unsetenv("KELVARA_HOME");
}

namespace {

// The server program with its library in a folder of its own that every user may enter: the
// folder "beside the program", which must stay as it is.
struct ProgramCopy {
  ProgramCopy() {
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    for (const char* file : {"kelvarasvc", "libkvbmailreport.so"})
      std::filesystem::copy_file(ServerProgram().parent_path() / file, dir / file);
  }
  std::vector<std::string> Contents() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
      names.push_back(std::filesystem::relative(e.path(), dir.path()).string());
    std::sort(names.begin(), names.end());
    return names;
  }
  TempDir dir;
};

}  // namespace

// A recorded home that cannot be used is refused, named with the reason, and nothing is made:
// not in that folder (a disk that is not mounted gets no second home on the disk below it), not
// beside the program (the server used to go online there, empty, without a word). Run by a user
// who may not enter the home (root's, 0700), it says so, not that the home is in use.
TEST(Kelvarasvc, RecordedHomeThatCannotBeUsedIsRefusedAndNothingIsMadeAnywhere) {
  test::PrivateSharedMemory shm;
  ProgramCopy program;
  const std::vector<std::string> besideBefore = program.Contents();
  TempDir homes;
  std::filesystem::permissions(homes.path(), std::filesystem::perms(0755));
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    std::function<std::filesystem::path()> prepare;  // the recorded home
    std::string why;
    bool asOther;  // run as a user who may not enter the home
  };
  const Case cases[] = {
      {"no config folder",
       [&] {
         std::filesystem::create_directories(homes / "empty");
         return homes / "empty";
       },
       "no config folder: is its disk mounted?", false},
      {"missing", [&] { return homes / "unmounted"; }, "it does not exist: is its disk mounted?", false},
      {"not to be entered",
       [&] {
         std::filesystem::create_directories(homes / "private" / "config");
         std::filesystem::permissions(homes / "private", std::filesystem::perms(root ? 0700 : 0));
         return homes / "private";
       },
       "this user may not enter it (Permission denied).", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path home = c.prepare();
    WriteServerInstallDir(home.string());
    const std::string as = c.asOther && root ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    const test::TShellRun run = test::RunShellCommand("env -u KELVARA_HOME timeout 60 " + as + "'" +
                                                      (program.dir / "kelvarasvc").string() + "'");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_EQ(run.output, "kelvarasvc: " + Refused(home, c.why) + " Nothing was created; this server does not start.\n");
    EXPECT_EQ(program.Contents(), besideBefore);
    if (c.asOther && !root) std::filesystem::permissions(home, std::filesystem::perms(0700));
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(home / "storage", ec));
    EXPECT_FALSE(std::filesystem::exists(home / "log", ec));
    EXPECT_EQ(std::filesystem::exists(home / "config", ec), c.asOther);
  }
  WriteServerInstallDir("");

  // Named by KELVARA_HOME alone, a home this user may not enter is named so, not as a config
  // folder that could not be made.
  const std::filesystem::path home = homes / "private";
  std::filesystem::permissions(home, std::filesystem::perms(root ? 0700 : 0));
  const test::TShellRun named = test::RunShellCommand(
      "{ KELVARA_HOME='" + home.string() + "' timeout 60 " + (root ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "") +
      "'" + (program.dir / "kelvarasvc").string() + "' 2>&1 >/dev/null; }");
  EXPECT_EQ(named.status, 1) << named.output;
  EXPECT_EQ(named.output, "kelvarasvc: The server's home " + home.string() + " cannot be locked: cannot enter the folder " +
                              home.string() + ": Permission denied; this server does not start.\n");
  std::filesystem::permissions(home, std::filesystem::perms(0700));
}

// The package's unit names its recorded home in KELVARA_HOME: started so, on a home without its
// config folder (an unmounted disk's empty mount point), the server is refused as when it finds
// that home recorded, and makes nothing there. A registry store that cannot be read (a folder
// where its file belongs) is named with the system's reason, never taken for one that records
// nothing: the server then does not start beside its program.
TEST(Kelvarasvc, TheRecordedHomeNamedByKelvaraHomeAndAStoreThatCannotBeReadAreRefused) {
  test::PrivateSharedMemory shm;
  ProgramCopy program;
  const std::vector<std::string> besideBefore = program.Contents();
  TempDir homes;
  const std::filesystem::path mountPoint = homes / "mount";
  std::filesystem::create_directories(mountPoint);
  WriteServerInstallDir(mountPoint.string());
  const std::string server = " timeout 60 '" + (program.dir / "kelvarasvc").string() + "'";
  const test::TShellRun named = test::RunShellCommand("KELVARA_HOME='" + mountPoint.string() + "'" + server);
  EXPECT_EQ(named.status, 1) << named.output;
  EXPECT_EQ(named.output, "kelvarasvc: The server's home " + mountPoint.string() +
                              " (KELVARA_HOME), recorded as InstallDir of \"Software\\KelvaraBackup Server\", cannot "
                              "be used: no config folder: is its disk mounted? Nothing was created; this server does "
                              "not start.\n");
  EXPECT_TRUE(std::filesystem::is_empty(mountPoint));
  WriteServerInstallDir("");

  TempDir store;
  std::filesystem::create_directories(store / "HKLM" / "registry");
  const test::TShellRun unreadable =
      test::RunShellCommand("env -u KELVARA_HOME KELVARA_REGISTRY='" + store.path().string() + "'" + server);
  EXPECT_EQ(unreadable.status, 1) << unreadable.output;
  EXPECT_EQ(unreadable.output, "kelvarasvc: The server's home is not known: the registry store that records it as "
                               "InstallDir of \"Software\\KelvaraBackup Server\" cannot be read (Cannot read " +
                                   (store / "HKLM" / "registry").string() +
                                   ": Is a directory). Nothing was created; this server does not start.\n");
  EXPECT_EQ(program.Contents(), besideBefore);
}

// The server says which home it takes, and why that one, before anything else.
TEST(Kelvarasvc, SaysAtItsStartWhichHomeItTakes) {
  {
    test::ServerProcess named;
    named.Start();
    EXPECT_EQ(named.Output(), "kelvarasvc: The server's home is " + named.Home().string() + " (KELVARA_HOME).\n");
    EXPECT_EQ(named.Stop(), 0);
  }
  test::ServerProcess recorded;
  ASSERT_TRUE(RecordServerInstallDir(recorded.Home(), true));
  recorded.RunInstalled(ServerProgram());
  recorded.Start();
  EXPECT_EQ(recorded.Output(), "kelvarasvc: The server's home is " + recorded.Home().string() +
                                   " (recorded as InstallDir of \"Software\\KelvaraBackup Server\").\n");
  EXPECT_EQ(recorded.Stop(), 0);
  RecordServerInstallDir(recorded.Home(), false);
}

// A lock that cannot be had says why: another server holds it (below), or the system's reason.
TEST(Kelvarasvc, ALockThatCannotBeTakenSaysTheSystemsReason) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> prepare;
    std::function<std::string(const std::filesystem::path&)> failure;
  };
  const Case cases[] = {
      {"config is a file",
       [](const std::filesystem::path& home) {
         std::filesystem::remove_all(home / "config");
         test::WriteFile(home / "config", "");
       },
       [](const std::filesystem::path& home) {
         return "cannot make the folder " + (home / "config").string() + ": " +
                std::make_error_code(std::errc::not_a_directory).message();
       }},
      {"the lock file is a folder",
       [](const std::filesystem::path& home) { std::filesystem::create_directories(home / "config/kelvarasvc.lock"); },
       [](const std::filesystem::path& home) {
         return "cannot open " + (home / "config/kelvarasvc.lock").string() + ": Is a directory";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ServerProcess server;
    c.prepare(server.Home());
    EXPECT_EQ(server.RunUntilExit(), 1);
    EXPECT_EQ(server.ErrorOutput(), "kelvarasvc: The server's home " + server.Home().string() +
                                        " cannot be locked: " + c.failure(server.Home()) +
                                        "; this server does not start.\n");
    EXPECT_EQ(server.ErrorOutput().find("in use"), std::string::npos);
  }
}

// With the server package's unit installed, INSTALL writes no unit and UNINSTALL removes
// nothing; both name the home that unit runs the server on (its drop-ins and an administrator's
// own unit count, the command's own KELVARA_HOME does not).
TEST(Kelvarasvc, InstallAndUninstallLeaveThePackagesUnitAloneAndNameItsHome) {
  test::PrivateSharedMemory shm;
  const std::filesystem::path system = getenv("KELVARA_SYSTEM_ROOT");
  const std::filesystem::path etc = system / "etc/systemd/system";
  std::filesystem::create_directories(system / "lib/systemd/system");
  test::WriteFile(system / "lib/systemd/system/KelvaraService.service",
                  "[Service]\nEnvironment=KELVARA_HOME=/var/lib/kelvarabackup\nExecStart=/opt/kelvara/server/kelvarasvc\n");
  TempDir recorded, elsewhere;
  ASSERT_TRUE(RecordServerInstallDir(recorded.path(), true));
  unsetenv("KELVARA_SYSTEMD_DIR");
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string home;
  };
  const Case cases[] = {
      {"the package's unit", [] {}, "/var/lib/kelvarabackup"},
      {"a drop-in naming another home",
       [&] {
         std::filesystem::create_directories(etc / "KelvaraService.service.d");
         test::WriteFile(etc / "KelvaraService.service.d/home.conf", "[Service]\nEnvironment=KELVARA_HOME=/srv/backup\n");
       },
       "/srv/backup"},
      {"the administrator's own unit without a home",
       [&] {
         std::filesystem::remove_all(etc / "KelvaraService.service.d");
         test::WriteFile(etc / "KelvaraService.service", "[Service]\nNice=5\nExecStart=/opt/kelvara/server/kelvarasvc\n");
       },
       recorded.path().string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    const std::string said = "The server package's unit " + (system / "lib/systemd/system/KelvaraService.service").string() +
                             " runs this server, on its home " + c.home + ": ";
    const std::string program = "'" + ServerProgram().string() + "'";
    const test::TShellRun install =
        test::RunShellCommand("KELVARA_HOME='" + elsewhere.path().string() + "' " + program + " INSTALL");
    EXPECT_EQ(install.status, 0);
    EXPECT_EQ(install.output, said + "INSTALL wrote no unit and recorded nothing.\n");
    const test::TShellRun uninstall =
        test::RunShellCommand("KELVARA_HOME='" + elsewhere.path().string() + "' " + program + " UNINSTALL");
    EXPECT_EQ(uninstall.status, 1);
    EXPECT_EQ(uninstall.output,
              said + "UNINSTALL removed nothing; removing the package kelvarabackup-server removes the service.\n");
    EXPECT_EQ(GetInstallDir("KelvaraBackup Server"), recorded.path().string() + "/");
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "config"));
  }
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_regular_file(etc / "KelvaraService.service"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(etc), std::filesystem::directory_iterator()), 1);
  RecordServerInstallDir(recorded.path(), false);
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
    std::string localip = "127.0.0.1";
  };
  const auto cannotListen = [](const std::string& address, const std::string& port,
                                 const std::string& why) {
    return "The server cannot listen on " + address + " port " + port +
           " (settings localip and localport): " + why + ".";
  };
  const std::string taken = "Address already in use";
  for (const Case& c : {
           Case{"a port another program listens on", std::to_string(program.Port),
                cannotListen("127.0.0.1", std::to_string(program.Port), taken)},
           Case{"the port of another kelvarasvc", std::to_string(other.Port()),
                cannotListen("127.0.0.1", std::to_string(other.Port()), taken)},
           // A well-formed address this machine does not have (a documentation network).
           Case{"an address of no interface here", "17681",
                cannotListen("192.0.2.1", "17681", "Cannot assign requested address"),
                "192.0.2.1"},
           Case{"a number above the ports", "70000",
                "The setting localport \"70000\" is not a port number (1 to 65535)."},
           Case{"port 0", "0", "The setting localport \"0\" is not a port number (1 to 65535)."},
           Case{"a negative number", "-5",
                "The setting localport \"-5\" is not a port number (1 to 65535)."},
           // Typos that once fell back to 17017 or to every interface.
           Case{"letters", "abc", "The setting localport \"abc\" is not a port number (1 to 65535)."},
           Case{"a number with a letter behind it", " 17386x",
                "The setting localport \" 17386x\" is not a port number (1 to 65535)."},
           Case{"an address with a letter in it", std::to_string(test::FreeLoopbackPort()),
                "The setting localip \"127.0.0.l\" is not an IPv4 address of four numbers "
                "separated by dots.",
                "127.0.0.l"},
       }) {
    SCOPED_TRACE(c.what);
    test::ServerProcess server;
    server.SetSetting("localip", c.localip);
    server.SetSetting("localport", c.localport);
    EXPECT_EQ(server.RunUntilExit(), 1);
    const std::string err = server.ErrorOutput();
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    const std::string log = MonthLog(server.Home());
    // Nothing says the server was online: it never was.
    EXPECT_NE(log.find("  Server failed to start: " + c.reason + "\r\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("Server went online."), std::string::npos) << log;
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
  TakeDefaultPortTurn();
  try {
    server.StartKeepingPort();
    EXPECT_EQ(server.Stop(), 0);
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot listen on 127.0.0.1 port 17017"), std::string::npos)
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
