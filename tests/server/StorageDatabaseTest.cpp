// The archive catalogue and a user's chunk index on real files: exact schema, the version row,
// chunk bookkeeping and a catalogue whose folder goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <thread>
#include <vector>

#include "code/KelvaraErrors.h"
#include "server/KelvaraDatabase.h"
#include "server/SchemaOf.h"
#include "support/TestSupport.h"

using namespace kelvara;

namespace {

// The exact statements the catalogue must hold. As a set it ignores the order the tables and
// indexes were made, but any extra, missing or reworded statement fails the comparison.
const std::set<std::string> kCatalogueSchema = {
    "create table dbversion (version integer)",
    "create table archives (id integer primary key,archivetype integer,user text,status "
    "integer,backup_name text,file_name text,file_size integer,file_id text,file_sequence "
    "integer,content_size integer,locked integer,num_files integer,creation_date real,expiry_date "
    "real,purge_date real,description text)",
    "create index idxbackupname on archives (user, backup_name)",
    "create index idxuserid on archives (user, creation_date)",
    "create index idxarchiveid on archives (file_id, file_sequence, creation_date)",
    "create index idxarcexpiry on archives (expiry_date, purge_date)",
    "create table backupids (id integer primary key,backup_type integer,backup_id text)",
    "create unique index idxbackupid on backupids (backup_id)",
};

// The per-user index schema. The defaults on status and refcount are part of the expected text, so
// dropping either default fails the check just as a missing table would.
const std::set<std::string> kIndexSchema = {
    "create table dbversion (version integer)",
    "create table fileitems (id integer primary key,status integer default 0,item_id "
    "integer,backup_id integer,archive_id integer,sequence_nr integer,folder_id integer,flags "
    "integer,filesize integer,creationdate real,lastmodified real,filename text,relpath "
    "text,arcoffset integer,compressedsize integer,filemd5 text,streamsize integer)",
    "create index idxarcidseqnr on fileitems (archive_id, sequence_nr)",
    "create index idxfilename on fileitems (filename)",
    "create table folderitems (id integer primary key,item_id integer,archive_id integer,path "
    "text,description text)",
    "create index idxitemid on folderitems (archive_id)",
    "create table fileparts (file_id integer,page integer,chunk_id integer)",
    "create index idxfileparts on fileparts (file_id)",
    "create table chunks16K (id integer primary key,crc32 integer,md5 blob,page integer,refcount "
    "integer default 0)",
    "create index idxchunks16Kcrc on chunks16K (crc32)",
    "create table freeblocks16K (page integer primary key)",
};

// Builds a 16-byte digest in which byte i is seed+i, wrapped to 8 bits by the cast: seed 1 gives
// 1..16 and seed 2 gives 2..17, so different small seeds give different digests.
std::array<uint8_t, 16> SeedMd5(uint8_t seed) {
  std::array<uint8_t, 16> m{};
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(seed + i);
  return m;
}

}  // namespace

// Two passes over one folder: the first pass makes both files and the second opens them as they
// stand, so creating and reopening must each leave the same schema, one version row and the same
// page settings.
TEST(StorageDB, NewFilesHaveExactlyTheSchemaAndVersion1000AndReopeningChangesNothing) {
  test::TempDir dir;
  const auto storage = dir.path() / "storage";
  for (int pass = 0; pass < 2; ++pass) {
    TKelvaraStorageDatabase db(storage);
    EXPECT_EQ(test::Schema(db.Catalogue()), kCatalogueSchema);
    // The account is given as "Alice" but reported and filed as "alice": the name is folded to
    // lower case before it names the folder.
    db.OpenUserIndex("Alice");
    EXPECT_EQ(db.IndexUser(), "alice");
    EXPECT_TRUE(std::filesystem::exists(storage / "alice" / "index.db3"));
    EXPECT_EQ(test::Schema(db.Index()), kIndexSchema);
    // Both files are held to the same rules: exactly one dbversion row holding 1000, 4096-byte
    // pages and UTF-8. A second version row written on reopening fails here, and the message names
    // the pass.
    for (TKelvaraSQLDatabase* file : {&db.Catalogue(), &db.Index()}) {
      auto v = file->Query("select version from dbversion");
      ASSERT_EQ(v.RowCount(), 1) << "pass " << pass;
      EXPECT_EQ(v.FieldAsInteger(0), 1000);
      EXPECT_EQ(file->Query("PRAGMA page_size").FieldAsInteger(0), 4096);
      EXPECT_EQ(file->Query("PRAGMA encoding").FieldAsString(0), "UTF-8");
    }
  }
}

// Sessions open their own catalogue connection; the first logins after a start may all find
// the files new and make the tables at the same moment.
TEST(StorageDB, SimultaneousFirstOpeningsAllSucceedWithOneSchemaAndOneVersionRow) {
  // Eight threads per round, each round in a new folder, so every round races on files that do not
  // yet exist. Five rounds make a lost race more likely to show.
  constexpr int kThreads = 8;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    test::TempDir dir;
    const auto storage = dir.path() / "storage";
    // The latch holds every thread until all eight have arrived, so the constructors start
    // together instead of one after another.
    std::latch start(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        try {
          TKelvaraStorageDatabase db(storage);
          // A catalogue that failed to open without throwing also counts as a failure.
          if (!db.Catalogue().IsOpen()) ++failures;
          db.OpenUserIndex("alice");
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
          ++failures;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // After all threads have joined, a fresh connection checks that the race left one schema and
    // one version row in each file, not one row per winning thread.
    TKelvaraStorageDatabase db(storage);
    db.OpenUserIndex("alice");
    EXPECT_EQ(test::Schema(db.Catalogue()), kCatalogueSchema);
    EXPECT_EQ(test::Schema(db.Index()), kIndexSchema);
    for (TKelvaraSQLDatabase* file : {&db.Catalogue(), &db.Index()})
      EXPECT_EQ(file->Query("select count(*) from dbversion").FieldAsInteger(0), 1);
  }
}

TEST(StorageDB, ChunkReferencesCountUpAndFreeTheirPageAtZero) {
  test::TempDir dir;
  TKelvaraStorageDatabase db(dir.path());
  db.OpenUserIndex("bob");
  // A new index has no free pages to hand out.
  EXPECT_FALSE(db.TakeFreePage().has_value());
  // Two chunks share a CRC-32 and differ only in MD5; they are stored on pages 0 and 1.
  const int64_t a = db.AddChunk(0xDEADBEEF, SeedMd5(1), 0);
  const int64_t b = db.AddChunk(0xDEADBEEF, SeedMd5(2), 1);
  // Same CRC-32, told apart by the MD5.
  auto found = db.FindChunk(0xDEADBEEF, SeedMd5(2));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, b);
  EXPECT_EQ(found->page, 1);
  // A lookup misses if either digest differs, even when the other one matches a stored chunk.
  EXPECT_FALSE(db.FindChunk(0xDEADBEEF, SeedMd5(3)).has_value());
  EXPECT_FALSE(db.FindChunk(0x12345678, SeedMd5(1)).has_value());

  // refcount starts at the schema default of 0, so two references take chunk a to 2. The first
  // release leaves it at 1 and the chunk and its page stay in place.
  EXPECT_TRUE(db.AddChunkRef(a, 0));
  EXPECT_TRUE(db.AddChunkRef(a, 0));
  db.ReleaseChunk(a, 0);
  EXPECT_TRUE(db.FindChunk(0xDEADBEEF, SeedMd5(1)).has_value()) << "still referenced once";
  EXPECT_FALSE(db.TakeFreePage().has_value());
  // The second release takes the count to zero: the row goes and page 0 joins the free pages.
  db.ReleaseChunk(a, 0);
  EXPECT_FALSE(db.FindChunk(0xDEADBEEF, SeedMd5(1)).has_value());
  // TakeFreePage returns a page and removes it from the free list, so the next call finds nothing.
  EXPECT_EQ(db.TakeFreePage(), std::optional<int64_t>(0));
  EXPECT_FALSE(db.TakeFreePage().has_value()) << "a free page is handed out once";
  // An id with no row is ignored by ReleaseChunk, and AddChunkRef reports false for it.
  db.ReleaseChunk(12345, 0);  // unknown chunk: nothing happens
  EXPECT_FALSE(db.AddChunkRef(12345, 0));
  // Records file 7's page 1 as chunk b, which adds one fileparts row.
  db.AddFilePart(7, 1, b);
  EXPECT_EQ(db.Index().Query("select count(*) from fileparts where file_id=7").FieldAsInteger(0),
            1);
}

// A chunk row dropped (its page held other data) leaves its id free, and the next chunk added
// takes it on a page of its own: a reference to the dropped chunk names the new one's id.
TEST(StorageDB, AStaleReferenceNeitherCountsNorReleasesTheChunkThatTookItsId) {
  test::TempDir dir;
  TKelvaraStorageDatabase db(dir.path());
  db.OpenUserIndex("bob");
  db.AddChunk(0xDEADBEEF, SeedMd5(1), 0);
  const int64_t dropped = db.AddChunk(0xDEADBEEF, SeedMd5(2), 1);
  // The row is deleted directly, bypassing ReleaseChunk, so page 1 is never freed. It was the
  // highest id, so SQLite's rowid rule of the largest id plus one gives that id again.
  db.Index().ExecSQL("delete from chunks16k where id=?", {dropped});
  const int64_t taken = db.AddChunk(0x0BADF00D, SeedMd5(3), 2);
  ASSERT_EQ(taken, dropped) << "the id of a dropped highest row is given again";
  // The chunk that took the id lives on page 2 and now has one reference.
  ASSERT_TRUE(db.AddChunkRef(taken, 2));

  // References and releases name the page as well as the id. A stale call with page 1 matches no
  // row, so the count stays at 1 and page 2 is not freed.
  EXPECT_FALSE(db.AddChunkRef(dropped, 1));
  db.ReleaseChunk(dropped, 1);
  auto row = db.Index().Query("select page, refcount from chunks16k where id=?", {taken});
  ASSERT_FALSE(row.Eof()) << "released by its id alone, the new chunk would be gone";
  EXPECT_EQ(row.FieldAsInteger(0), 2);
  EXPECT_EQ(row.FieldAsInteger(1), 1);
  EXPECT_FALSE(db.TakeFreePage().has_value()) << "the new chunk's page must stay in use";
}

TEST(StorageDB, OneLookupForABatchFindsWhatFindChunkFindsForEachChunk) {
  test::TempDir dir;
  TKelvaraStorageDatabase db(dir.path());
  db.OpenUserIndex("bob");
  const int64_t a = db.AddChunk(0xDEADBEEF, SeedMd5(1), 0);
  const int64_t b = db.AddChunk(0xDEADBEEF, SeedMd5(2), 1);
  // This row repeats chunk b's digests on page 2. Both lookups must return b, the row added first.
  db.AddChunk(0xDEADBEEF, SeedMd5(2), 2);  // a second row with the same digests: never the one found
  const int64_t d = db.AddChunk(0x0BADF00D, SeedMd5(1), 3);
  // Six requests: a repeat, a CRC-only match, an unknown CRC, and MD5 1 under two CRCs. The last
  // two must give d and a, so both digests must match.
  const std::vector<std::pair<uint32_t, int>> asked = {
      {0xDEADBEEF, 2}, {0x0BADF00D, 1}, {0xDEADBEEF, 3}, {0x12345678, 1}, {0xDEADBEEF, 2},
      {0xDEADBEEF, 1}};
  // -1 marks a request that should find nothing.
  const std::vector<int64_t> expected = {b, d, -1, -1, b, a};
  std::vector<uint32_t> crcs;
  std::vector<std::array<uint8_t, 16>> md5s;
  for (const auto& [crc, md5] : asked) {
    crcs.push_back(crc);
    md5s.push_back(SeedMd5(md5));
  }
  // FindChunks takes a count and two parallel arrays and must return one optional per request, in
  // request order.
  const auto found = db.FindChunks(static_cast<uint32_t>(asked.size()), crcs.data(), md5s.data());
  ASSERT_EQ(found.size(), asked.size());
  for (size_t j = 0; j < asked.size(); ++j) {
    SCOPED_TRACE(j);
    // Each batch result must equal both the expected id and the single FindChunk result, and a
    // found chunk must report the same page either way.
    EXPECT_EQ(found[j] ? found[j]->id : -1, expected[j]);
    const auto single = db.FindChunk(crcs[j], md5s[j]);
    EXPECT_EQ(single ? single->id : -1, expected[j]);
    if (found[j]) {
      EXPECT_EQ(found[j]->page, single->page);
    }
  }
}

TEST(StorageDB, VanishedStorageFolderMakesTheCatalogueUnavailableUntilReconnected) {
  test::TempDir dir;
  const auto storage = dir.path() / "share";
  TKelvaraStorageDatabase db(storage);
  EXPECT_TRUE(db.IsAvailable());
  // The folder is removed under an open connection; IsAvailable then reports false and leaves the
  // catalogue closed.
  std::filesystem::remove_all(storage);
  EXPECT_FALSE(db.IsAvailable());
  EXPECT_FALSE(db.Catalogue().IsOpen());
  // With the folder back but empty, Reconnect makes a new catalogue with the full schema, because
  // no archive data lies beside it.
  std::filesystem::create_directories(storage);
  db.Reconnect();
  EXPECT_TRUE(db.IsAvailable());
  EXPECT_EQ(test::Schema(db.Catalogue()), kCatalogueSchema);
}

TEST(StorageDB, UserIndexNameCannotLeaveTheStorageFolder) {
  test::TempDir dir;
  TKelvaraStorageDatabase db(dir.path() / "storage");
  // Each of these names throws EKelvaraException, whether it is empty, a dot name, holds a path
  // separator or holds a control character.
  for (const char* bad : {"", "..", ".", "../escape", "a/b", "a\\b", "tab\tname"})
    EXPECT_THROW(db.OpenUserIndex(bad), EKelvaraException) << bad;
  // Being refused, "../escape" must also leave no folder made outside the storage folder.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "escape"));
}

namespace {

// What lies in the account folder "anna" beside (or instead of) its index.
enum class TAnnaData { Nothing, ArchiveFile, ChunkPages, EmptyPageFile };

// Always makes anna's folder and writes at most one file into it; Nothing leaves the folder empty.
void PutAnnaData(const std::filesystem::path& storage, TAnnaData data) {
  const auto folder = storage / "anna";
  std::filesystem::create_directories(folder);
  // An archive file and a non-empty page file count as archive data; a zero-byte page file does
  // not.
  if (data == TAnnaData::ArchiveFile) test::WriteFile(folder / "Docs 20261201.kvb", "archive");
  if (data == TAnnaData::ChunkPages) test::WriteFile(folder / "BLK16.DAT", std::string(16408, 'p'));
  if (data == TAnnaData::EmptyPageFile) test::WriteFile(folder / "BLK16.DAT", "");
}

}  // namespace

// A catalogue that is missing or holds none of its tables beside archive data was damaged:
// made anew, it would hand out row numbers the indexes use for other archives.
TEST(StorageDB, CatalogueWithoutTablesBesideArchiveDataIsDamagedAndLeftAsItIs) {
  struct Case {
    const char* what;
    bool emptied;  // else missing
    TAnnaData data;
    bool damaged;
  };
  // Damage depends on what lies in anna's folder, not on whether the catalogue is missing or
  // emptied. An empty page file is treated like a fresh storage.
  const Case cases[] = {
      {"missing in a fresh storage", false, TAnnaData::Nothing, false},
      {"emptied in a fresh storage", true, TAnnaData::Nothing, false},
      {"emptied beside an empty page file", true, TAnnaData::EmptyPageFile, false},
      {"missing beside an archive file", false, TAnnaData::ArchiveFile, true},
      {"emptied beside an archive file", true, TAnnaData::ArchiveFile, true},
      {"emptied beside chunk pages", true, TAnnaData::ChunkPages, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const auto storage = dir.path() / "storage";
    PutAnnaData(storage, c.data);
    const auto file = storage / "kelvara.db3";
    if (c.emptied) test::WriteFile(file, "");
    // A catalogue that is not damaged is made or filled by the constructor with the full schema.
    if (!c.damaged) {
      TKelvaraStorageDatabase db(storage);
      EXPECT_TRUE(db.IsAvailable());
      EXPECT_EQ(test::Schema(db.Catalogue()), kCatalogueSchema);
      continue;
    }
    // A damaged catalogue makes the constructor throw EKelvaraDatabaseDamaged. The message must
    // name the file's path and the kind of damage, and ask for a copy to be restored.
    try {
      TKelvaraStorageDatabase db(storage);
      ADD_FAILURE() << "opened";
    } catch (const EKelvaraDatabaseDamaged& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("The archive catalogue \"" + file.string() + "\" " +
                          (c.emptied ? "holds none of its tables" : "is missing")),
                std::string::npos)
          << text;
      EXPECT_NE(text.find("Restore it from a copy."), std::string::npos) << text;
    }
    // Refusing writes nothing: a missing file stays missing and an emptied one stays at zero
    // bytes.
    EXPECT_EQ(std::filesystem::exists(file), c.emptied);
    if (c.emptied) {
      EXPECT_EQ(std::filesystem::file_size(file), 0u);
    }
  }

  // Emptied while a connection was closed: reconnecting refuses it as well.
  test::TempDir dir;
  const auto storage = dir.path() / "storage";
  TKelvaraStorageDatabase db(storage);
  // The connection is closed first, so the file is truncated and chunk pages appear while nothing
  // holds it open.
  db.Catalogue().Close();
  std::filesystem::resize_file(storage / "kelvara.db3", 0);
  PutAnnaData(storage, TAnnaData::ChunkPages);
  // Reconnect applies the same check as the constructor: it throws, the catalogue stays
  // unavailable and the file keeps its zero size.
  EXPECT_THROW(db.Reconnect(), EKelvaraDatabaseDamaged);
  EXPECT_FALSE(db.IsAvailable());
  EXPECT_EQ(std::filesystem::file_size(storage / "kelvara.db3"), 0u);
}

// An index that is missing, holds none of its tables or cannot be read beside what it
// described is left as it is: the account is known to be damaged, Index refuses, and nothing
// is made in its place until a sound file is back.
TEST(StorageDB, DamagedUserIndexIsLeftAsItIsAndRefusedUntilASoundOneIsBack) {
  struct Case {
    const char* what;
    const char* content;  // nullptr: missing
    TAnnaData data;
    const char* damage;   // nullptr: a sound new index
  };
  // A zero-byte index beside only an empty page file is remade. Unreadable contents count as
  // damage even with nothing beside them, and that message carries the database's own error text.
  const Case cases[] = {
      {"missing in a new folder", nullptr, TAnnaData::Nothing, nullptr},
      {"emptied beside nothing", "", TAnnaData::EmptyPageFile, nullptr},
      {"missing beside an archive file", nullptr, TAnnaData::ArchiveFile,
       "\" of account \"anna\" is missing while"},
      {"emptied beside chunk pages", "", TAnnaData::ChunkPages,
       "\" of account \"anna\" holds none of its tables"},
      {"overwritten", "not a database, not at all, no", TAnnaData::Nothing,
       "\" cannot be read (file is not a database)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const auto storage = dir.path() / "storage";
    // The storage is opened before anna's data is put in place, so the catalogue is new and only
    // the index state decides each case.
    TKelvaraStorageDatabase db(storage);
    PutAnnaData(storage, c.data);
    const auto file = storage / "anna" / "index.db3";
    if (c.content) test::WriteFile(file, c.content);
    // OpenUserIndex does not throw on a damaged index. It records the damage in IndexDamage and
    // still sets IndexUser to the folded name.
    db.OpenUserIndex("Anna");
    EXPECT_EQ(db.IndexUser(), "anna");
    if (!c.damage) {
      EXPECT_EQ(db.IndexDamage(), "");
      EXPECT_EQ(test::Schema(db.Index()), kIndexSchema);
      continue;
    }
    EXPECT_NE(db.IndexDamage().find("The archive index \"" + file.string() + c.damage),
              std::string::npos)
        << db.IndexDamage();
    EXPECT_NE(db.IndexDamage().find("Restore it from a copy."), std::string::npos);
    // Every way into the damaged index refuses, both Index and BeginIndexTransaction.
    EXPECT_THROW(db.Index(), EKelvaraDatabaseDamaged);
    EXPECT_THROW(db.BeginIndexTransaction(), EKelvaraDatabaseDamaged);
    // The damaged file is left byte for byte: a missing one is not made and an existing one keeps
    // its content.
    EXPECT_EQ(std::filesystem::exists(file), c.content != nullptr);
    if (c.content) {
      EXPECT_EQ(test::ReadFile(file), c.content);
    }
  }

  // The copy put back is taken up at the next opening.
  test::TempDir dir;
  const auto storage = dir.path() / "storage";
  TKelvaraStorageDatabase db(storage);
  db.OpenUserIndex("anna");
  // Gives anna's index a row a new index would not have, so the last check can tell the restored
  // copy from a remade one.
  db.Index().ExecSQL("insert into freeblocks16K values (0)");
  // Switching to bert closes anna's index, so the copy below is taken from a closed file.
  db.OpenUserIndex("bert");  // closes anna's
  std::filesystem::copy_file(storage / "anna" / "index.db3", dir.path() / "copy.db3");
  PutAnnaData(storage, TAnnaData::ChunkPages);
  std::filesystem::resize_file(storage / "anna" / "index.db3", 0);
  // An emptied index beside chunk pages is damaged.
  db.OpenUserIndex("anna");
  EXPECT_NE(db.IndexDamage(), "");
  std::filesystem::copy_file(dir.path() / "copy.db3", storage / "anna" / "index.db3",
                             std::filesystem::copy_options::overwrite_existing);
  // Reopening after the copy is back clears the damage. FreePages returning page 0 shows the
  // restored file is the one in use.
  db.OpenUserIndex("anna");
  EXPECT_EQ(db.IndexDamage(), "");
  EXPECT_EQ(db.FreePages(10), std::vector<int64_t>({0}));
}

// A name whose storage holds archives is taken: by a catalogue row of that user, or by an
// archive file in its folder, in any letter case; other files and folders take nothing.
TEST(StorageDB, ANameIsTakenByACatalogueRowOrAnArchiveFileOfItsFolder) {
  test::TempDir dir;
  const auto storage = dir.path() / "storage";
  TKelvaraStorageDatabase db(storage);
  // olga has a catalogue row but no folder.
  db.Catalogue().ExecSQL("insert into archives (user, file_name) values ('olga', 'Gone.kvb')");
  std::filesystem::create_directories(storage / "pete");
  // pete has an archive file in his folder but no catalogue row.
  test::WriteFile(storage / "pete" / "Docs 20261201.kvb", "archive");
  // quinn's folder holds an index, a .tmp upload, a name with .kvb in the middle and a folder
  // named with .kvb; none of these takes the name.
  db.OpenUserIndex("quinn");
  test::WriteFile(storage / "quinn" / "~0ABCDEF.tmp", "upload");
  test::WriteFile(storage / "quinn" / "notes.kvb.txt", "text");
  std::filesystem::create_directories(storage / "quinn" / "folder.kvb");
  // OLGA and Pete are matched regardless of letter case; rita has neither a row nor a folder.
  const std::pair<const char*, bool> cases[] = {{"olga", true},   {"OLGA", true},  {"pete", true},
                                                {"Pete", true},   {"quinn", false}, {"rita", false}};
  for (const auto& [name, taken] : cases) EXPECT_EQ(db.HoldsArchivesOf(name), taken) << name;
}
