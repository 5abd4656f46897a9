// TElidedLabel: a one-line plain-text label for a value of any length (a job title, a host
// name, a schedule). When its whole text does not fit, it shows the text cut at the right with
// an ellipsis and carries the whole text in its tooltip; its layout may make it as narrow as a
// few characters, so a long value never widens its window. text() is what is shown, FullText()
// the value set. GUI thread only.
#pragma once

#include <QLabel>
#include <QString>

namespace kelvara {

class TElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit TElidedLabel(QWidget* parent = nullptr);

  // Hides QLabel::setText: the value, shown elided where it does not fit.
  void setText(const QString& Text);
  void clear() { setText(QString()); }
  const QString& FullText() const { return full_; }

  // As wide as the whole text; the least is a few characters and the ellipsis.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* Event) override;
  void changeEvent(QEvent* Event) override;

 private:
  void Elide();

  QString full_;
};

}  // namespace kelvara
