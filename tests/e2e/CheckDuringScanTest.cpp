// The store's check applied while the client scans, after it took its base contents from the
// real kelvarasvc: a file of the base whose chunks the check dropped is taken over by the run as
// the base lists it, is registered as unavailable (no reference of it counted, a line in the
// monthly log) and is sent again by the next run, whose archive restores whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "client/engine/RestoreTestSupport.h"
#include "code/DateUtils.h"
#include "server/KelvaraChunkStorage.h"
#include "server/ChunkStoreVerification.h"
#include "server/KelvaraDatabase.h"
#include "server/KelvaraService.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using std::string;

constexpr const char* kScanPassword = "scan-pw";

string ScanTestBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

// Each file entry of archive `id` of "olga": "<name> <status> <data sequence> <references>",
// by name.
std::vector<string> IndexRowsOf(const fs::path& storage, const TKelvaraArchiveID& id) {
  TKelvaraStorageDatabase db(storage);
  db.OpenUserIndex("olga");
  TKelvaraArchiveDescriptor archive;
  int64_t row = 0;
  std::vector<string> rows;
  if (!db.GetArchive("olga", id, archive, &row)) return rows;
  auto files = db.Index().Query(
      "select filename, status, sequence_nr, "
      "(select count(*) from fileparts where file_id = fileitems.id) "
      "from fileitems where archive_id=? order by filename",
      {row});
  for (; !files.Eof(); files.Next())
    rows.push_back(files.FieldAsString(0) + " " + files.FieldAsString(1) + " " +
                   files.FieldAsString(2) + " " + files.FieldAsString(3));
  return rows;
}

// The archives of "olga" in creation order.
std::vector<TKelvaraArchiveID> ArchivesOfOlga(const fs::path& storage) {
  TKelvaraStorageDatabase db(storage);
  TKelvaraArchiveList list;
  db.GetUserArchives("olga", 0, 0, list);
  std::vector<TKelvaraArchiveID> ids;
  for (int32_t i = 0; i < list.Count(); ++i) ids.push_back(list.GetItem(i)->ArchiveID);
  return ids;
}

TEST(CheckDuringScan, AFileWhoseChunksTheCheckDroppedIsRegisteredUnavailableAndSentAgain) {
  test::ServerProcess server;
  // The server never checks by itself: the test applies the check at the moment it means.
  server.SetEnv("KELVARA_STORE_CHECK_MS", "86400000");
  test::TempDir work;
  const fs::path tree = work / "tree";
  fs::create_directories(tree);
  test::WriteFile(tree / "kept.bin", ScanTestBytes(40000, 1));
  test::WriteFile(tree / "lost.bin", ScanTestBytes(50000, 2));
  const fs::path storage = server.Home() / "storage";
  const fs::path folder = storage / "olga";
  test::AddAccount(server, "olga", kScanPassword);
  server.Start();
  const auto job = test::FolderJob(tree, "Scan", 0, btDeduplication, bmIncremental);
  test::TRestoreClient c(server.Port());
  ASSERT_TRUE(c.Login("olga", kScanPassword)) << testing::PrintToString(c.Log);
  ASSERT_EQ(c.Backup(*job), "BackupDone") << testing::PrintToString(c.Log);

  // The pages of lost.bin come to hold other data, which makes the store unverified.
  std::vector<int64_t> lostPages;
  {
    TKelvaraSQLDatabase index((folder / "index.db3").string());
    index.Open();
    auto pages = index.Query(
        "select fileparts.page from fileparts, fileitems where fileparts.file_id = fileitems.id "
        "and fileitems.filename = 'lost.bin'");
    for (; !pages.Eof(); pages.Next()) lostPages.push_back(pages.FieldAsInteger(0));
  }
  ASSERT_EQ(lostPages.size(), 4u);
  {
    auto lock = TKelvaraChunkStoreLock::Acquire(folder / kChunkPageFileName);
    TKelvaraChunkStorage pages(folder / kChunkPageFileName);
    pages.Open();
    const std::vector<uint8_t> other(kChunkSize, 0x5A);
    for (const int64_t page : lostPages) {
      pages.SeekPage(page);
      pages.WritePage(other.data(), kChunkSize, 0x5A5A5A5A, TMD5Digest{});
    }
    pages.Flush();
  }

  // The next run takes its base contents, and while it scans the check applies.
  test::WriteFile(tree / "new.bin", ScanTestBytes(30000, 3));
  int checks = 0;
  c.Client->OnBackupScanLocalFolder = [&](TKelvaraCSClient&, const string&) {
    if (checks++ > 0) return;
    const TChunkStoreVerification done = VerifyChunkStore(folder);
    EXPECT_EQ(done.Outcome, TChunkStoreVerification::Verified)
        << testing::PrintToString(done.Lines);
    EXPECT_EQ(done.RowsDropped, 4);
  };
  ASSERT_EQ(c.Backup(*job), "BackupDone") << testing::PrintToString(c.Log);
  ASSERT_EQ(checks, 1) << "the scan never reached the folder";
  c.Client->OnBackupScanLocalFolder = nullptr;
  const std::vector<TKelvaraArchiveID> afterCheck = ArchivesOfOlga(storage);
  ASSERT_EQ(afterCheck.size(), 2u);
  ASSERT_EQ(IndexRowsOf(storage, afterCheck[1]),
            (std::vector<string>{"kept.bin 0 1 3", "lost.bin 1 1 0", "new.bin 0 2 2"}));

  // The next run sends lost.bin again, and its archive restores whole.
  ASSERT_EQ(c.Backup(*job), "BackupDone") << testing::PrintToString(c.Log);
  const std::vector<TKelvaraArchiveID> all = ArchivesOfOlga(storage);
  ASSERT_EQ(all.size(), 3u);
  const std::vector<string> sentAgain = IndexRowsOf(storage, all[2]);
  EXPECT_EQ(sentAgain, (std::vector<string>{"kept.bin 0 1 3", "lost.bin 0 3 4", "new.bin 0 2 2"}))
      << "lost.bin was not sent again";
  const fs::path target = work / "restored";
  ASSERT_TRUE(c.View(all[2])) << testing::PrintToString(c.Log);
  ASSERT_TRUE(c.RestoreAllTo(all[2], target)) << testing::PrintToString(c.Log);
  EXPECT_EQ(test::DiffTrees(tree, target), "");
  c.Client->ShutdownAndWait();
  ASSERT_EQ(server.Stop(), 0);
  const string log =
      test::ReadFile(server.Home() / "log" / TKelvaraService::LogFileName(NowDateTime()));
  EXPECT_EQ(test::Occurrences(log, "was registered with 1 file unavailable, taken over from an "
                                   "earlier archive whose data are gone (\"lost.bin\")"),
            1u)
      << log;
}

}  // namespace
}  // namespace kelvara
