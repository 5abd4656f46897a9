/*
 * Dialog with one four-part address field and OK/Cancel buttons for a single IP filter entry. OK
 * accepts only an address that IsFilterAddress approves; otherwise it shows an error and the
 * dialog stays open.
 */
#include "serveradmin/app/u_hostedit.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "client/app/common/KelvaraMessageBox.h"
#include "client/app/common/ModalResult.h"
#include "serveradmin/app/AdminDialogSupport.h"

namespace kelvara {

THostEditForm::THostEditForm(QWidget* Owner) : TKelvaraForm(Owner) {
  setWindowTitle(QStringLiteral("Host by IP address"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 12);
  layout->addWidget(new QLabel(QStringLiteral("IP Address"), this));
  Address = new TIPAddressFields(this);
  layout->addWidget(Address);
  layout->addSpacing(8);
  AddDialogButtons(this, layout, OKButton, CancelButton, QStringLiteral("OK"),
                   QStringLiteral("Cancel"));
  connect(OKButton, &QPushButton::clicked, this, [this] { OKButtonClick(); });
  setFixedSize(sizeHint().expandedTo(QSize(260, 0)));
  Localize();
}

// The dialog ends with mrOK only after the check, so a caller reading GetAddress after OK gets an
// accepted address.
void THostEditForm::OKButtonClick() {
  if (!IsFilterAddress(GetAddress())) {
    ShowErrorBox(QStringLiteral("Please specify a correct IP address before you continue."),
                 QStringLiteral("Error"), this);
    return;
  }
  done(mrOK);
}

}  // namespace kelvara
