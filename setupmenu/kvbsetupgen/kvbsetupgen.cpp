// Build tool: draws the ten pictures of the setup menu (numbers 1001 .. 1010) as 8-bit BMP files
// into the folder given as the only argument. Not shipped.
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>

#include <cstdio>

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

bool Save(const QImage& img, const QString& folder, int id) {
  QImage indexed = img.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither);
  return indexed.save(folder + "/" + QString::number(id) + ".bmp", "BMP");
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
  if (argc != 2) {
    std::fprintf(stderr, "usage: kvbsetupgen <folder>\n");
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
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
  bool ok = Save(TitleStrip(), folder, 1001) && Save(Banner(), folder, 1002) &&
            Save(LeftStrip(), folder, 1003) && Save(BottomStrip(), folder, 1004);
  for (const Face& f : faces) {
    ok = ok && Save(ButtonFace(f.height, f.title, f.text, false), folder, f.normal) &&
         Save(ButtonFace(f.height, f.title, f.text, true), folder, f.normal + 1);
  }
  if (!ok) {
    std::fprintf(stderr, "kvbsetupgen: cannot write the pictures\n");
    return 1;
  }
  return 0;
}
