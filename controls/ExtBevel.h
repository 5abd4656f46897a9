// TExtBevel: a bevel drawn in one colour (Color, for pen and brush) by its shape: box and frame
// outline the control; the line shapes draw one edge; a spacer draws nothing. GUI thread only.
#pragma once

#include <QColor>
#include <QWidget>

namespace kelvara {

enum class TBevelShape { Box, Frame, TopLine, BottomLine, LeftLine, RightLine, Spacer };

class TExtBevel : public QWidget {
  Q_OBJECT
 public:
  explicit TExtBevel(QWidget* parent = nullptr);

  TBevelShape Shape() const { return shape_; }
  void SetShape(TBevelShape Value);
  QColor Color() const { return color_; }
  void SetColor(const QColor& Value);

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  TBevelShape shape_ = TBevelShape::Box;
  QColor color_ = Qt::gray;
};

}  // namespace kelvara
