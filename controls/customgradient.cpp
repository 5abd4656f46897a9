#include "controls/customgradient.h"

#include <QPainter>
#include <QPaintDevice>

#include <cfenv>
#include <cmath>

namespace kelvara {

namespace {

// Round to nearest, ties to even, as the established painter does (its Round is banker's).
long RoundHalfEven(long double v) {
  // The default floating-point environment rounds to nearest-even; nearbyint honours it.
  return static_cast<long>(std::nearbyintl(v));
}

int Channel(int s, int e, int i, int steps) {
  long double delta = static_cast<long double>(i) * static_cast<long double>(e - s) /
                      static_cast<long double>(steps);
  return s + static_cast<int>(RoundHalfEven(delta));
}

}  // namespace

TCustomGradient TCustomGradient::CreateWithColors(const QColor& StartColor,
                                                  const QColor& EndColor, int Steps) {
  TCustomGradient g;
  g.startColor_ = StartColor;
  g.endColor_ = EndColor;
  g.steps_ = Steps;
  g.BuildTable();
  return g;
}

void TCustomGradient::SetStartColor(const QColor& value) {
  startColor_ = value;
  BuildTable();
}

void TCustomGradient::SetEndColor(const QColor& value) {
  endColor_ = value;
  BuildTable();
}

void TCustomGradient::SetSteps(int value) {
  steps_ = value;
  BuildTable();
}

void TCustomGradient::BuildTable() {
  table_.clear();
  if (steps_ <= 0) return;
  QColor s = startColor_.toRgb();
  QColor e = endColor_.toRgb();
  table_.reserve(static_cast<size_t>(steps_) + 1);
  for (int i = 0; i <= steps_; ++i) {
    table_.push_back(qRgb(Channel(s.red(), e.red(), i, steps_),
                          Channel(s.green(), e.green(), i, steps_),
                          Channel(s.blue(), e.blue(), i, steps_)));
  }
}

void TCustomGradient::Draw(QPainter& canvas, const QRect& rect) const {
  if (table_.empty()) return;
  // Height over band count goes through the wide type once and is then kept as a float; the
  // running position is summed as a float too. Both on purpose: the rows each band lands on
  // depend on the float error, and faces must look the same as they always have.
  const float h = static_cast<float>(static_cast<long double>(rect.height()) /
                                     static_cast<long double>(steps_ + 1));
  float p = static_cast<float>(rect.top());
  int clipBottom = 0;
  bool haveClip = false;
  for (int i = 0; i <= steps_; ++i) {
    const long y1 = RoundHalfEven(p);
    p = p + h;
    const long y2 = RoundHalfEven(p);
    if (y2 == y1 || y2 < 0) continue;
    if (!haveClip) {
      // The clip rectangle's bottom edge is exclusive, as is the device's height.
      if (canvas.hasClipping()) {
        QRect c = canvas.clipBoundingRect().toAlignedRect();
        clipBottom = c.y() + c.height();
      } else {
        clipBottom = canvas.device() ? canvas.device()->height() : 0;
      }
      haveClip = true;
    }
    if (y1 > clipBottom) break;
    if (y2 > y1) {
      canvas.fillRect(QRect(rect.left(), static_cast<int>(y1), rect.width(),
                            static_cast<int>(y2 - y1)),
                      QColor::fromRgb(table_[static_cast<size_t>(i)]));
    }
  }
}

}  // namespace kelvara
