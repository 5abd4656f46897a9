// TPWChangeForm ("Account Details"): the description, type and (with "Assign a new password"
// ticked) a new password of an existing account. The caller sets the account name label, the
// description and the type before showing it and reads them back after mrOK; for the account
// "administrator" the description is fixed and the type panel hidden. It stores nothing itself.
// GUI thread only.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>

#include <memory>

#include "controls/KelvaraForm.h"

class QComboBox;

namespace kelvara {

class TAccountTypeBox;
class TAlphaGfxButton;
class TPasswordEdit;

class TPWChangeForm : public TKelvaraForm {
  Q_OBJECT
 public:
  explicit TPWChangeForm(QWidget* Owner = nullptr);
  ~TPWChangeForm() override;

  QLabel* AccountNameLabel;
  QLineEdit* DescEdit;
  QCheckBox* PWChangeCheckBox;
  QLabel* NewPW1Label;
  QLabel* NewPW2Label;
  TPasswordEdit* NewPW1Edit;
  TPasswordEdit* NewPW2Edit;
  QLabel* PWHintLabel;
  QComboBox* ComboBox1;
  TAlphaGfxButton* OKButton;
  TAlphaGfxButton* CancelButton;

  // The account's description as stored: typing stops at 60 characters, but a longer stored
  // description (imported from a file) is shown and kept whole, not cut to the limit.
  void SetDescription(const QString& Text);
  // Types 1 to 3 select their entry; 10 hides the type panel; any other value is a fault.
  void SetAccountType(int Type);
  int GetAccountType() const;
  bool TypePanelVisible() const { return typePanelVisible_; }
  QString RightText(int Row) const;

  void OKButtonClick();
  void PWChangeCheckBoxClick();

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void UpdateOKButton();

  std::unique_ptr<TAccountTypeBox> typeBox_;
  bool typePanelVisible_ = true;
};

}  // namespace kelvara
