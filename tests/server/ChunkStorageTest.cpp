// The chunk store on real files: page layout, verified writes and reads, one upload's batch
// table with repeats, roll-back to the size at opening, page reuse, the writer lock, the mark
// that a crash is cut back to, pages an older index does not list kept whole, trimming of
// free pages at the end, and chunks checked and written on the writer threads while later
// ones arrive.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "code/ByteOrder.h"
#include "code/KelvaraErrors.h"
#include "code/lzrw1kh.h"
#include "code/KelvaraStorage.h"
#include "server/ChunkStoreVerification.h"
#include "server/KelvaraChunkStorage.h"
#include "server/KelvaraDatabase.h"
#include "ChunkStoreFixture.h"
#include "support/TestSupport.h"

using namespace kelvara;

namespace {

using namespace kelvara::test;

class ChunkStoreTest : public ChunkStoreFixture {};

std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

TEST(ChunkPageFile, PagesAreHeaderThenDataFieldByFieldAndReadBackIsVerified) {
  test::TempDir dir;
  TKelvaraChunkStorage s(dir / "BLK16.DAT");
  s.Open();
  const Chunk a = MakeChunk(1), b = MakeChunk(2);
  s.SeekEnd();
  EXPECT_EQ(s.WritePage(a.data.data(), kChunkSize, a.crc, a.md5), 0);
  EXPECT_EQ(s.WritePage(b.data.data(), kChunkSize, b.crc, b.md5), 1);
  EXPECT_EQ(s.FileSize(), 2 * 16408);

  const std::string raw = test::ReadFile(dir / "BLK16.DAT");
  ByteReader r(raw.data() + 16408, 24);
  EXPECT_EQ(r.U32(), 0u);
  EXPECT_EQ(r.U32(), b.crc);
  EXPECT_EQ(r.Array<16>(), b.md5);
  EXPECT_EQ(std::memcmp(raw.data() + 16408 + 24, b.data.data(), kChunkSize), 0);

  std::vector<uint8_t> back(kChunkSize);
  EXPECT_EQ(s.ReadChunk(0, back.data()).CRC32, a.crc);
  EXPECT_EQ(back, a.data);
  s.SeekPage(2);  // the append position
  EXPECT_THROW(s.SeekPage(3), EKelvaraException);
  s.Close();

  // One flipped data byte: a restore must not hand the chunk out.
  std::string bad = raw;
  bad[16408 + 24 + 100] ^= 0x01;
  test::WriteFile(dir / "BLK16.DAT", bad);
  s.Open();
  try {
    s.ReadChunk(1, back.data());
    FAIL() << "corrupt chunk was read";
  } catch (const EKelvaraException& e) {
    EXPECT_EQ(e.Code(), kErrCorruptArchive);
  }
  EXPECT_NO_THROW(s.ReadChunk(0, back.data()));
}

// A restore reads the chunks of a piece together: runs of consecutive pages (longer than one
// read takes), repeats and pages out of order must all come back in the order asked for, and
// a damaged or missing page must fail the read as ReadChunk does.
TEST(ChunkPageFile, ReadChunksGivesEveryPageInTheOrderAskedAndChecksEachOne) {
  test::TempDir dir;
  TKelvaraChunkStorage s(dir / "BLK16.DAT");
  s.Open();
  std::vector<Chunk> chunks;
  s.SeekEnd();
  for (uint32_t i = 0; i < 40; ++i) {
    chunks.push_back(MakeChunk(200 + i));
    s.WritePage(chunks.back().data.data(), kChunkSize, chunks.back().crc, chunks.back().md5);
  }
  const std::vector<std::vector<int64_t>> cases = {
      {0},  {39}, {0, 1, 2, 3}, {5, 4, 3}, {7, 7, 8, 2, 3, 4, 39},
      [] {  // one run longer than a single read
        std::vector<int64_t> all;
        for (int64_t p = 0; p < 40; ++p) all.push_back(p);
        return all;
      }()};
  for (const auto& pages : cases) {
    std::vector<uint8_t> data(pages.size() * kChunkSize);
    std::vector<uint32_t> crcs(pages.size());
    s.SeekPage(1);
    s.ReadChunks(pages.data(), pages.size(), data.data(), crcs.data());
    EXPECT_EQ(s.CurrentPage(), 1);
    for (size_t i = 0; i < pages.size(); ++i) {
      const Chunk& c = chunks[static_cast<size_t>(pages[i])];
      EXPECT_EQ(std::memcmp(data.data() + i * kChunkSize, c.data.data(), kChunkSize), 0)
          << "chunk " << i << " of " << pages.size();
      EXPECT_EQ(crcs[i], c.crc);
    }
  }

  std::vector<uint8_t> data(3 * kChunkSize);
  std::vector<uint32_t> crcs(3);
  auto failure = [&](std::vector<int64_t> pages) {
    try {
      s.ReadChunks(pages.data(), pages.size(), data.data(), crcs.data());
    } catch (const EKelvaraException& e) {
      return e.Code();
    }
    return 0;
  };
  EXPECT_EQ(failure({39, 40}), kErrCorruptArchive);  // the append position: no page there
  EXPECT_EQ(failure({41}), kErrGeneral);             // beyond it
  EXPECT_EQ(failure({-1}), kErrGeneral);
  s.Close();
  std::string raw = test::ReadFile(dir / "BLK16.DAT");
  raw[21 * 16408 + 24 + 5000] ^= 0x40;
  test::WriteFile(dir / "BLK16.DAT", raw);
  s.Open();
  EXPECT_EQ(failure({20, 21, 22}), kErrCorruptArchive);
  EXPECT_EQ(failure({20, 22, 23}), 0);
}

TEST(ChunkPageFile, OpenFailureNamesTheFileWithCode201AndShortWritesAreRefused) {
  test::TempDir dir;
  TKelvaraChunkStorage missing(dir / "no-such-folder" / "BLK16.DAT");
  try {
    missing.Open();
    FAIL();
  } catch (const EKelvaraException& e) {
    EXPECT_EQ(e.Code(), 201);
    EXPECT_EQ(std::string(e.what()),
              "Could not open chunk storage: " + (dir / "no-such-folder" / "BLK16.DAT").string());
  }
  TKelvaraChunkStorage s(dir / "BLK16.DAT");
  s.Open();
  std::vector<uint8_t> shortChunk(kChunkSize - 1);
  EXPECT_THROW(s.WritePage(shortChunk.data(), kChunkSize - 1, 0, {}), EAssertionFailed);
  EXPECT_EQ(s.FileSize(), 0);
}

TEST_F(ChunkStoreTest, FirstUploadCreatesPageFileAndRepeatingItAddsNoPages) {
  // A 40000-byte file: three chunks, the last padded by the client.
  std::vector<Chunk> file = {MakeChunk(10), MakeChunk(11), MakeChunk(12)};
  auto refs = Upload(file);
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(PageFileSize(), 3 * kChunkPageSize);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(refs[i].Page, i);
  EXPECT_EQ(CountRows(*db, "chunks16K"), 3);

  auto again = Upload(file);
  EXPECT_EQ(PageFileSize(), 3 * kChunkPageSize);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(again[i].ChunkID, refs[i].ChunkID);
    EXPECT_EQ(again[i].Page, refs[i].Page);
  }
  // Every reference reads back as the chunk it names.
  TKelvaraChunkStorage s(pageFile);
  s.Open();
  std::vector<uint8_t> back(kChunkSize);
  for (int i = 0; i < 3; ++i) {
    s.ReadChunk(refs[i].Page, back.data());
    EXPECT_EQ(back, file[i].data);
  }
}

TEST_F(ChunkStoreTest, RepeatInsideOneBatchIsRequestedOnceAndBothReferencesShareTheRow) {
  std::vector<Chunk> batch;
  for (uint32_t i = 0; i < 16; ++i) batch.push_back(MakeChunk(100 + i));
  batch[7] = batch[3];
  TKelvaraChunkUpload up(*db, folder);
  Batch b = BatchOf(batch);
  auto needed = up.LookUp(b.count, b.crcs, b.md5s);
  EXPECT_EQ(needed[3], 1);
  EXPECT_EQ(needed[7], 0);
  int sent = 0;
  for (uint32_t j = 0; j < 16; ++j)
    if (needed[j]) {
      up.Store(j, batch[j].data.data(), kChunkSize);
      ++sent;
    }
  EXPECT_EQ(sent, 15);
  auto refs = up.References();
  EXPECT_EQ(refs[3].ChunkID, refs[7].ChunkID);
  EXPECT_EQ(refs[3].Page, refs[7].Page);
  for (const auto& r : refs) EXPECT_GE(r.ChunkID, 0);
  up.Commit();
  EXPECT_EQ(PageFileSize(), 15 * kChunkPageSize);
}

TEST_F(ChunkStoreTest, NeededChunkThatNeverCameFailsInsteadOfWritingMinusOne) {
  std::vector<Chunk> batch = {MakeChunk(1), MakeChunk(1)};
  TKelvaraChunkUpload up(*db, folder);
  Batch b = BatchOf(batch);
  up.LookUp(b.count, b.crcs, b.md5s);
  try {
    up.References();
    FAIL();
  } catch (const EKelvaraException& e) {
    EXPECT_STREQ(e.what(), "FillValuesFromDuplicateBlocks failed");
  }
}

TEST_F(ChunkStoreTest, DataThatDoesNotMatchItsDigestsOrWasNotRequestedIsRefusedAndNothingKept) {
  const int64_t before = (Upload({MakeChunk(1)}), PageFileSize());
  struct Case {
    const char* name;
    int index;
    bool flip;
    uint32_t length;
  } cases[] = {
      {"flipped byte", 0, true, kChunkSize},
      {"index outside batch", 5, false, kChunkSize},
      {"chunk that is held already", 1, false, kChunkSize},
      {"short chunk", 0, false, kChunkSize - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      TKelvaraChunkUpload up(*db, folder);
      std::vector<Chunk> batch = {MakeChunk(50), MakeChunk(1)};
      Batch b = BatchOf(batch);
      up.LookUp(b.count, b.crcs, b.md5s);
      std::vector<uint8_t> data = batch[c.index < 2 ? c.index : 0].data;
      if (c.flip) data[9] ^= 0x80;
      EXPECT_THROW(up.Store(static_cast<uint32_t>(c.index), data.data(), c.length),
                   EKelvaraException);
    }  // not committed: rolled back
    EXPECT_EQ(PageFileSize(), before);
    EXPECT_EQ(CountRows(*db, "chunks16K"), 1);
  }
  // The same index twice.
  TKelvaraChunkUpload up(*db, folder);
  std::vector<Chunk> batch = {MakeChunk(60)};
  Batch b = BatchOf(batch);
  up.LookUp(1, b.crcs, b.md5s);
  up.Store(0, batch[0].data.data(), kChunkSize);
  EXPECT_THROW(up.Store(0, batch[0].data.data(), kChunkSize), EKelvaraException);
}

TEST_F(ChunkStoreTest, FailedUploadOfTenPagesLeavesFileAndRowsAsBefore) {
  Upload({MakeChunk(1), MakeChunk(2)});
  const int64_t before = PageFileSize();
  {
    TKelvaraChunkUpload up(*db, folder);
    std::vector<Chunk> batch;
    for (uint32_t i = 0; i < 10; ++i) batch.push_back(MakeChunk(200 + i));
    Batch b = BatchOf(batch);
    up.LookUp(b.count, b.crcs, b.md5s);
    for (uint32_t j = 0; j < 10; ++j) up.Store(j, batch[j].data.data(), kChunkSize);
    EXPECT_EQ(up.Storage().FileSize(), before + 10 * kChunkPageSize);
    up.Rollback();
  }
  EXPECT_EQ(PageFileSize(), before);
  EXPECT_EQ(CountRows(*db, "chunks16K"), 2);
}

TEST_F(ChunkStoreTest, FreePageInTheMiddleIsReusedBeforeTheFileGrowsAndFreedAgainOnFailure) {
  auto refs = Upload({MakeChunk(1), MakeChunk(2), MakeChunk(3)});
  // The middle chunk loses its last reference.
  db->AddChunkRef(refs[1].ChunkID, refs[1].Page);
  db->ReleaseChunk(refs[1].ChunkID, refs[1].Page);
  ASSERT_EQ(CountRows(*db, "freeblocks16K"), 1);
  {
    TKelvaraChunkUpload up(*db, folder);
    Chunk c = MakeChunk(9);
    Batch b = BatchOf({c});
    up.LookUp(1, b.crcs, b.md5s);
    up.Store(0, c.data.data(), kChunkSize);
    EXPECT_EQ(up.References()[0].Page, 1);
    EXPECT_EQ(up.Storage().FileSize(), 3 * kChunkPageSize);
  }  // failed
  EXPECT_EQ(CountRows(*db, "freeblocks16K"), 1);
  auto reused = Upload({MakeChunk(9)});
  EXPECT_EQ(reused[0].Page, 1);
  EXPECT_EQ(PageFileSize(), 3 * kChunkPageSize);
  EXPECT_EQ(CountRows(*db, "freeblocks16K"), 0);
}

// What a crash leaves behind a mark is cut back to it, and never below a page the committed
// index lists: the mark of an upload killed before its commit, one that outlived its upload's
// commit, and the trimming's, killed between deleting its rows and cutting the file.
TEST_F(ChunkStoreTest, ACrashedAppendOrCutGoesBackToItsMarkNeverBelowAListedPage) {
  struct Case {
    const char* name;
    std::function<void()> crash;
    int64_t pagesAfter;
  };
  const Case cases[] = {
      {"upload killed before its commit",
       [&] {
         Upload({MakeChunk(1)});
         WritePageMark(folder, 1);
         AppendUnlistedPages(pageFile, 2, 1000);
       },
       1},
      {"mark left after the upload committed",
       [&] {
         Upload({MakeChunk(1)});
         Upload({MakeChunk(2), MakeChunk(3)});
         WritePageMark(folder, 1);
       },
       3},
      {"trimming killed before its cut",
       [&] {
         MakeStore(*db, pageFile, 10, Range(5, 9));
         db->Index().ExecSQL("delete from freeblocks16K where page >= 5");
         WritePageMark(folder, 5);
       },
       5},
      {"upload killed while it filled a free page",
       [&] {
         MakeStore(*db, pageFile, 3, {1});
         WritePageMark(folder, 3);
         TKelvaraChunkStorage s(pageFile);
         s.Open();
         const Chunk c = MakeChunk(77);
         s.WritePageAt(1, c.data.data(), c.crc, c.md5);
       },
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db->Index().ExecSQL("delete from chunks16K");
    db->Index().ExecSQL("delete from freeblocks16K");
    std::filesystem::remove(pageFile);
    c.crash();
    EXPECT_EQ(RecoverChunkStore(db->Index(), folder), 0);
    EXPECT_EQ(PageFileSize(), c.pagesAfter * kChunkPageSize);
    EXPECT_FALSE(std::filesystem::exists(folder / kPageMarkName));
    // No stamp is renewed after a crash changed the file: the store's check verifies it.
    if (!CheckChunkStore(db->Index(), pageFile).Verified) {
      EXPECT_EQ(VerifyChunkStore(folder).Outcome, TChunkStoreVerification::Verified);
    }
    EXPECT_TRUE(CheckChunkStore(db->Index(), pageFile).Verified)
        << CheckChunkStore(db->Index(), pageFile).Reason;
    // Settled once: nothing more goes at the next start.
    EXPECT_EQ(RecoverChunkStore(db->Index(), folder), 0);
    EXPECT_EQ(PageFileSize(), c.pagesAfter * kChunkPageSize);
  }
}

// An index put back from an older copy lists fewer pages than the file holds, and some pages
// it lists as free hold chunks of the newer archives. Nothing of the file is cut or
// overwritten: the pages stay, a new upload only appends, and the trimming leaves the file be.
TEST_F(ChunkStoreTest, PagesTheIndexDoesNotListAreKeptAndAnUploadOnlyAppendsAfterThem) {
  MakeStore(*db, pageFile, 10, {2, 3});
  AppendUnlistedPages(pageFile, 4, 100);
  const std::string before = test::ReadFile(pageFile);
  EXPECT_EQ(RecoverChunkStore(db->Index(), folder), 4);
  EXPECT_EQ(test::ReadFile(pageFile), before);

  std::vector<TChunkReference> refs;
  {
    TKelvaraChunkUpload up(*db, folder);
    EXPECT_EQ(up.UnlistedPages(), 4);
    const std::vector<Chunk> chunks = {MakeChunk(1), MakeChunk(2)};
    Batch b = BatchOf(chunks);
    up.LookUp(b.count, b.crcs, b.md5s);
    for (uint32_t j = 0; j < b.count; ++j) up.Store(j, chunks[j].data.data(), kChunkSize);
    refs = up.References();
    up.Commit();
  }
  // After the last whole page (the torn bytes are no page of anyone's).
  EXPECT_EQ(refs[0].Page, 14);
  EXPECT_EQ(refs[1].Page, 15);
  EXPECT_EQ(CountRows(*db, "freeblocks16K"), 2);
  const std::string after = test::ReadFile(pageFile);
  ASSERT_EQ(after.size(), 16 * static_cast<size_t>(kChunkPageSize));
  EXPECT_TRUE(after.compare(0, 14 * kChunkPageSize, before, 0, 14 * kChunkPageSize) == 0)
      << "a page of the older state was overwritten";
  // The unlisted pages are in the middle now and still counted.
  EXPECT_EQ(RecoverChunkStore(db->Index(), folder), 4);

  // Free pages at the end, with a page no row lists further in: no trimming.
  db->Index().ExecSQL("delete from chunks16K where page >= 14");
  db->Index().ExecSQL("insert into freeblocks16K values (14), (15)");
  EXPECT_EQ(TrimChunkStorage(folder, {}, std::chrono::milliseconds(0)), 0);
  EXPECT_EQ(PageFileSize(), 16 * kChunkPageSize);
}

TEST_F(ChunkStoreTest, TheMarkIsOnDiskOnlyWhileAnUploadWritesPages) {
  auto refs = Upload({MakeChunk(1), MakeChunk(2)});
  db->AddChunkRef(refs[1].ChunkID, refs[1].Page);
  db->ReleaseChunk(refs[1].ChunkID, refs[1].Page);  // page 1 is free
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    bool commit;
    std::optional<int64_t> mark;  // while the upload runs
    int64_t pagesAfter;
  };
  const Case cases[] = {
      // Nothing to cut back, but a crash must still find the change to renew the stamp.
      {"a reused free page only", {MakeChunk(3)}, false, 2, 2},
      {"every chunk known", {MakeChunk(1)}, true, std::nullopt, 2},
      {"appended pages rolled back", {MakeChunk(3), MakeChunk(4), MakeChunk(5)}, false, 2, 2},
      {"appended pages committed", {MakeChunk(3), MakeChunk(4), MakeChunk(5)}, true, 2, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TKelvaraChunkUpload up(*db, folder);
    Batch b = BatchOf(c.chunks);
    const auto needed = up.LookUp(b.count, b.crcs, b.md5s);
    for (uint32_t j = 0; j < b.count; ++j)
      if (needed[j]) up.Store(j, c.chunks[j].data.data(), kChunkSize);
    EXPECT_EQ(ReadPageMark(folder), c.mark);
    if (c.commit)
      up.Commit();
    else
      up.Rollback();
    EXPECT_FALSE(std::filesystem::exists(folder / kPageMarkName));
    EXPECT_EQ(PageFileSize(), c.pagesAfter * kChunkPageSize);
  }
}

TEST_F(ChunkStoreTest, OneWriterPerUserStoreWhateverThreadAsks) {
  auto first = std::make_unique<TKelvaraChunkUpload>(*db, folder);
  // The cleanup thread skips a store in use; another writer waits or gives up.
  EXPECT_EQ(TKelvaraChunkStoreLock::TryAcquire(pageFile), nullptr);
  EXPECT_THROW(TKelvaraChunkStoreLock::Acquire(pageFile, [] { return false; }),
               EKelvaraException);
  std::atomic<bool> got{false};
  std::thread other([&] {
    auto lock = TKelvaraChunkStoreLock::Acquire(pageFile);
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got.load());
  first.reset();
  other.join();
  EXPECT_TRUE(got.load());
  EXPECT_NE(TKelvaraChunkStoreLock::TryAcquire(pageFile), nullptr);
}


TEST_F(ChunkStoreTest, TrimmingCutsEveryFreePageAtTheEndInWindowsOf500) {
  MakeStore(*db, pageFile, 1203, Range(0, 1202));
  EXPECT_EQ(TrimChunkStorage(folder, {}, std::chrono::milliseconds(0)), 1203);
  EXPECT_EQ(PageFileSize(), 0);
  EXPECT_EQ(CountRows(*db, "freeblocks16K"), 0);
}

TEST_F(ChunkStoreTest, TrimmingStopsAtAUsedPageAndWhenToldToAndSkipsABusyStore) {
  // Free pages 2, 5..9 of 10: only 5..9 end the file.
  MakeStore(*db, pageFile, 10, {2, 5, 6, 7, 8, 9});
  {
    auto busy = TKelvaraChunkStoreLock::TryAcquire(pageFile);
    EXPECT_EQ(TrimChunkStorage(folder, {}, std::chrono::milliseconds(0)), 0);
  }
  EXPECT_EQ(TrimChunkStorage(folder, {}, std::chrono::milliseconds(0)), 5);
  EXPECT_EQ(PageFileSize(), 5 * kChunkPageSize);
  EXPECT_EQ(CountRows(*db, "freeblocks16K"), 1);
  // A used last page: nothing to trim.
  EXPECT_EQ(TrimChunkStorage(folder, {}, std::chrono::milliseconds(0)), 0);

  // A client arriving after the first window stops the run there.
  test::TempDir other;
  TKelvaraStorageDatabase db2(other.path());
  db2.OpenUserIndex("bob");
  MakeStore(db2, other.path() / "bob" / kChunkPageFileName, 1100, Range(0, 1099));
  EXPECT_EQ(TrimChunkStorage(other.path() / "bob", [] { return false; },
                             std::chrono::milliseconds(0)),
            500);
}

// Hands chunk `index` of the current batch to the writer threads as the upload does.
void QueueChunk(TKelvaraChunkUpload& up, uint32_t index, const std::vector<uint8_t>& bytes,
                bool compressed = false) {
  std::vector<uint8_t> buffer = up.TakeBuffer();
  std::copy(bytes.begin(), bytes.end(), buffer.begin());
  up.Queue(index, std::move(buffer), static_cast<uint32_t>(bytes.size()), compressed);
}

Chunk Compressible(uint8_t seed) {
  Chunk c;
  c.data.resize(kChunkSize);
  for (size_t i = 0; i < c.data.size(); ++i) c.data[i] = static_cast<uint8_t>(seed + i / 700);
  c.crc = ChunkCRC32(c.data.data());
  TMD5 md5;
  md5.Add(c.data.data(), c.data.size());
  c.md5 = md5.GetDigest();
  return c;
}

std::vector<uint8_t> Packed(const Chunk& c) {
  std::vector<uint8_t> out(kChunkSize + 6);
  uint32_t length = 0;
  TLZRWCompressor compressor;
  EXPECT_TRUE(compressor.Compress(c.data.data(), out.data(), length, kChunkSize));
  out.resize(length);
  return out;
}

TEST_F(ChunkStoreTest, OneBadChunkAmongQueuedGoodOnesFailsTheWholeUploadAndCommitRefuses) {
  Upload({MakeChunk(1)});
  const int64_t before = PageFileSize();
  struct Case {
    const char* name;
    bool compressed;
  } cases[] = {{"plain chunk with a flipped byte", false},
               {"compressed chunk that unpacks to other data", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      TKelvaraChunkUpload up(*db, folder);
      std::vector<Chunk> batch;
      for (uint32_t i = 0; i < 16; ++i)
        batch.push_back(c.compressed ? Compressible(static_cast<uint8_t>(i)) : MakeChunk(300 + i));
      Batch b = BatchOf(batch);
      up.LookUp(b.count, b.crcs, b.md5s);
      // The failure shows at the latest when the writes are drained; a later Queue may
      // already raise it, whichever comes first on a busy machine.
      bool raised = false;
      try {
        for (uint32_t j = 0; j < 16; ++j) {
          std::vector<uint8_t> bytes = c.compressed ? Packed(batch[j]) : batch[j].data;
          if (j == 9) bytes[bytes.size() / 2] ^= 0x10;
          QueueChunk(up, j, bytes, c.compressed);
        }
        up.Drain();
      } catch (const EKelvaraException& e) {
        raised = true;
        EXPECT_EQ(e.Code(), kErrCorruptArchive);
      }
      EXPECT_TRUE(raised) << "the bad chunk went unnoticed";
      // Later steps keep failing: nothing of this upload can be committed.
      EXPECT_THROW(up.CheckWrites(), EKelvaraException);
      EXPECT_THROW(up.Commit(), EKelvaraException);
    }
    EXPECT_EQ(PageFileSize(), before);
    EXPECT_EQ(CountRows(*db, "chunks16K"), 1);
  }
}

TEST_F(ChunkStoreTest, ChunksOfOneBatchAreFoundByTheNextBeforeTheyAreWritten) {
  const Chunk packed = Compressible(40);
  std::vector<Chunk> first = {MakeChunk(400), packed, MakeChunk(400)};
  std::vector<Chunk> second = {MakeChunk(401), packed, MakeChunk(400)};
  std::vector<TChunkReference> refs;
  {
    TKelvaraChunkUpload up(*db, folder);
    Batch b = BatchOf(first);
    auto needed = up.LookUp(b.count, b.crcs, b.md5s);
    EXPECT_EQ((std::vector<int>{needed[0], needed[1], needed[2]}), (std::vector<int>{1, 1, 0}));
    QueueChunk(up, 0, first[0].data);
    QueueChunk(up, 1, Packed(packed), true);
    refs = up.References();
    b = BatchOf(second);
    needed = up.LookUp(b.count, b.crcs, b.md5s);
    EXPECT_EQ((std::vector<int>{needed[0], needed[1], needed[2]}), (std::vector<int>{1, 0, 0}));
    QueueChunk(up, 0, second[0].data);
    auto next = up.References();
    EXPECT_EQ(next[1].ChunkID, refs[1].ChunkID);
    EXPECT_EQ(next[2].Page, refs[0].Page);
    EXPECT_EQ(refs[2].ChunkID, refs[0].ChunkID);
    refs.insert(refs.end(), next.begin(), next.end());
    up.Commit();
  }
  EXPECT_EQ(PageFileSize(), 3 * kChunkPageSize);
  TKelvaraChunkStorage s(pageFile);
  s.Open();
  std::vector<uint8_t> back(kChunkSize);
  const std::vector<Chunk> all = {first[0], first[1], first[2], second[0], second[1], second[2]};
  for (size_t i = 0; i < refs.size(); ++i) {
    s.ReadChunk(refs[i].Page, back.data());
    EXPECT_EQ(back, all[i].data) << i;
  }
}

TEST_F(ChunkStoreTest, EveryFreePageIsReusedBeforeTheFileGrowsWhateverTheirNumber) {
  // More free pages than one read of the free list brings.
  MakeStore(*db, pageFile, 300, Range(0, 299));
  std::vector<int64_t> pages;
  {
    TKelvaraChunkUpload up(*db, folder);
    for (uint32_t first = 0; first < 302; first += kChunkBatchSize) {
      std::vector<Chunk> batch;
      for (uint32_t i = first; i < std::min<uint32_t>(first + kChunkBatchSize, 302); ++i)
        batch.push_back(MakeChunk(1000 + i));
      Batch b = BatchOf(batch);
      up.LookUp(b.count, b.crcs, b.md5s);
      for (uint32_t j = 0; j < b.count; ++j) QueueChunk(up, j, batch[j].data);
      for (const auto& r : up.References()) pages.push_back(r.Page);
    }
    up.Commit();
  }
  std::sort(pages.begin(), pages.end());
  EXPECT_EQ(pages, Range(0, 301));
  EXPECT_EQ(PageFileSize(), 302 * kChunkPageSize);
  EXPECT_EQ(CountRows(*db, "freeblocks16K"), 0);
}

TEST_F(ChunkStoreTest, IndexAndPageFileBelongTogetherOnlyAsTheServerLeftThem) {
  struct Case {
    const char* name;
    std::function<void()> make;
    bool verified;
    const char* reason;  // part of the reason given
  };
  const Case cases[] = {
      {"a new store (the writer lock makes the page file)",
       [&] { test::WriteFile(pageFile, ""); }, true, ""},
      {"pages the server wrote", [&] { MakeStore(*db, pageFile, 4, {1}); }, true, ""},
      {"an index from before stamps beside the pages it lists",
       [&] {
         MakeStore(*db, pageFile, 4, {1});
         db->Index().ExecSQL("drop table pagefilestamp");
       },
       false, "index.db3 holds no record of BLK16.DAT"},
      {"a page file changed since (a copy put back, the same size)",
       [&] {
         MakeStore(*db, pageFile, 4, {1});
         MoveModificationTime(pageFile, std::chrono::hours(-5));
       },
       false, "is not as the server left it when index.db3 last recorded it"},
      {"pages the index does not list",
       [&] {
         MakeStore(*db, pageFile, 4, {1});
         AppendUnlistedPages(pageFile, 2);
       },
       false, "holds 2 pages index.db3 does not list"},
      {"an index from before stamps beside pages it does not list",
       [&] {
         MakeStore(*db, pageFile, 4, {1});
         AppendUnlistedPages(pageFile, 2);
         db->Index().ExecSQL("drop table pagefilestamp");
       },
       false, "holds 2 pages index.db3 does not list"},
      {"an index that lists pages beyond the end (an older page file)",
       [&] {
         MakeStore(*db, pageFile, 4, {1});
         std::filesystem::resize_file(pageFile, 2 * kChunkPageSize + 100);
       },
       false, "index.db3 lists page 3, but BLK16.DAT ends within page 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db->Index().ExecSQL("delete from chunks16K");
    db->Index().ExecSQL("delete from freeblocks16K");
    db->Index().ExecSQL("drop table if exists pagefilestamp");
    std::filesystem::remove(pageFile);
    c.make();
    const TChunkStoreCheck check = CheckChunkStore(db->Index(), pageFile, true);
    EXPECT_EQ(check.Verified, c.verified) << check.Reason;
    EXPECT_NE(check.Reason.find(c.reason), std::string::npos) << check.Reason;
    // A trusted index gets the file's stamp; an untrusted one keeps what it had.
    EXPECT_EQ(RecordedPageFileStamp(db->Index()) == PageFileStampOf(pageFile), c.verified);
    // Nothing of an unverified store is trimmed, even where a free page ends the file (which
    // a verified store's trimming would cut).
    if (!c.verified) {
      const int64_t size = PageFileSize();
      const int64_t last = size / kChunkPageSize - 1;
      db->Index().ExecSQL("delete from chunks16K where page=?", {last});
      db->Index().ExecSQL("insert or ignore into freeblocks16K values (?)", {last});
      ASSERT_FALSE(CheckChunkStore(db->Index(), pageFile).Verified);
      EXPECT_EQ(TrimChunkStorage(folder, {}, std::chrono::milliseconds(0)), 0);
      EXPECT_EQ(PageFileSize(), size);
    }
  }
}

// Pages that another backup filled after the index was copied (the index put back): a chunk the
// index names is used only where its page still holds it; otherwise it is sent again and goes
// after the end, never into a page the index lists as free, and the next backup finds the new
// copy instead of asking once more.
TEST_F(ChunkStoreTest, AFoundChunkIsUsedOnlyWhereItsPageHoldsIt) {
  const Chunk a = MakeChunk(1), b = MakeChunk(2), gone = MakeChunk(3);
  auto first = Upload({a, b, gone});
  db->AddChunkRef(first[2].ChunkID, first[2].Page);
  db->ReleaseChunk(first[2].ChunkID, first[2].Page);  // page 2 is free
  {
    TKelvaraChunkStorage s(pageFile);
    s.Open();
    const Chunk other = MakeChunk(9);
    s.WritePageAt(0, other.data.data(), other.crc, other.md5);
  }
  MoveModificationTime(pageFile, std::chrono::hours(1));

  std::vector<TChunkReference> refs;
  {
    TKelvaraChunkUpload up(*db, folder);
    EXPECT_FALSE(up.Check().Verified);
    EXPECT_TRUE(up.ChecksPages());
    Batch batch = BatchOf({a, b});
    const auto needed = up.LookUp(batch.count, batch.crcs, batch.md5s);
    EXPECT_EQ(needed[0], 1) << "a chunk whose page holds other data counted as stored";
    EXPECT_EQ(needed[1], 0);
    up.Store(0, a.data.data(), kChunkSize);
    refs = up.References();
    up.Commit();
  }
  EXPECT_EQ(refs[0].Page, 3);
  EXPECT_NE(refs[0].ChunkID, first[0].ChunkID);
  EXPECT_EQ(refs[1].ChunkID, first[1].ChunkID);
  EXPECT_EQ(CountRows(*db, "freeblocks16K"), 1);
  // The first row whose page holds the chunk: the new one, from now on.
  auto again = Upload({a});
  EXPECT_EQ(again[0].ChunkID, refs[0].ChunkID);
  EXPECT_EQ(again[0].Page, 3);
  EXPECT_EQ(PageFileSize(), 4 * kChunkPageSize);
}

// A mark travels with a copy of the folder. Put back with its older index beside a page file
// and archive files that later backups grew, it counts (its stamp is the index's), but cuts
// only pages no archive file refers to. An archive file counts as listed only where it is the
// archive its catalogue row names (names are reused), and a file that cannot hold a reference
// does not hold the cut up.
TEST_F(ChunkStoreTest, AMarkPutBackWithAnOlderIndexCutsOnlyPagesNoArchiveFileRefersTo) {
  struct Case {
    const char* name;
    // Given the later work's references, after the first archive "Same.kvb" was registered.
    std::function<void(const std::vector<TChunkReference>&)> files;
    bool kept;
  };
  const Case cases[] = {
      {"the later archive's file is there",
       [&](const auto& later) { WriteDedupArchiveFile(folder / "Later.kvb", later, 2); }, true},
      {"no archive refers to them", [](const auto&) {}, false},
      {"an empty archive file beside",
       [&](const auto&) { test::WriteFile(folder / "notes.kvb", ""); }, false},
      {"the later archive under the name (and the size) of the listed one",
       [&](const auto& later) { WriteDedupArchiveFile(folder / "Same.kvb", {later[1]}, 2); }, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseStorage("case" + std::to_string(++n));
    const std::vector<TChunkReference> first = Upload({MakeChunk(1)});
    WriteDedupArchiveFile(folder / "Same.kvb", first, 1);
    db->AddArchive("alice", folder / "Same.kvb", 50000);
    const std::optional<TPageFileStamp> older = RecordedPageFileStamp(db->Index());
    ASSERT_TRUE(older);
    // The mark of an upload under way when the copy was made.
    WritePageMark(folder, 1);
    const std::string copiedMark = test::ReadFile(folder / kPageMarkName);
    RemovePageMark(folder);
    // Later work the older index does not know.
    const std::vector<TChunkReference> later = Upload({MakeChunk(2), MakeChunk(3)});
    ASSERT_EQ(PageFileSize(), 3 * kChunkPageSize);
    c.files(later);
    // The older index and its mark put back.
    db->Index().ExecSQL("delete from chunks16K where page > 0");
    db->Index().ExecSQL("update pagefilestamp set size=?, modified=?",
                        {older->Size, older->ModifiedNs});
    test::WriteFile(folder / kPageMarkName, copiedMark);

    std::vector<std::string> lines;
    const auto report = [&](const std::string& line) { lines.push_back(line); };
    EXPECT_EQ(RecoverChunkStore(db->Index(), folder, report), c.kept ? 2 : 0);
    EXPECT_EQ(PageFileSize(), (c.kept ? 3 : 1) * kChunkPageSize);
    EXPECT_FALSE(std::filesystem::exists(folder / kPageMarkName));
    if (c.kept) {
      EXPECT_TRUE(lines.empty()) << lines[0];
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("was cut back from 49224 bytes to 16408 bytes after a crash"),
                std::string::npos)
          << lines[0];
    }
    // Unverified until the store's check has run; no stamp was renewed.
    EXPECT_FALSE(CheckChunkStore(db->Index(), pageFile).Verified);
  }
}

// A failed upload's pages are cut off, and the cut is on disk (with the stamp of the file as it
// is then) before the mark that would cut it after a crash goes.
TEST_F(ChunkStoreTest, TheRollBackSyncsItsCutBeforeTheMarkGoes) {
  Upload({MakeChunk(1)});
  std::vector<std::pair<int64_t, bool>> syncs;  // file size, mark on disk
  {
    TKelvaraChunkUpload up(*db, folder);
    up.Storage().SetSyncHook([&](const std::filesystem::path&) {
      syncs.emplace_back(PageFileSize(), std::filesystem::exists(folder / kPageMarkName));
    });
    const std::vector<Chunk> chunks = {MakeChunk(2), MakeChunk(3), MakeChunk(4)};
    Batch b = BatchOf(chunks);
    up.LookUp(b.count, b.crcs, b.md5s);
    for (uint32_t j = 0; j < b.count; ++j) up.Store(j, chunks[j].data.data(), kChunkSize);
    ASSERT_EQ(PageFileSize(), 4 * kChunkPageSize);
    up.Rollback();
  }
  EXPECT_EQ(syncs, (std::vector<std::pair<int64_t, bool>>{{kChunkPageSize, true}}));
  EXPECT_FALSE(std::filesystem::exists(folder / kPageMarkName));
  EXPECT_TRUE(CheckChunkStore(db->Index(), pageFile).Verified);
}

TEST_F(ChunkStoreTest, AStoreThatTurnedUnverifiedIsNamedOnceWithBothFiles) {
  TChunkStoreCheck unverified;
  unverified.Verified = false;
  unverified.Reason = "BLK16.DAT holds 3 pages index.db3 does not list";
  const TChunkStoreCheck verified;
  const std::pair<const TChunkStoreCheck*, bool> steps[] = {
      {&unverified, true}, {&unverified, false}, {&verified, false}, {&unverified, true}};
  for (const auto& [check, named] : steps) {
    const std::string line = UnverifiedStoreNote(folder, "alice", *check);
    if (!named) {
      EXPECT_EQ(line, "");
      continue;
    }
    EXPECT_EQ(line.rfind("Account \"alice\": \"" + (folder / "index.db3").string() + "\" and \"" +
                             pageFile.string() + "\" do not belong together: " +
                             unverified.Reason + ". Until the server has checked the store "
                             "against its pages and archive files (it does so by itself), no "
                             "free page is reused, nothing is cut",
                         0),
              0u)
        << line;
  }
}

}  // namespace
