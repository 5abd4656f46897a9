/*
 * Builds the dialog of a single-file job item. SetFileName splits the path into name and folder
 * and reads the size and last change from the file system. Change lets the user pick another file,
 * refills the fields and marks the item modified. OK returns mrOK, and Cancel goes through reject.
 */
#include "client/app/u_fileitem.h"

#include <QDateTime>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QVBoxLayout>

#include "client/app/common/FilePicker.h"
#include "client/app/common/DialogFrame.h"
#include "client/app/common/DialogHeader.h"
#include "client/app/common/ModalResult.h"
#include "code/Tools.h"
#include "controls/GfxPageHeader.h"
#include "controls/ReadOnlyField.h"

namespace kelvara {

TFileItemForm::TFileItemForm(QWidget* Owner) : TKelvaraForm(Owner) {
  setWindowTitle("File");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 8);
  header_ = BuildDialogBanner(this, QStringLiteral("File"));
  outer->addWidget(header_);

  auto* form = new QFormLayout;
  form->setContentsMargins(12, 8, 12, 8);
  auto readOnly = [this] {
    auto* e = new TReadOnlyField(this);
    e->setMinimumWidth(380);
    return e;
  };
  nameEdit_ = readOnly();
  folderEdit_ = readOnly();
  sizeEdit_ = readOnly();
  dateEdit_ = readOnly();
  form->addRow("Name", nameEdit_);
  form->addRow("Folder", folderEdit_);
  form->addRow("Size", sizeEdit_);
  form->addRow("Last Modified", dateEdit_);
  outer->addLayout(form);

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(12, 0, 12, 0);
  changeButton_ = new QPushButton("Ch&ange...", this);
  okButton_ = new QPushButton("&OK", this);
  cancelButton_ = new QPushButton("&Cancel", this);
  okButton_->setDefault(true);
  buttons->addWidget(changeButton_);
  buttons->addStretch();
  buttons->addWidget(okButton_);
  buttons->addWidget(cancelButton_);
  outer->addLayout(buttons);
  connect(changeButton_, &QPushButton::clicked, this, &TFileItemForm::Change);
  connect(okButton_, &QPushButton::clicked, this, [this] { done(mrOK); });
  connect(cancelButton_, &QPushButton::clicked, this, &TFileItemForm::reject);
  Localize();
}

void TFileItemForm::SetFileName(const QString& Value) {
  fileName_ = Value;
  // Splits at the last "/": "/home/a/notes.txt" gives the name "notes.txt" and the folder
  // "/home/a/". With no "/", cut is -1, so the name is the whole text and the folder is empty.
  const qsizetype cut = Value.lastIndexOf('/');
  nameEdit_->setText(Value.mid(cut + 1));
  folderEdit_->setText(Value.left(cut + 1));
  const QFileInfo info(Value);
  // A path that is missing or is a folder shows "Unknown" for both size and date.
  if (info.exists() && info.isFile()) {
    sizeEdit_->setText(QString::fromStdString(FormatByteSizeLong(info.size())));
    const QLocale locale = QLocale::system();
    const QDateTime changed = info.lastModified();
    // Both the date and the time use the system locale's long format, joined by ", ".
    dateEdit_->setText(locale.toString(changed.date(), QLocale::LongFormat) + ", " +
                       locale.toString(changed.time(), QLocale::LongFormat));
  } else {
    sizeEdit_->setText("Unknown");
    dateEdit_->setText("Unknown");
  }
}

void TFileItemForm::Change() {
  TPickRequest request;
  request.Kind = TPickKind::OpenFile;
  request.Start = fileName_;
  request.Filter = kAllFilesFilter;
  const QString chosen = PickPath(this, request);
  // A cancelled pick (empty result) or a path that does not exist leaves fileName_, the fields and
  // modified_ as they were.
  if (chosen.isEmpty() || !QFileInfo::exists(chosen)) return;
  SetFileName(chosen);
  // Set only after a successful pick, so Modified stays false when Change is cancelled.
  modified_ = true;
}

}  // namespace kelvara
