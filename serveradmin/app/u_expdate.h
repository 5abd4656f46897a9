// TExpiryDateForm ("Set Expiry Date"): a date picker for the new expiry date of the selected
// archives; the caller reads the picked date after OK. GUI thread only.
#pragma once

#include <QDateEdit>
#include <QPushButton>

#include "controls/KelvaraForm.h"

namespace kelvara {

class TExpiryDateForm : public TKelvaraForm {
  Q_OBJECT
 public:
  explicit TExpiryDateForm(QWidget* Owner = nullptr);

  QDateTimeEdit* DatePicker;
  QPushButton* OKButton;
  QPushButton* CancelButton;
};

}  // namespace kelvara
