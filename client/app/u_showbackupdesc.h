// TShowBackupDescForm: shows an archive's description read-only ("&Close", mrCancel). The caller
// may make the memo writable and show "&Save" (mrOK) to edit the description. GUI thread only.
#pragma once

#include <QLabel>
#include <QPushButton>

#include <string>

#include "client/app/ArchiveDialogSupport.h"
#include "code/DateUtils.h"
#include "controls/ElidedLabel.h"
#include "controls/KelvaraForm.h"

namespace kelvara {

class TShowBackupDescForm : public TKelvaraForm {
  Q_OBJECT
 public:
  explicit TShowBackupDescForm(QWidget* Owner = nullptr);

  void SetBackupTitle(const std::string& Title);
  void SetBackupDate(TDateTime Time);
  // Text: UTF-8.
  void SetDescription(const std::string& Text);
  // The memo's text as UTF-8, at most 3500 bytes and never cut inside a character.
  std::string GetDescription() const;

  // A title longer than the dialog is elided, whole in its tooltip.
  TElidedLabel* TitleLabel;
  QLabel* DateLabel;
  TDescriptionMemo* BackupDescMemo;
  QPushButton* SaveButton;
  QPushButton* CloseButton;
};

}  // namespace kelvara
