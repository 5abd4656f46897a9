// TImListPicture: a small picture (16 x 16 unless its image list says otherwise) showing one
// image of an image list, with an optional second image drawn over it. TImageList is the list it
// draws from: images of one size, owned by the list. The picture renders into an off-screen
// image rebuilt after a property change. GUI thread only.
#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QMenu>
#include <QWidget>

#include <vector>

class QMenu;
class QPainter;

namespace kelvara {

class TImageList : public QObject {
  Q_OBJECT
 public:
  TImageList(int Width, int Height, QObject* parent = nullptr);

  int Width() const { return width_; }
  int Height() const { return height_; }
  int Count() const { return static_cast<int>(images_.size()); }
  // Adds one image (scaled to the list's size when it differs); returns its index.
  int Add(const QImage& Image);
  // Adds every cell of a strip of images side by side.
  void AddStrip(const QImage& Strip);
  // Draws image Index at (X, Y); a disabled image is drawn greyed. Raises EKelvaraException
  // "Invalid image list index" for an index outside the list.
  void Draw(QPainter& Canvas, int X, int Y, int Index, bool Enabled = true) const;

 private:
  int width_;
  int height_;
  std::vector<QImage> images_;
};

class TImListPicture : public QWidget {
  Q_OBJECT
 public:
  explicit TImListPicture(QWidget* parent = nullptr);

  TImageList* ImageList() const { return imageList_; }
  void SetImageList(TImageList* Value);
  int ImageIndex() const { return imageIndex_; }
  void SetImageIndex(int Value);
  // -1 = no overlay.
  int OverlayIndex() const { return overlayIndex_; }
  void SetOverlayIndex(int Value);
  QMenu* PopupMenu() const { return popupMenu_; }
  void SetPopupMenu(QMenu* Value) { popupMenu_ = Value; }

  // The picture as last rendered (what painting copies).
  const QImage& Bitmap() const { return bitmap_; }
  void RenderIfStale();

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void changeEvent(QEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;

 private:
  void MarkStale();

  QPointer<TImageList> imageList_;
  int imageIndex_ = 0;
  int overlayIndex_ = -1;
  QPointer<QMenu> popupMenu_;
  bool eraseNeeded_ = true;
  QImage bitmap_;
};

}  // namespace kelvara
