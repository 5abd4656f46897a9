// What the restore side of the client's main window shares between its two source files: BGR
// colours, conversions between TDateTime and the date pickers, the age of a date, icons of the
// resource strips, an event hook without a class of its own, and the delegate that paints list
// rows in alternating colours. GUI thread only.
#pragma once

#include <QDateTime>
#include <QIcon>
#include <QObject>
#include <QStyledItemDelegate>

#include <functional>

#include "code/DateUtils.h"

class QEvent;

namespace kelvara {

class TAlphaIconProvider;

// A colour of the class library's BGR values.
QColor BgrColour(uint32_t Value);

QDateTime DateTimeToQt(TDateTime Value);
TDateTime QtToDateTime(const QDateTime& Value);

// "Today", "Yesterday", "<n> days ago" or "In the future [please verify your system date]".
QString DateAgeText(TDateTime Date);

// Icon Index of a strip of the resource module (null icon without the module).
QIcon StripIcon(TAlphaIconProvider* Strip, int Index);

// Runs Filter for every event of the watched object; true swallows the event.
class TEventHook : public QObject {
 public:
  using TFilter = std::function<bool(QObject*, QEvent*)>;
  TEventHook(QObject* Watched, TFilter Filter);

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  TFilter filter_;
};

// Paints a row's background itself: Selected for a selected row, else Odd for rows with an odd
// index and white for the others; the cell's contents are drawn on top as usual.
class TAlternatingRowDelegate : public QStyledItemDelegate {
 public:
  TAlternatingRowDelegate(const QColor& Selected, const QColor& Odd, QObject* Parent);
  void paint(QPainter* Painter, const QStyleOptionViewItem& Option,
             const QModelIndex& Index) const override;

 private:
  QColor selected_;
  QColor odd_;
};

}  // namespace kelvara
