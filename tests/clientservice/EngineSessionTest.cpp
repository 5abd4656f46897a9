// The service with its real client session in this process against the real server, the test
// thread standing in for the service's main thread: a server that keeps the session in its
// queue ends the job as failed, a stop while a session runs returns only after it ended, and
// files that change while they are read are named in the run's log and restore as listed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>

#include "client/engine/BackupPipeline.h"
#include "client/engine/BackupTestTree.h"
#include "client/engine/RestoreTestSupport.h"
#include "clientservice/EngineSession.h"
#include "server/KelvaraDatabase.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"
#include "tests/clientservice/ClientServiceTestSupport.h"

using namespace kelvara;
using namespace std::chrono_literals;
using test::ReadFile;
using test::ServerProcess;
using test::TempDir;

namespace {

struct ServiceWithSession {
  ServiceWithSession(const std::filesystem::path& home)
      : service(std::make_unique<TKelvaraClientService>(home)),
        session(std::make_unique<TEngineClientSession>(*service, main,
                                                       [this] { main.ProcessPending(); })) {}
  ~ServiceWithSession() {
    session.reset();
    service.reset();
  }
  bool PumpUntil(const std::function<bool()>& done) { return main.PumpUntil(done, 60s); }

  TKelvaraMainThreadQueue main;
  std::unique_ptr<TKelvaraClientService> service;
  std::unique_ptr<TEngineClientSession> session;
};

}  // namespace

TEST(EngineSession, ServerThatKeepsTheSessionWaitingEndsTheJobAsFailed) {
  test::PrivateClientIPC shm;
  ServerProcess server;
  server.SetEnv("KELVARA_SESSION_LIMIT", "1");
  server.Start();
  server.WithConfig([](TKelvaraConfigDatabase& db) {
    db.AddUser("carol", "pw12345", kAccountNormal, "");
    db.AddUser("dave", "pw12345", kAccountNormal, "");
  });

  // Another client holds the server's only slot.
  TKelvaraMainThreadQueue otherMain;
  TKelvaraCSClient other(otherMain);
  other.Host = "127.0.0.1";
  other.Port = server.Port();
  other.CheckForClientUpdates = other.CheckForJobUpdates = false;
  bool loggedIn = false;
  other.OnAuthCompleted = [&](TKelvaraCSClient&) { loggedIn = true; };
  other.OnShutdownWait = [&](TKelvaraCSClient&) { otherMain.ProcessPending(); };
  other.Login("dave", "pw12345");
  ASSERT_TRUE(otherMain.PumpUntil([&] { return loggedIn; }, 60s));

  TempDir home;
  TKelvaraBackupJob job;
  job.Title = "Queued";
  test::WriteConfig(home / "config.xml", "127.0.0.1", server.Port(), "carol", "pw12345", {&job});
  ServiceWithSession s(home.path());
  s.service->IPC().WriteRunJobRequest(job.JobID);
  s.service->Pass(false);
  EXPECT_TRUE(s.session->HasSession());
  EXPECT_EQ(s.service->IPC().Read().Status, csJobRunning);
  ASSERT_TRUE(s.PumpUntil([&] { return !s.session->HasSession(); }));

  EXPECT_EQ(s.service->IPC().Read().Status, csBackupFailed);
  std::string history = ReadFile(home / "backuphistory.xml");
  EXPECT_NE(history.find("backupname=\"Queued\" status=\"0\""), std::string::npos) << history;
  EXPECT_NE(history.find("The backup server is busy"), std::string::npos) << history;
  other.ShutdownAndWait();
}

TEST(EngineSession, StopDuringALoggedInSessionReturnsOnlyAfterTheSessionEnded) {
  test::PrivateClientIPC shm;
  ServerProcess server;
  server.Start();
  server.WithConfig(
      [](TKelvaraConfigDatabase& db) { db.AddUser("carol", "pw12345", kAccountNormal, ""); });
  TempDir home;
  TKelvaraBackupJob job;
  job.Title = "Stopped";
  test::WriteConfig(home / "config.xml", "127.0.0.1", server.Port(), "carol", "pw12345", {&job});
  ServiceWithSession s(home.path());
  s.service->ServiceStart();
  s.service->IPC().WriteRunJobRequest(job.JobID);
  s.service->Pass(false);
  ASSERT_TRUE(s.PumpUntil([&] { return s.session->Client().HasSession(); }));

  s.service->ServiceStop();
  EXPECT_FALSE(s.session->Client().HasSession());
  EXPECT_FALSE(s.session->HasSession());
  // Whichever way the session ended, the job has its failure line and final status.
  EXPECT_NE(s.service->IPC().Read().Status, csJobRunning);
  std::string history = ReadFile(home / "backuphistory.xml");
  EXPECT_NE(history.find("backupname=\"Stopped\" status=\"0\""), std::string::npos) << history;
  EXPECT_NE(history.find("errormsg=\"The service was stopped.\""), std::string::npos) << history;
  // The server sees the session go.
  EXPECT_TRUE(ServerProcess::WaitUntil([&] { return server.ClientCount() == 0; }));
}

namespace {

// The archive file of the job `title` in the server's storage; empty when there is none.
std::filesystem::path ArchiveOf(const std::filesystem::path& serverHome, const std::string& title) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(serverHome, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".kvb" &&
        it->path().filename().string().rfind(title + " ", 0) == 0)
      return it->path();
  }
  return {};
}

// A highlighted row of the activity log with its first cell.
std::string HighlightedRow(const std::string& path) {
  return "<tr class=\"cellhilite\">\r\n    <td>" + path + "</td>";
}

}  // namespace

// Two files change between two of their reads (through the reader's seam), one growing and one
// shrinking, in a normal and a deduplicated job the service runs: the run's log names each with
// what the archive holds of it and ends as "Files Missed", and a restore of the archive writes
// exactly each file's listed size of bytes, with its listed MD5: the growing one as listed, the
// shrinking one with zeros after what it still had.
TEST(EngineSession, FilesChangedWhileReadAreNamedInTheLogAndRestoreWithTheirListedSize) {
  test::PrivateClientIPC shm;
  ServerProcess server;
  server.Start();
  server.WithConfig(
      [](TKelvaraConfigDatabase& db) { db.AddUser("carol", "pw12345", kAccountNormal, ""); });
  TempDir source;
  const std::filesystem::path data = source / "data";
  std::filesystem::create_directories(data);
  const std::filesystem::path grows = data / "grows.bin", shrinks = data / "shrinks.bin";
  constexpr size_t kListed = 1500000;
  const std::string original = test::PatternBytes(kListed, 31);
  for (TKelvaraBackupType type : {btNormal, btDeduplication}) {
    const std::string title = type == btNormal ? "Normal" : "Deduplicated";
    SCOPED_TRACE(title);
    TempDir home;
    test::WriteFile(grows, original);
    test::WriteFile(shrinks, original);
    test::WriteFile(data / "steady.txt", "steady");
    TKelvaraBackupJob job;
    job.Title = title;
    job.BackupType = type;
    job.CompressionLevel = 1;
    job.LogMode = lmAppend;
    job.LogFolder = (home / "logs").string();
    auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
    item->SetPath(data.string());
    item->Filters.AddFilter(sfkFile, false, "*");
    item->Filters.AddFilter(sfkFolder, false, "*");
    job.IncludeItems.Add(std::move(item));
    test::WriteConfig(home / "config.xml", "127.0.0.1", server.Port(), "carol", "pw12345", {&job});
    std::atomic<int> changed{0};
    TBackupFileReader::SetReadHook([&](const std::string& path, int64_t offset) {
      if (offset == 0) return;
      if (path == grows.string() && !(changed & 1)) {
        std::ofstream(grows, std::ios::app | std::ios::binary) << test::PatternBytes(1000000, 32);
        changed |= 1;
      } else if (path == shrinks.string() && !(changed & 2)) {
        std::filesystem::resize_file(shrinks, 700000);
        changed |= 2;
      }
    });
    {
      ServiceWithSession s(home.path());
      s.service->IPC().WriteRunJobRequest(job.JobID);
      s.service->Pass(false);
      EXPECT_TRUE(s.PumpUntil([&] { return !s.session->HasSession(); }));
      EXPECT_EQ(s.service->IPC().Read().Status, csJobFinished);
    }
    TBackupFileReader::SetReadHook(nullptr);
    ASSERT_EQ(changed, 3);

    const std::string log = ReadFile(home / "logs" / (title + ".html"));
    EXPECT_NE(log.find(HighlightedRow(grows.string())), std::string::npos) << log;
    EXPECT_NE(log.find("<td>Changed during the backup: it has 2500000 bytes now, its first 1500000 "
                       "stored</td>"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(HighlightedRow(shrinks.string())), std::string::npos) << log;
    EXPECT_NE(
        log.find("<td>Changed during the backup: it ended after 700000 of its 1500000 bytes, zeros "
                 "stored for the rest</td>"),
        std::string::npos)
        << log;
    EXPECT_EQ(log.find(HighlightedRow((data / "steady.txt").string())), std::string::npos) << log;
    // The log's summary and the history line tell the same: a success (status 1) that left two
    // files other than listed.
    const std::string summary = "Files Missed (2 Files Changed)";
    EXPECT_NE(log.find("Status: " + summary + "</td>"), std::string::npos) << log;
    const std::string history = ReadFile(home / "backuphistory.xml");
    EXPECT_NE(history.find("backupname=\"" + title + "\" status=\"1\""), std::string::npos) << history;
    EXPECT_NE(history.find("errormsg=\"" + summary + "\""), std::string::npos) << history;

    const std::filesystem::path archive = ArchiveOf(server.Home(), title);
    ASSERT_FALSE(archive.empty());
    test::TRestoreClient restore(server.Port());
    ASSERT_TRUE(restore.Login("carol", "pw12345"));
    EXPECT_EQ(test::RestoreAndCheckListedFiles(restore, test::ArchiveIDOf(archive), source / title),
              "");
    EXPECT_TRUE(ReadFile(source / title / "grows.bin") == original);
    EXPECT_TRUE(ReadFile(source / title / "shrinks.bin") ==
                original.substr(0, 700000) + std::string(kListed - 700000, '\0'));
  }
}
