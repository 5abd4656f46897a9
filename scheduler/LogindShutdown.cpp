/*
 * Talks to systemd-logind on the system bus: it holds a delay lock on shutdown while the scheduler
 * wants one, answers PrepareForShutdown through OnQuery, and requests power-off or reboot.
 * announced_ records a pending shutdown and keeps Sync from taking the lock again until logind
 * reports the shutdown called off.
 */
#include "scheduler/LogindShutdown.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kelvara {

namespace {

constexpr char kService[] = "org.freedesktop.login1";
constexpr char kPath[] = "/org/freedesktop/login1";
constexpr char kInterface[] = "org.freedesktop.login1.Manager";

bool SwitchedOff() {
  const char* v = std::getenv(kNoLogindVariable);
  // Only the exact value "1" switches logind off; any other value leaves it on.
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace

TLogindShutdown::TLogindShutdown() {
  if (SwitchedOff()) return;
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return;
  // available_ is true only when the signal connected, and TakeLock does nothing without it.
  available_ = bus.connect(kService, kPath, kInterface, "PrepareForShutdown", this,
                           SLOT(PrepareForShutdown(bool)));
}

TLogindShutdown::~TLogindShutdown() { ReleaseLock(); }

void TLogindShutdown::TakeLock() {
  if (!available_ || lockFd_ >= 0) return;
  QDBusInterface manager(kService, kPath, kInterface, QDBusConnection::systemBus());
  QDBusReply<QDBusUnixFileDescriptor> reply =
      manager.call("Inhibit", "shutdown", "KelvaraBackup Scheduler", "Backup jobs run before shutdown", "delay");
  // dup keeps the lock alive after reply is gone, since QDBusUnixFileDescriptor closes its own
  // descriptor. Closing lockFd_ is what releases the lock.
  if (reply.isValid() && reply.value().isValid()) lockFd_ = ::dup(reply.value().fileDescriptor());
}

void TLogindShutdown::ReleaseLock() {
  if (lockFd_ < 0) return;
  ::close(lockFd_);
  lockFd_ = -1;
}

void TLogindShutdown::Sync(bool Enabled, bool ShutdownMode) {
  if (announced_) {
    // After an announcement the lock is only dropped, once ShutdownMode is over, and is never
    // taken.
    if (!ShutdownMode) ReleaseLock();
    return;
  }
  if (Enabled) TakeLock();
  else ReleaseLock();
}

void TLogindShutdown::PrepareForShutdown(bool Start) {
  if (!Start) {
    announced_ = false;  // called off by someone else: the next sync holds the lock again
    return;
  }
  announced_ = true;
  // Without OnQuery the shutdown goes on at once. An answer of 0 keeps the lock, holding the
  // shutdown until the lock is released.
  int result = OnQuery ? OnQuery() : 1;
  if (result != 0) ReleaseLock();
}

bool TLogindShutdown::RequestPowerOff(bool Reboot, QString& Error) {
  if (SwitchedOff()) {
    Error = "Shutting down is switched off for this program.";
    return false;
  }
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) {
    // Falls back to a fixed text when the bus gives no error message.
    Error = bus.lastError().message().isEmpty() ? QString("The system bus is not available.")
                                                : bus.lastError().message();
    return false;
  }
  QDBusInterface manager(kService, kPath, kInterface, bus);
  QDBusMessage reply = manager.call(Reboot ? "Reboot" : "PowerOff", false);
  if (reply.type() == QDBusMessage::ErrorMessage) {
    Error = reply.errorMessage();
    return false;
  }
  return true;
}

}  // namespace kelvara
