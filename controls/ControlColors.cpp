/*
 * Converts between $BBGGRR words and QColor by shifting bytes, with red in the low byte.
 */
#include "controls/ControlColors.h"

namespace kelvara {

// For example, 0x800000 gives QColor(0, 0, 128).
QColor BgrColor(uint32_t bbggrr) {
  return QColor(static_cast<int>(bbggrr & 0xFF), static_cast<int>((bbggrr >> 8) & 0xFF),
                static_cast<int>((bbggrr >> 16) & 0xFF));
}

uint32_t ColorToBgr(const QColor& color) {
  QColor c = color.toRgb();
  return static_cast<uint32_t>(c.red()) | (static_cast<uint32_t>(c.green()) << 8) |
         (static_cast<uint32_t>(c.blue()) << 16);
}

}  // namespace kelvara
