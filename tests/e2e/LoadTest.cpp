// One kelvarasvc and 50 client components at once, half of them deduplicated: the first 25 log
// in over the encrypted link, the administrator then switches link encryption off and has the
// server reload its settings, and the other 25 log in over the plain link while the first are
// still at work. Every client backs up its generated tree twice in one session, then restores
// both archives through the component into a folder of its own, all concurrently: every
// restore is identical to its source, every client ran the link it should, the server's memory
// stays bounded, the log accounts for every session and the client count returns to 0.
// Sized to finish in a few minutes on 2 cores.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/engine/KelvaraCSClient.h"
#include "client/engine/RestoreTestSupport.h"
#include "code/KelvaraPacketCodes.h"
#include "server/AccountPassword.h"
#include "server/KelvaraDatabase.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"

namespace kelvara {
namespace {

using test::ServerProcess;
using test::ServerTestClient;
using test::TRestoreClient;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kClients = 50;
constexpr int kEncryptedClients = kClients / 2;  // the first half logs in before the switch
constexpr int kRunsPerClient = 2;

// The bound of the server's peak resident memory. Under AddressSanitizer (KELVARA_SANITIZE) the
// figure counts the sanitizer's own memory too: its shadow, the redzones round every block (about
// as much again as the heap for this server's many small blocks) and its quarantine, which keeps
// up to 256 MB of freed blocks from reuse. There the bound is scaled by a factor of 2.5 (twice
// the ordinary bound and 256 MB): one run measured a peak of 628 MB under the sanitizer where
// the ordinary build peaks near 185 MB.
#if defined(__SANITIZE_ADDRESS__)
#define KELVARA_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVARA_TEST_ASAN 1
#endif
#endif
#ifdef KELVARA_TEST_ASAN
constexpr double kSanitizerMemoryFactor = 2.5;
#else
constexpr double kSanitizerMemoryFactor = 1;
#endif
constexpr int64_t kPeakMemoryBoundKB = static_cast<int64_t>(512 * 1024 * kSanitizerMemoryFactor);

constexpr const char* kAdminPassword = "plumtreevexon";  // the settings database's default

// A tree of a dozen files (a few bytes to 300 KB), one of them twice so deduplication has
// repeated chunks to find, with files of modes 0755 and 0600 and a folder of 0700; every
// client's tree differs.
void MakeTree(const fs::path& root, uint32_t seed) {
  std::mt19937 rng(seed);
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() % 7 == 0 ? rng() : 'a' + rng() % 3);
    return s;
  };
  fs::create_directories(root / "sub");
  std::string first;
  for (int i = 0; i < 12; ++i) {
    const std::string name =
        (i % 3 == 0 ? "sub/" : "") + std::string("file") + std::to_string(i) + ".dat";
    const std::string data = bytes(i == 0 ? 0 : 1 + rng() % (300 << 10));
    if (i == 1) first = data;
    test::WriteFile(root / name, data);
  }
  test::WriteFile(root / "sub" / "copy.dat", first);
  // Modes that a restore under the usual umask would not give by itself.
  fs::permissions(root / "file1.dat", fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
  fs::permissions(root / "file2.dat", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(root / "sub", fs::perms::owner_all);
}

int64_t StatusValueKB(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  return -1;
}

// Where the clients meet: the test thread opens the gate once every client has logged in and
// made its first backup, so that the second runs and the restores of both halves overlap.
struct TLoadGate {
  std::atomic<int> loggedIn{0};  // login attempts ended (accepted or not)
  std::atomic<int> arrived{0};   // clients past their first run (or failed before it)
  std::atomic<bool> open{false};
};

struct TClientResult {
  bool loggedIn = false;
  bool encrypted = false;  // the link the server announced at login
  int backups = 0;         // backups that ended with OnBackupDone
  int restores = 0;        // archives restored identically to the tree
  std::string failure;
};

void SetJob(TKelvaraCSClient& c, int index, const fs::path& tree) {
  c.CurrentJob.Title = "Load " + std::to_string(index);
  // Both halves mix normal and deduplicated backups.
  c.CurrentJob.BackupType = index % 2 == 0 ? btNormal : btDeduplication;
  c.CurrentJob.Mode = bmFull;
  c.CurrentJob.CompressionLevel = index % 4 < 2 ? 0 : 2;
  auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
  item->SetPath(tree.string());
  item->Filters.AddFilter(sfkFile, false, "*");
  item->Filters.AddFilter(sfkFolder, false, "*");
  c.CurrentJob.IncludeItems.Add(std::move(item));
}

// Runs one backup of the client's current job; false (with the reason in `failure`) when it
// did not end with OnBackupDone.
bool Backup(TRestoreClient& r, std::string& failure) {
  r.Log.clear();
  r.Client->StartBackup();
  if (!r.Main.PumpUntil(
          [&] { return r.Has("BackupDone") || r.Has("BackupFailed") || r.Shutdown; }, 240s)) {
    failure += " / backup did not end";
    return false;
  }
  if (r.Has("BackupDone")) return true;
  failure += " / backup failed:";
  for (const std::string& line : r.Log) failure += " [" + line + "]";
  return false;
}

TClientResult RunClient(uint16_t port, int index, const fs::path& tree, const fs::path& out,
                        TLoadGate& gate) {
  TClientResult result;
  bool arrived = false;
  auto arrive = [&] {
    if (!arrived) gate.arrived++;
    arrived = true;
  };
  {
    TRestoreClient r(port);
    TKelvaraCSClient& c = *r.Client;
    c.OnBackupDone = [&](TKelvaraCSClient&) { r.Log.push_back("BackupDone"); };
    c.OnBackupFailed = [&](TKelvaraCSClient&, int32_t code, const std::string& msg) {
      r.Log.push_back("BackupFailed " + std::to_string(code) + ": " + msg);
    };
    SetJob(c, index, tree);

    result.loggedIn = r.Login("load" + std::to_string(index), "pw");
    result.encrypted = c.EncryptPackets;
    gate.loggedIn++;
    if (!result.loggedIn) {
      result.failure = "login did not complete";
      for (const std::string& line : r.Log) result.failure += " [" + line + "]";
    } else {
      if (Backup(r, result.failure)) ++result.backups;
      arrive();
      if (!r.Main.PumpUntil([&] { return gate.open.load(); }, 240s))
        result.failure += " / the gate stayed shut";
      // The same job again in the same session (a full run: every run stands on its own).
      if (Backup(r, result.failure)) ++result.backups;

      r.Log.clear();
      c.ListBackups(0, 0);
      std::vector<TKelvaraArchiveID> ids;
      if (r.WaitFor("ArchiveList"))
        for (int32_t a = 0; a < c.GetArchiveCount(); ++a) ids.push_back(c.GetArchive(a)->ArchiveID);
      else
        result.failure += " / no archive list";
      for (size_t a = 0; a < ids.size(); ++a) {
        const fs::path target = out / std::to_string(a);
        if (!r.View(ids[a])) {
          result.failure += " / archive " + std::to_string(a) + " could not be viewed";
          continue;
        }
        if (!r.RestoreAllTo(ids[a], target)) {
          result.failure += " / restore " + std::to_string(a) + " failed:";
          for (const std::string& line : r.Log) result.failure += " [" + line + "]";
          continue;
        }
        const std::string diff = test::DiffTrees(tree, target);
        if (diff.empty() && !r.Has("FileRestoreMD5Mismatch"))
          ++result.restores;
        else
          result.failure += " / restore " + std::to_string(a) + " differs: " + diff.substr(0, 500);
      }
    }
    arrive();
    c.ShutdownAndWait();
  }
  return result;
}

// Switches link encryption off and has the running server take it up, through an
// administration session: the setting goes to the settings database, the reload into the
// sessions that start from now on.
void SwitchEncryptionOffAndReload(ServerProcess& server) {
  ServerTestClient admin(server.Port());
  admin.Connect();
  admin.SendVersion();
  admin.OpenSession(true, kAdminPassword);
  ASSERT_EQ(admin.ReceiveReply().first, rplLoginAccepted);
  ASSERT_EQ(admin.ReceiveReply().first, rplServerReady);
  admin.SendStringPacket(cmdSetSetting, "encryptpackets");
  admin.SendStringPacket(datSettingValue, "0");
  admin.SendIntPacket(cmdReloadSettings, 0);
  ASSERT_EQ(admin.ReceiveReply().first, rplServerReady);
  EXPECT_TRUE(admin.Logout());
}

TEST(ServerLoad, FiftyClientsEncryptedAndPlainBackUpAndRestoreAtOnceIdentically) {
  ServerProcess server;
  server.SetSetting("encryption", "1");
  server.WithConfig([&](TKelvaraConfigDatabase& db) {
    db.Database().BeginTransaction();
    for (int i = 0; i < kClients; ++i)
      db.Database().ExecSQL("insert into users (user_name, password, accounttype) values (?, ?, 2)",
                            {"load" + std::to_string(i), HashAccountPassword("pw", 1000)});
    db.Database().Commit();
  });
  server.Start();

  test::TempDir sources, restored;
  for (int i = 0; i < kClients; ++i)
    MakeTree(sources.path() / std::to_string(i), 1000 + static_cast<uint32_t>(i));

  TLoadGate gate;
  std::vector<TClientResult> results(kClients);
  std::vector<std::thread> threads;
  auto start = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      threads.emplace_back([&, i] {
        results[i] = RunClient(server.Port(), i, sources.path() / std::to_string(i),
                               restored.path() / std::to_string(i), gate);
      });
  };
  start(0, kEncryptedClients);
  EXPECT_TRUE(ServerProcess::WaitUntil([&] { return gate.loggedIn == kEncryptedClients; }));
  SwitchEncryptionOffAndReload(server);
  start(kEncryptedClients, kClients);
  // Every client is connected at once: the first half is still in its session while the
  // second logs in.
  EXPECT_TRUE(ServerProcess::WaitUntil([&] { return gate.arrived == kClients; }));
  // (Waited for: the administrator's session may still be on its way out.)
  EXPECT_TRUE(ServerProcess::WaitUntil([&] { return server.ClientCount() == kClients; }))
      << "client count " << server.ClientCount();
  gate.open = true;
  for (auto& t : threads) t.join();

  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    EXPECT_TRUE(results[i].loggedIn) << results[i].failure;
    EXPECT_EQ(results[i].encrypted, i < kEncryptedClients) << "the link of the wrong setting";
    EXPECT_EQ(results[i].backups, kRunsPerClient) << results[i].failure;
    EXPECT_EQ(results[i].restores, kRunsPerClient) << results[i].failure;
  }

  EXPECT_TRUE(ServerProcess::WaitUntil([&] { return server.ClientCount() == 0; }))
      << "client count stays at " << server.ClientCount();
  if (HasFailure()) ADD_FAILURE() << "server said: " << server.ErrorOutput().substr(0, 3000);
  // Bounded: the sessions' buffers and the databases' caches, far from what 50 trees hold
  // together would need if anything kept them.
  const int64_t peakKB = StatusValueKB(server.Pid(), "VmHWM");
  EXPECT_GT(peakKB, 0);
  EXPECT_LT(peakKB, kPeakMemoryBoundKB)
      << "peak resident memory " << peakKB << " KB (bound scaled by " << kSanitizerMemoryFactor
      << " for the sanitizer's own memory)";

  // The log accounts for every session: each connection (the administrator's too) is closed
  // again, each client logged in once, got both its archives, had both restored and left.
  EXPECT_EQ(server.Stop(), 0);
  std::string log;
  for (const auto& e : fs::directory_iterator(server.Home() / "log"))
    log += test::ReadFile(e.path());
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
    return n;
  };
  const size_t opened = count("New client connection from");
  EXPECT_GE(opened, static_cast<size_t>(kClients + 1));
  EXPECT_EQ(opened, count("has been closed.") + count("disconnected from the server."));
  EXPECT_EQ(count("has been authenticated successfully."), static_cast<size_t>(kClients + 1));
  EXPECT_EQ(count("User \"administrator\" has been authenticated successfully."), 1u);
  EXPECT_EQ(count("User \"administrator\" disconnected from the server."), 1u);
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    const std::string user = "\"load" + std::to_string(i) + "\"";
    EXPECT_EQ(count("User " + user + " has been authenticated successfully."), 1u);
    EXPECT_EQ(count("User " + user + " disconnected from the server."), 1u);
    EXPECT_EQ(count("created for user " + user), static_cast<size_t>(kRunsPerClient));
    EXPECT_EQ(count("restored for user " + user), static_cast<size_t>(kRunsPerClient));
  }
}

}  // namespace
}  // namespace kelvara
