// The server's worker threads seen from outside: the real kelvarasvc with its periods shortened
// through its environment, backups uploaded by a scripted client or storage seeded through the
// server's own catalogue code, a loopback SMTP sink, and clients speaking the protocol.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "code/ByteOrder.h"
#include "code/DateUtils.h"
#include "code/KelvaraPacketCodes.h"
#include "server/AccountPassword.h"
#include "server/KelvaraChunkStorage.h"
#include "server/KelvaraDatabase.h"
#include "server/KelvaraService.h"
#include "server/UploadClient.h"
#include "support/ServerProcess.h"
#include "tests/server/DedupArchive.h"
#include "support/SmtpSink.h"

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using test::ServerProcess;
using test::ServerTestClient;

constexpr const char* kUser = "alice";
constexpr const char* kWorkerPassword = "correct horse";

int64_t ScalarOf(TKelvaraSQLDatabase& db, const std::string& sql, const SQLParams& params = {}) {
  auto r = db.Query(sql, params);
  return r.Eof() ? -1 : r.FieldAsInteger(0);
}

void AddAccount(ServerProcess& server, const std::string& name) {
  server.WithConfig([&](TKelvaraConfigDatabase& db) {
    db.Database().ExecSQL("insert into users (user_name, password, accounttype) values (?, ?, 2)",
                          {name, HashAccountPassword(kWorkerPassword, 1000)});
  });
}

// A deduplicated archive of one file whose data are the given chunk pages, registered the way
// an upload registers it (catalogue row, index rows, chunk references counted up), with a page
// file that holds exactly those pages.
class SeededStore {
 public:
  explicit SeededStore(const std::filesystem::path& home)
      : db_(home / "storage" / ""), userFolder_(home / "storage" / kUser) {
    std::filesystem::create_directories(userFolder_);
    db_.OpenUserIndex(kUser);
  }

  // Chunks on pages [first, first + count) of BLK16.DAT; the page file grows to hold them.
  std::vector<std::pair<int64_t, int64_t>> AddChunks(int64_t first, int64_t count) {
    std::vector<std::pair<int64_t, int64_t>> refs;
    db_.Index().BeginTransaction();
    for (int64_t page = first; page < first + count; ++page) {
      std::array<uint8_t, 16> md5{};
      for (size_t i = 0; i < 8; ++i) md5[i] = static_cast<uint8_t>(page >> (8 * i));
      refs.emplace_back(db_.AddChunk(static_cast<uint32_t>(page), md5, page), page);
    }
    db_.Index().Commit();
    const auto pageFile = userFolder_ / kChunkPageFileName;
    if (!std::filesystem::exists(pageFile)) test::WriteFile(pageFile, "");
    const auto size = static_cast<uintmax_t>((first + count) * kChunkPageSize);
    if (std::filesystem::file_size(pageFile) < size) std::filesystem::resize_file(pageFile, size);
    // As the server leaves a store it wrote: the index records the page file it belongs to.
    RecordPageFileStamp(db_.Index(), pageFile);
    return refs;
  }

  TKelvaraArchiveID AddArchive(uint8_t series, const std::string& name,
                               const std::vector<std::pair<int64_t, int64_t>>& refs,
                               TDateTime expiry, TDateTime purgeDate = 0, bool locked = false) {
    const TKelvaraArchiveID id =
        test::AddDedupArchive(db_, kUser, series, name, refs, NowDateTime() - 60, expiry);
    db_.Catalogue().ExecSQL("update archives set purge_date=?, locked=? where file_name=?",
                            {purgeDate, locked ? 1 : 0, name});
    return id;
  }

  bool Has(const std::string& name) {
    return ScalarOf(db_.Catalogue(), "select count(*) from archives where file_name=?", {name}) == 1;
  }
  double PurgeDate(const std::string& name) {
    auto r = db_.Catalogue().Query("select purge_date from archives where file_name=?", {name});
    return r.Eof() ? -1 : r.FieldAsDouble(0);
  }
  int64_t IndexCount(const std::string& sql, const SQLParams& params = {}) {
    db_.OpenUserIndex(kUser);
    return ScalarOf(db_.Index(), sql, params);
  }
  int64_t PageFileSize() const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(userFolder_ / kChunkPageFileName, ec);
    return ec ? -1 : static_cast<int64_t>(size);
  }
  const std::filesystem::path& UserFolder() const { return userFolder_; }

 private:
  TKelvaraStorageDatabase db_;
  std::filesystem::path userFolder_;
};

// The month's server log as written so far.
std::string ServerLog(ServerProcess& server) {
  const auto file = server.Home() / "log" / TKelvaraService::LogFileName(NowDateTime());
  return std::filesystem::exists(file) ? test::ReadFile(file) : std::string();
}

// The log writes its lines in batches; short connections push whatever is buffered out until
// `text` shows in the file.
bool WaitForLogLine(ServerProcess& server, const std::string& text) {
  return ServerProcess::WaitUntil([&] {
    if (ServerLog(server).find(text) != std::string::npos) return true;
    ServerTestClient c(server.Port());
    c.Connect();
    c.SendVersion();
    return false;
  });
}

class WorkerThreadsServer : public ::testing::Test {
 protected:
  // Periods of the running server shortened to what a test can wait for; each test sets
  // the ones its thread needs, the others keep the service's defaults.
  void ShortPurge() {
    server.SetEnv("KELVARA_PURGE_ROUND_MS", "50");
    server.SetEnv("KELVARA_PURGE_INTERVAL_MS", "200");
    server.SetEnv("KELVARA_PURGE_PAUSE_MS", "1");
  }
  void ShortCleanup(const std::string& trimPause) {
    server.SetEnv("KELVARA_CLEANUP_ROUND_MS", "50");
    server.SetEnv("KELVARA_CLEANUP_SCAN_MS", "100");
    server.SetEnv("KELVARA_CLEANUP_CHECK_MS", "100");
    server.SetEnv("KELVARA_CLEANUP_RECHECK_MS", "200");
    server.SetEnv("KELVARA_TRIM_PAUSE_MS", trimPause);
  }

  ServerProcess server;
};

// ---- statistics ----

TEST_F(WorkerThreadsServer, SessionTrafficShowsInTodaysStatisticsRowWithinSeconds) {
  server.SetEnv("KELVARA_STATS_FLUSH_MS", "300");
  AddAccount(server, "bob");
  server.Start();
  int64_t sent = 0, received = 0;
  {
    ServerTestClient c(server.Port());
    ASSERT_EQ(c.LoginClient("bob", kWorkerPassword), -1);
    ASSERT_TRUE(c.Logout());
  }
  auto todays = [&](const char* column) {
    int64_t v = -1;
    server.WithConfig([&](TKelvaraConfigDatabase& db) {
      v = ScalarOf(db.Database(), std::string("select ") + column + " from statistics where day=?",
                 {DateToDayNumber(NowDateTime())});
    });
    return v;
  };
  ASSERT_TRUE(ServerProcess::WaitUntil([&] {
    received = todays("bytesin");
    sent = todays("bytesout");
    return received > 0 && sent > 0;
  }));
  // The logout command and its reply: one header each at least.
  EXPECT_GE(received, 8);
  EXPECT_GE(sent, 8);
  EXPECT_EQ(todays("arcscreated"), 0);
}

std::vector<uint8_t> RandomData(size_t size, uint32_t seed) {
  std::vector<uint8_t> d(size);
  std::mt19937 rng(seed);
  for (auto& b : d) b = static_cast<uint8_t>(rng());
  return d;
}

// One archive of the catalogue as the test needs it.
struct CatalogueEntry {
  std::string file;
  TKelvaraArchiveID id;
};

std::vector<CatalogueEntry> ArchivesOf(ServerProcess& server) {
  TKelvaraStorageDatabase db(server.Home() / "storage" / "");
  std::vector<CatalogueEntry> list;
  auto r = db.Catalogue().Query(
      "select file_name, file_id, file_sequence from archives order by file_sequence");
  for (; !r.Eof(); r.Next()) {
    CatalogueEntry e{r.FieldAsString(0), TKelvaraStorageDatabase::HexToArchiveID(r.FieldAsString(1))};
    e.id.Sequence = static_cast<int32_t>(r.FieldAsInteger(2));
    list.push_back(e);
  }
  return list;
}

void ExecCatalogue(ServerProcess& server, const std::string& sql, const SQLParams& params) {
  TKelvaraStorageDatabase db(server.Home() / "storage" / "");
  db.Catalogue().ExecSQL(sql, params);
}

TEST_F(WorkerThreadsServer, UploadedDedupBackupsCountTodayArePurgedWhenUnneededAndPagesTrimmed) {
  server.SetEnv("KELVARA_STATS_FLUSH_MS", "300");
  ShortPurge();
  ShortCleanup("1");
  AddAccount(server, kUser);
  server.Start();

  // Two full backups of one series: 40 distinct chunks and a whole file, then 3 other chunks.
  const auto first = RandomData(40 * kChunkSize, 17), note = RandomData(5000, 18);
  const auto second = RandomData(3 * kChunkSize, 19);
  {
    test::TScriptedClient client(server.Port(), kUser, kWorkerPassword);
    const auto outcome = client.Run([&](test::TScriptedClient& c) {
      EXPECT_EQ(c.Backup("Docs", true, {{"big.bin", first, true}, {"note.txt", note, false}}), 1);
      EXPECT_EQ(c.Backup("Docs", true, {{"big.bin", second, true}}), 1);
      EXPECT_TRUE(c.Logout());
    });
    ASSERT_TRUE(outcome.done) << outcome.message << " / " << server.ErrorOutput();
  }

  auto todays = [&](const char* column) {
    int64_t v = -1;
    server.WithConfig([&](TKelvaraConfigDatabase& db) {
      v = ScalarOf(db.Database(), std::string("select ") + column + " from statistics where day=?",
                 {DateToDayNumber(NowDateTime())});
    });
    return v;
  };
  ASSERT_TRUE(ServerProcess::WaitUntil([&] { return todays("arcscreated") == 2; }))
      << todays("arcscreated");
  // Random data does not shrink on the way. The session's bytes reach the statistics when it
  // ends, which may come after the archives are counted.
  const auto sent = static_cast<int64_t>(first.size() + note.size() + second.size());
  EXPECT_TRUE(ServerProcess::WaitUntil([&] { return todays("bytesin") >= sent; }))
      << todays("bytesin") << " of " << sent;
  EXPECT_GT(todays("bytesout"), 0);

  SeededStore store(server.Home());
  ASSERT_EQ(store.PageFileSize(), 43 * kChunkPageSize);
  const auto archives = ArchivesOf(server);
  ASSERT_EQ(archives.size(), 2u);
  // Both expired with their day of grace over; the newest archive of the series is locked by
  // its own registration (it needs itself), the first one no longer.
  ExecCatalogue(server, "update archives set expiry_date=?, purge_date=?",
                {NowDateTime() - 2, NowDateTime() - 1});
  ASSERT_TRUE(ServerProcess::WaitUntil(
      [&] { return !std::filesystem::exists(store.UserFolder() / archives[0].file); }));
  EXPECT_FALSE(store.Has(archives[0].file));
  EXPECT_TRUE(store.Has(archives[1].file));
  EXPECT_TRUE(std::filesystem::exists(store.UserFolder() / archives[1].file));
  EXPECT_EQ(store.IndexCount("select count(*) from chunks16K"), 3);
  EXPECT_EQ(store.IndexCount("select count(*) from freeblocks16K"), 40);
  EXPECT_TRUE(WaitForLogLine(server, "  Archive \"" + archives[0].file + "\" (ID=" +
                                         ArchiveIDToStr(archives[0].id) +
                                         ") has exceeded its expiry date and was deleted.\r\n"))
      << ServerLog(server);
  // Free pages below the last used one stay for later uploads.
  EXPECT_EQ(store.PageFileSize(), 43 * kChunkPageSize);

  // Once the last archive no longer is needed either, it goes, and with nobody connected its
  // pages and the free ones before them are cut off the page file.
  ExecCatalogue(server, "update archives set locked=0", {});
  ASSERT_TRUE(ServerProcess::WaitUntil([&] { return !store.Has(archives[1].file); }));
  ASSERT_TRUE(ServerProcess::WaitUntil([&] { return store.PageFileSize() == 0; }))
      << store.PageFileSize();
  EXPECT_EQ(store.IndexCount("select count(*) from freeblocks16K"), 0);
  EXPECT_EQ(store.IndexCount("select count(*) from chunks16K"), 0);
  EXPECT_EQ(store.IndexCount("select count(*) from fileparts"), 0);
  EXPECT_EQ(server.Stop(), 0);
}

// ---- purge ----

TEST_F(WorkerThreadsServer, ExpiredArchiveIsPurgedWithFileRowsChunksAndLogLineButALockedOneStays) {
  SeededStore store(server.Home());
  const TDateTime now = NowDateTime();
  auto refs = store.AddChunks(0, 3);
  // Chunk 0 is the purged archive's own, chunk 1 is shared with the locked one, chunk 2 is the
  // locked archive's own.
  const auto purged =
      store.AddArchive(0x11, "Old-0001.kvb", {refs[0], refs[1]}, now - 3, now - 1);
  store.AddArchive(0x22, "Kept-0001.kvb", {refs[1], refs[2]}, now - 3, 0, true);
  store.AddArchive(0x33, "Late-0001.kvb", {refs[2]}, now - 1);  // first found expired now
  ShortPurge();
  server.Start();

  // The file goes last, after both databases committed.
  ASSERT_TRUE(ServerProcess::WaitUntil(
      [&] { return !std::filesystem::exists(store.UserFolder() / "Old-0001.kvb"); }));
  EXPECT_FALSE(store.Has("Old-0001.kvb"));
  // Its index rows are gone and its own chunk is freed; the shared one is only released once.
  EXPECT_EQ(store.IndexCount("select count(*) from fileitems"), 2);
  EXPECT_EQ(store.IndexCount("select count(*) from folderitems"), 2);
  EXPECT_EQ(store.IndexCount("select count(*) from fileparts"), 3);
  EXPECT_EQ(store.IndexCount("select count(*) from chunks16K where id=?", {refs[0].first}), 0);
  EXPECT_EQ(store.IndexCount("select refcount from chunks16K where id=?", {refs[1].first}), 1);
  EXPECT_EQ(store.IndexCount("select count(*) from freeblocks16K"), 1);
  EXPECT_EQ(store.IndexCount("select page from freeblocks16K"), 0);

  // The locked archive is never scheduled; the one first found expired gets one more day.
  ASSERT_TRUE(ServerProcess::WaitUntil([&] { return store.PurgeDate("Late-0001.kvb") > 0; }));
  EXPECT_NEAR(store.PurgeDate("Late-0001.kvb"), now + 1, 0.01);
  EXPECT_TRUE(store.Has("Late-0001.kvb"));
  EXPECT_TRUE(store.Has("Kept-0001.kvb"));
  EXPECT_EQ(store.PurgeDate("Kept-0001.kvb"), 0);
  EXPECT_TRUE(std::filesystem::exists(store.UserFolder() / "Kept-0001.kvb"));

  EXPECT_TRUE(WaitForLogLine(server, "  Archive \"Old-0001.kvb\" (ID=" + ArchiveIDToStr(purged) +
                                         ") has exceeded its expiry date and was deleted.\r\n"))
      << ServerLog(server);
  EXPECT_EQ(server.Stop(), 0);
}

// ---- chunk cleanup ----

TEST_F(WorkerThreadsServer, LastDedupArchivePurgedThenPageFileTrimmedToZeroAroundAWaitingClient) {
  SeededStore store(server.Home());
  const TDateTime now = NowDateTime();
  // Five trimming windows of 500 free pages (the last one shorter), a pause between them long
  // enough for a client to arrive in.
  constexpr int64_t kPages = 2100;
  store.AddArchive(0x44, "Dedup-0001.kvb", store.AddChunks(0, kPages), now - 3, now - 1);
  AddAccount(server, "bob");
  ShortPurge();
  ShortCleanup("1000");
  server.Start();

  ASSERT_TRUE(ServerProcess::WaitUntil([&] { return !store.Has("Dedup-0001.kvb"); }));
  ASSERT_TRUE(ServerProcess::WaitUntil([&] {
    const int64_t size = store.PageFileSize();
    return size >= 0 && size < kPages * kChunkPageSize;
  }));
  {
    // Connecting now meets the maintenance flag: the session answers only once the trimming
    // has given way (after the window it is in), then serves the client normally.
    ServerTestClient c(server.Port());
    c.Connect();
    ASSERT_EQ(c.SendVersion(), ProtocolVersion);
    const int64_t atAnswer = store.PageFileSize();
    EXPECT_GT(atAnswer, 0);
    EXPECT_EQ(atAnswer % kChunkPageSize, 0);
    c.OpenSession(false);
    ASSERT_EQ(c.ReceiveReply().first, rplServerReady);
    c.SendLoginBlock(cmdLogin, "bob", kWorkerPassword);
    ASSERT_EQ(c.ReceiveReply().first, rplLoginAccepted);
    ASSERT_EQ(c.ReceiveRaw().first, rplServerInfo);
    // Nothing is cut once the session was answered (several check periods and trim pauses).
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(store.PageFileSize(), atAnswer);
    c.SendIntPacket(cmdJobSyncBegin, 0);
    c.SendStringPacket(cmdJobListQuery, "bob");
    EXPECT_EQ(c.ReceiveReply(), std::make_pair(uint16_t{rplJobCount}, uint32_t{0}));
    c.SendStringPacket(cmdJobSyncEnd, "");
    ASSERT_TRUE(c.Logout());
  }
  // The client gone, the trimming takes up the rest.
  ASSERT_TRUE(ServerProcess::WaitUntil([&] { return store.PageFileSize() == 0; }))
      << store.PageFileSize();
  EXPECT_EQ(store.IndexCount("select count(*) from freeblocks16K"), 0);
  EXPECT_EQ(store.IndexCount("select count(*) from chunks16K"), 0);
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(WorkerThreadsServer, StopDuringTrimmingEndsItAtAWindowWithPageFileAndIndexInStep) {
  SeededStore store(server.Home());
  constexpr int64_t kPages = 2100;
  store.AddArchive(0x55, "Dedup-0001.kvb", store.AddChunks(0, kPages), NowDateTime() - 3,
                   NowDateTime() - 1);
  ShortPurge();
  ShortCleanup("1000");
  server.Start();
  ASSERT_TRUE(ServerProcess::WaitUntil([&] {
    const int64_t size = store.PageFileSize();
    return size >= 0 && size < kPages * kChunkPageSize;
  }));
  EXPECT_EQ(server.Stop(), 0);
  // Cut at a window's edge: every page left is still listed free, nothing beyond the file is.
  const int64_t size = store.PageFileSize();
  ASSERT_GT(size, 0);
  ASSERT_EQ(size % kChunkPageSize, 0);
  const int64_t pages = size / kChunkPageSize;
  EXPECT_EQ(store.IndexCount("select count(*) from freeblocks16K"), pages);
  EXPECT_EQ(store.IndexCount("select max(page) from freeblocks16K"), pages - 1);
}

// ---- reporting ----

class ReportingServer : public WorkerThreadsServer {
 protected:
  void ConfigureReports(int smtpPort) { server.ConfigureDailyReport(smtpPort); }
  TDateTime LastMailSendTime() {
    TDateTime t = 0;
    server.WithConfig([&](TKelvaraConfigDatabase& db) { t = db.GetLastMailSendTime(); });
    return t;
  }
};

TEST_F(ReportingServer, DueReportReachesTheSmtpServerOnceAndStoresItsSendTime) {
  test::SmtpSink sink;
  ASSERT_NE(sink.Port(), 0);
  ConfigureReports(sink.Port());
  const TDateTime before = NowDateTime();
  server.Start();
  ASSERT_TRUE(ServerProcess::WaitUntil([&] { return sink.HasMessage(0); }));
  const TDateTime after = NowDateTime();
  EXPECT_NE(sink.Message(0).find("Subject: KelvaraBackup Status Report - "), std::string::npos);
  EXPECT_NE(sink.Message(0).find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_NE(sink.Envelope(0).find("RCPT admin@example.org"), std::string::npos);
  const TDateTime sentAt = LastMailSendTime();
  EXPECT_GE(sentAt, before - 1e-6);
  EXPECT_LE(sentAt, after + 1e-6);
  // Many more checks in the same window: still one report, the stored time unchanged.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(sink.HasMessage(1));
  EXPECT_EQ(LastMailSendTime(), sentAt);
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(ReportingServer, FailedReportIsLoggedWithItsReasonAndNotRetriedInTheWindow) {
  // A privileged port nothing listens on (a free port could be taken by another test's server).
  const uint16_t closedPort = 1;
  ConfigureReports(closedPort);
  server.Start();
  const std::string line = "  Failed to send an email report: Could not connect to 127.0.0.1:" +
                           std::to_string(closedPort) + "\r\n";
  ASSERT_TRUE(WaitForLogLine(server, line)) << ServerLog(server);
  EXPECT_GT(LastMailSendTime(), 0);
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(server.Stop(), 0);
  const std::string log = ServerLog(server);
  EXPECT_EQ(log.find("Failed to send an email report: "),
            log.rfind("Failed to send an email report: "))
      << log;
}

}  // namespace
}  // namespace kelvara
