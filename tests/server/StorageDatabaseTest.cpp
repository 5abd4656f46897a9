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

std::array<uint8_t, 16> SeedMd5(uint8_t seed) {
  std::array<uint8_t, 16> m{};
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(seed + i);
  return m;
}

}  // namespace

TEST(StorageDB, NewFilesHaveExactlyTheSchemaAndVersion1000AndReopeningChangesNothing) {
  test::TempDir dir;
  const auto storage = dir.path() / "storage";
  for (int pass = 0; pass < 2; ++pass) {
    TKelvaraStorageDatabase db(storage);
    EXPECT_EQ(test::Schema(db.Catalogue()), kCatalogueSchema);
    db.OpenUserIndex("Alice");
    EXPECT_EQ(db.IndexUser(), "alice");
    EXPECT_TRUE(std::filesystem::exists(storage / "alice" / "index.db3"));
    EXPECT_EQ(test::Schema(db.Index()), kIndexSchema);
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
  constexpr int kThreads = 8;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    test::TempDir dir;
    const auto storage = dir.path() / "storage";
    std::latch start(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        try {
          TKelvaraStorageDatabase db(storage);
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
  EXPECT_FALSE(db.TakeFreePage().has_value());
  const int64_t a = db.AddChunk(0xDEADBEEF, SeedMd5(1), 0);
  const int64_t b = db.AddChunk(0xDEADBEEF, SeedMd5(2), 1);
  // Same CRC-32, told apart by the MD5.
  auto found = db.FindChunk(0xDEADBEEF, SeedMd5(2));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, b);
  EXPECT_EQ(found->page, 1);
  EXPECT_FALSE(db.FindChunk(0xDEADBEEF, SeedMd5(3)).has_value());
  EXPECT_FALSE(db.FindChunk(0x12345678, SeedMd5(1)).has_value());

  db.AddChunkRef(a);
  db.AddChunkRef(a);
  db.ReleaseChunk(a);
  EXPECT_TRUE(db.FindChunk(0xDEADBEEF, SeedMd5(1)).has_value()) << "still referenced once";
  EXPECT_FALSE(db.TakeFreePage().has_value());
  db.ReleaseChunk(a);
  EXPECT_FALSE(db.FindChunk(0xDEADBEEF, SeedMd5(1)).has_value());
  EXPECT_EQ(db.TakeFreePage(), std::optional<int64_t>(0));
  EXPECT_FALSE(db.TakeFreePage().has_value()) << "a free page is handed out once";
  db.ReleaseChunk(12345);  // unknown chunk: nothing happens
  db.AddFilePart(7, 1, b);
  EXPECT_EQ(db.Index().Query("select count(*) from fileparts where file_id=7").FieldAsInteger(0),
            1);
}

TEST(StorageDB, OneLookupForABatchFindsWhatFindChunkFindsForEachChunk) {
  test::TempDir dir;
  TKelvaraStorageDatabase db(dir.path());
  db.OpenUserIndex("bob");
  const int64_t a = db.AddChunk(0xDEADBEEF, SeedMd5(1), 0);
  const int64_t b = db.AddChunk(0xDEADBEEF, SeedMd5(2), 1);
  db.AddChunk(0xDEADBEEF, SeedMd5(2), 2);  // a second row with the same digests: never the one found
  const int64_t d = db.AddChunk(0x0BADF00D, SeedMd5(1), 3);
  const std::vector<std::pair<uint32_t, int>> asked = {
      {0xDEADBEEF, 2}, {0x0BADF00D, 1}, {0xDEADBEEF, 3}, {0x12345678, 1}, {0xDEADBEEF, 2},
      {0xDEADBEEF, 1}};
  const std::vector<int64_t> expected = {b, d, -1, -1, b, a};
  std::vector<uint32_t> crcs;
  std::vector<std::array<uint8_t, 16>> md5s;
  for (const auto& [crc, md5] : asked) {
    crcs.push_back(crc);
    md5s.push_back(SeedMd5(md5));
  }
  const auto found = db.FindChunks(static_cast<uint32_t>(asked.size()), crcs.data(), md5s.data());
  ASSERT_EQ(found.size(), asked.size());
  for (size_t j = 0; j < asked.size(); ++j) {
    SCOPED_TRACE(j);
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
  std::filesystem::remove_all(storage);
  EXPECT_FALSE(db.IsAvailable());
  EXPECT_FALSE(db.Catalogue().IsOpen());
  std::filesystem::create_directories(storage);
  db.Reconnect();
  EXPECT_TRUE(db.IsAvailable());
  EXPECT_EQ(test::Schema(db.Catalogue()), kCatalogueSchema);
}

TEST(StorageDB, UserIndexNameCannotLeaveTheStorageFolder) {
  test::TempDir dir;
  TKelvaraStorageDatabase db(dir.path() / "storage");
  for (const char* bad : {"", "..", ".", "../escape", "a/b", "a\\b", "tab\tname"})
    EXPECT_THROW(db.OpenUserIndex(bad), EKelvaraException) << bad;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "escape"));
}
