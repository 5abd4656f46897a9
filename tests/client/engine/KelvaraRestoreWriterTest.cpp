// The restore's file writer on its own: names that would leave the chosen folder are refused,
// links below the folder are never followed, and the user's file is only ever replaced whole
// (a discarded or failed write leaves it as it was, a read-only one gets its mode back); the
// temporary files of a killed restore are cleared by the next one, and nothing else is.
#include "client/engine/KelvaraRestoreWriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "client/engine/RestorePipeline.h"
#include "code/DateUtils.h"
#include "code/KelvaraTypes.h"
#include "code/fastMd5.h"
#include "support/TestSupport.h"

using namespace kelvara;

namespace {

TKelvaraArchiveFileDescriptor Entry(const std::string& name, int32_t flags = 0) {
  TKelvaraArchiveFileDescriptor e;
  e.FileName = name;
  e.Flags = flags;
  e.LastModified = EncodeDateTime(2021, 3, 4, 5, 6, 7, 0);
  return e;
}

mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST(RestoreWriter, NamesThatLeaveTheChosenFolderAreRefused) {
  struct {
    const char* folder;
    const char* name;
    bool folderEntry;
    bool ok;
    const char* full;
  } cases[] = {
      {"/t/", "a.txt", false, true, "/t/a.txt"},
      {"/t", "sub/a.txt", false, true, "/t/sub/a.txt"},
      {"/t/", "./sub//a.txt", false, true, "/t/sub/a.txt"},
      {"/t/", "../escape", false, false, ""},
      {"/t/", "sub/../../escape", false, false, ""},
      {"/t/", "/etc/passwd", false, false, ""},
      {"/t/", "..", true, false, ""},
      {"/t/", "", false, false, ""},
      {"/t/", "", true, true, "/t"},
      {"relative/", "a", false, false, ""},
      {"/t/../etc/", "a", false, false, ""},
      {"/", "a", false, true, "/a"},
      {"/t/", "back\\..\\slash", false, true, "/t/back\\..\\slash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " + " + c.name);
    TKelvaraRestorePath path;
    ASSERT_EQ(ConfineRestorePath(c.folder, c.name, c.folderEntry, path), c.ok);
    if (c.ok) {
      EXPECT_EQ(path.Full(), c.full);
    }
  }
  TKelvaraRestorePath path;
  EXPECT_FALSE(ConfineRestorePath("/t/", std::string("a\0b", 3), false, path));
}

TEST(RestoreWriter, CommitReplacesTheTargetWholeAndDiscardKeepsIt) {
  test::TempDir dir;
  test::WriteFile(dir / "keep.txt", "original");
  TKelvaraRestorePath path;
  ASSERT_TRUE(ConfineRestorePath(dir.path().string(), "keep.txt", false, path));
  auto entry = Entry("keep.txt");
  {
    TKelvaraRestoreWriter w(path, entry);
    w.Open(false, false);
    w.Write("new data", 8);
    // Not committed: the writer goes away as after an abort or a failure.
  }
  EXPECT_EQ(test::ReadFile(dir / "keep.txt"), "original");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  TKelvaraRestoreWriter w(path, entry);
  w.Open(false, false);
  w.Write("new data", 8);
  w.Commit();
  EXPECT_EQ(test::ReadFile(dir / "keep.txt"), "new data");
  EXPECT_EQ(std::filesystem::last_write_time(dir / "keep.txt").time_since_epoch().count() != 0,
            true);
  struct stat st {};
  ::stat((dir / "keep.txt").c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, DateTimeToUnix(entry.LastModified).tv_sec);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(RestoreWriter, ReadOnlyTargetIsReplacedAndTheFlagDecidesTheNewMode) {
  test::TempDir dir;
  test::WriteFile(dir / "ro.txt", "old");
  ::chmod((dir / "ro.txt").c_str(), 0444);
  TKelvaraRestorePath path;
  ASSERT_TRUE(ConfineRestorePath(dir.path().string(), "ro.txt", false, path));
  auto writable = Entry("ro.txt");
  {
    TKelvaraRestoreWriter w(path, writable);
    w.Open(false, false);
    w.Write("fresh", 5);
    w.Commit();
  }
  EXPECT_EQ(test::ReadFile(dir / "ro.txt"), "fresh");
  EXPECT_NE(ModeOf(dir / "ro.txt") & 0200, 0u);

  auto readOnly = Entry("ro.txt", FileFlagReadOnly | FileFlagHidden);
  TKelvaraRestoreWriter w(path, readOnly);
  w.Open(false, false);
  w.Write("again", 5);
  w.Commit();
  EXPECT_EQ(test::ReadFile(dir / "ro.txt"), "again");
  EXPECT_EQ(ModeOf(dir / "ro.txt") & 0222, 0u);
}

TEST(RestoreWriter, ALinkBelowTheChosenFolderIsNeverFollowed) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "target");
  std::filesystem::create_directories(dir / "outside");
  std::filesystem::create_directory_symlink(dir / "outside", dir / "target" / "sub");
  TKelvaraRestorePath path;
  ASSERT_TRUE(ConfineRestorePath((dir / "target").string(), "sub/evil.txt", false, path));
  auto entry = Entry("sub/evil.txt");
  EXPECT_THROW(TKelvaraRestoreWriter(path, entry), ERestoreWriteError);
  EXPECT_FALSE(std::filesystem::exists(dir / "outside" / "evil.txt"));

  // A link in the file's own place is replaced, not written through.
  test::WriteFile(dir / "outside" / "victim.txt", "victim");
  std::filesystem::create_symlink(dir / "outside" / "victim.txt", dir / "target" / "file.txt");
  ASSERT_TRUE(ConfineRestorePath((dir / "target").string(), "file.txt", false, path));
  auto file = Entry("file.txt");
  TKelvaraRestoreWriter w(path, file);
  w.Open(false, false);
  w.Write("restored", 8);
  w.Commit();
  EXPECT_EQ(test::ReadFile(dir / "outside" / "victim.txt"), "victim");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "target" / "file.txt"));
  EXPECT_EQ(test::ReadFile(dir / "target" / "file.txt"), "restored");
}

TEST(RestoreWriter, StaleTemporariesOfAKilledRestoreAreRemovedButNoUserFileNorARunningRestoresOne) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  const fs::path t = dir / "target";
  fs::create_directories(t / "sub");
  const std::string stale = ".kvb0123456789abcdef.tmp";
  test::WriteFile(t / stale, "left by a killed restore");
  test::WriteFile(t / ".kvb00000000000000ff.tmp", "");
  // Names that only look alike, a folder and a link of the very pattern, and a stale file in
  // another folder all stay.
  const char* kept[] = {".kvb0123456789ABCDEF.tmp", ".kvb0123456789abcde.tmp",
                        ".kvb0123456789abcdef0.tmp", "x.kvb0123456789abcdef.tmp",
                        ".kvb0123456789abcdef.tmp~", ".kvb0123456789abcdeg.tmp", "kvb0123456789abcdef.tmp",
                        "sub/.kvb0123456789abcdef.tmp"};
  for (const char* name : kept) test::WriteFile(t / name, name);
  fs::create_directory(t / ".kvbaaaaaaaaaaaaaaaa.tmp");
  test::WriteFile(dir / "outside.txt", "outside");
  fs::create_symlink(dir / "outside.txt", t / ".kvbbbbbbbbbbbbbbbbb.tmp");
  // One held locked, as by a restore running in another process.
  test::WriteFile(t / ".kvbcccccccccccccccc.tmp", "being written");
  const int held = ::open((t / ".kvbcccccccccccccccc.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  // A restore running beside the clean-up: its temporary file stays, and it still commits.
  TKelvaraRestorePath otherPath;
  ASSERT_TRUE(ConfineRestorePath(t.string(), "other.txt", false, otherPath));
  auto otherEntry = Entry("other.txt");
  TKelvaraRestoreWriter other(otherPath, otherEntry);
  other.Open(false, false);
  other.Write("other", 5);

  TKelvaraRestorePath path;
  ASSERT_TRUE(ConfineRestorePath(t.string(), "file.txt", false, path));
  auto entry = Entry("file.txt");
  TKelvaraRestoreWriter w(path, entry);
  w.Open(false, false);
  w.Write("restored", 8);
  EXPECT_EQ(w.RemoveStaleTemporaries(), 2u);
  EXPECT_FALSE(fs::exists(t / stale));
  EXPECT_FALSE(fs::exists(t / ".kvb00000000000000ff.tmp"));
  for (const char* name : kept) EXPECT_EQ(test::ReadFile(t / name), name);
  EXPECT_TRUE(fs::is_directory(t / ".kvbaaaaaaaaaaaaaaaa.tmp"));
  EXPECT_TRUE(fs::is_symlink(t / ".kvbbbbbbbbbbbbbbbbb.tmp"));
  EXPECT_EQ(test::ReadFile(dir / "outside.txt"), "outside");
  EXPECT_EQ(test::ReadFile(t / ".kvbcccccccccccccccc.tmp"), "being written");
  w.Commit();
  other.Commit();
  EXPECT_EQ(test::ReadFile(t / "file.txt"), "restored");
  EXPECT_EQ(test::ReadFile(t / "other.txt"), "other");

  // Once its writer is gone, the lock goes with it and the file counts as stale.
  ::close(held);
  TKelvaraRestoreWriter again(path, entry);
  EXPECT_EQ(again.RemoveStaleTemporaries(), 1u);
  EXPECT_FALSE(fs::exists(t / ".kvbcccccccccccccccc.tmp"));
  EXPECT_EQ(test::ReadFile(t / "sub/.kvb0123456789abcdef.tmp"), "sub/.kvb0123456789abcdef.tmp");
}

namespace {

// Restores the file "shut/nothing.txt" and its folder "shut", both stored with mode 0000, below
// `root` as a restore does it (the file first, the folder's mode last); true when each came
// back 0000 and the file holds its bytes.
bool RestoreClosedEntries(const std::filesystem::path& root) {
  TKelvaraArchiveFileDescriptor folder = Entry("shut", FileFlagDirectory | FileModeToFlags(0));
  TKelvaraArchiveFileDescriptor file = Entry("shut/nothing.txt", FileModeToFlags(0));
  TKelvaraRestorePath folderPath, filePath;
  if (!ConfineRestorePath(root.string(), folder.FileName, true, folderPath) ||
      !ConfineRestorePath(root.string(), file.FileName, false, filePath))
    return false;
  try {
    TKelvaraRestoreWriter folderWriter(folderPath, folder);
    folderWriter.Open(false, false);
    folderWriter.Commit();
    TKelvaraRestoreWriter fileWriter(filePath, file);
    fileWriter.Open(false, false);
    fileWriter.Write("closed", 6);
    fileWriter.Commit();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "restore of the closed entries failed: %s\n", e.what());
    return false;
  }
  if (!SetFileTimesAndAttributes(folderPath.Full(), folder)) return false;
  if (ModeOf(root / "shut") != 0 || ModeOf(root / "shut" / "nothing.txt") != 0) {
    std::fprintf(stderr, "modes %o and %o\n", ModeOf(root / "shut"),
                 ModeOf(root / "shut" / "nothing.txt"));
    return false;
  }
  // Only the owner can look inside again: give the folder back its search bit to read.
  ::chmod((root / "shut").c_str(), 0700);
  ::chmod((root / "shut" / "nothing.txt").c_str(), 0600);
  const bool whole = test::ReadFile(root / "shut" / "nothing.txt") == "closed";
  ::chmod((root / "shut" / "nothing.txt").c_str(), 0);
  ::chmod((root / "shut").c_str(), 0);
  return whole;
}

}  // namespace

// A file and a folder stored with mode 0000 come back 0000, never with more rights: as the
// user running the tests and, when that is root, as an ordinary user too (a child process
// that gives up root), for whom the writer must not lock itself out while it writes.
TEST(RestoreWriter, ModeZeroComesBackExactlyForRootAndForAnOrdinaryUser) {
  test::TempDir dir;
  EXPECT_TRUE(RestoreClosedEntries(dir / "mine"));
  if (::geteuid() != 0) GTEST_SKIP() << "rights can be dropped only by root";
  const uid_t nobody = 65534;
  std::filesystem::create_directories(dir / "theirs");
  ASSERT_EQ(::chown((dir / "theirs").c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) _exit(3);
    _exit(RestoreClosedEntries(dir / "theirs") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ModeOf(dir / "theirs" / "shut"), 0u);
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "theirs" / "shut" / "nothing.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0u);
  EXPECT_EQ(st.st_uid, nobody);
}

// Writers made by the workers where each entry's first block is taken: many files in nested
// folders land whole and in place, and one whose folder cannot be opened (a link below the
// chosen folder) is a write error of its own entry, with the system's reason; its data are taken
// but not counted. The sinks count bytes written, never files: a file counts as restored only
// where its owner places it.
TEST(RestoreSink, WritersMadeOnTheWorkersPutManyFilesInPlaceAndAFailedOpenIsAWriteError) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "target");
  std::filesystem::create_directories(dir / "outside");
  std::filesystem::create_directory_symlink(dir / "outside", dir / "target" / "link");
  constexpr int kFiles = 200, kBlocked = 50;
  std::vector<TKelvaraArchiveFileDescriptor> entries(kFiles);
  std::vector<std::string> data(kFiles);
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = i == kBlocked ? "link/evil.bin"
                                           : "d" + std::to_string(i % 10) + "/e" +
                                                 std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin";
    entries[i] = Entry(name);
    data[i] = std::string(static_cast<size_t>(i) * 37, static_cast<char>('a' + i % 26));
    entries[i].FileSize = static_cast<int64_t>(data[i].size());
    TMD5 md5;
    md5.Update(data[i].data(), data[i].size());
    entries[i].FileMD5 = md5.GetDigest();
  }
  TKelvaraBackupStatistics stats;
  std::atomic<bool> abort{false};
  std::vector<std::string> log;  // the completing thread's, in stream order
  {
    TRestorePipeline pipeline(3);
    for (int i = 0; i < kFiles; ++i) {
      TKelvaraRestorePath path;
      ASSERT_TRUE(ConfineRestorePath((dir / "target").string(), entries[i].FileName, false, path));
      const TKelvaraArchiveFileDescriptor* entry = &entries[i];
      auto opener = [path, entry] {
        auto writer = std::make_unique<TKelvaraRestoreWriter>(path, *entry);
        writer->Open(false, false);
        return writer;
      };
      auto sink = std::make_unique<TRestoreSink>(entries[i], opener, false, false, stats, abort);
      auto job = pipeline.Begin(std::move(sink), [&log, entry](TRestorePipeline::TJob& done) {
        if (!done.Sink->Events().empty()) {
          log.push_back("error " + entry->FileName + ": " + done.Sink->WriteError());
        } else if (done.Sink->Prepared()) {
          done.Sink->Writer()->Place();
          log.push_back("placed " + entry->FileName);
        }
      });
      // Two blocks and the end.
      const auto* bytes = reinterpret_cast<const uint8_t*>(data[i].data());
      const size_t half = data[i].size() / 2;
      pipeline.Push(*job, bytes, half, false);
      pipeline.Push(*job, bytes + half, data[i].size() - half, false);
      pipeline.Push(*job, nullptr, 0, true);
    }
    pipeline.Flush();
  }
  ASSERT_EQ(log.size(), static_cast<size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(entries[i].FileName);
    if (i == kBlocked) {
      EXPECT_EQ(log[i], std::string("error link/evil.bin: ") + std::strerror(ENOTDIR));
      continue;
    }
    EXPECT_EQ(log[i], "placed " + entries[i].FileName);
    EXPECT_EQ(test::ReadFile(dir / "target" / entries[i].FileName), data[i]);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir / "outside"));
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "target"))
    EXPECT_FALSE(IsRestoreTemporaryName(e.path().filename().string())) << e.path();
  int64_t bytes = 0;
  for (const std::string& d : data) bytes += static_cast<int64_t>(d.size());
  bytes -= static_cast<int64_t>(data[kBlocked].size());
  stats.Lock();
  EXPECT_EQ(stats.BytesSent, bytes);
  EXPECT_EQ(stats.FilesDone, 0);
  stats.Unlock();
}
