// TCustomGradient: fills a rectangle with Steps + 1 solid horizontal bands interpolated from
// StartColor (top) to EndColor (bottom). Owns its colour table, rebuilt on every property change.
// Band positions are accumulated in single precision and rounded half-to-even, so band edges land
// on exactly the rows the established look expects. Not thread-safe; GUI thread only.
#pragma once

#include <QColor>
#include <QRect>
#include <QRgb>

#include <vector>

class QPainter;

namespace kelvara {

class TCustomGradient {
 public:
  TCustomGradient() = default;
  static TCustomGradient CreateWithColors(const QColor& StartColor, const QColor& EndColor,
                                          int Steps);

  const QColor& StartColor() const { return startColor_; }
  const QColor& EndColor() const { return endColor_; }
  int Steps() const { return steps_; }
  void SetStartColor(const QColor& value);
  void SetEndColor(const QColor& value);
  void SetSteps(int value);

  // Entry i of the colour table (0 .. Steps); empty when Steps <= 0.
  const std::vector<QRgb>& Colors() const { return table_; }

  // Paints the bands into `rect` (left/top inclusive, width x height) of the painter's device.
  void Draw(QPainter& canvas, const QRect& rect) const;

 private:
  void BuildTable();

  QColor startColor_ = Qt::black;
  QColor endColor_ = Qt::black;
  int steps_ = 3;
  std::vector<QRgb> table_;
};

}  // namespace kelvara
