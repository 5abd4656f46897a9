// One kelvarasvc and 50 client components backing up generated trees at the same time, half
// of them deduplicated, over the encrypted link, each then running its job a second time in the
// same session: every backup registers, every archive holds
// the bytes of its tree, the server's memory stays bounded, the log accounts for every session
// and the client count returns to 0. Sized to finish in a few minutes on 2 cores.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/engine/KelvaraCSClient.h"
#include "client/engine/KelvaraMainThread.h"
#include "code/ByteOrder.h"
#include "code/DateUtils.h"
#include "code/KelvaraStorage.h"
#include "code/fastMd5.h"
#include "server/AccountPassword.h"
#include "server/KelvaraChunkStorage.h"
#include "server/KelvaraDatabase.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"

namespace kelvara {
namespace {

using test::ServerProcess;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kClients = 50;

// A tree of a dozen files (a few bytes to 300 KB), one of them twice so deduplication has
// repeated chunks to find; every client's tree differs.
std::map<std::string, std::string> MakeTree(const fs::path& root, uint32_t seed) {
  std::mt19937 rng(seed);
  std::map<std::string, std::string> files;
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() % 7 == 0 ? rng() : 'a' + rng() % 3);
    return s;
  };
  for (int i = 0; i < 12; ++i) {
    const std::string name =
        (i % 3 == 0 ? "sub/" : "") + std::string("file") + std::to_string(i) + ".dat";
    files[name] = bytes(i == 0 ? 0 : 1 + rng() % (300 << 10));
  }
  files["sub/copy.dat"] = files["file1.dat"];
  for (const auto& [name, data] : files) {
    fs::create_directories((root / name).parent_path());
    test::WriteFile(root / name, data);
  }
  return files;
}

std::string Inflate(const std::string& packed) {
  z_stream z{};
  inflateInit(&z);
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  int r = Z_OK;
  while (r == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    r = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (r == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  return out;
}

int64_t StatusValueKB(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  return -1;
}

struct TClientResult {
  bool loggedIn = false;
  bool done = false;
  bool secondDone = false;  // the second run in the same session
  std::string failure;
};

TClientResult RunClient(uint16_t port, int index, const fs::path& tree) {
  TClientResult result;
  TKelvaraMainThreadQueue main;
  auto client = std::make_unique<TKelvaraCSClient>(main);
  TKelvaraCSClient& c = *client;
  bool idle = false, authenticated = false;
  c.Host = "127.0.0.1";
  c.Port = port;
  c.CheckForClientUpdates = false;
  c.CheckForJobUpdates = false;
  c.OnShutdownWait = [&](TKelvaraCSClient&) { main.ProcessPending(); };
  c.OnThreadIdle = [&](TKelvaraCSClient&) { idle = true; };
  c.OnAuthCompleted = [&](TKelvaraCSClient&) { authenticated = true; };
  int runs = 0;
  c.OnBackupDone = [&](TKelvaraCSClient&) { (runs == 0 ? result.done : result.secondDone) = true; };
  c.OnBackupFailed = [&](TKelvaraCSClient&, int32_t code, const std::string& msg) {
    result.failure = std::to_string(code) + ": " + msg;
  };
  c.OnServerError = [&](TKelvaraCSClient&, int32_t code, const std::string& msg) {
    result.failure = "server error " + std::to_string(code) + ": " + msg;
  };
  c.CurrentJob.Title = "Load " + std::to_string(index);
  c.CurrentJob.BackupType = index % 2 == 0 ? btNormal : btDeduplication;
  c.CurrentJob.Mode = bmFull;
  auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
  item->SetPath(tree.string());
  item->Filters.AddFilter(sfkFile, false, "*");
  item->Filters.AddFilter(sfkFolder, false, "*");
  c.CurrentJob.IncludeItems.Add(std::move(item));

  c.Login("load" + std::to_string(index), "pw");
  if (!main.PumpUntil([&] { return idle; }, 120s) || !authenticated) {
    result.failure = "login did not complete";
  } else {
    result.loggedIn = true;
    idle = false;
    c.StartBackup();
    if (!main.PumpUntil([&] { return idle; }, 240s)) result.failure = "backup did not end";
    // The same job again in the same session (a full run: an incremental one needs the
    // archive contents commands, which this server does not have yet).
    runs = 1;
    idle = false;
    c.StartBackup();
    if (!main.PumpUntil([&] { return idle; }, 240s))
      result.failure += " / second backup did not end";
  }
  c.ShutdownAndWait();
  client.reset();
  main.ProcessPending();
  return result;
}

TEST(ServerLoad, FiftyClientsBackUpAtOnceAndEveryArchiveHoldsItsTree) {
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

  test::TempDir sources;
  std::vector<std::map<std::string, std::string>> trees;
  for (int i = 0; i < kClients; ++i)
    trees.push_back(MakeTree(sources.path() / std::to_string(i), 1000 + static_cast<uint32_t>(i)));

  std::vector<TClientResult> results(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back(
        [&, i] { results[i] = RunClient(server.Port(), i, sources.path() / std::to_string(i)); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_TRUE(results[i].done) << "client " << i << ": " << results[i].failure;
    EXPECT_TRUE(results[i].secondDone) << "client " << i << ", second run: " << results[i].failure;
  }

  EXPECT_TRUE(ServerProcess::WaitUntil([&] { return server.ClientCount() == 0; }))
      << "client count stays at " << server.ClientCount();
  if (HasFailure()) ADD_FAILURE() << "server said: " << server.ErrorOutput().substr(0, 3000);
  // Bounded: the sessions' buffers and the databases' caches, far from what 50 trees hold
  // together would need if anything kept them.
  const int64_t peakKB = StatusValueKB(server.Pid(), "VmHWM");
  EXPECT_GT(peakKB, 0);
  EXPECT_LT(peakKB, 512 * 1024) << "peak resident memory " << peakKB << " KB";

  // Every archive holds its tree: the files by name, each one's bytes as they were.
  const fs::path storage = server.Home() / "storage";
  TKelvaraStorageDatabase db(storage);
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    const std::string user = "load" + std::to_string(i);
    TKelvaraArchiveList archives;
    db.GetUserArchives(user, 0, 0, archives);
    ASSERT_EQ(archives.Count(), 2);
    for (int a = 0; a < 2; ++a) {
      const fs::path path = storage / user / archives.GetItem(a)->FileName;
      TKelvaraFilesAndFolders contents;
      contents.LoadFromArchive(path.string(), nullptr, 0, nullptr);
      const std::string raw = test::ReadFile(path);
      const std::string pages = fs::exists(storage / user / kChunkPageFileName)
                                    ? test::ReadFile(storage / user / kChunkPageFileName)
                                    : "";
      std::map<std::string, std::string> got;
      for (int k = 0; k < contents.Files.Count(); ++k) {
        const TKelvaraArchiveFileDescriptor* f = contents.Files.GetItem(k);
        if (f->IsFolder()) continue;
        std::string data;
        if (f->Flags & FileFlagDeduplicated) {
          ByteReader refs(raw.data() + f->ArcOffset, static_cast<size_t>(f->CompressedSize));
          while (refs.Remaining() >= 16) {
            refs.I64();
            const int64_t page = refs.I64();
            if ((page + 1) * kChunkPageSize > static_cast<int64_t>(pages.size())) break;
            data.append(pages, static_cast<size_t>(page * kChunkPageSize + kChunkPageHeaderSize),
                        kChunkSize);
          }
          data.resize(std::min(data.size(), static_cast<size_t>(f->FileSize)));
        } else {
          data =
              raw.substr(static_cast<size_t>(f->ArcOffset), static_cast<size_t>(f->CompressedSize));
          if (f->Flags & FileFlagCompressed) data = Inflate(data);
        }
        const std::string abs =
            contents.AbsolutePath(*const_cast<TKelvaraArchiveFileDescriptor*>(f));
        const std::string root = (sources.path() / std::to_string(i)).string() + "/";
        got[abs.rfind(root, 0) == 0 ? abs.substr(root.size()) : abs] = data;
      }
      EXPECT_EQ(got.size(), trees[i].size());
      for (const auto& [name, data] : trees[i]) {
        auto it = got.find(name);
        if (it == got.end()) {
          ADD_FAILURE() << "missing " << name;
          continue;
        }
        EXPECT_TRUE(it->second == data)
            << name << ": " << it->second.size() << " bytes, expected " << data.size();
      }
    }
  }

  // The log accounts for every session: each connection is closed again, each client logged
  // in once and got its archive.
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
  EXPECT_GE(opened, static_cast<size_t>(kClients));
  EXPECT_EQ(opened, count("has been closed.") + count("disconnected from the server."));
  EXPECT_EQ(count("has been authenticated successfully."), static_cast<size_t>(kClients));
  EXPECT_EQ(count("created for user"), static_cast<size_t>(2 * kClients));
}

}  // namespace
}  // namespace kelvara
