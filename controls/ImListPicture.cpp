/*
 * Keeps images of one size in a list and shows one of them, with an optional overlay, in a small
 * widget. The widget paints from an off-screen image. Each setter, resize, palette change or
 * parent change marks that image stale, and the next paint rebuilds it: it fills the background
 * colour, then asks the list to draw. Drawing an index outside the list throws, and the widget
 * turns that into text drawn in place.
 */
#include "controls/ImListPicture.h"

#include <QContextMenuEvent>
#include <QEvent>
#include <QMenu>
#include <QPainter>
#include <QResizeEvent>

#include "code/KelvaraErrors.h"

namespace kelvara {

TImageList::TImageList(int Width, int Height, QObject* parent)
    : QObject(parent), width_(Width), height_(Height) {}

int TImageList::Add(const QImage& Image) {
  // Every stored image gets one format and the list's size, so Draw can place it without scaling.
  // An image of another size is stretched to fit, ignoring its aspect ratio.
  QImage img = Image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  if (img.size() != QSize(width_, height_)) {
    img = img.scaled(width_, height_, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  images_.push_back(img);
  return Count() - 1;
}

void TImageList::AddStrip(const QImage& Strip) {
  // Cells are cut from left to right, and a tail narrower than one cell is dropped. For example, a
  // 40-pixel strip with 16-pixel cells yields cells at 0 and 16, and the last 8 pixels are lost.
  for (int x = 0; x + width_ <= Strip.width(); x += width_) {
    Add(Strip.copy(x, 0, width_, height_));
  }
}

void TImageList::Draw(QPainter& Canvas, int X, int Y, int Index, bool Enabled) const {
  if (Index < 0 || Index >= Count()) {
    throw EKelvaraException(kErrGeneral, "Invalid image list index");
  }
  const QImage& img = images_[static_cast<size_t>(Index)];
  if (Enabled) {
    Canvas.drawImage(X, Y, img);
  } else {
    // save and restore keep the reduced opacity from reaching later drawing on the same painter.
    Canvas.save();
    Canvas.setOpacity(0.45);
    Canvas.drawImage(X, Y, img.convertToFormat(QImage::Format_Grayscale8)
                               .convertToFormat(QImage::Format_ARGB32_Premultiplied));
    Canvas.restore();
  }
}

TImListPicture::TImListPicture(QWidget* parent) : QWidget(parent) {
  // The off-screen image fills every pixel of the widget, so Qt need not erase it before painting.
  setAttribute(Qt::WA_OpaquePaintEvent);
  resize(16, 16);
}

void TImListPicture::MarkStale() {
  eraseNeeded_ = true;
  update();
}

void TImListPicture::SetImageList(TImageList* Value) {
  if (Value == imageList_) return;
  imageList_ = Value;
  if (imageList_) resize(imageList_->Width(), imageList_->Height());
  MarkStale();
}

void TImListPicture::SetImageIndex(int Value) {
  if (Value == imageIndex_) return;
  imageIndex_ = Value;
  MarkStale();
}

void TImListPicture::SetOverlayIndex(int Value) {
  if (Value == overlayIndex_) return;
  overlayIndex_ = Value;
  MarkStale();
}

void TImListPicture::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  eraseNeeded_ = true;
}

void TImListPicture::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() == QEvent::PaletteChange || e->type() == QEvent::ParentChange) MarkStale();
}

void TImListPicture::contextMenuEvent(QContextMenuEvent* e) {
  if (popupMenu_) {
    popupMenu_->popup(e->globalPos());
    e->accept();
    return;
  }
  QWidget::contextMenuEvent(e);
}

void TImListPicture::RenderIfStale() {
  // A rebuild also happens when the widget's size no longer matches the last render, even without
  // a stale mark.
  if (!eraseNeeded_ && bitmap_.size() == size()) return;
  bitmap_ = QImage(size(), QImage::Format_ARGB32_Premultiplied);
  eraseNeeded_ = false;
  if (bitmap_.isNull()) return;
  QPainter p(&bitmap_);
  p.fillRect(bitmap_.rect(), palette().color(backgroundRole()));
  if (!imageList_) return;
  try {
    // The default index 0 throws on an empty list, so such a picture shows the error text.
    imageList_->Draw(p, 0, 0, imageIndex_, true);
    if (overlayIndex_ >= 0) imageList_->Draw(p, 0, 0, overlayIndex_, true);
  } catch (const std::exception&) {
    // A picture that cannot be drawn says so in place instead of breaking the window's paint.
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(QPoint(2, 2 + p.fontMetrics().ascent()), QStringLiteral("ERROR!"));
  }
}

void TImListPicture::paintEvent(QPaintEvent*) {
  RenderIfStale();
  QPainter painter(this);
  painter.drawImage(0, 0, bitmap_);
}

}  // namespace kelvara
