// The chunk page file against the real kelvarasvc when its index does not tell the whole
// story: an account's index.db3 and the catalogue put back from copies older than BLK16.DAT
// (the way back the server itself names for a damaged file), an older BLK16.DAT put back under
// a newer index, a mark put back with an older index, and a server killed in the middle of a
// deduplicated upload. Backups are made by the real client service (kvbclsvc) or the scripted
// client. Pages are cut only back to the server's own mark; pages the index does not list are
// kept whole and named once in the monthly log; a chunk the index names is used only where its
// page holds it; and every archive of either copy of the databases restores to the bytes that
// were backed up, or names the files whose pages hold other data. The server's own check of
// such a store converges while back-to-back backups and deletions go on, and archive files that
// are not whole archives leave it verified, named once, their pages kept until they go.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/engine/RestoreTestSupport.h"
#include "clientservice/KelvaraBackupHistory.h"
#include "server/ArchiveReferences.h"
#include "server/KelvaraChunkStorage.h"
#include "server/KelvaraDatabase.h"
#include "server/KelvaraSQL.h"
#include "server/KelvaraService.h"
#include "server/UploadClient.h"
#include "StorageChecks.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"
#include "tests/clientservice/ClientServiceTestSupport.h"

namespace kelvara {
namespace {

using test::ServerProcess;
using test::TClientOutcome;
using test::TRestoreClient;
using test::TScriptedClient;
using test::TUploadFile;
namespace fs = std::filesystem;

constexpr const char* kOlgaPassword = "older-pw";
constexpr const char* kCheckedText = "its chunk store was checked against its pages and archive files: ";
constexpr const char* kUnverifiedText = " do not belong together: ";

// `chunks` whole chunks of bytes that no other seed repeats.
std::vector<uint8_t> ChunkBytes(int chunks, uint32_t seed) {
  std::vector<uint8_t> out(static_cast<size_t>(chunks) * kChunkSize);
  uint32_t x = seed * 2654435761u + 17;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

class OlderIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    test::AddAccount(server, "olga", kOlgaPassword);
    // The stores stay as the copies left them unless a test lets the server check them.
    server.SetEnv("KELVARA_STORE_CHECK_MS", "86400000");
    server.Start();
  }

  fs::path Storage() const { return server.Home() / "storage"; }
  fs::path UserFolder() const { return Storage() / "olga"; }
  fs::path PageFile() const { return UserFolder() / kChunkPageFileName; }
  int64_t PageFileSize() const {
    std::error_code ec;
    const auto size = fs::file_size(PageFile(), ec);
    return ec ? -1 : static_cast<int64_t>(size);
  }
  std::string ServerLog() const {
    const fs::path log = server.Home() / "log" / TKelvaraService::LogFileName(NowDateTime());
    return fs::exists(log) ? test::ReadFile(log) : std::string();
  }

  // A deduplicated backup of `files` as job `job` by the scripted client, run to its end or
  // broken off by `beforeEnd`; the value of rplBackupRegistered, -1 when there was none.
  int32_t Backup(const std::string& job, std::vector<TUploadFile> files,
                 const std::function<void()>& beforeEnd = {}) {
    for (auto& f : files) f.dedupe = true;
    int32_t registered = -1;
    for (int attempt = 0;; ++attempt) {
      TScriptedClient c(server.Port(), "olga", kOlgaPassword);
      const TClientOutcome outcome = c.Run([&](TScriptedClient& s) {
        registered = s.Backup(job, true, files, {}, beforeEnd);
      });
      // The session of the last client may not have ended yet.
      if (outcome.refused != lrAlreadyLoggedIn || attempt == 200) return registered;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // The newest archive of job `job` in the catalogue the server works with.
  TKelvaraArchiveID ArchiveOf(const std::string& job) {
    TKelvaraStorageDatabase db(Storage());
    TKelvaraArchiveList archives;
    db.GetUserArchives("olga", 0, 0, archives);
    TKelvaraArchiveID id;
    for (int i = 0; i < archives.Count(); ++i)
      if (archives.GetItem(i)->BackupName == job) id = archives.GetItem(i)->ArchiveID;
    return id;
  }

  // Restores archive `id` whole through `c` (logged in) into a new folder: the files written,
  // by name; false in `done` when the restore failed (the client's log says why).
  std::map<std::string, std::string> RestoreWith(TRestoreClient& c, const TKelvaraArchiveID& id,
                                                 bool& done) {
    const fs::path target = work / ("restored" + std::to_string(++restores));
    fs::create_directories(target);
    done = c.View(id) && c.RestoreAllTo(id, target);
    std::map<std::string, std::string> got;
    for (const auto& e : fs::recursive_directory_iterator(target))
      if (e.is_regular_file()) got[e.path().filename().string()] = test::ReadFile(e.path());
    return got;
  }

  // Restores archive `id` whole through the client component and compares each restored file
  // with `files`: "" when they are the same, else what differs.
  std::string RestoreDifferences(const TKelvaraArchiveID& id, const std::vector<TUploadFile>& files) {
    EXPECT_TRUE(ServerProcess::WaitUntil([&] { return server.ClientCount() == 0; }));
    TRestoreClient c(server.Port());
    bool done = false;
    std::map<std::string, std::string> got;
    if (c.Login("olga", kOlgaPassword)) got = RestoreWith(c, id, done);
    if (!done) return testing::PrintToString(c.Log);
    return Differences(files, got);
  }
  static std::string Differences(const std::vector<TUploadFile>& files,
                                 std::map<std::string, std::string> got) {
    std::string differences;
    for (const TUploadFile& f : files) {
      const auto it = got.find(f.name);
      if (it == got.end())
        differences += f.name + " was not restored\n";
      else if (it->second != std::string(f.data.begin(), f.data.end()))
        differences += f.name + " differs\n";
      got.erase(f.name);
    }
    for (const auto& [name, data] : got) differences += name + " was restored but never backed up\n";
    return differences;
  }

  // Copies of the account's index and of the catalogue (with what their write-ahead logs hold)
  // into `copy`, or back from it over the server's, as an administrator restores them.
  void SaveDatabases(const fs::path& copy) {
    fs::create_directories(copy);
    for (const fs::path& file : DatabaseFiles())
      for (const char* suffix : {"", "-wal"}) {
        const fs::path from = file.string() + suffix;
        const fs::path to = copy / (file.filename().string() + suffix);
        fs::remove(to);
        if (fs::exists(from)) fs::copy_file(from, to);
      }
  }
  void PutDatabasesBack(const fs::path& copy) {
    for (const fs::path& file : DatabaseFiles())
      for (const char* suffix : {"", "-wal", "-shm"}) {
        const fs::path from = copy / (file.filename().string() + suffix);
        const fs::path to = file.string() + suffix;
        fs::remove(to);
        if (fs::exists(from)) fs::copy_file(from, to);
      }
  }
  std::vector<fs::path> DatabaseFiles() const {
    return {UserFolder() / "index.db3", Storage() / "kelvara.db3"};
  }
  // A copy of the page file as it is, modification time and all (cp -p), or back over the
  // server's.
  void CopyPageFile(const fs::path& from, const fs::path& to) {
    fs::remove(to);
    fs::copy_file(from, to);
    fs::last_write_time(to, fs::last_write_time(from));
  }

  // A deduplicated backup of `files` as job `title` (full unless `mode` says otherwise), made
  // by the real client service: the files are the whole of its folder. The service's history
  // line of the run.
  std::string ServiceBackup(const std::string& title, const std::vector<TUploadFile>& files,
                            TKelvaraBackupMode mode = bmFull) {
    EXPECT_TRUE(ServerProcess::WaitUntil([&] { return server.ClientCount() == 0; }));
    // Files already there as they are stay untouched, so that an incremental run keeps them.
    const fs::path data = source / "data";
    fs::create_directories(data);
    std::map<std::string, std::string> wanted;
    for (const TUploadFile& f : files) wanted[f.name] = std::string(f.data.begin(), f.data.end());
    for (const auto& e : fs::directory_iterator(data))
      if (!wanted.count(e.path().filename().string())) fs::remove_all(e.path());
    for (const auto& [name, bytes] : wanted)
      if (!fs::exists(data / name) || test::ReadFile(data / name) != bytes)
        test::WriteFile(data / name, bytes);
    auto job = test::FolderJob(data, title, 1, btDeduplication, mode);
    test::WriteConfig(clientHome / "config.xml", "127.0.0.1", server.Port(), "olga", kOlgaPassword,
                      {job.get()});
    test::ServiceProgram program;
    program.Start(clientHome.path());
    EXPECT_TRUE(test::WaitFor([] { return TClientIPCBlock().Read().ServicePresent == 1; }));
    EXPECT_TRUE(test::RunJobNowAndWait(clientHome.path(), job->JobID)) << "the job did not run";
    EXPECT_EQ(program.Stop(), 0);
    const std::string history = test::ReadFile(clientHome / "backuphistory.xml");
    const size_t last = history.rfind("<backup ");
    if (last == std::string::npos) return history;
    return history.substr(last, history.find('\n', last) - last);
  }
  static bool Succeeded(const std::string& historyLine) {
    return historyLine.find("status=\"1\"") != std::string::npos;
  }

  // The chunk cleanup of the next starts with short periods, counting the stores it checks.
  void ShortCleanup() {
    server.SetEnv("KELVARA_CLEANUP_ROUND_MS", "50");
    server.SetEnv("KELVARA_CLEANUP_SCAN_MS", "100");
    server.SetEnv("KELVARA_CLEANUP_CHECK_MS", "100");
    server.SetEnv("KELVARA_CLEANUP_RECHECK_MS", "100");
    server.SetEnv("KELVARA_TRIM_PAUSE_MS", "0");
    server.SetEnv("KELVARA_CLEANUP_COUNT_FILE", (work / "cleanup-count").string());
  }
  // Starts the server (keeping its port) and waits until its chunk cleanup has checked the
  // account's store `checks` times, which the cleanup thread counts from its start.
  bool StartAndWaitForCleanupChecks(int checks) {
    fs::remove(work / "cleanup-count");
    server.StartKeepingPort();
    return ServerProcess::WaitUntil([&] {
      std::error_code ec;
      if (!fs::exists(work / "cleanup-count", ec)) return false;
      const std::string text = test::ReadFile(work / "cleanup-count");
      const size_t at = text.find("checks=");
      return at != std::string::npos && std::atoi(text.c_str() + at + 7) >= checks;
    });
  }

  // The next starts check an unverified store within moments of their start.
  void QuickStoreChecks() { server.SetEnv("KELVARA_STORE_CHECK_MS", "100"); }
  // Waits until the monthly log holds `text` at least `count` times.
  bool WaitForLog(const std::string& text, size_t count = 1) {
    return ServerProcess::WaitUntil([&] { return test::Occurrences(ServerLog(), text) >= count; });
  }
  // Runs `command` with the shell, in the test's work folder, with "$F" naming the account's
  // folder.
  int Shell(const std::string& command) {
    const std::string script = "cd '" + work.path().string() + "' && F='" +
                               UserFolder().string() + "' && " + command;
    return std::system(script.c_str());
  }
  // The archive file of the newest archive of job `job`.
  fs::path ArchiveFileOf(const std::string& job) {
    TKelvaraStorageDatabase db(Storage());
    TKelvaraArchiveDescriptor archive;
    EXPECT_TRUE(db.GetArchive("olga", ArchiveOf(job), archive)) << job;
    return UserFolder() / archive.FileName;
  }
  // Deletes archive `id` as the purge or an administrator does, beside the running server.
  void Delete(const TKelvaraArchiveID& id) {
    TKelvaraStorageDatabase db(Storage());
    EXPECT_TRUE(db.DeleteArchive("olga", id, true));
  }
  // The bytes the server has read so far (its file reads, the page file's among them).
  int64_t ServerReadBytes() const {
    const std::string io = test::ReadFile("/proc/" + std::to_string(server.Pid()) + "/io");
    const size_t at = io.find("rchar: ");
    return at == std::string::npos ? -1 : std::atoll(io.c_str() + at + 7);
  }
  // Rows of the account's index that `where` selects from `table`.
  int64_t IndexRows(const std::string& table, const std::string& where = "1") {
    TKelvaraSQLDatabase index((UserFolder() / "index.db3").string());
    index.Open();
    return index.Query("select count(*) from " + table + " where " + where).FieldAsInteger(0);
  }

  test::PrivateClientIPC shm;
  ServerProcess server;
  test::TempDir work;
  test::TempDir clientHome;
  test::TempDir source;
  int restores = 0;
};

TEST_F(OlderIndex, OlderCopiesPutBackKeepEveryPageAndBothStatesRestoreWhole) {
  // The older state: an archive kept, and one deleted (as the purge does) whose pages end the
  // file as free pages of the index.
  const std::vector<TUploadFile> kept = {{"kept.bin", ChunkBytes(40, 1)}};
  const std::vector<TUploadFile> gone = {{"gone.bin", ChunkBytes(30, 2)}};
  ASSERT_EQ(Backup("Kept", kept), 1);
  ASSERT_EQ(Backup("Gone", gone), 1);
  ASSERT_EQ(server.Stop(), 0);
  {
    TKelvaraStorageDatabase db(Storage());
    ASSERT_TRUE(db.DeleteArchive("olga", ArchiveOf("Gone"), true));
  }
  ASSERT_EQ(PageFileSize(), 70 * kChunkPageSize);
  SaveDatabases(work / "older");

  // The newer state: its new chunks take the 30 free pages first, then 20 more at the end.
  server.StartKeepingPort();
  const std::vector<TUploadFile> newer = {{"kept.bin", ChunkBytes(40, 1)},
                                          {"newer.bin", ChunkBytes(50, 3)}};
  ASSERT_EQ(Backup("Newer", newer), 1);
  ASSERT_EQ(server.Stop(), 0);
  const int64_t newerSize = PageFileSize();
  ASSERT_EQ(newerSize, 90 * kChunkPageSize);
  const std::string newerPages = test::ReadFile(PageFile());
  SaveDatabases(work / "newer");

  // The older copies back, with the chunk cleanup checking the folder all the while.
  PutDatabasesBack(work / "older");
  ShortCleanup();
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    // Several checks of the cleanup thread, which would trim the older index's free pages.
    ASSERT_TRUE(StartAndWaitForCleanupChecks(3)) << "the cleanup checked no store";
    EXPECT_EQ(PageFileSize(), newerSize) << "the start or the cleanup cut the page file";
    ASSERT_EQ(server.Stop(), 0);
  }
  server.StartKeepingPort();
  // New chunks go after the kept pages; none goes into a page the older index lists as free.
  const std::vector<TUploadFile> later = {{"kept.bin", ChunkBytes(40, 1)},
                                          {"later.bin", ChunkBytes(10, 4)}};
  ASSERT_EQ(Backup("Later", later), 1);
  EXPECT_EQ(PageFileSize(), newerSize + 10 * kChunkPageSize);
  EXPECT_TRUE(test::ReadFile(PageFile()).compare(0, newerPages.size(), newerPages) == 0)
      << "a page of the newer archive changed";
  EXPECT_EQ(RestoreDifferences(ArchiveOf("Kept"), kept), "");
  EXPECT_EQ(RestoreDifferences(ArchiveOf("Later"), later), "");
  ASSERT_EQ(server.Stop(), 0);
  std::string log = ServerLog();
  EXPECT_EQ(test::Occurrences(log, kUnverifiedText), 1u) << log;
  EXPECT_NE(log.find(std::string(kUnverifiedText) + "BLK16.DAT holds 20 pages index.db3 does not "
                     "list"),
            std::string::npos)
      << log;

  // The newer copies back: the newer archive is whole, and the later backup's pages, which
  // that index does not list, are the next thing the log names.
  PutDatabasesBack(work / "newer");
  server.StartKeepingPort();
  EXPECT_EQ(PageFileSize(), newerSize + 10 * kChunkPageSize);
  EXPECT_EQ(RestoreDifferences(ArchiveOf("Newer"), newer), "");
  EXPECT_EQ(RestoreDifferences(ArchiveOf("Kept"), kept), "");
  ASSERT_EQ(server.Stop(), 0);
  EXPECT_TRUE(test::ReadFile(PageFile()).compare(0, newerPages.size(), newerPages) == 0);
  // One finding, one line: the store stayed unverified all along.
  EXPECT_EQ(test::Occurrences(ServerLog(), kUnverifiedText), 1u) << ServerLog();
}

TEST_F(OlderIndex, UploadKilledMidwayIsCutBackToItsOwnMark) {
  const std::vector<TUploadFile> kept = {{"kept.bin", ChunkBytes(8, 11)}};
  ASSERT_EQ(Backup("Kept", kept), 1);
  const int64_t before = PageFileSize();
  ASSERT_EQ(before, 8 * kChunkPageSize);

  // Killed once its pages are in the file, before the client ends the upload.
  bool markedBeforeKill = false;
  Backup("Killed", {{"big.bin", ChunkBytes(200, 12)}}, [&] {
    EXPECT_TRUE(ServerProcess::WaitUntil([&] { return PageFileSize() > before; }));
    markedBeforeKill = ReadPageMark(UserFolder()) == 8;
    server.Kill();
  });
  EXPECT_TRUE(markedBeforeKill) << "pages were appended without the mark on disk";
  ASSERT_GT(PageFileSize(), before);

  const int64_t killedAt = PageFileSize();
  server.StartKeepingPort();
  EXPECT_EQ(PageFileSize(), before);
  EXPECT_FALSE(fs::exists(UserFolder() / kPageMarkName));
  EXPECT_EQ(test::ExpectStorageConsistent(Storage(), "olga"), 1);
  // The start's repairs are each named in the monthly log.
  const std::string log = ServerLog();
  EXPECT_NE(log.find("Account \"olga\": BLK16.DAT was cut back from " +
                     std::to_string(killedAt) + " bytes to " + std::to_string(before) +
                     " bytes after a crash"),
            std::string::npos)
      << log;
  EXPECT_EQ(test::Occurrences(log, "\" of an upload that did not finish was removed."), 1u) << log;
  const std::vector<TUploadFile> next = {{"next.bin", ChunkBytes(5, 13)}};
  ASSERT_EQ(Backup("Next", next), 1);
  EXPECT_EQ(PageFileSize(), before + 5 * kChunkPageSize);
  EXPECT_EQ(RestoreDifferences(ArchiveOf("Kept"), kept), "");
  EXPECT_EQ(RestoreDifferences(ArchiveOf("Next"), next), "");
  ASSERT_EQ(server.Stop(), 0);
  // The cut's line says it all: no second line calls the files strangers.
  EXPECT_EQ(ServerLog().find(kUnverifiedText), std::string::npos) << ServerLog();
}

// The copies of the databases are put back over pages that another backup filled after the
// copy, without the page file growing: the counts agree, the stamp does not. The older index's
// chunks are used only where their pages still hold them.
TEST_F(OlderIndex, PagesRefilledWithoutTheFileGrowingAreNeverTakenForTheOlderIndexsChunks) {
  const std::vector<TUploadFile> a = {{"a.bin", ChunkBytes(30, 21)}};
  const std::vector<TUploadFile> b = {{"b.bin", ChunkBytes(30, 22)}};
  ASSERT_TRUE(Succeeded(ServiceBackup("A", a)));
  ASSERT_EQ(server.Stop(), 0);
  SaveDatabases(work / "older");
  {
    TKelvaraStorageDatabase db(Storage());
    ASSERT_TRUE(db.DeleteArchive("olga", ArchiveOf("A"), true));
  }
  server.StartKeepingPort();
  ASSERT_TRUE(Succeeded(ServiceBackup("B", b)));
  ASSERT_EQ(PageFileSize(), 30 * kChunkPageSize) << "B did not take A's freed pages";
  ASSERT_EQ(server.Stop(), 0);
  SaveDatabases(work / "newer");
  const std::string newerPages = test::ReadFile(PageFile());

  PutDatabasesBack(work / "older");
  server.StartKeepingPort();
  // A deduplicated backup of A's data sends the chunks again, after the end of the file.
  ASSERT_TRUE(Succeeded(ServiceBackup("A", a)));
  EXPECT_EQ(RestoreDifferences(ArchiveOf("A"), a), "");
  EXPECT_EQ(PageFileSize(), 60 * kChunkPageSize);
  EXPECT_TRUE(test::ReadFile(PageFile()).compare(0, newerPages.size(), newerPages) == 0)
      << "a page of B changed";
  ASSERT_EQ(server.Stop(), 0);
  const std::string log = ServerLog();
  EXPECT_EQ(test::Occurrences(log, kUnverifiedText), 1u) << log;
  EXPECT_NE(log.find("Account \"olga\": \"" + (UserFolder() / "index.db3").string() + "\" and \"" +
                     PageFile().string() + "\" do not belong together: BLK16.DAT is not as the "
                     "server left it"),
            std::string::npos)
      << log;

  // The newer copies back: the archive made after the deletion is whole.
  PutDatabasesBack(work / "newer");
  server.StartKeepingPort();
  EXPECT_EQ(RestoreDifferences(ArchiveOf("B"), b), "");
}

// The free pages that end the older index's page file were trimmed after the copy and the file
// grew back over them with a newer archive: the cleanup beside the older copies must not take
// them for the older index's free pages.
TEST_F(OlderIndex, AFreeTailTrimmedAndRegrownIsNotCutBesideTheOlderCopies) {
  const std::vector<TUploadFile> kept = {{"kept.bin", ChunkBytes(20, 31)}};
  const std::vector<TUploadFile> gone = {{"gone.bin", ChunkBytes(20, 32)}};
  const std::vector<TUploadFile> newer = {{"newer.bin", ChunkBytes(20, 33)}};
  ASSERT_TRUE(Succeeded(ServiceBackup("Kept", kept)));
  ASSERT_TRUE(Succeeded(ServiceBackup("Gone", gone)));
  ASSERT_EQ(server.Stop(), 0);
  {
    TKelvaraStorageDatabase db(Storage());
    ASSERT_TRUE(db.DeleteArchive("olga", ArchiveOf("Gone"), true));
  }
  SaveDatabases(work / "older");

  ShortCleanup();
  ASSERT_TRUE(StartAndWaitForCleanupChecks(1));
  ASSERT_TRUE(ServerProcess::WaitUntil([&] { return PageFileSize() == 20 * kChunkPageSize; }))
      << "the free tail was not trimmed";
  ASSERT_TRUE(Succeeded(ServiceBackup("Newer", newer)));
  const int64_t newerSize = PageFileSize();
  ASSERT_EQ(newerSize, 40 * kChunkPageSize);
  ASSERT_EQ(server.Stop(), 0);
  SaveDatabases(work / "newer");

  // Two passes of the cleanup beside the older copies, whose index lists the regrown pages as
  // free.
  PutDatabasesBack(work / "older");
  ASSERT_TRUE(StartAndWaitForCleanupChecks(2)) << "the cleanup checked no store";
  EXPECT_EQ(PageFileSize(), newerSize) << "the cleanup cut the newer archive's pages";
  EXPECT_EQ(RestoreDifferences(ArchiveOf("Kept"), kept), "");
  ASSERT_EQ(server.Stop(), 0);

  PutDatabasesBack(work / "newer");
  server.StartKeepingPort();
  EXPECT_EQ(RestoreDifferences(ArchiveOf("Newer"), newer), "");
}

// An older BLK16.DAT put back under a newer index: the archives newer than the page file's copy
// restore what their pages still hold and name the rest, the session goes on, and the next
// deduplicated backup stores what the page file lacks.
TEST_F(OlderIndex, AnOlderPageFileUnderANewerIndexNamesWhatItLacksAndTakesTheNextBackupWhole) {
  const std::vector<TUploadFile> base = {{"base.bin", ChunkBytes(10, 41)}};
  const std::vector<TUploadFile> later = {{"base.bin", ChunkBytes(10, 41)},
                                          {"later.bin", ChunkBytes(10, 42)}};
  ASSERT_TRUE(Succeeded(ServiceBackup("Base", base)));
  ASSERT_EQ(server.Stop(), 0);
  CopyPageFile(PageFile(), work / "older.DAT");
  server.StartKeepingPort();
  ASSERT_TRUE(Succeeded(ServiceBackup("Later", later)));
  ASSERT_EQ(server.Stop(), 0);
  CopyPageFile(work / "older.DAT", PageFile());

  server.StartKeepingPort();
  {
    EXPECT_TRUE(ServerProcess::WaitUntil([&] { return server.ClientCount() == 0; }));
    TRestoreClient c(server.Port());
    ASSERT_TRUE(c.Login("olga", kOlgaPassword));
    bool done = false;
    const auto got = RestoreWith(c, ArchiveOf("Later"), done);
    EXPECT_TRUE(done) << testing::PrintToString(c.Log);
    EXPECT_TRUE(c.Has("RestoreFileIsOffline later.bin")) << testing::PrintToString(c.Log);
    EXPECT_EQ(Differences({base[0]}, got), "");
    // The same session restores the older archive whole.
    const auto again = RestoreWith(c, ArchiveOf("Base"), done);
    EXPECT_TRUE(done) << testing::PrintToString(c.Log);
    EXPECT_EQ(Differences(base, again), "");
  }
  // An incremental run would keep the unchanged files' chunks where the page file lacks them:
  // it is refused, with the reason in its history; a full run stores them anew.
  std::vector<TUploadFile> changed = later;
  changed.push_back({"new.bin", ChunkBytes(1, 43)});
  const std::string refused = ServiceBackup("Later", changed, bmIncremental);
  EXPECT_FALSE(Succeeded(refused)) << refused;
  ASSERT_TRUE(Succeeded(ServiceBackup("Later", later)));
  EXPECT_EQ(RestoreDifferences(ArchiveOf("Later"), later), "");
  ASSERT_EQ(server.Stop(), 0);
  const std::string log = ServerLog();
  EXPECT_NE(log.find("do not belong together: index.db3 lists page 19, but BLK16.DAT ends after "
                     "10 pages"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\"later.bin\" of archive \"Later "), std::string::npos) << log;
  // The refusal's reason is in the server's history and its log.
  const std::string reason = "The archive was not registered: \"later.bin\" keeps its data in "
                             "archive \"Later ";
  EXPECT_NE(log.find("Backup \"Later\" of user \"olga\" failed: " + reason), std::string::npos)
      << log;
  const std::vector<std::string> failed = test::FailedEventMessages(server.Home());
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].rfind(reason, 0), 0u) << failed[0];
  EXPECT_NE(failed[0].find("; a full backup stores it anew."), std::string::npos) << failed[0];
}

// A copy of the folder taken after a crash holds the crashed upload's mark. Put back later with
// its older index, beside a page file that later backups grew, the mark cuts nothing.
TEST_F(OlderIndex, AMarkPutBackWithAnOlderIndexCutsNothing) {
  const std::vector<TUploadFile> kept = {{"kept.bin", ChunkBytes(8, 51)}};
  ASSERT_TRUE(Succeeded(ServiceBackup("Kept", kept)));
  Backup("Killed", {{"big.bin", ChunkBytes(200, 52)}}, [&] {
    EXPECT_TRUE(ServerProcess::WaitUntil([&] { return PageFileSize() > 8 * kChunkPageSize; }));
    server.Kill();
  });
  ASSERT_TRUE(fs::exists(UserFolder() / kPageMarkName));
  SaveDatabases(work / "older");
  fs::copy_file(UserFolder() / kPageMarkName, work / "older" / kPageMarkName);

  server.StartKeepingPort();
  ASSERT_EQ(PageFileSize(), 8 * kChunkPageSize) << "the crash was not cut back";
  const std::vector<TUploadFile> newer = {{"newer.bin", ChunkBytes(12, 53)}};
  ASSERT_TRUE(Succeeded(ServiceBackup("Newer", newer)));
  const int64_t newerSize = PageFileSize();
  ASSERT_EQ(newerSize, 20 * kChunkPageSize);
  ASSERT_EQ(server.Stop(), 0);
  SaveDatabases(work / "newer");

  PutDatabasesBack(work / "older");
  fs::copy_file(work / "older" / kPageMarkName, UserFolder() / kPageMarkName);
  server.StartKeepingPort();
  EXPECT_EQ(PageFileSize(), newerSize) << "the mark put back cut the page file";
  EXPECT_FALSE(fs::exists(UserFolder() / kPageMarkName));
  EXPECT_EQ(RestoreDifferences(ArchiveOf("Kept"), kept), "");
  ASSERT_EQ(server.Stop(), 0);
  // Only the crash itself was cut back.
  EXPECT_EQ(test::Occurrences(ServerLog(), " after a crash, to where"), 1u) << ServerLog();

  PutDatabasesBack(work / "newer");
  server.StartKeepingPort();
  EXPECT_EQ(RestoreDifferences(ArchiveOf("Newer"), newer), "");
}

// A chunk whose data no longer match its page's header is found only while its file goes out:
// the restore ends with the block stream's abort, naming the file, and the session goes on.
TEST_F(OlderIndex, APageFoundWantingOnlyOnceItsDataBeganEndsTheRestoreNamingTheFile) {
  const std::vector<TUploadFile> first = {{"first.bin", ChunkBytes(6, 61)}};
  const std::vector<TUploadFile> second = {{"second.bin", ChunkBytes(6, 62)}};
  ASSERT_TRUE(Succeeded(ServiceBackup("First", first)));
  ASSERT_TRUE(Succeeded(ServiceBackup("Second", second)));
  ASSERT_EQ(server.Stop(), 0);
  {
    // A byte of the first archive's last page, behind its header.
    std::fstream f(PageFile(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(5 * kChunkPageSize + kChunkPageHeaderSize + 100);
    f.put('\x5a');
  }
  server.StartKeepingPort();
  EXPECT_TRUE(ServerProcess::WaitUntil([&] { return server.ClientCount() == 0; }));
  TRestoreClient c(server.Port());
  ASSERT_TRUE(c.Login("olga", kOlgaPassword));
  bool done = true;
  RestoreWith(c, ArchiveOf("First"), done);
  EXPECT_FALSE(done);
  const std::string failed = "RestoreFailed 99: The server could not read \"";
  ASSERT_TRUE(c.Has(failed)) << testing::PrintToString(c.Log);
  for (const std::string& line : c.Log) {
    if (line.rfind(failed, 0) == 0) {
      EXPECT_NE(line.find("first.bin\" and ended the restore."), std::string::npos) << line;
    }
  }
  EXPECT_FALSE(c.Has("ServerError")) << testing::PrintToString(c.Log);
  // The session goes on.
  const auto got = RestoreWith(c, ArchiveOf("Second"), done);
  EXPECT_TRUE(done) << testing::PrintToString(c.Log);
  EXPECT_EQ(Differences(second, got), "");
  ASSERT_EQ(server.Stop(), 0);
  EXPECT_NE(ServerLog().find("\" ended at \"" ), std::string::npos) << ServerLog();
}

// A copy of the databases and the mark, taken while an upload ran, is what a file-level copy of
// a live server holds. Put back beside a newer page file and the newer archives, however the
// files' times were touched since, it cuts nothing that an archive refers to; a real crash is
// still cut back to its mark, also after its folder was copied file by file in name order.
TEST_F(OlderIndex, AMarkPutBackCutsNothingAnArchiveRefersToHoweverTheFilesWereTouched) {
  struct Case {
    const char* name;
    const char* touch;  // shell command run after the older copies are back ("" for none)
    bool newerPageFileAfter;  // the newer page file copied in after the databases
  };
  const Case cases[] = {
      {"chmod", "chmod -R u+rwX \"$F\"", false},
      {"chown -R", "chown -R \"$(id -u):$(id -g)\" \"$F\"", false},
      {"the newer page file copied in after the databases", "", true},
      {"cp -a of the home", "rm -rf home-copy && cp -a \"$F\" home-copy && rm -rf \"$F\" && "
                            "cp -a home-copy \"$F\"", false},
  };
  // A crash's cut leaves the store unverified until its check: checked within moments here.
  ASSERT_EQ(server.Stop(), 0);
  QuickStoreChecks();
  server.StartKeepingPort();
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(++round);
    const std::vector<TUploadFile> kept = {{"kept" + n + ".bin", ChunkBytes(8, 100 + round)}};
    ASSERT_TRUE(Succeeded(ServiceBackup("Kept" + n, kept)));
    const int64_t start = PageFileSize();
    Backup("Killed", {{"big.bin", ChunkBytes(200, 200 + round)}}, [&] {
      EXPECT_TRUE(ServerProcess::WaitUntil([&] { return PageFileSize() > start; }));
      server.Kill();
    });
    ASSERT_TRUE(fs::exists(UserFolder() / kPageMarkName)) << ServerLog();
    const fs::path older = work / ("older" + n);
    SaveDatabases(older);
    fs::copy_file(UserFolder() / kPageMarkName, older / kPageMarkName);

    const size_t checks = test::Occurrences(ServerLog(), kCheckedText);
    server.StartKeepingPort();
    ASSERT_EQ(PageFileSize(), start) << "the crash was not cut back";
    ASSERT_TRUE(WaitForLog(kCheckedText, checks + 1)) << "the store was not checked";
    const std::vector<TUploadFile> newer = {{"newer" + n + ".bin", ChunkBytes(12, 300 + round)}};
    ASSERT_TRUE(Succeeded(ServiceBackup("Newer" + n, newer)));
    const int64_t newerSize = PageFileSize();
    ASSERT_EQ(newerSize, start + 12 * kChunkPageSize);
    ASSERT_EQ(server.Stop(), 0);
    const fs::path newerCopy = work / ("newer" + n);
    SaveDatabases(newerCopy);
    CopyPageFile(PageFile(), newerCopy / kChunkPageFileName);

    PutDatabasesBack(older);
    fs::copy_file(older / kPageMarkName, UserFolder() / kPageMarkName);
    if (c.newerPageFileAfter) {
      // Copied in later: a new change time, the modification time kept.
      CopyPageFile(newerCopy / kChunkPageFileName, PageFile());
    }
    if (*c.touch) {
      ASSERT_EQ(Shell(c.touch), 0);
    }
    server.StartKeepingPort();
    EXPECT_EQ(PageFileSize(), newerSize) << "the mark put back cut the newer archive's pages";
    EXPECT_FALSE(fs::exists(UserFolder() / kPageMarkName));
    EXPECT_EQ(RestoreDifferences(ArchiveOf("Kept" + n), kept), "");
    ASSERT_EQ(server.Stop(), 0);

    // The newer databases back: the newer archive restores identical.
    PutDatabasesBack(newerCopy);
    server.StartKeepingPort();
    EXPECT_EQ(RestoreDifferences(ArchiveOf("Newer" + n), newer), "");
    EXPECT_EQ(RestoreDifferences(ArchiveOf("Kept" + n), kept), "");
  }
  ASSERT_EQ(server.Stop(), 0);
  // Only the real crashes were cut back.
  EXPECT_EQ(test::Occurrences(ServerLog(), " after a crash, to where"), 4u) << ServerLog();
  server.StartKeepingPort();

  // A real crash, its folder then copied file by file in name order (new times for all): cut
  // back to its mark all the same.
  const std::vector<TUploadFile> last = {{"last.bin", ChunkBytes(4, 400)}};
  ASSERT_TRUE(Succeeded(ServiceBackup("Last", last)));
  const int64_t before = PageFileSize();
  Backup("Killed", {{"big.bin", ChunkBytes(200, 401)}}, [&] {
    EXPECT_TRUE(ServerProcess::WaitUntil([&] { return PageFileSize() > before; }));
    server.Kill();
  });
  ASSERT_GT(PageFileSize(), before);
  ASSERT_EQ(Shell("mkdir plain && ls \"$F\" | sort | while IFS= read -r f; do "
                  "cp -r \"$F/$f\" plain/ || exit 1; done && rm -rf \"$F\"/* && "
                  "ls plain | sort | while IFS= read -r f; do "
                  "cp -r \"plain/$f\" \"$F\"/ || exit 1; done"),
            0);
  server.StartKeepingPort();
  EXPECT_EQ(PageFileSize(), before) << "the copied crash was not cut back";
  EXPECT_EQ(RestoreDifferences(ArchiveOf("Last"), last), "");
}

// Copies of a home that belong together, made in ways that keep no nanoseconds, are verified
// again by the server itself: the next cleanup trims what a deletion freed, and the next backup
// reuses the freed pages instead of growing the file by its whole size.
TEST_F(OlderIndex, AHomeCopiedWithoutItsTimesIsVerifiedAgainByItselfAndFreesPagesAgain) {
  struct Case {
    const char* name;
    const char* copy;  // takes the account's folder out to "copy" and back
  };
  const Case cases[] = {
      {"cp -r", "cp -r \"$F\" copy && rm -rf \"$F\" && cp -r copy \"$F\""},
      {"tar in its default format",
       "tar -C \"$F\" -cf folder.tar . && rm -rf \"$F\"/* && tar -C \"$F\" -xf folder.tar"},
  };
  QuickStoreChecks();
  ShortCleanup();
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(++round);
    const std::vector<TUploadFile> x = {{"x.bin", ChunkBytes(20, 500 + round)}};
    const std::vector<TUploadFile> y = {{"y.bin", ChunkBytes(20, 600 + round)}};
    ASSERT_TRUE(Succeeded(ServiceBackup("X" + n, x)));
    ASSERT_TRUE(Succeeded(ServiceBackup("Y" + n, y)));
    ASSERT_EQ(server.Stop(), 0);
    ASSERT_EQ(Shell("rm -rf copy folder.tar && " + std::string(c.copy)), 0);
    const int64_t beforeDeletion = PageFileSize();
    const size_t checks = test::Occurrences(ServerLog(), kCheckedText);

    server.StartKeepingPort();
    ASSERT_TRUE(WaitForLog(kCheckedText, checks + 1)) << "the store was not checked";
    EXPECT_NE(ServerLog().find(std::to_string(beforeDeletion / kChunkPageSize) +
                               " pages checked, 0 rows dropped, 0 pages kept, 0 pages freed"),
              std::string::npos)
        << ServerLog();
    ASSERT_EQ(server.Stop(), 0);
    {
      TKelvaraStorageDatabase db(Storage());
      ASSERT_TRUE(db.DeleteArchive("olga", ArchiveOf("Y" + n), true));
    }
    // The cleanup trims Y's pages, which end the file; the next backup of Y's size then grows
    // the file by less than half of it.
    ASSERT_TRUE(StartAndWaitForCleanupChecks(2));
    const std::vector<TUploadFile> z = {{"z.bin", ChunkBytes(20, 700 + round)}};
    ASSERT_TRUE(Succeeded(ServiceBackup("Z" + n, z)));
    EXPECT_LT(PageFileSize(), beforeDeletion + 10 * kChunkPageSize);
    EXPECT_EQ(RestoreDifferences(ArchiveOf("X" + n), x), "");
    EXPECT_EQ(RestoreDifferences(ArchiveOf("Z" + n), z), "");
  }
}

// The copies of the databases put back over pages that a later backup filled: once the server
// has checked the store, the rows whose pages no longer hold their chunks are out of the
// look-up, their files are unavailable, the next incremental run sends them again, and that
// backup restores identical. An index from before stamps (the stamp table dropped from its
// copy) is no more trusted than one with a stamp.
TEST_F(OlderIndex, RowsWhosePagesWereRefilledAreDroppedByTheCheckAndTheirFilesSentAgain) {
  for (const bool preStamp : {false, true}) {
    SCOPED_TRACE(preStamp ? "an index from before stamps" : "an index with its stamp");
    const std::string n = preStamp ? "2" : "1";
    const std::vector<TUploadFile> a = {{"a.bin", ChunkBytes(30, 801 + (preStamp ? 10 : 0))},
                                        {"small.bin", ChunkBytes(1, 802 + (preStamp ? 10 : 0))}};
    const std::vector<TUploadFile> b = {{"b.bin", ChunkBytes(31, 803 + (preStamp ? 10 : 0))}};
    const int64_t start = PageFileSize() < 0 ? 0 : PageFileSize();
    ASSERT_TRUE(Succeeded(ServiceBackup("A" + n, a)));
    ASSERT_EQ(server.Stop(), 0);
    SaveDatabases(work / ("older" + n));
    if (preStamp) {
      TKelvaraSQLDatabase older((work / ("older" + n) / "index.db3").string());
      older.Open();
      older.ExecSQL("drop table pagefilestamp");
    }
    {
      TKelvaraStorageDatabase db(Storage());
      ASSERT_TRUE(db.DeleteArchive("olga", ArchiveOf("A" + n), true));
    }
    server.StartKeepingPort();
    ASSERT_TRUE(Succeeded(ServiceBackup("B" + n, b)));
    ASSERT_EQ(PageFileSize(), start + 31 * kChunkPageSize) << "B did not take A's freed pages";
    ASSERT_EQ(server.Stop(), 0);

    PutDatabasesBack(work / ("older" + n));
    QuickStoreChecks();
    const size_t checks = test::Occurrences(ServerLog(), kCheckedText);
    server.StartKeepingPort();
    ASSERT_TRUE(WaitForLog(kCheckedText, checks + 1)) << "the store was not checked";
    const size_t variant = preStamp ? 2 : 1;
    EXPECT_EQ(test::Occurrences(ServerLog(), "31 rows dropped"), variant) << ServerLog();
    if (preStamp) {
      EXPECT_NE(ServerLog().find(std::string(kUnverifiedText) +
                                 "index.db3 holds no record of BLK16.DAT"),
                std::string::npos)
          << ServerLog();
    }
    EXPECT_NE(ServerLog().find("Account \"olga\": archive \"A" + n + " "), std::string::npos)
        << ServerLog();
    // Out of the look-up; the files that used them are unavailable.
    EXPECT_EQ(IndexRows("chunks16K", "page >= " + std::to_string(start / kChunkPageSize)), 0);
    EXPECT_EQ(IndexRows("fileitems", "status=1"), int64_t(2 * variant));
    // The next incremental run sends them again, after the pages B's archive file refers to.
    const int64_t checked = PageFileSize();
    ASSERT_TRUE(Succeeded(ServiceBackup("A" + n, a, bmIncremental)));
    EXPECT_EQ(PageFileSize(), checked + 31 * kChunkPageSize);
    EXPECT_EQ(RestoreDifferences(ArchiveOf("A" + n), a), "");
    ASSERT_EQ(server.Stop(), 0);
    server.SetEnv("KELVARA_STORE_CHECK_MS", "86400000");
    server.StartKeepingPort();
  }
}

// An unverified store (the older copies back, and never checked) taken through several rounds
// of uploads, deletions and cleanups: nothing of the newer archive's pages is reused or cut, and
// every archive of either copy restores identical.
TEST_F(OlderIndex, AnUnverifiedStoreKeepsEveryPageThroughUploadsDeletionsAndCleanups) {
  const std::vector<TUploadFile> kept = {{"kept.bin", ChunkBytes(10, 901)}};
  const std::vector<TUploadFile> gone = {{"gone.bin", ChunkBytes(10, 902)}};
  ASSERT_TRUE(Succeeded(ServiceBackup("Kept", kept)));
  ASSERT_TRUE(Succeeded(ServiceBackup("Gone", gone)));
  ASSERT_EQ(server.Stop(), 0);
  {
    TKelvaraStorageDatabase db(Storage());
    ASSERT_TRUE(db.DeleteArchive("olga", ArchiveOf("Gone"), true));
  }
  SaveDatabases(work / "older");
  server.StartKeepingPort();
  const std::vector<TUploadFile> newer = {{"newer.bin", ChunkBytes(15, 903)}};
  ASSERT_TRUE(Succeeded(ServiceBackup("Newer", newer)));
  ASSERT_EQ(server.Stop(), 0);
  SaveDatabases(work / "newer");
  const std::string newerPages = test::ReadFile(PageFile());

  PutDatabasesBack(work / "older");
  ShortCleanup();
  std::vector<std::pair<std::string, std::vector<TUploadFile>>> archives = {{"Kept", kept}};
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string job = "Round" + std::to_string(round);
    const std::vector<TUploadFile> files = {{"r.bin", ChunkBytes(6, 910 + round)}};
    ASSERT_TRUE(StartAndWaitForCleanupChecks(2));
    ASSERT_TRUE(Succeeded(ServiceBackup(job, files)));
    archives.push_back({job, files});
    ASSERT_EQ(server.Stop(), 0);
    if (round > 1) {
      // The previous round's archive goes; its pages are free in this index.
      TKelvaraStorageDatabase db(Storage());
      ASSERT_TRUE(db.DeleteArchive("olga", ArchiveOf(archives[archives.size() - 2].first), true));
      archives.erase(archives.end() - 2);
    }
    EXPECT_TRUE(test::ReadFile(PageFile()).compare(0, newerPages.size(), newerPages) == 0)
        << "a page of the newer archive changed";
  }
  ASSERT_TRUE(StartAndWaitForCleanupChecks(2));
  EXPECT_TRUE(test::ReadFile(PageFile()).compare(0, newerPages.size(), newerPages) == 0)
      << "a page of the newer archive changed";
  for (const auto& [job, files] : archives) EXPECT_EQ(RestoreDifferences(ArchiveOf(job), files), "");
  ASSERT_EQ(server.Stop(), 0);

  PutDatabasesBack(work / "newer");
  server.StartKeepingPort();
  EXPECT_EQ(RestoreDifferences(ArchiveOf("Newer"), newer), "");
  EXPECT_EQ(RestoreDifferences(ArchiveOf("Kept"), kept), "");
}

// Back-to-back deduplicated backups by the real client service, each followed by the deletion
// of the one before, on a store made unverified (its page file touched): the server checks the
// store every two seconds while they go on and verifies it without stopping them; from then on
// the deleted archives' pages are used again instead of growing the file, and the archives
// restore identical. A deletion during the check is no damaged archive: nothing is said of it.
TEST_F(OlderIndex, BackToBackBackupsOnAnUnverifiedStoreAreVerifiedWhileTheyGoOn) {
  const std::vector<TUploadFile> base = {{"base.bin", ChunkBytes(40, 1001)}};
  ASSERT_TRUE(Succeeded(ServiceBackup("Base", base)));
  ASSERT_EQ(server.Stop(), 0);
  ASSERT_EQ(Shell("touch \"$F/BLK16.DAT\""), 0);
  server.SetEnv("KELVARA_STORE_CHECK_MS", "2000");
  const size_t checks = test::Occurrences(ServerLog(), kCheckedText);
  server.StartKeepingPort();
  std::vector<TUploadFile> last;
  TKelvaraArchiveID previous;
  int verifiedIn = 0;  // the round in which the server said it verified the store
  int64_t verifiedSize = 0;
  for (int round = 1; round <= 40 && (verifiedIn == 0 || round <= verifiedIn + 3); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    last = {{"loop.bin", ChunkBytes(8, 1100 + round)}};
    ASSERT_TRUE(Succeeded(ServiceBackup("Loop", last)));
    const TKelvaraArchiveID current = ArchiveOf("Loop");
    if (round > 1) Delete(previous);
    previous = current;
    if (verifiedIn == 0 && test::Occurrences(ServerLog(), kCheckedText) > checks) {
      verifiedIn = round;
      verifiedSize = PageFileSize();
    }
  }
  ASSERT_NE(verifiedIn, 0) << "the store was not verified while backups went on\n" << ServerLog();
  // Three more rounds of new chunks, each with a deletion: the freed pages take them all.
  EXPECT_EQ(PageFileSize(), verifiedSize);
  EXPECT_EQ(RestoreDifferences(ArchiveOf("Loop"), last), "");
  EXPECT_EQ(RestoreDifferences(ArchiveOf("Base"), base), "");
  const std::string log = ServerLog();
  EXPECT_EQ(test::Occurrences(log, kCheckedText), checks + 1) << log;
  EXPECT_EQ(log.find("the archive file \""), std::string::npos) << log;
  EXPECT_EQ(log.find("could not be checked"), std::string::npos) << log;
}

// Archive files that are not whole archives, each put beside a store made unverified: the store
// is verified all the same, the file is named once in the monthly log, the page file is not
// read again while nothing changes, the pages a damaged deduplicated archive may refer to (a
// deleted archive's, free in the index) stay untouched by the next backup, and once the file
// goes what was kept for it is freed.
TEST_F(OlderIndex, ArchiveFilesThatAreNotWholeLeaveTheStoreVerifiedAndAreNamedOnce) {
  struct Case {
    const char* name;
    const char* file;
    bool normal;  // made from a normal archive, else from a deduplicated one
    std::function<void(std::string&)> damage;
    const char* said;
    bool keeps;  // its deleted archive's pages stay kept
  };
  const Case cases[] = {
      {"an empty file", "notes.kvb", false, [](std::string& bytes) { bytes.clear(); },
       "is empty; it holds no chunk references.", false},
      {"a normal archive cut by 1000 bytes", "Normal cut.kvb", true,
       [](std::string& bytes) { bytes.resize(bytes.size() - 1000); },
       "is a normal archive without its end", false},
      {"a deduplicated archive cut in half", "Dedup half.kvb", false,
       [](std::string& bytes) { bytes.resize(bytes.size() / 2); }, "has no end", true},
      {"a deduplicated archive whose first 64 bytes are zeroed", "Dedup zeroed.kvb", false,
       [](std::string& bytes) { std::fill(bytes.begin(), bytes.begin() + 64, '\0'); },
       "has a damaged header; its chunk references were read from its file records.", true},
  };
  const std::vector<TUploadFile> a = {{"a.bin", ChunkBytes(20, 3001)}};
  ASSERT_EQ(Backup("A", a), 1);
  ASSERT_EQ(server.Stop(), 0);
  QuickStoreChecks();
  server.StartKeepingPort();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string job = "B" + std::to_string(++n);
    const std::vector<TUploadFile> b = {{"b.bin", ChunkBytes(300, 3100 + n)}};
    if (c.normal) {
      TScriptedClient client(server.Port(), "olga", kOlgaPassword);
      client.Run([&](TScriptedClient& s) { ASSERT_EQ(s.Backup(job, false, b), 1); });
    } else {
      ASSERT_EQ(Backup(job, b), 1);
    }
    std::string bytes = test::ReadFile(ArchiveFileOf(job));
    std::set<int64_t> pagesOfB;
    ReadArchiveReferences(ArchiveFileOf(job),
                          [&](const TChunkReference& ref) { pagesOfB.insert(ref.Page); });
    Delete(ArchiveOf(job));
    c.damage(bytes);
    test::WriteFile(UserFolder() / c.file, bytes);
    const std::string pages = test::ReadFile(PageFile());
    const size_t checks = test::Occurrences(ServerLog(), kCheckedText);
    const std::string named = std::string("the archive file \"") + c.file + "\" ";
    ASSERT_EQ(Shell("touch \"$F/BLK16.DAT\""), 0);
    ASSERT_TRUE(WaitForLog(kCheckedText, checks + 1)) << "the store was not checked";
    EXPECT_NE(ServerLog().find(named + c.said), std::string::npos) << ServerLog();

    // Checked every 100 ms: for two seconds nothing is read again, nothing said again.
    const int64_t read = ServerReadBytes();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_LT(ServerReadBytes() - read, PageFileSize() / 4) << "the page file was read again";
    EXPECT_EQ(test::Occurrences(ServerLog(), named), 1u) << ServerLog();
    EXPECT_EQ(test::Occurrences(ServerLog(), kCheckedText), checks + 1);

    if (c.keeps) {
      // The deleted archive's pages are not reused by the next backup.
      ASSERT_EQ(Backup("C" + std::to_string(n), {{"c.bin", ChunkBytes(10, 3200 + n)}}), 1);
      const std::string now = test::ReadFile(PageFile());
      for (const int64_t page : pagesOfB)
        ASSERT_EQ(now.compare(size_t(page * kChunkPageSize), kChunkPageSize, pages,
                              size_t(page * kChunkPageSize), kChunkPageSize),
                  0)
            << "page " << page << " changed";
    }
    // The file goes: what was kept for it is freed.
    const size_t freed = test::Occurrences(ServerLog(), "that were kept for its archive files");
    fs::remove(UserFolder() / c.file);
    if (c.keeps) {
      EXPECT_TRUE(WaitForLog("that were kept for its archive files", freed + 1)) << ServerLog();
    }
  }
  EXPECT_EQ(RestoreDifferences(ArchiveOf("A"), a), "");
  EXPECT_EQ(ServerLog().find("could not be checked"), std::string::npos) << ServerLog();
}

}  // namespace
}  // namespace kelvara
