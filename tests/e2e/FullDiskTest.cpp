// A storage disk that runs full. On a small tmpfs: a backup that does not fit fails cleanly (the
// storage-full answer before it starts, or a failed upload that leaves nothing behind), the
// catalogue stays consistent, and backups work again once space is freed (needs root for the
// mount; skipped with a message elsewhere). Through the stand-in for a full disk, with the
// client's own backup run: the server ends the upload in a way the client can tell from an
// abort or a lost connection, its history names the system's reason, and it serves on.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "StorageChecks.h"
#include "client/engine/BackupRun.h"
#include "client/engine/RestoreTestSupport.h"
#include "server/KelvaraDatabase.h"
#include "server/KelvaraService.h"
#include "server/UploadClient.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"

namespace kelvara {
namespace {

using test::ServerProcess;
using test::TClientOutcome;
using test::TScriptedClient;
using test::TUploadFile;
namespace fs = std::filesystem;

constexpr const char* kDiskPassword = "disk-pw";
constexpr uint64_t kMB = 1 << 20;

std::vector<uint8_t> DiskRandomBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(size);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// A tmpfs mounted for the test's lifetime.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, uint64_t megabytes) : at_(at) {
    fs::create_directories(at_);
    const std::string options = "size=" + std::to_string(megabytes) + "m,mode=0700";
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  const std::string& Error() const { return error_; }
  uint64_t Available() const { return fs::space(at_).available; }
  // Fills the disk until `leave` bytes are free, with a file that Free() removes.
  void FillLeaving(uint64_t leave) {
    const uint64_t avail = Available();
    if (avail <= leave) return;
    std::ofstream f(at_ / "filler", std::ios::binary | std::ios::app);
    std::vector<char> zeros(kMB, 1);
    for (uint64_t left = avail - leave; left > 0;) {
      const uint64_t n = std::min<uint64_t>(left, zeros.size());
      f.write(zeros.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  void Free() { fs::remove(at_ / "filler"); }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string error_;
};

class FullDisk : public ::testing::Test {
 protected:
  // One scripted run, returned once the server is done with its session. The server answers a
  // run first and only then clears a failed upload away (the temporary archive, the page
  // file's new end) and writes the run into its history; the session itself ends after that.
  // So the free space, the store and the history are read, and the next run logs in, only
  // once the server counts no client any more.
  TClientOutcome Backup(bool dedupe, const std::vector<TUploadFile>& files, int32_t* registered) {
    *registered = -1;
    TClientOutcome outcome;
    {
      TScriptedClient c(server.Port(), "alice", kDiskPassword);
      outcome = c.Run([&](TScriptedClient& s) {
        *registered = s.Backup(dedupe ? "Dedupe" : "Plain", dedupe, files);
      });
    }
    EXPECT_TRUE(ServerProcess::WaitUntil([&] { return server.ClientCount() == 0; }))
        << "the session did not end";
    return outcome;
  }
  ServerProcess server;
};

TEST_F(FullDisk, BackupThatDoesNotFitFailsCleanlyAndBackupsWorkAgainOnceSpaceIsFreed) {
  if (::geteuid() != 0) GTEST_SKIP() << "the full-disk test mounts a tmpfs and needs root";
  SmallDisk disk(server.Home() / "disk", 200);
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.Error();
  const fs::path storage = server.Home() / "disk" / "storage";
  fs::create_directories(storage);
  server.SetSetting("storagefolder", storage.string());
  server.WithConfig([](TKelvaraConfigDatabase& db) { db.AddUser("alice", kDiskPassword, 2, ""); });
  server.Start();

  const std::vector<TUploadFile> small = {{"a.bin", DiskRandomBytes(kMB, 1)}, {"b.txt", DiskRandomBytes(1000, 2)}};
  int32_t registered = -1;
  for (bool dedupe : {false, true}) {
    auto files = small;
    for (auto& f : files) f.dedupe = dedupe;
    ASSERT_TRUE(Backup(dedupe, files, &registered).done) << server.ErrorOutput().substr(0, 2000);
    EXPECT_EQ(registered, 1);
  }
  EXPECT_EQ(test::ExpectStorageConsistent(storage, "alice"), 2);

  // Room above the server's 50 MB floor, but not for 64 MB more: the upload runs out midway.
  const std::vector<TUploadFile> big = {{"big1.bin", DiskRandomBytes(32 * kMB, 3)},
                                        {"big2.bin", DiskRandomBytes(32 * kMB, 4)}};
  for (bool dedupe : {false, true}) {
    SCOPED_TRACE(dedupe ? "deduplicated" : "normal");
    disk.FillLeaving(56 * kMB);
    auto files = big;
    for (auto& f : files) f.dedupe = dedupe;
    TClientOutcome outcome = Backup(dedupe, files, &registered);
    EXPECT_NE(registered, 1) << "a backup that cannot fit was registered";
    EXPECT_EQ(test::ExpectStorageConsistent(storage, "alice"), 2);
    disk.Free();
  }

  // Below the floor the server answers storage-full before any data moves.
  disk.FillLeaving(20 * kMB);
  TClientOutcome refused = Backup(false, small, &registered);
  EXPECT_FALSE(refused.done);
  EXPECT_NE(registered, 1);
  EXPECT_EQ(test::ExpectStorageConsistent(storage, "alice"), 2);
  {
    TKelvaraEventDatabase events;
    events.Open(server.Home() / "config");
    TKelvaraEventList list;
    events.GetEvents(0, 0, list);
    int full = 0;
    for (int i = 0; i < list.Count(); ++i)
      full += list.GetItem(i)->ErrorMessage == "Backup server has run out of disk space.";
    EXPECT_EQ(full, 1);
  }

  // Space freed: both kinds work again, and the store is still sound.
  disk.Free();
  for (bool dedupe : {false, true}) {
    auto files = big;
    for (auto& f : files) f.dedupe = dedupe;
    ASSERT_TRUE(Backup(dedupe, files, &registered).done) << server.ErrorOutput().substr(0, 2000);
    EXPECT_EQ(registered, 1);
  }
  EXPECT_EQ(test::ExpectStorageConsistent(storage, "alice"), 4);
  EXPECT_EQ(server.Stop(), 0);
}

using test::FailedEventMessages;

// The storage runs full in the middle of an upload of 64 MB with more than the server's 50 MB
// floor free at its start: the normal upload meets it at a block, which the server answers with
// blkAbort; the deduplicated one at a chunk page, after which the server asks for no more chunk
// data and refuses the registration. Either way the client's run fails with the server's end of
// the upload, not an abort or a network fault, its session goes on, and the earlier archive
// restores whole; the server's history names the system's reason, the storage holds nothing of
// the failed upload, and the next run meets the storage-full answer.
TEST(FullDiskMidUpload, ServerEndsTheUploadSaysWhyAndServesOn) {
  test::TempDir source;
  const fs::path data = source / "data";
  fs::create_directories(data);
  test::WriteFile(data / "a.txt", "alpha");
  test::WriteFile(data / "small.bin", test::IncompressibleBytes(kMB + 17, 5));
  const fs::path big = source / "big.bin";
  test::WriteFile(big, test::IncompressibleBytes(64 * kMB, 6));
  for (bool dedupe : {false, true}) {
    SCOPED_TRACE(dedupe ? "deduplicated" : "normal");
    ServerProcess server;
    const fs::path storage = server.Home() / "disk" / "storage";
    // Room for the first archive and 54 MB more; the config folder (events, settings) and the
    // log lie elsewhere.
    server.RunOutOfSpaceBelow(server.Home() / "disk", 56 * kMB);
    server.SetSetting("storagefolder", storage.string());
    // Chunks read and dropped after the failure still run through the link's key stream: the
    // restore below on the same session decrypts only when they did.
    server.SetSetting("encryption", dedupe ? "1" : "0");
    test::AddAccount(server, "alice", kDiskPassword);
    server.Start();

    test::TRestoreClient client(server.Port());
    ASSERT_TRUE(client.Login("alice", kDiskPassword));
    const auto job = test::FolderJob(data, "Docs", 0, dedupe ? btDeduplication : btNormal, bmFull);
    ASSERT_EQ(client.Backup(*job), "BackupDone");
    TKelvaraArchiveList archives;
    TKelvaraStorageDatabase(storage).GetUserArchives("alice", 0, 0, archives);
    ASSERT_EQ(archives.Count(), 1);
    const TKelvaraArchiveID earlier = archives.GetItem(0)->ArchiveID;

    fs::copy_file(big, data / "big.bin");
    EXPECT_EQ(client.Backup(*job), std::string("BackupFailed 99: ") + kServerEndedUploadText);
    // The server records the failure once it has cleared the upload away, which it does after
    // the client has heard of the end.
    std::vector<std::string> failed;
    EXPECT_TRUE(ServerProcess::WaitUntil([&] {
      failed = FailedEventMessages(server.Home());
      return !failed.empty();
    }));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("No space left on device"), std::string::npos) << failed[0];
    EXPECT_NE(failed[0].find(storage.string()), std::string::npos) << failed[0];

    // The same session goes on: the earlier archive restores as it was stored.
    ASSERT_TRUE(client.Client->HasSession());
    ASSERT_TRUE(client.View(earlier));
    const fs::path restored = source / (dedupe ? "restored-dedupe" : "restored");
    ASSERT_TRUE(client.RestoreAllTo(earlier, restored)) << ::testing::PrintToString(client.Log);
    fs::remove(data / "big.bin");
    EXPECT_EQ(test::DiffTrees(data, restored), "");

    // Nothing of the failed upload stays, and the full storage now refuses before any data.
    EXPECT_EQ(test::ExpectStorageConsistent(storage, "alice"), 1);
    EXPECT_EQ(client.Backup(*job).rfind("BackupFailed 805: ", 0), 0u);
    EXPECT_TRUE(
        ServerProcess::WaitUntil([&] { return FailedEventMessages(server.Home()).size() == 2; }));
    client.Client->ShutdownAndWait();
    EXPECT_TRUE(server.Running());
    EXPECT_EQ(server.Stop(), 0);
    // The monthly log names both with the history's reasons: the failed write and the refusal.
    const std::string log =
        test::ReadFile(server.Home() / "log" / TKelvaraService::LogFileName(NowDateTime()));
    for (const std::string& reason : {failed[0], std::string("Backup server has run out of disk space.")})
      EXPECT_NE(log.find("  Backup \"Docs\" of user \"alice\" failed: " + reason + "\r\n"),
                std::string::npos)
          << log;
  }
}

}  // namespace
}  // namespace kelvara
