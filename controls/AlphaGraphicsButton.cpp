#include "controls/AlphaGraphicsButton.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDialog>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QShortcut>
#include <QShortcutEvent>

#include <cmath>
#include <map>

#include "controls/ControlPaint.h"

namespace kelvara {

namespace {

// The look every TAlphaGfxButton of the program shares.
struct ButtonLook {
  TCustomGradient normal;
  TCustomGradient hot;
  TCustomGradient pressed;
  QColor frame;
  QColor hotHighlight;
};

ButtonLook& Look();

void ApplyColors(ButtonLook& look, const QColor& NormalTop, const QColor& NormalBottom,
                 const QColor& HotTop, const QColor& HotBottom, const QColor& PressedTop,
                 const QColor& PressedBottom, const QColor& FrameColor) {
  look.normal.SetStartColor(NormalTop);
  look.normal.SetEndColor(NormalBottom);
  look.hot.SetStartColor(HotTop);
  look.hot.SetEndColor(HotBottom);
  look.pressed.SetStartColor(PressedTop);
  look.pressed.SetEndColor(PressedBottom);
  look.frame = FrameColor;
  const QColor top = HotTop.toRgb();
  const int grey = (top.red() + top.green() + top.blue()) / 3;
  // Rounded half-to-even like every other rounding of the looks.
  long g = static_cast<long>(std::nearbyintl(static_cast<long double>(grey) * 1.2L));
  if (g > 255) g = 255;
  look.hotHighlight = QColor(static_cast<int>(g), static_cast<int>(g), static_cast<int>(g));
}

ButtonLook& Look() {
  static ButtonLook look = [] {
    ButtonLook l;
    l.normal.SetSteps(50);
    l.hot.SetSteps(50);
    l.pressed.SetSteps(50);
    ApplyColors(l, BgrColor(0xF8F8F8), BgrColor(0xF0F0F0), BgrColor(0xF8F8F8),
                BgrColor(0xE6F6F9), BgrColor(0xDDDDDD), BgrColor(0xADADAD), BgrColor(0xB0B0B0));
    return l;
  }();
  return look;
}


// Sees the application's key events before the shortcut map does.
// Before a key reaches a shortcut, Qt offers it to the focus widget as a ShortcutOverride event.
// An item view's in-place editor takes Return and Enter to finish its edit, but does not claim
// them there, so the default button's window shortcut would take them and click the button in
// the middle of the edit. This filter claims them for a focus widget placed in an item view.
// It also tells whether the latest press of a key only repeats a key that is held down: the X
// server repeats a held key as a release and a press of the same time, which Qt flags as a
// repeat only when the press is already queued when it reads the release. A button whose
// action fails (and says so in a box) would otherwise be clicked again with every repeat.
class TDialogKeyFilter : public QObject {
 public:
  using QObject::QObject;

  bool PressRepeated(int Key) const {
    const auto it = repeated_.find(Key);
    return it != repeated_.end() && it->second;
  }

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    const QEvent::Type type = Event->type();
    if (type != QEvent::ShortcutOverride && type != QEvent::KeyRelease) return false;
    auto* key = static_cast<QKeyEvent*>(Event);
    // At its window each press arrives once, as the ShortcutOverride that precedes any
    // shortcut; the widgets see it again after.
    if (Watched->isWindowType()) {
      if (type == QEvent::KeyRelease) {
        releasedAt_[key->key()] = key->timestamp();
      } else {
        const auto released = releasedAt_.find(key->key());
        repeated_[key->key()] = key->isAutoRepeat() || (released != releasedAt_.end() &&
                                                         released->second == key->timestamp());
      }
      return false;
    }
    if (type != QEvent::ShortcutOverride || !Watched->isWidgetType()) return false;
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
    auto* widget = static_cast<QWidget*>(Watched);
    if (widget != QApplication::focusWidget() || !InItemView(widget)) return false;
    key->accept();
    return true;
  }

 private:
  // Whether Widget sits on an item view's viewport (an editor or an index widget).
  static bool InItemView(const QWidget* Widget) {
    for (const QWidget* w = Widget; w != nullptr && !w->isWindow(); w = w->parentWidget()) {
      const QWidget* parent = w->parentWidget();
      if (parent == nullptr) break;
      auto* view = qobject_cast<const QAbstractItemView*>(parent->parentWidget());
      if (view != nullptr && view->viewport() == parent) return true;
    }
    return false;
  }

  std::map<int, quint64> releasedAt_;
  std::map<int, bool> repeated_;
};

QPointer<TDialogKeyFilter>& DialogKeyFilter() {
  static QPointer<TDialogKeyFilter> filter;
  return filter;
}

// Installs the filter once per application, with the first button that takes keys.
void InstallDialogKeyFilter() {
  QPointer<TDialogKeyFilter>& filter = DialogKeyFilter();
  if (filter || QCoreApplication::instance() == nullptr) return;
  filter = new TDialogKeyFilter(QCoreApplication::instance());
  QCoreApplication::instance()->installEventFilter(filter);
}

// True when the latest press of Key repeats a key held down.
bool PressRepeated(int Key) {
  const TDialogKeyFilter* filter = DialogKeyFilter();
  return filter != nullptr && filter->PressRepeated(Key);
}

}  // namespace

void SetAlphaButtonColors(const QColor& NormalTop, const QColor& NormalBottom, const QColor& HotTop,
                          const QColor& HotBottom, const QColor& PressedTop,
                          const QColor& PressedBottom, const QColor& FrameColor) {
  ApplyColors(Look(), NormalTop, NormalBottom, HotTop, HotBottom, PressedTop, PressedBottom,
              FrameColor);
}

TAlphaGfxButton::TAlphaGfxButton(QWidget* parent) : QPushButton(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_Hover, false);
  setFocusPolicy(Qt::StrongFocus);
  // Enter clicks only the Default button, never simply the focused one.
  setAutoDefault(false);
  InstallDialogKeyFilter();
  // Runs before any handler connected later, so OnClick handlers see the window's result set.
  connect(this, &QAbstractButton::clicked, this, [this] {
    QWidget* form = window();
    if (form == this) return;
    form->setProperty(kModalResultProperty, modalResult_);
    if (auto* dialog = qobject_cast<QDialog*>(form); dialog && modalResult_ != 0) {
      dialog->done(modalResult_);
    }
  });
}

void TAlphaGfxButton::SetCaption(const QString& Value) {
  if (Value == text()) return;
  setText(Value);
  PaintButton();
  update();
}

void TAlphaGfxButton::SetDefault(bool Value) {
  default_ = Value;
  UpdateDialogKeys();
}

void TAlphaGfxButton::SetCancel(bool Value) {
  cancel_ = Value;
  UpdateDialogKeys();
}

void TAlphaGfxButton::UpdateDialogKeys() {
  auto make = [this](QShortcut*& key, bool wanted, Qt::Key k) {
    if (wanted && !key) {
      key = new QShortcut(QKeySequence(k), this, nullptr, nullptr, Qt::WindowShortcut);
      // One press, one click: a held key's repeats would click again as soon as the window
      // takes keys again, so a button whose action fails (and says so in a box) would run and
      // fail over and over while the key stays down.
      key->setAutoRepeat(false);
      connect(key, &QShortcut::activated, this, [this, k] {
        if (CanTakeDialogKey() && !PressRepeated(k)) Click();
      });
    } else if (!wanted && key) {
      delete key;
      key = nullptr;
    }
  };
  if (default_ || cancel_) InstallDialogKeyFilter();
  make(enterKey_, default_, Qt::Key_Return);
  make(enterPadKey_, default_, Qt::Key_Enter);
  make(escKey_, cancel_, Qt::Key_Escape);
}

bool TAlphaGfxButton::CanTakeDialogKey() const {
  return isEnabled() && isVisible() && focusPolicy() != Qt::NoFocus;
}

void TAlphaGfxButton::SetIconsNormal(TAlphaIconProvider* Value) {
  iconsNormal_ = Value;
  Redraw();
}

void TAlphaGfxButton::SetIconsDisabled(TAlphaIconProvider* Value) {
  iconsDisabled_ = Value;
  Redraw();
}

void TAlphaGfxButton::SetIconIndex(int Value) {
  if (Value == iconIndex_) return;
  iconIndex_ = Value;
  Redraw();
}

void TAlphaGfxButton::SetTextAlign(TAlignment Value) {
  textAlign_ = Value;
  Redraw();
}

void TAlphaGfxButton::SetRoundedCorners(bool Value) {
  roundedCorners_ = Value;
  Redraw();
}

void TAlphaGfxButton::SetShowFocusRect(bool Value) {
  showFocusRect_ = Value;
  Redraw();
}

void TAlphaGfxButton::Click() { QPushButton::click(); }

void TAlphaGfxButton::Redraw() {
  faceStale_ = true;
  update();
}

void TAlphaGfxButton::PaintButton() {
  const int W = width();
  const int H = height();
  if (face_.size() != size()) face_ = QImage(size(), QImage::Format_RGB32);
  renderedCaption_ = text();
  faceStale_ = false;
  ++renderCount_;
  if (face_.isNull()) return;

  const ButtonLook& look = Look();
  const QColor color = palette().color(QPalette::Button);
  const QRect client(0, 0, W, H);
  QPainter p(&face_);
  p.setFont(font());
  const bool enabled = isEnabled();
  if (enabled) {
    const TCustomGradient& g = pressed_ ? look.pressed : hot_ ? look.hot : look.normal;
    g.Draw(p, client);
  } else {
    p.fillRect(client, color);
  }

  // Frame, cut corners, and the highlight lines of the hot face.
  p.setPen(look.frame);
  p.setBrush(Qt::NoBrush);
  p.drawRect(0, 0, W - 1, H - 1);
  if (roundedCorners_) {
    p.setPen(color);
    p.drawPoint(0, 0);
    p.drawPoint(W - 1, 0);
    p.drawPoint(W - 1, H - 1);
    p.drawPoint(0, H - 1);
    p.setPen(look.frame);
    p.drawPoint(1, 1);
    p.drawPoint(W - 2, 1);
    p.drawPoint(W - 2, H - 2);
    p.drawPoint(1, H - 2);
  }
  if (enabled && hot_) {
    p.setPen(look.hotHighlight);
    // End points excluded, as a line to a point stops short of it.
    if (W - 3 >= 2) p.drawLine(2, 1, W - 3, 1);
    if (H - 3 >= 2) p.drawLine(1, 2, 1, H - 3);
  }

  const bool hasCaption = !text().isEmpty();
  TAlphaIconProvider* icons = enabled ? iconsNormal_.data() : iconsDisabled_.data();
  if (icons && iconIndex_ >= 0) {
    TAlphaIconCollection& c = icons->Collection();
    const int x = hasCaption ? qMax(H / 3, 4) : qMax((W - c.IconWidth()) / 2, 2);
    const int y = (H - c.IconHeight()) / 2;
    c.DrawIcon(iconIndex_, p, QRect(x, y, c.IconWidth(), c.IconHeight()));
  }

  QRect caption = client.adjusted(2, 2, -2, -2);
  if (iconsNormal_ && iconIndex_ >= 0) {
    caption.setLeft(H / 3 + iconsNormal_->Collection().IconWidth() + 4);
  }
  int align = Qt::AlignHCenter;
  if (textAlign_ == TAlignment::taLeftJustify) {
    caption.setLeft(caption.left() + (iconsNormal_ ? 4 : 8));
    align = Qt::AlignLeft;
  } else if (textAlign_ == TAlignment::taRightJustify) {
    caption.setRight(caption.right() - 8);
    align = Qt::AlignRight;
  }
  captionRect_ = caption;
  if (hasCaption) {
    p.setPen(enabled ? palette().color(QPalette::ButtonText) : look.frame);
    p.drawText(caption, align | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextShowMnemonic,
               text());
  }

  if (hasFocus() && showFocusRect_) DrawFocusRect(p, client.adjusted(2, 2, -2, -2));
}

bool TAlphaGfxButton::event(QEvent* e) {
  if (e->type() == QEvent::Shortcut) {
    // The caption's accelerator: click at once (the base class would animate a delayed click).
    // One press, one click, as for the dialog keys.
    auto* shortcut = static_cast<QShortcutEvent*>(e);
    setShortcutAutoRepeat(shortcut->shortcutId(), false);
    const QKeySequence keys = shortcut->key();
    const bool repeated = !keys.isEmpty() && PressRepeated(keys[0].key());
    if (CanTakeDialogKey() && !repeated) Click();
    return true;
  }
  return QPushButton::event(e);
}

void TAlphaGfxButton::paintEvent(QPaintEvent*) {
  if (faceStale_ || face_.size() != size() || renderedCaption_ != text()) PaintButton();
  QPainter painter(this);
  painter.drawImage(0, 0, face_);
}

void TAlphaGfxButton::resizeEvent(QResizeEvent* e) {
  QPushButton::resizeEvent(e);
  if (face_.size() != size()) {
    face_ = QImage(size(), QImage::Format_RGB32);
    Redraw();
  }
}

void TAlphaGfxButton::changeEvent(QEvent* e) {
  QPushButton::changeEvent(e);
  switch (e->type()) {
    case QEvent::EnabledChange:
      hot_ = false;
      pressed_ = false;
      Redraw();
      break;
    case QEvent::FontChange:
    case QEvent::PaletteChange:
      Redraw();
      break;
    default:
      break;
  }
}

void TAlphaGfxButton::enterEvent(QEnterEvent* e) {
  QPushButton::enterEvent(e);
  hot_ = true;
  pressed_ = false;
  Redraw();
}

void TAlphaGfxButton::leaveEvent(QEvent* e) {
  QPushButton::leaveEvent(e);
  hot_ = false;
  pressed_ = false;
  Redraw();
}

void TAlphaGfxButton::mousePressEvent(QMouseEvent* e) {
  pressed_ = true;
  if (!hasFocus() && focusPolicy() & Qt::ClickFocus) setFocus(Qt::MouseFocusReason);
  Redraw();
  QPushButton::mousePressEvent(e);
}

void TAlphaGfxButton::mouseReleaseEvent(QMouseEvent* e) {
  if (pressed_) {
    pressed_ = false;
    hot_ = true;
    Redraw();
  }
  // The base class clicks only when a left press is released inside the button.
  QPushButton::mouseReleaseEvent(e);
}

void TAlphaGfxButton::mouseMoveEvent(QMouseEvent* e) {
  QPushButton::mouseMoveEvent(e);
  // While the mouse is held the pointer stays grabbed; crossing the edge counts as leaving or
  // entering all the same.
  const bool inside = rect().contains(e->position().toPoint());
  if (!inside && (hot_ || pressed_)) {
    hot_ = false;
    pressed_ = false;
    Redraw();
  } else if (inside && !hot_ && !pressed_) {
    hot_ = true;
    Redraw();
  }
}

void TAlphaGfxButton::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Space) {
    // Only a new press arms the click of the release: a held key's repeats come as releases
    // and presses, and each would click again.
    if (!e->isAutoRepeat() && !PressRepeated(Qt::Key_Space)) {
      hot_ = false;
      pressed_ = true;
      spaceArmed_ = true;
      Redraw();
    }
    e->accept();
    return;
  }
  QPushButton::keyPressEvent(e);
}

void TAlphaGfxButton::keyReleaseEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Space) {
    e->accept();
    if (e->isAutoRepeat() || !spaceArmed_) return;
    spaceArmed_ = false;
    hot_ = false;
    pressed_ = false;
    Redraw();
    Click();
    return;
  }
  QPushButton::keyReleaseEvent(e);
}

void TAlphaGfxButton::focusInEvent(QFocusEvent* e) {
  QPushButton::focusInEvent(e);
  Redraw();
}

void TAlphaGfxButton::focusOutEvent(QFocusEvent* e) {
  QPushButton::focusOutEvent(e);
  spaceArmed_ = false;
  Redraw();
}

}  // namespace kelvara
