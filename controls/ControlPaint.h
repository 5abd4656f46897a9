// Painting helpers shared by the controls: the one place where a colour written as $BBGGRR (blue
// in the high byte, red in the low byte: the notation the look colours are kept in) becomes a QColor,
// and the dotted focus rectangle. Colour functions are pure; painting is GUI-thread only.
#pragma once

#include <QColor>
#include <QRect>

#include <cstdint>

class QPainter;

namespace kelvara {

// $BBGGRR -> QColor; the top byte is ignored.
QColor BgrColor(uint32_t bbggrr);

// QColor -> $BBGGRR, for comparisons in the same notation.
uint32_t ColorToBgr(const QColor& color);

// Dotted focus rectangle along the inside of `r` (every other pixel of its outline).
void DrawFocusRect(QPainter& p, const QRect& r);

}  // namespace kelvara
