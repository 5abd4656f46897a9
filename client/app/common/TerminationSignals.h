// A program's termination signals (SIGTERM, SIGINT, SIGHUP) as a request to end in order: from
// the object's making on they no longer end the process where it stands; each one calls
// OnSignal on the GUI thread once the event loop runs (a signal that comes before waits in a
// pipe until then). The program then ends as when its user quits it, and what only an orderly
// end removes (its window's socket, see platform/qt/WindowMessages.h) goes with it. Destroying
// the object gives the signals their default action back. One object at a time; made and
// destroyed on the GUI thread, after the application object.
#pragma once

#include <QObject>

#include <functional>
#include <initializer_list>
#include <vector>

class QSocketNotifier;

namespace kelvara {

class TTerminationSignals : public QObject {
 public:
  TTerminationSignals(std::initializer_list<int> Signals, std::function<void()> OnSignal,
                      QObject* parent = nullptr);
  ~TTerminationSignals() override;
  TTerminationSignals(const TTerminationSignals&) = delete;
  TTerminationSignals& operator=(const TTerminationSignals&) = delete;

  // False when the signals could not be caught (no pipe): they keep their default action.
  bool Caught() const { return notifier_ != nullptr; }

 private:
  void Arrived();

  std::vector<int> signals_;
  std::function<void()> onSignal_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace kelvara
