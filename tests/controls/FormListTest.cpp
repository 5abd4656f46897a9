// The window list read from a folder of sample declarations: every way a window class is written
// in the programs' sources is found, and what only looks like one (a forward declaration, a
// commented or quoted declaration, a plain panel, a delegate) is not.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/qt/FormList.h"

namespace kelvara {
namespace {

TEST(FormListScan, EveryWayAWindowClassIsWrittenIsFoundAndNothingElse) {
  const std::set<std::string> expected = {"TPlainDialog",      "TMacroDialog",      "TDerivedDialog",
                                          "TWizardOfTemplates", "TMainWindowOfOurs", "TStandaloneForm"};
  EXPECT_EQ(test::FormClassesInSource({"tests/controls/formlist-sample"}), expected);
}

// The check a program's list test makes: a class left out of its screen test, or a stale entry,
// fails it, and a class named with its reason passes.
TEST(FormListScan, AWindowLeftOutOfTheScreenTestOrAStaleEntryFailsTheList) {
  const std::set<std::string> found = {"TPlainDialog", "TMacroDialog", "TStandaloneForm"};
  test::ExpectEveryFormOpened(found, {"TPlainDialog", "TMacroDialog"}, {{"TStandaloneForm", "hidden"}});
  EXPECT_NONFATAL_FAILURE(test::ExpectEveryFormOpened(found, {"TPlainDialog", "TMacroDialog"}, {}),
                          "TStandaloneForm");
  EXPECT_NONFATAL_FAILURE(
      test::ExpectEveryFormOpened(found, {"TPlainDialog", "TMacroDialog", "TStandaloneForm", "TGoneForm"}, {}),
      "TGoneForm");
}

}  // namespace
}  // namespace kelvara
