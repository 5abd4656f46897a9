// The single-instance check of the client program: refused with the "Another instance" box
// while another process of the user holds the client's window class, and free again once that
// process has ended, even when it was killed.
#include <gtest/gtest.h>

#include <QProcess>

#include "client/app/ClientProgram.h"
#include "platform/qt/WindowMessages.h"
#include "support/qt/GuiTestSupport.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara {
namespace {

TEST(ClientProgram, a_second_instance_is_told_and_a_killed_first_one_frees_the_class) {
  test::EnsureApplication();
  QProcess first;
  first.start(KVB_WINDOW_PEER, {QString::fromLatin1(kClientWindowClass)});
  ASSERT_TRUE(first.waitForStarted());
  while (!first.canReadLine() && first.waitForReadyRead(60000)) {
  }
  ASSERT_EQ(first.readLine().trimmed().toStdString(), "ready");
  EXPECT_EQ(platform::FindWindow(kClientWindowClass), static_cast<platform::HWND>(first.processId()));

  {
    test::TMessageBoxAnswerer answerer({QStringLiteral("OK")});
    EXPECT_TRUE(CheckClientAlreadyRunning());
    ASSERT_EQ(answerer.Seen().size(), 1u);
    EXPECT_EQ(answerer.Last().Caption, "Information");
    EXPECT_EQ(answerer.Last().Text, "Another instance of the KelvaraBackup Client is already active!");
    EXPECT_EQ(answerer.Last().Icon, QMessageBox::Information);
  }
  EXPECT_EQ(first.state(), QProcess::Running) << "the first instance runs on";

  first.kill();
  ASSERT_TRUE(first.waitForFinished());
  test::TMessageBoxAnswerer none;
  EXPECT_FALSE(CheckClientAlreadyRunning());
  EXPECT_FALSE(CheckClientAlreadyRunning()) << "this process holds the class now";
  EXPECT_TRUE(none.Seen().empty());
}

}  // namespace
}  // namespace kelvara
