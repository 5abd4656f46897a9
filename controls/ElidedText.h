// The one way our controls cut a text to its room: with an ellipsis, never wider than the room
// as it is painted. QFontMetrics::elidedText measures the pieces it keeps apart, and the text it
// returns can be a pixel or two wider than the width it was given (the kerning where the pieces
// meet the ellipsis), which a clip then cuts without a mark. GUI thread only.
#pragma once

#include <QFontMetrics>
#include <QString>

namespace kelvara {

// Text whole when it fits Width pixels in Metrics, else elided (Mode says where) to a text whose
// advance is at most Width.
QString ElidedToWidth(const QFontMetrics& Metrics, const QString& Text, Qt::TextElideMode Mode, int Width);

}  // namespace kelvara
