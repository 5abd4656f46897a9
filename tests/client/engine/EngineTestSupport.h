// Helpers of the client engine tests: a scripted one-connection server on a free loopback port
// (for replies the real server never gives) and a recorder that writes the component's events
// down in the order they arrive on the test's main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/engine/KelvaraCSClient.h"
#include "code/KelvaraCS.h"
#include "code/threadsockets.h"

namespace kelvara::test {

// The server end of one scripted connection.
class TScriptedSide : public TKelvaraNetworkThread {
 public:
  using TScript = std::function<void(TScriptedSide&)>;
  TScriptedSide(std::unique_ptr<TClientThreadSocket> socket, TScript script);
  ~TScriptedSide() override;

  // Receives one packet of at most 4096 bytes.
  uint16_t Receive(std::vector<uint8_t>* payload = nullptr);
  // The version handshake: answers `version`; with 10 also takes the session block.
  void Handshake(int32_t version = 10);
  // Takes the login record and accepts it with the given account type and server info.
  void AcceptLogin(int32_t accountType, std::vector<uint8_t>* loginRecord = nullptr);
  static std::vector<uint8_t> ServerInfo(bool allowAccounts, char unit, uint32_t count,
                                         uint32_t version, uint32_t bandwidth, bool encrypt,
                                         uint8_t counterFill);

  std::atomic<bool> Finished{false};  // the script ran to its end
  std::string Failure;                // what ended it otherwise
  std::mutex Lock;
  std::vector<uint16_t> Codes;  // every packet code received, in order

 protected:
  void ServiceLoop() override;

 private:
  TScript script_;
};

class TFakeServer {
 public:
  explicit TFakeServer(TScriptedSide::TScript script);
  ~TFakeServer();
  uint16_t Port() const { return port_; }
  // Waits until the script has ended (or the connection was cut).
  bool WaitDone(std::chrono::milliseconds timeout);
  TScriptedSide* Side() { return side_.get(); }
  std::vector<uint16_t> Codes();

 private:
  TServerThreadSocket listener_;
  uint16_t port_ = 0;
  TScriptedSide::TScript script_;
  std::unique_ptr<TScriptedSide> side_;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  bool stopping_ = false;
  std::thread acceptor_;
};

// Writes every event of the component down as one line.
class TEventLog {
 public:
  explicit TEventLog(TKelvaraCSClient& client);
  std::vector<std::string> Lines;
  bool Has(const std::string& line) const;
  // Lines without the busy/idle pair, for order checks that do not care about them.
  std::vector<std::string> Without(const std::vector<std::string>& skip) const;
  bool ShutdownComplete = false;
};

}  // namespace kelvara::test
