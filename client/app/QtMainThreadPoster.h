// TQtMainThreadPoster: the Qt programs' TKelvaraMainThreadPoster. Post hands the call to the
// event loop of the thread the poster was created on (the GUI thread) and returns at once; the
// call never runs inline, not even when posted from the GUI thread itself. An exception a call
// throws is shown in an error box there. Post is safe from any thread while the poster lives;
// calls still queued when it is destroyed are dropped, so destroy the components that post
// through it first.
#pragma once

#include <QObject>

#include <functional>

#include "client/engine/KelvaraMainThread.h"

namespace kelvara {

class TQtMainThreadPoster : public QObject, public TKelvaraMainThreadPoster {
  Q_OBJECT
 public:
  explicit TQtMainThreadPoster(QObject* parent = nullptr);
  void Post(std::function<void()> call) override;
};

}  // namespace kelvara
