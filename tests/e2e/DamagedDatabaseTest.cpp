// Database files of a home with accounts and archives emptied, cut short or deleted behind the
// real kelvarasvc's back, as a full disk or an interrupted copy leaves them: the server never
// takes a damaged file for a new one, never cuts the chunk store against an index that knows
// nothing, never hands an account's name to a stranger, names the file and the way back (a
// copy) in its output and log, and gives the archives back once the file is restored.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "client/engine/BackupRun.h"
#include "client/engine/RestoreTestSupport.h"
#include "code/KelvaraPacketCodes.h"
#include "server/KelvaraChunkStorage.h"
#include "server/KelvaraDatabase.h"
#include "server/KelvaraService.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"

namespace kelvara {
namespace {

using test::ServerProcess;
using test::TRestoreClient;
namespace fs = std::filesystem;
using std::string;

constexpr const char* kDamagePassword = "damage-pw";
constexpr size_t kNotFound = string::npos;

class DamagedDatabase : public ::testing::Test {
 protected:
  void SetUp() override { test::MakeRestoreTree(tree); }

  fs::path Storage() const { return server.Home() / "storage"; }
  // The month's log of the server once it has ended.
  string ServerLog() const {
    const fs::path log = server.Home() / "log" / TKelvaraService::LogFileName(NowDateTime());
    return fs::exists(log) ? test::ReadFile(log) : string();
  }
  // An archive of the generated tree made by the client's backup run; sequence 0 when refused.
  TKelvaraArchiveID BackUp(const string& user, TKelvaraBackupType type = btDeduplication,
                           string* error = nullptr) {
    const auto job = test::FolderJob(tree, type == btDeduplication ? "Docs" : "Plain", 0, type, bmFull);
    return test::BackupToServer(server.Port(), user, kDamagePassword, *job, error);
  }
  // Logs `user` in and restores the whole archive into a new folder: the differences from the
  // tree ("" when identical), or why it failed.
  string RestoreDifferences(const string& user, const TKelvaraArchiveID& archive) {
    const fs::path target = work / ("restored" + std::to_string(++restores));
    TRestoreClient c(server.Port());
    if (!c.Login(user, kDamagePassword) || !c.View(archive) || !c.RestoreAllTo(archive, target))
      return testing::PrintToString(c.Log);
    return test::DiffTrees(tree, target);
  }

  ServerProcess server;
  test::TempDir work;
  fs::path tree = work / "tree";
  int restores = 0;
};

// The lines of a log that do not begin with a time ("2027-01-05 08:03:09  ").
std::vector<string> LinesWithoutTime(const string& log) {
  // "dddd-dd-dd dd:dd:dd  " and then text.
  auto timed = [](const string& line) {
    static const string shape = "dddd-dd-dd dd:dd:dd  ";
    if (line.size() <= shape.size() || std::isspace(static_cast<unsigned char>(line[shape.size()]))) return false;
    for (size_t i = 0; i < shape.size(); ++i)
      if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
    return true;
  };
  // Lines end with CR LF; a bare LF or CR inside an entry starts a line without a time.
  std::vector<string> untimed;
  size_t from = 0;
  while (from < log.size()) {
    size_t end = log.find_first_of("\r\n", from);
    if (end == kNotFound) end = log.size();
    const string line = log.substr(from, end - from);
    if (!timed(line)) untimed.push_back(line);
    from = log.compare(end, 2, "\r\n") == 0 ? end + 2 : end + 1;
  }
  return untimed;
}

// The check itself sees every way a line can break: a bare line feed or carriage return inside
// an entry starts a line without a time.
TEST(DamagedDatabaseLogCheck, SeesLinesBrokenByABareLineFeedOrCarriageReturn) {
  const string timed = "2027-01-05 08:03:09  ";
  EXPECT_EQ(LinesWithoutTime(timed + "one\r\n" + timed + "two\r\n"), std::vector<string>{});
  EXPECT_EQ(LinesWithoutTime(timed + "one\nPage 2\r\n"), std::vector<string>{"Page 2"});
  EXPECT_EQ(LinesWithoutTime(timed + "one\rPage 2\r\n"), std::vector<string>{"Page 2"});
  EXPECT_EQ(LinesWithoutTime(timed + "one\r\n\r\n"), std::vector<string>{""});
}

// The client component's answer to an account registration: "AuthSuccess" or the failure.
string RegisterThroughClient(uint16_t port, const string& name) {
  TRestoreClient c(port);
  c.Client->OnAuthSuccess = [&c](TKelvaraCSClient&) { c.Log.push_back("AuthSuccess"); };
  c.Client->RegisterAccount(name, "new-password", "");
  c.Main.PumpUntil([&] { return c.Has("AuthSuccess") || c.Has("AuthFailure"); },
                   std::chrono::seconds(60));
  for (const string& line : c.Log)
    if (line == "AuthSuccess" || line.rfind("AuthFailure", 0) == 0) return line;
  return testing::PrintToString(c.Log);
}

TEST_F(DamagedDatabase, DamagedSettingsDatabaseEndsTheStartAndNoClientTakesANameWithArchives) {
  test::AddAccount(server, "frank", kDamagePassword);
  server.Start();
  const TKelvaraArchiveID archive = BackUp("frank");
  ASSERT_EQ(archive.Sequence, 1);
  ASSERT_EQ(server.Stop(), 0);
  const fs::path config = server.Home() / "config" / "config.db3";
  const string whole = test::ReadFile(config);
  ASSERT_GT(whole.size(), 8192u);

  // A b-tree page whose type byte is wrong: SQLite's check names it in a message of two lines.
  string pageDamaged = whole;
  pageDamaged[4096] = '\x77';
  struct Case {
    const char* what;
    string content;
    const char* reason;
  };
  for (const Case& c : {Case{"emptied", "", "\" holds none of its tables: the file is damaged"},
                        Case{"cut short", whole.substr(0, 8192), "\" cannot be read ("},
                        Case{"overwritten", string(whole.size(), 'x'), "cannot be read ("},
                        // SQLite's message of two lines is one on standard error too.
                        Case{"a page damaged", pageDamaged,
                             "\" cannot be read (*** in database main *** Page 2: "}}) {
    SCOPED_TRACE(c.what);
    test::WriteFile(config, c.content);
    EXPECT_EQ(server.RunUntilExit(), 1);
    const string err = server.ErrorOutput();
    EXPECT_NE(err.find(config.string()), kNotFound) << err;
    EXPECT_NE(err.find(c.reason), kNotFound) << err;
    EXPECT_NE(err.find("Restore it from a copy"), kNotFound) << err;
    EXPECT_TRUE(test::ReadFile(config) == c.content) << "the damaged file was written to";
    const string log = ServerLog();
    EXPECT_NE(log.find("  Server failed to start: The settings database"), kNotFound) << log;
    EXPECT_EQ(test::Occurrences(log, "Server went online."), 1u) << "a damaged start listened";
    // Every entry is one line that begins with its time, the two-line message's too.
    EXPECT_EQ(LinesWithoutTime(log), std::vector<string>{}) << log;
  }
  EXPECT_NE(ServerLog().find("cannot be read (*** in database main *** Page 2: "), kNotFound)
      << ServerLog();

  // Removing the file is the deliberate start over: the server comes up fresh (the test's
  // port written into a new settings database), and no client takes the name of an account
  // whose storage holds archives, whether the catalogue or only the folder knows them.
  fs::remove(config);
  fs::create_directories(Storage() / "dora");
  for (const auto& e : fs::directory_iterator(Storage() / "frank"))
    if (e.path().extension() == ".kvb") fs::copy_file(e.path(), Storage() / "dora" / e.path().filename());
  fs::create_directories(Storage() / "emil");
  test::WriteFile(Storage() / "emil" / "notes.txt", "no archive");
  server.Start();
  const string taken = "AuthFailure 804: This account name is already in use.";
  for (const auto& [name, expected] : {std::pair<const char*, string>{"frank", taken},
                                       {"FRANK", taken},
                                       {"dora", taken},
                                       {"emil", "AuthSuccess"},
                                       {"gus", "AuthSuccess"}})
    EXPECT_EQ(RegisterThroughClient(server.Port(), name), expected) << name;

  // The account recovery writes frank's account again; his archive is his, whole.
  test::AddAccount(server, "frank", kDamagePassword);
  EXPECT_EQ(RestoreDifferences("frank", archive), "");
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(DamagedDatabase, EmptiedOrDeletedIndexLeavesTheChunkStoreWholeAndItsCopyRestoresTheArchive) {
  test::AddAccount(server, "erin", kDamagePassword);
  server.Start();
  const TKelvaraArchiveID archive = BackUp("erin");
  ASSERT_EQ(archive.Sequence, 1);
  ASSERT_EQ(server.Stop(), 0);
  const fs::path index = Storage() / "erin" / "index.db3";
  const fs::path pages = Storage() / "erin" / kChunkPageFileName;
  fs::copy_file(index, work / "index-copy.db3");
  const string pageData = test::ReadFile(pages);
  ASSERT_GT(pageData.size(), 0u);

  for (const bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "index deleted" : "index emptied");
    if (deleted)
      fs::remove(index);
    else
      fs::resize_file(index, 0);
    server.StartKeepingPort();
    EXPECT_EQ(fs::file_size(pages), pageData.size()) << "the start cut the chunk store back";
    {
      // A backup is refused rather than stored against an index that knows no chunk. The
      // server reads the upload the client sends at once and ends it (no chunk asked for, the
      // first block answered with an abort, the registration refused): the client hears that
      // the server ended the upload, not a lost connection, and its session goes on.
      TRestoreClient c(server.Port());
      ASSERT_TRUE(c.Login("erin", kDamagePassword)) << testing::PrintToString(c.Log);
      for (const TKelvaraBackupType type : {btDeduplication, btNormal}) {
        const auto job = test::FolderJob(tree, type == btDeduplication ? "Docs" : "Plain", 0, type, bmFull);
        EXPECT_EQ(c.Backup(*job), std::string("BackupFailed 99: ") + kServerEndedUploadText);
        ASSERT_TRUE(c.Client->HasSession()) << "the refused backup ended the session";
      }
      c.Log.clear();
      c.Client->ListBackups(0, 0);
      ASSERT_TRUE(c.WaitFor("ArchiveList")) << testing::PrintToString(c.Log);
      EXPECT_EQ(c.Client->GetArchiveCount(), 1);
      EXPECT_FALSE(c.View(archive));
      EXPECT_TRUE(c.Has("ArchiveContentsFailed 801")) << testing::PrintToString(c.Log);
    }
    EXPECT_TRUE(test::ReadFile(pages) == pageData) << "the chunk store changed";
    ASSERT_EQ(server.Stop(), 0);
    if (deleted) {
      EXPECT_FALSE(fs::exists(index)) << "a fresh index was made";
    } else {
      EXPECT_EQ(fs::file_size(index), 0u) << "the emptied index was written to";
    }
    const string damage = "The archive index \"" + index.string() + "\" of account \"erin\" " +
                          (deleted ? "is missing" : "holds none of its tables");
    const string log = ServerLog();
    for (const char* job : {"Docs", "Plain"})
      EXPECT_NE(log.find(string("Backup \"") + job + "\" of user \"erin\" failed: " + damage),
                kNotFound)
          << log;
    EXPECT_NE(log.find("Restore it from a copy"), kNotFound) << log;
    // The history names the damage as the reason of both refusals.
    TKelvaraEventDatabase history;
    history.Open(server.Home() / "config");
    TKelvaraEventList events;
    history.GetEvents(0, 0, events);
    int refusals = 0;
    for (int i = 0; i < events.Count(); ++i)
      refusals += events.GetItem(i)->EventType == 3 &&
                  events.GetItem(i)->ErrorMessage.rfind(damage, 0) == 0;
    EXPECT_EQ(refusals, 2);
  }

  fs::copy_file(work / "index-copy.db3", index, fs::copy_options::overwrite_existing);
  server.StartKeepingPort();
  EXPECT_EQ(RestoreDifferences("erin", archive), "");
  EXPECT_EQ(BackUp("erin").Sequence, 2) << "backups go on once the index is back";
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(DamagedDatabase, EmptiedCatalogueRefusesLoginsWithTheReasonInTheLogUntilItsCopyIsBack) {
  test::AddAccount(server, "erin", kDamagePassword);
  server.Start();
  const TKelvaraArchiveID archive = BackUp("erin");
  ASSERT_EQ(archive.Sequence, 1);
  ASSERT_EQ(server.Stop(), 0);
  const fs::path catalogue = Storage() / "kelvara.db3";
  const fs::path pages = Storage() / "erin" / kChunkPageFileName;
  const string pageData = test::ReadFile(pages);
  fs::copy_file(catalogue, work / "catalogue-copy.db3");
  fs::resize_file(catalogue, 0);

  server.StartKeepingPort();
  {
    TRestoreClient c(server.Port());
    EXPECT_FALSE(c.Login("erin", kDamagePassword));
    EXPECT_TRUE(c.Has("AuthFailure 802: Backup Storage is currently not available, please try "
                      "again later."))
        << testing::PrintToString(c.Log);
  }
  // Whether a name is taken cannot be told either: no account is made.
  test::ServerTestClient newcomer(server.Port());
  EXPECT_EQ(newcomer.CreateAccount("hilda", "hilda-pw"), rplLoginRefused);
  ASSERT_EQ(server.Stop(), 0);
  EXPECT_EQ(fs::file_size(catalogue), 0u) << "tables were made in the damaged catalogue";
  EXPECT_TRUE(test::ReadFile(pages) == pageData) << "the chunk store changed";
  const string log = ServerLog();
  const string reason = "The archive catalogue \"" + catalogue.string() +
                        "\" holds none of its tables while the storage holds archives: the file "
                        "is damaged. Restore it from a copy";
  EXPECT_NE(log.find("A login was refused: " + reason), kNotFound) << log;
  EXPECT_NE(log.find("An account was not created: " + reason), kNotFound) << log;

  fs::copy_file(work / "catalogue-copy.db3", catalogue, fs::copy_options::overwrite_existing);
  server.StartKeepingPort();
  EXPECT_EQ(RestoreDifferences("erin", archive), "");
  EXPECT_EQ(server.Stop(), 0);
}

// An index restored from a copy older than an archive lists none of its files: its contents
// and its restore fail with 801 instead of coming back empty, and the older archives restore.
TEST_F(DamagedDatabase, IndexThatListsNothingOfAnArchiveFailsItsContentsAndRestore) {
  test::AddAccount(server, "erin", kDamagePassword);
  server.Start();
  const TKelvaraArchiveID first = BackUp("erin", btNormal);
  ASSERT_EQ(first.Sequence, 1);
  ASSERT_EQ(server.Stop(), 0);
  const fs::path index = Storage() / "erin" / "index.db3";
  fs::copy_file(index, work / "index-copy.db3");
  server.StartKeepingPort();
  const TKelvaraArchiveID second = BackUp("erin", btNormal);
  ASSERT_EQ(second.Sequence, 2);
  TKelvaraFilesAndFolders contents;
  {
    TRestoreClient c(server.Port());
    ASSERT_TRUE(c.Login("erin", kDamagePassword));
    ASSERT_TRUE(c.View(second));
    contents.Assign(c.Client->ArchiveContents);
  }
  ASSERT_EQ(server.Stop(), 0);
  fs::copy_file(work / "index-copy.db3", index, fs::copy_options::overwrite_existing);

  // The client says what the server knew: it has the archive but cannot read its contents.
  const string unreadable =
      "The contents of archive " + ArchiveIDToStr(second) + " could not be read on the server.";
  server.StartKeepingPort();
  {
    TRestoreClient c(server.Port());
    ASSERT_TRUE(c.Login("erin", kDamagePassword));
    EXPECT_FALSE(c.View(second));
    EXPECT_TRUE(c.Has("ArchiveContentsFailed 801: " + unreadable)) << testing::PrintToString(c.Log);
    // The server ended the session with that answer; the client ends it as well, and says so.
    EXPECT_TRUE(c.Main.PumpUntil([&] { return c.Has("ShutdownComplete"); }, std::chrono::seconds(30)))
        << testing::PrintToString(c.Log);
    EXPECT_FALSE(c.Has("ServerError")) << testing::PrintToString(c.Log);
  }
  {
    // A restore asked with the contents seen before the index went back.
    TRestoreClient c(server.Port());
    ASSERT_TRUE(c.Login("erin", kDamagePassword));
    c.Client->ArchiveContents.Assign(contents);
    EXPECT_FALSE(c.RestoreAllTo(second, work / "nothing"));
    EXPECT_TRUE(c.Has("RestoreFailed 801: " + unreadable)) << testing::PrintToString(c.Log);
    EXPECT_FALSE(c.Has("FileRestored")) << testing::PrintToString(c.Log);
  }
  EXPECT_EQ(RestoreDifferences("erin", first), "");
  ASSERT_EQ(server.Stop(), 0);
  const string log = ServerLog();
  EXPECT_NE(log.find("The contents of archive \"Plain "), kNotFound) << log;
  EXPECT_NE(log.find("A restore of archive \"Plain "), kNotFound) << log;
  EXPECT_NE(log.find("\" lists no file of \"Plain "), kNotFound) << log;
  EXPECT_NE(log.find(" files: the index is damaged or older than the archive. Restore it from a "
                     "copy that holds the archive."),
            kNotFound)
      << log;
}

// An events database whose header is damaged cannot be read: the start ends, and what the
// server says names the file and the way back, which works: the file holds only history, and
// moved aside it gives way to an empty one.
TEST_F(DamagedDatabase, EventsDatabaseWithADamagedHeaderEndsTheStartNamingTheWayBack) {
  test::AddAccount(server, "erin", kDamagePassword);
  server.Start();
  ASSERT_EQ(BackUp("erin").Sequence, 1);
  ASSERT_EQ(server.Stop(), 0);
  const fs::path events = server.Home() / "config" / "events.db3";
  string content = test::ReadFile(events);
  ASSERT_GT(content.size(), 100u);
  content.replace(0, 16, "not a database!!");
  test::WriteFile(events, content);

  EXPECT_EQ(server.RunUntilExit(), 1);
  const string wayBack = TKelvaraEventDatabase::UnreadableEventsWayBack(events.parent_path());
  const string reason = "The events database \"" + events.string() + "\" cannot be read (";
  const string err = server.ErrorOutput();
  EXPECT_NE(err.find(reason), kNotFound) << err;
  EXPECT_NE(err.find(wayBack), kNotFound) << err;
  const string log = ServerLog();
  EXPECT_NE(log.find("  Server failed to start: " + reason), kNotFound) << log;
  EXPECT_NE(log.find(wayBack), kNotFound) << log;
  EXPECT_TRUE(test::ReadFile(events) == content) << "the damaged file was written to";

  fs::rename(events, events.string() + ".damaged");
  server.StartKeepingPort();
  EXPECT_EQ(BackUp("erin").Sequence, 2) << "the archives stay, only the history starts anew";
  ASSERT_EQ(server.Stop(), 0);
  TKelvaraEventDatabase history;
  history.Open(events.parent_path());
  TKelvaraEventList list;
  history.GetEvents(0, 0, list);
  EXPECT_EQ(list.Count(), 1);
}

TEST_F(DamagedDatabase, EmptiedEventsDatabaseIsMadeAnewAndTheLogSaysSo) {
  test::AddAccount(server, "erin", kDamagePassword);
  server.Start();
  ASSERT_EQ(server.Stop(), 0);
  const fs::path events = server.Home() / "config" / "events.db3";
  fs::resize_file(events, 0);
  server.StartKeepingPort();
  EXPECT_EQ(BackUp("erin").Sequence, 1);
  ASSERT_EQ(server.Stop(), 0);
  EXPECT_NE(ServerLog().find("  " + TKelvaraEventDatabase::EmptiedFileNote(events.parent_path())),
            kNotFound)
      << ServerLog();
  TKelvaraEventDatabase history;
  EXPECT_FALSE(history.Open(events.parent_path()));
  TKelvaraEventList list;
  history.GetEvents(0, 0, list);
  EXPECT_EQ(list.Count(), 1) << "the new history records the backup";
}

}  // namespace
}  // namespace kelvara
