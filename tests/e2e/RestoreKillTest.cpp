// The restoring client killed with SIGKILL at random moments of restores, normal and
// deduplicated, into a folder whose files differ from the archive's: every file there must be
// either the user's original or the archived one, whole, never a part of one or gone; the
// user's other files are untouched; the next restore clears what the killed ones left behind
// and gives the archive's tree, and the server counts no client once each one has gone.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/engine/KelvaraRestoreWriter.h"
#include "client/engine/RestoreTestSupport.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"

extern char** environ;

namespace kelvara {
namespace {

using test::ServerProcess;
namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;  // relative path -> contents
using namespace std::chrono_literals;

constexpr const char* kUser = "restorer";
constexpr const char* kRestoreKillPassword = "restore-kill-pw";

std::string RandomText(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

void WriteTree(const fs::path& root, const Files& files) {
  for (const auto& [rel, data] : files) {
    fs::create_directories((root / rel).parent_path());
    test::WriteFile(root / rel, data);
  }
}

// Every regular file below `root`, the restore's temporary files apart (counted in `temps`).
Files ReadTree(const fs::path& root, size_t* temps = nullptr) {
  Files files;
  if (temps) *temps = 0;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    if (IsRestoreTemporaryName(e.path().filename().string())) {
      if (temps) ++*temps;
      continue;
    }
    files[fs::relative(e.path(), root).string()] = test::ReadFile(e.path());
  }
  return files;
}

struct TWorkerRun {
  bool started = false;   // it said "restoring"
  bool finished = false;  // it ended on its own with success
  double restoreSeconds = 0;
  std::string errors;  // its error output, and how it ended when not on its own
};

// Runs kvb_restore_worker restoring archive `id` into `target`; once it has asked for the
// restore, kills it after `killAfter` unless it ended before (no kill when negative).
TWorkerRun RunRestoreWorker(uint16_t port, const TKelvaraArchiveID& id, const fs::path& target,
                            const fs::path& errorFile, std::chrono::microseconds killAfter) {
  TWorkerRun run;
  std::vector<std::string> args = {KVB_RESTORE_WORKER, std::to_string(port), kUser, kRestoreKillPassword,
                                   ArchiveIDToStr(id), target.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return run;
  }
  // Up to "restoring": login and the archive's contents.
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (said.find("restoring\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  run.started = said.find("restoring\n") != std::string::npos;
  const auto start = std::chrono::steady_clock::now();
  const auto end = killAfter.count() < 0 ? deadline + 120s : start + killAfter;
  int status = 0;
  bool ended = false;
  while (run.started && std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(100us);
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  // Open until it has ended: its last words must not meet a closed pipe.
  ::close(out[0]);
  run.restoreSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.finished = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::error_code ec;
  if (fs::exists(errorFile, ec)) run.errors = test::ReadFile(errorFile);
  if (!run.started) run.errors += "\nno restore asked for; it said: " + said;
  if (!run.finished) run.errors += "\nwait status " + std::to_string(status);
  return run;
}

class RestoreKill : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Start();
    test::AddAccount(server, kUser, kRestoreKillPassword);
  }

  TWorkerRun Restore(const TKelvaraArchiveID& id, const fs::path& target,
                     std::chrono::microseconds killAfter = std::chrono::microseconds(-1)) {
    return RunRestoreWorker(server.Port(), id, target, dir / "worker-errors.txt", killAfter);
  }

  ServerProcess server;
  test::TempDir dir;
};

TEST_F(RestoreKill, KilledAtRandomMomentsLeavesEveryFileOriginalOrArchivedWhole) {
  // The archived tree: several files of some MB, in the folder and below it.
  const Files archived = {
      {"first.bin", RandomText((3 << 20) + 11, 1)},
      {"second.bin", RandomText(2 << 20, 2)},
      {"small.txt", RandomText(1000, 3)},
      {"sub/third.bin", RandomText((3 << 19) + 5, 4)},
      {"sub/deeper/fourth.bin", RandomText(2 << 20, 5)},
      {"sub/deeper/gone.bin", RandomText(1 << 20, 6)},
  };
  const fs::path tree = dir / "tree";
  WriteTree(tree, archived);
  std::vector<std::pair<std::string, TKelvaraArchiveID>> archives;
  for (TKelvaraBackupType type : {btNormal, btDeduplication}) {
    const std::string title = type == btNormal ? "normal" : "deduplicated";
    auto job = test::FolderJob(tree, title, 0, type, bmFull);
    std::string error;
    archives.emplace_back(title, test::BackupToServer(server.Port(), kUser, kRestoreKillPassword, *job, &error));
    ASSERT_NE(archives.back().second.Sequence, 0) << title << ": " << error;
  }

  // Each archive restores whole into an empty folder; how long that takes bounds the kills.
  double span = 0;
  for (const auto& [title, id] : archives) {
    const fs::path scratch = dir / ("scratch-" + title);
    const TWorkerRun run = Restore(id, scratch);
    ASSERT_TRUE(run.finished) << title << ": " << run.errors;
    ASSERT_EQ(ReadTree(scratch), archived) << title;
    span = std::max(span, run.restoreSeconds);
  }

  // The user's tree now differs: changed files (longer, shorter, same size), a file gone, and
  // files of the user's own that the archive does not hold, some named much like the restore's
  // temporary files.
  Files originals = archived;
  originals["first.bin"] = RandomText(1 << 20, 11);
  originals["second.bin"] = RandomText(2 << 20, 12);
  originals["sub/third.bin"] = RandomText(3 << 20, 13);
  originals.erase("sub/deeper/gone.bin");
  fs::remove(tree / "sub/deeper/gone.bin");
  originals["mine.txt"] = "the user's own notes";
  originals["sub/deeper/mine.bin"] = RandomText(300000, 14);
  originals[".kvb-notes.tmp"] = "not a restore's";
  originals["sub/.kvb0123456789ABCDEF.tmp"] = "not a restore's either";
  originals["sub/.kvb0123456789abcdef.tmp.keep"] = "nor this";
  WriteTree(tree, originals);
  std::map<std::string, fs::file_time_type> userFileTimes;
  for (const auto& [rel, data] : originals)
    if (!archived.count(rel)) userFileTimes[rel] = fs::last_write_time(tree / rel);

  auto checkTree = [&](bool complete) {
    size_t temps = 0;
    const Files now = ReadTree(tree, &temps);
    for (const auto& [rel, data] : now) {
      const auto original = originals.find(rel);
      const auto restored = archived.find(rel);
      const bool isOriginal = original != originals.end() && original->second == data;
      const bool isArchived = restored != archived.end() && restored->second == data;
      if (complete && restored != archived.end())
        EXPECT_TRUE(isArchived) << rel << " is not the archived file (" << data.size() << " bytes)";
      else
        EXPECT_TRUE(isOriginal || isArchived) << rel << " is neither the original nor the archived "
                                              << "file (" << data.size() << " bytes)";
    }
    for (const auto& [rel, data] : originals)
      EXPECT_TRUE(now.count(rel)) << rel << " is gone";
    for (const auto& [rel, time] : userFileTimes) {
      std::error_code ec;
      EXPECT_EQ(fs::last_write_time(tree / rel, ec), time) << rel << " was touched";
    }
    if (complete) {
      for (const auto& [rel, data] : archived) EXPECT_TRUE(now.count(rel)) << rel << " not restored";
      EXPECT_EQ(temps, 0u) << "temporary files left behind";
    }
  };

  std::mt19937 rng(2027);
  constexpr int kRounds = 16;
  size_t killed = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto& [title, id] = archives[static_cast<size_t>(round) % archives.size()];
    const auto delay = std::chrono::microseconds(static_cast<int64_t>(
        std::uniform_real_distribution<double>(0.0, span)(rng) * 1e6));
    SCOPED_TRACE("round " + std::to_string(round) + ", " + title + ", killed after " +
                 std::to_string(delay.count()) + " us");
    const TWorkerRun run = Restore(id, tree, delay);
    ASSERT_TRUE(run.started) << run.errors;
    if (!run.finished) ++killed;
    // A restore that ended before its kill tells how long a whole one takes now: the first
    // ones, on a busy machine, may have taken far longer, and kills drawn from their span
    // would mostly come after the end.
    if (run.finished) span = std::min(span, run.restoreSeconds);
    // The server notices the client is gone.
    ASSERT_TRUE(ServerProcess::WaitUntil([&] { return server.ClientCount() == 0; }))
        << "client count stays at " << server.ClientCount();
    checkTree(false);
    if (HasFailure()) return;
    // The next kill lands on the user's changed files again.
    if (run.finished) {
      for (const auto& [rel, data] : archived)
        if (originals.count(rel)) test::WriteFile(tree / rel, originals.at(rel));
      fs::remove(tree / "sub/deeper/gone.bin");
    }
  }
  // Most kills fall inside the restore; a few may come after its end.
  EXPECT_GE(killed, kRounds / 4u);

  // An uninterrupted restore still works there, of either archive, and leaves nothing behind.
  for (const auto& [title, id] : archives) {
    SCOPED_TRACE(title);
    const TWorkerRun run = Restore(id, tree);
    ASSERT_TRUE(run.finished) << run.errors;
    checkTree(true);
  }
  EXPECT_TRUE(ServerProcess::WaitUntil([&] { return server.ClientCount() == 0; }));
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace kelvara
