// TAccountChangedDialogForm ("Confirm Account Change"): asks whether the account just logged in
// (NewAccount) replaces the remembered one (OldAccount); mrYes: remember the new one, mrNo: keep
// the old one. The names are put into the question labels when the dialog is shown. GUI thread
// only.
#pragma once

#include <QLabel>
#include <QString>

#include "controls/KelvaraForm.h"

namespace kelvara {

class TAlphaGfxButton;

class TAccountChangedDialogForm : public TKelvaraForm {
  Q_OBJECT
 public:
  explicit TAccountChangedDialogForm(QWidget* Owner = nullptr);

  QString NewAccount;
  QString OldAccount;

  QLabel* InfoLabel;
  QLabel* QuestionLabel;
  QLabel* YesLabel;
  QLabel* NoLabel;
  TAlphaGfxButton* YesButton;
  TAlphaGfxButton* NoButton;

 protected:
  void showEvent(QShowEvent* Event) override;
};

}  // namespace kelvara
