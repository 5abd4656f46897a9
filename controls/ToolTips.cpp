/*
 * Makes oversized tooltips fit their screen. The fitter filters the show, resize and move events
 * of the whole application and passes each tooltip label to Fit. Fit wraps a tip that is too wide,
 * after inserting break points with WithBreaksInLongWords, then clamps its position into the
 * screen's available area. Fit's own resize and move feed events back through the filter, and
 * fitting_ stops that re-entry.
 */
#include "controls/ToolTips.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QScreen>

#include <algorithm>

namespace kelvara {

namespace {

constexpr QChar kZeroWidthSpace(0x200B);

// Whether a break may follow the character at I of Text: not inside a surrogate pair, nor
// before a combining mark, nor at the end.
bool MayBreakAfter(const QString& Text, qsizetype I) {
  // The last character never takes a break, so no break is added at the end of a word.
  if (I + 1 >= Text.size()) return false;
  const QChar next = Text.at(I + 1);
  return !next.isLowSurrogate() && next.category() != QChar::Mark_NonSpacing &&
         next.category() != QChar::Mark_SpacingCombining && next.category() != QChar::Mark_Enclosing;
}

}  // namespace

QString WithBreaksInLongWords(const QString& Text, bool RichText, int LongWord) {
  QString out;
  out.reserve(Text.size() * 2);
  qsizetype i = 0;
  while (i < Text.size()) {
    const QChar c = Text.at(i);
    // A tag is copied whole up to its '>', or to the end of the text when it never closes.
    if (RichText && c == QLatin1Char('<')) {
      const qsizetype end = Text.indexOf(QLatin1Char('>'), i);
      const qsizetype stop = end < 0 ? Text.size() : end + 1;
      out += Text.mid(i, stop - i);
      i = stop;
      continue;
    }
    if (c.isSpace()) {
      out += c;
      ++i;
      continue;
    }
    // A word: up to the next blank (or tag).
    qsizetype end = i;
    while (end < Text.size() && !Text.at(end).isSpace() && !(RichText && Text.at(end) == QLatin1Char('<'))) ++end;
    const QString word = Text.mid(i, end - i);
    // With the default of 24, a 24-character word is kept as it is. A 25-character word gets a
    // break after each character except its last.
    if (word.size() <= LongWord) {
      out += word;
    } else {
      for (qsizetype k = 0; k < word.size(); ++k) {
        out += word.at(k);
        // An entity stays whole.
        if (RichText && word.at(k) == QLatin1Char('&')) {
          const qsizetype semi = word.indexOf(QLatin1Char(';'), k);
          // An entity such as "&amp;" (its ';' at most 10 characters on) is copied whole, with a
          // break only after its ';'. An '&' without such a ';' is treated as a plain character.
          if (semi > k && semi - k <= 10) {
            out += word.mid(k + 1, semi - k);
            k = semi;
          }
        }
        if (MayBreakAfter(word, k)) out += kZeroWidthSpace;
      }
    }
    i = end;
  }
  return out;
}

TToolTipFitter::TToolTipFitter(QObject* Parent) : QObject(Parent) {
  setObjectName(QStringLiteral("kvbToolTipFitter"));
  // The object name lets InstallToolTipFitting find this instance.
  qApp->installEventFilter(this);
}

bool TToolTipFitter::eventFilter(QObject* Watched, QEvent* Event) {
  const QEvent::Type type = Event->type();
  // Every path returns false, so no event is ever consumed.
  if (type != QEvent::Show && type != QEvent::Resize && type != QEvent::Move) return false;
  if (!Watched->isWidgetType()) return false;
  auto* w = static_cast<QWidget*>(Watched);
  if (w->windowType() != Qt::ToolTip) return false;
  if (auto* tip = qobject_cast<QLabel*>(w)) Fit(tip);
  return false;
}

void TToolTipFitter::Fit(QLabel* Tip) {
  if (fitting_ || Tip->text().isEmpty()) return;
  const QScreen* screen = Tip->screen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  if (Tip->width() > area.width()) {
    const bool rich = Tip->textFormat() == Qt::RichText ||
                      (Tip->textFormat() == Qt::AutoText && Qt::mightBeRichText(Tip->text()));
    // Qt sets the text again (without the breaks) whenever it shows a tip anew.
    if (!Tip->text().contains(kZeroWidthSpace)) Tip->setText(WithBreaksInLongWords(Tip->text(), rich));
    Tip->setWordWrap(true);
    fitting_ = true;
    // The height is capped at the available height of the screen.
    Tip->resize(area.width(), std::min(Tip->heightForWidth(area.width()), area.height()));
    fitting_ = false;
  }
  // right() + 1 is the exclusive edge. For an area of 0..1919 and a 400-pixel tip at x 1700, x
  // becomes 1520. The max keeps the tip at the left edge when it is still wider than the area.
  const int x = std::clamp(Tip->x(), area.left(), std::max(area.left(), area.right() + 1 - Tip->width()));
  const int y = std::clamp(Tip->y(), area.top(), std::max(area.top(), area.bottom() + 1 - Tip->height()));
  if (x != Tip->x() || y != Tip->y()) {
    fitting_ = true;
    Tip->move(x, y);
    fitting_ = false;
  }
}

TToolTipFitter* InstallToolTipFitting() {
  // Only a direct child of the application with that name counts. Otherwise a new fitter is
  // created with the application as its parent, which owns it.
  if (auto* fitter = qApp->findChild<TToolTipFitter*>(QStringLiteral("kvbToolTipFitter"), Qt::FindDirectChildrenOnly))
    return fitter;
  return new TToolTipFitter(qApp);
}

}  // namespace kelvara
