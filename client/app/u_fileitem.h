// TFileItemForm: shows one single-file item of a backup job (name, folder, size, last change)
// and lets the user pick another file in its place. GUI thread only.
#pragma once

#include <QLineEdit>
#include <QPushButton>
#include <QString>

#include "controls/KelvaraForm.h"

namespace kelvara {

class TGfxPageHeader;

class TFileItemForm : public TKelvaraForm {
  Q_OBJECT
 public:
  explicit TFileItemForm(QWidget* Owner = nullptr);

  // Stores the full path and fills the four fields.
  void SetFileName(const QString& Value);
  const QString& FileName() const { return fileName_; }
  bool Modified() const { return modified_; }

  QLineEdit* NameEdit() const { return nameEdit_; }
  QLineEdit* FolderEdit() const { return folderEdit_; }
  QLineEdit* SizeEdit() const { return sizeEdit_; }
  QLineEdit* DateEdit() const { return dateEdit_; }
  QPushButton* ChangeButton() const { return changeButton_; }
  QPushButton* OKButton() const { return okButton_; }

 private:
  void Change();

  QString fileName_;
  bool modified_ = false;
  TGfxPageHeader* header_ = nullptr;
  QLineEdit* nameEdit_ = nullptr;
  QLineEdit* folderEdit_ = nullptr;
  QLineEdit* sizeEdit_ = nullptr;
  QLineEdit* dateEdit_ = nullptr;
  QPushButton* changeButton_ = nullptr;
  QPushButton* okButton_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
};

// The filter of the job editor's file dialogs.
inline constexpr char kAllFilesFilter[] = "All Files|*.*";

}  // namespace kelvara
