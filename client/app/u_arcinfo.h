// TArchiveInfoForm: the properties of one archive of the archive list (ShowArchive fills the
// values and runs the dialog). GUI thread only.
#pragma once

#include <QLabel>
#include <QPushButton>

#include "code/KelvaraTypes.h"
#include "controls/KelvaraForm.h"

namespace kelvara {

class TArchiveInfoForm : public TKelvaraForm {
  Q_OBJECT
 public:
  explicit TArchiveInfoForm(QWidget* Owner = nullptr);

  // Fills the dialog from the descriptor; Show false only fills it (tests look at it then).
  int ShowArchive(const TKelvaraArchiveDescriptor& ArchiveDescriptor, bool Show = true);

  QLabel* BackupNameLabel;
  QLabel* CreationDateLabel;
  QLabel* NumFilesLabel;
  QLabel* ContentSizeLabel;
  QLabel* ArchiveIDLabel;
  QLabel* ExpiryDateLabel;
  QLabel* FileNameLabel;
  QLabel* ArchiveSizeLabel;
  QLabel* LockedNote;
  QPushButton* CloseButton;
};

}  // namespace kelvara
