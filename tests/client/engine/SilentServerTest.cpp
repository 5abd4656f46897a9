// The client component against a real server that stops answering (SIGSTOP) while a logged-in
// session waits for it. Disconnect ends the wait at once, whatever the command: a listing, a
// search, a deletion, a password change, a restore in the middle of a file and an upload in the
// middle of its data; the command fails with 99 "Operation was aborted.", the session ends and
// its thread is joined, a restore leaves the user's files as they were and no temporary file,
// and the server, running again, drops the unfinished upload and serves the next session.
// Without a Disconnect a request fails after the session's (here shortened) time-out with the
// session's error.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "PacketRelay.h"
#include "RestoreTestSupport.h"
#include "client/engine/KelvaraCSClient.h"
#include "client/engine/KelvaraRestoreWriter.h"
#include "code/KelvaraTypes.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ServerProcess;
using test::TempDir;
using test::TPacketRelay;
using test::TRestoreClient;
using test::TServerPause;

constexpr const char* kQuietUser = "quiet";
constexpr const char* kQuietPassword = "quiet-pw";
// Far below every wait of a session (30 s, a listing 900 s), far above what an abort takes.
constexpr auto kSilentPrompt = 10s;
// A paused server runs on by itself after this, should a wait not end (the test then fails).
constexpr auto kSilentPauseLimit = 40s;

std::string IncompressibleBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

void LogSilentEvents(TRestoreClient& c) {
  c.Client->OnThreadBusy = [&c](TKelvaraCSClient&) { c.Log.push_back("ThreadBusy"); };
  c.Client->OnBackupDone = [&c](TKelvaraCSClient&) { c.Log.push_back("BackupDone"); };
  c.Client->OnBackupFailed = [&c](TKelvaraCSClient&, int32_t code, const std::string& msg) {
    c.Log.push_back("BackupFailed " + std::to_string(code) + ": " + msg);
  };
}

// A transfer counter of the running session (0 without one).
int64_t SilentCounter(TRestoreClient& c, int64_t TKelvaraBackupStatistics::*counter) {
  TKelvaraBackupStatistics* stats = c.Client->SessionStatistics();
  if (stats == nullptr) return 0;
  stats->Lock();
  const int64_t value = stats->*counter;
  stats->Unlock();
  return value;
}

// The session thread has taken the command up (the log holds no earlier command's
// "ThreadBusy") and its request lies unread at the paused server: what follows is its wait.
void LetTheRequestLeave(TRestoreClient& c, const ServerProcess& server) {
  ASSERT_TRUE(c.WaitFor("ThreadBusy", 60s));
  ASSERT_TRUE(c.Main.PumpUntil([&] { return server.UnreadBytes() > 0; }, 60s))
      << ::testing::PrintToString(c.Log);
}

// ShutdownAndWait, as a closing window or a stopping service does; true when it returned before
// the deadline.
bool ShutsDownPromptly(TRestoreClient& c) {
  const auto start = std::chrono::steady_clock::now();
  c.Client->ShutdownAndWait();
  return std::chrono::steady_clock::now() - start < kSilentPrompt && !c.Client->HasSession();
}

// The server has let every session go (it is asked only while it runs).
bool NoClientLeft(ServerProcess& server) {
  return ServerProcess::WaitUntil([&] { return server.ClientCount() == 0; });
}

std::vector<fs::path> SilentStorageFiles(ServerProcess& server,
                                         const std::function<bool(const fs::path&)>& match) {
  std::vector<fs::path> found;
  for (auto& e : fs::recursive_directory_iterator(server.Home() / "storage"))
    if (e.is_regular_file() && match(e.path())) found.push_back(e.path());
  return found;
}

bool IsStoredArchive(const fs::path& p) { return p.extension() == ".kvb"; }
bool IsUnfinishedUpload(const fs::path& p) {
  return p.filename().string().rfind('~', 0) == 0 && p.extension() == ".tmp";
}

class SilentServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Start();
    test::AddAccount(server, kQuietUser, kQuietPassword);
  }

  ServerProcess server;
  TempDir dir;
};

TEST_F(SilentServer, DisconnectEndsTheWaitOfEveryRequestAtOnce) {
  struct TCase {
    const char* name;
    std::function<void(TKelvaraCSClient&)> request;
    std::vector<std::string> failures;
  };
  const std::vector<TCase> cases = {
      {"archive list",
       [](TKelvaraCSClient& c) { c.ListBackups(0, 1e6); },
       {"ArchiveListFailed 99: Operation was aborted.", "ServerError 99: Operation was aborted."}},
      {"file search", [](TKelvaraCSClient& c) { c.SearchFile("*", 0, 1e6); }, {"FileSearchFailed"}},
      {"archive deletion",
       [](TKelvaraCSClient& c) { c.DeleteArchive(CreateArchiveID()); },
       {"ArchiveDeleteFailed"}},
      // The last: the server, running again, may still carry out the request it had received.
      {"password change",
       [](TKelvaraCSClient& c) { c.ChangePassword(kQuietPassword, "other-pw"); },
       {"PasswordChangeFailed"}},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.name);
    TRestoreClient c(server.Port());
    LogSilentEvents(c);
    ASSERT_TRUE(c.Login(kQuietUser, kQuietPassword));
    // A command still queued when the session ends is dropped without an event: the request
    // must be under way, and the login's own "ThreadBusy" does not say so.
    c.Log.clear();
    {
      TServerPause paused(server, kSilentPauseLimit);
      k.request(*c.Client);
      ASSERT_NO_FATAL_FAILURE(LetTheRequestLeave(c, server));
      EXPECT_TRUE(ShutsDownPromptly(c)) << ::testing::PrintToString(c.Log);
    }
    for (const std::string& failure : k.failures)
      EXPECT_TRUE(c.Has(failure)) << ::testing::PrintToString(c.Log);
    EXPECT_EQ(c.Log.back(), "ShutdownComplete");
    // Running again, the server sees the connection gone and serves the next case's session.
    ASSERT_TRUE(NoClientLeft(server));
  }
}

TEST_F(SilentServer, DisconnectInTheMiddleOfARestoredFileKeepsTheOriginals) {
  const fs::path source = dir / "source";
  fs::create_directories(source);
  const std::string big = IncompressibleBytes(16 << 20, 1), small = "archived notes";
  test::WriteFile(source / "big.bin", big);
  test::WriteFile(source / "small.txt", small);
  auto job = test::FolderJob(source, "Quiet", 0, btNormal, bmFull);
  std::string error;
  const TKelvaraArchiveID id =
      test::BackupToServer(server.Port(), kQuietUser, kQuietPassword, *job, &error);
  ASSERT_NE(id.Sequence, 0) << error;

  // The user's own versions of both files are where the restore writes.
  const fs::path target = dir / "target";
  fs::create_directories(target);
  const std::string bigMine = IncompressibleBytes(3 << 20, 2), smallMine = "my own notes";
  test::WriteFile(target / "big.bin", bigMine);
  test::WriteFile(target / "small.txt", smallMine);

  // The relay passes the server's first 4 MB of the restore, which ends in the big file.
  TPacketRelay relay(server.Port());
  TRestoreClient c(relay.Port());
  LogSilentEvents(c);
  ASSERT_TRUE(c.Login(kQuietUser, kQuietPassword));
  ASSERT_TRUE(c.View(id));
  c.SelectAll(target);
  c.Log.clear();
  relay.HoldServerBytesAfter(4 << 20);
  c.Client->RestoreArchive(id);
  ASSERT_TRUE(c.Main.PumpUntil(
      [&] { return SilentCounter(c, &TKelvaraBackupStatistics::BytesReceived) >= (2 << 20); },
      60s));
  {
    TServerPause paused(server, kSilentPauseLimit);
    c.Main.WaitAndProcess(300ms);
    EXPECT_FALSE(c.Has("RestoreDone"));
    EXPECT_TRUE(ShutsDownPromptly(c)) << ::testing::PrintToString(c.Log);
  }
  EXPECT_TRUE(c.Has("RestoreFailed 99: Operation was aborted.")) << ::testing::PrintToString(c.Log);
  EXPECT_EQ(test::ReadFile(target / "big.bin"), bigMine)
      << "the file cut short replaced the user's";
  const std::string smallNow = test::ReadFile(target / "small.txt");
  EXPECT_TRUE(smallNow == smallMine || smallNow == small);
  for (auto& e : fs::directory_iterator(target))
    EXPECT_FALSE(IsRestoreTemporaryName(e.path().filename().string())) << e.path();
  ASSERT_TRUE(NoClientLeft(server));
}

TEST_F(SilentServer, DisconnectInTheMiddleOfAnUploadLeavesTheServerNoArchive) {
  const fs::path source = dir / "source";
  fs::create_directories(source);
  test::WriteFile(source / "big.bin", IncompressibleBytes(24 << 20, 3));
  test::WriteFile(source / "small.txt", "notes");
  for (TKelvaraBackupType type : {btNormal, btDeduplication}) {
    SCOPED_TRACE(type == btNormal ? "normal" : "deduplicated");
    TPacketRelay relay(server.Port());
    TRestoreClient c(relay.Port());
    LogSilentEvents(c);
    ASSERT_TRUE(c.Login(kQuietUser, kQuietPassword));
    TKelvaraBackupJob& job = c.Client->CurrentJob;
    job.Title = type == btNormal ? "upload" : "upload dedup";
    job.BackupType = type;
    job.Mode = bmFull;
    job.IncludeItems.Clear();
    auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
    item->SetPath(source.string());
    item->Filters.AddFilter(sfkFile, false, "*");
    job.IncludeItems.Add(std::move(item));
    c.Client->StartBackup();
    // Once some of the data are out, the server's answers stop: the upload is in its middle.
    ASSERT_TRUE(c.Main.PumpUntil(
        [&] { return SilentCounter(c, &TKelvaraBackupStatistics::BytesSent) >= (2 << 20); }, 60s));
    relay.HoldServerBytesAfter(0);
    {
      TServerPause paused(server, kSilentPauseLimit);
      c.Main.WaitAndProcess(300ms);
      EXPECT_FALSE(c.Has("BackupDone"));
      EXPECT_TRUE(ShutsDownPromptly(c)) << ::testing::PrintToString(c.Log);
    }
    EXPECT_TRUE(c.Has("BackupFailed 99: Operation was aborted."))
        << ::testing::PrintToString(c.Log);
    // Running again, the server drops what it had received.
    ASSERT_TRUE(NoClientLeft(server));
    EXPECT_TRUE(ServerProcess::WaitUntil(
        [&] { return SilentStorageFiles(server, IsUnfinishedUpload).empty(); }));
    EXPECT_TRUE(SilentStorageFiles(server, IsStoredArchive).empty());
  }
  // The next backup goes through.
  auto job = test::FolderJob(source, "after", 0, btNormal, bmFull);
  std::string error;
  EXPECT_NE(test::BackupToServer(server.Port(), kQuietUser, kQuietPassword, *job, &error).Sequence,
            0)
      << error;
}

TEST_F(SilentServer, ARequestNobodyAnswersFailsAfterTheTimeOutWithTheSessionsError) {
  struct TCase {
    const char* name;
    uint32_t sessionTimeout, longReplyTimeout;
    std::function<void(TKelvaraCSClient&)> request;
    std::vector<std::string> failures;
  };
  const std::string lost = "777: operation timed out or aborted";
  const std::vector<TCase> cases = {
      // A listing may take the server minutes: it has the long wait, shortened here.
      {"archive list",
       kSessionTimeoutSeconds,
       1,
       [](TKelvaraCSClient& c) { c.ListBackups(0, 1e6); },
       {"ArchiveListFailed " + lost, "ServerError " + lost}},
      {"description",
       3,
       kLongReplyTimeoutSeconds,
       [](TKelvaraCSClient& c) { c.SetArchiveComment(CreateArchiveID(), "words"); },
       {"ServerError " + lost}},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.name);
    TRestoreClient c(server.Port());
    c.Client->SessionTimeout = k.sessionTimeout;
    c.Client->LongReplyTimeout = k.longReplyTimeout;
    ASSERT_TRUE(c.Login(kQuietUser, kQuietPassword));
    TServerPause paused(server, kSilentPauseLimit);
    k.request(*c.Client);
    ASSERT_TRUE(c.Main.PumpUntil([&] { return c.Shutdown; }, kSilentPrompt))
        << ::testing::PrintToString(c.Log);
    for (const std::string& failure : k.failures)
      EXPECT_TRUE(c.Has(failure)) << ::testing::PrintToString(c.Log);
  }
}

}  // namespace
}  // namespace kelvara
