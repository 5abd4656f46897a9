#include <gtest/gtest.h>

#include "code/KelvaraErrors.h"
#include "server/KelvaraBackupTextLogfile.h"
#include "support/TestSupport.h"

using namespace kelvara;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

namespace {

std::string Lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\r\n";
  return s;
}

}  // namespace

TEST(KelvaraBackupTextLogfile, TwentyLinesAreWrittenAtTheTwentyFirstAndTheRestAtClose) {
  TempDir dir;
  TKelvaraBackupTextLogfile log;
  log.SetFilename(dir / "202701.log");
  log.Open(false);
  for (int i = 1; i <= 20; ++i) log.AddLine("line " + std::to_string(i));
  EXPECT_EQ(ReadFile(dir / "202701.log"), "");
  log.AddLine("line 21");
  EXPECT_EQ(ReadFile(dir / "202701.log"), Lines(1, 20));
  for (int i = 22; i <= 25; ++i) log.AddLine("line " + std::to_string(i));
  EXPECT_EQ(ReadFile(dir / "202701.log"), Lines(1, 20));
  log.Close();
  EXPECT_EQ(ReadFile(dir / "202701.log"), Lines(1, 25));
  EXPECT_FALSE(log.IsOpen());
}

TEST(KelvaraBackupTextLogfile, AppendKeepsTheOldLinesAndOverwriteEmptiesTheFile) {
  TempDir dir;
  WriteFile(dir / "a.log", "old\r\n");
  {
    TKelvaraBackupTextLogfile log;
    log.SetFilename(dir / "a.log");
    log.Open(true);
    log.AddLine("new");
  }  // destroying the component closes the file
  EXPECT_EQ(ReadFile(dir / "a.log"), "old\r\nnew\r\n");

  TKelvaraBackupTextLogfile log;
  log.SetFilename(dir / "a.log");
  log.Open(false);
  EXPECT_EQ(ReadFile(dir / "a.log"), "");
  EXPECT_THROW(log.Open(true), EAssertionFailed) << "a second Open must not leak the first file";
}

TEST(KelvaraBackupTextLogfile, OpenFailureIsReportedNotIgnored) {
  TempDir dir;
  TKelvaraBackupTextLogfile log;
  log.SetFilename(dir / "missing-folder" / "x.log");
  EXPECT_THROW(log.Open(true), std::system_error);
  EXPECT_FALSE(log.IsOpen());
}
