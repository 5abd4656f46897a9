// The backup server itself: its settings copied from the settings database, the client list of
// running sessions, the count of active transfers, the five long-running threads (statistics,
// purge, chunk cleanup, reporting, listener) and the server events. Owns the settings and events
// database objects, the five threads and the process's shared-memory status block.
// Thread rules: Start, Stop, JoinThreads, ProcessSynchronized and the event handlers run on the
// main thread (the one that created the server); sessions and threads reach the main thread
// through Synchronize. Lock order: the client-list lock before the shared-memory mutex.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "code/DateUtils.h"
#include "code/KelvaraTypes.h"
#include "server/KelvaraDatabase.h"

namespace kelvara {

class TKelvaraMasterServer;

// One of the master server's long-running threads. Execute runs on its own thread; Terminate
// sets the flag Execute polls and calls Wake, which a thread blocked in a wait or a socket call
// overrides to return at once. The owner calls Terminate and WaitFor before destroying it.
class TKelvaraServerThread {
 public:
  TKelvaraServerThread() = default;
  virtual ~TKelvaraServerThread();
  TKelvaraServerThread(const TKelvaraServerThread&) = delete;
  TKelvaraServerThread& operator=(const TKelvaraServerThread&) = delete;

  // Runs Execute on a new thread; `onTerminate` runs on that thread after Execute returned
  // (or threw: the exception is kept as FatalException).
  void Start(std::function<void()> onTerminate);
  void Terminate();
  bool Terminated() const { return terminated_.load(); }
  bool Finished() const { return finished_.load(); }
  void WaitFor();
  std::exception_ptr FatalException() const { return fatal_; }

 protected:
  virtual void Execute() = 0;
  virtual void Wake() {}

 private:
  std::thread thread_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::exception_ptr fatal_;
};

// What the master server needs of a session thread. A session adds itself with AddClient and
// removes itself with RemoveClient as its last use of the server.
class TKelvaraMasterServerClient {
 public:
  virtual ~TKelvaraMasterServerClient() = default;
  virtual std::string UserName() const = 0;     // empty until a login
  virtual std::string PeerAddress() const = 0;  // dotted address of the peer
  // Ends the session as soon as possible: terminates its thread and aborts its socket.
  virtual void AbortSession() = 0;
  // A session marked disconnected no longer holds its account's login.
  virtual bool IsDisconnected() const { return false; }
  // Why the server refused the session's login or account creation; empty when it did not.
  virtual std::string RefusalReason() const { return {}; }
  // The refusal was of an account creation, not of a login.
  virtual bool RefusedAccountCreation() const { return false; }
};

using TKelvaraMasterServerClientEvent = std::function<void(TKelvaraMasterServerClient& client)>;
using TKelvaraMasterServerAccountEvent =
    std::function<void(TKelvaraMasterServerClient& client, const std::string& account)>;
// `text` is the archive file name (restored: the job name of the series).
using TKelvaraMasterServerArchiveEvent =
    std::function<void(TKelvaraMasterServerClient& client, const TKelvaraArchiveID& archiveId,
                       const std::string& text)>;
// A backup of the client's account that failed or was refused: its job name and the reason
// its failed event in the history carries.
using TKelvaraMasterServerBackupFailedEvent =
    std::function<void(TKelvaraMasterServerClient& client, const std::string& jobName,
                       const std::string& reason)>;
using TKelvaraMasterServerPurgeEvent = std::function<void(const TKelvaraArchiveDescriptor& archive)>;
using TKelvaraMasterServerErrorEvent = std::function<void(const std::string& message)>;
using TNotifyEvent = std::function<void()>;

// The five thread references, in the order Start creates them.
enum class TKelvaraServerThreadSlot { Statistics, Purge, ChunkCleanup, Reporting, Listener };
constexpr size_t kServerThreadSlots = 5;

// Makes the thread of one slot for a starting server (the thread is started by the server).
using TKelvaraServerThreadFactory =
    std::function<std::unique_ptr<TKelvaraServerThread>(TKelvaraMasterServer& server)>;

// The settings that ReloadSettings copies from the settings database (the IP filters are kept
// apart, see IPFilters).
struct TKelvaraServerSettings {
  uint32_t BandwidthLimit = 0;  // bytes per second, 0 unlimited
  bool AllowClientAccounts = true;
  int32_t DefaultAccountType = 2;
  bool Encryption = false;
  std::string StorageAuthUser;
  std::string StorageAuthPassword;  // decoded; empty until the share password can be decoded
};

class TKelvaraMasterServer {
 public:
  static constexpr int32_t kSessionLimit = 1000;

  // Reads the server version, opens the shared-memory block "Global\KelvaraIPC" and writes the
  // version and a client count of 0 into it. Throws std::system_error when the block cannot be
  // opened.
  TKelvaraMasterServer();
  // Stops what still runs, waits for every thread and session, closes the block.
  ~TKelvaraMasterServer();
  TKelvaraMasterServer(const TKelvaraMasterServer&) = delete;
  TKelvaraMasterServer& operator=(const TKelvaraMasterServer&) = delete;

  // Opens the databases in folder/"config", resolves the storage folder, loads the settings,
  // makes the threads there are factories for, then starts them, and fires OnOnline. A factory
  // that throws fails the start before any thread runs. The listener must not run.
  void Start(const std::filesystem::path& folder);
  // Asks every thread and every session to end. The listener's end (or Stop itself, when no
  // listener runs) fires OnOffline. Nothing when a stop is already under way.
  void Stop();
  // True when all five thread references are cleared and no session is left in the client list.
  bool AllThreadsStopped() const;
  // Joins and frees the threads whose references are cleared.
  void JoinThreads();

  void ReloadSettings();
  void LoadRetentionPeriod();
  TDateTime CalcExpiryDate() const;

  // The pure rules behind the settings, exposed for the administration tool and the tests.
  // Throws EKelvaraClientServerException code 1 (fatal) "Unknown Retention Period Format".
  static void ParseRetentionPeriod(const std::string& text, int32_t& count, char& unit);
  // Throws EKelvaraClientServerException code 1 "CalcExpiryDate() failed" for an unknown unit.
  static TDateTime CalcExpiryDate(int32_t count, char unit, TDateTime now);
  static uint32_t ReadServerVersion();

  // Sessions past this many in the client list wait in the queue (default 1000; see
  // TKelvaraMasterServerClientThread::ConfiguredSessionLimit).
  int32_t SessionLimit() const { return sessionLimit_.load(); }
  void SetSessionLimit(int32_t limit) { sessionLimit_.store(limit); }
  // Under the client-list lock: position = the client's place in the list (from 1); true (wait)
  // when that is beyond the session limit, and position is then counted from the limit.
  bool GetQueuePosition(const TKelvaraMasterServerClient* client, int32_t& position) const;
  // True when a session that is not marked disconnected has this (lower-cased) user name.
  bool IsUserLoggedIn(const std::string& name) const;
  // The logged-in test and the taking of the name in one step under the client-list lock:
  // when no other live session has `name` (an empty name is never taken), runs `claim`, which
  // gives `client` its name, and returns true.
  bool ClaimUserLogin(const TKelvaraMasterServerClient* client, const std::string& name,
                      const std::function<void()>& claim);

  void AddClient(TKelvaraMasterServerClient* client);
  void RemoveClient(TKelvaraMasterServerClient* client);
  int32_t ClientCount() const;
  bool MoreThanFourClients() const { return moreThanFourClients_.load(); }

  void BeginTransfer() { ++activeTransfers_; }
  void EndTransfer() { --activeTransfers_; }
  int32_t ActiveTransfers() const { return activeTransfers_.load(); }

  // The maintenance flag is read and written under the client-list lock: a listed session that
  // reads it clear knows that no trimming can start while it stays listed.
  bool Maintenance() const;
  void SetMaintenance(bool on);
  // Sets the maintenance flag only when no client is connected, testing and setting under the
  // client-list lock so that no session can be added between the two. False: clients present.
  bool BeginMaintenanceIfNoClients();
  // True once the listener has settled what a previous run left in the storage (the chunk
  // stores cut back to their marks), or at once when the server has no listener: the chunk
  // cleanup waits for it, so that the start-up check finds every store free.
  bool StorageSwept() const { return storageSwept_.load(); }
  void SetStorageSwept() { storageSwept_ = true; }

  // Traffic for the statistics thread (kind 0 bytes received, 1 bytes sent, 2 archives
  // created). The running statistics thread registers its queue as the sink; without one
  // nothing is queued. Any thread.
  using TKelvaraStatSink = std::function<void(int32_t kind, int64_t value)>;
  void SetStatisticsSink(TKelvaraStatSink sink);
  bool HasStatisticsSink();
  void AddBytesIn(int64_t bytes) { QueueStatChange(0, bytes); }
  void AddBytesOut(int64_t bytes) { QueueStatChange(1, bytes); }
  void AddArchiveCreated() { QueueStatChange(2, 1); }
  bool Stopping() const { return stopping_.load(); }

  uint32_t ServerVersion() const { return serverVersion_; }
  TKelvaraServerSettings Settings() const;
  // The settings mutex; hold it while reading IPFilters.
  std::unique_lock<std::mutex> LockSettings() const { return std::unique_lock(settingsMutex_); }
  const TKelvaraIPFilters& IPFilters() const { return *ipFilters_; }
  int32_t RetentionCount() const;
  char RetentionUnit() const;
  std::filesystem::path StorageFolder() const;  // with a trailing separator
  std::filesystem::path ConfigFolder() const;

  // The shared settings and events databases; both lock themselves.
  TKelvaraConfigDatabase& ConfigDatabase() { return configDatabase_; }
  TKelvaraEventDatabase& EventDatabase() { return eventDatabase_; }

  void SetThreadFactory(TKelvaraServerThreadSlot slot, TKelvaraServerThreadFactory factory);

  // Runs `fn` on the main thread and waits for it; an exception it throws is rethrown here.
  // On the main thread itself it runs at once.
  void Synchronize(const std::function<void()>& fn);
  // Runs the calls other threads are waiting for. Main thread only.
  void ProcessSynchronized();
  // Called (from any thread) when a call is queued, so the main thread's loop wakes up.
  void SetMainThreadWaker(std::function<void()> waker);

  // Fire an event on the main thread (from any thread).
  void FireClientConnect(TKelvaraMasterServerClient& client);
  void FireClientDisconnect(TKelvaraMasterServerClient& client);
  void FireClientLoggedIn(TKelvaraMasterServerClient& client);
  void FireClientAccCreated(TKelvaraMasterServerClient& client, const std::string& account);
  void FireAdminImpersonate(TKelvaraMasterServerClient& client, const std::string& account);
  void FireArchiveCreated(TKelvaraMasterServerClient& client, const TKelvaraArchiveID& archiveId,
                          const std::string& text);
  void FireArchiveDeleted(TKelvaraMasterServerClient& client, const TKelvaraArchiveID& archiveId,
                          const std::string& text);
  void FireArchiveRestored(TKelvaraMasterServerClient& client, const TKelvaraArchiveID& archiveId,
                           const std::string& text);
  void FireArchivePurged(const TKelvaraArchiveDescriptor& archive);
  // An archive of the account `archive.UserName` that an archive list removed from the
  // catalogue because its file is gone from the account's folder.
  void FireArchiveDropped(const TKelvaraArchiveDescriptor& archive);
  void FireSendReportFailed(const std::string& message);
  void FireDatabaseProblem(const std::string& message);
  void FireBackupFailed(TKelvaraMasterServerClient& client, const std::string& jobName,
                        const std::string& reason);

  TKelvaraMasterServerClientEvent OnClientConnect;
  TKelvaraMasterServerClientEvent OnClientDisconnect;
  TKelvaraMasterServerClientEvent OnClientLoggedIn;
  TKelvaraMasterServerAccountEvent OnClientAccCreated;
  TKelvaraMasterServerAccountEvent OnAdminImpersonate;
  TKelvaraMasterServerArchiveEvent OnArchiveCreated;
  TKelvaraMasterServerArchiveEvent OnArchiveDeleted;
  TKelvaraMasterServerArchiveEvent OnArchiveRestored;
  TKelvaraMasterServerBackupFailedEvent OnBackupFailed;
  TKelvaraMasterServerPurgeEvent OnArchivePurged;
  TKelvaraMasterServerPurgeEvent OnArchiveDropped;
  TKelvaraMasterServerErrorEvent OnSendReportFailed;
  TNotifyEvent OnOnline;
  TNotifyEvent OnOffline;
  // The listener ended with an error while the server was not stopping (the port is taken, the
  // address cannot be had): fired with the reason just before OnOffline. The server can no
  // longer be reached; its owner ends the service.
  TKelvaraMasterServerErrorEvent OnListenerFailed;
  // A database of the server was found damaged (an emptied events database made anew, a
  // damaged catalogue or index) or could not be checked: the text names the file and the way
  // back. The server goes on, refusing what it cannot serve.
  TKelvaraMasterServerErrorEvent OnDatabaseProblem;

 private:
  struct Slot {
    std::unique_ptr<TKelvaraServerThread> thread;
    bool cleared = true;  // the termination handler ran (main thread only)
  };
  struct PendingCall {
    const std::function<void()>* fn = nullptr;
    bool done = false;
    std::exception_ptr error;
  };

  void ThreadTerminated(TKelvaraServerThreadSlot slot);
  void QueueStatChange(int32_t kind, int64_t value);
  void GoOffline();
  void WriteClientCount(uint32_t count);
  Slot& SlotOf(TKelvaraServerThreadSlot s) { return slots_[static_cast<size_t>(s)]; }

  const std::thread::id mainThread_ = std::this_thread::get_id();
  const uint32_t serverVersion_;

  TKelvaraConfigDatabase configDatabase_;
  TKelvaraEventDatabase eventDatabase_;

  mutable std::mutex settingsMutex_;
  TKelvaraServerSettings settings_;
  std::unique_ptr<TKelvaraIPFilters> ipFilters_ = std::make_unique<TKelvaraIPFilters>();
  int32_t retentionCount_ = 30;
  char retentionUnit_ = 'd';
  std::filesystem::path storageFolder_;
  std::filesystem::path configFolder_;

  mutable std::mutex clientListLock_;
  std::vector<TKelvaraMasterServerClient*> clients_;
  std::atomic<int32_t> sessionLimit_{kSessionLimit};
  std::atomic<bool> moreThanFourClients_{false};
  std::atomic<bool> abortNewSessions_{false};

  std::atomic<int32_t> activeTransfers_{0};
  bool maintenance_ = false;  // guarded by clientListLock_
  std::mutex statSinkLock_;
  TKelvaraStatSink statSink_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> storageSwept_{true};
  bool online_ = false;

  std::array<TKelvaraServerThreadFactory, kServerThreadSlots> factories_;
  std::array<Slot, kServerThreadSlots> slots_;

  std::mutex syncLock_;
  std::condition_variable syncDone_;
  std::deque<PendingCall*> syncQueue_;
  std::function<void()> waker_;
};

}  // namespace kelvara
