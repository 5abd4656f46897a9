// The service with a scripted client session: jobs start from the queue and run requests, every
// way a job ends leaves a history line and a final status, and stopping ends the session.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <functional>

#include "clientservice/KelvaraClientService.h"
#include "code/DateTexts.h"
#include "code/Tools.h"
#include "support/TestSupport.h"
#include "tests/clientservice/ClientServiceTestSupport.h"

using namespace kelvara;
using test::ReadFile;
using test::TempDir;

namespace {

class ScriptedSession : public IClientServiceSession {
 public:
  bool HasSession() override { return running; }
  void Start(std::unique_ptr<TKelvaraBackupJob> job, const std::string& h, uint16_t p,
             const std::string& u, const std::string& pw) override {
    running = true;
    started.push_back(job->Title);
    host = h;
    port = p;
    user = u;
    password = pw;
  }
  void Abort() override {
    ++aborts;
    if (onAbort) onAbort();
    running = false;
  }
  // What the session reports on its way out when the stop aborts it.
  std::function<void()> onAbort;
  bool running = false;
  int aborts = 0;
  std::vector<std::string> started;
  std::string host, user, password;
  uint16_t port = 0;
};

class ClientServiceTest : public ::testing::Test {
 protected:
  ClientServiceTest() {
    for (auto* job : {&a, &b}) {
      job->Schedule.Enabled = true;
      job->Schedule.Interval = siHourly;
      for (int d = 1; d <= 7; ++d) job->Schedule.SetWeekday(d, true);
    }
    a.Title = "Alpha";
    b.Title = "Beta";
    a.Schedule.SetHour(DecodeDateTime(NowDateTime()).hour + 1, true);  // due this hour
    test::WriteConfig(home / "config.xml", "127.0.0.1", 18123, "carol", "pw!", {&a, &b});
    service = std::make_unique<TKelvaraClientService>(home.path(), TScanTiming{}, [this] { return now; });
    service->SetSession(&session);
  }
  ~ClientServiceTest() override { service.reset(); }

  std::string History() { return ReadFile(home / "backuphistory.xml"); }
  // Job Beta, its HTML log appended to in home/logs, run at once.
  void StartRunOfBWithAnAppendedLog() {
    b.LogMode = lmAppend;
    b.LogFolder = (home / "logs").string();
    test::WriteConfig(home / "config.xml", "127.0.0.1", 18123, "carol", "pw!", {&a, &b});
    service->Scanner().ReloadJobs();
    service->IPC().WriteRunJobRequest(b.JobID);
    service->Pass(false);
  }

  test::PrivateClientIPC shm;
  TempDir home;
  TKelvaraBackupJob a, b;
  ScriptedSession session;
  TDateTime now = std::floor(NowDateTime()) + (DecodeDateTime(NowDateTime()).hour + 0.5) / 24.0;
  std::unique_ptr<TKelvaraClientService> service;
};

TEST_F(ClientServiceTest, DueJobRunsWithTheAccountAndFinishesWithHistoryAndStatus) {
  EXPECT_EQ(service->IPC().Read().ServicePresent, 1);
  service->Pass(true);
  ASSERT_EQ(session.started, std::vector<std::string>{"Alpha"});
  EXPECT_EQ(session.host, "127.0.0.1");
  EXPECT_EQ(session.port, 18123);
  EXPECT_EQ(session.user, "carol");
  EXPECT_EQ(session.password, "pw!");
  TClientIPCState s = service->IPC().Read();
  EXPECT_EQ(s.Status, csJobRunning);
  EXPECT_EQ(s.JobTitle, "Alpha");
  EXPECT_EQ(s.Progress, 0);
  TDateTime last = 0;
  ASSERT_TRUE(TKelvaraJobHistory(home / "jobhistory.xml").GetLastRun(a.JobID, last));

  service->OnFileTransmitted("/x", 0, 1, 50, 200);
  EXPECT_EQ(service->IPC().Read().Progress, 25);
  service->OnFileTransmitted("/x", 0, 1, 0, 0);
  EXPECT_EQ(service->IPC().Read().Progress, -1);
  int32_t token = service->IPC().Read().ChangeToken;
  service->OnBackupDone(12, 6000000000ll);
  session.running = false;
  s = service->IPC().Read();
  EXPECT_EQ(s.Status, csJobFinished);
  EXPECT_NE(s.ChangeToken, token);
  EXPECT_NE(History().find("backupname=\"Alpha\" status=\"1\""), std::string::npos);
  EXPECT_NE(History().find("numfiles=\"12\" numbytes=\"6000000000\""), std::string::npos);

  // It ran this hour, so the next scans leave it alone.
  service->Pass(true);
  service->Pass(true);
  EXPECT_EQ(session.started.size(), 1u);
}

TEST_F(ClientServiceTest, ActivityLogGetsTheRowsAndTheSummaryOfEachRun) {
  b.LogMode = lmAppend;
  b.LogFolder = (home / "logs").string();
  // A title never leaves the log folder, and names the log as it names the job file.
  b.Title = "Be/ta..x";
  test::WriteConfig(home / "config.xml", "127.0.0.1", 18123, "carol", "pw!", {&a, &b});
  service->Scanner().ReloadJobs();
  for (int run = 0; run < 2; ++run) {
    service->IPC().WriteRunJobRequest(b.JobID);
    service->Pass(false);
    service->OnEntrySkipped("/data/locked<1>.db", "Cannot open: Resource temporarily unavailable");
    service->OnFileTransmitted("/data/a.txt", EncodeDateTime(2026, 1, 2, 3, 4), 77, 77, 77);
    service->OnBackupDone(1, 77);
    session.running = false;
  }
  std::string page = ReadFile(home / "logs" / (JobTitleToFileName(b.Title) + ".html"));
  EXPECT_EQ(JobTitleToFileName(b.Title), "Be_ta_x");
  EXPECT_NE(page.find("Files Missed"), std::string::npos);
  EXPECT_NE(page.find("<td>/data/locked&lt;1&gt;.db</td>"), std::string::npos);
  EXPECT_NE(page.find("Cannot open: Resource temporarily unavailable"), std::string::npos);
  EXPECT_NE(page.find("/data/a.txt"), std::string::npos);
  EXPECT_NE(page.find("Files Missed", page.find("Files Missed") + 1), std::string::npos)
      << "the second run was not appended";
  EXPECT_EQ(page.find("pw!"), std::string::npos);
}

// Every run stamps the page's end with the day it wrote the page, and a left-out entry's row
// gives the size and date the entry has on disk, as kvbclient's rows do.
TEST_F(ClientServiceTest, ThePageSaysWhenItWasWrittenAndALeftOutRowHasItsSizeAndDate) {
  const std::filesystem::path locked = home / "locked.db";
  test::WriteFile(locked, "eleven byte");
  const TDateTime modified = EncodeDateTime(2031, 3, 4, 5, 6, 7);
  const struct timespec times[2] = {DateTimeToUnix(modified), DateTimeToUnix(modified)};
  ASSERT_EQ(::utimensat(AT_FDCWD, locked.c_str(), times, 0), 0);
  const TDateTime days[] = {EncodeDateTime(2031, 7, 9, 10, 30), EncodeDateTime(2031, 7, 10, 10, 30)};
  for (const TDateTime day : days) {
    now = day;
    StartRunOfBWithAnAppendedLog();
    service->OnEntrySkipped(locked.string(), "Cannot open: Permission denied");
    service->OnEntrySkipped((home / "gone.txt").string(), "Cannot open: No such file or directory");
    service->OnBackupDone(0, 0);
    session.running = false;
    const std::string page = ReadFile(home / "logs" / "Beta.html");
    EXPECT_NE(page.find("(last modified " + FormatShortDate(day) + ")</p>"), std::string::npos) << page;
    EXPECT_EQ(page.find("(last modified", page.find("(last modified") + 1), std::string::npos) << page;
    EXPECT_NE(page.find("<tr class=\"cellhilite\">\r\n    <td>" + locked.string() + "</td>\r\n    <td>" +
                        FormatByteSizeLong(11) + "</td>\r\n    <td>" + FormatShortDate(modified) + " " +
                        FormatLongTime(modified) + "</td>\r\n    <td>Cannot open: Permission denied</td>"),
              std::string::npos)
        << page;
    // An entry not there has no size or date to give.
    EXPECT_NE(page.find("<td>" + (home / "gone.txt").string() +
                        "</td>\r\n    <td>&nbsp;</td>\r\n    <td>&nbsp;</td>\r\n"),
              std::string::npos)
        << page;
  }
}

// A file sent although it changed while it was read is no clean success: its row is
// highlighted with what the archive holds of it, and the job ends as "Files Missed".
TEST_F(ClientServiceTest, FileChangedWhileReadHasItsRowAndMakesTheJobFilesMissed) {
  StartRunOfBWithAnAppendedLog();
  service->OnFileChanged("/data/growing.log",
                         "Changed during the backup: it has 900 bytes now, its first 500 stored",
                         EncodeDateTime(2026, 1, 2, 3, 4), 500, 50, 200);
  EXPECT_EQ(service->IPC().Read().Progress, 25);
  service->OnBackupDone(1, 500);
  session.running = false;
  const std::string page = ReadFile(home / "logs" / "Beta.html");
  EXPECT_NE(page.find("<tr class=\"cellhilite\">\r\n    <td>/data/growing.log</td>"),
            std::string::npos)
      << page;
  EXPECT_NE(
      page.find("<td>Changed during the backup: it has 900 bytes now, its first 500 stored</td>"),
      std::string::npos)
      << page;
  // The history line says what the log's summary says, with the status of a success.
  const std::string summary = "Files Missed (1 File Changed)";
  EXPECT_NE(page.find("Status: " + summary + "</td>"), std::string::npos) << page;
  EXPECT_NE(History().find("status=\"1\""), std::string::npos) << History();
  EXPECT_NE(History().find("errormsg=\"" + summary + "\""), std::string::npos) << History();
  EXPECT_EQ(service->IPC().Read().Status, csJobFinished);
}

// A failed run's log gives the reason its history line gives, and still names the entries it
// left out, but not the files it sent into the archive it never completed.
TEST_F(ClientServiceTest, AFailedRunsLogCarriesTheHistorysReasonAndTheEntriesLeftOut) {
  StartRunOfBWithAnAppendedLog();
  service->OnFileTransmitted("/data/sent.txt", EncodeDateTime(2026, 1, 2, 3, 4), 5, 5, 10);
  service->OnNetConnectSkipped("//host/share/dir");
  service->OnBackupFailed(805, "Backup not possible at this time, server has run out of disk space.", 1, 10);
  session.running = false;
  const std::string page = ReadFile(home / "logs" / "Beta.html");
  EXPECT_NE(page.find("Status: Failed: Backup not possible at this time, server has run out of disk "
                      "space.</td>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<tr class=\"cellhilite\">\r\n    <td>//host/share/dir</td>\r\n    "
                      "<td>&nbsp;</td>\r\n    <td>&nbsp;</td>\r\n    <td>Share not mounted</td>"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("/data/sent.txt"), std::string::npos) << page;
  EXPECT_NE(History().find("errormsg=\"Backup not possible at this time, server has run out of disk "
                           "space.\""),
            std::string::npos)
      << History();
}

TEST_F(ClientServiceTest, RunRequestInTheBlockStartsTheJobAndIsCleared) {
  service->IPC().WriteRunJobRequest(b.JobID);
  service->Pass(false);
  ASSERT_EQ(session.started, std::vector<std::string>{"Beta"});
  EXPECT_EQ(service->IPC().Read().RunJobRequest, 0);
  // An unknown id is cleared and ignored.
  service->OnNoNewFiles(0, 0);
  session.running = false;
  service->IPC().WriteRunJobRequest(99);
  service->Pass(false);
  EXPECT_EQ(service->IPC().Read().RunJobRequest, 0);
  EXPECT_EQ(session.started.size(), 1u);
  EXPECT_NE(History().find("backupname=\"Beta\" status=\"2\""), std::string::npos);
}

TEST_F(ClientServiceTest, EveryWayAJobEndsWritesAFailureLineAndAFinalStatus) {
  struct Case {
    const char* name;
    std::function<void(TKelvaraClientService&)> end;
    int32_t status;
    const char* message;
  } cases[] = {
      {"auth", [](auto& s) { s.OnAuthFailure("bad password"); }, csAuthFailed,
       "Authentication Failure"},
      {"protocol", [](auto& s) { s.OnProtocolMismatch(); }, csAuthFailed,
       "Backup Protocol Mismatch"},
      {"connect", [](auto& s) { s.OnConnectionResult(0x100003, 0); }, csNoConnection,
       "Backup failed, could not connect to server"},
      {"resolve", [](auto& s) { s.OnConnectionResult(kConnectionNoHost, 0); }, csNoConnection,
       "could not resolve host name &quot;127.0.0.1&quot;"},
      {"aborted", [](auto& s) { s.OnConnectionResult(0x100003, kAbortedCode); }, csNoConnection,
       "The service was stopped."},
      {"type", [](auto& s) { s.OnBackupTypeMismatch("type differs"); }, csBackupFailed,
       "type differs"},
      {"failed", [](auto& s) { s.OnBackupFailed(7, "server busy", 3, 10); }, csBackupFailed,
       "server busy"},
      {"server error", [](auto& s) { s.OnServerError(777, "Disconnected from server.", 1, 2); },
       csBackupFailed, "Disconnected from server."},
      {"queue", [](auto& s) { s.OnServerBusy(3); }, csBackupFailed,
       "The backup server is busy (queue position 3)"},
      {"session over", [](auto& s) { s.OnSessionEnded(); }, csBackupFailed,
       "ended before the backup finished"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home / "backuphistory.xml");
    service->IPC().WriteRunJobRequest(b.JobID);
    service->Pass(false);
    ASSERT_EQ(service->IPC().Read().Status, csJobRunning);
    c.end(*service);
    session.running = false;
    EXPECT_EQ(service->IPC().Read().Status, c.status);
    std::string h = History();
    EXPECT_NE(h.find("status=\"0\""), std::string::npos) << h;
    EXPECT_NE(h.find(c.message), std::string::npos) << h;
    EXPECT_EQ(h.find("pw!"), std::string::npos);
    // A second report of the same end adds nothing.
    c.end(*service);
    EXPECT_EQ(History(), h);
  }
  // The connection that succeeded is no end.
  service->IPC().WriteRunJobRequest(b.JobID);
  service->Pass(false);
  service->OnConnectionResult(kConnectionOK, 0);
  EXPECT_EQ(service->IPC().Read().Status, csJobRunning);
}

TEST_F(ClientServiceTest, NextQueuedJobWaitsForTheSessionAndStartsAfterAFailure) {
  service->Pass(true);                         // Alpha is due
  service->IPC().WriteRunJobRequest(b.JobID);  // Beta queued behind it
  service->Pass(false);
  EXPECT_EQ(session.started.size(), 1u);
  service->OnBackupFailed(1, "boom", 0, 0);
  session.running = false;
  service->Pass(false);
  EXPECT_EQ(session.started, (std::vector<std::string>{"Alpha", "Beta"}));
}

// However the aborted session reports its end on the way out (a login, a connect, a reply or
// an upload broken off, or nothing at all), the stop ends the run as aborted by the stop, in the
// history line as in the log, and starts nothing more.
TEST_F(ClientServiceTest, StopAbortsTheSessionAndEndsTheRunningJobAsAbortedWhateverTheSessionSays) {
  a.LogMode = lmAppend;
  a.LogFolder = (home / "logs").string();
  test::WriteConfig(home / "config.xml", "127.0.0.1", 18123, "carol", "pw!", {&a, &b});
  struct Case {
    const char* name;
    std::function<void(TKelvaraClientService&)> report;
  } cases[] = {
      {"nothing", [](auto&) {}},
      {"session over", [](auto& s) { s.OnSessionEnded(); }},
      {"login", [](auto& s) { s.OnAuthFailure("Operation was aborted."); }},
      {"connect", [](auto& s) { s.OnConnectionResult(0x100005, kAbortedCode); }},
      {"reply", [](auto& s) { s.OnServerError(99, "Operation was aborted.", 0, 0); }},
      {"upload", [](auto& s) { s.OnBackupFailed(99, "An operation was aborted by the user.", 1, 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home / "backuphistory.xml");
    std::filesystem::remove_all(home / "logs");
    service = std::make_unique<TKelvaraClientService>(home.path(), TScanTiming{}, [this] { return now; });
    service->SetSession(&session);
    service->ServiceStart();
    service->IPC().WriteRunJobRequest(a.JobID);
    service->Pass(false);
    ASSERT_TRUE(session.running);
    session.onAbort = [&] { c.report(*service); };
    const int aborts = session.aborts;
    service->ServiceStop();
    session.onAbort = nullptr;
    EXPECT_EQ(session.aborts, aborts + 1);
    EXPECT_FALSE(session.running);
    EXPECT_NE(service->IPC().Read().Status, csJobRunning);
    const std::string history = History();
    EXPECT_EQ(test::Occurrences(history, "<backup "), 1u) << history;
    EXPECT_NE(history.find("status=\"0\""), std::string::npos) << history;
    EXPECT_NE(history.find("errormsg=\"The service was stopped.\""), std::string::npos) << history;
    const std::string page = ReadFile(home / "logs" / "Alpha.html");
    EXPECT_NE(page.find("Status: Aborted: The service was stopped.</td>"), std::string::npos) << page;
    service->IPC().WriteRunJobRequest(b.JobID);
    service->Pass(false);
    EXPECT_FALSE(session.running) << "a job started after the stop";
  }
}

// A home lost while a job runs (the next scan finds another folder at its path) ends the
// service, as a stop does, but the run's log names the loss instead of a stop, and no history
// line goes into the folder now at the path.
TEST_F(ClientServiceTest, ARunCutShortByTheLossOfTheHomeNamesTheLossInItsLog) {
  a.LogMode = lmAppend;
  const TempDir logs;
  a.LogFolder = logs.path().string();
  test::WriteConfig(home / "config.xml", "127.0.0.1", 18123, "carol", "pw!", {&a, &b});
  service = std::make_unique<TKelvaraClientService>(home.path(), TScanTiming{}, [this] { return now; });
  service->SetSession(&session);
  std::string moved;
  std::vector<std::string> lost;
  // As the program's host does: the reason is kept, and the stop follows from its main loop.
  service->SetHomeGuard([&] { return moved; }, [&](const std::string& reason) { lost.push_back(reason); });
  service->ServiceStart();
  service->IPC().WriteRunJobRequest(a.JobID);
  service->Pass(false);
  ASSERT_TRUE(session.running);
  moved = "The client service's home " + home.path().string() +
          " is no longer the folder locked at the start: another folder is at that path now.";
  service->IPC().WriteRunJobRequest(b.JobID);
  service->Pass(true);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].rfind(moved, 0), 0u) << lost[0];
  service->ServiceStop();
  EXPECT_FALSE(session.running);
  EXPECT_EQ(session.started, std::vector<std::string>{"Alpha"});
  const std::string page = ReadFile(logs / "Alpha.html");
  std::string shown = moved;
  shown.replace(shown.find('\''), 1, "&#39;");
  EXPECT_NE(page.find("Status: Aborted: " + shown + "</td>"), std::string::npos) << page;
  EXPECT_EQ(page.find(kServiceStoppedText), std::string::npos) << page;
  EXPECT_FALSE(std::filesystem::exists(home / "backuphistory.xml"));
}

// Two runs of a job in one minute keep a log each in new-file mode: the first under the usual
// name, the second under the next free one.
TEST_F(ClientServiceTest, TwoRunsInOneMinuteKeepTwoNewFileLogs) {
  b.LogMode = lmNewFile;
  b.LogFolder = (home / "logs").string();
  test::WriteConfig(home / "config.xml", "127.0.0.1", 18123, "carol", "pw!", {&a, &b});
  service->Scanner().ReloadJobs();
  for (const char* file : {"/data/first.txt", "/data/second.txt"}) {
    service->IPC().WriteRunJobRequest(b.JobID);
    service->Pass(false);
    service->OnFileTransmitted(file, 0, 1, 1, 1);
    service->OnBackupDone(1, 1);
    session.running = false;
  }
  const std::string stamp = NewFileLogStamp(now);
  const std::string first = ReadFile(home / "logs" / ("Beta" + stamp + ".html"));
  const std::string second = ReadFile(home / "logs" / ("Beta" + stamp + "_2.html"));
  EXPECT_NE(first.find("/data/first.txt"), std::string::npos) << first;
  EXPECT_NE(second.find("/data/second.txt"), std::string::npos) << second;
  EXPECT_EQ(test::Occurrences(first + second, "Status: Success"), 2u);
}

// The service killed during a run (a child process that ends without a word stands in for it):
// the next start writes the run's failure line, finishes its log, says in the status block
// that nothing runs, and puts the job's last start back, so the job runs again only when the
// service is back within its hour's 50 minutes, and runs nothing else.
TEST_F(ClientServiceTest, RunCutShortByTheServicesEndIsClosedAndRunsAgainOnlyWithinItsHour) {
  struct Case {
    const char* name;
    bool ranBefore;       // the job has a last start from an earlier day
    int backAfterMinutes;  // the restart, after the killed run's start at half past
    bool runsAgain;
  } cases[] = {
      {"back within the hour's 50 minutes", true, 10, true},
      {"back too late in the hour", true, 25, false},
      {"never ran before, back too late", false, 25, false},
  };
  const TDateTime yesterday = std::floor(now) - 1 + 8 / 24.0;
  a.LogMode = lmNewFile;
  a.LogFolder = (home / "logs").string();
  test::WriteConfig(home / "config.xml", "127.0.0.1", 18123, "carol", "pw!", {&a, &b});
  service.reset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home / "backuphistory.xml");
    std::filesystem::remove(home / "jobhistory.xml");
    std::filesystem::remove_all(home / "logs");
    if (c.ranBefore) TKelvaraJobHistory(home / "jobhistory.xml").SetLastRun(yesterday, a.JobID);
    const TDateTime started = now;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ScriptedSession running;
      TKelvaraClientService killed(home.path(), TScanTiming{}, [started] { return started; });
      killed.SetSession(&running);
      killed.Pass(true);
      killed.OnFileTransmitted("/data/a.txt", 0, 1, 50, 200);
      ::_exit(running.started == std::vector<std::string>{"Alpha"} ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run did not start";
    ASSERT_EQ(TClientIPCBlock().Read().Progress, 25);
    const std::filesystem::path log = home / "logs" / ("Alpha" + NewFileLogStamp(started) + ".html");
    ASSERT_TRUE(std::filesystem::exists(log));

    const TDateTime back = started + c.backAfterMinutes / 1440.0;
    ScriptedSession next;
    TKelvaraClientService restarted(home.path(), TScanTiming{}, [&back] { return back; });
    restarted.SetSession(&next);
    restarted.RecoverInterruptedRun();
    TClientIPCState block = restarted.IPC().Read();
    EXPECT_EQ(block.Status, csBackupFailed);
    EXPECT_EQ(block.Progress, 0);
    std::string history = History();
    EXPECT_EQ(test::Occurrences(history, "<backup "), 1u) << history;
    EXPECT_NE(history.find("backupname=\"Alpha\" status=\"0\""), std::string::npos) << history;
    EXPECT_NE(history.find("errormsg=\"Interrupted: "), std::string::npos) << history;
    const DateTimeParts at = DecodeDateTime(started);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "timestamp=\"%.4d-%.2d-%.2d %.2d:%.2d\"", at.year, at.month, at.day,
                  at.hour, at.minute);
    EXPECT_NE(history.find(stamp), std::string::npos) << "the line names when the cut run began\n" << history;
    std::string page = ReadFile(log);
    EXPECT_NE(page.find("Status: Interrupted: "), std::string::npos) << page;
    EXPECT_EQ(test::Occurrences(page, "<!-- EOF -->"), 1u) << page;
    EXPECT_EQ(page.substr(page.size() - 9), "</html>\r\n");
    TDateTime last = 0;
    EXPECT_EQ(TKelvaraJobHistory(home / "jobhistory.xml").GetLastRun(a.JobID, last), c.ranBefore);
    if (c.ranBefore) {
      EXPECT_NEAR(last, yesterday, 1e-6);
    }

    restarted.Pass(true);
    restarted.Pass(true);
    EXPECT_EQ(next.started, c.runsAgain ? std::vector<std::string>{"Alpha"} : std::vector<std::string>{});
    if (c.runsAgain) {
      restarted.OnBackupDone(1, 1);
      next.running = false;
    }
    // The record is gone: a further start finds nothing to put right.
    restarted.RecoverInterruptedRun();
    EXPECT_EQ(test::Occurrences(History(), "status=\"0\""), 1u) << History();
    EXPECT_EQ(test::Occurrences(History(), "status=\"1\""), c.runsAgain ? 1u : 0u) << History();
  }
}

TEST(ClientIPCBlock, FieldsStandAtTheirOffsetsAndTheTitleIsCut) {
  test::PrivateClientIPC shm;
  TClientIPCBlock block;
  block.SetServicePresent();
  block.SetJobStarted(std::string(2000, 'T'));
  block.WriteRunJobRequest(0x0102030405060708ll);
  platform::SharedMemory raw(kClientIPCName, kClientIPCSize);
  const uint8_t* b = static_cast<const uint8_t*>(raw.Data());
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[20], 1);  // Status running, little-endian
  EXPECT_EQ(b[28], 'T');
  EXPECT_EQ(b[28 + 1022], 'T');
  EXPECT_EQ(b[28 + 1023], 0);
  EXPECT_EQ(b[1056], 0x08);
  EXPECT_EQ(b[1063], 0x01);
  TClientIPCState s = block.Read();
  EXPECT_EQ(s.JobTitle.size(), 1023u);
  EXPECT_GT(s.LastChange, 0);
  EXPECT_EQ(block.TakeRunJobRequest(), 0x0102030405060708ll);
  EXPECT_EQ(block.TakeRunJobRequest(), 0);
  for (int i = 0; i < 100; ++i) {
    int32_t t = NewChangeToken(5);
    EXPECT_NE(t, 5);
    EXPECT_GE(t, 0);
    EXPECT_LT(t, 0xFFFFFFF);
  }
}

TEST(ClientIPCBlock, TrustedOnlyWhenNoOtherUserCanWriteIt) {
  const uid_t me = 1000;
  const gid_t group = 1000;
  struct Case {
    uid_t owner;
    gid_t ownerGroup;
    mode_t mode;
    bool trusted;
  } cases[] = {
      {me, group, 0600, true},   {me, group, 0660, true},  {me, 50, 0640, true},
      {me, 50, 0660, false},     {me, group, 0606, false}, {me, group, 0604, false},
      {1001, group, 0600, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsTrustedSharedObject(c.owner, c.ownerGroup, c.mode, me, group), c.trusted)
        << c.owner << " " << c.ownerGroup << " " << std::oct << c.mode;
}

TEST(ClientIPCBlock, ServiceRemakesItsOwnOpenBlockAndIgnoresRequestsInAForeignOne) {
  test::PrivateClientIPC shm;
  std::string name = platform::SharedObjectName(kClientIPCName);
  auto setMode = [&](mode_t mode) {
    int fd = ::shm_open(name.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
  };
  {
    TClientIPCBlock planted;
    planted.WriteRunJobRequest(7);
  }
  setMode(0666);  // anyone could have written the request
  {
    TClientIPCBlock service(TClientIPCBlock::Service);
    EXPECT_TRUE(service.Trusted());
    EXPECT_EQ(service.TakeRunJobRequest(), 0) << "the request from the open block was taken";
    struct stat st {};
    int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    service.WriteRunJobRequest(8);
    EXPECT_EQ(service.TakeRunJobRequest(), 8);
  }
  // Only root can hand the block to another user.
  if (::geteuid() != 0) return;
  int fd = ::shm_open(name.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
  ::close(fd);
  TClientIPCBlock service(TClientIPCBlock::Service);
  EXPECT_FALSE(service.Trusted());
  service.WriteRunJobRequest(9);
  EXPECT_EQ(service.TakeRunJobRequest(), 0);
  EXPECT_EQ(service.Read().RunJobRequest, 0) << "the ignored request stays in the block";
}

}  // namespace
