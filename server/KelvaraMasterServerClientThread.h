// One backup or administration session on the server: the protocol-version handshake, the
// session block, the waiting queue beyond the session limit, the IP filter test, the logins,
// account creation, and the command loop that hands one command at a time to the dispatcher's
// handlers (KelvaraCommandTable.h). Owns its socket, its user session and its own storage
// database object. Thread rules: everything runs on the session's own thread; other threads may
// only call AbortSession, read the user name and the disconnected flag, and join it (WaitFor).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "code/KelvaraCS.h"
#include "code/KelvaraCSRecords.h"
#include "server/KelvaraCommandTable.h"
#include "server/KelvaraDatabase.h"
#include "server/KelvaraMasterServer.h"

namespace kelvara {

// The logged-in account of a session and where the connection comes from.
class TKelvaraUserSession {
 public:
  // storage folder + lower-cased name, trailing separator; empty in an administration session
  // until it impersonates an account
  std::filesystem::path UserFolder;
  std::string UserName;       // as the client wrote it; impersonation leaves it as it is
  std::string LowerUserName;  // the account whose archives the commands work on
  std::string ImpersonatedUser;
  std::string RemoteIP;
  std::string RemoteHost = "unknown";
  int32_t AccountType = 0;
  int64_t UserID = 0;  // users.id
  std::atomic<bool> Disconnected{false};
  bool EncryptPackets = false;  // the server's encryption setting at login
  bool Authenticated = false;
  bool IsAdmin = false;  // an administration session
};

enum class TKelvaraSessionState { Connected, Handshake, Queued, Login, Authenticated };

class TKelvaraMasterServerClientThread : public TKelvaraNetworkThread,
                                         public TKelvaraMasterServerClient {
 public:
  static constexpr uint32_t kCommandBufferSize = 4096;
  static constexpr uint32_t kWorkBufferSize = 16384;
  static constexpr uint32_t kCommandTimeout = 7200;  // seconds, in the command loop
  // A storage volume with less free space than this takes no backup.
  static constexpr uint64_t kMinFreeSpace = 52428800;

  // Created by the listener for an accepted connection; Start() runs the session. `onFinished`
  // runs on the session's thread as its very last act (after RemoveClient).
  TKelvaraMasterServerClientThread(TKelvaraMasterServer& server,
                                   std::unique_ptr<TClientThreadSocket> socket,
                                   std::function<void(TKelvaraMasterServerClientThread*)> onFinished);
  ~TKelvaraMasterServerClientThread() override;

  // TKelvaraMasterServerClient
  std::string UserName() const override;
  std::string PeerAddress() const override;
  void AbortSession() override;
  std::string RefusalReason() const override;
  bool RefusedAccountCreation() const override;

  TKelvaraMasterServer& Server() { return server_; }
  TKelvaraUserSession& Session() { return session_; }
  TKelvaraSessionState State() const { return state_.load(); }
  bool IsDisconnected() const override { return session_.Disconnected.load(); }
  // The session's own catalogue connection (and the user's chunk index once logged in).
  TKelvaraStorageDatabase& StorageDatabase();
  // 16384 bytes for file data.
  std::vector<uint8_t>& WorkBuffer() { return workBuffer_; }
  // Values handed to the server events by the handlers that fire them.
  const TKelvaraArchiveID* CurrentArchiveID = nullptr;
  std::string EventText;

  // Sends rplBandwidthLimit with this transfer's share of the server's bandwidth limit.
  void SendBandwidthShare();
  // limit / transfers rounded to the nearest integer (halves to even); 0 when either is 0.
  static uint32_t BandwidthShare(uint32_t limit, int32_t transfers);

  // Marks the session disconnected and ends it after the current command.
  void EndSession();

  // A database the session cannot work with (a damaged catalogue or index): the text, which
  // names the file and the way back, goes to the standard error and to the monthly log.
  void ReportDatabaseProblem(const std::string& text);

  // Impersonation: the commands from now on work on the archives of `lowerName` (its user
  // folder and chunk index are the caller's to set); UserName stays the session's own.
  void SetImpersonatedUser(const std::string& lowerName);

  // How many sessions the client list holds before backup clients wait in the queue, and the
  // seconds between two queue positions: 1000 and 10, or the environment variables
  // KELVARA_SESSION_LIMIT and KELVARA_QUEUE_INTERVAL when they hold a positive number.
  static int32_t ConfiguredSessionLimit();
  static int32_t ConfiguredQueueInterval();

 protected:
  void Execute() override;
  void ServiceLoop() override;
  void BeforeReceiveBlock() override;

 private:
  void RunSession();
  // Each returns true when the session goes on to the command loop.
  bool WaitInQueueAndLogin();
  bool ClientLogin();
  bool AdministratorLogin(const std::string& password);
  bool AddressAdmitted();
  // Sends rplLoginRefused; `why` is what the closing line of the log says.
  void Refuse(TKelvaraLoginRefusal reason, const std::string& why);
  // Sends the answer `code` to an account creation; `why` is what the closing line of the log
  // says.
  void RefuseAccount(uint16_t code, const std::string& why);
  void CreateAccount(const TKelvaraClientServerLoginBlock& block, const std::string& password);
  void CommandLoop();
  void DispatchCommand();
  TLinkKey ConfiguredLinkKey();
  void SetUserName(const std::string& name);

  friend void RegisterSessionCommands(TKelvaraCommandTable& table);
  void HandleJobQuery();
  void HandleLogout();

  TKelvaraMasterServer& server_;
  std::function<void(TKelvaraMasterServerClientThread*)> onFinished_;
  TKelvaraUserSession session_;
  mutable std::mutex nameLock_;  // guards session_.UserName/LowerUserName and refusal_
  std::string refusal_;
  std::atomic<bool> creatingAccount_{false};
  std::atomic<TKelvaraSessionState> state_{TKelvaraSessionState::Connected};
  std::unique_ptr<TKelvaraStorageDatabase> storage_;
  std::vector<uint8_t> workBuffer_;
  std::array<uint8_t, kCommandBufferSize> commandBuffer_{};
  TLinkCounterBlock counterBlock_{};
};

// Diagnostics of the server that are not events of the monthly log (failed sessions, listener
// trouble): one line on the standard error stream. Never given a password.
void ServerDiagnostic(const std::string& text);

}  // namespace kelvara
