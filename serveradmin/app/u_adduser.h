// TAddUserForm ("Add Account"): the name, password (twice), description and type of a new
// backup account, checked before the dialog closes with mrOK; the caller reads the fields and
// creates the account (locally in the settings database, remotely through the administration
// component). It never stores anything itself. GUI thread only.
#pragma once

#include <QLabel>
#include <QLineEdit>

#include <memory>

#include "controls/KelvaraForm.h"

class QComboBox;

namespace kelvara {

class TAccountTypeBox;
class TAlphaGfxButton;
class TPasswordEdit;

class TAddUserForm : public TKelvaraForm {
  Q_OBJECT
 public:
  explicit TAddUserForm(QWidget* Owner = nullptr);
  ~TAddUserForm() override;

  QLineEdit* LoginEdit;
  QLabel* LoginHintLabel;
  TPasswordEdit* PW1Edit;
  TPasswordEdit* PW2Edit;
  QLabel* PWMsgLabel;
  QLineEdit* DescEdit;
  QComboBox* ComboBox1;
  TAlphaGfxButton* OKButton;
  TAlphaGfxButton* CancelButton;

  // 1, 2 or 3 for the chosen type; 0 without a choice.
  int GetAccountType() const;
  // The rights rows beside the type box ("Yes"/"No").
  QString RightText(int Row) const;

  void OKButtonClick();

 private:
  void UpdateOKButton();
  void UpdateHints();

  std::unique_ptr<TAccountTypeBox> typeBox_;
  QPalette hintPalette_;
};

// The texts both account dialogs show under their password fields.
inline constexpr char kPasswordMismatchText[] =
    "The two password fields are not identical, please verify your input.";
inline constexpr char kPasswordTooShortText[] = "The password is too short.";
// Shortest password the dialogs accept.
inline constexpr int kMinAccountPasswordLength = 5;

// A masked password field of the account dialogs (at most 60 characters).
TPasswordEdit* AccountPasswordEdit(QWidget* Parent);
// The password checks both dialogs make on OK: when the two fields differ or the password is
// too short, Hint says so in red, the second field is emptied, the first takes the focus and
// the result is false.
bool CheckAccountPasswords(QLineEdit* PW1, QLineEdit* PW2, QLabel* Hint);
// Whether the problem Hint shows after CheckAccountPasswords has been mended by the fields as
// they are now: the two fields are equal again, or the password is long enough. The dialogs
// then put their ordinary hint back at once instead of keeping the red text until OK.
bool AccountPasswordHintMended(const QLineEdit* PW1, const QLineEdit* PW2, const QLabel* Hint);

}  // namespace kelvara
