// TTextToggleButton: a two-choice text switch whose selected half is framed. Sizes itself to its
// two texts, renders into an off-screen image only when a property or the hover changed, and
// raises no event: forms read SelectedIndex. GUI thread only.
#pragma once

#include <QImage>
#include <QRect>
#include <QString>
#include <QWidget>

#include "controls/CachedFace.h"

namespace kelvara {

class TTextToggleButton : public QWidget, public TCachedFace {
  Q_OBJECT
 public:
  explicit TTextToggleButton(QWidget* parent = nullptr);

  const QString& TextLeft() const { return textLeft_; }
  void SetTextLeft(const QString& Value);
  const QString& TextRight() const { return textRight_; }
  void SetTextRight(const QString& Value);
  int SelectedIndex() const { return selectedIndex_; }
  void SetSelectedIndex(int Value);
  // -1 none, 0 left, 1 right: the unselected half under the mouse.
  int HotIndex() const { return hotIndex_; }

  // Moves the control; its size always follows the texts and the font.
  void SetBounds(int ALeft, int ATop, int AWidth, int AHeight);
  // Re-measures at the current position (the end of loading a form).
  void Loaded();

  QRect LeftRect() const { return leftRect_; }
  QRect RightRect() const { return rightRect_; }
  int RenderCount() const { return renderCount_; }
  void PaintFace(QPainter& P) const override;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void Layout();
  void Render();
  void MarkStale();

  QString textLeft_ = QStringLiteral("TextL");
  QString textRight_ = QStringLiteral("TextR");
  int selectedIndex_ = 0;
  int hotIndex_ = -1;
  QRect leftRect_;
  QRect rightRect_;
  QImage render_;
  bool stale_ = true;
  int renderCount_ = 0;
};

}  // namespace kelvara
