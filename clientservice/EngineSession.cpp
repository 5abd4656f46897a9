#include "clientservice/EngineSession.h"

#include <chrono>
#include <exception>
#include <thread>

#include "client/engine/ClientMachineSettings.h"
#include "code/KelvaraErrors.h"
#include "code/XMLParser.h"

namespace kelvara {

void TServiceMainThread::Post(std::function<void()> call) {
  queue_.Post(std::move(call));
  if (wake_) wake_();
}

TEngineClientSession::TEngineClientSession(TKelvaraClientService& service,
                                           TKelvaraMainThreadPoster& mainThread,
                                           std::function<void()> pump)
    : service_(service),
      main_thread_(mainThread),
      pump_(std::move(pump)),
      client_(std::make_unique<TKelvaraCSClient>(mainThread)) {
  // The service runs only its own jobs: no client update, no server-managed jobs, and no
  // pre- or post-backup commands.
  client_->CheckForClientUpdates = false;
  client_->CheckForJobUpdates = false;
  client_->AllowCustomCommands = false;
  // The machine's link key, as every client program of the machine uses: a server whose key
  // was changed encrypts its links with that key.
  ApplyClientMachineSettings(*client_);
  BindEvents();
  service_.SetSession(this);
}

TEngineClientSession::~TEngineClientSession() {
  service_.SetSession(nullptr);
  stopping_ = true;
  // The component's destructor cuts a session still running short and joins its thread.
  client_.reset();
}

void TEngineClientSession::Start(std::unique_ptr<TKelvaraBackupJob> job, const std::string& host,
                                 uint16_t port, const std::string& user,
                                 const std::string& password) {
  active_ = true;
  // The scan thread holds the service's lock here, and the service's event handlers take it on
  // the main thread: the start is handed over, never waited for.
  std::shared_ptr<TKelvaraBackupJob> shared(std::move(job));
  main_thread_.Post([this, shared, host, port, user, password] {
    StartOnMainThread(*shared, host, port, user, password);
  });
}

void TEngineClientSession::StartOnMainThread(const TKelvaraBackupJob& job,
                                             const std::string& host, uint16_t port,
                                             const std::string& user,
                                             const std::string& password) {
  if (stopping_) {
    active_ = false;
    return;
  }
  try {
    KELVARA_ASSERT(!client_->HasSession());
    TXMLTag form;
    form.Name = "backup";
    job.SaveToXML(&form);
    client_->CurrentJob.LoadFromXML(&form);
    client_->Host = host;
    client_->Port = port;
    abort_requested_ = false;
    client_->Login(user, password);
  } catch (const std::exception& e) {
    active_ = false;
    service_.OnBackupFailed(ecGeneral, e.what(), 0, 0);
  }
}

void TEngineClientSession::Totals(uint32_t& filesDone, int64_t& bytesTotal) {
  filesDone = 0;
  bytesTotal = 0;
  if (TKelvaraBackupStatistics* stats = client_->SessionStatistics()) {
    stats->Lock();
    filesDone = uint32_t(stats->FilesDone < 0 ? 0 : stats->FilesDone);
    bytesTotal = stats->BytesTotal;
    stats->Unlock();
  }
}

void TEngineClientSession::EndSession() { client_->Disconnect(); }

void TEngineClientSession::BindEvents() {
  TKelvaraCSClient& c = *client_;
  c.OnConnectionResult = [this](TKelvaraCSClient&, int32_t status) {
    service_.OnConnectionResult(uint32_t(status), abort_requested_ ? kAbortedCode : 0);
  };
  c.OnProtocolMismatch = [this](TKelvaraCSClient&) { service_.OnProtocolMismatch(); };
  // continuewait stays False: the session ends at the first queue position.
  c.OnServerBusy = [this](TKelvaraCSClient&, int32_t position, bool&) {
    service_.OnServerBusy(position);
  };
  c.OnAuthSuccess = [this](TKelvaraCSClient& client) {
    if (stopping_ || abort_requested_) {
      client.Disconnect();
      return;
    }
    client.StartBackup();
  };
  c.OnAuthFailure = [this](TKelvaraCSClient&, int32_t, const std::string& message) {
    service_.OnAuthFailure(message);
  };
  c.OnServerError = [this](TKelvaraCSClient&, int32_t code, const std::string& message) {
    uint32_t files;
    int64_t bytes;
    Totals(files, bytes);
    service_.OnServerError(code, message, files, bytes);
  };
  c.OnBackupStart = [this](TKelvaraCSClient&) { service_.OnBackupStart(); };
  c.OnFileOpenError = [this](TKelvaraCSClient&, const std::string& fileName,
                             TKelvaraCSClientFileOpenErrorAction& action) {
    // Unattended: a file that cannot be read is skipped and the job ends as "Files Missed".
    action = TKelvaraCSClientFileOpenErrorAction::oeaSkip;
    service_.OnFileOpenError(fileName);
  };
  c.OnEntrySkipped = [this](TKelvaraCSClient&, const std::string& path,
                            const std::string& reason) { service_.OnEntrySkipped(path, reason); };
  // No OnNetConnectNeeded: its preset answer skips a share that is not mounted.
  c.OnNetConnectSkipped = [this](TKelvaraCSClient&, const std::string& path,
                                 TKelvaraCSClientFileOpenErrorAction&) {
    service_.OnNetConnectSkipped(path);
  };
  c.OnFileTransmitted = [this](TKelvaraCSClient& client,
                               const TKelvaraArchiveFileDescriptor& item) {
    int64_t received = 0, total = 0;
    if (TKelvaraBackupStatistics* stats = client.SessionStatistics()) {
      stats->Lock();
      received = stats->BytesReceived;
      total = stats->BytesTotal;
      stats->Unlock();
    }
    const std::string& path =
        item.GetAbsolutePath().empty() ? item.ScanPath : item.GetAbsolutePath();
    service_.OnFileTransmitted(path, item.LastModified, item.FileSize, received, total);
  };
  c.OnBackupDone = [this](TKelvaraCSClient&) {
    uint32_t files;
    int64_t bytes;
    Totals(files, bytes);
    service_.OnBackupDone(files, bytes);
    EndSession();
  };
  c.OnBackupFailed = [this](TKelvaraCSClient&, int32_t code, const std::string& message) {
    uint32_t files;
    int64_t bytes;
    Totals(files, bytes);
    service_.OnBackupFailed(code, message, files, bytes);
    EndSession();
  };
  c.OnNoNewFiles = [this](TKelvaraCSClient&) {
    uint32_t files;
    int64_t bytes;
    Totals(files, bytes);
    service_.OnNoNewFiles(files, bytes);
    EndSession();
  };
  c.OnBackupTypeMismatch = [this](TKelvaraCSClient&) {
    service_.OnBackupTypeMismatch(kBackupTypeMismatchText);
    EndSession();
  };
  c.OnShutdownWait = [this](TKelvaraCSClient&) {
    if (pump_) pump_();
  };
  c.OnShutdownComplete = [this](TKelvaraCSClient&) {
    // Whatever ended the session, a job it leaves open is closed as failed.
    service_.OnSessionEnded();
    abort_requested_ = false;
    active_ = false;
  };
}

void TEngineClientSession::Abort() {
  stopping_ = true;
  abort_requested_ = true;
  client_->Abort();
  client_->ShutdownAndWait();
  // ShutdownAndWait returns at once when an event handler has already asked the session to
  // end; the stop still waits for the thread.
  while (client_->HasSession()) {
    client_->Disconnect();
    if (pump_) pump_();
    if (client_->HasSession()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A start still on its way is dropped.
  if (pump_) pump_();
  active_ = false;
}

}  // namespace kelvara
