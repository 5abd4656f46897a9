/*
 * Tests the progress bars, the spinner, the password edit, the bordered panel and the arrow bitmap
 * by driving their setters and checking geometry, counters and pixels of what they render.
 * Controls with their own bitmap are rendered through RenderIfStale before pixels are read, and
 * the others are captured with grab(). Most tests place the control on a host window held in a
 * unique_ptr.
 */
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "controls/ControlPaint.h"
#include "controls/ControlsTestSupport.h"
#include "controls/EnhControls.h"
#include "controls/MiniUXTheme.h"

namespace kelvara {
namespace {

// 2 to the 32nd, used to push Max and Position past what 32 bits hold.
constexpr int64_t k4G = int64_t{1} << 32;

class GradientProgressbarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.reset(test::NewHostWindow(200, 60));
    bar = new TGradientProgressbar(host.get());
    bar->setGeometry(10, 10, 120, 16);
    // A white background lets BarRight treat any non-white pixel in row 6 as part of the bar.
    bar->SetColor(Qt::white);
    bar->show();
  }
  QRgb At(int x, int y) {
    // Renders first, so the pixel read reflects the latest setters.
    bar->RenderIfStale();
    return bar->Bitmap().pixel(x, y);
  }
  // Right-most column of the bar (its dark edge), or 0 when no bar is drawn.
  int BarRight() {
    bar->RenderIfStale();
    int right = 0;
    // The scan skips two columns at each side, so the frame is never counted as bar.
    for (int x = 2; x < bar->width() - 2; ++x) {
      if (bar->Bitmap().pixel(x, 6) != QColor(Qt::white).rgb()) right = x;
    }
    return right;
  }
  std::unique_ptr<QWidget> host;
  TGradientProgressbar* bar = nullptr;
};

TEST_F(GradientProgressbarTest, BarGrowsWithThePercentageAt0_30And100) {
  const QRgb dark = BgrColor(0xFF0000).rgb();
  bar->SetMax(10);
  bar->SetPosition(0);
  EXPECT_EQ(bar->Percent(), 0);
  EXPECT_EQ(BarRight(), 0) << "no bar at position 0";
  EXPECT_EQ(At(0, 0), BgrColor(0x808080).rgb());  // the frame

  bar->SetPosition(3);
  EXPECT_EQ(bar->Percent(), 30);
  EXPECT_EQ(BarRight(), 35);  // round((120 - 3) * 30 / 100)
  EXPECT_EQ(At(35, 6), dark);

  bar->SetPosition(10);
  EXPECT_EQ(bar->Percent(), 100);
  // At 100 percent the bar ends at column 117, and column 119 is the frame.
  EXPECT_EQ(BarRight(), 117);
  EXPECT_EQ(At(117, 6), dark);
  EXPECT_EQ(At(119, 6), BgrColor(0x808080).rgb());
}

TEST_F(GradientProgressbarTest, ValuesAbove4GiBKeepTheirPercentage) {
  bar->SetMax(10 * k4G);
  // 3·2^32+1 out of 10·2^32 is still 30 percent and gives the same right edge, 35, as 3 out of 10.
  bar->SetPosition(3 * k4G + 1);
  EXPECT_EQ(bar->Max(), 10 * k4G);
  EXPECT_EQ(bar->Position(), 3 * k4G + 1);
  EXPECT_EQ(bar->Percent(), 30);
  EXPECT_EQ(BarRight(), 35);
  bar->SetPosition(k4G * 100);  // past Max
  EXPECT_EQ(bar->Percent(), 100);
}

TEST_F(GradientProgressbarTest, ZeroMaxDrawsNothingAndSmallMovesDoNotRepaint) {
  // Before SetMax is called the percentage stays 0 at any position.
  bar->SetPosition(5);
  EXPECT_EQ(bar->Percent(), 0);
  bar->SetMax(1000);
  bar->SetPosition(300);
  bar->RenderIfStale();
  const int renders = bar->RenderCount();
  // Positions 301 and 304 leave the percentage at 30, so no new render happens; 310 brings it to
  // 31 and renders once.
  bar->SetPosition(301);
  bar->SetPosition(304);
  bar->RenderIfStale();
  EXPECT_EQ(bar->RenderCount(), renders);
  bar->SetPosition(310);
  bar->RenderIfStale();
  EXPECT_EQ(bar->RenderCount(), renders + 1);
  bar->SetPosition(0);
  EXPECT_EQ(BarRight(), 0);
}

TEST_F(GradientProgressbarTest, DefaultColoursReachTheGradientWithoutBeingWritten) {
  bar->SetMax(1);
  bar->SetPosition(1);
  // Inside the bar the gradient runs from BarColor to BarColor2, not from black.
  const QColor mid = QColor::fromRgb(At(60, 7));
  EXPECT_GT(mid.blue(), 100);
  EXPECT_EQ(mid.red(), 0);
}

TEST(EndlessProgressbar, A120PixelBarBouncesBetweenMinus25And116) {
  std::unique_ptr<QWidget> host(test::NewHostWindow(200, 60));
  auto* bar = new TEndlessProgressbar(host.get());
  bar->SetBounds(0, 0, 120, 12);
  bar->show();
  bar->Start();
  EXPECT_TRUE(bar->Running());
  // The block is 29 pixels wide, may reach 25 pixels past the left edge, and starts at x = −2.
  EXPECT_EQ(bar->BlockWidth(), 29);
  EXPECT_EQ(bar->Overshoot(), 25);
  EXPECT_EQ(bar->BlockX(), -2);
  int lo = 1000, hi = -1000, turns = 0;
  bool right = bar->MovingRight();
  // 200 ticks let the block cross the bar and turn at least twice, so both extremes, −25 and 116,
  // are reached.
  for (int i = 0; i < 200; ++i) {
    bar->Tick();
    lo = std::min(lo, bar->BlockX());
    hi = std::max(hi, bar->BlockX());
    if (bar->MovingRight() != right) {
      ++turns;
      right = bar->MovingRight();
    }
  }
  EXPECT_EQ(hi, 116);
  EXPECT_EQ(lo, -25);
  EXPECT_GE(turns, 2);
  // The block is drawn clipped to the inside: never over the frame or the 1-pixel gap.
  const QImage img = bar->grab().toImage();
  EXPECT_EQ(img.pixel(1, 6), bar->Color().rgb());
  EXPECT_EQ(img.pixel(118, 6), bar->Color().rgb());
  bar->Stop();
  EXPECT_FALSE(bar->Running());
}

TEST(EndlessProgressbar, TimerMovesTheBlockUntilStopped) {
  std::unique_ptr<QWidget> host(test::NewHostWindow(200, 60));
  auto* bar = new TEndlessProgressbar(host.get());
  bar->show();
  bar->Start();
  // Waits for the first tick, however late a loaded machine delivers it.
  EXPECT_TRUE(QTest::qWaitFor([bar] { return bar->BlockX() != -2; }, 10000));
  bar->Stop();
  const int x = bar->BlockX();
  // After Stop, 40 ms with no change shows that the timer no longer moves the block.
  QTest::qWait(40);
  EXPECT_EQ(bar->BlockX(), x);
}

TEST(CircleProgress, EightGreyDotsTurnAndStayTwentyPixelsSquare) {
  std::unique_ptr<QWidget> host(test::NewHostWindow(100, 60));
  auto* spin = new TCircleProgress(host.get());
  spin->SetBounds(5, 6, 50, 70);
  // SetBounds keeps the position but forces the size to 20 by 20, whatever width and height are
  // asked for.
  EXPECT_EQ(spin->geometry(), QRect(5, 6, 20, 20));
  const int greys[] = {194, 188, 181, 175, 169, 162, 156, 150};
  // Dot 1 is the lightest, and each following dot is 6 or 7 levels darker, down to 150 at dot 8.
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(spin->GreyLevel(i), greys[i - 1]) << i;
  EXPECT_EQ(spin->DotOffset(2), QPoint(0, 7));
  EXPECT_EQ(spin->DotOffset(8), QPoint(7, 0));

  spin->SetColor(Qt::white);
  auto colours = [&] {
    std::set<QRgb> c;
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 20; ++x) c.insert(spin->Bitmap().pixel(x, y));
    return c;
  };
  EXPECT_EQ(colours().size(), 1u) << "inactive: background only";
  spin->SetActive(true);
  spin->Step();
  EXPECT_EQ(spin->Phase(), 8);  // 1 steps to 0, which wraps to 8
  EXPECT_GE(colours().size(), 9u);
  // With the centre at (10, 10), DotOffset(8) puts dot 8 at (17, 10).
  const QRgb dot = spin->Bitmap().pixel(10 + 7, 10);  // dot 8
  spin->Step();
  EXPECT_EQ(spin->Phase(), 7);
  EXPECT_NE(spin->Bitmap().pixel(10 + 7, 10), dot) << "the dots change shade as it turns";
  spin->SetActive(false);
  EXPECT_EQ(spin->Phase(), 0);
  EXPECT_EQ(colours().size(), 1u);
}

TEST(PasswordEdit, WithoutVisualStylesMasksWithAStar) {
  test::EnsureApplication();
  // No theme library is loaded here, so the edit runs unthemed and masks with '*'.
  EXPECT_FALSE(UXThemeLoaded());
  EXPECT_EQ(IsAppThemed(), 0);
  EXPECT_EQ(UXThemeEntryPoints().OpenThemeData, nullptr);
  TPasswordEdit edit;
  EXPECT_FALSE(edit.Themed());
  edit.setText("secret");
  edit.SetIsMasked(true);
  EXPECT_EQ(edit.PasswordChar(), QChar('*'));
  EXPECT_EQ(edit.echoMode(), QLineEdit::Password);
  // The masked text shows six characters, one for each character of "secret", but not the text
  // itself.
  EXPECT_EQ(edit.displayText().size(), 6);
  EXPECT_NE(edit.displayText(), "secret");
  edit.SetIsMasked(false);
  EXPECT_EQ(edit.PasswordChar(), QChar());
  EXPECT_EQ(edit.displayText(), "secret");
}

TEST(BorderPanel, TabBodyModeOpensTheTopEdgeButKeepsItsCorners) {
  std::unique_ptr<QWidget> host(test::NewHostWindow(200, 100));
  auto* panel = new TBorderPanel(host.get());
  panel->setGeometry(0, 0, 100, 50);
  panel->SetColor(Qt::white);
  panel->SetBorderColor(Qt::black);
  panel->show();
  QImage img = panel->grab().toImage();
  // In normal mode the top, the left side and the bottom-right corner are black, and the inside is
  // white.
  EXPECT_EQ(img.pixel(50, 0), QColor(Qt::black).rgb());
  EXPECT_EQ(img.pixel(0, 25), QColor(Qt::black).rgb());
  EXPECT_EQ(img.pixel(99, 49), QColor(Qt::black).rgb());
  EXPECT_EQ(img.pixel(50, 25), QColor(Qt::white).rgb());
  panel->SetTabBodyMode(true);
  img = panel->grab().toImage();
  // In tab-body mode the top row keeps only its corner pixels black, while the bottom edge is
  // still drawn.
  EXPECT_EQ(img.pixel(0, 0), QColor(Qt::black).rgb());
  EXPECT_EQ(img.pixel(99, 0), QColor(Qt::black).rgb());
  EXPECT_EQ(img.pixel(1, 0), QColor(Qt::white).rgb());
  EXPECT_EQ(img.pixel(98, 0), QColor(Qt::white).rgb());
  EXPECT_EQ(img.pixel(50, 49), QColor(Qt::black).rgb());
}

TEST(DownArrow, IsSevenPixelsWideAndTransparentAround) {
  test::EnsureApplication();
  const QImage img = DownArrowBitmap().toImage();
  EXPECT_EQ(img.width(), 7);
  // The centre column is opaque and the leftmost column transparent.
  EXPECT_EQ(qAlpha(img.pixel(3, 3)), 255);
  EXPECT_EQ(qAlpha(img.pixel(0, 3)), 0);
}

}  // namespace
}  // namespace kelvara
