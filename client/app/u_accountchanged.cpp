/*
 * Shows a dialog that asks whether the account now logged in replaces the one remembered from the
 * last session. The texts are built with the placeholders <accountname> and <oldaccount>, and
 * showEvent replaces them with NewAccount and OldAccount in quotes, so both fields must be set
 * before the dialog is shown. Each answer is a row in the body made of a button and an
 * explanation. The Yes button carries mrYes and the No button carries mrNo.
 */
#include "client/app/u_accountchanged.h"

#include <QGridLayout>
#include <QVBoxLayout>

#include "client/app/common/DialogFrame.h"
#include "client/app/common/ModalResult.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/GradientPageFooter.h"

namespace kelvara {

TAccountChangedDialogForm::TAccountChangedDialogForm(QWidget* Owner) : TKelvaraForm(Owner) {
  setWindowTitle(QStringLiteral("Confirm Account Change"));
  const TDialogFrame frame = BuildDialogFrame(this, QStringLiteral("Confirm Account Change"));
  auto* body = new QVBoxLayout(frame.Body);
  body->setContentsMargins(20, 14, 20, 16);
  InfoLabel = PlainLabel(QStringLiteral("Your current account name is different from the account "
                                        "named used for the last session."),
                         frame.Body);
  InfoLabel->setWordWrap(true);
  body->addWidget(InfoLabel);
  body->addSpacing(6);
  QuestionLabel = PlainLabel(QStringLiteral("Is <accountname> your new backup account?"), frame.Body);
  QFont bold = QuestionLabel->font();
  bold.setBold(true);
  QuestionLabel->setFont(bold);
  body->addWidget(QuestionLabel);
  body->addSpacing(10);

  auto* choices = new QGridLayout;
  choices->setHorizontalSpacing(12);
  choices->setVerticalSpacing(8);
  body->addLayout(choices);
  // Builds one answer row: a 90×26 button in column 0 that carries the given modal result, and a
  // wrapping label in column 1. The label is written back through the reference and the button is
  // returned.
  auto choice = [&](int row, const char* caption, int result, const char* text, QLabel*& label) {
    auto* button = new TAlphaGfxButton(frame.Body);
    button->SetCaption(QString::fromLatin1(caption));
    button->SetIconIndex(-1);
    button->SetModalResult(result);
    button->setFixedSize(90, 26);
    label = PlainLabel(QString::fromLatin1(text), frame.Body);
    label->setWordWrap(true);
    label->setMinimumWidth(320);
    choices->addWidget(button, row, 0);
    choices->addWidget(label, row, 1);
    return button;
  };
  YesButton = choice(0, "Yes", mrYes, "Yes, <accountname> is my new main backup account.", YesLabel);
  NoButton = choice(1, "No", mrNo, "No, <oldaccount> is still my main backup account.", NoLabel);
  YesButton->SetDefault(true);
  body->addStretch(1);
  // The answer buttons sit in the body, so the frame's own footer is not used.
  frame.Footer->hide();
  Localize();
}

// Replacement works on each label's current text and ignores case. With NewAccount "bob" the
// question becomes: Is "bob" your new backup account? After the first show the placeholders are
// gone, so later changes to the names do not reach the labels.
void TAccountChangedDialogForm::showEvent(QShowEvent* Event) {
  const QString quotedNew = QLatin1Char('"') + NewAccount + QLatin1Char('"');
  const QString quotedOld = QLatin1Char('"') + OldAccount + QLatin1Char('"');
  for (QLabel* label : {QuestionLabel, YesLabel, NoLabel}) {
    QString text = label->text();
    text.replace(QStringLiteral("<accountname>"), quotedNew, Qt::CaseInsensitive);
    text.replace(QStringLiteral("<oldaccount>"), quotedOld, Qt::CaseInsensitive);
    label->setText(text);
  }
  // The names make the question wider: the window takes its new size now, before it is
  // mapped, not from a layout request that comes after it is already on the screen.
  if (QLayout* outer = layout()) outer->activate();
  TKelvaraForm::showEvent(Event);
}

}  // namespace kelvara
