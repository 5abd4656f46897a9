#include "controls/ElidedLabel.h"

#include <QEvent>
#include <QFontMetrics>

#include <algorithm>

namespace kelvara {

TElidedLabel::TElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void TElidedLabel::setText(const QString& Text) {
  full_ = Text;
  updateGeometry();
  Elide();
}

QSize TElidedLabel::sizeHint() const {
  const QFontMetrics fm(font());
  const QMargins m = contentsMargins();
  return QSize(fm.horizontalAdvance(full_) + 2 * margin() + m.left() + m.right() + 1,
               fm.height() + 2 * margin() + m.top() + m.bottom());
}

QSize TElidedLabel::minimumSizeHint() const {
  const QFontMetrics fm(font());
  const QSize whole = sizeHint();
  const int least = fm.horizontalAdvance(QStringLiteral("Xxxx")) + fm.horizontalAdvance(QChar(0x2026)) +
                    whole.width() - fm.horizontalAdvance(full_);
  return QSize(std::min(whole.width(), least), whole.height());
}

void TElidedLabel::resizeEvent(QResizeEvent* Event) {
  QLabel::resizeEvent(Event);
  Elide();
}

void TElidedLabel::changeEvent(QEvent* Event) {
  QLabel::changeEvent(Event);
  if (Event->type() == QEvent::FontChange || Event->type() == QEvent::StyleChange) Elide();
}

void TElidedLabel::Elide() {
  const int room = contentsRect().width() - 2 * margin();
  const QFontMetrics fm(font());
  const QString shown = fm.horizontalAdvance(full_) <= room ? full_ : fm.elidedText(full_, Qt::ElideRight, room);
  QLabel::setText(shown);
  setToolTip(shown == full_ ? QString() : full_);
}

}  // namespace kelvara
