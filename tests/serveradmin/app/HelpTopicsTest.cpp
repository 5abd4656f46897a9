// The administration tool's help as the build ships it beside kvbadmin: a page for every topic
// its windows open, each using the shared style sheet and linking only to pages that exist.
#include <gtest/gtest.h>

#include "serveradmin/app/AdminProgram.h"
#include "support/qt/HelpPages.h"

namespace kelvara {
namespace {

TEST(AdminHelp, EveryTopicTheWindowsOpenHasAShippedPageWithWorkingLinks) {
  const QStringList topics = AdminHelpTopics();
  for (const char* topic :
       {"accounts.html", "storage.html", "repair.html", "archivelist.html", "remote.html"})
    EXPECT_TRUE(topics.contains(QString::fromLatin1(topic))) << topic;
  const std::vector<std::string> problems =
      test::HelpFolderProblems(test::ShippedHelpFolder("kvbadmin"), topics);
  for (const std::string& p : problems) ADD_FAILURE() << p;
}

}  // namespace
}  // namespace kelvara
