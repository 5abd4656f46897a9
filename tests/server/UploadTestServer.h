// A loopback server for the upload tests: a listener on a free port and one session thread per
// connection, logged in as one fixed account, that hands the upload commands to the receiver
// the way the dispatcher does (non-fatal protocol failures keep the session, others end it).
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "code/KelvaraCS.h"
#include "code/threadsockets.h"
#include "server/KelvaraDatabase.h"

namespace kelvara::test {

class TUploadTestServer {
 public:
  TUploadTestServer(const std::filesystem::path& home, const std::string& user,
                    bool encrypt = false);
  ~TUploadTestServer();

  uint16_t Port() const { return port_; }
  const std::filesystem::path& StorageFolder() const { return storage_; }
  std::filesystem::path UserFolder() const { return storage_ / user_; }
  TKelvaraEventDatabase& Events() { return events_; }
  TKelvaraConfigDatabase& Config() { return config_; }
  // Sessions that ended, and how the last one ended.
  int SessionsEnded() const { return ended_.load(); }
  std::string LastSessionError();
  std::atomic<int> ArchivesCreated{0};
  std::atomic<int> ActiveTransfers{0};
  // Waits until `n` sessions have ended.
  bool WaitForSessionsEnded(int n);

  bool Encrypt() const { return encrypt_; }
  static TLinkCounterBlock CounterBlock();

 private:
  class Session;
  void AcceptLoop();

  std::filesystem::path storage_;
  std::string user_;
  bool encrypt_;
  TKelvaraEventDatabase events_;
  TKelvaraConfigDatabase config_;
  TServerThreadSocket listener_;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::unique_ptr<Session>> sessions_;
  std::atomic<int> ended_{0};
  std::string lastError_;
};

}  // namespace kelvara::test
