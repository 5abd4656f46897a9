/*
 * Builds the dialog frame from top to bottom: a banner from BuildDialogBanner, a body widget, and
 * a gradient footer whose layout begins with a stretch. Because of that stretch, buttons that
 * AddFooterButton adds later line up on the right. BuildFormGrid lays a two-column caption and
 * edit grid on the frame's body, and TFormGrid moves its Row counter forward as rows and hints are
 * added. Every caption and title comes from PlainLabel, so text shows as it is and is never read
 * as markup.
 */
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
  // With no margins and no spacing, the banner and the footer touch the dialog's edges and each
  // other.
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // Dialogs keep the size their contents need, also when a panel shows or hides.
  layout->setSizeConstraint(QLayout::SetFixedSize);

  frame.Header = BuildDialogBanner(Dialog, Title, &frame.Title);
  layout->addWidget(frame.Header);

  frame.Body = new QWidget(Dialog);
  // Stretch factor 1 gives the body any extra height, since the banner and the footer have fixed
  // heights.
  layout->addWidget(frame.Body, 1);

  frame.Footer = new TGradientPageFooter(Dialog);
  frame.Footer->setFixedHeight(kFooterHeight);
  auto* footerLayout = new QHBoxLayout(frame.Footer);
  footerLayout->setContentsMargins(12, 10, 12, 10);
  footerLayout->setSpacing(8);
  // The stretch goes in before any button, so each later addWidget lands to its right and the
  // buttons keep the order they were added in.
  footerLayout->addStretch(1);
  layout->addWidget(frame.Footer);
  return frame;
}

TGfxPageHeader* BuildDialogBanner(QWidget* Parent, const QString& Title, QLabel** TitleLabel) {
  auto* header = new TGfxPageHeader(Parent);
  header->setObjectName(QStringLiteral("DialogBanner"));
  LoadDialogHeader(header);
  // The banner is as high as its fill picture; without that picture it is kDefaultHeaderHeight
  // (44).
  const int height =
      header->BitmapFill().isNull() ? kDefaultHeaderHeight : header->BitmapFill().height();
  header->setFixedHeight(height);
  if (header->BitmapFill().isNull()) {
    // Without the library's pictures the banner keeps a dark ground, so its white title shows.
    QPalette ground = header->palette();
    ground.setColor(QPalette::Window, QColor(0x2E, 0x4A, 0x7A));
    header->setPalette(ground);
    header->setAutoFillBackground(true);
  }
  auto* headerLayout = new QHBoxLayout(header);
  // The right margin keeps the title off the logo of the banner's right picture.
  const int right = header->BitmapRight().isNull() ? 16 : header->BitmapRight().width() + 8;
  headerLayout->setContentsMargins(16, 0, right, 0);
  QLabel* title = PlainLabel(Title, header);
  title->setObjectName(QStringLiteral("DialogBannerTitle"));
  QFont font = title->font();
  font.setPointSize(font.pointSize() + 3);
  font.setBold(true);
  title->setFont(font);
  SetTextColour(title, Qt::white);
  headerLayout->addWidget(title);
  headerLayout->addStretch(1);
  if (TitleLabel) *TitleLabel = title;
  return header;
}

TAlphaGfxButton* AddFooterButton(const TDialogFrame& Frame, const QString& Caption,
                                 int ModalResult, bool Default, bool Cancel) {
  auto* button = new TAlphaGfxButton(Frame.Footer);
  button->SetCaption(Caption);
  button->SetIconIndex(-1);
  button->SetModalResult(ModalResult);
  QString shown = Caption;
  shown.remove(QLatin1Char('&'));
  // The '&' mnemonic marker is not drawn, so the width is measured without it. For example,
  // "&Cancel" is measured as "Cancel": 42 pixels plus 28 of padding make 70, which rises to the
  // minimum of 90.
  const int width = std::max(90, QFontMetrics(button->font()).horizontalAdvance(shown) + 28);
  button->setFixedSize(width, 26);
  if (Default) button->SetDefault(true);
  if (Cancel) button->SetCancel(true);
  // Frame.Footer's layout must be the QHBoxLayout that BuildDialogFrame set up, so Frame has to
  // come from BuildDialogFrame.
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
  // The caption and the edit share the current row; only after both are placed does Row move to
  // the next one.
  Grid->addWidget(Edit, Row++, 1);
}

void TFormGrid::AddHint(QLabel* Hint) {
  Grid->addWidget(Hint, Row, 1);
  // The hint sits in the current row's edit column, and the row after it becomes an 8-pixel
  // spacer. For example, from Row 3 the hint goes into row 3, row 4 is the gap, and Row ends at 5.
  Grid->setRowMinimumHeight(++Row, 8);
  ++Row;
}

TFormGrid BuildFormGrid(const TDialogFrame& Frame) {
  auto* body = new QVBoxLayout(Frame.Body);
  body->setContentsMargins(20, 14, 20, 10);
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(14);
  grid->setVerticalSpacing(4);
  // The edit column is kept at least 300 pixels wide, even when every edit is narrow.
  grid->setColumnMinimumWidth(1, 300);
  body->addLayout(grid);
  // The grid has no parent widget of its own; it belongs to the body layout it was added to.
  return TFormGrid{body, grid, Frame.Body, 0};
}

}  // namespace kelvara
