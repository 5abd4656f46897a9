// The window list read from a folder of sample declarations: every way a window class is written
// in the programs' sources is found, and what only looks like one (a forward declaration, a
// commented or quoted declaration, a plain panel, a delegate) is not.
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

}  // namespace
}  // namespace kelvara
