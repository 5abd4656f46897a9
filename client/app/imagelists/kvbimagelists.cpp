// kvbimagelists: build tool that makes the pictures of the client's two image lists (the 16 x 16
// file icons and the 8 x 8 mini icons) as PNG strips and the Qt resource file that compiles them
// into the client library. File icons come from the Tango theme (public domain) when it is
// installed; an icon missing there is drawn here instead.
// Usage: kvbimagelists <output folder> <Tango theme folder>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A stand-in for a theme icon: a rounded tile in the given colour.
QImage DrawnTile(QColor colour, int size) {
  QImage img(size, size, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(colour.darker(160), 1));
  p.setBrush(colour);
  p.drawRoundedRect(QRectF(1.5, 1.5, size - 3.0, size - 3.0), 3, 3);
  return img;
}

QImage ThemeIcon(const QString& tango, const char* name, QColor fallback) {
  QImage img(tango + "/16x16/" + name + ".png");
  if (img.isNull() || img.size() != QSize(16, 16)) return DrawnTile(fallback, 16);
  return img.convertToFormat(QImage::Format_ARGB32);
}

// A small grey triangle, point up (ascending) or down (descending), centred in a square of Size.
QImage SortArrow(bool up, int size) {
  QImage img(size, size, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x60, 0x60, 0x60));
  const double c = size / 2.0;
  const double half = size >= 16 ? 4.0 : 3.5;
  const double top = c - half / 1.6;
  const double bottom = c + half / 1.6;
  p.drawPolygon(up ? QPolygonF({QPointF(c - half, bottom), QPointF(c + half, bottom), QPointF(c, top)})
                   : QPolygonF({QPointF(c - half, top), QPointF(c + half, top), QPointF(c, bottom)}));
  return img;
}

// The expand image of a group: a framed box with a minus (expanded) or a plus (collapsed).
QImage ExpandBox(bool expanded) {
  QImage img(16, 16, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setPen(QColor(0x91, 0x9B, 0xA8));
  p.setBrush(QColor(0xFB, 0xFC, 0xFD));
  p.drawRect(3, 3, 9, 9);
  p.setPen(QColor(0x2B, 0x3F, 0x5C));
  p.drawLine(5, 7, 10, 7);
  p.drawLine(5, 8, 10, 8);
  if (!expanded) {
    p.drawLine(7, 5, 7, 10);
    p.drawLine(8, 5, 8, 10);
  }
  return img;
}

QImage MiniIcon(int index) {
  if (index <= 1) return SortArrow(index == 1, 8);  // 0 descending, 1 ascending
  QImage img(8, 8, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0x1F, 0x4E, 0x99), 1));  // a blue dot
  p.setBrush(QColor(0x5A, 0x8F, 0xD8));
  p.drawEllipse(QRectF(1.5, 1.5, 5, 5));
  return img;
}

QImage Strip(const std::vector<QImage>& icons, int size) {
  QImage strip(size * static_cast<int>(icons.size()), size, QImage::Format_ARGB32);
  strip.fill(Qt::transparent);
  QPainter p(&strip);
  for (size_t i = 0; i < icons.size(); ++i) p.drawImage(static_cast<int>(i) * size, 0, icons[i]);
  return strip;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kvbimagelists <output folder> <Tango theme folder>\n");
    return 2;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication app(argc, argv);
  const QString out = QString::fromLocal8Bit(argv[1]);
  const QString tango = QString::fromLocal8Bit(argv[2]);

  // The client uses 0 (a file), 2 (a folder), 3 and 4 (a column sorted descending and
  // ascending), 5 and 6 (a group expanded and collapsed), 10 (an exclusion) and 11 (an inclusion).
  struct Named {
    const char* name;
    QColor fallback;
  };
  const Named files[] = {
      {"mimetypes/text-x-generic", QColor(0xF0, 0xF0, 0xF0)},
      {"mimetypes/application-x-executable", QColor(0xC0, 0xC8, 0xD8)},
      {"places/folder", QColor(0xF2, 0xC1, 0x4E)},
      {nullptr, {}},  // the sort arrows and expand boxes are drawn below
      {nullptr, {}},
      {nullptr, {}},
      {nullptr, {}},
      {"devices/computer", QColor(0x70, 0x80, 0x90)},
      {"mimetypes/package-x-generic", QColor(0xC8, 0xA0, 0x70)},
      {"actions/edit-find", QColor(0x2A, 0x5D, 0xB0)},
      {"actions/list-remove", QColor(0xD0, 0x3B, 0x30)},
      {"actions/list-add", QColor(0x2E, 0x9E, 0x44)},
      {"status/image-missing", QColor(0xE0, 0x80, 0x80)},
      {"emblems/emblem-readonly", QColor(0xB0, 0x90, 0x40)},
      {"places/user-trash", QColor(0x88, 0x88, 0x88)},
  };
  std::vector<QImage> fileIcons;
  for (const Named& n : files) fileIcons.push_back(n.name ? ThemeIcon(tango, n.name, n.fallback) : QImage());
  fileIcons[3] = SortArrow(false, 16);
  fileIcons[4] = SortArrow(true, 16);
  fileIcons[5] = ExpandBox(true);
  fileIcons[6] = ExpandBox(false);
  std::vector<QImage> miniIcons;
  for (int i = 0; i < 3; ++i) miniIcons.push_back(MiniIcon(i));

  if (!Strip(fileIcons, 16).save(out + "/fileicons.png", "PNG") ||
      !Strip(miniIcons, 8).save(out + "/miniicons.png", "PNG")) {
    std::fprintf(stderr, "kvbimagelists: cannot write the strips\n");
    return 1;
  }
  QFile qrc(out + "/imagelists.qrc");
  if (!qrc.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 1;
  qrc.write("<RCC>\n  <qresource prefix=\"/imagelists\">\n"
            "    <file>fileicons.png</file>\n    <file>miniicons.png</file>\n"
            "  </qresource>\n</RCC>\n");
  return 0;
}
