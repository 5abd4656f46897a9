// The hourly fetch of deployed jobs end to end: a job the administrator gives to the account
// through the administration component becomes a job file at the first timer tick, the running
// client is told to reload its list and the next rescan offers the job in the tray menu; the
// clock decides when the next fetch comes, a stopped server leaves the files alone, a local job
// the server does not manage stays untouched, and the administrator or a login without a
// password never fetches.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "SchedulerTestSupport.h"
#include "client/engine/KelvaraMainThread.h"
#include "code/KelvaraAuthCache.h"
#include "scheduler/JobFetch.h"
#include "server/KelvaraDatabase.h"
#include "serveradmin/KelvaraRemoteAdmin.h"
#include "support/ServerProcess.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void SaveLogin(const std::string& Account, const std::string& Password, uint16_t Port) {
  TKelvaraAuthCache auth;
  auth.Account = Account;
  auth.ServerName = "127.0.0.1";
  auth.ServerPort = Port;
  auth.Password = Password;
  auth.RememberPassword = !Password.empty();
  auth.Save();
}

std::string ReadAll(const fs::path& File) {
  std::ifstream in(File, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One tick of the job timer; true when it started a fetch, which is then waited for.
bool FetchTick(test::TSchedulerFixture& F) {
  TSchedulerJobFetch& fetch = *F.Form->JobFetch;
  fetch.JobUpdateTimerTimer();
  if (fetch.JobUpdateTimer->isActive()) {
    EXPECT_FALSE(fetch.KelvaraCSClient1().HasSession());
    return false;
  }
  EXPECT_TRUE(test::PumpUntil([&] { return fetch.JobUpdateTimer->isActive(); }, 60000));
  return true;
}

TEST(JobFetch, DeployedJobArrivesHourlyAndLocalFilesStay) {
  test::TSchedulerFixture f;
  test::ServerProcess server;
  int64_t mia = 0;
  server.WithConfig([&](TKelvaraConfigDatabase& db) { mia = db.AddUser("mia", "pw-mia", kAccountNormal, ""); });
  server.Start();

  // The administrator deploys a job to the account.
  TKelvaraMainThreadQueue main;
  TKelvaraRemoteAdmin admin(main);
  int idles = 0;
  bool authOK = false, ended = false;
  admin.OnThreadIdle = [&](TKelvaraRemoteAdmin&) { ++idles; };
  admin.OnAuthOK = [&](TKelvaraRemoteAdmin&) { authOK = true; };
  admin.OnThreadTerminated = [&](TKelvaraRemoteAdmin&) { ended = true; };
  admin.OnShutdownWait = [&](TKelvaraRemoteAdmin&) { main.ProcessPending(); };
  auto run = [&](const std::function<void()>& op) {
    const int before = idles;
    op();
    return main.PumpUntil([&] { return ended || idles > before; }, 60s) && !ended;
  };
  admin.Connect("127.0.0.1", server.Port(), "plumtreevexon");
  ASSERT_TRUE(main.PumpUntil([&] { return authOK || ended; }, 60s));
  ASSERT_TRUE(authOK);
  auto job = std::make_unique<TKelvaraBackupJob>();
  job->Title = "Team share";
  job->ReadOnly = true;
  job->LastModified = EncodeDateTime(2026, 12, 1, 9, 0, 0, 0);
  TKelvaraBackupJob* deployed = nullptr;
  ASSERT_TRUE(run([&] { deployed = admin.AddJob(std::move(job)); }));
  const int64_t uid = deployed->JobID;
  ASSERT_TRUE(run([&] { admin.UpdateJobMembers({std::to_string(mia)}, uid); }));
  admin.Disconnect();

  SaveLogin("Mia", "pw-mia", server.Port());
  test::TStandinClient client;
  ASSERT_TRUE(f.Start());
  const fs::path folder = fs::path(f.Form->JobRoot) / "mia";
  ASSERT_FALSE(fs::exists(folder));  // the user never opened the client

  const time_t start = f.Form->Jobs.Now();
  ASSERT_TRUE(FetchTick(f));
  const fs::path file = folder / "Team share.kvbjob";
  ASSERT_TRUE(fs::exists(file));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(client.WaitFor("refresh"), "");
  f.TickToRescan();
  f.Form->PopupMenuOpening();
  QStringList titles;
  for (QAction* a : f.Form->ExecuteBackup1->actions())
    if (a->isVisible()) titles << a->text();
  EXPECT_EQ(titles, QStringList{"Team share"});

  // A local job of the user's own, which the server does not manage.
  TKelvaraBackupJob own;
  own.Title = "My own";
  own.SaveToFile((folder / "My own.kvbjob").string());
  const std::string ownBytes = ReadAll(folder / "My own.kvbjob");

  const TDateTime startLocal = EncodeDateTime(2026, 12, 14, 8, 0, 30);  // the fixture's clock
  auto setMinutes = [&](int Minutes) { f.SetNow(startLocal + Minutes / 1440.0); };
  EXPECT_EQ(f.Form->JobFetch->NextFetch, start + 3600);
  setMinutes(59);
  EXPECT_FALSE(FetchTick(f));  // under an hour: nothing
  setMinutes(61);
  EXPECT_TRUE(FetchTick(f));
  EXPECT_EQ(ReadAll(folder / "My own.kvbjob"), ownBytes);
  EXPECT_TRUE(fs::exists(file));

  server.Stop();
  setMinutes(122);
  EXPECT_TRUE(FetchTick(f));  // fails, the files stay
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(ReadAll(folder / "My own.kvbjob"), ownBytes);
  setMinutes(150);
  EXPECT_FALSE(FetchTick(f));  // the next attempt comes an hour later
  setMinutes(183);
  EXPECT_TRUE(FetchTick(f));
  EXPECT_TRUE(fs::exists(file));
}

// The server stops answering (SIGSTOP) once the fetch has logged in and asks for the account's
// jobs: quitting the scheduler does not wait for it (the session's wait is 30 s).
TEST(JobFetch, QuittingWhileTheFetchWaitsForAStoppedServerEndsAtOnce) {
  test::TSchedulerFixture f;
  test::ServerProcess server;
  server.WithConfig(
      [&](TKelvaraConfigDatabase& db) { db.AddUser("mia", "pw-mia", kAccountNormal, ""); });
  server.Start();
  SaveLogin("mia", "pw-mia", server.Port());
  ASSERT_TRUE(f.Start());
  TKelvaraCSClient& client = f.Form->JobFetch->KelvaraCSClient1();
  std::unique_ptr<test::TServerPause> paused;
  client.OnNeedLocalJobList = [&, list = client.OnNeedLocalJobList](
                                  TKelvaraCSClient& c, std::string& Dir,
                                  TKelvaraBackupJobList& Jobs) {
    list(c, Dir, Jobs);
    paused = std::make_unique<test::TServerPause>(server, 40s);
  };
  f.Form->JobFetch->JobUpdateTimerTimer();
  ASSERT_TRUE(test::PumpUntil([&] { return paused != nullptr; }, 60000));
  test::PumpUntil([] { return false; }, 300);  // the query is out
  ASSERT_TRUE(client.HasSession());

  const auto start = std::chrono::steady_clock::now();
  f.Form->Exit();
  EXPECT_TRUE(f.Quit);
  f.Form.reset();  // what the program's end does after the menu's "Exit"
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(JobFetch, AdministratorAndLoginWithoutPasswordNeverFetch) {
  const uint16_t port = test::FreeLoopbackPort();
  for (const auto& [account, password] : std::vector<std::pair<std::string, std::string>>{
           {"Administrator", "secret"}, {"administrator", "secret"}, {"mia", ""}}) {
    SCOPED_TRACE(account + "/" + password);
    test::TSchedulerFixture f;
    SaveLogin(account, password, port);
    ASSERT_TRUE(f.Start());
    EXPECT_FALSE(FetchTick(f));
    EXPECT_GT(f.Form->JobFetch->NextFetch, 0);
    EXPECT_TRUE(f.Form->JobFetch->SyncAccount.empty());
  }
}

}  // namespace
}  // namespace kelvara
