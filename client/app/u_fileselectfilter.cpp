/*
 * Builds a dialog that asks for one wildcard pattern and closes with mrOK or mrCancel from its two
 * buttons. The constructor lays out the widgets and wires the signals, then runs UpdateOK once so
 * OK starts disabled over the empty edit. showEvent puts the focus into the edit each time the
 * dialog appears.
 */
#include "client/app/u_fileselectfilter.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "client/app/common/ModalResult.h"

namespace kelvara {

TFileFilterSelectForm::TFileFilterSelectForm(QWidget* Owner) : TKelvaraForm(Owner) {
  setWindowTitle(QStringLiteral("Extend Selection"));
  auto* top = new QVBoxLayout(this);
  auto* prompt = new QLabel(
      QStringLiteral("Extend the current selection by all files that match the following filter:"),
      this);
  prompt->setWordWrap(true);
  top->addWidget(prompt);
  Edit1 = new QLineEdit(this);
  Edit1->setObjectName(QStringLiteral("Edit1"));
  top->addWidget(Edit1);
  top->addWidget(new QLabel(QStringLiteral("Example: *.txt"), this));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  OKButton = new QPushButton(QStringLiteral("&OK"), this);
  OKButton->setDefault(true);
  CancelButton = new QPushButton(QStringLiteral("&Cancel"), this);
  buttons->addWidget(OKButton);
  buttons->addWidget(CancelButton);
  top->addLayout(buttons);
  setMinimumWidth(380);
  // Every edit re-evaluates OK, so a pattern of only spaces keeps it disabled.
  connect(Edit1, &QLineEdit::textChanged, this, [this] { UpdateOK(); });
  connect(OKButton, &QPushButton::clicked, this, [this] { done(mrOK); });
  connect(CancelButton, &QPushButton::clicked, this, [this] { done(mrCancel); });
  UpdateOK();
  Localize();
}

void TFileFilterSelectForm::showEvent(QShowEvent* e) {
  TKelvaraForm::showEvent(e);
  // Focus is set after the base show handling, so typing goes into the pattern at once.
  Edit1->setFocus();
}

// Example: "  *.txt " trims to "*.txt" and enables OK; "   " trims to empty and disables it.
void TFileFilterSelectForm::UpdateOK() { OKButton->setEnabled(!Edit1->text().trimmed().isEmpty()); }

}  // namespace kelvara
