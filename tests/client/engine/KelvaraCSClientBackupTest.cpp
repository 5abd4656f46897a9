// "startbackup" through the client component against a scripted server, for the answers the
// real server rarely or never gives: a full storage, a series of the other type, an unknown
// reply. Checks the component's backup events in order with their codes and texts, which
// failures keep the session, the pre- and post-backup commands, and how links are told.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "client/engine/KelvaraCSClient.h"
#include "code/KelvaraPacketCodes.h"
#include "support/ShareStandIn.h"
#include "support/TestSupport.h"

using namespace kelvara;
using namespace kelvara::test;
using namespace std::chrono_literals;

namespace {

using TLines = std::vector<std::string>;
using A = TKelvaraCSClientFileOpenErrorAction;

// The component with a log of its backup events (and the session's start and end).
struct TBackupClient {
  TKelvaraMainThreadQueue Main;
  std::unique_ptr<TKelvaraCSClient> Client = std::make_unique<TKelvaraCSClient>(Main);
  TLines Lines;
  bool Ended = false;
  bool Idle = false;
  bool AbortOnSkippedEntry = false;  // the user's Abort while an entry left out is told

  explicit TBackupClient(uint16_t port) {
    TKelvaraCSClient& c = *Client;
    c.Host = "127.0.0.1";
    c.Port = port;
    // Scripted servers here answer no update check or job query after the login.
    c.CheckForClientUpdates = false;
    c.CheckForJobUpdates = false;
    c.OnShutdownWait = [this](TKelvaraCSClient&) { Main.ProcessPending(); };
    auto note = [this](const std::string& line) {
      return [this, line](TKelvaraCSClient&) { Lines.push_back(line); };
    };
    c.OnAuthCompleted = note("AuthCompleted");
    c.OnThreadIdle = [this](TKelvaraCSClient&) { Idle = true; };
    c.OnBackupStart = note("BackupStart");
    c.OnNoNewFiles = note("NoNewFiles");
    c.OnBackupTypeMismatch = note("BackupTypeMismatch");
    c.OnBackupStatsAvailable = note("BackupStatsAvailable");
    c.OnRegisteringBackup = note("RegisteringBackup");
    c.OnBackupDone = note("BackupDone");
    c.OnBackupScanLocalFolder = [this](TKelvaraCSClient&, const std::string& path) {
      Lines.push_back("ScanLocalFolder " + path);
    };
    c.OnFileOpenError = [this](TKelvaraCSClient&, const std::string& name, A& action) {
      Lines.push_back("FileOpenError " + name + (action == A::oeaSkip ? " (skip)" : " (abort)"));
    };
    c.OnEntrySkipped = [this](TKelvaraCSClient&, const std::string& path, const std::string& reason) {
      Lines.push_back("EntrySkipped " + path + " (" + reason + ")");
      if (AbortOnSkippedEntry) Client->Abort();
    };
    c.OnBackupFailed = [this](TKelvaraCSClient&, int32_t code, const std::string& msg) {
      Lines.push_back("BackupFailed " + std::to_string(code) + ": " + msg);
    };
    c.OnServerError = [this](TKelvaraCSClient&, int32_t code, const std::string& msg) {
      Lines.push_back("ServerError " + std::to_string(code) + ": " + msg);
    };
    c.OnShutdownComplete = [this](TKelvaraCSClient&) { Ended = true; };
  }
  bool PumpUntil(const std::function<bool()>& done) { return Main.PumpUntil(done, 30s); }
  // Logs in and waits for the command to end.
  bool LogIn() {
    Client->Login("alice", "pw");
    return PumpUntil([&] { return Idle; }) && !Lines.empty() && Lines.back() == "AuthCompleted";
  }
  // Queues "startbackup" and waits for the command to end.
  bool Backup() {
    Lines.clear();
    Idle = false;
    Client->StartBackup();
    return PumpUntil([&] { return Idle; });
  }
};

void UseClientJob(TKelvaraCSClient& c, const std::filesystem::path& folder, const std::string& marker) {
  c.CurrentJob.Title = "Docs";
  c.CurrentJob.IncludeItems.Clear();
  auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
  item->SetPath(folder.string());
  item->Filters.AddFilter(sfkFile, false, "*");
  item->Filters.AddFilter(sfkFolder, false, "*");
  c.CurrentJob.IncludeItems.Add(std::move(item));
  c.CurrentJob.PreBackupCommand = "echo pre >> '" + marker + "'";
  c.CurrentJob.PostBackupCommand = "echo post >> '" + marker + "'";
}

std::vector<uint8_t> SeriesBytes() {
  ByteWriter w;
  WriteArchiveID(w, CreateArchiveID());
  return w.Take();
}

void LogIn(TScriptedSide& s) {
  s.Handshake();
  s.SendIntPacket(rplServerReady, 0);
  s.AcceptLogin(2);
}

// Answers cmdFindBackupID with `code` and the series.
void AnswerSeries(TScriptedSide& s, uint16_t code) {
  if (s.Receive() != cmdFindBackupID) throw std::runtime_error("no series query");
  auto id = SeriesBytes();
  s.SendPacket(code, id.data(), static_cast<uint32_t>(id.size()));
}

void ExpectCommand(TScriptedSide& s, uint16_t code) {
  if (s.Receive() != code) throw std::runtime_error("unexpected command");
}

}  // namespace

TEST(ClientBackup, StorageFullFailsWith805KeepsTheSessionAndRunsThePostCommandOnlyWhenAllowed) {
  TempDir dir;
  std::filesystem::create_directories(dir / "src");
  WriteFile(dir / "src" / "a.txt", "a");
  const std::string marker = (dir / "commands.txt").string();
  TFakeServer server([](TScriptedSide& s) {
    LogIn(s);
    for (int run = 0; run < 2; ++run) {
      AnswerSeries(s, rplBackupIDNew);
      ExpectCommand(s, cmdBeginBackup);
      s.SendIntPacket(rplStorageFull, 0);
    }
    s.Socket().WaitForData();  // the session stays open
  });
  TBackupClient c(server.Port());
  UseClientJob(*c.Client, dir / "src", marker);
  ASSERT_TRUE(c.LogIn());

  ASSERT_TRUE(c.Backup());
  const std::string full =
      "BackupFailed 805: Backup not possible at this time, server has run out of disk space.";
  EXPECT_EQ(c.Lines, (TLines{"BackupStart", "ScanLocalFolder " + (dir / "src").string(),
                             "BackupStatsAvailable", full}));
  EXPECT_EQ(ReadFile(marker), "pre\npost\n");

  c.Client->AllowCustomCommands = false;
  ASSERT_TRUE(c.Backup());
  EXPECT_EQ(c.Lines.back(), full);
  EXPECT_EQ(ReadFile(marker), "pre\npost\n");  // neither command ran the second time
  EXPECT_FALSE(c.Ended);
  EXPECT_TRUE(c.Client->HasSession());
  c.Client->ShutdownAndWait();
}

TEST(ClientBackup, SeriesOfTheOtherTypeEndsTheRunWithTheMismatchEventAndNoPostCommand) {
  TempDir dir;
  std::filesystem::create_directories(dir / "src");
  WriteFile(dir / "src" / "a.txt", "a");
  const std::string marker = (dir / "commands.txt").string();
  TFakeServer server([](TScriptedSide& s) {
    LogIn(s);
    AnswerSeries(s, rplBackupIDFound);
    ExpectCommand(s, cmdGetArchiveType);
    s.SendIntPacket(rplArchiveType, 0x0101);  // its low byte says deduplicated
    s.Socket().WaitForData();
  });
  TBackupClient c(server.Port());
  UseClientJob(*c.Client, dir / "src", marker);
  c.Client->CurrentJob.PreBackupCommand.clear();
  ASSERT_TRUE(c.LogIn());
  ASSERT_TRUE(c.Backup());
  EXPECT_EQ(c.Lines, (TLines{"BackupStart", "BackupTypeMismatch"}));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(c.Client->HasSession());
  c.Client->ShutdownAndWait();
}

TEST(ClientBackup, AnUnexpectedReplyIsFatalReportedOnceAndEndsTheSession) {
  TempDir dir;
  const std::string marker = (dir / "commands.txt").string();
  TFakeServer server([](TScriptedSide& s) {
    LogIn(s);
    ExpectCommand(s, cmdFindBackupID);
    s.SendIntPacket(0x1234, 0);
    s.Socket().WaitForData();
  });
  TBackupClient c(server.Port());
  UseClientJob(*c.Client, dir / "src", marker);
  c.Client->CurrentJob.PreBackupCommand.clear();
  ASSERT_TRUE(c.LogIn());
  ASSERT_TRUE(c.Backup());
  ASSERT_TRUE(c.PumpUntil([&] { return c.Ended; }));
  EXPECT_EQ(c.Lines, (TLines{"BackupStart",
                             "BackupFailed " + std::to_string(ecInvalidResponse) +
                                 ": Invalid server response packet received: 0x1234"}));
  EXPECT_EQ(ReadFile(marker), "post\n");  // a failure runs the post-backup command too
}

// A link is told as left out and nothing is asked; the run goes on. The user's Abort while it
// is told stops the scan at the next folder.
TEST(ClientBackup, ALinkIsToldAsSkippedWithoutAQuestionAndAnAbortStillStopsTheScan) {
  TempDir dir;
  std::filesystem::create_directories(dir / "src" / "sub");
  WriteFile(dir / "src" / "a.txt", "a");
  std::filesystem::create_symlink("a.txt", dir / "src" / "link");
  TFakeServer server([](TScriptedSide& s) {
    LogIn(s);
    AnswerSeries(s, rplBackupIDNew);
    ExpectCommand(s, cmdBeginBackup);
    s.SendIntPacket(rplStorageFull, 0);
    AnswerSeries(s, rplBackupIDNew);  // the aborted scan sends nothing after this
    s.Socket().WaitForData();
  });
  TBackupClient c(server.Port());
  UseClientJob(*c.Client, dir / "src", (dir / "m").string());
  c.Client->AllowCustomCommands = false;
  ASSERT_TRUE(c.LogIn());

  const std::string link =
      "EntrySkipped " + (dir / "src" / "link").string() + " (Symbolic link, not followed)";
  ASSERT_TRUE(c.Backup());
  EXPECT_EQ(c.Lines.at(2), link);
  EXPECT_EQ(c.Lines.at(3), "BackupStatsAvailable");  // the run went on without the link

  c.AbortOnSkippedEntry = true;
  ASSERT_TRUE(c.Backup());
  EXPECT_EQ(c.Lines, (TLines{"BackupStart", "ScanLocalFolder " + (dir / "src").string(), link,
                             "BackupFailed 99: An operation was aborted by the user."}));
  EXPECT_TRUE(c.Client->HasSession());
  c.Client->ShutdownAndWait();
  ASSERT_TRUE(server.WaitDone(10s));
  const auto codes = server.Codes();
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.back(), cmdFindBackupID);  // no announcement followed the abort
}

// A job folder on a share that is not mounted: without a handler the preset answer leaves it
// out and says so; Retry looks for the share again and reads it; Abort ends the run as aborted
// by the user before anything is announced. The other folder is read in each run that goes on.
TEST(ClientBackup, AShareNotMountedIsAskedAboutAndEachAnswerDoesWhatItSays) {
  TShareStandIn shares;
  TempDir dir;
  std::filesystem::create_directories(dir / "src");
  WriteFile(dir / "src" / "a.txt", "a");
  TFakeServer server([](TScriptedSide& s) {
    LogIn(s);
    for (int run = 0; run < 2; ++run) {
      AnswerSeries(s, rplBackupIDNew);
      ExpectCommand(s, cmdBeginBackup);
      s.SendIntPacket(rplStorageFull, 0);
    }
    AnswerSeries(s, rplBackupIDNew);  // the aborted run sends nothing after this
    s.Socket().WaitForData();
  });
  TBackupClient c(server.Port());
  UseClientJob(*c.Client, dir / "src", (dir / "m").string());
  c.Client->AllowCustomCommands = false;
  auto share = std::make_unique<TKelvaraBackupIncludeFilter>();
  share->SetPath("//nas/docs");
  share->Filters.AddFilter(sfkFile, false, "*");
  c.Client->CurrentJob.IncludeItems.Add(std::move(share));
  c.Client->OnNetConnectSkipped = [&](TKelvaraCSClient&, const std::string& path, A&) {
    c.Lines.push_back("NetConnectSkipped " + path);
  };
  ASSERT_TRUE(c.LogIn());
  const std::string full =
      "BackupFailed 805: Backup not possible at this time, server has run out of disk space.";
  const std::string local = "ScanLocalFolder " + (dir / "src").string();

  ASSERT_TRUE(c.Backup());
  EXPECT_EQ(c.Lines, (TLines{"BackupStart", "NetConnectSkipped //nas/docs", local,
                             "BackupStatsAvailable", full}));

  A answer = A::oeaRetry;
  c.Client->OnNetConnectNeeded = [&](TKelvaraCSClient&, const std::string& path, A& action) {
    c.Lines.push_back("NetConnectNeeded " + path + (action == A::oeaSkip ? " (skip)" : ""));
    if (answer == A::oeaRetry) {
      std::filesystem::create_directories(shares.GvfsFolder("nas", "docs"));
      WriteFile(shares.GvfsFolder("nas", "docs") / "b.txt", "b");
    }
    action = answer;
  };
  ASSERT_TRUE(c.Backup());
  EXPECT_EQ(c.Lines, (TLines{"BackupStart", "NetConnectNeeded //nas/docs (skip)",
                             "ScanLocalFolder //nas/docs", local, "BackupStatsAvailable", full}));

  std::filesystem::remove_all(shares.GvfsFolder("nas", "docs"));
  answer = A::oeaAbort;
  ASSERT_TRUE(c.Backup());
  EXPECT_EQ(c.Lines, (TLines{"BackupStart", "NetConnectNeeded //nas/docs (skip)",
                             "BackupFailed 99: An operation was aborted by the user."}));
  EXPECT_TRUE(c.Client->HasSession());
  c.Client->ShutdownAndWait();
  ASSERT_TRUE(server.WaitDone(10s));
  EXPECT_EQ(server.Codes().back(), cmdFindBackupID);
}
