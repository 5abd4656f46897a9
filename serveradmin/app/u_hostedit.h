// THostEditForm ("Host by IP address"): one IPv4 address of the IP filter list. OK keeps the
// dialog open with an error while inet_addr refuses the address. GUI thread only.
#pragma once

#include <QPushButton>
#include <QString>

#include "controls/KelvaraForm.h"
#include "serveradmin/app/IPAddressFields.h"

namespace kelvara {

class THostEditForm : public TKelvaraForm {
  Q_OBJECT
 public:
  explicit THostEditForm(QWidget* Owner = nullptr);

  QString GetAddress() const { return Address->Address(); }
  // Throws std::runtime_error for an address inet_addr refuses.
  void SetAddress(const QString& Text) { Address->SetAddress(Text); }

  TIPAddressFields* Address;
  QPushButton* OKButton;
  QPushButton* CancelButton;

 private:
  void OKButtonClick();
};

}  // namespace kelvara
