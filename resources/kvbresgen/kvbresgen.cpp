// kvbresgen: build tool that makes the pictures and tables of the resource library, one file per
// resource, in the exact binary forms the programs read: 8-bit bitmaps (header without file
// header, palette of a fixed colour count), 32-bit icon strips (uncompressed TGA with footer),
// icon groups and icon images, the message table and the version block.
// Icons come from the Tango theme (public domain) when it is installed; any icon missing there
// is drawn here instead, so the build never depends on the theme's exact contents.
// With --sfx it makes the self-extracting archive stub's pictures instead (the stub carries them
// as Qt resources of its own, since it runs without the resource library): its banner, the
// folder row images, the icon strips "alphaicons"/"alphaiconsdisabled" and the Qt resource file
// listing them.
// Usage: kvbresgen [--sfx] <output folder> <Tango theme folder>
#include <QBuffer>
#include <QColor>
#include <QFontMetrics>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Output folder from the command line; set in main before anything is written, and every WriteOut
// writes into it.
std::string gOut;
// Theme folder; Icon reads <folder>/<size>x<size>/<name>.png from it.
std::string gTango;

// Little-endian; only the low 16 bits of `v` are kept.
void Put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v & 0xFF));
  b.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}
// Low half first: 0x00010002 becomes 02 00 01 00.
void Put32(Bytes& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
// Adds zero bytes up to the next multiple of 4; an aligned size gets none.
void Pad4(Bytes& b) {
  while (b.size() % 4) b.push_back(0);
}

void WriteOut(const std::string& name, const Bytes& data, size_t expected) {
  // An expected size of 0 skips the check. On a mismatch the error is thrown before the file is
  // opened, so a wrong-sized file is never written and main returns 1.
  if (expected && data.size() != expected) {
    throw std::runtime_error(name + ": " + std::to_string(data.size()) + " bytes, expected " +
                             std::to_string(expected));
  }
  std::ofstream f(gOut + "/" + name, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!f) throw std::runtime_error("cannot write " + name);
}

// ---- icons ----------------------------------------------------------------------------------

// A stand-in icon for a name the theme lacks: a rounded tile with the name's first letter.
QImage DrawnIcon(const std::string& name, int size) {
  // Transparent start, so the corners outside the rounded tile stay see-through in the strips and
  // in the icon masks.
  QImage img(size, size, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const uint32_t hash = static_cast<uint32_t>(std::hash<std::string>{}(name));
  // The hue comes from std::hash of the whole name, so a name gets the same colour on each run of
  // one build; saturation and value are fixed.
  QColor c = QColor::fromHsv(static_cast<int>(hash % 360), 150, 200);
  QLinearGradient g(0, 0, 0, size);
  g.setColorAt(0, c.lighter(130));
  g.setColorAt(1, c.darker(120));
  p.setPen(QPen(c.darker(160), 1));
  p.setBrush(g);
  p.drawRoundedRect(QRectF(0.5, 0.5, size - 1.0, size - 1.0), size / 5.0, size / 5.0);
  QFont f("DejaVu Sans");
  f.setPixelSize(size * 2 / 3);
  f.setBold(true);
  p.setFont(f);
  p.setPen(Qt::white);
  const auto slash = name.find('/');
  // Takes the letter after the first slash: "places/folder" gives 'f', drawn as 'F'. A name
  // without a slash uses its first letter, an empty one '?'.
  const char letter = name.empty() ? '?' : name[slash == std::string::npos ? 0 : slash + 1];
  p.drawText(img.rect(), Qt::AlignCenter, QString(QChar(letter)).toUpper());
  return img;
}

// The archive date filter's pictures (button icons 15, 40, 19, 18, 17, 16: all backups, a time
// frame, the last 30 days, the last 7 days, since yesterday, today), drawn here as the theme has
// no calendar of each kind. Their names begin with "kvb/".
void CalendarPage(QPainter& p, int size) {
  // Drawn on a 16-unit grid scaled by s = size/16, so one unit is one pixel at 16 px and two at 32
  // px.
  const double s = size / 16.0;
  p.setPen(QPen(QColor(0x55, 0x57, 0x53), s));
  p.setBrush(Qt::white);
  p.drawRoundedRect(QRectF(1.5 * s, 2.5 * s, 13 * s, 12 * s), 1.5 * s, 1.5 * s);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x34, 0x65, 0xA4));
  p.drawRect(QRectF(2 * s, 3 * s, 12 * s, 3 * s));
  p.setBrush(QColor(0x88, 0x8A, 0x85));
  // The two rings stick out above the page's top edge.
  p.drawRect(QRectF(4.5 * s, 1 * s, 1.5 * s, 3 * s));
  p.drawRect(QRectF(10 * s, 1 * s, 1.5 * s, 3 * s));
}

// The cell (column 0..3, row 0..2) of the page's day grid.
QRectF CalendarCell(int size, int column, int row) {
  const double s = size / 16.0;
  // Example at 16 px: column 3, row 2 gives x 10.75, y 12, 2.25 wide and 2 high, the bottom-right
  // cell.
  return QRectF((2.5 + column * 2.75) * s, (7 + row * 2.5) * s, 2.25 * s, 2 * s);
}

void CalendarText(QPainter& p, int size, const QString& text) {
  QFont f("DejaVu Sans");
  f.setPixelSize(size * 9 / 16);
  f.setBold(true);
  p.setFont(f);
  p.setPen(QColor(0x20, 0x4A, 0x87));
  const double s = size / 16.0;
  // The text is centred over the area below the blue band (6 to 14.5 units), where the grid would
  // be; it is drawn instead of a grid.
  p.drawText(QRectF(2 * s, 6 * s, 12 * s, 8.5 * s), Qt::AlignCenter, text);
}

QImage DateFilterIcon(const std::string& name, int size) {
  QImage img(size, size, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const double s = size / 16.0;
  const QColor dim(0xD3, 0xD7, 0xCF), marked(0xF5, 0x79, 0x00);
  // Paints all 12 cells: orange where isMarked says so, light grey elsewhere.
  auto grid = [&](const std::function<bool(int, int)>& isMarked) {
    p.setPen(Qt::NoPen);
    for (int row = 0; row < 3; ++row)
      for (int column = 0; column < 4; ++column) {
        p.setBrush(isMarked(column, row) ? marked : dim);
        p.drawRect(CalendarCell(size, column, row));
      }
  };
  // No calendar page here: box i = 0 lies at 10.5 to 14.5 units and each next one 4 units higher,
  // so the three touch without overlapping; each is inset half a unit and gets a short handle line
  // across its middle.
  if (name == "kvb/all-backups") {
    // Three archive boxes stacked.
    for (int i = 0; i < 3; ++i) {
      const QRectF box(2 * s, (10.5 - i * 4) * s, 12 * s, 4 * s);
      QLinearGradient g(box.topLeft(), box.bottomLeft());
      g.setColorAt(0, QColor(0xE9, 0xB9, 0x6E));
      g.setColorAt(1, QColor(0xC1, 0x7D, 0x11));
      p.setPen(QPen(QColor(0x8F, 0x59, 0x02), s));
      p.setBrush(g);
      p.drawRoundedRect(box.adjusted(0.5 * s, 0.5 * s, -0.5 * s, -0.5 * s), s, s);
      p.setPen(QPen(QColor(0x8F, 0x59, 0x02), s));
      p.drawLine(QPointF(6.5 * s, box.center().y()), QPointF(9.5 * s, box.center().y()));
    }
    return img;
  }
  CalendarPage(p, size);
  // Marks the two middle cells of row 1 and draws a bracket half a unit outside each, reaching one
  // unit above and below them.
  if (name == "kvb/date-range") {
    grid([](int column, int row) { return row == 1 && column >= 1 && column <= 2; });
    p.setPen(QPen(QColor(0x20, 0x4A, 0x87), 1.2 * s));
    const QRectF a = CalendarCell(size, 1, 1), b = CalendarCell(size, 2, 1);
    p.drawLine(QPointF(a.left() - 0.6 * s, a.top() - 1 * s), QPointF(a.left() - 0.6 * s, a.bottom() + 1 * s));
    p.drawLine(QPointF(b.right() + 0.6 * s, b.top() - 1 * s), QPointF(b.right() + 0.6 * s, b.bottom() + 1 * s));
  } else if (name == "kvb/last-30-days") {
    CalendarText(p, size, QStringLiteral("30"));
  } else if (name == "kvb/last-7-days") {
    CalendarText(p, size, QStringLiteral("7"));
  } else if (name == "kvb/since-yesterday") {
    // Marks the last two cells of the bottom row; "kvb/today" marks only its last cell.
    grid([](int column, int row) { return row == 2 && column >= 2; });
  } else if (name == "kvb/today") {
    grid([](int column, int row) { return row == 2 && column == 3; });
  }
  // Any other "kvb/" name ends with the bare calendar page.
  return img;
}

QImage Icon(const std::string& name, int size) {
  // Names starting "kvb/" never reach the theme.
  if (name.rfind("kvb/", 0) == 0) return DateFilterIcon(name, size);
  const QString path = QString::fromStdString(gTango + "/" + std::to_string(size) + "x" +
                                              std::to_string(size) + "/" + name + ".png");
  QImage img(path);
  // A missing or unreadable file, or one of another size, falls back to the drawn tile, so callers
  // always get a size×size image.
  if (img.isNull() || img.size() != QSize(size, size)) return DrawnIcon(name, size);
  // 32-bit ARGB lets TgaStrip and IconImage read scanlines as QRgb.
  return img.convertToFormat(QImage::Format_ARGB32);
}

// The disabled look: grey, lighter and half transparent.
QImage Disabled(const QImage& icon) {
  // Converting first makes each scanline an array of QRgb whatever the input format.
  QImage out = icon.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < out.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < out.width(); ++x) {
      const QRgb px = line[x];
      // Weighted grey, then moved into the range 128 to 255. Example: opaque red gives grey 76,
      // light 166 and alpha 255*5/8 = 159.
      const int grey = (qRed(px) * 30 + qGreen(px) * 59 + qBlue(px) * 11) / 100;
      const int light = 128 + grey / 2;
      line[x] = qRgba(light, light, light, qAlpha(px) * 5 / 8);
    }
  }
  return out;
}

// An icon strip: uncompressed 32-bit TGA, rows bottom-up, straight alpha, with the 26-byte
// version 2 footer.
Bytes TgaStrip(const std::vector<QImage>& icons, int size) {
  // The icons sit side by side: 47 icons of 16 px make a strip 752 wide and 16 high.
  const int width = size * static_cast<int>(icons.size());
  Bytes b;
  // The first 12 header bytes: no image id, no colour map, image type 2 (uncompressed true
  // colour), and zero colour-map fields and origin.
  b.insert(b.end(), {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  Put16(b, static_cast<uint32_t>(width));
  Put16(b, static_cast<uint32_t>(size));
  b.push_back(32);
  b.push_back(8);  // 8 alpha bits, first row is the bottom one
  // Each output row takes line `row` of every icon in turn, so icon k fills columns k*size to
  // k*size+size-1. Every icon must be a 32-bit image at least size×size.
  for (int row = size - 1; row >= 0; --row) {
    for (const QImage& icon : icons) {
      const auto* line = reinterpret_cast<const QRgb*>(icon.constScanLine(row));
      for (int x = 0; x < size; ++x) {
        b.push_back(static_cast<uint8_t>(qBlue(line[x])));
        b.push_back(static_cast<uint8_t>(qGreen(line[x])));
        b.push_back(static_cast<uint8_t>(qRed(line[x])));
        b.push_back(static_cast<uint8_t>(qAlpha(line[x])));
      }
    }
  }
  Put32(b, 0);  // no extension area
  Put32(b, 0);  // no developer area
  const char sig[] = "TRUEVISION-XFILE.";
  // Size example: 18 header bytes, 752*16*4 = 48128 pixel bytes and 26 footer bytes give the 48172
  // that Run checks for ALPHABUTTONS.
  b.insert(b.end(), sig, sig + sizeof(sig));  // with its terminating zero: 18 bytes
  return b;
}

std::vector<QImage> Icons(const std::vector<std::string>& names, int size) {
  std::vector<QImage> out;
  // One image per name in the same order, so a strip index equals the name's index in the list.
  for (const auto& n : names) out.push_back(Icon(n, size));
  return out;
}

std::vector<QImage> DisabledAll(const std::vector<QImage>& icons) {
  std::vector<QImage> out;
  for (const auto& i : icons) out.push_back(Disabled(i));
  return out;
}

void Strip(const std::string& name, const std::vector<std::string>& icons, int size,
           size_t count, size_t bytes, bool withDisabled) {
  // The count check keeps the fixed indexes the windows use in step with the list; `bytes` is
  // checked for the normal strip and, with withDisabled, also for the disabled strip, which has
  // the same size.
  if (icons.size() != count) throw std::runtime_error(name + ": wrong icon count");
  const auto normal = Icons(icons, size);
  WriteOut(name + ".tga", TgaStrip(normal, size), bytes);
  if (withDisabled) WriteOut(name + "DISABLED.tga", TgaStrip(DisabledAll(normal), size), bytes);
}

// ---- 8-bit bitmaps --------------------------------------------------------------------------

struct Box {
  // Pixels of one median-cut box; repeated colours are kept, so splits and averages are weighted
  // by how many pixels have each colour.
  std::vector<QRgb> px;
};

// Median cut down to exactly `count` palette entries (unused entries repeat the last colour).
std::vector<QRgb> Palette(const QImage& img, size_t count) {
  std::vector<Box> boxes(1);
  for (int y = 0; y < img.height(); ++y) {
    // Alpha is forced to opaque so it never affects ranges or averages.
    for (int x = 0; x < img.width(); ++x) boxes[0].px.push_back(img.pixel(x, y) | 0xFF000000u);
  }
  auto channelRange = [](const Box& b, int ch) {
    int lo = 255, hi = 0;
    for (QRgb c : b.px) {
      const int v = ch == 0 ? qRed(c) : ch == 1 ? qGreen(c) : qBlue(c);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    return hi - lo;
  };
  while (boxes.size() < count) {
    size_t best = boxes.size();
    int bestRange = 0, bestCh = 0;
    for (size_t i = 0; i < boxes.size(); ++i) {
      // A box needs at least two pixels to be split; among the rest the box and channel with the
      // widest range win, and on a tie the earlier box or channel stays (strict >).
      if (boxes[i].px.size() < 2) continue;
      for (int ch = 0; ch < 3; ++ch) {
        const int r = channelRange(boxes[i], ch);
        if (r > bestRange) {
          bestRange = r;
          best = i;
          bestCh = ch;
        }
      }
    }
    // This also ends the loop when every box left holds a single colour, since their range is 0.
    if (best == boxes.size()) break;  // fewer distinct colours than entries
    auto& px = boxes[best].px;
    auto key = [bestCh](QRgb c) { return bestCh == 0 ? qRed(c) : bestCh == 1 ? qGreen(c) : qBlue(c); };
    // Sorted by the chosen channel and cut at the middle: of 7 pixels, the 3 lowest stay in this
    // box and the 4 highest form the new one.
    std::sort(px.begin(), px.end(), [&](QRgb a, QRgb b) { return key(a) < key(b); });
    Box upper;
    upper.px.assign(px.begin() + static_cast<long>(px.size() / 2), px.end());
    px.resize(px.size() / 2);
    boxes.push_back(std::move(upper));
  }
  std::vector<QRgb> pal;
  for (const Box& b : boxes) {
    uint64_t r = 0, g = 0, bl = 0;
    for (QRgb c : b.px) {
      r += qRed(c);
      g += qGreen(c);
      bl += qBlue(c);
    }
    // The maximum with 1 covers an empty box, which only an empty image gives.
    const uint64_t n = std::max<uint64_t>(b.px.size(), 1);
    pal.push_back(qRgb(static_cast<int>(r / n), static_cast<int>(g / n), static_cast<int>(bl / n)));
  }
  while (pal.size() < count) pal.push_back(pal.empty() ? qRgb(0, 0, 0) : pal.back());
  return pal;
}

// Weighted squared distance (red 3, green 4, blue 2); on a tie the lower index wins. Example: grey
// 100 is 300 from (90,100,100) and 400 from (100,110,100), so the first is chosen.
uint8_t Nearest(const std::vector<QRgb>& pal, QRgb c) {
  int best = 0;
  long bestD = -1;
  for (size_t i = 0; i < pal.size(); ++i) {
    const long dr = qRed(c) - qRed(pal[i]), dg = qGreen(c) - qGreen(pal[i]),
               db = qBlue(c) - qBlue(pal[i]);
    const long d = dr * dr * 3 + dg * dg * 4 + db * db * 2;
    if (bestD < 0 || d < bestD) {
      bestD = d;
      best = static_cast<int>(i);
    }
  }
  return static_cast<uint8_t>(best);
}

// 40-byte info header: one plane, no compression, `colours` palette entries (0 for the icon
// images) and 0 in the last field.
Bytes InfoHeader(int w, int h, int bits, uint32_t imageSize, uint32_t colours) {
  Bytes b;
  Put32(b, 40);
  Put32(b, static_cast<uint32_t>(w));
  Put32(b, static_cast<uint32_t>(h));
  Put16(b, 1);
  Put16(b, static_cast<uint32_t>(bits));
  Put32(b, 0);  // BI_RGB
  Put32(b, imageSize);
  Put32(b, 2835);  // 72 dpi
  Put32(b, 2835);
  Put32(b, colours);
  Put32(b, 0);
  return b;
}

// A bitmap resource: header, `colours` palette entries, rows bottom-up padded to 4 bytes.
Bytes Bitmap8(const QImage& src, size_t colours) {
  // RGB32 drops transparency before the palette is built.
  const QImage img = src.convertToFormat(QImage::Format_RGB32);
  const auto pal = Palette(img, colours);
  // Rows are rounded up to a multiple of 4 bytes: width 85 gives 88, width 200 stays 200.
  const int stride = (img.width() + 3) / 4 * 4;
  Bytes b = InfoHeader(img.width(), img.height(), 8, static_cast<uint32_t>(stride * img.height()),
                       static_cast<uint32_t>(colours));
  for (QRgb c : pal) {
    b.push_back(static_cast<uint8_t>(qBlue(c)));
    b.push_back(static_cast<uint8_t>(qGreen(c)));
    b.push_back(static_cast<uint8_t>(qRed(c)));
    // Palette entries are blue, green, red and a zero byte.
    b.push_back(0);
  }
  for (int y = img.height() - 1; y >= 0; --y) {
    for (int x = 0; x < img.width(); ++x) b.push_back(Nearest(pal, img.pixel(x, y)));
    for (int x = img.width(); x < stride; ++x) b.push_back(0);
  }
  return b;
}

const QColor kBlueTop(0x2B, 0x4C, 0x7E);
const QColor kBlueBottom(0x3E, 0x6F, 0xB0);

void Stripes(QPainter& p, int w, int h) {
  p.setPen(QColor(255, 255, 255, 22));
  // Lines rise from bottom-left to top-right, 8 px apart, starting at x = -h so the lines that
  // begin left of the image still cross its left part.
  for (int x = -h; x < w; x += 8) p.drawLine(x, h, x + h, 0);
}

QImage HeaderFill(int w, int h) {
  // A new QImage holds uninitialised pixels; the gradient fill below covers every one.
  QImage img(w, h, QImage::Format_RGB32);
  QPainter p(&img);
  QLinearGradient g(0, 0, 0, h);
  g.setColorAt(0, kBlueTop);
  g.setColorAt(1, kBlueBottom);
  p.fillRect(img.rect(), g);
  Stripes(p, w, h);
  return img;
}

void Shield(QPainter& p, qreal cx, qreal top, qreal bottom, qreal half) {
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath shield;
  // From the top point to the shoulders 0.3*half lower, then curves down to the bottom point;
  // `half` is half the width.
  shield.moveTo(cx, top);
  shield.lineTo(cx + half, top + half * 0.3);
  shield.quadTo(cx + half, bottom - half * 0.5, cx, bottom);
  shield.quadTo(cx - half, bottom - half * 0.5, cx - half, top + half * 0.3);
  shield.closeSubpath();
  p.setPen(QPen(QColor(255, 255, 255, 210), 2));
  p.setBrush(QColor(255, 255, 255, 45));
  p.drawPath(shield);
  const qreal mid = (top + bottom) / 2;
  // A check mark inside, with a pen of at least 2 px.
  p.setPen(QPen(Qt::white, std::max<qreal>(2, half / 6), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPolyline(QPolygonF({QPointF(cx - half * 0.4, mid), QPointF(cx - half * 0.1, mid + half * 0.35),
                            QPointF(cx + half * 0.45, mid - half * 0.35)}));
}

QImage HeaderRight(int w, int h) {
  QImage img = HeaderFill(w, h);
  QPainter p(&img);
  // The shield stands 26 px from the right edge with 5 px above and below.
  Shield(p, w - 26.0, 5, h - 5.0, 14);
  return img;
}

// One line of a header's text, left-aligned and centred vertically in `r`; returns its width.
int HeaderText(QPainter& p, const QRect& r, int pixelSize, bool bold, const QColor& colour, const char* text) {
  QFont f("DejaVu Sans");
  f.setPixelSize(pixelSize);
  f.setBold(bold);
  p.setFont(f);
  p.setPen(colour);
  p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter, text);
  // Returns the text's full advance in this font, not clipped to `r`; SfxBanner uses it to place
  // the next text.
  return QFontMetrics(f).horizontalAdvance(text);
}

const QColor kHeaderSubtext(0xD8, 0xE6, 0xF8);

QImage HeaderLogo(int w, int h) {
  QImage img = HeaderFill(w, h);
  QPainter p(&img);
  Shield(p, 30, 9, h - 9.0, 20);
  // The text starts right of the shield, which ends at x 50.
  HeaderText(p, QRect(58, 10, w - 60, 28), 22, true, Qt::white, "Kelvara");
  HeaderText(p, QRect(59, 36, w - 60, 20), 14, false, kHeaderSubtext, "Backup");
  return img;
}

QImage DropShadow(int w, int h) {
  // A vertical grey gradient, dark at the top; at 300×10 with 12 colours it comes to 40 + 48 +
  // 3000 = 3088 bytes.
  QImage img(w, h, QImage::Format_RGB32);
  QPainter p(&img);
  QLinearGradient g(0, 0, 0, h);
  g.setColorAt(0, QColor(0x80, 0x80, 0x80));
  g.setColorAt(1, QColor(0xF4, 0xF4, 0xF4));
  p.fillRect(img.rect(), g);
  return img;
}

QImage WizardHeader(int size) {
  QImage img(size, size, QImage::Format_RGB32);
  // The white fill covers the corners the circle leaves; the circle is inset 4 px so its
  // antialiased edge stays inside.
  img.fill(Qt::white);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QRadialGradient g(size * 0.4, size * 0.35, size * 0.6);
  g.setColorAt(0, kBlueBottom.lighter(150));
  g.setColorAt(1, kBlueTop);
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  p.drawEllipse(QRectF(4, 4, size - 8.0, size - 8.0));
  Shield(p, size / 2.0, 15, size - 15.0, 20);
  return img;
}

// ---- icons of the job file ------------------------------------------------------------------

// One icon image: header with doubled height, (palette,) colour rows, 1-bit mask rows.
Bytes IconImage(const QImage& icon, int bits) {
  const int s = icon.width();
  // Mask rows hold one bit per pixel rounded up to 4 bytes: 4 bytes for both 16 and 32 px.
  const int maskStride = ((s + 31) / 32) * 4;
  Bytes colourRows;
  std::vector<QRgb> pal;
  if (bits == 8) {
    QImage flat(s, s, QImage::Format_RGB32);
    flat.fill(Qt::white);
    // Flattened on white; transparency then lives only in the mask.
    QPainter(&flat).drawImage(0, 0, icon);
    // Always 256 entries, with no rows padding: the widths used, 16 and 32, are already multiples
    // of 4.
    pal = Palette(flat, 256);
    for (int y = s - 1; y >= 0; --y) {
      for (int x = 0; x < s; ++x) colourRows.push_back(Nearest(pal, flat.pixel(x, y)));
    }
  } else {
    for (int y = s - 1; y >= 0; --y) {
      for (int x = 0; x < s; ++x) {
        const QRgb c = icon.pixel(x, y);
        // 32-bit images keep their alpha in the colour rows.
        colourRows.insert(colourRows.end(), {static_cast<uint8_t>(qBlue(c)),
                                             static_cast<uint8_t>(qGreen(c)),
                                             static_cast<uint8_t>(qRed(c)),
                                             static_cast<uint8_t>(qAlpha(c))});
      }
    }
  }
  Bytes mask;
  for (int y = s - 1; y >= 0; --y) {
    Bytes row(static_cast<size_t>(maskStride), 0);
    for (int x = 0; x < s; ++x) {
      // A set bit marks a transparent pixel (alpha below 128); the leftmost pixel is the top bit:
      // x = 9 sets 0x40 in byte 1.
      if (qAlpha(icon.pixel(x, y)) < 128) row[static_cast<size_t>(x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
    mask.insert(mask.end(), row.begin(), row.end());
  }
  // The height is doubled because colour rows and mask rows follow each other. Example: 16 px at 8
  // bits is 40 + 1024 + 256 + 64 = 1384 bytes.
  Bytes b = InfoHeader(s, s * 2, bits, static_cast<uint32_t>(colourRows.size() + mask.size()), 0);
  for (QRgb c : pal) {
    b.insert(b.end(), {static_cast<uint8_t>(qBlue(c)), static_cast<uint8_t>(qGreen(c)),
                       static_cast<uint8_t>(qRed(c)), 0});
  }
  b.insert(b.end(), colourRows.begin(), colourRows.end());
  b.insert(b.end(), mask.begin(), mask.end());
  return b;
}

// A group of four images (16 and 32 pixels, each in 8 and 32 bits) numbered from firstId.
void IconGroup(int groupId, int firstId, const std::string& icon16, const std::string& icon32) {
  struct Image {
    QImage img;
    int bits;
  };
  // The order fixes the numbers: firstId is the 16 px 8-bit image, then 32 px 8-bit, 16 px 32-bit
  // and 32 px 32-bit.
  const std::vector<Image> images = {{Icon(icon16, 16), 8}, {Icon(icon32, 32), 8},
                                     {Icon(icon16, 16), 32}, {Icon(icon32, 32), 32}};
  Bytes dir;
  // Directory header: reserved 0, type 1 and the image count.
  Put16(dir, 0);
  Put16(dir, 1);  // icons
  Put16(dir, static_cast<uint32_t>(images.size()));
  for (size_t i = 0; i < images.size(); ++i) {
    const Bytes data = IconImage(images[i].img, images[i].bits);
    const int id = firstId + static_cast<int>(i);
    WriteOut("ICON" + std::to_string(id) + ".ico", data, 0);
    dir.push_back(static_cast<uint8_t>(images[i].img.width()));
    dir.push_back(static_cast<uint8_t>(images[i].img.height()));
    dir.push_back(0);  // 0 = 256 colours or more
    dir.push_back(0);
    Put16(dir, 1);
    Put16(dir, static_cast<uint32_t>(images[i].bits));
    Put32(dir, static_cast<uint32_t>(data.size()));
    // Each entry names its image by a 16-bit number, the same one in the ICON<id>.ico file name.
    Put16(dir, static_cast<uint32_t>(id));
  }
  // 6 header bytes plus 4 entries of 14 bytes make 62.
  WriteOut("GROUPICON" + std::to_string(groupId) + ".grp", dir, 62);
}

// ---- message table and version --------------------------------------------------------------

Bytes MessageTable() {
  // Each block covers the consecutive message ids low to high, one text per id.
  struct Block {
    uint32_t low, high;
    std::vector<std::string> texts;
  };
  const std::vector<Block> blocks = {{1, 2, {"Success", "Failure"}},
                                     {0x1000, 0x1001, {"%1", "%1"}}};
  Bytes entries;
  Bytes head;
  Put32(head, static_cast<uint32_t>(blocks.size()));
  // The head is 4 + 12*2 = 28 bytes, so the first block's texts start at offset 28.
  const uint32_t headSize = 4 + 12 * static_cast<uint32_t>(blocks.size());
  for (const Block& blk : blocks) {
    Put32(head, blk.low);
    Put32(head, blk.high);
    // Written before the block's texts are added: block 1 gets 28 and block 2 gets 28 + 24 = 52.
    Put32(head, headSize + static_cast<uint32_t>(entries.size()));
    for (const std::string& t : blk.texts) {
      Bytes text(t.begin(), t.end());
      text.push_back(0);
      Pad4(text);
      // The length includes its own 4 bytes: "Success" plus zero is 8 bytes, giving 12; "%1" pads
      // from 3 to 4, giving 8; the table totals 68.
      Put16(entries, static_cast<uint32_t>(4 + text.size()));
      Put16(entries, 0);  // 8-bit text
      entries.insert(entries.end(), text.begin(), text.end());
    }
  }
  head.insert(head.end(), entries.begin(), entries.end());
  return head;
}

Bytes Utf16z(const std::string& s) {
  Bytes b;
  // Each byte becomes one 16-bit unit, so only single-byte characters come out as meant.
  for (unsigned char c : s) Put16(b, c);
  Put16(b, 0);
  return b;
}

// One node of a version block: length, value length, type, key, value, children; the length
// leaves out the padding after the node.
Bytes VersionNode(const std::string& key, const Bytes& value, uint32_t valueLength, uint32_t type,
                  const std::vector<Bytes>& children) {
  Bytes b;
  // Length placeholder, filled in once the node is complete.
  Put16(b, 0);
  Put16(b, valueLength);
  Put16(b, type);
  const Bytes k = Utf16z(key);
  b.insert(b.end(), k.begin(), k.end());
  // The key is padded so the value starts on a 4-byte boundary.
  Pad4(b);
  b.insert(b.end(), value.begin(), value.end());
  for (const Bytes& c : children) {
    // Padding is added before each child rather than after a node, so a node's own length never
    // includes trailing padding.
    Pad4(b);
    b.insert(b.end(), c.begin(), c.end());
  }
  // Stored little-endian in the first two bytes.
  b[0] = static_cast<uint8_t>(b.size() & 0xFF);
  b[1] = static_cast<uint8_t>(b.size() >> 8);
  return b;
}

Bytes VersionBlock(const std::string& comments) {
  Bytes fixed;
  for (uint32_t v : {0xFEEF04BDu, 0x00010000u, 0x00010000u, 0x00000001u, 0x00010000u, 0x00000001u,
                     0x3Fu, 0u, 0x00040004u, 2u, 0u, 0u, 0u}) {
    Put32(fixed, v);
  }
  const std::vector<std::pair<std::string, std::string>> strings = {
      {"Comments", comments},
      {"CompanyName", "Kelvara"},
      {"FileDescription", "KelvaraBackup Resource Library"},
      {"FileVersion", "1.0.0.1"},
      {"InternalName", "kvb_res.dll"},
      {"LegalCopyright", "Kelvara Backup developers"},
      {"OriginalFilename", "kvb_res.dll"},
      {"ProductName", "KelvaraBackup"},
      {"ProductVersion", "1.0.0.1"}};
  std::vector<Bytes> nodes;
  for (const auto& [k, v] : strings) {
    // The value length counts 16-bit characters including the zero (v.size()+1), while the value
    // holds twice that in bytes; type 1 marks text.
    nodes.push_back(VersionNode(k, Utf16z(v), static_cast<uint32_t>(v.size() + 1), 1, {}));
  }
  const Bytes table = VersionNode("040704b0", {}, 0, 1, nodes);
  const Bytes stringInfo = VersionNode("StringFileInfo", {}, 0, 1, {table});
  Bytes translation;
  Put16(translation, 0x0407);
  Put16(translation, 0x04B0);
  // Two 16-bit values, 4 bytes, type 0 for binary.
  const Bytes var = VersionNode("Translation", translation, 4, 0, {});
  const Bytes varInfo = VersionNode("VarFileInfo", {}, 0, 1, {var});
  return VersionNode("VS_VERSION_INFO", fixed, 52, 0, {stringInfo, varInfo});
}

Bytes Version() {
  // The block has a fixed size; the comment's length takes up what the other entries leave.
  const std::string text = "Pictures and tables shared by the Kelvara Backup programs. ";
  // The comment grows one character at a time, with trailing spaces trimmed; the first length
  // whose block comes out at exactly 800 bytes is kept, and none up to 399 characters throws.
  for (size_t n = 0; n < 400; ++n) {
    std::string c;
    for (size_t i = 0; i < n; ++i) c += text[i % text.size()];
    while (!c.empty() && c.back() == ' ') c.pop_back();
    Bytes b = VersionBlock(c);
    if (b.size() == 800) return b;
  }
  throw std::runtime_error("version block cannot reach its size");
}

void Run() {
  // Button icons; the indexes the windows use are fixed (abort 1, log files 28, archive 29,
  // schedule 33, folders 34, files 35, commands 36, settings 37, finish 39, backup set 46; the
  // archive date filter's 15, 40, 19, 18, 17, 16).
  Strip("ALPHABUTTONS",
        {"actions/document-new", "actions/process-stop", "actions/document-open",
         "actions/document-save", "actions/edit-delete", "actions/edit-find",
         "actions/view-refresh", "actions/go-next", "actions/go-previous", "actions/edit-copy",
         "actions/document-properties", "actions/go-up", "actions/go-down", "apps/help-browser",
         "status/dialog-information", "kvb/all-backups", "kvb/today",
         "kvb/since-yesterday", "kvb/last-7-days", "kvb/last-30-days", "places/network-server",
         "devices/drive-harddisk", "actions/system-log-out", "apps/system-users",
         "actions/mail-message-new", "actions/media-playback-start",
         "actions/media-playback-pause", "actions/edit-clear", "mimetypes/text-x-generic",
         "mimetypes/package-x-generic", "actions/document-print", "places/user-home",
         "actions/system-search", "apps/office-calendar", "places/folder-saved-search",
         "mimetypes/x-office-document", "apps/utilities-terminal",
         "categories/preferences-system", "actions/edit-undo", "actions/go-last",
         "kvb/date-range", "status/network-offline", "actions/system-lock-screen",
         "apps/preferences-desktop-locale", "status/software-update-available",
         "actions/edit-paste", "devices/media-optical"},
        16, 47, 48172, true);
  Strip("JOBWIZARDICONS",
        {"places/user-home", "places/user-desktop", "mimetypes/x-office-document",
         "mimetypes/image-x-generic", "mimetypes/audio-x-generic", "mimetypes/video-x-generic",
         "apps/internet-mail", "places/folder"},
        16, 8, 8236, true);
  Strip("LARGEICONS",
        {"places/folder", "mimetypes/x-office-document", "apps/office-calendar",
         "mimetypes/text-x-generic", "apps/utilities-terminal", "categories/preferences-system",
         "devices/drive-harddisk", "places/network-server", "mimetypes/package-x-generic",
         "actions/system-search"},
        32, 10, 41004, false);
  Strip("SMALLICONS",
        {"apps/system-users", "places/network-server", "devices/drive-harddisk",
         "status/dialog-information", "actions/media-playback-stop",
         "actions/media-playback-start"},
        32, 6, 24620, false);
  Strip("STARTBACKUPICON", {"actions/document-save"}, 32, 1, 4140, true);
  Strip("TABICONS",
        {"apps/system-users", "categories/preferences-system", "devices/drive-harddisk",
         "apps/utilities-system-monitor", "actions/media-playback-stop",
         "actions/media-playback-start", "places/network-server", "actions/view-refresh",
         "actions/edit-delete", "actions/list-add", "apps/office-calendar",
         "status/dialog-warning", "status/dialog-error", "emblems/emblem-system",
         "places/folder", "mimetypes/package-x-generic", "actions/system-search",
         "status/network-idle", "actions/lock", "apps/preferences-desktop-locale",
         "actions/mail-send-receive", "apps/internet-mail", "mimetypes/x-office-document",
         "status/software-update-available"},
        16, 24, 24620, true);

  // The colour counts and sizes go together: 200×38 with 66 colours is 40 + 264 + 7600 = 7904
  // bytes.
  WriteOut("DIALOG_HEADER_FILL.bmp", Bitmap8(HeaderFill(200, 38), 66), 7904);
  WriteOut("DIALOG_HEADER_RIGHT.bmp", Bitmap8(HeaderRight(85, 38), 127), 3892);
  WriteOut("HEADERFILL.bmp", Bitmap8(HeaderFill(250, 65), 64), 16676);
  WriteOut("HEADERLOGO.bmp", Bitmap8(HeaderLogo(210, 65), 73), 14112);
  WriteOut("DROPSHADOW.bmp", Bitmap8(DropShadow(300, 10), 12), 3088);
  WriteOut("JOBWIZARDHEADER.bmp", Bitmap8(WizardHeader(75), 32), 5868);

  // Group 1 makes ICON1 to ICON4 and group 5 ICON5 to ICON8, the files and numbers the resource
  // library embeds.
  IconGroup(1, 1, "mimetypes/x-office-document", "mimetypes/x-office-document");
  IconGroup(5, 5, "actions/document-save", "actions/document-save");

  // Both have fixed sizes, 68 and 800 bytes.
  WriteOut("MESSAGETABLE.bin", MessageTable(), 68);
  WriteOut("VERSION.bin", Version(), 800);
}

// ---- the self-extracting archive stub -------------------------------------------------------

Bytes Png(const QImage& img) {
  // Encoded in memory; the PNG writes pass size 0 because the encoder decides the size.
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  if (!img.save(&buffer, "PNG")) throw std::runtime_error("cannot encode a PNG");
  return Bytes(data.begin(), data.end());
}

// The stub's banner: the dialog header's blue with the shield and the program's name.
QImage SfxBanner(int w, int h) {
  QImage img = HeaderFill(w, h);
  QPainter p(&img);
  Shield(p, 17, 4, h - 4.0, 10);
  const QRect text(36, 0, w - 40, h);
  // The subtitle starts 10 px after the name's width and 1 px lower, on the same line.
  const int shift = HeaderText(p, text, 14, true, Qt::white, "Kelvara Backup") + 10;
  HeaderText(p, text.adjusted(shift, 1, 0, 0), 12, false, kHeaderSubtext, "Self Extracting Archive");
  return img;
}

// The folder rows' images side by side: a folder that exists, and one that does not (the
// folder greyed with a warning sign over its corner).
QImage SfxFolderImages() {
  const QImage folder = Icon("places/folder", 16);
  QImage missing = Disabled(folder);
  {
    QPainter p(&missing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // The warning sign is scaled to 10×10 in the folder's bottom-right corner.
    p.drawImage(QRect(6, 6, 10, 10), Icon("status/dialog-warning", 16));
  }
  QImage strip(32, 16, QImage::Format_ARGB32);
  // The fill is needed because a new QImage's pixels are uninitialised.
  strip.fill(Qt::transparent);
  QPainter p(&strip);
  p.drawImage(0, 0, folder);
  p.drawImage(16, 0, missing);
  return strip;
}

void RunSfx() {
  // Icons: restore 0, password 1, cancel 2, close 3; the second strip is their disabled look.
  const std::vector<std::string> buttons = {"actions/edit-undo", "actions/system-lock-screen",
                                            "actions/process-stop", "actions/system-log-out"};
  const auto icons = Icons(buttons, 16);
  // Four 16 px icons: 18 + 64*16*4 + 26 = 4140 bytes.
  WriteOut("alphaicons.tga", TgaStrip(icons, 16), 4140);
  WriteOut("alphaiconsdisabled.tga", TgaStrip(DisabledAll(icons), 16), 4140);
  WriteOut("sfxbanner.png", Png(SfxBanner(504, 30)), 0);
  WriteOut("sfxfolders.png", Png(SfxFolderImages()), 0);
  // The aliases let the stub open the strips as ":/alphaicons" and ":/alphaiconsdisabled"; the
  // PNGs keep their file names.
  const std::string qrc =
      "<RCC>\n  <qresource prefix=\"/\">\n"
      "    <file alias=\"alphaicons\">alphaicons.tga</file>\n"
      "    <file alias=\"alphaiconsdisabled\">alphaiconsdisabled.tga</file>\n"
      "    <file>sfxbanner.png</file>\n    <file>sfxfolders.png</file>\n"
      "  </qresource>\n</RCC>\n";
  WriteOut("sfxpictures.qrc", Bytes(qrc.begin(), qrc.end()), 0);
}

}  // namespace

int main(int argc, char** argv) {
  // "--sfx" counts only as the first of exactly three arguments; any other form prints the usage
  // and returns 2.
  const bool sfx = argc == 4 && std::string(argv[1]) == "--sfx";
  if (argc != 3 && !sfx) {
    std::fprintf(stderr, "usage: kvbresgen [--sfx] <output folder> <Tango theme folder>\n");
    return 2;
  }
  // Set before QGuiApplication is made, so the tool draws without a display; the application
  // object is still needed for fonts and text painting.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication app(argc, argv);
  gOut = argv[sfx ? 2 : 1];
  gTango = argv[sfx ? 3 : 2];
  // A wrong size, a wrong icon count or a failed write ends the run with 1; files already written
  // stay.
  try {
    if (sfx) {
      RunSfx();
    } else {
      Run();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvbresgen: %s\n", e.what());
    return 1;
  }
  return 0;
}
