/*
 * Implements the backup server's lifetime, shared state and event routing. Each long-running
 * thread runs Execute on its own std::thread, keeps any escaping exception, then reports its end
 * through Synchronize so that ThreadTerminated clears its slot on the main thread. Start opens the
 * databases, loads the settings, makes every thread through its factory and only then starts them;
 * Stop asks threads and sessions to end, and the destructor pumps ProcessSynchronized until every
 * slot is cleared and the client list is empty. The client list, maintenance flag and
 * shared-memory client count change under clientListLock_, and every event handler reaches the
 * main thread through Synchronize's queue.
 */
#include "server/KelvaraMasterServer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "code/FileUtils.h"
#include "code/KelvaraCS.h"
#include "code/KelvaraErrors.h"
#include "server/KelvaraIPC.h"
#include "server/SQLiteTable3.h"

#ifndef KELVARA_SERVER_VERSION_MAJOR
// When the build defines no version, every part is 0 and ReadServerVersion returns 0.
#define KELVARA_SERVER_VERSION_MAJOR 0
#define KELVARA_SERVER_VERSION_MINOR 0
#define KELVARA_SERVER_VERSION_RELEASE 0
#define KELVARA_SERVER_VERSION_BUILD 0
#endif

namespace kelvara {

// ---- TKelvaraServerThread ----

TKelvaraServerThread::~TKelvaraServerThread() {
  // A std::thread still joinable when destroyed calls std::terminate, so the join must happen here
  // at the latest.
  if (thread_.joinable()) thread_.join();
}

void TKelvaraServerThread::Start(std::function<void()> onTerminate) {
  KELVARA_ASSERT(!thread_.joinable());
  thread_ = std::thread([this, onTerminate = std::move(onTerminate)] {
    try {
      Execute();
    } catch (...) {
      // Kept before onTerminate runs, so ThreadTerminated, reached through that handler, can
      // already read FatalException.
      fatal_ = std::current_exception();
    }
    try {
      if (onTerminate) onTerminate();
    } catch (...) {
      // The handler only clears a reference and fires an event whose handler already had its
      // chance to fail on the main thread; nothing is left here to report it to.
    }
    // Set only after the handler returned, so Finished means the slot's termination handling is
    // complete.
    finished_ = true;
  });
}

void TKelvaraServerThread::Terminate() {
  // The flag is set before Wake, so a thread that Wake interrupts sees it when it checks again.
  terminated_ = true;
  Wake();
}

void TKelvaraServerThread::WaitFor() {
  if (thread_.joinable()) thread_.join();
}

// ---- TKelvaraMasterServer ----

namespace {

// A decimal integer with an optional sign and nothing else, as the whole text.
bool ParseInt64(const std::string& s, int64_t& out) {
  // strtoll skips leading spaces, so they are refused here; an empty text would parse no digits,
  // leave end at the start (which equals start + 0) and pass as 0.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  // ERANGE from an out-of-range value, or any trailing character (for "30x" end stops at 'x'),
  // makes the text invalid.
  if (errno != 0 || end != s.c_str() + s.size()) return false;
  out = v;
  return true;
}

[[noreturn]] void ThrowExpiryFailed() {
  throw EKelvaraClientServerException(1, false, "CalcExpiryDate() failed");
}

// The same local date and time `months` months later, seconds kept, milliseconds dropped. A day
// that the target month does not have (31 January + 1 month) becomes that month's last day.
TDateTime AddMonthsKeepingTime(TDateTime now, int64_t months) {
  DateTimeParts p = DecodeDateTime(now);
  // A month count from year 0: March 2024 plus 10 months gives 2024*12 + 2 + 10 = 24300, so year
  // 2025, month 1.
  int64_t index = static_cast<int64_t>(p.year) * 12 + (p.month - 1) + months;
  // Keeps the result between January of year 1 and December of 9999.
  if (index < 12 || index > 9999LL * 12 + 11) ThrowExpiryFailed();
  int year = static_cast<int>(index / 12);
  int month = static_cast<int>(index % 12) + 1;
  int day = p.day;
  while (day > 28 && !IsValidDate(year, month, day)) --day;
  TDateTime v;
  if (!TryEncodeDateTime(year, month, day, p.hour, p.minute, p.second, 0, v)) ThrowExpiryFailed();
  return v;
}

}  // namespace

// mainThread_ is fixed by its member initializer to the creating thread; Synchronize and
// ProcessSynchronized compare against it.
TKelvaraMasterServer::TKelvaraMasterServer() : serverVersion_(ReadServerVersion()) {
  IPCOpen(kServerIPCName);
  IPCLockGuard lock;
  // Written under the IPC lock, like every update of the block.
  WriteIPCData(IPCData(), TKelvaraIPCData{serverVersion_, 0});
}

TKelvaraMasterServer::~TKelvaraMasterServer() {
  // Each thread's termination handler goes through Synchronize and blocks until the main thread
  // runs it, so this loop must keep processing queued calls or the slots would never clear.
  Stop();
  while (!AllThreadsStopped()) {
    ProcessSynchronized();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  JoinThreads();
  try {
    IPCWithdraw();
  } catch (const std::exception&) {
    // The block cannot be cleared (its mutex failed): it is left as it is.
  }
}

uint32_t TKelvaraMasterServer::ReadServerVersion() {
  return (static_cast<uint32_t>(KELVARA_SERVER_VERSION_MAJOR) << 24) |
         (static_cast<uint32_t>(KELVARA_SERVER_VERSION_MINOR) << 16) |
         (static_cast<uint32_t>(KELVARA_SERVER_VERSION_RELEASE) << 8) |
         static_cast<uint32_t>(KELVARA_SERVER_VERSION_BUILD);
}

void TKelvaraMasterServer::SetThreadFactory(TKelvaraServerThreadSlot slot,
                                            TKelvaraServerThreadFactory factory) {
  factories_[static_cast<size_t>(slot)] = std::move(factory);
}

void TKelvaraMasterServer::Start(const std::filesystem::path& folder) {
  // Frees the threads of a previous run whose termination handlers already ran.
  JoinThreads();
  KELVARA_ASSERT(SlotOf(TKelvaraServerThreadSlot::Listener).cleared);
  // Stop sets this flag; it is cleared before the databases are opened again.
  SQLiteShutdown = false;

  std::filesystem::path config = folder / "config";
  MakePrivateFolder(config);
  configDatabase_.Close();
  configDatabase_.Open(config);
  eventDatabase_.Close();
  // When Open returns true, the event reports the note for the emptied events file.
  if (eventDatabase_.Open(config))
    FireDatabaseProblem(TKelvaraEventDatabase::EmptiedFileNote(config));

  std::string stored = configDatabase_.GetGlobal("storagefolder", "");
  // An empty stored setting falls back to folder/"storage".
  std::filesystem::path storage = stored.empty() ? folder / "storage" : std::filesystem::path(stored);
  storage /= "";  // with a trailing separator, as session paths are built by appending
  {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    configFolder_ = config;
    storageFolder_ = storage;
  }
  try {
    MakePrivateFolder(storage);
  } catch (const std::exception&) {
    // A storage folder that cannot be made shows up at the first login.
  }

  // A retention text that cannot be parsed throws here, before any thread is made and without
  // going online.
  LoadRetentionPeriod();
  ReloadSettings();

  // Every thread is made before any starts: a factory that refuses (a listener without a
  // port) fails the start before a worker runs on the storage.
  std::array<std::unique_ptr<TKelvaraServerThread>, kServerThreadSlots> made;
  for (size_t i = 0; i < kServerThreadSlots; ++i)
    if (factories_[i]) made[i] = factories_[i](*this);

  abortNewSessions_ = false;
  stopping_ = false;
  // With a listener this stays false until the listener calls SetStorageSwept; without one nothing
  // would ever set it.
  storageSwept_ = !made[static_cast<size_t>(TKelvaraServerThreadSlot::Listener)];
  for (size_t i = 0; i < kServerThreadSlots; ++i) {
    if (!made[i]) continue;
    auto slot = static_cast<TKelvaraServerThreadSlot>(i);
    Slot& s = slots_[i];
    s.thread = std::move(made[i]);
    s.cleared = false;
    // The handler runs on the ending thread and waits there until the main thread has run
    // ThreadTerminated for this slot.
    s.thread->Start([this, slot] { Synchronize([this, slot] { ThreadTerminated(slot); }); });
  }
  online_ = true;
  if (OnOnline) OnOnline();
}

void TKelvaraMasterServer::Stop() {
  // GoOffline clears stopping_, so a later Stop can run again.
  if (stopping_) return;
  SQLiteShutdown = true;
  stopping_ = true;
  abortNewSessions_ = true;
  for (auto slot : {TKelvaraServerThreadSlot::ChunkCleanup, TKelvaraServerThreadSlot::Purge,
                    TKelvaraServerThreadSlot::Reporting, TKelvaraServerThreadSlot::Listener,
                    TKelvaraServerThreadSlot::Statistics}) {
    Slot& s = SlotOf(slot);
    // Terminate only asks; the slot is cleared later, when ThreadTerminated runs for it on the
    // main thread.
    if (s.thread && !s.cleared) s.thread->Terminate();
  }
  // Sessions end with the server: each removes itself from the list when its thread is done,
  // which AllThreadsStopped waits for, so none outlives the server.
  {
    std::lock_guard<std::mutex> lock(clientListLock_);
    // abortNewSessions_ was set before this lock was taken, and AddClient checks it under the same
    // lock, so each session is either aborted here or aborts itself when added.
    for (TKelvaraMasterServerClient* c : clients_) c->AbortSession();
  }
  // Without a running listener nothing else would announce the end.
  if (SlotOf(TKelvaraServerThreadSlot::Listener).cleared) GoOffline();
}

void TKelvaraMasterServer::GoOffline() {
  // Cleared even when already offline; online_ makes OnOffline fire at most once per Start.
  stopping_ = false;
  if (!online_) return;
  online_ = false;
  if (OnOffline) OnOffline();
}

void TKelvaraMasterServer::ThreadTerminated(TKelvaraServerThreadSlot slot) {
  Slot& s = SlotOf(slot);
  // Only the main thread writes cleared, so AllThreadsStopped and JoinThreads read it there
  // without a lock.
  s.cleared = true;
  if (slot != TKelvaraServerThreadSlot::Listener) return;
  // A listener that ended on its own, not asked by Stop, leaves a server nobody can reach.
  if (!stopping_ && s.thread && s.thread->FatalException()) {
    std::string reason = "the listener stopped";
    try {
      // Rethrown only to read the message; an exception that is not a std::exception keeps the
      // default reason.
      std::rethrow_exception(s.thread->FatalException());
    } catch (const std::exception& e) {
      reason = e.what();
    } catch (...) {
    }
    if (OnListenerFailed) OnListenerFailed(reason);
  }
  GoOffline();
}

bool TKelvaraMasterServer::AllThreadsStopped() const {
  for (const Slot& s : slots_)
    if (!s.cleared) return false;
  std::lock_guard<std::mutex> lock(clientListLock_);
  return clients_.empty();
}

void TKelvaraMasterServer::JoinThreads() {
  for (Slot& s : slots_) {
    // A cleared slot's handler has returned, so its thread has reached its end and the join does
    // not wait on running work.
    if (s.thread && s.cleared) {
      s.thread->WaitFor();
      s.thread.reset();
    }
  }
}

void TKelvaraMasterServer::ReloadSettings() {
  // Read first, then swap in under the settings mutex: a database call may wait on a lock held
  // by another connection, and sessions must not wait for that in their login tests.
  auto filters = std::make_unique<TKelvaraIPFilters>();
  configDatabase_.LoadIPFilters(*filters);
  TKelvaraServerSettings fresh;
  fresh.AllowClientAccounts = configDatabase_.GetAllowClientAccounts();
  fresh.DefaultAccountType = configDatabase_.GetDefaultAccountType();
  fresh.BandwidthLimit = ParseBandwidthLimit(configDatabase_.GetBandwidthLimit());
  fresh.Encryption = configDatabase_.GetEncryption();
  fresh.StorageAuthUser = configDatabase_.GetStorageAuthUser();
  std::lock_guard<std::mutex> lock(settingsMutex_);
  // The old filters move into `filters` and are freed when the function returns, after the lock
  // has been released.
  ipFilters_.swap(filters);
  settings_ = fresh;
}

void TKelvaraMasterServer::LoadRetentionPeriod() {
  int32_t count = 0;
  char unit = 0;
  // A throw here leaves the stored count and unit unchanged.
  ParseRetentionPeriod(configDatabase_.GetRetentionPeriod(), count, unit);
  std::lock_guard<std::mutex> lock(settingsMutex_);
  retentionCount_ = count;
  retentionUnit_ = unit;
}

void TKelvaraMasterServer::ParseRetentionPeriod(const std::string& text, int32_t& count,
                                                char& unit) {
  int64_t n = 0;
  // The last character is the unit and the rest the number: "30d" gives 30 and 'd', "+2w" gives 2
  // and 'w'; "d" leaves an empty number and throws. The unit is not checked here; CalcExpiryDate
  // refuses an unknown one.
  if (text.empty() || !ParseInt64(text.substr(0, text.size() - 1), n) || n < INT32_MIN ||
      n > INT32_MAX)
    throw EKelvaraClientServerException(1, true, "Unknown Retention Period Format");
  count = static_cast<int32_t>(n);
  unit = text.back();
}

TDateTime TKelvaraMasterServer::CalcExpiryDate() const {
  return CalcExpiryDate(RetentionCount(), RetentionUnit(), NowDateTime());
}

TDateTime TKelvaraMasterServer::CalcExpiryDate(int32_t count, char unit, TDateTime now) {
  switch (unit) {
    // Every unit adds 30 on top of the period: "2w" gives now + 14 + 30, "1m" the same time a
    // month later plus 30.
    case 'd': return now + count + 30;
    case 'w': return now + 7.0 * count + 30;
    case 'm': return AddMonthsKeepingTime(now, count) + 30;
    case 'y': return AddMonthsKeepingTime(now, 12LL * count) + 30;
    // ThrowExpiryFailed never returns, so no value is needed after the switch.
    default: ThrowExpiryFailed();
  }
}

TKelvaraServerSettings TKelvaraMasterServer::Settings() const {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  return settings_;
}

int32_t TKelvaraMasterServer::RetentionCount() const {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  return retentionCount_;
}

char TKelvaraMasterServer::RetentionUnit() const {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  return retentionUnit_;
}

std::filesystem::path TKelvaraMasterServer::StorageFolder() const {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  return storageFolder_;
}

std::filesystem::path TKelvaraMasterServer::ConfigFolder() const {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  return configFolder_;
}

// ---- client list ----

void TKelvaraMasterServer::WriteClientCount(uint32_t count) {
  // Callers hold clientListLock_, so this takes the IPC lock second, as the lock order requires;
  // the version read from the block is written back unchanged.
  IPCLockGuard ipc;
  void* block = IPCData();
  TKelvaraIPCData data = ReadIPCData(block);
  data.ClientCount = count;
  WriteIPCData(block, data);
}

void TKelvaraMasterServer::AddClient(TKelvaraMasterServerClient* client) {
  std::lock_guard<std::mutex> lock(clientListLock_);
  clients_.push_back(client);
  // Kept in an atomic so MoreThanFourClients can be read without the client-list lock.
  moreThanFourClients_ = clients_.size() > 4;
  WriteClientCount(static_cast<uint32_t>(clients_.size()));
  // A session that arrives while the server stops would otherwise miss Stop's sweep.
  if (abortNewSessions_) client->AbortSession();
}

void TKelvaraMasterServer::RemoveClient(TKelvaraMasterServerClient* client) {
  std::lock_guard<std::mutex> lock(clientListLock_);
  auto it = std::find(clients_.begin(), clients_.end(), client);
  // A client not in the list is ignored, but the count is written again anyway.
  if (it != clients_.end()) clients_.erase(it);
  moreThanFourClients_ = clients_.size() > 4;
  WriteClientCount(static_cast<uint32_t>(clients_.size()));
}

bool TKelvaraMasterServer::Maintenance() const {
  std::lock_guard<std::mutex> lock(clientListLock_);
  return maintenance_;
}

void TKelvaraMasterServer::SetMaintenance(bool on) {
  std::lock_guard<std::mutex> lock(clientListLock_);
  maintenance_ = on;
}

bool TKelvaraMasterServer::BeginMaintenanceIfNoClients() {
  std::lock_guard<std::mutex> lock(clientListLock_);
  // Testing and setting under one lock means AddClient cannot slip a session in between.
  if (!clients_.empty()) return false;
  maintenance_ = true;
  return true;
}

bool TKelvaraMasterServer::GetQueuePosition(const TKelvaraMasterServerClient* client,
                                            int32_t& position) const {
  std::lock_guard<std::mutex> lock(clientListLock_);
  auto it = std::find(clients_.begin(), clients_.end(), client);
  // The client's place counted from 1; a client not in the list gets size + 1. With the limit at
  // 1000, the 1003rd session gets position 3 and true, the 1000th gets false.
  position = static_cast<int32_t>(it - clients_.begin()) + 1;
  const int32_t limit = sessionLimit_.load();
  if (position <= limit) return false;
  position -= limit;
  return true;
}

bool TKelvaraMasterServer::IsUserLoggedIn(const std::string& name) const {
  std::lock_guard<std::mutex> lock(clientListLock_);
  for (const TKelvaraMasterServerClient* c : clients_)
    if (!c->IsDisconnected() && c->UserName() == name) return true;
  return false;
}

bool TKelvaraMasterServer::ClaimUserLogin(const TKelvaraMasterServerClient* client,
                                          const std::string& name,
                                          const std::function<void()>& claim) {
  std::lock_guard<std::mutex> lock(clientListLock_);
  // An empty name checks for no conflict: claim runs and the result is true.
  if (!name.empty()) {
    for (const TKelvaraMasterServerClient* c : clients_)
      if (c != client && !c->IsDisconnected() && c->UserName() == name) return false;
  }
  // claim runs under clientListLock_, which is not recursive, so it must not call anything that
  // takes that lock again.
  claim();
  return true;
}

void TKelvaraMasterServer::SetStatisticsSink(TKelvaraStatSink sink) {
  std::lock_guard<std::mutex> lock(statSinkLock_);
  statSink_ = std::move(sink);
}

bool TKelvaraMasterServer::HasStatisticsSink() {
  std::lock_guard<std::mutex> lock(statSinkLock_);
  return static_cast<bool>(statSink_);
}

void TKelvaraMasterServer::QueueStatChange(int32_t kind, int64_t value) {
  // A zero change is dropped before the lock is taken.
  if (value == 0) return;
  std::lock_guard<std::mutex> lock(statSinkLock_);
  // The sink runs under statSinkLock_, so SetStatisticsSink waits for a running call and the old
  // sink is never called once the swap has returned.
  if (statSink_) statSink_(kind, value);
}

int32_t TKelvaraMasterServer::ClientCount() const {
  std::lock_guard<std::mutex> lock(clientListLock_);
  return static_cast<int32_t>(clients_.size());
}

// ---- main-thread calls ----

void TKelvaraMasterServer::SetMainThreadWaker(std::function<void()> waker) {
  std::lock_guard<std::mutex> lock(syncLock_);
  waker_ = std::move(waker);
}

void TKelvaraMasterServer::Synchronize(const std::function<void()>& fn) {
  // Queuing from the main thread would wait on the very thread that processes the queue.
  if (std::this_thread::get_id() == mainThread_) {
    fn();
    return;
  }
  PendingCall call;
  // The call record and fn live on this thread's stack; both stay valid because this function does
  // not return before done is set.
  call.fn = &fn;
  std::function<void()> waker;
  {
    std::lock_guard<std::mutex> lock(syncLock_);
    syncQueue_.push_back(&call);
    // The waker is copied under the lock and called outside it, so it may itself take syncLock_.
    waker = waker_;
  }
  if (waker) waker();
  std::unique_lock<std::mutex> lock(syncLock_);
  syncDone_.wait(lock, [&] { return call.done; });
  // An exception thrown by fn on the main thread surfaces here, on the thread that asked.
  if (call.error) std::rethrow_exception(call.error);
}

void TKelvaraMasterServer::ProcessSynchronized() {
  KELVARA_ASSERT(std::this_thread::get_id() == mainThread_);
  for (;;) {
    PendingCall* call;
    {
      std::lock_guard<std::mutex> lock(syncLock_);
      // Returns only when the queue is empty, so calls queued while one runs are handled in the
      // same pass.
      if (syncQueue_.empty()) return;
      call = syncQueue_.front();
      syncQueue_.pop_front();
    }
    std::exception_ptr error;
    try {
      (*call->fn)();
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(syncLock_);
      call->error = error;
      // Once done is set the waiting thread may return and free the record, so the record is not
      // touched after this block.
      call->done = true;
    }
    syncDone_.notify_all();
  }
}

// ---- events ----

void TKelvaraMasterServer::FireClientConnect(TKelvaraMasterServerClient& client) {
  // Capturing by reference holds because Synchronize waits for the handler; an exception from the
  // handler reaches the firing thread.
  Synchronize([&] { if (OnClientConnect) OnClientConnect(client); });
}

void TKelvaraMasterServer::FireClientDisconnect(TKelvaraMasterServerClient& client) {
  Synchronize([&] { if (OnClientDisconnect) OnClientDisconnect(client); });
}

void TKelvaraMasterServer::FireClientLoggedIn(TKelvaraMasterServerClient& client) {
  Synchronize([&] { if (OnClientLoggedIn) OnClientLoggedIn(client); });
}

void TKelvaraMasterServer::FireClientAccCreated(TKelvaraMasterServerClient& client,
                                                const std::string& account) {
  Synchronize([&] { if (OnClientAccCreated) OnClientAccCreated(client, account); });
}

void TKelvaraMasterServer::FireAdminImpersonate(TKelvaraMasterServerClient& client,
                                                const std::string& account) {
  Synchronize([&] { if (OnAdminImpersonate) OnAdminImpersonate(client, account); });
}

void TKelvaraMasterServer::FireArchiveCreated(TKelvaraMasterServerClient& client,
                                              const TKelvaraArchiveID& archiveId,
                                              const std::string& text) {
  Synchronize([&] { if (OnArchiveCreated) OnArchiveCreated(client, archiveId, text); });
}

void TKelvaraMasterServer::FireArchiveDeleted(TKelvaraMasterServerClient& client,
                                              const TKelvaraArchiveID& archiveId,
                                              const std::string& text) {
  Synchronize([&] { if (OnArchiveDeleted) OnArchiveDeleted(client, archiveId, text); });
}

void TKelvaraMasterServer::FireArchiveRestored(TKelvaraMasterServerClient& client,
                                               const TKelvaraArchiveID& archiveId,
                                               const std::string& text) {
  Synchronize([&] { if (OnArchiveRestored) OnArchiveRestored(client, archiveId, text); });
}

void TKelvaraMasterServer::FireArchivePurged(const TKelvaraArchiveDescriptor& archive) {
  Synchronize([&] { if (OnArchivePurged) OnArchivePurged(archive); });
}

void TKelvaraMasterServer::FireArchiveDropped(const TKelvaraArchiveDescriptor& archive) {
  Synchronize([&] { if (OnArchiveDropped) OnArchiveDropped(archive); });
}

void TKelvaraMasterServer::FireSendReportFailed(const std::string& message) {
  Synchronize([&] { if (OnSendReportFailed) OnSendReportFailed(message); });
}

void TKelvaraMasterServer::FireDatabaseProblem(const std::string& message) {
  Synchronize([&] { if (OnDatabaseProblem) OnDatabaseProblem(message); });
}

void TKelvaraMasterServer::FireBackupFailed(TKelvaraMasterServerClient& client,
                                            const std::string& jobName,
                                            const std::string& reason) {
  Synchronize([&] { if (OnBackupFailed) OnBackupFailed(client, jobName, reason); });
}

}  // namespace kelvara
