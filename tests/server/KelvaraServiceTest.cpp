/*
 * Checks the service's monthly log and the installer-options import against files in a temporary
 * folder. The log tests build a TKelvaraService on that folder and drive it through master-server
 * events or direct LogMessage calls with chosen times. They then read the month files back.
 * Session supplies the fixed client details that each event line quotes. The import test writes an
 * options.ini, runs ImportInstallerOptions, then opens the config database to see what it kept.
 */
#include <gtest/gtest.h>

#include "code/DateUtils.h"
#include "server/KelvaraDatabase.h"
#include "server/KelvaraService.h"
#include "support/TestSupport.h"
#include "tests/server/ServerTestSupport.h"

using namespace kelvara;
using test::ReadFile;
using test::TempDir;

namespace {

// Client whose four reported values are fixed when it is built: an empty user with a refusal
// reason gives the refused-login line, and creation=true turns the same reason into the
// account-not-created line.
class Session : public TKelvaraMasterServerClient {
 public:
  Session(std::string user, std::string peer, std::string refusal = {}, bool creation = false)
      : user_(std::move(user)), peer_(std::move(peer)), refusal_(std::move(refusal)),
        creation_(creation) {}
  std::string UserName() const override { return user_; }
  std::string PeerAddress() const override { return peer_; }
  std::string RefusalReason() const override { return refusal_; }
  bool RefusedAccountCreation() const override { return creation_; }
  void AbortSession() override {}

 private:
  std::string user_, peer_, refusal_;
  bool creation_;
};

}  // namespace

// The file name keeps only year and month (2027-01-05 gives 202701.log, 2026-12-31 gives
// 202612.log); the prefix drops the 765 ms and ends in two spaces, the separator the other tests
// search for.
TEST(ServerLog, MonthlyFileNameAndLinePrefix) {
  TDateTime t = EncodeDateTime(2027, 1, 5, 8, 3, 9, 765);
  EXPECT_EQ(TKelvaraService::LogFileName(t), "202701.log");
  EXPECT_EQ(TKelvaraService::LogLinePrefix(t), "2027-01-05 08:03:09  ");
  EXPECT_EQ(TKelvaraService::LogFileName(EncodeDateTime(2026, 12, 31, 23, 59, 59)), "202612.log");
}

TEST(ServerLog, EveryServerEventWritesItsLine) {
  test::PrivateSharedMemory shm;
  TempDir dir;
  {
    // The service lives in this block so that it is destroyed before the log is read.
    TKelvaraService service(dir.path());
    TKelvaraMasterServer& s = service.MasterServer();
    Session anon("", "10.0.0.7"), anna("anna", "10.0.0.8"),
        refused("", "10.0.0.9", "the address is outside every IP filter"),
        notCreated("", "10.0.0.10", "account \"bert\" exists", true);
    TKelvaraArchiveID id;
    id.BackupID.fill(0xAB);
    id.Sequence = 7;
    TKelvaraArchiveDescriptor purged;
    purged.FileName = "Old-0001.kvb";
    purged.ArchiveID = id;
    // The events fire with the current time; lines are checked without their prefix.
    s.FireClientConnect(anon);
    s.FireClientDisconnect(anon);
    s.FireClientDisconnect(refused);
    s.FireClientDisconnect(notCreated);
    s.FireClientDisconnect(anna);
    s.FireClientLoggedIn(anna);
    s.FireClientAccCreated(anon, "bert");
    s.FireArchiveCreated(anna, id, "Docs-0001.kvb");
    s.FireArchiveDeleted(anna, id, "Docs-0002.kvb");
    s.FireArchiveRestored(anna, id, "Docs");
    s.FireArchivePurged(purged);
    TKelvaraArchiveDescriptor dropped = purged;
    dropped.FileName = "Docs-0003.kvb";
    dropped.UserName = "anna";
    s.FireArchiveDropped(dropped);
    s.FireAdminImpersonate(anna, "carl");
    s.FireBackupFailed(anna, "Docs", "Backup server has run out of disk space.");
    s.FireSendReportFailed("connection refused");
    // Each line break in the message, whether \n or \r\n, shows up as one space in the expected
    // line, so the event still takes a single log line.
    s.FireDatabaseProblem("The settings database cannot be read (*** in database main ***\n"
                          "Page 11: btreeInitPage() returns error code 11\r\n).");
    s.OnOnline();
    s.OnOffline();
  }
  // The month comes from the current time, as the events used it; a run that crosses midnight at a
  // month's end would look in the next month's file.
  std::string month = TKelvaraService::LogFileName(NowDateTime());
  // The sixteen 0xAB bytes of BackupID joined by colons, then Sequence 7 as four digits.
  const std::string id = "AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:0007";
  std::string text = ReadFile(dir / "log" / month);
  const std::string expected[] = {
      "New client connection from 10.0.0.7.",
      "Connection from 10.0.0.7 has been closed.",
      "Connection from 10.0.0.9 has been closed. The login was refused: the address is outside "
      "every IP filter.",
      "Connection from 10.0.0.10 has been closed. The account was not created: account \"bert\" "
      "exists.",
      "User \"anna\" disconnected from the server.",
      "User \"anna\" has been authenticated successfully.",
      "Account \"bert\" created from IP 10.0.0.7.",
      "Archive \"Docs-0001.kvb\" (ID=" + id + ") created for user \"anna\".",
      "Archive \"Docs-0002.kvb\" (ID=" + id + ") deleted by user \"anna\".",
      "Archive \"Docs\" (ID=" + id + ") restored for user \"anna\".",
      "Archive \"Old-0001.kvb\" (ID=" + id +
          ") has exceeded its expiry date and was deleted.",
      "Archive \"Docs-0003.kvb\" (ID=" + id +
          ") of user \"anna\" was removed from the catalogue: its file is missing from the "
          "account's folder.",
      "Administrator impersonated user \"carl\".",
      "Backup \"Docs\" of user \"anna\" failed: Backup server has run out of disk space.",
      "Failed to send an email report: connection refused",
      "The settings database cannot be read (*** in database main *** Page 11: btreeInitPage() "
      "returns error code 11 ).",
      "Server went online.",
      "Server went offline.",
  };
  // Each expected line must appear with its two-space separator and CRLF ending, searched from
  // just after the previous match, so presence and order are both checked and a line cannot match
  // inside another.
  size_t pos = 0;
  for (const std::string& line : expected) {
    size_t at = text.find("  " + line + "\r\n", pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << text;
    pos = at + 1;
  }
}

// January's line goes to 202701.log; once the time reaches February the service writes 202702.log,
// keeping the line already there and leaving January's file as it was.
TEST(ServerLog, MonthChangeGoesToTheNewFileAndAppendsToAnExistingOne) {
  test::PrivateSharedMemory shm;
  TempDir dir;
  std::filesystem::create_directories(dir / "log");
  test::WriteFile(dir / "log" / "202702.log", "2027-02-01 00:00:00  earlier run\r\n");
  TKelvaraService service(dir.path());
  service.LogMessage("last of January", EncodeDateTime(2027, 1, 31, 23, 59, 59));
  EXPECT_EQ(ReadFile(dir / "log" / "202701.log"), "2027-01-31 23:59:59  last of January\r\n");
  service.LogMessage("first of February", EncodeDateTime(2027, 2, 1, 0, 0, 1));
  EXPECT_EQ(ReadFile(dir / "log" / "202701.log"), "2027-01-31 23:59:59  last of January\r\n");
  EXPECT_EQ(ReadFile(dir / "log" / "202702.log"),
            "2027-02-01 00:00:00  earlier run\r\n2027-02-01 00:00:01  first of February\r\n");
}

// A month's file that refuses its lines (a full disk): the event goes on without it, and the next
// file that takes lines gets the one that waited first.
TEST(ServerLog, LineThatCannotBeWrittenFailsNothingAndWaitsForTheNextWrite) {
  test::PrivateSharedMemory shm;
  TempDir dir;
  std::filesystem::create_directories(dir / "log");
  // Writes through this link to /dev/full fail with no space left, so March's file takes no lines.
  std::filesystem::create_symlink("/dev/full", dir / "log" / "202703.log");
  TKelvaraService service(dir.path());
  EXPECT_NO_THROW(service.LogMessage("refused", EncodeDateTime(2027, 3, 31, 23, 0, 0)));
  // The refused line is held in the logfile object; the April write puts it out first, with its
  // March time, in April's file, and empties the queue.
  EXPECT_EQ(service.KelvaraBackupLogfile().WaitingLineCount(), 1u);
  service.LogMessage("next month", EncodeDateTime(2027, 4, 1, 0, 0, 0));
  EXPECT_EQ(service.KelvaraBackupLogfile().WaitingLineCount(), 0u);
  EXPECT_EQ(ReadFile(dir / "log" / "202704.log"),
            "2027-03-31 23:00:00  refused\r\n2027-04-01 00:00:00  next month\r\n");
}

// options.ini is deleted in both cases: an empty StorageFolder under [Config] creates no config
// database, and a StorageFolder under another section leaves the stored /srv/old unchanged.
TEST(InstallerOptions, NoStorageFolderDeletesTheFileAndChangesNothing) {
  TempDir dir;
  // Without any database: nothing is created.
  test::WriteFile(dir / "options.ini", "[Config]\r\nStorageFolder=\r\nOther=1\r\n");
  TKelvaraService::ImportInstallerOptions(dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir / "options.ini"));
  EXPECT_FALSE(std::filesystem::exists(dir / "config" / "config.db3"));

  // With a database: its setting stays. A value in another section does not count.
  {
    // Closed at the block's end, before the import opens the same folder.
    TKelvaraConfigDatabase db;
    db.Open(dir / "config");
    db.SetStorageFolder("/srv/old");
  }
  test::WriteFile(dir / "options.ini", "[Other]\r\nStorageFolder=/srv/wrong\r\n");
  TKelvaraService::ImportInstallerOptions(dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir / "options.ini"));
  TKelvaraConfigDatabase db;
  db.Open(dir / "config");
  EXPECT_EQ(db.GetGlobal("storagefolder", ""), "/srv/old");
}

