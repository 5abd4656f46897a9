// The setup menu's pictures as kvbsetupgen writes them: 8 bits per pixel, each with a palette
// made from its own colours, so that they look as drawn: compared with the full-colour picture
// the tool draws beside them, every 4 x 4 block keeps its colour (a dithered gradient averages
// out, a fixed palette's bands do not) and flat areas keep their exact colour.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QImage>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/TestSupport.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;

TEST(SetupPictures, EachPictureHasItsOwnPaletteAndLooksAsDrawn) {
  test::TempDir out, drawn;
  const std::string command = "QT_QPA_PLATFORM=offscreen '" + std::string(KVB_SETUPGEN) + "' '" +
                              out.path().string() + "' '" + drawn.path().string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  int cubeOnly = 0;
  for (int id = 1001; id <= 1010; ++id) {
    SCOPED_TRACE(id);
    const QImage bmp(QString::fromStdString((out / (std::to_string(id) + ".bmp")).string()));
    const QImage png(QString::fromStdString((drawn / (std::to_string(id) + ".png")).string()));
    ASSERT_FALSE(bmp.isNull());
    ASSERT_FALSE(png.isNull());
    EXPECT_EQ(bmp.format(), QImage::Format_Indexed8);
    EXPECT_LE(bmp.colorCount(), 256);
    ASSERT_EQ(bmp.size(), png.size());
    const QImage a = bmp.convertToFormat(QImage::Format_RGB32);
    const QImage b = png.convertToFormat(QImage::Format_RGB32);

    // Not the 6 x 6 x 6 cube in steps of 51.
    bool offCube = false;
    for (QRgb c : bmp.colorTable())
      offCube = offCube || qRed(c) % 51 != 0 || qGreen(c) % 51 != 0 || qBlue(c) % 51 != 0;
    cubeOnly += offCube ? 0 : 1;

    double worstBlock = 0;
    for (int by = 0; by + 4 <= a.height(); by += 4) {
      for (int bx = 0; bx + 4 <= a.width(); bx += 4) {
        int sum[3] = {0, 0, 0};
        bool flat = true;
        const QRgb first = b.pixel(bx, by);
        for (int y = by; y < by + 4; ++y) {
          for (int x = bx; x < bx + 4; ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            sum[0] += qRed(p) - qRed(q);
            sum[1] += qGreen(p) - qGreen(q);
            sum[2] += qBlue(p) - qBlue(q);
            flat = flat && q == first;
          }
        }
        for (int ch = 0; ch < 3; ++ch) worstBlock = std::max(worstBlock, std::abs(sum[ch]) / 16.0);
        // A flat area of a colour the picture uses much keeps that colour exactly.
        if (flat && bmp.colorCount() < 256) {
          EXPECT_EQ(a.pixel(bx, by) & 0xFFFFFF, first & 0xFFFFFF) << bx << "," << by;
        }
      }
    }
    EXPECT_LT(worstBlock, 6.0) << "a 4 x 4 block is off by " << worstBlock;
  }
  EXPECT_EQ(cubeOnly, 0);
}

}  // namespace
}  // namespace kelvara
