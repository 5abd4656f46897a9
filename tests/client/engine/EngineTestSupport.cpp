/*
 * Provides the helpers the engine tests use to drive a client without the real server, plus a
 * recorder of its events. A TFakeServer listens on a loopback port chosen by the system and
 * accepts one connection, which it hands to a TScriptedSide. That side runs the test's script on
 * its own network thread and records every packet code it receives. A test builds the server,
 * points the client at Port(), waits with WaitDone and only then reads Codes(). TEventLog hooks
 * the client's callbacks and appends one text line per event in the order they fire.
 */
#include "EngineTestSupport.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

#include "code/KelvaraCSRecords.h"
#include "code/KelvaraPacketCodes.h"

namespace kelvara::test {

namespace {

// Formats a status as uppercase hex through an unsigned cast, so a negative status prints as its
// two's-complement bits: -1 becomes "0xFFFFFFFF".
std::string Hex(int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
  return text;
}

// Produces lines such as "AuthFailure 5: text", so tests can compare the code and the message in
// one string.
std::string ErrorLine(const char* name, int32_t code, const std::string& msg) {
  return std::string(name) + " " + std::to_string(code) + ": " + msg;
}

}  // namespace

// ---- scripted server side -------------------------------------------------------------------

TScriptedSide::TScriptedSide(std::unique_ptr<TClientThreadSocket> socket, TScript script)
    : TKelvaraNetworkThread(std::move(socket), false), script_(std::move(script)) {}

// AbortSocket unblocks a receive the script may be waiting in, so WaitFor can return instead of
// hanging on a silent client.
TScriptedSide::~TScriptedSide() {
  Terminate();
  AbortSocket();
  WaitFor();
}

// A script that throws leaves Finished false and its message in Failure, so a test can tell a
// completed script from one cut short.
void TScriptedSide::ServiceLoop() {
  try {
    script_(*this);
    Finished = true;
  } catch (const std::exception& e) {
    Failure = e.what();
  }
}

// ReceivePacket is given the 4096-byte buffer size as its limit, and only the first `length` bytes
// are copied out. Codes is locked because TFakeServer::Codes reads it from the test thread.
uint16_t TScriptedSide::Receive(std::vector<uint8_t>* payload) {
  std::vector<uint8_t> buffer(4096);
  uint16_t code = 0;
  uint32_t length = 0;
  ReceivePacket(code, length, static_cast<uint32_t>(buffer.size()), buffer.data());
  {
    std::lock_guard<std::mutex> lock(Lock);
    Codes.push_back(code);
  }
  if (payload) payload->assign(buffer.begin(), buffer.begin() + length);
  return code;
}

// Only version 10 goes on to expect the 65-byte session block; for any other version the side
// stops after replying, as the client should then not continue.
void TScriptedSide::Handshake(int32_t version) {
  if (Receive() != cmdProtocolVersion) throw std::runtime_error("no version packet");
  SendIntPacket(rplProtocolVersion, version);
  if (version != 10) return;
  std::vector<uint8_t> block;
  if (Receive(&block) != cmdSessionOpen || block.size() != 65)
    throw std::runtime_error("no session block");
}

// Fills the server-info block field by field and returns its serialized bytes; the init vector is
// filled with one repeated byte.
std::vector<uint8_t> TScriptedSide::ServerInfo(bool allowAccounts, char unit, uint32_t count,
                                               uint32_t version, uint32_t bandwidth,
                                               bool encrypt, uint8_t counterFill) {
  TKelvaraClientServerServerInfoBlock info;
  info.AllowClientAccounts = allowAccounts ? 1 : 0;
  info.RetentionUnit = unit;
  info.RetentionCount = count;
  info.ServerVersion = version;
  info.BandwidthLimit = bandwidth;
  info.EncryptPackets = encrypt ? 1 : 0;
  info.InitVector.fill(counterFill);
  return info.Write();
}

// Replies with a fixed server info: accounts allowed, unit 'w', count 4, version 0x01020304, no
// bandwidth limit, encryption on, init vector bytes 0x5A.
void TScriptedSide::AcceptLogin(int32_t accountType, std::vector<uint8_t>* loginRecord) {
  std::vector<uint8_t> record;
  if (Receive(&record) != cmdLogin) throw std::runtime_error("no login packet");
  if (loginRecord) *loginRecord = record;
  SendIntPacket(rplLoginAccepted, accountType);
  auto info = ServerInfo(true, 'w', 4, 0x01020304, 0, true, 0x5A);
  SendPacket(rplServerInfo, info.data(), static_cast<uint32_t>(info.size()));
}

// ---- fake server ----------------------------------------------------------------------------

TFakeServer::TFakeServer(TScriptedSide::TScript script) : script_(std::move(script)) {
  // Binding port 0 lets the system pick a free port, which Listen writes back into listener_.Port.
  listener_.BindAddress = ::inet_addr("127.0.0.1");
  listener_.Port = 0;
  listener_.Listen();
  port_ = listener_.Port;
  acceptor_ = std::thread([this] {
    try {
      auto socket = listener_.Accept();
      TScriptedSide* side = nullptr;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // If the destructor has already begun, no side is created, and done_ is set so WaitDone
        // does not wait for a script that will never run.
        if (stopping_) return void(done_ = true);
        side_ = std::make_unique<TScriptedSide>(std::move(socket), script_);
        side = side_.get();
      }
      // Started outside the lock so the destructor can take mutex_ and abort this side while the
      // script is still running.
      side->Start();
      side->WaitFor();
    } catch (const std::exception&) {
      // The listener was aborted before a client came: nothing to run.
    }
    // Reached both after the script ends and after Accept throws, which happens when the listener
    // is aborted before any client arrives.
    done_ = true;
  });
}

// The listener is aborted first so a blocked Accept throws. stopping_ is set under the lock, so a
// connection accepted at the same moment is never started, and a running side is aborted. side_ is
// reset only after the join because the acceptor thread still uses it.
TFakeServer::~TFakeServer() {
  listener_.Abort();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    if (side_) {
      side_->Terminate();
      side_->AbortSocket();
    }
  }
  acceptor_.join();
  side_.reset();
}

// Polls done_ every 5 ms; returns false once the deadline passes without the script ending.
bool TFakeServer::WaitDone(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done_) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Empty until the script has ended, so a test never sees a partial list; the copy is taken under
// the side's lock.
std::vector<uint16_t> TFakeServer::Codes() {
  if (!done_ || !side_) return {};
  std::lock_guard<std::mutex> lock(side_->Lock);
  return side_->Codes;
}

// ---- event log ------------------------------------------------------------------------------

TEventLog::TEventLog(TKelvaraCSClient& c) {
  // Every handler captures this log by pointer, so the log must outlive any event the client can
  // still raise.
  c.OnConnectionResult = [this](TKelvaraCSClient&, int32_t status) {
    Lines.push_back("ConnectionResult " + Hex(status));
  };
  c.OnProtocolMismatch = [this](TKelvaraCSClient&) { Lines.push_back("ProtocolMismatch"); };
  c.OnServerBusy = [this](TKelvaraCSClient&, int32_t pos, bool&) {
    Lines.push_back("ServerBusy " + std::to_string(pos));
  };
  c.OnServerReady = [this](TKelvaraCSClient&) { Lines.push_back("ServerReady"); };
  c.OnThreadBusy = [this](TKelvaraCSClient&) { Lines.push_back("ThreadBusy"); };
  c.OnThreadIdle = [this](TKelvaraCSClient&) { Lines.push_back("ThreadIdle"); };
  c.OnAuthSuccess = [this](TKelvaraCSClient&) { Lines.push_back("AuthSuccess"); };
  c.OnAuthCompleted = [this](TKelvaraCSClient&) { Lines.push_back("AuthCompleted"); };
  c.OnAuthFailure = [this](TKelvaraCSClient&, int32_t code, const std::string& msg) {
    Lines.push_back(ErrorLine("AuthFailure", code, msg));
  };
  c.OnServerError = [this](TKelvaraCSClient&, int32_t code, const std::string& msg) {
    Lines.push_back(ErrorLine("ServerError", code, msg));
  };
  c.OnArchiveListFailed = [this](TKelvaraCSClient&, int32_t code, const std::string& msg) {
    Lines.push_back(ErrorLine("ArchiveListFailed", code, msg));
  };
  c.OnPasswordChangeFailed = [this](TKelvaraCSClient&) {
    Lines.push_back("PasswordChangeFailed");
  };
  c.OnShutdownComplete = [this](TKelvaraCSClient&) {
    Lines.push_back("ShutdownComplete");
    ShutdownComplete = true;
  };
}

// Exact whole-line match: "AuthFailure" alone does not match "AuthFailure 5: text".
bool TEventLog::Has(const std::string& line) const {
  return std::find(Lines.begin(), Lines.end(), line) != Lines.end();
}

// Drops every line equal to an entry of `skip` and keeps the rest in their original order.
std::vector<std::string> TEventLog::Without(const std::vector<std::string>& skip) const {
  std::vector<std::string> out;
  for (const auto& line : Lines)
    if (std::find(skip.begin(), skip.end(), line) == skip.end()) out.push_back(line);
  return out;
}

}  // namespace kelvara::test
