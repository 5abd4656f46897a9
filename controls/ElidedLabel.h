// TElidedLabel: a one-line plain-text label for a value of any length (a job title, a host
// name, a schedule). When its whole text does not fit, it shows the text cut at the right with
// an ellipsis and carries the whole text in its tooltip; its layout may make it as narrow as a
// few characters, so a long value never widens its window. text() is the whole value,
// ShownText() what is painted. GUI thread only.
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
  void clear() { setText(QString()); }
  // The text as painted: whole, or elided to the label's width.
  QString ShownText() const;

  // The least is a few characters and the ellipsis.
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  void changeEvent(QEvent* Event) override;

 private:
  void UpdateToolTip();
};

}  // namespace kelvara
