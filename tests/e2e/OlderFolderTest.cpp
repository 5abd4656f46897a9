// An account's folder put back from an older copy behind the real kelvarasvc's back: the next
// archive list removes the catalogue rows of the archives the copy lacks, as their files are
// gone, and names each in the monthly log with its account; no row goes without its line, and
// the archives the copy holds restore.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "client/engine/RestoreTestSupport.h"
#include "code/DateUtils.h"
#include "server/KelvaraDatabase.h"
#include "server/KelvaraService.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using std::string;
using test::TRestoreClient;

constexpr const char* kOlderPassword = "older-pw";

// The archive files the catalogue lists for `user`.
std::set<string> CatalogueRows(const fs::path& storage, const string& user) {
  TKelvaraStorageDatabase db(storage);
  TKelvaraArchiveList list;
  db.GetUserArchives(user, 0, 0, list);
  std::set<string> files;
  for (int32_t i = 0; i < list.Count(); ++i) files.insert(list.GetItem(i)->FileName);
  return files;
}

TEST(OlderAccountFolder, EveryCatalogueRowAListRemovesIsNamedInTheMonthlyLog) {
  test::ServerProcess server;
  test::TempDir work;
  const fs::path tree = work / "tree";
  test::MakeRestoreTree(tree);
  const fs::path storage = server.Home() / "storage";
  const fs::path folder = storage / "olga";
  test::AddAccount(server, "olga", kOlderPassword);
  server.Start();
  const auto plain = test::FolderJob(tree, "Plain", 0, btNormal, bmFull);
  const auto docs = test::FolderJob(tree, "Docs", 0, btDeduplication, bmFull);
  const auto backUp = [&](const TKelvaraBackupJob& job) {
    string error;
    const TKelvaraArchiveID id = test::BackupToServer(server.Port(), "olga", kOlderPassword, job, &error);
    EXPECT_NE(id.Sequence, 0) << error;
    return id;
  };
  const TKelvaraArchiveID olderPlain = backUp(*plain);
  const TKelvaraArchiveID olderDocs = backUp(*docs);
  ASSERT_EQ(server.Stop(), 0);
  ASSERT_TRUE(test::CopyTreeAll(folder, work / "olga-copy"));
  const std::set<string> older = CatalogueRows(storage, "olga");
  ASSERT_EQ(older.size(), 2u);

  server.StartKeepingPort();
  backUp(*plain);
  backUp(*docs);
  ASSERT_EQ(server.Stop(), 0);
  const std::set<string> before = CatalogueRows(storage, "olga");
  ASSERT_EQ(before.size(), 4u);

  fs::remove_all(folder);
  ASSERT_TRUE(test::CopyTreeAll(work / "olga-copy", folder));
  server.StartKeepingPort();
  {
    TRestoreClient c(server.Port());
    ASSERT_TRUE(c.Login("olga", kOlderPassword)) << testing::PrintToString(c.Log);
    c.Client->ListBackups(0, 0);
    ASSERT_TRUE(c.WaitFor("ArchiveList")) << testing::PrintToString(c.Log);
    EXPECT_EQ(c.Client->GetArchiveCount(), 2);
  }
  int restores = 0;
  for (const TKelvaraArchiveID& id : {olderPlain, olderDocs}) {
    TRestoreClient c(server.Port());
    ASSERT_TRUE(c.Login("olga", kOlderPassword));
    ASSERT_TRUE(c.View(id)) << testing::PrintToString(c.Log);
    const fs::path target = work / ("restored" + std::to_string(++restores));
    ASSERT_TRUE(c.RestoreAllTo(id, target)) << testing::PrintToString(c.Log);
    EXPECT_EQ(test::DiffTrees(tree, target), "");
  }
  ASSERT_EQ(server.Stop(), 0);

  EXPECT_EQ(CatalogueRows(storage, "olga"), older);
  // One line for each row the list removed, naming the archive and its account.
  const string log = test::ReadFile(server.Home() / "log" / TKelvaraService::LogFileName(NowDateTime()));
  const string removed = ") of user \"olga\" was removed from the catalogue: its file is missing from "
                         "the account's folder.\r\n";
  std::multiset<string> named;
  for (size_t at = log.find(removed); at != string::npos; at = log.find(removed, at + 1)) {
    const size_t start = log.rfind("  Archive \"", at);
    const size_t end = log.find("\" (ID=", start);
    ASSERT_TRUE(start != string::npos && end != string::npos && end < at) << log;
    named.insert(log.substr(start + 11, end - start - 11));
  }
  std::multiset<string> gone;
  for (const string& file : before)
    if (!older.count(file)) gone.insert(file);
  EXPECT_EQ(named, gone) << log;
}

}  // namespace
}  // namespace kelvara
