// TFileDescInfoForm: the properties of one archived file or folder entry. A plain dialog (not a
// TKelvaraForm) that puts itself over its owner before showing modally; the caller sets the
// caption. GUI thread only.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "code/KelvaraStorage.h"

namespace kelvara {

class TFileDescInfoForm : public QDialog {
  Q_OBJECT
 public:
  explicit TFileDescInfoForm(QWidget* Owner = nullptr);

  // Fills the dialog; with Show it runs modally over the owner and returns the result.
  int ShowFile(const TKelvaraArchiveFileDescriptor& FileDescriptor,
               const TKelvaraArchiveFolderDescriptor& FolderDescriptor, bool Show = true);

  QLabel* HeadingLabel;
  QLabel* IconImage;
  QLineEdit* NameEdit;
  QLineEdit* PathEdit;
  QLabel* SizeLabel;
  QLabel* CreationDateLabel;
  QLabel* LastModifiedLabel;
  QLabel* AttributesLabel;
  QLabel* StoredSizeLabel;
  QLineEdit* MD5Edit;
  QPushButton* CloseButton;

 private:
  QWidget* owner_;
};

}  // namespace kelvara
