/*
 * Paints the banner in one pass: the left bitmap at the origin, the right bitmap flush with the
 * right edge, and then the gap between them, either tiled with the fill bitmap or, without one,
 * filled with the background colour. The opaque-paint attribute stops Qt from erasing the
 * background first.
 */
#include "controls/GfxPageHeader.h"

#include <QPaintEvent>
#include <QPainter>

namespace kelvara {

TGfxPageHeader::TGfxPageHeader(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void TGfxPageHeader::SetBitmapLeft(const QImage& Value) {
  bitmapLeft_ = Value;
  update();
}

void TGfxPageHeader::SetBitmapRight(const QImage& Value) {
  bitmapRight_ = Value;
  update();
}

void TGfxPageHeader::SetBitmapFill(const QImage& Value) {
  bitmapFill_ = Value;
  update();
}

void TGfxPageHeader::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const int clientWidth = width();
  const int clientHeight = height();
  int x = 0;
  int right = clientWidth;
  // x and right narrow to the gap between the two bitmaps; when the bitmaps overlap, right is not
  // above x.
  if (bitmapLeft_.width() >= 1) {
    p.drawImage(0, 0, bitmapLeft_);
    x = bitmapLeft_.width();
  }
  if (bitmapRight_.width() > 0) {
    p.drawImage(clientWidth - bitmapRight_.width(), 0, bitmapRight_);
    right = clientWidth - bitmapRight_.width();
  }
  if (bitmapFill_.isNull()) {
    if (right > x) p.fillRect(QRect(x, 0, right - x, clientHeight), Color());
    return;
  }
  // At least one copy, the last one cut to what is left.
  do {
    // With a 30-wide fill and a gap from 10 to 75, copies land at 10 (30 wide), 40 (30) and 70
    // (cut to 5). When the gap is empty, w is 0 and the single pass draws nothing.
    const int w = std::min(bitmapFill_.width(), std::max(right - x, 0));
    if (w > 0) p.drawImage(QPoint(x, 0), bitmapFill_, QRect(0, 0, w, bitmapFill_.height()));
    x += bitmapFill_.width();
  } while (x < right);
}

}  // namespace kelvara
