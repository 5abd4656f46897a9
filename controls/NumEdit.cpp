/*
 * Keeps the edit's text to what a number field may hold by filtering each way text can come in:
 * typed keys, the paste shortcut, the context menu's paste entry, the middle button and drops.
 * Every paste is checked by ParseWholeNumber, the same parser Value uses to turn the text back
 * into a number or throw. A disabled edit is painted with the button background.
 */
#include "controls/NumEdit.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLocale>
#include <QMenu>
#include <QMouseEvent>

#include <charconv>
#include <optional>
#include <string>

#include "code/KelvaraErrors.h"

namespace kelvara {

namespace {

// Accepts an optional sign and decimal digits only: "+12" gives 12 and "-3" gives -3, while "",
// "+", "1.5", " 7" or a value past the 64-bit range give nothing.
std::optional<int64_t> ParseWholeNumber(const QString& text) {
  const std::string s = text.toStdString();
  if (s.empty()) return std::nullopt;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  if (*first == '+') ++first;  // a leading plus sign is a valid whole number too
  int64_t v = 0;
  auto [end, ec] = std::from_chars(first, last, v);
  // first == last catches a lone "+", which from_chars would otherwise see as an empty range.
  if (ec != std::errc() || end != last || first == last) return std::nullopt;
  return v;
}

}  // namespace

TNumEdit::TNumEdit(QWidget* parent) : QLineEdit(parent) {
  setText(QStringLiteral("0"));
  // Dropped text would bypass the key and paste filters.
  setAcceptDrops(false);
}

int64_t TNumEdit::Value() const {
  // The whole 64-bit range reads back, not only values that fit in 32 bits.
  const auto v = ParseWholeNumber(text());
  if (!v) {
    throw EKelvaraException(kErrGeneral,
                            "'" + text().toStdString() + "' is not valid numeric value!");
  }
  return *v;
}

void TNumEdit::SetValue(int64_t Value) { setText(QString::number(Value)); }

void TNumEdit::Paste() {
  if (isReadOnly()) return;
  const QString clip = QApplication::clipboard()->text();
  const auto v = ParseWholeNumber(clip);
  // A negative number such as "-4" is refused as well as anything that does not parse; insert
  // replaces the selection.
  if (!v || *v < 0) return;
  insert(clip);
}

void TNumEdit::keyPressEvent(QKeyEvent* e) {
  if (e->matches(QKeySequence::Paste)) {
    Paste();
    e->accept();
    return;
  }
  const QString t = e->text();
  // Keys pressed with Ctrl or Alt, and keys without text such as the arrows, go to QLineEdit
  // untouched, so shortcuts and cursor movement keep working.
  if (!t.isEmpty() && !(e->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
    const QChar c = t.at(0);
    // Control characters (below 32, such as Backspace or Enter) pass. Any other character that is
    // neither a digit nor the allowed separator is swallowed.
    if (c.unicode() >= 32) {
      const bool digit = c >= QLatin1Char('0') && c <= QLatin1Char('9');
      const bool separator = allowFloatValue_ && QString(c) == QLocale().decimalPoint();
      if (!digit && !separator) {
        e->accept();
        return;
      }
    }
  }
  QLineEdit::keyPressEvent(e);
}

void TNumEdit::contextMenuEvent(QContextMenuEvent* e) {
  QMenu* menu = createStandardContextMenu();
  for (QAction* a : menu->actions()) {
    if (a->objectName() == QLatin1String("edit-paste")) {
      // Removes the action's own paste connection, so only the checked Paste runs.
      disconnect(a, nullptr, nullptr, nullptr);
      connect(a, &QAction::triggered, this, &TNumEdit::Paste);
    }
  }
  // The menu frees itself once closed; popup does not block.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(e->globalPos());
}

void TNumEdit::mouseReleaseEvent(QMouseEvent* e) {
  // The middle button pastes the selection on X11; it goes through the same check.
  if (e->button() == Qt::MiddleButton) {
    // The release is consumed, so QLineEdit never inserts the selection.
    e->accept();
    return;
  }
  QLineEdit::mouseReleaseEvent(e);
}

void TNumEdit::changeEvent(QEvent* e) {
  QLineEdit::changeEvent(e);
  // When disabled, Base takes the application's Button colour. Enabling the edit again restores
  // the application's Base.
  if (e->type() == QEvent::EnabledChange) {
    QPalette pal = palette();
    pal.setColor(QPalette::Base, isEnabled() ? QApplication::palette().color(QPalette::Base)
                                             : QApplication::palette().color(QPalette::Button));
    setPalette(pal);
  }
}

}  // namespace kelvara
