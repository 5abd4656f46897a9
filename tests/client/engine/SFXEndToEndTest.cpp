// The self-extracting archive end to end with the real server: a tree is backed up, the archive
// is made into a self-extracting file with a password and a stand-in stub (a copy of a small
// ELF program), and the reader finds the archive right after the stub, lists every folder and
// file with its permission bits, and extracts data identical to the source; a wrong password
// fails on the first file. Every command it runs is part of this build: a command that reports
// itself not available fails the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "BackupTestTree.h"
#include "EngineTestSupport.h"
#include "SFXReader.h"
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
  WriteFile(platform::ProgramHome() / kExtractorStubFileName, stub);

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
  } catch (const ESFXDecompressError& e) {
    EXPECT_TRUE(e.FirstFile);
  }
}
