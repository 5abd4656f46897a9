/*
 * Paints straight onto the widget with one pen in color_. Each setter stores its value and
 * schedules a repaint, so the next paint reads the current shape and colour.
 */
#include "controls/ExtBevel.h"

#include <QPainter>

namespace kelvara {

TExtBevel::TExtBevel(QWidget* parent) : QWidget(parent) {}

void TExtBevel::SetShape(TBevelShape Value) {
  shape_ = Value;
  update();
}

void TExtBevel::SetColor(const QColor& Value) {
  color_ = Value;
  update();
}

void TExtBevel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(color_);
  const int w = width();
  const int h = height();
  switch (shape_) {
    case TBevelShape::Box:
    // Box and Frame draw the same outline; the w - 1 and h - 1 keep the right and bottom edges
    // inside the widget, so a 10 x 5 bevel gets corners at (0,0) and (9,4).
    case TBevelShape::Frame: p.drawRect(0, 0, w - 1, h - 1); break;
    case TBevelShape::TopLine: p.drawLine(0, 0, w, 0); break;
    case TBevelShape::BottomLine: p.drawLine(0, h - 1, w, h - 1); break;
    case TBevelShape::LeftLine: p.drawLine(0, 0, 0, h); break;
    case TBevelShape::RightLine: p.drawLine(w - 1, 0, w - 1, h); break;
    case TBevelShape::Spacer: break;
  }
}

}  // namespace kelvara
