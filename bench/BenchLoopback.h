// Loopback plumbing of the benchmarks: a network thread that runs one body and keeps the error
// that ended it, and a run of two such threads over a fresh 127.0.0.1 connection. The caller's
// thread starts both and waits for both; nothing here is shared between runs.
#pragma once

#include <arpa/inet.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "code/KelvaraCS.h"
#include "code/threadsockets.h"

namespace kelvara::bench {

class TBenchThread : public TKelvaraNetworkThread {
 public:
  using TBody = std::function<void(TBenchThread&)>;
  TBenchThread(std::unique_ptr<TClientThreadSocket> socket, bool connect, TBody body)
      : TKelvaraNetworkThread(std::move(socket), connect), body_(std::move(body)) {}
  ~TBenchThread() override { WaitFor(); }
  std::string Error;  // what ended the body early; empty when it ran to its end

 protected:
  void ServiceLoop() override {
    try {
      body_(*this);
    } catch (const std::exception& e) {
      Error = e.what();
    }
  }
  void ConnectFailed(const std::exception& e) override { Error = e.what(); }

 private:
  TBody body_;
};

struct TLoopbackRun {
  double Seconds = 0;  // from the connect until both bodies have ended
  std::string ConnectingError, AcceptingError;
};

// Runs `connecting` on the thread that connects and `accepting` on the thread of the accepted
// connection. A body that ends early should close its socket so the other one ends as well.
inline TLoopbackRun RunLoopbackPair(const TBenchThread::TBody& connecting,
                                    const TBenchThread::TBody& accepting) {
  TServerThreadSocket listener;
  listener.BindAddress = htonl(INADDR_LOOPBACK);
  listener.Listen();
  auto socket = std::make_unique<TClientThreadSocket>();
  socket->Host = "127.0.0.1";
  socket->Port = listener.Port;
  const auto start = std::chrono::steady_clock::now();
  TBenchThread first(std::move(socket), true, connecting);
  first.Start();
  TBenchThread second(listener.Accept(), false, accepting);
  second.Start();
  first.WaitFor();
  second.WaitFor();
  TLoopbackRun run;
  run.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.ConnectingError = first.Error;
  run.AcceptingError = second.Error;
  return run;
}

}  // namespace kelvara::bench
