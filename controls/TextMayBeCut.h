// The marker of a widget that may show its text cut short: a full path in a deliberately narrow
// field, where the start or end of the path is enough. The layout check of the GUI tests lets a
// widget so marked show less than its text; every other label, button and edit must show its
// whole text where its window has room.
#pragma once

#include <QWidget>

namespace kelvara {

inline constexpr char kTextMayBeCutProperty[] = "kvbTextMayBeCut";

inline void SetTextMayBeCut(QWidget* W) { W->setProperty(kTextMayBeCutProperty, true); }

}  // namespace kelvara
