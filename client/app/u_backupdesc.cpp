/*
 * Builds the dialog that asks for a description of a backup run and returns the memo's text
 * trimmed for storage. Start Backup ends it with mrOK and Cancel with mrCancel.
 */
#include "client/app/u_backupdesc.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "client/app/common/ModalResult.h"
#include "controls/GfxPageHeader.h"

namespace kelvara {

TBackupDescForm::TBackupDescForm(QWidget* Owner) : TKelvaraForm(Owner) {
  setWindowTitle(QStringLiteral("Backup Description"));
  auto* content = CreateBannerLayout(this, QStringLiteral("Backup Description"));
  content->addWidget(
      new QLabel(QStringLiteral("Enter a comment or description for this backup run."), this));
  BackupDescMemo = new TDescriptionMemo(this);
  BackupDescMemo->setObjectName(QStringLiteral("BackupDescMemo"));
  content->addWidget(BackupDescMemo, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  StartButton = new QPushButton(QStringLiteral("&Start Backup"), this);
  CancelButton = new QPushButton(QStringLiteral("&Cancel"), this);
  // Neither button becomes default when it takes focus, so Enter alone neither starts the backup
  // nor cancels it.
  StartButton->setAutoDefault(false);
  CancelButton->setAutoDefault(false);
  connect(StartButton, &QPushButton::clicked, this, [this] { done(mrOK); });
  connect(CancelButton, &QPushButton::clicked, this, [this] { done(mrCancel); });
  buttons->addWidget(StartButton);
  buttons->addWidget(CancelButton);
  content->addLayout(buttons);
  resize(480, 320);
  Localize();
}

std::string TBackupDescForm::GetDescription() const {
  // The text is converted to UTF-8 before cutting, so the limit counts bytes, not characters: 2000
  // two-byte characters make 4000 bytes and get cut.
  return CutUtf8(BackupDescMemo->toPlainText().toStdString(), kMaxDescriptionLength);
}

}  // namespace kelvara
