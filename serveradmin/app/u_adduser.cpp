/*
 * Builds the Add Account dialog and the password checks it shares with the other account dialog.
 * The constructor lays out the rows and keeps the hint labels' normal palette. Every edit of a
 * text field re-runs UpdateHints and UpdateOKButton. A click on OK runs OKButtonClick, which
 * checks the name and then the passwords, and closes the dialog with mrOK only when both pass.
 */
#include "serveradmin/app/u_adduser.h"

#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QVBoxLayout>

#include "client/app/common/DialogFrame.h"
#include "client/app/common/ModalResult.h"
#include "client/app/common/SlotGuard.h"
#include "code/KelvaraUtil.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/EnhControls.h"
#include "serveradmin/app/AccountTypeBox.h"

namespace kelvara {

namespace {

const QString kLoginHint =
    QStringLiteral("The Account Name may not contain spaces or other special characters.");
const QString kPasswordHint = QStringLiteral("Enter the password for this account, confirm it in the 2nd field.");

}  // namespace

TPasswordEdit* AccountPasswordEdit(QWidget* Parent) {
  auto* edit = new TPasswordEdit(Parent);
  edit->setMaxLength(60);
  edit->SetIsMasked(true);
  return edit;
}

// The mismatch is checked before the length. "abc" against "abd" reports the mismatch, while
// "abcd" typed twice reports that it is too short, because 4 is below 5. Only the confirmation
// field is cleared.
bool CheckAccountPasswords(QLineEdit* PW1, QLineEdit* PW2, QLabel* Hint) {
  QString problem;
  if (PW1->text() != PW2->text()) problem = QString::fromLatin1(kPasswordMismatchText);
  else if (PW1->text().length() < kMinAccountPasswordLength)
    problem = QString::fromLatin1(kPasswordTooShortText);
  if (problem.isEmpty()) return true;
  Hint->setText(problem);
  SetTextColour(Hint, Qt::red);
  PW2->clear();
  if (PW1->isEnabled()) PW1->setFocus();
  return false;
}

// The hint's current text tells which problem is shown. The ordinary hint matches neither text, so
// the result is false and nothing is changed.
bool AccountPasswordHintMended(const QLineEdit* PW1, const QLineEdit* PW2, const QLabel* Hint) {
  if (Hint->text() == QString::fromLatin1(kPasswordMismatchText))
    return !PW2->text().isEmpty() && PW1->text() == PW2->text();
  if (Hint->text() == QString::fromLatin1(kPasswordTooShortText))
    return PW1->text().length() >= kMinAccountPasswordLength;
  return false;
}

TAddUserForm::TAddUserForm(QWidget* Owner) : TKelvaraForm(Owner) {
  setWindowTitle(QStringLiteral("Add Account"));
  const TDialogFrame frame = BuildDialogFrame(this, QStringLiteral("Add Account"));
  TFormGrid form = BuildFormGrid(frame);
  QVBoxLayout* body = form.Body;
  QGridLayout* grid = form.Grid;
  int& row = form.Row;
  auto addRow = [&](const char* caption, QWidget* edit) { form.AddRow(QString::fromLatin1(caption), edit); };
  auto addHint = [&](QLabel* hint) { form.AddHint(hint); };
  LoginEdit = new QLineEdit(frame.Body);
  LoginEdit->setMaxLength(60);
  addRow("Account Name", LoginEdit);
  LoginHintLabel = HintLabel(kLoginHint, frame.Body);
  addHint(LoginHintLabel);
  PW1Edit = AccountPasswordEdit(frame.Body);
  addRow("Password", PW1Edit);
  PW2Edit = AccountPasswordEdit(frame.Body);
  addRow("Confirmation", PW2Edit);
  PWMsgLabel = HintLabel(kPasswordHint, frame.Body);
  addHint(PWMsgLabel);
  DescEdit = new QLineEdit(frame.Body);
  DescEdit->setMaxLength(60);
  addRow("Description", DescEdit);
  // A 10-pixel gap follows, and the type box starts on the row after it.
  grid->setRowMinimumHeight(row++, 10);
  typeBox_ = std::make_unique<TAccountTypeBox>(frame.Body, grid, row);
  ComboBox1 = typeBox_->ComboBox1;
  body->addStretch(1);
  // This is taken before any hint turns red. UpdateHints compares against it to tell a red hint,
  // and the code puts it back to clear one.
  hintPalette_ = LoginHintLabel->palette();

  // mrNone means the click alone gives no result; only OKButtonClick closes the dialog with
  // done(mrOK). The button stays disabled until UpdateOKButton finds the three required fields
  // filled.
  OKButton = AddFooterButton(frame, QStringLiteral("OK"), mrNone, true);
  OKButton->setEnabled(false);
  CancelButton = AddFooterButton(frame, QStringLiteral("Cancel"), mrCancel, false, true);
  Localize();

  // The cast gives the list a single element type. The description field also triggers both
  // updates, though neither update depends on it.
  for (QLineEdit* edit : {LoginEdit, static_cast<QLineEdit*>(PW1Edit),
                          static_cast<QLineEdit*>(PW2Edit), DescEdit})
    connect(edit, &QLineEdit::textChanged, this, [this] {
      UpdateHints();
      UpdateOKButton();
    });
  connect(OKButton, &QAbstractButton::clicked, this,
          [this] { RunShowingErrors([this] { OKButtonClick(); }, this); });
}

TAddUserForm::~TAddUserForm() = default;

void TAddUserForm::UpdateHints() {
  // A red hint goes as soon as its rule holds again.
  if (LoginHintLabel->palette() != hintPalette_ &&
      IsValidAccountName(LoginEdit->text().trimmed().toStdString()))
    LoginHintLabel->setPalette(hintPalette_);
  // When the problem is mended, the ordinary text and colour come back at once, before OK is
  // pressed again.
  if (AccountPasswordHintMended(PW1Edit, PW2Edit, PWMsgLabel)) {
    PWMsgLabel->setText(kPasswordHint);
    PWMsgLabel->setPalette(hintPalette_);
  }
}

int TAddUserForm::GetAccountType() const { return typeBox_->GetAccountType(); }

QString TAddUserForm::RightText(int Row) const { return typeBox_->RightValues[Row]->text(); }

// Text made only of spaces counts as empty. The description is optional.
void TAddUserForm::UpdateOKButton() {
  OKButton->setEnabled(!LoginEdit->text().trimmed().isEmpty() &&
                       !PW1Edit->text().trimmed().isEmpty() &&
                       !PW2Edit->text().trimmed().isEmpty());
}

void TAddUserForm::OKButtonClick() {
  // Both hints are reset first, so a red hint from an earlier OK does not stay on beside a new
  // problem.
  LoginHintLabel->setPalette(hintPalette_);
  PWMsgLabel->setText(kPasswordHint);
  PWMsgLabel->setPalette(hintPalette_);
  // The name is trimmed before the check, so spaces around it pass. A bad name stops the method
  // before the passwords are checked, so both password fields keep their contents.
  if (!IsValidAccountName(LoginEdit->text().trimmed().toStdString())) {
    SetTextColour(LoginHintLabel, Qt::red);
    LoginEdit->setFocus();
    return;
  }
  if (CheckAccountPasswords(PW1Edit, PW2Edit, PWMsgLabel)) done(mrOK);
}

}  // namespace kelvara
