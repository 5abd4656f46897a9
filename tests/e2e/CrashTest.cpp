// The server killed with SIGKILL at random moments of normal and deduplicated uploads, and the
// chunk trimming killed in the middle, then the server started again on the same folders:
// every registered archive must still hold the files it lists, no temporary or unregistered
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
#include "server/UploadClient.h"
#include "StorageChecks.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"

extern char** environ;

namespace kelvara {
namespace {

using test::ServerProcess;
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

  int CheckConsistent() { return test::ExpectStorageConsistent(StorageFolder(), "alice"); }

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
  int32_t ok = 0;
  EXPECT_TRUE(Backup("Dedupe", true, RoundFiles(99, true), &ok).done);
  EXPECT_EQ(ok, 1);
  EXPECT_TRUE(Backup("Plain", false, RoundFiles(99, false), &ok).done);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(CheckConsistent(), registered + 2);
  EXPECT_EQ(server.Stop(), 0);
}

// Runs the worker stand-in with `args`; kills it after `delay` unless it ended before. Returns
// true when it finished on its own.
bool RunWorkerKilledAfter(const std::vector<std::string>& args, std::chrono::microseconds delay) {
  std::vector<std::string> all = {KVB_CRASH_WORKER};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  const auto end = std::chrono::steady_clock::now() + delay;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
    // The trimming cuts windows of 500 pages with a pause after each; the kill falls anywhere.
    const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 600000)(rng));
    RunWorkerKilledAfter({"trim", StorageFolder().string(), "alice", "200"}, delay);
    server.Start();
    EXPECT_EQ(CheckConsistent(), 0);
    if (HasFailure()) break;
  }
  int32_t ok = 0;
  EXPECT_TRUE(Backup("Dedupe", true, RoundFiles(99, true), &ok).done);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(CheckConsistent(), 1);
}

}  // namespace
}  // namespace kelvara
