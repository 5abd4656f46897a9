/*
 * Builds and fills the properties dialog of one archived file or folder entry. The constructor
 * lays out read-only fields for name, path, dates, attributes and storage details. ShowFile splits
 * the entry's name against its folder's path and chooses the texts and icon for a file or a
 * folder. When asked to show, it moves the dialog under its owner's top-level window and runs it
 * application-modal. The constructor's owner is kept in owner_ so ShowFile can find that window
 * later.
 */
#include "client/app/u_filedescinfo.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QStyle>
#include <QVBoxLayout>

#include "client/app/ArchiveDialogSupport.h"
#include "client/app/common/ModalResult.h"
#include "code/Tools.h"
#include "code/fastMd5.h"
#include "controls/ReadOnlyField.h"

namespace kelvara {

namespace {

// A frameless read-only edit, so long texts such as the path or checksum can be selected and
// scrolled.
QLineEdit* ReadOnlyEdit(QWidget* parent, const char* name) {
  auto* edit = new TReadOnlyField(parent);
  edit->setObjectName(QString::fromLatin1(name));
  edit->setFrame(false);
  return edit;
}

// Shown as a folder's size and as a deduplicated file's stored size.
const QString kNotAvailable = QStringLiteral("not available");

}  // namespace

TFileDescInfoForm::TFileDescInfoForm(QWidget* Owner) : QDialog(Owner), owner_(Owner) {
  auto* top = new QVBoxLayout(this);
  auto* head = new QHBoxLayout;
  IconImage = new QLabel(this);
  IconImage->setFixedSize(32, 32);
  head->addWidget(IconImage);
  HeadingLabel = new QLabel(this);
  QFont bold = HeadingLabel->font();
  bold.setBold(true);
  HeadingLabel->setFont(bold);
  head->addWidget(HeadingLabel, 1);
  top->addLayout(head);
  auto* form = new QFormLayout;
  NameEdit = ReadOnlyEdit(this, "NameEdit");
  PathEdit = ReadOnlyEdit(this, "PathEdit");
  SizeLabel = CreateValueLabel(this, "SizeLabel");
  CreationDateLabel = CreateValueLabel(this, "CreationDateLabel");
  LastModifiedLabel = CreateValueLabel(this, "LastModifiedLabel");
  AttributesLabel = CreateValueLabel(this, "AttributesLabel");
  form->addRow(QStringLiteral("Original Name"), NameEdit);
  form->addRow(QStringLiteral("Original Path"), PathEdit);
  form->addRow(QStringLiteral("Original Size"), SizeLabel);
  form->addRow(QStringLiteral("Creation Date"), CreationDateLabel);
  form->addRow(QStringLiteral("Last Modified"), LastModifiedLabel);
  form->addRow(QStringLiteral("Attributes"), AttributesLabel);
  top->addLayout(form);
  auto* storage = new QGroupBox(QStringLiteral("Storage Details"), this);
  auto* storageForm = new QFormLayout(storage);
  StoredSizeLabel = CreateValueLabel(this, "StoredSizeLabel");
  MD5Edit = ReadOnlyEdit(this, "MD5Edit");
  storageForm->addRow(QStringLiteral("Stored Size"), StoredSizeLabel);
  storageForm->addRow(QStringLiteral("MD5 Checksum"), MD5Edit);
  top->addWidget(storage);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  CloseButton = new QPushButton(QStringLiteral("&Close"), this);
  CloseButton->setDefault(true);
  connect(CloseButton, &QPushButton::clicked, this, [this] { done(mrCancel); });
  buttons->addWidget(CloseButton);
  top->addLayout(buttons);
  setMinimumWidth(560);
}

int TFileDescInfoForm::ShowFile(const TKelvaraArchiveFileDescriptor& FileDescriptor,
                                const TKelvaraArchiveFolderDescriptor& FolderDescriptor,
                                bool Show) {
  const TKelvaraArchiveFileDescriptor& f = FileDescriptor;
  const bool folder = f.IsFolder();
  // A folder entry's name ends with "/": its own name is the last part before it.
  const std::string relative = folder ? ExcludeTrailingBackslashA(f.FileName) : f.FileName;
  // The path field joins the folder's path with whatever directory part the entry's relative name
  // has; the name field gets only the last part.
  PathEdit->setText(QString::fromStdString(IncludeTrailingBackslashA(FolderDescriptor.Path) +
                                           ExtractFilePathW(relative)));
  NameEdit->setText(QString::fromStdString(ExtractFileNameW(relative)));
  // The file icons of the resource module are not part of this program yet: the style's icons
  // stand in for them.
  IconImage->setPixmap(
      style()->standardIcon(folder ? QStyle::SP_DirIcon : QStyle::SP_FileIcon).pixmap(32, 32));
  if (folder) {
    SizeLabel->setText(kNotAvailable);
    HeadingLabel->setText(QStringLiteral("Folder Details"));
  } else {
    SizeLabel->setText(QString::fromStdString(FormatByteSizeLong(f.FileSize)));
    HeadingLabel->setText(QStringLiteral("File Details"));
  }
  // A deduplicated entry shows no stored size of its own.
  StoredSizeLabel->setText((f.Flags & FileFlagDeduplicated) != 0
                               ? kNotAvailable
                               : QString::fromStdString(FormatByteSizeLong(f.CompressedSize)));
  CreationDateLabel->setText(DefaultDateTimeText(f.CreationDate));
  LastModifiedLabel->setText(DefaultDateTimeText(f.LastModified));
  MD5Edit->setText(QString::fromStdString(MD5DigestToStr(f.FileMD5)));
  // Each of the three attributes has a fixed slot followed by a space, so a read-only system file
  // reads "[Read-only]  [System] ".
  QString attributes;
  if (f.Flags & FileFlagReadOnly) attributes += QStringLiteral("[Read-only]");
  attributes += ' ';
  if (f.Flags & FileFlagHidden) attributes += QStringLiteral("[Hidden]");
  attributes += ' ';
  if (f.Flags & FileFlagSystem) attributes += QStringLiteral("[System]");
  attributes += ' ';
  AttributesLabel->setText(attributes);
  // Resizes to fit the new texts, including when the dialog is only filled and not shown.
  adjustSize();
  // Without Show, the dialog is only filled, for callers that look at the fields.
  if (!Show) return mrNone;
  // The dialog stays over its owner's window and blocks it while it runs.
  if (owner_ && owner_->window() != parentWidget()) setParent(owner_->window(), windowFlags());
  // Application modality blocks every window of the program while exec runs, not only the owner.
  setWindowModality(Qt::ApplicationModal);
  // Close ends exec with mrCancel.
  return exec();
}

}  // namespace kelvara
