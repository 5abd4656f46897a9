// Helpers of the remote administration tests: one component with its main-thread queue, pumped
// by the test thread, and a log of its events in the order they arrive; plus small server-side
// shortcuts (accounts, ids, an administration session spoken packet by packet).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/engine/KelvaraMainThread.h"
#include "serveradmin/KelvaraRemoteAdmin.h"
#include "support/ServerProcess.h"

namespace kelvara::test {

inline constexpr const char* kAdminPassword = "plumtreevexon";

struct TAdmin {
  TKelvaraMainThreadQueue Main;
  std::unique_ptr<TKelvaraRemoteAdmin> Admin = std::make_unique<TKelvaraRemoteAdmin>(Main);
  // Event names; failure events carry " <LastErrorCode> <LastError>" as read inside the event.
  std::vector<std::string> Lines;
  bool Terminated = false;
  std::string TerminatedError;
  uint32_t TerminatedCode = 0;

  TAdmin();
  bool PumpUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds t = std::chrono::seconds(60));
  bool Has(const std::string& line) const;
  // Pumps until `line` is logged (first-word match for failure lines).
  bool WaitFor(const std::string& line);
  // Runs `queue` (which queues one command) and pumps until that command went idle (or the
  // session ended).
  bool Run(const std::function<void()>& queue);
  bool WaitTerminated() { return PumpUntil([&] { return Terminated; }); }
  // Connects to the server on 127.0.0.1 and waits for AuthOK.
  bool ConnectTo(uint16_t port, const std::string& password = kAdminPassword);
  void Clear() { Lines.clear(); }
  // The lines without the busy/idle pairs.
  std::vector<std::string> Events() const;
};

void AddAccount(ServerProcess& server, const std::string& name, const std::string& password,
                int32_t type = 2, const std::string& description = "test account");
int64_t UserId(ServerProcess& server, const std::string& name);

// An administration session of the test thread: version, session block, both answers.
void OpenAdminSession(ServerTestClient& c, const std::string& password = kAdminPassword);

}  // namespace kelvara::test
