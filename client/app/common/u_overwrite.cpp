/*
 * Builds the overwrite question: an icon, the file name in a read-only field, a grid of current
 * and archived size and date, and five answer buttons. Each button stores its oa value in the
 * global DialogOverwriteAnswer and closes the dialog with mrOK. When shown, the dialog reads that
 * same global to pick its default button, so the previous answer steers the next question.
 */
#include "client/app/common/u_overwrite.h"
#include "controls/ReadOnlyField.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QShowEvent>
#include <QStyle>
#include <QVBoxLayout>


namespace kelvara {

// Both the result of the last question and the input of the next one's default button; callers
// read and may preset it around ShowModal.
int DialogOverwriteAnswer = 0;

TOverwriteForm::TOverwriteForm(QWidget* Owner) : TKelvaraForm(Owner) {
  setWindowTitle(QStringLiteral("Confirmation"));
  auto* top = new QVBoxLayout(this);
  auto* head = new QHBoxLayout;
  auto* icon = new QLabel(this);
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(32, 32));
  icon->setAlignment(Qt::AlignTop);
  head->addWidget(icon);
  auto* body = new QVBoxLayout;
  body->addWidget(new QLabel(QStringLiteral("The following file does already exist:"), this));
  FNEdit = new TReadOnlyField(this);
  FNEdit->setObjectName(QStringLiteral("FNEdit"));
  FNEdit->setMinimumWidth(420);
  body->addWidget(FNEdit);
  auto* grid = new QGridLayout;
  auto value = [this](const char* name) {
    auto* label = new QLabel(this);
    label->setObjectName(QString::fromLatin1(name));
    return label;
  };
  OldSizeLabel = value("OldSizeLabel");
  NewSizeLabel = value("NewSizeLabel");
  OldDateLabel = value("OldDateLabel");
  NewDateLabel = value("NewDateLabel");
  grid->addWidget(new QLabel(QStringLiteral("Current File Size:"), this), 0, 0);
  grid->addWidget(OldSizeLabel, 0, 1);
  grid->addWidget(new QLabel(QStringLiteral("Size in Archive:"), this), 0, 2);
  grid->addWidget(NewSizeLabel, 0, 3);
  grid->addWidget(new QLabel(QStringLiteral("Current File Date:"), this), 1, 0);
  grid->addWidget(OldDateLabel, 1, 1);
  grid->addWidget(new QLabel(QStringLiteral("Date in Archive:"), this), 1, 2);
  grid->addWidget(NewDateLabel, 1, 3);
  grid->setColumnStretch(1, 1);
  grid->setColumnStretch(3, 1);
  grid->setHorizontalSpacing(12);
  body->addLayout(grid);
  body->addSpacing(6);
  body->addWidget(new QLabel(QStringLiteral("What do you want to do?"), this));
  head->addLayout(body, 1);
  top->addLayout(head);

  auto* buttons = new QHBoxLayout;
  // Each button's click lambda holds its own copy of answer, so a click reports the value that
  // button was made with.
  auto button = [&](const QString& text, int answer) {
    auto* b = new QPushButton(text, this);
    b->setAutoDefault(false);
    connect(b, &QPushButton::clicked, this, [this, answer] { Answer(answer); });
    buttons->addWidget(b);
    return b;
  };
  buttons->addStretch(1);
  OverwriteButton = button(QStringLiteral("&Overwrite"), oaOverwrite);
  OverwriteAllButton = button(QStringLiteral("O&verwrite All"), oaOverwriteAll);
  SkipButton = button(QStringLiteral("&Skip"), oaSkip);
  SkipAllButton = button(QStringLiteral("S&kip All"), oaSkipAll);
  AbortButton = button(QStringLiteral("&Abort"), oaAbort);
  top->addLayout(buttons);
  Localize();
}

void TOverwriteForm::showEvent(QShowEvent* e) {
  TKelvaraForm::showEvent(e);
  // Only a previous oaOverwrite (3) picks Overwrite. Everything else picks Skip: 0 before the
  // first question, Overwrite All (4), Skip All and Abort.
  QPushButton* first = DialogOverwriteAnswer == oaOverwrite ? OverwriteButton : SkipButton;
  first->setDefault(true);
  first->setFocus();
}

void TOverwriteForm::keyPressEvent(QKeyEvent* e) {
  // Only a bare Escape is taken. Clicking AbortButton sends it through Answer, so Escape stores
  // oaAbort and ends with mrOK, the same as the button does.
  if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
    AbortButton->click();
    return;
  }
  TKelvaraForm::keyPressEvent(e);
}

void TOverwriteForm::Answer(int Value) {
  DialogOverwriteAnswer = Value;
  done(mrOK);
}

}  // namespace kelvara
