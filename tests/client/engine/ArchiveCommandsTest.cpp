// The archive commands of the client component against the real server program: list,
// contents, description (shown again in the list), search by pattern and date range, delete
// (gone from list and storage), the archive list dropping an archive whose file was removed,
// another account's archive out of reach, and the password change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "RestoreTestSupport.h"
#include "client/engine/BackupTestTree.h"
#include "server/KelvaraDatabase.h"
#include "support/TestSupport.h"

using namespace kelvara;
using namespace kelvara::test;
using namespace std::chrono_literals;

namespace {

const TKelvaraArchiveDescriptor* FindArchive(TKelvaraCSClient& c, const TKelvaraArchiveID& id) {
  for (int32_t i = 0; i < c.GetArchiveCount(); ++i)
    if (SameArchiveID(c.GetArchive(i)->ArchiveID, id)) return c.GetArchive(i);
  return nullptr;
}

bool List(TRestoreClient& c) {
  c.Log.clear();
  c.Client->ListBackups(0, 0);
  return c.WaitFor("ArchiveList");
}

}  // namespace

TEST(ArchiveCommands, ListDescribeSearchAndDeleteWorkOnTheAccountsOwnArchivesOnly) {
  ServerProcess server;
  server.Start();
  AddAccount(server, "alice", "pw");
  AddAccount(server, "bob", "pw");
  TempDir dir;
  MakeBackupTree(dir / "src", 40000);
  std::filesystem::remove(dir / "src" / "pipe");
  std::string error;
  auto jobA = FolderJob(dir / "src", "alpha", 0, btNormal, bmFull);
  auto jobB = FolderJob(dir / "src", "beta", 2, btDeduplication, bmFull);
  auto jobC = FolderJob(dir / "src", "gamma", 0, btNormal, bmFull);
  TKelvaraArchiveID a = BackupToServer(server.Port(), "alice", "pw", *jobA, &error);
  TKelvaraArchiveID b = BackupToServer(server.Port(), "alice", "pw", *jobB, &error);
  TKelvaraArchiveID c3 = BackupToServer(server.Port(), "alice", "pw", *jobC, &error);
  TKelvaraArchiveID bobs = BackupToServer(server.Port(), "bob", "pw", *jobA, &error);
  ASSERT_TRUE(a.Sequence && b.Sequence && c3.Sequence && bobs.Sequence) << error;

  TRestoreClient c(server.Port());
  ASSERT_TRUE(c.Login("alice", "pw"));
  ASSERT_TRUE(List(c));
  ASSERT_EQ(c.Client->GetArchiveCount(), 3);
  ASSERT_NE(FindArchive(*c.Client, a), nullptr);
  EXPECT_EQ(FindArchive(*c.Client, a)->BackupName, "alpha");
  EXPECT_EQ(FindArchive(*c.Client, bobs), nullptr);

  // Contents of one archive, and the refreshed list that then holds only that archive.
  ASSERT_TRUE(c.View(b));
  EXPECT_EQ(c.Client->GetArchiveCount(), 1);
  int32_t files = 0;
  for (int32_t i = 0; i < c.Client->ArchiveContents.Files.Count(); ++i)
    files += c.Client->ArchiveContents.Files.GetItem(i)->IsFile() ? 1 : 0;
  EXPECT_EQ(files, 9);
  EXPECT_FALSE(c.View(bobs));
  EXPECT_TRUE(c.Has("ArchiveContentsFailed 801: Archive " + ArchiveIDToStr(bobs) + " not found."));

  // Description, shown again in the list; another account's archive is not described.
  c.Client->SetArchiveComment(a, "before the move\r(second line)");
  ASSERT_TRUE(List(c));
  EXPECT_EQ(FindArchive(*c.Client, a)->Description, "before the move\r(second line)");
  c.Log.clear();
  c.Client->SetArchiveComment(bobs, "not mine");
  EXPECT_TRUE(c.WaitFor("ArchiveListFailed 801"));

  // Search by pattern (case of ASCII letters ignored) and modification date range.
  const double today = std::trunc(NowDateTime());
  c.Log.clear();
  c.Client->SearchFile("16K*", today - 1, today + 1);
  ASSERT_TRUE(c.WaitFor("FileSearchSuccess"));
  EXPECT_EQ(c.Client->SearchResults.Count(), 9);  // three files in each of three archives
  for (int32_t i = 0; i < c.Client->SearchResults.Count(); ++i)
    EXPECT_NE(c.Client->SearchResults.GetItem(i)->FileName.find("/sub/16k"), std::string::npos);
  c.Log.clear();
  c.Client->SearchFile("*.bin", today - 30, today - 20);
  ASSERT_TRUE(c.WaitFor("FileSearchSuccess"));
  EXPECT_EQ(c.Client->SearchResults.Count(), 0);

  // Delete: gone from the list and from the storage folder; a second delete fails, as does
  // deleting another account's archive; the session goes on.
  ASSERT_TRUE(List(c));
  const std::filesystem::path fileB =
      server.Home() / "storage" / "alice" / FindArchive(*c.Client, b)->FileName;
  ASSERT_TRUE(std::filesystem::exists(fileB));
  c.Log.clear();
  c.Client->DeleteArchive(b);
  ASSERT_TRUE(c.WaitFor("ArchiveDelete"));
  EXPECT_TRUE(c.Has("ArchiveDeleteSuccess"));
  EXPECT_FALSE(std::filesystem::exists(fileB));
  ASSERT_TRUE(List(c));
  EXPECT_EQ(FindArchive(*c.Client, b), nullptr);
  for (const auto& id : {b, bobs}) {
    c.Log.clear();
    c.Client->DeleteArchive(id);
    ASSERT_TRUE(c.WaitFor("ArchiveDelete"));
    EXPECT_TRUE(c.Has("ArchiveDeleteFailed"));
  }

  // An archive whose file was removed by hand leaves the list (and the catalogue) at the next
  // listing; one whose file is still there stays.
  const std::filesystem::path fileC =
      server.Home() / "storage" / "alice" / FindArchive(*c.Client, c3)->FileName;
  std::filesystem::remove(fileC);
  ASSERT_TRUE(List(c));
  EXPECT_EQ(FindArchive(*c.Client, c3), nullptr);
  EXPECT_NE(FindArchive(*c.Client, a), nullptr);
  TKelvaraStorageDatabase catalogue(server.Home() / "storage");
  TKelvaraArchiveDescriptor row;
  EXPECT_FALSE(catalogue.GetArchive("alice", c3, row));
  EXPECT_TRUE(catalogue.GetArchive("bob", bobs, row));
}

TEST(ArchiveCommands, PasswordChangeRefusesTheOldOneAndKeepsTheAccountDescription) {
  ServerProcess server;
  server.Start();
  AddAccount(server, "dora", "old-pw");
  {
    TRestoreClient c(server.Port());
    ASSERT_TRUE(c.Login("dora", "old-pw"));
    c.Client->ChangePassword("wrong", "new-pw");
    ASSERT_TRUE(c.WaitFor("PasswordChange"));
    EXPECT_TRUE(c.Has("PasswordChangeFailed"));
    c.Log.clear();
    c.Client->ChangePassword("old-pw", "new-pw");
    ASSERT_TRUE(c.WaitFor("PasswordChange"));
    EXPECT_TRUE(c.Has("PasswordChanged"));
    EXPECT_EQ(c.Client->Password, "new-pw");
  }
  ASSERT_TRUE(ServerProcess::WaitUntil([&] { return server.ClientCount() == 0; }));
  {
    TRestoreClient old(server.Port());
    EXPECT_FALSE(old.Login("dora", "old-pw"));
    EXPECT_TRUE(old.Has("AuthFailure 802"));
  }
  TRestoreClient fresh(server.Port());
  EXPECT_TRUE(fresh.Login("dora", "new-pw"));
  server.WithConfig([](TKelvaraConfigDatabase& db) {
    bool found = false;
    for (const auto& line : db.GetUserList())
      if (line.find(";dora;") != std::string::npos) {
        found = true;
        EXPECT_NE(line.find("account of dora"), std::string::npos) << line;
      }
    EXPECT_TRUE(found);
  });
}

TEST(ArchiveCommands, TheAdministratorListsAccountsAndImpersonatingOneSeesItsArchives) {
  ServerProcess server;
  server.Start();
  AddAccount(server, "alice", "pw");
  server.WithConfig([](TKelvaraConfigDatabase& db) {
    db.UpdateUser("administrator", std::string("admin-pw"), kAccountAdministrator, "the admin");
  });
  TempDir dir;
  std::filesystem::create_directories(dir / "src");
  WriteFile(dir / "src" / "a.txt", "alice's file\n");
  std::string error;
  auto job = FolderJob(dir / "src", "alice job", 0, btNormal, bmFull);
  TKelvaraArchiveID id = BackupToServer(server.Port(), "alice", "pw", *job, &error);
  ASSERT_NE(id.Sequence, 0) << error;

  {
    // Not for an ordinary account: the failure ends its session.
    TRestoreClient user(server.Port());
    ASSERT_TRUE(user.Login("alice", "pw"));
    user.Client->ListAccounts();
    EXPECT_TRUE(user.WaitFor("AdminAccountListFailed"));
    EXPECT_TRUE(user.Main.PumpUntil([&] { return user.Shutdown; }, 30s));
  }
  ASSERT_TRUE(ServerProcess::WaitUntil([&] { return server.ClientCount() == 0; }));

  TRestoreClient admin(server.Port());
  ASSERT_TRUE(admin.Login("administrator", "admin-pw"));
  admin.Client->ListAccounts();
  ASSERT_TRUE(admin.WaitFor("AdminAccountListSuccess"));
  const auto& accounts = admin.Client->AccountList;
  EXPECT_NE(std::find(accounts.begin(), accounts.end(), "alice;account of alice"), accounts.end())
      << ::testing::PrintToString(accounts);
  EXPECT_NE(std::find(accounts.begin(), accounts.end(), "administrator;the admin"), accounts.end());

  ASSERT_TRUE(List(admin));
  EXPECT_EQ(admin.Client->GetArchiveCount(), 0);
  admin.Log.clear();
  admin.Client->Impersonate("Alice");
  ASSERT_TRUE(admin.WaitFor("AdminImpersonatedUser"));
  EXPECT_EQ(admin.Client->ImpersonatedUser, "alice");
  ASSERT_TRUE(List(admin));
  ASSERT_EQ(admin.Client->GetArchiveCount(), 1);
  EXPECT_TRUE(SameArchiveID(admin.Client->GetArchive(0)->ArchiveID, id));
  ASSERT_TRUE(admin.View(id));
  ASSERT_TRUE(admin.RestoreAllTo(id, dir / "restored"));
  EXPECT_EQ(DiffTrees(dir / "src", dir / "restored"), "");
}
