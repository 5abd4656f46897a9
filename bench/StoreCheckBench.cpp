// The check that brings an unverified chunk store back to verified (VerifyChunkStore), on a
// deduplicated store of generated data that the real kelvarasvc built from uploads:
// - its speed in MB of page file a second, called in this process on the store of the stopped
//   server after a `touch` of BLK16.DAT (what an administrator's copy without times does),
//   once with the account's files in the page cache and once with them dropped from it first;
// - what other accounts wait meanwhile: with the server checking unverified stores itself
//   every 200 ms, their logins and small normal and deduplicated backups are timed
//   while the server checks the big store (its page file touched again for each check, half of
//   the times dropped from the page cache first), and while the server is idle, one session at
//   a time.
// The server's own checks are seen from outside: one starts when the server opens the account's
// page file and ends when the monthly log says the store was checked.
// - how the check fares under back-to-back deduplicated backups of new data into kelvarasvc,
//   each followed by the deletion of the archive before it, on the store made unverified: the
//   time until it verifies the store, checked every second by a thread of this process (the
//   server's own checks are off), and the pages it read until then (its thread's reads);
// - its peak memory (the heap it takes beyond what was in use before, sampled every
//   millisecond): on the store, and on a synthetic index of at least 10 M chunk rows (at the
//   default size) over a small page file whose headers hold them all.
// Usage: kvb_bench_storecheck [megabytes (default 256)]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <malloc.h>

#include <fstream>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchUsage.h"
#include "code/KelvaraCSRecords.h"
#include "code/KelvaraPacketCodes.h"
#include "server/KelvaraChunkStorage.h"
#include "server/ChunkStoreVerification.h"
#include "server/KelvaraDatabase.h"
#include "server/UploadClient.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"

using namespace kelvara;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kOwner = "large";  // the account whose store is checked
constexpr const char* kOwnerPassword = "large-pw";
constexpr size_t kChunksPerFile = 256;     // 4 MB files
constexpr size_t kFilesPerArchive = 16;    // 64 MB archives
constexpr size_t kSmallBackup = 4 * kChunkSize;  // the other account's backups: 64 KB
constexpr int kIdleRounds = 30;            // rounds of the three measures with the server idle
constexpr int kServerChecks = 20;          // the server's own checks timed against (10 warm, 10 cold)
constexpr int kDirectRuns = 3;             // calls in this process, warm and cold each

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Data no other call repeats: `chunks` whole chunks from the generator state `x`.
std::vector<uint8_t> Generated(size_t chunks, uint64_t& x) {
  std::vector<uint8_t> data(chunks * kChunkSize);
  for (size_t i = 0; i < data.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(data.data() + i, &x, 8);
  }
  return data;
}

// A session of `user` that waits for the server to have ended the account's last one; throws
// what stopped it.
void RunSession(uint16_t port, const char* user, const char* password,
                const test::TScriptedClient::TScript& script) {
  for (int attempt = 0;; ++attempt) {
    test::TScriptedClient client(port, user, password);
    const test::TClientOutcome outcome = client.Run(script);
    if (outcome.done) return;
    if (outcome.refused != lrAlreadyLoggedIn || attempt == 2000)
      throw std::runtime_error(std::string("a session of ") + user + " ended early: " +
                               (outcome.refused >= 0 ? "login refused (" +
                                                           std::to_string(outcome.refused) + ")"
                                                     : outcome.message));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The time of `touch`: BLK16.DAT no longer matches the stamp its index recorded.
void Touch(const fs::path& file) {
  if (::utimensat(AT_FDCWD, file.c_str(), nullptr, 0) != 0)
    throw std::runtime_error("could not touch " + file.string());
}

// Every file of the account's folder (page file, index, archives) out of the page cache.
void DropFolderFromPageCache(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file() && !bench::DropFromPageCache(entry.path()))
      std::printf("(%s stayed in the page cache)\n", entry.path().filename().c_str());
}

// The server's own checks of the big store, seen from outside: polls whether kelvarasvc has the
// store's page file open and how often the monthly log says the store was checked.
class TCheckWatcher {
 public:
  struct TWindow {
    Clock::time_point Touched, Start, End;
    bool StartSeen = false;  // the open page file was seen; otherwise Start is the touch
  };

  TCheckWatcher(pid_t pid, fs::path pageFile, fs::path logFolder)
      : fdFolder_("/proc/" + std::to_string(pid) + "/fd"),
        pageFile_(std::move(pageFile)),
        logFolder_(std::move(logFolder)),
        line_(std::string("Account \"") + kOwner + "\": its chunk store was checked against") {
    said_ = Said();
    thread_ = std::thread([this] { Run(); });
  }
  ~TCheckWatcher() {
    stop_ = true;
    thread_.join();
  }

  // The page file was touched just now: the next check is timed.
  void Arm(Clock::time_point touched) {
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = TWindow{touched, touched, touched, false};
    armed_ = true;
  }
  bool Armed() const { return armed_; }
  std::vector<TWindow> Windows() {
    std::lock_guard<std::mutex> lock(mutex_);
    return windows_;
  }
  // Checks the log named that the watcher was not armed for (none unless a check ran unasked).
  size_t Unasked() const { return unasked_; }

 private:
  // The lines the log holds so far; reads only what the log files gained since the last call
  // (from the start of their last line), so that polling stays cheap as the log grows.
  size_t Said() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(logFolder_, ec)) {
      if (!entry.is_regular_file()) continue;
      TLogFile& log = logs_[entry.path().string()];
      std::FILE* f = std::fopen(entry.path().c_str(), "rb");
      if (!f) continue;
      std::string text;
      if (std::fseek(f, log.Read, SEEK_SET) == 0) {
        char buffer[65536];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
      }
      std::fclose(f);
      const size_t end = text.rfind('\n');
      if (end == std::string::npos) continue;
      log.Lines += test::Occurrences(text.substr(0, end + 1), line_);
      log.Read += static_cast<long>(end + 1);
    }
    size_t count = 0;
    for (const auto& [name, log] : logs_) count += log.Lines;
    return count;
  }
  bool PageFileOpen() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fdFolder_, ec)) {
      std::error_code link;
      if (fs::read_symlink(entry.path(), link) == pageFile_) return true;
    }
    return false;
  }

  void Run() {
    while (!stop_) {
      const bool open = armed_ && PageFileOpen();
      const auto now = Clock::now();
      const size_t said = Said();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (armed_ && open && !current_.StartSeen) {
          current_.Start = now;
          current_.StartSeen = true;
        }
        if (said > said_) {
          if (armed_) {
            current_.End = now;
            windows_.push_back(current_);
            armed_ = false;
          } else {
            ++unasked_;
          }
          said_ = said;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  struct TLogFile {
    long Read = 0;     // bytes read, up to the end of a line
    size_t Lines = 0;  // the lines counted in them
  };

  fs::path fdFolder_, pageFile_, logFolder_;
  std::string line_;
  std::map<std::string, TLogFile> logs_;  // only the watcher's thread uses them once it runs
  std::mutex mutex_;
  std::atomic<bool> stop_{false}, armed_{false};
  std::atomic<size_t> unasked_{0};
  size_t said_ = 0;
  TWindow current_;
  std::vector<TWindow> windows_;
  std::thread thread_;
};

enum TMeasure { kLogin, kNormalBackup, kDedupBackup, kMeasures };
const char* const kMeasureNames[kMeasures] = {"login", "normal backup of 64 KB",
                                              "deduplicated backup of 64 KB"};

struct TSample {
  TMeasure Measure;
  Clock::time_point Start, End;
};

// The other accounts' measures, taken in turn, one at a time, on a thread of its own: the login
// alone (from the connect to the server's information block), and whole sessions that back up
// one file of 64 KB of new data, normal and deduplicated (from the connect to the registration
// of the archive). Each measure has an account of its own, so that a session never waits for
// the end of its account's last one.
class TOtherAccounts {
 public:
  explicit TOtherAccounts(uint16_t port) : port_(port) {}
  ~TOtherAccounts() {
    if (thread_.joinable()) thread_.join();
  }

  static std::string Name(int measure) { return "other" + std::to_string(measure + 1); }
  static std::string Password(int measure) { return Name(measure) + "-pw"; }

  // Takes `rounds` rounds of the measures, or rounds until `stop` when rounds is 0.
  void Start(int rounds, const std::atomic<bool>* stop) {
    thread_ = std::thread([this, rounds, stop] {
      try {
        for (int i = 0; rounds == 0 ? !stop->load() : i < rounds; ++i)
          for (int m = 0; m < kMeasures; ++m) samples_.push_back(Take(static_cast<TMeasure>(m)));
      } catch (const std::exception& e) {
        error_ = e.what();
      }
    });
  }
  // Waits for the thread; its samples since the start. Throws what ended it early.
  std::vector<TSample> Join() {
    thread_.join();
    if (!error_.empty()) throw std::runtime_error(error_);
    return std::move(samples_);
  }

 private:
  TSample Take(TMeasure measure) {
    TSample s{measure, {}, {}};
    const bool dedupe = measure == kDedupBackup;
    test::TUploadFile file;
    file.name = dedupe ? "chunks.bin" : "plain.bin";
    if (measure != kLogin) file.data = Generated(kSmallBackup / kChunkSize, seed_);
    file.dedupe = dedupe;
    test::TDedupeOptions options;
    options.compress = false;
    // A login refused because the server has not yet ended the account's last session is no
    // sample: the next try is timed afresh.
    for (int attempt = 0;; ++attempt) {
      test::TScriptedClient client(port_, Name(measure), Password(measure));
      int32_t registered = 0;
      s.Start = Clock::now();
      const test::TClientOutcome outcome = client.Run([&](test::TScriptedClient& c) {
        if (measure == kLogin) {
          s.End = Clock::now();
        } else {
          registered = c.Backup(dedupe ? "small-dedup" : "small-normal", dedupe, {file}, options);
          s.End = Clock::now();
        }
        c.Logout();
      });
      if (outcome.done && registered >= 0) return s;
      if (outcome.refused != lrAlreadyLoggedIn || attempt == 2000)
        throw std::runtime_error(Name(measure) + ": " + kMeasureNames[measure] + " ended early: " +
                                 (outcome.refused >= 0
                                      ? "login refused (" + std::to_string(outcome.refused) + ")"
                                      : outcome.message));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  uint16_t port_;
  uint64_t seed_ = 0xD1B54A32D192ED03ull;
  std::thread thread_;
  std::vector<TSample> samples_;
  std::string error_;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

void PrintLatencies(const char* phase, const std::vector<TSample>& samples) {
  for (int m = 0; m < kMeasures; ++m) {
    std::vector<double> ms;
    for (const TSample& s : samples)
      if (s.Measure == m) ms.push_back(Ms(s.End - s.Start));
    if (ms.empty()) {
      std::printf("  %-13s %-30s no sample fell into it\n", phase, kMeasureNames[m]);
      continue;
    }
    std::printf("  %-13s %-30s %4zu samples  median %7.2f ms  max %8.2f ms\n", phase,
                kMeasureNames[m], ms.size(), Median(ms), *std::max_element(ms.begin(), ms.end()));
  }
}

// The store's check called here: seconds of each call, the store made unverified before each.
std::vector<double> TimeDirectChecks(const fs::path& folder, bool cold) {
  std::vector<double> seconds;
  for (int run = 0; run < kDirectRuns; ++run) {
    if (cold) DropFolderFromPageCache(folder);
    Touch(folder / kChunkPageFileName);
    const auto start = Clock::now();
    const TChunkStoreVerification v = VerifyChunkStore(folder);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (v.Outcome != TChunkStoreVerification::Verified)
      throw std::runtime_error("the check did not verify the store (outcome " +
                               std::to_string(static_cast<int>(v.Outcome)) + ")");
    if (v.RowsDropped != 0 || v.PagesFreed != 0 || v.PagesKept != 0)
      throw std::runtime_error("the check changed a store whose pages all hold their chunks");
    seconds.push_back(s);
  }
  return seconds;
}


// Bytes this thread has read so far (its read and pread calls, page file and index alike).
int64_t ThreadReadBytes() {
  std::ifstream io("/proc/self/task/" + std::to_string(::gettid()) + "/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

// The heap memory `fn` used at its peak beyond what was in use before, in MB (allocations of
// this process, SQLite's among them, sampled every millisecond on a thread of their own).
double PeakMemoryOf(const std::function<void()>& fn) {
  const auto inUse = [] {
    const struct mallinfo2 m = ::mallinfo2();
    return static_cast<int64_t>(m.uordblks + m.hblkhd);
  };
  const int64_t before = inUse();
  std::atomic<int64_t> peak{before};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      const int64_t now = inUse();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  try {
    fn();
  } catch (...) {
    done = true;
    sampler.join();
    throw;
  }
  done = true;
  sampler.join();
  return static_cast<double>(std::max<int64_t>(0, peak - before)) / (1 << 20);
}

// One check of an unverified store, made so by a `touch`; throws unless it verified it.
void CheckOnce(const fs::path& folder) {
  Touch(folder / kChunkPageFileName);
  const TChunkStoreVerification v = VerifyChunkStore(folder);
  if (v.Outcome != TChunkStoreVerification::Verified)
    throw std::runtime_error("the check did not verify " + folder.string() + " (outcome " +
                             std::to_string(static_cast<int>(v.Outcome)) + ")");
}

// A store of `rows` chunk rows over a page file of `pages` pages, written straight into its
// files: page p's header names a chunk of its own, and row r lies on page r mod `pages` with that
// chunk, so that every row holds and the check keeps all of them. Unverified (no stamp).
void MakeSyntheticStore(const fs::path& storage, const std::string& user, int64_t rows,
                        int64_t pages) {
  TKelvaraStorageDatabase db(storage);
  db.OpenUserIndex(user);
  const fs::path folder = storage / user;
  const auto md5Of = [](int64_t page) {
    TMD5Digest md5{};
    for (size_t i = 0; i < md5.size(); ++i) md5[i] = static_cast<uint8_t>((page * 31 + int64_t(i) * 7) & 0xff);
    return md5;
  };
  {
    TKelvaraChunkStorage file(folder / kChunkPageFileName);
    file.Open();
    const std::vector<uint8_t> zeros(kChunkSize, 0);
    for (int64_t page = 0; page < pages; ++page)
      file.WritePageAt(page, zeros.data(), static_cast<uint32_t>(page + 1), md5Of(page));
    file.Flush();
  }
  db.BeginIndexTransaction();
  for (int64_t row = 0; row < rows; ++row) {
    const int64_t page = row % pages;
    const TMD5Digest md5 = md5Of(page);
    db.Index().ExecPrepared("insert into chunks16K (crc32, md5, page) values (?, ?, ?)",
                            {page + 1, SQLBlob{std::string(md5.begin(), md5.end())}, page});
  }
  db.CommitIndex();
}

// Back-to-back deduplicated backups of new data by one account, each followed by the deletion of
// the archive before it, on a thread of its own until stopped.
class TBackToBack {
 public:
  TBackToBack(uint16_t port, fs::path storage, size_t chunksPerBackup)
      : port_(port), storage_(std::move(storage)), chunks_(chunksPerBackup) {
    thread_ = std::thread([this] {
      try {
        Run();
      } catch (const std::exception& e) {
        error_ = e.what();
      }
    });
  }
  ~TBackToBack() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Stops after the current backup; throws what ended the loop early.
  int Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (!error_.empty()) throw std::runtime_error("the back-to-back backups ended: " + error_);
    return backups_;
  }

 private:
  void Run() {
    uint64_t seed = 0x2545F4914F6CDD1Dull;
    bool previous = false;
    TKelvaraArchiveID last;
    while (!stop_) {
      test::TUploadFile file;
      file.name = "loop.bin";
      file.data = Generated(chunks_, seed);
      file.dedupe = true;
      test::TDedupeOptions options;
      options.compress = false;
      int32_t registered = -1;
      RunSession(port_, kOwner, kOwnerPassword, [&](test::TScriptedClient& c) {
        registered = c.Backup("loop", true, {file}, options);
      });
      if (registered < 0) throw std::runtime_error("a backup of the loop was not registered");
      ++backups_;
      TKelvaraStorageDatabase db(storage_);
      TKelvaraArchiveList archives;
      db.GetUserArchives(kOwner, 0, 0, archives);
      TKelvaraArchiveID newest;
      for (int i = 0; i < archives.Count(); ++i)
        if (archives.GetItem(i)->BackupName == "loop") newest = archives.GetItem(i)->ArchiveID;
      if (previous && !db.DeleteArchive(kOwner, last, true))
        throw std::runtime_error("an archive of the loop could not be deleted");
      last = newest;
      previous = true;
    }
  }

  uint16_t port_;
  fs::path storage_;
  size_t chunks_;
  std::atomic<bool> stop_{false};
  std::atomic<int> backups_{0};
  std::string error_;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  static const std::string text =
      std::string("usage: kvb_bench_storecheck [megabytes]\n"
                  "Builds a deduplicated chunk store of generated data through the real\n"
                  "kelvarasvc over loopback, then times the check of an unverified store\n"
                  "(MB of page file a second, warm and cold) and other accounts' logins and\n"
                  "small backups while the server checks that store and while it is idle;\n"
                  "then the time until a check verifies the store while back-to-back\n"
                  "backups and deletions go on, with the pages it read, and the check's peak\n"
                  "memory on the store and on a synthetic index of chunk rows.\n"
                  "  megabytes  the size of the store's page file BLK16.DAT (default 256)\n"
                  "Environment:\n") +
      bench::kRegistryEnvironment + bench::kServerBenchEnvironment;
  const char* const usage = text.c_str();
  uint64_t megabytes = 256;
  if (const int status = bench::ParseMegabytes(argc, argv, usage, megabytes); status >= 0)
    return status;
  const fs::path root = bench::ServerBenchFolder("kvb_bench_storecheck", KVB_BIN_DIR);
  int rc = 0;
  try {
    test::ServerProcess server;
    server.WithConfig([](TKelvaraConfigDatabase& db) {
      db.AddUser(kOwner, kOwnerPassword, kAccountNormal, kOwner);
      for (int m = 0; m < kMeasures; ++m)
        db.AddUser(TOtherAccounts::Name(m), TOtherAccounts::Password(m), kAccountNormal, "other");
    });
    // The server looks at the stores every 200 ms and checks an unverified one at once. No
    // trimming runs meanwhile: it takes the maintenance flag, which logins do wait for, and
    // is not what is timed here.
    server.SetEnv("KELVARA_STORE_CHECK_MS", "200");
    server.SetEnv("KELVARA_CLEANUP_ROUND_MS", "20");
    server.SetEnv("KELVARA_CLEANUP_CHECK_MS", "86400000");
    server.Start();
    const fs::path folder = server.Home() / "storage" / kOwner;
    const fs::path pageFile = folder / kChunkPageFileName;

    // The store: archives of up to 64 MB of chunks no other repeats, as many pages as asked.
    const size_t chunks = std::max<size_t>(1, static_cast<size_t>((megabytes << 20) / kChunkPageSize));
    const auto built = Clock::now();
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    size_t archives = 0;
    for (size_t done = 0; done < chunks; ++archives) {
      std::vector<test::TUploadFile> files;
      for (size_t f = 0; f < kFilesPerArchive && done < chunks; ++f) {
        const size_t n = std::min(kChunksPerFile, chunks - done);
        test::TUploadFile file;
        file.name = "file" + std::to_string(done / kChunksPerFile);
        file.data = Generated(n, seed);
        file.dedupe = true;
        files.push_back(std::move(file));
        done += n;
      }
      test::TDedupeOptions options;
      options.compress = false;
      int32_t registered = -1;
      RunSession(server.Port(), kOwner, kOwnerPassword, [&](test::TScriptedClient& c) {
        registered = c.Backup("store", true, files, options);
      });
      if (registered < 0) throw std::runtime_error("an archive of the store was not registered");
    }
    const double pageMB = static_cast<double>(fs::file_size(pageFile)) / (1 << 20);
    std::printf("store: %.1f MB of %s (%zu pages) in %zu deduplicated archives, built in %.1f s\n",
                pageMB, kChunkPageFileName, chunks, archives,
                std::chrono::duration<double>(Clock::now() - built).count());

    // What the other accounts wait: first with the server idle, then while it checks the store.
    TOtherAccounts others(server.Port());
    others.Start(1, nullptr);  // their stores made, and warm
    others.Join();
    TCheckWatcher watcher(server.Pid(), fs::canonical(pageFile), server.Home() / "log");
    others.Start(kIdleRounds, nullptr);
    const std::vector<TSample> idle = others.Join();
    const size_t idleChecks = watcher.Unasked();
    std::atomic<bool> stop{false};
    others.Start(0, &stop);
    try {
      for (int check = 0; check < kServerChecks; ++check) {
        const bool cold = check >= kServerChecks / 2;
        if (cold) DropFolderFromPageCache(folder);
        const auto touched = Clock::now();
        Touch(pageFile);
        watcher.Arm(touched);
        while (watcher.Armed()) {
          if (Clock::now() - touched > std::chrono::minutes(10))
            throw std::runtime_error("the server did not check the touched store within 10 minutes");
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
    } catch (...) {
      stop = true;  // the thread ends with its round; its destructor waits for it
      throw;
    }
    stop = true;
    const std::vector<TSample> during = others.Join();
    const std::vector<TCheckWatcher::TWindow> windows = watcher.Windows();
    // A sample counts for a check when any part of it overlaps the check's window.
    std::vector<TSample> checking[2];  // during the warm checks, during the cold ones
    for (const TSample& s : during)
      for (size_t i = 0; i < windows.size(); ++i)
        if (s.Start <= windows[i].End && s.End >= windows[i].Start) {
          checking[i >= kServerChecks / 2].push_back(s);
          break;
        }

    std::printf("other accounts, one session at a time (a login; a whole session of one small backup):\n");
    PrintLatencies("server idle", idle);
    PrintLatencies("warm check", checking[0]);
    PrintLatencies("cold check", checking[1]);
    for (size_t i = 0; i < windows.size(); ++i) {
      const auto& w = windows[i];
      std::printf("  kelvarasvc's own check %zu (%s): %.1f ms from the open of %s to its log "
                  "line, begun %.1f ms after the touch%s\n",
                  i + 1, i >= kServerChecks / 2 ? "cold" : "warm", Ms(w.End - w.Start),
                  kChunkPageFileName, Ms(w.Start - w.Touched),
                  w.StartSeen ? "" : " (the open was not seen: timed from the touch)");
    }
    if (idleChecks != 0)
      std::printf("  (the server checked the store %zu times while it was to be idle)\n", idleChecks);
    const int stopped = server.Stop();
    if (stopped != 0) throw std::runtime_error("kelvarasvc ended with status " + std::to_string(stopped));

    // The check's speed, called here on the stopped server's store.
    for (const bool cold : {false, true}) {
      if (!cold) TimeDirectChecks(folder, false);  // the store's files into the page cache
      const std::vector<double> seconds = TimeDirectChecks(folder, cold);
      std::string each;
      for (const double s : seconds) {
        char one[32];
        std::snprintf(one, sizeof one, "%s%.3f", each.empty() ? "" : ", ", s);
        each += one;
      }
      std::printf("%-28s %8.1f MB/s  (median of %d calls of %.1f MB of %s each: %s s)\n",
                  cold ? "store check, cold" : "store check, warm", pageMB / Median(seconds),
                  kDirectRuns, pageMB, kChunkPageFileName, each.c_str());
    }

    // Back-to-back backups of new data (10 MB each, less for a small store), each followed by
    // the deletion of the one before, on the store made unverified; a thread of this process
    // checks it every second, as the server's cleanup thread does once a minute. Warm, and with
    // the account's files dropped from the page cache before each check (a store larger than the
    // memory, whose read takes as long as its disk needs).
    server.SetEnv("KELVARA_STORE_CHECK_MS", "86400000");
    server.StartKeepingPort();
    for (const bool cold : {false, true}) {
      const int64_t firstPages = static_cast<int64_t>(fs::file_size(pageFile)) / kChunkPageSize;
      Touch(pageFile);
      const size_t perBackup = std::clamp<size_t>(chunks / 25, 1, (10 << 20) / kChunkSize);
      TBackToBack loop(server.Port(), server.Home() / "storage", perBackup);
      const auto start = Clock::now();
      int64_t read = 0;
      int checks = 0;
      bool verified = false;
      // Kept from call to call as the server keeps it: a call that met a busy store keeps its read.
      TChunkStoreCheckMemory memory;
      constexpr auto kPeriod = std::chrono::seconds(1);
      constexpr auto kLimit = std::chrono::seconds(120);
      while (!verified && Clock::now() - start < kLimit) {
        std::this_thread::sleep_for(kPeriod);
        if (cold) DropFolderFromPageCache(folder);
        const int64_t before = ThreadReadBytes();
        verified = VerifyChunkStore(folder, memory).Outcome == TChunkStoreVerification::Verified;
        read += ThreadReadBytes() - before;
        ++checks;
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const int backups = loop.Stop();
      const double pages = static_cast<double>(read) / kChunkPageSize;
      const double times = pages / double(std::max<int64_t>(1, firstPages));
      const std::string name = std::string("under back-to-back backups, ") + (cold ? "cold" : "warm");
      if (verified) {
        std::printf("%-62s %8.1f s  (%d checks a second apart, %d backups of %zu new chunks)\n",
                    ("time to verified " + name).c_str(), seconds, checks, backups, perBackup);
        std::printf("%-62s %8.0f pages  (%.2f times the %lld pages of the store at the start)\n",
                    ("pages read per verification " + name).c_str(), pages, times,
                    static_cast<long long>(firstPages));
      } else {
        std::printf("%-62s %8.1f s  (failed: not verified; %d checks read %.0f pages, %.2f times "
                    "the store, during %d backups)\n",
                    ("time to verified " + name).c_str(), seconds, checks, pages, times, backups);
      }
    }
    const int stoppedAgain = server.Stop();
    if (stoppedAgain != 0)
      throw std::runtime_error("kelvarasvc ended with status " + std::to_string(stoppedAgain));

    // The check's peak memory: on the store, and on a synthetic index of many rows.
    const double storeMB = PeakMemoryOf([&] { CheckOnce(folder); });
    std::printf("%-62s %8.1f MB  (%.1f MB of %s, %lld pages)\n", "check's peak memory on the store",
                storeMB, pageMB, kChunkPageFileName,
                static_cast<long long>(fs::file_size(pageFile) / kChunkPageSize));
    const int64_t rows = std::min<int64_t>(int64_t(megabytes) * 40960, 10485760);
    const int64_t synthPages = std::min<int64_t>(4096, std::max<int64_t>(64, int64_t(megabytes) * 16));
    const auto made = Clock::now();
    MakeSyntheticStore(root / "synthetic", "synthetic", rows, synthPages);
    std::printf("synthetic index: %lld chunk rows over %lld pages, made in %.1f s\n",
                static_cast<long long>(rows), static_cast<long long>(synthPages),
                std::chrono::duration<double>(Clock::now() - made).count());
    const auto checked = Clock::now();
    const double synthMB = PeakMemoryOf([&] { CheckOnce(root / "synthetic" / "synthetic"); });
    std::printf("%-62s %8.1f MB  (%lld rows, checked in %.1f s)\n",
                "check's peak memory on the synthetic index", synthMB,
                static_cast<long long>(rows),
                std::chrono::duration<double>(Clock::now() - checked).count());
  } catch (const std::exception& e) {
    std::printf("failed: %s\n", e.what());
    rc = 1;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return rc;
}
