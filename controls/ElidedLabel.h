// TElidedLabel: a one-line plain-text label for a value of any length (a job title, a host
// name, a schedule, a path). When its whole text does not fit, it shows the text cut with an
// ellipsis (at the right, or where SetElideMode says: a path keeps its start and its end) and
// carries the whole text in its tooltip; its layout may make it as narrow as a few characters,
// so a long value never widens its window. text() is the text, ShownText() what is painted; a
// text that is itself a shortened form of a longer one (a title cut to a length) may name that
// longer one as the whole text its tooltip shows. A label may keep an ending whole (a pointer
// such as " See Details." after a status): a text that ends with it and does not fit is cut
// before it. GUI thread only.
#pragma once

#include <QLabel>
#include <QString>

namespace kelvara {

class TElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit TElidedLabel(QWidget* parent = nullptr);

  // Hides QLabel::setText and clear, to keep the tooltip with the text.
  void setText(const QString& Text);
  // Text shown, Whole in the tooltip whenever what is shown is less than Whole.
  void setText(const QString& Text, const QString& Whole);
  void clear() { setText(QString()); }
  // The text as painted: whole, or elided to the label's width.
  QString ShownText() const;
  Qt::TextElideMode ElideMode() const { return elideMode_; }
  void SetElideMode(Qt::TextElideMode Value);
  // An ending that stays whole in view while the rest of a text ending with it is elided.
  void SetKeptEnding(const QString& Ending);

  // The least is a few characters and the ellipsis.
  QSize minimumSizeHint() const override;
  // The whole text, but never more than half its screen's width: a dialog that keeps the size
  // its contents ask for stays on its screen however long the value.
  QSize sizeHint() const override;

 signals:
  void TextChanged(const QString& Text);

 protected:
  void paintEvent(QPaintEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  void changeEvent(QEvent* Event) override;

 private:
  void UpdateToolTip();

  Qt::TextElideMode elideMode_ = Qt::ElideRight;
  QString keptEnding_;
  QString whole_;
  QString given_;  // the text whole_ belongs to
};

}  // namespace kelvara
