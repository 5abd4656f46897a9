// config.xml, jobhistory.xml and backuphistory.xml on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "clientservice/KelvaraBackupHistory.h"
#include "clientservice/svcconfig.h"
#include "code/KelvaraErrors.h"
#include "code/KelvaraUtil.h"
#include "support/TestSupport.h"
#include "tests/clientservice/ClientServiceTestSupport.h"

using namespace kelvara;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Both jobs go through the same config.xml writer the service tests use, and the second title
// holds XML special characters, so the checks below show that escaping in the file is undone on
// load.
TEST(ClientServiceConfig, ReadsAccountAndEveryBackupChildIgnoringOthers) {
  TempDir dir;
  TKelvaraBackupJob a, b;
  a.Title = "Documents";
  b.Title = "Mail & <stuff>";
  // The host, port, user and password are packed into one encoded "authinfo" attribute, so these
  // four checks also show that the encoding round-trips, space in the password included.
  test::WriteConfig(dir / "config.xml", "backup.local", 18018, "alice", "s3cret pw",
                    {&a, &b});
  TKelvaraClientServiceConfig config;
  config.LoadFromFile(dir / "config.xml");
  EXPECT_EQ(config.Host, "backup.local");
  EXPECT_EQ(config.Port, 18018);
  EXPECT_EQ(config.UserName, "alice");
  EXPECT_EQ(config.Password, "s3cret pw");
  ASSERT_EQ(config.JobCount(), 2u);
  EXPECT_EQ(config.Job(0)->Title, "Documents");
  EXPECT_EQ(config.Job(1)->Title, "Mail & <stuff>");
  // The job ID is read back from the file, not assigned anew, so a run request by the ID of the
  // job as written finds it after a load.
  EXPECT_EQ(config.Job(1)->JobID, b.JobID);
  // The password does not stand in the file as plain text.
  EXPECT_EQ(ReadFile(dir / "config.xml").find("s3cret"), std::string::npos);

  // A second load replaces the jobs; a missing file clears the account.
  config.LoadFromFile(dir / "missing.xml");
  EXPECT_EQ(config.JobCount(), 0u);
  EXPECT_EQ(config.Host, "");
  EXPECT_EQ(config.UserName, "");
  EXPECT_EQ(config.Password, "");
  // 17017 is the port the config falls back to when no account is read, as also seen for a file
  // without "authinfo" below.
  EXPECT_EQ(config.Port, 17017);
}

// A root other than "config" raises error code 1 with the message checked below, even when the
// file holds "backup" children.
TEST(ClientServiceConfig, WrongRootRaisesInvalidConfigurationAndNoAuthinfoClearsAccount) {
  TempDir dir;
  WriteFile(dir / "bad.xml", "<settings><backup/></settings>");
  TKelvaraClientServiceConfig config;
  try {
    config.LoadFromFile(dir / "bad.xml");
    FAIL() << "no error";
  } catch (const EKelvaraException& e) {
    EXPECT_EQ(e.Code(), 1);
    EXPECT_STREQ(e.what(), "Invalid Configuration File.");
  }
  // Values other than the defaults are set first, so the checks after the load can tell a reset
  // from fields that were simply never touched.
  config.Host = "x";
  config.Port = 1;
  WriteFile(dir / "noauth.xml", "<?xml version=\"1.0\"?>\r\n<config><other/></config>");
  config.LoadFromFile(dir / "noauth.xml");
  EXPECT_EQ(config.Host, "");
  EXPECT_EQ(config.Port, 17017);
  EXPECT_EQ(config.JobCount(), 0u);
}

TEST(ClientServiceConfig, ShortAuthinfoKeepsTheFieldsReadBeforeTheFault) {
  TempDir dir;
  // The encoded value holds only a host and a user separated by char(27), with no password or port
  // field after them.
  std::string value = EncodeJobPassword(std::string("host1") + char(27) + "bob");
  WriteFile(dir / "c.xml", "<config><authinfo value=\"" + value + "\"/></config>");
  TKelvaraClientServiceConfig config;
  config.Password = "old";
  // Loading stops at the missing field without raising: Host and UserName are taken, while
  // Password keeps the "old" value set before the load.
  config.LoadFromFile(dir / "c.xml");
  EXPECT_EQ(config.Host, "host1");
  EXPECT_EQ(config.UserName, "bob");
  EXPECT_EQ(config.Password, "old");
  EXPECT_EQ(config.Port, 17017);
}

TEST(ClientServiceConfig, PrivateFileCheckRejectsGroupOrOtherBits) {
  TempDir dir;
  unsigned mode = 0;
  // A file that does not exist counts as private.
  EXPECT_TRUE(IsPrivateFile(dir / "none", mode));
  WriteFile(dir / "c.xml", "<config/>");
  for (auto [bits, ok] : std::vector<std::pair<unsigned, bool>>{
           {0600, true}, {0400, true}, {0640, false}, {0604, false}, {0660, false}}) {
    ::chmod((dir / "c.xml").c_str(), bits);
    // Only the owner bits may be set; any group or other bit makes the check fail.
    EXPECT_EQ(IsPrivateFile(dir / "c.xml", mode), ok) << std::oct << bits;
    // The out parameter reports exactly the permission bits chmod set, such as 0640 for 0640.
    EXPECT_EQ(mode, bits);
  }
}

TEST(JobHistory, SavesAndReloadsLastRunsAndDropsIncompleteItems) {
  TempDir dir;
  TDateTime t1 = EncodeDateTime(2026, 3, 4, 14, 5);
  // The high bits of this ID are set, so the reload shows the ID is not cut to 32 bits.
  int64_t big = 0x7123456789ABCDEFll;
  {
    TKelvaraJobHistory h(dir / "jobhistory.xml");
    h.SetLastRun(t1, big);
    h.SetLastRun(t1 + 1, 7);
    h.SetLastRun(t1 + 2, big);  // updates in place
    EXPECT_EQ(h.Items().size(), 2u);
  }
  TKelvaraJobHistory h(dir / "jobhistory.xml");
  TDateTime t = 0;
  ASSERT_TRUE(h.GetLastRun(big, t));
  // TDateTime counts in days, so t1 + 2 is 14:05 two days later; the tolerance allows for rounding
  // of the stored time.
  EXPECT_NEAR(t, t1 + 2, 1e-6);
  ASSERT_TRUE(h.GetLastRun(7, t));
  EXPECT_FALSE(h.GetLastRun(8, t));

  WriteFile(dir / "j2.xml",
            "<history><job id=\"5\"/><job id=\"6\" last_run=\"2026-01-02 03:04\"/></history>");
  // Job 5 has no last_run and is dropped; only job 6 is kept.
  TKelvaraJobHistory partial(dir / "j2.xml");
  ASSERT_EQ(partial.Items().size(), 1u);
  EXPECT_EQ(partial.Items()[0].JobID, 6);

  // A wrong root or a stranger child ends loading silently.
  WriteFile(dir / "j3.xml", "<other><job id=\"6\" last_run=\"2026-01-02 03:04\"/></other>");
  EXPECT_TRUE(TKelvaraJobHistory(dir / "j3.xml").Items().empty());
  WriteFile(dir / "j4.xml", "<history><x/></history>");
  EXPECT_TRUE(TKelvaraJobHistory(dir / "j4.xml").Items().empty());
}

TEST(BackupHistory, FormatsTheLineWithEncodedTextAnd64BitBytes) {
  TDateTime t = EncodeDateTime(2026, 12, 1, 9, 7);
  // 5000000000 does not fit in 32 bits, and both the name and the message have their markup
  // characters escaped.
  EXPECT_EQ(TKelvaraBackupHistory::FormatEntry("A<b>", 0, "x & y", 3, 5000000000ll, t),
            "  <backup backupname=\"A&lt;b&gt;\" status=\"0\" timestamp=\"2026-12-01 09:07\" "
            "numfiles=\"3\" numbytes=\"5000000000\" errormsg=\"x &amp; y\"/>");
  // The message of a success as well (the summary of one that missed files); no time before
  // 1900.
  EXPECT_EQ(TKelvaraBackupHistory::FormatEntry("J", 1, "Files Missed (1 File Skipped)", 0, 0, -1000),
            "  <backup backupname=\"J\" status=\"1\" timestamp=\"\" numfiles=\"0\" "
            "numbytes=\"0\" errormsg=\"Files Missed (1 File Skipped)\"/>");
}

TEST(BackupHistory, CreatesAppendsAndTruncatesWhatFollowedTheClosingLine) {
  TempDir dir;
  TKelvaraBackupHistory h(dir / "backuphistory.xml");
  TDateTime t = EncodeDateTime(2026, 12, 1, 9, 7);
  h.AddEntry("one", 1, "", 1, 10, t);
  std::string l1 = TKelvaraBackupHistory::FormatEntry("one", 1, "", 1, 10, t);
  std::string l2 = TKelvaraBackupHistory::FormatEntry("two", 0, "bad", 2, 20, t);
  // A new file is made of "<history>", the entry and "</history>", each line ending in CRLF.
  EXPECT_EQ(ReadFile(dir / "backuphistory.xml"), "<history>\r\n" + l1 + "\r\n</history>\r\n");
  // Junk after the closing line (a longer older text) is cut away by the rewrite.
  WriteFile(dir / "backuphistory.xml",
            "<history>\r\n" + l1 + "\r\n</history>\r\n" + std::string(40, 'z'));
  // The new entry goes before the closing line, and the 40 stray bytes after it are gone after the
  // rewrite.
  h.AddEntry("two", 0, "bad", 2, 20, t);
  EXPECT_EQ(ReadFile(dir / "backuphistory.xml"),
            "<history>\r\n" + l1 + "\r\n" + l2 + "\r\n</history>\r\n");
  // A short file without "<history>" is started afresh and not left with old bytes behind.
  WriteFile(dir / "other.xml", std::string(200, 'q'));
  TKelvaraBackupHistory(dir / "other.xml").AddEntry("one", 1, "", 1, 10, t);
  EXPECT_EQ(ReadFile(dir / "other.xml"), "<history>\r\n" + l1 + "\r\n</history>\r\n");
}

TEST(BackupHistory, LeavesAFileAloneWhoseLast256BytesHoldNoClosingLine) {
  TempDir dir;
  // After "</history>\r\n" come 302 more bytes (300 x plus CRLF), so the closing line lies outside
  // the last 256 bytes.
  std::string text = "<history>\r\n</history>\r\n" + std::string(300, 'x') + "\r\n";
  WriteFile(dir / "h.xml", text);
  TKelvaraBackupHistory(dir / "h.xml").AddEntry("a", 1, "", 0, 0, NowDateTime());
  // When no closing line is found there, AddEntry leaves the file byte for byte as it was.
  EXPECT_EQ(ReadFile(dir / "h.xml"), text);
  // An unwritable place is swallowed.
  TKelvaraBackupHistory(dir / "no" / "such" / "h.xml").AddEntry("a", 1, "", 0, 0, 0);
}
