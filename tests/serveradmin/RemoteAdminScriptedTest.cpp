// The remote administration component against a scripted one-connection server, for answers
// the real server never gives: another protocol version, and a connection reset under a
// command that only sends.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "RemoteAdminTestSupport.h"
#include "code/KelvaraCS.h"
#include "code/KelvaraPacketCodes.h"
#include "code/threadsockets.h"

using namespace kelvara;
using namespace kelvara::test;
using namespace std::chrono_literals;

namespace {

// The server end of one connection, running its script on its own thread.
class TScriptedServer {
 public:
  // TSide is the server end of the accepted connection. Its ServiceLoop runs the script once on
  // the thread and then sets Done, whether the script returned or threw.
  class TSide : public TKelvaraNetworkThread {
   public:
    TSide(std::unique_ptr<TClientThreadSocket> socket, std::function<void(TSide&)> script)
        : TKelvaraNetworkThread(std::move(socket), false), script_(std::move(script)) {}
    // The thread is stopped in this order: terminate it, abort the socket, then wait for it, all
    // before the socket goes away with the object.
    ~TSide() override {
      Terminate();
      AbortSocket();
      WaitFor();
    }
    // Receive reads one packet into a local buffer and keeps only its code, because the scripts
    // check codes only.
    uint16_t Receive() {
      uint8_t buffer[4096];
      uint16_t code = 0;
      uint32_t length = 0;
      ReceivePacket(code, length, sizeof buffer, buffer);
      return code;
    }
    // Closes with a reset, so the peer's next send fails at once.
    void Reset() {
      // Linger on with a zero timeout makes Close send a reset instead of an orderly shutdown.
      linger l{1, 0};
      ::setsockopt(Socket().Handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
      Socket().Close();
    }
    // Done is read from the test thread while the service thread sets it, hence atomic.
    std::atomic<bool> Done{false};

   protected:
    void ServiceLoop() override {
      try {
        script_(*this);
      } catch (const std::exception&) {
      }
      Done = true;
    }

   private:
    std::function<void(TSide&)> script_;
  };

  // Port 0 asks the system for a free port, and Listen leaves the chosen one in listener_.Port.
  // The acceptor thread takes one connection and starts its TSide. started_ is set even when
  // Accept fails, so Done() stays false rather than reading a half-built side_.
  explicit TScriptedServer(std::function<void(TSide&)> script) {
    listener_.BindAddress = ::inet_addr("127.0.0.1");
    listener_.Port = 0;
    listener_.Listen();
    port_ = listener_.Port;
    acceptor_ = std::thread([this, script] {
      try {
        side_ = std::make_unique<TSide>(listener_.Accept(), script);
        side_->Start();
      } catch (const std::exception&) {
      }
      started_ = true;
    });
  }
  // Aborting the listener ends a pending Accept so the join can return. side_ is reset only after
  // the join, since the acceptor thread assigns it.
  ~TScriptedServer() {
    listener_.Abort();
    acceptor_.join();
    side_.reset();
  }
  uint16_t Port() const { return port_; }
  // Done holds only after the acceptor has finished and the script's thread has ended.
  bool Done() const { return started_ && side_ && side_->Done; }

 private:
  TServerThreadSocket listener_;
  uint16_t port_ = 0;
  std::atomic<bool> started_{false};
  std::unique_ptr<TSide> side_;
  std::thread acceptor_;
};

// The minimal accepting dialogue: answer version 10, accept the login, then report server version
// 0x01020304. The settings test later expects to find that version in ServerVersion.
void AcceptAdministrator(TScriptedServer::TSide& s) {
  if (s.Receive() != cmdProtocolVersion) throw std::runtime_error("no version");
  s.SendIntPacket(rplProtocolVersion, 10);
  if (s.Receive() != cmdSessionOpen) throw std::runtime_error("no session block");
  s.SendIntPacket(rplLoginAccepted, 0);
  s.SendIntPacket(rplServerReady, 0x01020304);
}

}  // namespace

TEST(RemoteAdminScripted, OtherProtocolVersionFailsTheLoginWithCodeOneDuringTheEvent) {
  TScriptedServer server([](TScriptedServer::TSide& s) {
    s.Receive();
    // Version 9 is not the client's, so the login fails with code 1. No login or ready packet
    // follows.
    s.SendIntPacket(rplProtocolVersion, 9);
  });
  TAdmin a;
  a.Admin->Connect("127.0.0.1", server.Port(), kAdminPassword);
  ASSERT_TRUE(a.WaitTerminated());
  EXPECT_EQ(a.Lines, (std::vector<std::string>{"AuthFailed 1 Client protocol mismatch",
                                               "ThreadTerminated"}));
  // The error code holds only during the event and is 0 again by the time the thread has
  // terminated.
  EXPECT_EQ(a.TerminatedCode, 0u);
}

TEST(RemoteAdminScripted, SettingsAndFiltersThatCannotBeSentAreReportedAsFailures) {
  struct Case {
    const char* event;
    std::function<void(TKelvaraRemoteAdmin&)> queue;
  } cases[] = {
      {"SettingsSaveFailed", [](TKelvaraRemoteAdmin& a) { a.SaveConfig(); }},
      {"IPFiltersSaveFailed", [](TKelvaraRemoteAdmin& a) { a.SaveIPFilters(); }},
  };
  // Each case gets a new server and component, because the reset ends the connection.
  for (const Case& c : cases) {
    TScriptedServer server([](TScriptedServer::TSide& s) {
      AcceptAdministrator(s);
      s.Reset();
    });
    TAdmin a;
    // Queued inside OnAuthOK once the server has reset the connection: the command's sends
    // run into the reset before any idle check could notice it.
    a.Admin->OnAuthOK = [&](TKelvaraRemoteAdmin& admin) {
      a.Lines.push_back("AuthOK");
      // Waits until the script has sent its reset. The extra 100 ms gives the reset time to
      // arrive, so the queued save's sends fail.
      ServerProcess::WaitUntil([&] { return server.Done(); });
      std::this_thread::sleep_for(100ms);
      c.queue(admin);
    };
    a.Admin->Connect("127.0.0.1", server.Port(), kAdminPassword);
    ASSERT_TRUE(a.WaitTerminated()) << c.event;
    EXPECT_TRUE(a.Has(c.event)) << c.event << ": " << testing::PrintToString(a.Lines);
    // 777 is the code the component reports when the socket fails.
    EXPECT_EQ(a.TerminatedCode, 777u) << "a socket failure";
    // The version from the ready packet, 0x01020304, is kept even though the session ended in
    // failure.
    EXPECT_EQ(a.Admin->ServerVersion, 0x01020304u);
  }
}
