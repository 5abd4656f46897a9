/*
 * Builds the client's main window in the test process and drives it against a started server. The
 * constructor points the registry store into the private home and turns the first-job wizard off
 * before any window exists, so settings read at start-up come from that store. Login types into
 * the login page and then polls through WaitFor, which keeps pumping the Qt event loop until a
 * condition holds or the time runs out. NewJobThroughEditor sets up its WhenModal handlers before
 * the click that opens the editor. The destructor closes any open window before it stops the
 * server.
 */
#include "client/app/ClientMainWindowFixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QThread>
#include <QTreeWidget>

#include "client/app/AppTestSupport.h"
#include "client/app/u_addfolder2.h"
#include "client/app/u_jobdetails.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/EnhControls.h"
#include "controls/KelvaraForm.h"
#include "controls/WizardPageControl.h"
#include "controls/tabbedheader.h"
#include "platform/Registry.h"
#include "server/KelvaraDatabase.h"

namespace kelvara::test {

TClientMainWindowFixture::TClientMainWindowFixture() {
  PrepareDialogTest();
  // Both roots of the registry store in the test's home.
  ::setenv("KELVARA_REGISTRY", (home_.Home() / "registry").c_str(), 1);
  // The first-job wizard stays away unless a test asks for it.
  {
    // The registry is opened after setenv, so this value lands in the test's store and not in the
    // real one.
    platform::TRegistry reg(platform::HKEY_CURRENT_USER);
    if (reg.OpenKey(kClientSettingsKey, true)) reg.WriteBool("NoJobWizard", true);
  }
  // The help file is set only when KELVARA_BIN is set and not empty.
  if (const char* bin = ::getenv("KELVARA_BIN"); bin && *bin)
    SetApplicationHelpFile(QString::fromUtf8(bin) + QStringLiteral("/kvbclient.help"));
}

TClientMainWindowFixture::~TClientMainWindowFixture() {
  // Closing first lets the window's close handling run while the server is still up.
  if (window_) CloseWindow();
  server_.Stop();
}

void TClientMainWindowFixture::StartServer() { server_.Start(); }

void TClientMainWindowFixture::AddAccount(const std::string& User, const std::string& Password,
                                          int32_t Type, const std::string& Description) {
  server_.WithConfig([&](TKelvaraConfigDatabase& db) { db.AddUser(User, Password, Type, Description); });
}

void TClientMainWindowFixture::SetAdministratorPassword(const std::string& Password) {
  server_.WithConfig([&](TKelvaraConfigDatabase& db) {
    // Only the password changes; the account keeps the administrator type and this description.
    db.UpdateUser("administrator", Password, kAccountAdministrator, "the administrator");
  });
}

QString TClientMainWindowFixture::ServerText() const {
  // Uses the server's port, so the text is only useful once StartServer has run.
  return QStringLiteral("127.0.0.1:%1").arg(server_.Port());
}

TKvbClientMainForm& TClientMainWindowFixture::OpenWindow() {
  // Assigning here destroys any earlier window without going through CloseWindow.
  window_ = std::make_unique<TKvbClientMainForm>();
  return *window_;
}

void TClientMainWindowFixture::CloseWindow() {
  if (!window_) return;
  window_->close();
  window_.reset();
  // Lets events left over from the close and the destruction run before the test goes on.
  QApplication::processEvents();
}

void TClientMainWindowFixture::TypeLogin(const QString& User, const QString& Password, bool Remember,
                                         const QString& Server) {
  TKvbClientMainForm& w = *window_;
  TypeInto(w.UserEdit, User);
  TypeInto(w.PasswordEdit, Password);
  TypeInto(w.ServerEdit, Server.isEmpty() ? ServerText() : Server);
  // Clicking toggles the box, so it is clicked only when its state differs from Remember.
  if (w.SavePWCheckbox->isChecked() != Remember) Click(w.SavePWCheckbox);
  Click(w.ConnectButton);
}

bool TClientMainWindowFixture::WaitForLoginEnd() {
  TKvbClientMainForm& w = *window_;
  bool session = false;
  // The wait ends either when the page leaves the login page, which counts as a session, or when
  // BorderPanel4 shows while BorderPanel3 is hidden. On a timeout, session stays false.
  WaitFor([&] {
    const int page = w.WizardPageControl1->currentIndex();
    if (page != MainPageLogin) {
      session = true;
      return true;
    }
    return !w.BorderPanel4->isHidden() && w.BorderPanel3->isHidden();
  });
  // The window takes its section's shape after showing the page.
  if (session) QApplication::processEvents();
  return session;
}

bool TClientMainWindowFixture::Login(const QString& User, const QString& Password, bool Remember,
                                     const QString& Server) {
  TypeLogin(User, Password, Remember, Server);
  return WaitForLoginEnd();
}

bool TClientMainWindowFixture::WaitForPage(int Page) {
  // Returns false if Page is not reached within WaitFor's default of 60000 ms.
  return WaitFor([&] { return window_->WizardPageControl1->currentIndex() == Page; });
}

bool TClientMainWindowFixture::WaitFor(const std::function<bool()>& Done, int TimeoutMs) {
  QElapsedTimer t;
  t.start();
  // Done is checked before the time, so a condition that already holds returns true even with a
  // zero timeout. Each round handles events for up to 20 ms and then sleeps 5 ms.
  while (!Done()) {
    if (t.elapsed() > TimeoutMs) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

bool NewJobThroughEditor(TKvbClientMainForm& w, TTestPicker& Picker, const QString& Title,
                         const std::string& Folder, bool TimesAndModes,
                         const std::function<void(QWidget* Dialog, const std::string& Step)>& Shoot) {
  // The folder is queued in the picker before the editor opens, so "Select Folder..." gets Folder.
  Picker.Answer(Folder);
  bool edited = false;
  WhenModal<TJobDetailForm>([&](TJobDetailForm* Editor) {
    Editor->JobTitleEdit()->selectAll();
    QTest::keyClicks(Editor->JobTitleEdit(), Title);
    if (Shoot) Shoot(Editor, "editor");
    Editor->Header()->SetActivePage(TJobDetailForm::pgFolders);
    WhenModal<TAddFolderFormv2>([&](TAddFolderFormv2* Dialog) {
      QTest::mouseClick(Dialog->FolderDropButton(), Qt::LeftButton);
      // The click lands at (20, 10) inside the "Select Folder..." entry of the popup menu.
      QTest::mouseClick(Dialog->FolderPopupMenu()->findChild<QWidget*>("Select Folder..."), Qt::LeftButton, {},
                        QPoint(20, 10));
      if (Shoot) Shoot(Dialog, "folder");
      QTest::mouseClick(Dialog->OKButton(), Qt::LeftButton);
    });
    QTest::mouseClick(Editor->AddFolderButton(), Qt::LeftButton);
    EXPECT_EQ(Editor->FolderItemsTreeview()->topLevelItemCount(), 1);
    if (TimesAndModes) {
      Editor->Header()->SetActivePage(TJobDetailForm::pgAdditional);
      QCheckBox* times = Editor->SaveSecDescriptorsCheckbox();
      // Clicks 6 pixels from the left edge at half height, where the box itself sits, rather than
      // on the label text.
      QTest::mouseClick(times, Qt::LeftButton, {}, QPoint(6, times->height() / 2));
      EXPECT_TRUE(times->isChecked());
    }
    if (Shoot) Shoot(Editor, "editor-done");
    QTest::mouseClick(Editor->OKButton(), Qt::LeftButton);
    // This is reached only when the editor handler runs to its end. If the editor never opens, the
    // function returns false.
    edited = true;
  });
  // This click opens the editor, so both handlers are set up before it.
  QTest::mouseClick(w.JobNewButton, Qt::LeftButton);
  return edited;
}

}  // namespace kelvara::test
