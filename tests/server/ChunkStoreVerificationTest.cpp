// The check that brings an unverified chunk store back to verified, on real files: what it
// drops, keeps and frees; every change that can meet its long read (a commit through another
// connection, archive files added or removed, pages appended, an upload and a deletion, a
// crash's mark, the writer lock held) caught up or waited for, never applied wrongly; archive
// files that are not whole archives named once without stopping it; and kept pages given back
// once the archive files they were kept for go.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ChunkStoreFixture.h"
#include "server/ArchiveReferences.h"
#include "server/ChunkStoreVerification.h"
#include "server/KelvaraChunkStorage.h"
#include "server/KelvaraDatabase.h"
#include "support/TestSupport.h"

using namespace kelvara;

namespace {

using namespace kelvara::test;
using TOutcome = TChunkStoreVerification::TOutcome;
using Pages = std::set<int64_t>;

// The id an archive written by WriteDedupArchiveFile with `series` has.
TKelvaraArchiveID SeriesID(uint8_t series) {
  TKelvaraArchiveID id;
  id.BackupID.fill(series);
  id.Sequence = 1;
  return id;
}

class StoreCheckTest : public ChunkStoreFixture {
 protected:
  Pages Listed(const std::string& table) {
    Pages pages;
    if (!db->Index().TableExists(table)) return pages;
    for (auto r = db->Index().Query("select page from " + table); !r.Eof(); r.Next())
      pages.insert(r.FieldAsInteger(0));
    return pages;
  }
  Pages Free() { return Listed("freeblocks16K"); }
  Pages Kept() { return Listed(kKeptPagesTable); }

  // A store as a verified store must be: every page of the file is exactly one chunk row's
  // (holding its chunk), free or kept, nothing is listed beyond the end, and no page an archive
  // file of the folder refers to is free.
  void ExpectStoreSound() {
    const TChunkStoreCheck check = CheckChunkStore(db->Index(), pageFile);
    EXPECT_TRUE(check.Verified) << check.Reason;
    TKelvaraChunkStorage s(pageFile);
    s.Open();
    const int64_t pages = s.PageCount();
    std::map<int64_t, int> owners;
    for (auto r = db->Index().Query("select page, crc32, md5 from chunks16K"); !r.Eof(); r.Next()) {
      const int64_t page = r.FieldAsInteger(0);
      TMD5Digest md5{};
      const std::string blob = r.FieldAsBlob(2).value_or("");
      std::copy(blob.begin(), blob.end(), md5.begin());
      EXPECT_TRUE(PageHoldsChunk(s, page, static_cast<uint32_t>(r.FieldAsInteger(1)), md5, pages))
          << "page " << page;
      ++owners[page];
    }
    for (const int64_t page : Free()) ++owners[page];
    for (const int64_t page : Kept()) ++owners[page];
    for (const auto& [page, count] : owners) EXPECT_LT(page, pages) << "page " << page;
    for (int64_t page = 0; page < pages; ++page) EXPECT_EQ(owners[page], 1) << "page " << page;
    const Pages free = Free();
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      if (entry.path().extension() == ".kvb")
        ReadArchiveReferences(entry.path(), [&](const TChunkReference& ref) {
          EXPECT_FALSE(free.count(ref.Page))
              << entry.path().filename() << " refers to free page " << ref.Page;
        });
  }

  // Pages 0-1: archive "A" (registered); 2-3: a deleted archive's, free.
  void MakeArchives() {
    a_ = Upload({MakeChunk(1), MakeChunk(2)});
    WriteDedupArchiveFile(folder / "A.kvb", a_, 1);
    db->AddArchive("alice", folder / "A.kvb", 50000);
    b_ = Upload({MakeChunk(3), MakeChunk(4)});
    for (const auto& ref : b_) {
      db->AddChunkRef(ref.ChunkID, ref.Page);
      db->ReleaseChunk(ref.ChunkID, ref.Page);
    }
  }
  // Those archives; page 4 no row lists; "Later.kvb", an archive file the index does not list,
  // refers to pages 1 and 4. Unverified. Checked as it is, page 4 is kept and pages 2 and 3 stay
  // free.
  void MakeUnverifiedStore() {
    MakeArchives();
    AppendUnlistedPages(pageFile, 1);
    WriteDedupArchiveFile(folder / "Later.kvb", {{99, 1}, {98, 4}}, 3);
    MoveModificationTime(pageFile, std::chrono::hours(1));
    ASSERT_FALSE(CheckChunkStore(db->Index(), pageFile).Verified);
  }

  std::vector<TChunkReference> a_, b_;
};

// The way back from an unverified store, decided by what its pages hold and what the folder's
// archive files refer to.
TEST_F(StoreCheckTest, DropsRowsItsPagesDoNotHoldAndKeepsPagesArchivesReferTo) {
  // Pages 0-1: "A", registered; 2-3: "B", registered, deleted later so its pages are free;
  // 4: a chunk of a later archive file the index does not list; 5: an unlisted page nothing
  // refers to.
  const std::vector<TChunkReference> a = Upload({MakeChunk(1), MakeChunk(2)});
  WriteDedupArchiveFile(folder / "A.kvb", a, 1);
  db->AddArchive("alice", folder / "A.kvb", 50000);
  const std::vector<TChunkReference> b = Upload({MakeChunk(3), MakeChunk(4)});
  WriteDedupArchiveFile(folder / "B.kvb", b, 2);
  for (const auto& ref : b) {
    db->AddChunkRef(ref.ChunkID, ref.Page);
    db->ReleaseChunk(ref.ChunkID, ref.Page);
  }
  std::filesystem::remove(folder / "B.kvb");
  AppendUnlistedPages(pageFile, 2);
  WriteDedupArchiveFile(folder / "Later.kvb", {{99, 4}, {98, 2}}, 3);
  {
    // Page 1 refilled by other data (A's second chunk is gone from it), and a free row
    // beyond the end.
    TKelvaraChunkStorage s(pageFile);
    s.Open();
    const Chunk other = MakeChunk(50);
    s.WritePageAt(1, other.data.data(), other.crc, other.md5);
  }
  db->Index().ExecSQL("insert into freeblocks16K values (40)");
  ASSERT_FALSE(CheckChunkStore(db->Index(), pageFile).Verified);
  test::WriteFile(folder / kUnverifiedNoteName, "said\n");

  const TChunkStoreVerification v = VerifyChunkStore(folder);
  ASSERT_EQ(v.Outcome, TChunkStoreVerification::Verified);
  EXPECT_FALSE(v.CaughtUp);
  EXPECT_EQ(v.PagesChecked, 6);
  EXPECT_EQ(v.PagesRead, 6);
  EXPECT_EQ(v.RowsDropped, 1);
  EXPECT_EQ(v.PagesKept, 3);   // 1 (A refers to it), 2 (free, Later refers to it), 4
  EXPECT_EQ(v.PagesFreed, 1);  // 5
  ASSERT_EQ(v.Lines.size(), 2u);
  EXPECT_EQ(v.Lines[0], "Account \"alice\": archive \"A.kvb\": 1 file whose chunks BLK16.DAT no "
                        "longer holds is unavailable; the next incremental backup sends it again.");
  EXPECT_EQ(v.Lines[1], "Account \"alice\": its chunk store was checked against its pages and "
                        "archive files: 6 pages checked, 1 row dropped, 3 pages kept, 1 page "
                        "freed; index.db3 and BLK16.DAT belong together again.");
  ExpectStoreSound();
  EXPECT_FALSE(std::filesystem::exists(folder / kUnverifiedNoteName));
  // The bad row is out of the look-up, its reference gone, its file unavailable.
  EXPECT_FALSE(db->FindChunk(MakeChunk(2).crc, MakeChunk(2).md5));
  EXPECT_TRUE(db->FindChunk(MakeChunk(1).crc, MakeChunk(1).md5));
  EXPECT_EQ(CountRows(*db, "fileparts where chunk_id=" + std::to_string(a[1].ChunkID)), 0);
  EXPECT_EQ(CountRows(*db, "fileparts where chunk_id=" + std::to_string(a[0].ChunkID)), 1);
  EXPECT_EQ(CountRows(*db, "fileitems where status=1"), 1);
  EXPECT_EQ(Free(), (Pages{3, 5}));
  EXPECT_EQ(Kept(), (Pages{1, 2, 4}));
  // Checked once, not again while nothing outside the server changes the store.
  const TChunkStoreVerification again = VerifyChunkStore(folder);
  EXPECT_EQ(again.Outcome, TChunkStoreVerification::NotNeeded);
  EXPECT_EQ(again.PagesRead, 0);

  // Verified: the free pages are used again, the kept ones never, and A's lost chunk is stored
  // anew.
  const std::vector<TChunkReference> next = Upload({MakeChunk(2), MakeChunk(60), MakeChunk(61)});
  std::vector<int64_t> pages;
  for (const auto& ref : next) pages.push_back(ref.Page);
  std::sort(pages.begin(), pages.end());
  EXPECT_EQ(pages, (std::vector<int64_t>{3, 5, 6}));
}

// What may change while the check reads the archive files and the page file without the lock.
// Each change is made at the check's first look at `keepGoing`, once its start is taken; the
// change is either caught up before the result is applied, or the check waits (Busy) and a
// later call applies what it read without reading the page file again. Nothing is applied that
// the store as it is then contradicts.
TEST_F(StoreCheckTest, EachChangeDuringTheReadIsCaughtUpOrWaitedForAndNothingIsAppliedWrongly) {
  std::unique_ptr<TKelvaraChunkStoreLock> held;
  struct Case {
    const char* name;
    std::function<void()> during;
    bool busy;                    // else caught up
    std::function<void()> after;  // before the second call, when busy
    Pages kept, free;
  };
  const Case cases[] = {
      {"a commit through another connection: a chunk released that an unlisted archive refers to",
       [&] { db->ReleaseChunk(a_[1].ChunkID, a_[1].Page); }, false, {}, {1, 4}, {2, 3}},
      {"an archive file added that refers to a free page",
       [&] { WriteDedupArchiveFile(folder / "New.kvb", {{97, 2}}, 4); }, false, {}, {2, 4}, {3}},
      {"an archive file removed before it was read (no damaged archive, nothing kept for it)",
       [&] { std::filesystem::remove(folder / "Later.kvb"); }, false, {}, {}, {2, 3, 4}},
      {"a page appended", [&] { AppendUnlistedPages(pageFile, 1); }, false, {}, {4}, {2, 3, 5}},
      {"an archive deleted, then an upload registered (its rows take the deleted rows' numbers)",
       [&] {
         ASSERT_TRUE(db->DeleteArchive("alice", SeriesID(1), true));
         const auto c = Upload({MakeChunk(5), MakeChunk(6)});
         WriteDedupArchiveFile(folder / "C.kvb", c, 5);
         db->AddArchive("alice", folder / "C.kvb", 50000);
       },
       false, {}, {1, 4}, {0, 2, 3}},
      {"a crash's mark written", [&] { WritePageMark(folder, 5); }, true,
       [&] { RemovePageMark(folder); }, {4}, {2, 3}},
      {"the writer lock taken", [&] { held = TKelvaraChunkStoreLock::TryAcquire(pageFile); }, true,
       [&] { held.reset(); }, {4}, {2, 3}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseStorage("case" + std::to_string(++n));
    MakeUnverifiedStore();
    const std::optional<TPageFileStamp> recorded = RecordedPageFileStamp(db->Index());
    TChunkStoreCheckMemory memory;
    bool done = false;
    const TChunkStoreVerification v = VerifyChunkStore(
        folder, memory,
        [&] {
          if (!done) c.during();
          done = true;
          return true;
        },
        std::chrono::milliseconds(0));
    ASSERT_TRUE(done);
    for (const std::string& line : v.Lines)
      EXPECT_EQ(line.find("the archive file \""), std::string::npos) << line;
    if (c.busy) {
      EXPECT_EQ(v.Outcome, TChunkStoreVerification::Busy);
      EXPECT_EQ(v.Lines, std::vector<std::string>{});
      EXPECT_FALSE(CheckChunkStore(db->Index(), pageFile).Verified);
      EXPECT_EQ(RecordedPageFileStamp(db->Index()), recorded);
      EXPECT_EQ(Kept(), Pages{});
      c.after();
      const TChunkStoreVerification later = VerifyChunkStore(folder, memory);
      EXPECT_EQ(later.Outcome, TChunkStoreVerification::Verified);
      EXPECT_EQ(later.PagesRead, 0) << "the page file was read again";
    } else {
      EXPECT_EQ(v.Outcome, TChunkStoreVerification::Verified);
      EXPECT_TRUE(v.CaughtUp);
    }
    ExpectStoreSound();
    EXPECT_EQ(Kept(), c.kept);
    EXPECT_EQ(Free(), c.free);
    // Verified: a new chunk takes a free page.
    if (!c.free.empty()) {
      EXPECT_TRUE(c.free.count(Upload({MakeChunk(70)})[0].Page));
    }
  }
}

// Archive files that are not whole archives, or not the archive their catalogue row names,
// leave the store verified: each is named once, a file that holds no references (too short, or
// a normal archive by its header) costs nothing, one whose header is damaged is judged by its
// file records, and one whose reference lists cannot be read keeps every page no chunk row
// holds, untouched by later uploads. The page file
// is not read again while nothing changes; once the file goes, what was kept for it is freed.
TEST_F(StoreCheckTest, ArchiveFilesThatAreNotWholeAreNamedOnceAndWhatTheyMayReferToIsKept) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const std::filesystem::path&)> make;
    const char* said;
    Pages kept;
  };
  const auto cut = [](const std::filesystem::path& file, int64_t by) {
    std::filesystem::resize_file(file, std::filesystem::file_size(file) - by);
  };
  const Case cases[] = {
      {"an empty file", "notes.kvb", [](const auto& f) { test::WriteFile(f, ""); },
       "is empty; it holds no chunk references.", {}},
      {"a normal archive cut by 1000 bytes", "N.kvb",
       [&](const auto& f) {
         WriteNormalArchiveFile(f, 5000);
         cut(f, 1000);
       },
       "is a normal archive without its end (it was cut short or damaged); it holds no chunk "
       "references.",
       {}},
      {"a deduplicated archive cut in half", "B.kvb",
       [&](const auto& f) {
         // Long enough that its half still holds its records.
         std::vector<TChunkReference> refs;
         for (int i = 0; i < 400; ++i) refs.insert(refs.end(), b_.begin(), b_.end());
         WriteDedupArchiveFile(f, refs, 2);
         cut(f, static_cast<int64_t>(std::filesystem::file_size(f) / 2));
       },
       "has no end (it was cut short or damaged); it may refer to any page of BLK16.DAT, so "
       "every page that no chunk row holds is kept while it is there.",
       {2, 3}},
      {"a deduplicated archive whose first 64 bytes are zeroed", "B.kvb",
       [&](const auto& f) {
         WriteDedupArchiveFile(f, {b_[0]}, 2);
         std::string bytes = test::ReadFile(f);
         std::fill(bytes.begin(), bytes.begin() + 64, '\0');
         test::WriteFile(f, bytes);
       },
       "has a damaged header; its chunk references were read from its file records.",
       {2}},
      {"an archive under a catalogued name that holds another archive (names are reused)",
       "A2.kvb",
       [&](const auto& f) {
         WriteDedupArchiveFile(f, {a_[0]}, 5);
         db->AddArchive("alice", f, 50000);
         WriteDedupArchiveFile(f, {b_[0]}, 6);
       },
       "is not the archive its catalogue row names (its header names series "
       "06060606060606060606060606060606, sequence 1, deduplicated, created ",
       {2}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseStorage("case" + std::to_string(++n));
    MakeArchives();
    const std::filesystem::path file = folder / c.file;
    c.make(file);
    MoveModificationTime(pageFile, std::chrono::hours(1));
    const std::string pages = test::ReadFile(pageFile);

    TChunkStoreCheckMemory memory;
    const TChunkStoreVerification v = VerifyChunkStore(folder, memory);
    ASSERT_EQ(v.Outcome, TChunkStoreVerification::Verified);
    ASSERT_EQ(v.Lines.size(), 2u);
    EXPECT_EQ(v.Lines[0].rfind(std::string("Account \"alice\": the archive file \"") + c.file +
                                   "\" " + c.said,
                               0),
              0u)
        << v.Lines[0];
    EXPECT_EQ(Kept(), c.kept);
    ExpectStoreSound();
    // Not read again, and not named again, while nothing changes.
    for (int round = 0; round < 2; ++round) {
      const TChunkStoreVerification again = VerifyChunkStore(folder, memory);
      EXPECT_EQ(again.Outcome, TChunkStoreVerification::NotNeeded);
      EXPECT_EQ(again.PagesRead, 0);
      EXPECT_EQ(again.Lines, std::vector<std::string>{});
    }
    // The pages it may refer to stay as they were through later uploads.
    for (const auto& ref : Upload({MakeChunk(80), MakeChunk(81), MakeChunk(82)}))
      EXPECT_FALSE(c.kept.count(ref.Page)) << "kept page " << ref.Page << " was reused";
    const std::string now = test::ReadFile(pageFile);
    for (const int64_t page : c.kept)
      EXPECT_EQ(now.compare(size_t(page * kChunkPageSize), kChunkPageSize, pages,
                            size_t(page * kChunkPageSize), kChunkPageSize),
                0);

    // The file goes: what was kept for it is freed, by its archive files alone.
    std::filesystem::remove(file);
    const TChunkStoreVerification released = VerifyChunkStore(folder, memory);
    EXPECT_EQ(released.PagesRead, 0);
    if (c.kept.empty()) {
      EXPECT_EQ(released.Outcome, TChunkStoreVerification::NotNeeded);
      continue;
    }
    EXPECT_EQ(released.Outcome, TChunkStoreVerification::Released);
    EXPECT_EQ(released.PagesFreed, static_cast<int64_t>(c.kept.size()));
    const size_t freed = c.kept.size();
    EXPECT_EQ(released.Lines,
              std::vector<std::string>{"Account \"alice\": " + std::to_string(freed) +
                                       (freed == 1 ? " page" : " pages") +
                                       " of BLK16.DAT that were kept for its archive files " +
                                       (freed == 1 ? "was" : "were") +
                                       " freed: no archive file refers to them any more."});
    EXPECT_EQ(Kept(), Pages{});
    ExpectStoreSound();
    EXPECT_EQ(VerifyChunkStore(folder, memory).Outcome, TChunkStoreVerification::NotNeeded);
  }
}

// A store that cannot be read at all is said once, in one sentence, and not read again until
// one of its files changes.
TEST_F(StoreCheckTest, AStoreThatCannotBeReadIsSaidOnceUntilItChanges) {
  MakeUnverifiedStore();
  db.reset();
  test::WriteFile(folder / "index.db3", std::string(8192, 'x'));
  TChunkStoreCheckMemory memory;
  const TChunkStoreVerification v = VerifyChunkStore(folder, memory);
  EXPECT_EQ(v.Outcome, TChunkStoreVerification::Stopped);
  ASSERT_EQ(v.Lines.size(), 1u);
  EXPECT_EQ(v.Lines[0].rfind("Account \"alice\": its chunk store could not be checked: ", 0), 0u)
      << v.Lines[0];
  EXPECT_EQ(v.Lines[0].back(), '.');
  EXPECT_NE(v.Lines[0].substr(v.Lines[0].size() - 2), "..");
  for (int round = 0; round < 2; ++round) {
    const TChunkStoreVerification again = VerifyChunkStore(folder, memory);
    EXPECT_EQ(again.Outcome, TChunkStoreVerification::Stopped);
    EXPECT_EQ(again.Lines, std::vector<std::string>{});
  }
  MoveModificationTime(pageFile, std::chrono::hours(1));
  EXPECT_EQ(VerifyChunkStore(folder, memory).Lines.size(), 1u);
}

}  // namespace
