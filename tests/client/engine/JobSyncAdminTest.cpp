// Job synchronisation with the job deployed through the remote administration component: the
// administrator adds a job and gives it to one account; that account's FetchJobs writes it as
// a job file; the administrator changes it and the next fetch replaces the file; with the
// server gone the local files stay as they are.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "EngineTestSupport.h"
#include "client/engine/KelvaraCSClient.h"
#include "code/DateUtils.h"
#include "server/KelvaraDatabase.h"
#include "serveradmin/KelvaraRemoteAdmin.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"

using namespace kelvara;
using namespace kelvara::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The administration component pumped by the test thread.
struct TAdminSide {
  TKelvaraMainThreadQueue Main;
  TKelvaraRemoteAdmin Admin{Main};
  int Idles = 0;
  bool AuthOK = false;
  bool Ended = false;
  // While the component waits for its thread to shut down, OnShutdownWait processes queued
  // main-thread work, so events posted during shutdown still get delivered.
  TAdminSide() {
    Admin.OnThreadIdle = [this](TKelvaraRemoteAdmin&) { ++Idles; };
    Admin.OnAuthOK = [this](TKelvaraRemoteAdmin&) { AuthOK = true; };
    Admin.OnThreadTerminated = [this](TKelvaraRemoteAdmin&) { Ended = true; };
    Admin.OnShutdownWait = [this](TKelvaraRemoteAdmin&) { Main.ProcessPending(); };
  }
  // Counts idle events before the operation; succeeds only if a new idle event arrives within 60 s
  // and the thread has not terminated.
  bool Run(const std::function<void()>& op) {
    const int before = Idles;
    op();
    return Main.PumpUntil([&] { return Ended || Idles > before; }, 60s) && !Ended;
  }
};

// Fetches the account's deployed jobs into `folder`; returns whether files changed.
bool Fetch(uint16_t port, const fs::path& folder) {
  // A fresh client per call, so nothing carries over between fetches except the files in `folder`.
  TKelvaraMainThreadQueue main;
  TKelvaraCSClient client(main);
  client.Host = "127.0.0.1";
  client.Port = port;
  // Keeps the login from also checking for a client update, so the session does only the job
  // fetch.
  client.CheckForClientUpdates = false;
  bool ended = false, modified = false;
  client.OnShutdownComplete = [&](TKelvaraCSClient&) { ended = true; };
  client.OnJobsWereModified = [&](TKelvaraCSClient&) { modified = true; };
  // Loads every file in the folder as a local job, so a later fetch compares against the job file
  // an earlier fetch wrote.
  client.OnNeedLocalJobList = [&](TKelvaraCSClient&, std::string& dir, TKelvaraBackupJobList& list) {
    dir = folder.string();
    for (auto& e : fs::directory_iterator(folder)) {
      auto job = std::make_unique<TKelvaraBackupJob>();
      job->LoadFromFile(e.path().string());
      list.Add(std::move(job));
    }
  };
  client.FetchJobs("mia", "pw-mia");
  // FetchJobs ends the session by itself; the wait is for its shutdown event.
  EXPECT_TRUE(main.PumpUntil([&] { return ended; }, 60s));
  return modified;
}

std::unique_ptr<TKelvaraBackupJob> LoadAdminJob(const fs::path& file) {
  auto job = std::make_unique<TKelvaraBackupJob>();
  job->LoadFromFile(file.string());
  return job;
}

}  // namespace

TEST(JobSyncWithAdministration, JobDeployedByTheAdministratorArrivesChangesAndStaysWhenOffline) {
  TempDir jobs;
  ServerProcess server;
  int64_t mia = 0;
  server.WithConfig([&](TKelvaraConfigDatabase& db) {
    mia = db.AddUser("mia", "pw-mia", kAccountNormal, "");
    db.AddUser("noah", "pw-noah", kAccountNormal, "");
  });
  server.Start();

  TAdminSide admin;
  admin.Admin.Connect("127.0.0.1", server.Port(), "plumtreevexon");
  ASSERT_TRUE(admin.Main.PumpUntil([&] { return admin.AuthOK || admin.Ended; }, 60s));
  ASSERT_TRUE(admin.AuthOK);
  auto job = std::make_unique<TKelvaraBackupJob>();
  job->Title = "Team share";
  job->ReadOnly = true;
  // The change made later moves this timestamp one day on, together with the new compression
  // level.
  job->LastModified = EncodeDateTime(2026, 5, 1, 9, 0, 0, 0);
  TKelvaraBackupJob* deployed = nullptr;
  ASSERT_TRUE(admin.Run([&] { deployed = admin.Admin.AddJob(std::move(job)); }));
  // Read only after Run has returned, once the server's answer has filled in the job.
  const int64_t uid = deployed->JobID;
  // Only mia's user id is given the job.
  ASSERT_TRUE(admin.Run([&] { admin.Admin.UpdateJobMembers({std::to_string(mia)}, uid); }));

  EXPECT_TRUE(Fetch(server.Port(), jobs.path()));
  ASSERT_TRUE(fs::exists(jobs / "Team share.kvbjob"));
  // The file is named after the job title with the .kvbjob extension, and it carries the server's
  // job id.
  EXPECT_EQ(LoadAdminJob(jobs / "Team share.kvbjob")->JobID, uid);

  deployed->CompressionLevel = 0;
  deployed->LastModified = EncodeDateTime(2026, 5, 2, 9, 0, 0, 0);
  ASSERT_TRUE(admin.Run([&] { admin.Admin.UpdateJob(*deployed); }));
  EXPECT_TRUE(Fetch(server.Port(), jobs.path()));
  EXPECT_EQ(LoadAdminJob(jobs / "Team share.kvbjob")->CompressionLevel, 0);
  // The local file already matches the server's job, so no modification event fires.
  EXPECT_FALSE(Fetch(server.Port(), jobs.path()));  // current: nothing to do
  admin.Admin.Disconnect();

  // Saved before Stop so the next fetch can aim at the now-closed port.
  const uint16_t port = server.Port();
  server.Stop();
  // The connection fails, no modification is reported, and the local file must survive unchanged.
  EXPECT_FALSE(Fetch(port, jobs.path()));
  EXPECT_EQ(LoadAdminJob(jobs / "Team share.kvbjob")->CompressionLevel, 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(jobs.path()), fs::directory_iterator()), 1);
}
