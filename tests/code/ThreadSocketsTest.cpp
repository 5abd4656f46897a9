// Abortable blocking sockets over real loopback connections: connect failures and their codes,
// time-outs, aborts from another thread, peer close, and the listener's address reuse.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "code/threadsockets.h"

using namespace kelvara;

namespace {

uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

// A listener on a free loopback port and one connection to it, both ends in this thread.
struct TSocketPair {
  TServerThreadSocket server;
  TClientThreadSocket client;
  std::unique_ptr<TClientThreadSocket> accepted;

  TSocketPair() {
    server.BindAddress = Loopback();
    server.Listen();
    client.Host = "127.0.0.1";
    client.Port = server.Port;
    client.Open();
    server.SetTimeout(10);
    accepted = server.Accept();
  }
};

template <typename F>
int32_t SocketCodeOf(F&& f) {
  try {
    f();
  } catch (const EThreadSocketException& e) {
    return e.Code();
  }
  return 0;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(ThreadSocketException, CarriesFixedTextsAndRefusesUnknownCodes) {
  const char* texts[] = {"connection reset by peer", "no connection", "no DNS entry",
                         "no more sockets?", "operation timed out or aborted",
                         "socket not listening", "error accepting connection",
                         "operation was aborted", "socket already open", "host or port are empty"};
  for (int32_t code = 1; code <= 10; ++code) {
    EThreadSocketException e(code);
    EXPECT_EQ(e.Code(), code);
    EXPECT_STREQ(e.what(), texts[code - 1]);
  }
  for (int32_t code : {0, 11, -1}) {
    try {
      EThreadSocketException e(code);
      ADD_FAILURE() << "code " << code << " accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "unknown socket error code");
    }
  }
  EXPECT_EQ(IPAddressToStr(Loopback()), "127.0.0.1");
  EXPECT_EQ(IPAddressToStr(0), "");
}

TEST(ThreadSocket, ConnectFailuresGiveTheirCodes) {
  // A port that was just free: nothing listens there, so the connection is refused.
  uint16_t closedPort;
  {
    TServerThreadSocket s;
    s.BindAddress = Loopback();
    s.Listen();
    closedPort = s.Port;
  }
  TClientThreadSocket refused;
  refused.Host = "127.0.0.1";
  refused.Port = closedPort;
  EXPECT_EQ(SocketCodeOf([&] { refused.Open(); }), kSockNoConnection);
  EXPECT_FALSE(refused.Connected());
  EXPECT_EQ(refused.LastError(), kSockNoConnection);

  TClientThreadSocket noName;
  noName.Host = "no-such-host.invalid";
  noName.Port = 80;
  EXPECT_EQ(SocketCodeOf([&] { noName.Open(); }), kSockNoDNSEntry);
  noName.Host = "";
  EXPECT_EQ(SocketCodeOf([&] { noName.Open(); }), kSockNoDNSEntry);
}

TEST(ThreadSocket, ResolvesHostNamesAndReportsAddresses) {
  TServerThreadSocket server;
  server.BindAddress = Loopback();
  server.Listen();
  TClientThreadSocket client;
  client.Host = "localhost";
  client.Port = server.Port;
  client.Open();
  EXPECT_EQ(client.RemoteAddress(), "127.0.0.1");
  EXPECT_EQ(client.LocalAddress(), "127.0.0.1");
  server.SetTimeout(10);
  auto accepted = server.Accept();
  EXPECT_EQ(accepted->RemoteAddress(), "127.0.0.1");
}

TEST(ThreadSocket, OpeningTwiceIsRefused) {
  TSocketPair pair;
  try {
    pair.client.Open();
    FAIL() << "second open accepted";
  } catch (const EThreadSocketException& e) {
    EXPECT_STREQ(e.what(), "TClientThreadSocket.Open: already connected!");
  }
  EXPECT_TRUE(pair.client.Connected());
}

// A peer whose accept queue is full drops our SYN: the connect must end at the time-out, and an
// abort from another thread must end it too.
TEST(ThreadSocket, ConnectToSilentPeerTimesOutOrIsAborted) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = Loopback();
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  // Fill the queue; each extra connection either completes or hangs, so give each one second.
  std::vector<std::unique_ptr<TClientThreadSocket>> fillers;
  bool queueFull = false;
  for (int i = 0; i < 8 && !queueFull; ++i) {
    auto s = std::make_unique<TClientThreadSocket>();
    s->Host = "127.0.0.1";
    s->Port = ntohs(a.sin_port);
    s->SetTimeout(1);
    queueFull = SocketCodeOf([&] { s->Open(); }) == kSockTimedOut;
    fillers.push_back(std::move(s));
  }
  ASSERT_TRUE(queueFull) << "the loopback accept queue never filled";

  TClientThreadSocket late;
  late.Host = "127.0.0.1";
  late.Port = ntohs(a.sin_port);
  late.SetTimeout(0);
  auto aborter = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    late.Abort();
  });
  EXPECT_EQ(SocketCodeOf([&] { late.Open(); }), kSockAborted);
  aborter.get();
  ::close(listener);
}

TEST(ThreadSocket, SilentPeerMakesReceiveTimeOut) {
  TSocketPair pair;
  pair.client.SetTimeout(1);
  uint8_t b[4];
  EXPECT_EQ(SocketCodeOf([&] { pair.client.ReceiveBuffer(b, sizeof b); }), kSockTimedOut);
  EXPECT_FALSE(pair.client.Connected());
}

TEST(ThreadSocket, AbortFromAnotherThreadEndsBlockedReceiveAtOnce) {
  TSocketPair pair;
  pair.client.SetTimeout(0);  // no time limit: only the abort can end the wait
  auto start = std::chrono::steady_clock::now();
  auto aborter = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pair.client.Abort();
  });
  uint8_t b[16];
  EXPECT_EQ(SocketCodeOf([&] { pair.client.ReceiveBuffer(b, sizeof b); }), kSockAborted);
  aborter.get();
  EXPECT_LT(SecondsSince(start), 20.0);  // not a speed test: a lost abort would hang for good
  EXPECT_TRUE(pair.client.Aborted());
  // Aborted stays aborted: later calls fail at once.
  EXPECT_EQ(SocketCodeOf([&] { pair.client.SendBuffer("x", 1); }), kSockAborted);

  // WaitForData ignores the time-out but is abortable as well.
  TSocketPair idle;
  idle.client.SetTimeout(1);
  auto aborter2 = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    idle.client.Abort();
  });
  EXPECT_EQ(SocketCodeOf([&] { idle.client.WaitForData(); }), kSockAborted);
  aborter2.get();
}

TEST(ThreadSocket, PeerCloseEndsReceiveWithCode1) {
  TSocketPair pair;
  pair.accepted->SendBuffer("abc", 3);
  pair.accepted->Close();
  char b[8];
  // The bytes sent before the close still arrive; asking for more fails.
  EXPECT_EQ(SocketCodeOf([&] { pair.client.ReceiveBuffer(b, 5); }), kSockConnectionReset);
  EXPECT_FALSE(pair.client.Connected());

  TSocketPair pair2;
  pair2.accepted->Close();
  EXPECT_EQ(pair2.client.ReceiveData(b, sizeof b), 0);
  EXPECT_FALSE(pair2.client.Connected());

  TSocketPair pair3;
  pair3.client.CheckConnection();  // idle but alive
  pair3.accepted->Close();
  pair3.client.WaitForData();  // the close has arrived
  EXPECT_EQ(SocketCodeOf([&] { pair3.client.CheckConnection(); }), kSockConnectionReset);
}

TEST(ThreadSocket, LargeTransfersArriveWhole) {
  TSocketPair pair;
  std::vector<uint8_t> data(8 * 1024 * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  // Far more than the socket buffers hold: the sender must wait for room, the peer echoes.
  auto echo = std::async(std::launch::async, [&] {
    std::vector<uint8_t> got(data.size());
    pair.accepted->ReceiveBuffer(got.data(), got.size());
    pair.accepted->SendBuffer(got.data(), got.size());
  });
  std::vector<uint8_t> got(data.size());
  pair.client.SendBuffer(data.data(), data.size());
  pair.client.ReceiveBuffer(got.data(), got.size());
  echo.get();
  EXPECT_TRUE(got == data);

  // A peek leaves the bytes queued.
  pair.client.SendBuffer("peek", 4);
  char b[4];
  pair.accepted->ReceiveBuffer(b, 1);
  ASSERT_EQ(pair.accepted->ReceiveData(b, 3, MSG_PEEK), 3);
  int n = 0;
  pair.accepted->ReceiveSome(b, 3, n);
  EXPECT_EQ(std::string(b, n), "eek");
}

TEST(ServerThreadSocket, RestartedListenerBindsItsPortAtOnce) {
  uint16_t port;
  {
    TSocketPair pair;
    port = pair.server.Port;
    // The server side closes first, leaving its end of the connection in TIME_WAIT.
    pair.accepted->Close();
    pair.server.Close();
  }
  TServerThreadSocket again;
  again.BindAddress = Loopback();
  again.Port = port;
  again.Listen();
  EXPECT_EQ(again.Port, port);
  EXPECT_EQ(again.LocalAddress(), "127.0.0.1");
  EXPECT_EQ(SocketCodeOf([&] { again.Listen(); }), kSockAlreadyOpen);

  TServerThreadSocket clash;
  clash.BindAddress = Loopback();
  clash.Port = port;
  try {
    clash.Listen();
    ADD_FAILURE() << "a taken port was bound";
  } catch (const EThreadSocketException& e) {
    // The code keeps its own text; the system's reason is kept apart for the diagnostic.
    EXPECT_EQ(e.Code(), kSockNotListening);
    EXPECT_STREQ(e.what(), "socket not listening");
    EXPECT_EQ(clash.SystemError(), EADDRINUSE);
  }
  EXPECT_EQ(again.SystemError(), 0);
}

TEST(ServerThreadSocket, AcceptTimesOutOrIsAborted) {
  TServerThreadSocket server;
  server.BindAddress = Loopback();
  server.Listen();
  server.SetTimeout(1);
  EXPECT_EQ(SocketCodeOf([&] { server.Accept(); }), kSockTimedOut);

  TServerThreadSocket waiting;
  waiting.BindAddress = Loopback();
  waiting.Listen();
  auto aborter = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    waiting.Abort();
  });
  EXPECT_EQ(SocketCodeOf([&] { waiting.Accept(); }), kSockAborted);
  aborter.get();
  EXPECT_EQ(SocketCodeOf([&] { waiting.Accept(); }), kSockNotListening);
}
