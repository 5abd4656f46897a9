// TGradientPageFooter: the footer strip of dialogs that holds their buttons: a flat upper half and
// a 16-step gradient lower half, with an optional line at the top. Owns a tile image rebuilt when
// the size changes (colour changes show from the next size change on) and copied across the
// width when painting. May hold child widgets. GUI thread only.
#pragma once

#include <QColor>
#include <QImage>
#include <QWidget>

namespace kelvara {

class TGradientPageFooter : public QWidget {
  Q_OBJECT
 public:
  explicit TGradientPageFooter(QWidget* parent = nullptr);

  const QColor& GradientColor1() const { return gradientColor1_; }
  void SetGradientColor1(const QColor& Value) { gradientColor1_ = Value; }
  const QColor& GradientColor2() const { return gradientColor2_; }
  void SetGradientColor2(const QColor& Value) { gradientColor2_ = Value; }
  const QColor& TopLineColor() const { return topLineColor_; }
  void SetTopLineColor(const QColor& Value);
  bool DrawTopLine() const { return drawTopLine_; }
  void SetDrawTopLine(bool Value);

  void SetBounds(int ALeft, int ATop, int AWidth, int AHeight);
  const QImage& Tile() const { return tile_; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void BuildTile();

  QColor gradientColor1_;
  QColor gradientColor2_;
  QColor topLineColor_;
  bool drawTopLine_ = true;
  QImage tile_;
};

}  // namespace kelvara
