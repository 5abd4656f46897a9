// Build tool, not shipped:
//   kvbsetupgen <folder> [<reference folder>]
//     draws the ten pictures of the setup menu (numbers 1001 .. 1010) as 8-bit BMP files into
//     <folder>, each with a palette made from its own colours; with a reference folder it also
//     writes each picture as drawn, in full colour, as <number>.png there (for tests);
//   kvbsetupgen --icon <icon image> <png file>
//     writes a 32-bit icon image of the resource library (a DIB of an RT_ICON) as a PNG file, for
//     the packages' menu icons.
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

QFont Font(int pixels, bool bold) {
  QFont f("DejaVu Sans");
  f.setPixelSize(pixels);
  f.setBold(bold);
  return f;
}

QImage Canvas(int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(Qt::white);
  return img;
}

// Fills the whole picture with a gradient from `from` at the top left towards `to` at `end`.
void FillGradient(QPainter& p, const QImage& img, QPointF end, QColor from, QColor to) {
  QLinearGradient g(QPointF(0, 0), end);
  g.setColorAt(0, from);
  g.setColorAt(1, to);
  p.fillRect(img.rect(), g);
}

// ---- 8-bit pictures with a palette of their own ----------------------------------------------

struct Colour {
  int c[3];  // red, green, blue
  int weight;
};

// A palette of at most 256 colours for `colours` (each with the number of pixels it covers):
// median cut, always splitting the box with the widest channel range at its weighted median, each
// box's colour the weighted mean of its colours.
QList<QRgb> MedianCut(std::vector<Colour> colours) {
  struct Box {
    size_t begin, end;
  };
  auto range = [&](const Box& b, int& channel) {
    int best = -1;
    for (int ch = 0; ch < 3; ++ch) {
      int lo = 255, hi = 0;
      for (size_t i = b.begin; i < b.end; ++i) {
        lo = std::min(lo, colours[i].c[ch]);
        hi = std::max(hi, colours[i].c[ch]);
      }
      if (hi - lo > best) {
        best = hi - lo;
        channel = ch;
      }
    }
    return best;
  };
  std::vector<Box> boxes{{0, colours.size()}};
  while (boxes.size() < 256) {
    size_t pick = boxes.size();
    int widest = 0, channel = 0;
    for (size_t i = 0; i < boxes.size(); ++i) {
      if (boxes[i].end - boxes[i].begin < 2) continue;
      int ch = 0;
      const int r = range(boxes[i], ch);
      if (r > widest) {
        widest = r;
        pick = i;
        channel = ch;
      }
    }
    if (pick == boxes.size()) break;
    Box& b = boxes[pick];
    std::sort(colours.begin() + static_cast<long>(b.begin), colours.begin() + static_cast<long>(b.end),
              [channel](const Colour& x, const Colour& y) { return x.c[channel] < y.c[channel]; });
    long total = 0;
    for (size_t i = b.begin; i < b.end; ++i) total += colours[i].weight;
    long seen = 0;
    size_t cut = b.begin + 1;
    for (size_t i = b.begin; i + 1 < b.end; ++i) {
      seen += colours[i].weight;
      cut = i + 1;
      if (seen * 2 >= total) break;
    }
    const Box upper{cut, b.end};
    b.end = cut;
    boxes.push_back(upper);
  }
  QList<QRgb> palette;
  for (const Box& b : boxes) {
    double sum[3] = {0, 0, 0}, weight = 0;
    for (size_t i = b.begin; i < b.end; ++i) {
      for (int ch = 0; ch < 3; ++ch) sum[ch] += double(colours[i].c[ch]) * colours[i].weight;
      weight += colours[i].weight;
    }
    palette.push_back(qRgb(int(sum[0] / weight + 0.5), int(sum[1] / weight + 0.5),
                           int(sum[2] / weight + 0.5)));
  }
  return palette;
}

// The picture in 8 bits per pixel. A picture of at most 256 colours keeps them exactly; any other
// gets a palette made from its own colours, and Floyd-Steinberg error diffusion spreads what
// each pixel's nearest palette colour misses over its neighbours, so gradients show no bands.
QImage Indexed8(const QImage& picture) {
  const QImage img = picture.convertToFormat(QImage::Format_RGB32);
  const int w = img.width(), h = img.height();
  QHash<QRgb, int> counts;
  for (int y = 0; y < h; ++y) {
    const QRgb* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    for (int x = 0; x < w; ++x) ++counts[line[x] | 0xFF000000u];
  }
  QImage out(w, h, QImage::Format_Indexed8);
  if (counts.size() <= 256) {
    QList<QRgb> palette;
    QHash<QRgb, int> index;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
      index.insert(it.key(), static_cast<int>(palette.size()));
      palette.push_back(it.key());
    }
    out.setColorTable(palette);
    for (int y = 0; y < h; ++y) {
      const QRgb* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
      uchar* dst = out.scanLine(y);
      for (int x = 0; x < w; ++x) dst[x] = static_cast<uchar>(index.value(line[x] | 0xFF000000u));
    }
    return out;
  }
  std::vector<Colour> colours;
  colours.reserve(static_cast<size_t>(counts.size()));
  for (auto it = counts.cbegin(); it != counts.cend(); ++it)
    colours.push_back({{qRed(it.key()), qGreen(it.key()), qBlue(it.key())}, it.value()});
  const QList<QRgb> palette = MedianCut(std::move(colours));
  out.setColorTable(palette);
  QHash<QRgb, int> nearestOf;
  auto nearest = [&](int r, int g, int b) {
    const QRgb key = qRgb(r, g, b);
    if (auto it = nearestOf.constFind(key); it != nearestOf.cend()) return it.value();
    int best = 0;
    long bestDistance = -1;
    for (int i = 0; i < palette.size(); ++i) {
      const long dr = qRed(palette[i]) - r, dg = qGreen(palette[i]) - g, db = qBlue(palette[i]) - b;
      const long d = dr * dr + dg * dg + db * db;
      if (bestDistance < 0 || d < bestDistance) {
        bestDistance = d;
        best = i;
      }
    }
    nearestOf.insert(key, best);
    return best;
  };
  // Errors carried to this row and the next, in sixteenths, one pixel of margin on each side.
  std::vector<std::array<int, 3>> here(static_cast<size_t>(w) + 2), next(here.size());
  for (int y = 0; y < h; ++y) {
    std::fill(next.begin(), next.end(), std::array<int, 3>{0, 0, 0});
    const QRgb* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    uchar* dst = out.scanLine(y);
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(x) + 1;
      const int want[3] = {qRed(line[x]), qGreen(line[x]), qBlue(line[x])};
      int v[3];
      for (int ch = 0; ch < 3; ++ch) v[ch] = std::clamp(want[ch] + here[i][ch] / 16, 0, 255);
      const int p = nearest(v[0], v[1], v[2]);
      dst[x] = static_cast<uchar>(p);
      const int got[3] = {qRed(palette[p]), qGreen(palette[p]), qBlue(palette[p])};
      for (int ch = 0; ch < 3; ++ch) {
        const int e = v[ch] - got[ch];
        here[i + 1][ch] += e * 7;
        next[i - 1][ch] += e * 3;
        next[i][ch] += e * 5;
        next[i + 1][ch] += e;
      }
    }
    std::swap(here, next);
  }
  return out;
}

bool Save(const QImage& img, const QString& folder, const QString& reference, int id) {
  if (!reference.isEmpty() && !img.save(reference + "/" + QString::number(id) + ".png", "PNG"))
    return false;
  return Indexed8(img).save(folder + "/" + QString::number(id) + ".bmp", "BMP");
}

// A 32-bit icon image of the resource library: its BITMAPINFOHEADER (height counting the mask
// too), then the colour rows bottom-up, blue, green, red and alpha.
int IconToPng(const char* iconFile, const char* pngFile) {
  QFile in(QString::fromLocal8Bit(iconFile));
  if (!in.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "kvbsetupgen: cannot read %s\n", iconFile);
    return 1;
  }
  const QByteArray data = in.readAll();
  auto u32 = [&](int at) {
    return uint32_t(uint8_t(data[at])) | uint32_t(uint8_t(data[at + 1])) << 8 |
           uint32_t(uint8_t(data[at + 2])) << 16 | uint32_t(uint8_t(data[at + 3])) << 24;
  };
  if (data.size() < 40 || u32(0) != 40) {
    std::fprintf(stderr, "kvbsetupgen: %s is no icon image\n", iconFile);
    return 1;
  }
  const int w = int(u32(4)), h = int(u32(8)) / 2;
  const int bits = uint8_t(data[14]) | uint8_t(data[15]) << 8;
  if (bits != 32 || w <= 0 || w > 256 || h != w || data.size() < 40 + w * h * 4) {
    std::fprintf(stderr, "kvbsetupgen: %s is no 32-bit icon image\n", iconFile);
    return 1;
  }
  QImage img(w, h, QImage::Format_ARGB32);
  for (int y = 0; y < h; ++y) {
    const int row = 40 + (h - 1 - y) * w * 4;
    for (int x = 0; x < w; ++x) {
      const int at = row + x * 4;
      img.setPixel(x, y, qRgba(uint8_t(data[at + 2]), uint8_t(data[at + 1]), uint8_t(data[at]),
                               uint8_t(data[at + 3])));
    }
  }
  if (!img.save(QString::fromLocal8Bit(pngFile), "PNG")) {
    std::fprintf(stderr, "kvbsetupgen: cannot write %s\n", pngFile);
    return 1;
  }
  return 0;
}

QImage TitleStrip() {
  QImage img = Canvas(550, 23);
  QPainter p(&img);
  FillGradient(p, img, QPointF(0, 23), QColor(0x3a, 0x4a, 0x5e), QColor(0x22, 0x2c, 0x3a));
  p.setPen(Qt::white);
  p.setFont(Font(12, true));
  p.drawText(QRect(8, 0, 400, 20), Qt::AlignVCenter | Qt::AlignLeft, "KelvaraBackup Setup");
  // The close box: the rightmost 20 pixels of the top 20 rows (of the window) close it.
  p.setPen(QPen(Qt::white, 2));
  p.drawLine(536, 5, 545, 14);
  p.drawLine(545, 5, 536, 14);
  return img;
}

QImage Banner() {
  QImage img = Canvas(550, 95);
  QPainter p(&img);
  FillGradient(p, img, QPointF(550, 95), QColor(0x1f, 0x5f, 0x9e), QColor(0x5f, 0xa8, 0xd8));
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(255, 255, 255, 40));
  p.setPen(Qt::NoPen);
  p.drawEllipse(QPoint(470, 47), 70, 70);
  p.drawEllipse(QPoint(470, 47), 45, 45);
  p.setPen(Qt::white);
  p.setFont(Font(30, true));
  p.drawText(QRect(24, 12, 500, 44), Qt::AlignLeft | Qt::AlignVCenter, "Kelvara Backup");
  p.setFont(Font(13, false));
  p.drawText(QRect(26, 56, 500, 24), Qt::AlignLeft | Qt::AlignVCenter,
             "Choose what to install on this computer");
  return img;
}

QImage LeftStrip() {
  QImage img = Canvas(118, 281);
  QPainter p(&img);
  FillGradient(p, img, QPointF(0, 281), QColor(0xe4, 0xec, 0xf4), QColor(0xc4, 0xd4, 0xe6));
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0x1f, 0x5f, 0x9e), 3));
  p.setBrush(QColor(0xff, 0xff, 0xff));
  // Server: two stacked units, each with a light and a slot.
  for (int y : {38, 62}) {
    p.drawRoundedRect(QRect(29, y, 60, 22), 4, 4);
    p.drawLine(52, y + 11, 80, y + 11);
    p.save();
    p.setBrush(QColor(0x3c, 0xb0, 0x5c));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPoint(39, y + 11), 4, 4);
    p.restore();
  }
  // Client: a screen on its stand.
  p.drawRoundedRect(QRect(29, 117, 60, 38), 4, 4);
  p.drawLine(59, 156, 59, 164);
  p.drawLine(47, 166, 71, 166);
  p.drawEllipse(QRect(39, 198, 40, 40));           // service
  p.drawLine(59, 206, 59, 218);
  p.drawLine(59, 218, 68, 226);
  return img;
}

QImage BottomStrip() {
  QImage img = Canvas(432, 42);
  QPainter p(&img);
  p.fillRect(img.rect(), QColor(0xf0, 0xf0, 0xf0));
  p.setPen(QColor(0xc0, 0xc0, 0xc0));
  p.drawLine(0, 0, 431, 0);
  p.setPen(QColor(0x60, 0x60, 0x60));
  p.setFont(Font(11, false));
  p.drawText(QRect(12, 0, 410, 42), Qt::AlignVCenter | Qt::AlignRight,
             "Each choice installs one package; close this menu when done.");
  return img;
}

QImage ButtonFace(int h, const QString& title, const QString& text, bool hot) {
  QImage img = Canvas(432, h);
  QPainter p(&img);
  if (hot) {
    FillGradient(p, img, QPointF(0, h), QColor(0xf2, 0xf8, 0xfd), QColor(0xd6, 0xe8, 0xf7));
    p.setPen(QColor(0x7d, 0xa2, 0xce));
    p.drawRect(1, 1, 429, h - 3);
  } else {
    p.fillRect(img.rect(), Qt::white);
  }
  p.setPen(QColor(0xd8, 0xd8, 0xd8));
  p.drawLine(0, h - 1, 431, h - 1);
  p.setPen(QColor(0x1f, 0x5f, 0x9e));
  p.setFont(Font(16, true));
  p.drawText(QRect(20, 10, 400, 26), Qt::AlignLeft | Qt::AlignVCenter, title);
  p.setPen(QColor(0x40, 0x40, 0x40));
  p.setFont(Font(12, false));
  p.drawText(QRect(20, 38, 400, h - 44), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, text);
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc == 4 && QByteArray(argv[1]) == "--icon") return IconToPng(argv[2], argv[3]);
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr,
                 "usage: kvbsetupgen <folder> [<reference folder>]\n"
                 "       kvbsetupgen --icon <icon image> <png file>\n");
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  const QString reference = argc == 3 ? QString::fromLocal8Bit(argv[2]) : QString();
  struct Face {
    int normal, height;
    const char* title;
    const char* text;
  };
  const Face faces[] = {
      {1005, 81, "Backup server", "The backup service that keeps the archives, with its administration tool."},
      {1007, 78, "Backup client", "The backup program for this computer's user, with the job scheduler."},
      {1009, 80, "Client service", "Backups that run unattended as a service, without a user logged on."},
  };
  bool ok = Save(TitleStrip(), folder, reference, 1001) && Save(Banner(), folder, reference, 1002) &&
            Save(LeftStrip(), folder, reference, 1003) && Save(BottomStrip(), folder, reference, 1004);
  for (const Face& f : faces) {
    ok = ok && Save(ButtonFace(f.height, f.title, f.text, false), folder, reference, f.normal) &&
         Save(ButtonFace(f.height, f.title, f.text, true), folder, reference, f.normal + 1);
  }
  if (!ok) {
    std::fprintf(stderr, "kvbsetupgen: cannot write the pictures\n");
    return 1;
  }
  return 0;
}
