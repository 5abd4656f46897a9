// TChangePassForm ("Change Password"): collects the old and the new password (twice) for the
// account the caller puts into LoginEdit; mrOK when the new password was entered twice alike and
// is long enough. The caller hands the passwords to the client component. GUI thread only.
#pragma once

#include <QLabel>
#include <QLineEdit>

#include "controls/KelvaraForm.h"

namespace kelvara {

class TAlphaGfxButton;
class TPasswordEdit;

class TChangePassForm : public TKelvaraForm {
  Q_OBJECT
 public:
  explicit TChangePassForm(QWidget* Owner = nullptr);

  QLineEdit* LoginEdit;
  TPasswordEdit* OldPWEdit;
  TPasswordEdit* NewPW1Edit;
  TPasswordEdit* NewPW2Edit;
  QLabel* MsgLabel;
  TAlphaGfxButton* OKButton;
  TAlphaGfxButton* CancelButton;

  void OKButtonClick();

 private:
  void UpdateOKButton();
  void ShowError(const QString& Text);
};

}  // namespace kelvara
