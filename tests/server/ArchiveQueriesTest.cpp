// The catalogue work behind the archive commands: the archive list drops an archive only when
// its file is definitely gone (never while the user folder cannot be examined), the offline
// mark of base contents, and the file search by pattern, date range, status, owner and limit.
#include "server/KelvaraArchiveQueries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/TestSupport.h"

using namespace kelvara;

namespace {

class ArchiveQueriesTest : public ::testing::Test {
 protected:
  ArchiveQueriesTest() : db_(dir_.path()) {}

  TKelvaraArchiveID Series(uint8_t first, int32_t sequence) {
    TKelvaraArchiveID id;
    for (size_t i = 0; i < 16; ++i) id.BackupID[i] = static_cast<uint8_t>(first + i);
    id.Sequence = sequence;
    return id;
  }

  std::filesystem::path Folder(const std::string& user) { return dir_.path() / user; }

  // An archive of `user` with `count` files "<prefix><n>.doc" (last modified on day `day`) in
  // one folder; `dataSequence` is the sequence that holds their data.
  void Register(const std::string& user, const TKelvaraArchiveID& id, const std::string& name,
                int count, double day, int32_t dataSequence, const std::string& prefix = "f") {
    // The account's index comes first, as at its login: an index made beside archive files
    // would be a damaged one's stand-in.
    db_.OpenUserIndex(user);
    test::WriteFile(Folder(user) / name, "archive bytes");
    TKelvaraBackupFolders folders;
    auto folder = std::make_unique<TKelvaraArchiveFolderDescriptor>();
    folder->ItemID = 1;
    folder->Path = "/home/" + user + "/";
    folders.Add(std::move(folder));
    TKelvaraBackupFiles files;
    auto sub = std::make_unique<TKelvaraArchiveFileDescriptor>();
    sub->ItemID = 1;
    sub->FolderID = 1;
    sub->FileName = "docs";
    sub->Flags = FileFlagDirectory;
    sub->SequenceNr = dataSequence;
    files.Add(std::move(sub));
    for (int i = 0; i < count; ++i) {
      auto f = std::make_unique<TKelvaraArchiveFileDescriptor>();
      f->ItemID = 2 + i;
      f->FolderID = 1;
      f->FileName = "docs/" + prefix + std::to_string(i) + ".doc";
      f->FileSize = 10 + i;
      f->LastModified = day + 0.5;
      f->SequenceNr = dataSequence;
      f->FileMD5.fill(static_cast<uint8_t>(0x40 + i));  // every stored file has its digest
      files.Add(std::move(f));
    }
    db_.OpenUserIndex(user);
    db_.RegisterArchive(user, Folder(user) / name, {id, "job " + name, day, false}, folders, files,
                        day + 30);
  }

  // The files of an archive as the base contents give them.
  void BaseContents(const std::string& user, const TKelvaraArchiveID& id, TKelvaraBackupFiles& files) {
    TKelvaraBackupFolders folders;
    TKelvaraArchiveDescriptor archive;
    int64_t row = 0;
    ASSERT_TRUE(db_.GetArchive(user, id, archive, &row));
    db_.LoadArchiveContents(row, folders, files);
    MarkOfflineFiles(db_, user, Folder(user), id, files);
  }

  // The number of archives listed; `dropped` receives "user/file" of each archive the list
  // removed from the catalogue.
  int32_t Listed(const std::string& user, std::vector<std::string>* dropped = nullptr) {
    db_.OpenUserIndex(user);
    TKelvaraArchiveList list;
    std::vector<TKelvaraArchiveDescriptor> removed;
    ListUserArchives(db_, user, Folder(user), TKelvaraArchiveID{}, true, 0, 0, list, &removed);
    if (dropped) {
      dropped->clear();
      for (const TKelvaraArchiveDescriptor& a : removed) dropped->push_back(a.UserName + "/" + a.FileName);
    }
    return list.Count();
  }

  test::TempDir dir_;
  TKelvaraStorageDatabase db_;
};

TEST_F(ArchiveQueriesTest, ListDropsOnlyArchivesWhoseFileIsDefinitelyGone) {
  Register("u", Series(1, 1), "a.kvb", 2, 45000, 1);
  Register("u", Series(1, 2), "b.kvb", 2, 45001, 2);
  Register("v", Series(9, 1), "c.kvb", 2, 45000, 1);
  EXPECT_EQ(Listed("u"), 2);

  // Each archive the list removes is handed back with its account, for the log to name.
  Register("u", Series(1, 3), "d.kvb", 2, 45002, 3);
  std::filesystem::remove(Folder("u") / "a.kvb");
  std::filesystem::remove(Folder("u") / "d.kvb");
  std::vector<std::string> dropped;
  EXPECT_EQ(Listed("u", &dropped), 1);
  EXPECT_EQ(dropped, (std::vector<std::string>{"u/a.kvb", "u/d.kvb"}));
  EXPECT_EQ(Listed("u", &dropped), 1);
  EXPECT_EQ(dropped, std::vector<std::string>{});
  TKelvaraArchiveDescriptor row;
  EXPECT_FALSE(db_.GetArchive("u", Series(1, 1), row));
  EXPECT_EQ(db_.Index().Query("select count(*) from fileitems").FieldAsInteger(0), 3);

  // The whole folder unreachable (a share that went away): nothing is taken for deleted.
  std::filesystem::rename(Folder("u"), dir_.path() / "u-away");
  EXPECT_EQ(Listed("u"), 1);
  EXPECT_TRUE(db_.GetArchive("u", Series(1, 2), row));
  std::filesystem::rename(dir_.path() / "u-away", Folder("u"));
  EXPECT_EQ(Listed("u"), 1);
  EXPECT_EQ(Listed("v"), 1);

  EXPECT_EQ(ArchiveFileState(Folder("u"), "b.kvb"), TArchiveFileState::Present);
  EXPECT_EQ(ArchiveFileState(Folder("u"), "nothing.kvb"), TArchiveFileState::Gone);
  EXPECT_EQ(ArchiveFileState(Folder("u"), "../v/c.kvb"), TArchiveFileState::Unknown);
  EXPECT_EQ(ArchiveFileState(Folder("u") / "b.kvb", "x"), TArchiveFileState::Unknown);
}

TEST_F(ArchiveQueriesTest, BaseContentsMarkExactlyTheFilesWhoseArchiveIsMissing) {
  Register("u", Series(1, 1), "one.kvb", 3, 45000, 1);
  Register("u", Series(1, 2), "two.kvb", 2, 45001, 2, "g");
  Register("u", Series(1, 3), "three.kvb", 2, 45002, 1);  // data still in sequence 1
  TKelvaraBackupFiles files;
  ASSERT_NO_FATAL_FAILURE(BaseContents("u", Series(1, 3), files));
  for (int32_t i = 0; i < files.Count(); ++i) EXPECT_EQ(files.GetItem(i)->Status, 0);

  std::filesystem::remove(Folder("u") / "one.kvb");
  MarkOfflineFiles(db_, "u", Folder("u"), Series(1, 3), files);
  for (int32_t i = 0; i < files.Count(); ++i) {
    const auto* f = files.GetItem(i);
    EXPECT_EQ(f->Status, f->IsFile() ? 1 : 0) << f->FileName;
  }
}

// An archive registered before files left out of an upload were marked kept their rows as
// stored ones (status 0) with an MD5 of zeros: the base contents mark those files, never a
// folder (whose digest is always zeros) nor a stored file.
TEST_F(ArchiveQueriesTest, BaseContentsMarkFilesThatAnOlderServerRegisteredWithoutData) {
  Register("u", Series(1, 1), "one.kvb", 3, 45000, 1);
  db_.Index().ExecSQL("update fileitems set filemd5='00000000000000000000000000000000' where "
                      "(filename='f1.doc') or (filename='docs')");
  TKelvaraBackupFiles files;
  ASSERT_NO_FATAL_FAILURE(BaseContents("u", Series(1, 1), files));
  std::map<std::string, int32_t> status;
  for (int32_t i = 0; i < files.Count(); ++i)
    status[files.GetItem(i)->FileName] = files.GetItem(i)->Status;
  EXPECT_EQ(status, (std::map<std::string, int32_t>{
                        {"docs", 0}, {"docs/f0.doc", 0}, {"docs/f1.doc", 1}, {"docs/f2.doc", 0}}));
}

TEST_F(ArchiveQueriesTest, SearchMatchesPatternAndDatesOfLiveFilesOfTheOwnerUpTo500) {
  Register("u", Series(1, 1), "many.kvb", 600, 45000, 1);
  Register("u", Series(2, 1), "other.kvb", 3, 45100, 1, "Report ");
  Register("v", Series(3, 1), "theirs.kvb", 3, 45100, 1, "Report ");
  db_.OpenUserIndex("u");

  TKelvaraArchiveSearchResultList hits;
  SearchFiles(db_, "u", "*.doc", 44000, 46000, hits);
  EXPECT_EQ(hits.Count(), kMaxSearchHits);

  hits.Clear();
  SearchFiles(db_, "u", "report*", 45099, 45101, hits);
  ASSERT_EQ(hits.Count(), 3);
  const TKelvaraArchiveSearchResult* hit = hits.GetItem(0);
  EXPECT_EQ(hit->FileName.rfind("/home/u/docs/Report ", 0), 0u) << hit->FileName;
  EXPECT_EQ(hit->BackupName, "job other.kvb");
  EXPECT_TRUE(SameArchiveID(hit->ArchiveID, Series(2, 1)));
  EXPECT_FALSE(hit->IsFolder);

  hits.Clear();
  SearchFiles(db_, "u", "report*", 45000, 45050, hits);
  EXPECT_EQ(hits.Count(), 0);

  // Files whose data archive was deleted (status 1) are not found.
  db_.Index().ExecSQL("update fileitems set status=1 where filename like 'Report 1%'");
  hits.Clear();
  SearchFiles(db_, "u", "Report*", 45099, 45101, hits);
  EXPECT_EQ(hits.Count(), 2);
  // Nor is a file an older server registered as stored with an MD5 of zeros: it never was.
  db_.Index().ExecSQL("update fileitems set filemd5='00000000000000000000000000000000' where "
                      "filename like 'Report 2%'");
  hits.Clear();
  SearchFiles(db_, "u", "Report*", 45099, 45101, hits);
  EXPECT_EQ(hits.Count(), 1);

  // A pattern is a value, never part of the statement.
  hits.Clear();
  EXPECT_NO_THROW(SearchFiles(db_, "u", "x') or 1=1 --", 0, 99999, hits));
  EXPECT_EQ(hits.Count(), 0);
}

}  // namespace
