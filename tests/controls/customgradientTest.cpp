#include "controls/customgradient.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <vector>

#include "controls/ControlPaint.h"
#include "controls/ControlsTestSupport.h"

namespace kelvara {
namespace {

TEST(GradientTable, EntriesRoundHalvesToEvenAndEndOnTheEndColour) {
  // Red 0 -> 5 over 2 steps: 2.5 rounds to 2 (even), not 3.
  // Green 0 -> 3 over 2 steps: 1.5 rounds to 2. Blue 10 -> 0 over 4 steps: 7.5 -> 8, 2.5 -> 2.
  TCustomGradient a = TCustomGradient::CreateWithColors(QColor(0, 0, 10), QColor(5, 3, 0), 2);
  ASSERT_EQ(a.Colors().size(), 3u);
  EXPECT_EQ(a.Colors()[0], qRgb(0, 0, 10));
  EXPECT_EQ(a.Colors()[1], qRgb(2, 2, 5));
  EXPECT_EQ(a.Colors()[2], qRgb(5, 3, 0));
  TCustomGradient b = TCustomGradient::CreateWithColors(QColor(0, 0, 10), QColor(0, 0, 0), 4);
  EXPECT_EQ(qBlue(b.Colors()[1]), 8);   // 10 - 2.5 -> 10 + round(-2.5) = 10 - 2
  EXPECT_EQ(qBlue(b.Colors()[3]), 2);   // 10 + round(-7.5) = 10 - 8
  EXPECT_EQ(qBlue(b.Colors()[4]), 0);
}

TEST(GradientTable, DefaultsToThreeStepsAndBuildsNothingForZeroSteps) {
  TCustomGradient g;
  EXPECT_EQ(g.Steps(), 3);
  g.SetStartColor(Qt::white);
  EXPECT_EQ(g.Colors().size(), 4u);
  g.SetSteps(0);
  EXPECT_TRUE(g.Colors().empty());
  test::EnsureApplication();
  QImage img(4, 4, QImage::Format_RGB32);
  img.fill(Qt::red);
  QPainter p(&img);
  g.Draw(p, QRect(0, 0, 4, 4));
  p.end();
  EXPECT_EQ(img.pixel(1, 1), qRgb(255, 0, 0));
}

TEST(GradientDraw, FiftyStepsOverTwentyFourRowsPaintOneBandPerRow) {
  test::EnsureApplication();
  const TCustomGradient g =
      TCustomGradient::CreateWithColors(QColor(0, 0, 0), QColor(200, 100, 250), 50);
  QImage img(3, 24, QImage::Format_RGB32);
  img.fill(Qt::magenta);
  QPainter p(&img);
  g.Draw(p, QRect(0, 0, 3, 24));
  p.end();
  // 51 bands of 24/51 px: 24 one-pixel bands survive the rounding and entry 0 never shows. The
  // band edges at 8 and 16 rows (17 x 24/51 and 34 x 24/51) shift the odd pattern by one.
  const int want[24] = {1,  3,  5,  7,  9,  11, 13, 15, 18, 20, 22, 24,
                        26, 28, 30, 32, 35, 37, 39, 41, 43, 45, 47, 49};
  for (int row = 0; row < 24; ++row) {
    const QRgb entry = g.Colors()[static_cast<size_t>(want[row])];
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(img.pixel(x, row) & 0xFFFFFF, entry & 0xFFFFFF) << "row " << row;
    }
  }
}

TEST(GradientDraw, BandEdgesRoundHalvesToEvenAndAccumulateInSinglePrecision) {
  test::EnsureApplication();
  struct Case {
    const char* what;
    int height;
    int steps;
    std::vector<int> rows;  // the entry each row shows
  } cases[] = {
      // h = 2.5: the first edge at 2.5 rounds to 2 (even), not 3.
      {"half to even", 5, 1, {0, 0, 1, 1, 1}},
      // h = 1/28: after 14 float additions the edge lies just above 0.5, so band 13 takes the
      // row; summed exactly it would round down and band 14 would.
      {"single-precision sum", 1, 27, {13}},
  };
  for (const Case& c : cases) {
    const TCustomGradient g =
        TCustomGradient::CreateWithColors(QColor(0, 0, 0), QColor(0, 0, 200), c.steps);
    QImage img(1, c.height, QImage::Format_RGB32);
    img.fill(Qt::magenta);
    QPainter p(&img);
    g.Draw(p, QRect(0, 0, 1, c.height));
    p.end();
    for (int row = 0; row < c.height; ++row) {
      EXPECT_EQ(img.pixel(0, row) & 0xFFFFFF,
                g.Colors()[static_cast<size_t>(c.rows[static_cast<size_t>(row)])] & 0xFFFFFF)
          << c.what << " row " << row;
    }
  }
}

TEST(GradientDraw, FillsOnlyItsRectangleAndAllOfIt) {
  test::EnsureApplication();
  const TCustomGradient g =
      TCustomGradient::CreateWithColors(BgrColor(0xF8F8F8), BgrColor(0xADADAD), 16);
  QImage img(12, 40, QImage::Format_RGB32);
  img.fill(Qt::magenta);
  QPainter p(&img);
  g.Draw(p, QRect(2, 5, 8, 30));
  p.end();
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 12; ++x) {
      const bool inside = x >= 2 && x < 10 && y >= 5 && y < 35;
      EXPECT_EQ(img.pixel(x, y) == qRgb(255, 0, 255), !inside) << x << "," << y;
    }
  }
  EXPECT_EQ(img.pixel(2, 5) & 0xFFFFFF, g.Colors().front() & 0xFFFFFF);
  EXPECT_EQ(img.pixel(2, 34) & 0xFFFFFF, g.Colors().back() & 0xFFFFFF);
}

TEST(GradientDraw, RowsBelowTheClipBottomStayUntouched) {
  test::EnsureApplication();
  // 3 steps over 40 rows: bands at 0-10, 10-20, 20-30, 30-40; the clip ends at row 15, so the
  // painting ends at the band starting at 20 and the second band is cut at the clip.
  const TCustomGradient g = TCustomGradient::CreateWithColors(QColor(0, 0, 0), QColor(90, 0, 0), 3);
  QImage img(4, 40, QImage::Format_RGB32);
  img.fill(Qt::white);
  QPainter p(&img);
  p.setClipRect(QRect(0, 0, 4, 15));
  g.Draw(p, QRect(0, 0, 4, 40));
  p.end();
  EXPECT_EQ(img.pixel(0, 5), qRgb(0, 0, 0));
  EXPECT_EQ(img.pixel(0, 12), qRgb(30, 0, 0));
  EXPECT_EQ(img.pixel(0, 16), qRgb(255, 255, 255));
}

TEST(GradientDraw, RectangleLowerThanTheBandCountShowsOnlySomeColours) {
  test::EnsureApplication();
  const TCustomGradient g =
      TCustomGradient::CreateWithColors(QColor(0, 0, 0), QColor(0, 0, 100), 9);  // 10 bands
  QImage img(1, 4, QImage::Format_RGB32);
  QPainter p(&img);
  g.Draw(p, QRect(0, 0, 1, 4));
  p.end();
  // h = 0.4: band edges round to 0,0,1,1,2,2,2,3,3,4,4 -> bands 1, 3, 6, 8 paint rows 0..3.
  const int want[] = {1, 3, 6, 8};
  for (int row = 0; row < 4; ++row) {
    EXPECT_EQ(img.pixel(0, row) & 0xFFFFFF, g.Colors()[static_cast<size_t>(want[row])] & 0xFFFFFF)
        << row;
  }
}

TEST(ColourHelper, ReadsBlueGreenRedFromHighToLowByte) {
  EXPECT_EQ(BgrColor(0xE6F6F9), QColor(0xF9, 0xF6, 0xE6));
  EXPECT_EQ(ColorToBgr(QColor(0xF9, 0xF6, 0xE6)), 0xE6F6F9u);
}

}  // namespace
}  // namespace kelvara
