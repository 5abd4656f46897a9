// TAlphaGfxButton: the push button of every dialog. Paints its own face (a gradient shared by all
// buttons of the program, a frame, an optional alpha icon, the caption) into a face image that is
// rebuilt only when something it shows changed. Default/Cancel make Enter/Esc click it; a click
// hands ModalResult to its window. The shared look is module state set by SetAlphaButtonColors.
// GUI thread only.
#pragma once

#include <QImage>
#include <QPointer>
#include <QPushButton>

#include "controls/AlphaGraphics.h"
#include "controls/customgradient.h"

class QShortcut;

namespace kelvara {

enum class TAlignment { taLeftJustify, taRightJustify, taCenter };

// Sets the three shared gradients (normal, hot, pressed; top and bottom each) and the frame
// colour, and derives the hot highlight colour. Faces already rendered keep their look until
// their next redraw.
void SetAlphaButtonColors(const QColor& NormalTop, const QColor& NormalBottom, const QColor& HotTop,
                          const QColor& HotBottom, const QColor& PressedTop,
                          const QColor& PressedBottom, const QColor& FrameColor);

// The dynamic property of the window that a click sets to the button's ModalResult.
inline constexpr char kModalResultProperty[] = "ModalResult";

class TAlphaGfxButton : public QPushButton {
  Q_OBJECT
 public:
  explicit TAlphaGfxButton(QWidget* parent = nullptr);

  QString Caption() const { return text(); }
  void SetCaption(const QString& Value);
  bool Default() const { return default_; }
  void SetDefault(bool Value);
  bool Cancel() const { return cancel_; }
  void SetCancel(bool Value);
  int ModalResult() const { return modalResult_; }
  void SetModalResult(int Value) { modalResult_ = Value; }
  TAlphaIconProvider* IconsNormal() const { return iconsNormal_; }
  void SetIconsNormal(TAlphaIconProvider* Value);
  TAlphaIconProvider* IconsDisabled() const { return iconsDisabled_; }
  void SetIconsDisabled(TAlphaIconProvider* Value);
  int IconIndex() const { return iconIndex_; }
  void SetIconIndex(int Value);
  TAlignment TextAlign() const { return textAlign_; }
  void SetTextAlign(TAlignment Value);
  bool RoundedCorners() const { return roundedCorners_; }
  void SetRoundedCorners(bool Value);
  bool ShowFocusRect() const { return showFocusRect_; }
  void SetShowFocusRect(bool Value);

  bool IsHot() const { return hot_; }
  bool IsPressed() const { return pressed_; }

  // Sets the window's ModalResult, then raises clicked() (the OnClick of this button).
  void Click();
  // Marks the face stale and schedules a repaint.
  void Redraw();
  // Renders the face into the face image now.
  virtual void PaintButton();
  // The rendered face (for inspection; rebuilt lazily at paint time).
  const QImage& Face() const { return face_; }
  // Caption rectangle of the last render (client coordinates).
  QRect CaptionRect() const { return captionRect_; }
  // How many times the face has been rendered; a paint without a change must not add one.
  int RenderCount() const { return renderCount_; }

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void changeEvent(QEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;

 private:
  void UpdateDialogKeys();
  bool CanTakeDialogKey() const;

  bool default_ = false;
  bool cancel_ = false;
  int modalResult_ = 0;
  QPointer<TAlphaIconProvider> iconsNormal_;
  QPointer<TAlphaIconProvider> iconsDisabled_;
  int iconIndex_ = 0;
  TAlignment textAlign_ = TAlignment::taCenter;
  bool roundedCorners_ = true;
  bool showFocusRect_ = true;

  QImage face_;
  bool faceStale_ = true;
  bool hot_ = false;
  bool pressed_ = false;
  bool spaceArmed_ = false;  // a new press of Space waits for its release to click
  QString renderedCaption_;
  QRect captionRect_;
  int renderCount_ = 0;
  QShortcut* enterKey_ = nullptr;
  QShortcut* enterPadKey_ = nullptr;
  QShortcut* escKey_ = nullptr;
};

}  // namespace kelvara
