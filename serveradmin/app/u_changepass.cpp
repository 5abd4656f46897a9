/*
 * Builds the Account Details dialog. It shows an account's name, lets the description be edited,
 * optionally takes a new password typed twice, and picks the account type through a
 * TAccountTypeBox. The password edits and their labels are active only while the check box is on,
 * and then OK stays disabled until both fields are non-blank. OKButtonClick resets the hint and
 * lets CheckAccountPasswords decide whether the dialog closes with mrOK.
 */
#include "serveradmin/app/u_changepass.h"

#include <QComboBox>
#include <QGridLayout>
#include <QVBoxLayout>

#include <algorithm>

#include "client/app/common/DialogFrame.h"
#include "client/app/common/ModalResult.h"
#include "client/app/common/SlotGuard.h"
#include "code/Tools.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/EnhControls.h"
#include "serveradmin/app/AccountTypeBox.h"
#include "serveradmin/app/u_adduser.h"

namespace kelvara {

namespace {

// What a description typed here may reach, as in the Add Account dialog.
constexpr int kDescriptionLength = 60;

// The hint's normal text. A failed check may replace it and turn it red, and typing restores it
// once the rule holds again.
const QString kPasswordHint =
    QStringLiteral("Enter the new password for this account, confirm it in the 2nd field.");

}  // namespace

TPWChangeForm::TPWChangeForm(QWidget* Owner) : TKelvaraForm(Owner) {
  setWindowTitle(QStringLiteral("Account Details"));
  const TDialogFrame frame = BuildDialogFrame(this, QStringLiteral("Account Details"));
  TFormGrid form = BuildFormGrid(frame);
  QVBoxLayout* body = form.Body;
  QGridLayout* grid = form.Grid;
  int& row = form.Row;
  grid->addWidget(PlainLabel(QStringLiteral("Account Name"), frame.Body), row, 0);
  AccountNameLabel = PlainLabel(QString(), frame.Body);
  QFont bold = AccountNameLabel->font();
  bold.setBold(true);
  AccountNameLabel->setFont(bold);
  grid->addWidget(AccountNameLabel, row++, 1);
  grid->addWidget(PlainLabel(QStringLiteral("Description"), frame.Body), row, 0);
  DescEdit = new QLineEdit(frame.Body);
  DescEdit->setMaxLength(kDescriptionLength);
  grid->addWidget(DescEdit, row++, 1);
  grid->setRowMinimumHeight(row++, 10);
  PWChangeCheckBox = new QCheckBox(QStringLiteral("Assign a new password"), frame.Body);
  grid->addWidget(PWChangeCheckBox, row++, 0, 1, 2);
  NewPW1Label = PlainLabel(QStringLiteral("New Password"), frame.Body);
  NewPW1Edit = AccountPasswordEdit(frame.Body);
  grid->addWidget(NewPW1Label, row, 0);
  grid->addWidget(NewPW1Edit, row++, 1);
  NewPW2Label = PlainLabel(QStringLiteral("Confirmation"), frame.Body);
  NewPW2Edit = AccountPasswordEdit(frame.Body);
  grid->addWidget(NewPW2Label, row, 0);
  grid->addWidget(NewPW2Edit, row++, 1);
  PWHintLabel = PlainLabel(kPasswordHint, frame.Body);
  PWHintLabel->setWordWrap(true);
  grid->addWidget(PWHintLabel, row++, 1);
  grid->setRowMinimumHeight(row++, 10);
  // The type box adds its rows to the same grid, starting at the current row; ComboBox1 exposes
  // its combo box.
  typeBox_ = std::make_unique<TAccountTypeBox>(frame.Body, grid, row);
  ComboBox1 = typeBox_->ComboBox1;
  body->addStretch(1);

  OKButton = AddFooterButton(frame, QStringLiteral("&OK"), mrNone, true);
  CancelButton = AddFooterButton(frame, QStringLiteral("&Cancel"), mrCancel, false, true);
  Localize();

  connect(PWChangeCheckBox, &QCheckBox::toggled, this,
          [this] { RunShowingErrors([this] { PWChangeCheckBoxClick(); }, this); });
  for (QLineEdit* edit : {static_cast<QLineEdit*>(NewPW1Edit), static_cast<QLineEdit*>(NewPW2Edit)})
    connect(edit, &QLineEdit::textChanged, this, [this] {
      // A red hint goes as soon as its rule holds again.
      if (AccountPasswordHintMended(NewPW1Edit, NewPW2Edit, PWHintLabel)) {
        PWHintLabel->setText(kPasswordHint);
        SetTextColour(PWHintLabel, Qt::black);
      }
      UpdateOKButton();
    });
  connect(OKButton, &QAbstractButton::clicked, this,
          [this] { RunShowingErrors([this] { OKButtonClick(); }, this); });
  // Applies the check box's initial unchecked state to the password widgets and the OK button.
  PWChangeCheckBoxClick();
}

TPWChangeForm::~TPWChangeForm() = default;

void TPWChangeForm::SetDescription(const QString& Text) {
  // A longer stored description is not cut: the limit widens to its length, so a 75-character text
  // allows 75. Otherwise the limit stays at 60.
  DescEdit->setMaxLength(std::max(kDescriptionLength, static_cast<int>(Text.size())));
  DescEdit->setText(Text);
}

void TPWChangeForm::SetAccountType(int Type) {
  // Type 10 hides the type panel instead of selecting a type; any other value must be 1 to 3.
  if (Type == 10) {
    typePanelVisible_ = false;
    typeBox_->SetVisible(false);
    return;
  }
  KELVARA_ASSERT(Type >= 1 && Type <= 3);
  typeBox_->SelectAccountType(Type);
}

int TPWChangeForm::GetAccountType() const { return typeBox_->GetAccountType(); }

QString TPWChangeForm::RightText(int Row) const { return typeBox_->RightValues[Row]->text(); }

void TPWChangeForm::showEvent(QShowEvent* e) {
  TKelvaraForm::showEvent(e);
  // Checked on each show because the constructor leaves the name label empty. For the
  // administrator account the description is fixed and cannot be edited.
  if (AccountNameLabel->text().compare(QStringLiteral("administrator"), Qt::CaseInsensitive) == 0) {
    DescEdit->setEnabled(false);
    DescEdit->setText(QStringLiteral("Administrator Account"));
  }
  if (PWChangeCheckBox->isChecked()) NewPW1Edit->setFocus();
}

void TPWChangeForm::PWChangeCheckBoxClick() {
  const bool on = PWChangeCheckBox->isChecked();
  for (TPasswordEdit* edit : {NewPW1Edit, NewPW2Edit}) {
    edit->setEnabled(on);
    QPalette p = edit->palette();
    // Disabled fields take the window's background colour.
    p.setColor(QPalette::Base, on ? QColor(Qt::white) : palette().color(QPalette::Window));
    edit->setPalette(p);
  }
  for (QLabel* label : {NewPW1Label, NewPW2Label, PWHintLabel})
    SetTextColour(label, on ? QColor(Qt::black) : QColor(0xC0, 0xC0, 0xC0));
  if (on) NewPW1Edit->setFocus();
  UpdateOKButton();
}

void TPWChangeForm::UpdateOKButton() {
  // Without a new password OK is always enabled. With one, both fields must be non-blank after
  // trimming; matching and the password rules are left to CheckAccountPasswords.
  OKButton->setEnabled(!PWChangeCheckBox->isChecked() ||
                       (!NewPW1Edit->text().trimmed().isEmpty() &&
                        !NewPW2Edit->text().trimmed().isEmpty()));
}

void TPWChangeForm::OKButtonClick() {
  if (PWChangeCheckBox->isChecked()) {
    // The hint starts from its normal text before each check, which may rewrite it.
    PWHintLabel->setText(kPasswordHint);
    SetTextColour(PWHintLabel, Qt::black);
    // A failed check keeps the dialog open.
    if (!CheckAccountPasswords(NewPW1Edit, NewPW2Edit, PWHintLabel)) return;
  }
  done(mrOK);
}

}  // namespace kelvara
