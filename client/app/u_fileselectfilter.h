// TFileFilterSelectForm: asks for the wildcard that extends a selection; the caller reads the
// pattern from Edit1 after mrOK. OK is enabled only while the trimmed pattern is not empty.
// GUI thread only.
#pragma once

#include <QLineEdit>
#include <QPushButton>

#include "controls/KelvaraForm.h"

namespace kelvara {

class TFileFilterSelectForm : public TKelvaraForm {
  Q_OBJECT
 public:
  explicit TFileFilterSelectForm(QWidget* Owner = nullptr);

  QLineEdit* Edit1;
  QPushButton* OKButton;
  QPushButton* CancelButton;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void UpdateOK();
};

}  // namespace kelvara
