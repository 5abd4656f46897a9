// Reading and restoring the appended archive without the window: the archive is found behind
// the stub, names are confined at load, entries without data are dropped (the selected ones set
// aside to be named), every file is restored below its folder's restore path with its bytes and
// MD5 checked, and every refusal writes nothing and leaves the user's files as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "SFXTestArchive.h"
#include "client/engine/KelvaraRestoreWriter.h"
#include "code/ElfImage.h"
#include "selfextractor/SFXArchive.h"
#include "support/TestSupport.h"

using namespace kelvara;
using namespace kelvara::test;
namespace fs = std::filesystem;

namespace {

// The bytes of /usr/bin/env are the stub every archive here is written behind; the function-local
// static reads the file once and all tests share that copy.
const std::string& Stub() {
  static const std::string stub = ReadFile("/usr/bin/env");
  return stub;
}

// Two folders: index 1 holds a directory, an empty file and files of 16384, 32768 and 32769 bytes,
// the last one byte past 32768; index 2 holds a non-ASCII name, an offline entry, a read-only file
// and an unselected entry, so loading has something to drop and set aside.
TSFXTestArchive Sample() {
  TSFXTestArchive a;
  a.Files = {
      {1, "sub", "", true},
      {1, "empty.txt", ""},
      {1, "sub/deep/k16.bin", PatternBytes(16384, 1)},
      {1, "sub/k32.bin", PatternBytes(32768, 2)},
      {1, "k32plus.bin", PatternBytes(32769, 3)},
      {2, "Grüße – ünïcode.txt", "non-ASCII name"},
      {2, "offline.txt", "not on server", false, true, true},
      {2, "ro.txt", "read only", false, true, false, true},
      {2, "unselected.txt", "left out", false, false},
  };
  return a;
}

// Collects all that one load-and-restore produces, so each test can check the header, the kept
// items, the set-aside entries, the statistics and the error text afterwards.
struct TRestoreRun {
  TKelvaraArchiveHeader Header;
  TKelvaraFilesAndFolders Items;
  TKelvaraBackupFiles NotInArchive;
  TKelvaraBackupStatistics Stats;
  std::string Error;
  std::vector<std::string> Asked;
  // What AskOverwrite answers for every existing target; the overwrite test shows 1 skipping, 3
  // overwriting and 5 aborting, so by default a restore stops at the first existing file.
  int Reply = 5;
  bool Ok = false;

  // Loads `sfx`, sets folder k's restore path to roots[k], restores with `password`.
  void Run(const fs::path& sfx, const std::vector<fs::path>& roots, const std::string& password) {
    // Loading sits outside the try: an archive refused at load throws out of Run instead of
    // setting Error or Ok.
    LocateAppendedArchive(sfx.string(), Header, Items, &NotInArchive);
    // Bounded by both counts, so folders without a root keep the path loaded from the archive; the
    // trailing "/" makes each root a folder prefix.
    for (int32_t k = 0; k < Items.Folders.Count() && k < static_cast<int32_t>(roots.size()); ++k)
      Items.Folders.GetItem(k)->Path = roots[static_cast<size_t>(k)].string() + "/";
    TSFXRestoreCallbacks cb;
    // Records each target asked about, in order, and gives the same Reply every time.
    cb.AskOverwrite = [&](const TKelvaraArchiveFileDescriptor&, const std::string& target) {
      Asked.push_back(target);
      return Reply;
    };
    TSFXRestorer restorer(sfx.string(), password, Items, Stats, cb);
    // Ok is set only when Execute returns; any std::exception becomes the text the program would
    // show, through ErrorText.
    try {
      restorer.Execute();
      Ok = true;
    } catch (const std::exception& e) {
      Error = restorer.ErrorText(e);
    }
  }
};

// Returns the load error's text after checking its code and that the failed load left no files in
// items; "loaded" comes back when loading succeeds, so a comparison with kArchiveCorruptedText
// then fails.
std::string Corruption(const fs::path& sfx) {
  TKelvaraArchiveHeader header;
  TKelvaraFilesAndFolders items;
  try {
    LocateAppendedArchive(sfx.string(), header, items);
  } catch (const EKelvaraException& e) {
    EXPECT_EQ(e.Code(), kErrCorruptArchive);
    EXPECT_EQ(items.Files.Count(), 0);
    return e.what();
  }
  return "loaded";
}

class SFXRestore : public ::testing::TestWithParam<std::string> {};

TEST_P(SFXRestore, EveryFileIsRestoredBelowItsFolderIdenticalAndEntriesWithoutDataAreDropped) {
  const std::string password = GetParam();
  TempDir dir;
  const TSFXTestArchive a = Sample();
  a.Write(dir / "x.sfx", Stub(), password);

  TRestoreRun run;
  run.Run(dir / "x.sfx", {dir / "outA", dir / "chosen/B"}, password);
  ASSERT_TRUE(run.Ok) << run.Error;
  EXPECT_EQ(run.Header.BackupName, "Nightly");
  EXPECT_EQ((run.Header.Flags & ArchiveFlagEncrypted) != 0, !password.empty());
  // Nine entries go in; the unselected and the offline entry are dropped, leaving seven.
  EXPECT_EQ(run.Items.Files.Count(), 7);  // the unselected and the offline entry are gone
  // Only the offline entry was selected: it is set aside to be named, the other dropped.
  ASSERT_EQ(run.NotInArchive.Count(), 1);
  EXPECT_EQ(run.NotInArchive.GetItem(0)->FileName, "offline.txt");
  // Of the seven kept items "sub" is a directory, so six files are counted.
  EXPECT_EQ(run.Stats.FilesDone, 6);
  EXPECT_TRUE(run.Asked.empty());

  using Tree = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(TreeOf(dir / "outA"), (Tree{{"empty.txt", ""},
                                        {"k32plus.bin", a.Files[4].Data},
                                        {"sub", "<dir>"},
                                        {"sub/deep", "<dir>"},
                                        {"sub/deep/k16.bin", a.Files[2].Data},
                                        {"sub/k32.bin", a.Files[3].Data}}));
  EXPECT_EQ(TreeOf(dir / "chosen/B"),
            (Tree{{"Grüße – ünïcode.txt", "non-ASCII name"}, {"ro.txt", "read only"}}));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "chosen/B/ro.txt").c_str(), &st), 0);
  // The read-only entry comes back with no write bit for anyone, since the mask 0222 covers owner,
  // group and others.
  EXPECT_EQ(st.st_mode & 0222, 0u);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutPassword, SFXRestore,
                         ::testing::Values(std::string(), std::string("pass wörd")));

TEST(SFXRestoreRefusal, DamagedOrHostileArchivesWriteNothing) {
  TempDir dir;
  const TSFXTestArchive a = Sample();
  a.Write(dir / "good.sfx", Stub(), "pw");
  const std::string good = ReadFile(dir / "good.sfx");
  TKelvaraArchiveHeader header;
  TKelvaraFilesAndFolders items;
  LocateAppendedArchive((dir / "good.sfx").string(), header, items);
  // ArcOffset is used as a position in the whole file, so it can cut and flip bytes of the written
  // archive directly.
  const int64_t firstData = items.Files.GetItem(2)->ArcOffset;  // sub/deep/k16.bin
  const size_t stub = Stub().size();
  // The start of the five offset records that sit just before the end block.
  const size_t offsets = good.size() - kArchiveEndBlockSize - 5 * kArchiveOffsetSize;

  struct Case {
    const char* what;
    std::string bytes;
    bool atLoad;  // refused when loading, else when restoring
  };
  std::string flipped = good;
  // A flip inside compressed data leaves the records intact, so this case loads and only fails
  // while restoring.
  flipped[static_cast<size_t>(firstData) + 100] ^= 0x20;
  const std::vector<Case> cases = {
      {"nothing appended", Stub(), true},
      {"cut in the stub", good.substr(0, stub / 2), true},
      {"cut in the records", good.substr(0, stub + kArchiveHeaderSize + 10), true},
      {"cut in the data", good.substr(0, static_cast<size_t>(firstData) + 50), true},
      {"cut in the offset records", good.substr(0, offsets + 20), true},
      {"cut at its last byte", good.substr(0, good.size() - 1), true},
      {"a byte flipped in a file's data", flipped, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path sfx = dir / "case.sfx";
    WriteFile(sfx, c.bytes);
    const fs::path out = dir / "out";
    // The user's file sits exactly where k16.bin would be restored, so every case can check it was
    // neither replaced nor removed.
    fs::create_directories(out / "sub/deep");
    WriteFile(out / "sub/deep/k16.bin", "the user's own file");
    if (c.atLoad) {
      EXPECT_EQ(Corruption(sfx), kArchiveCorruptedText);
    } else {
      TRestoreRun run;
      run.Reply = 3;  // overwrite: the damaged copy must still not replace it
      run.Run(sfx, {out, out}, "pw");
      EXPECT_FALSE(run.Ok);
      EXPECT_EQ(run.Error, DecompressFailedText((out / "sub/deep/k16.bin").string()));
    }
    EXPECT_EQ(ReadFile(out / "sub/deep/k16.bin"), "the user's own file");
    // A restore that fails must not leave a temporary file behind under any name in the tree.
    for (const auto& [name, data] : TreeOf(out))
      EXPECT_FALSE(IsRestoreTemporaryName(fs::path(name).filename().string())) << name;
    // Refused at load: nothing but the user's file; at restore the entries before it stay.
    EXPECT_EQ(TreeOf(out).size(), c.atLoad ? 3u : 4u);
    fs::remove_all(out);
  }

  // Names that leave their folder.
  for (const auto& [folder, name] : {std::pair{"/src/a", "../escape"}, std::pair{"/src/../a", "f"},
                                     std::pair{"/src/a", "x/../../escape"}, std::pair{"src/a", "f"}}) {
    // A parent step in the name, a ".." in the folder path, a nested escape and a relative folder
    // path are each refused while loading.
    SCOPED_TRACE(std::string(folder) + " " + name);
    TSFXTestArchive hostile;
    hostile.FolderPaths = {folder};
    hostile.Files = {{1, name, "payload"}};
    hostile.Write(dir / "hostile.sfx", Stub(), "");
    EXPECT_EQ(Corruption(dir / "hostile.sfx"), kArchiveCorruptedText);
  }
}

// The first entry is 40000 bytes; with the wrong password the error names the password and not a
// write or decompression failure, and no file appears.
TEST(SFXRestoreRefusal, AWrongPasswordNamesThePasswordOnTheFirstEntryOnly) {
  TempDir dir;
  TSFXTestArchive a;
  a.Files = {{1, "first.bin", PatternBytes(40000, 7)}, {1, "second.bin", PatternBytes(100, 8)}};
  a.Write(dir / "x.sfx", Stub(), "right");
  TRestoreRun run;
  run.Run(dir / "x.sfx", {dir / "out"}, "wrong");
  EXPECT_EQ(run.Error, kInvalidPasswordText);
  EXPECT_EQ(TreeOf(dir / "out"), (std::vector<std::pair<std::string, std::string>>{}));

  // A later entry that fails gives the general text.
  std::string bytes = ReadFile(dir / "x.sfx");
  TKelvaraArchiveHeader header;
  TKelvaraFilesAndFolders items;
  LocateAppendedArchive((dir / "x.sfx").string(), header, items);
  // Damages the second entry's data only, so the right password passes the first entry and the
  // failure on the second gives the general decompression text for its target.
  bytes[static_cast<size_t>(items.Files.GetItem(1)->ArcOffset) + 3] ^= 0x55;
  WriteFile(dir / "y.sfx", bytes);
  TRestoreRun later;
  later.Run(dir / "y.sfx", {dir / "out2"}, "right");
  // first.bin stays restored while second.bin is not left half written.
  EXPECT_EQ(later.Error, DecompressFailedText((dir / "out2/second.bin").string()));
  EXPECT_EQ(ReadFile(dir / "out2/first.bin"), a.Files[0].Data);
  EXPECT_FALSE(fs::exists(dir / "out2/second.bin"));
}

// The password is proven before anything is written: a wrong one leaves the restore folders
// as empty as they were, without the archive's folders or a temporary file, and the right one
// then restores everything.
TEST(SFXRestoreRefusal, AWrongPasswordWritesNothingNotEvenAFolder) {
  TempDir dir;
  const TSFXTestArchive a = Sample();
  a.Write(dir / "x.sfx", Stub(), "right");
  fs::create_directories(dir / "outA");
  fs::create_directories(dir / "outB");
  TRestoreRun wrong;
  wrong.Run(dir / "x.sfx", {dir / "outA", dir / "outB"}, "wrong");
  EXPECT_FALSE(wrong.Ok);
  EXPECT_EQ(wrong.Error, kInvalidPasswordText);
  // No byte is counted as sent, which shows the check ends before any data is written.
  EXPECT_EQ(wrong.Stats.BytesSent, 0);
  EXPECT_EQ(TreeOf(dir / "outA"), (std::vector<std::pair<std::string, std::string>>{}));
  EXPECT_EQ(TreeOf(dir / "outB"), (std::vector<std::pair<std::string, std::string>>{}));

  TRestoreRun right;
  right.Run(dir / "x.sfx", {dir / "outA", dir / "outB"}, "right");
  EXPECT_TRUE(right.Ok) << right.Error;
  EXPECT_EQ(ReadFile(dir / "outA/sub/deep/k16.bin"), a.Files[2].Data);
}

TEST(SFXRestoreOverwrite, RepliesSkipOverwriteAndAbortLeaveExistingFilesAsTheyWere) {
  TempDir dir;
  TSFXTestArchive a;
  a.Files = {{1, "one.txt", "new one"}, {1, "two.txt", "new two"}};
  a.Write(dir / "x.sfx", Stub(), "");
  // Each tuple is the reply, what one.txt should then hold, and whether the restore succeeds.
  for (const auto& [reply, expectOne, ok] :
       {std::tuple{1, "old one", true}, std::tuple{3, "new one", true}, std::tuple{5, "old one", false}}) {
    SCOPED_TRACE(reply);
    const fs::path out = dir / "out";
    fs::create_directories(out);
    WriteFile(out / "one.txt", "old one");
    TRestoreRun run;
    run.Reply = reply;
    run.Run(dir / "x.sfx", {out}, "");
    EXPECT_EQ(run.Ok, ok) << run.Error;
    // Only one.txt exists beforehand, so it is the only target asked about.
    EXPECT_EQ(run.Asked, std::vector<std::string>{(out / "one.txt").string()});
    EXPECT_EQ(ReadFile(out / "one.txt"), expectOne);
    if (ok) {
      EXPECT_EQ(ReadFile(out / "two.txt"), "new two");
      EXPECT_EQ(run.Stats.FilesDone, 2);
    } else {
      EXPECT_EQ(run.Error, kRestoreAbortedText);
      // The abort comes at the first entry, so two.txt is never written and only the old one.txt
      // remains.
      EXPECT_EQ(TreeOf(out).size(), 1u);
    }
    if (reply == 1) {
      // 7 is the length of "new one", the data of the skipped file.
      EXPECT_EQ(run.Stats.BytesTotal, -7);  // lowered by the skipped file's size
    }
    fs::remove_all(out);
  }
}

// A restorer over empty items and no callbacks serves only to call ErrorText: ENOSPC adds " Disk
// full?", a write error without an errno keeps its text, and any other exception is prefixed with
// "Unknown Error: ".
TEST(SFXRestoreErrors, AWriteErrorOfAFullDiskSaysSo) {
  TKelvaraFilesAndFolders items;
  TKelvaraBackupStatistics stats;
  TSFXRestorer r("x", "", items, stats, {});
  EXPECT_EQ(r.ErrorText(ERestoreWriteError("Error writing to /t/f", ENOSPC)),
            "Error writing to /t/f Disk full?");
  EXPECT_EQ(r.ErrorText(ERestoreWriteError("Error opening /t/f")), "Error opening /t/f");
  EXPECT_EQ(r.ErrorText(std::runtime_error("boom")), "Unknown Error: boom");
}

}  // namespace
