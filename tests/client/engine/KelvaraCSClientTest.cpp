// The client component and its session thread against a scripted server: queued command texts,
// refused arguments, event order and answers, the login record, refusal codes, the waiting
// queue, protocol mismatch, keep-alive, commands not built yet, and ending a session from every
// state (including from inside a handler and by destroying the component).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EngineTestSupport.h"
#include "support/TestSupport.h"
#include "client/engine/KelvaraCSClient.h"
#include "client/engine/KelvaraCSClientThread.h"
#include "code/KelvaraErrors.h"
#include "code/KelvaraPacketCodes.h"
#include "code/KelvaraUtil.h"

using namespace kelvara;
using namespace kelvara::test;
using namespace std::chrono_literals;

namespace {

// The main-thread queue, counting the calls posted to it.
struct TCountingQueue : TKelvaraMainThreadQueue {
  // The count goes up only after the base queue holds the call, so a test that sees Posted above
  // zero knows the event is queued and can then act before it runs.
  std::atomic<int> Posted{0};
  void Post(std::function<void()> call) override {
    TKelvaraMainThreadQueue::Post(std::move(call));
    ++Posted;
  }
};

// Main is declared first so the client is built on a queue that already exists, and Log comes last
// because it binds to the client that Client already holds.
struct TClientFixture {
  TCountingQueue Main;
  std::unique_ptr<TKelvaraCSClient> Client = std::make_unique<TKelvaraCSClient>(Main);
  TEventLog Log{*Client};

  explicit TClientFixture(uint16_t port) {
    Client->Host = "127.0.0.1";
    Client->Port = port;
    // The scripts here end at the login; the update check and job synchronisation that follow
    // it have tests of their own.
    Client->CheckForClientUpdates = false;
    Client->CheckForJobUpdates = false;
    // Each shutdown wait runs the main-thread calls already posted, so the events the session
    // thread sends while it ends reach Log without a separate pump.
    Client->OnShutdownWait = [this](TKelvaraCSClient&) { Main.ProcessPending(); };
  }
  // Returns false when done is still false after t; the default of 20 s only bounds a hung test.
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds t = 20s) {
    return Main.PumpUntil(done, t);
  }
  // True once the client's shutdown event has been logged, false if that takes longer than the
  // pump's limit.
  bool WaitShutdown() { return PumpUntil([&] { return Log.ShutdownComplete; }); }
};

// A server that takes the connection and never answers: what the client sends is read and
// dropped until the client goes or the fake server stops, so the connection stays open for as
// long as the test needs it (ending at the first byte would cut a handshake the test means to
// interrupt itself).
TScriptedSide::TScript Silent() {
  return [](TScriptedSide& s) {
    uint8_t sink[4096];
    // count starts at zero and is set by each ReceiveSome; the loop ends at the first call that
    // yields no bytes, which is when the client has closed its side.
    int count = 0;
    do {
      s.Socket().WaitForData();
      s.Socket().ReceiveSome(sink, sizeof sink, count);
    } while (count > 0);
  };
}

// Rebuilds each queued command in the form the tests compare with: "name;args", or the bare name
// when args is empty, as for "listaccounts".
std::vector<std::string> Drain(TKelvaraCSClient& c) {
  std::vector<std::string> lines;
  std::string name, args;
  while (c.PopCommand(name, args)) lines.push_back(args.empty() ? name : name + ";" + args);
  return lines;
}

TKelvaraArchiveID SomeID() {
  TKelvaraArchiveID id;
  // Each BackupID byte takes its own index, with sequence 7, so the ID and its text are the same
  // on every run.
  for (size_t i = 0; i < id.BackupID.size(); ++i) id.BackupID[i] = static_cast<uint8_t>(i);
  id.Sequence = 7;
  return id;
}

}  // namespace

// ---- queue and command texts --------------------------------------------------------------

TEST(ClientQueue, PopSplitsAtTheFirstSemicolonOnlyAndKeepsOrder) {
  TKelvaraMainThreadQueue main;
  TKelvaraCSClient c(main);
  // The arguments hold semicolons and line breaks, and PopCommand gives them back whole, so only
  // the first semicolon separates the name.
  c.QueueCommand("comment", "id\rtext; with; semicolons\rand lines");
  c.QueueCommand("listaccounts", "");
  std::string name, args;
  ASSERT_TRUE(c.PopCommand(name, args));
  EXPECT_EQ(name, "comment");
  EXPECT_EQ(args, "id\rtext; with; semicolons\rand lines");
  ASSERT_TRUE(c.PopCommand(name, args));
  EXPECT_EQ(name, "listaccounts");
  // A command queued with empty arguments pops with empty arguments, not with a trailing
  // separator.
  EXPECT_EQ(args, "");
  EXPECT_FALSE(c.PopCommand(name, args));
}

TEST(ClientQueue, EveryOperationQueuesItsCommandTextBehindTheLogin) {
  // The silent server never sends its version, so the session thread never takes a command and
  // every queued text is still there for Drain.
  TFakeServer server(Silent());
  TClientFixture f(server.Port());
  f.Client->Login("alice", "secret");
  const TKelvaraArchiveID id = SomeID();
  const std::string idText = ArchiveIDToStr(id);
  // 45000.75 and 45010.2 are day counts with a time of day: only the whole days travel.
  f.Client->ListBackups(45000.75, 45010.2);
  f.Client->ViewArchive(id);
  f.Client->DeleteArchive(id);
  f.Client->SetArchiveComment(id, "first line\rsecond line");
  f.Client->ChangePassword("old", "new");
  // The mask comes first in the call but last in the text: "searchfile" sends the two whole days
  // and then the mask.
  f.Client->SearchFile("*.dokument \xC3\xA4", 45000.5, 45001.5);
  // The text reorders the arguments as id, file, 1234, description, password, unlike the call's
  // order of id, 1234, password, file, description.
  f.Client->CreateSFX(id, 1234, "pw", "/tmp/\xE6\x97\xA5\xE6\x9C\xAC.exe", "my archive");
  f.Client->ListAccounts();
  f.Client->Impersonate("bob");
  auto folder = std::make_unique<TKelvaraArchiveFolderDescriptor>();
  folder->ItemID = 4;
  folder->Path = "/home/alice/docs";
  f.Client->RestoreSelection.Folders.Add(std::move(folder));
  auto file = std::make_unique<TKelvaraArchiveFileDescriptor>();
  file->FolderID = 4;
  file->FileName = "sub/letter.txt";
  auto* restored = f.Client->RestoreSelection.Files.Add(std::move(file));
  // RestoreArchive is expected to clear BackgroundMode, so it is set beforehand for the check
  // below to mean anything.
  BackgroundMode = true;
  f.Client->RestoreArchive(id);
  EXPECT_FALSE(BackgroundMode);
  // The file's FolderID 4 matches the folder's ItemID 4, so the absolute path is that folder's
  // path joined with "sub/letter.txt".
  EXPECT_EQ(restored->GetAbsolutePath(), "/home/alice/docs/sub/letter.txt");

  // The session thread still waits for the server's version, so nothing was taken yet.
  const std::vector<std::string> expected = {
      "login;alice\rsecret",
      "listbackups;45000\r45010",
      "viewarchive;" + idText,
      "archivedelete;" + idText,
      "comment;" + idText + "\rfirst line\rsecond line",
      "pwchange;old\rnew",
      "searchfile;45000\r45001\r*.dokument \xC3\xA4",
      "sfxcreate;" + idText + "\r/tmp/\xE6\x97\xA5\xE6\x9C\xAC.exe\r1234\rmy archive\rpw",
      "listaccounts",
      "impersonate;bob",
      "restorearchive;" + idText,
  };
  EXPECT_EQ(Drain(*f.Client), expected);
}

TEST(ClientQueue, StartBackupRunsThePreBackupCommandOnlyWhenCustomCommandsAreAllowed) {
  TempDir dir;
  TFakeServer server(Silent());
  TClientFixture f(server.Port());
  f.Client->Login("alice", "secret");
  const auto marker = dir / "pre-ran";
  f.Client->CurrentJob.PreBackupCommand = "touch '" + marker.string() + "'";

  // With custom commands off, StartBackup still queues "startbackup" but the pre-backup command
  // does not run, so the marker file is not created.
  f.Client->AllowCustomCommands = false;
  f.Client->StartBackup();
  EXPECT_FALSE(std::filesystem::exists(marker));

  f.Client->AllowCustomCommands = true;
  BackgroundMode = true;
  // With custom commands on, the command runs during the call, so the marker exists as soon as
  // StartBackup returns.
  f.Client->StartBackup();
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_FALSE(BackgroundMode);
  // Both calls queue "startbackup" once each, whether or not the pre-backup command ran.
  EXPECT_EQ(Drain(*f.Client), (std::vector<std::string>{"login;alice\rsecret", "startbackup",
                                                         "startbackup"}));
}

TEST(ClientQueue, LineBreaksInNamesPasswordsAndDescriptionsAreRefusedBeforeQueueing) {
  TKelvaraMainThreadQueue main;
  TKelvaraCSClient c(main);
  c.Host = "127.0.0.1";
  // Port 1 is never reached: each refused call throws before a session is made, which the
  // HasSession and queue-count checks confirm.
  c.Port = 1;
  EXPECT_THROW(c.Login("alice\rx", "pw"), EKelvaraException);
  EXPECT_THROW(c.Login("alice", "pw\rdescription"), EKelvaraException);
  EXPECT_THROW(c.RegisterAccount("alice", "pw", "two\rlines"), EKelvaraException);
  EXPECT_FALSE(c.HasSession());
  EXPECT_EQ(c.QueuedCommandCount(), 0u);

  TFakeServer server(Silent());
  TClientFixture f(server.Port());
  f.Client->Login("alice", "pw");
  EXPECT_THROW(f.Client->ChangePassword("old\r", "new"), EKelvaraException);
  EXPECT_THROW(f.Client->ChangePassword("old", "new\rmore"), EKelvaraException);
  EXPECT_THROW(f.Client->CreateSFX(SomeID(), 1, "pw", "a.exe", "x\ry"), EKelvaraException);
  EXPECT_THROW(f.Client->Impersonate("bob\rjoe"), EKelvaraException);
  // None of the refused calls left anything in the queue, so only the login that was accepted
  // remains.
  EXPECT_EQ(Drain(*f.Client), (std::vector<std::string>{"login;alice\rpw"}));
}

TEST(ClientQueue, CommandLinesWithPasswordsAreLoggedWithoutTheirArguments) {
  struct Case {
    std::string line, logged;
  };
  const Case cases[] = {
      {"login;alice\rsecret", "login (arguments withheld)"},
      {"register;alice\rsecret\rdesc", "register (arguments withheld)"},
      {"pwchange;old\rnew", "pwchange (arguments withheld)"},
      {"sfxcreate;id\rfile\r1\rdesc\rpw", "sfxcreate (arguments withheld)"},
      {"listbackups;1\r2", "listbackups;1 | 2"},
      {"listaccounts", "listaccounts"},
  };
  for (const auto& c : cases) {
    // Lines that carry a password keep only their name; any other line shows its arguments with
    // each line break written as " | ", so "listbackups;1\r2" logs as "listbackups;1 | 2".
    EXPECT_EQ(LoggableCommand(c.line), c.logged) << c.line;
    if (c.logged.find("withheld") != std::string::npos) {
      // The password text "secret" must not appear anywhere in a withheld line.
      EXPECT_EQ(LoggableCommand(c.line).find("secret"), std::string::npos);
    }
  }
}

TEST(ClientQueue, ArgumentsSplitAtEachLineBreakAndTheLastPartKeepsTheRest) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitCommandArguments("a\rb\rc"), (V{"a", "b", "c"}));
  EXPECT_EQ(SplitCommandArguments("a\r\rc"), (V{"a", "", "c"}));
  // With a count, missing parts are filled with empty strings, so "user" and "user\r" both give
  // two parts.
  EXPECT_EQ(SplitCommandArguments("user\r", 2), (V{"user", ""}));
  EXPECT_EQ(SplitCommandArguments("user", 2), (V{"user", ""}));
  // The last of the counted parts keeps its line breaks: with 2, "id\rline 1\rline 2" splits only
  // after "id".
  EXPECT_EQ(SplitCommandArguments("id\rline 1\rline 2", 2), (V{"id", "line 1\rline 2"}));
  // An empty text with a count of 3 gives three empty parts, not an empty list.
  EXPECT_EQ(SplitCommandArguments("", 3), (V{"", "", ""}));
}

TEST(ClientQueue, OperationsNeedASessionAndLoginNeedsNone) {
  TKelvaraMainThreadQueue main;
  TKelvaraCSClient c(main);
  // Without a session, operations fail an assertion rather than queue a command, while Abort and
  // Disconnect do nothing.
  EXPECT_THROW(c.ListAccounts(), EAssertionFailed);
  EXPECT_THROW(c.ViewArchive(SomeID()), EAssertionFailed);
  c.Abort();       // no session: nothing to do
  c.Disconnect();  // likewise
  EXPECT_FALSE(c.IsBusy());

  TFakeServer server(Silent());
  TClientFixture f(server.Port());
  f.Client->Login("alice", "pw");
  // Once a session exists, a second Login or a RegisterAccount fails the same assertion.
  EXPECT_THROW(f.Client->Login("alice", "pw"), EAssertionFailed);
  EXPECT_THROW(f.Client->RegisterAccount("x", "y", "z"), EAssertionFailed);
}

// ---- sessions against a scripted server ---------------------------------------------------

TEST(ClientSession, LoginSendsTheScrambledRecordAndCopiesTheServerInformation) {
  std::vector<uint8_t> record;
  TFakeServer server([&](TScriptedSide& s) {
    s.Handshake();
    s.SendIntPacket(rplServerReady, 0x01000000);
    // Account type 3 is sent back and the client's login record is captured into record; the other
    // values checked below come from this reply.
    s.AcceptLogin(3, &record);
    s.Receive();  // until the client goes
  });
  TClientFixture f(server.Port());
  f.Client->CheckForJobUpdates = false;
  f.Client->Login("Alice", "pa55word");
  ASSERT_TRUE(f.PumpUntil([&] { return f.Log.Has("AuthCompleted"); }));
  // ThreadBusy falls between ServerReady and AuthSuccess, which marks the login command being
  // taken off the queue.
  EXPECT_EQ(f.Log.Lines, (std::vector<std::string>{"ConnectionResult 0x100001", "ServerReady",
                                                     "ThreadBusy", "AuthSuccess",
                                                     "AuthCompleted"}));
  EXPECT_EQ(f.Client->UserName, "Alice");
  EXPECT_EQ(f.Client->Password, "pa55word");
  EXPECT_EQ(f.Client->AccountType, 3);
  EXPECT_TRUE(f.Client->AllowClientAccounts);
  EXPECT_EQ(f.Client->RetentionUnit, 'w');
  EXPECT_EQ(f.Client->RetentionCount, 4u);
  EXPECT_EQ(f.Client->ServerVersion, 0x01020304u);
  EXPECT_TRUE(f.Client->EncryptPackets);

  ASSERT_EQ(record.size(), TKelvaraClientServerLoginBlock::kSize);
  // The user name sits at offset 0 and ends with a zero byte.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data())), "Alice");
  // Scrambling the 64 password bytes a second time is expected to return the password, so the test
  // reads it back in plain text.
  ScrambleBuffer(record.data() + 64, 64);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data() + 64)), "pa55word");
  // Every byte after the two 64-byte fields is zero.
  for (size_t i = 128; i < record.size(); ++i) ASSERT_EQ(record[i], 0) << i;

  f.Client->ShutdownAndWait();
  EXPECT_FALSE(f.Client->HasSession());
  EXPECT_TRUE(f.Log.ShutdownComplete);
  EXPECT_EQ(f.Log.Lines.back(), "ShutdownComplete");
  // Once the session is over, further ShutdownAndWait and Disconnect calls return at once and
  // change nothing.
  f.Client->ShutdownAndWait();  // nothing left to wait for: returns at once
  f.Client->Disconnect();
  f.Client->ShutdownAndWait();
}

TEST(ClientSession, LoginRefusalsGiveTheirCodesAndTexts) {
  struct Case {
    int32_t reason;
    std::string line;
  };
  const Case cases[] = {
      {0, "AuthFailure 802: Invalid username or password."},
      {2, "AuthFailure 803: User \"bob\" is already logged in."},
      {3, "AuthFailure 802: Server does not accept connections from your IP address."},
      {4, "AuthFailure 802: Backup Storage is currently not available, please try again later."},
      {7, "AuthFailure 802: Invalid username or password."},
  };
  for (const auto& c : cases) {
    TFakeServer server([&](TScriptedSide& s) {
      s.Handshake();
      s.SendIntPacket(rplServerReady, 0);
      s.Receive();
      s.SendIntPacket(rplLoginRefused, c.reason);
    });
    TClientFixture f(server.Port());
    f.Client->Login("bob", "pw");
    // Each refusal ends the session, so the case finishes on the shutdown event and no AuthSuccess
    // is logged.
    ASSERT_TRUE(f.WaitShutdown()) << c.reason;
    EXPECT_TRUE(f.Log.Has(c.line)) << c.reason;
    EXPECT_FALSE(f.Log.Has("AuthSuccess"));
    EXPECT_FALSE(f.Client->HasSession());
  }
}

TEST(ClientSession, AnUnexpectedReplyNamesItsCodeInFourHexDigits) {
  TFakeServer server([](TScriptedSide& s) {
    s.Handshake();
    s.SendIntPacket(rplServerReady, 0);
    s.Receive();
    // The code is not one the login expects, and the message shows it as 0x1234.
    s.SendIntPacket(0x1234, 0);
  });
  TClientFixture f(server.Port());
  f.Client->Login("bob", "pw");
  ASSERT_TRUE(f.WaitShutdown());
  EXPECT_TRUE(f.Log.Has("AuthFailure " + std::to_string(ecInvalidResponse) +
                        ": Invalid server response packet received: 0x1234"));
}

TEST(ClientSession, ProtocolMismatchEndsTheSessionBeforeTheSessionBlock) {
  TFakeServer server([](TScriptedSide& s) {
    // The server announces a protocol version the client does not accept, so the client has to
    // close before it opens a session.
    s.Handshake(9);
    s.Receive();  // the client must close instead of sending cmdSessionOpen
  });
  TClientFixture f(server.Port());
  f.Client->Login("bob", "pw");
  ASSERT_TRUE(f.WaitShutdown());
  EXPECT_EQ(f.Log.Lines, (std::vector<std::string>{"ConnectionResult 0x100001",
                                                     "ProtocolMismatch", "ShutdownComplete"}));
  ASSERT_TRUE(server.WaitDone(10s));
  // The only command the server saw is the version packet, proving no session block was sent.
  EXPECT_EQ(server.Codes(), (std::vector<uint16_t>{cmdProtocolVersion}));
}

TEST(ClientSession, QueuePositionsAskTheHandlerEveryTimeAndAStaleAnswerIsNotReused) {
  auto queueThenReady = [](TScriptedSide& s) {
    s.Handshake();
    s.SendIntPacket(rplQueuePosition, 3);
    s.SendIntPacket(rplQueuePosition, 2);
    s.SendIntPacket(rplServerReady, 0);
    s.AcceptLogin(2);
    s.Receive();
  };
  {
    // A handler that wants to wait each time gets in.
    TFakeServer server(queueThenReady);
    TClientFixture f(server.Port());
    f.Client->CheckForJobUpdates = false;
    f.Client->OnServerBusy = [&](TKelvaraCSClient&, int32_t pos, bool& cont) {
      // cont is reset to false before each call, so an answer given to one queue position never
      // carries over to the next.
      EXPECT_FALSE(cont);  // preset False every time
      f.Log.Lines.push_back("ServerBusy " + std::to_string(pos));
      cont = true;
    };
    f.Client->Login("bob", "pw");
    ASSERT_TRUE(f.PumpUntil([&] { return f.Log.Has("AuthCompleted"); }));
    EXPECT_EQ(f.Log.Without({"ThreadBusy"}),
              (std::vector<std::string>{"ConnectionResult 0x100001", "ServerBusy 3",
                                        "ServerBusy 2", "ServerReady", "AuthSuccess",
                                        "AuthCompleted"}));
  }
  {
    // A handler that answers only the first time: the second position ends the session.
    TFakeServer server(queueThenReady);
    TClientFixture f(server.Port());
    int calls = 0;
    f.Client->OnServerBusy = [&](TKelvaraCSClient&, int32_t, bool& cont) {
      // Only the first call agrees to wait, so the second position, 2, ends the session before
      // ServerReady arrives.
      if (++calls == 1) cont = true;
    };
    f.Client->Login("bob", "pw");
    ASSERT_TRUE(f.WaitShutdown());
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(f.Log.Has("ServerReady"));
    EXPECT_FALSE(f.Log.Has("AuthSuccess"));
  }
  {
    // No handler: the first position ends it.
    TFakeServer server(queueThenReady);
    TClientFixture f(server.Port());
    // With no handler, the first queue position ends the session and no event follows the
    // connection result.
    f.Client->OnServerBusy = nullptr;
    f.Client->Login("bob", "pw");
    ASSERT_TRUE(f.WaitShutdown());
    EXPECT_EQ(f.Log.Lines, (std::vector<std::string>{"ConnectionResult 0x100001",
                                                       "ShutdownComplete"}));
  }
}

TEST(ClientSession, AnIdleSessionSendsKeepAlivesNoSoonerThanItsInterval) {
  std::vector<std::chrono::steady_clock::time_point> stamps;
  TFakeServer server([&](TScriptedSide& s) {
    s.Handshake();
    s.SendIntPacket(rplServerReady, 0);
    s.AcceptLogin(2);
    // Anything other than a keep-alive throws, which fails the script and shows up as Finished
    // being false.
    while (stamps.size() < 3) {
      if (s.Receive() != cmdKeepAlive) throw std::runtime_error("not a keep-alive");
      stamps.push_back(std::chrono::steady_clock::now());
    }
  });
  TClientFixture f(server.Port());
  f.Client->CheckForJobUpdates = false;
  // With 300 as the interval, the n-th keep-alive may arrive no sooner than n times 300 ms after
  // the login, as the checks below expect.
  f.Client->KeepAliveInterval = 300;
  auto loggedIn = std::chrono::steady_clock::now();
  f.Client->Login("bob", "pw");
  // The pump keeps the client's events running while the server script collects its three
  // keep-alives; WaitDone(0ms) only polls.
  ASSERT_TRUE(f.PumpUntil([&] { return server.WaitDone(0ms); }));
  ASSERT_TRUE(server.Side()->Finished) << server.Side()->Failure;
  ASSERT_EQ(stamps.size(), 3u);
  // Each keep-alive leaves at least an interval after the one before; the stamps are taken on
  // arrival, which a loaded machine may delay but never bring forward, so they are compared
  // with the login rather than with each other.
  EXPECT_GE(stamps[0] - loggedIn, 300ms);
  EXPECT_GE(stamps[1] - loggedIn, 600ms);
  EXPECT_GE(stamps[2] - loggedIn, 900ms);
  EXPECT_FALSE(f.Log.Has("ServerError 777: Disconnected from server."));
}

TEST(ClientSession, ALostConnectionWhileIdleReportsCode777) {
  TFakeServer server([](TScriptedSide& s) {
    s.Handshake();
    s.SendIntPacket(rplServerReady, 0);
    s.AcceptLogin(2);
    // The server closes right after accepting the login, so the idle client finds the connection
    // gone.
    s.Socket().Close();
  });
  TClientFixture f(server.Port());
  f.Client->CheckForJobUpdates = false;
  f.Client->Login("bob", "pw");
  ASSERT_TRUE(f.WaitShutdown());
  ASSERT_GE(f.Log.Lines.size(), 2u);
  // The line before the last, which is ShutdownComplete, must begin with "ServerError 777: ";
  // rfind at position 0 tests for that prefix.
  EXPECT_EQ(f.Log.Lines[f.Log.Lines.size() - 2].rfind("ServerError 777: ", 0), 0u)
      << f.Log.Lines[f.Log.Lines.size() - 2];
}

TEST(ClientSession, AFailingCommandReportsThroughItsOwnEventAndTheSessionGoesOn) {
  TFakeServer server([](TScriptedSide& s) {
    s.Handshake();
    s.SendIntPacket(rplServerReady, 0);
    s.AcceptLogin(2);
    s.Receive();
  });
  TClientFixture f(server.Port());
  f.Client->CheckForJobUpdates = false;
  f.Client->Login("bob", "pw");
  ASSERT_TRUE(f.PumpUntil([&] { return f.Log.Has("AuthCompleted"); }));
  std::string failure;
  f.Client->OnSFXCreateFailed = [&](TKelvaraCSClient&, int32_t code, const std::string& msg) {
    failure = std::to_string(code) + ": " + msg;
  };
  // A selection given and a target folder that does not exist: the command fails on this side
  // before it asks the server for anything.
  auto entry = std::make_unique<TKelvaraArchiveFileDescriptor>();
  entry->ItemID = 1;
  // A selected entry gives CreateSFX something to write, so it reaches the target folder check and
  // fails there.
  entry->Flags = FileFlagSelected;
  f.Client->RestoreSelection.Files.Add(std::move(entry));
  TKelvaraArchiveID id;
  f.Client->CreateSFX(id, 0, "pw", "/nonexistent-kelvara-folder/none.exe", "d");
  ASSERT_TRUE(f.PumpUntil([&] { return !failure.empty(); }));
  // The failure comes through OnSFXCreateFailed with code 1 and names the path that could not be
  // used.
  EXPECT_EQ(failure.rfind("1: ", 0), 0u) << failure;
  EXPECT_NE(failure.find("/nonexistent-kelvara-folder/none.exe"), std::string::npos) << failure;
  ASSERT_TRUE(f.PumpUntil([&] { return !f.Client->IsBusy(); }));
  // The failed command leaves the thread idle and the session still open.
  EXPECT_TRUE(f.Client->HasSession());
}

TEST(ClientSession, AFailedConnectGivesOnlyItsConnectionResult) {
  // A port that was free a moment ago: nothing listens there.
  uint16_t port;
  {
    TServerThreadSocket probe;
    probe.Listen();
    // The probe socket closes at the end of this scope, leaving a port that nothing listens on.
    port = probe.Port;
  }
  {
    TClientFixture f(port);
    f.Client->Login("bob", "pw");
    ASSERT_TRUE(f.WaitShutdown());
    EXPECT_EQ(f.Log.Lines,
              (std::vector<std::string>{"ConnectionResult 0x100004", "ShutdownComplete"}));
  }
  {
    TClientFixture f(port);
    // A name under the reserved .invalid domain does not resolve, which gives a different
    // connection result from a refused connect.
    f.Client->Host = "no-such-host.invalid";
    f.Client->Login("bob", "pw");
    ASSERT_TRUE(f.WaitShutdown());
    EXPECT_EQ(f.Log.Lines,
              (std::vector<std::string>{"ConnectionResult 0x100002", "ShutdownComplete"}));
  }
}

TEST(ClientSession, ShutdownFromInsideAnEventHandlerDoesNotWaitForTheWaitingThread) {
  TFakeServer server([](TScriptedSide& s) {
    s.Handshake();
    s.SendIntPacket(rplServerReady, 0);
    s.AcceptLogin(2);
    s.Receive();
  });
  TClientFixture f(server.Port());
  f.Client->CheckForJobUpdates = false;
  bool returned = false;
  f.Client->OnAuthSuccess = [&](TKelvaraCSClient& c) {
    f.Log.Lines.push_back("AuthSuccess");
    // Called from inside an event handler, ShutdownAndWait has to return without waiting on the
    // thread, so returned is set before the test goes on.
    c.ShutdownAndWait();
    returned = true;
  };
  f.Client->Login("bob", "pw");
  ASSERT_TRUE(f.WaitShutdown());
  EXPECT_TRUE(returned);
  EXPECT_TRUE(f.Client->ShuttingDown);
  // The session thread sees the shutdown request before it can post AuthCompleted.
  EXPECT_FALSE(f.Log.Has("AuthCompleted"));  // the thread saw the request before it
}

TEST(ClientSession, DisconnectDuringTheHandshakeAbortsTheBlockedReceive) {
  TFakeServer server(Silent());
  TClientFixture f(server.Port());
  f.Client->Login("bob", "pw");
  // The connection is up and the thread waits for the server's version, which never arrives.
  ASSERT_TRUE(f.PumpUntil([&] { return f.Log.Has("ConnectionResult 0x100001"); }));
  auto start = std::chrono::steady_clock::now();
  f.Client->ShutdownAndWait();
  // The socket time-out is 30 s; an abort ends the wait long before that.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(f.Client->HasSession());
  EXPECT_EQ(f.Log.Lines, (std::vector<std::string>{"ConnectionResult 0x100001",
                                                     "ShutdownComplete"}));
}

TEST(ClientSession, DestroyingTheComponentDuringABlockedReceiveReturnsPromptly) {
  // Logged in, with a command waiting for a reply that never comes.
  TFakeServer server([](TScriptedSide& s) {
    s.Handshake();
    s.SendIntPacket(rplServerReady, 0);
    s.AcceptLogin(2);
    s.Receive();  // cmdLogout; no reply
    s.Socket().WaitForData();
  });
  TClientFixture f(server.Port());
  f.Client->CheckForJobUpdates = false;
  f.Client->Login("bob", "pw");
  ASSERT_TRUE(f.PumpUntil([&] { return f.Log.Has("AuthCompleted"); }));
  // "quit" is sent and the script never answers it, so the thread stays blocked in its receive.
  f.Client->QueueCommand("quit", "");
  // ThreadBusy is the last event logged, so the thread has taken the command and is waiting for
  // the reply.
  ASSERT_TRUE(f.PumpUntil([&] { return f.Log.Lines.back() == "ThreadBusy"; }));
  EXPECT_TRUE(f.Client->IsBusy());
  auto start = std::chrono::steady_clock::now();
  // Destroying the client has to end the blocked receive and join the thread well within the
  // socket time-out.
  f.Client.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Events that were on their way are dropped, never run against the destroyed component.
  f.Main.ProcessPending();
}

TEST(ClientSession, DestroyingTheComponentWhileAnEventWaitsForTheMainThreadDropsTheEvent) {
  TFakeServer server([](TScriptedSide& s) {
    s.Handshake();
    s.SendIntPacket(rplServerReady, 0);
    s.Socket().WaitForData();
  });
  TClientFixture f(server.Port());
  f.Client->Login("bob", "pw");
  // Let the thread post its first event, but do not run it.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The queue is not pumped here, so the first event the thread posts stays pending; the deadline
  // only bounds a hung test.
  while (f.Main.Posted == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_GT(f.Main.Posted, 0);
  f.Client.reset();
  // At least one pending call is taken off the queue, yet nothing is logged, so the event never
  // reached the destroyed component's handlers.
  EXPECT_GE(f.Main.ProcessPending(), 1u);
  EXPECT_TRUE(f.Log.Lines.empty());
}
