/*
 * Paints small controls in the window system's rectangle terms: a bouncing-block bar on its own 10
 * ms timer, a percentage bar with a gradient, an eight-dot spinner, a masked edit, a framed panel
 * and a digits-only spin edit. The bouncing bar renders its buffer afresh at every paint, while
 * the percentage bar re-renders its cached image only after its percent, a colour or its size
 * changed. The spinner re-renders at each Step, activation or colour change, and its paints only
 * copy the image. The spin edit keeps position_, its text and lastValid_ in step, with changing_
 * guarding against its own textChanged.
 */
#include "controls/EnhControls.h"

#include <QEvent>
#include <QKeyEvent>
#include <QRegularExpressionValidator>
#include <QToolButton>
#include <QVBoxLayout>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QResizeEvent>
#include <QTimerEvent>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "controls/ControlPaint.h"
#include "controls/MiniUXTheme.h"

namespace kelvara {

namespace {

// The bars are laid out in the window system's rectangle terms: right and bottom exclusive,
// lines drawn up to but not including their end point. These helpers keep those terms.
void FillWinRect(QPainter& p, int l, int t, int r, int b, const QColor& c) {
  // Right and bottom are exclusive: (2, 2, 5, 4) fills x 2..4 and y 2..3, and an empty or inverted
  // rectangle draws nothing.
  if (r > l && b > t) p.fillRect(QRect(l, t, r - l, b - t), c);
}

// Four one-pixel strips along the inside of the exclusive rectangle, so a frame of (0, 0, 10, 6)
// covers columns 0 and 9 and rows 0 and 5.
void FrameWinRect(QPainter& p, int l, int t, int r, int b, const QColor& c) {
  if (r <= l || b <= t) return;
  FillWinRect(p, l, t, r, t + 1, c);
  FillWinRect(p, l, b - 1, r, b, c);
  FillWinRect(p, l, t, l + 1, b, c);
  FillWinRect(p, r - 1, t, r, b, c);
}

// An axis-aligned polyline; every segment leaves out its end point, as LineTo does.
void WinPolyline(QPainter& p, std::initializer_list<QPoint> points, const QColor& c) {
  // Each segment includes its start and leaves out its end: (2, 10) to (2, 2) fills y 3..10 at x
  // 2, and the next segment then starts at (2, 2). Diagonal and zero-length segments draw nothing.
  const QPoint* prev = nullptr;
  for (const QPoint& pt : points) {
    if (prev) {
      const int x0 = prev->x(), y0 = prev->y(), x1 = pt.x(), y1 = pt.y();
      if (x0 == x1 && y0 != y1) {
        const int from = y1 > y0 ? y0 : y1 + 1;
        const int to = y1 > y0 ? y1 - 1 : y0;
        p.fillRect(QRect(x0, from, 1, to - from + 1), c);
      } else if (y0 == y1 && x0 != x1) {
        const int from = x1 > x0 ? x0 : x1 + 1;
        const int to = x1 > x0 ? x1 - 1 : x0;
        p.fillRect(QRect(from, y0, to - from + 1, 1), c);
      }
    }
    prev = &pt;
  }
}

// Under the default rounding mode, ties go to even: 2.5 gives 2 and 3.5 gives 4.
int RoundHalfEven(double v) { return static_cast<int>(std::nearbyint(v)); }

QColor ClHighlight(const QWidget* w) { return w->palette().color(QPalette::Highlight); }

}  // namespace

// Built on the first call and shared after that: a 7 x 4 black triangle pointing down on a
// transparent ground, where row r covers x r..6-r, so the rows are 7, 5, 3 and 1 pixels wide.
const QPixmap& DownArrowBitmap() {
  static const QPixmap* arrow = [] {
    QImage img(7, 4, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    for (int row = 0; row < 4; ++row) {
      for (int x = row; x < 7 - row; ++x) img.setPixel(x, row, qRgb(0, 0, 0));
    }
    return new QPixmap(QPixmap::fromImage(img));
  }();
  return *arrow;
}

// ---------------------------------------------------------------------------------------------

TEndlessProgressbar::TEndlessProgressbar(QWidget* parent)
    : QWidget(parent), borderColor_(BgrColor(0x808080)) {
  // Every paint copies a full buffer over the widget, so Qt need not clear the background first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  barColor_ = ClHighlight(this);
  barColor2_ = barColor_;
  // The gradient starts in the bar colours: a gradient bar keeps its colours even when they
  // were never written after construction.
  gradient_ = TCustomGradient::CreateWithColors(barColor_, barColor2_, 12);
  resize(120, 12);
}

TEndlessProgressbar::~TEndlessProgressbar() { Stop(); }

void TEndlessProgressbar::SetBarColor(const QColor& Value) {
  barColor_ = Value;
  gradient_.SetStartColor(Value);
  update();
}

void TEndlessProgressbar::SetBarColor2(const QColor& Value) {
  barColor2_ = Value;
  gradient_.SetEndColor(Value);
  update();
}

void TEndlessProgressbar::SetGradientBar(bool Value) {
  gradientBar_ = Value;
  update();
}

void TEndlessProgressbar::SetBorderColor(const QColor& Value) {
  borderColor_ = Value;
  update();
}

QColor TEndlessProgressbar::Color() const { return palette().color(QPalette::Window); }

void TEndlessProgressbar::SetColor(const QColor& Value) {
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Value);
  setPalette(pal);
  update();
}

// Restarts the sweep from the left. The block is a quarter of the inner width, at least 4: a width
// of 120 gives (120 - 4) / 4 = 29 and an overshoot of 25. A running timer is kept, so a second
// Start adds no timer.
void TEndlessProgressbar::Start() {
  movingRight_ = true;
  x_ = -2;
  blockWidth_ = std::max((width() - 4) / 4, 4);
  overshoot_ = std::max(blockWidth_ - 4, 0);
  if (timerId_ == 0) timerId_ = startTimer(10);
  update();
}

void TEndlessProgressbar::Stop() {
  if (timerId_ == 0) return;
  killTimer(timerId_);
  timerId_ = 0;
  update();
}

// Bounces x_ between -overshoot_ and width() - 4 by speed_ per tick, clamping at each turn; Render
// clips the block, so only a sliver shows at either turn.
void TEndlessProgressbar::Tick() {
  if (movingRight_) {
    x_ += speed_;
    if (x_ > width() - 4) {
      movingRight_ = false;
      x_ = width() - 4;
    }
  } else {
    x_ -= speed_;
    if (x_ < -overshoot_) {
      movingRight_ = true;
      x_ = -overshoot_;
    }
  }
  update();
}

void TEndlessProgressbar::timerEvent(QTimerEvent* e) {
  if (e->timerId() == timerId_) {
    Tick();
  } else {
    QWidget::timerEvent(e);
  }
}

void TEndlessProgressbar::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
  setGeometry(ALeft, ATop, AWidth, AHeight);
  // One gradient step per pixel row, capped at 32; resizeEvent does the same for other resizes.
  gradient_.SetSteps(std::min(AHeight, 32));
}

void TEndlessProgressbar::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  gradient_.SetSteps(std::min(height(), 32));
}

void TEndlessProgressbar::Render() {
  const int w = width(), h = height();
  // Reallocated only when the size changed; a zero size gives a null image, and nothing is
  // painted.
  if (buffer_.size() != size()) buffer_ = QImage(size(), QImage::Format_RGB32);
  if (buffer_.isNull()) return;
  QPainter p(&buffer_);
  FrameWinRect(p, 0, 0, w, h, borderColor_);
  FillWinRect(p, 1, 1, w - 1, h - 1, Color());
  if (!Running()) return;
  // The block spans x_ to x_ + blockWidth_, clipped to x 2..w - 4 and rows 2..h - 3, leaving a
  // pixel of background inside the frame.
  const int l = std::max(x_, 2), t = 2, r = std::min(x_ + blockWidth_, w - 3), b = h - 2;
  if (r <= l) return;
  if (gradientBar_) {
    gradient_.Draw(p, QRect(l, t, r - l, b - t));
    // barColor2_ edges the block's left column and top row; barColor_ edges row b and column r,
    // one pixel outside the filled area.
    WinPolyline(p, {QPoint(l, b - 1), QPoint(l, t), QPoint(r, t)}, barColor2_);
    WinPolyline(p, {QPoint(l, b), QPoint(r, b), QPoint(r, t - 1)}, barColor_);
  } else {
    FillWinRect(p, l, t, r, b, barColor_);
  }
}

void TEndlessProgressbar::paintEvent(QPaintEvent*) {
  // The block moves on every tick, so each paint renders afresh (double-buffered).
  Render();
  QPainter painter(this);
  painter.drawImage(0, 0, buffer_);
}

// ---------------------------------------------------------------------------------------------

TGradientProgressbar::TGradientProgressbar(QWidget* parent)
    : QWidget(parent),
      barColor_(BgrColor(0xFF0000)),
      barColor2_(BgrColor(0x800000)),
      borderColor_(BgrColor(0x808080)) {
  // In $BBGGRR, the defaults run from blue ($FF0000) to dark blue ($800000), inside a grey frame.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // As with the endless bar: the gradient follows the default colours from the start.
  gradient_ = TCustomGradient::CreateWithColors(barColor_, barColor2_, 32);
}

void TGradientProgressbar::MarkStale() {
  stale_ = true;
  update();
}

void TGradientProgressbar::SetBarColor(const QColor& Value) {
  barColor_ = Value;
  gradient_.SetStartColor(Value);
  MarkStale();
}

void TGradientProgressbar::SetBarColor2(const QColor& Value) {
  barColor2_ = Value;
  gradient_.SetEndColor(Value);
  MarkStale();
}

void TGradientProgressbar::SetBorderColor(const QColor& Value) {
  borderColor_ = Value;
  MarkStale();
}

QColor TGradientProgressbar::Color() const { return palette().color(QPalette::Window); }

void TGradientProgressbar::SetColor(const QColor& Value) {
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Value);
  setPalette(pal);
  MarkStale();
}

void TGradientProgressbar::SetMax(int64_t Value) {
  if (Value == max_) return;
  max_ = Value;
  UpdatePercent();
}

void TGradientProgressbar::SetPosition(int64_t Value) {
  if (Value == position_) return;
  position_ = Value;
  UpdatePercent();
}

void TGradientProgressbar::UpdatePercent() {
  int pct = 0;
  if (max_ != 0) {
    // Rounds half to even and clamps to 0..100: 2 of 3 gives 66.67, which becomes 67; 1 of 8 gives
    // 12.5, which becomes 12; a position past max gives 100, and a max of 0 leaves 0.
    const double exact = static_cast<double>(position_) / static_cast<double>(max_) * 100.0;
    pct = static_cast<int>(std::clamp(std::nearbyint(exact), 0.0, 100.0));
  }
  // Moves below one percent cost nothing.
  if (pct == percent_) return;
  percent_ = pct;
  MarkStale();
}

void TGradientProgressbar::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  gradient_.SetSteps(std::min(height(), 32));
  // There is no update() here because Qt repaints a resized widget, and that paint sees stale_.
  stale_ = true;
}

void TGradientProgressbar::RenderIfStale() {
  // Renders only when the image is stale or its size no longer matches; a zero size leaves a null
  // image and is not counted in renderCount_.
  if (!stale_ && bitmap_.size() == size()) return;
  const int w = width(), h = height();
  bitmap_ = QImage(size(), QImage::Format_RGB32);
  stale_ = false;
  if (bitmap_.isNull()) return;
  ++renderCount_;
  QPainter p(&bitmap_);
  FrameWinRect(p, 0, 0, w, h, borderColor_);
  FillWinRect(p, 1, 1, w - 1, h - 1, Color());
  if (position_ <= 0) return;
  const int pct = std::max(percent_, 0);
  // This is the exclusive right end of the fill: a width of 103 at 50% gives round(100 * 0.5) =
  // 50, so the gradient covers x 2..49; at 100% the end is w - 3.
  const int right = pct >= 100 ? w - 3 : RoundHalfEven((w - 3) * pct / 100.0);
  if (right > 2) gradient_.Draw(p, QRect(2, 2, right - 2, h - 5));
  // barColor2_ edges the left column and row 2, and barColor_ edges row h - 3 and column right,
  // just past the gradient.
  WinPolyline(p, {QPoint(2, h - 4), QPoint(2, 2), QPoint(right, 2)}, barColor2_);
  WinPolyline(p, {QPoint(2, h - 3), QPoint(right, h - 3), QPoint(right, 1)}, barColor_);
}

void TGradientProgressbar::paintEvent(QPaintEvent*) {
  RenderIfStale();
  QPainter painter(this);
  painter.drawImage(0, 0, bitmap_);
}

// ---------------------------------------------------------------------------------------------

TCircleProgress::TCircleProgress(QWidget* parent)
    : QWidget(parent), bitmap_(24, 24, QImage::Format_RGB32) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Eight dots at 45-degree steps on a radius of 7 around (10, 10), with i = 8 at (7, 0); because
  // y runs downward, each next index lies one step clockwise. The greys fall from 194 at i = 1 to
  // 150 at i = 8.
  for (int i = 1; i <= 8; ++i) {
    const double angle = i * 2 * std::numbers::pi / 8;
    dots_[i - 1] = QPoint(RoundHalfEven(std::cos(angle) * 7), RoundHalfEven(std::sin(angle) * 7));
    grey_[i - 1] = 200 - RoundHalfEven(i / 8.0 * 50);
  }
  setFixedSize(20, 20);
  Render();
}

QColor TCircleProgress::Color() const { return palette().color(QPalette::Window); }

void TCircleProgress::SetColor(const QColor& Value) {
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Value);
  setPalette(pal);
  Render();
  update();
}

void TCircleProgress::SetActive(bool Value) {
  active_ = Value;
  if (!Value) phase_ = 0;
  Render();
  update();
}

void TCircleProgress::Step() {
  // The phase runs 8, 7, ..., 1 and wraps to 8; each step moves every grey to the next dot
  // clockwise.
  --phase_;
  if (phase_ <= 0) phase_ = 8;
  Render();
  update();
}

void TCircleProgress::SetBounds(int ALeft, int ATop, int, int) { setGeometry(ALeft, ATop, 20, 20); }

void TCircleProgress::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() == QEvent::PaletteChange) Render();
}

void TCircleProgress::Render() {
  QPainter p(&bitmap_);
  p.fillRect(bitmap_.rect(), Color());
  if (!active_) return;
  for (int i = 1; i <= 8; ++i) {
    // Dot i takes grey (i + phase) mod 8 + 1, so at phase 8, dot 1 takes grey 2; the added 8 keeps
    // the index in 1..8 for a negative phase.
    const int k = ((i + phase_) % 8 + 8) % 8 + 1;
    const QColor c(grey_[k - 1], grey_[k - 1], grey_[k - 1]);
    p.setPen(c);
    p.setBrush(c);
    const QPoint d = dots_[i - 1];
    // A 4 x 4 box: Qt's outline covers one pixel more than the given size.
    p.drawEllipse(QRect(10 + d.x() - 2, 10 + d.y() - 2, 3, 3));
  }
}

void TCircleProgress::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.drawImage(0, 0, bitmap_);
}

// ---------------------------------------------------------------------------------------------

TPasswordEdit::TPasswordEdit(QWidget* parent)
    : QLineEdit(parent), themed_(UXThemeLoaded() && IsAppThemed() != 0) {}

void TPasswordEdit::SetIsMasked(bool Value) {
  isMasked_ = Value;
  // themed_ is fixed at construction from UXThemeLoaded() and IsAppThemed(), so the branch taken
  // never changes afterwards.
  if (themed_) {
    if (Value) {
      // The family in use is saved before switching to MS Shell Dlg and put back on unmasking;
      // with none saved, the parent's font, or a default QFont, is taken.
      savedFontName_ = font().family();
      QFont f = font();
      f.setFamily(QStringLiteral("MS Shell Dlg"));
      setFont(f);
    } else if (!savedFontName_.isEmpty()) {
      QFont f = font();
      f.setFamily(savedFontName_);
      setFont(f);
    } else {
      setFont(parentWidget() ? parentWidget()->font() : QFont());
    }
    setEchoMode(Value ? QLineEdit::Password : QLineEdit::Normal);
  } else {
    // When unthemed, the mask character is kept in passwordChar_: '*' when masked, a null QChar
    // otherwise.
    passwordChar_ = Value ? QChar('*') : QChar();
    setEchoMode(Value ? QLineEdit::Password : QLineEdit::Normal);
  }
}

// ---------------------------------------------------------------------------------------------

TBorderPanel::TBorderPanel(QWidget* parent) : QWidget(parent), borderColor_(BgrColor(0x808080)) {
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void TBorderPanel::SetBorderColor(const QColor& Value) {
  borderColor_ = Value;
  update();
}

void TBorderPanel::SetTabBodyMode(bool Value) {
  tabBodyMode_ = Value;
  update();
}

QColor TBorderPanel::Color() const { return palette().color(QPalette::Window); }

void TBorderPanel::SetColor(const QColor& Value) {
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Value);
  setPalette(pal);
  update();
}

void TBorderPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const int w = width(), h = height();
  p.fillRect(rect(), Color());
  FrameWinRect(p, 0, 0, w, h, borderColor_);
  // Opening the top edge joins the panel to the tab above; the two corner pixels stay.
  if (tabBodyMode_) WinPolyline(p, {QPoint(1, 0), QPoint(w - 1, 0)}, Color());
}

// ---- TUpDownEdit ----

TUpDownEdit::TUpDownEdit(QWidget* parent) : QLineEdit(parent) {
  setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this));
  buttons_ = new QWidget(this);
  auto* column = new QVBoxLayout(buttons_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* up = new QToolButton(buttons_);
  auto* down = new QToolButton(buttons_);
  up->setArrowType(Qt::UpArrow);
  down->setArrowType(Qt::DownArrow);
  for (QToolButton* b : {up, down}) {
    b->setAutoRepeat(true);
    b->setFocusPolicy(Qt::NoFocus);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    column->addWidget(b);
  }
  connect(up, &QToolButton::clicked, this, [this] { StepBy(1); });
  connect(down, &QToolButton::clicked, this, [this] { StepBy(-1); });
  setTextMargins(0, 0, 15, 0);
  // The first text is set before textChanged is connected, so construction emits no Changed.
  setText(QString::number(position_));
  connect(this, &QLineEdit::textChanged, this, [this] { TextChanged(); });
}

void TUpDownEdit::resizeEvent(QResizeEvent* e) {
  QLineEdit::resizeEvent(e);
  // A column 15 pixels wide, one pixel in from the top, bottom and right edges.
  buttons_->setGeometry(width() - 16, 1, 15, height() - 2);
}

void TUpDownEdit::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Up) return StepBy(1);
  if (e->key() == Qt::Key_Down) return StepBy(-1);
  QLineEdit::keyPressEvent(e);
}

void TUpDownEdit::changeEvent(QEvent* e) {
  QLineEdit::changeEvent(e);
  if (e->type() == QEvent::EnabledChange) buttons_->setEnabled(isEnabled());
}

void TUpDownEdit::StepBy(int Steps) { SetPosition(std::clamp(position_ + Steps, min_, max_)); }

void TUpDownEdit::SetMin(int Value) {
  min_ = Value;
  if (lastValid_ < Value) lastValid_ = Value;
  if (position_ < min_) SetPosition(min_);
}

void TUpDownEdit::SetMax(int Value) {
  if (Value == max_) return;
  max_ = Value;
  // A maximum below the minimum pulls the minimum down with it: a max of 5 with a min of 10 leaves
  // both at 5.
  if (min_ > Value) min_ = Value;
  if (lastValid_ > max_) lastValid_ = max_;
  if (position_ > max_) SetPosition(max_);
  else if (position_ < min_) SetPosition(min_);
}

void TUpDownEdit::SetPosition(int Value) {
  position_ = Value;
  // setText is called only when the text differs, so an equal value raises no textChanged and no
  // Changed.
  const QString text = QString::number(Value);
  if (this->text() != text) setText(text);
}

void TUpDownEdit::TextChanged() {
  // changing_ keeps the textChanged raised by SetPosition below from re-entering here, so only the
  // outer call emits Changed.
  if (changing_) return;
  changing_ = true;
  bool ok = false;
  const int value = text().toInt(&ok);
  // A number out of range is replaced by its bound: typing 150 with a max of 100 shows 100. Empty
  // text, or digits too many for an int, put lastValid_ back at once.
  if (ok) {
    if (value < min_) SetPosition(min_);
    else if (value > max_) SetPosition(max_);
    else position_ = value;
    lastValid_ = position_;
  } else {
    SetPosition(lastValid_);
  }
  changing_ = false;
  emit Changed();
}

}  // namespace kelvara
