#include "controls/ElidedText.h"

namespace kelvara {

QString ElidedToWidth(const QFontMetrics& Metrics, const QString& Text, Qt::TextElideMode Mode, int Width) {
  if (Metrics.horizontalAdvance(Text) <= Width) return Text;
  QString elided;
  // Asked for a pixel less each time, it keeps a character less once the kerning is past.
  for (int asked = Width; asked > 0; --asked) {
    elided = Metrics.elidedText(Text, Mode, asked);
    if (Metrics.horizontalAdvance(elided) <= Width) return elided;
  }
  return Metrics.elidedText(Text, Mode, 0);
}

}  // namespace kelvara
