/*
 * Checks the header and footer controls through what they show and signal: TTabbedHeader's tab
 * layout, its selection by keys, clicks and caption with the OnTabChange signal, and its cached
 * painting; the tile TGradientPageFooter builds for its height; where TGfxPageHeader places its
 * left, right and fill bitmaps; and how TWizardPageControl limits page changes to code. The
 * TabbedHeaderTest fixture builds a 600 by 40 header with three tabs, the first one selected. Its
 * OnTabChange spy is attached after that setup, so only the changes each test makes are counted.
 * Pixel checks read grabbed images at points worked out from each control's rectangles.
 */
#include <QLabel>
#include <QSignalSpy>
#include <QTabBar>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

#include "controls/ControlPaint.h"
#include "controls/ControlsTestSupport.h"
#include "controls/GfxPageHeader.h"
#include "controls/GradientPageFooter.h"
#include "controls/WizardPageControl.h"
#include "controls/customgradient.h"
#include "controls/tabbedheader.h"

namespace kelvara {
namespace {

class TabbedHeaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.reset(test::NewHostWindow(600, 100));
    header = new TTabbedHeader(host.get());
    header->setGeometry(0, 0, 600, 40);
    // Tabs 0 and 1 carry icon indices and Settings has none, which the width test below relies on.
    header->Headers().Add("Your Backups", 0);
    header->Headers().Add("Search for File", 1);
    header->Headers().Add("Settings");
    header->Headers()[0]->SetSelected(true);
    header->show();
    // The spy is made after tab 0 is selected, so that first selection is not counted.
    spy = std::make_unique<QSignalSpy>(header, &TTabbedHeader::OnTabChange);
  }
  void TearDown() override {
    // The spy is released before the host, which deletes the header with it.
    spy.reset();
    host.reset();
  }
  // Returns the index of the one selected tab, or -1 when none is. If two tabs are selected it
  // records a failure and returns the later index.
  int Selected() const {
    int found = -1;
    for (int i = 0; i < header->Headers().Count(); ++i) {
      if (header->Headers()[i]->Selected()) {
        EXPECT_EQ(found, -1) << "two tabs selected";
        found = i;
      }
    }
    return found;
  }
  QPoint TabCenter(int i) const { return header->Headers()[i]->TabRect().center(); }

  std::unique_ptr<QWidget> host;
  TTabbedHeader* header = nullptr;
  std::unique_ptr<QSignalSpy> spy;
};

TEST_F(TabbedHeaderTest, HeaderCaptionDecidesWhereTheFirstTabStartsWhateverTheIndent) {
  header->SetIndent(40);
  EXPECT_EQ(header->Headers()[0]->TabRect().left(), 40);
  header->SetHeaderCaption("Restore Archive");
  QFont big = header->font();
  big.setPointSize(14);
  // With a caption, the indent is the caption's width at 14 pt plus 16 px, and the first tab
  // starts there.
  const int indent = QFontMetrics(big).horizontalAdvance("Restore Archive") + 16;
  EXPECT_EQ(header->Indent(), indent);
  EXPECT_EQ(header->Headers()[0]->TabRect().left(), indent);
  header->SetIndent(500);  // ignored while there is a caption
  EXPECT_EQ(header->Headers()[0]->TabRect().left(), indent);
}

TEST_F(TabbedHeaderTest, TabsAreLaidOutSideBySideWithRoomForIconsEvenWithoutAStrip) {
  const QFontMetrics fm(header->font());
  const auto& h = header->Headers();
  // Tabs with an icon index are text width + 36 wide even though no icon strip is ever set;
  // Settings, which has no index, is text width + 12.
  EXPECT_EQ(h[0]->TabRect(), QRect(0, 0, fm.horizontalAdvance("Your Backups") + 36, 40));
  // Each tab starts one pixel after the previous tab's right edge, with no gap.
  EXPECT_EQ(h[1]->TabRect().left(), h[0]->TabRect().right() + 1);
  EXPECT_EQ(h[1]->TabRect().width(), fm.horizontalAdvance("Search for File") + 36);
  EXPECT_EQ(h[2]->TabRect().width(), fm.horizontalAdvance("Settings") + 12);
  // Renaming a tab resizes it at once.
  h[2]->SetCaption("Options and Settings");
  EXPECT_EQ(h[2]->TabRect().width(), fm.horizontalAdvance("Options and Settings") + 12);
}

TEST_F(TabbedHeaderTest, ArrowKeysMoveTheSelectionAndStopAtTheEndsSilently) {
  header->setFocus();
  // Left on the first tab changes nothing and raises nothing.
  QTest::keyClick(header, Qt::Key_Left);
  EXPECT_EQ(spy->count(), 0);
  EXPECT_EQ(header->ActivePage(), 0);
  QTest::keyClick(header, Qt::Key_Right);
  EXPECT_EQ(header->ActivePage(), 1);
  EXPECT_EQ(Selected(), 1);
  EXPECT_EQ(spy->count(), 1);
  QTest::keyClick(header, Qt::Key_Right);
  EXPECT_EQ(Selected(), 2);
  EXPECT_EQ(spy->count(), 2);
  // Right on the last tab is ignored without a signal.
  QTest::keyClick(header, Qt::Key_Right);
  EXPECT_EQ(Selected(), 2);
  EXPECT_EQ(spy->count(), 2);
  // Up, Down, Space and Return neither move the selection nor raise the signal.
  QTest::keyClick(header, Qt::Key_Up);
  QTest::keyClick(header, Qt::Key_Down);
  QTest::keyClick(header, Qt::Key_Space);
  QTest::keyClick(header, Qt::Key_Return);
  EXPECT_EQ(Selected(), 2);
  EXPECT_EQ(spy->count(), 2);
  QTest::keyClick(header, Qt::Key_Left);
  EXPECT_EQ(Selected(), 1);
  EXPECT_EQ(spy->count(), 3);
}

TEST_F(TabbedHeaderTest, ClickingAnotherTabRaisesExactlyOneChangeAndTheSelectedTabNone) {
  header->SetTabstop(false);  // a click still focuses it
  host->setFocus();
  // Clicking the tab that is already selected focuses the header but raises no change.
  QTest::mouseClick(header, Qt::LeftButton, {}, TabCenter(0));
  EXPECT_EQ(spy->count(), 0);
  EXPECT_TRUE(header->hasFocus());
  QTest::mouseClick(header, Qt::LeftButton, {}, TabCenter(2));
  EXPECT_EQ(spy->count(), 1);
  EXPECT_EQ(Selected(), 2);
  EXPECT_EQ(header->ActivePage(), 2);
  QTest::mouseClick(header, Qt::LeftButton, {}, QPoint(590, 20));  // right of the last tab
  EXPECT_EQ(spy->count(), 1);
  EXPECT_EQ(Selected(), 2);
}

TEST_F(TabbedHeaderTest, DisabledHeaderIgnoresClicksAndKeys) {
  header->setEnabled(false);
  QTest::mouseClick(header, Qt::LeftButton, {}, TabCenter(1));
  QTest::keyClick(header, Qt::Key_Right);
  EXPECT_EQ(spy->count(), 0);
  EXPECT_EQ(Selected(), 0);
}

TEST_F(TabbedHeaderTest, SelectByCaptionIgnoresCaseAndUnknownCaptions) {
  header->SelectTabByCaption("search FOR file");
  EXPECT_EQ(Selected(), 1);
  EXPECT_EQ(spy->count(), 1);
  header->SelectTabByCaption("No Such Tab");
  EXPECT_EQ(Selected(), 1);
  EXPECT_EQ(spy->count(), 1);
  header->Headers()[1]->SetSelected(false);  // deselecting raises the event too
  EXPECT_EQ(spy->count(), 2);
  EXPECT_EQ(Selected(), -1);
}

TEST_F(TabbedHeaderTest, RendersOnlyAfterAChangeAndDrawsTheSelectedTabRaised) {
  header->SetColor(Qt::white);
  header->SetTabColor1(QColor(200, 200, 200));
  header->SetTabColor2(QColor(255, 255, 255));
  QImage shot = header->grab().toImage();
  const int renders = header->RenderCount();
  (void)header->grab();
  EXPECT_EQ(header->RenderCount(), renders);
  const QRect r0 = header->Headers()[0]->TabRect();
  const QRect r1 = header->Headers()[1]->TabRect();
  // Selected tab: gradient inside, border on its edges and no bottom line under it.
  EXPECT_EQ(shot.pixelColor(r0.left() + 3, 1), QColor(200, 200, 200));
  // Row 1 shows TabColor1 and row 39 shows TabColor2, so the gradient runs top to bottom over the
  // 40 px height.
  EXPECT_EQ(shot.pixelColor(r0.left() + 3, 39), QColor(255, 255, 255));
  EXPECT_EQ(shot.pixelColor(r0.left(), 20), QColor(Qt::black));
  EXPECT_EQ(shot.pixelColor(r0.left() + 5, 0), QColor(Qt::black));
  // Unselected tab: the bottom line and a separator at its right edge, inset by 4.
  EXPECT_EQ(shot.pixelColor(r1.left() + 5, 39), QColor(Qt::black));
  EXPECT_EQ(shot.pixelColor(r1.right() + 1, 20), QColor(Qt::black));
  // At y 2 the separator is not drawn yet, because it is inset 4 px from the top, so the header
  // colour shows.
  EXPECT_EQ(shot.pixelColor(r1.right() + 1, 2), QColor(Qt::white));
  // Moving the selection to tab 1 forces a new render, after which tab 1 shows the gradient.
  QTest::keyClick(header, Qt::Key_Right);
  shot = header->grab().toImage();
  EXPECT_GT(header->RenderCount(), renders);
  EXPECT_EQ(shot.pixelColor(r1.left() + 3, 1), QColor(200, 200, 200));
}

TEST_F(TabbedHeaderTest, IconsAreBlendedAtTheLeftOfTheirTabs) {
  TAlphaIconProvider icons;
  std::vector<QImage> solid(2, QImage(16, 16, QImage::Format_ARGB32));
  solid[0].fill(QColor(255, 0, 0));
  solid[1].fill(QColor(0, 0, 255));
  icons.Collection().LoadFromBytes(test::MakeTgaStrip(solid), -1);
  header->SetIcons(&icons);
  const QImage shot = header->grab().toImage();
  const QRect r1 = header->Headers()[1]->TabRect();
  // The icon is drawn 6 px in from the tab's left edge, so left + 14 is the middle of the 16 px
  // blue icon. Blending gives 254 rather than 255 for the blue.
  EXPECT_EQ(shot.pixelColor(r1.left() + 6 + 8, 20), QColor(0, 0, 254));
  // One pixel left of the icon, white shows.
  EXPECT_EQ(shot.pixelColor(r1.left() + 5, 20), QColor(Qt::white));
}

TEST(GradientPageFooter, LowFooterGetsAWideTileFlatAboveAndAGradientBelow) {
  std::unique_ptr<QWidget> host(test::NewHostWindow(500, 200));
  auto* footer = new TGradientPageFooter(host.get());
  footer->SetBounds(0, 100, 450, 50);
  footer->show();
  // A 50 px high footer gets a 200 px wide tile.
  ASSERT_EQ(footer->Tile().size(), QSize(200, 50));
  const TCustomGradient g =
      TCustomGradient::CreateWithColors(BgrColor(0xFAFAFA), BgrColor(0xEAEAEA), 16);
  // The upper 25 rows hold the flat colour 0xFAFAFA. Rows 25 to 49 run the 16-step gradient from
  // its first colour to its last.
  for (int y = 0; y < 25; ++y) EXPECT_EQ(ColorToBgr(footer->Tile().pixelColor(7, y)), 0xFAFAFAu);
  EXPECT_EQ(footer->Tile().pixel(7, 25) & 0xFFFFFF, g.Colors().front() & 0xFFFFFF);
  EXPECT_EQ(footer->Tile().pixel(7, 49) & 0xFFFFFF, g.Colors().back() & 0xFFFFFF);
  const QImage shot = footer->grab().toImage();
  EXPECT_EQ(ColorToBgr(shot.pixelColor(449, 0)), 0x808080u);  // top line across the width
  EXPECT_EQ(shot.pixel(420, 49), footer->Tile().pixel(20, 49));  // third tile, cut
  footer->SetDrawTopLine(false);
  EXPECT_EQ(ColorToBgr(footer->grab().toImage().pixelColor(10, 0)), 0xFAFAFAu);
  // Colours take effect at the next size change.
  footer->SetGradientColor1(QColor(255, 0, 0));
  // Right after the colour change the tile is still the old one.
  EXPECT_EQ(ColorToBgr(footer->Tile().pixelColor(7, 3)), 0xFAFAFAu);
  footer->SetBounds(0, 0, 450, 120);
  // At 120 px height the tile is 100 wide and its gradient starts at the top, so row 3 already
  // shows colour 1.
  EXPECT_EQ(footer->Tile().size(), QSize(100, 120));
  EXPECT_EQ(footer->Tile().pixelColor(7, 3), QColor(255, 0, 0));
}

TEST(GfxPageHeader, BitmapsGoLeftRightAndTiledBetween) {
  std::unique_ptr<QWidget> host(test::NewHostWindow(400, 100));
  auto* banner = new TGfxPageHeader(host.get());
  banner->setGeometry(0, 0, 100, 20);
  QPalette pal = banner->palette();
  pal.setColor(banner->backgroundRole(), QColor(1, 2, 3));
  banner->setPalette(pal);
  banner->show();
  QImage shot = banner->grab().toImage();
  EXPECT_EQ(shot.pixelColor(50, 10), QColor(1, 2, 3));  // no bitmaps: the colour

  QImage left(10, 20, QImage::Format_RGB32), right(15, 20, QImage::Format_RGB32);
  left.fill(Qt::red);
  right.fill(Qt::blue);
  QImage fill(30, 20, QImage::Format_RGB32);
  fill.fill(Qt::green);
  for (int y = 0; y < 20; ++y) fill.setPixel(0, y, qRgb(0, 0, 0));  // marks each tile's start
  banner->SetBitmapLeft(left);
  banner->SetBitmapRight(right);
  banner->SetBitmapFill(fill);
  shot = banner->grab().toImage();
  // The left bitmap covers x 0 to 9. Fill tiles start at 10, 40 and 70, each marked by its black
  // first column. The right bitmap covers the last 15 px, 85 to 99, so the third tile is cut to 15
  // px.
  EXPECT_EQ(shot.pixelColor(0, 5), QColor(Qt::red));
  EXPECT_EQ(shot.pixelColor(9, 5), QColor(Qt::red));
  EXPECT_EQ(shot.pixelColor(10, 5), QColor(Qt::black));
  EXPECT_EQ(shot.pixelColor(40, 5), QColor(Qt::black));
  EXPECT_EQ(shot.pixelColor(70, 5), QColor(Qt::black));
  EXPECT_EQ(shot.pixelColor(84, 5), QColor(Qt::green));  // the last tile cut at the right bitmap
  EXPECT_EQ(shot.pixelColor(85, 5), QColor(Qt::blue));
  EXPECT_EQ(shot.pixelColor(99, 5), QColor(Qt::blue));
}

TEST(WizardPageControl, CodeSwitchesRaiseOnChangeAndPagesFillTheControl) {
  std::unique_ptr<QWidget> host(test::NewHostWindow(400, 300));
  auto* wizard = new TWizardPageControl(host.get());
  wizard->setGeometry(0, 0, 300, 200);
  for (const char* name : {"Welcome", "Folders", "Finish"}) {
    wizard->addTab(new QLabel(name), name);
  }
  // A page chosen before Loaded is not kept: after Loaded the index is back at 0.
  wizard->SetTabIndex(2);
  wizard->Loaded();
  wizard->show();
  // The spy is attached after Loaded, so that reset is not counted.
  QSignalSpy spy(wizard, &TWizardPageControl::OnChange);
  EXPECT_EQ(wizard->TabIndex(), 0);
  // With the tab bar hidden, pages change only through SetTabIndex.
  EXPECT_FALSE(wizard->tabBar()->isVisible());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
  EXPECT_EQ(wizard->TabIndex(), 0);
  EXPECT_TRUE(wizard->widget(0)->isVisible());
  // The pages follow the wizard's buttons only.
  QTest::keyClick(wizard->widget(0), Qt::Key_Tab, Qt::ControlModifier);
  QTest::keyClick(wizard->widget(0), Qt::Key_PageDown, Qt::ControlModifier);
  EXPECT_EQ(wizard->TabIndex(), 0);
  EXPECT_EQ(spy.count(), 0);
  wizard->SetTabIndex(1);
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(wizard->TabIndex(), 1);
  wizard->SetTabIndex(1);  // the same page still notifies
  EXPECT_EQ(spy.count(), 2);
  // The short wait lets the layout settle. With no tab bar, the current page covers the whole 300
  // by 200 control from its top-left corner.
  QTest::qWait(1);
  EXPECT_EQ(wizard->currentWidget()->mapTo(wizard, QPoint(0, 0)), QPoint(0, 0));
  EXPECT_EQ(wizard->currentWidget()->size(), QSize(300, 200));
}

}  // namespace
}  // namespace kelvara
