// The server killed with SIGKILL at random moments of normal and deduplicated uploads, and the
// purge and the chunk trimming killed in the middle, then the server started again on the same
// folders: every registered archive must still hold the files it lists and restore, through
// the client component, to exactly the bytes that were uploaded; no temporary or unregistered
// archive file may be left, the chunk page file must be whole pages that the chunk index
// accounts for exactly, and the next backup must work.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "code/ByteOrder.h"
#include "code/KelvaraStorage.h"
#include "code/fastMd5.h"
#include "server/KelvaraChunkStorage.h"
#include "server/KelvaraDatabase.h"
#include "client/engine/RestoreTestSupport.h"
#include "server/UploadClient.h"
#include "StorageChecks.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"

extern char** environ;

namespace kelvara {
namespace {

using test::ServerProcess;
using test::TRestoreClient;
using test::TClientOutcome;
using test::TScriptedClient;
using test::TUploadFile;
namespace fs = std::filesystem;

constexpr const char* kPassword = "crash-pw";

std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(size);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// The files of one backup: partly the same in every round (so chunks are shared between
// deduplicated archives), partly new.
std::vector<TUploadFile> RoundFiles(int round, bool dedupe) {
  std::vector<TUploadFile> files;
  files.push_back({"shared.bin", RandomBytes(1 << 20, 7), dedupe});
  files.push_back({"round.bin", RandomBytes((3 << 20) + 1234, 100 + static_cast<uint32_t>(round)), dedupe});
  files.push_back({"small.txt", RandomBytes(777, 200 + static_cast<uint32_t>(round)), dedupe});
  return files;
}

class ServerCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    server.SetSetting("bandwidthlimit", "1000 mbps");
    server.WithConfig([](TKelvaraConfigDatabase& db) { db.AddUser("alice", kPassword, 2, ""); });
    // A store cut back after a crash is unverified until the server has checked it.
    server.SetEnv("KELVARA_STORE_CHECK_MS", "100");
    server.Start();
  }

  fs::path StorageFolder() { return server.Home() / "storage"; }
  fs::path UserFolder() { return StorageFolder() / "alice"; }

  TClientOutcome Backup(const std::string& job, bool dedupe, const std::vector<TUploadFile>& files,
                        int32_t* registered = nullptr) {
    for (int attempt = 0;; ++attempt) {
      TScriptedClient c(server.Port(), "alice", kPassword);
      TClientOutcome outcome = c.Run([&](TScriptedClient& s) {
        int32_t r = s.Backup(job, dedupe, files);
        if (registered) *registered = r;
      });
      if (outcome.refused != lrAlreadyLoggedIn || attempt == 200) return outcome;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Once the server has checked a store that a crash left unverified (the note that said so is
  // gone), every page is a chunk's or free.
  int CheckConsistent() {
    EXPECT_TRUE(ServerProcess::WaitUntil(
        [&] { return !fs::exists(UserFolder() / kUnverifiedNoteName); }))
        << "the store was not checked";
    return test::ExpectStorageConsistent(StorageFolder(), "alice");
  }

  // Size and MD5 of each file of a round, and the round each round.bin belongs to: what a
  // restored archive is compared with.
  struct TRoundFile {
    size_t size = 0;
    TMD5Digest md5{};
  };
  void RememberRound(int round) {
    for (const TUploadFile& f : RoundFiles(round, false)) {
      const TRoundFile r{f.data.size(), test::StorageDigestOf(f.data.data(), f.data.size())};
      uploaded_[round][f.name] = r;
      if (f.name == "round.bin") roundOf_[MD5DigestToStr(r.md5)] = round;
    }
  }

  // After the crash rounds: a deduplicated and a normal backup both work, each adds one
  // archive to the `registered` ones, and every archive then restores identically.
  void ExpectNextBackupsWork(int registered) {
    RememberRound(99);
    int32_t ok = 0;
    EXPECT_TRUE(Backup("Dedupe", true, RoundFiles(99, true), &ok).done);
    EXPECT_EQ(ok, 1);
    EXPECT_TRUE(Backup("Plain", false, RoundFiles(99, false), &ok).done);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(CheckConsistent(), registered + 2);
    ExpectEveryArchiveRestoresIdentically();
  }

  // Restores every registered archive of alice through the client component into a folder of
  // its own and compares what came out with the files of the round it was uploaded in (told
  // by its round.bin): the same names, sizes and bytes, and no file reported damaged.
  void ExpectEveryArchiveRestoresIdentically() {
    TKelvaraArchiveList archives;
    {
      TKelvaraStorageDatabase db(StorageFolder());
      db.GetUserArchives("alice", 0, 0, archives);
    }
    if (archives.Count() == 0) return;
    test::TempDir restored;
    for (int i = 0; i < archives.Count(); ++i) {
      const TKelvaraArchiveDescriptor& a = *archives.GetItem(i);
      SCOPED_TRACE("restoring " + a.FileName);
      // One session per account: the last one's must have ended.
      ASSERT_TRUE(ServerProcess::WaitUntil([&] { return server.ClientCount() == 0; }));
      TRestoreClient c(server.Port());
      ASSERT_TRUE(c.Login("alice", kPassword)) << testing::PrintToString(c.Log);
      const fs::path target = restored / std::to_string(i);
      fs::create_directories(target);
      ASSERT_TRUE(c.View(a.ArchiveID));
      ASSERT_TRUE(c.RestoreAllTo(a.ArchiveID, target));
      EXPECT_FALSE(c.Has("FileRestoreMD5Mismatch") || c.Has("RestoreFileIsOffline") ||
                   c.Has("FileWriteError"));
      std::map<std::string, TRoundFile> got;
      for (const auto& e : fs::recursive_directory_iterator(target)) {
        if (!e.is_regular_file()) continue;
        const std::string data = test::ReadFile(e.path());
        got[e.path().filename().string()] = {
            data.size(),
            test::StorageDigestOf(reinterpret_cast<const uint8_t*>(data.data()), data.size())};
      }
      const auto round = got.count("round.bin") ? roundOf_.find(MD5DigestToStr(got["round.bin"].md5))
                                                : roundOf_.end();
      if (round == roundOf_.end()) {
        ADD_FAILURE() << "the restored round.bin is none that was uploaded";
        continue;
      }
      const auto& want = uploaded_[round->second];
      EXPECT_EQ(got.size(), want.size());
      for (const auto& [name, file] : want) {
        ASSERT_TRUE(got.count(name)) << name << " was not restored";
        EXPECT_EQ(got[name].size, file.size) << name;
        EXPECT_EQ(got[name].md5, file.md5) << name << " differs from round " << round->second;
      }
      fs::remove_all(target);
    }
  }

  std::map<int, std::map<std::string, TRoundFile>> uploaded_;
  std::map<std::string, int> roundOf_;

  ServerProcess server;
};

TEST_F(ServerCrash, KilledAtRandomMomentsOfUploadsLosesNothingRegisteredAndLeavesNoDebris) {
  // How long one upload of each kind takes here, so that the kills fall inside them.
  auto timed = [&](bool dedupe) {
    const auto start = std::chrono::steady_clock::now();
    int32_t registered = 0;
    auto outcome = Backup(dedupe ? "Dedupe" : "Plain", dedupe, RoundFiles(0, dedupe), &registered);
    EXPECT_TRUE(outcome.done) << outcome.message << server.ErrorOutput().substr(0, 2000);
    EXPECT_EQ(registered, 1);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (int round = 0; round <= 12; ++round) RememberRound(round);
  RememberRound(99);
  const double plainSeconds = timed(false), dedupeSeconds = timed(true);
  int registered = CheckConsistent();
  ASSERT_EQ(registered, 2);

  std::mt19937 rng(2026);
  constexpr int kRounds = 12;
  for (int round = 1; round <= kRounds; ++round) {
    const bool dedupe = round % 2 == 0;
    SCOPED_TRACE("round " + std::to_string(round) + (dedupe ? " deduplicated" : " normal"));
    const double span = dedupe ? dedupeSeconds : plainSeconds;
    const auto delay = std::chrono::microseconds(static_cast<int64_t>(
        std::uniform_real_distribution<double>(0.0, span)(rng) * 1e6));
    std::thread client([&] { Backup(dedupe ? "Dedupe" : "Plain", dedupe, RoundFiles(round, dedupe)); });
    std::this_thread::sleep_for(delay);
    server.Kill();
    client.join();
    server.Start();
    registered = CheckConsistent();
    if (HasFailure()) break;
  }

  // And the next backups work, of both kinds.
  ExpectNextBackupsWork(registered);
  EXPECT_EQ(server.Stop(), 0);
}

// Runs the worker stand-in with `args`; kills it after `delay` unless it ended before. Returns
// its wait status.
int RunWorker(const std::vector<std::string>& args, std::chrono::microseconds delay) {
  std::vector<std::string> all = {KVB_CRASH_WORKER};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  const auto end = std::chrono::steady_clock::now() + delay;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return status;
}

bool FinishedOnItsOwn(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// True when the worker finished on its own.
bool RunWorkerKilledAfter(const std::vector<std::string>& args, std::chrono::microseconds delay) {
  return FinishedOnItsOwn(RunWorker(args, delay));
}

TEST_F(ServerCrash, PurgeKilledAtAnyMomentLosesNothingRegisteredAndLeavesNoArchiveFileBehind) {
  std::mt19937 rng(41);
  constexpr int kRounds = 8;
  double purgeSeconds = 0;
  int next = 0;  // the contents of the next backup
  int registered = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Three archives of two series, one deduplicated, beside what earlier kills left.
    for (int k = 0; k < 3; ++k, ++next) {
      const bool dedupe = k == 1;
      RememberRound(next);
      int32_t ok = 0;
      ASSERT_TRUE(Backup(dedupe ? "Dedupe" : "Plain", dedupe, RoundFiles(next, dedupe), &ok).done);
      ASSERT_EQ(ok, 1);
    }
    ASSERT_EQ(server.Stop(), 0);
    const std::vector<std::string> purge = {"purge", StorageFolder().string(), "alice"};
    if (round == 0) {
      // Uncut, to learn how long a purge takes here.
      const auto start = std::chrono::steady_clock::now();
      ASSERT_TRUE(RunWorkerKilledAfter(purge, std::chrono::seconds(60)));
      purgeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } else if (round <= 3) {
      // Killed as the n-th archive file is about to go, its rows committed: the narrowest
      // moment, which random kills seldom hit.
      auto at = purge;
      at.push_back(std::to_string(round));
      const int status = RunWorker(at, std::chrono::seconds(60));
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << "the worker was not stopped at the file removal (status " << status << ")";
    } else {
      const auto delay = std::chrono::microseconds(static_cast<int64_t>(
          std::uniform_real_distribution<double>(0.0, purgeSeconds)(rng) * 1e6));
      RunWorker(purge, delay);
    }
    server.Start();
    registered = CheckConsistent();
    ExpectEveryArchiveRestoresIdentically();
    if (HasFailure()) break;
  }
  ASSERT_FALSE(HasFailure());
  // And the next backups work, of both kinds.
  ExpectNextBackupsWork(registered);
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(ServerCrash, ChunkTrimKilledAtRandomMomentsLeavesWholePagesTheIndexAccountsFor) {
  std::mt19937 rng(17);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A few hundred pages, then every archive deleted (as the purge does): all pages free.
    for (int k = 0; k < 3; ++k) {
      int32_t ok = 0;
      ASSERT_TRUE(Backup("Dedupe", true, RoundFiles(round * 10 + k, true), &ok).done);
      ASSERT_EQ(ok, 1);
    }
    ASSERT_EQ(server.Stop(), 0);
    ASSERT_TRUE(RunWorkerKilledAfter({"purge", StorageFolder().string(), "alice"}, std::chrono::seconds(60)));
    const std::vector<std::string> trim = {"trim", StorageFolder().string(), "alice", "200"};
    if (round < 2) {
      // Killed as the file is about to be cut, the window's rows gone: the narrowest moment.
      auto at = trim;
      at.push_back(std::to_string(round + 1));
      const int status = RunWorker(at, std::chrono::seconds(60));
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << "the worker was not stopped at the cut (status " << status << ")";
    } else {
      // The trimming cuts windows of 500 pages with a pause after each; the kill falls anywhere.
      const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 600000)(rng));
      RunWorkerKilledAfter(trim, delay);
    }
    server.Start();
    EXPECT_EQ(CheckConsistent(), 0);
    if (HasFailure()) break;
  }
  RememberRound(99);
  int32_t ok = 0;
  EXPECT_TRUE(Backup("Dedupe", true, RoundFiles(99, true), &ok).done);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(CheckConsistent(), 1);
  ExpectEveryArchiveRestoresIdentically();
}

}  // namespace
}  // namespace kelvara
