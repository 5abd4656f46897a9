/*
 * Holds the $BBGGRR conversions and draws the dotted focus outline in dark grey, saving and
 * restoring the painter state around it.
 */
#include "controls/ControlPaint.h"

#include <QPainter>
#include <QPen>

namespace kelvara {

QColor BgrColor(uint32_t bbggrr) {
  return QColor(static_cast<int>(bbggrr & 0xFF), static_cast<int>((bbggrr >> 8) & 0xFF),
                static_cast<int>((bbggrr >> 16) & 0xFF));
}

uint32_t ColorToBgr(const QColor& color) {
  QColor c = color.toRgb();
  return static_cast<uint32_t>(c.red()) | (static_cast<uint32_t>(c.green()) << 8) |
         (static_cast<uint32_t>(c.blue()) << 16);
}

void DrawFocusRect(QPainter& p, const QRect& r) {
  if (r.width() < 2 || r.height() < 2) return;
  p.save();
  QPen pen(QColor(0x40, 0x40, 0x40));
  pen.setWidth(1);
  pen.setDashPattern({1.0, 1.0});
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // Subtracting one from the width and height keeps the one-pixel pen inside r: a 10 x 10 r
  // outlines x 0..9.
  p.drawRect(r.x(), r.y(), r.width() - 1, r.height() - 1);
  p.restore();
}

}  // namespace kelvara
