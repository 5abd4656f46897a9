/*
 * Tests mount point parsing: the fifth column of each mountinfo line, with octal escapes such as
 * \040 (space) and \134 (backslash) decoded and lines with too few fields dropped. The real table
 * must hold "/", and a missing file must give an empty list.
 */
#include "platform/MountPoints.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kelvara::platform {
namespace {

TEST(MountPoints, ParsesMountPointColumnAndDecodesEscapedSpaces) {
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 8:2 / /mnt/my\\040disk rw shared:2 - ext4 /dev/sda2 rw\n"
      "41 22 8:3 /sub /mnt/back\\134slash rw - xfs /dev/sda3 rw\n"
      "broken line\n";
  std::vector<std::string> points = ParseMountInfo(table);
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0], "/");
  EXPECT_EQ(points[1], "/mnt/my disk");
  EXPECT_EQ(points[2], "/mnt/back\\slash");
}

TEST(MountPoints, RealTableHoldsTheRootAndMissingTableGivesNothing) {
  std::vector<std::string> points = ReadMountPoints();
  EXPECT_NE(std::find(points.begin(), points.end(), "/"), points.end());
  EXPECT_TRUE(ReadMountPoints("/nonexistent/mountinfo").empty());
}

}  // namespace
}  // namespace kelvara::platform
