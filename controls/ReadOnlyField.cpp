/*
 * Shows a read-only value cut to the field's width while the field lacks focus, and lets QLineEdit
 * paint normally once it has focus or the text fits. ShownText measures the display text against
 * TextRect. paintEvent, UpdateToolTip and the events that change the room or the metrics (text,
 * resize, font, style, elide mode) all go through it, so the tooltip holds the full text exactly
 * when the painted text is cut.
 */
#include "controls/ReadOnlyField.h"
#include "controls/ElidedText.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

namespace kelvara {

namespace {

// A line edit keeps this much free on either side of its text.
constexpr int kHorizontalMargin = 2;

}  // namespace

TReadOnlyField::TReadOnlyField(QWidget* parent) : QLineEdit(parent) {
  setReadOnly(true);
  // Click-only focus: Tab never moves the focus into the field.
  setFocusPolicy(Qt::ClickFocus);
  connect(this, &QLineEdit::textChanged, this, [this] { UpdateToolTip(); });
}

void TReadOnlyField::SetElideMode(Qt::TextElideMode Value) {
  elideMode_ = Value;
  UpdateToolTip();
  update();
}

QRect TReadOnlyField::TextRect() const {
  QStyleOptionFrame panel;
  initStyleOption(&panel);
  QRect r = style()->subElementRect(QStyle::SE_LineEditContents, &panel, this);
  r = r.marginsRemoved(textMargins());
  // The same room QLineEdit gives its text: the style's content rectangle, less the text margins,
  // less 2 pixels on each side.
  return r.adjusted(kHorizontalMargin, 0, -kHorizontalMargin, 0);
}

QString TReadOnlyField::ShownText() const {
  const QString shown = displayText();
  const QFontMetrics fm(font());
  const int room = TextRect().width();
  return ElidedToWidth(fm, shown, elideMode_, room);
}

void TReadOnlyField::paintEvent(QPaintEvent* Event) {
  const QString shown = ShownText();
  // Whole, or the user is in it: the field paints itself, cursor and selection included.
  if (hasFocus() || shown == displayText()) {
    QLineEdit::paintEvent(Event);
    return;
  }
  // Cut and unfocused: the panel and the cut text are drawn by hand. The text is centred
  // vertically and aligned as the field's alignment says, mirrored for right-to-left.
  QPainter p(this);
  QStyleOptionFrame panel;
  initStyleOption(&panel);
  style()->drawPrimitive(QStyle::PE_PanelLineEdit, &panel, &p, this);
  p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
  const Qt::Alignment align = QStyle::visualAlignment(layoutDirection(), alignment());
  p.drawText(TextRect(), static_cast<int>((align & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter | Qt::TextSingleLine),
             shown);
}

void TReadOnlyField::resizeEvent(QResizeEvent* Event) {
  QLineEdit::resizeEvent(Event);
  UpdateToolTip();
}

void TReadOnlyField::focusInEvent(QFocusEvent* Event) {
  // Repaints, so gaining or losing the focus switches between the cut text and the full,
  // scrollable one.
  QLineEdit::focusInEvent(Event);
  update();
}

void TReadOnlyField::focusOutEvent(QFocusEvent* Event) {
  QLineEdit::focusOutEvent(Event);
  update();
}

void TReadOnlyField::changeEvent(QEvent* Event) {
  QLineEdit::changeEvent(Event);
  if (Event->type() == QEvent::FontChange || Event->type() == QEvent::StyleChange) UpdateToolTip();
}

void TReadOnlyField::UpdateToolTip() {
  // Empty when nothing is cut. The tooltip is compared first, so an unchanged one is never set
  // again.
  const QString tip = ShownText() == displayText() ? QString() : text();
  if (toolTip() != tip) setToolTip(tip);
}

}  // namespace kelvara
