#include "controls/ElidedLabel.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QScreen>
#include <QStyle>

#include <algorithm>

#include "controls/ElidedText.h"
#include "controls/TextMayBeCut.h"

namespace kelvara {

TElidedLabel::TElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  // Cut, it says so: an ellipsis, and the whole text in its tooltip.
  SetTextMayBeCut(this);
}

void TElidedLabel::setText(const QString& Text) { setText(Text, Text); }

void TElidedLabel::setText(const QString& Text, const QString& Whole) {
  const bool changed = Text != text();
  whole_ = Whole;
  given_ = Text;
  QLabel::setText(Text);
  UpdateToolTip();
  if (changed) emit TextChanged(Text);
}

void TElidedLabel::SetElideMode(Qt::TextElideMode Value) {
  elideMode_ = Value;
  UpdateToolTip();
  update();
}

void TElidedLabel::SetKeptEnding(const QString& Ending) {
  keptEnding_ = Ending;
  UpdateToolTip();
  update();
}

QString TElidedLabel::ShownText() const {
  const int room = contentsRect().width() - 2 * margin();
  const QFontMetrics fm(font());
  const QString& whole = text();
  if (!keptEnding_.isEmpty() && whole.size() > keptEnding_.size() && whole.endsWith(keptEnding_) &&
      fm.horizontalAdvance(whole) > room) {
    // Measured joined: where the pieces meet, kerning may add a pixel.
    const int least = fm.horizontalAdvance(QChar(0x2026));
    for (int rest = room - fm.horizontalAdvance(keptEnding_); rest > least; --rest) {
      const QString shown = ElidedToWidth(fm, whole.chopped(keptEnding_.size()), elideMode_, rest) + keptEnding_;
      if (fm.horizontalAdvance(shown) <= room) return shown;
    }
    // With room for no more than the ellipsis before it, the ending goes as any text would.
  }
  return ElidedToWidth(fm, whole, elideMode_, room);
}

QSize TElidedLabel::minimumSizeHint() const {
  const QSize whole = QLabel::minimumSizeHint();
  const QFontMetrics fm(font());
  const int frame = whole.width() - fm.horizontalAdvance(text());
  const int least = fm.horizontalAdvance(QStringLiteral("Xxxx")) + fm.horizontalAdvance(QChar(0x2026)) + frame;
  return QSize(std::min(whole.width(), least), whole.height());
}

QSize TElidedLabel::sizeHint() const {
  QSize whole = QLabel::sizeHint();
  if (const QScreen* shown = screen()) whole.setWidth(std::min(whole.width(), shown->availableGeometry().width() / 2));
  return whole.expandedTo(minimumSizeHint());
}

void TElidedLabel::paintEvent(QPaintEvent* Event) {
  UpdateToolTip();
  const QString shown = ShownText();
  // Whole, the label paints itself (with its selection, when it has one).
  if (shown == text()) {
    QLabel::paintEvent(Event);
    return;
  }
  QPainter p(this);
  drawFrame(&p);
  const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
  style()->drawItemText(&p, area, QStyle::visualAlignment(layoutDirection(), alignment()), palette(), isEnabled(),
                        shown, foregroundRole());
}

void TElidedLabel::resizeEvent(QResizeEvent* Event) {
  QLabel::resizeEvent(Event);
  UpdateToolTip();
}

void TElidedLabel::changeEvent(QEvent* Event) {
  QLabel::changeEvent(Event);
  if (Event->type() == QEvent::FontChange || Event->type() == QEvent::StyleChange) UpdateToolTip();
}

void TElidedLabel::UpdateToolTip() {
  // A text set through QLabel's own setText has no longer form.
  const QString whole = text() == given_ ? whole_ : text();
  const QString tip = ShownText() == whole ? QString() : whole;
  if (toolTip() != tip) setToolTip(tip);
}

}  // namespace kelvara
