// A GUI program's termination signals as a request to end in order: SIGTERM (a stop sent by
// kill or the session), SIGINT (Ctrl-C in the terminal it was started from) and SIGHUP (that
// terminal closed). From the object's making on they no longer end the process where it
// stands; each one calls OnSignal on the GUI thread once the event loop runs (a signal that
// comes before waits in a pipe until then). OnSignal ends the program as when its user quits
// it, leaving every event loop (QCoreApplication::exit), so that what only an orderly end
// removes (its window's socket, see platform/qt/WindowMessages.h) goes with it. Destroying the
// object gives the signals their default action back. One object at a time; made and
// destroyed on the GUI thread, after the application object. Every GUI program that has a
// window socket makes one before its first window registers.
#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace kelvara {

class TTerminationSignals : public QObject {
 public:
  explicit TTerminationSignals(std::function<void()> OnSignal, QObject* parent = nullptr);
  ~TTerminationSignals() override;
  TTerminationSignals(const TTerminationSignals&) = delete;
  TTerminationSignals& operator=(const TTerminationSignals&) = delete;

  // False when the signals could not be caught (no pipe): they keep their default action.
  bool Caught() const { return notifier_ != nullptr; }

 private:
  void Arrived();

  std::function<void()> onSignal_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace kelvara
