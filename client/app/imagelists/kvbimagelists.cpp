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

QImage MiniIcon(int index) {
  QImage img(8, 8, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  switch (index) {
    case 0:  // a green tick
      p.setPen(QPen(QColor(0x2E, 0x9E, 0x44), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.drawPolyline(QPolygonF({QPointF(1, 4.2), QPointF(3.2, 6.4), QPointF(7, 1.6)}));
      break;
    case 1:  // a red cross
      p.setPen(QPen(QColor(0xCC, 0x20, 0x20), 1.6, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(1.5, 1.5), QPointF(6.5, 6.5));
      p.drawLine(QPointF(6.5, 1.5), QPointF(1.5, 6.5));
      break;
    default:  // a blue dot
      p.setPen(QPen(QColor(0x1F, 0x4E, 0x99), 1));
      p.setBrush(QColor(0x5A, 0x8F, 0xD8));
      p.drawEllipse(QRectF(1.5, 1.5, 5, 5));
      break;
  }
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

  // The client uses 0 (a file), 2 (a folder), 10 (an exclusion) and 11 (an inclusion).
  struct Named {
    const char* name;
    QColor fallback;
  };
  const Named files[] = {
      {"mimetypes/text-x-generic", QColor(0xF0, 0xF0, 0xF0)},
      {"mimetypes/application-x-executable", QColor(0xC0, 0xC8, 0xD8)},
      {"places/folder", QColor(0xF2, 0xC1, 0x4E)},
      {"status/folder-open", QColor(0xF9, 0xD8, 0x7A)},
      {"devices/drive-harddisk", QColor(0x90, 0x90, 0x90)},
      {"devices/drive-removable-media", QColor(0xA0, 0xA0, 0xB0)},
      {"places/folder-remote", QColor(0x80, 0xA8, 0xD8)},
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
  for (const Named& n : files) fileIcons.push_back(ThemeIcon(tango, n.name, n.fallback));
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
