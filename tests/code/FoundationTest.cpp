// The small shared helpers: byte order, day-count dates, atomic files, assertions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <string>
#include <system_error>

#include "code/ByteOrder.h"
#include "code/DateUtils.h"
#include "code/FileUtils.h"
#include "code/KelvaraErrors.h"
#include "support/FailingFolderSync.h"
#include "support/TestSupport.h"

using namespace kelvara;

// The writer puts each value least significant byte first, and FixedString always takes exactly
// the width it is given, cutting "abcdef" to four bytes and filling "x" out to three, so the size
// is 2 + 4 + 8 + 8 + 4 + 3 = 29 bytes.
TEST(ByteOrder, WritesLittleEndianAndReadsBack) {
  ByteWriter w;
  w.U16(0x0102);
  w.U32(0x03040506);
  w.I64(-2);
  w.F64(1.5);
  w.FixedString("abcdef", 4);
  w.FixedString("x", 3);
  // 0x0102 is stored as 02 01, and 0x03040506 follows it as 06 05 04 03.
  const std::vector<uint8_t> expectHead = {0x02, 0x01, 0x06, 0x05, 0x04, 0x03};
  ASSERT_EQ(w.Size(), 2u + 4 + 8 + 8 + 4 + 3);
  EXPECT_TRUE(std::equal(expectHead.begin(), expectHead.end(), w.Data().begin()));

  ByteReader r(w.Data());
  // Reading in the same order as the writes gives back every value, and the filled-out "x" comes
  // back without its filler, with no bytes left over.
  EXPECT_EQ(r.U16(), 0x0102);
  EXPECT_EQ(r.U32(), 0x03040506u);
  EXPECT_EQ(r.I64(), -2);
  EXPECT_EQ(r.F64(), 1.5);
  EXPECT_EQ(r.FixedString(4), "abcd");
  EXPECT_EQ(r.FixedString(3), "x");
  EXPECT_EQ(r.Remaining(), 0u);
}

// Three bytes are too few for a U32 or a Skip(4), and both refusals leave the position at 0. A U16
// still reads 01 02 as 0x0201, which leaves one byte, so FixedString(2) is refused too.
TEST(ByteOrder, ReaderRefusesToReadPastTheEnd) {
  const uint8_t three[3] = {1, 2, 3};
  ByteReader r(three, sizeof three);
  EXPECT_THROW(r.U32(), ETruncatedData);
  EXPECT_EQ(r.Position(), 0u);  // a failed read consumes nothing
  EXPECT_THROW(r.Skip(4), ETruncatedData);
  EXPECT_EQ(r.U16(), 0x0201);
  EXPECT_THROW(r.FixedString(2), ETruncatedData);
}

TEST(DateUtils, KnownDayCounts) {
  // Day 0 is 1899-12-30, so 1900-01-01 is day 2, the day before day 0 is -1, and 12 hours add half
  // a day: 36526 + 0.5.
  EXPECT_EQ(EncodeDateTime(1899, 12, 30), 0.0);
  EXPECT_EQ(EncodeDateTime(1900, 1, 1), 2.0);
  EXPECT_EQ(EncodeDateTime(2000, 1, 1), 36526.0);
  EXPECT_DOUBLE_EQ(EncodeDateTime(2000, 1, 1, 12), 36526.5);
  EXPECT_EQ(EncodeDateTime(1899, 12, 29), -1.0);
  // 2023 has no 29 February and hours run from 0 to 23, so both inputs are refused.
  EXPECT_THROW(EncodeDateTime(2023, 2, 29), std::invalid_argument);
  EXPECT_THROW(EncodeDateTime(2024, 1, 1, 24), std::invalid_argument);
}

TEST(DateUtils, DecodeRoundTripsToTheMillisecond) {
  // The cases cover a leap day at its last millisecond, one millisecond after day 0, a date before
  // day 0 (a negative count) and the last day of year 9999.
  for (auto [y, mo, d, h, mi, s, ms] : std::vector<std::array<int, 7>>{
           {2024, 2, 29, 23, 59, 59, 999}, {1899, 12, 30, 0, 0, 0, 1},
           {1850, 6, 1, 6, 30, 0, 250}, {9999, 12, 31, 12, 0, 0, 0}}) {
    DateTimeParts p = DecodeDateTime(EncodeDateTime(y, mo, d, h, mi, s, ms));
    std::array<int, 7> got{p.year, p.month, p.day, p.hour, p.minute, p.second, p.millisecond};
    std::array<int, 7> want{y, mo, d, h, mi, s, ms};
    EXPECT_EQ(got, want);
  }
  // 2026-12-13 is a Sunday, which the decoder reports as day 1 of the week.
  EXPECT_EQ(DecodeDateTime(EncodeDateTime(2026, 12, 13)).dayOfWeek, 1);  // a Sunday
}

TEST(DateUtils, UnixTimesRoundTripThroughLocalTime) {
  // Each Unix time goes through local time to a day count and back, and the 123000000 nanoseconds
  // must survive the trip. 951782400 falls on 29 February 2000.
  for (int64_t t : {int64_t{0}, int64_t{1700000000}, int64_t{951782400}}) {
    timespec ts = DateTimeToUnix(UnixToDateTime(t, 123000000));
    EXPECT_EQ(ts.tv_sec, t);
    EXPECT_EQ(ts.tv_nsec, 123000000);
  }
  // Two seconds expressed as a fraction of a day (2 / 86400) is the allowed gap between the two
  // clocks.
  EXPECT_LT(std::fabs(NowDateTime() - UnixToDateTime(time(nullptr))), 2.0 / 86400);
}

TEST(AtomicFile, CommitReplacesAndAbandonKeepsTheOldFile) {
  test::TempDir dir;
  auto target = dir / "settings.xml";
  test::WriteFile(target, "old");
  {
    AtomicFileWriter w(target, 0600);
    w.Write("half");
    // dropped without Commit, as when an exception leaves the writer's scope
  }
  // The writer that was dropped leaves the old text in place and no temporary file behind, so the
  // folder still holds exactly one entry.
  EXPECT_EQ(test::ReadFile(target), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);

  WriteFileAtomically(target, "new", 0600);
  EXPECT_EQ(ReadFileToString(target), "new");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // The file committed through the atomic write has exactly the requested 0600 permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THROW(ReadFileToString(dir / "missing"), std::system_error);
  // Missing parent folders are not created, so the write fails with a system_error.
  EXPECT_THROW(WriteFileAtomically(dir / "no" / "such" / "folder", "x"), std::system_error);
}

// A folder whose flush fails is an error that names the folder, for SyncFolder and for the
// commit of an atomic file (whose new data stand, though a crash may take them back); a file
// system that has no folder flush at all (EINVAL) counts as flushed.
TEST(AtomicFile, AFolderThatCannotBeFlushedIsAnError) {
  test::TempDir dir;
  const auto target = dir / "settings.xml";
  test::WriteFile(target, "old");
  EXPECT_NO_THROW(SyncFolder(dir.path()));
  try {
    SyncFolder(dir / "gone");
    ADD_FAILURE() << "a missing folder was flushed";
  } catch (const std::system_error& e) {
    // A folder that does not exist fails with ENOENT, and the message names the folder's path.
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_NE(std::string(e.what()).find((dir / "gone").string()), std::string::npos) << e.what();
  }
  {
    // While this object is in scope, flushing this folder fails with EIO, as the checks below
    // expect.
    test::TFailingFolderSync failing(dir.path(), EIO);
    try {
      SyncFolder(dir.path());
      ADD_FAILURE() << "a failed flush went unsaid";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EIO);
      EXPECT_NE(std::string(e.what()).find("Cannot flush the folder " + dir.path().string()),
                std::string::npos)
          << e.what();
    }
    // The commit reports the failed folder flush, yet the file already holds the new text.
    EXPECT_THROW(WriteFileAtomically(target, "new", 0600), std::system_error);
    EXPECT_EQ(test::ReadFile(target), "new");
  }
  {
    // EINVAL, meaning the file system has no folder flush, is treated as a flush that worked.
    test::TFailingFolderSync noFolderFlush(dir.path(), EINVAL);
    const int failures = test::TFailingFolderSync::Failures();
    EXPECT_NO_THROW(WriteFileAtomically(target, "newer", 0600));
    // The failure counter grows, which shows that the flush did fail and that the write succeeded
    // anyway.
    EXPECT_GT(test::TFailingFolderSync::Failures(), failures);
  }
  EXPECT_EQ(test::ReadFile(target), "newer");
}

TEST(Errors, AssertionNamesTheUnitAndLine) {
  try {
    KELVARA_ASSERT(1 + 1 == 3);
    FAIL();
  } catch (const EAssertionFailed& e) {
    // rfind with start position 0 matches only at the very beginning, so the message must start
    // with the unit's name and "line".
    EXPECT_EQ(std::string(e.what()).rfind("Assertion failure (FoundationTest.cpp, line ", 0), 0u)
        << e.what();
  }
  // kErrCorruptArchive is code 101, and what() returns the message unchanged.
  EKelvaraException e(kErrCorruptArchive, "bad");
  EXPECT_EQ(e.Code(), 101);
  EXPECT_STREQ(e.what(), "bad");
}
