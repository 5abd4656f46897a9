// The chunk page file against the real kelvarasvc when its index does not tell the whole
// story: an account's index.db3 and the catalogue put back from copies older than BLK16.DAT
// (the way back the server itself names for a damaged file), and a server killed in the
// middle of a deduplicated upload. Pages are cut only back to the server's own mark; pages the
// index does not list are kept whole and named once in the monthly log, and every archive of
// either copy of the databases restores to the bytes that were backed up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/engine/RestoreTestSupport.h"
#include "server/KelvaraChunkStorage.h"
#include "server/KelvaraDatabase.h"
#include "server/KelvaraService.h"
#include "server/UploadClient.h"
#include "StorageChecks.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"

namespace kelvara {
namespace {

using test::ServerProcess;
using test::TClientOutcome;
using test::TRestoreClient;
using test::TScriptedClient;
using test::TUploadFile;
namespace fs = std::filesystem;

constexpr const char* kOlgaPassword = "older-pw";
constexpr const char* kKeptPagesText = " pages of BLK16.DAT beyond what index.db3 lists are kept";

// `chunks` whole chunks of bytes that no other seed repeats.
std::vector<uint8_t> ChunkBytes(int chunks, uint32_t seed) {
  std::vector<uint8_t> out(static_cast<size_t>(chunks) * kChunkSize);
  uint32_t x = seed * 2654435761u + 17;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

class OlderIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    test::AddAccount(server, "olga", kOlgaPassword);
    server.Start();
  }

  fs::path Storage() const { return server.Home() / "storage"; }
  fs::path UserFolder() const { return Storage() / "olga"; }
  fs::path PageFile() const { return UserFolder() / kChunkPageFileName; }
  int64_t PageFileSize() const {
    std::error_code ec;
    const auto size = fs::file_size(PageFile(), ec);
    return ec ? -1 : static_cast<int64_t>(size);
  }
  std::string ServerLog() const {
    const fs::path log = server.Home() / "log" / TKelvaraService::LogFileName(NowDateTime());
    return fs::exists(log) ? test::ReadFile(log) : std::string();
  }

  // A deduplicated backup of `files` as job `job` by the scripted client, run to its end or
  // broken off by `beforeEnd`; the value of rplBackupRegistered, -1 when there was none.
  int32_t Backup(const std::string& job, std::vector<TUploadFile> files,
                 const std::function<void()>& beforeEnd = {}) {
    for (auto& f : files) f.dedupe = true;
    int32_t registered = -1;
    for (int attempt = 0;; ++attempt) {
      TScriptedClient c(server.Port(), "olga", kOlgaPassword);
      const TClientOutcome outcome = c.Run([&](TScriptedClient& s) {
        registered = s.Backup(job, true, files, {}, beforeEnd);
      });
      // The session of the last client may not have ended yet.
      if (outcome.refused != lrAlreadyLoggedIn || attempt == 200) return registered;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // The newest archive of job `job` in the catalogue the server works with.
  TKelvaraArchiveID ArchiveOf(const std::string& job) {
    TKelvaraStorageDatabase db(Storage());
    TKelvaraArchiveList archives;
    db.GetUserArchives("olga", 0, 0, archives);
    TKelvaraArchiveID id;
    for (int i = 0; i < archives.Count(); ++i)
      if (archives.GetItem(i)->BackupName == job) id = archives.GetItem(i)->ArchiveID;
    return id;
  }

  // Restores archive `id` whole through the client component and compares each restored file
  // with `files`: "" when they are the same, else what differs.
  std::string RestoreDifferences(const TKelvaraArchiveID& id, const std::vector<TUploadFile>& files) {
    EXPECT_TRUE(ServerProcess::WaitUntil([&] { return server.ClientCount() == 0; }));
    const fs::path target = work / ("restored" + std::to_string(++restores));
    fs::create_directories(target);
    TRestoreClient c(server.Port());
    if (!c.Login("olga", kOlgaPassword) || !c.View(id) || !c.RestoreAllTo(id, target))
      return testing::PrintToString(c.Log);
    std::map<std::string, std::string> got;
    for (const auto& e : fs::recursive_directory_iterator(target))
      if (e.is_regular_file()) got[e.path().filename().string()] = test::ReadFile(e.path());
    std::string differences;
    for (const TUploadFile& f : files) {
      const auto it = got.find(f.name);
      if (it == got.end())
        differences += f.name + " was not restored\n";
      else if (it->second != std::string(f.data.begin(), f.data.end()))
        differences += f.name + " differs\n";
      got.erase(f.name);
    }
    for (const auto& [name, data] : got) differences += name + " was restored but never backed up\n";
    return differences;
  }

  // Copies of the account's index and of the catalogue (with what their write-ahead logs hold)
  // into `copy`, or back from it over the server's, as an administrator restores them.
  void SaveDatabases(const fs::path& copy) {
    fs::create_directories(copy);
    for (const fs::path& file : DatabaseFiles())
      for (const char* suffix : {"", "-wal"}) {
        const fs::path from = file.string() + suffix;
        const fs::path to = copy / (file.filename().string() + suffix);
        fs::remove(to);
        if (fs::exists(from)) fs::copy_file(from, to);
      }
  }
  void PutDatabasesBack(const fs::path& copy) {
    for (const fs::path& file : DatabaseFiles())
      for (const char* suffix : {"", "-wal", "-shm"}) {
        const fs::path from = copy / (file.filename().string() + suffix);
        const fs::path to = file.string() + suffix;
        fs::remove(to);
        if (fs::exists(from)) fs::copy_file(from, to);
      }
  }
  std::vector<fs::path> DatabaseFiles() const {
    return {UserFolder() / "index.db3", Storage() / "kelvara.db3"};
  }

  ServerProcess server;
  test::TempDir work;
  int restores = 0;
};

TEST_F(OlderIndex, OlderCopiesPutBackKeepEveryPageAndBothStatesRestoreWhole) {
  // The older state: an archive kept, and one deleted (as the purge does) whose pages end the
  // file as free pages of the index.
  const std::vector<TUploadFile> kept = {{"kept.bin", ChunkBytes(40, 1)}};
  const std::vector<TUploadFile> gone = {{"gone.bin", ChunkBytes(30, 2)}};
  ASSERT_EQ(Backup("Kept", kept), 1);
  ASSERT_EQ(Backup("Gone", gone), 1);
  ASSERT_EQ(server.Stop(), 0);
  {
    TKelvaraStorageDatabase db(Storage());
    ASSERT_TRUE(db.DeleteArchive("olga", ArchiveOf("Gone"), true));
  }
  ASSERT_EQ(PageFileSize(), 70 * kChunkPageSize);
  SaveDatabases(work / "older");

  // The newer state: its new chunks take the 30 free pages first, then 20 more at the end.
  server.StartKeepingPort();
  const std::vector<TUploadFile> newer = {{"kept.bin", ChunkBytes(40, 1)},
                                          {"newer.bin", ChunkBytes(50, 3)}};
  ASSERT_EQ(Backup("Newer", newer), 1);
  ASSERT_EQ(server.Stop(), 0);
  const int64_t newerSize = PageFileSize();
  ASSERT_EQ(newerSize, 90 * kChunkPageSize);
  const std::string newerPages = test::ReadFile(PageFile());
  SaveDatabases(work / "newer");

  // The older copies back, with the chunk cleanup checking the folder all the while.
  PutDatabasesBack(work / "older");
  server.SetEnv("KELVARA_CLEANUP_ROUND_MS", "50");
  server.SetEnv("KELVARA_CLEANUP_SCAN_MS", "100");
  server.SetEnv("KELVARA_CLEANUP_CHECK_MS", "100");
  server.SetEnv("KELVARA_CLEANUP_RECHECK_MS", "100");
  server.SetEnv("KELVARA_TRIM_PAUSE_MS", "0");
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    server.StartKeepingPort();
    EXPECT_EQ(PageFileSize(), newerSize) << "the start cut the page file";
    // Several checks of the cleanup thread, which would trim the older index's free pages.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(PageFileSize(), newerSize) << "the cleanup cut the page file";
    ASSERT_EQ(server.Stop(), 0);
  }
  server.StartKeepingPort();
  // New chunks go after the kept pages; none goes into a page the older index lists as free.
  const std::vector<TUploadFile> later = {{"kept.bin", ChunkBytes(40, 1)},
                                          {"later.bin", ChunkBytes(10, 4)}};
  ASSERT_EQ(Backup("Later", later), 1);
  EXPECT_EQ(PageFileSize(), newerSize + 10 * kChunkPageSize);
  EXPECT_TRUE(test::ReadFile(PageFile()).compare(0, newerPages.size(), newerPages) == 0)
      << "a page of the newer archive changed";
  EXPECT_EQ(RestoreDifferences(ArchiveOf("Kept"), kept), "");
  EXPECT_EQ(RestoreDifferences(ArchiveOf("Later"), later), "");
  ASSERT_EQ(server.Stop(), 0);
  std::string log = ServerLog();
  EXPECT_EQ(test::Occurrences(log, kKeptPagesText), 1u) << log;
  EXPECT_NE(log.find("Account \"olga\": 20" + std::string(kKeptPagesText) +
                     "; the index may be older than the page file."),
            std::string::npos)
      << log;

  // The newer copies back: the newer archive is whole, and the later backup's pages, which
  // that index does not list, are the next thing the log names.
  PutDatabasesBack(work / "newer");
  server.StartKeepingPort();
  EXPECT_EQ(PageFileSize(), newerSize + 10 * kChunkPageSize);
  EXPECT_EQ(RestoreDifferences(ArchiveOf("Newer"), newer), "");
  EXPECT_EQ(RestoreDifferences(ArchiveOf("Kept"), kept), "");
  ASSERT_EQ(server.Stop(), 0);
  EXPECT_TRUE(test::ReadFile(PageFile()).compare(0, newerPages.size(), newerPages) == 0);
  log = ServerLog();
  EXPECT_EQ(test::Occurrences(log, kKeptPagesText), 2u) << log;
  EXPECT_NE(log.find("Account \"olga\": 10" + std::string(kKeptPagesText)), std::string::npos)
      << log;
}

TEST_F(OlderIndex, UploadKilledMidwayIsCutBackToItsOwnMark) {
  const std::vector<TUploadFile> kept = {{"kept.bin", ChunkBytes(8, 11)}};
  ASSERT_EQ(Backup("Kept", kept), 1);
  const int64_t before = PageFileSize();
  ASSERT_EQ(before, 8 * kChunkPageSize);

  // Killed once its pages are in the file, before the client ends the upload.
  bool markedBeforeKill = false;
  Backup("Killed", {{"big.bin", ChunkBytes(200, 12)}}, [&] {
    EXPECT_TRUE(ServerProcess::WaitUntil([&] { return PageFileSize() > before; }));
    markedBeforeKill = ReadPageMark(UserFolder()) == 8;
    server.Kill();
  });
  EXPECT_TRUE(markedBeforeKill) << "pages were appended without the mark on disk";
  ASSERT_GT(PageFileSize(), before);

  server.StartKeepingPort();
  EXPECT_EQ(PageFileSize(), before);
  EXPECT_FALSE(fs::exists(UserFolder() / kPageMarkName));
  EXPECT_EQ(test::ExpectStorageConsistent(Storage(), "olga"), 1);
  const std::vector<TUploadFile> next = {{"next.bin", ChunkBytes(5, 13)}};
  ASSERT_EQ(Backup("Next", next), 1);
  EXPECT_EQ(PageFileSize(), before + 5 * kChunkPageSize);
  EXPECT_EQ(RestoreDifferences(ArchiveOf("Kept"), kept), "");
  EXPECT_EQ(RestoreDifferences(ArchiveOf("Next"), next), "");
  ASSERT_EQ(server.Stop(), 0);
  EXPECT_EQ(ServerLog().find(kKeptPagesText), std::string::npos) << ServerLog();
}

}  // namespace
}  // namespace kelvara
