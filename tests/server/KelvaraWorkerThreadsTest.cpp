// The master server's worker threads with shortened intervals and an adjustable clock, run in
// the master server (or the service) in this process against real database files and folders.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <thread>

#include "code/ByteOrder.h"
#include "code/DateUtils.h"
#include "code/KelvaraErrors.h"
#include "server/KelvaraDatabase.h"
#include "server/KelvaraMailReport.h"
#include "server/KelvaraMasterServer.h"
#include "server/KelvaraService.h"
#include "server/KelvaraWorkerThreads.h"
#include "support/TestSupport.h"
#include "tests/server/DedupArchive.h"
#include "tests/server/ServerTestSupport.h"
#include "support/SmtpSink.h"

using namespace kelvara;
using namespace std::chrono_literals;

namespace {

// Takes KELVARA_BIN when it is set, otherwise bin under the working directory; the report test
// loads the mail library from here.
std::filesystem::path BinFolder() {
  const char* bin = std::getenv("KELVARA_BIN");
  return bin ? std::filesystem::path(bin) : std::filesystem::current_path() / "bin";
}

// Pumps the server's main-thread queue until `done` holds (generous bound, no speed claim).
template <typename Pred>
bool PumpWorkersUntil(TKelvaraMasterServer& server, Pred done) {
  // The condition is checked before each pump, so one already true returns at once; returning
  // false after 30 s lets callers ASSERT instead of hanging.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    server.ProcessSynchronized();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Joins only once every thread reports stopped, and keeps pumping while they wind down so work
// they queue for the main thread still runs.
void StopAndWait(TKelvaraMasterServer& server) {
  server.Stop();
  ASSERT_TRUE(PumpWorkersUntil(server, [&] { return server.AllThreadsStopped(); }));
  server.JoinThreads();
}

// A wall clock the test can move forward.
struct TestClock {
  // Offset in TDateTime units, where 2 moves the clock two days; atomic because workers read it
  // while the test sets it.
  std::atomic<double> offset{0};
  std::function<TDateTime()> Now() {
    // Captures this, so the clock must outlive every timings object built from it.
    return [this] { return NowDateTime() + offset.load(); };
  }
};

// Cuts the rounds and intervals to milliseconds so several happen within one test; fields not set
// here, such as TrimPause, keep whatever TKelvaraWorkerTimings starts with.
TKelvaraWorkerTimings ShortTimings(TestClock& clock) {
  TKelvaraWorkerTimings t;
  t.Now = clock.Now();
  t.StatsFlushDelay = 200ms;
  t.PurgeRound = 20ms;
  t.PurgeInterval = 100ms;
  t.PurgePause = 1ms;
  t.ReportRound = 20ms;
  t.ReportInterval = 50ms;
  t.CleanupRound = 20ms;
  t.CleanupScanInterval = 100ms;
  t.CleanupCheckInterval = 50ms;
  t.FolderRecheck = 100ms;
  return t;
}

// A client in the server's list, as a session is while it is connected.
class FakeClient : public TKelvaraMasterServerClient {
 public:
  // Registers itself on construction and leaves on destruction, so the server sees a connected
  // client exactly while the object lives.
  explicit FakeClient(TKelvaraMasterServer& server) : server_(server) { server_.AddClient(this); }
  ~FakeClient() override { server_.RemoveClient(this); }
  std::string UserName() const override { return "anna"; }
  std::string PeerAddress() const override { return "127.0.0.1"; }
  void AbortSession() override {}

 private:
  TKelvaraMasterServer& server_;
};

// Returns -1 when the query yields no row, which the tests read as a deleted row, e.g. the
// RefCount of a freed chunk.
int64_t Scalar(TKelvaraSQLDatabase& db, const std::string& sql, const SQLParams& params = {}) {
  auto r = db.Query(sql, params);
  return r.Eof() ? -1 : r.FieldAsInteger(0);
}

// Sixteen copies of the seed byte, so each seed gives its own digest.
std::array<uint8_t, 16> Md5(uint8_t seed) {
  std::array<uint8_t, 16> m{};
  m.fill(seed);
  return m;
}

// Archives of "alice" in a storage folder: a deduplicated archive's file lists its chunk
// references, and registering it counts them up in her index.
class Storage {
 public:
  // folder / "" adds a trailing separator to the storage path; alice's index is opened before any
  // chunk is added.
  explicit Storage(const std::filesystem::path& folder) : db_(folder / "") {
    db_.OpenUserIndex("alice");
  }

  // Returns the new chunk's id; the page given here is the one that shows up in freeblocks16K once
  // the chunk is released.
  int64_t Chunk(uint8_t seed, int64_t page) { return db_.AddChunk(seed, Md5(seed), page); }

  // One file whose data is the given chunks; returns the archive id.
  TKelvaraArchiveID AddDedupArchive(uint8_t series, const std::string& name,
                                    const std::vector<std::pair<int64_t, int64_t>>& refs,
                                    TDateTime expiry) {
    return test::AddDedupArchive(db_, "alice", series, name, refs, 45000, expiry);
  }

  // GetArchive's result tells whether the catalogue still lists the archive.
  bool Has(const TKelvaraArchiveID& id) {
    TKelvaraArchiveDescriptor a;
    return db_.GetArchive("alice", id, a);
  }
  int64_t RefCount(int64_t chunk) {
    db_.OpenUserIndex("alice");
    return Scalar(db_.Index(), "select refcount from chunks16K where id=?", {chunk});
  }
  int64_t Count(const std::string& table) {
    db_.OpenUserIndex("alice");
    return Scalar(db_.Index(), "select count(*) from " + table);
  }
  TKelvaraStorageDatabase& Db() { return db_; }

 private:
  TKelvaraStorageDatabase db_;
};

// Each test gets its own shared memory and temporary home; the config database under home/config
// is opened at the first Config() call and stays open for the rest of the test.
class WorkerTest : public ::testing::Test {
 protected:
  TKelvaraConfigDatabase& Config() {
    if (!config_.IsOpen()) config_.Open(home_.path() / "config");
    return config_;
  }
  std::filesystem::path StorageFolder() const { return home_.path() / "storage"; }

  test::PrivateSharedMemory shm_;
  test::TempDir home_;
  TestClock clock_;
  TKelvaraConfigDatabase config_;
};

// ---- statistics ----

TEST_F(WorkerTest, TrafficShowsInTodaysStatisticsRowInOneUpdate) {
  TKelvaraMasterServer server;
  server.AddBytesIn(999);  // no statistics thread yet: dropped, not queued for later
  InstallWorkerThreads(server, ShortTimings(clock_));
  server.Start(home_.path());
  // Traffic is added only after the sink exists, since earlier counts are dropped.
  ASSERT_TRUE(PumpWorkersUntil(server, [&] { return server.HasStatisticsSink(); }));
  for (int i = 0; i < 10; ++i) {
    server.AddBytesIn(1000);
    server.AddBytesOut(10);
  }
  server.AddArchiveCreated();
  const uint32_t today = DateToDayNumber(NowDateTime());
  auto row = [&](const char* col) {
    return Scalar(Config().Database(),
                  std::string("select ") + col + " from statistics where day=?", {today});
  };
  // Waits on arcscreated, the last counter added, then checks the rest: bytesin is 10 × 1000 =
  // 10000 and bytesout 10 × 10 = 100, with the dropped 999 absent.
  ASSERT_TRUE(PumpWorkersUntil(server, [&] { return row("arcscreated") == 1; }));
  EXPECT_EQ(row("bytesin"), 10000);
  EXPECT_EQ(row("bytesout"), 100);
  // All of it landed in one row, today's.
  EXPECT_EQ(Scalar(Config().Database(), "select count(*) from statistics"), 1);
  StopAndWait(server);
}

TEST_F(WorkerTest, StopEndsTheStatisticsThreadAtOnceAndFlushesWhatIsPending) {
  TKelvaraMasterServer server;
  TKelvaraWorkerTimings t = ShortTimings(clock_);
  t.StatsFlushDelay = 1h;  // only the stop can write it
  InstallWorkerThreads(server, t);
  server.Start(home_.path());
  ASSERT_TRUE(PumpWorkersUntil(server, [&] { return server.HasStatisticsSink(); }));
  server.AddBytesOut(4242);
  // With the flush delay at an hour, 4242 can reach the table only through the stop.
  StopAndWait(server);
  EXPECT_EQ(Scalar(Config().Database(), "select bytesout from statistics where day=?",
                   {DateToDayNumber(NowDateTime())}),
            4242);
}

// ---- purge ----

TEST_F(WorkerTest, ExpiredArchiveIsPurgedADayLaterWithItsRowsChunksFileAndLogLine) {
  // own is used only by the expired archive, lockedOnly only by the locked one, and shared by all
  // three; the first two expired a day ago, the fresh one expires in thirty days.
  Storage st(StorageFolder());
  const int64_t own = st.Chunk(1, 0), shared = st.Chunk(2, 1), lockedOnly = st.Chunk(3, 2);
  const TDateTime now = NowDateTime();
  const auto expired = st.AddDedupArchive(0x11, "Old-0001.kvb", {{own, 0}, {shared, 1}}, now - 1);
  const auto locked = st.AddDedupArchive(0x22, "Kept-0001.kvb", {{shared, 1}, {lockedOnly, 2}},
                                         now - 1);
  st.Db().Catalogue().ExecSQL("update archives set locked=1 where file_name='Kept-0001.kvb'");
  const auto fresh = st.AddDedupArchive(0x33, "New-0001.kvb", {{shared, 1}}, now + 30);

  TKelvaraService service(home_.path());
  TKelvaraMasterServer& server = service.MasterServer();
  InstallWorkerThreads(server, ShortTimings(clock_));
  std::vector<std::string> purged;
  // The service's own handler is kept and called, so the log line read at the end is still
  // written.
  auto log = server.OnArchivePurged;
  server.OnArchivePurged = [&](const TKelvaraArchiveDescriptor& a) {
    purged.push_back(a.FileName);
    log(a);
  };
  service.ServiceStart();
  // First round: the expired archive gets its purge date one day ahead and stays.
  ASSERT_TRUE(PumpWorkersUntil(server, [&] {
    auto r = st.Db().Catalogue().Query(
        "select purge_date from archives where file_name='Old-0001.kvb'");
    return !r.Eof() && r.FieldAsDouble(0) != 0;
  }));
  EXPECT_TRUE(st.Has(expired));
  EXPECT_TRUE(std::filesystem::exists(StorageFolder() / "alice" / "Old-0001.kvb"));

  // Two days on, past the purge date that the first round set one day ahead.
  clock_.offset = 2;  // two days later
  ASSERT_TRUE(PumpWorkersUntil(server, [&] { return !purged.empty(); }));
  EXPECT_EQ(purged, std::vector<std::string>{"Old-0001.kvb"});
  EXPECT_FALSE(st.Has(expired));
  EXPECT_FALSE(std::filesystem::exists(StorageFolder() / "alice" / "Old-0001.kvb"));
  // own's row is gone and its page 0 is the single free block; shared drops from 3 to 2; of three
  // one-file archives, two files remain.
  EXPECT_EQ(st.RefCount(own), -1);    // freed
  EXPECT_EQ(st.RefCount(shared), 2);  // still used by the locked and the fresh archive
  EXPECT_EQ(Scalar(st.Db().Index(), "select count(*) from freeblocks16K where page=0"), 1);
  EXPECT_EQ(Scalar(st.Db().Index(), "select count(*) from freeblocks16K"), 1);
  EXPECT_EQ(st.Count("fileitems"), 2);
  // The locked archive is never even scheduled; the unexpired one is left alone.
  EXPECT_TRUE(st.Has(locked));
  EXPECT_TRUE(st.Has(fresh));
  EXPECT_EQ(Scalar(st.Db().Catalogue(),
                   "select count(*) from archives where purge_date<>0"), 0);

  service.ServiceStop();
  // Flushed after the stop so every waiting line is in the file before it is read.
  service.KelvaraBackupLogfile().Flush();
  const std::string text =
      test::ReadFile(service.LogFolder() / TKelvaraService::LogFileName(NowDateTime()));
  EXPECT_NE(text.find("  Archive \"Old-0001.kvb\" (ID=" + ArchiveIDToStr(expired) +
                      ") has exceeded its expiry date and was deleted.\r\n"),
            std::string::npos)
      << text;
}

// A is due now: it expired three days ago and its purge date was a day ago. B shares one chunk, so
// a single release leaves shared at 1 and frees only own.
TEST_F(WorkerTest, FailedPurgeKeepsRowsFileAndChunksTogetherAndReleasesNothingTwice) {
  Storage st(StorageFolder());
  const int64_t own = st.Chunk(1, 0), shared = st.Chunk(2, 1);
  const TDateTime now = NowDateTime();
  const auto a = st.AddDedupArchive(0x11, "A-0001.kvb", {{own, 0}, {shared, 1}}, now - 3);
  st.AddDedupArchive(0x22, "B-0001.kvb", {{shared, 1}}, now + 30);
  st.Db().Catalogue().ExecSQL("update archives set purge_date=? where file_name='A-0001.kvb'",
                              {now - 1});
  // The catalogue refuses to let the row go, as a full disk or a lost lock would.
  st.Db().Catalogue().ExecSQL(
      "create trigger keep before delete on archives begin select raise(abort, 'refused'); end");

  TKelvaraMasterServer server;
  int events = 0;
  server.OnArchivePurged = [&](const TKelvaraArchiveDescriptor&) { ++events; };
  // PurgeArchives is called straight on the test's own storage connection, so each pass runs once,
  // on demand.
  TKelvaraMasterServerPurgeThread purge(server, "", "", StorageFolder() / "", home_.path(),
                                        ShortTimings(clock_));
  TKelvaraStorageDatabase db(StorageFolder() / "");
  // The throw leaves everything as before: no event, A listed with its file, refcounts 1 and 2,
  // and three fileparts (two of A, one of B).
  EXPECT_ANY_THROW(purge.PurgeArchives(db));
  EXPECT_EQ(events, 0);
  EXPECT_TRUE(st.Has(a));
  EXPECT_TRUE(std::filesystem::exists(StorageFolder() / "alice" / "A-0001.kvb"));
  EXPECT_EQ(st.RefCount(own), 1);
  EXPECT_EQ(st.RefCount(shared), 2);
  EXPECT_EQ(st.Count("fileparts"), 3);

  st.Db().Catalogue().ExecSQL("drop trigger keep");
  // The first pass deletes A and frees own; the second finds A gone, so shared stays at 1 and
  // events at 1.
  purge.PurgeArchives(db);
  purge.PurgeArchives(db);  // a second pass finds nothing left to release
  EXPECT_EQ(events, 1);
  EXPECT_FALSE(st.Has(a));
  EXPECT_FALSE(std::filesystem::exists(StorageFolder() / "alice" / "A-0001.kvb"));
  EXPECT_EQ(st.RefCount(own), -1);
  EXPECT_EQ(st.RefCount(shared), 1);
  EXPECT_EQ(st.Count("freeblocks16K"), 1);
}

// A deferred foreign key is checked only at COMMIT, so a pin row pointing at A's rows lets every
// statement of the purge succeed and makes that connection's commit fail.
TEST_F(WorkerTest, PurgeWhoseCommitFailsKeepsTheArchiveFindableAndReleasesNoChunkTwice) {
  Storage st(StorageFolder());
  const int64_t own = st.Chunk(1, 0), shared = st.Chunk(2, 1);
  const TDateTime now = NowDateTime();
  const auto a = st.AddDedupArchive(0x11, "A-0001.kvb", {{own, 0}, {shared, 1}}, now - 3);
  st.AddDedupArchive(0x22, "B-0001.kvb", {{shared, 1}}, now + 30);
  st.Db().Catalogue().ExecSQL("update archives set purge_date=? where file_name='A-0001.kvb'",
                              {now - 1});
  const auto archiveFile = StorageFolder() / "alice" / "A-0001.kvb";

  TKelvaraMasterServer server;
  int events = 0;
  server.OnArchivePurged = [&](const TKelvaraArchiveDescriptor&) { ++events; };
  TKelvaraMasterServerPurgeThread purge(server, "", "", StorageFolder() / "", home_.path(),
                                        ShortTimings(clock_));
  // The purge's own connections, each given a row that refuses to lose its parent only at
  // COMMIT (a deferred foreign key), as a commit that fails on a full disk would.
  TKelvaraStorageDatabase db(StorageFolder() / "");
  db.OpenUserIndex("alice");
  // The lowest data.bin row belongs to A, which was added before B.
  const int64_t fileRow = Scalar(db.Index(), "select id from fileitems where filename='data.bin' "
                                             "order by id limit 1");
  const int64_t archiveRow =
      Scalar(db.Catalogue(), "select id from archives where file_name='A-0001.kvb'");
  // SQLite enforces foreign keys only on connections that turn them on.
  for (TKelvaraSQLDatabase* conn : {&db.Index(), &db.Catalogue()})
    conn->ExecSQL("PRAGMA foreign_keys=ON");
  db.Index().ExecSQL("create table pin (ref integer references fileitems(id) "
                     "deferrable initially deferred)");
  db.Catalogue().ExecSQL("create table pin (ref integer references archives(id) "
                         "deferrable initially deferred)");

  // The index's commit fails: nothing changes anywhere.
  db.Index().ExecSQL("insert into pin values (?)", {fileRow});
  EXPECT_ANY_THROW(purge.PurgeArchives(db));
  EXPECT_TRUE(st.Has(a));
  EXPECT_TRUE(std::filesystem::exists(archiveFile));
  EXPECT_EQ(st.RefCount(own), 1);
  EXPECT_EQ(st.RefCount(shared), 2);
  EXPECT_EQ(st.Count("fileparts"), 3);
  db.Index().ExecSQL("delete from pin");

  // The catalogue's commit fails after the index's: the archive stays listed with its file,
  // its chunks are released once.
  db.Catalogue().ExecSQL("insert into pin values (?)", {archiveRow});
  // The index committed and the catalogue did not: own is freed and shared is at 1, yet A is still
  // listed and its file kept.
  EXPECT_ANY_THROW(purge.PurgeArchives(db));
  EXPECT_TRUE(st.Has(a));
  EXPECT_TRUE(std::filesystem::exists(archiveFile));
  EXPECT_EQ(st.RefCount(own), -1);
  EXPECT_EQ(st.RefCount(shared), 1);
  db.Catalogue().ExecSQL("delete from pin");

  // The next round finishes the deletion without releasing anything again.
  purge.PurgeArchives(db);
  // Release is not repeated: shared stays at 1, own's page is the one free block, and only B's
  // filepart is left.
  EXPECT_EQ(events, 1);
  EXPECT_FALSE(st.Has(a));
  EXPECT_FALSE(std::filesystem::exists(archiveFile));
  EXPECT_EQ(st.RefCount(shared), 1);
  EXPECT_EQ(st.Count("freeblocks16K"), 1);
  EXPECT_EQ(st.Count("fileparts"), 1);
}

// Each pass adds a failed event at the real time, then moves the clock: at 99 days the event
// stays; at 101 both it and the new one are older than 100 days and go.
TEST_F(WorkerTest, EventsGoOnlyAfterAHundredDays) {
  TKelvaraEventDatabase events;
  events.Open(home_.path() / "config");
  TKelvaraMasterServer server;
  for (double days : {99.0, 101.0}) {
    events.AddFailedEvent("alice", "Docs", 0, NowDateTime(), "pc", "10.0.0.1", "boom");
    clock_.offset = days;
    TKelvaraMasterServerPurgeThread purge(server, "", "", StorageFolder() / "", home_.path(),
                                          ShortTimings(clock_));
    purge.PurgeEvents(events);
    TKelvaraEventList list;
    events.GetEvents(0, 0, list);
    EXPECT_EQ(list.Count(), days < 100 ? 1 : 0) << days;
  }
}

// ---- reporting ----

TEST_F(WorkerTest, ReportGoesOutOnceInTheWindowAfterTheSendTime) {
  // The sender records each request and reports success, so only the send-time rule decides.
  TKelvaraMasterServer server;
  std::vector<TKelvaraReportRequest> sent;
  TKelvaraReportSender sender = [&](const TKelvaraReportRequest& r, std::string&) {
    sent.push_back(r);
    return true;
  };
  TKelvaraConfigDatabase& c = Config();
  c.SetGlobals({{"sendemailreports", "1"},
                {"reportsendtime", "0830"},
                {"smtpserver", "127.0.0.1"},
                {"smtprcpt1", "a@example.org"},
                {"smtprcpt3", "c@example.org"},
                {"emailfailuresonly", "1"}});
  auto at = [&](int h, int m) { return EncodeDateTime(2027, 3, 1, h, m); };
  TKelvaraWorkerTimings t = ShortTimings(clock_);
  TDateTime now = 0;
  // Replaces the shortened clock with one the test sets outright.
  t.Now = [&] { return now; };
  TKelvaraMasterReportingThread thread(server, home_.path() / "config", t, sender);

  // With send time 08:30, the checks at 08:29 and at 08:30 itself send nothing, 08:50 sends, and
  // the later checks that day, up to 16:40, send nothing again.
  struct Step {
    int h, m;
    bool sends;
  } steps[] = {{8, 29, false}, {8, 30, false}, {8, 50, true}, {8, 55, false},
               {9, 1, false},  {16, 40, false}};
  for (const Step& s : steps) {
    now = at(s.h, s.m);
    const size_t before = sent.size();
    EXPECT_EQ(thread.CheckReportTime(c), s.sends) << s.h << ":" << s.m;
    EXPECT_EQ(sent.size(), before + (s.sends ? 1 : 0));
  }
  ASSERT_EQ(sent.size(), 1u);
  // The last send time is the 08:50 check; rcpt2 is unset, so only recipients 1 and 3 appear;
  // emailfailuresonly=1 turns off the full listing; with no smtpport the port is 25.
  EXPECT_DOUBLE_EQ(c.GetLastMailSendTime(), at(8, 50));
  EXPECT_EQ(sent[0].Recipients, (std::vector<std::string>{"a@example.org", "c@example.org"}));
  EXPECT_FALSE(sent[0].ListAllBackups);
  EXPECT_EQ(sent[0].SMTPPort, 25);
  // The next day's window sends again; with reports off nothing goes out.
  now = at(8, 40) + 1;
  EXPECT_TRUE(thread.CheckReportTime(c));
  c.SetGlobal("sendemailreports", "0");
  now = at(8, 40) + 2;
  EXPECT_FALSE(thread.CheckReportTime(c));
}

TEST_F(WorkerTest, DueReportReachesTheSMTPServerOnceAndAFailureIsLogged) {
  // Needs the built mail report library; the sink is a local SMTP server on a port it picks.
  ASSERT_TRUE(LoadMailReportLibrary(BinFolder())) << BinFolder();
  test::SmtpSink sink;
  ASSERT_NE(sink.Port(), 0);
  Config().SetGlobals({{"sendemailreports", "1"},
                       {"reportsendtime", "0000"},
                       {"smtpserver", "127.0.0.1"},
                       {"smtpport", std::to_string(sink.Port())},
                       {"smtpsender", "server@example.org"},
                       {"smtprcpt1", "admin@example.org"}});
  TKelvaraWorkerTimings t = ShortTimings(clock_);
  // Ten minutes after today's send time, whatever the real time is; `day` moves it on.
  std::atomic<int> day{0};
  // floor gives today's midnight and 10 / (24 × 60) is ten minutes in day units, so with send time
  // 0000 every check falls ten minutes after it.
  t.Now = [&] { return std::floor(NowDateTime()) + day + 10.0 / (24 * 60); };
  {
    TKelvaraService service(home_.path());
    TKelvaraMasterServer& server = service.MasterServer();
    InstallWorkerThreads(server, t);
    service.ServiceStart();
    ASSERT_TRUE(PumpWorkersUntil(server, [&] { return sink.HasMessage(0); }));
    EXPECT_NE(sink.Message(0).find("Subject: KelvaraBackup Status Report - "), std::string::npos);
    EXPECT_NE(sink.Envelope(0).find("RCPT admin@example.org"), std::string::npos);
    // The recorded time equals the clock's within 1e-6 day, under a tenth of a second.
    EXPECT_NEAR(Config().GetLastMailSendTime(), t.Now(), 1e-6);
    // Many more checks in the same window: no second report.
    const auto until = std::chrono::steady_clock::now() + 500ms;
    PumpWorkersUntil(server, [&] { return std::chrono::steady_clock::now() > until; });
    EXPECT_FALSE(sink.HasMessage(1));

    // The next day's report fails: nothing listens on the port any more.
    std::vector<std::string> failures;
    // The service's handler is kept and called so the failure is still logged.
    auto log = server.OnSendReportFailed;
    server.OnSendReportFailed = [&](const std::string& m) {
      failures.push_back(m);
      log(m);
    };
    Config().SetGlobal("smtpport", "1");
    // Moves the clock a day, into the next day's window.
    day = 1;
    ASSERT_TRUE(PumpWorkersUntil(server, [&] { return !failures.empty(); }));
    const auto later = std::chrono::steady_clock::now() + 300ms;
    PumpWorkersUntil(server, [&] { return std::chrono::steady_clock::now() > later; });
    service.ServiceStop();
    EXPECT_EQ(failures.size(), 1u);  // not retried in the same window
    // The failed attempt's time is still stored as the last send time.
    EXPECT_NEAR(Config().GetLastMailSendTime(), t.Now(), 1e-6);
    service.KelvaraBackupLogfile().Flush();
    const std::string text =
        test::ReadFile(service.LogFolder() / TKelvaraService::LogFileName(NowDateTime()));
    EXPECT_NE(text.find("  Failed to send an email report: " + failures[0] + "\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(failures[0].find("Could not connect to 127.0.0.1:1"), std::string::npos)
        << failures[0];
  }
  // After the service is gone the sink still holds only the first message.
  EXPECT_FALSE(sink.HasMessage(1));
}

// ---- chunk cleanup ----

TEST(Maintenance, FlagIsTakenOnlyWhileNoClientIsListed) {
  // The flag is refused while the client is listed and taken once its destructor removes it; it
  // then stays set.
  test::PrivateSharedMemory shm;
  TKelvaraMasterServer server;
  {
    FakeClient client(server);
    EXPECT_FALSE(server.BeginMaintenanceIfNoClients());
    EXPECT_FALSE(server.Maintenance());
  }
  EXPECT_TRUE(server.BeginMaintenanceIfNoClients());
  EXPECT_TRUE(server.Maintenance());
}

// alice has both files, bob an index without a page file, and carol neither, so only alice may be
// trimmed.
TEST_F(WorkerTest, CleanupTrimsOnlyFoldersWithAChunkStoreAndOnlyWhileNobodyIsConnected) {
  for (const char* user : {"alice", "bob", "carol"})
    std::filesystem::create_directories(StorageFolder() / user);
  test::WriteFile(StorageFolder() / "alice" / "index.db3", "");
  test::WriteFile(StorageFolder() / "alice" / "BLK16.DAT", "");
  test::WriteFile(StorageFolder() / "bob" / "index.db3", "");  // no page file: nothing to trim

  TKelvaraMasterServer server;
  std::mutex lock;
  std::vector<std::string> trimmed;
  std::atomic<bool> maintenanceSeen{true};
  std::atomic<int64_t> rounds{0};
  auto client = std::make_unique<FakeClient>(server);
  TKelvaraWorkerTimings timings = ShortTimings(clock_);
  timings.CleanupRoundDone = [&](int64_t n, int64_t) { rounds = n; };
  // The callback runs per trimmed store: the path's parent folder names the user, and any call
  // made without the maintenance flag set is recorded.
  InstallWorkerThreads(server, timings, {},
                       [&](const std::filesystem::path& folder, const std::function<bool()>&) {
                         if (!server.Maintenance()) maintenanceSeen = false;
                         std::lock_guard<std::mutex> g(lock);
                         trimmed.push_back(folder.parent_path().filename().string());
                       });
  server.Start(home_.path());
  // Several check periods (rounds of 20 ms, a check due every 50 ms) with a client connected:
  // no trimming at all.
  ASSERT_TRUE(PumpWorkersUntil(server, [&] { return rounds >= 12; }));
  {
    std::lock_guard<std::mutex> g(lock);
    EXPECT_TRUE(trimmed.empty());
  }
  // With the last client gone, cleanup may take the maintenance flag.
  client.reset();
  ASSERT_TRUE(PumpWorkersUntil(server, [&] {
    std::lock_guard<std::mutex> g(lock);
    return trimmed.size() >= 2;  // checked again after the recheck period
  }));
  StopAndWait(server);
  for (const std::string& f : trimmed) EXPECT_EQ(f, "alice");
  EXPECT_TRUE(maintenanceSeen);
  // Stopping clears the flag.
  EXPECT_FALSE(server.Maintenance());
}

// Each trimming run loops while keepGoing allows, counting its windows: a connecting client ends
// the run and clears the flag, and the stop ends it too.
TEST_F(WorkerTest, TrimmingStopsWhenAClientConnectsOrTheServerStops) {
  std::filesystem::create_directories(StorageFolder() / "alice");
  test::WriteFile(StorageFolder() / "alice" / "index.db3", "");
  test::WriteFile(StorageFolder() / "alice" / "BLK16.DAT", "");
  TKelvaraMasterServer server;
  std::atomic<int> windows{0};
  std::atomic<int> runs{0};
  InstallWorkerThreads(server, ShortTimings(clock_), {},
                       [&](const std::filesystem::path&, const std::function<bool()>& keepGoing) {
                         ++runs;
                         while (keepGoing()) {
                           ++windows;
                           std::this_thread::sleep_for(5ms);
                         }
                       });
  server.Start(home_.path());
  ASSERT_TRUE(PumpWorkersUntil(server, [&] { return windows > 0; }));
  {
    FakeClient client(server);  // the trimming ends at its next window
    ASSERT_TRUE(PumpWorkersUntil(server, [&] { return !server.Maintenance(); }));
    // While the client is connected, no new run starts over 300 ms, many check periods.
    const int runsWhileConnected = runs;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(runs, runsWhileConnected);
  }
  // Once the client leaves, a new trimming run takes the flag again.
  ASSERT_TRUE(PumpWorkersUntil(server, [&] { return server.Maintenance(); }));
  StopAndWait(server);  // ends the trimming in progress
  EXPECT_FALSE(server.Maintenance());
}

// A listener whose start-up check of the storage ends only when the test says so.
class CheckingListener : public TKelvaraServerThread {
 public:
  // Takes the listener's place: waits until the test sets done or the thread is told to end, then
  // marks the storage swept and idles until terminated; the mark is set even when termination came
  // first.
  CheckingListener(TKelvaraMasterServer& server, std::atomic<bool>& done)
      : server_(server), done_(done) {}

 protected:
  void Execute() override {
    while (!done_ && !Terminated()) std::this_thread::sleep_for(2ms);
    server_.SetStorageSwept();
    while (!Terminated()) std::this_thread::sleep_for(2ms);
  }

 private:
  TKelvaraMasterServer& server_;
  std::atomic<bool>& done_;
};

// The start-up check of the chunk stores must find each one free: a trimming that held a store
// then would leave it unchecked (its crashed upload not cut back, its kept pages not named).
TEST_F(WorkerTest, CleanupWaitsForTheListenersStartUpCheckOfTheStorage) {
  std::filesystem::create_directories(StorageFolder() / "alice");
  test::WriteFile(StorageFolder() / "alice" / "index.db3", "");
  test::WriteFile(StorageFolder() / "alice" / "BLK16.DAT", "");
  TKelvaraMasterServer server;
  std::atomic<int> runs{0};
  std::atomic<bool> checked{false};
  std::atomic<int64_t> rounds{0};
  TKelvaraWorkerTimings timings = ShortTimings(clock_);
  timings.CleanupRoundDone = [&](int64_t n, int64_t) { rounds = n; };
  InstallWorkerThreads(server, timings, {},
                       [&](const std::filesystem::path&, const std::function<bool()>&) { ++runs; });
  // The listener slot gets this thread instead of the server's own.
  server.SetThreadFactory(TKelvaraServerThreadSlot::Listener, [&](TKelvaraMasterServer& s) {
    return std::make_unique<CheckingListener>(s, checked);
  });
  server.Start(home_.path());
  // Several check periods: rounds of 20 ms, a check due every 50 ms.
  ASSERT_TRUE(PumpWorkersUntil(server, [&] { return rounds >= 12; }));
  // Until the check ends no store is trimmed, however many checks pass.
  EXPECT_EQ(runs, 0) << "a store was trimmed before the start-up check";
  checked = true;
  EXPECT_TRUE(PumpWorkersUntil(server, [&] { return runs > 0; }));
  StopAndWait(server);
}

// The purge's catalogue connection waits as well: made beside the start-up check's own on a new
// catalogue, the two could refuse each other and leave the check undone.
TEST_F(WorkerTest, PurgeOpensTheCatalogueOnlyAfterTheStartUpCheck) {
  // The storage folder exists but holds no catalogue, so kelvara.db3 appears only when some
  // connection creates it.
  std::filesystem::create_directories(StorageFolder());
  TKelvaraMasterServer server;
  std::atomic<bool> checked{false};
  InstallWorkerThreads(server, ShortTimings(clock_));
  server.SetThreadFactory(TKelvaraServerThreadSlot::Listener, [&](TKelvaraMasterServer& s) {
    return std::make_unique<CheckingListener>(s, checked);
  });
  server.Start(home_.path());
  // With PurgeRound at 20 ms, some twenty rounds pass.
  std::this_thread::sleep_for(400ms);  // many purge rounds
  EXPECT_FALSE(std::filesystem::exists(StorageFolder() / "kelvara.db3"))
      << "the catalogue was opened before the start-up check";
  checked = true;
  EXPECT_TRUE(PumpWorkersUntil(
      server, [&] { return std::filesystem::exists(StorageFolder() / "kelvara.db3"); }));
  StopAndWait(server);
}

// ---- the server program's timings ----

TEST(ConfiguredWorkerTimings, KeepTheServiceDefaultsUnlessAVariableHoldsAValidPeriod) {
  // Listed in the same order as the fields that all() returns.
  const char* names[] = {"KELVARA_STATS_FLUSH_MS",    "KELVARA_PURGE_ROUND_MS",
                         "KELVARA_PURGE_INTERVAL_MS", "KELVARA_PURGE_PAUSE_MS",
                         "KELVARA_REPORT_ROUND_MS",   "KELVARA_REPORT_INTERVAL_MS",
                         "KELVARA_CLEANUP_ROUND_MS",  "KELVARA_CLEANUP_SCAN_MS",
                         "KELVARA_CLEANUP_CHECK_MS",  "KELVARA_CLEANUP_RECHECK_MS",
                         "KELVARA_TRIM_PAUSE_MS",     "KELVARA_STORE_CHECK_MS"};
  auto all = [](const TKelvaraWorkerTimings& t) {
    return std::vector<std::chrono::milliseconds>{
        t.StatsFlushDelay, t.PurgeRound,          t.PurgeInterval,        t.PurgePause,
        t.ReportRound,     t.ReportInterval,      t.CleanupRound,         t.CleanupScanInterval,
        t.CleanupCheckInterval, t.FolderRecheck, t.TrimPause, t.StoreCheckInterval};
  };
  for (const char* n : names) unsetenv(n);
  // The defaults in that order; EventRetentionDays is 100, and none of these variables touches it.
  const std::vector<std::chrono::milliseconds> defaults = {
      5s, 5s, 5min, 500ms, 5s, 5min, 1s, 300s, 60s, 1h, 500ms, 60s};
  EXPECT_EQ(all(ConfiguredWorkerTimings()), defaults);
  EXPECT_EQ(ConfiguredWorkerTimings().EventRetentionDays, 100);

  // Accepted: whole positive numbers up to 86400000 (24 hours in ms). Refused, falling back to
  // each field's default: zero, negatives, a unit suffix, empty text, anything above 86400000, and
  // a leading space.
  struct Case {
    const char* text;
    bool taken;
  } cases[] = {{"250", true},  {"1", true},   {"86400000", true}, {"0", false},
               {"-5", false},  {"12ms", false}, {"", false},      {"86400001", false},
               {" 7", false}};
  for (const Case& c : cases) {
    for (const char* n : names) setenv(n, c.text, 1);
    const auto got = all(ConfiguredWorkerTimings());
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i], c.taken ? std::chrono::milliseconds(std::atoll(c.text)) : defaults[i])
          << names[i] << "=\"" << c.text << "\"";
  }
  // Unset again so later tests get the defaults.
  for (const char* n : names) unsetenv(n);
}

}  // namespace
