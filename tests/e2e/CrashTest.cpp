// The server killed with SIGKILL at random moments of normal and deduplicated uploads, then
// started again on the same folders: every registered archive must still hold the files it
// lists, no temporary or unregistered archive file may be left, the chunk page file must be
// whole pages that the chunk index accounts for exactly, and the next backup must work.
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
#include "support/ServerProcess.h"
#include "support/TestSupport.h"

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

TMD5Digest DigestOf(const uint8_t* data, size_t size) {
  TMD5 md5;
  md5.Add(data, size);
  return md5.GetDigest();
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

  // Everything the checks of the issue ask for, on the folders as the restarted server left
  // them. Returns the number of registered archives.
  int CheckConsistent() {
    TKelvaraStorageDatabase db(StorageFolder());
    TKelvaraArchiveList archives;
    db.GetUserArchives("alice", 0, 0, archives);

    // Files of the user folder: the registered archives, the page file and the index.
    std::set<std::string> expected = {kChunkPageFileName, "index.db3", "index.db3-wal",
                                      "index.db3-shm"};
    for (int i = 0; i < archives.Count(); ++i) expected.insert(archives.GetItem(i)->FileName);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(UserFolder(), ec))
      EXPECT_TRUE(expected.count(e.path().filename().string()))
          << "left behind: " << e.path().filename();

    // The page file: whole pages only.
    const fs::path pages = UserFolder() / kChunkPageFileName;
    int64_t pageCount = 0;
    std::string pageData;
    if (fs::exists(pages)) {
      pageData = test::ReadFile(pages);
      EXPECT_EQ(pageData.size() % kChunkPageSize, 0u) << "page file of " << pageData.size() << " bytes";
      pageCount = static_cast<int64_t>(pageData.size()) / kChunkPageSize;
    }

    // Every registered archive holds what it lists: each file's bytes (from the archive, or
    // from the chunk pages its references name) have the MD5 of the source.
    for (int i = 0; i < archives.Count(); ++i) {
      const std::string name = archives.GetItem(i)->FileName;
      SCOPED_TRACE(name);
      const fs::path path = UserFolder() / name;
      TKelvaraFilesAndFolders contents;
      contents.LoadFromArchive(path.string(), nullptr, 0, nullptr);
      const std::string raw = test::ReadFile(path);
      for (int k = 0; k < contents.Files.Count(); ++k) {
        const TKelvaraArchiveFileDescriptor* f = contents.Files.GetItem(k);
        if (f->IsFolder()) continue;
        std::string data;
        if (f->Flags & FileFlagDeduplicated) {
          ByteReader refs(raw.data() + f->ArcOffset, static_cast<size_t>(f->CompressedSize));
          while (refs.Remaining() >= 16) {
            refs.I64();  // chunk id
            const int64_t page = refs.I64();
            EXPECT_LT(page, pageCount);
            if (page < 0 || page >= pageCount) break;
            data.append(pageData, static_cast<size_t>(page * kChunkPageSize + kChunkPageHeaderSize),
                        kChunkSize);
          }
          data.resize(static_cast<size_t>(f->FileSize));
        } else {
          data = raw.substr(static_cast<size_t>(f->ArcOffset), static_cast<size_t>(f->CompressedSize));
        }
        EXPECT_EQ(DigestOf(reinterpret_cast<const uint8_t*>(data.data()), data.size()), f->FileMD5)
            << f->FileName;
      }
    }

    // The chunk index agrees with the page file: every page is either one chunk's or free,
    // never both, and each chunk's reference count is the number of references to it.
    if (fs::exists(UserFolder() / "index.db3")) {
      db.OpenUserIndex("alice");
      std::map<int64_t, int> owner;
      auto chunks = db.Index().Query("select id, page, refcount from chunks16K");
      std::map<int64_t, int64_t> refcount, pageOf;
      for (; !chunks.Eof(); chunks.Next()) {
        const int64_t id = chunks.FieldAsInteger(0), page = chunks.FieldAsInteger(1);
        ++owner[page];
        refcount[id] = chunks.FieldAsInteger(2);
        pageOf[id] = page;
      }
      auto free = db.Index().Query("select page from freeblocks16K");
      for (; !free.Eof(); free.Next()) ++owner[free.FieldAsInteger(0)];
      for (int64_t p = 0; p < pageCount; ++p) EXPECT_EQ(owner[p], 1) << "page " << p;
      for (const auto& [page, n] : owner) EXPECT_LT(page, pageCount) << "index names page " << page;
      std::map<int64_t, int64_t> refs;
      auto parts = db.Index().Query("select chunk_id, page from fileparts");
      for (; !parts.Eof(); parts.Next()) {
        const int64_t id = parts.FieldAsInteger(0);
        ++refs[id];
        EXPECT_TRUE(pageOf.count(id)) << "reference to missing chunk " << id;
        if (pageOf.count(id)) {
          EXPECT_EQ(pageOf[id], parts.FieldAsInteger(1));
        }
      }
      for (const auto& [id, count] : refcount) EXPECT_EQ(count, refs[id]) << "chunk " << id;
    }
    return archives.Count();
  }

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

}  // namespace
}  // namespace kelvara
