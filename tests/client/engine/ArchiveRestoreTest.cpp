// Restores through the client component from the real server program: archives of the
// generated tree made by the client's backup run, restored into empty folders and compared
// with "diff -r", times and permission bits; restores over existing files with the overwrite
// answers and an abort that must leave the user's files whole.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "PacketRelay.h"
#include "RestoreTestSupport.h"
#include "client/engine/BackupTestTree.h"
#include "code/KelvaraPacketCodes.h"
#include "server/KelvaraDatabase.h"
#include "support/TestSupport.h"

using namespace kelvara;
using namespace kelvara::test;
using namespace std::chrono_literals;

namespace {

void MakeTree(const std::filesystem::path& root, size_t bigSize = 3 * 1024 * 1024 + 17) {
  MakeRestoreTree(root, bigSize);
}

struct TArchiveKind {
  TKelvaraBackupType type;
  uint8_t compression;
  const char* title;
};

// Backs `src` up once for each kind, with the security section (which carries the
// permission bits); the ids of the archives, in order (an id of sequence 0 failed).
std::vector<TKelvaraArchiveID> BackUpEveryKind(uint16_t port, const std::string& user,
                                               const std::filesystem::path& src,
                                               const std::vector<TArchiveKind>& kinds) {
  std::vector<TKelvaraArchiveID> ids;
  for (const auto& k : kinds) {
    auto job = FolderJob(src, k.title, k.compression, k.type, bmFull);
    job->IncludeSecurityDescriptors = true;
    std::string error;
    ids.push_back(BackupToServer(port, user, "pw", *job, &error));
    EXPECT_NE(ids.back().Sequence, 0) << k.title << ": " << error;
  }
  return ids;
}

// The temporary file of "sub/deeper/big file.bin" below `target` holds more than 1 MB.
bool BigFileHalfway(const std::filesystem::path& target) {
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(target / "sub" / "deeper", ec)) {
    if (e.path().filename().string().rfind(".kvb", 0) != 0) continue;
    // A small file's temporary may be renamed between the listing and this look; its size is
    // then an error (-1), not a big one.
    std::error_code sizeError;
    const uintmax_t size = e.file_size(sizeError);
    if (!sizeError && size > 1024 * 1024) return true;
  }
  return false;
}

// The restore's thread count while it lives (set before the client starts its restore).
struct TRestoreThreads {
  explicit TRestoreThreads(const char* count) { ::setenv("KELVARA_RESTORE_THREADS", count, 1); }
  ~TRestoreThreads() { ::unsetenv("KELVARA_RESTORE_THREADS"); }
};

}  // namespace

TEST(ArchiveRestore, FullArchivesOfEveryKindRestoreIntoAnEmptyFolderUnchanged) {
  for (bool encrypt : {false, true}) {
    ServerProcess server;
    server.SetSetting("encryption", encrypt ? "1" : "0");
    server.Start();
    AddAccount(server, "alice", "pw");
    TempDir dir;
    MakeTree(dir / "src");
    const std::vector<TArchiveKind> kinds = {{btNormal, 0, "plain"},
                                             {btNormal, 2, "compressed"},
                                             {btDeduplication, 0, "dedup"},
                                             {btDeduplication, 3, "dedup compressed"}};
    const std::vector<TKelvaraArchiveID> ids =
        BackUpEveryKind(server.Port(), "alice", dir / "src", kinds);
    if (::testing::Test::HasFailure()) return;
    TRestoreClient c(server.Port());
    ASSERT_TRUE(c.Login("alice", "pw"));
    for (size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(std::string(kinds[i].title) + (encrypt ? " encrypted" : ""));
      ASSERT_TRUE(c.View(ids[i]));
      const std::filesystem::path target = dir / ("out" + std::to_string(i));
      ASSERT_TRUE(c.RestoreAllTo(ids[i], target)) << ::testing::PrintToString(c.Log);
      EXPECT_FALSE(c.Has("FileRestoreMD5Mismatch"));
      EXPECT_EQ(DiffTrees(dir / "src", target), "");
      EXPECT_EQ(MetadataDifferences(dir / "src", target), std::vector<std::string>{});
    }
  }
}

TEST(ArchiveRestore, OverwriteAnswersSkipOrReplaceExistingFilesAndAllIsRemembered) {
  ServerProcess server;
  server.Start();
  AddAccount(server, "bob", "pw");
  TempDir dir;
  MakeTree(dir / "src", 100000);
  auto job = FolderJob(dir / "src", "answers", 0, btNormal, bmFull);
  std::string error;
  TKelvaraArchiveID id = BackupToServer(server.Port(), "bob", "pw", *job, &error);
  ASSERT_NE(id.Sequence, 0) << error;

  // Every file of the tree exists in the target with other contents.
  auto seed = [&](const std::filesystem::path& target) {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir / "src")) {
      if (!e.is_regular_file()) continue;
      const auto rel = std::filesystem::relative(e.path(), dir / "src");
      std::filesystem::create_directories((target / rel).parent_path());
      WriteFile(target / rel, "mine " + rel.string());
      names.push_back(rel.string());
    }
    return names;
  };
  auto untouched = [&](const std::filesystem::path& target, const std::vector<std::string>& names) {
    for (const auto& n : names)
      if (ReadFile(target / n) != "mine " + n) return false;
    return true;
  };

  TRestoreClient c(server.Port());
  ASSERT_TRUE(c.Login("bob", "pw"));
  ASSERT_TRUE(c.View(id));

  {
    SCOPED_TRACE("skip all");
    auto names = seed(dir / "skip");
    c.DefaultAnswer = 2;
    ASSERT_TRUE(c.RestoreAllTo(id, dir / "skip"));
    EXPECT_EQ(c.Asked.size(), 1u);
    EXPECT_TRUE(untouched(dir / "skip", names));
    EXPECT_FALSE(c.Has("FileRestored"));
  }
  {
    SCOPED_TRACE("asked per file, one skipped");
    auto names = seed(dir / "each");
    c.Asked.clear();
    c.Answers = {{"one.bin", 1}};
    c.DefaultAnswer = 3;
    ASSERT_TRUE(c.RestoreAllTo(id, dir / "each"));
    EXPECT_EQ(c.Asked.size(), names.size());
    EXPECT_EQ(ReadFile(dir / "each" / "one.bin"), "mine one.bin");
    for (const auto& n : names)
      if (n != "one.bin") {
        EXPECT_EQ(ReadFile(dir / "each" / n), ReadFile(dir / "src" / n)) << n;
      }
  }
  {
    SCOPED_TRACE("overwrite all");
    seed(dir / "over");
    c.Asked.clear();
    c.Answers.clear();
    c.DefaultAnswer = 4;
    ASSERT_TRUE(c.RestoreAllTo(id, dir / "over"));
    EXPECT_EQ(c.Asked.size(), 1u);
    EXPECT_EQ(DiffTrees(dir / "src", dir / "over"), "");
  }
  {
    SCOPED_TRACE("answer 5 ends the restore and the session");
    auto names = seed(dir / "abort");
    c.Answers.clear();
    c.DefaultAnswer = 5;
    EXPECT_FALSE(c.RestoreAllTo(id, dir / "abort"));
    EXPECT_TRUE(c.Has("RestoreFailed 99: An operation was aborted by the user."));
    EXPECT_TRUE(untouched(dir / "abort", names));
    EXPECT_TRUE(c.Main.PumpUntil([&] { return c.Shutdown; }, 30s));
  }
}

TEST(ArchiveRestore, AnAbortHalfwayLeavesEveryOriginalFileWhole) {
  ServerProcess server;
  server.Start();
  AddAccount(server, "carol", "pw");
  TempDir dir;
  MakeTree(dir / "src", 6 * 1024 * 1024);
  auto job = FolderJob(dir / "src", "abort", 0, btNormal, bmFull);
  std::string error;
  TKelvaraArchiveID id = BackupToServer(server.Port(), "carol", "pw", *job, &error);
  ASSERT_NE(id.Sequence, 0) << error;

  std::map<std::string, std::string> originals;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir / "src")) {
    if (!e.is_regular_file()) continue;
    const auto rel = std::filesystem::relative(e.path(), dir / "src").string();
    std::filesystem::create_directories((dir / "dst" / rel).parent_path());
    originals[rel] = "original " + rel;
    WriteFile(dir / "dst" / rel, originals[rel]);
  }

  // The restore runs through a relay that holds back everything after the first 3 MB of the
  // server's bytes, so the big file (6 MB, after some 50 KB of others) cannot be finished
  // before the abort, however fast or slow the machine is.
  TPacketRelay relay(server.Port());
  TRestoreClient c(relay.Port());
  ASSERT_TRUE(c.Login("carol", "pw"));
  ASSERT_TRUE(c.View(id));
  c.DefaultAnswer = 4;
  c.SelectAll(dir / "dst");
  c.Log.clear();
  relay.HoldServerBytesAfter(3 * 1024 * 1024);
  c.Client->RestoreArchive(id);
  // The abort comes once the restore has written a good part of the big file.
  auto bigFileHalfway = [&] { return BigFileHalfway(dir / "dst"); };
  ASSERT_TRUE(c.Main.PumpUntil(
      [&] { return c.Has("RestoreDone") || c.Has("RestoreFailed") || bigFileHalfway(); }, 120s))
      << ::testing::PrintToString(c.Log);
  ASSERT_TRUE(bigFileHalfway()) << ::testing::PrintToString(c.Log);
  c.Client->Abort();
  relay.Release();
  ASSERT_TRUE(c.Main.PumpUntil([&] { return c.Has("RestoreDone") || c.Has("RestoreFailed"); }, 120s));
  EXPECT_TRUE(c.Has("RestoreFailed 99: An operation was aborted by the user."))
      << ::testing::PrintToString(c.Log);
  // Each file is either the user's own, untouched, or the archived one whole: never a part.
  size_t kept = 0;
  for (const auto& [rel, text] : originals) {
    const std::string now = ReadFile(dir / "dst" / rel);
    if (now == text)
      ++kept;
    else
      EXPECT_EQ(now, ReadFile(dir / "src" / rel)) << rel;
  }
  EXPECT_EQ(ReadFile(dir / "dst" / "sub" / "deeper" / "big file.bin"),
            originals["sub/deeper/big file.bin"]);
  EXPECT_GE(kept, 1u);
  for (auto& e : std::filesystem::recursive_directory_iterator(dir / "dst"))
    EXPECT_NE(e.path().filename().string().rfind(".kvb", 0), 0u) << e.path();
  // The session goes on after an abort.
  c.Log.clear();
  c.Client->ListBackups(0, 0);
  EXPECT_TRUE(c.WaitFor("ArchiveList"));
}

// ---- a server stand-in with a crafted contents list ---------------------------------------

#include "EngineTestSupport.h"
#include "code/KelvaraPacketCodes.h"
#include "code/fastMd5.h"

namespace {

TKelvaraArchiveFileDescriptor StubFile(int32_t id, const std::string& name, const std::string& data) {
  TKelvaraArchiveFileDescriptor f;
  f.ItemID = id;
  f.FolderID = 1;
  f.FileName = name;
  f.FileSize = static_cast<int64_t>(data.size());
  f.LastModified = EncodeDateTime(2022, 1, 2, 3, 4, 5, 0);
  f.CreationDate = f.LastModified;
  f.SequenceNr = 1;
  f.CompressedSize = f.FileSize;
  f.StreamSize = f.FileSize;
  TMD5 md5;
  md5.Update(data.data(), data.size());
  f.FileMD5 = md5.GetDigest();
  return f;
}

void SendStream(TScriptedSide& s, const std::string& data) {
  s.StreamBeginWrite(0, true);
  s.StreamWrite(data.data(), data.size());
  s.StreamFlush();
}

}  // namespace

TEST(ArchiveRestore, ANameLeavingTheTargetFromAHostileServerIsRefusedAndNothingLandsOutside) {
  TempDir dir;
  std::vector<int32_t> requested;
  TFakeServer server([&](TScriptedSide& s) {
    s.Handshake();
    s.SendIntPacket(rplServerReady, 0);
    s.AcceptLogin(2);
    TLinkCounterBlock counter;
    counter.fill(0x5A);
    s.InitLinkEncryption(counter);
    if (s.Receive() != cmdGetArchiveContents) throw std::runtime_error("no contents request");
    TKelvaraArchiveFolderDescriptor folder;
    folder.ItemID = 1;
    folder.Path = "/original/place/";
    s.SendIntPacket(rplFolderCount, 1);
    s.SendStringPacket(rplFolderItem, folder.GetStringValue());
    std::vector<TKelvaraArchiveFileDescriptor> files = {
        StubFile(10, "ok.txt", "fine"), StubFile(11, "../escape", "evil"),
        StubFile(12, "sub/../../escape2", "evil"), StubFile(13, "/tmp/abs-escape", "evil")};
    s.SendIntPacket(rplFileCount, static_cast<int32_t>(files.size()));
    for (const auto& f : files) s.SendStringPacket(rplFileItem, f.GetStringValue());
    if (s.Receive() != cmdListArchives) throw std::runtime_error("no list request");
    s.SendIntPacket(rplArchiveCount, 0);
    if (s.Receive() != cmdBeginRestore) throw std::runtime_error("no restore request");
    s.SendIntPacket(rplRestoreAccepted, 0);
    for (;;) {
      std::vector<uint8_t> payload;
      uint16_t code = s.Receive(&payload);
      if (code != cmdRestoreFile) break;
      requested.push_back(payload[0] | payload[1] << 8);
    }
    s.SendIntPacket(rplRestoreFileData, 10);
    SendStream(s, "fine");
    // Sent although it was never asked for.
    s.SendIntPacket(rplRestoreFileData, 11);
    SendStream(s, "evil");
    s.SendIntPacket(rplRestoreDone, 0);
  });
  TRestoreClient c(server.Port());
  ASSERT_TRUE(c.Login("mallory", "pw"));
  TKelvaraArchiveID id = CreateArchiveID();
  ASSERT_TRUE(c.View(id));
  const std::filesystem::path target = dir / "a" / "target";
  EXPECT_FALSE(c.RestoreAllTo(id, target));
  EXPECT_TRUE(c.Has("FileWriteError ../escape"));
  EXPECT_TRUE(c.Has("FileWriteError sub/../../escape2"));
  EXPECT_TRUE(c.Has("FileWriteError /tmp/abs-escape"));
  EXPECT_TRUE(c.Has("RestoreFailed"));
  EXPECT_EQ(requested, std::vector<int32_t>{10});
  EXPECT_EQ(ReadFile(target / "ok.txt"), "fine");
  EXPECT_FALSE(std::filesystem::exists(dir / "a" / "escape"));
  EXPECT_FALSE(std::filesystem::exists(dir / "escape2"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/abs-escape"));
  size_t entries = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 3u);  // a, a/target, a/target/ok.txt
}

// ---- incremental chains ---------------------------------------------------------------------

#include "code/KelvaraRestoreRecords.h"

namespace {

void WorkOnTree(const std::filesystem::path& root) { ChangeRestoreTree(root); }

void CopyTree(const std::filesystem::path& from, const std::filesystem::path& to) {
  ASSERT_EQ(std::system(("cp -a '" + from.string() + "' '" + to.string() + "'").c_str()), 0);
}

}  // namespace

TEST(ArchiveRestore, AnIncrementalChainRestoresEachTreeAsItWasAtItsBackup) {
  ServerProcess server;
  server.Start();
  AddAccount(server, "erin", "pw");
  TempDir dir;
  MakeTree(dir / "src", 200000);
  for (TKelvaraBackupType type : {btNormal, btDeduplication}) {
    SCOPED_TRACE(type == btNormal ? "normal" : "deduplicated");
    const std::string title = type == btNormal ? "chain" : "dedup chain";
    std::filesystem::remove_all(dir / "src");
    MakeTree(dir / "src", 200000);
    auto full = FolderJob(dir / "src", title, 2, type, bmFull);
    full->IncludeSecurityDescriptors = true;
    std::string error;
    TKelvaraArchiveID first = BackupToServer(server.Port(), "erin", "pw", *full, &error);
    ASSERT_NE(first.Sequence, 0) << error;
    std::filesystem::remove_all(dir / "v1");
    CopyTree(dir / "src", dir / "v1");
    WorkOnTree(dir / "src");
    auto incremental = FolderJob(dir / "src", title, 2, type, bmIncremental);
    incremental->IncludeSecurityDescriptors = true;
    TKelvaraArchiveID second = BackupToServer(server.Port(), "erin", "pw", *incremental, &error);
    ASSERT_EQ(second.Sequence, first.Sequence + 1) << error;

    TRestoreClient c(server.Port());
    ASSERT_TRUE(c.Login("erin", "pw"));
    for (auto [id, tree] : {std::pair{second, dir / "src"}, std::pair{first, dir / "v1"}}) {
      ASSERT_TRUE(c.View(id));
      const auto target = dir / ("out-" + std::to_string(type) + "-" + std::to_string(id.Sequence));
      ASSERT_TRUE(c.RestoreAllTo(id, target)) << ::testing::PrintToString(c.Log);
      EXPECT_EQ(DiffTrees(tree, target), "") << ::testing::PrintToString(c.Log);
      EXPECT_EQ(MetadataDifferences(tree, target), std::vector<std::string>{});
    }
  }
}

TEST(ArchiveRestore, FilesWhoseArchiveIsGoneAreReportedOfflineAndTheOthersStillCome) {
  ServerProcess server;
  server.Start();
  AddAccount(server, "fred", "pw");
  TempDir dir;
  MakeTree(dir / "src", 50000);
  std::string error;
  auto full = FolderJob(dir / "src", "offline", 0, btNormal, bmFull);
  TKelvaraArchiveID first = BackupToServer(server.Port(), "fred", "pw", *full, &error);
  ASSERT_NE(first.Sequence, 0) << error;
  WorkOnTree(dir / "src");
  auto incremental = FolderJob(dir / "src", "offline", 0, btNormal, bmIncremental);
  TKelvaraArchiveID second = BackupToServer(server.Port(), "fred", "pw", *incremental, &error);
  ASSERT_EQ(second.Sequence, 2) << error;

  // The first archive's file goes away behind the server's back.
  TKelvaraStorageDatabase catalogue(server.Home() / "storage");
  TKelvaraArchiveDescriptor row;
  ASSERT_TRUE(catalogue.GetArchive("fred", first, row));
  std::filesystem::remove(server.Home() / "storage" / "fred" / row.FileName);

  {
    // Base contents mark exactly the files whose data lay in the first archive.
    ServerTestClient raw(server.Port());
    ASSERT_EQ(raw.LoginClient("fred", "pw"), -1);
    std::vector<uint8_t> payload = ArchiveIDPayload(second);
    raw.SendPacket(cmdGetBaseContents, payload.data(), static_cast<uint32_t>(payload.size()));
    auto [code, folders] = raw.ReceiveReply();
    ASSERT_EQ(code, rplFolderCount);
    for (uint32_t i = 0; i < folders; ++i) raw.ReceiveRaw(1 << 20);
    auto [fileCode, count] = raw.ReceiveReply();
    ASSERT_EQ(fileCode, rplFileCount);
    int offline = 0;
    for (uint32_t i = 0; i < count; ++i) {
      auto [itemCode, text] = raw.ReceiveRaw(1 << 20);
      TKelvaraArchiveFileDescriptor f;
      f.SetStringValue(std::string(text.begin(), text.end()));
      const bool fromFirst = f.SequenceNr == 1;
      EXPECT_EQ(f.Status == 1, fromFirst && f.IsFile()) << f.FileName;  // folders have no data
      offline += f.Status == 1 ? 1 : 0;
    }
    EXPECT_GE(offline, 5);
    EXPECT_TRUE(raw.Logout());
  }

  ASSERT_TRUE(ServerProcess::WaitUntil([&] { return server.ClientCount() == 0; }));
  TRestoreClient c(server.Port());
  ASSERT_TRUE(c.Login("fred", "pw"));
  ASSERT_TRUE(c.View(second));
  ASSERT_TRUE(c.RestoreAllTo(second, dir / "out")) << ::testing::PrintToString(c.Log);
  EXPECT_TRUE(c.Has("RestoreFileIsOffline sub/16k-plus.bin seq 1"));
  EXPECT_FALSE(c.Has("RestoreFileIsOffline sub/16k.bin"));
  EXPECT_EQ(ReadFile(dir / "out" / "sub" / "16k.bin"), ReadFile(dir / "src" / "sub" / "16k.bin"));
  EXPECT_EQ(ReadFile(dir / "out" / "sub" / "new file.txt"), "added later\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "out" / "sub" / "16k-plus.bin"));
}

// A file that cannot be written ends the restore; the run says that a write failed, never that
// the user aborted it.
TEST(ArchiveRestore, AFileThatCannotBeWrittenEndsTheRestoreSayingSoNotAsTheUsersAbort) {
  ServerProcess server;
  server.Start();
  AddAccount(server, "gina", "pw");
  TempDir dir;
  MakeTree(dir / "src", 50000);
  std::string error;
  auto job = FolderJob(dir / "src", "unwritable", 0, btNormal, bmFull);
  TKelvaraArchiveID id = BackupToServer(server.Port(), "gina", "pw", *job, &error);
  ASSERT_NE(id.Sequence, 0) << error;
  // A plain file where the restore needs the folder "sub": none of its files can be written,
  // whoever runs the test.
  std::filesystem::create_directories(dir / "out");
  WriteFile(dir / "out" / "sub", "in the way\n");

  TRestoreClient c(server.Port());
  ASSERT_TRUE(c.Login("gina", "pw"));
  ASSERT_TRUE(c.View(id));
  EXPECT_FALSE(c.RestoreAllTo(id, dir / "out")) << ::testing::PrintToString(c.Log);
  EXPECT_EQ(c.Count("FileWriteError sub/"), 1u) << ::testing::PrintToString(c.Log);
  EXPECT_TRUE(c.Has("RestoreFailed 99: A file could not be written; the restore was ended."))
      << ::testing::PrintToString(c.Log);
  EXPECT_FALSE(c.Has("RestoreFailed 99: An operation was aborted by the user."));
  EXPECT_EQ(ReadFile(dir / "out" / "sub"), "in the way\n");
}

// The server reads and checks the chunks of later files while earlier ones go out: a damaged
// chunk must still fail the restore only in its turn, after every file before it is complete.
TEST(ArchiveRestore, ADamagedChunkFailsTheRestoreOnlyAfterEveryFileBeforeItIsInPlace) {
  ServerProcess server;
  server.Start();
  AddAccount(server, "nina", "pw");
  TempDir dir;
  constexpr int kFiles = 30;
  std::mt19937 rng(5);
  std::filesystem::create_directories(dir / "src");
  for (int i = 0; i < kFiles; ++i) {
    std::string bytes(20000, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    WriteFile(dir / "src" / ("f" + std::to_string(i) + ".bin"), bytes);
  }
  auto job = FolderJob(dir / "src", "damaged", 0, btDeduplication, bmFull);
  std::string error;
  const TKelvaraArchiveID id = BackupToServer(server.Port(), "nina", "pw", *job, &error);
  ASSERT_NE(id.Sequence, 0) << error;

  // Every file has chunks of its own, stored in the order of the backup, which the restore
  // keeps: the last page is the last file's.
  const std::filesystem::path pages = server.Home() / "storage" / "nina" / "BLK16.DAT";
  std::string raw = ReadFile(pages);
  ASSERT_EQ(raw.size(), static_cast<size_t>(kFiles * 2 * 16408));
  raw[raw.size() - 100] ^= 0x08;
  WriteFile(pages, raw);

  TRestoreClient c(server.Port());
  ASSERT_TRUE(c.Login("nina", "pw"));
  ASSERT_TRUE(c.View(id));
  EXPECT_FALSE(c.RestoreAllTo(id, dir / "out"));
  EXPECT_TRUE(c.Has("RestoreFailed")) << ::testing::PrintToString(c.Log);
  EXPECT_EQ(c.Count("FileRestored"), static_cast<size_t>(kFiles - 1))
      << ::testing::PrintToString(c.Log);
  int present = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    if (!std::filesystem::exists(dir / "out" / name)) continue;
    ++present;
    EXPECT_EQ(ReadFile(dir / "out" / name), ReadFile(dir / "src" / name)) << name;
  }
  EXPECT_EQ(present, kFiles - 1);
}

// ---- the component's own backup ------------------------------------------------------------

namespace {

void UseJob(TKelvaraBackupJob& job, const std::filesystem::path& folder, TKelvaraBackupType type) {
  job.Title = type == btNormal ? "docs" : "docs dedup";
  job.CompressionLevel = 1;
  job.BackupType = type;
  job.Mode = bmIncremental;
  job.IncludeSecurityDescriptors = true;
  job.IncludeItems.Clear();
  auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
  item->SetPath(folder.string());
  item->Filters.AddFilter(sfkFile, false, "*");
  item->Filters.AddFilter(sfkFolder, false, "*");
  job.IncludeItems.Add(std::move(item));
}

}  // namespace

TEST(ArchiveRestore, BackupsOfTheComponentsStartBackupRestoreAsTheTreeWasAtEachRun) {
  ServerProcess server;
  server.SetSetting("encryption", "1");
  server.Start();
  AddAccount(server, "gina", "pw");
  TempDir dir;
  MakeTree(dir / "src", 300000);
  CopyTree(dir / "src", dir / "v1");

  TRestoreClient c(server.Port());
  ASSERT_TRUE(c.Login("gina", "pw"));
  c.Client->OnBackupDone = [&](TKelvaraCSClient&) { c.Log.push_back("BackupDone"); };
  c.Client->OnBackupFailed = [&](TKelvaraCSClient&, int32_t code, const std::string& msg) {
    c.Log.push_back("BackupFailed " + std::to_string(code) + ": " + msg);
  };
  for (TKelvaraBackupType type : {btNormal, btDeduplication}) {
    SCOPED_TRACE(type == btNormal ? "normal" : "deduplicated");
    UseJob(c.Client->CurrentJob, dir / "src", type);
    c.Log.clear();
    c.Client->StartBackup();
    ASSERT_TRUE(c.WaitFor("Backup")) << ::testing::PrintToString(c.Log);
    ASSERT_TRUE(c.Has("BackupDone")) << ::testing::PrintToString(c.Log);
  }
  WorkOnTree(dir / "src");
  for (TKelvaraBackupType type : {btNormal, btDeduplication}) {
    UseJob(c.Client->CurrentJob, dir / "src", type);
    c.Log.clear();
    c.Client->StartBackup();
    ASSERT_TRUE(c.WaitFor("Backup"));
    ASSERT_TRUE(c.Has("BackupDone")) << ::testing::PrintToString(c.Log);
  }

  c.Log.clear();
  c.Client->ListBackups(0, 0);
  ASSERT_TRUE(c.WaitFor("ArchiveList"));
  ASSERT_EQ(c.Client->GetArchiveCount(), 4);
  std::vector<TKelvaraArchiveDescriptor> archives;
  for (int32_t i = 0; i < 4; ++i) archives.push_back(*c.Client->GetArchive(i));
  for (const auto& a : archives) {
    SCOPED_TRACE(a.BackupName + " " + std::to_string(a.ArchiveID.Sequence));
    ASSERT_TRUE(c.View(a.ArchiveID));
    const auto target = dir / ("out " + a.BackupName + " " + std::to_string(a.ArchiveID.Sequence));
    ASSERT_TRUE(c.RestoreAllTo(a.ArchiveID, target)) << ::testing::PrintToString(c.Log);
    const auto tree = a.ArchiveID.Sequence == 1 ? dir / "v1" : dir / "src";
    EXPECT_EQ(DiffTrees(tree, target), "");
    EXPECT_EQ(MetadataDifferences(tree, target), std::vector<std::string>{});
  }
}

// ---- what a restore keeps besides the bytes ------------------------------------------------

TEST(ArchiveRestore, PermissionBitsComeBackThroughEveryKindOfArchiveWithoutTheSecurityOption) {
  struct Entry {
    const char* rel;
    mode_t mode;      // in the source
    mode_t restored;  // setuid and setgid never come back
  };
  const Entry entries[] = {{"tool.sh", 0755, 0755},         {"own.bin", 0700, 0700},
                           {"secret.txt", 0600, 0600},      {"frozen.txt", 0444, 0444},
                           {"private", 0700, 0700},         {"private/inner.txt", 0640, 0640},
                           {"drop", 01777, 01777},          {"setid.bin", 06755, 0755},
                           {"nothing.txt", 0, 0},            {"shut", 0, 0}};
  for (bool encrypt : {false, true}) {
    ServerProcess server;
    server.SetSetting("encryption", encrypt ? "1" : "0");
    server.Start();
    AddAccount(server, "hank", "pw");
    TempDir dir;
    for (const Entry& e : entries) {
      const std::filesystem::path path = dir / "src" / e.rel;
      const bool folder = std::string(e.rel).find('.') == std::string::npos;
      std::filesystem::create_directories(folder ? path : path.parent_path());
      if (!folder) WriteFile(path, std::string("data of ") + e.rel);
    }
    for (const Entry& e : entries) ASSERT_EQ(::chmod((dir / "src" / e.rel).c_str(), e.mode), 0);
    const struct {
      TKelvaraBackupType type;
      uint8_t compression;
      const char* title;
    } kinds[] = {{btNormal, 2, "modes"}, {btDeduplication, 0, "modes dedup"}};
    for (const auto& k : kinds) {
      SCOPED_TRACE(std::string(k.title) + (encrypt ? " encrypted" : ""));
      auto job = FolderJob(dir / "src", k.title, k.compression, k.type, bmFull);
      ASSERT_FALSE(job->IncludeSecurityDescriptors);
      std::string error;
      const TKelvaraArchiveID id = BackupToServer(server.Port(), "hank", "pw", *job, &error);
      ASSERT_NE(id.Sequence, 0) << error;
      TRestoreClient c(server.Port());
      ASSERT_TRUE(c.Login("hank", "pw"));
      ASSERT_TRUE(c.View(id));
      const std::filesystem::path target = dir / (std::string("out ") + k.title);
      ASSERT_TRUE(c.RestoreAllTo(id, target)) << ::testing::PrintToString(c.Log);
      for (const Entry& e : entries) {
        struct stat st {};
        ASSERT_EQ(::lstat((target / e.rel).c_str(), &st), 0) << e.rel;
        EXPECT_EQ(st.st_mode & 07777, e.restored) << e.rel;
      }
    }
    if (encrypt) continue;
    // A chmod changes no time: the next incremental backup (made for a new file) still takes
    // the new bits of the unchanged one along.
    ASSERT_EQ(::chmod((dir / "src" / "tool.sh").c_str(), 0700), 0);
    WriteFile(dir / "src" / "new.txt", "new\n");
    auto job = FolderJob(dir / "src", "modes", 2, btNormal, bmIncremental);
    std::string error;
    const TKelvaraArchiveID id = BackupToServer(server.Port(), "hank", "pw", *job, &error);
    ASSERT_EQ(id.Sequence, 2) << error;
    TRestoreClient c(server.Port());
    ASSERT_TRUE(c.Login("hank", "pw"));
    ASSERT_TRUE(c.View(id)) << ::testing::PrintToString(c.Log);
    ASSERT_TRUE(c.RestoreAllTo(id, dir / "out incremental")) << ::testing::PrintToString(c.Log);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "out incremental" / "tool.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

TEST(ArchiveRestore, AJobFolderWithTwoBlanksReadFromItsFileIsBackedUpWithItsFiles) {
  ServerProcess server;
  server.Start();
  AddAccount(server, "ivy", "pw");
  TempDir dir;
  const std::filesystem::path photos = dir / "My  Photos";
  std::filesystem::create_directories(photos / "sub  dir");
  WriteFile(photos / "a  b.jpg", "two blanks\n");
  WriteFile(photos / "sub  dir" / "c.jpg", "deeper\n");
  WriteFile(photos / "draft  skip.jpg", "left out by the filter\n");
  auto job = FolderJob(photos, "My  Photos", 0, btNormal, bmFull);
  job->IncludeItems.GetItem(0)->Filters.AddFilter(sfkFile, true, "draft  skip.jpg");
  job->SaveToFile((dir / "photos.kvbjob").string());
  TKelvaraBackupJob loaded;
  loaded.LoadFromFile((dir / "photos.kvbjob").string());
  ASSERT_EQ(loaded.Title, "My  Photos");
  ASSERT_EQ(loaded.IncludeItems.Count(), 1);

  std::string error;
  const TKelvaraArchiveID id = BackupToServer(server.Port(), "ivy", "pw", loaded, &error);
  ASSERT_NE(id.Sequence, 0) << error;
  TRestoreClient c(server.Port());
  ASSERT_TRUE(c.Login("ivy", "pw"));
  c.Client->ListBackups(0, 0);
  ASSERT_TRUE(c.WaitFor("ArchiveList"));
  ASSERT_EQ(c.Client->GetArchiveCount(), 1);
  EXPECT_EQ(c.Client->GetArchive(0)->BackupName, "My  Photos");
  ASSERT_TRUE(c.View(id));
  ASSERT_TRUE(c.RestoreAllTo(id, dir / "out")) << ::testing::PrintToString(c.Log);
  EXPECT_EQ(ReadFile(dir / "out" / "a  b.jpg"), "two blanks\n");
  EXPECT_EQ(ReadFile(dir / "out" / "sub  dir" / "c.jpg"), "deeper\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "out" / "draft  skip.jpg"));
}

// ---- paths deeper than the system takes in one call ------------------------------------------

namespace {

void WriteAt(int dirfd, const std::string& name, const std::string& data) {
  const int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << name;
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

// One line per entry below the open folder `fd`: relative name, mode, and a file's bytes.
void ListTreeAt(int fd, const std::string& rel, std::vector<std::string>& lines) {
  DIR* dir = ::fdopendir(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_NE(dir, nullptr) << rel;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    struct stat st {};
    ASSERT_EQ(::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << rel << name;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    if (S_ISDIR(st.st_mode)) {
      lines.push_back(rel + name + "/ " + mode);
      const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(child, 0);
      ListTreeAt(child, rel + name + "/", lines);
      ::close(child);
    } else {
      const int file = ::openat(fd, name.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(file, 0);
      std::string data(static_cast<size_t>(st.st_size), '\0');
      EXPECT_EQ(::read(file, data.data(), data.size()), st.st_size);
      ::close(file);
      lines.push_back(rel + name + " " + mode + " " + data);
    }
  }
}

std::vector<std::string> ListTree(int fd) {
  std::vector<std::string> lines;
  ListTreeAt(fd, "", lines);
  return lines;
}

}  // namespace

// A tree 30 folders deep below an include folder that itself lies deep: each file's full path
// is longer than 5,000 bytes, its name in the archive well inside the record's limit. Every
// kind of archive holds it whole, and it comes back identical into an empty folder and into
// a folder that lies as deep.
TEST(ArchiveRestore, ATreeDeeperThanAnyPathTheSystemTakesRestoresWholeAlsoIntoADeepTarget) {
  ServerProcess server;
  server.Start();
  AddAccount(server, "ivy", "pw");
  TempDir dir;
  const std::vector<std::string> above(25, std::string(100, 'a'));
  std::filesystem::path include = dir / "src";
  for (const std::string& part : above) include /= part;
  const int top = MakeFolderChain(dir / "src", above);
  ASSERT_GE(top, 0);
  std::vector<std::string> below;
  for (int level = 0; level < 30; ++level) below.push_back(std::string(90, 'b') + std::to_string(level));
  {
    int at = ::dup(top);
    WriteAt(at, "top.txt", "at the top\n");
    for (size_t level = 0; level < below.size(); ++level) {
      ASSERT_EQ(::mkdirat(at, below[level].c_str(), 0750), 0);
      const int child = ::openat(at, below[level].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(at);
      at = child;
      ASSERT_GE(at, 0);
      WriteAt(at, "level " + std::to_string(level) + ".txt", "file at level " + std::to_string(level));
    }
    std::string big(200000, '\0');
    std::mt19937 rng(7);
    for (char& c : big) c = static_cast<char>(rng());
    WriteAt(at, "deepest.bin", big);
    ::close(at);
  }
  size_t deepest = include.string().size();
  for (const std::string& part : below) deepest += 1 + part.size();
  deepest += std::string("/deepest.bin").size();
  ASSERT_GT(deepest, 5000u);
  const std::vector<std::string> source = ListTree(top);
  ASSERT_EQ(source.size(), 2 + 2 * below.size());

  const std::vector<TKelvaraArchiveID> ids = BackUpEveryKind(
      server.Port(), "ivy", include, {{btNormal, 0, "deep"}, {btNormal, 2, "deep packed"},
                                      {btDeduplication, 0, "deep dedup"}});
  std::vector<std::string> deepTarget(35, std::string(100, 'z'));
  std::filesystem::path deepTargetPath = dir / "deep out";
  for (const std::string& part : deepTarget) deepTargetPath /= part;
  for (const TKelvaraArchiveID& id : ids) {
    ASSERT_NE(id.Sequence, 0);
    TRestoreClient c(server.Port());
    ASSERT_TRUE(c.Login("ivy", "pw"));
    ASSERT_TRUE(c.View(id));
    // Every file and folder below the include folder is in the archive.
    EXPECT_EQ(c.Client->ArchiveContents.Files.Count(), static_cast<int32_t>(source.size()));
    for (const std::filesystem::path& target : {dir / "out", deepTargetPath}) {
      ASSERT_TRUE(c.RestoreAllTo(id, target)) << ::testing::PrintToString(c.Log);
      const int restored = target == deepTargetPath ? MakeFolderChain(dir / "deep out", deepTarget)
                                                    : ::open(target.c_str(), O_RDONLY | O_DIRECTORY);
      ASSERT_GE(restored, 0);
      EXPECT_TRUE(ListTree(restored) == source);
      ::close(restored);
      // The next kind restores into empty folders again; rm walks folders by descriptor.
      ASSERT_EQ(std::system(("rm -rf '" + (dir / "out").string() + "' '" +
                             (dir / "deep out").string() + "'").c_str()), 0);
    }
  }
  ::close(top);
  ASSERT_EQ(std::system(("rm -rf '" + (dir / "src").string() + "'").c_str()), 0);
}

namespace {

// The soft limit of open descriptors lowered for this process while it lives.
class TDescriptorLimit {
 public:
  explicit TDescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    active_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~TDescriptorLimit() {
    if (active_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool Active() const { return active_; }

 private:
  rlimit saved_{};
  bool active_ = false;
};

// The lines of ListTreeAt for a chain of folders (none holds more than one subfolder), read a
// folder at a time so that the listing itself holds no descriptor per level. Takes `fd`.
std::vector<std::string> ListChain(int fd) {
  std::vector<std::string> lines;
  std::string rel;
  while (fd >= 0) {
    DIR* dir = ::fdopendir(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir == nullptr) {
      ADD_FAILURE() << "cannot list " << rel;
      break;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    std::string sub;
    for (const std::string& name : names) {
      struct stat st {};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ADD_FAILURE() << "cannot describe " << rel << name;
        continue;
      }
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
      if (S_ISDIR(st.st_mode)) {
        lines.push_back(rel + name + "/ " + mode);
        EXPECT_TRUE(sub.empty()) << rel << ": not a chain";
        sub = name;
      } else {
        std::string data(static_cast<size_t>(st.st_size), '\0');
        const int file = ::openat(fd, name.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(::read(file, data.data(), data.size()), st.st_size) << rel << name;
        ::close(file);
        lines.push_back(rel + name + " " + mode + " " + data);
      }
    }
    const int next = sub.empty() ? -1 : ::openat(fd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    rel += sub + "/";
  }
  return lines;
}

}  // namespace

// A chain of 1,500 folders (paths of about 3,000 bytes, a file in every tenth folder and one at
// the bottom), backed up through the engine and restored through the client component while
// the process may hold no more than 256 descriptors: neither side holds one per level, so the
// tree arrives whole and comes back identical, modes included.
TEST(ArchiveRestore, ATreeFarDeeperThanTheDescriptorLimitArrivesWholeAndRestoresIdentical) {
  constexpr int kLevels = 1500;
  ServerProcess server;
  server.Start();
  AddAccount(server, "dora", "pw");
  TempDir dir;
  {
    const int bottom = MakeFolderChain(dir / "src", std::vector<std::string>(kLevels, "d"),
                                       [](int fd, size_t level) {
                                         if (level % 7 == 0) ::fchmod(fd, 0700);
                                         if (level % 10 == 0)
                                           WriteAt(fd, "level " + std::to_string(level),
                                                   "file at level " + std::to_string(level));
                                       });
    ASSERT_GE(bottom, 0);
    WriteAt(bottom, "bottom.txt", "at the bottom\n");
    ::close(bottom);
  }
  const std::vector<std::string> source =
      ListChain(::open((dir / "src").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(source.size(), static_cast<size_t>(kLevels + kLevels / 10 + 1));
  ASSERT_GT(source.back().size(), 3000u);

  std::vector<std::string> skipped;
  std::string error;
  TKelvaraArchiveID id;
  std::vector<std::string> log;
  bool restored = false;
  {
    TDescriptorLimit limit(256);
    ASSERT_TRUE(limit.Active());
    id = BackupToServer(server.Port(), "dora", "pw",
                        *FolderJob(dir / "src", "deep chain", 1, btNormal, bmFull), &error, &skipped);
    if (id.Sequence != 0) {
      TRestoreClient c(server.Port());
      if (c.Login("dora", "pw") && c.View(id)) restored = c.RestoreAllTo(id, dir / "out");
      log = c.Log;
    }
  }
  ASSERT_NE(id.Sequence, 0) << error;
  EXPECT_EQ(skipped, std::vector<std::string>{});
  ASSERT_TRUE(restored) << ::testing::PrintToString(log);
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.rfind("FileWriteError", 0) == 0; }),
            0);
  EXPECT_TRUE(ListChain(::open((dir / "out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) == source);
  // rm holds no descriptor per level; TempDir's removal would, one for each of 1,500 levels.
  ASSERT_EQ(std::system(("rm -rf '" + (dir / "src").string() + "' '" + (dir / "out").string() + "'").c_str()), 0);
}

TEST(ArchiveRestore, ASparseFileComesBackWithItsHoles) {
  TempDir dir;
  const std::filesystem::path image = dir / "src" / "disk.img";
  std::filesystem::create_directories(image.parent_path());
  const std::string head = PatternBytes(100000, 7), middle = PatternBytes(70000, 8);
  const off_t size = (32 << 20) + 1234;  // a hole at the end, and an odd size
  {
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::pwrite(fd, middle.data(), middle.size(), 16 << 20),
              static_cast<ssize_t>(middle.size()));
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  auto allocated = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_blocks) * 512 : -1;
  };
  const int64_t source = allocated(image);
  if (source > size / 2) GTEST_SKIP() << "this file system keeps no holes";

  ServerProcess server;
  server.Start();
  AddAccount(server, "jack", "pw");
  for (TKelvaraBackupType type : {btNormal, btDeduplication}) {
    SCOPED_TRACE(type == btNormal ? "normal" : "deduplicated");
    auto job = FolderJob(dir / "src", type == btNormal ? "image" : "image dedup", 2, type, bmFull);
    std::string error;
    const TKelvaraArchiveID id = BackupToServer(server.Port(), "jack", "pw", *job, &error);
    ASSERT_NE(id.Sequence, 0) << error;
    TRestoreClient c(server.Port());
    ASSERT_TRUE(c.Login("jack", "pw"));
    ASSERT_TRUE(c.View(id));
    const std::filesystem::path target = dir / ("out" + std::to_string(type));
    ASSERT_TRUE(c.RestoreAllTo(id, target)) << ::testing::PrintToString(c.Log);
    EXPECT_FALSE(c.Has("FileRestoreMD5Mismatch"));
    ASSERT_EQ(std::filesystem::file_size(target / "disk.img"), static_cast<uintmax_t>(size));
    EXPECT_TRUE(ReadFile(target / "disk.img") == ReadFile(image));
    // Only the blocks with data take room, as in the source (plus a block at each edge).
    EXPECT_LE(allocated(target / "disk.img"), source + 4 * 4096) << "source " << source;
  }
}

// The restore writes on worker threads; with KELVARA_RESTORE_THREADS=1 the session thread
// writes itself. Both give the same trees and the same events in the same order, overwrite
// questions included, for plain, compressed and deduplicated archives (with security data).
TEST(ArchiveRestore, TheWritingThreadsGiveTheTreesAndEventsOfOneThread) {
  ServerProcess server;
  server.SetSetting("encryption", "1");
  server.Start();
  AddAccount(server, "kate", "pw");
  TempDir dir;
  MakeTree(dir / "src", 5 * 1024 * 1024 + 3);
  const std::vector<TArchiveKind> kinds = {
      {btNormal, 0, "plain"},
      {btNormal, 1, "compressed"},
      {btDeduplication, 2, "dedup compressed"}};
  const std::vector<TKelvaraArchiveID> ids =
      BackUpEveryKind(server.Port(), "kate", dir / "src", kinds);
  if (::testing::Test::HasFailure()) return;
  std::vector<std::string> logs[2];
  const char* threads[2] = {"1", "4"};
  for (int run = 0; run < 2; ++run) {
    TRestoreThreads env(threads[run]);
    TRestoreClient c(server.Port());
    ASSERT_TRUE(c.Login("kate", "pw"));
    // Two files exist in each target: one is replaced, the other kept.
    c.Answers["one.bin"] = owOverwrite;
    c.DefaultAnswer = owSkip;
    for (size_t i = 0; i < ids.size(); ++i) {
      const std::filesystem::path target = dir / ("out" + std::to_string(run)) / kinds[i].title;
      std::filesystem::create_directories(target / "sub" / "deeper");
      WriteFile(target / "one.bin", "mine");
      WriteFile(target / "sub" / "deeper" / "big file.bin", "mine too");
      // The kept file's time is the same in both runs.
      std::filesystem::last_write_time(target / "sub" / "deeper" / "big file.bin",
                                       std::filesystem::file_time_type{});
      ASSERT_TRUE(c.View(ids[i]));
      ASSERT_TRUE(c.RestoreAllTo(ids[i], target)) << ::testing::PrintToString(c.Log);
      EXPECT_EQ(ReadFile(target / "one.bin"), ReadFile(dir / "src" / "one.bin"));
      EXPECT_EQ(ReadFile(target / "sub" / "deeper" / "big file.bin"), "mine too");
      logs[run].insert(logs[run].end(), c.Log.begin(), c.Log.end());
    }
  }
  EXPECT_EQ(logs[0], logs[1]);
  EXPECT_TRUE(std::find(logs[1].begin(), logs[1].end(), "FileRestored one.bin") != logs[1].end())
      << ::testing::PrintToString(logs[1]);
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.title);
    EXPECT_EQ(DiffTrees(dir / "out0" / k.title, dir / "out1" / k.title), "");
    EXPECT_EQ(MetadataDifferences(dir / "out0" / k.title, dir / "out1" / k.title),
              std::vector<std::string>{});
  }
}

// A file whose data do not match its digest is reported and left out, and an abort in the
// middle of a file leaves the files before it in place and nothing after it: the same trees
// and events with one thread and with several.
TEST(ArchiveRestore, AnMD5MismatchAndAnAbortMidFileGiveTheSameTreesAndEventsOnEveryThreadCount) {
  ServerProcess server;
  server.Start();
  AddAccount(server, "lena", "pw");
  TempDir dir;
  MakeTree(dir / "src", 6 * 1024 * 1024);
  auto job = FolderJob(dir / "src", "mid-file", 0, btNormal, bmFull);
  std::string error;
  const TKelvaraArchiveID id = BackupToServer(server.Port(), "lena", "pw", *job, &error);
  ASSERT_NE(id.Sequence, 0) << error;

  std::vector<std::string> mismatchLogs[2], abortLogs[2];
  size_t restoredBeforeAbort = 0;
  const char* threads[2] = {"1", "4"};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(threads[run]);
    TRestoreThreads env(threads[run]);
    const std::filesystem::path out = dir / ("out" + std::to_string(run));
    {
      TRestoreClient c(server.Port());
      ASSERT_TRUE(c.Login("lena", "pw"));
      ASSERT_TRUE(c.View(id));
      TKelvaraFilesAndFolders& contents = c.Client->ArchiveContents;
      for (int32_t i = 0; i < contents.Files.Count(); ++i)
        if (contents.Files.GetItem(i)->FileName == "one.bin")
          contents.Files.GetItem(i)->FileMD5[0] ^= 1;
      ASSERT_TRUE(c.RestoreAllTo(id, out / "mismatch")) << ::testing::PrintToString(c.Log);
      EXPECT_TRUE(c.Has("FileRestoreMD5Mismatch one.bin")) << ::testing::PrintToString(c.Log);
      EXPECT_FALSE(std::filesystem::exists(out / "mismatch" / "one.bin"));
      mismatchLogs[run] = c.Log;
    }
    // The relay holds everything after the first 3 MB of the server's bytes back: the big file
    // (6 MB) cannot be finished before the abort. The abort comes once every file before it
    // is in place and a good part of it is written.
    TPacketRelay relay(server.Port());
    TRestoreClient c(relay.Port());
    ASSERT_TRUE(c.Login("lena", "pw"));
    ASSERT_TRUE(c.View(id));
    relay.HoldServerBytesAfter(3 * 1024 * 1024);
    c.SelectAll(out / "abort");
    c.Log.clear();
    c.Client->RestoreArchive(id);
    ASSERT_TRUE(c.Main.PumpUntil(
        [&] {
          return c.Has("RestoreFailed") || c.Has("RestoreDone") ||
                 (BigFileHalfway(out / "abort") &&
                  (run == 0 || c.Count("FileRestored") >= restoredBeforeAbort));
        },
        120s))
        << ::testing::PrintToString(c.Log);
    ASSERT_TRUE(BigFileHalfway(out / "abort")) << ::testing::PrintToString(c.Log);
    if (run == 0) restoredBeforeAbort = c.Count("FileRestored");
    c.Client->Abort();
    relay.Release();
    ASSERT_TRUE(
        c.Main.PumpUntil([&] { return c.Has("RestoreDone") || c.Has("RestoreFailed"); }, 120s));
    EXPECT_TRUE(c.Has("RestoreFailed 99: An operation was aborted by the user."))
        << ::testing::PrintToString(c.Log);
    EXPECT_FALSE(std::filesystem::exists(out / "abort" / "sub" / "deeper" / "big file.bin"));
    abortLogs[run] = c.Log;
  }
  EXPECT_GE(restoredBeforeAbort, 1u);
  EXPECT_EQ(mismatchLogs[0], mismatchLogs[1]);
  EXPECT_EQ(abortLogs[0], abortLogs[1]);
  for (const char* kind : {"mismatch", "abort"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(DiffTrees(dir / "out0" / kind, dir / "out1" / kind), "");
    // An aborted restore leaves its folders with the time they were written in.
    std::vector<std::string> differences;
    for (const std::string& d : MetadataDifferences(dir / "out0" / kind, dir / "out1" / kind))
      if (std::string(kind) != "abort" || d.substr(d.rfind(' ')) != " mtime" ||
          !std::filesystem::is_directory(dir / "out0" / kind / d.substr(0, d.rfind(' '))))
        differences.push_back(d);
    EXPECT_EQ(differences, std::vector<std::string>{});
  }
}

// A file the backup could not read has no data on the server, whether the archive was
// registered with it marked (status 1) or, by an older server, as stored with an MD5 of zeros:
// the contents call it unavailable, the search leaves it out, and the restore hears it is
// offline under the archive's own sequence with no archive name (none is there to ask for),
// while every other file comes whole. Normal and deduplicated archives alike.
TEST(ArchiveRestore, AFileNeverStoredIsOfflineWithoutAnArchiveNameAndUnavailableEverywhere) {
  ServerProcess server;
  server.Start();
  AddAccount(server, "nell", "pw");
  TempDir dir;
  const std::filesystem::path src = dir / "src";
  MakeTree(src, 70000);
  const std::filesystem::path secret = src / "sub" / "secret.txt";
  WriteFile(secret, "never stored\n");
  std::string error;
  const std::vector<TKelvaraArchiveID> ids = BackUpLeavingAFileOut(server.Port(), "nell", "pw", src, secret, &error);
  if (ids.empty()) GTEST_SKIP() << "file modes cannot be made to hold for this test";
  for (const TKelvaraArchiveID& id : ids) ASSERT_NE(id.Sequence, 0) << error;

  TRestoreClient c(server.Port());
  ASSERT_TRUE(c.Login("nell", "pw"));
  const double today = std::trunc(NowDateTime());
  int run = 0;
  for (const char* registration : {"marked", "stored with an MD5 of zeros"}) {
    if (std::string(registration) != "marked") {
      TKelvaraStorageDatabase db(server.Home() / "storage");
      db.OpenUserIndex("nell");
      db.Index().ExecSQL("update fileitems set status=0 where filename='secret.txt'");
    }
    for (const char* pattern : {"secret*", "*"}) {
      c.Log.clear();
      c.Client->SearchFile(pattern, 0, today + 1);
      ASSERT_TRUE(c.WaitFor("FileSearchSuccess"));
      int found = 0;
      for (int32_t i = 0; i < c.Client->SearchResults.Count(); ++i)
        found += c.Client->SearchResults.GetItem(i)->FileName.find("secret") == std::string::npos ? 0 : 1;
      EXPECT_EQ(found, 0) << registration << ", " << pattern;
      EXPECT_EQ(c.Client->SearchResults.Count() > 0, std::string(pattern) == "*") << registration;
    }
    for (const TKelvaraArchiveID& id : ids) {
      SCOPED_TRACE(std::string(registration) + ", archive " + std::to_string(&id - ids.data()));
      ASSERT_TRUE(c.View(id));
      const TKelvaraArchiveFileDescriptor* listed = nullptr;
      for (int32_t i = 0; i < c.Client->ArchiveContents.Files.Count(); ++i)
        if (c.Client->ArchiveContents.Files.GetItem(i)->FileName == "sub/secret.txt")
          listed = c.Client->ArchiveContents.Files.GetItem(i);
      ASSERT_TRUE(listed);
      EXPECT_EQ(listed->Status, 1);
      const std::filesystem::path out = dir / ("out" + std::to_string(++run));
      c.Log.clear();
      ASSERT_TRUE(c.RestoreAllTo(id, out)) << ::testing::PrintToString(c.Log);
      EXPECT_EQ(c.Count("RestoreFileIsOffline"), 1u) << ::testing::PrintToString(c.Log);
      // The archive's own sequence, and an empty name.
      const std::string offline = "RestoreFileIsOffline sub/secret.txt seq " + std::to_string(id.Sequence) + " ";
      EXPECT_NE(std::find(c.Log.begin(), c.Log.end(), offline), c.Log.end()) << ::testing::PrintToString(c.Log);
      EXPECT_FALSE(c.Has("FileRestoreMD5Mismatch")) << ::testing::PrintToString(c.Log);
      EXPECT_EQ(DiffTrees(src, out), "");
    }
  }
}
