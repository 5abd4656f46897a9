/*
 * An image button. paintEvent picks one of four bitmaps from the enabled state, isDown_ and hot_.
 * The mouse events set those flags and copy them to linkedButton_, so a paired button lights and
 * presses along with this one. inside_ records whether the pointer is over the control; enter and
 * leave events update it, and so do mouse moves, so crossing the edge during a held press also
 * counts. Release emits OnClick only when the press lasted under kLongPressMs, timed by tick_,
 * which counts steady-clock milliseconds until SetTickSource replaces it.
 */
#include "controls/GraphicButton.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

#include <chrono>

namespace kelvara {

TGraphicButton::TGraphicButton(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMouseTracking(true);
  // A steady clock keeps a change of the wall clock from altering the measured press length.
  tick_ = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
}

void TGraphicButton::SetTickSource(TickSource Source) { tick_ = std::move(Source); }

void TGraphicButton::SetBitmapNormal(const QImage& Value) {
  bitmapNormal_ = Value;
  // The control takes the normal bitmap's size; a null image makes it 0 x 0.
  setGeometry(x(), y(), bitmapNormal_.width(), bitmapNormal_.height());
  update();
}

void TGraphicButton::SetBitmapHighlight(const QImage& Value) {
  bitmapHighlight_ = Value;
  update();
}

void TGraphicButton::SetBitmapDown(const QImage& Value) {
  bitmapDown_ = Value;
  update();
}

void TGraphicButton::SetBitmapDisabled(const QImage& Value) {
  bitmapDisabled_ = Value;
  update();
}

void TGraphicButton::SetIsDown(bool Value) {
  isDown_ = Value;
  update();
}

void TGraphicButton::SetHighlighted(bool Value) {
  // A disabled button ignores highlight requests, including those from a linked button.
  if (!isEnabled()) return;
  hot_ = Value;
  update();
}

void TGraphicButton::Entered() {
  hot_ = true;
  // Entering clears any pressed look, so a press dragged out and back in shows the highlight, not
  // the down face.
  isDown_ = false;
  if (linkedButton_) {
    linkedButton_->SetHighlighted(true);
    linkedButton_->SetIsDown(false);
  }
  update();
}

void TGraphicButton::Left() {
  isDown_ = false;
  hot_ = false;
  if (linkedButton_) {
    linkedButton_->SetIsDown(false);
    linkedButton_->SetHighlighted(false);
  }
  update();
}

void TGraphicButton::enterEvent(QEnterEvent* e) {
  QWidget::enterEvent(e);
  inside_ = true;
  if (isEnabled()) Entered();
}

void TGraphicButton::leaveEvent(QEvent* e) {
  QWidget::leaveEvent(e);
  inside_ = false;
  if (isEnabled()) Left();
}

void TGraphicButton::mouseMoveEvent(QMouseEvent* e) {
  QWidget::mouseMoveEvent(e);
  // While a button is held the pointer stays grabbed; crossing the edge still counts as leaving
  // or entering, as it does for the platform's own crossing notices.
  const bool inside = rect().contains(e->position().toPoint());
  // While disabled, crossings are ignored and inside_ keeps its old value.
  if (inside == inside_ || !isEnabled()) return;
  inside_ = inside;
  if (inside) {
    Entered();
  } else {
    Left();
  }
}

void TGraphicButton::mousePressEvent(QMouseEvent* e) {
  QWidget::mousePressEvent(e);
  if (!isEnabled()) return;
  inside_ = rect().contains(e->position().toPoint());
  pressTick_ = tick_();
  isDown_ = true;
  // hot_ is cleared so that only isDown_ picks the face while pressed.
  hot_ = false;
  if (linkedButton_) linkedButton_->SetIsDown(true);
  update();
}

void TGraphicButton::mouseReleaseEvent(QMouseEvent* e) {
  QWidget::mouseReleaseEvent(e);
  if (!isEnabled()) return;
  // A long press is taken as the user changing their mind: no click.
  if (tick_() - pressTick_ < kLongPressMs) emit OnClick();
  isDown_ = false;
  // After a release, both this button and the linked one show highlighted, not down.
  hot_ = true;
  if (linkedButton_) {
    linkedButton_->SetHighlighted(true);
    linkedButton_->SetIsDown(false);
  }
  update();
}

void TGraphicButton::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() == QEvent::EnabledChange) {
    // Enabling or disabling drops the hover and pressed state, so the face returns to normal or
    // disabled.
    hot_ = false;
    isDown_ = false;
    update();
  }
}

void TGraphicButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Without a normal bitmap, only the background is painted and no other bitmap is used.
  if (bitmapNormal_.isNull()) {
    p.fillRect(rect(), palette().color(backgroundRole()));
    return;
  }
  const QImage* face = &bitmapNormal_;
  if (!isEnabled()) {
    face = &bitmapDisabled_;
  } else if (isDown_) {
    face = &bitmapDown_;
  } else if (hot_ && !bitmapHighlight_.isNull()) {
    face = &bitmapHighlight_;
  }
  // The fill keeps a missing face from leaving stale pixels, since the opaque-paint attribute
  // means Qt does not erase first.
  if (face->isNull()) p.fillRect(rect(), palette().color(backgroundRole()));
  p.drawImage(0, 0, *face);
}

}  // namespace kelvara
