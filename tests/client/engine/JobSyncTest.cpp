// Job synchronisation: titles made safe as file names; the plan from the server's stamps and
// its application to a job folder (changed, renamed, new, colliding, no longer listed, not
// server-managed, empty answers); and, against the real server with a deployed job seeded in
// its settings database, FetchJobs writing the job file, a login replacing it after a change on
// the server, and an unreachable server leaving the local files alone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "EngineTestSupport.h"
#include "client/engine/JobSync.h"
#include "client/engine/KelvaraCSClient.h"
#include "code/DateUtils.h"
#include "code/FileUtils.h"
#include "code/XMLParser.h"
#include "server/KelvaraDatabase.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"

using namespace kelvara;
using namespace kelvara::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// kT2 differs from kT1 by a day, 90 minutes and 250 ms, so it counts as a different stamp even
// when stamps are compared at millisecond precision.
const TDateTime kT1 = EncodeDateTime(2026, 3, 1, 10, 0, 0, 0);
const TDateTime kT2 = EncodeDateTime(2026, 3, 2, 11, 30, 0, 250);

// Builds a job with only the fields the sync plan looks at. In these tests ReadOnly true marks a
// job the server manages, and LastModified is the stamp compared with the server's list.
std::unique_ptr<TKelvaraBackupJob> MakeJob(int64_t id, const std::string& title, bool readOnly,
                                           TDateTime modified) {
  auto job = std::make_unique<TKelvaraBackupJob>();
  job->JobID = id;
  job->Title = title;
  job->ReadOnly = readOnly;
  job->LastModified = modified;
  return job;
}

// Gives the job's saved file text, the form a fetch carries in its Data field.
std::string JobText(const TKelvaraBackupJob& job) {
  TempDir dir;
  job.SaveToFile((dir / "j.kvbjob").string());
  return ReadFile(dir / "j.kvbjob");
}

// Saves the job into the folder under its title and adds it (with its file name) to the list.
void PlaceLocal(const fs::path& folder, TKelvaraBackupJobList& list, std::unique_ptr<TKelvaraBackupJob> job) {
  // FileName must be set before saving, because the sync finds, replaces or removes a local job
  // through this path and not through its title.
  job->FileName = (folder / (job->Title + ".kvbjob")).string();
  job->SaveToFile(job->FileName);
  list.Add(std::move(job));
}

// Reads back what the sync wrote, so each test checks the file on disk rather than the in-memory
// list.
std::unique_ptr<TKelvaraBackupJob> Load(const fs::path& file) {
  auto job = std::make_unique<TKelvaraBackupJob>();
  job->LoadFromFile(file.string());
  return job;
}

// Sorted so that comparisons do not depend on the order the directory lists its entries.
std::vector<std::string> JobFiles(const fs::path& folder) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(JobSyncNames, TitlesCannotLeaveTheJobFolder) {
  // Worked cases: each "../" becomes "__", so "../../etc/passwd" gives "____etc_passwd". Both
  // kinds of slash, the newline and \x7f each become "_". "..." becomes "_.", and an empty title
  // becomes "_". Dots and spaces inside a name stay as they are.
  const std::map<std::string, std::string> cases = {
      {"Daily documents", "Daily documents"},
      {"../../etc/passwd", "____etc_passwd"},
      {"a\\b/c", "a_b_c"},
      {"line\nbreak\x7f", "line_break_"},
      {"...", "_."},
      {"", "_"},
      {"v1.2 report", "v1.2 report"},
  };
  // The title is streamed with a failure so that the failing case can be told apart.
  for (const auto& [title, name] : cases) EXPECT_EQ(JobTitleToFileName(title), name) << title;
  // TDateTime counts days, so 1.0 / 86400000 is one millisecond. A tenth of a millisecond still
  // counts as the same stamp, but a whole millisecond does not.
  EXPECT_TRUE(SameJobStamp(kT2, kT2 + 0.1 / 86400000.0));
  EXPECT_FALSE(SameJobStamp(kT2, kT2 + 1.0 / 86400000.0));
}

TEST(JobSyncPlan, ServerListReplacesAddsRenamesAndRemovesOnlyManagedJobs) {
  TempDir dir;
  const fs::path folder = dir.path();
  TKelvaraBackupJobList local;
  // LastRun is set only on the local copy, to check that a replacement keeps it.
  auto a = MakeJob(1, "Alpha", true, kT1);
  a->LastRun = EncodeDateTime(2026, 3, 1, 12, 0, 0, 0);
  PlaceLocal(folder, local, std::move(a));
  PlaceLocal(folder, local, MakeJob(2, "Dropped", true, kT1));    // managed, no longer listed
  PlaceLocal(folder, local, MakeJob(3, "Mine", false, kT1));      // the user's own
  PlaceLocal(folder, local, MakeJob(4, "Current", true, kT2));    // listed, same stamp
  PlaceLocal(folder, local, MakeJob(6, "Shared", false, kT1));    // title the server reuses

  // The folder is given with a trailing separator.
  TKelvaraJobSync sync(folder.string() + "/", local);
  // Job 1 is newer on the server (kT2 against kT1), so it is fetched; job 4 has the same stamp, so
  // it is skipped; job 5 has no local file, so its fetch has no Local job.
  sync.AddStamp(1, kT2);
  sync.AddStamp(4, kT2);
  sync.AddStamp(5, kT1);
  ASSERT_EQ(sync.Fetches().size(), 2u);  // 4 is current
  EXPECT_EQ(sync.Fetches()[0].JobUID, 1u);
  EXPECT_EQ(sync.Fetches()[1].Local, nullptr);
  // The fetched text carries a new title and the old stamp kT1, yet the written file ends up
  // stamped kT2: the stamp from the list is the one kept.
  sync.Fetches()[0].Data = JobText(*MakeJob(1, "Alpha renamed", true, kT1));
  // The server's job 5 takes the title of the user's unmanaged job 6, which forces a name
  // collision.
  sync.Fetches()[1].Data = JobText(*MakeJob(5, "Shared", true, kT1));
  EXPECT_TRUE(sync.Apply());

  // "Alpha" was renamed, "Dropped" was removed because it is managed and no longer listed, and
  // "Mine" and "Current" were untouched. The listed job got "Shared.kvbjob" and the local one
  // moved aside to "Shared (2)".
  EXPECT_EQ(JobFiles(folder), (std::vector<std::string>{"Alpha renamed.kvbjob", "Current.kvbjob",
                                                        "Mine.kvbjob", "Shared (2).kvbjob",
                                                        "Shared.kvbjob"}));
  auto renamed = Load(folder / "Alpha renamed.kvbjob");
  EXPECT_EQ(renamed->JobID, 1);
  EXPECT_EQ(renamed->LastRun, EncodeDateTime(2026, 3, 1, 12, 0, 0, 0));  // kept from the local job
  EXPECT_TRUE(SameJobStamp(renamed->LastModified, kT2));  // the next sync finds it current
  EXPECT_EQ(Load(folder / "Shared.kvbjob")->JobID, 5);
  auto aside = Load(folder / "Shared (2).kvbjob");
  EXPECT_EQ(aside->JobID, 6);
  // The job that moved aside also got the new title written into its file, not only into its file
  // name.
  EXPECT_EQ(aside->Title, "Shared (2)");
  // Each job file holds its scrambled password: written for its owner only.
  for (const auto& e : fs::directory_iterator(folder))
    EXPECT_EQ(static_cast<unsigned>(e.status().permissions()) & 0777, 0600u) << e.path();
}

TEST(JobSyncPlan, EmptyAnswersNeverDeleteALocalJob) {
  TempDir dir;
  TKelvaraBackupJobList local;
  PlaceLocal(dir.path(), local, MakeJob(1, "Managed", true, kT1));
  PlaceLocal(dir.path(), local, MakeJob(2, "Changed", true, kT1));
  {
    // With no stamps added, Apply reports nothing changed and deletes nothing. The "Managed" file
    // is still on disk for the next sync below.
    TKelvaraJobSync none(dir.path().string() + "/", local);  // the server lists nothing
    EXPECT_FALSE(none.Apply());
  }
  TKelvaraJobSync sync(dir.path().string() + "/", local);
  sync.AddStamp(2, kT2);  // listed as changed, but its text comes back empty
  // Only job 2 is listed, so the single fetch is its own.
  sync.Fetches()[0].Data = "";
  EXPECT_TRUE(sync.Apply());  // "Managed" is no longer listed: that one goes
  // Empty text leaves the changed job's file as it was instead of removing it.
  EXPECT_EQ(JobFiles(dir.path()), std::vector<std::string>{"Changed.kvbjob"});
  TKelvaraJobSync garbage(dir.path().string() + "/", local);
  garbage.AddStamp(2, kT2);
  garbage.Fetches()[0].Data = "<notajob/>";
  // Text that does not load as a job makes Apply report no change, and the old file still holds
  // job 2.
  EXPECT_FALSE(garbage.Apply());
  EXPECT_EQ(Load(dir / "Changed.kvbjob")->JobID, 2);
}

// ---- against the real server ----------------------------------------------------------------

namespace {

// A real client component whose local job list is whatever job files sit in Folder when it asks.
struct TSyncClient {
  TKelvaraMainThreadQueue Main;
  std::unique_ptr<TKelvaraCSClient> Client = std::make_unique<TKelvaraCSClient>(Main);
  TEventLog Log{*Client};
  fs::path Folder;
  TSyncClient(uint16_t port, fs::path folder) : Folder(std::move(folder)) {
    Client->Host = "127.0.0.1";
    Client->Port = port;
    Client->CheckForClientUpdates = false;
    // Serves the main-thread queue while the component waits to shut down.
    Client->OnShutdownWait = [this](TKelvaraCSClient&) { Main.ProcessPending(); };
    // Files that throw when loaded are left out of the list rather than ending the sync.
    Client->OnNeedLocalJobList = [this](TKelvaraCSClient&, std::string& dir,
                                        TKelvaraBackupJobList& list) {
      dir = Folder.string();
      for (auto& e : fs::directory_iterator(Folder)) {
        auto job = std::make_unique<TKelvaraBackupJob>();
        try {
          job->LoadFromFile(e.path().string());
        } catch (const std::exception&) {
          continue;
        }
        list.Add(std::move(job));
      }
    };
    // The only trace of a sync that changed files, which is checked both present and absent below.
    Client->OnJobsWereModified = [this](TKelvaraCSClient&) { Log.Lines.push_back("JobsWereModified"); };
  }
  // Waits up to 60 s for the component's shutdown-complete event.
  bool WaitShutdown() { return Main.PumpUntil([&] { return Log.ShutdownComplete; }, 60s); }
};

// Writes the job into the server's settings database, either new or as an update, and assigns it
// to the one named account.
void Deploy(ServerProcess& server, const TKelvaraBackupJob& job, const std::string& member,
            bool update) {
  server.WithConfig([&](TKelvaraConfigDatabase& db) {
    if (update) {
      db.UpdateJob(job);
    } else {
      db.AddJob(job);
    }
    int64_t id = 0;
    std::string stored;
    int32_t type = 0;
    // Only the account's id is used; the other outputs are needed by the call's signature.
    ASSERT_TRUE(db.GetUser(member, id, stored, type));
    db.SetJobClients(static_cast<uint64_t>(job.JobID), {id});
  });
}

}  // namespace

TEST(JobSyncWithServer, DeployedJobArrivesIsReplacedWhenChangedAndSurvivesAnUnreachableServer) {
  TempDir jobs;
  ServerProcess server;
  server.Start();
  server.WithConfig([](TKelvaraConfigDatabase& db) {
    db.AddUser("jane", "pw1", kAccountNormal, "");
    db.AddUser("otto", "pw2", kAccountNormal, "");
  });
  auto deployed = MakeJob(0x1234567890LL, "Office files", true, kT1);
  Deploy(server, *deployed, "jane", false);
  auto others = MakeJob(77, "Otto only", true, kT1);
  Deploy(server, *others, "otto", false);
  // An unmanaged job of the user's own, which every sync below must leave alone.
  WriteFile(jobs / "Mine.kvbjob", JobText(*MakeJob(5, "Mine", false, kT1)));

  {
    TSyncClient c(server.Port(), jobs.path());
    // FetchJobs logs in, syncs and then shuts the component down, which is why the test waits for
    // shutdown.
    c.Client->FetchJobs("jane", "pw1");
    ASSERT_TRUE(c.WaitShutdown());
    EXPECT_TRUE(c.Log.Has("JobsWereModified"));
    EXPECT_FALSE(c.Log.Has("AuthFailure"));
  }
  EXPECT_EQ(JobFiles(jobs.path()), (std::vector<std::string>{"Mine.kvbjob", "Office files.kvbjob"}));
  EXPECT_EQ(Load(jobs / "Office files.kvbjob")->JobID, 0x1234567890LL);

  // Changed on the server: a login of the account replaces the file.
  deployed->LastModified = kT2;
  // CompressionLevel is the visible mark that the file was replaced with the server's new text.
  deployed->CompressionLevel = 3;
  Deploy(server, *deployed, "jane", true);
  {
    TSyncClient c(server.Port(), jobs.path());
    // A plain login also brings the change: JobsWereModified is logged once AuthCompleted has
    // arrived.
    c.Client->Login("jane", "pw1");
    ASSERT_TRUE(c.Main.PumpUntil([&] { return c.Log.Has("AuthCompleted"); }, 60s));
    EXPECT_TRUE(c.Log.Has("JobsWereModified"));
    c.Client->ShutdownAndWait();
  }
  EXPECT_EQ(Load(jobs / "Office files.kvbjob")->CompressionLevel, 3);
  {
    // Job 1 carries the same stamp locally and on the server, so nothing is fetched or written.
    TSyncClient c(server.Port(), jobs.path());  // nothing changed since: nothing to do
    c.Client->FetchJobs("jane", "pw1");
    ASSERT_TRUE(c.WaitShutdown());
    EXPECT_FALSE(c.Log.Has("JobsWereModified"));
  }

  const auto before = JobFiles(jobs.path());
  // The port is kept so that the next client dials a port where nothing listens.
  const uint16_t port = server.Port();
  server.Stop();
  {
    TSyncClient c(port, jobs.path());
    // Even a failed connection ends in shutdown-complete, so the wait still returns.
    c.Client->FetchJobs("jane", "pw1");
    ASSERT_TRUE(c.WaitShutdown());
  }
  // Neither the managed file nor the user's file is removed or changed when the server cannot be
  // reached.
  EXPECT_EQ(JobFiles(jobs.path()), before);
  EXPECT_EQ(Load(jobs / "Office files.kvbjob")->CompressionLevel, 3);
}

TEST(JobSyncPlan, AJobListedUnderAnotherSpellingOfItsFileIsReplacedInPlace) {
  TempDir dir;
  TKelvaraBackupJobList local;
  PlaceLocal(dir.path(), local, MakeJob(1, "Same", true, kT1));
  // "dir/./Same.kvbjob" names the same file as the path the sync builds, even though it is spelled
  // differently.
  local.GetItem(0)->FileName = (dir.path() / "." / "Same.kvbjob").string();
  TKelvaraJobSync sync(dir.path().string() + "/", local);
  sync.AddStamp(1, kT2);
  auto changed = MakeJob(1, "Same", true, kT2);
  changed->CompressionLevel = 0;
  sync.Fetches()[0].Data = JobText(*changed);
  EXPECT_TRUE(sync.Apply());
  // The file is overwritten in place rather than written a second time beside itself.
  EXPECT_EQ(JobFiles(dir.path()), std::vector<std::string>{"Same.kvbjob"});
  EXPECT_EQ(Load(dir / "Same.kvbjob")->CompressionLevel, 0);
}
