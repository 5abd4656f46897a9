// "Send Test Mail..." of the Reporting page against a real SMTP sink on loopback: the page's
// unsaved server, port and sender are used, credentials go only with the box ticked, a refused
// recipient shows the server's reply, and a blank recipient keeps OK disabled.
#include <gtest/gtest.h>

#include <QTest>

#include "client/app/DialogTestSupport.h"
#include "controls/EnhControls.h"
#include "controls/tabbedheader.h"
#include "serveradmin/app/AdminWindowTestSupport.h"
#include "serveradmin/app/SettingsPages.h"
#include "serveradmin/app/u_testmail.h"
#include "support/SmtpSink.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara::test {
namespace {

TGalleryWriter TestMailGallery() { return TGalleryWriter::ForProgram("kvbadmin", "dialogs", "Filter, retention and expiry dialogs"); }

void FillPage(TAdminSettingsPages& s, int Port, bool Auth) {
  s.EnableReportsCheckbox->setChecked(true);
  s.SMTPServerEdit->setText(" 127.0.0.1 ");
  s.SMTPPortEdit->setText(QString::number(Port));
  s.SMTPSenderEdit->setText("backup@example.com");
  s.SMTPUserEdit->setText("reporter");
  s.SMTPPasswordEdit->setText("s3cret pass");
  s.SMTPUseAuthCheckbox->setChecked(Auth);
  s.Recipient1Edit->setText("first@example.com");
}

// Opens the dialog, types Recipient and clicks OK; returns the box shown after the dialogue.
TSeenMessageBox SendTestMail(TKvbAdminForm& w, const QString& Recipient, bool Shoot = false) {
  TMessageBoxAnswerer boxes({"OK"});
  WhenModal<TTestMailForm>([&](TTestMailForm* d) {
    EXPECT_EQ(d->TestRecipientEdit->text(), "first@example.com");
    d->TestRecipientEdit->setText(Recipient);
    if (Shoot) TestMailGallery().Shoot("Test mail", "testmail.png", "Test E-Mail Recipient", d);
    QTest::mouseClick(d->OKButton, Qt::LeftButton);
  });
  QTest::mouseClick(w.SettingsPages()->TestMailButton, Qt::LeftButton);
  EXPECT_EQ(boxes.Seen().size(), 1u);
  return boxes.Last();
}

TEST(TestMail, SendsWithTheUnsavedPageSettings) {
  TAdminWindowFixture f;
  TKvbAdminForm& w = f.OpenWindow();
  w.TabbedHeader1()->SetActivePage(pgReporting);
  TAdminSettingsPages& s = *w.SettingsPages();
  {
    SmtpSink sink({"--auth"});
    FillPage(s, sink.Port(), true);
    const TSeenMessageBox box = SendTestMail(w, " ops@example.com ", true);
    EXPECT_EQ(box.Text, "Success! An e-mail message has been sent to  ops@example.com .");
    EXPECT_EQ(box.Caption, "Information");
    ASSERT_TRUE(sink.HasMessage(0));
    EXPECT_NE(sink.Envelope().find("RCPT ops@example.com"), std::string::npos) << sink.Envelope();
    EXPECT_NE(sink.Envelope().find("FROM backup@example.com"), std::string::npos) << sink.Envelope();
    EXPECT_NE(sink.Auth().find("reporter\ts3cret pass"), std::string::npos) << sink.Auth();
    EXPECT_EQ(w.ConfigDB().GetSMTPServer(), "");  // nothing was saved
  }
  {
    SmtpSink sink;
    FillPage(s, sink.Port(), false);  // a user typed, the box clear: no AUTH
    SendTestMail(w, "ops@example.com");
    ASSERT_TRUE(sink.HasMessage(0));
    EXPECT_EQ(sink.Auth(), "");
  }
  {
    SmtpSink sink({"--reject-rcpt"});
    FillPage(s, sink.Port(), false);
    const TSeenMessageBox box = SendTestMail(w, "nobody@example.com");
    EXPECT_EQ(box.Caption, "Error");
    EXPECT_TRUE(box.Text.startsWith("An error occurred while trying to send the e-mail message:\r\n\r\n"));
    EXPECT_TRUE(box.Text.contains("Recipient address rejected")) << box.Text.toStdString();
  }
  // A blank recipient keeps OK disabled.
  TTestMailForm d(TTestMailSettings{}, &w);
  EXPECT_FALSE(d.OKButton->isEnabled());
  d.TestRecipientEdit->setText("   ");
  EXPECT_FALSE(d.OKButton->isEnabled());
  d.TestRecipientEdit->setText("a@b");
  EXPECT_TRUE(d.OKButton->isEnabled());
  // Without a server the button only focuses the server edit.
  s.SMTPServerEdit->setText("");
  TMessageBoxAnswerer none;
  QTest::mouseClick(s.TestMailButton, Qt::LeftButton);
  EXPECT_TRUE(none.Seen().empty());
}

}  // namespace
}  // namespace kelvara::test
