#include "client/app/common/LocaleTime.h"

#include <QLocale>
#include <QRegularExpression>

namespace kelvara {

QString ShortTimeFormat() {
  QString format = QLocale().timeFormat(QLocale::ShortFormat);
  // "HH:mm:ss" and "h.mm.ss AP" lose the seconds with the separator before them.
  format.remove(QRegularExpression(QStringLiteral("[^HhmAaPp]*s+")));
  return format.trimmed();
}

QString ShortTimeText(const QTime& Time) { return QLocale().toString(Time, ShortTimeFormat()); }

QTime ParseShortTimeText(const QString& Text) {
  const QLocale locale;
  const QString format = ShortTimeFormat();
  QTime t = locale.toTime(Text, format);
  if (!t.isValid()) {
    // "HH" and "hh" read two digits only; an hour is as often typed with one ("7:30").
    QString oneDigitHour = format;
    oneDigitHour.replace(QLatin1String("HH"), QLatin1String("H")).replace(QLatin1String("hh"), QLatin1String("h"));
    t = locale.toTime(Text, oneDigitHour);
  }
  if (!t.isValid()) t = locale.toTime(Text, QLocale::ShortFormat);
  return t;
}

}  // namespace kelvara
