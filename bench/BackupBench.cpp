// Backup throughput over loopback: a full normal backup, an unchanged incremental and a
// deduplicated backup of a generated tree, each as MB/s of the tree, beside the time that
// `tar -c` of the same tree to /dev/null takes in the same run.
// Two receivers are timed: the real kelvarasvc (started with a private home, driven through the
// client component as a program would drive it), and an in-process sink that follows the upload
// protocol but stores nothing, so that the second set of figures is the client's own cost.
// Usage: kvb_bench_backup [megabytes, default 1024] [folder for the tree, default a temp folder]
//        [--sink-only] [--dedupe-only] [--tree DIR] [--small-files] [--only TEXT]... [--cold]
// --tree DIR times the existing tree DIR as it is (nothing generated, changed or removed).
// --dedupe-only times only the two deduplicated backups (for profiling that path alone).
// --small-files generates a tree of many small files (bench::MakeSmallFilesTree) instead.
// --only TEXT runs only the rows whose name holds TEXT (for profiling one of them); given more
// than once, the rows whose name holds any of them.
// --cold drops the server's chunk page file from the page cache before each deduplicated run
// into kelvarasvc, so that its pages are read from the disk.
// After the server runs the server's peak resident memory is printed.
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/BenchUsage.h"
#include "bench/BenchLoopback.h"
#include "bench/BenchTree.h"
#include "client/engine/BackupRun.h"
#include "code/KelvaraPacketCodes.h"
#ifdef KVB_BENCH_WITH_SERVER
#include "client/engine/KelvaraCSClient.h"
#include "server/KelvaraDatabase.h"
#include "support/ServerProcess.h"
#endif

using namespace kelvara;
using bench::TBenchThread;
namespace fs = std::filesystem;

namespace {

uint32_t Le32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// What one run did, for the report line.
struct TRunResult {
  double Seconds = 0;
  std::string Outcome;
  int64_t BytesSent = -1;  // the engine's counter; -1 when not read
};

// ---- the in-process sink ----------------------------------------------------------------------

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
            t.ReceiveRawData(raw.data(), std::min<size_t>(raw.size(), size - pos), got);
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

// One run of the job against the sink. The client closes its socket when the run ends, which
// ends the sink's loop.
TRunResult RunAgainstSink(const TKelvaraBackupJob& job, TSink& sink) {
  TRunResult result;
  bench::TLoopbackRun run = bench::RunLoopbackPair(
      [&](TBenchThread& t) {
        ::pthread_setname_np(::pthread_self(), "kvb-session");
        TKelvaraBackupEvents events;
        events.NoNewFiles = [&] { result.Outcome = "no new files"; };
        events.BackupDone = [&] { result.Outcome = "done"; };
        events.FileOpenError = [](const std::string&) { return TBackupOpenErrorAnswer::Skip; };
        TKelvaraBackupRun backup(t, job, false, events);
        try {
          backup.Execute();
        } catch (...) {
          t.Socket().Close();
          throw;
        }
        t.Socket().Close();
        TKelvaraBackupStatistics& s = t.Statistics();
        s.Lock();
        result.BytesSent = s.BytesSent;
        s.Unlock();
      },
      [&](TBenchThread& t) {
        ::pthread_setname_np(::pthread_self(), "bench-sink");
        Sink(t, sink, job.BackupType == btDeduplication);
      });
  result.Seconds = run.Seconds;
  if (!run.ConnectingError.empty()) result.Outcome = "failed: " + run.ConnectingError;
  return result;
}

struct TJobSpec {
  std::string Title;
  TKelvaraBackupType Type;
  TKelvaraBackupMode Mode;
  uint8_t Level;
};

// The job backs up the whole tree.
void FillJob(TKelvaraBackupJob& j, const TJobSpec& spec, const fs::path& tree) {
  j.Title = spec.Title;
  j.BackupType = spec.Type;
  j.Mode = spec.Mode;
  j.CompressionLevel = spec.Level;
  j.IncludeItems.Clear();
  auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
  item->SetPath(tree.string());
  item->Filters.AddFilter(sfkFile, false, "*");
  item->Filters.AddFilter(sfkFolder, false, "*");
  j.IncludeItems.Add(std::move(item));
}

std::unique_ptr<TKelvaraBackupJob> MakeJob(const TJobSpec& spec, const fs::path& tree) {
  auto j = std::make_unique<TKelvaraBackupJob>();
  FillJob(*j, spec, tree);
  return j;
}

#ifdef KVB_BENCH_WITH_SERVER
// ---- the real server --------------------------------------------------------------------------

// A logged-in client component against a running kelvarasvc, pumped by the bench's thread.
class TServerSession {
 public:
  explicit TServerSession(uint16_t port) {
    TKelvaraCSClient& c = *client_;
    c.Host = "127.0.0.1";
    c.Port = port;
    c.AllowCustomCommands = false;
    c.OnShutdownWait = [this](TKelvaraCSClient&) { main_.ProcessPending(); };
    c.OnAuthCompleted = [this](TKelvaraCSClient&) { ready_ = true; };
    c.OnAuthFailure = [this](TKelvaraCSClient&, int32_t, const std::string& m) { Failure = m; };
    c.OnServerError = [this](TKelvaraCSClient&, int32_t, const std::string& m) { Failure = m; };
    c.OnThreadIdle = [this](TKelvaraCSClient&) { idle_ = true; };
    c.OnShutdownComplete = [this](TKelvaraCSClient&) { ended_ = true; };
    c.OnBackupDone = [this](TKelvaraCSClient&) { Finish("done"); };
    c.OnNoNewFiles = [this](TKelvaraCSClient&) { Finish("no new files"); };
    c.OnBackupTypeMismatch = [this](TKelvaraCSClient&) { Finish("type mismatch"); };
    c.OnBackupFailed = [this](TKelvaraCSClient&, int32_t code, const std::string& m) {
      Finish("failed " + std::to_string(code) + ": " + m);
    };
    c.OnFileOpenError = [](TKelvaraCSClient&, const std::string&,
                           TKelvaraCSClientFileOpenErrorAction& action) {
      action = TKelvaraCSClientFileOpenErrorAction::oeaSkip;
    };
    c.Login("bench", "bench-pw");
    // The login command ends with OnThreadIdle; a run must not take that for its own end.
    main_.PumpUntil([&] { return idle_ || ended_; }, std::chrono::seconds(60));
  }
  ~TServerSession() { client_->ShutdownAndWait(); }
  bool Ready() const { return ready_; }
  std::string Failure;

  TRunResult Run(const TJobSpec& spec, const fs::path& tree) {
    result_ = TRunResult();
    if (ended_) {
      result_.Outcome = "session ended: " + Failure;
      return result_;
    }
    FillJob(client_->CurrentJob, spec, tree);
    idle_ = false;
    const auto start = std::chrono::steady_clock::now();
    client_->StartBackup();
    main_.PumpUntil([&] { return idle_ || ended_; }, std::chrono::hours(24));
    result_.Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result_;
  }

 private:
  void Finish(const std::string& outcome) {
    result_.Outcome = outcome;
    if (TKelvaraBackupStatistics* s = client_->SessionStatistics()) {
      s->Lock();
      result_.BytesSent = s->BytesSent;
      s->Unlock();
    }
  }

  TKelvaraMainThreadQueue main_;
  std::unique_ptr<TKelvaraCSClient> client_ = std::make_unique<TKelvaraCSClient>(main_);
  TRunResult result_;
  bool ready_ = false, idle_ = false, ended_ = false;
};
#endif

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as soon as it is known
  bool sinkOnly = false, dedupeOnly = false, smallFiles = false, cold = false;
  std::vector<std::string> only;
  // ParseTreeArguments closes it with the environment the benchmarks share.
  static const char* const usage =
      "usage: kvb_bench_backup [megabytes] [folder] [--sink-only] [--dedupe-only] [--tree DIR]\n"
      "                        [--small-files] [--only TEXT]... [--cold]\n"
      "Times full, incremental and deduplicated backups of a generated tree over loopback, into\n"
      "the real kelvarasvc and into an in-process sink, beside tar of the same tree.\n"
      "  megabytes      size of the generated tree (default 1024)\n"
      "  folder         where the tree is generated (default a new folder in $TMPDIR or /tmp,\n"
      "                 removed afterwards)\n"
      "  --sink-only    times the in-process sink only\n"
      "  --dedupe-only  times only the two deduplicated backups\n"
      "  --tree DIR     times the existing tree DIR as it is\n"
      "  --small-files  generates a tree of many small files: thousands of 0 to 64 KB, a few\n"
      "                 hundred of 64 KB to 4 MB in nested folders, four large ones\n"
      "  --only TEXT    runs only the rows whose name holds TEXT (given more than once: any)\n"
      "  --cold         drops kelvarasvc's chunk page file from the page cache before each\n"
      "                 deduplicated run into it\n"
      "Environment:\n"
      "  KELVARA_BACKUP_WORKERS  the worker threads of a backup (default one per core, at\n"
      "                          most 16)\n"
      "  KELVARA_REGISTRY        the registry store's folder (default one in the benchmark's\n"
      "                          folder)\n";
  bench::TreeArguments args;
  if (const int status = bench::ParseTreeArguments(
          argc, argv, "kvb_bench_backup", usage, args,
          {{"--sink-only", &sinkOnly},
           {"--dedupe-only", &dedupeOnly},
           {"--small-files", &smallFiles},
           {"--cold", &cold},
           {"--only", nullptr, [&](const char* value) { only.push_back(value); }}});
      status >= 0)
    return status;
  const fs::path& root = args.root;
  const fs::path& tree = args.tree;
  uint64_t bytes = !args.given.empty() ? bench::TreeBytes(tree)
                   : smallFiles        ? bench::MakeSmallFilesTree(tree, args.megabytes << 20, 42)
                                       : bench::MakeTree(tree, args.megabytes << 20, 42);
  double mb = static_cast<double>(bytes) / (1 << 20);
  std::printf("tree: %.0f MB in %s\n", mb, tree.c_str());

  auto start = std::chrono::steady_clock::now();
  // Through a pipe: GNU tar notices an archive that is /dev/null itself and then skips reading
  // the files, which would time nothing.
  std::string command = "tar -cf - -C '" + tree.string() + "' . | cat > /dev/null";
  int rc = std::system(command.c_str());
  double tarSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-44s %8.2f s %9.1f MB/s%s\n", "tar -c to /dev/null", tarSeconds, mb / tarSeconds,
              rc == 0 ? "" : " (tar failed)");

  auto wanted = [&](const char* name) {
    if (only.empty()) return true;
    for (const auto& text : only)
      if (std::string(name).find(text) != std::string::npos) return true;
    return false;
  };
  auto report = [&](const char* name, const TRunResult& r) {
    std::printf("%-44s %8.2f s %9.1f MB/s  (%s", name, r.Seconds, mb / r.Seconds,
                r.Outcome.c_str());
    if (r.BytesSent >= 0) std::printf(", %.1f MB sent", static_cast<double>(r.BytesSent) / (1 << 20));
    std::printf(")\n");
  };
  // The first run of an incremental job is a full one; its second run finds nothing changed.
  const TJobSpec full{"bench", btNormal, bmIncremental, 1};
  const TJobSpec plain{"bench plain", btNormal, bmFull, 0};
  const TJobSpec dedupe{"bench dedup", btDeduplication, bmFull, 0};

#ifdef KVB_BENCH_WITH_SERVER
  if (!sinkOnly) {
    // The program beside this build unless KELVARA_BIN names another; settings of the run go
    // into the bench's own folder.
    setenv("KELVARA_BIN", KVB_BIN_DIR, 0);
    fs::create_directories(root / "registry");
    setenv("KELVARA_REGISTRY", (root / "registry").c_str(), 0);
    try {
      test::ServerProcess server;
      server.WithConfig([](TKelvaraConfigDatabase& db) {
        db.AddUser("bench", "bench-pw", kAccountNormal, "bench");
      });
      server.Start();
      std::printf("-- kelvarasvc over loopback, through the client component\n");
      // One session per run, so that a run that ends its session does not take the next
      // ones along; the server has to see the previous session go before the next login.
      auto runOnServer = [&](const char* name, const TJobSpec& spec) {
        if (!wanted(name)) return;
        test::ServerProcess::WaitUntil([&] { return server.ClientCount() == 0; });
        if (cold && spec.Type == btDeduplication &&
            !bench::DropFromPageCache(server.Home() / "storage" / "bench" / "BLK16.DAT"))
          std::printf("(%s: the page file stayed in the page cache)\n", name);
        TServerSession session(server.Port());
        if (!session.Ready()) throw std::runtime_error("login failed: " + session.Failure);
        report(name, session.Run(spec, tree));
      };
      if (!dedupeOnly) {
        runOnServer("full normal backup (level 1)", full);
        runOnServer("unchanged incremental", full);
        runOnServer("full normal backup (no compression)", plain);
        runOnServer("full normal backup (level 6)", TJobSpec{"bench level 6", btNormal, bmFull, 2});
      }
      runOnServer("deduplicated backup", dedupe);
      runOnServer("deduplicated backup, again", dedupe);
      std::printf("kelvarasvc peak resident memory: %.1f MB\n",
                  static_cast<double>(bench::PeakResidentKB(server.Pid())) / 1024);
    } catch (const std::exception& e) {
      std::printf("kelvarasvc runs skipped: %s\n", e.what());
    }
  }
#else
  (void)sinkOnly;
#endif

  std::printf("-- engine alone, against an in-process sink\n");
  auto fullJob = MakeJob(full, tree), plainJob = MakeJob(plain, tree),
       dedupeJob = MakeJob(dedupe, tree);
  auto runOnSink = [&](const char* name, TKelvaraBackupJob& job, TSink& sink) {
    if (wanted(name)) report(name, RunAgainstSink(job, sink));
  };
  if (!dedupeOnly) {
    TSink normal;
    runOnSink("full normal backup (level 1)", *fullJob, normal);
    runOnSink("unchanged incremental", *fullJob, normal);
    TSink uncompressed;
    runOnSink("full normal backup (no compression)", *plainJob, uncompressed);
  }
  TSink dedupeSink;
  runOnSink("deduplicated backup", *dedupeJob, dedupeSink);
  runOnSink("deduplicated backup, again", *dedupeJob, dedupeSink);
  if (args.ownRoot) fs::remove_all(root);
  return 0;
}
