// TGraphicButton: a button painted from four bitmaps (normal, hot, pressed, disabled) whose click
// counts only when the press was shorter than 750 ms. A partner (LinkedButton) mirrors its looks
// so two adjacent pieces behave as one. The millisecond clock is injectable so the press rule can
// be driven without waiting. GUI thread only.
#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>

namespace kelvara {

class TGraphicButton : public QWidget {
  Q_OBJECT
 public:
  // Milliseconds from a monotonic clock.
  using TickSource = std::function<int64_t()>;
  static constexpr int64_t kLongPressMs = 750;

  explicit TGraphicButton(QWidget* parent = nullptr);

  const QImage& BitmapNormal() const { return bitmapNormal_; }
  const QImage& BitmapHighlight() const { return bitmapHighlight_; }
  const QImage& BitmapDown() const { return bitmapDown_; }
  const QImage& BitmapDisabled() const { return bitmapDisabled_; }
  // Copies the bitmap; the normal one also sizes the button to it.
  void SetBitmapNormal(const QImage& Value);
  void SetBitmapHighlight(const QImage& Value);
  void SetBitmapDown(const QImage& Value);
  void SetBitmapDisabled(const QImage& Value);

  bool IsDown() const { return isDown_; }
  void SetIsDown(bool Value);
  bool IsHighlighted() const { return hot_; }
  // Sets the hot look; only while enabled.
  void SetHighlighted(bool Value);

  TGraphicButton* LinkedButton() const { return linkedButton_; }
  void SetLinkedButton(TGraphicButton* Value) { linkedButton_ = Value; }

  void SetTickSource(TickSource Source);

 signals:
  // Raised by a release that ends a press shorter than 750 ms, wherever the mouse is then.
  void OnClick();

 protected:
  void paintEvent(QPaintEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  void Entered();
  void Left();

  QImage bitmapNormal_;
  QImage bitmapHighlight_;
  QImage bitmapDown_;
  QImage bitmapDisabled_;
  bool isDown_ = false;
  bool hot_ = false;
  bool inside_ = false;
  int64_t pressTick_ = 0;
  QPointer<TGraphicButton> linkedButton_;
  TickSource tick_;
};

}  // namespace kelvara
