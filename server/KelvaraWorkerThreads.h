// The master server's four worker threads: statistics (traffic folded into today's row),
// purge (expired archives and old events), reporting (the daily status mail) and chunk cleanup
// (trimming free pages off the end of the users' chunk page files while nobody is connected).
// Each thread owns its own database connections; InstallWorkerThreads plugs them into a master
// server's slots. Thread rules: QueueChange may be called from any thread; everything else of a
// thread runs on that thread; Terminate (through the master server's Stop) wakes every wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "code/DateUtils.h"
#include "server/ChunkStoreVerification.h"
#include "server/KelvaraDatabase.h"
#include "server/KelvaraMasterServer.h"
#include "server/RandGen.h"

namespace kelvara {

// The pauses and periods of the worker threads, and the wall clock that expiry, purge and
// report times are compared with. The defaults are the service's; tests shorten them.
struct TKelvaraWorkerTimings {
  std::function<TDateTime()> Now = [] { return NowDateTime(); };
  std::chrono::milliseconds StatsFlushDelay{5000};
  std::chrono::milliseconds PurgeRound{5000};
  std::chrono::milliseconds PurgeInterval{5 * 60 * 1000};  // also the delay of the first purge
  std::chrono::milliseconds PurgePause{500};
  double EventRetentionDays = 100;
  std::chrono::milliseconds ReportRound{5000};
  std::chrono::milliseconds ReportInterval{5 * 60 * 1000};  // also the delay of the first check
  std::chrono::milliseconds CleanupRound{1000};
  std::chrono::milliseconds CleanupScanInterval{300000};
  std::chrono::milliseconds CleanupCheckInterval{60000};
  std::chrono::milliseconds FolderRecheck{60 * 60 * 1000};
  std::chrono::milliseconds TrimPause{500};  // after each cut window of a trimming run
  // Between two passes of the chunk-cleanup thread over the stores, each of which checks every
  // unverified one (also the delay of the first, counted from the thread's start).
  std::chrono::milliseconds StoreCheckInterval{60000};
  // How long a check waits for a store's writer lock, when it begins and when it applies,
  // before it leaves the store for its next pass.
  std::chrono::milliseconds StoreCheckLockWait = kStoreCheckLockWait;
  // Told on the chunk-cleanup thread after each of its rounds: the rounds so far and the
  // chunk stores it has checked so far (handed to the trimmer). Tests wait for counts of them.
  std::function<void(int64_t rounds, int64_t checks)> CleanupRoundDone;
};

// The service's timings, each period replaced by the environment variable named beside it
// when that holds a whole number of milliseconds from 1 to 86400000 (the server program reads
// them so that tests can run it with short periods; anything else keeps the default):
// KELVARA_STATS_FLUSH_MS, KELVARA_PURGE_ROUND_MS, KELVARA_PURGE_INTERVAL_MS,
// KELVARA_PURGE_PAUSE_MS, KELVARA_REPORT_ROUND_MS, KELVARA_REPORT_INTERVAL_MS,
// KELVARA_CLEANUP_ROUND_MS, KELVARA_CLEANUP_SCAN_MS, KELVARA_CLEANUP_CHECK_MS,
// KELVARA_CLEANUP_RECHECK_MS, KELVARA_TRIM_PAUSE_MS, KELVARA_STORE_CHECK_MS. With KELVARA_CLEANUP_COUNT_FILE naming a
// file, the chunk-cleanup thread writes its counts there ("rounds=<n>\nchecks=<n>\n", replaced
// whole) whenever it has checked a chunk store, and after its first round.
TKelvaraWorkerTimings ConfiguredWorkerTimings();

// A server thread whose waits end at once when it is terminated.
class TKelvaraWorkerThread : public TKelvaraServerThread {
 protected:
  // Waits `d` or until terminated; true when terminated.
  bool Sleep(std::chrono::milliseconds d);
  // Wakes a current or the next Sleep without terminating.
  void Signal();
  void Wake() override { Signal(); }

 private:
  std::mutex waitLock_;
  std::condition_variable waitCv_;
  bool signalled_ = false;
};

// One queued traffic change.
struct TKelvaraServerStatChange {
  int64_t Value = 0;
  int32_t Kind = 0;  // 0 bytes received, 1 bytes sent, 2 archives created
};

class TKelvaraMasterServerStatsThread : public TKelvaraWorkerThread {
 public:
  // With `server` given, the thread registers its queue as the server's statistics sink while
  // it runs.
  TKelvaraMasterServerStatsThread(std::filesystem::path configFolder,
                                  TKelvaraWorkerTimings timings,
                                  TKelvaraMasterServer* server = nullptr);
  void QueueChange(const TKelvaraServerStatChange& change);

 protected:
  void Execute() override;

 private:
  void ProcessQueue();
  void Flush();

  std::filesystem::path configFolder_;
  TKelvaraWorkerTimings timings_;
  TKelvaraMasterServer* server_;
  TKelvaraConfigDatabase config_;
  std::mutex queueLock_;
  std::vector<TKelvaraServerStatChange> queue_;
  int64_t bytesIn_ = 0, bytesOut_ = 0, archives_ = 0;
  bool flushPending_ = false;
  std::chrono::steady_clock::time_point flushDue_;
};

class TKelvaraMasterServerPurgeThread : public TKelvaraWorkerThread {
 public:
  TKelvaraMasterServerPurgeThread(TKelvaraMasterServer& server, std::string storagePassword,
                                  std::string storageUser, std::filesystem::path storageFolder,
                                  std::filesystem::path configFolder,
                                  TKelvaraWorkerTimings timings);

  // One pass over the expired archives and old events (what a due round does).
  void PurgeArchives(TKelvaraStorageDatabase& storage);
  void PurgeEvents(TKelvaraEventDatabase& events);

 protected:
  void Execute() override;

 private:
  TKelvaraMasterServer& server_;
  std::string storagePassword_, storageUser_;
  std::filesystem::path storageFolder_, configFolder_;
  TKelvaraWorkerTimings timings_;
};

// What the reporting thread hands to the mail report.
struct TKelvaraReportRequest {
  std::string SMTPServer;
  int32_t SMTPPort = 25;
  std::filesystem::path ConfigFolder;
  std::string Sender;
  bool ListAllBackups = true;  // not emailfailuresonly
  std::vector<std::string> Recipients;
  std::string SMTPUser;
  std::string SMTPPassword;
};
// Sends one status report; returns false with the error text on failure. Must not throw.
using TKelvaraReportSender =
    std::function<bool(const TKelvaraReportRequest& request, std::string& error)>;

class TKelvaraMasterReportingThread : public TKelvaraWorkerThread {
 public:
  // `sender` must be set.
  TKelvaraMasterReportingThread(TKelvaraMasterServer& server, std::filesystem::path configFolder,
                                TKelvaraWorkerTimings timings, TKelvaraReportSender sender);

  // Sends the report when reports are on, now lies in the 30 minutes after today's send time
  // and none was sent in the last 8 hours. True when a report was attempted.
  bool CheckReportTime(TKelvaraConfigDatabase& config);
  const std::string& LastError() const { return lastError_; }

 protected:
  void Execute() override;

 private:
  void SendReport(TKelvaraConfigDatabase& config);

  TKelvaraMasterServer& server_;
  std::filesystem::path configFolder_;
  TKelvaraWorkerTimings timings_;
  TKelvaraReportSender sender_;
  std::string lastError_;
};

// Trims the free pages off the end of one user folder's chunk page file; `keepGoing` turns
// false when a client connected or the thread is terminated. Errors are the trimmer's to
// swallow; one that escapes only ends the trimming of that folder.
using TKelvaraChunkTrimmer = std::function<void(const std::filesystem::path& userFolder,
                                                const std::function<bool()>& keepGoing)>;

// Checks the chunk store of one user folder when it is unverified, or releases the pages it
// keeps for archive files that changed (VerifyChunkStore), with what the thread keeps of that
// store between its passes; `keepGoing` turns false when the thread is terminated.
using TKelvaraChunkStoreChecker = std::function<TChunkStoreVerification(
    const std::filesystem::path& userFolder, TChunkStoreCheckMemory& memory,
    const std::function<bool()>& keepGoing)>;

// A user folder the cleanup knows: lower-cased path with a trailing separator and the time of
// its last check (none at first).
struct TLocalDirSearchHelperObject {
  std::string Path;
  std::chrono::steady_clock::time_point LastCheck{};
  bool Checked = false;
};

class TKelvaraMasterServerChunkCleanupThread : public TKelvaraWorkerThread {
 public:
  TKelvaraMasterServerChunkCleanupThread(TKelvaraMasterServer& server,
                                         std::filesystem::path storageFolder,
                                         TKelvaraWorkerTimings timings,
                                         TKelvaraChunkTrimmer trimmer,
                                         TKelvaraChunkStoreChecker checker = {});

  bool NoClientsConnected() const { return server_.ClientCount() == 0; }
  void ScanStorageFolder();
  // Checks one folder not checked within the recheck period; true when one was trimmed.
  bool CheckRandomFolder();
  const std::vector<TLocalDirSearchHelperObject>& KnownFolders() const { return folders_; }
  // Checks every unverified store of the storage folder, whether clients are connected or not:
  // the check takes only the store's writer lock, and only for moments, never the maintenance
  // flag, so logins and the other accounts' work never wait for it. Its lines go to the monthly
  // log (each check says what it has to say once).
  void CheckStores();

 protected:
  void Execute() override;

 private:
  void TrimFolder(const std::filesystem::path& folder);

  TKelvaraMasterServer& server_;
  std::filesystem::path storageFolder_;
  TKelvaraWorkerTimings timings_;
  TKelvaraChunkTrimmer trimmer_;
  TKelvaraChunkStoreChecker checker_;
  std::map<std::string, TChunkStoreCheckMemory> memories_;  // folder -> what its check keeps
  TRandGen rand_;
  std::vector<TLocalDirSearchHelperObject> folders_;
  int64_t rounds_ = 0;
  int64_t checks_ = 0;
};

// Plugs the four worker threads into `server`'s slots; each is made when the server starts,
// from the folders and settings it has then. Without a sender, reports go out as
// TKelvaraMailReport status reports; without a trimmer, chunk stores are trimmed by
// TrimChunkStorage with the timings' TrimPause; unverified stores are checked by
// VerifyChunkStore, which waits the timings' StoreCheckLockWait for a store's lock.
void InstallWorkerThreads(TKelvaraMasterServer& server, TKelvaraWorkerTimings timings = {},
                          TKelvaraReportSender sender = {}, TKelvaraChunkTrimmer trimmer = {});

}  // namespace kelvara
