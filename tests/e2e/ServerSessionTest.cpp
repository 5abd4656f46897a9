// The server's sessions seen from outside: the real kelvarasvc on a loopback port, spoken to
// with the shared framing code.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "code/DateUtils.h"
#include "code/KelvaraPacketCodes.h"
#include "code/KelvaraUtil.h"
#include "server/AccountPassword.h"
#include "server/KelvaraDatabase.h"
#include "server/KelvaraService.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"

namespace kelvara {
namespace {

using test::ServerProcess;
using test::ServerTestClient;

// Accounts with a cheap hash, so that many of them cost no noticeable time to make or check.
void AddAccounts(ServerProcess& server, const std::string& prefix, int count,
                 const std::string& password) {
  server.WithConfig([&](TKelvaraConfigDatabase& db) {
    db.Database().BeginTransaction();
    for (int i = 0; i < count; ++i)
      db.Database().ExecSQL(
          "insert into users (user_name, password, accounttype) values (?, ?, 2)",
          {prefix + std::to_string(i), HashAccountPassword(password, 1000)});
    db.Database().Commit();
  });
}

int64_t UserId(ServerProcess& server, const std::string& name) {
  int64_t id = 0;
  server.WithConfig([&](TKelvaraConfigDatabase& db) {
    std::string stored;
    int32_t type = 0;
    db.GetUser(name, id, stored, type);
  });
  return id;
}

class ServerSession : public ::testing::Test {
 protected:
  void StartServer() { server.Start(); }
  ServerProcess server;
};

TEST_F(ServerSession, OlderProtocolVersionGetsVersionTenAndIsDisconnected) {
  StartServer();
  ServerTestClient c(server.Port());
  c.Connect();
  EXPECT_EQ(c.SendVersion(9), 10u);
  EXPECT_TRUE(c.ClosedByServer());
}

TEST_F(ServerSession, CreatedAccountLogsInAndGetsServerInfoWithFreshCounterBlocks) {
  server.SetSetting("retentionperiod", "2w");
  server.SetSetting("encryption", "1");
  server.SetSetting("allowclientaccounts", "1");
  StartServer();
  {
    ServerTestClient c(server.Port());
    EXPECT_EQ(c.CreateAccount("Newbie", "s3cret"), rplAccountCreated);
    EXPECT_TRUE(c.ClosedByServer()) << "account creation ends the session";
  }
  std::array<uint8_t, 16> first{};
  for (int round = 0; round < 2; ++round) {
    ServerTestClient c(server.Port());
    ASSERT_EQ(c.LoginClient("newbie", "s3cret"), -1);
    EXPECT_EQ(c.Info.AllowClientAccounts, 1u);
    EXPECT_EQ(c.Info.RetentionUnit, 'w');
    EXPECT_EQ(c.Info.RetentionCount, 2u);
    EXPECT_EQ(c.Info.EncryptPackets, 1);
    EXPECT_NE(c.Info.ServerVersion, 0u);
    if (round == 0) first = c.Info.InitVector;
    else EXPECT_NE(c.Info.InitVector, first) << "two sessions must not share a key stream";
    EXPECT_TRUE(c.Logout());
  }
}

TEST_F(ServerSession, LegacyScrambledPasswordRowLogsInOnceAndIsRewrittenAsHash) {
  server.WithConfig([](TKelvaraConfigDatabase& db) {
    db.Database().ExecSQL("insert into users (user_name, password, accounttype) values (?, ?, 2)",
                          {std::string("oldtimer"), ScramblePassword("legacy-pw")});
  });
  StartServer();
  ServerTestClient c(server.Port());
  ASSERT_EQ(c.LoginClient("oldtimer", "legacy-pw"), -1);
  EXPECT_TRUE(c.Logout());
  std::string stored;
  server.WithConfig([&](TKelvaraConfigDatabase& db) {
    int64_t id = 0;
    int32_t type = 0;
    db.GetUser("oldtimer", id, stored, type);
  });
  EXPECT_TRUE(IsAccountPasswordHash(stored));
}

TEST_F(ServerSession, LoginRefusalsWrongPasswordAlreadyLoggedInAnyCase) {
  AddAccounts(server, "user", 1, "right");
  StartServer();
  {
    ServerTestClient c(server.Port());
    EXPECT_EQ(c.LoginClient("user0", "wrong"), static_cast<int32_t>(lrInvalidCredentials));
    EXPECT_TRUE(c.ClosedByServer());
    ServerTestClient unknown(server.Port());
    EXPECT_EQ(unknown.LoginClient("nobody", "right"), static_cast<int32_t>(lrInvalidCredentials));
  }
  ServerTestClient first(server.Port());
  ASSERT_EQ(first.LoginClient("USER0", "right"), -1) << "names are looked up in lower case";
  for (const char* name : {"user0", "User0"}) {
    ServerTestClient second(server.Port());
    EXPECT_EQ(second.LoginClient(name, "right"), static_cast<int32_t>(lrAlreadyLoggedIn)) << name;
    EXPECT_TRUE(second.ClosedByServer());
  }
  ASSERT_TRUE(first.Logout());
  // The ended session no longer counts (its removal may trail the close by a moment).
  EXPECT_TRUE(ServerProcess::WaitUntil([&] {
    ServerTestClient again(server.Port());
    int32_t r = again.LoginClient("user0", "right");
    if (r == -1) again.Logout();
    return r == -1;
  }));
}

TEST_F(ServerSession, SimultaneousLoginsOfOneAccountLetExactlyOneIn) {
  AddAccounts(server, "twin", 1, "pw");
  StartServer();
  constexpr int kTries = 8;
  std::vector<std::unique_ptr<ServerTestClient>> clients;
  for (int i = 0; i < kTries; ++i) clients.push_back(std::make_unique<ServerTestClient>(server.Port()));
  std::vector<int32_t> results(kTries);
  std::vector<std::thread> threads;
  for (int i = 0; i < kTries; ++i)
    threads.emplace_back([&, i] { results[i] = clients[i]->LoginClient(i % 2 ? "TWIN0" : "twin0", "pw"); });
  for (auto& t : threads) t.join();
  int accepted = 0;
  for (int32_t r : results) {
    if (r == -1) ++accepted;
    else EXPECT_EQ(r, static_cast<int32_t>(lrAlreadyLoggedIn));
  }
  EXPECT_EQ(accepted, 1);
}

TEST_F(ServerSession, AddressOutsideEveryFilterIsRefusedBeforeThePasswordIsExamined) {
  AddAccounts(server, "user", 1, "right");
  server.WithConfig([](TKelvaraConfigDatabase& db) {
    TKelvaraIPFilters filters;
    auto f = std::make_unique<TKelvaraIPFilter>();
    f->SetStartRange("192.168.1.10");
    f->SetEndRange("192.168.1.20");
    filters.Add(std::move(f));
    db.SaveIPFilters(filters);
  });
  StartServer();
  for (const char* password : {"right", "wrong"}) {
    ServerTestClient c(server.Port());
    EXPECT_EQ(c.LoginClient("user0", password), static_cast<int32_t>(lrAddressRejected));
    EXPECT_TRUE(c.ClosedByServer());
  }
  ServerTestClient admin(server.Port());
  admin.Connect();
  admin.SendVersion();
  admin.OpenSession(true, kDefaultAdminPassword);
  auto [code, value] = admin.ReceiveReply();
  EXPECT_EQ(code, rplLoginRefused);
  EXPECT_EQ(value, static_cast<uint32_t>(lrAddressRejected));
}

// The log's closing line of a refused login says why, so that an administrator can tell a
// filter from a password; the password itself appears nowhere.
TEST_F(ServerSession, RefusedLoginsAreNamedInTheClosingLineOfTheLog) {
  AddAccounts(server, "user", 1, "right");
  server.WithConfig([](TKelvaraConfigDatabase& db) {
    TKelvaraIPFilters filters;
    auto f = std::make_unique<TKelvaraIPFilter>();
    f->SetStartRange("127.0.0.1");
    f->SetEndRange("127.0.0.1");
    filters.Add(std::move(f));
    db.SaveIPFilters(filters);
  });
  StartServer();
  const std::filesystem::path log =
      server.Home() / "log" / TKelvaraService::LogFileName(NowDateTime());
  ServerTestClient holder(server.Port());
  ASSERT_EQ(holder.LoginClient("user0", "right"), -1);
  struct Case {
    const char* what;
    const char* source;
    const char* user;  // nullptr: an administration login
    const char* password;
    uint32_t refusal;
    const char* line;
  };
  const Case cases[] = {
      {"outside the filters", "127.0.0.2", "user0", "right", lrAddressRejected,
       "Connection from 127.0.0.2 has been closed. The login was refused: the address is outside "
       "every IP filter."},
      {"already logged in", "127.0.0.1", "USER0", "right", lrAlreadyLoggedIn,
       "Connection from 127.0.0.1 has been closed. The login was refused: user \"user0\" is "
       "already logged in."},
      {"wrong password", "127.0.0.1", "user0", "Wrong-Pw-73", lrInvalidCredentials,
       "Connection from 127.0.0.1 has been closed. The login was refused: unknown account or "
       "wrong password for \"user0\"."},
      {"wrong administrator password", "127.0.0.1", nullptr, "Wrong-Pw-74",
       lrInvalidAdminPassword,
       "Connection from 127.0.0.1 has been closed. The login was refused: wrong administrator "
       "password."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerTestClient client(server.Port());
    client.ConnectFrom(c.source);
    client.SendVersion();
    if (c.user) {
      client.OpenSession(false);
      ASSERT_EQ(client.ReceiveReply().first, rplServerReady);
      client.SendLoginBlock(cmdLogin, c.user, c.password);
    } else {
      client.OpenSession(true, c.password);
    }
    EXPECT_EQ(client.ReceiveReply(), (std::pair<uint16_t, uint32_t>(rplLoginRefused, c.refusal)));
    EXPECT_TRUE(client.ClosedByServer());
    EXPECT_TRUE(ServerProcess::WaitUntil([&] {
      return test::ReadFile(log).find(std::string("  ") + c.line + "\r\n") != std::string::npos;
    })) << test::ReadFile(log);
  }
  ASSERT_TRUE(holder.Logout());
  server.Stop();
  const std::string text = test::ReadFile(log);
  EXPECT_EQ(text.find("Wrong-Pw-7"), std::string::npos) << text;
}

// Every refused account creation closes the connection, and its closing line in the log says
// why the account was not created.
TEST_F(ServerSession, AccountCreationAnswersExistsOrDisabledAndClosesSayingWhy) {
  AddAccounts(server, "taken", 1, "pw");
  server.SetSetting("allowclientaccounts", "1");
  // An earlier account's archive, whose settings are gone, beside a sound catalogue.
  { TKelvaraStorageDatabase catalogue(server.Home() / "storage"); }
  std::filesystem::create_directories(server.Home() / "storage" / "held");
  test::WriteFile(server.Home() / "storage" / "held" / "Docs.kvb", "archive");
  const std::filesystem::path log =
      server.Home() / "log" / TKelvaraService::LogFileName(NowDateTime());
  struct Case {
    bool allowed;
    const char* name;
    uint16_t answer;
    const char* reason;
  };
  const Case cases[] = {
      {true, "Taken0", rplAccountExists, "account \"taken0\" exists"},
      {true, "Held", rplAccountExists, "the storage holds archives of \"held\""},
      // A name that could not be a storage folder is not created.
      {true, "../evil", rplAccountCreationDisabled, "\"../evil\" is not a valid account name"},
      {false, "fresh", rplAccountCreationDisabled,
       "clients may not create accounts (the setting allowclientaccounts is off)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (server.Running() && !c.allowed) {
      server.Stop();
      server.SetSetting("allowclientaccounts", "0");
    }
    if (!server.Running()) StartServer();
    ServerTestClient client(server.Port());
    EXPECT_EQ(client.CreateAccount(c.name, "pw"), c.answer);
    EXPECT_TRUE(client.ClosedByServer());
    const std::string line = std::string("  Connection from 127.0.0.1 has been closed. The account "
                                         "was not created: ") + c.reason + ".\r\n";
    EXPECT_TRUE(ServerProcess::WaitUntil(
        [&] { return test::ReadFile(log).find(line) != std::string::npos; }))
        << test::ReadFile(log);
  }
  for (const char* name : {"fresh", "held"}) {
    ServerTestClient login(server.Port());
    EXPECT_EQ(login.LoginClient(name, "pw"), static_cast<int32_t>(lrInvalidCredentials)) << name;
  }
}

TEST_F(ServerSession, AdministratorLogsInWithTheDefaultPasswordAndIsNeverQueued) {
  server.SetEnv("KELVARA_SESSION_LIMIT", "1");
  AddAccounts(server, "user", 1, "pw");
  StartServer();
  ServerTestClient holder(server.Port());
  ASSERT_EQ(holder.LoginClient("user0", "pw"), -1);  // fills the only place

  ServerTestClient admin(server.Port());
  admin.Connect();
  admin.SendVersion();
  admin.OpenSession(true, kDefaultAdminPassword);
  EXPECT_EQ(admin.ReceiveReply(), std::make_pair(rplLoginAccepted, 0u));
  EXPECT_EQ(admin.ReceiveReply().first, rplServerReady);
  EXPECT_TRUE(admin.Logout());

  ServerTestClient wrong(server.Port());
  wrong.Connect();
  wrong.SendVersion();
  wrong.OpenSession(true, "not-it");
  EXPECT_EQ(wrong.ReceiveReply(), std::make_pair(rplLoginRefused, 5u));
  EXPECT_TRUE(wrong.ClosedByServer());
}

// The published default password opens the server to this machine only: from another address
// (here 127.0.0.2, still on loopback) it gets the refusal of a wrong password, and the server
// says why once. Once the password is changed, both addresses log in with the new one.
TEST_F(ServerSession, DefaultAdministratorPasswordWorksFromLoopbackOnly) {
  StartServer();
  const auto adminLogin = [&](const char* source, const std::string& password) {
    ServerTestClient admin(server.Port());
    if (source)
      admin.ConnectFrom(source);
    else
      admin.Connect();
    admin.SendVersion();
    admin.OpenSession(true, password);
    const auto reply = admin.ReceiveReply();
    if (reply.first == rplLoginAccepted) {
      EXPECT_EQ(admin.ReceiveReply().first, rplServerReady);
      EXPECT_TRUE(admin.Logout());
    } else {
      EXPECT_TRUE(admin.ClosedByServer());
    }
    return reply;
  };
  const auto accepted = std::make_pair(rplLoginAccepted, 0u);
  const auto wrongPassword =
      std::make_pair(rplLoginRefused, static_cast<uint32_t>(lrInvalidAdminPassword));
  EXPECT_EQ(adminLogin(nullptr, kDefaultAdminPassword), accepted);
  EXPECT_EQ(adminLogin("127.0.0.2", kDefaultAdminPassword), wrongPassword);
  EXPECT_EQ(adminLogin("127.0.0.2", kDefaultAdminPassword), wrongPassword);
  EXPECT_EQ(adminLogin("127.0.0.2", "not-it"), wrongPassword);
  const std::string errors = server.ErrorOutput();
  const size_t said = errors.find("still has the default password");
  EXPECT_NE(said, std::string::npos) << errors;
  EXPECT_EQ(errors.find("still has the default password", said + 1), std::string::npos) << errors;

  server.WithConfig([](TKelvaraConfigDatabase& db) {
    db.UpdateUser("administrator", std::string("a-better-one"), 0, "");
  });
  EXPECT_EQ(adminLogin(nullptr, "a-better-one"), accepted);
  EXPECT_EQ(adminLogin("127.0.0.2", "a-better-one"), accepted);
  EXPECT_EQ(adminLogin("127.0.0.2", kDefaultAdminPassword), wrongPassword);
}

TEST_F(ServerSession, ClientBeyondTheSessionLimitWaitsInTheQueueUntilASessionEnds) {
  server.SetEnv("KELVARA_SESSION_LIMIT", "1");
  server.SetEnv("KELVARA_QUEUE_INTERVAL", "1");
  AddAccounts(server, "user", 2, "pw");
  StartServer();
  ServerTestClient first(server.Port());
  ASSERT_EQ(first.LoginClient("user0", "pw"), -1);

  ServerTestClient waiting(server.Port());
  waiting.Connect();
  waiting.SendVersion();
  waiting.OpenSession(false);
  EXPECT_EQ(waiting.ReceiveReply(), std::make_pair(rplQueuePosition, 1u));
  EXPECT_EQ(waiting.ReceiveReply(), std::make_pair(rplQueuePosition, 1u)) << "repeated while waiting";
  ASSERT_TRUE(first.Logout());
  std::pair<uint16_t, uint32_t> reply;
  do reply = waiting.ReceiveReply();
  while (reply.first == rplQueuePosition);
  EXPECT_EQ(reply.first, rplServerReady);
  waiting.SendLoginBlock(cmdLogin, "user1", "pw");
  EXPECT_EQ(waiting.ReceiveReply().first, rplLoginAccepted);
}

TEST_F(ServerSession, KeepAliveIsSilentLogoutAnswersAndCloses) {
  AddAccounts(server, "user", 1, "pw");
  StartServer();
  ServerTestClient c(server.Port());
  ASSERT_EQ(c.LoginClient("user0", "pw"), -1);
  c.SendIntPacket(cmdKeepAlive, 0);
  c.SendIntPacket(cmdKeepAlive, 0);
  // The first packet after the keep-alives is the logout's answer.
  EXPECT_TRUE(c.Logout());
}

TEST_F(ServerSession, UnknownCommandGetsInvalidCommandAndUnbuiltHandlerEndsCleanly) {
  AddAccounts(server, "user", 2, "pw");
  StartServer();
  {
    ServerTestClient c(server.Port());
    ASSERT_EQ(c.LoginClient("user0", "pw"), -1);
    c.SendIntPacket(0x2FFF, 0);
    EXPECT_EQ(c.ReceiveReply().first, rplInvalidCommand);
    EXPECT_TRUE(c.ClosedByServer());
  }
  ServerTestClient c(server.Port());
  ASSERT_EQ(c.LoginClient("user1", "pw"), -1);
  c.SendIntPacket(cmdReloadSettings, 0);  // routed, handled by the administration commands
  // Either it is built (an answer) or the session ends without one; never a hang or a crash.
  uint8_t byte;
  try {
    c.Socket().ReceiveData(&byte, 1);
  } catch (const EThreadSocketException&) {
  }
  EXPECT_TRUE(server.Running());
}

TEST_F(ServerSession, OversizedCommandPacketEndsOnlyItsOwnSession) {
  AddAccounts(server, "user", 2, "pw");
  StartServer();
  ServerTestClient big(server.Port());
  ASSERT_EQ(big.LoginClient("user0", "pw"), -1);
  std::vector<uint8_t> payload(5000, 0x41);
  big.SendPacket(cmdListArchives, payload.data(), static_cast<uint32_t>(payload.size()));
  EXPECT_TRUE(big.ClosedByServer());
  EXPECT_TRUE(ServerProcess::WaitUntil(
      [&] { return server.ErrorOutput().find("Data packet too big.") != std::string::npos; }));

  ServerTestClient other(server.Port());
  ASSERT_EQ(other.LoginClient("user1", "pw"), -1);
  EXPECT_TRUE(other.Logout());
}

TEST_F(ServerSession, DeployedJobsOnlyForTheLoggedInAccount) {
  AddAccounts(server, "user", 2, "pw");
  const int64_t mine = UserId(server, "user0");
  const int64_t theirs = UserId(server, "user1");
  server.WithConfig([&](TKelvaraConfigDatabase& db) {
    db.AddJobRecord({101, false, 45000.25, "Mine", "<backup title=\"Mine\"/>"});
    db.AddJobRecord({202, false, 45001.5, "Theirs", "<backup title=\"Theirs\"/>"});
    db.SetJobClients(101, {mine});
    db.SetJobClients(202, {theirs});
  });
  StartServer();
  {
    // Before a login the query is an unknown command.
    ServerTestClient c(server.Port());
    c.Connect();
    c.SendVersion();
    c.OpenSession(false);
    ASSERT_EQ(c.ReceiveReply().first, rplServerReady);
    c.SendIntPacket(cmdJobSyncBegin, 0);
    EXPECT_EQ(c.ReceiveReply().first, rplInvalidCommand);
    EXPECT_TRUE(c.ClosedByServer());
  }
  ServerTestClient c(server.Port());
  ASSERT_EQ(c.LoginClient("user0", "pw"), -1);
  c.SendIntPacket(cmdJobSyncBegin, 0);
  c.SendStringPacket(cmdJobListQuery, "User0");
  EXPECT_EQ(c.ReceiveReply(), std::make_pair(rplJobCount, 1u));
  auto [stampCode, raw] = c.ReceiveRaw(16);
  ASSERT_EQ(stampCode, rplJobStamp);
  auto stamp = TKelvaraClientServerJobStampBlock::Read(raw.data(), raw.size());
  EXPECT_EQ(stamp.JobUID, 101u);
  EXPECT_EQ(stamp.LastModified, 45000.25);
  c.SendStringPacket(cmdJobListQuery, "user1");
  EXPECT_EQ(c.ReceiveReply(), std::make_pair(rplJobCount, 0u)) << "another account's jobs";
  std::string text;
  uint16_t code = 0;
  c.SendStringPacket(cmdGetJob, "101");
  c.ReceiveStringPacket(code, text);
  EXPECT_EQ(code, rplJobData);
  EXPECT_EQ(text, "<backup title=\"Mine\"/>");
  for (const char* uid : {"202", "abc", ""}) {
    c.SendStringPacket(cmdGetJob, uid);
    c.ReceiveStringPacket(code, text);
    EXPECT_EQ(text, "") << uid;
  }
  c.SendPacket(cmdJobSyncEnd, nullptr, 0);
  EXPECT_TRUE(c.Logout()) << "the session goes on after the query";
}

TEST_F(ServerSession, RefusedPasswordsAppearInNoOutputOrLog) {
  AddAccounts(server, "user", 1, "pw");
  StartServer();
  const std::string secret = "Zq7-distinctive-secret";
  ServerTestClient c(server.Port());
  EXPECT_EQ(c.LoginClient("user0", secret), static_cast<int32_t>(lrInvalidCredentials));
  ServerTestClient admin(server.Port());
  admin.Connect();
  admin.SendVersion();
  admin.OpenSession(true, secret);
  EXPECT_EQ(admin.ReceiveReply().first, rplLoginRefused);
  server.Stop();
  std::string everything = server.ErrorOutput();
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(server.Home() / "log", ec))
    if (e.is_regular_file()) everything += test::ReadFile(e.path());
  EXPECT_EQ(everything.find(secret), std::string::npos);
}

TEST_F(ServerSession, TwoHundredSimultaneousSessionsAllLogInAndOutAndTheCountReturnsToZero) {
  constexpr int kClients = 200;
  AddAccounts(server, "crowd", kClients, "pw");
  StartServer();
  std::vector<std::unique_ptr<ServerTestClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<ServerTestClient>(server.Port()));
    // On a loaded machine or in a sanitizer build the last of two hundred logins at once can
    // wait longer than the usual 30 s; the test is about every one getting through, not speed.
    clients.back()->Socket().SetTimeout(180);
    clients.back()->Connect();  // all connections open before any handshake
  }
  std::atomic<int> succeeded{0};
  std::mutex errorsLock;
  std::vector<std::string> errors;
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] {
      try {
        ServerTestClient& c = *clients[i];
        if (c.SendVersion() != ProtocolVersion) return;
        c.OpenSession(false);
        if (c.ReceiveReply().first != rplServerReady) return;
        c.SendLoginBlock(cmdLogin, "crowd" + std::to_string(i), "pw");
        if (c.ReceiveReply().first != rplLoginAccepted) return;
        if (c.ReceiveRaw(64).first != rplServerInfo) return;
        if (c.Logout()) ++succeeded;
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(errorsLock);
        errors.push_back(e.what());
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(succeeded.load(), kClients) << (errors.empty() ? "" : errors.front()) << "\n"
                                        << server.ErrorOutput().substr(0, 2000);
  clients.clear();
  EXPECT_TRUE(ServerProcess::WaitUntil([&] { return server.ClientCount() == 0; }))
      << "client count stays at " << server.ClientCount();
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace kelvara
