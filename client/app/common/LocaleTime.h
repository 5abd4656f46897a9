// Times of day as the windows show and read them: the short time format of the default locale
// without the seconds some locales (C among them) put into it. GUI thread only (QLocale's
// default is the program's).
#pragma once

#include <QString>
#include <QTime>

namespace kelvara {

// The short time format of the default locale, hours and minutes only.
QString ShortTimeFormat();
QString ShortTimeText(const QTime& Time);
// The time of day of a text in that format, its hour also with one digit ("7:30"; a text with
// seconds is read as well); an invalid time when it does not convert.
QTime ParseShortTimeText(const QString& Text);

}  // namespace kelvara
