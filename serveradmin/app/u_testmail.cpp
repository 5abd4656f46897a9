/*
 * A dialog that asks for one recipient and sends a single test message with the SMTP settings
 * copied in at construction. OK is enabled only while the recipient field holds non-blank text.
 * Clicking it fills the owned mail report from those settings and sends. It then shows either a
 * success message or the report's last error, and closes with mrOK in both cases.
 */
#include "serveradmin/app/u_testmail.h"

#include <QLabel>
#include <QVBoxLayout>

#include "client/app/common/KelvaraMessageBox.h"
#include "client/app/common/ModalResult.h"
#include "server/KelvaraMailReport.h"
#include "serveradmin/app/AdminDialogSupport.h"

namespace kelvara {

TTestMailForm::TTestMailForm(const TTestMailSettings& Settings, QWidget* Owner)
    : TKelvaraForm(Owner), settings_(Settings), mail_(std::make_unique<TKelvaraMailReport>()) {
  setWindowTitle(QStringLiteral("Test E-Mail Recipient"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 12);
  auto* intro = new QLabel(QStringLiteral("If the configuration has been entered correctly, a test "
                                          "mail will be sent to the following address:"),
                           this);
  intro->setWordWrap(true);
  layout->addWidget(intro);
  layout->addSpacing(6);
  layout->addWidget(new QLabel(QStringLiteral("E-Mail Address"), this));
  TestRecipientEdit = new QLineEdit(this);
  TestRecipientEdit->setObjectName(QStringLiteral("TestRecipientEdit"));
  layout->addWidget(TestRecipientEdit);
  layout->addSpacing(8);
  AddDialogButtons(this, layout, OKButton, CancelButton);
  connect(TestRecipientEdit, &QLineEdit::textChanged, this, [this] { TestRecipientEditChange(); });
  connect(OKButton, &QPushButton::clicked, this, [this] { AlphaGfxButton1Click(); });
  // Run once here so that OK starts disabled while the field is still empty.
  TestRecipientEditChange();
  resize(400, sizeHint().height());
  Localize();
}

TTestMailForm::~TTestMailForm() = default;

void TTestMailForm::TestRecipientEditChange() {
  OKButton->setEnabled(!TestRecipientEdit->text().trimmed().isEmpty());
}

void TTestMailForm::AlphaGfxButton1Click() {
  // Left disabled while Send runs; done() closes the dialog afterwards, so it is never enabled
  // again.
  OKButton->setEnabled(false);
  mail_->SMTPServer = settings_.Server.trimmed().toStdString();
  mail_->SMTPPort = settings_.Port;
  mail_->SetSender(settings_.Sender.trimmed().toStdString());
  mail_->Recipients = {TestRecipientEdit->text().trimmed().toStdString()};
  // Without authentication the user and password are emptied, whatever the settings hold.
  if (settings_.UseAuthentication) {
    mail_->SMTPUser = settings_.User.trimmed().toStdString();
    mail_->SMTPPassword = settings_.Password.trimmed().toStdString();
  } else {
    mail_->SMTPUser.clear();
    mail_->SMTPPassword.clear();
  }
  mail_->TestMessage = true;
  mail_->Send();
  if (mail_->Success)
    KelvaraMessageBox(QStringLiteral("Success! An e-mail message has been sent to ") +
                          TestRecipientEdit->text() + QStringLiteral("."),
                      QStringLiteral("Information"), TMessageBoxButtons::OK, mrNone,
                      TMessageBoxIcon::Information, this);
  else
    ShowErrorBox(QStringLiteral("An error occurred while trying to send the e-mail message:\r\n\r\n") +
                     QString::fromStdString(mail_->LastError),
                 QStringLiteral("Error"), this);
  // Reached after the success message and the error message alike, so mrOK does not mean the mail
  // was sent; MailReport().Success tells.
  done(mrOK);
}

}  // namespace kelvara
