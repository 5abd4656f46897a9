// The system's shutdown as systemd-logind offers it over the system bus: a delay inhibitor lock
// on "shutdown" held while the scheduler is enabled, the signal PrepareForShutdown(true) as the
// question before a shutdown (logind never asks about a log-off), and the PowerOff and Reboot
// requests (not interactive). logind waits for a delay lock at most InhibitDelayMaxSec and
// cannot call an announced shutdown off. Without a system bus nothing is locked and a request
// fails. The environment variable KELVARA_SCHEDULER_NO_LOGIND=1 switches all of it off, for
// tests of the real program. GUI thread only.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

namespace kelvara {

inline constexpr char kNoLogindVariable[] = "KELVARA_SCHEDULER_NO_LOGIND";

class TLogindShutdown : public QObject {
  Q_OBJECT
 public:
  TLogindShutdown();
  ~TLogindShutdown() override;

  // The question: answers 1 to let the shutdown go on, 0 to hold it.
  std::function<int()> OnQuery;

  bool Available() const { return available_; }
  void TakeLock();
  void ReleaseLock();
  bool HoldsLock() const { return lockFd_ >= 0; }
  // Follows the scheduler: the lock is held while it is enabled; once a shutdown was announced
  // it is released when the shutdown backups end and not taken again until logind calls the
  // shutdown off.
  void Sync(bool Enabled, bool ShutdownMode);

  // PowerOff or Reboot; false with the bus's error text when it is refused.
  static bool RequestPowerOff(bool Reboot, QString& Error);

 private slots:
  void PrepareForShutdown(bool Start);

 private:
  bool available_ = false;
  int lockFd_ = -1;
  bool announced_ = false;
};

}  // namespace kelvara
