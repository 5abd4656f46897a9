/*
 * Small helpers for the restore pages. They convert BGR integers and TDateTime values to Qt types
 * and back, word a date's age, cut icons from an alpha strip, forward events to a function, and
 * paint alternating rows.
 */
#include "client/app/RestorePageSupport.h"

#include <QEvent>
#include <QImage>
#include <QPainter>
#include <QPixmap>

#include <cmath>

#include "controls/AlphaGraphics.h"

namespace kelvara {

QColor BgrColour(uint32_t Value) {
  // The low byte is red: 0x00FF8000 gives red 0x00, green 0x80 and blue 0xFF.
  return QColor(Value & 0xFF, (Value >> 8) & 0xFF, (Value >> 16) & 0xFF);
}

QDateTime DateTimeToQt(TDateTime Value) {
  const DateTimeParts p = DecodeDateTime(Value);
  // Only whole seconds are carried; milliseconds are dropped.
  return QDateTime(QDate(p.year, p.month, p.day), QTime(p.hour, p.minute, p.second));
}

TDateTime QtToDateTime(const QDateTime& Value) {
  const QDate d = Value.date();
  const QTime t = Value.time();
  return EncodeDateTime(d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second());
}

QString DateAgeText(TDateTime Date) {
  const TDateTime now = NowDateTime();
  // Elapsed days are truncated, so 1.9 days gives 1, which reads "Yesterday". Zero days on a
  // different calendar day also reads "Yesterday".
  const int days = static_cast<int>(std::trunc(now - Date));
  const bool sameDay = DecodeDateTime(now).day == DecodeDateTime(Date).day;
  if (days < 0) return QStringLiteral("In the future [please verify your system date]");
  if (days == 0 && sameDay) return QStringLiteral("Today");
  if (days <= 1) return QStringLiteral("Yesterday");
  return QStringLiteral("%1 days ago").arg(days);
}

QIcon StripIcon(TAlphaIconProvider* Strip, int Index) {
  if (!Strip || Index < 0 || Index >= Strip->Collection().IconCount()) return QIcon();
  const int w = Strip->Collection().IconWidth();
  const int h = Strip->Collection().IconHeight();
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    Strip->Collection().DrawIcon(Index, p, QRect(0, 0, w, h));
  }
  return QIcon(QPixmap::fromImage(image));
}

// The hook is parented to Watched and is destroyed along with it.
TEventHook::TEventHook(QObject* Watched, TFilter Filter) : QObject(Watched), filter_(std::move(Filter)) {
  Watched->installEventFilter(this);
}

// A true return from the filter swallows the event.
bool TEventHook::eventFilter(QObject* Watched, QEvent* Event) { return filter_(Watched, Event); }

TAlternatingRowDelegate::TAlternatingRowDelegate(const QColor& Selected, const QColor& Odd, QObject* Parent)
    : QStyledItemDelegate(Parent), selected_(Selected), odd_(Odd) {}

void TAlternatingRowDelegate::paint(QPainter* Painter, const QStyleOptionViewItem& Option,
                                    const QModelIndex& Index) const {
  const bool selected = Option.state & QStyle::State_Selected;
  // Unselected rows alternate between white and the odd colour.
  Painter->fillRect(Option.rect, selected ? selected_ : (Index.row() % 2 ? odd_ : QColor(Qt::white)));
  QStyleOptionViewItem plain = Option;
  // Clearing the selection and focus states keeps the base paint from drawing its own highlight
  // over the filled background, and the text is forced to black.
  plain.state &= ~(QStyle::State_Selected | QStyle::State_HasFocus);
  plain.palette.setColor(QPalette::Text, Qt::black);
  plain.backgroundBrush = Qt::NoBrush;
  QStyledItemDelegate::paint(Painter, plain, Index);
}

}  // namespace kelvara
