#include "client/app/common/DialogFrame.h"

#include <QBoxLayout>
#include <QDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>

#include <algorithm>

#include "client/app/common/DialogHeader.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/GfxPageHeader.h"
#include "controls/GradientPageFooter.h"

namespace kelvara {

namespace {

constexpr int kDefaultHeaderHeight = 44;
constexpr int kFooterHeight = 46;

}  // namespace

TDialogFrame BuildDialogFrame(QDialog* Dialog, const QString& Title) {
  TDialogFrame frame;
  auto* layout = new QVBoxLayout(Dialog);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // Dialogs keep the size their contents need, also when a panel shows or hides.
  layout->setSizeConstraint(QLayout::SetFixedSize);

  frame.Header = new TGfxPageHeader(Dialog);
  LoadDialogHeader(frame.Header);
  const int headerHeight =
      frame.Header->BitmapFill().isNull() ? kDefaultHeaderHeight : frame.Header->BitmapFill().height();
  frame.Header->setFixedHeight(headerHeight);
  auto* headerLayout = new QHBoxLayout(frame.Header);
  headerLayout->setContentsMargins(16, 0, 96, 0);
  frame.Title = PlainLabel(Title, frame.Header);
  QFont font = frame.Title->font();
  font.setPointSize(font.pointSize() + 3);
  font.setBold(true);
  frame.Title->setFont(font);
  SetTextColour(frame.Title, Qt::white);
  headerLayout->addWidget(frame.Title);
  layout->addWidget(frame.Header);

  frame.Body = new QWidget(Dialog);
  layout->addWidget(frame.Body, 1);

  frame.Footer = new TGradientPageFooter(Dialog);
  frame.Footer->setFixedHeight(kFooterHeight);
  auto* footerLayout = new QHBoxLayout(frame.Footer);
  footerLayout->setContentsMargins(12, 10, 12, 10);
  footerLayout->setSpacing(8);
  footerLayout->addStretch(1);
  layout->addWidget(frame.Footer);
  return frame;
}

TAlphaGfxButton* AddFooterButton(const TDialogFrame& Frame, const QString& Caption,
                                 int ModalResult, bool Default, bool Cancel) {
  auto* button = new TAlphaGfxButton(Frame.Footer);
  button->SetCaption(Caption);
  button->SetIconIndex(-1);
  button->SetModalResult(ModalResult);
  QString shown = Caption;
  shown.remove(QLatin1Char('&'));
  const int width = std::max(90, QFontMetrics(button->font()).horizontalAdvance(shown) + 28);
  button->setFixedSize(width, 26);
  if (Default) button->SetDefault(true);
  if (Cancel) button->SetCancel(true);
  Frame.Footer->layout()->addWidget(button);
  return button;
}

QLabel* PlainLabel(const QString& Text, QWidget* Parent) {
  auto* label = new QLabel(Parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(Text);
  return label;
}

void SetTextColour(QLabel* Label, const QColor& Colour) {
  QPalette palette = Label->palette();
  palette.setColor(QPalette::WindowText, Colour);
  Label->setPalette(palette);
}

QLabel* HintLabel(const QString& Text, QWidget* Parent) {
  QLabel* label = PlainLabel(Text, Parent);
  label->setWordWrap(true);
  SetTextColour(label, QColor(0x55, 0x55, 0x55));
  return label;
}

void TFormGrid::AddRow(const QString& Caption, QWidget* Edit) {
  Grid->addWidget(PlainLabel(Caption, Parent), Row, 0);
  Grid->addWidget(Edit, Row++, 1);
}

void TFormGrid::AddHint(QLabel* Hint) {
  Grid->addWidget(Hint, Row, 1);
  Grid->setRowMinimumHeight(++Row, 8);
  ++Row;
}

TFormGrid BuildFormGrid(const TDialogFrame& Frame) {
  auto* body = new QVBoxLayout(Frame.Body);
  body->setContentsMargins(20, 14, 20, 10);
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(14);
  grid->setVerticalSpacing(4);
  grid->setColumnMinimumWidth(1, 300);
  body->addLayout(grid);
  return TFormGrid{body, grid, Frame.Body, 0};
}

}  // namespace kelvara
