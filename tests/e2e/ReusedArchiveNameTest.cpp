// An archive's name given to a later archive of its job once its file was gone, and the
// databases then put back from a copy that still lists the earlier archive under that name,
// against the real kelvarasvc and the client component: a restore of the earlier archive
// answers every file as unavailable under the archive's name, sends no byte of the archive that
// now holds the name, and the monthly log names the file once.
#include <gtest/gtest.h>

#include <filesystem>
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

constexpr const char* kReusedPassword = "reused-pw";

// The file name the catalogue of `storage` gives archive `id` of "olga".
string ArchiveFileNameOf(const fs::path& storage, const TKelvaraArchiveID& id) {
  TKelvaraStorageDatabase db(storage);
  TKelvaraArchiveDescriptor archive;
  return db.GetArchive("olga", id, archive) ? archive.FileName : string();
}

TEST(ReusedArchiveName, TheArchiveANameNoLongerHoldsIsAnsweredUnavailableWithNoByteOfTheOther) {
  for (const TKelvaraBackupType type : {btNormal, btDeduplication}) {
    SCOPED_TRACE(type == btNormal ? "normal" : "deduplicated");
    test::ServerProcess server;
    // The chunk store the older index makes unverified stays as it is: the restore is tested.
    server.SetEnv("KELVARA_STORE_CHECK_MS", "86400000");
    test::TempDir work;
    const fs::path tree = work / "tree";
    test::MakeRestoreTree(tree);
    const fs::path storage = server.Home() / "storage";
    const fs::path folder = storage / "olga";
    test::AddAccount(server, "olga", kReusedPassword);
    server.Start();
    const auto job = test::FolderJob(tree, "Docs", 0, type, bmFull);
    string error;
    const TKelvaraArchiveID earlier =
        test::BackupToServer(server.Port(), "olga", kReusedPassword, *job, &error);
    ASSERT_NE(earlier.Sequence, 0) << error;
    ASSERT_EQ(server.Stop(), 0);
    const string name = ArchiveFileNameOf(storage, earlier);
    ASSERT_FALSE(name.empty());
    const fs::path copy = work / "databases";
    fs::create_directories(copy);
    for (const fs::path& file : {storage / "kelvara.db3", folder / "index.db3"})
      fs::copy_file(file, copy / file.filename());

    // The file goes; the next backup of the job that day takes its name.
    fs::remove(folder / name);
    test::ChangeRestoreTree(tree);
    server.StartKeepingPort();
    const TKelvaraArchiveID later =
        test::BackupToServer(server.Port(), "olga", kReusedPassword, *job, &error);
    ASSERT_NE(later.Sequence, 0) << error;
    ASSERT_EQ(server.Stop(), 0);
    if (ArchiveFileNameOf(storage, later) != name)
      GTEST_SKIP() << "the day changed between the backups";

    for (const fs::path& file : {storage / "kelvara.db3", folder / "index.db3"}) {
      for (const char* suffix : {"-wal", "-shm"}) fs::remove(file.string() + suffix);
      fs::copy_file(copy / file.filename(), file, fs::copy_options::overwrite_existing);
    }
    server.StartKeepingPort();
    const fs::path target = work / "restored";
    fs::create_directories(target);
    int offline = 0;
    {
      test::TRestoreClient c(server.Port());
      ASSERT_TRUE(c.Login("olga", kReusedPassword)) << testing::PrintToString(c.Log);
      ASSERT_TRUE(c.View(earlier)) << testing::PrintToString(c.Log);
      EXPECT_TRUE(c.RestoreAllTo(earlier, target)) << testing::PrintToString(c.Log);
      for (const string& line : c.Log) {
        EXPECT_EQ(line.rfind("FileRestoreMD5Mismatch", 0), string::npos) << line;
        if (line.rfind("RestoreFileIsOffline ", 0) != 0) continue;
        ++offline;
        EXPECT_NE(line.find(" seq " + std::to_string(earlier.Sequence) + " " + name), string::npos)
            << line;
      }
    }
    EXPECT_GT(offline, 3);
    for (const auto& e : fs::recursive_directory_iterator(target))
      EXPECT_FALSE(e.is_regular_file()) << "written from the other archive: " << e.path();

    // An incremental run takes nothing over from the earlier archive, whose file holds the other
    // one: it sends every file again, and its archive holds them all.
    const auto incremental = test::FolderJob(tree, "Docs", 0, type, bmIncremental);
    const TKelvaraArchiveID next =
        test::BackupToServer(server.Port(), "olga", kReusedPassword, *incremental, &error);
    ASSERT_GT(next.Sequence, earlier.Sequence) << error;
    {
      TKelvaraStorageDatabase db(storage);
      TKelvaraArchiveDescriptor row;
      int64_t archiveRow = 0;
      ASSERT_TRUE(db.GetArchive("olga", next, row, &archiveRow));
      db.OpenUserIndex("olga");
      auto files = db.Index().Query(
          "select filename, status, sequence_nr from fileitems where archive_id=? and (flags & 1) = 0",
          {archiveRow});
      int count = 0;
      for (; !files.Eof(); files.Next(), ++count) {
        EXPECT_EQ(files.FieldAsInteger(1), 0) << files.FieldAsString(0);
        EXPECT_EQ(files.FieldAsInteger(2), next.Sequence) << files.FieldAsString(0);
      }
      EXPECT_GT(count, 3);
    }
    ASSERT_EQ(server.Stop(), 0);
    const string log =
        test::ReadFile(server.Home() / "log" / TKelvaraService::LogFileName(NowDateTime()));
    EXPECT_EQ(test::Occurrences(log, "the file of archive \"" + name + "\" is not that archive ("),
              1u)
        << log;
  }
}

}  // namespace
}  // namespace kelvara
