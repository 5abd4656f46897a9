// The service with its real client session in this process against the real server, the test
// thread standing in for the service's main thread: a server that keeps the session in its
// queue ends the job as failed, and a stop while a session runs returns only after it ended.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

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
  EXPECT_NE(history.find("backupname=\"Stopped\""), std::string::npos) << history;
  // The server sees the session go.
  EXPECT_TRUE(ServerProcess::WaitUntil([&] { return server.ClientCount() == 0; }));
}
