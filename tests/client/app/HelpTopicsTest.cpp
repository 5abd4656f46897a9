// The client's help as the build ships it beside kvbclient: a page for every topic its windows
// open, each using the shared style sheet and linking only to pages that exist.
#include <gtest/gtest.h>

#include "client/app/ClientProgram.h"
#include "support/qt/HelpPages.h"

namespace kelvara {
namespace {

TEST(ClientHelp, EveryTopicTheWindowsOpenHasAShippedPageWithWorkingLinks) {
  const QStringList topics = ClientHelpTopics();
  for (const char* topic :
       {"login.html", "search.html", "jobsettings.html", "jobadvanced.html", "jobaddfolder.html"})
    EXPECT_TRUE(topics.contains(QString::fromLatin1(topic))) << topic;
  const std::vector<std::string> problems =
      test::HelpFolderProblems(test::ShippedHelpFolder("kvbclient"), topics);
  for (const std::string& p : problems) ADD_FAILURE() << p;
}

}  // namespace
}  // namespace kelvara
