// Tooltips that can be read on any screen. Qt shows a tooltip as one line as wide as its text
// and wraps it only at blanks, so the whole text of a long path or file name (the tooltip of an
// elided value) runs past both edges of the screen. The fitter, installed once on the
// application by every GUI program, watches each tooltip as Qt shows or resizes it: one wider
// than its screen's available area is given break opportunities inside its long words (zero
// width spaces; nothing of the text changes that the user reads), wrapped to the screen's width
// and moved whole onto the screen. GUI thread only.
#pragma once

#include <QObject>
#include <QString>

class QLabel;

namespace kelvara {

class TToolTipFitter : public QObject {
  Q_OBJECT
 public:
  explicit TToolTipFitter(QObject* Parent);

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  void Fit(QLabel* Tip);

  bool fitting_ = false;
};

// The fitter of the running application, installed on first call (an application must exist).
TToolTipFitter* InstallToolTipFitting();

// Text, with a zero width space after each character of every word (a run without blanks, in a
// rich text outside its tags and entities) longer than LongWord characters, so that a line
// may break anywhere inside it.
QString WithBreaksInLongWords(const QString& Text, bool RichText, int LongWord = 24);

}  // namespace kelvara
