// Shared pieces of the control tests: the application object every widget test needs (offscreen
// platform), icon strips built in memory from icons we draw ourselves, input helpers that send
// the events a user's pointer produces, and the folder the gallery pictures go to.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QPoint>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "support/qt/GuiTestSupport.h"

namespace kelvara::test {

// An IconStripTGA of the given icons side by side (all the same size; straight alpha).
QByteArray MakeTgaStrip(const std::vector<QImage>& icons);
// A raw strip header with any width and height, followed by `pixelBytes` bytes of pixels.
QByteArray MakeTgaHeader(uint16_t width, uint16_t height, uint32_t firstDword = 0x00020000);

// Our own small icons (size x size, straight alpha, anti-aliased edges).
std::vector<QImage> DrawSampleIcons(int size, bool disabled = false);

// Pointer crossings and hover moves, as the window system delivers them to a widget.
void SendEnter(QWidget* w, QPoint pos = QPoint(1, 1));
void SendLeave(QWidget* w);
void SendHover(QWidget* w, QPoint pos);

// A shown, active top-level window to put controls on.
QWidget* NewHostWindow(int w, int h);

}  // namespace kelvara::test
