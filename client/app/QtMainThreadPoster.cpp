/*
 * Queues each posted call to the poster's thread as a queued invocation, where RunShowingErrors
 * runs it.
 */
#include "client/app/QtMainThreadPoster.h"

#include <QMetaObject>

#include <utility>

#include "client/app/common/SlotGuard.h"

namespace kelvara {

TQtMainThreadPoster::TQtMainThreadPoster(QObject* parent) : QObject(parent) {}

void TQtMainThreadPoster::Post(std::function<void()> call) {
  QMetaObject::invokeMethod(
      this, [call = std::move(call)] { RunShowingErrors(call); }, Qt::QueuedConnection);
}

}  // namespace kelvara
