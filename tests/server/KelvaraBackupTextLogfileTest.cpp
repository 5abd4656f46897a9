#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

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

TEST(KelvaraBackupTextLogfile, EveryLineIsInTheFileWhenAddLineReturns) {
  TempDir dir;
  TKelvaraBackupTextLogfile log;
  log.SetFilename(dir / "202701.log");
  log.Open(false);
  for (int i = 1; i <= 25; ++i) {
    log.AddLine("line " + std::to_string(i));
    ASSERT_EQ(ReadFile(dir / "202701.log"), Lines(1, i));
  }
  EXPECT_EQ(log.WaitingLineCount(), 0u);
  log.Close();
  EXPECT_EQ(ReadFile(dir / "202701.log"), Lines(1, 25));
  EXPECT_FALSE(log.IsOpen());
}

// A file that refuses every write (a full disk): each line says so, the lines wait in memory up
// to their limit, oldest dropped first, and none is taken for written.
TEST(KelvaraBackupTextLogfile, LinesThatCannotBeWrittenWaitUpToTheLimitAndTheFailureIsRaised) {
  TempDir dir;
  std::filesystem::create_symlink("/dev/full", dir / "full.log");
  TKelvaraBackupTextLogfile log;
  log.SetFilename(dir / "full.log");
  log.Open(true);
  const size_t limit = TKelvaraBackupTextLogfile::kMaxWaitingLines;
  for (size_t i = 1; i <= limit + 5; ++i) {
    try {
      log.AddLine("line " + std::to_string(i));
      ADD_FAILURE() << "line " << i << " taken for written";
    } catch (const std::system_error& e) {
      ASSERT_EQ(e.code().value(), ENOSPC) << e.what();
    }
  }
  EXPECT_EQ(log.WaitingLineCount(), limit);
  EXPECT_THROW(log.Close(), std::system_error);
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

// A text of several lines (SQLite's messages hold line breaks) stays one line of the file, so
// every line of the log begins with its time.
TEST(KelvaraBackupTextLogfile, LineBreaksInsideATextBecomeBlanks) {
  TempDir dir;
  TKelvaraBackupTextLogfile log;
  log.SetFilename(dir / "a.log");
  log.Open(false);
  const std::pair<const char*, const char*> cases[] = {
      {"one line", "one line"},
      {"*** in database main ***\nPage 11: error", "*** in database main *** Page 11: error"},
      {"a\r\n\r\nb\rc", "a b c"},
      {"ends\r\n", "ends"},
  };
  std::string expected;
  for (const auto& [text, line] : cases) {
    log.AddLine(text);
    expected += std::string(line) + "\r\n";
  }
  EXPECT_EQ(ReadFile(dir / "a.log"), expected);
}
