/*
 * Dialog for the start and end IP address of a filter range, each a four-part field, with OK and
 * Cancel. The eight edit boxes form one chain for the automatic advance between fields. OK checks
 * both addresses and then their order before it ends the dialog with mrOK.
 */
#include "serveradmin/app/u_iprange.h"

#include <QLabel>
#include <QVBoxLayout>

#include "client/app/common/KelvaraMessageBox.h"
#include "client/app/common/ModalResult.h"
#include "serveradmin/app/AdminDialogSupport.h"

namespace kelvara {

TIPRangeForm::TIPRangeForm(QWidget* Owner) : TKelvaraForm(Owner) {
  setWindowTitle(QStringLiteral("IP Range"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 12);
  layout->addWidget(new QLabel(QStringLiteral("Start IP Address"), this));
  StartAddress = new TIPAddressFields(this);
  layout->addWidget(StartAddress);
  layout->addSpacing(6);
  layout->addWidget(new QLabel(QStringLiteral("End IP Address"), this));
  EndAddress = new TIPAddressFields(this);
  // The end fields get their own object names, IPEdit5 to IPEdit8, so they differ from the start
  // fields.
  for (int i = 0; i < 4; ++i)
    EndAddress->Field(i)->setObjectName(QStringLiteral("IPEdit%1").arg(i + 5));
  layout->addWidget(EndAddress);
  layout->addSpacing(8);
  // The chain runs on from the fourth box of the start to the first of the end.
  std::vector<QLineEdit*> all;
  for (int i = 0; i < 4; ++i) all.push_back(StartAddress->Field(i));
  for (int i = 0; i < 4; ++i) all.push_back(EndAddress->Field(i));
  new TIPFieldAdvance(all, this);
  AddDialogButtons(this, layout, OKButton, CancelButton);
  connect(OKButton, &QPushButton::clicked, this, [this] { OKButtonClick(); });
  setFixedSize(sizeHint().expandedTo(QSize(260, 0)));
  Localize();
}

void TIPRangeForm::OKButtonClick() {
  if (!IsFilterAddress(GetStartAddress()) || !IsFilterAddress(GetEndAddress())) {
    ShowErrorBox(QStringLiteral("Please specify correct IP addresses before you continue."),
                 QStringLiteral("Error"), this);
    return;
  }
  if (CompareIPAddresses(GetStartAddress(), GetEndAddress()) > 0) {
    ShowErrorBox(QStringLiteral("End IP address must be higher than the starting IP address."),
                 QStringLiteral("Error"), this);
    return;
  }
  done(mrOK);
}

}  // namespace kelvara
