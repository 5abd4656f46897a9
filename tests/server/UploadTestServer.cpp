/*
 * Runs an in-process upload server on the loopback interface for tests. The constructor prepares
 * the user's storage folder and the event and config databases, starts listening, and then starts
 * a thread whose AcceptLoop makes one Session thread per connection. Each session decodes commands
 * itself and hands the upload commands to TKelvaraBackupReceiver, with callbacks that update the
 * server's counters. Sessions store their ending error under mutex_ and count themselves in
 * ended_, which the test reads through LastSessionError and WaitForSessionsEnded. The destructor
 * stops accepting before it terminates and waits for the sessions.
 */
#include "server/UploadTestServer.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>

#include "code/KelvaraErrors.h"
#include "code/KelvaraPacketCodes.h"
#include "server/KelvaraBackupUpload.h"

namespace kelvara::test {

class TUploadTestServer::Session : public TKelvaraNetworkThread {
 public:
  Session(TUploadTestServer& server, std::unique_ptr<TClientThreadSocket> socket)
      : TKelvaraNetworkThread(std::move(socket), false), server_(server) {}
  ~Session() override { WaitFor(); }

 protected:
  // Mirrors the client's BeforeSendBlock: each block must be preceded by cmdBandwidthQuery, which
  // is answered with a share of 0; any other code raises an invalid command.
  void BeforeReceiveBlock() override {
    uint16_t code = 0;
    int32_t value = 0;
    ReceiveIntPacket(code, value);
    if (code != cmdBandwidthQuery) RaiseInvalidCommand();
    SendIntPacket(rplBandwidthLimit, 0);
  }

  void ServiceLoop() override {
    std::string error;
    try {
      // With encryption on, the link is set up from the fixed CounterBlock.
      if (server_.encrypt_) InitLinkEncryption(CounterBlock());
      TKelvaraStorageDatabase db(server_.storage_);
      db.OpenUserIndex(server_.user_);
      TKelvaraUploadSession s;
      s.Net = this;
      s.Storage = &db;
      s.Events = &server_.events_;
      s.UserFolder = server_.storage_ / server_.user_;
      s.UserName = server_.user_;
      s.Encrypt = server_.encrypt_;
      s.PeerHost = "localhost";
      s.PeerAddress = "127.0.0.1";
      // The callbacks give a bandwidth share of 0, an expiry of NowDateTime() + 30, and a
      // client-count check that always says no; waiting lasts until the session is terminated.
      s.SendBandwidthShare = [this] { SendIntPacket(rplBandwidthLimit, 0); };
      s.CalcExpiryDate = [] { return NowDateTime() + 30; };
      // The transfer and archive counters are atomics that the test reads while sessions run.
      s.BeginTransfer = [this] { ++server_.ActiveTransfers; };
      s.EndTransfer = [this] { --server_.ActiveTransfers; };
      s.AddArchiveCreated = [this] {
        ++server_.ArchivesCreated;
        server_.config_.AddStatistics(0, 0, 1);
      };
      s.MoreThanFourClients = [] { return false; };
      s.KeepWaiting = [this] { return !Terminated(); };
      TKelvaraBackupReceiver receiver(s);
      while (!Terminated()) {
        std::vector<uint8_t> buf(4096, 0);
        uint16_t code = 0;
        uint32_t length = 0;
        ReceivePacket(code, length, static_cast<uint32_t>(buf.size()), buf.data());
        try {
          switch (code) {
            case cmdFindBackupID:
              receiver.HandleFindBackupID(
                  std::string(reinterpret_cast<const char*>(buf.data()), length));
              break;
            case cmdNewBackupID:
              receiver.HandleNewBackupID();
              break;
            case cmdGetArchiveType:
              receiver.HandleBackupType(buf.data(), length);
              break;
            case cmdGetLastSequence:
              receiver.HandleLastSequence(buf.data(), length);
              break;
            case cmdGetSequenceBefore:
              receiver.HandleSequenceBefore(buf.data(), length);
              break;
            case cmdBeginBackup:
              // rplBackupAccepted goes out before the receiver reads the contents, which is the
              // order the client's BeginBackup waits for.
              SendIntPacket(rplBackupAccepted, 0);
              receiver.HandleBackup(
                  TKelvaraClientServerBackupStartBlock::Decode(buf.data(), length));
              break;
            case cmdKeepAlive:
              break;
            default:
              // An unknown command is answered and ends the session once this pass of the loop is
              // over.
              SendIntPacket(rplInvalidCommand, 0);
              Terminate();
          }
        } catch (const EKelvaraClientServerException& e) {
          // Non-fatal protocol failures are dropped and the next command is read; fatal ones reach
          // the outer catch and end the session.
          if (e.Fatal()) throw;
        }
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
    {
      // Written on every ending, so a session that ends cleanly clears the error an earlier one
      // left.
      std::lock_guard<std::mutex> lock(server_.mutex_);
      server_.lastError_ = error;
    }
    Socket().Close();
    // Counted only after the socket is closed, so a test that sees the count also sees the
    // connection gone.
    ++server_.ended_;
  }

 private:
  TUploadTestServer& server_;
};

TLinkCounterBlock TUploadTestServer::CounterBlock() {
  TLinkCounterBlock cb;
  // Gives the same bytes on every call, byte i being 0x30 + 7 * i: 0x30, 0x37, 0x3E and so on.
  for (size_t i = 0; i < cb.size(); ++i) cb[i] = static_cast<uint8_t>(0x30 + 7 * i);
  return cb;
}

TUploadTestServer::TUploadTestServer(const std::filesystem::path& home, const std::string& user,
                                     bool encrypt)
    : storage_(home / "storage"), user_(user), encrypt_(encrypt) {
  std::filesystem::create_directories(storage_ / user_);
  events_.Open(home / "config");
  config_.Open(home / "config");
  listener_.BindAddress = htonl(INADDR_LOOPBACK);
  listener_.SetTimeout(0);  // a time-out would close the listener; Abort ends the wait
  listener_.Listen();
  // The port exists only after Listen, and the acceptor starts after it, so Port() is set when the
  // constructor returns.
  port_ = listener_.Port;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TUploadTestServer::~TUploadTestServer() {
  stop_ = true;
  listener_.Abort();
  acceptor_.join();
  std::vector<std::unique_ptr<Session>> sessions;
  {
    // The sessions are moved out under the lock and destroyed outside it, because each session
    // thread takes mutex_ as it ends; destroying them under the lock would block those threads.
    std::lock_guard<std::mutex> lock(mutex_);
    sessions.swap(sessions_);
  }
  for (auto& s : sessions) {
    s->Terminate();
    s->AbortSocket();
  }
  sessions.clear();  // each waits for its thread, which takes the lock on its way out
}

void TUploadTestServer::AcceptLoop() {
  while (!stop_) {
    std::unique_ptr<TClientThreadSocket> socket;
    try {
      socket = listener_.Accept();
    } catch (const std::exception&) {
      return;  // aborted by the destructor
    }
    // A null socket is skipped, and stop_ is checked again before the next Accept.
    if (!socket) continue;
    socket->SetTimeout(20);
    auto session = std::make_unique<Session>(*this, std::move(socket));
    session->Start();
    // The lock covers only the push, so the destructor's swap collects every session already
    // started.
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.push_back(std::move(session));
  }
}

std::string TUploadTestServer::LastSessionError() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastError_;
}

// Polls every 20 ms, at most 1000 times (about 20 seconds), and reports whether n was reached.
bool TUploadTestServer::WaitForSessionsEnded(int n) {
  for (int i = 0; i < 1000 && ended_.load() < n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return ended_.load() >= n;
}

}  // namespace kelvara::test
