/*
 * Builds the pieces the control tests share: icon strips held in memory in a TGA layout, a set of
 * drawn sample icons to fill them, synthetic pointer events, and a shown top-level host window.
 * DrawSampleIcons supplies equal-sized images that MakeTgaStrip packs behind a header from
 * MakeTgaHeader, so tests can load strips without files. The Send helpers deliver each event
 * synchronously, so a test can check a widget's state straight after the call.
 */
#include "controls/ControlsTestSupport.h"

#include <QApplication>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTest>

#include <gtest/gtest.h>
#include <stdlib.h>

namespace kelvara::test {

// Returns an 18-byte header that is zero apart from the bytes written here. firstDword is stored
// little-endian in bytes 0 to 3, and width and height little-endian in bytes 12 to 15, so a width
// of 300 (0x12C) is stored as 0x2C then 0x01. Bytes 16 and 17 are the same whatever the arguments.
QByteArray MakeTgaHeader(uint16_t width, uint16_t height, uint32_t firstDword) {
  QByteArray h(18, '\0');
  for (int i = 0; i < 4; ++i) h[i] = static_cast<char>((firstDword >> (8 * i)) & 0xFF);
  h[12] = static_cast<char>(width & 0xFF);
  h[13] = static_cast<char>(width >> 8);
  h[14] = static_cast<char>(height & 0xFF);
  h[15] = static_cast<char>(height >> 8);
  h[16] = 32;
  h[17] = 8;
  return h;
}

// All icons take the size of the first, and an empty vector yields a 0 by 0 header with no pixel
// bytes. For example, four 16 by 16 icons give a 64-pixel-wide strip with 64 × 16 × 4 = 4096 pixel
// bytes after the header.
QByteArray MakeTgaStrip(const std::vector<QImage>& icons) {
  const int w = icons.empty() ? 0 : icons[0].width();
  const int h = icons.empty() ? 0 : icons[0].height();
  const int width = w * static_cast<int>(icons.size());
  QByteArray out = MakeTgaHeader(static_cast<uint16_t>(width), static_cast<uint16_t>(h));
  // Rows from the bottom of the image to the top; B, G, R, A per pixel.
  for (int row = h - 1; row >= 0; --row) {
    // Each output row holds the same source row of every icon in turn, so icon n fills columns n·w
    // to n·w+w−1 of the strip.
    for (const QImage& icon : icons) {
      // Every icon is read in one format, whatever format it was drawn in.
      const QImage img = icon.convertToFormat(QImage::Format_ARGB32);
      for (int x = 0; x < w; ++x) {
        const QRgb px = img.pixel(x, row);
        out.append(static_cast<char>(qBlue(px)));
        out.append(static_cast<char>(qGreen(px)));
        out.append(static_cast<char>(qRed(px)));
        out.append(static_cast<char>(qAlpha(px)));
      }
    }
  }
  return out;
}

// Draws four icons in a fixed order: a tick, a cross, a folder and a magnifier, each on its own
// transparent size by size canvas. When disabled is set, tint swaps each fill and pen colour for
// one grey but keeps that colour's alpha, so the half-transparent lens stays half-transparent.
std::vector<QImage> DrawSampleIcons(int size, bool disabled) {
  const qreal s = size;
  auto canvas = [size] {
    QImage img(size, size, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    return img;
  };
  auto tint = [disabled](QColor c) { return disabled ? QColor(0xA8, 0xA8, 0xA8, c.alpha()) : c; };
  std::vector<QImage> icons;

  {  // a green round tick
    QImage img = canvas();
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(tint(QColor(0x2E, 0x9E, 0x44)));
    // The half-pixel inset and the s − 1 diameter keep the anti-aliased rim inside the canvas.
    p.drawEllipse(QRectF(0.5, 0.5, s - 1, s - 1));
    // The stroke scales with the icon; at size 16 the pen is 2 pixels wide.
    QPen pen(Qt::white, s / 8.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.drawPolyline(QPolygonF({QPointF(s * 0.27, s * 0.52), QPointF(s * 0.44, s * 0.68),
                              QPointF(s * 0.74, s * 0.34)}));
    icons.push_back(img);
  }
  {  // a red round cross
    QImage img = canvas();
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(tint(QColor(0xD0, 0x3B, 0x30)));
    p.drawEllipse(QRectF(0.5, 0.5, s - 1, s - 1));
    QPen pen(Qt::white, s / 8.0, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    p.drawLine(QPointF(s * 0.33, s * 0.33), QPointF(s * 0.67, s * 0.67));
    p.drawLine(QPointF(s * 0.67, s * 0.33), QPointF(s * 0.33, s * 0.67));
    icons.push_back(img);
  }
  {  // a yellow folder
    QImage img = canvas();
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(tint(QColor(0xB0, 0x80, 0x10)), 1));
    p.setBrush(tint(QColor(0xF2, 0xC1, 0x4E)));
    QPainterPath path;
    path.moveTo(s * 0.06, s * 0.22);
    path.lineTo(s * 0.40, s * 0.22);
    path.lineTo(s * 0.50, s * 0.32);
    path.lineTo(s * 0.94, s * 0.32);
    path.lineTo(s * 0.94, s * 0.86);
    path.lineTo(s * 0.06, s * 0.86);
    path.closeSubpath();
    p.drawPath(path);
    // A lighter front panel covers the lower part of the folder, from 42% to 86% of its height,
    // and is painted over the outline.
    p.setBrush(tint(QColor(0xF9, 0xD8, 0x7A)));
    p.drawRect(QRectF(s * 0.06, s * 0.42, s * 0.88, s * 0.44));
    icons.push_back(img);
  }
  {  // a blue magnifier
    QImage img = canvas();
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(tint(QColor(0x2A, 0x5D, 0xB0)), s / 9.0));
    p.setBrush(tint(QColor(0xCF, 0xE3, 0xFA, 200)));
    p.drawEllipse(QRectF(s * 0.12, s * 0.12, s * 0.5, s * 0.5));
    p.setPen(QPen(tint(QColor(0x40, 0x40, 0x40)), s / 6.0, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(s * 0.58, s * 0.58), QPointF(s * 0.86, s * 0.86));
    icons.push_back(img);
  }
  return icons;
}

void SendEnter(QWidget* w, QPoint pos) {
  // The event carries the position in widget, window and screen coordinates, all derived from pos.
  QEnterEvent e(pos, w->mapTo(w->window(), pos), w->mapToGlobal(pos));
  QApplication::sendEvent(w, &e);
}

void SendLeave(QWidget* w) {
  QEvent e(QEvent::Leave);
  QApplication::sendEvent(w, &e);
}

void SendHover(QWidget* w, QPoint pos) {
  QMouseEvent e(QEvent::MouseMove, pos, w->mapToGlobal(pos), Qt::NoButton, Qt::NoButton,
                Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

// The caller owns the returned window, and the tests hold it in a unique_ptr so the controls
// parented to it are deleted with it. EXPECT_TRUE records a failure but lets the test go on if the
// window never becomes active.
QWidget* NewHostWindow(int w, int h) {
  EnsureApplication();
  auto* host = new QWidget;
  host->resize(w, h);
  host->setAutoFillBackground(true);
  host->show();
  host->activateWindow();
  EXPECT_TRUE(QTest::qWaitForWindowActive(host));
  return host;
}

}  // namespace kelvara::test
