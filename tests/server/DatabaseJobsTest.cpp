// The settings database with the shared job, scrambling and password units: deployed jobs as
// job objects (stored as their job file text), the storage share password, and account rows
// still holding the older scrambled password form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "code/DateUtils.h"
#include "code/KelvaraErrors.h"
#include "code/KelvaraUtil.h"
#include "server/KelvaraDatabase.h"
#include "support/TestSupport.h"

using namespace kelvara;

namespace {

// Job files pass through the private temporary folder; each test gets its own so that a
// leftover file (it would hold the job password) is seen.
class JobsDBTest : public ::testing::Test {
 protected:
  // Points TMPDIR at this test's own folder before the database opens, so every job file it writes
  // lands where TempFilesLeft can count it. The earlier value is kept for TearDown.
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    if (old) oldTmp_ = old;
    // The flag is kept apart from oldTmp_ because an empty saved string cannot tell an unset
    // TMPDIR from one set to an empty value.
    hadTmp_ = old != nullptr;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    cfg_.Open(dir_.path() / "config");
  }
  // Puts the environment back as it was: the saved value is set again if TMPDIR existed, and the
  // variable is removed otherwise, so later tests in the process do not inherit this test's
  // folder.
  void TearDown() override {
    if (hadTmp_)
      ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

  // Files left anywhere below the temporary folder.
  int TempFilesLeft() const {
    // Walks subfolders too but counts only regular files, so a job file left in a nested folder
    // counts while leftover empty folders do not.
    int n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_.path()))
      if (e.is_regular_file()) ++n;
    return n;
  }

  // Holds the config database apart from tmp_, so the database's own files never count as
  // temporary leftovers.
  test::TempDir dir_;
  test::TempDir tmp_;
  std::string oldTmp_;
  bool hadTmp_ = false;
  // Opened in SetUp on dir_/config. The old-form test closes it and opens a second object on the
  // same path.
  TKelvaraConfigDatabase cfg_;
};

// A job with every stored field away from its default.
std::unique_ptr<TKelvaraBackupJob> FullJob() {
  auto job = std::make_unique<TKelvaraBackupJob>();
  job->CompressionLevel = 3;
  // Quotes and non-ASCII bytes make the job file text and the database string both carry
  // characters that need escaping or encoding.
  job->Password = "job pass 'quoted' \xC3\xA4";
  job->Title = "Bob's documents";
  job->Mode = bmIncremental;
  job->MaxIncrementalAge = 7;
  job->LastRun = EncodeDateTime(2026, 5, 4, 21, 7);
  job->LogFolder = "/var/log/kvb";
  job->LogMode = lmNewFile;
  job->PreBackupCommand = "echo pre > /dev/null";
  job->PostBackupCommand = "echo post";
  job->StorageDevice = "usb0";
  job->StoragePath = "/media/backup";
  // The database-side counterpart is the jobuid column checked in the first test.
  job->JobID = 0x0ABCDEF012345678;  // above 32 bits: the uid column must keep all of it
  job->ReadOnly = true;
  // Carries milliseconds, and the first test compares it exactly with the lastmodified column, so
  // the stored double must come back unrounded.
  job->LastModified = EncodeDateTime(2026, 5, 3, 10, 11, 12, 345);
  job->Enabled = false;
  job->DefaultJob = true;
  job->IncludeSecurityDescriptors = true;
  job->UseShadowCopy = true;
  job->BackupType = btDeduplication;

  auto folder = std::make_unique<TKelvaraBackupIncludeFilter>();
  folder->SetPath("<MY_DOCUMENTS>/Projects/");
  // Two entries with the flag false and two with it true, across file, folder and attribute kinds.
  // ExpectSameJob checks each by IsEqual and by pattern, in order.
  folder->Filters.AddFilter(sfkFile, false, "*");
  folder->Filters.AddFilter(sfkFolder, false, "*");
  folder->Filters.AddFilter(sfkFile, true, "*.tmp");
  folder->Filters.AddFilter(sfkAttribute, true, "hidden");
  job->IncludeItems.Add(std::move(folder));
  auto file = std::make_unique<TKelvaraBackupIncludeFilter>();
  // A single-file entry: the path holds the folder, and FileName carries non-ASCII bytes of its
  // own.
  file->IsFile = true;
  file->SetPath("/home/bob/");
  file->FileName = "notes \xE2\x82\xAC.txt";
  job->IncludeItems.Add(std::move(file));

  job->Schedule.Enabled = true;
  job->Schedule.Interval = siFixedTime;
  // FixedTime is a fraction of a day: (8*60+30)/(24*60) = 510/1440 ≈ 0.3542. ExpectSameJob
  // compares it within 1e-9 rather than exactly.
  job->Schedule.FixedTime = (8 * 60 + 30) / (24.0 * 60);
  // Days 1, 3 and 5 are set and the other four stay clear; ExpectSameJob reads all seven back.
  job->Schedule.SetWeekday(1, true);
  job->Schedule.SetWeekday(3, true);
  job->Schedule.SetWeekday(5, true);
  job->Schedule.RandomDelayMinutes = 15;
  job->Schedule.SkipIfNetDown = true;
  return job;
}

void ExpectSameJob(const TKelvaraBackupJob& a, const TKelvaraBackupJob& b) {
  EXPECT_EQ(a.CompressionLevel, b.CompressionLevel);
  EXPECT_EQ(a.Password, b.Password);
  EXPECT_EQ(a.Title, b.Title);
  EXPECT_EQ(a.Mode, b.Mode);
  EXPECT_EQ(a.MaxIncrementalAge, b.MaxIncrementalAge);
  EXPECT_DOUBLE_EQ(a.LastRun, b.LastRun);
  EXPECT_EQ(a.LogFolder, b.LogFolder);
  EXPECT_EQ(a.LogMode, b.LogMode);
  EXPECT_EQ(a.PreBackupCommand, b.PreBackupCommand);
  EXPECT_EQ(a.PostBackupCommand, b.PostBackupCommand);
  EXPECT_EQ(a.StorageDevice, b.StorageDevice);
  EXPECT_EQ(a.StoragePath, b.StoragePath);
  EXPECT_EQ(a.JobID, b.JobID);
  EXPECT_EQ(a.ReadOnly, b.ReadOnly);
  EXPECT_EQ(a.LastModified, b.LastModified);
  EXPECT_EQ(a.Enabled, b.Enabled);
  EXPECT_EQ(a.DefaultJob, b.DefaultJob);
  EXPECT_EQ(a.IncludeSecurityDescriptors, b.IncludeSecurityDescriptors);
  EXPECT_EQ(a.UseShadowCopy, b.UseShadowCopy);
  EXPECT_EQ(a.BackupType, b.BackupType);

  // ASSERT stops this helper before GetItem could index past the shorter list. It returns only
  // from the helper, so the calling test goes on.
  ASSERT_EQ(a.IncludeItems.Count(), b.IncludeItems.Count());
  for (int32_t i = 0; i < a.IncludeItems.Count(); ++i) {
    const auto* x = a.IncludeItems.GetItem(i);
    const auto* y = b.IncludeItems.GetItem(i);
    EXPECT_EQ(x->IsFile, y->IsFile) << "item " << i;
    EXPECT_EQ(x->RawPath(), y->RawPath()) << "item " << i;
    EXPECT_EQ(x->FileName, y->FileName) << "item " << i;
    ASSERT_EQ(x->Filters.Count(), y->Filters.Count()) << "item " << i;
    for (int32_t k = 0; k < x->Filters.Count(); ++k) {
      EXPECT_TRUE(x->Filters.GetItem(k)->IsEqual(*y->Filters.GetItem(k)))
          << "item " << i << " filter " << k;
      EXPECT_EQ(x->Filters.GetItem(k)->Pattern, y->Filters.GetItem(k)->Pattern);
    }
  }

  const TKelvaraBackupSchedule& s = a.Schedule;
  const TKelvaraBackupSchedule& t = b.Schedule;
  EXPECT_EQ(s.Enabled, t.Enabled);
  EXPECT_EQ(s.Interval, t.Interval);
  EXPECT_NEAR(s.FixedTime, t.FixedTime, 1e-9);
  EXPECT_EQ(s.RandomDelayMinutes, t.RandomDelayMinutes);
  EXPECT_EQ(s.SkipIfNetDown, t.SkipIfNetDown);
  // All 7 weekdays and all 24 hours are checked, including ones never set, so a bit wrongly set on
  // read also fails.
  for (int d = 1; d <= 7; ++d) EXPECT_EQ(s.GetWeekday(d), t.GetWeekday(d)) << "weekday " << d;
  for (int h = 1; h <= 24; ++h) EXPECT_EQ(s.GetHour(h), t.GetHour(h)) << "hour " << h;
}

// Only the title and default flag are set; every other field keeps its default, which keeps these
// rows small.
std::unique_ptr<TKelvaraBackupJob> NamedJob(const std::string& title, bool isDefault) {
  auto job = std::make_unique<TKelvaraBackupJob>();
  job->Title = title;
  job->DefaultJob = isDefault;
  return job;
}

// A set makes the comparison ignore the order GetUserJobs returns; two jobs with the same title
// would collapse into one entry.
std::set<std::string> TitlesOf(const TKelvaraBackupJobList& list) {
  std::set<std::string> titles;
  for (int32_t i = 0; i < list.Count(); ++i) titles.insert(list.GetItem(i)->Title);
  return titles;
}

TEST_F(JobsDBTest, JobWithEveryFieldIsStoredAsItsJobFileTextAndReadBackEqual) {
  auto job = FullJob();
  cfg_.AddJob(*job);

  // The row holds exactly what the job's own file holds, and the row columns mirror the job.
  job->SaveToFile((tmp_.path() / "expected.kvbjob").string());
  const std::string expected = test::ReadFile(tmp_.path() / "expected.kvbjob");
  // Removed at once, or this reference file would make the final TempFilesLeft check nonzero.
  std::filesystem::remove(tmp_.path() / "expected.kvbjob");
  std::string data;
  ASSERT_TRUE(cfg_.GetJobData(static_cast<uint64_t>(job->JobID), data));
  EXPECT_EQ(data, expected);
  auto r = cfg_.Database().Query("select jobuid, isdefault, lastmodified, name from jobs");
  ASSERT_FALSE(r.Eof());
  // FullJob's id is above 32 bits, so a column or read that kept only 32 bits fails here.
  EXPECT_EQ(r.FieldAsInteger(0), job->JobID);
  EXPECT_EQ(r.FieldAsInteger(1), 1);
  EXPECT_EQ(r.FieldAsDouble(2), job->LastModified);
  EXPECT_EQ(r.FieldAsString(3), "Bob's documents");

  TKelvaraBackupJobList jobs;
  cfg_.GetJobs(jobs);
  ASSERT_EQ(jobs.Count(), 1);
  ExpectSameJob(*jobs.GetItem(0), *job);
  // Reading goes through a temporary file, but the job handed back must not keep that file's name.
  EXPECT_TRUE(jobs.GetItem(0)->FileName.empty()) << "must not name the deleted temporary file";
  EXPECT_EQ(TempFilesLeft(), 0) << "temporary job files (they hold the password) must go";
}

TEST_F(JobsDBTest, RowColumnsWinOverTheJobFileForIdModificationTimeAndDefaultFlag) {
  auto job = FullJob();
  cfg_.AddJob(*job);
  // The administration side changes these columns without rewriting the text.
  cfg_.Database().ExecSQL("update jobs set isdefault=0, lastmodified=?, jobuid=?",
                          {45000.5, int64_t{77}});
  TKelvaraBackupJobList jobs;
  cfg_.GetJobs(jobs);
  ASSERT_EQ(jobs.Count(), 1);
  EXPECT_EQ(jobs.GetItem(0)->JobID, 77);
  EXPECT_EQ(jobs.GetItem(0)->LastModified, 45000.5);
  EXPECT_FALSE(jobs.GetItem(0)->DefaultJob);
}

TEST_F(JobsDBTest, UpdateJobRewritesOnlyItsOwnRow) {
  auto a = NamedJob("alpha", false);
  auto b = NamedJob("beta", false);
  cfg_.AddJob(*a);
  cfg_.AddJob(*b);
  a->Title = "gamma";
  a->DefaultJob = true;
  a->LastModified = 46000.25;
  a->Password = "new";
  // The rename moves this row in name order: before, alpha < beta; after, beta < gamma, so beta is
  // now first.
  cfg_.UpdateJob(*a);

  TKelvaraBackupJobList jobs;
  cfg_.GetJobs(jobs);
  ASSERT_EQ(jobs.Count(), 2);
  // "select * from jobs order by name".
  EXPECT_EQ(jobs.GetItem(0)->Title, "beta");
  EXPECT_EQ(jobs.GetItem(1)->Title, "gamma");
  // The full comparison also confirms that the new Password and LastModified were stored for this
  // row alone.
  ExpectSameJob(*jobs.GetItem(1), *a);
  EXPECT_FALSE(jobs.GetItem(0)->DefaultJob);
  // The untouched row keeps its id and default flag.
  EXPECT_EQ(jobs.GetItem(0)->JobID, b->JobID);
  EXPECT_EQ(TempFilesLeft(), 0);
}

TEST_F(JobsDBTest, AccountsGetTheirOwnJobsAndNewAccountsTheDefaultJobs) {
  auto everyone = NamedJob("everyone", true);
  auto special = NamedJob("special", false);
  auto unused = NamedJob("unused", false);
  for (auto* j : {everyone.get(), special.get(), unused.get()}) cfg_.AddJob(*j);

  // Both accounts are created after "everyone" was marked default, so each gets it at creation.
  const int64_t carol = cfg_.AddUser("carol", "pw", kAccountNormal, "");
  const int64_t dave = cfg_.AddUser("dave", "pw", kAccountNormal, "");
  // Only carol is linked to "special"; "unused" gets no clients, so neither account sees it.
  cfg_.SetJobClients(static_cast<uint64_t>(special->JobID), {carol});

  TKelvaraBackupJobList carolJobs;
  cfg_.GetUserJobs(carol, carolJobs);
  EXPECT_EQ(TitlesOf(carolJobs), (std::set<std::string>{"everyone", "special"}));
  for (int32_t i = 0; i < carolJobs.Count(); ++i) {
    const TKelvaraBackupJob* j = carolJobs.GetItem(i);
    // Each returned job keeps its own flag and id: only "everyone" is default.
    EXPECT_EQ(j->DefaultJob, j->Title == "everyone");
    EXPECT_EQ(j->JobID, j->Title == "everyone" ? everyone->JobID : special->JobID);
  }

  TKelvaraBackupJobList daveJobs;
  cfg_.GetUserJobs(dave, daveJobs);
  ASSERT_EQ(daveJobs.Count(), 1) << "a new account gets the default jobs only";
  EXPECT_EQ(daveJobs.GetItem(0)->Title, "everyone");
  EXPECT_TRUE(daveJobs.GetItem(0)->DefaultJob);

  // The administrator existed before any job was marked default.
  int64_t admin;
  std::string stored;
  int32_t type;
  // GetUser fills the id, the stored password text and the account type through its
  // out-parameters.
  ASSERT_TRUE(cfg_.GetUser("administrator", admin, stored, type));
  TKelvaraBackupJobList adminJobs;
  cfg_.GetUserJobs(admin, adminJobs);
  // Zero jobs shows that default jobs go only to accounts created after the flag was set, not to
  // existing ones.
  EXPECT_EQ(adminJobs.Count(), 0);
  EXPECT_EQ(TempFilesLeft(), 0);
}

TEST_F(JobsDBTest, RowThatIsNotAJobFileRaisesAndAppendsNothing) {
  cfg_.AddJob(*NamedJob("good", false));
  TKelvaraJobRecord bad;
  bad.jobuid = 9;
  // A name sorting after "good" means a valid row is read before the broken one, so a partial
  // append would show in the list.
  bad.name = "zz broken";
  bad.data = "<?xml version=\"1.0\"?>\r\n<other/>\r\n";
  // Written straight as a record, bypassing AddJob, with XML that lacks the job's element.
  cfg_.AddJobRecord(bad);

  TKelvaraBackupJobList jobs;
  // A pre-filled entry shows that GetJobs appends, and that on failure the list keeps exactly its
  // earlier contents.
  jobs.Add(NamedJob("already there", false));
  try {
    cfg_.GetJobs(jobs);
    FAIL() << "a row without a <backup> element must not read as a job";
  } catch (const EKelvaraException& e) {
    EXPECT_EQ(e.Code(), 501);
    EXPECT_STREQ(e.what(), "no <backup> tag in datafile.");
  }
  ASSERT_EQ(jobs.Count(), 1) << "a failed read must not leave half the rows in the list";
  EXPECT_EQ(jobs.GetItem(0)->Title, "already there");
  EXPECT_EQ(TempFilesLeft(), 0);
}

TEST_F(JobsDBTest, StorageSharePasswordRestsScrambledAndReadsBack) {
  EXPECT_EQ(cfg_.GetStorageAuthPassword(), "") << "default";
  // Covers one character, spaces, control and high bytes, and the empty password. Each must rest
  // as EncodeStorageSharePassword's form and read back unchanged.
  for (const std::string& pw : {std::string("s"), std::string("Share-Pass 1234"),
                               std::string("p\xC3\xA4ss\x01\xFF"), std::string()}) {
    cfg_.SetStorageAuthPassword(pw);
    // "<missing>" as the fallback tells an absent setting apart from a stored empty value.
    const std::string stored = cfg_.GetGlobal("storageauthpassword", "<missing>");
    EXPECT_EQ(stored, EncodeStorageSharePassword(pw));
    if (!pw.empty()) {
      EXPECT_NE(stored, pw) << "must not rest in clear";
    }
    EXPECT_EQ(cfg_.GetStorageAuthPassword(), pw);
  }
  // A value written by another program in the share form.
  cfg_.SetGlobal("storageauthpassword", EncodeStorageSharePassword("from admin"));
  EXPECT_EQ(cfg_.GetStorageAuthPassword(), "from admin");
}

TEST_F(JobsDBTest, RowInTheOldScrambledFormVerifiesOnceAndIsRewrittenAsAHash) {
  cfg_.AddUser("alice", "placeholder", kAccountPowerUser, "");
  // A database made by an older installation: ScramblePassword's form in the row.
  cfg_.Database().ExecSQL("update users set password=? where user_name='alice'",
                          {ScramblePassword("s3cret")});
  cfg_.Close();

  // A fresh object knows the old rule without being told.
  TKelvaraConfigDatabase cfg;
  cfg.Open(dir_.path() / "config");
  int64_t id = 0;
  int32_t type = 0;
  std::string stored;
  // One character short is refused.
  EXPECT_FALSE(cfg.CheckUserPassword("alice", "s3cre", id, type));
  // Sending the stored scrambled text itself is refused as well.
  EXPECT_FALSE(cfg.CheckUserPassword("alice", ScramblePassword("s3cret"), id, type))
      << "the stored text itself is not the password";
  cfg.GetUser("alice", id, stored, type);
  EXPECT_EQ(stored, ScramblePassword("s3cret")) << "a refused login must not rewrite the row";

  // The capitalised "Alice" still matches the row. A good login returns the account type and
  // triggers the rewrite.
  ASSERT_TRUE(cfg.CheckUserPassword("Alice", "s3cret", id, type));
  EXPECT_EQ(type, kAccountPowerUser);
  cfg.GetUser("alice", id, stored, type);
  EXPECT_TRUE(IsAccountPasswordHash(stored)) << "rewritten as a hash after the good login";
  // After the rewrite, the hashed row still accepts the right password and refuses another.
  EXPECT_TRUE(cfg.CheckUserPassword("alice", "s3cret", id, type));
  EXPECT_FALSE(cfg.CheckUserPassword("alice", "other", id, type));
}

}  // namespace
