// Registering, listing, locking and deleting archives in the catalogue and the user's index,
// with deduplicated archives whose chunk lists lie in earlier archives of their series.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <system_error>

#include "code/ByteOrder.h"
#include "code/KelvaraErrors.h"
#include "code/KelvaraStorage.h"
#include "server/KelvaraChunkStorage.h"
#include "server/KelvaraDatabase.h"
#include "support/FailingFolderSync.h"
#include "support/TestSupport.h"

using namespace kelvara;

namespace {

// Flag bits of a file descriptor. kDir marks a folder entry. kDedup marks a file whose data is a
// chunk list at ArcOffset, with CompressedSize holding 16 bytes per entry.
constexpr int32_t kDir = 0x01;
constexpr int32_t kDedup = 0x80;

// One chunk-list entry: a chunk row id and its page, written as two 64-bit integers, 16 bytes in
// all.
struct Ref {
  int64_t chunk;
  int64_t page;
};

// Each test gets a fresh temp folder with a storage database opened on it, and Alice's index
// opened first. RegisterPlain opens the index of whichever user it registers for.
class ArchiveTest : public ::testing::Test {
 protected:
  ArchiveTest() : db_(dir_.path()) { db_.OpenUserIndex("alice"); }

  // Backup ID bytes run first, first+1, up to first+15, with sequence 1. For example, Series(0x10)
  // gives 10 11 through 1F. Tests pass different first bytes so their series never collide.
  TKelvaraArchiveID Series(uint8_t first) {
    TKelvaraArchiveID id;
    for (size_t i = 0; i < 16; ++i) id.BackupID[i] = static_cast<uint8_t>(first + i);
    id.Sequence = 1;
    return id;
  }

  // An archive file in the user folder; `refs` are written as chunk lists at offset 100
  // onwards, one list per entry, and `offsets` receives where each list lies.
  std::filesystem::path WriteArchive(const std::string& user, const std::string& name,
                                     const std::vector<std::vector<Ref>>& refs,
                                     std::vector<int64_t>* offsets = nullptr) {
    // 100 zero bytes come first, then the lists. With lists of 2 and 1 entries the offsets are 100
    // and 132. An archive with no lists is exactly 100 bytes, which GetArchive reports as
    // FileSize.
    ByteWriter w;
    w.Zeros(100);
    for (const auto& list : refs) {
      if (offsets) offsets->push_back(static_cast<int64_t>(w.Size()));
      for (const auto& r : list) {
        w.I64(r.chunk);
        w.I64(r.page);
      }
    }
    const auto folder = dir_.path() / user;
    std::filesystem::create_directories(folder);
    test::WriteFile(folder / name, std::string(w.Data().begin(), w.Data().end()));
    return folder / name;
  }

  // Fixed dates, folder 1 and an MD5 with AB as first byte and 01 as last let read-back compare
  // exact values. StreamSize is set equal to FileSize.
  static void AddFile(TKelvaraBackupFiles& files, int32_t item, const std::string& name,
                      int64_t size, int32_t flags, int32_t sequence, int64_t offset = 0,
                      int64_t compressed = 0) {
    auto f = std::make_unique<TKelvaraArchiveFileDescriptor>();
    f->ItemID = item;
    f->FileName = name;
    f->FileSize = size;
    f->Flags = flags;
    f->FolderID = 1;
    f->SequenceNr = sequence;
    f->ArcOffset = offset;
    f->CompressedSize = compressed;
    f->StreamSize = size;
    f->LastModified = 45000.5;
    f->CreationDate = 45000.25;
    f->FileMD5[0] = 0xAB;
    f->FileMD5[15] = 0x01;
    files.Add(std::move(f));
  }

  static void AddFolder(TKelvaraBackupFolders& folders, const std::string& path) {
    auto d = std::make_unique<TKelvaraArchiveFolderDescriptor>();
    d->ItemID = 1;
    d->Path = path;
    d->Description = "it's mine";
    folders.Add(std::move(d));
  }

  // A plain archive of `user` in a series, with one file.
  int64_t RegisterPlain(const std::string& user, TKelvaraArchiveID id, const std::string& job,
                        TDateTime created, TDateTime expiry = 50000) {
    // The account's index comes first, as at its login.
    db_.OpenUserIndex(user);
    // The file name is job, then sequence, then ".kvb", so sequence 1 of "job" is job1.kvb. Tests
    // rebuild that name to check whether the file still exists.
    const auto file = WriteArchive(user, job + std::to_string(id.Sequence) + ".kvb", {});
    TKelvaraBackupFolders folders;
    AddFolder(folders, "/home/" + user + "/");
    TKelvaraBackupFiles files;
    AddFile(files, 1, "docs/a.txt", 10, 0, id.Sequence);
    return db_.RegisterArchive(user, file, {id, job, created, false}, folders, files, expiry);
  }

  // Each file entry of catalogue row `row` by name: its status and its number of references.
  std::map<std::string, std::pair<int64_t, int64_t>> StatusAndReferences(int64_t row) {
    std::map<std::string, std::pair<int64_t, int64_t>> entries;
    // The subquery counts the fileparts rows of each entry, which is the chunk references recorded
    // for it. In these tests status 1 marks an entry held by no archive.
    auto r = db_.Index().Query(
        "select filename, status, (select count(*) from fileparts where file_id = fileitems.id) "
        "from fileitems where archive_id=?",
        {row});
    for (; !r.Eof(); r.Next()) entries[r.FieldAsString(0)] = {r.FieldAsInteger(1), r.FieldAsInteger(2)};
    return entries;
  }

  int64_t RefCount(int64_t chunk) {
    auto r = db_.Index().Query("select refcount from chunks16K where id=?", {chunk});
    // Returns -1 for a chunk row that no longer exists, so a removed chunk can be told apart from
    // a count of 0.
    return r.Eof() ? -1 : r.FieldAsInteger(0);
  }

  test::TempDir dir_;
  TKelvaraStorageDatabase db_;
};

// The hex form holds only the 16 backup ID bytes as 32 uppercase digits; i * 17 gives 00 11 22
// through FF. The sequence is not encoded, so parsing gives sequence 0. Lowercase digits parse
// too. A wrong length, a non-hex digit, extra digits or a sign all fail with kErrBadArchiveID.
TEST(ArchiveIDs, HexFormAndItsErrors) {
  TKelvaraArchiveID id;
  for (size_t i = 0; i < 16; ++i) id.BackupID[i] = static_cast<uint8_t>(i * 17);
  id.Sequence = 9;
  const std::string hex = TKelvaraStorageDatabase::ArchiveIDToHex(id);
  EXPECT_EQ(hex, "00112233445566778899AABBCCDDEEFF");
  const auto back = TKelvaraStorageDatabase::HexToArchiveID(hex);
  EXPECT_EQ(back.BackupID, id.BackupID);
  EXPECT_EQ(back.Sequence, 0);
  EXPECT_EQ(TKelvaraStorageDatabase::HexToArchiveID("00112233445566778899aabbccddeeff").BackupID,
            id.BackupID);
  for (const char* bad : {"", "0011", "00112233445566778899AABBCCDDEEFG",
                          "00112233445566778899AABBCCDDEEFF00", "-0112233445566778899AABBCCDDEEFF"}) {
    try {
      TKelvaraStorageDatabase::HexToArchiveID(bad);
      ADD_FAILURE() << bad;
    } catch (const EKelvaraException& e) {
      EXPECT_EQ(e.Code(), kErrBadArchiveID) << bad;
    }
  }
}

TEST_F(ArchiveTest, RegisteredArchiveIsListedFoundAndItsContentsReadBack) {
  const auto series = Series(0x10);
  const auto file = WriteArchive("alice", "job1.kvb", {});
  TKelvaraBackupFolders folders;
  AddFolder(folders, "/home/alice/Dokumente ä/");
  TKelvaraBackupFiles files;
  AddFile(files, 1, "sub/dir/report.pdf", 1000, 0, 1);
  AddFile(files, 2, "sub", 0, kDir, 1);
  AddFile(files, 3, "", 5, 0, 1);  // no name: not registered
  AddFile(files, 4, "top.txt", 24, 0, 1);
  // The archive is registered for "Alice" but found as "alice", and later by "ALICE" too. The
  // stored UserName reads back as "alice".
  const int64_t row = db_.RegisterArchive("Alice", file, {series, "Job 'Docs'", 45001.5, false},
                                          folders, files, 45031.5);

  TKelvaraArchiveDescriptor a;
  int64_t foundRow = 0;
  ASSERT_TRUE(db_.GetArchive("alice", series, a, &foundRow));
  EXPECT_EQ(foundRow, row);
  EXPECT_EQ(a.UserName, "alice");
  EXPECT_EQ(a.BackupName, "Job 'Docs'");
  EXPECT_EQ(a.FileName, "job1.kvb");
  EXPECT_EQ(a.FileSize, 100);
  // 1000 + 5 + 24 = 1029. This includes the unnamed entry, which gets no row: the read-back list
  // holds only report.pdf, sub and top.txt.
  EXPECT_EQ(a.ContentSize, 1000 + 5 + 24) << "folders do not count";
  EXPECT_EQ(a.NumFiles, 3);
  EXPECT_EQ(a.ArchiveID.Sequence, 1);
  EXPECT_EQ(a.ArchiveID.BackupID, series.BackupID);
  EXPECT_DOUBLE_EQ(a.CreationDate, 45001.5);
  EXPECT_DOUBLE_EQ(a.ExpiryDate, 45031.5);
  EXPECT_EQ(a.ArchiveType, kArchiveTypeNormal);
  EXPECT_FALSE(a.Locked);
  EXPECT_EQ(a.Description, "");

  TKelvaraArchiveID found;
  // A series found by job name comes back with sequence 0.
  ASSERT_TRUE(db_.GetBackupIDByName("ALICE", "Job 'Docs'", found)) << "apostrophe in a job name";
  EXPECT_EQ(found.BackupID, series.BackupID);
  EXPECT_EQ(found.Sequence, 0);
  EXPECT_EQ(db_.GetLastSequence("alice", series), 1);

  TKelvaraBackupFolders readFolders;
  TKelvaraBackupFiles readFiles;
  db_.LoadArchiveContents(row, readFolders, readFiles);
  ASSERT_EQ(readFolders.Count(), 1);
  EXPECT_EQ(readFolders.GetItem(0)->Path, "/home/alice/Dokumente ä/");
  EXPECT_EQ(readFolders.GetItem(0)->Description, "it's mine");
  ASSERT_EQ(readFiles.Count(), 3);
  const auto* report = readFiles.GetItem(0);
  EXPECT_EQ(report->FileName, "sub/dir/report.pdf");
  EXPECT_EQ(report->FileSize, 1000);
  EXPECT_EQ(report->FileMD5, files.GetItem(0)->FileMD5);
  EXPECT_DOUBLE_EQ(report->LastModified, 45000.5);
  // Stored names are split into a relative path with a trailing slash and a bare file name. The
  // MD5 is stored as 32 uppercase hex digits.
  auto split = db_.Index().Query("select relpath, filename, filemd5 from fileitems where item_id=1");
  EXPECT_EQ(split.FieldAsString(0), "sub/dir/");
  EXPECT_EQ(split.FieldAsString(1), "report.pdf");
  EXPECT_EQ(split.FieldAsString(2), "AB000000000000000000000000000001");
}

// The second registration throws and leaves no partial rows: still one catalogue row and one file
// row.
TEST_F(ArchiveTest, RegisteringTheSameArchiveTwiceIsAnErrorAndAddsNothing) {
  const auto series = Series(0x20);
  RegisterPlain("alice", series, "job", 45000);
  EXPECT_THROW(RegisterPlain("alice", series, "job", 45000), EKelvaraException);
  EXPECT_EQ(db_.Catalogue().Query("select count(*) from archives").FieldAsInteger(0), 1);
  EXPECT_EQ(db_.Index().Query("select count(*) from fileitems").FieldAsInteger(0), 1);
}

// Registering the same series with the same type returns its existing row, and the type reads back
// as 1. Registering it with the other type throws. An unknown series gives row -1.
TEST_F(ArchiveTest, SeriesTypeMustStayTheSame) {
  const auto series = Series(0x30);
  const int64_t row = db_.RegisterBackupID(series, true);
  EXPECT_EQ(db_.RegisterBackupID(series, true), row);
  int32_t type = -1;
  EXPECT_EQ(db_.GetBackupIDRowAndType(series, type), row);
  EXPECT_EQ(type, 1);
  try {
    db_.RegisterBackupID(series, false);
    FAIL();
  } catch (const EKelvaraException& e) {
    EXPECT_EQ(e.Code(), kErrGeneral);
    EXPECT_STREQ(e.what(), "This backup sequence was started with a different backup type.");
  }
  EXPECT_EQ(db_.GetBackupIDRow(Series(0x31)), -1);
}

// Mallory's series is invisible to Alice through every lookup and listing, and changes to
// Mallory's rows by Alice throw. Alice still sees her own single archive and can describe it.
TEST_F(ArchiveTest, EveryArchiveQueryIsLimitedToItsOwner) {
  const auto mine = Series(0x40);
  const auto theirs = Series(0x50);
  const int64_t myRow = RegisterPlain("alice", mine, "job", 45000);
  const int64_t theirRow = RegisterPlain("mallory", theirs, "job", 45000);
  TKelvaraArchiveDescriptor a;
  EXPECT_FALSE(db_.GetArchive("alice", theirs, a));
  EXPECT_TRUE(db_.GetArchive("mallory", theirs, a));
  EXPECT_EQ(db_.GetLastSequence("alice", theirs), 0);
  EXPECT_EQ(db_.GetSequenceBefore("alice", theirs, 46000), 0);
  TKelvaraArchiveList list;
  db_.GetBackupArchives("alice", theirs, 0, 0, list);
  EXPECT_EQ(list.Count(), 0);
  db_.GetUserArchives("alice", 0, 0, list);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_THROW(db_.SetArchiveDescription("alice", theirRow, "mine now"), EKelvaraException);
  EXPECT_THROW(db_.SetPurgeDate("alice", theirRow, 1), EKelvaraException);
  db_.SetArchiveDescription("alice", myRow, "ok; it's fine");
  db_.GetArchive("alice", mine, a);
  EXPECT_EQ(a.Description, "ok; it's fine");
  // Deleting someone else's archive by id changes nothing.
  db_.DeleteArchive("alice", theirs, true);
  // After Alice's delete call with Mallory's series, both the catalogue row and the file remain.
  EXPECT_TRUE(db_.GetArchive("mallory", theirs, a));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "mallory" / "job1.kvb"));
}

TEST_F(ArchiveTest, ListsFollowCreationOrderAndDateRanges) {
  const auto series = Series(0x60);
  auto id = series;
  for (int seq : {1, 2, 3}) {
    id.Sequence = seq;
    // Sequences 1, 2 and 3 are dated 45003, 45002 and 45001. The list below puts sequence 3 first
    // although it carries the earliest date.
    RegisterPlain("alice", id, "nightly", 45000 + (4 - seq) * 1.0);  // newest sequence oldest date
  }
  TKelvaraArchiveList all;
  std::vector<int64_t> rows;
  db_.GetUserArchives("alice", 0, 0, all, &rows);
  ASSERT_EQ(all.Count(), 3);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(all.GetItem(0)->ArchiveID.Sequence, 3);
  EXPECT_EQ(all.GetItem(2)->ArchiveID.Sequence, 1);
  TKelvaraArchiveList some;
  // The range 45001.5 to 45003 takes 45002 (sequence 2) and 45003 (sequence 1), with sequence 2
  // listed first.
  db_.GetBackupArchives("alice", series, 45001.5, 45003, some);
  ASSERT_EQ(some.Count(), 2);
  EXPECT_EQ(some.GetItem(0)->ArchiveID.Sequence, 2);
  // Before 45002.5 lie 45001 (sequence 3) and 45002 (sequence 2). The one with the later date,
  // sequence 2, is returned.
  EXPECT_EQ(db_.GetSequenceBefore("alice", series, 45002.5), 2);
  EXPECT_EQ(db_.GetLastSequence("alice", series), 3);

  TKelvaraArchiveList expired;
  std::vector<int64_t> expiredRows;
  // Bob's archive expires at 44500, before 45000; Alice's expire at the default 50000. So Bob's is
  // the only expired one.
  RegisterPlain("bob", Series(0x61), "old", 44000, 44500);
  db_.GetExpiredArchives(expired, &expiredRows, 45000);
  ASSERT_EQ(expired.Count(), 1);
  EXPECT_EQ(expired.GetItem(0)->UserName, "bob");
  db_.SetPurgeDate("bob", expiredRows[0], 45030);
  TKelvaraArchiveDescriptor a;
  db_.GetArchive("bob", expired.GetItem(0)->ArchiveID, a);
  EXPECT_DOUBLE_EQ(a.PurgeDate, 45030);
}

TEST_F(ArchiveTest, NewArchiveIDIsFreshWithSequenceOne) {
  const auto id = db_.NewArchiveID();
  EXPECT_EQ(id.Sequence, 1);
  TKelvaraArchiveDescriptor a;
  EXPECT_FALSE(db_.GetArchive("alice", id, a));
}

TEST_F(ArchiveTest, DeduplicatedIncrementalSharesChunksAndDeletingItKeepsTheBaseIntact) {
  // The third argument is the page, so c1, c2 and c3 lie on pages 0, 1 and 2. After sequence 1, c1
  // has 1 reference (big.bin) and c2 has 2 (big.bin and small.bin).
  const int64_t c1 = db_.AddChunk(1, {}, 0);
  const int64_t c2 = db_.AddChunk(2, {}, 1);
  const int64_t c3 = db_.AddChunk(3, {}, 2);
  auto id = Series(0x70);

  // Sequence 1 holds the chunk lists of both files.
  std::vector<int64_t> off1;
  const auto f1 = WriteArchive("alice", "d1.kvb", {{{c1, 0}, {c2, 1}}, {{c2, 1}}}, &off1);
  TKelvaraBackupFolders folders;
  AddFolder(folders, "/data/");
  TKelvaraBackupFiles files1;
  AddFile(files1, 1, "big.bin", 20000, kDedup, 1, off1[0], 32);
  AddFile(files1, 2, "small.bin", 100, kDedup, 1, off1[1], 16);
  db_.RegisterArchive("alice", f1, {id, "dedupe", 45000, true}, folders, files1, 46000);
  EXPECT_EQ(RefCount(c1), 1);
  EXPECT_EQ(RefCount(c2), 2);

  // Sequence 2: big.bin unchanged (its list stays in sequence 1), small.bin new with chunk 3.
  id.Sequence = 2;
  std::vector<int64_t> off2;
  const auto f2 = WriteArchive("alice", "d2.kvb", {{{c3, 2}}}, &off2);
  TKelvaraBackupFiles files2;
  // big.bin keeps data sequence 1 and offset off1[0], so registration reads its list from d1.kvb
  // and counts c1 and c2 again. That gives c1 2, c2 3, c3 1, and 2 + 1 = 3 fileparts rows.
  AddFile(files2, 1, "big.bin", 20000, kDedup, 1, off1[0], 32);
  AddFile(files2, 2, "small.bin", 120, kDedup, 2, off2[0], 16);
  const int64_t row2 =
      db_.RegisterArchive("alice", f2, {id, "dedupe", 45001, true}, folders, files2, 46001);
  EXPECT_EQ(RefCount(c1), 2) << "the unchanged file's chunks count for the new archive too";
  EXPECT_EQ(RefCount(c2), 3);
  EXPECT_EQ(RefCount(c3), 1);
  auto parts = db_.Index().Query(
      "select count(*) from fileparts, fileitems where fileparts.file_id = fileitems.id and "
      "fileitems.archive_id = ?",
      {row2});
  EXPECT_EQ(parts.FieldAsInteger(0), 3);

  // Deleting sequence 2 removes d2.kvb and subtracts its references. c3 falls to 0, so its row is
  // dropped and page 2 becomes free. Pages 0 and 1 are still referenced by sequence 1.
  db_.DeleteArchive("alice", id, true);
  EXPECT_FALSE(std::filesystem::exists(f2));
  EXPECT_EQ(RefCount(c1), 1);
  EXPECT_EQ(RefCount(c2), 2);
  EXPECT_EQ(RefCount(c3), -1) << "only the deleted archive used chunk 3";
  EXPECT_EQ(db_.TakeFreePage(), std::optional<int64_t>(2));
  EXPECT_FALSE(db_.TakeFreePage().has_value()) << "pages of sequence 1 stay in use";
  EXPECT_EQ(db_.Index().Query("select count(*) from fileitems where archive_id=?", {row2})
                .FieldAsInteger(0),
            0);
  EXPECT_EQ(db_.Catalogue().Query("select count(*) from archives").FieldAsInteger(0), 1);
}

// The store's check dropped or moved chunks after the client took its files over from the base
// contents: such a file is registered as held by no archive, with no reference of it counted,
// and the next run sends it again.
TEST_F(ArchiveTest, AFileWhoseChunkRowIsGoneOrOnAnotherPageIsRegisteredUnavailable) {
  // Pages 0 to 3, one per chunk. After sequence 1 every chunk has 1 reference. Sequence 2 then
  // takes all three files over from sequence 1's lists.
  const int64_t c1 = db_.AddChunk(1, {}, 0);
  const int64_t c2 = db_.AddChunk(2, {}, 1);
  const int64_t c3 = db_.AddChunk(3, {}, 2);
  const int64_t c4 = db_.AddChunk(4, {}, 3);
  auto id = Series(0x78);
  std::vector<int64_t> off;
  const auto f1 = WriteArchive("alice", "g1.kvb", {{{c1, 0}, {c2, 1}}, {{c3, 2}}, {{c4, 3}}}, &off);
  TKelvaraBackupFolders folders;
  AddFolder(folders, "/data/");
  TKelvaraBackupFiles files;
  AddFile(files, 1, "dropped.bin", 20000, kDedup, 1, off[0], 32);
  AddFile(files, 2, "moved.bin", 100, kDedup, 1, off[1], 16);
  AddFile(files, 3, "kept.bin", 100, kDedup, 1, off[2], 16);
  db_.RegisterArchive("alice", f1, {id, "dedupe", 45000, true}, folders, files, 46000);
  // The first reference of dropped.bin is counted before its second is found gone.
  db_.Index().ExecSQL("delete from chunks16K where id=?", {c2});
  // g1.kvb still names page 2 for c3, so the list no longer matches the row. c1 ends at 1 because
  // the count added while reading dropped.bin's list is taken back.
  db_.Index().ExecSQL("update chunks16K set page=7 where id=?", {c3});

  id.Sequence = 2;
  const auto f2 = WriteArchive("alice", "g2.kvb", {});
  std::vector<std::string> unavailable;
  const int64_t row2 = db_.RegisterArchive("alice", f2, {id, "dedupe", 45001, true}, folders,
                                           files, 46001, &unavailable);
  EXPECT_EQ(unavailable, (std::vector<std::string>{"dropped.bin", "moved.bin"}));
  EXPECT_EQ(RefCount(c1), 1);
  EXPECT_EQ(RefCount(c3), 1);
  EXPECT_EQ(RefCount(c4), 2);
  EXPECT_EQ(StatusAndReferences(row2), (std::map<std::string, std::pair<int64_t, int64_t>>{
                            {"dropped.bin", {1, 0}}, {"moved.bin", {1, 0}}, {"kept.bin", {0, 1}}}));
}

// A catalogue put back from a copy names an earlier archive whose file name a later archive took
// since: what a new archive takes over from it is registered as held by no archive.
TEST_F(ArchiveTest, FilesTakenOverFromAnArchiveWhoseFileHoldsAnotherAreRegisteredUnavailable) {
  const int64_t chunk = db_.AddChunk(1, {}, 0);
  auto id = Series(0x7C);
  std::vector<int64_t> off;
  const auto f1 = WriteArchive("alice", "t1.kvb", {{{chunk, 0}}}, &off);
  TKelvaraBackupFolders folders;
  AddFolder(folders, "/data/");
  TKelvaraBackupFiles files;
  AddFile(files, 1, "plain.txt", 10, 0, 1);
  AddFile(files, 2, "chunks.bin", 100, kDedup, 1, off[0], 16);
  AddFile(files, 3, "sub", 0, kDir, 1);
  db_.RegisterArchive("alice", f1, {id, "taken", 45000, true}, folders, files, 46000);
  // Writes a header for sequence 5, created at 45003, over t1.kvb. The file that sequence 1's
  // catalogue row names now holds another archive.
  TKelvaraArchiveHeader other;
  other.ArchiveID = id;
  other.ArchiveID.Sequence = 5;
  other.Flags = ArchiveFlagDeduplicated;
  other.CreationDate = 45003;
  TKelvaraLocalStorageInterface out;
  out.CreateNew(f1.string());
  other.WriteToStorage(out);
  out.Close();

  // Both data files point at sequence 1 and come out unavailable, with no reference counted. The
  // folder entry "sub" has no data, so it stays status 0.
  id.Sequence = 2;
  std::vector<std::string> unavailable;
  const int64_t row2 = db_.RegisterArchive("alice", WriteArchive("alice", "t2.kvb", {}),
                                           {id, "taken", 45001, true}, folders, files, 46001,
                                           &unavailable);
  EXPECT_EQ(unavailable, (std::vector<std::string>{"plain.txt", "chunks.bin"}));
  EXPECT_EQ(RefCount(chunk), 1);
  EXPECT_EQ(StatusAndReferences(row2), (std::map<std::string, std::pair<int64_t, int64_t>>{
                            {"plain.txt", {1, 0}}, {"chunks.bin", {1, 0}}, {"sub", {0, 0}}}));
}

// After sequence 1 is deleted, a.txt in sequence 2 still names data sequence 1 and is marked
// status 1. b.txt, whose data lies in sequence 2, stays 0.
TEST_F(ArchiveTest, DeletingAnArchiveMarksLaterFilesWhoseDataItHeld) {
  auto id = Series(0x80);
  RegisterPlain("alice", id, "job", 45000);
  id.Sequence = 2;
  const auto f2 = WriteArchive("alice", "job2.kvb", {});
  TKelvaraBackupFolders folders;
  TKelvaraBackupFiles files;
  AddFile(files, 1, "docs/a.txt", 10, 0, 1);  // data still in sequence 1
  AddFile(files, 2, "docs/b.txt", 10, 0, 2);
  db_.RegisterArchive("alice", f2, {id, "job", 45001, false}, folders, files, 46000);
  id.Sequence = 1;
  db_.DeleteArchive("alice", id, true);
  auto r = db_.Index().Query("select filename, status from fileitems order by filename");
  ASSERT_EQ(r.RowCount(), 2);
  EXPECT_EQ(r.FieldAsString(0), "a.txt");
  EXPECT_EQ(r.FieldAsInteger(1), 1);
  r.Next();
  EXPECT_EQ(r.FieldAsInteger(1), 0);
}

// A deletion killed at each of its steps leaves its note; the completion must end with the
// archive either whole or wholly gone (no catalogue row without index rows, no file without a
// catalogue row) and with the note removed.
TEST_F(ArchiveTest, DeletionCutShortIsCompletedOnlyOnceItsIndexPartCommitted) {
  struct TCase {
    const char* moment;
    bool indexGone, catalogueGone, archiveStays;
  };
  const TCase cases[] = {
      {"before anything committed", false, false, true},
      {"after the index commit", true, false, false},
      {"after the catalogue commit", true, true, false},
  };
  // The first byte advances for each case, so each case has its own series and job. std::to_string
  // of 0xA0 gives "160", so the first job is cut160 and its file cut1601.kvb.
  uint8_t first = 0xA0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.moment);
    const std::string job = "cut" + std::to_string(first);
    auto id = Series(first++);
    const int64_t row = RegisterPlain("alice", id, job, 45000);
    const auto file = dir_.path() / "alice" / (job + std::to_string(id.Sequence) + ".kvb");
    // The state the deletion leaves at that moment.
    test::WriteFile(dir_.path() / "alice" / TKelvaraStorageDatabase::kDeletionNoteName,
                    "file=" + file.filename().string() + "\nrow=" + std::to_string(row) + "\n");
    // The catalogue case runs both transactions around DeleteArchiveRecords, which matches a
    // deletion stopped after its last commit. The index case runs DeleteIndexRecords alone.
    if (c.catalogueGone) {
      db_.Index().BeginTransaction();
      db_.Catalogue().BeginTransaction();
      db_.DeleteArchiveRecords(false, row);
      db_.Index().Commit();
      db_.Catalogue().Commit();
    } else if (c.indexGone) {
      db_.DeleteIndexRecords(row);
    }
    db_.FinishInterruptedDeletion("alice");
    TKelvaraArchiveDescriptor a;
    EXPECT_EQ(db_.GetArchive("alice", id, a), c.archiveStays);
    EXPECT_EQ(std::filesystem::exists(file), c.archiveStays);
    EXPECT_EQ(db_.Index().Query("select count(*) from fileitems where archive_id=?", {row})
                  .FieldAsInteger(0),
              c.archiveStays ? 1 : 0);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "alice" / TKelvaraStorageDatabase::kDeletionNoteName));
  }
}

// A folder that cannot be flushed: a deletion whose note cannot be made durable does nothing;
// one whose file's removal cannot be keeps its note, so that the completion removes the file
// again should a crash bring it back, and the completion keeps it too until the folder flushes.
TEST_F(ArchiveTest, DeletionInAFolderThatCannotBeFlushedKeepsItsNoteForTheCompletion) {
  // TFailingFolderSync makes flushes of Alice's folder fail while it is in scope. The first scope
  // fails every flush. The second fails only once the archive file is gone, so the note and the
  // record deletion get through but the final flush does not.
  const auto folder = dir_.path() / "alice";
  const auto note = folder / TKelvaraStorageDatabase::kDeletionNoteName;
  auto id = Series(0xC0);
  RegisterPlain("alice", id, "unflushed", 45000);
  const auto file = folder / "unflushed1.kvb";
  TKelvaraArchiveDescriptor a;
  {
    test::TFailingFolderSync failing(folder);
    EXPECT_THROW(db_.DeleteArchive("alice", id, true), std::system_error);
    EXPECT_TRUE(db_.GetArchive("alice", id, a));
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(note));
  }
  {
    test::TFailingFolderSync failing(folder, EIO, [&] { return !std::filesystem::exists(file); });
    EXPECT_TRUE(db_.DeleteArchive("alice", id, true));
    EXPECT_FALSE(db_.GetArchive("alice", id, a));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(std::filesystem::exists(note));
    EXPECT_THROW(db_.FinishInterruptedDeletion("alice"), std::system_error);
    EXPECT_TRUE(std::filesystem::exists(note));
  }
  // The file a crash brought back goes with the note once the folder flushes.
  test::WriteFile(file, "back");
  // With flushing working again, completion removes the file that was written back and then the
  // note.
  db_.FinishInterruptedDeletion("alice");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(note));
}

TEST_F(ArchiveTest, DeletionWaitsForTheUsersChunkStoreAndGivesUpWhenToldTo) {
  const auto id = Series(0xB0);
  RegisterPlain("alice", id, "busy", 45000);
  const auto file = dir_.path() / "alice" / "busy1.kvb";
  {
    // An upload of the user holds the store: nothing may change under it.
    auto held = TKelvaraChunkStoreLock::Acquire(dir_.path() / "alice" / kChunkPageFileName);
    // DeleteArchive asks the callback each time it cannot take the store lock. The third call
    // returns false, so it gives up, returns false and leaves the archive and its file untouched.
    int asked = 0;
    EXPECT_FALSE(db_.DeleteArchive("alice", id, true, [&] { return ++asked < 3; }));
    EXPECT_EQ(asked, 3);
    TKelvaraArchiveDescriptor a;
    EXPECT_TRUE(db_.GetArchive("alice", id, a));
    EXPECT_TRUE(std::filesystem::exists(file));
  }
  // With the lock released, the delete succeeds on the first try, so a callback that would give up
  // at once is never needed.
  EXPECT_TRUE(db_.DeleteArchive("alice", id, true, [] { return false; }));
  TKelvaraArchiveDescriptor a;
  EXPECT_FALSE(db_.GetArchive("alice", id, a));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "alice" / TKelvaraStorageDatabase::kDeletionNoteName));
}

TEST_F(ArchiveTest, MissingOrDamagedChunkListsFailTheWholeRegistration) {
  auto id = Series(0x90);
  id.Sequence = 2;
  const auto file = WriteArchive("alice", "x2.kvb", {});
  TKelvaraBackupFolders folders;
  AddFolder(folders, "/x/");
  TKelvaraBackupFiles files;
  // Sequence 1 of this series was never registered, so no list can be read for old.bin. The whole
  // registration fails and writes neither catalogue nor folder rows.
  AddFile(files, 1, "old.bin", 100, kDedup, 1, 100, 16);  // sequence 1 was never registered
  try {
    db_.RegisterArchive("alice", file, {id, "x", 45000, true}, folders, files, 46000);
    FAIL();
  } catch (const EKelvaraException& e) {
    EXPECT_EQ(e.Code(), kErrBadArchiveID);
    EXPECT_STREQ(e.what(), "Could not register archive \"x2.kvb\": referenced archives are missing.");
  }
  EXPECT_EQ(db_.Catalogue().Query("select count(*) from archives").FieldAsInteger(0), 0);
  EXPECT_EQ(db_.Index().Query("select count(*) from folderitems").FieldAsInteger(0), 0);

  // A chunk list that runs past the end of its file.
  TKelvaraBackupFiles bad;
  // A 16-byte list at offset 96 of a 100-byte file would end at 112, past the end of the file.
  AddFile(bad, 1, "own.bin", 100, kDedup, 2, 96, 16);
  EXPECT_THROW(db_.RegisterArchive("alice", file, {id, "x", 45000, true}, folders, bad, 46000),
               EKelvaraException);
  EXPECT_EQ(db_.Catalogue().Query("select count(*) from archives").FieldAsInteger(0), 0);
  EXPECT_EQ(db_.Index().Query("select count(*) from fileitems").FieldAsInteger(0), 0);
}

TEST_F(ArchiveTest, LocksFollowTheSequencesTheNewestArchiveNeeds) {
  auto id = Series(0xA0);
  for (int seq : {1, 2}) {
    id.Sequence = seq;
    RegisterPlain("alice", id, "inc", 45000 + seq);
  }
  // Both earlier archives start locked, with purge date 47000.
  db_.Catalogue().ExecSQL("update archives set locked=1, purge_date=47000");
  id.Sequence = 3;
  const auto f3 = WriteArchive("alice", "inc3.kvb", {});
  TKelvaraBackupFolders folders;
  TKelvaraBackupFiles files;
  AddFile(files, 1, "a", 1, 0, 1);
  AddFile(files, 2, "b", 1, 0, 3);
  AddFile(files, 3, "c", 1, 0, 0);  // no data sequence: its own
  db_.RegisterArchive("alice", f3, {id, "inc", 45003, false}, folders, files, 46000);
  // The newest archive's files name sequences 1, 3 and 0, where 0 means its own. Sequences 1 and 3
  // end locked with purge date 0. Sequence 2 is unlocked but keeps 47000.
  db_.UpdateArchiveLocks("alice", id, files);
  auto r = db_.Catalogue().Query(
      "select file_sequence, locked, purge_date from archives order by file_sequence");
  ASSERT_EQ(r.RowCount(), 3);
  EXPECT_EQ(r.FieldAsInteger(1), 1);
  EXPECT_EQ(r.FieldAsDouble(2), 0.0);
  r.Next();
  EXPECT_EQ(r.FieldAsInteger(1), 0) << "sequence 2 is not needed any more";
  EXPECT_EQ(r.FieldAsDouble(2), 47000.0) << "an unneeded archive keeps its purge date";
  r.Next();
  EXPECT_EQ(r.FieldAsInteger(1), 1);
  EXPECT_EQ(r.FieldAsDouble(2), 0.0);
}

}  // namespace
