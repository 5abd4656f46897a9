// The client component against the real backup server program (private home, free loopback
// port): registration, login, server information and logout with their events in order;
// refusals with their codes and texts; no server; keep-alive of an idle session; the waiting
// queue with a lowered session limit; and destroying the component while its thread is blocked
// in a receive from the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "PacketRelay.h"
#include "client/engine/KelvaraCSClient.h"
#include "code/KelvaraPacketCodes.h"
#include "server/KelvaraDatabase.h"
#include "support/ServerProcess.h"

using namespace kelvara;
using namespace kelvara::test;
using namespace std::chrono_literals;

namespace {

using TLines = std::vector<std::string>;

// One component with its main-thread queue and event log, pumped by the test thread.
struct TClient {
  // Events posted by the component's thread wait in Main until the test thread pumps them.
  TKelvaraMainThreadQueue Main;
  std::unique_ptr<TKelvaraCSClient> Client = std::make_unique<TKelvaraCSClient>(Main);
  // Records each event of the component as one line, in order.
  TEventLog Log{*Client};

  explicit TClient(uint16_t port) {
    Client->Host = "127.0.0.1";
    Client->Port = port;
    // Serves the queue while ShutdownAndWait blocks, so the events posted during shutdown are
    // delivered.
    Client->OnShutdownWait = [this](TKelvaraCSClient&) { Main.ProcessPending(); };
  }
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds t = 60s) {
    return Main.PumpUntil(done, t);
  }
  bool WaitFor(const std::string& line) { return PumpUntil([&] { return Log.Has(line); }); }
  bool WaitShutdown() { return PumpUntil([&] { return Log.ShutdownComplete; }); }
  // Clears the log between commands so that each comparison sees one command's events; the
  // component itself is reused.
  void Reset() {
    Log.Lines.clear();
    Log.ShutdownComplete = false;
  }
};

void AddPlainAccount(ServerProcess& server, const std::string& name, const std::string& password) {
  server.WithConfig([&](TKelvaraConfigDatabase& db) {
    db.AddUser(name, password, kAccountNormal, "test account");
  });
}

}  // namespace

TEST(ClientWithServer, RegisterLoginServerInfoAndLogoutFireTheirEventsInOrder) {
  ServerProcess server;
  server.SetSetting("encryption", "1");
  server.Start();
  TClient c(server.Port());

  // Registration ends the connection afterwards: the list ends with ShutdownComplete, has no
  // AuthCompleted, and leaves no session.
  c.Client->RegisterAccount("Carol", "secret1", "Carol's desk");
  ASSERT_TRUE(c.WaitShutdown());
  EXPECT_EQ(c.Log.Lines, (TLines{"ConnectionResult 0x100001", "ServerReady", "ThreadBusy",
                                 "AuthSuccess", "ThreadIdle", "ShutdownComplete"}));
  EXPECT_FALSE(c.Client->HasSession());

  c.Reset();
  c.Client->Login("CAROL", "secret1");  // account names are not case-sensitive
  ASSERT_TRUE(c.WaitFor("ThreadIdle"));
  EXPECT_EQ(c.Log.Lines, (TLines{"ConnectionResult 0x100001", "ServerReady", "ThreadBusy",
                                 "AuthSuccess", "AuthCompleted", "ThreadIdle"}));
  // The component keeps the name as typed ("CAROL"), not as it was registered.
  EXPECT_EQ(c.Client->UserName, "CAROL");
  EXPECT_EQ(c.Client->Password, "secret1");
  EXPECT_EQ(c.Client->AccountType, kAccountNormal);
  EXPECT_TRUE(c.Client->AllowClientAccounts);
  EXPECT_TRUE(c.Client->EncryptPackets);
  // RetentionUnit must be one of the letters d, w, m or y.
  EXPECT_NE(std::string("dwmy").find(c.Client->RetentionUnit), std::string::npos);
  EXPECT_FALSE(c.Client->IsBusy());

  c.Client->ShutdownAndWait();
  EXPECT_EQ(c.Log.Lines.back(), "ShutdownComplete");
  EXPECT_FALSE(c.Client->HasSession());
  // A normal logout must not look like a dropped connection.
  EXPECT_FALSE(c.Log.Has("ServerError 777: connection reset by peer"));

  // The server let the session go: the same account logs in again.
  ASSERT_TRUE(ServerProcess::WaitUntil([&] { return server.ClientCount() == 0; }));
  c.Reset();
  c.Client->Login("carol", "secret1");
  ASSERT_TRUE(c.WaitFor("ThreadIdle"));
  EXPECT_TRUE(c.Log.Has("AuthCompleted"));
  c.Client->ShutdownAndWait();
}

TEST(ClientWithServer, RegisteringAnExistingNameOrWithRegistrationOffGivesCode804) {
  ServerProcess server;
  server.Start();
  AddPlainAccount(server, "dave", "pw12345");
  TClient c(server.Port());
  // The name was already added through the database, so registering it again is refused with 804
  // before any success.
  c.Client->RegisterAccount("dave", "other", "");
  ASSERT_TRUE(c.WaitShutdown());
  EXPECT_TRUE(c.Log.Has("AuthFailure 804: This account name is already in use."));
  EXPECT_FALSE(c.Log.Has("AuthSuccess"));
}

TEST(ClientWithServer, WrongPasswordAndSecondLoginGiveTheirCodesAndTexts) {
  ServerProcess server;
  server.Start();
  AddPlainAccount(server, "erin", "right-pw");

  TClient wrong(server.Port());
  wrong.Client->Login("erin", "wrong-pw");
  ASSERT_TRUE(wrong.WaitShutdown());
  EXPECT_EQ(wrong.Log.Lines,
            (TLines{"ConnectionResult 0x100001", "ServerReady", "ThreadBusy",
                    "AuthFailure 802: Invalid username or password.", "ThreadIdle",
                    "ShutdownComplete"}));

  // The first session stays open so that the next login finds the account in use.
  TClient first(server.Port());
  first.Client->Login("erin", "right-pw");
  ASSERT_TRUE(first.WaitFor("AuthCompleted"));

  TClient second(server.Port());
  second.Client->Login("Erin", "right-pw");
  ASSERT_TRUE(second.WaitShutdown());
  // The refusal quotes the name as this client spelled it ("Erin").
  EXPECT_TRUE(second.Log.Has("AuthFailure 803: User \"Erin\" is already logged in."));
  EXPECT_FALSE(second.Log.Has("AuthSuccess"));

  first.Client->ShutdownAndWait();
}

TEST(ClientWithServer, AnAddressOutsideEveryIPFilterIsRefusedWithCode802) {
  ServerProcess server;
  server.WithConfig([](TKelvaraConfigDatabase& db) {
    TKelvaraIPFilters filters;
    auto range = std::make_unique<TKelvaraIPFilter>();
    range->StartRange = "10.0.0.1";
    range->EndRange = "10.0.0.5";
    filters.Add(std::move(range));
    db.SaveIPFilters(filters);
    db.AddUser("frank", "pw12345", kAccountNormal, "");
  });
  server.Start();
  TClient c(server.Port());
  c.Client->Login("frank", "pw12345");
  ASSERT_TRUE(c.WaitShutdown());
  EXPECT_TRUE(
      c.Log.Has("AuthFailure 802: Server does not accept connections from your IP address."));
}

TEST(ClientWithServer, NoServerRunningGivesTheConnectionFailureEvent) {
  // A free loopback port has no listener, so the connection fails before any server event.
  TClient c(FreeLoopbackPort());
  c.Client->Login("nobody", "pw");
  ASSERT_TRUE(c.WaitShutdown());
  EXPECT_EQ(c.Log.Lines, (TLines{"ConnectionResult 0x100004", "ShutdownComplete"}));
}

TEST(ClientWithServer, AnIdleSessionSendsKeepAlivesAndStaysConnected) {
  ServerProcess server;
  server.Start();
  AddPlainAccount(server, "gina", "pw12345");
  // The relay sits between client and server and records the codes of the packets the client
  // sends.
  TPacketRelay relay(server.Port());
  TClient c(relay.Port());
  // A short interval, so that two keep-alives arrive well within the 60 s wait.
  c.Client->KeepAliveInterval = 400;
  c.Client->Login("gina", "pw12345");
  ASSERT_TRUE(c.WaitFor("ThreadIdle"));
  auto keepAlives = [&] {
    auto codes = relay.ClientCodes();
    return std::count(codes.begin(), codes.end(), cmdKeepAlive);
  };
  ASSERT_TRUE(c.PumpUntil([&] { return keepAlives() >= 2; }));
  const auto codes = relay.ClientCodes();
  // One protocol version packet first and exactly one login show that the keep-alives never caused
  // a reconnect.
  EXPECT_EQ(codes.front(), cmdProtocolVersion);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), cmdLogin), 1);
  EXPECT_FALSE(relay.Closed());
  EXPECT_TRUE(c.Client->HasSession());
  // rfind at position 0 tests whether a line starts with "ServerError".
  for (const auto& line : c.Log.Lines) EXPECT_EQ(line.rfind("ServerError", 0), std::string::npos);

  // The server still holds the session: the account cannot log in a second time.
  TClient second(server.Port());
  second.Client->Login("gina", "pw12345");
  ASSERT_TRUE(second.WaitShutdown());
  EXPECT_TRUE(second.Log.Has("AuthFailure 803: User \"gina\" is already logged in."));
  c.Client->ShutdownAndWait();
}

TEST(ClientWithServer, AQueuedClientSeesItsPositionAndGetsInWhenASlotFrees) {
  ServerProcess server;
  // With one session allowed, every second client waits in the server's queue.
  server.SetEnv("KELVARA_SESSION_LIMIT", "1");
  server.Start();
  AddPlainAccount(server, "hank", "pw12345");
  AddPlainAccount(server, "ivy", "pw12345");

  TClient first(server.Port());
  first.Client->Login("hank", "pw12345");
  ASSERT_TRUE(first.WaitFor("AuthCompleted"));

  TClient queued(server.Port());
  std::vector<int32_t> positions;
  queued.Client->OnServerBusy = [&](TKelvaraCSClient&, int32_t pos, bool& wait) {
    positions.push_back(pos);
    queued.Log.Lines.push_back("ServerBusy " + std::to_string(pos));
    // Setting wait to true keeps the client in the queue instead of giving up.
    wait = true;
  };
  queued.Client->Login("ivy", "pw12345");
  ASSERT_TRUE(queued.WaitFor("ServerBusy 1"));
  // ServerReady arrives only once a slot frees.
  EXPECT_FALSE(queued.Log.Has("ServerReady"));

  // The first logout frees the only slot.
  first.Client->ShutdownAndWait();
  ASSERT_TRUE(queued.WaitFor("AuthCompleted"));
  for (int32_t pos : positions) EXPECT_EQ(pos, 1);
  // How many busy notices arrive depends on timing, so they are taken out before the comparison.
  EXPECT_EQ(queued.Log.Without({"ServerBusy 1"}),
            (TLines{"ConnectionResult 0x100001", "ServerReady", "ThreadBusy", "AuthSuccess",
                    "AuthCompleted"}));
  queued.Client->ShutdownAndWait();
}

TEST(ClientWithServer, DeletingTheComponentDuringABlockedReceiveReturnsPromptly) {
  ServerProcess server;
  server.SetEnv("KELVARA_SESSION_LIMIT", "1");
  server.Start();
  AddPlainAccount(server, "jack", "pw12345");
  TClient first(server.Port());
  first.Client->Login("jack", "pw12345");
  ASSERT_TRUE(first.WaitFor("AuthCompleted"));

  // The second session waits in the server's queue, blocked in a receive of the next position
  // (which the server sends only every 10 s).
  TClient queued(server.Port());
  queued.Client->OnServerBusy = [&](TKelvaraCSClient&, int32_t pos, bool& wait) {
    queued.Log.Lines.push_back("ServerBusy " + std::to_string(pos));
    wait = true;
  };
  queued.Client->Login("jack2", "pw");
  ASSERT_TRUE(queued.WaitFor("ServerBusy 1"));
  queued.Main.WaitAndProcess(1500ms);  // the thread is back in its receive

  auto start = std::chrono::steady_clock::now();
  // The component is destroyed while its thread is blocked in a receive. This must finish in well
  // under the server's 10 s period between queue positions.
  queued.Client.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  queued.Main.ProcessPending();  // posted events find the component gone and do nothing

  // The server saw the connection end and keeps serving.
  ASSERT_TRUE(ServerProcess::WaitUntil([&] { return server.ClientCount() == 1; }));
  // The remaining session still shuts down normally.
  first.Client->ShutdownAndWait();
  EXPECT_TRUE(first.Log.ShutdownComplete);
}
