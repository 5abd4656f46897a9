// The scheduler's help as the build ships it beside kvbschedule: the page its menu opens and
// the pages it links, each using the shared style sheet and linking only to pages that exist.
#include <gtest/gtest.h>

#include "scheduler/u_main.h"
#include "support/qt/GuiTestSupport.h"
#include "support/qt/HelpPages.h"

namespace kelvara {
namespace {

TEST(SchedulerHelp, EveryTopicTheMenuOpensHasAShippedPageWithWorkingLinks) {
  test::EnsureApplication();
  const QStringList topics = SchedulerHelpTopics();
  EXPECT_EQ(topics, QStringList{"index.html"});
  const QString folder = test::ShippedHelpFolder("kvbschedule");
  const std::vector<std::string> problems = test::HelpFolderProblems(folder, topics);
  for (const std::string& p : problems) ADD_FAILURE() << p;
  // The wizard's page is reached from the start page.
  EXPECT_TRUE(test::HelpPageText(folder + "/index.html").contains("first-run wizard"));
}

}  // namespace
}  // namespace kelvara
