/*
 * Draws a two-half text switch into a cached image. Setters and mouse events change state and call
 * MarkStale, which flags the image and schedules a repaint. paintEvent re-renders through Render
 * and PaintFace only when the image is flagged, then copies the image to the screen. Layout
 * derives both halves and the image size from the font and the texts; SetBounds, Loaded and
 * resizeEvent all run it, so the widget's size keeps matching the texts.
 */
#include "controls/ToggleButton.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

#include "controls/ControlPaint.h"
#include "controls/customgradient.h"

namespace kelvara {

namespace {

// One face gradient for every toggle button, made when the first one paints.
const TCustomGradient& ToggleGradient() {
  // A function-local static, built on the first call and shared by every button.
  static const TCustomGradient gradient =
      TCustomGradient::CreateWithColors(BgrColor(0xFFFFFF), BgrColor(0xE8E8E8), 32);
  return gradient;
}

// Rectangles here keep the exclusive right/bottom edges of the layout: (l, t, r, b).
QRect FromEdges(int l, int t, int r, int b) { return QRect(l, t, r - l, b - t); }
int RightEdge(const QRect& r) { return r.x() + r.width(); }

void FrameRect(QPainter& p, const QRect& r, const QColor& c) {
  // An empty rectangle draws nothing. The pen outline covers the outermost pixels of the rect,
  // hence width - 1 and height - 1.
  if (r.width() <= 0 || r.height() <= 0) return;
  p.setPen(c);
  p.setBrush(Qt::NoBrush);
  p.drawRect(r.x(), r.y(), r.width() - 1, r.height() - 1);
}

}  // namespace

TTextToggleButton::TTextToggleButton(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
  setMouseTracking(true);
  // A non-null placeholder until Layout gives the image its real size.
  render_ = QImage(8, 8, QImage::Format_RGB32);
  Layout();
}

void TTextToggleButton::MarkStale() {
  stale_ = true;
  update();
}

void TTextToggleButton::SetTextLeft(const QString& Value) {
  textLeft_ = Value;
  MarkStale();
  updateGeometry();
}

void TTextToggleButton::SetTextRight(const QString& Value) {
  textRight_ = Value;
  MarkStale();
  updateGeometry();
}

void TTextToggleButton::SetSelectedIndex(int Value) {
  if (Value == selectedIndex_) return;
  selectedIndex_ = Value;
  MarkStale();
}

void TTextToggleButton::Layout() {
  const QFontMetrics fm(font());
  const int h = fm.height() + 4;  // the height of "Aq": ascent plus descent
  // Each half gets 4 pixels on either side of its text, with a 1-pixel gap between the halves.
  // With text advances of 30 and 40 and a font height of 14: h = 18, the left half spans x 0..38,
  // the right 39..87, and the image is 87 x 18.
  leftRect_ = FromEdges(0, 0, fm.horizontalAdvance(textLeft_) + 8, h);
  rightRect_ = FromEdges(RightEdge(leftRect_) + 1, 0,
                         RightEdge(leftRect_) + 9 + fm.horizontalAdvance(textRight_), h);
  const QSize size(RightEdge(rightRect_), h);
  // The image is reallocated only when its size changes, but it is marked for re-rendering every
  // time.
  if (render_.size() != size) render_ = QImage(size, QImage::Format_RGB32);
  stale_ = true;
}

// From the current texts and font, so a layout asking before the next paint gets the size the
// texts need (the same sums as Layout).
QSize TTextToggleButton::sizeHint() const {
  const QFontMetrics fm(font());
  // 17 is 8 for the left half, 1 for the gap and 8 for the right. The example above gives 30 + 17
  // + 40 = 87, matching Layout.
  return QSize(fm.horizontalAdvance(textLeft_) + 17 + fm.horizontalAdvance(textRight_),
               fm.height() + 4);
}

QSize TTextToggleButton::minimumSizeHint() const { return sizeHint(); }

// AWidth and AHeight are ignored; the size comes from Layout.
void TTextToggleButton::SetBounds(int ALeft, int ATop, int, int) {
  Layout();
  setGeometry(ALeft, ATop, render_.width(), render_.height());
  update();
}

void TTextToggleButton::Loaded() { SetBounds(x(), y(), width(), height()); }

void TTextToggleButton::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // The requested size is ignored: the texts decide it.
  Layout();
  // The resize sends another resize event, which then finds the sizes equal and stops.
  if (size() != render_.size()) resize(render_.size());
}

void TTextToggleButton::Render() {
  ++renderCount_;
  stale_ = false;
  if (render_.isNull()) return;
  QPainter p(&render_);
  PaintFace(p);
}

void TTextToggleButton::PaintFace(QPainter& p) const {
  p.setFont(font());
  const QRect all(0, 0, render_.width(), render_.height());
  ToggleGradient().Draw(p, all);
  FrameRect(p, all, BgrColor(0xCACACA));
  // The selected half's text is black, a hovered unselected half is a darker grey, and any other
  // half takes the light grey of the outer frame.
  auto textColor = [this](int half) {
    if (selectedIndex_ == half) return QColor(Qt::black);
    if (hotIndex_ == half) return BgrColor(0x909090);
    return BgrColor(0xCACACA);
  };
  const int flags = Qt::AlignCenter | Qt::TextSingleLine;
  p.setPen(textColor(0));
  p.drawText(leftRect_, flags, textLeft_);
  p.setPen(textColor(1));
  p.drawText(rightRect_, flags, textRight_);
  // Only the selected half gets the dark inner frame; an index other than 0 or 1 frames neither
  // half.
  if (selectedIndex_ == 0) FrameRect(p, leftRect_, BgrColor(0x606060));
  if (selectedIndex_ == 1) FrameRect(p, rightRect_, BgrColor(0x606060));
}

void TTextToggleButton::paintEvent(QPaintEvent*) {
  if (stale_) Render();
  QPainter p(this);
  p.drawImage(0, 0, render_);
}

void TTextToggleButton::mouseMoveEvent(QMouseEvent* e) {
  QWidget::mouseMoveEvent(e);
  const QPoint pt = e->position().toPoint();
  // The hover mark goes only to the unselected half, and only when it changes. Moving onto the
  // selected half leaves hotIndex_ as it was.
  if (leftRect_.contains(pt) && selectedIndex_ == 1 && hotIndex_ != 0) {
    hotIndex_ = 0;
    MarkStale();
  } else if (rightRect_.contains(pt) && selectedIndex_ == 0 && hotIndex_ != 1) {
    hotIndex_ = 1;
    MarkStale();
  }
}

void TTextToggleButton::mouseReleaseEvent(QMouseEvent* e) {
  QWidget::mouseReleaseEvent(e);
  const QPoint pt = e->position().toPoint();
  int target = -1;
  // A release on the unselected half selects it and clears the hover. A release anywhere else,
  // including on the selected half, does nothing. No signal is sent either way.
  if (leftRect_.contains(pt) && selectedIndex_ != 0) target = 0;
  if (rightRect_.contains(pt) && selectedIndex_ != 1) target = 1;
  if (target < 0) return;
  selectedIndex_ = target;
  hotIndex_ = -1;
  MarkStale();
}

void TTextToggleButton::leaveEvent(QEvent* e) {
  QWidget::leaveEvent(e);
  if (hotIndex_ != -1) {
    hotIndex_ = -1;
    MarkStale();
  }
}

}  // namespace kelvara
