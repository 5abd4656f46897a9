#include "serveradmin/app/u_expdate.h"

#include <QLabel>
#include <QVBoxLayout>

#include "client/app/common/ModalResult.h"
#include "serveradmin/app/AdminDialogSupport.h"

namespace kelvara {

TExpiryDateForm::TExpiryDateForm(QWidget* Owner) : TKelvaraForm(Owner) {
  setWindowTitle(QStringLiteral("Set Expiry Date"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 12);
  layout->addWidget(new QLabel(QStringLiteral("Adjust Expiry Date for selected archive(s):"), this));
  // A date-time box: the time it may hold is dropped by the caller, as the picker's was.
  DatePicker = new QDateTimeEdit(QDateTime::currentDateTime(), this);
  DatePicker->setCalendarPopup(true);
  DatePicker->setDisplayFormat(QStringLiteral("dd MMMM yyyy"));
  layout->addWidget(DatePicker);
  layout->addSpacing(8);
  AddDialogButtons(this, layout, OKButton, CancelButton);
  connect(OKButton, &QPushButton::clicked, this, [this] { done(mrOK); });
  setFixedSize(sizeHint().expandedTo(QSize(300, 0)));
  Localize();
}

}  // namespace kelvara
