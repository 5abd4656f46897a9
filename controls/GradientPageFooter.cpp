/*
 * Builds a tile for the current height, with a flat gradientColor1_ upper half and a 16-step
 * gradient from colour 1 to colour 2 on the lower half. paintEvent copies the tile across the
 * width from the left and then draws the top line over it. BuildTile runs at construction, on
 * every resize and SetBounds, and from paint whenever the tile height no longer matches.
 */
#include "controls/GradientPageFooter.h"

#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>

#include "controls/ControlPaint.h"
#include "controls/customgradient.h"

namespace kelvara {

TGradientPageFooter::TGradientPageFooter(QWidget* parent)
    : QWidget(parent),
      gradientColor1_(BgrColor(0xFAFAFA)),
      gradientColor2_(BgrColor(0xEAEAEA)),
      topLineColor_(BgrColor(0x808080)) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  BuildTile();
}

void TGradientPageFooter::SetTopLineColor(const QColor& Value) {
  topLineColor_ = Value;
  update();
}

void TGradientPageFooter::SetDrawTopLine(bool Value) {
  drawTopLine_ = Value;
  update();
}

void TGradientPageFooter::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
  setGeometry(ALeft, ATop, AWidth, AHeight);
  BuildTile();
  update();
}

void TGradientPageFooter::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  BuildTile();
}

void TGradientPageFooter::BuildTile() {
  const int h = height();
  // Heights below 100 get a 200-wide tile, and heights from 100 up get a 100-wide one; h 40 gives
  // a 200 x 40 tile with half at 20.
  const int w = h >= 100 ? 100 : 200;
  // A zero or negative height leaves a null tile, which paint skips.
  if (h <= 0) {
    tile_ = QImage();
    return;
  }
  tile_ = QImage(w, h, QImage::Format_RGB32);
  QPainter p(&tile_);
  const int half = h / 2;
  p.fillRect(QRect(0, 0, w, half), gradientColor1_);
  const TCustomGradient g = TCustomGradient::CreateWithColors(gradientColor1_, gradientColor2_, 16);
  // The gradient takes h - half rows, so an odd height such as 41 splits into 20 flat rows and 21
  // gradient rows.
  g.Draw(p, QRect(0, half, w, h - half));
}

void TGradientPageFooter::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Catches a height change that arrived without a resize event.
  if (tile_.height() != height()) BuildTile();
  if (!tile_.isNull()) {
    for (int x = 0; x < width(); x += tile_.width()) {
      // The last copy is cut to the remaining width: 450 pixels with a 200-wide tile gives copies
      // of 200, 200 and 50.
      const int w = std::min(tile_.width(), width() - x);
      p.drawImage(QPoint(x, 0), tile_, QRect(0, 0, w, tile_.height()));
    }
  }
  if (drawTopLine_) {
    p.setPen(topLineColor_);
    p.drawLine(0, 0, width() - 1, 0);
  }
}

}  // namespace kelvara
