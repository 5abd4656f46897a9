// The small controls of the dialogs: TEndlessProgressbar (a block bouncing while an operation of
// open length runs), TGradientProgressbar (a percentage bar with 64-bit Max and Position),
// TCircleProgress (a 20 x 20 spinner of eight grey dots), TPasswordEdit (masking switched on and
// off), TBorderPanel (a framed panel that can open its top edge to join a tab above it), and
// the unit-wide down arrow. Each bar renders into an off-screen image of its own, rebuilt only
// when something it shows changed. GUI thread only.
#pragma once

#include <QColor>
#include <QImage>
#include <QLineEdit>
#include <QString>
#include <QWidget>

#include <array>
#include <cstdint>

#include "controls/customgradient.h"

class QPixmap;

namespace kelvara {

// The small down arrow (7 pixels wide, transparent around it) that drop-down buttons show.
// Drawn once on first use; lives as long as the program.
const QPixmap& DownArrowBitmap();

class TEndlessProgressbar : public QWidget {
  Q_OBJECT
 public:
  explicit TEndlessProgressbar(QWidget* parent = nullptr);
  ~TEndlessProgressbar() override;

  int Speed() const { return speed_; }
  void SetSpeed(int Value) { speed_ = Value; }
  const QColor& BarColor() const { return barColor_; }
  void SetBarColor(const QColor& Value);
  const QColor& BarColor2() const { return barColor2_; }
  void SetBarColor2(const QColor& Value);
  bool GradientBar() const { return gradientBar_; }
  void SetGradientBar(bool Value);
  const QColor& BorderColor() const { return borderColor_; }
  void SetBorderColor(const QColor& Value);
  QColor Color() const;
  void SetColor(const QColor& Value);

  void Start();
  void Stop();
  bool Running() const { return timerId_ != 0; }

  // One animation step (what each timer tick does).
  void Tick();
  void SetBounds(int ALeft, int ATop, int AWidth, int AHeight);

  // Block state, for callers that follow the animation.
  int BlockX() const { return x_; }
  int BlockWidth() const { return blockWidth_; }
  int Overshoot() const { return overshoot_; }
  bool MovingRight() const { return movingRight_; }
  const TCustomGradient& Gradient() const { return gradient_; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void timerEvent(QTimerEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void Render();

  int speed_ = 2;
  QColor barColor_;
  QColor barColor2_;
  bool gradientBar_ = false;
  QColor borderColor_;
  int timerId_ = 0;
  bool movingRight_ = true;
  int x_ = 0;
  int blockWidth_ = 0;
  int overshoot_ = 0;
  TCustomGradient gradient_;
  QImage buffer_;
};

class TGradientProgressbar : public QWidget {
  Q_OBJECT
 public:
  explicit TGradientProgressbar(QWidget* parent = nullptr);

  const QColor& BarColor() const { return barColor_; }
  void SetBarColor(const QColor& Value);
  const QColor& BarColor2() const { return barColor2_; }
  void SetBarColor2(const QColor& Value);
  const QColor& BorderColor() const { return borderColor_; }
  void SetBorderColor(const QColor& Value);
  QColor Color() const;
  void SetColor(const QColor& Value);
  int64_t Max() const { return max_; }
  void SetMax(int64_t Value);
  int64_t Position() const { return position_; }
  void SetPosition(int64_t Value);

  // Whole percentage 0 .. 100; -1 before Max or Position was first set.
  int Percent() const { return percent_; }
  // The off-screen image as last rendered, and how often it was rendered.
  const QImage& Bitmap() const { return bitmap_; }
  int RenderCount() const { return renderCount_; }
  // Renders now when stale (what painting does first).
  void RenderIfStale();

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void UpdatePercent();
  void MarkStale();

  QColor barColor_;
  QColor barColor2_;
  QColor borderColor_;
  int64_t max_ = 0;
  int64_t position_ = 0;
  int percent_ = -1;
  TCustomGradient gradient_;
  QImage bitmap_;
  bool stale_ = true;
  int renderCount_ = 0;
};

class TCircleProgress : public QWidget {
  Q_OBJECT
 public:
  explicit TCircleProgress(QWidget* parent = nullptr);

  bool Active() const { return active_; }
  void SetActive(bool Value);
  QColor Color() const;
  void SetColor(const QColor& Value);
  int Phase() const { return phase_; }
  // Moves the spinner one dot on (the windows call it from their own timers).
  void Step();
  // The control is always 20 x 20; only the position is taken.
  void SetBounds(int ALeft, int ATop, int AWidth, int AHeight);

  // Grey level of colour index 1 .. 8, and the dot offset of dot 1 .. 8.
  int GreyLevel(int i) const { return grey_[i - 1]; }
  QPoint DotOffset(int i) const { return dots_[i - 1]; }
  const QImage& Bitmap() const { return bitmap_; }

  QSize sizeHint() const override { return QSize(20, 20); }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  void Render();

  bool active_ = false;
  int phase_ = 1;
  QImage bitmap_;
  std::array<QPoint, 8> dots_;
  std::array<int, 8> grey_{};
};

class TPasswordEdit : public QLineEdit {
  Q_OBJECT
 public:
  explicit TPasswordEdit(QWidget* parent = nullptr);

  bool IsMasked() const { return isMasked_; }
  void SetIsMasked(bool Value);
  // "*" while masked without visual styles, else none (0).
  QChar PasswordChar() const { return passwordChar_; }
  bool Themed() const { return themed_; }

 private:
  bool isMasked_ = false;
  bool themed_ = false;
  QChar passwordChar_;
  QString savedFontName_;
};

// A number edit with up and down buttons at its right: digits only, right-aligned. Every text
// change clamps a number below Min to Min and above Max to Max, and a text that is no number
// returns to the last number that was in range (LastValid).
class TUpDownEdit : public QLineEdit {
  Q_OBJECT
 public:
  explicit TUpDownEdit(QWidget* parent = nullptr);

  int Min() const { return min_; }
  int Max() const { return max_; }
  int Position() const { return position_; }
  int LastValid() const { return lastValid_; }
  void SetMin(int Value);
  void SetMax(int Value);
  void SetPosition(int Value);
  // One step up or down, as the buttons and the arrow keys do.
  void StepBy(int Steps);

 signals:
  void Changed();

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  void TextChanged();

  int min_ = 0;
  int max_ = 100;
  int position_ = 1;
  int lastValid_ = 1;
  bool changing_ = false;
  QWidget* buttons_;
};

class TBorderPanel : public QWidget {
  Q_OBJECT
 public:
  explicit TBorderPanel(QWidget* parent = nullptr);

  const QColor& BorderColor() const { return borderColor_; }
  void SetBorderColor(const QColor& Value);
  bool TabBodyMode() const { return tabBodyMode_; }
  void SetTabBodyMode(bool Value);
  QColor Color() const;
  void SetColor(const QColor& Value);

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  QColor borderColor_;
  bool tabBodyMode_ = false;
};

}  // namespace kelvara
