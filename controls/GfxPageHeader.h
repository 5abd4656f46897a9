// TGfxPageHeader: the bitmap banner at the top of dialogs: a left bitmap, a right bitmap at the
// right edge and a fill bitmap tiled between them. Owns its three bitmaps and paints them
// straight from them (they are the off-screen images). May hold child widgets. GUI thread only.
#pragma once

#include <QImage>
#include <QWidget>

namespace kelvara {

class TGfxPageHeader : public QWidget {
  Q_OBJECT
 public:
  explicit TGfxPageHeader(QWidget* parent = nullptr);

  QImage& BitmapLeft() { return bitmapLeft_; }
  QImage& BitmapRight() { return bitmapRight_; }
  QImage& BitmapFill() { return bitmapFill_; }
  void SetBitmapLeft(const QImage& Value);
  void SetBitmapRight(const QImage& Value);
  void SetBitmapFill(const QImage& Value);
  QColor Color() const { return palette().color(backgroundRole()); }

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  QImage bitmapLeft_;
  QImage bitmapRight_;
  QImage bitmapFill_;
};

}  // namespace kelvara
