// TArchiveInfoForm: the properties of one archive of the archive list (ShowArchive fills the
// values and runs the dialog). GUI thread only.
#pragma once

#include <QLabel>
#include <QPushButton>

#include "code/KelvaraTypes.h"
#include "controls/ElidedLabel.h"
#include "controls/KelvaraForm.h"

namespace kelvara {

class TArchiveInfoForm : public TKelvaraForm {
  Q_OBJECT
 public:
  explicit TArchiveInfoForm(QWidget* Owner = nullptr);

  // Fills the dialog from the descriptor; Show false only fills it (tests look at it then).
  int ShowArchive(const TKelvaraArchiveDescriptor& ArchiveDescriptor, bool Show = true);

  // A backup name or file name longer than the dialog is elided, whole in its tooltip.
  TElidedLabel* BackupNameLabel;
  QLabel* CreationDateLabel;
  QLabel* NumFilesLabel;
  QLabel* ContentSizeLabel;
  QLabel* ArchiveIDLabel;
  QLabel* ExpiryDateLabel;
  TElidedLabel* FileNameLabel;
  QLabel* ArchiveSizeLabel;
  QLabel* LockedNote;
  QPushButton* CloseButton;
};

}  // namespace kelvara
