/*
 * Defines the master server's four background threads and the factories that create them. The
 * statistics thread collects traffic counts queued by session threads and writes them to the
 * config database in batches. The purge thread deletes expired archives after a one-day grace, and
 * old events. The reporting thread sends the email report once per daily window. The chunk-cleanup
 * thread trims randomly chosen account stores while no client is connected and regularly verifies
 * every store. All threads wait through TKelvaraWorkerThread::Sleep, which ends early on Signal or
 * termination. InstallWorkerThreads only registers the factories, so each thread takes the
 * server's folders and settings at the moment the server builds it.
 */
#include "server/KelvaraWorkerThreads.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include "code/FileUtils.h"
#include "code/KelvaraErrors.h"
#include "server/KelvaraChunkStorage.h"
#include "server/KelvaraMailReport.h"

namespace kelvara {

namespace {

using Clock = std::chrono::steady_clock;

// The default report sender. It copies the request into a mail report and sends it. `error` is set
// only on failure and keeps its value on success.
bool SendMailReport(const TKelvaraReportRequest& r, std::string& error) {
  TKelvaraMailReport mail;
  mail.SMTPServer = r.SMTPServer;
  mail.SMTPPort = r.SMTPPort;
  mail.ConfigFolder = r.ConfigFolder;
  mail.SetSender(r.Sender);
  mail.ListSuccessfulBackups = r.ListAllBackups;
  mail.Recipients = r.Recipients;
  mail.SMTPUser = r.SMTPUser;
  mail.SMTPPassword = r.SMTPPassword;
  mail.Send();
  if (!mail.Success) error = mail.LastError;
  return mail.Success;
}

// The period in `name` when it is a whole number of milliseconds within a day, else `fallback`.
std::chrono::milliseconds PeriodFromEnv(const char* name, std::chrono::milliseconds fallback) {
  const char* v = std::getenv(name);
  // The first character must be a digit. This rejects an empty value, signs and leading spaces,
  // which strtoll itself would accept.
  if (v == nullptr || *v < '0' || *v > '9') return fallback;
  char* end = nullptr;
  const long long n = std::strtoll(v, &end, 10);
  // The whole value must be a number from 1 ms to one day (86400000 ms). "5000" gives 5 s, while
  // "5s", "0" and any too-large value fall back. A value that overflows makes strtoll return its
  // largest value, which also falls back.
  if (*end != '\0' || n < 1 || n > 86400000) return fallback;
  return std::chrono::milliseconds(n);
}

}  // namespace

TKelvaraWorkerTimings ConfiguredWorkerTimings() {
  TKelvaraWorkerTimings t;
  t.StatsFlushDelay = PeriodFromEnv("KELVARA_STATS_FLUSH_MS", t.StatsFlushDelay);
  t.PurgeRound = PeriodFromEnv("KELVARA_PURGE_ROUND_MS", t.PurgeRound);
  t.PurgeInterval = PeriodFromEnv("KELVARA_PURGE_INTERVAL_MS", t.PurgeInterval);
  t.PurgePause = PeriodFromEnv("KELVARA_PURGE_PAUSE_MS", t.PurgePause);
  t.ReportRound = PeriodFromEnv("KELVARA_REPORT_ROUND_MS", t.ReportRound);
  t.ReportInterval = PeriodFromEnv("KELVARA_REPORT_INTERVAL_MS", t.ReportInterval);
  t.CleanupRound = PeriodFromEnv("KELVARA_CLEANUP_ROUND_MS", t.CleanupRound);
  t.CleanupScanInterval = PeriodFromEnv("KELVARA_CLEANUP_SCAN_MS", t.CleanupScanInterval);
  t.CleanupCheckInterval = PeriodFromEnv("KELVARA_CLEANUP_CHECK_MS", t.CleanupCheckInterval);
  t.FolderRecheck = PeriodFromEnv("KELVARA_CLEANUP_RECHECK_MS", t.FolderRecheck);
  t.TrimPause = PeriodFromEnv("KELVARA_TRIM_PAUSE_MS", t.TrimPause);
  t.StoreCheckInterval = PeriodFromEnv("KELVARA_STORE_CHECK_MS", t.StoreCheckInterval);
  // Test hook: after each round, the file is rewritten only when the check count has changed.
  // `said` starts at -1, so the first round always writes. For example, 10 rounds and 2 checks
  // give "rounds=10\nchecks=2\n", written atomically with mode 0600.
  if (const char* file = std::getenv("KELVARA_CLEANUP_COUNT_FILE"); file && *file) {
    t.CleanupRoundDone = [path = std::filesystem::path(file), said = int64_t{-1}](
                             int64_t rounds, int64_t checks) mutable {
      if (checks == said) return;
      said = checks;
      try {
        WriteFileAtomically(path, "rounds=" + std::to_string(rounds) + "\nchecks=" +
                                      std::to_string(checks) + "\n", 0600);
      } catch (const std::exception&) {
        // A count for tests; the cleanup goes on without it.
      }
    };
  }
  return t;
}

// ---- TKelvaraWorkerThread ----

bool TKelvaraWorkerThread::Sleep(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(waitLock_);
  // The predicate covers spurious wakeups. The wait ends after `d`, at a Signal, or at
  // termination, whichever comes first.
  waitCv_.wait_for(lock, d, [this] { return signalled_ || Terminated(); });
  // Cleared after every wait, so one Signal shortens only one sleep. The result tells the loop to
  // stop.
  signalled_ = false;
  return Terminated();
}

void TKelvaraWorkerThread::Signal() {
  {
    // The flag is set under the mutex, so a waiter between its predicate check and its block
    // cannot miss it.
    std::lock_guard<std::mutex> lock(waitLock_);
    signalled_ = true;
  }
  waitCv_.notify_all();
}

// ---- statistics ----

TKelvaraMasterServerStatsThread::TKelvaraMasterServerStatsThread(std::filesystem::path configFolder,
                                                                 TKelvaraWorkerTimings timings,
                                                                 TKelvaraMasterServer* server)
    : configFolder_(std::move(configFolder)), timings_(std::move(timings)), server_(server) {}

void TKelvaraMasterServerStatsThread::QueueChange(const TKelvaraServerStatChange& change) {
  // Called from session threads through the statistics sink; the mutex is the only guard of
  // `queue_`.
  std::lock_guard<std::mutex> lock(queueLock_);
  queue_.push_back(change);
}

void TKelvaraMasterServerStatsThread::ProcessQueue() {
  std::vector<TKelvaraServerStatChange> changes;
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    // The swap takes the whole batch and leaves the queue empty, so the counters are added up
    // without holding the lock.
    changes.swap(queue_);
  }
  for (const auto& c : changes) {
    switch (c.Kind) {
      // Kind 0 is bytes in, 1 is bytes out and 2 is archives. Any other kind is skipped by
      // `continue` and does not start a flush.
      case 0: bytesIn_ += c.Value; break;
      case 1: bytesOut_ += c.Value; break;
      case 2: archives_ += c.Value; break;
      default: continue;
    }
    // Only the first change after a flush sets the deadline, so later changes join the same batch.
    // With a 5 s delay, changes at 0 s and 3 s give one write at 5 s with their sum.
    if (!flushPending_) {
      flushPending_ = true;
      flushDue_ = Clock::now() + timings_.StatsFlushDelay;
    }
  }
}

void TKelvaraMasterServerStatsThread::Flush() {
  config_.AddStatistics(static_cast<uint64_t>(bytesIn_), static_cast<uint64_t>(bytesOut_),
                        static_cast<uint64_t>(archives_), timings_.Now());
  // Cleared only after AddStatistics returns. A throwing write keeps the counts and the pending
  // flag, and the exception leaves Execute.
  bytesIn_ = bytesOut_ = archives_ = 0;
  flushPending_ = false;
}

void TKelvaraMasterServerStatsThread::Execute() {
  // Opened on the thread itself, before the sink is installed, so no change is queued before the
  // database is open.
  config_.Open(configFolder_);
  if (server_)
    server_->SetStatisticsSink(
        [this](int32_t kind, int64_t value) { QueueChange({value, kind}); });
  // The sink must be gone before this object can be, also when a flush failed.
  struct SinkGuard {
    TKelvaraMasterServer* server;
    ~SinkGuard() {
      if (server) server->SetStatisticsSink(nullptr);
    }
  } guard{server_};
  while (!Terminated()) {
    ProcessQueue();
    if (flushPending_ && Clock::now() >= flushDue_) Flush();
    auto wait = timings_.StatsFlushDelay;
    if (flushPending_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(flushDue_ - Clock::now());
      // While a flush is pending, the sleep ends at its deadline, limited to between 1 ms and the
      // flush delay. With a 5000 ms delay and a deadline 1200 ms away, the sleep is 1200 ms.
      // Without a pending flush, the full delay is used.
      wait = std::clamp(left, std::chrono::milliseconds(1), timings_.StatsFlushDelay);
    }
    Sleep(wait);
  }
  // On a normal exit the guard is disarmed and the sink is cleared first, so no change can arrive
  // after the last drain. What is left is then written.
  guard.server = nullptr;
  if (server_) server_->SetStatisticsSink(nullptr);
  ProcessQueue();
  if (flushPending_) Flush();
}

// ---- purge ----

TKelvaraMasterServerPurgeThread::TKelvaraMasterServerPurgeThread(
    TKelvaraMasterServer& server, std::string storagePassword, std::string storageUser,
    std::filesystem::path storageFolder, std::filesystem::path configFolder,
    TKelvaraWorkerTimings timings)
    : server_(server),
      storagePassword_(std::move(storagePassword)),
      storageUser_(std::move(storageUser)),
      storageFolder_(std::move(storageFolder)),
      configFolder_(std::move(configFolder)),
      timings_(std::move(timings)) {}

void TKelvaraMasterServerPurgeThread::PurgeArchives(TKelvaraStorageDatabase& storage) {
  TKelvaraArchiveList list;
  std::vector<int64_t> rows;
  const TDateTime now = timings_.Now();
  // `rows` runs parallel to `list`, so `rows[i]` is the catalogue row of item i.
  storage.GetExpiredArchives(list, &rows, now);
  for (int32_t i = 0; i < list.Count() && !Terminated(); ++i) {
    const TKelvaraArchiveDescriptor& archive = *list.GetItem(i);
    if (archive.Locked) continue;
    // Grace in two rounds. TDateTime counts days, so `now + 1` is one day later. Found expired at
    // day 100.5, the archive gets a purge date of 101.5, and only a round after that date deletes
    // it.
    if (archive.PurgeDate == 0) {
      // Found expired for the first time: it gets one more day, in which a registration that
      // needs it again can lock it and cancel the purge.
      storage.SetPurgeDate(archive.UserName, rows[static_cast<size_t>(i)], now + 1);
      Sleep(timings_.PurgePause);
    } else if (archive.PurgeDate < now) {
      // DeleteArchive removes the file only after the rows are committed; the event is raised
      // only for an archive that is really gone. A user whose storage is busy (an upload, a
      // trim) is not waited for: the archive stays expired for the next round.
      if (!storage.DeleteArchive(archive.UserName, archive.ArchiveID, true, [] { return false; }))
        continue;
      TKelvaraArchiveDescriptor still;
      // Read back after the delete: the event is raised only when the archive can no longer be
      // found.
      if (!storage.GetArchive(archive.UserName, archive.ArchiveID, still))
        server_.FireArchivePurged(archive);
      Sleep(timings_.PurgePause);
    }
  }
}

void TKelvaraMasterServerPurgeThread::PurgeEvents(TKelvaraEventDatabase& events) {
  // Retention is subtracted in days from the current TDateTime; nothing happens when the events
  // database did not open.
  if (events.IsOpen()) events.DeleteEventsBefore(timings_.Now() - timings_.EventRetentionDays);
}

void TKelvaraMasterServerPurgeThread::Execute() {
  std::unique_ptr<TKelvaraStorageDatabase> storage;
  TKelvaraEventDatabase events;
  try {
    events.Open(configFolder_);
  } catch (const std::exception&) {
    // Without the events database only the event purge is skipped.
  }
  // The first purge comes one full interval after start, not at once.
  auto due = Clock::now() + timings_.PurgeInterval;
  while (!Terminated()) {
    // Any failure waits for the next round: a busy or vanished catalogue is the usual cause,
    // and both pass.
    try {
      // The start-up check of the storage goes first: the catalogue it opens may be new, and
      // two connections making a new catalogue's write-ahead log at once can refuse each
      // other, which would leave that check undone.
      if (!storage && server_.StorageSwept()) {
        storage = std::make_unique<TKelvaraStorageDatabase>(storageFolder_);
        storage->SetStorageAuth(storageUser_, storagePassword_);
      }
      if (!storage) {
        // still waiting for the start-up check
      } else if (!storage->IsAvailable()) {
        std::error_code ec;
        // A storage folder that is missing is only waited for. Reconnecting is tried only while
        // the folder exists.
        if (std::filesystem::exists(storageFolder_, ec)) storage->Reconnect();
      } else if (Clock::now() >= due) {
        PurgeArchives(*storage);
        PurgeEvents(events);
        // The next round is timed from the end of this one, so a long purge does not make rounds
        // run back to back.
        due = Clock::now() + timings_.PurgeInterval;
      }
    } catch (const std::exception&) {
    }
    // The connection is opened as soon as the check has ended, not a round later, so that
    // the server's descriptors hold still from its first session on.
    const std::chrono::milliseconds pause =
        server_.StorageSwept() ? timings_.PurgeRound
                               : std::min(timings_.PurgeRound, std::chrono::milliseconds(20));
    if (Sleep(pause)) break;
  }
}

// ---- reporting ----

TKelvaraMasterReportingThread::TKelvaraMasterReportingThread(TKelvaraMasterServer& server,
                                                             std::filesystem::path configFolder,
                                                             TKelvaraWorkerTimings timings,
                                                             TKelvaraReportSender sender)
    : server_(server),
      configFolder_(std::move(configFolder)),
      timings_(std::move(timings)),
      sender_(std::move(sender)) {
  // A sender is required; InstallWorkerThreads always passes one, with SendMailReport as the
  // default.
  KELVARA_ASSERT(sender_);
}

bool TKelvaraMasterReportingThread::CheckReportTime(TKelvaraConfigDatabase& config) {
  if (!config.GetSendEmailReports()) return false;
  const TDateTime now = timings_.Now();
  const TDateTime sendTime = config.GetReportSendTime();
  // `d` is the time in days since today's send time, from the day fractions. The report is due
  // only within 30 minutes after that time. With a send time of 0.25 (06:00), a `now` of X.26
  // gives d = 0.01 day, about 14 minutes, so it is due. A `now` of X.275 gives about 36 minutes
  // and is not due.
  const double d = now - (std::floor(now) + (sendTime - std::floor(sendTime)));
  if (!(d > 0 && d < 30.0 / (24 * 60))) return false;
  const double sinceLast = now - config.GetLastMailSendTime();
  // A mail already sent in the last 8 hours (1/3 day) blocks it. A last send time later than `now`
  // gives a negative value and does not block.
  if (sinceLast >= 0 && sinceLast <= 8.0 / 24) return false;
  // Stored before sending, so a failed sending is not repeated in the same window.
  config.SetLastMailSendTime(now);
  SendReport(config);
  return true;
}

void TKelvaraMasterReportingThread::SendReport(TKelvaraConfigDatabase& config) {
  TKelvaraReportRequest r;
  r.SMTPServer = config.GetSMTPServer();
  r.SMTPPort = config.GetSMTPPort();
  r.ConfigFolder = configFolder_;
  r.Sender = config.GetSMTPSender();
  r.ListAllBackups = !config.GetEmailFailuresOnly();
  // Up to three recipients; empty ones are left out.
  for (const std::string& to :
       {config.GetSMTPRecipient1(), config.GetSMTPRecipient2(), config.GetSMTPRecipient3()})
    if (!to.empty()) r.Recipients.push_back(to);
  r.SMTPUser = config.GetSMTPUser();
  r.SMTPPassword = config.GetSMTPPassword();
  std::string error;
  if (sender_(r, error)) {
    lastError_.clear();
    return;
  }
  lastError_ = error;
  // The error is kept in `lastError_` in any case. The event is not raised while the thread is
  // stopping.
  if (!Terminated()) server_.FireSendReportFailed(error);
}

void TKelvaraMasterReportingThread::Execute() {
  // The first check comes one interval after start; later checks are timed from the end of the
  // previous one.
  auto due = Clock::now() + timings_.ReportInterval;
  while (!Terminated()) {
    if (Clock::now() >= due) {
      CheckReportTime(server_.ConfigDatabase());
      due = Clock::now() + timings_.ReportInterval;
    }
    if (Sleep(timings_.ReportRound)) break;
  }
}

// ---- chunk cleanup ----

TKelvaraMasterServerChunkCleanupThread::TKelvaraMasterServerChunkCleanupThread(
    TKelvaraMasterServer& server, std::filesystem::path storageFolder,
    TKelvaraWorkerTimings timings, TKelvaraChunkTrimmer trimmer,
    TKelvaraChunkStoreChecker checker)
    : server_(server),
      storageFolder_(std::move(storageFolder)),
      timings_(std::move(timings)),
      trimmer_(std::move(trimmer)),
      checker_(std::move(checker)) {
  const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(
                         Clock::now().time_since_epoch())
                         .count();
  const TDateTime now = timings_.Now();
  // The thousandths of the day that have passed (noon gives 500). This is the second seed, next to
  // the steady clock's milliseconds.
  const auto dayPart = static_cast<int64_t>(std::llround((now - std::floor(now)) * 1000));
  rand_.Init(static_cast<int32_t>(ticks % TRandGen::kMaxSeed1),
             static_cast<int32_t>(dayPart % TRandGen::kMaxSeed2));
}

void TKelvaraMasterServerChunkCleanupThread::ScanStorageFolder() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(storageFolder_, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_directory(ec)) continue;
    // Kept with the letter case it has: on this file system another case is another folder.
    const std::string path = (it->path() / "").string();
    const bool known = std::any_of(folders_.begin(), folders_.end(),
                                   [&](const auto& f) { return f.Path == path; });
    if (!known) folders_.push_back({path, {}, false});
  }
}

bool TKelvaraMasterServerChunkCleanupThread::CheckRandomFolder() {
  // Tries are limited to the list's size at the start. Each try draws anew, so a folder may be
  // drawn twice. The clamp keeps a draw of 1.0 inside the list: 4 folders and a draw of 0.6 give
  // index 2.
  const size_t tries = folders_.size();
  for (size_t t = 0; t < tries && !Terminated() && !folders_.empty(); ++t) {
    const size_t count = folders_.size();
    const size_t index =
        std::min(static_cast<size_t>(rand_.Random() * static_cast<double>(count)), count - 1);
    TLocalDirSearchHelperObject& folder = folders_[index];
    const auto now = Clock::now();
    if (folder.Checked && now - folder.LastCheck <= timings_.FolderRecheck) continue;
    std::error_code ec;
    const std::filesystem::path path(folder.Path);
    if (!std::filesystem::is_directory(path, ec)) {
      // `folder` points into the vector and is invalid after the erase, so the loop goes straight
      // on.
      folders_.erase(folders_.begin() + static_cast<std::ptrdiff_t>(index));
      continue;
    }
    // A folder is marked as checked even when it holds no chunk store, so such folders also wait
    // out FolderRecheck before being checked again.
    folder.LastCheck = now;
    folder.Checked = true;
    if (std::filesystem::exists(path / "index.db3", ec) &&
        std::filesystem::exists(path / "BLK16.DAT", ec)) {
      // Only a folder with both the index and the block file is trimmed, and at most one per call.
      TrimFolder(path);
      return true;
    }
  }
  return false;
}

void TKelvaraMasterServerChunkCleanupThread::TrimFolder(const std::filesystem::path& folder) {
  if (!trimmer_) return;
  // With a client connected there is no trim and no count. The keep-going test stops the trim once
  // a client connects or the thread ends.
  if (!server_.BeginMaintenanceIfNoClients()) return;
  ++checks_;
  try {
    trimmer_(folder, [this] { return !Terminated() && NoClientsConnected(); });
  } catch (const std::exception&) {
    // A failed trim leaves free pages in the file; they are reused by uploads or trimmed at
    // the folder's next check.
  }
  // Reached even after a failed trim, because its exception is caught, so maintenance is always
  // switched off again.
  server_.SetMaintenance(false);
}

void TKelvaraMasterServerChunkCleanupThread::CheckStores() {
  if (!checker_) return;
  std::error_code ec;
  std::vector<std::filesystem::path> folders;
  for (auto it = std::filesystem::directory_iterator(storageFolder_, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    if (it->is_directory(ec)) folders.push_back(it->path());
  std::map<std::string, TChunkStoreCheckMemory> kept;
  for (const auto& folder : folders) {
    if (Terminated()) return;
    const std::string key = folder.string();
    // Each folder present now moves its memory into `kept`. A new folder gets an empty memory,
    // made by `operator[]`.
    TChunkStoreCheckMemory& memory = kept[key] = std::move(memories_[key]);
    TChunkStoreVerification v;
    try {
      v = checker_(folder, memory, [this] { return !Terminated(); });
    } catch (const std::exception& e) {
      // Tried again at the next pass; nothing was applied.
      v.Lines = {"Account \"" + folder.filename().string() +
                 "\": its chunk store could not be checked: " + e.what()};
    }
    // Every line, including the one for a failed check, is raised as a database problem, which the
    // service writes to its log.
    for (const std::string& line : v.Lines) server_.FireDatabaseProblem(line);
  }
  // Folders that went take what their checks kept with them.
  memories_ = std::move(kept);
}

void TKelvaraMasterServerChunkCleanupThread::Execute() {
  const auto start = Clock::now();
  auto lastCheck = start;
  auto lastScan = start;
  auto lastStoreCheck = start;
  bool scanned = false;
  while (!Terminated()) {
    // Store checks start only after the start-up check of the storage, and then run at most once
    // per StoreCheckInterval. The first one comes one interval after start.
    if (server_.StorageSwept() && Clock::now() - lastStoreCheck > timings_.StoreCheckInterval) {
      CheckStores();
      lastStoreCheck = Clock::now();
    }
    // The start-up check of the storage goes first: a store it finds taken by a trimming
    // would be left unchecked until its next upload.
    if (server_.StorageSwept() && NoClientsConnected()) {
      const auto now = Clock::now();
      if (!scanned || now - lastScan > timings_.CleanupScanInterval) {
        ScanStorageFolder();
        scanned = true;
        lastScan = now;
      }
      if (now - lastCheck > timings_.CleanupCheckInterval) {
        CheckRandomFolder();
        lastCheck = Clock::now();
      }
    }
    // Rounds are counted on every pass, also when no work was done.
    if (timings_.CleanupRoundDone) timings_.CleanupRoundDone(++rounds_, checks_);
    if (Sleep(timings_.CleanupRound)) break;
  }
}

// ---- plugging in ----

void InstallWorkerThreads(TKelvaraMasterServer& server, TKelvaraWorkerTimings timings,
                          TKelvaraReportSender sender, TKelvaraChunkTrimmer trimmer) {
  // Defaults: mail through SendMailReport, and trimming through TrimChunkStorage with the
  // configured pause between steps.
  if (!sender) sender = SendMailReport;
  if (!trimmer) {
    trimmer = [pause = timings.TrimPause](const std::filesystem::path& folder,
                                          const std::function<bool()>& keepGoing) {
      TrimChunkStorage(folder, keepGoing, pause);
    };
  }
  server.SetThreadFactory(TKelvaraServerThreadSlot::Statistics, [timings](TKelvaraMasterServer& s) {
    return std::make_unique<TKelvaraMasterServerStatsThread>(s.ConfigFolder(), timings, &s);
  });
  server.SetThreadFactory(TKelvaraServerThreadSlot::Purge, [timings](TKelvaraMasterServer& s) {
    // The settings are read when the thread is built, so the storage credentials are fixed for
    // that thread's life.
    const TKelvaraServerSettings settings = s.Settings();
    return std::make_unique<TKelvaraMasterServerPurgeThread>(
        s, settings.StorageAuthPassword, settings.StorageAuthUser, s.StorageFolder(),
        s.ConfigFolder(), timings);
  });
  server.SetThreadFactory(
      TKelvaraServerThreadSlot::ChunkCleanup, [timings, trimmer](TKelvaraMasterServer& s) {
        // The checker wraps VerifyChunkStore with the configured lock wait. Each factory holds its
        // own copy of the timings.
        return std::make_unique<TKelvaraMasterServerChunkCleanupThread>(
            s, s.StorageFolder(), timings, trimmer,
            [wait = timings.StoreCheckLockWait](const std::filesystem::path& folder,
                                                TChunkStoreCheckMemory& memory,
                                                const std::function<bool()>& keepGoing) {
              return VerifyChunkStore(folder, memory, keepGoing, wait);
            });
      });
  server.SetThreadFactory(TKelvaraServerThreadSlot::Reporting,
                          [timings, sender](TKelvaraMasterServer& s) {
                            return std::make_unique<TKelvaraMasterReportingThread>(
                                s, s.ConfigFolder(), timings, sender);
                          });
}

}  // namespace kelvara
