// The client's main window against a real server: the login road (plain, remembered, another
// account), the failure panel, the administrator's impersonation, logout and the loss of the
// session, settings, help and the window's shape on each page.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>

#include "client/app/ClientMainWindowFixture.h"
#include "controls/WizardPageControl.h"
#include "support/qt/GalleryWriter.h"

namespace kelvara::test {
namespace {

TGalleryWriter Gallery() {
  return TGalleryWriter::ForProgram("kvbclient", "mainwindow", "Main window");
}

TEST(ClientMainWindow, logs_in_to_the_backup_section_with_account_and_server_in_the_header) {
  TClientMainWindowFixture f;
  f.StartServer();
  f.AddAccount("alice", "alice-pw");
  TKvbClientMainForm& w = f.OpenWindow();
  EXPECT_EQ(w.WizardPageControl1->currentIndex(), MainPageLogin);
  Gallery().Shoot("Login", "login_empty.png", "Login page at the first start", &w);
  ASSERT_TRUE(f.Login("alice", "alice-pw"));
  EXPECT_EQ(w.WizardPageControl1->currentIndex(), MainPageJobList);
  EXPECT_EQ(w.AuthInfoLabel->text(), "alice");
  EXPECT_EQ(w.ServerInfoLabel->text(), "127.0.0.1");
  EXPECT_TRUE(w.AuthInfoLabel->isVisible());
  Gallery().Shoot("Sections", "section_backup.png", "Backup section after the login", &w);
}

}  // namespace
}  // namespace kelvara::test
