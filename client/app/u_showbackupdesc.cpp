/*
 * Shows a backup's title, creation time and description in a read-only memo. The caller fills them
 * through the setters and reads the memo back through GetDescription. The Save button maps to mrOK
 * and Close to mrCancel. Save starts hidden, and the dialog itself never makes the memo writable.
 */
#include "client/app/u_showbackupdesc.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "client/app/common/ModalResult.h"
#include "controls/GfxPageHeader.h"

namespace kelvara {

TShowBackupDescForm::TShowBackupDescForm(QWidget* Owner) : TKelvaraForm(Owner) {
  setWindowTitle(QStringLiteral("Backup Description"));
  auto* content = CreateBannerLayout(this, QStringLiteral("Backup Description"));
  auto* form = new QFormLayout;
  TitleLabel = new TElidedLabel(this);
  TitleLabel->setObjectName(QStringLiteral("TitleLabel"));
  DateLabel = new QLabel(this);
  DateLabel->setObjectName(QStringLiteral("DateLabel"));
  form->addRow(QStringLiteral("Backup Title"), TitleLabel);
  form->addRow(QStringLiteral("Backup Created"), DateLabel);
  content->addLayout(form);
  BackupDescMemo = new TDescriptionMemo(this);
  BackupDescMemo->setObjectName(QStringLiteral("BackupDescMemo"));
  BackupDescMemo->setReadOnly(true);
  // Read, a description wraps at the memo's edge; only typing one keeps each line whole.
  BackupDescMemo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  content->addWidget(BackupDescMemo, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  SaveButton = new QPushButton(QStringLiteral("&Save"), this);
  // Save is hidden by default. A caller that allows editing shows it.
  SaveButton->hide();
  CloseButton = new QPushButton(QStringLiteral("&Close"), this);
  // Neither button is auto-default, so focus moving onto one does not make it the default button.
  SaveButton->setAutoDefault(false);
  CloseButton->setAutoDefault(false);
  connect(SaveButton, &QPushButton::clicked, this, [this] { done(mrOK); });
  connect(CloseButton, &QPushButton::clicked, this, [this] { done(mrCancel); });
  buttons->addWidget(SaveButton);
  buttons->addWidget(CloseButton);
  content->addLayout(buttons);
  resize(480, 340);
  Localize();
}

void TShowBackupDescForm::SetBackupTitle(const std::string& Title) {
  TitleLabel->setText(QString::fromStdString(Title));
}

// The date is formatted by DefaultDateTimeText.
void TShowBackupDescForm::SetBackupDate(TDateTime Time) { DateLabel->setText(DefaultDateTimeText(Time)); }

void TShowBackupDescForm::SetDescription(const std::string& Text) {
  BackupDescMemo->setPlainText(QString::fromStdString(Text));
}

// Linux's 8-bit code page is UTF-8, so the conversion for the server loses no characters.
std::string TShowBackupDescForm::GetDescription() const {
  // toStdString yields UTF-8. CutUtf8 then limits the result to kMaxDescriptionLength bytes.
  return CutUtf8(BackupDescMemo->toPlainText().toStdString(), kMaxDescriptionLength);
}

}  // namespace kelvara
