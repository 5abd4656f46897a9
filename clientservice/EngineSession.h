// The client service's link to the client engine: runs each job the service starts through its
// own TKelvaraCSClient (login, "startbackup", disconnect) and turns the component's events into
// the service's handlers. It owns the component. Thread rules: Start and HasSession may be
// called from any thread (the scan thread); everything else, the component and its events live
// on the thread that pumps `mainThread` (the service's main thread), and Abort must be called
// there too.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/engine/KelvaraCSClient.h"
#include "client/engine/KelvaraMainThread.h"
#include "clientservice/KelvaraClientService.h"

namespace kelvara {

// The message of a job whose backup type differs from the type of its existing series.
constexpr const char* kBackupTypeMismatchText =
    "The backup type of this job differs from the type of its existing backups.";

class TEngineClientSession : public IClientServiceSession {
 public:
  // `pump` runs the calls posted to `mainThread` so far; it is called while Abort waits for the
  // session to end. The session registers itself with the service and leaves it again when it
  // is destroyed.
  TEngineClientSession(TKelvaraClientService& service, TKelvaraMainThreadPoster& mainThread,
                       std::function<void()> pump);
  ~TEngineClientSession() override;
  TEngineClientSession(const TEngineClientSession&) = delete;
  TEngineClientSession& operator=(const TEngineClientSession&) = delete;

  bool HasSession() override { return active_.load(); }
  void Start(std::unique_ptr<TKelvaraBackupJob> job, const std::string& host, uint16_t port,
             const std::string& user, const std::string& password) override;
  // Aborts the running backup, disconnects and waits, pumping the main thread, until the
  // session thread has ended. No session starts after it.
  void Abort() override;

  TKelvaraCSClient& Client() { return *client_; }

 private:
  void BindEvents();
  void StartOnMainThread(const TKelvaraBackupJob& job, const std::string& host, uint16_t port,
                         const std::string& user, const std::string& password);
  // FilesDone and BytesTotal of the running session (0 without one).
  void Totals(uint32_t& filesDone, int64_t& bytesTotal);
  // Ends the session after its backup ended; the session thread goes on to its end by itself.
  void EndSession();

  TKelvaraClientService& service_;
  TKelvaraMainThreadPoster& main_thread_;
  std::function<void()> pump_;
  std::unique_ptr<TKelvaraCSClient> client_;
  // From Start until the session has ended (or its start failed).
  std::atomic<bool> active_{false};
  // Set by Abort: a start still on its way to the main thread is dropped.
  std::atomic<bool> stopping_{false};
  // The service asked the session to stop; a connection cut short by that is reported as an
  // abort (code 99).
  bool abort_requested_ = false;
};

// The main thread of the kvbclsvc program: calls posted by the session thread (and by Start)
// are queued, and `wake` asks the service host to run ProcessPending on its main thread.
class TServiceMainThread : public TKelvaraMainThreadPoster {
 public:
  explicit TServiceMainThread(std::function<void()> wake) : wake_(std::move(wake)) {}
  void Post(std::function<void()> call) override;
  size_t ProcessPending() { return queue_.ProcessPending(); }

 private:
  TKelvaraMainThreadQueue queue_;
  std::function<void()> wake_;
};

}  // namespace kelvara
