// TUserRecoverForm ("Recover Account Names"): lists every user that owns archives in the
// storage catalogue; those without an account ("Already Found" "No", checked) can be given new
// accounts of the normal type with one password, those with one ("Yes") cannot be changed.
// "Recover" creates the checked accounts in the settings database. Local mode only, with the
// server stopped; GUI thread only.
#pragma once

#include <QLineEdit>
#include <QTreeWidget>

#include "controls/KelvaraForm.h"

namespace kelvara {

class TAlphaGfxButton;
class TKelvaraConfigDatabase;
class TKelvaraStorageDatabase;

class TUserRecoverForm : public TKelvaraForm {
  Q_OBJECT
 public:
  TUserRecoverForm(QWidget* Owner, TKelvaraConfigDatabase& ConfigDB, TKelvaraStorageDatabase& StorageDB);

  QTreeWidget* ListView2;
  QLineEdit* Edit1;
  TAlphaGfxButton* RecoverButton;
  TAlphaGfxButton* CancelButton;

  // Names of the accounts created by the last "Recover".
  const QStringList& Recovered() const { return recovered_; }

  void RecoverButtonClick();

 private:
  TKelvaraConfigDatabase& configDB_;
  QStringList recovered_;
};

}  // namespace kelvara
