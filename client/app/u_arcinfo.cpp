/*
 * Builds and fills the archive properties dialog. The constructor lays out two group boxes of
 * labels under a banner. ShowArchive copies one descriptor's fields into those labels, shows the
 * locked note and marks the expiry date when the archive is locked, then sizes the window to its
 * content. It runs the dialog modally unless told only to fill it.
 */
#include "client/app/u_arcinfo.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

#include "client/app/ArchiveDialogSupport.h"
#include "controls/GfxPageHeader.h"
#include "client/app/common/ModalResult.h"
#include "code/Tools.h"
#include "controls/ElidedLabel.h"

namespace kelvara {

namespace {

// The widest the dialog grows for a long name: the names elide beyond it.
constexpr int kWidest = 640;

// The value can be selected with the mouse, so the user can copy it.
QLabel* ValueLabel(QWidget* parent, const char* name) {
  QLabel* label = CreateValueLabel(parent, name);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

// The elide mode decides which part of an overlong text stays visible; the object name is the same
// as the member the label is stored in.
TElidedLabel* NameLabel(QWidget* parent, const char* name, Qt::TextElideMode mode) {
  auto* label = new TElidedLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->SetElideMode(mode);
  return label;
}

}  // namespace

TArchiveInfoForm::TArchiveInfoForm(QWidget* Owner) : TKelvaraForm(Owner) {
  setWindowTitle(QStringLiteral("Properties"));
  auto* content = CreateBannerLayout(this, QStringLiteral("Properties"));
  auto* backup = new QGroupBox(QStringLiteral("Backup Details"), this);
  auto* backupForm = new QFormLayout(backup);
  // A backup name keeps its start and loses its end when too long.
  BackupNameLabel = NameLabel(this, "BackupNameLabel", Qt::ElideRight);
  CreationDateLabel = ValueLabel(this, "CreationDateLabel");
  NumFilesLabel = ValueLabel(this, "NumFilesLabel");
  ContentSizeLabel = ValueLabel(this, "ContentSizeLabel");
  backupForm->addRow(QStringLiteral("Backup Name"), BackupNameLabel);
  backupForm->addRow(QStringLiteral("Creation Date"), CreationDateLabel);
  backupForm->addRow(QStringLiteral("Number of Files"), NumFilesLabel);
  backupForm->addRow(QStringLiteral("Content Size"), ContentSizeLabel);
  content->addWidget(backup);
  auto* archive = new QGroupBox(QStringLiteral("Archive Details"), this);
  auto* archiveForm = new QFormLayout(archive);
  ArchiveIDLabel = ValueLabel(this, "ArchiveIDLabel");
  ExpiryDateLabel = ValueLabel(this, "ExpiryDateLabel");
  // A file name keeps its start and its end (the date and the extension).
  FileNameLabel = NameLabel(this, "FileNameLabel", Qt::ElideMiddle);
  ArchiveSizeLabel = ValueLabel(this, "ArchiveSizeLabel");
  archiveForm->addRow(QStringLiteral("Archive ID"), ArchiveIDLabel);
  archiveForm->addRow(QStringLiteral("Expiry Date"), ExpiryDateLabel);
  archiveForm->addRow(QStringLiteral("Filename"), FileNameLabel);
  archiveForm->addRow(QStringLiteral("Archive Size"), ArchiveSizeLabel);
  content->addWidget(archive);
  LockedNote = new QLabel(
      QStringLiteral("(*) The archive will currently not be deleted because it is needed to "
                     "restore the latest version of this backup series."),
      this);
  LockedNote->setWordWrap(true);
  LockedNote->hide();
  content->addWidget(LockedNote);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  CloseButton = new QPushButton(QStringLiteral("&Close"), this);
  CloseButton->setDefault(true);
  // Closing returns mrCancel, the only result the shown dialog gives.
  connect(CloseButton, &QPushButton::clicked, this, [this] { done(mrCancel); });
  buttons->addWidget(CloseButton);
  content->addLayout(buttons);
  setMinimumWidth(440);
  Localize();
}

int TArchiveInfoForm::ShowArchive(const TKelvaraArchiveDescriptor& ArchiveDescriptor, bool Show) {
  const TKelvaraArchiveDescriptor& a = ArchiveDescriptor;
  BackupNameLabel->setText(QString::fromStdString(a.BackupName));
  CreationDateLabel->setText(DefaultDateTimeText(a.CreationDate));
  NumFilesLabel->setText(QString::number(a.NumFiles));
  ContentSizeLabel->setText(QString::fromStdString(FormatByteSizeLong(a.ContentSize)));
  ArchiveIDLabel->setText(QString::fromStdString(ArchiveIDToStr(a.ArchiveID)));
  QString expiry = DefaultDateTimeText(a.ExpiryDate);
  // The "(*)" mark points to LockedNote, which is made visible on the next line under the same
  // condition.
  if (a.Locked) expiry += QStringLiteral(" (*)");
  ExpiryDateLabel->setText(expiry);
  LockedNote->setVisible(a.Locked);
  FileNameLabel->setText(QString::fromStdString(ExtractFileNameW(a.FileName)));
  ArchiveSizeLabel->setText(QString::fromStdString(FormatByteSizeLong(a.FileSize)));
  // As wide as the texts ask, up to the widest it grows (and its screen), and as high as that
  // width needs (the note wraps).
  int most = kWidest;
  // Leaves 40 pixels of the screen's available width free. With no screen known, kWidest alone is
  // the cap.
  if (const QScreen* screen = this->screen()) most = std::min(most, screen->availableGeometry().width() - 40);
  // The upper bound is raised to at least the minimum width, so clamp's low-not-above-high rule
  // holds on a narrow screen. For example, a size hint of 900 on a 1024-wide screen gives min(640,
  // 984) = 640.
  const int width = std::clamp(sizeHint().width(), minimumSizeHint().width(), std::max(most, minimumSizeHint().width()));
  // When the layout's height depends on its width (the wrapped note), the height is computed for
  // the chosen width but never below the minimum height.
  resize(width, hasHeightForWidth() ? std::max(heightForWidth(width), minimumSizeHint().height()) : sizeHint().height());
  // Returning mrNone tells the caller that no dialog ran.
  return Show ? ShowModal() : mrNone;
}

}  // namespace kelvara
