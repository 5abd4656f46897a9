// The real kvbclsvc program against the real kelvarasvc, each with a temporary home: a job due
// this hour runs by itself, a run-now request in the status block starts a job, failures of
// every kind end with a failure line and a final status, entries it cannot save are named with
// their full paths and reasons, a file rewritten while it is read restores as it is listed, and
// SIGTERM in the middle of a backup stops the service at once and leaves the server with a
// failed backup and no archive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "client/engine/AwkwardEntries.h"
#include "client/engine/BackupRun.h"
#include "client/engine/BackupTestTree.h"
#include "client/engine/KelvaraCSClient.h"
#include "client/engine/KelvaraMainThread.h"
#include "client/engine/RestoreTestSupport.h"
#include "clientservice/ClientIPC.h"
#include "clientservice/KelvaraBackupHistory.h"
#include "clientservice/svcconfig.h"
#include "code/DateTexts.h"
#include "code/DateUtils.h"
#include "code/Tools.h"
#include "platform/Registry.h"
#include "platform/SharedMemory.h"
#include "server/KelvaraDatabase.h"
#include "server/KelvaraService.h"
#include "support/ServerProcess.h"
#include "support/ShareStandIn.h"
#include "support/TestSupport.h"
#include "tests/clientservice/ClientServiceTestSupport.h"

extern char** environ;

using namespace kelvara;
using namespace std::chrono_literals;
using test::ReadFile;
using test::ServerProcess;
using test::TempDir;

namespace {

using test::ServiceProgram;
using test::WaitFor;

// Every archive file below a folder.
std::vector<std::filesystem::path> Archives(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file() && it->path().extension() == ".kvb") found.push_back(it->path());
  }
  return found;
}

std::string LowerText(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The server's temporary archive of an upload under way, at least `minSize` bytes.
bool UploadUnderWay(ServerProcess& server, uintmax_t minSize = 0) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(server.Home() / "storage", ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.rfind("~", 0) != 0 || it->path().extension() != ".tmp" || !it->is_regular_file(ec)) continue;
    // A temporary renamed since the listing has no size (an error, not a big one).
    std::error_code sizeError;
    const uintmax_t size = it->file_size(sizeError);
    if (!sizeError && size >= minSize) return true;
  }
  return false;
}

// A highlighted row of the activity log: an entry left out, with the size and date it has on
// disk (as kvbclient's rows give them; empty cells for an entry not there), and the reason as
// its status.
std::string Row(const std::string& path, const std::string& reason) {
  std::string size = "&nbsp;", date = "&nbsp;";
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    size = FormatByteSizeLong(st.st_size);
    const TDateTime modified = UnixToDateTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    date = FormatShortDate(modified) + " " + FormatLongTime(modified);
  }
  return "<tr class=\"cellhilite\">\r\n    <td>" + path + "</td>\r\n    <td>" + size +
         "</td>\r\n    <td>" + date + "</td>\r\n    <td>" + reason + "</td>";
}

std::vector<int32_t> EventTypes(ServerProcess& server, const std::string& jobName) {
  TKelvaraEventDatabase events;
  events.Open(server.Home() / "config");
  TKelvaraEventList list;
  events.GetEvents(0, 0, list);
  std::vector<int32_t> types;
  for (int32_t i = 0; i < list.Count(); ++i)
    if (list.GetItem(i)->BackupName == jobName) types.push_back(list.GetItem(i)->EventType);
  return types;
}

// The server's history of a job, oldest first, one line per run: its type, for a failure its
// reason, and the entries it names as skipped, sorted ("2: /a /b", "3 <reason>: /a").
std::vector<std::string> ServerHistory(ServerProcess& server, const std::string& jobName) {
  TKelvaraEventDatabase events;
  events.Open(server.Home() / "config");
  TKelvaraEventList list;
  events.GetEvents(0, 0, list);
  std::vector<std::pair<int64_t, std::string>> runs;
  for (int32_t i = 0; i < list.Count(); ++i) {
    const TKelvaraBackupEvent& e = *list.GetItem(i);
    if (e.BackupName != jobName) continue;
    std::string line = std::to_string(e.EventType);
    if (!e.ErrorMessage.empty()) line += " " + e.ErrorMessage;
    line += ":";
    TKelvaraSkippedFileInfoList skipped;
    events.GetSkippedFiles(e.ID, skipped);
    std::set<std::string> names;
    for (int32_t k = 0; k < skipped.Count(); ++k) names.insert(skipped.GetItem(k)->FileName);
    for (const std::string& name : names) line += " " + name;
    runs.emplace_back(e.ID, line);
  }
  std::sort(runs.begin(), runs.end());
  std::vector<std::string> lines;
  for (const auto& [id, line] : runs) lines.push_back(line);
  return lines;
}

// A logged-in session of an account, as the backup client holds one while it is open.
struct OpenSession {
  OpenSession(uint16_t port, const std::string& user, const std::string& password) {
    client.Host = "127.0.0.1";
    client.Port = port;
    client.CheckForClientUpdates = client.CheckForJobUpdates = false;
    client.OnAuthCompleted = [this](TKelvaraCSClient&) { loggedIn = true; };
    client.OnShutdownWait = [this](TKelvaraCSClient&) { main.ProcessPending(); };
    client.Login(user, password);
  }
  ~OpenSession() { client.ShutdownAndWait(); }

  TKelvaraMainThreadQueue main;
  TKelvaraCSClient client{main};
  bool loggedIn = false;
};

class ClientServiceE2E : public ::testing::Test {
 protected:
  ClientServiceE2E() {
    server.WithConfig([](TKelvaraConfigDatabase& db) {
      db.AddUser("carol", "right-pw", kAccountNormal, "service account");
    });
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(data / "sub");
    test::WriteFile(data / "a.txt", "alpha");
    test::WriteFile(data / "sub" / "b.txt", std::string(40000, 'b'));
    job.Title = "Nightly";
    job.Mode = bmFull;
    job.LogMode = lmAppend;
    job.LogFolder = (home / "logs").string();
    job.Schedule.Enabled = true;
    job.Schedule.Interval = siHourly;  // hour flags travel in the job form; fixed times do not
    for (int d = 1; d <= 7; ++d) job.Schedule.SetWeekday(d, true);
    auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
    item->SetPath(data.string());
    item->Filters.AddFilter(sfkFile, false, "*");
    item->Filters.AddFilter(sfkFolder, false, "*");
    job.IncludeItems.Add(std::move(item));
  }

  void StartServer() { server.Start(); }
  // Selects the job's hour now; the schedule is judged 50 minutes after the full hour, so late
  // in an hour the service's clock is moved back (the setting returned for the service), and the
  // test does not depend on when it runs.
  std::vector<std::string> SelectThisHour() {
    std::vector<std::string> env;
    TDateTime now = NowDateTime();
    if (DecodeDateTime(now).minute >= 45) {
      env.push_back("KELVARA_CLSVC_CLOCK_SHIFT_S=-1800");
      now -= 1800.0 / 86400.0;
    }
    job.Schedule.SetHour(DecodeDateTime(now).hour + 1, true);
    return env;
  }
  void WriteConfig(const std::string& password = "right-pw", uint16_t port = 0) {
    test::WriteConfig(home / "config.xml", "127.0.0.1", port ? port : server.Port(), "carol",
                      password, {&job});
  }
  std::string History() { return ReadFile(home / "backuphistory.xml"); }
  TClientIPCState Block() { return TClientIPCBlock().Read(); }
  bool WaitForFinalStatus(TDateTime since) {
    return test::WaitForFinalJobStatus(home.path(), since);
  }
  bool RunJobNow() { return test::RunJobNowAndWait(home.path(), job.JobID); }

  // True once the server's temporary archive holds more than 64 KB of the running upload.
  bool Uploading() { return UploadUnderWay(server, 64 * 1024 + 1); }
  // A file of 8 GB that holds almost nothing on disk: the engine reads, hashes and compresses
  // it for many seconds while the link carries little.
  void AddBigSparseFile() {
    {
      std::ofstream big(data / "zz_big.bin", std::ios::binary);
    }
    std::filesystem::resize_file(data / "zz_big.bin", 8ull << 30);
    job.CompressionLevel = 1;
  }
  // The service runs the job over the big sparse file. Compressed (level 1) the link carries
  // little for many seconds; uncompressed (0) the session waits for the server's
  // acknowledgement of each block. Returns once the file's data reach the server's temporary
  // archive.
  void RunBigBackup(uint8_t compression) {
    AddBigSparseFile();
    job.CompressionLevel = compression;
    WriteConfig();
    program.Start(home.path());
    ASSERT_TRUE(WaitFor([&] { return Block().ServicePresent == 1; }));
    TClientIPCBlock().WriteRunJobRequest(job.JobID);
    ASSERT_TRUE(WaitFor([&] { return Block().Status == csJobRunning; }));
    ASSERT_TRUE(WaitFor([&] { return Uploading(); }));
    ASSERT_EQ(Block().Status, csJobRunning) << "the backup was over before the stop";
  }
  // The service ended the stopped run as aborted by the stop on its way out, in its history
  // and its log, and took its status block along; the server recorded the failure and keeps no
  // part of the upload.
  void ExpectStoppedRunLeftNoArchive() {
    ExpectRunAbortedByTheStop();
    ASSERT_TRUE(ServerProcess::WaitUntil([&] { return !EventTypes(server, "Nightly").empty(); }))
        << "the server recorded nothing";
    EXPECT_EQ(EventTypes(server, "Nightly"), std::vector<int32_t>{3});
    EXPECT_TRUE(ServerProcess::WaitUntil([&] { return !UploadUnderWay(server); }));
    EXPECT_TRUE(Archives(server.Home()).empty());
  }
  void ExpectRunAbortedByTheStop() {
    EXPECT_FALSE(platform::SharedMemory::Exists(kClientIPCName)) << "the status block outlived the service";
    const std::string history = History();
    EXPECT_EQ(test::Occurrences(history, "<backup "), 1u) << history;
    EXPECT_NE(history.find("backupname=\"Nightly\" status=\"0\""), std::string::npos) << history;
    EXPECT_NE(history.find("errormsg=\"The service was stopped.\""), std::string::npos) << history;
    const std::string log = ReadFile(home / "logs" / "Nightly.html");
    EXPECT_NE(log.find("Status: Aborted: The service was stopped.</td>"), std::string::npos) << log;
  }

  test::PrivateClientIPC shm;
  ServerProcess server;
  TempDir home;
  TempDir source;
  std::filesystem::path data = source / "data";
  TKelvaraBackupJob job;
  ServiceProgram program;
};

TEST_F(ClientServiceE2E, JobDueThisHourRunsAndLeavesArchiveHistoryLogAndFinishedStatus) {
  StartServer();
  const std::vector<std::string> env = SelectThisHour();
  WriteConfig();
  TDateTime started = NowDateTime();
  program.Start(home.path(), env);

  ASSERT_TRUE(WaitForFinalStatus(started)) << "the due job did not run";
  TClientIPCState s = Block();
  EXPECT_EQ(s.Status, csJobFinished) << History();
  EXPECT_EQ(s.JobTitle, "Nightly");
  EXPECT_EQ(s.ServicePresent, 1);
  EXPECT_GT(s.LastChange, 0);

  std::string history = History();
  EXPECT_NE(history.find("<backup backupname=\"Nightly\" status=\"1\""), std::string::npos)
      << history;
  EXPECT_NE(history.find("numbytes=\"40005\""), std::string::npos) << history;
  EXPECT_EQ(history.find("right-pw"), std::string::npos);

  TDateTime lastRun = 0;
  EXPECT_TRUE(TKelvaraJobHistory(home / "jobhistory.xml").GetLastRun(job.JobID, lastRun));
  EXPECT_GT(lastRun, 0);

  std::string log = ReadFile(home / "logs" / "Nightly.html");
  EXPECT_NE(log.find("Status: Success"), std::string::npos) << log;
  EXPECT_NE(log.find((data / "a.txt").string()), std::string::npos) << log;
  EXPECT_NE(log.find("<!-- EOF -->"), std::string::npos);

  EXPECT_EQ(Archives(server.Home()).size(), 1u);
  EXPECT_EQ(EventTypes(server, "Nightly"), std::vector<int32_t>{1});

  // It ran this hour: the later scans leave it alone.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(Archives(server.Home()).size(), 1u);
  EXPECT_EQ(program.Stop(), 0);
}

TEST_F(ClientServiceE2E, RunNowRequestInTheStatusBlockStartsAJob) {
  StartServer();
  WriteConfig();  // no hour selected: only a request runs it
  program.Start(home.path());
  ASSERT_TRUE(WaitFor([&] { return Block().ServicePresent == 1; }));
  std::this_thread::sleep_for(1s);  // past the first scan
  EXPECT_FALSE(std::filesystem::exists(home / "backuphistory.xml"));

  ASSERT_TRUE(RunJobNow());
  EXPECT_EQ(Block().Status, csJobFinished) << History();
  EXPECT_EQ(Block().RunJobRequest, 0);
  EXPECT_NE(History().find("backupname=\"Nightly\" status=\"1\""), std::string::npos) << History();
  EXPECT_EQ(Archives(server.Home()).size(), 1u);
  EXPECT_EQ(program.Stop(), 0);
}

// A mount namespace of the test's own, made with unshare where the system lets the test (as
// root): a process holds it, programs are started in it (nsenter) and folders are mounted in it,
// none of it seen outside. Not available otherwise.
class PrivateMountNamespace {
 public:
  PrivateMountNamespace() {
    const std::string unshare = "/usr/bin/unshare";
    if (::geteuid() != 0 || test::RunShellCommand(unshare + " -m --propagation private true").status != 0) return;
    holder_ = test::ForkEndingWithTestProcess(SIGKILL, [&unshare] {
      ::execl(unshare.c_str(), "unshare", "-m", "--propagation", "private", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    });
    // Nothing enters it before the holder runs its sleep: earlier, it may still share the
    // machine's mounts (or be in the machine's namespace itself), and a mount would reach them.
    const std::string machine = Namespace("self");
    if (holder_ > 0 && !WaitFor([&] {
          std::string name;
          std::ifstream(("/proc/" + std::to_string(holder_) + "/comm").c_str()) >> name;
          return name == "sleep" && Namespace(std::to_string(holder_)) != machine;
        }, 10s))
      End();
  }
  ~PrivateMountNamespace() { End(); }
  bool Available() const { return holder_ > 0; }
  std::vector<std::string> Enter() const { return {"nsenter", "-t", std::to_string(holder_), "-m", "--"}; }
  bool Mount(const std::filesystem::path& folder, const std::filesystem::path& over) const {
    return test::RunShellCommand("nsenter -t " + std::to_string(holder_) + " -m -- mount --bind '" + folder.string() +
                                 "' '" + over.string() + "'").status == 0;
  }

 private:
  static std::string Namespace(const std::string& process) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + process + "/ns/mnt", ec).string();
  }
  void End() {
    if (holder_ <= 0) return;
    ::kill(holder_, SIGKILL);
    ::waitpid(holder_, nullptr, 0);
    holder_ = -1;
  }
  pid_t holder_ = -1;
};

// A client service whose home's path comes to lead to another folder ends at its next scan with
// the reason and exit status 1, having run nothing of that folder, and a client service started
// afterwards on the path is the only one to run that folder's due job: one archive, one history
// line. The other folder comes as a disk does, mounted over the home (in a mount namespace of the
// test's own, where the system allows one), or by renames: the home moved away and another folder
// put at its path.
TEST_F(ClientServiceE2E, AHomeWhosePathLeadsElsewhereEndsTheServiceAndOnlyTheNextOneRunsTheDueJob) {
  StartServer();
  const std::vector<std::string> env = SelectThisHour();
  for (const bool mount : {true, false}) {
    SCOPED_TRACE(mount ? "a folder mounted over the home" : "the home moved away and another folder put there");
    TempDir dir;
    PrivateMountNamespace ns;
    if (mount && !ns.Available()) {
      std::printf("[   INFO   ] no mount namespace of the test's own here: the mounted home is left out\n");
      continue;
    }
    const std::filesystem::path path = dir / "home", disk = dir / "disk";
    std::filesystem::create_directories(path);
    std::filesystem::create_directories(disk);
    test::WriteConfig(disk / "config.xml", "127.0.0.1", server.Port(), "carol", "right-pw", {&job});
    // Where the test sees the folder now at the path, and the one the first service locked.
    const std::filesystem::path nowThere = mount ? disk : path, left = mount ? path : dir / "away";
    const size_t archives = Archives(server.Home()).size();
    ServiceProgram first, second;
    if (mount) first.Wrapper = second.Wrapper = ns.Enter();
    first.ErrorFile = dir / "first.stderr";
    first.Start(path, env);
    ASSERT_TRUE(WaitFor([&] { return Block().ServicePresent == 1; }));
    if (mount) {
      ASSERT_TRUE(ns.Mount(disk, path));
    } else {
      std::filesystem::rename(path, left);
      std::filesystem::rename(disk, path);
    }
    EXPECT_EQ(first.Wait(), 1) << "the first client service runs on";
    const std::string said = ReadFile(dir / "first.stderr");
    EXPECT_NE(said.find("The client service's home " + path.string() +
                        " is no longer the folder locked at the start: another folder is at that path now"),
              std::string::npos)
        << said;

    const TDateTime started = NowDateTime();
    second.Start(path, env);
    ASSERT_TRUE(test::WaitForFinalJobStatus(nowThere, started)) << "the due job did not run";
    EXPECT_EQ(Block().Status, csJobFinished);
    EXPECT_EQ(Archives(server.Home()).size(), archives + 1);
    const std::string history = ReadFile(nowThere / "backuphistory.xml");
    EXPECT_EQ(test::Occurrences(history, "<backup "), 1u) << history;
    EXPECT_TRUE(std::filesystem::is_empty(left));
    EXPECT_EQ(second.Stop(), 0);
  }
}

// A server that encrypts its links with a key of its own: the service takes the machine's link
// key, as the other client programs do, and its backup arrives; without that key the link fails
// and nothing is stored.
TEST_F(ClientServiceE2E, EncryptedLinkUsesTheMachinesLinkKey) {
  const std::string key = "00112233445566778899aabbccddeeff";
  server.WithConfig([&](TKelvaraConfigDatabase& db) {
    db.SetEncryption(true);
    db.SetGlobal("linkkey", key);
  });
  StartServer();
  WriteConfig();
  program.Start(home.path());
  ASSERT_TRUE(WaitFor([&] { return Block().ServicePresent == 1; }));

  ASSERT_TRUE(RunJobNow());
  EXPECT_EQ(Block().Status, csBackupFailed) << "the built-in key cannot speak this server's link";
  EXPECT_EQ(Archives(server.Home()).size(), 0u);
  EXPECT_EQ(program.Stop(), 0);

  {
    platform::TRegistry reg(platform::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey("Software\\KelvaraBackup", true));
    reg.WriteString("LinkKey", key);
  }
  program.Start(home.path());
  ASSERT_TRUE(WaitFor([&] { return Block().ServicePresent == 1; }));
  ASSERT_TRUE(RunJobNow());
  EXPECT_EQ(Block().Status, csJobFinished) << History();
  EXPECT_EQ(Archives(server.Home()).size(), 1u);
  EXPECT_EQ(program.Stop(), 0);
}

// The helper the client-service package carries writes the account its configuration step asked
// for, and adds a job exported by the backup client; the service reads both and runs the job.
TEST_F(ClientServiceE2E, PackageHelperWritesTheAccountAndAddsAnExportedJobThatRuns) {
  StartServer();
  const std::filesystem::path helper =
      test::ClientServiceProgramFile().parent_path() / "kvbregistry";
  ASSERT_TRUE(std::filesystem::exists(helper)) << helper;
  const std::filesystem::path config = home / "config.xml";
  // The helper with its arguments; the password (one line) through standard input.
  auto run = [&](const std::string& args, const std::string& password = "") {
    test::WriteFile(source / "password.txt", password + "\n");
    std::string command = "'" + helper.string() + "' " + args + " < '" +
                          (source / "password.txt").string() + "' > /dev/null 2>&1";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const std::string setAccount = "set-account '" + config.string() + "' 127.0.0.1 ";
  const std::string port = std::to_string(server.Port());

  // Wrong ports are refused before anything is written.
  for (const char* bad : {"0", "65536", "17017x", ""})
    EXPECT_EQ(run(setAccount + "'" + bad + "' carol", "right-pw"), 1) << bad;
  EXPECT_FALSE(std::filesystem::exists(config));

  ASSERT_EQ(run(setAccount + port + " carol", "right-pw"), 0);
  job.SaveToFile((source / "Nightly.kvbjob").string());  // as kvbclient exports it
  ASSERT_EQ(run("add-job '" + config.string() + "' '" + (source / "Nightly.kvbjob").string() + "'"), 0);
  // Asked again with an empty password (dpkg-reconfigure): the password and the job stay.
  ASSERT_EQ(run(setAccount + port + " carol", ""), 0);

  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(ReadFile(config).find("right-pw"), std::string::npos) << "password in the clear";
  TKelvaraClientServiceConfig read;
  read.LoadFromFile(config);
  EXPECT_EQ(read.Host, "127.0.0.1");
  EXPECT_EQ(read.Port, server.Port());
  EXPECT_EQ(read.UserName, "carol");
  EXPECT_EQ(read.Password, "right-pw");
  ASSERT_EQ(read.JobCount(), 1u);
  EXPECT_EQ(read.Job(0)->JobID, job.JobID);
  EXPECT_EQ(read.Job(0)->Title, "Nightly");

  program.Start(home.path());
  ASSERT_TRUE(WaitFor([&] { return Block().ServicePresent == 1; }));
  ASSERT_TRUE(RunJobNow());
  EXPECT_EQ(Block().Status, csJobFinished) << History();
  EXPECT_NE(History().find("backupname=\"Nightly\" status=\"1\""), std::string::npos) << History();
  EXPECT_EQ(Archives(server.Home()).size(), 1u);
  EXPECT_EQ(program.Stop(), 0);
}

TEST_F(ClientServiceE2E, WrongPasswordStoppedServerAndUnreadableFolderEachEndWithAFailure) {
  StartServer();
  std::unique_ptr<OpenSession> other;
  // Each failure's log gives the reason its history line gives, beside the rows of the entries
  // the run left out.
  const std::string unreadable = "Cannot open: Permission denied";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int32_t status;
    std::string historyText;
    std::vector<std::string> logTexts;
  } cases[] = {
      {"wrong password", [&] { WriteConfig("wrong-pw"); }, csAuthFailed, "Authentication Failure",
       {"Status: Authentication Failure: Invalid username or password."}},
      {"unreadable files",
       [&] {
         WriteConfig();
         ::chmod((data / "a.txt").c_str(), 0);
         ::chmod((data / "sub" / "b.txt").c_str(), 0);
       },
       csBackupFailed, "Could not access any files for this backup job.",
       {"Status: Failed: Could not access any files for this backup job.",
        Row((data / "a.txt").string(), unreadable), Row((data / "sub" / "b.txt").string(), unreadable)}},
      {"unreadable folder",
       [&] {
         WriteConfig();
         ::chmod(data.c_str(), 0);
       },
       csBackupFailed, "Error opening folder", {"Status: Failed: Error opening folder"}},
      {"missing folder",
       [&] {
         job.IncludeItems.GetItem(0)->SetPath((source / "gone").string());
         WriteConfig();
       },
       csBackupFailed, "Folder not found: " + (source / "gone").string(),
       {"Status: Failed: Folder not found: " + (source / "gone").string(),
        Row((source / "gone").string(), "Folder not found")}},
      // The job's only folder lies on a share that is not mounted.
      {"share not mounted",
       [&] {
         job.IncludeItems.GetItem(0)->SetPath("//nas/photos/2026");
         WriteConfig();
       },
       csBackupFailed, "Share not mounted: //nas/photos/2026",
       {"Status: Failed: Share not mounted: //nas/photos/2026",
        Row("//nas/photos/2026", "Share not mounted")}},
      {"account in use by an open client",
       [&] {
         WriteConfig();
         other = std::make_unique<OpenSession>(server.Port(), "carol", "right-pw");
         ASSERT_TRUE(other->main.PumpUntil([&] { return other->loggedIn; }, 60s));
       },
       csAuthFailed, "Authentication Failure: User &quot;carol&quot; is already logged in.",
       {"Status: Authentication Failure: User &quot;carol&quot; is already logged in."}},
      {"stopped server",
       [&] {
         WriteConfig();
         ASSERT_EQ(server.Stop(), 0);
       },
       csNoConnection, "could not connect to server", {"Status: Backup failed, could not connect to server"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home / "backuphistory.xml");
    std::filesystem::remove_all(home / "logs");
    c.arrange();
    ServiceProgram run;
    run.Start(home.path(), {}, true);
    ASSERT_TRUE(RunJobNow());
    EXPECT_EQ(Block().Status, c.status) << History();
    std::string history = History();
    EXPECT_NE(history.find("backupname=\"Nightly\" status=\"0\""), std::string::npos) << history;
    EXPECT_NE(history.find(c.historyText), std::string::npos) << history;
    EXPECT_EQ(history.find("right-pw"), std::string::npos);
    std::string log = ReadFile(home / "logs" / "Nightly.html");
    for (const std::string& text : c.logTexts) EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    EXPECT_EQ(log.find("Status: Success"), std::string::npos) << log;
    EXPECT_EQ(log.find("Status: No Backup Needed"), std::string::npos) << log;
    EXPECT_EQ(run.Stop(), 0);
    other.reset();
    ::chmod(data.c_str(), 0755);
    ::chmod((data / "a.txt").c_str(), 0644);
    ::chmod((data / "sub" / "b.txt").c_str(), 0644);
    job.IncludeItems.GetItem(0)->SetPath(data.string());
  }
  EXPECT_TRUE(Archives(server.Home()).empty());
}

// The server's storage runs full in the middle of the upload (with more than the server's 50 MB
// floor free when it began): the job ends as failed with the server's end of the upload in its
// history and its log, not as an abort or a lost connection, and the server keeps no archive.
TEST_F(ClientServiceE2E, UploadTheServerEndsForLackOfSpaceEndsTheJobSayingSo) {
  constexpr uint64_t kMB = 1 << 20;
  server.RunOutOfSpaceBelow(server.Home() / "disk", 56 * kMB);
  server.SetSetting("storagefolder", (server.Home() / "disk" / "storage").string());
  test::WriteFile(data / "big.bin", test::IncompressibleBytes(64 * kMB, 1));
  StartServer();
  WriteConfig();
  program.Start(home.path());
  ASSERT_TRUE(RunJobNow());
  EXPECT_EQ(Block().Status, csBackupFailed) << History();
  const std::string history = History();
  EXPECT_NE(history.find("backupname=\"Nightly\" status=\"0\""), std::string::npos) << history;
  EXPECT_NE(history.find(kServerEndedUploadText), std::string::npos) << history;
  const std::string log = ReadFile(home / "logs" / "Nightly.html");
  EXPECT_NE(log.find(std::string("Status: Failed: ") + kServerEndedUploadText), std::string::npos) << log;
  EXPECT_EQ(log.find("Status: Aborted"), std::string::npos) << log;
  EXPECT_TRUE(Archives(server.Home()).empty());
  EXPECT_EQ(program.Stop(), 0);
}

// A deduplicated backup beside an index the server finds damaged: the server reads the upload
// and ends it, so the job's history and log say that the server ended the upload (whose reason
// the server's own history and log give), never that the connection was reset.
TEST_F(ClientServiceE2E, BackupBesideADamagedIndexEndsTheJobSayingTheServerEndedTheUpload) {
  job.BackupType = btDeduplication;
  StartServer();
  WriteConfig();
  program.Start(home.path());
  ASSERT_TRUE(WaitFor([&] { return Block().ServicePresent == 1; }));
  ASSERT_TRUE(RunJobNow());
  ASSERT_EQ(Block().Status, csJobFinished) << History();

  ASSERT_EQ(server.Stop(), 0);
  const std::filesystem::path index = server.Home() / "storage" / "carol" / "index.db3";
  std::filesystem::resize_file(index, 0);
  server.StartKeepingPort();
  std::filesystem::remove(home / "backuphistory.xml");
  ASSERT_TRUE(RunJobNow());
  EXPECT_EQ(Block().Status, csBackupFailed) << History();
  const std::string history = History();
  EXPECT_NE(history.find("backupname=\"Nightly\" status=\"0\""), std::string::npos) << history;
  EXPECT_NE(history.find(kServerEndedUploadText), std::string::npos) << history;
  const std::string log = ReadFile(home / "logs" / "Nightly.html");
  EXPECT_NE(log.find("Status: Failed: " + std::string(kServerEndedUploadText)), std::string::npos) << log;
  for (const std::string& text : {history, log}) {
    const std::string lower = LowerText(text);
    EXPECT_EQ(lower.find("connection reset"), std::string::npos) << text;
  }
  // The server records the refusal once it has cleared the upload away, after the client heard.
  EXPECT_TRUE(ServerProcess::WaitUntil([&] { return EventTypes(server, "Nightly").size() == 2; }));
  EXPECT_EQ(EventTypes(server, "Nightly"), (std::vector<int32_t>{3, 1}));
  EXPECT_EQ(program.Stop(), 0);
  EXPECT_EQ(server.Stop(), 0);
  const std::string serverLog =
      ReadFile(server.Home() / "log" / TKelvaraService::LogFileName(NowDateTime()));
  EXPECT_NE(serverLog.find("Backup \"Nightly\" of user \"carol\" failed: The archive index \"" +
                           index.string() + "\""),
            std::string::npos)
      << serverLog;
}

// The server refuses the backup before any data (805: its storage is below its floor): the log
// says so as the history line does.
TEST_F(ClientServiceE2E, StorageFullRefusalIsNamedInTheLogAsInTheHistory) {
  constexpr uint64_t kMB = 1 << 20;
  server.RunOutOfSpaceBelow(server.Home() / "disk", 10 * kMB);
  server.SetSetting("storagefolder", (server.Home() / "disk" / "storage").string());
  StartServer();
  WriteConfig();
  program.Start(home.path());
  ASSERT_TRUE(RunJobNow());
  EXPECT_EQ(Block().Status, csBackupFailed) << History();
  const std::string refusal = "Backup not possible at this time, server has run out of disk space.";
  const std::string history = History();
  EXPECT_NE(history.find("backupname=\"Nightly\" status=\"0\""), std::string::npos) << history;
  EXPECT_NE(history.find("errormsg=\"" + refusal + "\""), std::string::npos) << history;
  const std::string log = ReadFile(home / "logs" / "Nightly.html");
  EXPECT_NE(log.find("Status: Failed: " + refusal + "</td>"), std::string::npos) << log;
  EXPECT_TRUE(Archives(server.Home()).empty());
  EXPECT_EQ(program.Stop(), 0);
}

// Entries left out beside files that were saved: a missing include folder and a folder that
// cannot be read reach the run's log, the folder also the server's history (its entry is in
// the archive, so the upload names it as skipped), and the job ends as "Files Missed", not as
// a clean success.
TEST_F(ClientServiceE2E, MissingAndUnreadableFoldersEndAsFilesMissedInTheLogAndTheServersHistory) {
  StartServer();
  std::filesystem::create_directories(data / "closed");
  test::WriteFile(data / "closed" / "c.txt", "closed");
  ::chmod((data / "closed").c_str(), 0);
  auto gone = std::make_unique<TKelvaraBackupIncludeFilter>();
  gone->SetPath((source / "gone").string());
  job.IncludeItems.Add(std::move(gone));
  WriteConfig();
  program.Start(home.path(), {}, true);
  ASSERT_TRUE(RunJobNow());
  ::chmod((data / "closed").c_str(), 0755);
  EXPECT_EQ(Block().Status, csJobFinished) << History();
  EXPECT_NE(History().find("backupname=\"Nightly\" status=\"1\""), std::string::npos)
      << History();
  std::string log = ReadFile(home / "logs" / "Nightly.html");
  EXPECT_NE(log.find("Status: Files Missed"), std::string::npos) << log;
  EXPECT_NE(log.find(Row((source / "gone").string(), "Folder not found")), std::string::npos)
      << log;
  EXPECT_NE(log.find(Row((data / "closed").string(), "Cannot open: Permission denied")),
            std::string::npos)
      << log;
  EXPECT_EQ(Archives(server.Home()).size(), 1u);

  TKelvaraEventDatabase events;
  events.Open(server.Home() / "config");
  TKelvaraEventList list;
  events.GetEvents(0, 0, list);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.GetItem(0)->EventType, 2);
  TKelvaraSkippedFileInfoList skipped;
  events.GetSkippedFiles(list.GetItem(0)->ID, skipped);
  ASSERT_EQ(skipped.Count(), 1);
  EXPECT_EQ(skipped.GetItem(0)->FileName, (data / "closed").string());
  EXPECT_EQ(program.Stop(), 0);
}

// Runs with nothing new that left entries out say so. An incremental job over a folder with
// links beside a missing include folder: the second run, with nothing changed, ends as "Files
// Missed" (its colour) with rows for the missing folder and each link, never as "No Backup
// Needed"; a third run whose only new file has a name longer than the archive's record holds
// names that file. The history keeps its line for a run with nothing to back up (status 2).
TEST_F(ClientServiceE2E, NothingNewRunsThatLeftEntriesOutNameThemUnderFilesMissed) {
  StartServer();
  job.Mode = bmIncremental;
  std::filesystem::create_symlink("a.txt", data / "to-file");
  std::filesystem::create_directory_symlink("sub", data / "to-folder");
  auto gone = std::make_unique<TKelvaraBackupIncludeFilter>();
  gone->SetPath((source / "gone").string());
  job.IncludeItems.Add(std::move(gone));
  // "long" and 16 folders of 250 characters below it: the deepest one's name in the archive
  // (4,020 characters) fits the record, a file of 250 characters in it does not.
  const std::string part(250, 'n');
  const int deepest = test::MakeFolderChain(data / "long", std::vector<std::string>(16, part));
  ASSERT_GE(deepest, 0);
  std::string longFile = (data / "long").string();
  for (int level = 0; level < 16; ++level) longFile += "/" + part;
  longFile += "/" + std::string(250, 'f');
  WriteConfig();
  program.Start(home.path());
  ASSERT_TRUE(WaitFor([&] { return Block().ServicePresent == 1; }));
  // One run at the service's request; the run's own log.
  auto run = [&] {
    std::filesystem::remove_all(home / "logs");
    EXPECT_TRUE(RunJobNow());
    EXPECT_EQ(Block().Status, csJobFinished) << History();
    return ReadFile(home / "logs" / "Nightly.html");
  };
  const std::vector<std::string> leftOut = {
      Row((source / "gone").string(), "Folder not found"),
      Row((data / "to-file").string(), "Symbolic link, not followed"),
      Row((data / "to-folder").string(), "Symbolic link, not followed")};

  std::string log = run();
  EXPECT_NE(log.find("Status: Files Missed"), std::string::npos) << log;
  for (const std::string& row : leftOut) EXPECT_NE(log.find(row), std::string::npos) << row << "\n" << log;
  EXPECT_NE(History().find("backupname=\"Nightly\" status=\"1\""), std::string::npos) << History();
  EXPECT_EQ(Archives(server.Home()).size(), 1u);

  log = run();
  EXPECT_NE(log.find("bgcolor=\"#91D2F8\""), std::string::npos) << log;
  EXPECT_NE(log.find("Status: Files Missed"), std::string::npos) << log;
  EXPECT_EQ(log.find("No Backup Needed"), std::string::npos) << log;
  for (const std::string& row : leftOut) EXPECT_NE(log.find(row), std::string::npos) << row << "\n" << log;
  EXPECT_NE(History().find("backupname=\"Nightly\" status=\"2\""), std::string::npos) << History();
  EXPECT_EQ(Archives(server.Home()).size(), 1u);

  const int file = ::openat(deepest, std::string(250, 'f').c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "new", 3), 3);
  ::close(file);
  ::close(deepest);
  log = run();
  EXPECT_NE(log.find("Status: Files Missed"), std::string::npos) << log;
  EXPECT_NE(log.find(Row(longFile, "Name longer than 4095 characters")), std::string::npos) << log;
  const std::string history = History();
  EXPECT_NE(history.find("status=\"2\"", history.find("status=\"2\"") + 1), std::string::npos)
      << history;
  EXPECT_EQ(Archives(server.Home()).size(), 1u);  // the new file was never saved
  EXPECT_EQ(program.Stop(), 0);
  // rm reaches paths longer than one call takes.
  ASSERT_EQ(std::system(("rm -rf '" + (data / "long").string() + "'").c_str()), 0);
}

// Runs that left something out, each on its first run and on an incremental run with nothing
// changed, end the same way both times in the run's log, its history line and the server's
// history: beside readable files, files the service may not read (tried again) and a folder it
// may not enter are "Files Missed", and the unchanged run keeps the others in a new archive and
// names them again; a job of only unreadable files,
// and one of only such a folder and a named pipe, read nothing and fail, and the server records
// each such run with the entries it could be told of. A job of an empty folder still has
// nothing to back up and tells the server nothing.
TEST_F(ClientServiceE2E, RunsThatLeftSomethingOutEndTheSameOnTheFirstRunAndWhenNothingChanged) {
  StartServer();
  const std::string denied = "Cannot open: Permission denied";
  const std::string nothingRead = "Could not access any files for this backup job.";
  struct TCase {
    const char* Title;
    std::vector<std::string> Closed;  // files, and folders ending in "/", nobody may read
    bool Readable, Pipe;
    std::string Summary;               // of both runs, in the log and the history line
    std::vector<int32_t> Statuses;     // of the history lines of the two runs
    std::vector<std::string> Server;   // the server's history after the two runs
  };
  const std::string missed2 = "Files Missed (2 Files Skipped)", missed1 = "Files Missed (1 File Skipped)";
  const TCase cases[] = {
      {"Files", {"x.txt", "sub/y.txt"}, true, false, missed2, {1, 1}, {"2: sub/y.txt x.txt", "2: sub/y.txt x.txt"}},
      {"Folder", {"closed/"}, true, false, missed1, {1, 1}, {"2: closed", "2: closed"}},
      {"Only files", {"x.txt", "sub/y.txt"}, false, false, "Failed: " + nothingRead, {0, 0},
       {"3 " + nothingRead + ": sub/y.txt x.txt", "3 " + nothingRead + ": sub/y.txt x.txt"}},
      {"Folder and pipe", {"closed/"}, false, true, "Failed: " + nothingRead, {0, 0},
       {"3 " + nothingRead + ": closed", "3 " + nothingRead + ": closed"}},
      {"Empty", {}, false, false, "No Backup Needed", {2, 2}, {}},
  };
  std::vector<TKelvaraBackupJob> jobs(std::size(cases));
  std::vector<std::filesystem::path> closed;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TCase& c = cases[i];
    const std::filesystem::path folder = source / c.Title;
    std::filesystem::create_directories(folder / "sub");
    if (c.Readable) test::WriteFile(folder / "kept.txt", "kept");
    if (c.Pipe) {
      ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0644), 0);
    }
    for (const std::string& name : c.Closed) {
      const std::filesystem::path path = folder / name;
      if (name.back() == '/') {
        std::filesystem::create_directories(path);
        test::WriteFile(path / "inside.txt", "inside");
      } else {
        test::WriteFile(path, "closed");
      }
      closed.push_back(path);
    }
    TKelvaraBackupJob& j = jobs[i];
    j.Title = c.Title;
    j.Mode = bmIncremental;
    j.LogMode = lmAppend;
    j.LogFolder = (home / "logs").string();
    auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
    item->SetPath(folder.string());
    item->Filters.AddFilter(sfkFile, false, "*");
    item->Filters.AddFilter(sfkFolder, false, "*");
    j.IncludeItems.Add(std::move(item));
  }
  for (const auto& path : closed) ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  std::vector<const TKelvaraBackupJob*> all;
  for (const TKelvaraBackupJob& j : jobs) all.push_back(&j);
  test::WriteConfig(home / "config.xml", "127.0.0.1", server.Port(), "carol", "right-pw", all);
  program.Start(home.path(), {}, true);
  ASSERT_TRUE(WaitFor([&] { return Block().ServicePresent == 1; }));

  for (size_t i = 0; i < std::size(cases); ++i) {
    const TCase& c = cases[i];
    SCOPED_TRACE(c.Title);
    const std::filesystem::path folder = source / c.Title;
    std::vector<std::string> rows;
    for (std::string name : c.Closed) {
      if (name.back() == '/') name.pop_back();
      rows.push_back(Row((folder / name).string(), denied));
    }
    if (c.Pipe) rows.push_back(Row((folder / "pipe").string(), "Named pipe, not read"));
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE(run == 1 ? "the first run" : "an incremental run with nothing changed");
      EXPECT_TRUE(test::RunJobNowAndWait(home.path(), jobs[i].JobID));
      EXPECT_EQ(Block().Status, c.Statuses[0] == 0 ? csBackupFailed : csJobFinished) << History();
      const std::string history = History();
      const std::string line = history.substr(std::min(history.size(), history.rfind("<backup ")));
      EXPECT_NE(line.find("backupname=\"" + std::string(c.Title) + "\" status=\"" +
                          std::to_string(c.Statuses[run - 1]) + "\""),
                std::string::npos)
          << line;
      if (!c.Closed.empty()) {
        const std::string message = c.Statuses[0] == 0 ? nothingRead : c.Summary;
        EXPECT_NE(line.find("errormsg=\"" + message + "\""), std::string::npos) << line;
      }
      const std::string log = ReadFile(home / "logs" / (std::string(c.Title) + ".html"));
      EXPECT_EQ(test::Occurrences(log, "Status: " + c.Summary + "</td>"), static_cast<size_t>(run)) << log;
      for (const std::string& row : rows) EXPECT_EQ(test::Occurrences(log, row), static_cast<size_t>(run)) << row << "\n" << log;
      for (const char* never : {"Aborted", "Backup not needed", "No files found"})
        EXPECT_EQ(log.find(never), std::string::npos) << never << "\n" << log;
    }
    // The server records a failure once it has cleared the upload away, after the client heard.
    EXPECT_TRUE(ServerProcess::WaitUntil([&] { return ServerHistory(server, c.Title).size() >= c.Server.size(); }));
    std::vector<std::string> recorded = ServerHistory(server, c.Title);
    for (std::string& line : recorded) {
      const std::string prefix = folder.string() + "/";
      for (size_t at; (at = line.find(prefix)) != std::string::npos;) line.erase(at, prefix.size());
    }
    EXPECT_EQ(recorded, c.Server);
  }
  for (const auto& path : closed) ::chmod(path.c_str(), 0755);
  EXPECT_EQ(program.Stop(), 0);
}

// Run as an ordinary user, over a folder with a named pipe whose writer waits for a reader, a
// socket and a file nobody may read deep below it: the run ends, as "Files Missed", and its log
// names each of them with its full path and its reason; the unreadable file, which the archive
// lists, also reaches the server's history. The pipe was never opened: its writer still waits,
// and writes once the test reads it.
TEST_F(ClientServiceE2E,
       PipeSocketAndUnreadableFileAreNamedWithPathAndReasonAndThePipeIsNeverOpened) {
  StartServer();
  std::filesystem::create_directories(data / "deeper" / "sub");
  const std::filesystem::path secret = data / "deeper" / "sub" / "secret.txt";
  test::WriteFile(secret, "secret");
  ASSERT_EQ(::chmod(secret.c_str(), 0), 0);
  test::TPipeWriter writer(data / "pipe");
  ASSERT_TRUE(writer.Started());
  ASSERT_TRUE(writer.WaitUntilBlocked());
  ASSERT_TRUE(test::MakeSocketFile(data / "socket"));
  WriteConfig();
  program.Start(home.path(), {}, true);
  ASSERT_TRUE(RunJobNow());
  ::chmod(secret.c_str(), 0644);
  EXPECT_EQ(Block().Status, csJobFinished) << History();
  const std::string log = ReadFile(home / "logs" / "Nightly.html");
  EXPECT_NE(log.find("Status: Files Missed"), std::string::npos) << log;
  for (const auto& [path, reason] : std::vector<std::pair<std::filesystem::path, std::string>>{
           {data / "pipe", "Named pipe, not read"},
           {data / "socket", "Socket, not read"},
           {secret, "Cannot open: Permission denied"}})
    EXPECT_NE(log.find(Row(path.string(), reason)), std::string::npos) << path << "\n" << log;
  EXPECT_NE(log.find((data / "sub" / "b.txt").string()), std::string::npos) << log;
  EXPECT_EQ(Archives(server.Home()).size(), 1u);

  TKelvaraEventDatabase events;
  events.Open(server.Home() / "config");
  TKelvaraEventList list;
  events.GetEvents(0, 0, list);
  ASSERT_EQ(list.Count(), 1);
  TKelvaraSkippedFileInfoList skipped;
  events.GetSkippedFiles(list.GetItem(0)->ID, skipped);
  ASSERT_EQ(skipped.Count(), 1);
  EXPECT_EQ(skipped.GetItem(0)->FileName, secret.string());

  EXPECT_TRUE(writer.StillWaiting()) << "the pipe was opened";
  EXPECT_EQ(writer.Drain(), "waited");
  EXPECT_EQ(program.Stop(), 0);
}

// An incremental job over a file nobody may read beside files it stores, run by the service as
// an ordinary user: the file is never taken for unchanged. Every run tries it and names it; with
// nothing else new the run ends as the first did, "Files Missed (1 File Skipped)" in its log and
// its history line with the status of a success, and keeps the other files in a new archive;
// so it does over a first archive whose row for the file is as an older server left it (status
// 0, an MD5 of zeros). Once the file is readable the next run stores it, and the archive
// restores as the folder is.
TEST_F(ClientServiceE2E, AnUnreadableFileIsTriedOnEveryRunUntilItIsStored) {
  StartServer();
  job.Mode = bmIncremental;
  const std::filesystem::path secret = data / "sub" / "secret.txt";
  test::WriteFile(secret, "secret");
  ASSERT_EQ(::chmod(secret.c_str(), 0), 0);
  WriteConfig();
  program.Start(home.path(), {}, true);
  ASSERT_TRUE(WaitFor([&] { return Block().ServicePresent == 1; }));
  const std::string named = Row(secret.string(), "Cannot open: Permission denied");
  const std::string missed = "Files Missed (1 File Skipped)";
  // One run at the service's request: its own log, and its history line.
  auto run = [&](int32_t status) {
    std::filesystem::remove_all(home / "logs");
    EXPECT_TRUE(RunJobNow());
    EXPECT_EQ(Block().Status, status) << History();
    const std::string history = History();
    const size_t last = history.rfind("<backup ");
    return std::make_pair(ReadFile(home / "logs" / "Nightly.html"),
                          last == std::string::npos ? std::string() : history.substr(last));
  };

  std::string log, line;
  size_t archives = 0;
  for (const char* when : {"the first run", "nothing changed", "archives as an older server registered them"}) {
    SCOPED_TRACE(when);
    if (archives == 2) {
      TKelvaraStorageDatabase db(server.Home() / "storage");
      db.OpenUserIndex("carol");
      db.Index().ExecSQL("update fileitems set status=0 where filename='secret.txt'");
    }
    std::tie(log, line) = run(csJobFinished);
    EXPECT_NE(log.find("Status: " + missed + "</td>"), std::string::npos) << log;
    EXPECT_NE(log.find(named), std::string::npos) << log;
    for (const char* never : {"Aborted", "Failed", "No Backup Needed"})
      EXPECT_EQ(log.find(never), std::string::npos) << never << "\n" << log;
    EXPECT_NE(line.find("status=\"1\""), std::string::npos) << line;
    EXPECT_NE(line.find("errormsg=\"" + missed + "\""), std::string::npos) << line;
    EXPECT_EQ(Archives(server.Home()).size(), ++archives);
  }

  ASSERT_EQ(::chmod(secret.c_str(), 0644), 0);
  std::tie(log, line) = run(csJobFinished);
  EXPECT_NE(log.find("Status: Success"), std::string::npos) << log;
  EXPECT_NE(log.find("<td>" + secret.string() + "</td>"), std::string::npos) << log;
  EXPECT_EQ(program.Stop(), 0);
  const std::vector<std::filesystem::path> stored = Archives(server.Home());
  ASSERT_EQ(stored.size(), 4u);
  TKelvaraArchiveID id;
  for (const std::filesystem::path& archive : stored)
    if (test::ArchiveIDOf(archive).Sequence == 4) id = test::ArchiveIDOf(archive);
  ASSERT_EQ(id.Sequence, 4);
  test::TRestoreClient restore(server.Port());
  ASSERT_TRUE(restore.Login("carol", "right-pw"));
  ASSERT_TRUE(restore.View(id));
  ASSERT_TRUE(restore.RestoreAllTo(id, source / "restored")) << ::testing::PrintToString(restore.Log);
  EXPECT_EQ(test::DiffTrees(data, source / "restored"), "");
}

// A writer rewrites one file again and again in place (each version a size of its own, 1 to
// 8 MB, of one byte value, written over the last and then cut to its size) while the service
// backs it up, normal and deduplicated. Whatever the timing, the run ends, and a restore of the
// archive writes every file's listed size of bytes with its listed MD5 (a file left out when it
// was opened, named in the server's history and the run's log, writes nothing).
TEST_F(ClientServiceE2E, FileRewrittenWhileTheServiceReadsItRestoresAsListed) {
  StartServer();
  const std::filesystem::path busy = data / "busy.bin";
  test::WriteFile(busy, std::string(4 << 20, 'A'));
  job.Title = "Busy";
  WriteConfig();
  program.Start(home.path());
  ASSERT_TRUE(WaitFor([&] { return Block().ServicePresent == 1; }));
  for (TKelvaraBackupType type : {btNormal, btDeduplication}) {
    SCOPED_TRACE(type == btNormal ? "normal" : "deduplicated");
    if (type == btDeduplication) {
      job.Title = "Busy dedup";
      job.BackupType = type;
      WriteConfig();
    }
    std::atomic<bool> stop{false};
    std::thread rewriter([&] {
      std::mt19937 random(7);
      const auto until = std::chrono::steady_clock::now() + 60s;
      for (int version = 1; !stop && std::chrono::steady_clock::now() < until; ++version) {
        const size_t size = std::uniform_int_distribution<size_t>(1 << 20, 8 << 20)(random);
        const std::string bytes(size, static_cast<char>('A' + version % 26));
        const int fd = ::open(busy.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) break;
        const bool written =
            ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(size) &&
            ::ftruncate(fd, static_cast<off_t>(size)) == 0;
        ::close(fd);
        if (!written) break;
      }
    });
    TDateTime requested = NowDateTime();
    TClientIPCBlock().WriteRunJobRequest(job.JobID);
    const bool ended = WaitForFinalStatus(requested);
    stop = true;
    rewriter.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(Block().Status, csJobFinished) << History();

    std::filesystem::path archive;
    for (const auto& found : Archives(server.Home()))
      if (found.filename().string().rfind(job.Title + " ", 0) == 0) archive = found;
    ASSERT_FALSE(archive.empty());
    std::set<std::string> leftOut;
    {
      TKelvaraEventDatabase events;
      events.Open(server.Home() / "config");
      TKelvaraEventList list;
      events.GetEvents(0, 0, list);
      for (int32_t i = 0; i < list.Count(); ++i) {
        if (list.GetItem(i)->BackupName != job.Title) continue;
        TKelvaraSkippedFileInfoList skipped;
        events.GetSkippedFiles(list.GetItem(i)->ID, skipped);
        for (int32_t k = 0; k < skipped.Count(); ++k) {
          EXPECT_EQ(skipped.GetItem(k)->FileName, busy.string());
          leftOut.insert("busy.bin");
        }
      }
    }
    test::TRestoreClient restore(server.Port());
    ASSERT_TRUE(restore.Login("carol", "right-pw"));
    const std::filesystem::path target = source / ("restored " + job.Title);
    EXPECT_EQ(
        test::RestoreAndCheckListedFiles(restore, test::ArchiveIDOf(archive), target, leftOut), "");
    const std::string log = ReadFile(home / "logs" / (JobTitleToFileName(job.Title) + ".html"));
    // A file left out is named in the log as well. (One that is not named may still hold a
    // mix of versions: a write already under way when the file was scanned and still under way
    // when its reading ended leaves no trace in its time.)
    if (!leftOut.empty()) {
      EXPECT_NE(log.find("<tr class=\"cellhilite\">\r\n    <td>" + busy.string() + "</td>"),
                std::string::npos)
          << log;
    }
  }
  EXPECT_EQ(program.Stop(), 0);
}

// Folders on shares: a mounted one is read where it is mounted and logged as the share; one
// that is not mounted is skipped without a question (the service has no one to ask, and never
// runs the mounter), logged "Share not mounted", and the run goes on and ends as "Files Missed".
TEST_F(ClientServiceE2E, AShareThatIsNotMountedIsSkippedAndLoggedAndAMountedOneIsRead) {
  test::TShareStandIn shares;
  const std::filesystem::path docs = shares.MountCifs("//fileserver/docs");
  test::WriteFile(docs / "report.txt", "report");
  StartServer();
  for (const char* path : {"//fileserver/docs", "//nas/photos"}) {
    auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
    item->SetPath(path);
    item->Filters.AddFilter(sfkFile, false, "*");
    job.IncludeItems.Add(std::move(item));
  }
  WriteConfig();
  program.Start(home.path());
  ASSERT_TRUE(RunJobNow());
  EXPECT_EQ(Block().Status, csJobFinished) << History();
  EXPECT_NE(History().find("backupname=\"Nightly\" status=\"1\""), std::string::npos) << History();
  const std::string log = ReadFile(home / "logs" / "Nightly.html");
  EXPECT_NE(log.find("Status: Files Missed"), std::string::npos) << log;
  EXPECT_NE(log.find(Row("//nas/photos", "Share not mounted")), std::string::npos) << log;
  EXPECT_NE(log.find("//fileserver/docs/report.txt"), std::string::npos) << log;
  EXPECT_NE(log.find((data / "a.txt").string()), std::string::npos) << log;
  EXPECT_EQ(shares.Calls(), "");
  EXPECT_EQ(Archives(server.Home()).size(), 1u);
  EXPECT_EQ(program.Stop(), 0);
}

TEST_F(ClientServiceE2E, SigtermDuringABackupStopsTheServiceAndTheServerKeepsNoArchive) {
  StartServer();
  ASSERT_NO_FATAL_FAILURE(RunBigBackup(1));
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(program.Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 15s) << "the stop took too long";
  ExpectStoppedRunLeftNoArchive();
}

// The server stops answering (SIGSTOP) in the middle of the upload: the stop does not wait for
// it (the session's waits are 30 s and more), and the server, running again, drops the upload.
TEST_F(ClientServiceE2E, SigtermWhileTheServerIsStoppedEndsTheServiceAtOnce) {
  StartServer();
  ASSERT_NO_FATAL_FAILURE(RunBigBackup(0));
  {
    test::TServerPause paused(server, 40s);
    // The session's data lie unread at the server: it waits for the server's answer.
    ASSERT_TRUE(WaitFor([&] { return server.UnreadBytes() > 0; }));
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(program.Stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s) << "the stop waited for the server";
  }
  ExpectStoppedRunLeftNoArchive();
}

// SIGTERM while the run's session waits for the stopped server (SIGSTOP) to answer its opening:
// the stop ends the run as aborted, as a stop in its upload does, not as a session the server
// ended.
TEST_F(ClientServiceE2E, SigtermWhileTheSessionOpensEndsTheRunAsAborted) {
  StartServer();
  WriteConfig();
  program.Start(home.path());
  ASSERT_TRUE(WaitFor([&] { return Block().ServicePresent == 1; }));
  {
    test::TServerPause paused(server, 40s);
    TClientIPCBlock().WriteRunJobRequest(job.JobID);
    ASSERT_TRUE(WaitFor([&] { return Block().Status == csJobRunning; }));
    // The session's opening lies unread at the server, which accepts nothing while paused.
    ASSERT_TRUE(WaitFor([&] { return server.UnreadBytes() > 0; }));
    ASSERT_EQ(Block().Status, csJobRunning);
    EXPECT_EQ(program.Stop(), 0);
  }
  ExpectRunAbortedByTheStop();
  const std::string history = History();
  EXPECT_EQ(history.find("ended before the backup finished"), std::string::npos) << history;
  EXPECT_TRUE(Archives(server.Home()).empty());
}

// kvbclsvc killed in the middle of a backup and started again within the hour's 50 minutes (its
// clock set to ten past the hour the job selects): the killed run gets its failure line and a
// finished log, the status block stops saying running, and the schedule runs the job again,
// which succeeds under a log of its own.
TEST_F(ClientServiceE2E, SigkillDuringABackupLeavesATraceAndTheJobRunsAgainWithinItsHour) {
  StartServer();
  AddBigSparseFile();
  job.LogMode = lmNewFile;
  const DateTimeParts clock = DecodeDateTime(NowDateTime());
  job.Schedule.SetHour(clock.hour + 1, true);
  WriteConfig();
  // The first scan comes late enough to see the status block as the restart leaves it.
  const std::vector<std::string> env = {
      "KELVARA_CLSVC_CLOCK_SHIFT_S=" + std::to_string((10 - clock.minute) * 60 - clock.second),
      "KELVARA_CLSVC_FIRST_SCAN_MS=3000"};
  program.Start(home.path(), env);
  ASSERT_TRUE(WaitFor([&] { return Block().Status == csJobRunning; })) << "the due job did not start";
  ASSERT_TRUE(WaitFor([&] { return Uploading(); }));
  program.Kill();
  ASSERT_EQ(Block().Status, csJobRunning) << "the backup was over before the kill";
  EXPECT_FALSE(std::filesystem::exists(home / "backuphistory.xml"));

  std::filesystem::remove(data / "zz_big.bin");
  const TDateTime restarted = NowDateTime();
  program.Start(home.path(), env);
  ASSERT_TRUE(WaitFor([&] {
    const TClientIPCState s = Block();
    return s.LastChange >= restarted && s.Status != csJobRunning;
  }));
  TClientIPCState s = Block();
  EXPECT_EQ(s.Status, csBackupFailed);
  EXPECT_EQ(s.Progress, 0);
  std::string history = History();
  EXPECT_NE(history.find("backupname=\"Nightly\" status=\"0\""), std::string::npos) << history;
  EXPECT_NE(history.find("errormsg=\"Interrupted: "), std::string::npos) << history;

  ASSERT_TRUE(WaitFor([&] { return Block().Status == csJobFinished; })) << History();
  history = History();
  EXPECT_LT(history.find("status=\"0\""), history.find("backupname=\"Nightly\" status=\"1\""))
      << history;
  EXPECT_EQ(test::Occurrences(history, "<backup "), 2u) << history;
  EXPECT_EQ(Archives(server.Home()).size(), 1u);

  // The killed run's log has the usual name and its end; the new run took the next free name
  // (or that of a later minute).
  std::vector<std::string> logs;
  for (const auto& entry : std::filesystem::directory_iterator(home / "logs"))
    logs.push_back(entry.path().filename().string());
  std::sort(logs.begin(), logs.end());
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].size(), std::string("Nightly_20261201_1410.html").size()) << logs[0];
  const std::string killedLog = ReadFile(home / "logs" / logs[0]);
  EXPECT_NE(killedLog.find("Status: Interrupted: "), std::string::npos) << killedLog;
  EXPECT_EQ(test::Occurrences(killedLog, "<!-- EOF -->"), 1u) << killedLog;
  EXPECT_EQ(killedLog.substr(killedLog.size() - 9), "</html>\r\n");
  const std::string newLog = ReadFile(home / "logs" / logs[1]);
  EXPECT_NE(newLog.find("Status: Success"), std::string::npos) << newLog;
  EXPECT_FALSE(std::filesystem::exists(home / "runinprogress.xml"));
  EXPECT_EQ(program.Stop(), 0);
}

}  // namespace
