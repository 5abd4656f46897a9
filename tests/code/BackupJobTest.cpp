/*
 * Tests for backup job files, scan filters, folder macros, schedule descriptions, the last-run
 * update and custom commands, each driving the public job API and checking what it yields. A job
 * is built by FillJob or from XML text that JobXml and Minimal wrap, written to one temporary file
 * by the BackupJobFile fixture, loaded back and compared field by field with ExpectJobsEqual.
 * Error cases go through LoadError, which turns a failed load into a code and message pair so one
 * table can list them. ScopedEnv sets HOME and the XDG variables around the macro tests and puts
 * them back when the test ends.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "code/DateUtils.h"
#include "code/KelvaraErrors.h"
#include "code/KelvaraTypes.h"
#include "code/KelvaraUtil.h"
#include "support/TestSupport.h"

using namespace kelvara;
using kelvara::test::ReadFile;
using kelvara::test::TempDir;
using kelvara::test::WriteFile;

namespace {

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // Records whether the variable existed and its old value before overwriting it, so that a
  // variable that was absent is unset again afterwards, while one that was set to an empty string
  // is restored to empty.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  // Several ScopedEnv objects in one scope are destroyed in reverse order, so overrides of the
  // same variable unwind back to the value that was there first.
  ~ScopedEnv() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; every use here passes a string
  // literal.
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// Counts are compared with ASSERT first so the loop never indexes past the end of b; an ASSERT
// failure inside a void helper returns only from this helper, and the calling test goes on.
void ExpectFiltersEqual(const TKelvaraBackupScanFilters& a, const TKelvaraBackupScanFilters& b) {
  ASSERT_EQ(a.Count(), b.Count());
  for (int32_t i = 0; i < a.Count(); ++i) {
    EXPECT_EQ(a.GetItem(i)->Kind, b.GetItem(i)->Kind);
    EXPECT_EQ(a.GetItem(i)->Exclude, b.GetItem(i)->Exclude);
    EXPECT_EQ(a.GetItem(i)->Pattern, b.GetItem(i)->Pattern);
  }
}

// Date values are compared with a small tolerance rather than exactly, since they are
// floating-point day values, as FixedTime computed from minutes over 1440 shows.
void ExpectJobsEqual(const TKelvaraBackupJob& a, const TKelvaraBackupJob& b) {
  EXPECT_EQ(a.CompressionLevel, b.CompressionLevel);
  EXPECT_EQ(a.Password, b.Password);
  EXPECT_EQ(a.Title, b.Title);
  EXPECT_EQ(a.Mode, b.Mode);
  EXPECT_NEAR(a.LastRun, b.LastRun, 1e-9);
  EXPECT_EQ(a.MaxIncrementalAge, b.MaxIncrementalAge);
  EXPECT_EQ(a.LogFolder, b.LogFolder);
  EXPECT_EQ(a.LogMode, b.LogMode);
  EXPECT_EQ(a.PreBackupCommand, b.PreBackupCommand);
  EXPECT_EQ(a.PostBackupCommand, b.PostBackupCommand);
  EXPECT_EQ(a.StorageDevice, b.StorageDevice);
  EXPECT_EQ(a.StoragePath, b.StoragePath);
  EXPECT_EQ(a.JobID, b.JobID);
  EXPECT_EQ(a.ReadOnly, b.ReadOnly);
  EXPECT_NEAR(a.LastModified, b.LastModified, 1e-9);
  EXPECT_EQ(a.Enabled, b.Enabled);
  EXPECT_EQ(a.DefaultJob, b.DefaultJob);
  EXPECT_EQ(a.IncludeSecurityDescriptors, b.IncludeSecurityDescriptors);
  EXPECT_EQ(a.UseShadowCopy, b.UseShadowCopy);
  EXPECT_EQ(a.BackupType, b.BackupType);
  const TKelvaraBackupSchedule &sa = a.Schedule, &sb = b.Schedule;
  EXPECT_EQ(sa.Enabled, sb.Enabled);
  EXPECT_EQ(sa.Interval, sb.Interval);
  EXPECT_NEAR(sa.FixedTime, sb.FixedTime, 1e-9);
  EXPECT_EQ(sa.RandomDelayMinutes, sb.RandomDelayMinutes);
  EXPECT_EQ(sa.SkipIfNetDown, sb.SkipIfNetDown);
  // Weekdays run 1 to 7 and hours 1 to 24; index 0 or 25 raises EAssertionFailed, as the
  // Descriptions test checks.
  for (int d = 1; d <= 7; ++d) EXPECT_EQ(sa.GetWeekday(d), sb.GetWeekday(d)) << d;
  for (int h = 1; h <= 24; ++h) EXPECT_EQ(sa.GetHour(h), sb.GetHour(h)) << h;
  // Include items are compared by RawPath, not GetPath, so the comparison never expands macros
  // such as <MY_DOCUMENTS> against the environment of the test machine.
  ASSERT_EQ(a.IncludeItems.Count(), b.IncludeItems.Count());
  for (int32_t i = 0; i < a.IncludeItems.Count(); ++i) {
    const auto* ia = a.IncludeItems.GetItem(i);
    const auto* ib = b.IncludeItems.GetItem(i);
    EXPECT_EQ(ia->IsFile, ib->IsFile);
    EXPECT_EQ(ia->RawPath(), ib->RawPath());
    EXPECT_EQ(ia->FileName, ib->FileName);
    ExpectFiltersEqual(ia->Filters, ib->Filters);
  }
}

// A job with every stored field away from its default.
void FillJob(TKelvaraBackupJob& job) {
  job.CompressionLevel = 3;
  // XML special characters and non-ASCII bytes make the writer escape the password and the reader
  // undo the escaping.
  job.Password = "p\xC3\xA4ss<&>\"'";
  // Two blanks in a row inside values must survive the file.
  job.Title = "Weekly  \"docs\" & <mail>";
  job.Mode = bmIncremental;
  // A nonzero LastRun makes the schedule block carry a last_run value;
  // FixedScheduleAndFullModeRoundTrip checks that none is written while it is 0.
  job.LastRun = EncodeDateTime(2026, 3, 4, 5, 6);
  job.MaxIncrementalAge = 12;
  job.LogFolder = "/var/log/kelvara";
  job.LogMode = lmNewFile;
  job.PreBackupCommand = "echo \"pre\" > /tmp/x";
  job.PostBackupCommand = "logger 'done'";
  job.StorageDevice = "usb-1";
  job.StoragePath = "/media/backup";
  // The value uses the upper 32 bits as well, so the writer and the reader must both keep all 64
  // bits.
  job.JobID = 0x0ABCDEF012345678LL;
  job.ReadOnly = true;
  job.LastModified = EncodeDateTime(2025, 12, 31, 23, 59, 58, 123);
  job.Enabled = false;
  job.DefaultJob = true;
  job.IncludeSecurityDescriptors = true;
  job.UseShadowCopy = true;
  job.BackupType = btDeduplication;
  job.Schedule.Enabled = true;
  job.Schedule.Interval = siHourly;
  // Hours 1, 13 and 24 are the first, a middle and the last index of the 1-based range.
  job.Schedule.SetHour(1, true);
  job.Schedule.SetHour(13, true);
  job.Schedule.SetHour(24, true);
  job.Schedule.SetWeekday(2, true);
  job.Schedule.SetWeekday(6, true);
  job.Schedule.RandomDelayMinutes = 15;
  job.Schedule.SkipIfNetDown = true;

  auto folder = std::make_unique<TKelvaraBackupIncludeFilter>();
  folder->SetPath("<MY_DOCUMENTS>/Projekte  \xE2\x82\xAC/");
  // These filters go in out of sorted order; Add keeps the list sorted, so the saved order is the
  // sorted one and a reload rebuilds the same list.
  folder->Filters.Add(std::make_unique<TKelvaraBackupScanFilter>(sfkFile, true, "*  copy.tmp"));
  folder->Filters.Add(std::make_unique<TKelvaraBackupScanFilter>(sfkFile, false, "*"));
  folder->Filters.Add(std::make_unique<TKelvaraBackupScanFilter>(sfkAttribute, true, "hidden"));
  folder->Filters.Add(std::make_unique<TKelvaraBackupScanFilter>(sfkFolder, false, "*"));
  job.IncludeItems.Add(std::move(folder));
  auto file = std::make_unique<TKelvaraBackupIncludeFilter>();
  file->IsFile = true;
  // A file item keeps its folder, ending in a slash, apart from its name; a file value read from a
  // job file is split at its last slash, as FileItemsSplitAtTheLastSlash shows.
  file->SetPath("/home/\xD0\xB0\xD0\xBD\xD1\x8F/");
  file->FileName = "\xE6\x97\xA5\xE8\xA8\x98.txt";
  job.IncludeItems.Add(std::move(file));
}

// Wraps settings in the XML declaration and the <backup> root with CRLF line ends; it adds no mode
// or type, so a load of only this fails with "unknown backup mode: ".
std::string JobXml(const std::string& settings) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<backup>\r\n" + settings + "</backup>\r\n";
}

// The minimal settings a job file needs to load, plus `extra`.
std::string Minimal(const std::string& extra) {
  // Mode and type are the settings without which a load raises an error, so most read-rule cases
  // start from these two.
  return JobXml("<mode value=\"full\"/><type value=\"normal\"/>" + extra);
}

class BackupJobFile : public ::testing::Test {
 protected:
  // Loads a job from the given file text.
  void Load(TKelvaraBackupJob& job, const std::string& text) {
    // Every call rewrites the same file_, so a test that loads several texts into one job reads
    // each of them from the same path.
    WriteFile(file_, text);
    job.LoadFromFile(file_.string());
  }
  // The code and message of the error a load raises.
  std::pair<int32_t, std::string> LoadError(const std::string& text) {
    TKelvaraBackupJob job;
    try {
      Load(job, text);
    } catch (const EKelvaraException& e) {
      return {e.Code(), e.what()};
    } catch (const std::exception& e) {
      return {-1, e.what()};
    }
    return {0, ""};
  }

  TempDir dir_;
  // Members are built in declaration order, so dir_ already exists when this path under it is
  // formed.
  std::filesystem::path file_ = dir_ / "job.kvbjob";
};

// Save, load, then save again to a second file: equal fields show that the reader keeps every
// field, and identical bytes show that the writer's output depends only on the field values.
TEST_F(BackupJobFile, JobWithEveryFieldReadsBackEqualAndWritesByteIdentical) {
  TKelvaraBackupJob job;
  FillJob(job);
  job.SaveToFile(file_.string());
  std::string first = ReadFile(file_);

  TKelvaraBackupJob loaded;
  loaded.LoadFromFile(file_.string());
  ExpectJobsEqual(job, loaded);
  EXPECT_EQ(loaded.FileName, file_.string());

  auto second = dir_ / "again.kvbjob";
  loaded.SaveToFile(second.string());
  EXPECT_EQ(ReadFile(second), first);
  // The job password is stored only in its encoded form.
  EXPECT_EQ(first.find("p\xC3\xA4ss"), std::string::npos);
  // The file is searched for the exact output of EncodeJobPassword, so the encoded form, not the
  // plain one, is what the file holds.
  EXPECT_NE(first.find(EncodeJobPassword(job.Password)), std::string::npos);
}

TEST_F(BackupJobFile, FixedScheduleAndFullModeRoundTrip) {
  TKelvaraBackupJob job;
  job.Title = "t";
  job.Mode = bmFull;
  job.LogMode = lmAppend;
  job.LogFolder = "/tmp/logs";
  job.Schedule.Enabled = true;
  job.Schedule.Interval = siFixedTime;
  // A fixed time is a fraction of a day: (21 * 60 + 7) / 1440 = 1267 / 1440, which is written as
  // "21:07".
  job.Schedule.FixedTime = (21 * 60 + 7) / 1440.0;
  // With all seven weekdays set, the description names no days, giving "Daily, at 21:07".
  for (int d = 1; d <= 7; ++d) job.Schedule.SetWeekday(d, true);
  job.SaveToFile(file_.string());
  std::string text = ReadFile(file_);
  EXPECT_NE(text.find("<time value=\"21:07\""), std::string::npos) << text;
  // Full mode stores no age; the schedule block carries no last run while it is 0.
  EXPECT_EQ(text.find("max_incremental_age"), std::string::npos);
  EXPECT_EQ(text.find("last_run"), std::string::npos);
  TKelvaraBackupJob loaded;
  loaded.LoadFromFile(file_.string());
  ExpectJobsEqual(job, loaded);
  EXPECT_EQ(loaded.Schedule.GetDescription(), "Daily, at 21:07");
}

TEST(BackupJob, DefaultsAfterConstruction) {
  TKelvaraBackupJob a, b;
  EXPECT_EQ(a.CompressionLevel, 2);
  EXPECT_EQ(a.Mode, bmIncremental);
  EXPECT_EQ(a.MaxIncrementalAge, 30);
  EXPECT_EQ(a.LogMode, lmNone);
  EXPECT_TRUE(a.Enabled);
  EXPECT_FALSE(a.Schedule.Enabled);
  EXPECT_EQ(a.BackupType, btNormal);
  // The id is random per job: nonzero and different for two jobs made one after the other.
  EXPECT_NE(a.JobID, 0);
  EXPECT_NE(a.JobID, b.JobID);
  EXPECT_LT(static_cast<uint64_t>(a.JobID) & 0xFFFFFFFFu, 0xFFFFFFFu);
  EXPECT_LT(static_cast<uint64_t>(a.JobID) >> 32, 0xFFFFFFFu);
}

TEST_F(BackupJobFile, SettingValuesFollowTheReadRules) {
  TKelvaraBackupJob job;
  // Worked read rules: the title and id are trimmed ("   Padded title  " and " 42 "), " NO "
  // counts as false, an age of 0 reads as 1, compression "x" reads as 0, "TRUE" is true but "on"
  // is not, a lastmodified value that is no date gives 0, and log mode none drops the folder.
  Load(job, JobXml("<title value=\"   Padded title  \"/><enabled value=\" NO \"/>"
                   "<mode value=\"INCREMENTAL\"/><type value=\"normal\"/>"
                   "<max_incremental_age value=\"0\"/><compression value=\"x\"/>"
                   "<id value=\" 42 \"/><use_vss value=\"TRUE\"/><defaultjob value=\"on\"/>"
                   "<lastmodified value=\"garbage\"/><log><mode value=\"none\"/>"
                   "<folder value=\"/ignored\"/></log>"));
  EXPECT_EQ(job.Title, "Padded title");
  EXPECT_FALSE(job.Enabled);
  EXPECT_EQ(job.Mode, bmIncremental);
  EXPECT_EQ(job.MaxIncrementalAge, 1);
  EXPECT_EQ(job.CompressionLevel, 0);
  EXPECT_EQ(job.JobID, 42);
  EXPECT_TRUE(job.UseShadowCopy);
  EXPECT_FALSE(job.DefaultJob);
  EXPECT_EQ(job.LastModified, 0);
  EXPECT_EQ(job.LogMode, lmNone);
  EXPECT_EQ(job.LogFolder, "");

  struct Case {
    std::string xml;
    bool enabled;
    int32_t age;
    int compression;
  } cases[] = {
      {"<enabled value=\"off\"/><mode value=\"incremental\"/><max_incremental_age value=\"45\"/>",
       true, 30, 2},
      {"<enabled value=\"0\"/><mode value=\"incremental\"/><compression value=\"3\"/>", false, 30, 3},
      {"<mode value=\"incremental\"/><max_incremental_age value=\"7\"/><compression value=\"\"/>",
       true, 7, 2},
  };
  for (const auto& c : cases) {
    TKelvaraBackupJob j;
    Load(j, JobXml(c.xml + "<type value=\"normal\"/>"));
    EXPECT_EQ(j.Enabled, c.enabled) << c.xml;
    EXPECT_EQ(j.MaxIncrementalAge, c.age) << c.xml;
    EXPECT_EQ(j.CompressionLevel, c.compression) << c.xml;
  }
  // A bad id keeps the random one.
  TKelvaraBackupJob keep;
  int64_t random = keep.JobID;
  // An id that is not wholly a number, such as "12x", leaves the id drawn at construction
  // unchanged.
  Load(keep, Minimal("<id value=\"12x\"/>"));
  EXPECT_EQ(keep.JobID, random);
}

TEST_F(BackupJobFile, ScheduleReadRules) {
  TKelvaraBackupJob job;
  // A fixed schedule with no weekday runs on all seven days, and a random delay of 99 reads as 60.
  Load(job, Minimal("<schedule><interval value=\"fixed\"/><time value=\"7:05\"/>"
                    "<skip_if_net_down value=\"1\"/><random_delay_minutes value=\"99\"/>"
                    "</schedule>"));
  EXPECT_TRUE(job.Schedule.Enabled);
  for (int d = 1; d <= 7; ++d) EXPECT_TRUE(job.Schedule.GetWeekday(d)) << d;
  EXPECT_TRUE(job.Schedule.SkipIfNetDown);
  EXPECT_EQ(job.Schedule.RandomDelayMinutes, 60);
  EXPECT_EQ(job.Schedule.GetDescription(), "Daily, at 07:05");

  // An interval the reader does not know, "weekly" here, leaves the schedule disabled, so it is
  // described as "Manually".
  Load(job, Minimal("<schedule><interval value=\"weekly\"/><weekday value=\"1\"/></schedule>"));
  EXPECT_FALSE(job.Schedule.Enabled);
  EXPECT_EQ(job.Schedule.GetDescription(), "Manually");

  // For hourly schedules a time maps to the hour index plus one: 08:00 sets hour 9 and 23:00 sets
  // hour 24, while hour 1 stays clear; a delay of "x" reads as 0.
  Load(job, Minimal("<schedule><interval value=\"hourly\"/><weekday value=\"3\"/>"
                    "<time value=\"08:00\"/><time value=\"23:00\"/>"
                    "<skip_if_net_down value=\"0\"/><random_delay_minutes value=\"x\"/>"
                    "<last_run value=\"2026-01-02 03:04\"/></schedule>"));
  EXPECT_TRUE(job.Schedule.Enabled);
  EXPECT_FALSE(job.Schedule.SkipIfNetDown);
  EXPECT_EQ(job.Schedule.RandomDelayMinutes, 0);
  EXPECT_TRUE(job.Schedule.GetHour(9));
  EXPECT_TRUE(job.Schedule.GetHour(24));
  EXPECT_FALSE(job.Schedule.GetHour(1));
  EXPECT_EQ(job.Schedule.GetDescription(), "Several times per day, on Wednesday");
  EXPECT_NEAR(job.LastRun, EncodeDateTime(2026, 1, 2, 3, 4), 1e-9);

  // A schedule element that only carries the last run is a job run by hand.
  Load(job, Minimal("<schedule><last_run value=\"bad\"/></schedule>"));
  EXPECT_FALSE(job.Schedule.Enabled);
  EXPECT_EQ(job.LastRun, 0);
}

// Errors about the file as a whole or a setting carry code 501, errors inside <content> carry code
// 1, and the non-numeric weekday comes through as a plain std::exception, which LoadError reports
// as -1.
TEST_F(BackupJobFile, MalformedJobFilesRaiseTheirErrors) {
  struct Case {
    std::string text;
    int32_t code;
    std::string message;
  } cases[] = {
      {"<?xml version=\"1.0\"?>\r\n<job/>\r\n", 501, "no <backup> tag in datafile."},
      {Minimal("<title/>"), 501, "'value' attribute not found in tag"},
      {JobXml("<type value=\"normal\"/>"), 501, "unknown backup mode: "},
      {JobXml("<mode value=\"differential\"/><type value=\"normal\"/>"), 501,
       "unknown backup mode: differential"},
      {JobXml("<mode value=\"full\"/><type value=\"zip\"/>"), 501, "unknown backup type: zip"},
      {JobXml("<mode value=\"incremental\"/><type value=\"normal\"/>"
              "<max_incremental_age value=\"many\"/>"),
       501, "max_incremental_age has an invalid value."},
      {Minimal("<compression value=\"4\"/>"), 501, "unknown compression level"},
      {Minimal("<content><file/></content>"), 1,
       "The <file> tag must contain a valid \"value\" attribute."},
      {Minimal("<content><disk value=\"x\"/></content>"), 1, "unknown include tag: disk"},
      {Minimal("<content><folder><basefolder value=\"/a\"/><include value=\"*\"/></folder>"
               "</content>"),
       1, "The <include> tag must contain a valid \"type\" attribute."},
      {Minimal("<content><folder><exclude type=\"size\" value=\"1\"/></folder></content>"), 1,
       "The <exclude> tag must contain a valid \"type\" attribute."},
      {Minimal("<content><folder><exclude type=\"file\"/></folder></content>"), 1,
       "The <exclude> tag must contain a valid \"value\" attribute."},
      {Minimal("<schedule><interval value=\"fixed\"/><weekday value=\"mon\"/></schedule>"), -1,
       "TXMLTag.GetAttributeInt: attribute is not numeric"},
      {Minimal("<schedule><interval value=\"fixed\"/><time value=\"0830\"/></schedule>"), 501,
       "invalid timestamp format"},
      {Minimal("<schedule><interval value=\"fixed\"/><time value=\"24:00\"/></schedule>"), 501,
       "invalid timestamp format"},
      {Minimal("<schedule><interval value=\"hourly\"/><time value=\"x1:00\"/></schedule>"), 501,
       "invalid timestamp format"},
      {Minimal("<schedule><interval value=\"hourly\"/><time value=\"24:00\"/></schedule>"), 501,
       "invalid timestamp format"},
  };
  // Each case is loaded into a fresh job inside LoadError, so one failing case cannot leave state
  // behind for the next.
  for (const auto& c : cases) {
    auto [code, message] = LoadError(c.text);
    EXPECT_EQ(code, c.code) << c.text;
    EXPECT_EQ(message, c.message) << c.text;
  }
  TKelvaraBackupJob job;
  // Weekday 8 is outside 1 to 7 and trips the SetWeekday assertion instead of a load error, so it
  // is checked apart from the table.
  EXPECT_THROW(Load(job, Minimal("<schedule><interval value=\"daily_on_startup\"/>"
                                 "<weekday value=\"8\"/></schedule>")),
               EAssertionFailed);
}

// "loose.txt" has no slash, so its path is empty and the whole value is its name; the <note> child
// of <folder> is skipped without an error.
TEST_F(BackupJobFile, FileItemsSplitAtTheLastSlash) {
  TKelvaraBackupJob job;
  Load(job, Minimal("<content><file value=\"/srv/d\xC3\xA4ta/\xE6\x97\xA5.txt\"/>"
                    "<file value=\"loose.txt\"/>"
                    "<folder><basefolder value=\"/srv\"/><include type=\"Attribute\" "
                    "value=\"HIDDEN\"/><exclude type=\"attribute\" value=\"System\"/>"
                    "<note value=\"ignored\"/></folder></content>"));
  ASSERT_EQ(job.IncludeItems.Count(), 3);
  EXPECT_EQ(job.IncludeItems.GetItem(0)->RawPath(), "/srv/d\xC3\xA4ta/");
  EXPECT_EQ(job.IncludeItems.GetItem(0)->FileName, "\xE6\x97\xA5.txt");
  EXPECT_EQ(job.IncludeItems.GetItem(1)->RawPath(), "");
  EXPECT_EQ(job.IncludeItems.GetItem(1)->FileName, "loose.txt");
  const auto& filters = job.IncludeItems.GetItem(2)->Filters;
  ASSERT_EQ(filters.Count(), 2);
  // Attribute includes are lower-cased; other patterns stay as written.
  EXPECT_EQ(filters.GetItem(0)->Pattern, "hidden");
  EXPECT_EQ(filters.GetItem(1)->Pattern, "System");
}

// The order shows the rule: includes before excludes, then by kind (file, folder, attribute), then
// by pattern, so "A*" comes before "b*".
TEST(ScanFilters, SortOrderIncludesFirstThenKindThenPattern) {
  TKelvaraBackupScanFilters sorted;
  sorted.Add(std::make_unique<TKelvaraBackupScanFilter>(sfkAttribute, true, "hidden"));
  sorted.Add(std::make_unique<TKelvaraBackupScanFilter>(sfkFile, true, "*.tmp"));
  sorted.Add(std::make_unique<TKelvaraBackupScanFilter>(sfkFolder, false, "b*"));
  sorted.Add(std::make_unique<TKelvaraBackupScanFilter>(sfkFolder, false, "A*"));
  sorted.Add(std::make_unique<TKelvaraBackupScanFilter>(sfkFile, false, "*"));
  std::vector<std::string> order;
  for (int32_t i = 0; i < sorted.Count(); ++i) order.push_back(sorted.GetItem(i)->Pattern);
  EXPECT_EQ(order, (std::vector<std::string>{"*", "A*", "b*", "*.tmp", "hidden"}));

  TKelvaraBackupScanFilters appended;
  // AddFilter appends without sorting, so the attribute exclude stays first.
  appended.AddFilter(sfkAttribute, true, "hidden");
  appended.AddFilter(sfkFile, false, "*");
  EXPECT_EQ(appended.GetItem(0)->Pattern, "hidden");
  TKelvaraBackupScanFilters copy;
  copy.Assign(sorted);
  ExpectFiltersEqual(copy, sorted);

  // IsEqual ignores the case of the pattern but not the include or exclude flag.
  EXPECT_TRUE(TKelvaraBackupScanFilter(sfkFile, true, "*.TMP")
                  .IsEqual(TKelvaraBackupScanFilter(sfkFile, true, "*.tmp")));
  EXPECT_FALSE(TKelvaraBackupScanFilter(sfkFile, true, "*.tmp")
                   .IsEqual(TKelvaraBackupScanFilter(sfkFile, false, "*.tmp")));
}

// With no filters everything is excluded, so an entry is kept only when some include filter
// matches it and no exclude filter does.
TEST(ScanFilters, DecisionTable) {
  // Worked cases: "a.TMP" matches "*.tmp" regardless of case; a folder is excluded by a list that
  // has only file filters; "Cache" as a folder matches the folder exclude "cache"; a hidden entry
  // or a folder with the directory attribute is excluded by an attribute exclude even when an
  // include matches; an attribute include alone keeps nothing.
  TKelvaraBackupScanFilters none;
  TKelvaraBackupScanFilters files;  // include file "*", exclude file "*.tmp"
  files.Add(std::make_unique<TKelvaraBackupScanFilter>(sfkFile, false, "*"));
  files.Add(std::make_unique<TKelvaraBackupScanFilter>(sfkFile, true, "*.tmp"));
  TKelvaraBackupScanFilters all;  // include everything, leave hidden entries out
  all.Add(std::make_unique<TKelvaraBackupScanFilter>(sfkFile, false, "*"));
  all.Add(std::make_unique<TKelvaraBackupScanFilter>(sfkFolder, false, "*"));
  all.Add(std::make_unique<TKelvaraBackupScanFilter>(sfkAttribute, true, "hidden"));
  all.Add(std::make_unique<TKelvaraBackupScanFilter>(sfkFolder, true, "cache"));
  TKelvaraBackupScanFilters attrInclude;  // an attribute include decides nothing
  attrInclude.Add(std::make_unique<TKelvaraBackupScanFilter>(sfkAttribute, false, "hidden"));
  TKelvaraBackupScanFilters noDirs;
  noDirs.Add(std::make_unique<TKelvaraBackupScanFilter>(sfkFolder, false, "*"));
  noDirs.Add(std::make_unique<TKelvaraBackupScanFilter>(sfkAttribute, true, "directory"));
  TKelvaraBackupScanFilters system;
  system.Add(std::make_unique<TKelvaraBackupScanFilter>(sfkFile, false, "*"));
  system.Add(std::make_unique<TKelvaraBackupScanFilter>(sfkAttribute, true, "system"));

  struct Case {
    const TKelvaraBackupScanFilters* filters;
    const char* name;
    uint32_t attributes;
    bool excluded;
  } cases[] = {
      {&none, "a.txt", 0, true},
      {&none, "sub", faDirectory, true},
      {&files, "a.TMP", 0, true},
      {&files, "a.txt", 0, false},
      {&files, "sub", faDirectory, true},
      {&all, "sub", faDirectory, false},
      {&all, ".profile", faHidden, true},
      {&all, ".git", faDirectory | faHidden, true},
      {&all, "Cache", faDirectory, true},
      {&all, "cache", 0, false},  // a folder filter never matches a file
      {&attrInclude, ".hidden", faHidden, true},
      {&attrInclude, "plain", 0, true},
      {&noDirs, "sub", faDirectory, true},
      {&system, "swap", faSysFile, true},
      {&system, "plain", faReadOnly, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.filters->IsExcluded(c.name, c.attributes), c.excluded) << c.name;
}

TEST(ScanFilters, LinuxAttributesOfAnEntry) {
  // A leading dot gives faHidden, S_IFDIR gives faDirectory, and mode 0444, with no write bit at
  // all, gives faReadOnly, while 0644 does not.
  EXPECT_EQ(FileAttributesOf(".bashrc", S_IFREG | 0644), faHidden);
  EXPECT_EQ(FileAttributesOf("dir", S_IFDIR | 0755), faDirectory);
  EXPECT_EQ(FileAttributesOf("ro", S_IFREG | 0444), faReadOnly);
}

TEST(FolderMacros, ExpandToXdgFoldersWithTrailingSlash) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv c("XDG_CONFIG_HOME", (home / "cfg").string());
  ScopedEnv d("XDG_DATA_HOME", (home / "data").string());
  std::filesystem::create_directories(home / "cfg");
  // The documents folder is read from user-dirs.dirs under XDG_CONFIG_HOME, with $HOME replaced;
  // the desktop, which has no entry here, comes out as $HOME/Desktop.
  WriteFile(home / "cfg" / "user-dirs.dirs",
            "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  std::string h0 = home.path().string();
  // Macros match regardless of case, backslashes become slashes and every non-empty result ends in
  // a slash; a plain path only gains the slash, and an empty path stays empty.
  struct Case {
    std::string raw, expanded;
  } cases[] = {
      {"<APPDATA>\\Sub", h0 + "/cfg/Sub/"},
      {"<appdata>/Sub/", h0 + "/cfg/Sub/"},
      {"<LOCAL_APPDATA>", h0 + "/data/"},
      {"<MY_DOCUMENTS>", h0 + "/Dokumente/"},
      {"<DESKTOP>x", h0 + "/Desktop/x/"},
      {"<PROGRAM_FILES>\\app", "/opt/app/"},
      {"<PROGRAM_FILES_COMMON>", "/usr/local/"},
      {"<WINDOWS>", "/etc/"},
      {"/srv/data", "/srv/data/"},
      {"", ""},
  };
  for (const auto& tc : cases) {
    TKelvaraBackupIncludeFilter item;
    item.SetPath(tc.raw);
    EXPECT_EQ(item.GetPath(), tc.expanded) << tc.raw;
  }
}

// Each failure is an EKelvaraException with code 1 whose message names the raw path as given.
TEST(FolderMacros, UnknownOrUnavailableMacrosFailNamingTheRawPath) {
  struct Case {
    std::string raw, message;
  } cases[] = {
      {"<TEMP>\\x", "Path contains an unknown expression: <TEMP>\\x"},
      {"<APPDATA", "Path contains an unknown expression: <APPDATA"},
      {"/srv/a>b", "Path contains an unknown expression: /srv/a>b"},
      {"<WINDOWS><x>", "Path contains an unknown expression: <WINDOWS><x>"},
      // Expanding to nothing would turn the rest into a relative path.
      {"<FAVORITES>\\Links",
       "Path contains a folder that does not exist on this system: <FAVORITES>\\Links"},
  };
  for (const auto& c : cases) {
    TKelvaraBackupIncludeFilter item;
    item.SetPath(c.raw);
    try {
      item.GetPath();
      ADD_FAILURE() << c.raw;
    } catch (const EKelvaraException& e) {
      EXPECT_EQ(e.Code(), 1);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // With HOME and XDG_CONFIG_HOME empty, <APPDATA> has no folder to expand to, so GetPath throws.
  ScopedEnv noHome("HOME", "");
  ScopedEnv noConfig("XDG_CONFIG_HOME", "");
  TKelvaraBackupIncludeFilter item;
  item.SetPath("<APPDATA>\\x");
  EXPECT_THROW(item.GetPath(), EKelvaraException);
}

TEST(FolderMacros, ExpansionIsCachedUntilThePathChanges) {
  ScopedEnv c("XDG_CONFIG_HOME", "/first");
  TKelvaraBackupIncludeFilter item;
  item.SetPath("<APPDATA>");
  EXPECT_EQ(item.GetPath(), "/first/");
  // This setenv changes a variable that ScopedEnv already saved, so its original value is still
  // restored when the test ends.
  setenv("XDG_CONFIG_HOME", "/second", 1);
  // The expansion is kept from the first GetPath; only a new SetPath, even with the same text,
  // makes the next GetPath expand again.
  EXPECT_EQ(item.GetPath(), "/first/");
  item.SetPath("<APPDATA>");
  EXPECT_EQ(item.GetPath(), "/second/");
  auto copy = item.Clone();
  EXPECT_EQ(copy->RawPath(), "<APPDATA>");
}

TEST(Schedule, Descriptions) {
  auto make = [](TKelvaraScheduleInterval interval, std::vector<int> days) {
    TKelvaraBackupSchedule s;
    s.Enabled = true;
    s.Interval = interval;
    for (int d : days) s.SetWeekday(d, true);
    return s;
  };
  // Day 1 is Monday and day 7 is Sunday.
  std::vector<int> everyDay = {1, 2, 3, 4, 5, 6, 7};
  TKelvaraBackupSchedule fixed = make(siFixedTime, {1, 3, 5});
  fixed.FixedTime = (8 * 60 + 30) / 1440.0;
  TKelvaraBackupSchedule oneHour = make(siHourly, everyDay);
  // A single hour set on every day reads as a daily time one hour earlier than its index: hour 15
  // is "14:00".
  oneHour.SetHour(15, true);
  TKelvaraBackupSchedule twoHours = make(siHourly, {1, 2, 3, 4, 5});
  twoHours.SetHour(1, true);
  twoHours.SetHour(2, true);
  struct Case {
    TKelvaraBackupSchedule schedule;
    std::string text;
  } cases[] = {
      {TKelvaraBackupSchedule(), "Manually"},
      {make(siDailyOnStartup, everyDay), "Daily, after startup"},
      {make(siDailyOnShutdown, {7}), "Daily, before shutdown, on Sunday"},
      {fixed, "Daily, at 08:30, on Monday, Wednesday, Friday"},
      {oneHour, "Daily, at 14:00"},
      {twoHours, "Several times per day, except for Saturday, Sunday"},
      {make(siDailyOnStartup, {1, 2, 3, 4}), "Daily, after startup, except for Friday, Saturday, Sunday"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.schedule.GetDescription(), c.text);
  TKelvaraBackupSchedule s;
  // SetWeekday and GetHour check their ranges and raise EAssertionFailed for 0 and 25.
  EXPECT_THROW(s.SetWeekday(0, true), EAssertionFailed);
  EXPECT_THROW(s.GetHour(25), EAssertionFailed);
}

TEST_F(BackupJobFile, LastRunUpdateRewritesOnlyTheLastRun) {
  TKelvaraBackupJob job;
  FillJob(job);
  job.LastRun = 0;
  job.SaveToFile(file_.string());
  ::chmod(file_.c_str(), 0440);
  TDateTime when = EncodeDateTime(2026, 12, 13, 19, 45);
  UpdateJobFileLastRun(file_.string(), when);

  TKelvaraBackupJob loaded;
  loaded.LoadFromFile(file_.string());
  job.LastRun = when;
  ExpectJobsEqual(job, loaded);
  struct stat st{};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);  // still read-only, and no longer for the group
  // Any temporary file the update used must be gone, so job.kvbjob is the only entry left in the
  // folder.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_EQ(e.path().filename(), "job.kvbjob");

  // A missing file is left alone.
  UpdateJobFileLastRun((dir_ / "none.kvbjob").string(), when);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "none.kvbjob"));
}

// A job file carries the scrambled job password: every write leaves it to its owner alone,
// also one that an older version left readable by everyone.
TEST_F(BackupJobFile, JobFilesAreWrittenForTheirOwnerOnly) {
  TKelvaraBackupJob job;
  FillJob(job);
  const auto mode = [&] {
    struct stat st{};
    EXPECT_EQ(::stat(file_.c_str(), &st), 0);
    return st.st_mode & 0777;
  };
  // Both SaveToFile and UpdateJobFileLastRun leave mode 0600, even when the file was readable or
  // writable by others before.
  job.SaveToFile(file_.string());
  EXPECT_EQ(mode(), 0600u);
  ::chmod(file_.c_str(), 0644);
  job.SaveToFile(file_.string());
  EXPECT_EQ(mode(), 0600u);
  ::chmod(file_.c_str(), 0666);
  UpdateJobFileLastRun(file_.string(), EncodeDateTime(2026, 12, 13, 19, 45));
  EXPECT_EQ(mode(), 0600u);
}

TEST_F(BackupJobFile, LastRunUpdateFailureIsReportedAndKeepsTheFile) {
  // The update parses the file first; text that is not XML raises "Error updating" with the file's
  // path, and the file is left as it was.
  WriteFile(file_, "not xml at all");
  try {
    UpdateJobFileLastRun(file_.string(), 46000.5);
    ADD_FAILURE() << "no error";
  } catch (const EKelvaraException& e) {
    EXPECT_EQ(std::string(e.what()), "Error updating \"" + file_.string() + "\"");
  }
  EXPECT_EQ(ReadFile(file_), "not xml at all");
}

TEST(CustomCommand, ExitCodeIsReturnedAndTheScriptIsRemoved) {
  TempDir out;
  std::string record = (out / "record").string();
  // $0 is the path of the script the command runs in and pwd is its working folder; the script
  // ends in ".sh", is gone afterwards and lies in that folder, and exit 3 comes back as the
  // result.
  int32_t code = RunCustomCommand("echo \"$0\" > '" + record + "'; pwd >> '" + record +
                                  "'; exit 3");
  EXPECT_EQ(code, 3);
  std::string text = ReadFile(record);
  // The record holds two lines: the script path, then the folder, whose trailing newline is
  // removed with pop_back.
  std::string script = text.substr(0, text.find('\n'));
  std::string folder = text.substr(text.find('\n') + 1);
  folder.pop_back();
  EXPECT_EQ(script.substr(script.size() - 3), ".sh");
  EXPECT_FALSE(std::filesystem::exists(script));
  EXPECT_EQ(std::filesystem::path(script).parent_path(), std::filesystem::path(folder));
  EXPECT_EQ(RunCustomCommand("true"), 0);
}

TEST(CustomCommand, TheAnnouncedCommandRunsOnceAndItsEchoRunsNothing) {
  TempDir out;
  std::string counter = (out / "count").string();
  // Quotes and shell operators in the command must only be printed by the announcement line.
  EXPECT_EQ(RunCustomCommand("echo run >> '" + counter + "' \"&&\" echo 'it''s'"), 0);
  EXPECT_EQ(ReadFile(counter), "run && echo its\n");
  // A script killed by a signal has no exit code, and RunCustomCommand returns -1.
  EXPECT_EQ(RunCustomCommand("kill -9 $$"), -1);
}

}  // namespace
