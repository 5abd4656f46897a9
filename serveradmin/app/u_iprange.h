// TIPRangeForm ("IP Range"): an address range of the IP filter list. OK keeps the dialog open
// with an error while inet_addr refuses either address or the end lies below the start; a
// range of one address is accepted. GUI thread only.
#pragma once

#include <QPushButton>
#include <QString>

#include "controls/KelvaraForm.h"
#include "serveradmin/app/IPAddressFields.h"

namespace kelvara {

class TIPRangeForm : public TKelvaraForm {
  Q_OBJECT
 public:
  explicit TIPRangeForm(QWidget* Owner = nullptr);

  QString GetStartAddress() const { return StartAddress->Address(); }
  QString GetEndAddress() const { return EndAddress->Address(); }
  // Throw std::runtime_error for an address inet_addr refuses.
  void SetStartAddress(const QString& Text) { StartAddress->SetAddress(Text); }
  void SetEndAddress(const QString& Text) { EndAddress->SetAddress(Text); }

  TIPAddressFields* StartAddress;  // IPEdit1 to IPEdit4
  TIPAddressFields* EndAddress;    // IPEdit5 to IPEdit8
  QPushButton* OKButton;
  QPushButton* CancelButton;

 private:
  void OKButtonClick();
};

}  // namespace kelvara
