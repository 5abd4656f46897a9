// Uploads into the real kelvarasvc, driven by a scripted client over loopback: archive names,
// catalogue rows, events, statistics, deduplication into the page file, aborts and cut
// connections that must leave nothing behind, and protocol violations that end only their own
// session.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "code/KelvaraErrors.h"
#include "code/KelvaraPacketCodes.h"
#include "code/KelvaraStorage.h"
#include "code/fastMd5.h"
#include "server/KelvaraArchiveQueries.h"
#include "server/KelvaraBackupUpload.h"
#include "server/KelvaraChunkStorage.h"
#include "server/KelvaraDatabase.h"
#include "server/KelvaraService.h"
#include "server/UploadClient.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"

using namespace kelvara;
using namespace kelvara::test;

namespace {

std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> d(size);
  std::mt19937 rng(seed);
  for (auto& b : d) b = static_cast<uint8_t>(rng());
  return d;
}

std::string Today(const char* job, int counter = 0) {
  const DateTimeParts p = DecodeDateTime(NowDateTime());
  char buf[64];
  if (counter == 0)
    std::snprintf(buf, sizeof buf, " %.4d%.2d%.2d.kvb", p.year, p.month, p.day);
  else
    std::snprintf(buf, sizeof buf, " %.4d%.2d%.2d_%d.kvb", p.year, p.month, p.day, counter);
  return job + std::string(buf);
}

int64_t SizeOf(const std::filesystem::path& p) {
  std::error_code ec;
  auto s = std::filesystem::file_size(p, ec);
  return ec ? -1 : static_cast<int64_t>(s);
}

// The .kvb and .tmp files of a folder.
std::vector<std::string> ArchiveFiles(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string n = e.path().filename().string();
    if (e.path().extension() == ".kvb" || e.path().extension() == ".tmp") names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

constexpr const char* kPassword = "alice-pw";
// Large enough that the throttle never slows a test, and a share that shows how many
// transfers the server counts: the limit itself for one, half of it for two.
constexpr const char* kBandwidthSetting = "1000 mbps";
constexpr int32_t kBandwidthLimit = 1000 << 20;

// The real kelvarasvc with the account "alice", spoken to by scripted clients.
class UploadTest : public ::testing::Test {
 protected:
  void StartServer(bool encrypt = false) {
    server = std::make_unique<ServerProcess>();
    server->SetSetting("bandwidthlimit", kBandwidthSetting);
    if (encrypt) server->SetSetting("encryption", "1");
    server->WithConfig([](TKelvaraConfigDatabase& db) {
      db.AddUser("alice", kPassword, 2, "");
      db.AddUser("bob", kPassword, 2, "");
    });
    server->Start();
  }
  void SetUp() override { StartServer(); }

  // One session of `user`. A session that just ended may still hold the account for a moment
  // (the server drops it right after closing the connection): such a login is tried again.
  TClientOutcome Client(TScriptedClient::TScript script, const std::string& user = "alice") {
    for (int attempt = 0;; ++attempt) {
      TScriptedClient c(server->Port(), user, kPassword);
      TClientOutcome outcome = c.Run(script);
      if (outcome.refused != lrAlreadyLoggedIn || attempt == 200) return outcome;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::filesystem::path StorageFolder() { return server->Home() / "storage"; }
  std::filesystem::path UserFolder() { return StorageFolder() / "alice"; }

  std::unique_ptr<TKelvaraArchiveList> Archives(const std::string& user = "alice") {
    TKelvaraStorageDatabase db(StorageFolder());
    auto list = std::make_unique<TKelvaraArchiveList>();
    db.GetUserArchives(user, 0, 0, *list);
    return list;
  }

  std::unique_ptr<TKelvaraEventList> Events() {
    TKelvaraEventDatabase events;
    events.Open(server->Home() / "config");
    auto list = std::make_unique<TKelvaraEventList>();
    events.GetEvents(0, 0, *list);
    return list;
  }

  // The failed events (type 3) with this message.
  int FailedEvents(const std::string& message) {
    auto events = Events();
    int n = 0;
    for (int i = 0; i < events->Count(); ++i)
      n += events->GetItem(i)->EventType == 3 && events->GetItem(i)->ErrorMessage == message;
    return n;
  }

  int64_t ChunkRows() {
    TKelvaraStorageDatabase db(StorageFolder());
    db.OpenUserIndex("alice");
    return db.Index().Query("select count(*) from chunks16K").FieldAsInteger(0);
  }

  // Archives created today according to the statistics table (0 without a row).
  int64_t ArchivesCreatedToday() {
    int64_t n = 0;
    server->WithConfig([&](TKelvaraConfigDatabase& db) {
      auto r = db.Database().Query("select arcscreated from statistics where day=?",
                                   {static_cast<int64_t>(DateToDayNumber(NowDateTime()))});
      if (!r.Eof()) n = r.FieldAsInteger(0);
    });
    return n;
  }

  // A plain upload whose first block reports the server's share: the limit when this is the
  // only transfer the server counts.
  int32_t ShareOfALoneTransfer() {
    int32_t share = -1;
    auto outcome = Client([&](TScriptedClient& c) {
      c.Backup("Probe", false, {{"p", RandomBytes(100, 99)}});
      share = c.LastBandwidthShare;
    });
    EXPECT_TRUE(outcome.done) << outcome.message;
    return share;
  }

  std::filesystem::path PageFile() { return UserFolder() / kChunkPageFileName; }

  std::unique_ptr<ServerProcess> server;
};

TEST_F(UploadTest, NormalBackupRegistersNamedArchiveRowEventAndReadsBack) {
  const std::vector<TUploadFile> files = {
      {"a.txt", RandomBytes(1000, 1)}, {"sub/b.bin", RandomBytes(700000, 2)}, {"empty", {}}};
  int32_t first = -1, second = -1;
  const std::string dayBefore = Today("Job");
  auto outcome = Client([&](TScriptedClient& c) {
    first = c.Backup("Job", false, files);
    second = c.Backup("Job", false, files);
  });
  ASSERT_TRUE(outcome.done) << outcome.message << " / " << server->ErrorOutput();
  // Names and the statistics row are per day: across midnight they cannot be predicted.
  if (Today("Job") != dayBefore) GTEST_SKIP() << "the day changed during the backups";
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(ArchiveFiles(UserFolder()),
            (std::vector<std::string>{Today("Job"), Today("Job", 1)}));

  auto archives = Archives();
  ASSERT_EQ(archives->Count(), 2);
  EXPECT_EQ(archives->GetItem(0)->FileName, Today("Job"));
  EXPECT_EQ(archives->GetItem(0)->BackupName, "Job");
  EXPECT_EQ(archives->GetItem(0)->ArchiveID.Sequence, 1);
  EXPECT_EQ(archives->GetItem(1)->ArchiveID.Sequence, 2);
  EXPECT_EQ(archives->GetItem(0)->NumFiles, 3);
  // The statistics thread writes a few seconds after the change.
  EXPECT_TRUE(ServerProcess::WaitUntil([&] { return ArchivesCreatedToday() == 2; }))
      << ArchivesCreatedToday();

  auto events = Events();
  ASSERT_EQ(events->Count(), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(events->GetItem(i)->EventType, 1);
    EXPECT_EQ(events->GetItem(i)->BackupName, "Job");
    EXPECT_EQ(events->GetItem(i)->TransmittedFiles, 3);
    EXPECT_EQ(events->GetItem(i)->ClientIP, "127.0.0.1");
  }

  // The archive as the record readers see it: every file's bytes at its offset, its MD5.
  TKelvaraFilesAndFolders contents;
  TKelvaraArchiveHeader header;
  const auto path = UserFolder() / Today("Job");
  contents.LoadFromArchive(path.string(), &header, 0, nullptr);
  EXPECT_EQ(header.BackupName, "Job");
  EXPECT_EQ(header.UserName, "alice");
  EXPECT_EQ(header.Flags & ArchiveFlagDeduplicated, 0);
  ASSERT_EQ(contents.Files.Count(), 3);
  const std::string raw = ReadFile(path);
  for (int i = 0; i < 3; ++i) {
    const auto* f = contents.Files.GetItem(i);
    const auto& data = files[static_cast<size_t>(f->ItemID - 1)].data;
    ASSERT_EQ(f->CompressedSize, static_cast<int64_t>(data.size()));
    EXPECT_EQ(raw.substr(static_cast<size_t>(f->ArcOffset), data.size()),
              std::string(data.begin(), data.end()));
    TMD5 md5;
    md5.Add(data.data(), data.size());
    EXPECT_EQ(f->FileMD5, md5.GetDigest());
  }
}

TEST_F(UploadTest, SkippedFileGoesIntoTheEventWithItsAbsolutePath) {
  std::vector<TUploadFile> files = {{"a.txt", RandomBytes(10, 1)}, {"locked.db", {}, false, true}};
  auto outcome = Client([&](TScriptedClient& c) { EXPECT_EQ(c.Backup("Docs", false, files), 1); });
  ASSERT_TRUE(outcome.done) << outcome.message;
  auto events = Events();
  ASSERT_EQ(events->Count(), 1);
  EXPECT_EQ(events->GetItem(0)->EventType, 2);
  TKelvaraSkippedFileInfoList skipped;
  TKelvaraEventDatabase db;
  db.Open(server->Home() / "config");
  db.GetSkippedFiles(events->GetItem(0)->ID, skipped);
  ASSERT_EQ(skipped.Count(), 1);
  EXPECT_NE(skipped.GetItem(0)->GetStringValue().find("/home/alice/docs/locked.db"),
            std::string::npos);
}

// A file left out of an upload (cmdSkipFile) has no data in any archive: its row in the index
// says so (status 1), so that the next incremental run sends it as new, the contents show it
// unavailable and the search leaves it out; the files that were sent and a deduplicated file
// left out the same way keep their places.
TEST_F(UploadTest, AFileLeftOutOfTheUploadIsRegisteredAsHeldByNoArchive) {
  for (bool dedupe : {false, true}) {
    SCOPED_TRACE(dedupe ? "deduplicated" : "normal");
    const std::string job = dedupe ? "Dedup" : "Docs";
    std::vector<TUploadFile> files = {{"a.txt", RandomBytes(10, 1), dedupe},
                                      {"locked.db", RandomBytes(20, 2), dedupe, true}};
    auto outcome = Client([&](TScriptedClient& c) { EXPECT_EQ(c.Backup(job, dedupe, files), 1); });
    ASSERT_TRUE(outcome.done) << outcome.message;

    TKelvaraStorageDatabase db(StorageFolder());
    db.OpenUserIndex("alice");
    TKelvaraArchiveID series;
    ASSERT_TRUE(db.GetBackupIDByName("alice", job, series));
    series.Sequence = 1;
    TKelvaraArchiveDescriptor archive;
    int64_t row = 0;
    ASSERT_TRUE(db.GetArchive("alice", series, archive, &row));
    TKelvaraBackupFolders folders;
    TKelvaraBackupFiles listed;
    LoadListedContents(db, archive, row, folders, listed);
    std::map<std::string, int32_t> status;
    for (int32_t i = 0; i < listed.Count(); ++i)
      status[listed.GetItem(i)->FileName] = listed.GetItem(i)->Status;
    EXPECT_EQ(status, (std::map<std::string, int32_t>{{"a.txt", 0}, {"locked.db", 1}}));

    TKelvaraArchiveSearchResultList hits;
    SearchFiles(db, "alice", "*", 0, 99999, hits);
    std::set<std::string> found;
    for (int32_t i = 0; i < hits.Count(); ++i) found.insert(hits.GetItem(i)->FileName);
    EXPECT_TRUE(found.count("/home/alice/docs/a.txt"));
    EXPECT_FALSE(found.count("/home/alice/docs/locked.db"));
  }
}

TEST_F(UploadTest, DedupeStoresEachDistinctChunkOnceAndARepeatAddsNoPages) {
  const auto big = RandomBytes(1 << 20, 77);
  std::vector<TUploadFile> files = {
      {"zero", {}, true},
      {"s16383", RandomBytes(16383, 3), true},
      {"s16384", RandomBytes(16384, 4), true},
      {"s16385", RandomBytes(16385, 5), true},
      {"big1", big, true},
      {"big2", big, true},
  };
  std::vector<int> needs;
  TDedupeOptions options;
  options.needCounts = &needs;
  auto outcome = Client([&](TScriptedClient& c) {
    EXPECT_EQ(c.Backup("Dedup", true, files, options), 1);
  });
  ASSERT_TRUE(outcome.done) << outcome.message << " / " << server->ErrorOutput();
  // 1 + 1 + 2 + 64 distinct chunks; the second big file is all known.
  EXPECT_EQ(SizeOf(PageFile()), 68 * kChunkPageSize);
  EXPECT_EQ(ChunkRows(), 68);
  ASSERT_EQ(needs.size(), 1u + 1 + 1 + 4 + 4);
  EXPECT_EQ(needs[7] + needs[8] + needs[9] + needs[10], 0);

  needs.clear();
  outcome = Client([&](TScriptedClient& c) {
    EXPECT_EQ(c.Backup("Dedup", true, files, options), 1);
  });
  ASSERT_TRUE(outcome.done) << outcome.message;
  EXPECT_EQ(SizeOf(PageFile()), 68 * kChunkPageSize);
  for (int n : needs) EXPECT_EQ(n, 0);
  ASSERT_EQ(Archives()->Count(), 2);
  EXPECT_EQ(Archives()->GetItem(0)->ArchiveType, kArchiveTypeDedupe);

  // Read every file back through its references, as a restore does.
  TKelvaraFilesAndFolders contents;
  const auto path = UserFolder() / Today("Dedup", 1);
  contents.LoadFromArchive(path.string(), nullptr, 0, nullptr);
  const std::string raw = ReadFile(path);
  TKelvaraChunkStorage store(PageFile());
  store.Open();
  std::vector<uint8_t> chunk(kChunkSize);
  for (int i = 0; i < contents.Files.Count(); ++i) {
    const auto* f = contents.Files.GetItem(i);
    const auto& data = files[static_cast<size_t>(f->ItemID - 1)].data;
    SCOPED_TRACE(f->FileName);
    EXPECT_EQ(f->StreamSize, static_cast<int64_t>(data.size()));
    ASSERT_EQ(f->CompressedSize, static_cast<int64_t>((data.size() + kChunkSize - 1) / kChunkSize * 16));
    std::vector<uint8_t> back;
    for (int64_t off = 0; off < f->CompressedSize; off += 16) {
      auto ref = TChunkReference::Read(reinterpret_cast<const uint8_t*>(raw.data() + f->ArcOffset + off));
      store.ReadChunk(ref.Page, chunk.data());
      back.insert(back.end(), chunk.begin(), chunk.end());
    }
    back.resize(data.size());
    EXPECT_EQ(back, data);
  }
}

TEST_F(UploadTest, ChunkRepeatedInsideOneBatchIsSentOnceAndEncryptedLinkWorks) {
  server.reset();
  StartServer(true);
  auto data = RandomBytes(16 * kChunkSize, 9);
  std::copy(data.begin() + 3 * kChunkSize, data.begin() + 4 * kChunkSize,
            data.begin() + 7 * kChunkSize);
  std::vector<TUploadFile> files = {{"twins", data, true}, {"plain", RandomBytes(90000, 2)}};
  std::vector<int> needs;
  TDedupeOptions options;
  options.needCounts = &needs;
  auto outcome = Client([&](TScriptedClient& c) {
    EXPECT_TRUE(c.Encrypt);
    EXPECT_EQ(c.Backup("Twins", true, files, options), 1);
  });
  ASSERT_TRUE(outcome.done) << outcome.message << " / " << server->ErrorOutput();
  ASSERT_EQ(needs.size(), 1u);
  EXPECT_EQ(needs[0], 15);
  EXPECT_EQ(SizeOf(PageFile()), 15 * kChunkPageSize);
}

TEST_F(UploadTest, AbortMidwayLeavesNothingRecordsFailureAndKeepsTheSession) {
  // A first backup, so the page file has a size to return to.
  std::vector<TUploadFile> base = {{"a", RandomBytes(40000, 1), true}};
  ASSERT_TRUE(Client([&](TScriptedClient& c) { c.Backup("Base", true, base); }).done);
  const int64_t before = SizeOf(PageFile());
  const auto beforeFiles = ArchiveFiles(UserFolder());

  struct Case {
    const char* name;
    bool chunkAbort;
  } cases[] = {{"cmdAbortBackup between files", false}, {"blkAbort inside a file", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TUploadFile> files = {{"new1", RandomBytes(20 * kChunkSize, 11), true},
                                      {"new2", RandomBytes(5000, 12), true}};
    bool stillServed = false;
    auto outcome = Client([&](TScriptedClient& cl) {
      bool found;
      auto id = cl.FindBackupID("Aborted", found);
      cl.BeginBackup(id, true, "Aborted");
      cl.SendContents(files, 1);
      if (c.chunkAbort) {
        TDedupeOptions o;
        o.abortAfterFirstBatch = true;
        try {
          cl.SendDedupeFile(1, files[0].data, o);
        } catch (const EKelvaraClientServerException&) {
        }
      } else {
        cl.SendDedupeFile(1, files[0].data, {});
        cl.SendIntPacket(cmdAbortBackup, 0);
      }
      // The session goes on with the next command.
      cl.FindBackupID("Base", found);
      stillServed = found;
    });
    EXPECT_TRUE(outcome.done) << outcome.message << " cs " << outcome.csCode << " sock "
                              << outcome.socketCode << " / " << server->ErrorOutput();
    EXPECT_TRUE(stillServed);
    EXPECT_EQ(SizeOf(PageFile()), before);
    EXPECT_EQ(ArchiveFiles(UserFolder()), beforeFiles);
    EXPECT_EQ(Archives()->Count(), 1);
    EXPECT_EQ(ChunkRows(), 3);
    auto events = Events();
    ASSERT_GE(events->Count(), 2);
    const auto* last = events->GetItem(0)->EventType == 3 ? events->GetItem(0)
                                                         : events->GetItem(events->Count() - 1);
    EXPECT_EQ(last->EventType, 3);
    EXPECT_EQ(last->ErrorMessage, "Backup has been aborted by the remote client.");
  }
  // Both aborted uploads gave their transfer back.
  EXPECT_EQ(ShareOfALoneTransfer(), kBandwidthLimit);
}

// cmdAbortBackup carries no reason. When the client named every file this run was to send as
// skipped before it aborted, the run is recorded as one that could read nothing, and so is a run
// that lists no file at all and named its folders as skipped; any other abort stays the
// client's abort. Either way the failed event keeps the entries named.
TEST_F(UploadTest, AnAbortAfterEveryFileToSendWasSkippedIsRecordedAsNothingRead) {
  const std::string aborted = "Backup has been aborted by the remote client.";
  const std::string nothingRead = "Could not access any files for this backup job.";
  const struct Case {
    const char* job;
    std::string sent;   // one letter per entry handled before the abort: 's' skipped, 'd' sent
    int32_t sequence;   // the sequence the list gives its entries; the run's own is 1
    std::string message;
    bool folders = false;  // the list holds two subfolders and no file
  } cases[] = {
      {"AllSkipped", "ss", 1, nothingRead},
      {"OneSentOneSkipped", "ds", 1, aborted},
      {"OneOfTwoSkipped", "s", 1, aborted},
      {"NoneNamed", "", 1, aborted},
      // Files of an older archive of the series are not this run's to send.
      {"OlderFilesSkipped", "ss", 2, aborted},
      {"FoldersSkipped", "s", 1, nothingRead, true},
      {"FoldersNoneNamed", "", 1, aborted, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    std::vector<TUploadFile> files = {{"a.txt", RandomBytes(3000, 31)}, {"b.txt", RandomBytes(4000, 32)}};
    for (TUploadFile& f : files) f.folder = c.folders;
    bool stillServed = false;
    const auto outcome = Client([&](TScriptedClient& cl) {
      bool found = false;
      const TKelvaraArchiveID id = cl.FindBackupID(c.job, found);
      cl.BeginBackup(id, false, c.job);
      cl.SendContents(files, c.sequence);
      for (size_t i = 0; i < c.sent.size(); ++i) {
        const int32_t item = static_cast<int32_t>(i + 1);
        if (c.sent[i] == 's') cl.SendIntPacket(cmdSkipFile, item);
        else cl.SendFileStream(item, files[i].data);
      }
      cl.SendIntPacket(cmdAbortBackup, 0);
      cl.FindBackupID(c.job, found);
      stillServed = true;
    });
    ASSERT_TRUE(outcome.done) << outcome.message << " / " << server->ErrorOutput();
    EXPECT_TRUE(stillServed);
    auto events = Events();
    const TKelvaraBackupEvent* event = nullptr;
    for (int i = 0; i < events->Count(); ++i)
      if (events->GetItem(i)->BackupName == c.job) event = events->GetItem(i);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->EventType, 3);
    EXPECT_EQ(event->ErrorMessage, c.message);
    std::vector<std::string> named;
    for (size_t i = 0; i < c.sent.size(); ++i)
      if (c.sent[i] == 's') named.push_back("/home/alice/docs/" + files[i].name);
    EXPECT_EQ(event->SkippedFiles, static_cast<int32_t>(named.size()));
    TKelvaraEventDatabase db;
    db.Open(server->Home() / "config");
    TKelvaraSkippedFileInfoList stored;
    db.GetSkippedFiles(event->ID, stored);
    std::vector<std::string> storedNames;
    for (int i = 0; i < stored.Count(); ++i) storedNames.push_back(stored.GetItem(i)->FileName);
    EXPECT_EQ(storedNames, named);
  }
  EXPECT_EQ(Archives()->Count(), 0);
}

// The client's abort in place of the next block of a plain file (as its block stream sends it
// once the user aborts) is recorded in the one text of a client's abort, as between files, not
// in the block stream's words; nothing is kept and the session takes the next command.
TEST_F(UploadTest, AnAbortInTheMiddleOfAPlainFileIsRecordedAsTheClientsAbort) {
  const std::vector<TUploadFile> files = {{"big.bin", RandomBytes(3 * kBlockBufferSize, 41)}};
  bool stillServed = false;
  const auto outcome = Client([&](TScriptedClient& cl) {
    bool found = false;
    const TKelvaraArchiveID id = cl.FindBackupID("MidFile", found);
    cl.BeginBackup(id, false, "MidFile");
    cl.SendContents(files, id.Sequence);
    cl.SendIntPacket(cmdFileStream, 1);
    cl.StreamBeginWrite(0, cl.Encrypt);
    cl.StreamWrite(files[0].data.data(), kBlockBufferSize + 1);  // one block out, one begun
    cl.AbortRequested = true;
    try {
      cl.StreamFlush();
    } catch (const EKelvaraClientServerException& e) {
      EXPECT_EQ(e.Code(), ecAborted);
    }
    cl.AbortRequested = false;
    cl.FindBackupID("MidFile", found);
    stillServed = true;
  });
  ASSERT_TRUE(outcome.done) << outcome.message << " / " << server->ErrorOutput();
  EXPECT_TRUE(stillServed);
  ASSERT_TRUE(ServerProcess::WaitUntil([&] { return FailedEvents("Backup has been aborted by the remote client.") == 1; }));
  EXPECT_EQ(FailedEvents("Operation was aborted"), 0);
  EXPECT_EQ(Archives()->Count(), 0);
  EXPECT_TRUE(ArchiveFiles(UserFolder()).empty());
}

TEST_F(UploadTest, CutConnectionLeavesNothingAndRecordsCancelledBackup) {
  std::vector<TUploadFile> base = {{"a", RandomBytes(40000, 1), true}};
  ASSERT_TRUE(Client([&](TScriptedClient& c) { c.Backup("Base", true, base); }).done);
  const int64_t before = SizeOf(PageFile());

  std::vector<TUploadFile> files = {{"new1", RandomBytes(40 * kChunkSize, 21), true},
                                    {"new2", RandomBytes(5000, 22), true}};
  Client([&](TScriptedClient& c) {
    bool found;
    auto id = c.FindBackupID("Cut", found);
    c.BeginBackup(id, true, "Cut");
    c.SendContents(files, 1);
    c.SendDedupeFile(1, files[0].data, {});
    c.Socket().Close();  // the client goes away in the middle of the upload
  });
  ASSERT_TRUE(ServerProcess::WaitUntil(
      [&] { return FailedEvents("Backup was cancelled before it finished.") == 1; }));
  EXPECT_EQ(SizeOf(PageFile()), before);
  EXPECT_EQ(Archives()->Count(), 1);
  EXPECT_EQ(ChunkRows(), 3);
  EXPECT_EQ(ArchiveFiles(UserFolder()).size(), 1u);
  EXPECT_EQ(ShareOfALoneTransfer(), kBandwidthLimit);
}

TEST_F(UploadTest, BrokenChunkBatchOrDataEndsTheSessionWithNothingStoredAndServerGoesOn) {
  std::vector<TUploadFile> base = {{"a", RandomBytes(40000, 1), true}};
  ASSERT_TRUE(Client([&](TScriptedClient& c) { c.Backup("Base", true, base); }).done);
  const int64_t before = SizeOf(PageFile());
  struct Case {
    const char* name;
    TDedupeOptions options;
  };
  std::vector<Case> cases(5);
  cases[0] = {"count 17", {}};
  cases[0].options.countOverride = 17;
  cases[1] = {"count 0", {}};
  cases[1].options.countOverride = 0;
  cases[2] = {"chunk of 16385 bytes", {}};
  cases[2].options.lengthOverride = 16385;
  cases[3] = {"chunk not matching its MD5", {}};
  cases[3].options.corruptFirstChunk = true;
  cases[4] = {"index outside the batch", {}};
  cases[4].options.indexOverride = 16;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TUploadFile> files = {{"evil", RandomBytes(3 * kChunkSize, 31), true}};
    auto outcome = Client([&](TScriptedClient& cl) { cl.Backup("Evil", true, files, c.options); });
    EXPECT_FALSE(outcome.done);
    EXPECT_TRUE(outcome.refused < 0) << outcome.refused;
    EXPECT_EQ(SizeOf(PageFile()), before);
    EXPECT_EQ(ChunkRows(), 3);
    EXPECT_EQ(Archives()->Count(), 1);
    EXPECT_EQ(ArchiveFiles(UserFolder()).size(), 1u);
  }
  // The server keeps serving.
  std::vector<TUploadFile> good = {{"fine", RandomBytes(50000, 41), true}};
  auto outcome = Client([&](TScriptedClient& c) { EXPECT_EQ(c.Backup("Good", true, good), 1); });
  EXPECT_TRUE(outcome.done) << outcome.message;
  EXPECT_EQ(Archives()->Count(), 2);
}

TEST_F(UploadTest, AFileNameLongerThanTheRecordHoldsEndsTheUploadAndTheLongestFitsWhole) {
  // Counted in UTF-16 characters, as the record stores them: "é" is one, and two bytes here.
  std::string tooLong, longest;
  for (int i = 0; i < 4096; ++i) tooLong += "\xC3\xA9";
  longest = tooLong.substr(2);
  auto outcome = Client(
      [&](TScriptedClient& c) { c.Backup("Long", false, {{tooLong, RandomBytes(10, 1)}}); });
  EXPECT_FALSE(outcome.done);
  EXPECT_TRUE(outcome.refused < 0) << outcome.refused;
  EXPECT_EQ(Archives()->Count(), 0);
  EXPECT_TRUE(ArchiveFiles(UserFolder()).empty());

  // The server goes on, and a name of the limit comes back as sent.
  int32_t registered = -1;
  outcome = Client([&](TScriptedClient& c) {
    registered = c.Backup("Long", false, {{longest, RandomBytes(10, 2)}});
  });
  ASSERT_TRUE(outcome.done) << outcome.message;
  EXPECT_EQ(registered, 1);
  auto archives = Archives();
  ASSERT_EQ(archives->Count(), 1);
  TKelvaraFilesAndFolders contents;
  contents.LoadFromArchive((UserFolder() / archives->GetItem(0)->FileName).string(), nullptr, 0,
                           nullptr);
  ASSERT_EQ(contents.Files.Count(), 1);
  EXPECT_TRUE(contents.Files.GetItem(0)->FileName == longest);
}

// The folder record has the same limit as the file name: a longer path ends the upload with
// nothing kept, a path of the limit (counted in UTF-16 characters) comes back whole.
TEST_F(UploadTest, AFolderPathLongerThanTheRecordHoldsEndsTheUploadAndTheLongestFitsWhole) {
  // "/" + 4094 characters ("é": one UTF-16 character, two bytes) + "/" is one too many.
  std::string tooLong = "/";
  for (int i = 0; i < 4094; ++i) tooLong += "\xC3\xA9";
  tooLong += "/";
  const std::string longest = "/" + tooLong.substr(3);
  auto outcome = Client([&](TScriptedClient& c) {
    c.FolderPath = tooLong;
    c.Backup("LongPath", false, {{"a", RandomBytes(10, 1)}});
  });
  EXPECT_FALSE(outcome.done);
  EXPECT_TRUE(outcome.refused < 0) << outcome.refused;
  EXPECT_EQ(Archives()->Count(), 0);
  EXPECT_TRUE(ArchiveFiles(UserFolder()).empty());

  int32_t registered = -1;
  outcome = Client([&](TScriptedClient& c) {
    c.FolderPath = longest;
    registered = c.Backup("LongPath", false, {{"a", RandomBytes(10, 2)}});
  });
  ASSERT_TRUE(outcome.done) << outcome.message;
  EXPECT_EQ(registered, 1);
  auto archives = Archives();
  ASSERT_EQ(archives->Count(), 1);
  TKelvaraFilesAndFolders contents;
  contents.LoadFromArchive((UserFolder() / archives->GetItem(0)->FileName).string(), nullptr, 0,
                           nullptr);
  ASSERT_EQ(contents.Folders.Count(), 1);
  EXPECT_EQ(Utf8ToUtf16(contents.Folders.GetItem(0)->Path).size(), 4095u);
  EXPECT_TRUE(contents.Folders.GetItem(0)->Path == longest);
}

TEST_F(UploadTest, SeriesQueriesAnswerOnlyForTheSessionsOwnArchives) {
  std::vector<TUploadFile> files = {{"a", RandomBytes(100, 1)}};
  TKelvaraArchiveID series;
  auto outcome = Client([&](TScriptedClient& c) {
    bool found = true;
    series = c.FindBackupID("Docs", found);
    EXPECT_FALSE(found);
    EXPECT_EQ(series.Sequence, 1);
    EXPECT_EQ(c.GetArchiveType(series), -1);
    EXPECT_EQ(c.GetLastSequence(series), 0);
    c.Backup("Docs", false, files);
    series = c.FindBackupID("Docs", found);
    EXPECT_TRUE(found);
    EXPECT_EQ(series.Sequence, 0);
    c.Backup("Docs", false, files);
    EXPECT_EQ(c.FindBackupID("Docs", found).BackupID, series.BackupID);
    EXPECT_EQ(c.GetLastSequence(series), 2);
    EXPECT_EQ(c.GetArchiveType(series), 0);
    // Both archives are from today: none lies 7 days back.
    EXPECT_EQ(c.GetSequenceBefore(series, 7), 0);
  });
  ASSERT_TRUE(outcome.done) << outcome.message;
  {
    TKelvaraStorageDatabase db(StorageFolder());
    db.Catalogue().ExecSQL("update archives set creation_date = creation_date - 10 where file_sequence = 1");
  }
  outcome = Client([&](TScriptedClient& c) { EXPECT_EQ(c.GetSequenceBefore(series, 7), 1); });
  ASSERT_TRUE(outcome.done) << outcome.message;

  // Another account sees neither the job nor the series.
  outcome = Client([&](TScriptedClient& cl) {
    bool found = true;
    cl.FindBackupID("Docs", found);
    EXPECT_FALSE(found);
    EXPECT_EQ(cl.GetArchiveType(series), -1);
    EXPECT_EQ(cl.GetLastSequence(series), 0);
  }, "bob");
  ASSERT_TRUE(outcome.done) << outcome.message;
}

TEST(UploadNames, JobNameBecomesOneFileNameInsideTheUserFolder) {
  TempDir dir;
  const TDateTime date = EncodeDateTime(2026, 3, 5, 10, 0, 0);
  EXPECT_EQ(TKelvaraBackupReceiver::NewArchiveFileName(dir.path(), "Docs", date),
            dir.path() / "Docs 20260305.kvb");
  WriteFile(dir / "Docs 20260305.kvb", "x");
  WriteFile(dir / "Docs 20260305_1.kvb", "x");
  EXPECT_EQ(TKelvaraBackupReceiver::NewArchiveFileName(dir.path(), "Docs", date),
            dir.path() / "Docs 20260305_2.kvb");
  struct Case {
    const char* job;
    const char* file;
  } cases[] = {
      {"../../etc/passwd", "______etc_passwd"},
      {"a/b\\c", "a_b_c"},
      {"line\nbreak", "line_break"},
      {"..", "__"},
      {"", "_"},
      {"Photos 2026", "Photos 2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    EXPECT_EQ(TKelvaraBackupReceiver::JobFileName(c.job), c.file);
    EXPECT_EQ(TKelvaraBackupReceiver::NewArchiveFileName(dir.path(), c.job, date).parent_path(),
              dir.path());
  }
  EXPECT_LE(TKelvaraBackupReceiver::JobFileName(std::string(1023, 'x')).size(), 200u);
}

TEST_F(UploadTest, HostileJobNameStaysInsideTheUserFolder) {
  std::vector<TUploadFile> files = {{"a", RandomBytes(100, 1)}};
  auto outcome = Client([&](TScriptedClient& c) { EXPECT_EQ(c.Backup("../../escape", false, files), 1); });
  ASSERT_TRUE(outcome.done) << outcome.message;
  EXPECT_EQ(ArchiveFiles(UserFolder()),
            (std::vector<std::string>{Today("______escape")}));
  EXPECT_EQ(Archives()->GetItem(0)->BackupName, "../../escape");
}

// What a crash during the registration leaves behind is undone by the user's next upload: the
// archive named by the registration note goes, with the index rows that committed without
// their catalogue row (its new chunks become free pages that the next chunks reuse), and so do
// temporary archives. An archive the note does not name is never touched.
TEST_F(UploadTest, NextUploadUndoesARegistrationThatACrashCutShort) {
  std::vector<TUploadFile> base = {{"a", RandomBytes(40000, 1), true}};
  ASSERT_TRUE(Client([&](TScriptedClient& c) { c.Backup("Base", true, base); }).done);
  const int64_t baseSize = SizeOf(PageFile());
  std::vector<TUploadFile> crashed = {{"b", RandomBytes(2 * kChunkSize, 2), true}};
  ASSERT_TRUE(Client([&](TScriptedClient& c) { c.Backup("Crashed", true, crashed); }).done);
  ASSERT_EQ(ChunkRows(), 5);
  const std::string crashedName = Today("Crashed");
  int64_t row = 0;
  {
    // The state of a crash after the index committed and before the catalogue did.
    TKelvaraStorageDatabase db(StorageFolder());
    auto r = db.Catalogue().Query("select id from archives where file_name=?", {crashedName});
    ASSERT_FALSE(r.Eof());
    row = r.FieldAsInteger(0);
    db.Catalogue().ExecSQL("delete from archives where id=?", {row});
  }
  WriteFile(UserFolder() / TKelvaraBackupReceiver::kRegistrationIntentName,
            "file=" + crashedName + "\nrow=" + std::to_string(row) + "\n");
  WriteFile(UserFolder() / "~00A1B2C.tmp", "half an archive");
  WriteFile(UserFolder() / (std::string(".") + TKelvaraBackupReceiver::kRegistrationIntentName +
                            ".a1B2c3"),
            "half a note");
  WriteFile(UserFolder() / "Stray 20200101.kvb", "not ours to judge");

  std::vector<TUploadFile> next = {{"c", RandomBytes(2 * kChunkSize, 3), true}};
  auto outcome = Client([&](TScriptedClient& c) { EXPECT_EQ(c.Backup("Next", true, next), 1); });
  ASSERT_TRUE(outcome.done) << outcome.message << " / " << server->ErrorOutput();
  EXPECT_EQ(ArchiveFiles(UserFolder()),
            (std::vector<std::string>{Today("Base"), Today("Next"), "Stray 20200101.kvb"}));
  // Nothing but the archives, the page file and the index is left in the folder.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(UserFolder()))
    if (e.path().extension() != ".kvb" && e.path().filename().string().rfind("index.db3", 0) != 0)
      left.push_back(e.path().filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{"BLK16.DAT"}));
  {
    TKelvaraStorageDatabase db(StorageFolder());
    db.OpenUserIndex("alice");
    // The new archive may well get the catalogue row that never committed: the index rows
    // under that number must be its own only.
    auto files = db.Index().Query("select filename from fileitems");
    std::vector<std::string> names;
    for (; !files.Eof(); files.Next()) names.push_back(files.FieldAsString(0));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(db.Index().Query("select count(*) from freeblocks16K").FieldAsInteger(0), 0);
  }
  // The two released pages took the two new chunks: the file did not grow.
  EXPECT_EQ(SizeOf(PageFile()), baseSize + 2 * kChunkPageSize);
  EXPECT_EQ(ChunkRows(), 5);
  EXPECT_EQ(Archives()->Count(), 2);
  // Each repair is one line of the monthly log.
  const std::string log =
      ReadFile(server->Home() / "log" / TKelvaraService::LogFileName(NowDateTime()));
  EXPECT_EQ(test::Occurrences(log, "Account \"alice\": the registration of archive \"" +
                                       crashedName +
                                       "\" that did not finish was undone: its file and its rows "
                                       "in index.db3 were removed."),
            1u)
      << log;
  EXPECT_EQ(test::Occurrences(log, "Account \"alice\": the temporary archive \"~00A1B2C.tmp\" of "
                                   "an upload that did not finish was removed."),
            1u)
      << log;

  // A crash between the rename and any commit: the note names the file, without a row.
  WriteFile(UserFolder() / "Late 20200101.kvb", "renamed, never registered");
  WriteFile(UserFolder() / TKelvaraBackupReceiver::kRegistrationIntentName,
            "file=Late 20200101.kvb\nrow=-1\n");
  outcome = Client([&](TScriptedClient& c) {
    EXPECT_EQ(c.Backup("Later", false, {{"d", RandomBytes(10, 4)}}), 1);
  });
  ASSERT_TRUE(outcome.done) << outcome.message;
  EXPECT_FALSE(std::filesystem::exists(UserFolder() / "Late 20200101.kvb"));
  EXPECT_EQ(Archives()->Count(), 3);
}

TEST_F(UploadTest, AdministrationSessionWithoutAnAccountCannotReachSeriesOrUploads) {
  ServerTestClient admin(server->Port());
  admin.Connect();
  ASSERT_EQ(admin.SendVersion(), ProtocolVersion);
  admin.OpenSession(true, "plumtreevexon");
  ASSERT_EQ(admin.ReceiveReply().first, rplLoginAccepted);
  ASSERT_EQ(admin.ReceiveReply().first, rplServerReady);
  admin.SendStringPacket(cmdFindBackupID, "Job");
  EXPECT_EQ(admin.ReceiveReply().first, rplInvalidCommand);
  EXPECT_TRUE(admin.ClosedByServer());
  EXPECT_FALSE(std::filesystem::exists(StorageFolder() / "administrator"));
}

TEST(UploadFreeSpace, OnlyAnExistingFolderOnAFullVolumeCountsAsLow) {
  TempDir dir;
  EXPECT_FALSE(IsDiskSpaceLow(dir.path(), 0));
  EXPECT_TRUE(IsDiskSpaceLow(dir.path(), UINT64_MAX));
  EXPECT_FALSE(IsDiskSpaceLow(dir.path() / "missing", UINT64_MAX));
  // The real threshold of 50 MB, on a volume that has room for the tests.
  EXPECT_FALSE(IsDiskSpaceLow(dir.path()));
}

// The server's home holds every user's backups: after whole and deduplicated uploads (the
// harness made the config folder with its own, wider mask) no file or folder below it is
// open to group or others.
TEST_F(UploadTest, NothingUnderTheServersHomeIsOpenToOtherUsers) {
  auto outcome = Client([&](TScriptedClient& c) {
    EXPECT_EQ(c.Backup("Plain", false, {{"a", RandomBytes(5000, 1)}}), 1);
    EXPECT_EQ(c.Backup("Chunks", true, {{"b", RandomBytes(40000, 2), true}}), 1);
  });
  ASSERT_TRUE(outcome.done) << outcome.message;
  ASSERT_TRUE(ServerProcess::WaitUntil(
      [&] { return std::filesystem::exists(server->Home() / "log"); }));
  std::vector<std::string> open;
  size_t seen = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(server->Home())) {
    // The catalogue's -wal and -shm files come and go with its connections: one that is gone
    // since the folder was read is open to nobody (its status reads "not found", whose
    // permissions are "unknown", every bit set). One that is there is checked as it is now.
    std::error_code error;
    const auto status = std::filesystem::symlink_status(e.path(), error);
    if (status.type() == std::filesystem::file_type::not_found) continue;
    ASSERT_FALSE(error) << e.path() << ": " << error.message();
    ++seen;
    const auto perms = static_cast<unsigned>(status.permissions());
    if ((perms & 077) != 0) {
      char mode[16];
      std::snprintf(mode, sizeof mode, "%04o", perms);
      open.push_back(std::filesystem::relative(e.path(), server->Home()).string() + " " + mode);
    }
  }
  EXPECT_GE(seen, 8u);  // config, storage, log, their databases, the user folder, the archives
  EXPECT_EQ(open, std::vector<std::string>{});
}

// A registration note left behind by a registration that committed (its removal failed) names
// a catalogue row that a later archive may have taken: the next upload's recovery leaves that
// archive's index rows alone.
TEST_F(UploadTest, AStaleRegistrationNoteNeverTouchesTheRowsOfAnotherArchive) {
  ASSERT_TRUE(Client([&](TScriptedClient& c) {
                EXPECT_EQ(c.Backup("Keep", true, {{"kept", RandomBytes(40000, 1), true}}), 1);
              }).done);
  int64_t row = 0;
  {
    TKelvaraStorageDatabase db(StorageFolder());
    row = db.Catalogue().Query("select id from archives").FieldAsInteger(0);
  }
  // The note of an archive since deleted, whose row number "Keep" now holds.
  WriteFile(UserFolder() / TKelvaraBackupReceiver::kRegistrationIntentName,
            "file=Gone 20200101.kvb\nrow=" + std::to_string(row) + "\n");
  auto outcome = Client([&](TScriptedClient& c) {
    EXPECT_EQ(c.Backup("Next", false, {{"next", RandomBytes(100, 2)}}), 1);
  });
  ASSERT_TRUE(outcome.done) << outcome.message;
  EXPECT_FALSE(std::filesystem::exists(UserFolder() / TKelvaraBackupReceiver::kRegistrationIntentName));
  TKelvaraStorageDatabase db(StorageFolder());
  db.OpenUserIndex("alice");
  EXPECT_EQ(db.Index()
                .Query("select count(*) from fileitems where archive_id=?", {row})
                .FieldAsInteger(0),
            1);
  EXPECT_EQ(db.Index().Query("select count(*) from fileparts").FieldAsInteger(0), 3);
  EXPECT_EQ(db.Index().Query("select count(*) from freeblocks16K").FieldAsInteger(0), 0);
}

// The catalogue is shared by all accounts and SQLite hands a freed row number to the next
// insert: when another account's upload takes the number of an interrupted registration, the
// interrupted account's next upload still undoes that registration in its own index.
TEST_F(UploadTest, RecoveryUndoesTheIndexRowsEvenWhenAnotherAccountTookTheRowNumber) {
  ASSERT_TRUE(Client([&](TScriptedClient& c) {
                EXPECT_EQ(c.Backup("Crashed", true, {{"lost", RandomBytes(40000, 1), true}}), 1);
              }).done);
  const std::string crashedName = Today("Crashed");
  int64_t row = 0;
  {
    TKelvaraStorageDatabase db(StorageFolder());
    row = db.Catalogue()
              .Query("select id from archives where file_name=?", {crashedName})
              .FieldAsInteger(0);
    db.Catalogue().ExecSQL("delete from archives where id=?", {row});
  }
  WriteFile(UserFolder() / TKelvaraBackupReceiver::kRegistrationIntentName,
            "file=" + crashedName + "\nrow=" + std::to_string(row) + "\n");
  ASSERT_TRUE(Client([&](TScriptedClient& c) {
                EXPECT_EQ(c.Backup("Bobs", false, {{"b", RandomBytes(100, 2)}}), 1);
              }, "bob").done);
  {
    TKelvaraStorageDatabase db(StorageFolder());
    ASSERT_EQ(db.Catalogue().Query("select user from archives where id=?", {row}).FieldAsString(0),
              "bob");
  }

  ASSERT_TRUE(Client([&](TScriptedClient& c) {
                EXPECT_EQ(c.Backup("Next", false, {{"next", RandomBytes(100, 3)}}), 1);
              }).done);
  EXPECT_FALSE(std::filesystem::exists(UserFolder() / crashedName));
  TKelvaraStorageDatabase db(StorageFolder());
  db.OpenUserIndex("alice");
  auto files = db.Index().Query("select filename from fileitems");
  std::vector<std::string> names;
  for (; !files.Eof(); files.Next()) names.push_back(files.FieldAsString(0));
  EXPECT_EQ(names, std::vector<std::string>{"next"});
  EXPECT_EQ(db.Index().Query("select count(*) from fileparts").FieldAsInteger(0), 0);
  EXPECT_EQ(db.Index()
                .Query("select count(*) from folderitems where archive_id=?", {row})
                .FieldAsInteger(0),
            0);
  // The lost archive's three chunks are free pages now, no longer referenced.
  EXPECT_EQ(ChunkRows(), 0);
  // Bob's archive is untouched.
  ASSERT_EQ(Archives("bob")->Count(), 1);
}

// An upload that names another account's series gets a series of its own: the owner's archive
// keeps its lock, the owner's next backup of the series registers, and the intruder's archive
// stands in a series that only the intruder sees.
TEST_F(UploadTest, AnUploadIntoAnotherAccountsSeriesStartsASeriesOfItsOwn) {
  const std::vector<TUploadFile> files = {{"a", RandomBytes(100, 1)}};
  TKelvaraArchiveID series;
  ASSERT_TRUE(Client([&](TScriptedClient& c) {
                EXPECT_EQ(c.Backup("Docs", false, files), 1);
                bool found = false;
                series = c.FindBackupID("Docs", found);
                EXPECT_TRUE(found);
              }).done);
  TKelvaraArchiveID next = series;
  next.Sequence = 2;
  auto outcome = Client([&](TScriptedClient& c) {
    EXPECT_EQ(c.BackupInto(next, "Docs", false, files), 1);
  }, "bob");
  ASSERT_TRUE(outcome.done) << outcome.message;
  ASSERT_EQ(Archives()->Count(), 1);
  EXPECT_TRUE(Archives()->GetItem(0)->Locked);

  outcome = Client([&](TScriptedClient& c) { EXPECT_EQ(c.Backup("Docs", false, files), 1); });
  ASSERT_TRUE(outcome.done) << outcome.message;
  auto own = Archives();
  ASSERT_EQ(own->Count(), 2);
  EXPECT_EQ(own->GetItem(1)->ArchiveID.BackupID, series.BackupID);
  EXPECT_EQ(own->GetItem(1)->ArchiveID.Sequence, 2);

  auto bobs = Archives("bob");
  ASSERT_EQ(bobs->Count(), 1);
  EXPECT_NE(bobs->GetItem(0)->ArchiveID.BackupID, series.BackupID);
  EXPECT_TRUE(bobs->GetItem(0)->Locked);
  outcome = Client([&](TScriptedClient& c) {
    bool found = false;
    EXPECT_EQ(c.FindBackupID("Docs", found).BackupID, bobs->GetItem(0)->ArchiveID.BackupID);
    EXPECT_TRUE(found);
  }, "bob");
  ASSERT_TRUE(outcome.done) << outcome.message;
}

}  // namespace
