// The settings and events databases on real files: exact schema, the administrator account,
// password hashes (with the upgrade of an older stored form), settings rules, statistics,
// default jobs and job assignments.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <set>
#include <thread>

#include "code/DateUtils.h"
#include "code/KelvaraUtil.h"
#include "platform/ProgramPaths.h"
#include "server/KelvaraDatabase.h"
#include "server/SchemaOf.h"
#include "support/TestSupport.h"

using namespace kelvara;

namespace {

// The exact create statements the settings database must hold, compared as a set against
// test::Schema, so their order does not matter. Any added, missing or reworded table, index,
// column or default makes the comparison fail.
const std::set<std::string> kConfigSchema = {
    "create table users (id integer primary key,user_name text,password text,description "
    "text,last_login float default 0,lastloginip text,accounttype integer default 1,locked "
    "integer default 0)",
    "create unique index idxusername on users (user_name)",
    "create table ipfilters (id integer primary key,startrange text,endrange text)",
    "create table statistics (id integer primary key,day integer,bytesin integer,bytesout "
    "integer,arcscreated integer)",
    "create index idxday on statistics (day)",
    "create table globals (itemkey text primary key,itemvalue text)",
    "create table jobs (jobuid integer,isdefault integer default 0,lastmodified float default "
    "0,name text,data text)",
    "create index idxjobids on jobs (jobuid)",
    "create table jobclients (jobid integer,userid integer)",
    "create index idxjobclients on jobclients (userid)",
    "create index idxclientjob on jobclients (jobid)",
};

// The exact create statements of the events database: two tables, each with one index. Compared as
// a set in the same way as the settings schema.
const std::set<std::string> kEventSchema = {
    "create table events (id integer primary key,eventtype integer,username text,backup_time "
    "float,backup_name text,duration float,backupsize integer,totalfiles integer,transmittedfiles "
    "integer,skippedfiles integer,errormessage text,clientip text,clienthost text,timestamp "
    "integer,backuptype integer)",
    "create index idxevents on events (username, backup_time)",
    "create table skippedfiles (id integer primary key,event integer,filename text,filedate "
    "float,filesize integer,timestamp integer)",
    "create index idxskipped on skippedfiles (event)",
};

// Each test gets a fresh temporary folder and a settings database opened in its "config"
// subfolder. dir_ is declared before cfg_, so it is destroyed after it: the database closes before
// its folder is removed.
class ConfigDBTest : public ::testing::Test {
 protected:
  void SetUp() override { cfg_.Open(dir_.path() / "config"); }
  test::TempDir dir_;
  TKelvaraConfigDatabase cfg_;
};

// Both the schema and the administrator row are checked before and after a close and reopen.
// Reopening must neither add a second administrator nor write a new hash, since every new hash has
// its own salt.
TEST_F(ConfigDBTest, NewFileHasExactlyTheSchemaAndOneAdministratorAndReopeningChangesNothing) {
  EXPECT_EQ(test::Schema(cfg_.Database()), kConfigSchema);
  int64_t id;
  std::string stored;
  int32_t type;
  // The lookup is by name regardless of case: "Administrator" here, lowercase below.
  ASSERT_TRUE(cfg_.GetUser("Administrator", id, stored, type));
  EXPECT_EQ(type, kAccountAdministrator);
  EXPECT_TRUE(IsAccountPasswordHash(stored)) << "the password must rest as a hash";
  int64_t checkId;
  int32_t checkType;
  // A new file's administrator accepts the built-in initial password when no setting overrides it.
  EXPECT_TRUE(cfg_.CheckUserPassword("administrator", "plumtreevexon", checkId, checkType));

  cfg_.Close();
  cfg_.Open(dir_.path() / "config");
  EXPECT_EQ(test::Schema(cfg_.Database()), kConfigSchema);
  auto r = cfg_.Database().Query("select count(*) from users");
  // Exactly one row: opening an existing file does not create the administrator again.
  EXPECT_EQ(r.FieldAsInteger(0), 1);
  std::string storedAgain;
  ASSERT_TRUE(cfg_.GetUser("administrator", id, storedAgain, type));
  EXPECT_EQ(storedAgain, stored) << "reopening must not change the administrator's password";
}

// Masking with 0777 drops the file-type bits, leaving read and write for the owner only.
TEST_F(ConfigDBTest, ConfigFileIsPrivateToItsOwner) {
  struct stat st;
  ASSERT_EQ(::stat((dir_.path() / "config" / "config.db3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Creating the administrator goes by an empty users table, not by a new file. The first block
// stores the setting and deletes every user, then closes as its scope ends. The second open finds
// no users, creates the administrator with the setting's password and refuses the built-in one.
TEST(ConfigDB, InitialAdministratorPasswordComesFromItsSetting) {
  test::TempDir dir;
  {
    TKelvaraConfigDatabase cfg;
    cfg.Open(dir.path());
    cfg.SetGlobal("initialadminpassword", "changed-at-install");
    cfg.Database().ExecSQL("delete from users");
  }
  TKelvaraConfigDatabase cfg;
  cfg.Open(dir.path());
  int64_t id;
  int32_t type;
  EXPECT_TRUE(cfg.CheckUserPassword("administrator", "changed-at-install", id, type));
  EXPECT_FALSE(cfg.CheckUserPassword("administrator", "plumtreevexon", id, type));
}

// Names match regardless of case ("ALICE" finds the account), but passwords are compared exactly
// ("S3cret" is refused). An unknown name is refused like a wrong password.
TEST_F(ConfigDBTest, PasswordsVerifyByHashAndAnOlderStoredFormIsUpgradedOnLogin) {
  cfg_.AddUser("Alice", "s3cret", kAccountNormal, "desc");
  int64_t id = 0;
  int32_t type = 0;
  EXPECT_TRUE(cfg_.CheckUserPassword("ALICE", "s3cret", id, type));
  EXPECT_EQ(type, kAccountNormal);
  EXPECT_FALSE(cfg_.CheckUserPassword("alice", "S3cret", id, type));
  EXPECT_FALSE(cfg_.CheckUserPassword("nobody", "s3cret", id, type));

  // A row written elsewhere in the older reversible form.
  const LegacyPasswordForm legacy = [](std::string_view p) { return "old:" + std::string(p); };
  // The legacy rule maps a password to its older stored text, here "old:" plus the password. A
  // login is accepted when the stored row equals that form of the given password; only then is the
  // row replaced by a hash.
  cfg_.SetLegacyPasswordForm(legacy);
  cfg_.Database().ExecSQL("update users set password=? where user_name='alice'",
                          {std::string("old:s3cret")});
  EXPECT_FALSE(cfg_.CheckUserPassword("alice", "wrong", id, type));
  std::string stored;
  cfg_.GetUser("alice", id, stored, type);
  EXPECT_EQ(stored, "old:s3cret") << "a refused login must not rewrite the row";
  EXPECT_TRUE(cfg_.CheckUserPassword("alice", "s3cret", id, type));
  cfg_.GetUser("alice", id, stored, type);
  EXPECT_TRUE(IsAccountPasswordHash(stored)) << "the older form is replaced by a hash";
  EXPECT_TRUE(cfg_.CheckUserPassword("alice", "s3cret", id, type));

  // Without a legacy rule such a row never verifies (not even with its stored text).
  cfg_.SetLegacyPasswordForm(nullptr);
  cfg_.Database().ExecSQL("update users set password='old:s3cret' where user_name='alice'");
  // With no legacy rule, giving the stored text itself as the password is refused. A non-hash row
  // therefore never verifies by plain comparison.
  EXPECT_FALSE(cfg_.CheckUserPassword("alice", "old:s3cret", id, type));
}

// A hash starts with the algorithm and the iteration count, 1000 here, separated by '$'. Two
// hashes of one password differ by their salt, yet both verify. A trailing space is a different
// password.
TEST(AccountPassword, HashFormAndVerification) {
  const std::string h = HashAccountPassword("pw", 1000);
  EXPECT_EQ(h.rfind("pbkdf2-sha256$1000$", 0), 0u) << h;
  EXPECT_NE(HashAccountPassword("pw", 1000), h) << "each hash has its own salt";
  EXPECT_EQ(VerifyAccountPassword(h, "pw"), TPasswordCheck::Accepted);
  EXPECT_EQ(VerifyAccountPassword(h, "pw "), TPasswordCheck::Refused);
  // Damaged or hostile rows are refused, not crashed on or computed for minutes.
  for (const char* bad : {"pbkdf2-sha256$", "pbkdf2-sha256$x$AA==$AA==", "pbkdf2-sha256$0$a$b",
                          "pbkdf2-sha256$4000000000$AAAA$AAAA", "pbkdf2-sha256$1000$!!$AAAA", ""})
    EXPECT_EQ(VerifyAccountPassword(bad, "pw"), TPasswordCheck::Refused) << bad;
}

// Passing std::nullopt changes the type and description but leaves the password hash as it was.
// The name again matches regardless of case. A given string replaces the password, so the old one
// stops verifying.
TEST_F(ConfigDBTest, UpdateUserKeepsThePasswordWhenNoneIsGiven) {
  cfg_.AddUser("bob", "one", kAccountLimited, "");
  cfg_.UpdateUser("BOB", std::nullopt, kAccountPowerUser, "new text");
  int64_t id;
  int32_t type;
  EXPECT_TRUE(cfg_.CheckUserPassword("bob", "one", id, type));
  EXPECT_EQ(type, kAccountPowerUser);
  cfg_.UpdateUser("bob", std::string("two"), kAccountPowerUser, "new text");
  EXPECT_FALSE(cfg_.CheckUserPassword("bob", "one", id, type));
  EXPECT_TRUE(cfg_.CheckUserPassword("bob", "two", id, type));
}

// Jobs marked as default (the first and third) are assigned to each account created after them,
// and the optional one is not. The first id has its top bit set, so it must come back unchanged
// through its integer column. Client entries read as "id;name;".
TEST_F(ConfigDBTest, NewAccountsGetEveryDefaultJob) {
  cfg_.AddJobRecord({0xF000000000000001ULL, true, 45000.5, "Default job", "<job/>"});
  cfg_.AddJobRecord({2, false, 45000.5, "Optional job", "<job/>"});
  cfg_.AddJobRecord({3, true, 45000.5, "Also default", "<job a='1'/>"});
  const int64_t id = cfg_.AddUser("carol", "pw", kAccountNormal, "");
  std::set<uint64_t> given;
  for (const auto& j : cfg_.GetUserJobRecords(id)) given.insert(j.jobuid);
  EXPECT_EQ(given, (std::set<uint64_t>{0xF000000000000001ULL, 3}));
  auto clients = cfg_.GetJobClients(3);
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0], std::to_string(id) + ";carol;");
  std::string data;
  ASSERT_TRUE(cfg_.GetJobData(3, data));
  EXPECT_EQ(data, "<job a='1'/>");
  // An unknown job id returns false rather than empty data.
  EXPECT_FALSE(cfg_.GetJobData(99, data));
}

// SetJobClients replaces the whole member list: setting {b} after {a, b} leaves only b.
TEST_F(ConfigDBTest, JobAssignmentsAndDeletionStayWhole) {
  const int64_t a = cfg_.AddUser("a1", "pw", kAccountNormal, "");
  const int64_t b = cfg_.AddUser("b1", "pw", kAccountNormal, "");
  cfg_.AddJobRecord({7, false, 1.0, "Seven", "<x/>"});
  cfg_.SetJobClients(7, {a, b});
  EXPECT_EQ(cfg_.GetJobClients(7).size(), 2u);
  cfg_.SetJobClients(7, {b});
  EXPECT_EQ(cfg_.GetJobClients(7), std::vector<std::string>{std::to_string(b) + ";b1;"});
  // A failing assignment leaves the old one in place.
  cfg_.Database().ExecSQL(
      "create trigger nobad before insert on jobclients when new.userid = -1 begin select "
      "raise(abort, 'refused'); end");
  EXPECT_THROW(cfg_.SetJobClients(7, {a, -1}), ESQLiteException);
  EXPECT_EQ(cfg_.GetJobClients(7).size(), 1u);
  // The quote and comment marks in the name are stored as text. The job table survives and the
  // name reads back exactly, so the value is bound as a parameter, not pasted into SQL.
  cfg_.UpdateJobRecord({7, true, 2.0, "Seven'; drop table jobs; --", "<y/>"});
  ASSERT_EQ(cfg_.GetJobRecords().size(), 1u);
  EXPECT_EQ(cfg_.GetJobRecords()[0].name, "Seven'; drop table jobs; --");
  EXPECT_TRUE(cfg_.GetJobRecords()[0].isDefault);
  cfg_.DeleteJob(7);
  EXPECT_TRUE(cfg_.GetJobRecords().empty());
  EXPECT_TRUE(cfg_.GetJobClients(7).empty());
  // Members sent for a job removed meanwhile leave no row behind it.
  cfg_.SetJobClients(7, {a, b});
  auto rows = cfg_.Database().Query("select count(*) from jobclients");
  EXPECT_EQ(rows.FieldAsInteger(0), 0);
}

// List entries are ';'-separated, with the account type number before the name. The administrator
// (type 10) comes first even though "aaron" sorts before it by name, and the other accounts follow
// by name.
TEST_F(ConfigDBTest, UserListPutsAdministratorFirstAndFormatsLastLogin) {
  cfg_.AddUser("aaron", "pw", kAccountLimited, "first by name");
  cfg_.AddUser("zed", "pw", kAccountNormal, "");
  cfg_.UpdateLastLogin("zed", "10.0.0.9");
  const auto list = cfg_.GetUserList();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_NE(list[0].find(";10;administrator;;;"), std::string::npos) << list[0];
  EXPECT_NE(list[1].find(";1;aaron;;;first by name"), std::string::npos) << list[1];
  // last_login as a dot-decimal day count, then the address.
  const std::string& zed = list[2];
  EXPECT_NE(zed.find(";2;zed;"), std::string::npos) << zed;
  EXPECT_NE(zed.find(";10.0.0.9;"), std::string::npos) << zed;
  // 7 is the length of ";2;zed;", so `at` is the first character of the last-login field. That
  // field runs to the next ';' and is parsed as a dot-decimal day count.
  const size_t at = zed.find(";2;zed;") + 7;
  const double when = DotStrToFloat(zed.substr(at, zed.find(';', at) - at));
  // TDateTime counts days, so 1.0 / 24 allows the login time to be up to one hour from now.
  EXPECT_NEAR(when, NowDateTime(), 1.0 / 24);
}

// Unset flags take their own defaults: client accounts and automatic client updates on, encryption
// off. A stored empty string counts as off, not as missing.
TEST_F(ConfigDBTest, FlagSettingsEmptyIsOffMissingTakesTheDefault) {
  EXPECT_TRUE(cfg_.GetAllowClientAccounts());
  EXPECT_TRUE(cfg_.GetAutoUpdateClients());
  EXPECT_FALSE(cfg_.GetEncryption());
  cfg_.SetGlobal("allowclientaccounts", "");
  EXPECT_FALSE(cfg_.GetAllowClientAccounts()) << "a stored empty value is off";
  cfg_.SetGlobal("allowclientaccounts", "yes");
  EXPECT_TRUE(cfg_.GetAllowClientAccounts());
  cfg_.SetEncryption(true);
  EXPECT_EQ(cfg_.GetGlobal("encryption", "?"), "1");
  EXPECT_TRUE(cfg_.GetEncryption());
  cfg_.SetAutoUpdateClients(false);
  EXPECT_FALSE(cfg_.GetAutoUpdateClients());
  // Only "0" and the empty string are off; any other text, even "no", is on.
  for (const char* text : {"0", ""}) EXPECT_FALSE(SettingIsOn(text)) << text;
  for (const char* text : {"1", "true", "no"}) EXPECT_TRUE(SettingIsOn(text)) << text;
}

// Each getter falls back to its default when the stored text does not parse: "x17" for the port
// and an empty SMTP port both give the defaults back.
TEST_F(ConfigDBTest, NumericSettingsFallBackToTheirDefaults) {
  EXPECT_EQ(cfg_.GetLocalPort(), 17017);
  EXPECT_EQ(cfg_.GetSMTPPort(), 25);
  EXPECT_EQ(cfg_.GetDefaultAccountType(), 2);
  EXPECT_EQ(cfg_.GetRetentionPeriod(), "30d");
  EXPECT_EQ(cfg_.GetLocalIP(), "");
  EXPECT_EQ(cfg_.GetReportSendTime(), 0.0);
  EXPECT_EQ(cfg_.GetLastMailSendTime(), 0.0);
  cfg_.SetGlobal("localport", "x17");
  cfg_.SetGlobal("smtpport", "");
  cfg_.SetDefaultAccountType(3);
  cfg_.SetGlobal("retentionperiod", "2W");
  cfg_.SetGlobal("localip", "300.1.1.1");
  cfg_.SetGlobal("lastmailsendtime", "junk");
  EXPECT_EQ(cfg_.GetLocalPort(), 17017);
  EXPECT_EQ(cfg_.GetSMTPPort(), 25);
  EXPECT_EQ(cfg_.GetDefaultAccountType(), 3);
  // The retention text is read case-insensitively and returned in lowercase.
  EXPECT_EQ(cfg_.GetRetentionPeriod(), "2w");
  EXPECT_EQ(cfg_.GetLocalIP(), "") << "an invalid address means all interfaces";
  // "junk" does not parse as a day count, so the last mail time reads as 0.
  EXPECT_EQ(cfg_.GetLastMailSendTime(), 0.0);
  cfg_.SetGlobal("localip", "192.168.1.5");
  EXPECT_EQ(cfg_.GetLocalIP(), "192.168.1.5");
  cfg_.SetLastMailSendTime(45123.25);
  // The time is stored as dot-decimal text with thirteen fraction digits and reads back as the
  // same double.
  EXPECT_EQ(cfg_.GetGlobal("lastmailsendtime", ""), "45123.2500000000000");
  EXPECT_DOUBLE_EQ(cfg_.GetLastMailSendTime(), 45123.25);
  // Unset: "storage" beside the config folder.
  EXPECT_EQ(cfg_.GetStorageFolder(), (dir_.path() / "storage" / "").string());
  cfg_.SetStorageFolder("/srv/backup/");
  EXPECT_EQ(cfg_.GetStorageFolder(), "/srv/backup/");
}

// Units are matched regardless of case and are powers of 1024: 2 Mbps is 2 × 1048576 = 2097152 and
// 3 kbps is 3 × 1024 = 3072. An unknown unit ("kbit"), a missing unit or a non-numeric count gives
// 0. 5000 × 1048576 = 5242880000 exceeds 32 bits and is clamped to 4294967295.
TEST(SettingRules, BandwidthLimitTexts) {
  const struct {
    const char* text;
    uint32_t bytes;
  } cases[] = {
      {"2 Mbps", 2097152}, {"2 mbps", 2097152}, {"2 MBPS", 2097152}, {"3 kbps", 3072},
      {"100 bps", 100},    {"2 kbit", 0},       {"", 0},             {"x kbps", 0},
      {"5", 0},            {"5000 mbps", 4294967295u},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseBandwidthLimit(c.text), c.bytes) << c.text;
}

// The result is a fraction of a day, so multiplying by 24 × 60 gives minutes: "0830" gives 510. An
// hour of 24, minutes of 75, a negative value, non-digits or empty text all read as 0, which is
// midnight.
TEST(SettingRules, ReportSendTimeOutOfRangeReadsAsMidnight) {
  const struct {
    const char* text;
    int minutes;
  } cases[] = {{"0830", 8 * 60 + 30}, {"2359", 23 * 60 + 59}, {"0000", 0}, {"abc", 0},
               {"2400", 0},          {"0975", 0},            {"-5", 0},   {"", 0}};
  for (const auto& c : cases)
    EXPECT_NEAR(ParseReportSendTime(c.text) * 24 * 60, c.minutes, 1e-6) << c.text;
}

// 23:59 on March 1 and 00:00:30 on March 2 fall on different local days, keyed as YYYYMMDD
// integers. The first day's two additions sum to 5000000100, which is beyond 32 bits.
TEST_F(ConfigDBTest, StatisticsAddUpPerLocalDay) {
  const TDateTime day1 = EncodeDateTime(2026, 3, 1, 23, 59, 0);
  const TDateTime day2 = EncodeDateTime(2026, 3, 2, 0, 0, 30);
  cfg_.AddStatistics(100, 10, 1, day1);
  cfg_.AddStatistics(5000000000ULL, 20, 2, day1);
  cfg_.AddStatistics(7, 8, 9, day2);
  auto r = cfg_.Database().Query("select day, bytesin, bytesout, arcscreated from statistics "
                                 "order by day");
  ASSERT_EQ(r.RowCount(), 2);
  EXPECT_EQ(r.FieldAsInteger(0), 20260301);
  EXPECT_EQ(r.FieldAsInteger(1), 5000000100LL) << "64-bit totals must not wrap";
  EXPECT_EQ(r.FieldAsInteger(2), 30);
  EXPECT_EQ(r.FieldAsInteger(3), 3);
  r.Next();
  EXPECT_EQ(r.FieldAsInteger(0), 20260302);
  EXPECT_EQ(r.FieldAsInteger(1), 7);
}

// The trigger aborts the insert of the second key. The first key's new value is then rolled back
// as well, so the server name stays as it was before the failed call.
TEST_F(ConfigDBTest, SetGlobalsWritesAllOrNothing) {
  cfg_.SetGlobals({{"smtpserver", "mail.example"}, {"smtpport", "2525"}});
  EXPECT_EQ(cfg_.GetSMTPServer(), "mail.example");
  EXPECT_EQ(cfg_.GetSMTPPort(), 2525);
  cfg_.Database().ExecSQL(
      "create trigger noport before insert on globals when new.itemkey = 'smtpuser' begin select "
      "raise(abort, 'refused'); end");
  EXPECT_THROW(cfg_.SetGlobals({{"smtpserver", "other"}, {"smtpuser", "u"}}), ESQLiteException);
  EXPECT_EQ(cfg_.GetSMTPServer(), "mail.example");
}

// A failed event is stored with event type 3 and today's day number as its timestamp.
TEST(EventDB, NewFileHasExactlyTheSchemaAndOldEventsAreDeletedWithTheirSkippedFiles) {
  test::TempDir dir;
  TKelvaraEventDatabase ev;
  ev.Open(dir.path() / "config");
  EXPECT_EQ(test::Schema(ev.Database()), kEventSchema);
  ev.AddFailedEvent("alice", "Job 'A'", 1, 45000.25, "host1", "10.0.0.1", "disk full");
  auto r = ev.Database().Query("select * from events");
  ASSERT_EQ(r.RowCount(), 1);
  EXPECT_EQ(r.IntField("eventtype"), 3);
  EXPECT_EQ(r.StringField("backup_name"), "Job 'A'");
  EXPECT_EQ(r.StringField("errormessage"), "disk full");
  EXPECT_EQ(r.StringField("clientip"), "10.0.0.1");
  EXPECT_EQ(r.StringField("clienthost"), "host1");
  EXPECT_EQ(r.IntField("timestamp"), DateToDayNumber(NowDateTime()));
  // This skipped-file row points at event id 1, the failed event that survives, but carries a 2020
  // timestamp. Its removal shows skipped files are deleted by their own timestamp, while the old
  // event row without a time goes too.
  ev.Database().ExecSQL("insert into skippedfiles values (NULL, 1, 'f', 1.0, 3, 20200101)");
  ev.Database().ExecSQL("insert into events (eventtype, timestamp) values (1, 20200101)");
  ev.DeleteEventsBefore(EncodeDateTime(2021, 1, 1));
  EXPECT_EQ(ev.Database().Query("select count(*) from events").FieldAsInteger(0), 1);
  EXPECT_EQ(ev.Database().Query("select count(*) from skippedfiles").FieldAsInteger(0), 0);
  ev.Close();
  ev.Open(dir.path() / "config");
  EXPECT_EQ(test::Schema(ev.Database()), kEventSchema);
}

// Both connections add to the same day 50 times each. A single row holding 100, 200 and 100 shows
// that each addition is applied in full even while the other connection writes.
TEST(ConfigDB, TwoConnectionsAddingStatisticsAtOnceLoseNoAddition) {
  test::TempDir dir;
  TKelvaraConfigDatabase first, second;
  first.Open(dir.path());
  second.Open(dir.path());
  const TDateTime day = EncodeDateTime(2026, 5, 5, 12, 0, 0);
  auto add = [&](TKelvaraConfigDatabase& db) {
    for (int i = 0; i < 50; ++i) db.AddStatistics(1, 2, 1, day);
  };
  std::thread a(add, std::ref(first));
  std::thread b(add, std::ref(second));
  a.join();
  b.join();
  auto r = first.Database().Query("select bytesin, bytesout, arcscreated from statistics");
  ASSERT_EQ(r.RowCount(), 1);
  EXPECT_EQ(r.FieldAsInteger(0), 100);
  EXPECT_EQ(r.FieldAsInteger(1), 200);
  EXPECT_EQ(r.FieldAsInteger(2), 100);
}

// Saving the same two filters twice still leaves two rows, and saving an empty list leaves none.
// Each save replaces the whole table.
TEST_F(ConfigDBTest, IPFiltersAreReplacedWhole) {
  TKelvaraIPFilters filters;
  for (auto [from, to] : {std::pair{"10.0.0.1", "10.0.0.50"}, std::pair{"192.168.1.1", "192.168.1.1"}}) {
    auto f = std::make_unique<TKelvaraIPFilter>();
    f->StartRange = from;
    f->EndRange = to;
    filters.Add(std::move(f));
  }
  cfg_.SaveIPFilters(filters);
  cfg_.SaveIPFilters(filters);
  TKelvaraIPFilters read;
  cfg_.LoadIPFilters(read);
  ASSERT_EQ(read.Count(), 2);
  EXPECT_EQ(read.GetItem(0)->StartRange, "10.0.0.1");
  EXPECT_EQ(read.GetItem(1)->EndRange, "192.168.1.1");
  TKelvaraIPFilters none;
  cfg_.SaveIPFilters(none);
  TKelvaraIPFilters empty;
  cfg_.LoadIPFilters(empty);
  EXPECT_EQ(empty.Count(), 0);
}

TEST(EventDB, BackupEventsWithSkippedFilesAreWrittenTogetherAndReadBack) {
  test::TempDir dir;
  TKelvaraEventDatabase ev;
  ev.Open(dir.path());
  TKelvaraArchiveFileDescriptor skipped;
  skipped.FileName = "C:\\Data\\locked 'file'.pst";
  skipped.FileSize = 6000000000LL;
  skipped.LastModified = 45000.75;
  const std::vector<std::string> texts = {skipped.GetStringValue()};
  // The two times are the end and the start: for the weekly event, 45002.5 − 45002.0 gives the
  // duration of 0.5 days, and the start becomes BackupTime.
  ev.AddBackupEvent("alice", "Nightly", {}, 45001.5, 45001.25, 0, 10, 12, 4096, "pc1", "10.0.0.2");
  ev.AddBackupEvent("alice", "Weekly", texts, 45002.5, 45002.0, 1, 3, 4, 8192, "pc1", "10.0.0.2");
  ev.AddFailedEvent("bob", "Nightly", 0, 45003.0, "pc2", "10.0.0.3", "Quota exceeded");

  TKelvaraEventList all;
  ev.GetEvents(0, 0, all);
  ASSERT_EQ(all.Count(), 3);
  // Events come newest first by backup time: the failed one (45003.0), then weekly (45002.0), then
  // nightly (45001.25). The event with skipped files reads as type 2, the one without as type 1.
  EXPECT_EQ(all.GetItem(0)->EventType, 3) << "newest first";
  EXPECT_EQ(all.GetItem(0)->ErrorMessage, "Quota exceeded");
  const TKelvaraBackupEvent* weekly = all.GetItem(1);
  EXPECT_EQ(weekly->EventType, 2);
  EXPECT_EQ(weekly->BackupName, "Weekly");
  EXPECT_EQ(weekly->BackupType, 1);
  EXPECT_DOUBLE_EQ(weekly->BackupTime, 45002.0);
  EXPECT_DOUBLE_EQ(weekly->Duration, 0.5);
  EXPECT_EQ(weekly->BackupSize, 8192);
  EXPECT_EQ(weekly->TotalFiles, 4);
  EXPECT_EQ(weekly->TransmittedFiles, 3);
  EXPECT_EQ(weekly->SkippedFiles, 1);
  EXPECT_EQ(weekly->ClientIP, "10.0.0.2");
  EXPECT_EQ(weekly->ClientHost, "pc1");
  EXPECT_EQ(all.GetItem(2)->EventType, 1);

  TKelvaraSkippedFileInfoList files;
  ev.GetSkippedFiles(weekly->ID, files);
  ASSERT_EQ(files.Count(), 1);
  EXPECT_EQ(files.GetItem(0)->FileName, skipped.FileName);
  // 6000000000 exceeds 32 bits, so the size must round-trip as a 64-bit value.
  EXPECT_EQ(files.GetItem(0)->FileSize, 6000000000LL);
  EXPECT_DOUBLE_EQ(files.GetItem(0)->FileDate, 45000.75);

  TKelvaraEventList range;
  // The range from 45001.0 to 45002.25 holds the nightly (45001.25) and weekly (45002.0) events
  // but not the failed one at 45003.0. Passing 0, 0 above returned every event.
  ev.GetEvents(45001.0, 45002.25, range);
  ASSERT_EQ(range.Count(), 2);
  EXPECT_EQ(range.GetItem(0)->BackupName, "Weekly");

  // A skipped-file text that does not read stops the whole event.
  EXPECT_ANY_THROW(ev.AddBackupEvent("alice", "Broken", {"4=not a date\r\n"}, 1, 0, 0, 0, 0, 0,
                                     "", ""));
  TKelvaraEventList after;
  ev.GetEvents(0, 0, after);
  // Still three events: the unreadable skipped-file text left no event row behind.
  EXPECT_EQ(after.Count(), 3);
}

TEST(ConfigDatabase, StatisticsRowsOfADayRange) {
  test::TempDir home;
  TKelvaraConfigDatabase db;
  db.Open(home / "config");
  db.AddStatistics(100, 10, 1, EncodeDateTime(2024, 2, 28, 9));
  db.AddStatistics(50, 5, 2, EncodeDateTime(2024, 2, 28, 18));
  db.AddStatistics(7, 0, 0, EncodeDateTime(2024, 2, 29, 1));
  db.AddStatistics(9, 0, 0, EncodeDateTime(2024, 3, 1, 1));
  TKelvaraServerStatistics rows;
  // Both ends of the day range are included: February 28 and 29 are returned, March 1 is not. 2024
  // is a leap year, so February 29 exists. The 28th's two rows sum to 150 in, 15 out and 3
  // archives.
  db.GetStatistics(rows, EncodeDateTime(2024, 2, 28), EncodeDateTime(2024, 2, 29));
  ASSERT_EQ(rows.Count(), 2);
  EXPECT_EQ(rows.GetItem(0).Day, EncodeDateTime(2024, 2, 28));
  EXPECT_EQ(rows.GetItem(0).BytesIn, 150);
  EXPECT_EQ(rows.GetItem(0).BytesOut, 15);
  EXPECT_EQ(rows.GetItem(0).ArchivesCreated, 3);
  EXPECT_EQ(rows.GetItem(1).Day, EncodeDateTime(2024, 2, 29));
  db.Close();
}

TEST(ServerInstallDir, HomeVariableFirstThenTheRegistryValue) {
  // The variable's current value is saved first and put back at the end, so other tests see it
  // unchanged.
  const char* old = std::getenv("KELVARA_HOME");
  const std::string saved = old ? old : "";
  setenv("KELVARA_HOME", "/var/lib/kelvara", 1);
  // The folder from the variable is returned with a trailing separator added.
  EXPECT_EQ(GetServerInstallDir(), "/var/lib/kelvara/");
  unsetenv("KELVARA_HOME");
  EXPECT_EQ(GetServerInstallDir(), GetInstallDir("KelvaraBackup Server"));
  if (old) setenv("KELVARA_HOME", saved.c_str(), 1);
}

}  // namespace

// A missing settings database is made whole before it takes its name; one that holds none of
// its tables or cannot be read is refused with its name and the way back, and left as it is.
TEST(ConfigDB, DamagedFileIsRefusedAndLeftAsItIsAMissingOneIsMadeWhole) {
  test::TempDir dir;
  const auto folder = dir.path() / "config";
  const auto file = folder / "config.db3";
  {
    TKelvaraConfigDatabase cfg;
    cfg.Open(folder);
    cfg.AddUser("anna", "anna-pw", kAccountNormal, "");
  }
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  // Only the database file remains after creating it, so no temporary file used to build it is
  // left in the folder.
  EXPECT_EQ(names, std::vector<std::string>{"config.db3"}) << "a temporary file was left";
  const std::string whole = test::ReadFile(file);
  std::string foreign;
  {
    // A valid SQLite file holding only an unrelated table, used as the "another program's
    // database" content.
    TKelvaraSQLDatabase other((dir.path() / "other.db3").string());
    other.Open();
    other.ExecSQL("create table notes (text)");
  }
  foreign = test::ReadFile(dir.path() / "other.db3");

  struct Case {
    const char* what;
    std::string content;
    const char* reason;
  };
  // Four damaged contents: zero bytes, a foreign database, the first 4096 bytes of a whole file,
  // and the same length of 'x'. Each must be refused with a reason naming the file.
  for (const Case& c : {Case{"emptied", "", "\" holds none of its tables: the file is damaged, not new."},
                        Case{"another program's database", foreign, "\" holds none of its tables"},
                        Case{"cut short", whole.substr(0, 4096), "\" cannot be read ("},
                        Case{"overwritten", std::string(whole.size(), 'x'),
                             "\" cannot be read (file is not a database)"}}) {
    SCOPED_TRACE(c.what);
    test::WriteFile(file, c.content);
    TKelvaraConfigDatabase cfg;
    try {
      cfg.Open(folder);
      ADD_FAILURE() << "opened";
    } catch (const EKelvaraDatabaseDamaged& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("The settings database \"" + file.string() + c.reason), std::string::npos)
          << text;
      EXPECT_NE(text.find("Restore it from a copy"), std::string::npos) << text;
    }
    // A refused open leaves the object closed, and the file's bytes are compared to show nothing
    // was written to it.
    EXPECT_FALSE(cfg.IsOpen());
    EXPECT_TRUE(test::ReadFile(file) == c.content) << "the damaged file was written to";
  }
}

// The events database holds history only: an emptied one is made anew and says so; a missing
// one is made silently.
TEST(EventDB, EmptiedFileIsMadeAnewAndSaysSoAMissingOneSilently) {
  test::TempDir dir;
  TKelvaraEventDatabase events;
  // Open returns false both when it creates a missing file and when it opens an intact one. It
  // returns true only after a zero-byte file has been made anew, the case in which
  // EmptiedFileNote's sentence applies.
  EXPECT_FALSE(events.Open(dir.path()));
  events.AddFailedEvent("anna", "Docs", 0, NowDateTime(), "host", "127.0.0.1", "failed");
  events.Close();
  EXPECT_FALSE(events.Open(dir.path()));
  events.Close();
  std::filesystem::resize_file(dir.path() / "events.db3", 0);
  EXPECT_TRUE(events.Open(dir.path()));
  EXPECT_EQ(test::Schema(events.Database()), kEventSchema);
  TKelvaraEventList list;
  events.GetEvents(0, 0, list);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(TKelvaraEventDatabase::EmptiedFileNote(dir.path()),
            "The events database \"" + (dir.path() / "events.db3").string() +
                "\" held none of its tables and was made anew; the backup history it held is "
                "lost.");
}
