// TBackupDescForm: the description a user gives a backup run before it starts ("&Start Backup"
// mrOK, "&Cancel" mrCancel). GUI thread only.
#pragma once

#include <QPushButton>

#include <string>

#include "client/app/ArchiveDialogSupport.h"
#include "controls/KelvaraForm.h"

namespace kelvara {

class TBackupDescForm : public TKelvaraForm {
  Q_OBJECT
 public:
  explicit TBackupDescForm(QWidget* Owner = nullptr);

  // The memo's text as UTF-8, at most 3500 bytes and never cut inside a character.
  std::string GetDescription() const;

  TDescriptionMemo* BackupDescMemo;
  QPushButton* StartButton;
  QPushButton* CancelButton;
};

}  // namespace kelvara
