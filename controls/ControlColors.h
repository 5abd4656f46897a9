// Colour helpers of the controls: the one place where a colour written as $BBGGRR (blue in the
// high byte, red in the low byte, as the control looks are specified) becomes a QColor.
// Pure functions, safe from any thread.
#pragma once

#include <QColor>

#include <cstdint>

namespace kelvara {

// $BBGGRR -> QColor; the top byte is ignored.
QColor BgrColor(uint32_t bbggrr);

// QColor -> $BBGGRR, for comparisons in the same notation.
uint32_t ColorToBgr(const QColor& color);

}  // namespace kelvara
