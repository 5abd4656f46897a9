/*
 * Turns SIGTERM, SIGINT and SIGHUP into a call on the GUI thread through a self-pipe. The handler
 * writes one byte into a socket pair, and a QSocketNotifier on the read end wakes the event loop,
 * where Arrived drains the pipe and runs the callback. The pipe ends are file-scope state shared
 * by every object: only the first object to find them closed installs the handlers, and a later
 * object leaves notifier_ null, so Caught() is false.
 */
#include "client/app/common/TerminationSignals.h"

#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

namespace kelvara {
namespace {

// The pipe from the signal handler to the event loop; -1 while no object watches.
int signalPipe[2] = {-1, -1};

constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

void OnTerminationSignal(int) {
  const char c = 1;
  // Async-signal-safe; a full pipe already holds a request to end.
  [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &c, 1);
}

}  // namespace

TTerminationSignals::TTerminationSignals(std::function<void()> OnSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(OnSignal)) {
  if (signalPipe[0] >= 0) return;  // another object watches
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) {
    signalPipe[0] = signalPipe[1] = -1;
    return;
  }
  struct sigaction action = {};
  action.sa_handler = OnTerminationSignal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int s : kTerminationSignals) ::sigaction(s, &action, nullptr);
  notifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { Arrived(); });
}

TTerminationSignals::~TTerminationSignals() {
  if (!notifier_) return;
  for (int s : kTerminationSignals) ::signal(s, SIG_DFL);
  delete notifier_;
  ::close(signalPipe[0]);
  ::close(signalPipe[1]);
  signalPipe[0] = signalPipe[1] = -1;
}

void TTerminationSignals::Arrived() {
  char buffer[64];
  // Reads until the non-blocking socket is empty, so several signals that arrived before the loop
  // woke lead to a single onSignal_ call.
  while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
  }
  if (onSignal_) onSignal_();
}

}  // namespace kelvara
