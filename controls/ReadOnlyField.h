// TReadOnlyField: a read-only field for a value of any length (a path, a file or backup name).
// While the user is not in it, a text wider than the field is shown cut with an ellipsis (in the
// middle by default, so a path keeps its start and its end) and the whole text is its tooltip;
// clicked into, it scrolls and selects as any field does. It takes the focus only when clicked,
// so a dialog never opens with the focus, and the text scrolled, in it. GUI thread only.
#pragma once

#include <QLineEdit>

namespace kelvara {

class TReadOnlyField : public QLineEdit {
  Q_OBJECT
 public:
  explicit TReadOnlyField(QWidget* parent = nullptr);

  Qt::TextElideMode ElideMode() const { return elideMode_; }
  void SetElideMode(Qt::TextElideMode Value);
  // What the field shows while the user is not in it: the text, or the text elided to the room.
  QString ShownText() const;

 protected:
  void paintEvent(QPaintEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  void focusInEvent(QFocusEvent* Event) override;
  void focusOutEvent(QFocusEvent* Event) override;
  void changeEvent(QEvent* Event) override;

 private:
  QRect TextRect() const;
  void UpdateToolTip();

  Qt::TextElideMode elideMode_ = Qt::ElideMiddle;
};

}  // namespace kelvara
