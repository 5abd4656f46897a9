// Backup throughput over loopback: a full normal backup, an unchanged incremental and a
// deduplicated backup of a generated tree, each as MB/s of the tree, beside the time that
// `tar -c` of the same tree to /dev/null takes in the same run. The receiving side is an
// in-process sink that follows the upload protocol (it inflates nothing and stores nothing but
// the chunk keys and the last file list), so the figures are the client's cost plus loopback.
// Usage: kvb_bench_backup [megabytes, default 1024] [folder for the tree, default a temp folder]
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "client/engine/BackupRun.h"
#include "code/KelvaraPacketCodes.h"

using namespace kelvara;
namespace fs = std::filesystem;

namespace {

class TBenchThread : public TKelvaraNetworkThread {
 public:
  TBenchThread(std::unique_ptr<TClientThreadSocket> s, bool connect,
               std::function<void(TBenchThread&)> body)
      : TKelvaraNetworkThread(std::move(s), connect), body_(std::move(body)) {}
  ~TBenchThread() override { WaitFor(); }
  std::string Error;

 protected:
  void ServiceLoop() override {
    try {
      body_(*this);
    } catch (const std::exception& e) {
      Error = e.what();
    }
  }

 private:
  std::function<void(TBenchThread&)> body_;
};

uint32_t Le32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

struct TSink {
  bool exists = false;
  TKelvaraArchiveID series = CreateArchiveID();
  int32_t last = 0;
  std::vector<std::string> folders, files;
  std::set<std::string> chunks;  // CRC and MD5 bytes
};

void SinkUpload(TBenchThread& t, TSink& s) {
  uint16_t code;
  int32_t count, id;
  std::string text;
  std::vector<std::string> folders, files;
  t.ReceiveIntPacket(code, count);
  for (int32_t i = 0; i < count; ++i) t.ReceiveStringPacket(code, text), folders.push_back(text);
  t.ReceiveIntPacket(code, count);
  for (int32_t i = 0; i < count; ++i) t.ReceiveStringPacket(code, text), files.push_back(text);
  std::vector<uint8_t> raw(16384);
  for (;;) {
    t.ReceiveIntPacket(code, id);
    if (code == cmdEndOfFiles) break;
    if (code == cmdAbortBackup) return;
    if (code == cmdSkipFile) continue;
    uint32_t length;
    if (code == cmdFileStream) {
      bool ended = false;
      while (!ended) {
        const uint8_t* block;
        t.StreamReceiveBlock(false, block, ended, length);
      }
    } else {
      for (;;) {
        uint8_t batch[kChunkBatchBlockSize];
        t.ReceivePacket(code, length, sizeof batch, batch);
        if (code == cmdEndOfChunks) break;
        uint32_t n = Le32(batch);
        std::vector<std::string> keys;
        for (uint32_t i = 0; i < n; ++i) {
          std::string key(reinterpret_cast<char*>(batch + 4 + 4 * i), 4);
          key.append(reinterpret_cast<char*>(batch + 68 + 16 * i), 16);
          bool known = s.chunks.count(key) > 0;
          for (auto& k : keys) known |= k == key;
          batch[324 + i] = known ? 0 : 1;
          keys.push_back(key);
        }
        t.SendPacket(rplChunkNeeds, batch, sizeof batch);
        for (uint32_t i = 0; i < n; ++i) {
          if (batch[324 + i] == 0) continue;
          uint8_t head[kChunkDataBlockSize];
          t.ReceivePacket(code, length, sizeof head, head);
          uint32_t size = Le32(head + 4);
          for (uint32_t pos = 0; pos < size;) {
            int got = 0;
            t.ReceiveRawData(raw.data(), std::min<uint32_t>(4096, size - pos), got);
            if (got <= 0) throw std::runtime_error("chunk data cut short");
            pos += static_cast<uint32_t>(got);
          }
        }
        for (auto& k : keys) s.chunks.insert(k);
      }
      uint8_t size[8];
      t.ReceivePacket(code, length, sizeof size, size);
    }
    uint8_t digest[16];
    t.ReceivePacket(code, length, sizeof digest, digest);
  }
  t.SendIntPacket(rplFilesReceived, 0);
  t.SendIntPacket(rplBackupRegistered, 1);
  s.exists = true;
  ++s.last;
  s.folders = std::move(folders);
  s.files = std::move(files);
}

void Sink(TBenchThread& t, TSink& s, bool dedupe) {
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    uint16_t code;
    uint32_t length;
    t.ReceivePacket(code, length, static_cast<uint32_t>(buf.size()), buf.data());
    ByteWriter w;
    switch (code) {
      case cmdFindBackupID: {
        WriteArchiveID(w, s.series);
        auto b = w.Take();
        t.SendPacket(s.exists ? rplBackupIDFound : rplBackupIDNew, b.data(), 20);
        break;
      }
      case cmdGetArchiveType: t.SendIntPacket(rplArchiveType, dedupe ? 1 : 0); break;
      case cmdGetLastSequence: t.SendIntPacket(rplSequence, s.last); break;
      case cmdGetSequenceBefore: t.SendIntPacket(rplSequence, 0); break;
      case cmdGetBaseContents:
        t.SendIntPacket(rplFolderCount, static_cast<int32_t>(s.folders.size()));
        for (auto& f : s.folders) t.SendStringPacket(rplFolderItem, f);
        t.SendIntPacket(rplFileCount, static_cast<int32_t>(s.files.size()));
        for (auto& f : s.files) t.SendStringPacket(rplFileItem, f);
        break;
      case cmdBeginBackup:
        t.SendIntPacket(rplBackupAccepted, 0);
        SinkUpload(t, s);
        break;
      default: throw std::runtime_error("unexpected command");
    }
  }
}

// Seconds for one run of the job against the sink.
double RunOnce(const TKelvaraBackupJob& job, TSink& sink, std::string& outcome) {
  TServerThreadSocket listener;
  listener.BindAddress = htonl(INADDR_LOOPBACK);
  listener.Listen();
  auto socket = std::make_unique<TClientThreadSocket>();
  socket->Host = "127.0.0.1";
  socket->Port = listener.Port;
  auto start = std::chrono::steady_clock::now();
  TBenchThread client(std::move(socket), true, [&](TBenchThread& t) {
    TKelvaraBackupEvents events;
    events.NoNewFiles = [&] { outcome = "no new files"; };
    events.BackupDone = [&] { outcome = "done"; };
    events.FileOpenError = [](const std::string&) { return TBackupOpenErrorAnswer::Skip; };
    TKelvaraBackupRun run(t, job, false, events);
    try {
      run.Execute();
    } catch (...) {
      t.Socket().Close();
      throw;
    }
    t.Socket().Close();
  });
  client.Start();
  TBenchThread server(listener.Accept(), false,
                      [&](TBenchThread& t) { Sink(t, sink, job.BackupType == btDeduplication); });
  server.Start();
  client.WaitFor();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  server.WaitFor();
  if (!client.Error.empty()) outcome = "failed: " + client.Error;
  return seconds;
}

// Files of 8 MB for three quarters of the size, the rest as 16 KB to 256 KB files in nested
// folders; half of each file's 4 KB pieces repeat, so compression has something to do.
uint64_t MakeTree(const fs::path& root, uint64_t bytes) {
  std::mt19937_64 rng(42);
  std::vector<char> piece(4096);
  uint64_t made = 0;
  int index = 0;
  auto write = [&](const fs::path& p, uint64_t size) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    for (uint64_t pos = 0; pos < size; pos += piece.size()) {
      if ((pos / piece.size()) % 2 == 0)
        for (auto& c : piece) c = static_cast<char>(rng());
      out.write(piece.data(), static_cast<std::streamsize>(std::min<uint64_t>(piece.size(), size - pos)));
    }
    made += size;
  };
  while (made < bytes * 3 / 4) write(root / "big" / ("file " + std::to_string(index++) + ".bin"), 8u << 20);
  while (made < bytes) {
    uint64_t size = (16u << 10) + rng() % (240u << 10);
    write(root / ("d" + std::to_string(index % 20)) / ("e" + std::to_string(index % 7)) /
              ("small " + std::to_string(index) + ".dat"),
          size);
    ++index;
  }
  return made;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  fs::path root = argc > 2 ? fs::path(argv[2])
                           : fs::temp_directory_path() / ("kvb_bench_backup." + std::to_string(::getpid()));
  bool own = argc <= 2;
  uint64_t bytes = MakeTree(root / "tree", megabytes << 20);
  double mb = static_cast<double>(bytes) / (1 << 20);
  std::printf("tree: %.0f MB in %s\n", mb, (root / "tree").c_str());

  auto start = std::chrono::steady_clock::now();
  std::string command = "tar -cf - -C '" + (root / "tree").string() + "' . > /dev/null";
  int rc = std::system(command.c_str());
  double tarSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-34s %8.2f s %9.1f MB/s%s\n", "tar -c to /dev/null", tarSeconds, mb / tarSeconds,
              rc == 0 ? "" : " (tar failed)");

  auto job = [&](TKelvaraBackupType type, TKelvaraBackupMode mode, uint8_t level) {
    auto j = std::make_unique<TKelvaraBackupJob>();
    j->Title = "bench";
    j->BackupType = type;
    j->Mode = mode;
    j->CompressionLevel = level;
    auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
    item->SetPath((root / "tree").string());
    item->Filters.AddFilter(sfkFile, false, "*");
    item->Filters.AddFilter(sfkFolder, false, "*");
    j->IncludeItems.Add(std::move(item));
    return j;
  };
  auto report = [&](const char* name, double seconds, const std::string& outcome) {
    std::printf("%-34s %8.2f s %9.1f MB/s  (%s)\n", name, seconds, mb / seconds, outcome.c_str());
  };
  TSink normal;
  std::string outcome;
  auto full = job(btNormal, bmIncremental, 1);
  report("full normal backup (level 1)", RunOnce(*full, normal, outcome), outcome);
  report("unchanged incremental", RunOnce(*full, normal, outcome), outcome);
  auto plain = job(btNormal, bmFull, 0);
  TSink uncompressed;
  report("full normal backup (no compression)", RunOnce(*plain, uncompressed, outcome), outcome);
  TSink dedupe;
  auto dd = job(btDeduplication, bmFull, 0);
  report("deduplicated backup", RunOnce(*dd, dedupe, outcome), outcome);
  report("deduplicated backup, again", RunOnce(*dd, dedupe, outcome), outcome);
  if (own) fs::remove_all(root);
  return 0;
}
