/*
 * Builds the Change Password dialog inside the shared dialog frame and checks it in two stages.
 * Every edit's textChanged re-runs UpdateOKButton, which enables OK only when all four fields hold
 * more than whitespace. OKButtonClick then checks that both new passwords match and have at least
 * five characters before ending with mrOK. A failed check keeps the dialog open, shows the reason
 * in red in MsgLabel and clears the confirmation.
 */
#include "client/app/frmChangePass.h"

#include <QFormLayout>
#include <QVBoxLayout>

#include "client/app/common/DialogFrame.h"
#include "client/app/common/ModalResult.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/EnhControls.h"
#include "controls/ReadOnlyField.h"

namespace kelvara {

TChangePassForm::TChangePassForm(QWidget* Owner) : TKelvaraForm(Owner) {
  setWindowTitle(QStringLiteral("Change Password"));
  const TDialogFrame frame = BuildDialogFrame(this, QStringLiteral("Change Password"));
  auto* body = new QVBoxLayout(frame.Body);
  body->setContentsMargins(20, 14, 20, 12);
  MsgLabel = PlainLabel(QStringLiteral("Enter the new password for your account, repeat the "
                                       "password in the 2nd field for confirmation."),
                        frame.Body);
  MsgLabel->setWordWrap(true);
  body->addWidget(MsgLabel);
  body->addSpacing(8);
  auto* form = new QFormLayout;
  form->setHorizontalSpacing(14);
  body->addLayout(form);
  LoginEdit = new TReadOnlyField(frame.Body);
  LoginEdit->setMinimumWidth(240);
  form->addRow(PlainLabel(QStringLiteral("Account Name:"), frame.Body), LoginEdit);
  auto password = [&](const char* caption) {
    auto* edit = new TPasswordEdit(frame.Body);
    edit->SetIsMasked(true);
    form->addRow(PlainLabel(QString::fromLatin1(caption), frame.Body), edit);
    connect(edit, &QLineEdit::textChanged, this, [this] { UpdateOKButton(); });
    return edit;
  };
  OldPWEdit = password("Old Password:");
  OldPWEdit->setToolTip(QStringLiteral("Enter your current password here."));
  NewPW1Edit = password("New Password:");
  NewPW2Edit = password("Confirmation:");
  body->addStretch(1);
  connect(LoginEdit, &QLineEdit::textChanged, this, [this] { UpdateOKButton(); });

  // OK is added with mrNone; ending with mrOK is left to OKButtonClick after its checks.
  OKButton = AddFooterButton(frame, QStringLiteral("&OK"), mrNone, true);
  OKButton->setEnabled(false);
  CancelButton = AddFooterButton(frame, QStringLiteral("&Cancel"), mrCancel, false, true);
  connect(OKButton, &QAbstractButton::clicked, this, [this] { OKButtonClick(); });
  Localize();
  OldPWEdit->setFocus();
}

// Trimmed only for this test: a field of spaces keeps OK disabled. OKButtonClick compares and
// measures the untrimmed text, so "ab" followed by three spaces counts as five characters.
void TChangePassForm::UpdateOKButton() {
  OKButton->setEnabled(!LoginEdit->text().trimmed().isEmpty() &&
                       !OldPWEdit->text().trimmed().isEmpty() &&
                       !NewPW1Edit->text().trimmed().isEmpty() &&
                       !NewPW2Edit->text().trimmed().isEmpty());
}

void TChangePassForm::ShowError(const QString& Text) {
  MsgLabel->setText(Text);
  SetTextColour(MsgLabel, Qt::red);
  NewPW2Edit->clear();
  // Focus goes back to the first new-password field, with the confirmation emptied, so both are
  // typed again.
  NewPW1Edit->setFocus();
}

void TChangePassForm::OKButtonClick() {
  if (NewPW1Edit->text() != NewPW2Edit->text()) {
    ShowError(QStringLiteral("The two password fields are not identical, please verify your input."));
    return;
  }
  if (NewPW1Edit->text().length() < 5) {
    ShowError(QStringLiteral("The password is too short."));
    return;
  }
  done(mrOK);
}

}  // namespace kelvara
