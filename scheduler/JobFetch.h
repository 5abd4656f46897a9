// The scheduler's hourly fetch of server-managed ("deployed") jobs into the account's job
// folder. JobUpdateTimer ticks every five seconds; a tick past the next fetch time logs in with
// the remembered account and password and runs the engine's job synchronisation, which writes
// the changed job files; the backup client, when running, is told to reload its job list. The
// administrator's account never fetches; without a remembered password there is no fetch.
// GUI thread only.
#pragma once

#include <QObject>
#include <QTimer>

#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "client/app/QtMainThreadPoster.h"
#include "client/engine/KelvaraCSClient.h"

namespace kelvara {

class TSchedulerJobFetch : public QObject {
  Q_OBJECT
 public:
  // JobRoot: the root of the job folders (with a trailing "/"); Now: the scheduler's clock.
  TSchedulerJobFetch(std::string JobRoot, std::function<time_t()> Now, int IntervalMs, QObject* Parent = nullptr);
  ~TSchedulerJobFetch() override;

  QTimer* JobUpdateTimer;
  time_t NextFetch = 0;
  std::string SyncAccount;
  TKelvaraCSClient& KelvaraCSClient1() { return *client_; }

  void JobUpdateTimerTimer();
  void KelvaraCSClient1NeedLocalJobList(std::string& JobFileDir, TKelvaraBackupJobList& JobList);
  void KelvaraCSClient1JobsWereModified();
  void KelvaraCSClient1ShutdownWait();
  void KelvaraCSClient1ShutdownComplete();

 private:
  std::string jobRoot_;
  std::function<time_t()> now_;
  // Declared before the component: it must outlive the component's posted events.
  TQtMainThreadPoster poster_;
  std::unique_ptr<TKelvaraCSClient> client_;
};

}  // namespace kelvara
