// TRetPeriodSelectForm ("Retention Period"): the archive retention period as a number with up
// and down buttons (minimum 1; maximum 10 for years, else 1000) and a unit. SetPeriod reads an
// expression such as "30d", GetPeriod writes one. GUI thread only.
#pragma once

#include <QComboBox>
#include <QPushButton>
#include <QString>

#include "controls/EnhControls.h"
#include "controls/KelvaraForm.h"

namespace kelvara {

class TRetPeriodSelectForm : public TKelvaraForm {
  Q_OBJECT
 public:
  explicit TRetPeriodSelectForm(QWidget* Owner = nullptr);

  // Throws std::runtime_error "Invalid Expression for Retention Period!" for a text that is
  // not digits followed by one of d, w, m, y (any case).
  void SetPeriod(const QString& Text);
  QString GetPeriod() const;

  TUpDownEdit* PeriodEdit;
  QComboBox* UnitCombobox;
  QPushButton* OKButton;
  QPushButton* CancelButton;

 private:
  void UnitChange();
};

}  // namespace kelvara
