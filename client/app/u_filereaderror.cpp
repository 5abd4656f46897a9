/*
 * Builds the dialog shown when a file cannot be accessed. It shows the file's name and three
 * buttons. Each button stores its TKelvaraCSClientFileOpenErrorAction in Action before closing
 * with mrOK, so the caller reads the choice from Action, not from the result code.
 */
#include "client/app/u_filereaderror.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>

#include "client/app/common/ModalResult.h"
#include "controls/ReadOnlyField.h"

namespace kelvara {

TFileReadErrorForm::TFileReadErrorForm(QWidget* Owner) : TKelvaraForm(Owner) {
  setWindowTitle(QStringLiteral("File Access Error"));
  auto* top = new QVBoxLayout(this);
  auto* head = new QHBoxLayout;
  auto* icon = new QLabel(this);
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32));
  icon->setAlignment(Qt::AlignTop);
  head->addWidget(icon);
  auto* body = new QVBoxLayout;
  body->addWidget(new QLabel(QStringLiteral("Error accessing the following file:"), this));
  FileNameEdit = new TReadOnlyField(this);
  FileNameEdit->setObjectName(QStringLiteral("FileNameEdit"));
  FileNameEdit->setMinimumWidth(400);
  body->addWidget(FileNameEdit);
  body->addWidget(
      new QLabel(QStringLiteral("The file is probably in use by another application."), this));
  head->addLayout(body, 1);
  top->addLayout(head);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(new QLabel(QStringLiteral("Action:"), this));
  buttons->addStretch(1);
  // Each lambda captures its action by value, so it keeps its own copy after this helper returns.
  // Auto-default is off, so focus alone never makes a button default.
  auto button = [&](const QString& text, TKelvaraCSClientFileOpenErrorAction action) {
    auto* b = new QPushButton(text, this);
    b->setAutoDefault(false);
    connect(b, &QPushButton::clicked, this, [this, action] {
      // Action is set before done, so the value is in place when the caller's modal run returns.
      Action = action;
      done(mrOK);
    });
    buttons->addWidget(b);
    return b;
  };
  RetryButton = button(QStringLiteral("&Retry"), TKelvaraCSClientFileOpenErrorAction::oeaRetry);
  SkipButton = button(QStringLiteral("&Skip"), TKelvaraCSClientFileOpenErrorAction::oeaSkip);
  AbortButton = button(QStringLiteral("&Abort"), TKelvaraCSClientFileOpenErrorAction::oeaAbort);
  top->addLayout(buttons);
  Localize();
}

void TFileReadErrorForm::showEvent(QShowEvent* e) {
  TKelvaraForm::showEvent(e);
  // Set on every show, so Enter chooses Retry each time the dialog appears.
  RetryButton->setDefault(true);
  RetryButton->setFocus();
}

}  // namespace kelvara
