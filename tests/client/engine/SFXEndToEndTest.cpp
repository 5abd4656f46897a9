// The self-extracting archive end to end with the real server: a tree is backed up, the archive
// is made into a self-extracting file with a password and a stand-in stub (a copy of a small
// ELF program), and the stub's reader finds the archive right after the stub, lists every folder
// and file with its permission bits, and extracts data identical to the source; a wrong password
// fails on the first file. Then the real stub program: normal and deduplicated archives, with
// and without a password, become archive files that run as programs and restore the tree, a
// tree the backup left a file out of included (which the archive names at its end). Every
// command it runs is part of this build: a
// command that reports itself not available fails the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "BackupTestTree.h"
#include "EngineTestSupport.h"
#include "RestoreTestSupport.h"
#include "SFXReader.h"
#include "resources/ResourceLibrary.h"
#include "selfextractor/SFXArchive.h"
#include "client/engine/KelvaraCSClient.h"
#include "client/engine/SFXWriter.h"
#include "code/Tools.h"
#include "platform/ProgramPaths.h"
#include "server/KelvaraDatabase.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"

using namespace kelvara;
using namespace kelvara::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct TE2EClient {
  TKelvaraMainThreadQueue Main;
  std::unique_ptr<TKelvaraCSClient> Client = std::make_unique<TKelvaraCSClient>(Main);
  TEventLog Log{*Client};
  std::string Outcome;  // the last finishing event of the running command
  explicit TE2EClient(uint16_t port) {
    Client->Host = "127.0.0.1";
    Client->Port = port;
    Client->CheckForClientUpdates = false;
    Client->CheckForJobUpdates = false;
    Client->OnShutdownWait = [this](TKelvaraCSClient&) { Main.ProcessPending(); };
    auto error = [this](const char* name) {
      return [this, name](TKelvaraCSClient&, int32_t code, const std::string& msg) {
        Outcome = std::string(name) + " " + std::to_string(code) + ": " + msg;
      };
    };
    Client->OnBackupDone = [this](TKelvaraCSClient&) { Outcome = "BackupDone"; };
    Client->OnBackupFailed = error("BackupFailed");
    Client->OnArchiveList = [this](TKelvaraCSClient&) { Outcome = "ArchiveList"; };
    Client->OnArchiveListFailed = error("ArchiveListFailed");
    Client->OnSFXCreateSuccess = [this](TKelvaraCSClient&) { Outcome = "SFXCreateSuccess"; };
    Client->OnSFXCreateFailed = error("SFXCreateFailed");
  }
  std::string Run(const std::function<void()>& start) {
    Outcome.clear();
    start();
    Main.PumpUntil([&] { return !Outcome.empty() || Log.ShutdownComplete; }, 120s);
    return Outcome;
  }
};

}  // namespace

TEST(SFXEndToEnd, BackedUpTreeBecomesAnArchiveBehindTheStubThatExtractsIdentically) {
  TempDir src;
  std::map<std::string, std::string> tree;
  auto put = [&](const std::string& rel, std::string data) {
    fs::create_directories((src / rel).parent_path());
    WriteFile(src / rel, data);
    tree[rel] = std::move(data);
  };
  put("empty.dat", "");
  put("one.bin", "x");
  put("docs/16k-plus.bin", PatternBytes(16385, 3));
  put("docs/deeper/big file.bin", PatternBytes(700000, 4));
  put("docs/deeper/notes.txt", std::string(50000, 'n'));
  fs::create_directories(src / "empty folder");
  ::chmod((src / "one.bin").c_str(), 0700);
  ::chmod((src / "docs" / "deeper").c_str(), 0750);
  const std::string stub = ReadFile("/usr/bin/env");
  WriteFile(platform::ClientProgramHome() / kExtractorStubFileName, stub);

  ServerProcess server;
  server.Start();
  server.WithConfig([](TKelvaraConfigDatabase& db) { db.AddUser("sfx", "pw", kAccountNormal, ""); });
  TE2EClient c(server.Port());
  c.Client->Login("sfx", "pw");
  ASSERT_TRUE(c.Main.PumpUntil([&] { return c.Log.Has("AuthCompleted"); }, 60s));

  c.Client->CurrentJob.Title = "SFX source";
  c.Client->CurrentJob.CompressionLevel = 2;
  auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
  item->SetPath(src.path().string());
  item->Filters.AddFilter(sfkFile, false, "*");
  item->Filters.AddFilter(sfkFolder, false, "*");
  c.Client->CurrentJob.IncludeItems.Add(std::move(item));
  std::string outcome = c.Run([&] { c.Client->StartBackup(); });
  ASSERT_EQ(outcome, "BackupDone");
  outcome = c.Run([&] { c.Client->ListBackups(0, 0); });
  ASSERT_EQ(outcome, "ArchiveList");
  ASSERT_EQ(c.Client->GetArchiveCount(), 1);
  const TKelvaraArchiveID id = c.Client->GetArchive(0)->ArchiveID;

  TempDir out;
  const fs::path target = out / "SFX source.bin";
  outcome = c.Run([&] { c.Client->CreateSFX(id, 0, "the password", target.string(), "Made from a backup"); });
  ASSERT_EQ(outcome, "SFXCreateSuccess");
  c.Client->ShutdownAndWait();

  TSFXContents sfx;
  ReadSFX(target.string(), "the password", sfx);
  EXPECT_EQ(sfx.ArchiveStart, stub.size());
  EXPECT_EQ(sfx.Header.BackupName, "Made from a backup");
  EXPECT_NE(sfx.Header.Flags & ArchiveFlagEncrypted, 0);
  std::map<std::string, std::string> extracted;
  std::set<std::string> folders;
  for (int32_t i = 0; i < sfx.Items.Files.Count(); ++i) {
    TKelvaraArchiveFileDescriptor* f = sfx.Items.Files.GetItem(i);
    struct stat st {};
    ASSERT_EQ(::lstat((src / f->FileName).c_str(), &st), 0) << f->FileName;
    EXPECT_EQ(FileModeOfFlags(f->Flags), st.st_mode & 01777) << f->FileName;
    if (f->IsFolder()) {
      folders.insert(ExcludeTrailingBackslashA(f->FileName));
    } else {
      ASSERT_EQ(sfx.Data.count(f->GetAbsolutePath()), 1u) << f->FileName;
      extracted[f->FileName] = sfx.Data[f->GetAbsolutePath()];
    }
  }
  EXPECT_EQ(extracted.size(), tree.size());
  for (const auto& [rel, data] : tree) EXPECT_TRUE(extracted[rel] == data) << rel;
  for (const char* folder : {"docs", "docs/deeper", "empty folder"})
    EXPECT_EQ(folders.count(folder), 1u) << folder;

  try {
    TSFXContents wrong;
    ReadSFX(target.string(), "not the password", wrong);
    ADD_FAILURE() << "a wrong password extracted the archive";
  } catch (const ESFXReadError& e) {
    EXPECT_TRUE(e.FirstFile);
  }
}

namespace {

// Runs `sfx`, the test's `n`th archive, with `password` into a folder of its own below `dir`,
// and checks that it says it restored every file of `src`, naming the files of `missing` (by
// their original paths) as not in the archive, and that the tree it restored there
// (`restored`) is `src`'s.
void ExpectArchiveRestoresTree(const fs::path& sfx, const std::string& password, const fs::path& dir, int n,
                               const fs::path& src, fs::path& restored, const std::vector<fs::path>& missing = {}) {
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(src)) files += e.is_regular_file() ? 1 : 0;
  const fs::path root = dir / ("restored" + std::to_string(n));
  const fs::path result = dir / ("result" + std::to_string(n));
  const int status = RunArchive(sfx, password, root, result, dir / "boxes");
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(fs::exists(result)) << ReadFile(dir / "boxes");
  std::string end = missing.empty() ? std::to_string(files) + " Files restored successfully!"
                                    : std::to_string(files) + " files restored, " + std::to_string(missing.size()) +
                                          " not in this archive:";
  for (const fs::path& file : missing) end += "\n" + root.string() + file.string();
  EXPECT_EQ(ReadFile(result), end);
  restored = root.string() + src.string();
  EXPECT_EQ(DiffTrees(src, restored), "");
}

}  // namespace

// The real thing: archives of a normal and a deduplicated backup become self-extracting files
// headed by the stub program of this build, and each file, run as a program and driven from
// inside by the test plugin, restores the tree with its bytes, times and permission bits.
TEST(SFXEndToEnd, EveryArchiveFileRunAsAProgramRestoresTheTree) {
  ASSERT_TRUE(ResourceLibrary() || LoadResourceLibrary()) << "libkvb_res.so not found";
  ASSERT_NE(ResourceLibraryHandle(), 0);
  const std::string stub = ReadFile(KVB_EXTRACT_PROGRAM);

  ServerProcess server;
  server.Start();
  AddAccount(server, "sfx", "pw");
  TempDir dir;
  const fs::path src = dir / "src";
  MakeBackupTree(src, 40000);
  fs::remove(src / "pipe");
  fs::remove(src / "link-to-one");
  WriteFile(src / "sub/32k-minus.bin", PatternBytes(32767, 5));
  WriteFile(src / "sub/32k.bin", PatternBytes(32768, 6));
  WriteFile(src / "sub/deeper/32k-plus.bin", PatternBytes(32769, 7));
  WriteFile(src / "read-only.txt", "keep me\n");
  ::chmod((src / "read-only.txt").c_str(), 0444);
  ::chmod((src / "one.bin").c_str(), 0700);
  ::chmod((src / "sub" / "deeper").c_str(), 0750);

  std::string error;
  std::vector<TKelvaraArchiveID> archives;
  for (TKelvaraBackupType type : {btNormal, btDeduplication}) {
    auto job = FolderJob(src, type == btNormal ? "normal" : "dedup", 2, type, bmFull);
    archives.push_back(BackupToServer(server.Port(), "sfx", "pw", *job, &error));
    ASSERT_NE(archives.back().Sequence, 0) << error;
  }

  TE2EClient c(server.Port());
  c.Client->Login("sfx", "pw");
  ASSERT_TRUE(c.Main.PumpUntil([&] { return c.Log.Has("AuthCompleted"); }, 60s));
  int n = 0;
  for (const TKelvaraArchiveID& id : archives) {
    for (const std::string password : {"", "pass wörd"}) {
      ++n;
      SCOPED_TRACE("archive " + std::to_string(n));
      const fs::path sfx = dir / ("archive" + std::to_string(n));
      ASSERT_EQ(c.Run([&] { c.Client->CreateSFX(id, ResourceLibraryHandle(), password, sfx.string(), "SFX"); }),
                "SFXCreateSuccess");
      EXPECT_EQ(ReadFile(sfx).substr(0, stub.size()), stub);
      // The stub's own reader finds it right after the stub.
      TKelvaraArchiveHeader header;
      TKelvaraFilesAndFolders items;
      LocateAppendedArchive(sfx.string(), header, items);
      EXPECT_EQ((header.Flags & ArchiveFlagEncrypted) != 0, !password.empty());

      fs::path restored;
      ASSERT_NO_FATAL_FAILURE(ExpectArchiveRestoresTree(sfx, password, dir.path(), n, src, restored));
      EXPECT_EQ(MetadataDifferences(src, restored), std::vector<std::string>{});
    }
  }
  c.Client->ShutdownAndWait();
}

// A backup that left a file out in the middle of the tree (one the user cannot read): the
// server has no data for it, so the self-extracting archive records it as offline (position 0,
// size 0) and names it as left out, and the stub program extracts every stored file, those
// after it included, and ends naming it as not in the archive. Normal and deduplicated
// backups, with and without a password.
TEST(SFXEndToEnd, APartialBackupBecomesAnArchiveThatRestoresEveryStoredFile) {
  ASSERT_TRUE(ResourceLibrary() || LoadResourceLibrary()) << "libkvb_res.so not found";
  ServerProcess server;
  server.Start();
  AddAccount(server, "part", "pw");
  TempDir dir;
  const fs::path src = dir / "src";
  MakeRestoreTree(src, 40000);
  const fs::path secret = src / "sub" / "secret.txt";
  WriteFile(secret, "never stored\n");
  std::string error;
  const std::vector<TKelvaraArchiveID> archives = BackUpLeavingAFileOut(server.Port(), "part", "pw", src, secret, &error);
  if (archives.empty()) GTEST_SKIP() << "file modes cannot be made to hold for this test";
  for (const TKelvaraArchiveID& id : archives) ASSERT_NE(id.Sequence, 0) << error;

  TE2EClient c(server.Port());
  c.Client->Login("part", "pw");
  ASSERT_TRUE(c.Main.PumpUntil([&] { return c.Log.Has("AuthCompleted"); }, 60s));
  int n = 0;
  for (const TKelvaraArchiveID& id : archives) {
    for (const std::string password : {"", "pass wörd"}) {
      ++n;
      SCOPED_TRACE("archive " + std::to_string(n));
      const fs::path sfx = dir / ("archive" + std::to_string(n));
      c.Client->SFXFilesLeftOut.clear();
      ASSERT_EQ(c.Run([&] { c.Client->CreateSFX(id, ResourceLibraryHandle(), password, sfx.string(), "SFX"); }),
                "SFXCreateSuccess");
      // Left out in the archive it was made of: under that archive, named by no archive file.
      ASSERT_EQ(c.Client->SFXFilesLeftOut.size(), 1u);
      EXPECT_EQ(c.Client->SFXFilesLeftOut[0].Path, secret.string());
      EXPECT_TRUE(SameArchiveID(c.Client->SFXFilesLeftOut[0].ArchiveID, id));
      EXPECT_EQ(c.Client->SFXFilesLeftOut[0].ArchiveFileName, "");
      // The file's record stays, with an offset record of position 0 and size 0.
      TKelvaraFilesAndFolders records;
      records.LoadFromArchive(sfx.string(), nullptr, static_cast<int64_t>(ReadFile(KVB_EXTRACT_PROGRAM).size()),
                              nullptr);
      int offline = 0;
      for (int32_t i = 0; i < records.Files.Count(); ++i) {
        const TKelvaraArchiveFileDescriptor& f = *records.Files.GetItem(i);
        if (f.FileName != "sub/secret.txt") continue;
        ++offline;
        EXPECT_EQ(f.ArcOffset, 0);
        EXPECT_EQ(f.CompressedSize, 0);
      }
      EXPECT_EQ(offline, 1);

      fs::path restored;
      ASSERT_NO_FATAL_FAILURE(ExpectArchiveRestoresTree(sfx, password, dir.path(), n, src, restored, {secret}));
    }
  }
  c.Client->ShutdownAndWait();
}
