/*
 * Exercises the alpha icon collection, its provider and the image control that shows one icon.
 * Icon strips are built in memory as uncompressed TGA bytes through the test support helpers and
 * loaded through bytes, files or streams. The tests check how a strip is split into icons and
 * which malformed headers or short streams are refused. Drawing is checked pixel by pixel against
 * an integer alpha rule, including icon choice, row order and clipping. The provider and image
 * tests cover the two load sources and painting over the parent's window colour.
 */
#include "controls/AlphaGraphics.h"

#include <QBuffer>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

#include "controls/ControlsTestSupport.h"
#include "support/TestSupport.h"

namespace kelvara {
namespace {

using test::MakeTgaHeader;
using test::MakeTgaStrip;

// A strip of `count` icons of w x h, every pixel of icon i being (r, g, b, a) of `colours[i]`.
QByteArray SolidStrip(int w, int h, const std::vector<QRgb>& colours) {
  std::vector<QImage> icons;
  for (QRgb c : colours) {
    // Format_ARGB32 is non-premultiplied, so each channel keeps its value whatever the alpha,
    // which the blend table below relies on.
    QImage img(w, h, QImage::Format_ARGB32);
    img.fill(QColor::fromRgba(c));
    icons.push_back(img);
  }
  return MakeTgaStrip(icons);
}

// Each strip is 64 x 16. A count of 0 or below makes icons square, so 64 / 16 = 4 icons of width
// 16. A positive count divides the width, so count 2 gives 64 / 2 = 32 wide and count 4 gives 16.
TEST(IconStrip, SquareIconsWhenCountBelowOneAndSplitByCountOtherwise) {
  const QByteArray strip = SolidStrip(16, 16, {0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000});
  struct Case {
    int count;
    int icons;
    int width;
  } cases[] = {{-1, 4, 16}, {0, 4, 16}, {2, 2, 32}, {4, 4, 16}};
  for (const Case& c : cases) {
    TAlphaIconCollection coll;
    coll.LoadFromBytes(strip, c.count);
    EXPECT_EQ(coll.IconCount(), c.icons) << c.count;
    EXPECT_EQ(coll.IconWidth(), c.width) << c.count;
    EXPECT_EQ(coll.IconHeight(), 16);
    // The work bitmap is sized to a single icon, not the whole strip.
    EXPECT_EQ(coll.WorkBitmap().size(), QSize(c.width, 16));
  }
}

TEST(IconStrip, CountersStartAtMinusOneBeforeALoad) {
  TAlphaIconCollection coll;
  // All three counters read -1 and no pixels are held until a load succeeds.
  EXPECT_EQ(coll.IconCount(), -1);
  EXPECT_EQ(coll.IconWidth(), -1);
  EXPECT_EQ(coll.IconHeight(), -1);
  EXPECT_FALSE(coll.HasPixels());
}

// Each case first loads a valid strip, so the check at the end proves that a failed load discards
// earlier pixels rather than finding none there.
TEST(IconStrip, RefusesBadSignatureShortStreamsAndZeroSizesWithoutReadingPastTheEnd) {
  const QByteArray good = SolidStrip(4, 4, {0xFFFFFFFF, 0xFFFFFFFF});
  QByteArray compressed = good;
  compressed[2] = 10;  // run-length encoded true colour
  QByteArray withId = good;
  // The first TGA header byte is the image ID length, so any nonzero value means an ID field
  // precedes the pixels.
  withId[0] = 5;
  struct Case {
    const char* what;
    QByteArray data;
  } cases[] = {
      {"empty stream", QByteArray()},
      {"header cut short", good.left(12)},
      {"compressed image type", compressed},
      {"image id present", withId},
      {"pixels cut short", good.left(good.size() - 1)},
      {"header only, pixels promised", MakeTgaHeader(8, 4)},
      {"height 0", MakeTgaHeader(8, 0)},
      {"narrower than one square icon", MakeTgaHeader(3, 4) + QByteArray(3 * 4 * 4, '\0')},
      {"huge size, tiny stream", MakeTgaHeader(0xFFFF, 0xFFFF) + QByteArray(64, '\0')},
  };
  for (const Case& c : cases) {
    TAlphaIconCollection coll;
    coll.LoadFromBytes(good, -1);
    try {
      coll.LoadFromBytes(c.data, -1);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const EAssertionFailed& e) {
      // rfind with position 0 only matches at the start, so the message must begin with this text
      // and may carry more after it.
      EXPECT_EQ(std::string(e.what()).rfind("not a valid .tga file!", 0), 0u) << c.what;
    }
    // The failed load leaves no pixels: drawing copies the background back unchanged.
    EXPECT_FALSE(coll.HasPixels()) << c.what;
  }
}

// A missing file must raise EKelvaraException; the valid load before it shows the path handling
// works.
TEST(IconStrip, LoadsFromFileAndReportsAMissingFile) {
  test::TempDir dir;
  const QByteArray strip = SolidStrip(8, 8, {0xFF102030, 0xFF405060});
  test::WriteFile(dir / "icons.tga", strip.toStdString());
  TAlphaIconCollection coll;
  coll.LoadFromFile(QString::fromStdString((dir / "icons.tga").string()), -1);
  EXPECT_EQ(coll.IconCount(), 2);
  EXPECT_THROW(coll.LoadFromFile(QString::fromStdString((dir / "none.tga").string()), -1),
               EKelvaraException);
}

TEST(IconStrip, LoadsFromAStreamFromItsStartWhateverItsPosition) {
  QByteArray strip = SolidStrip(8, 8, {0xFF102030});
  QBuffer buf(&strip);
  ASSERT_TRUE(buf.open(QIODevice::ReadOnly));
  // Position 10 lies inside the header, so a loader that read from the current position would
  // misparse it; the load must start from offset 0.
  buf.seek(10);
  TAlphaIconCollection coll;
  coll.LoadFromStream(buf, -1);
  EXPECT_EQ(coll.IconCount(), 1);
}

// Pixel rule: new = dest * (256 - A) div 256 + src * A div 256, per channel.
TEST(IconBlend, HalfTransparentIconOverKnownColourFollowsTheIntegerRule) {
  test::EnsureApplication();
  struct Case {
    QRgb icon;        // straight ARGB
    QRgb background;  // RGB
    QRgb expected;
  } cases[] = {
      // A = 128: (100*128)/256 + (200*128)/256 = 50 + 100; (30*128)/256=15, (0*..)=0; ...
      {qRgba(200, 0, 255, 128), qRgb(100, 30, 7), qRgb(150, 15, 3 + 127)},
      // Fully transparent: background untouched.
      {qRgba(255, 255, 255, 0), qRgb(12, 34, 56), qRgb(12, 34, 56)},
      // Fully opaque white over black: 255*255/256 = 254, not 255.
      {qRgba(255, 255, 255, 255), qRgb(0, 0, 0), qRgb(254, 254, 254)},
      // Opaque over white: 255*1/256 = 0 plus 254.
      {qRgba(255, 255, 255, 255), qRgb(255, 255, 255), qRgb(254, 254, 254)},
      // A = 1 over white, black icon: 255*255/256 = 254.
      {qRgba(0, 0, 0, 1), qRgb(255, 255, 255), qRgb(254, 254, 254)},
  };
  for (const Case& c : cases) {
    TAlphaIconCollection coll;
    coll.LoadFromBytes(SolidStrip(4, 4, {c.icon}), -1);
    QImage target(10, 10, QImage::Format_RGB32);
    target.fill(QColor::fromRgb(c.background));
    // The rectangle is only 1 x 1 at (3, 2), yet the full 4 x 4 icon is drawn from its top-left,
    // covering x 3..6 and y 2..5.
    coll.DrawIcon(0, target, QRect(3, 2, 1, 1));
    // Only RGB is compared; the mask drops the alpha byte of the RGB32 target.
    EXPECT_EQ(target.pixel(3, 2) & 0xFFFFFF, c.expected & 0xFFFFFF)
        << std::hex << c.icon << " over " << c.background;
    // (6, 5) is the icon's bottom-right pixel, still inside its 4 x 4 area.
    EXPECT_EQ(target.pixel(6, 5) & 0xFFFFFF, c.expected & 0xFFFFFF);
    // Outside the icon's own size nothing changes, whatever the rectangle's size.
    EXPECT_EQ(target.pixel(2, 2) & 0xFFFFFF, c.background & 0xFFFFFF);
    // (7, 2) is one pixel right of the icon and (3, 6) one pixel below it.
    EXPECT_EQ(target.pixel(7, 2) & 0xFFFFFF, c.background & 0xFFFFFF);
    EXPECT_EQ(target.pixel(3, 6) & 0xFFFFFF, c.background & 0xFFFFFF);
  }
}

TEST(IconBlend, PicksTheRightIconAndTurnsBottomUpRowsTheRightWayRound) {
  test::EnsureApplication();
  // Icon 1 of a 3-icon strip: top row red, other rows blue, all opaque.
  std::vector<QImage> icons(3, QImage(4, 4, QImage::Format_ARGB32));
  // The other icons are green, so drawing the wrong index would show green instead of red or blue.
  for (auto& i : icons) i.fill(Qt::green);
  icons[1].fill(Qt::blue);
  for (int x = 0; x < 4; ++x) icons[1].setPixel(x, 0, qRgba(255, 0, 0, 255));
  TAlphaIconCollection coll;
  coll.LoadFromBytes(MakeTgaStrip(icons), 3);
  QImage target(4, 4, QImage::Format_RGB32);
  target.fill(Qt::black);
  coll.DrawIcon(1, target, QRect(0, 0, 4, 4));
  // Opaque red is blended to 254 by the rule (255 * 255 / 256). Red at the top row proves
  // bottom-up TGA rows were flipped; otherwise the red row would land at y = 3.
  EXPECT_EQ(target.pixel(0, 0) & 0xFFFFFF, 0xFE0000u);
  EXPECT_EQ(target.pixel(3, 3) & 0xFFFFFF, 0x0000FEu);
}

// The strip has two icons, so 2 and 99 are past the end; in every case the target must compare
// equal to its copy.
TEST(IconBlend, NegativeIndexDrawsNothingAndIndexPastTheEndCopiesBackUnchanged) {
  test::EnsureApplication();
  TAlphaIconCollection coll;
  coll.LoadFromBytes(SolidStrip(4, 4, {qRgba(255, 0, 0, 255), qRgba(0, 255, 0, 255)}), -1);
  for (int index : {-1, 2, 99}) {
    QImage target(6, 6, QImage::Format_RGB32);
    target.fill(QColor(10, 20, 30));
    const QImage before = target.copy();
    coll.DrawIcon(index, target, QRect(1, 1, 4, 4));
    EXPECT_EQ(target, before) << index;
  }
}

TEST(IconBlend, IconHangingOverTheEdgeOfTheTargetIsClippedNotWrittenOutside) {
  test::EnsureApplication();
  TAlphaIconCollection coll;
  coll.LoadFromBytes(SolidStrip(4, 4, {qRgba(255, 255, 255, 255)}), -1);
  QImage target(5, 5, QImage::Format_RGB32);
  target.fill(Qt::black);
  // The icon would cover 3..6 on a 5 x 5 target, so only (3..4, 3..4) can change and nothing is
  // written past the edge.
  coll.DrawIcon(0, target, QRect(3, 3, 4, 4));
  EXPECT_EQ(target.pixel(4, 4) & 0xFFFFFF, 0xFEFEFEu);
  // (2, 2) lies left of and above the draw origin and stays black.
  EXPECT_EQ(target.pixel(2, 2) & 0xFFFFFF, 0u);
}

// Setting a filename loads at once and leaves ResourceID empty.
TEST(IconProvider, SettingOneSourceClearsTheOtherAndLoads) {
  test::EnsureApplication();
  test::TempDir dir;
  test::WriteFile(dir / "s.tga", SolidStrip(8, 8, {0xFF000000, 0xFF000000}).toStdString());
  TAlphaIconProvider provider;
  provider.SetFilename(QString::fromStdString((dir / "s.tga").string()));
  EXPECT_EQ(provider.Collection().IconCount(), 2);
  EXPECT_TRUE(provider.ResourceID().isEmpty());
  // A resource that is not there: the error reaches the caller; Filename is cleared already.
  EXPECT_THROW(provider.SetResourceID("nosuchstrip"), EKelvaraException);
  // Filename is cleared before the resource load is tried, so it is already empty when the load
  // throws, while ResourceID keeps the requested name.
  EXPECT_TRUE(provider.Filename().isEmpty());
  EXPECT_EQ(provider.ResourceID(), "nosuchstrip");
  // A numeric-looking ID that names no resource also throws.
  EXPECT_THROW(provider.SetResourceID("42"), EKelvaraException);
}

TEST(IconImage, SizesToOneIconAndPaintsItOverTheParentColour) {
  test::EnsureApplication();
  // The host's window colour is set to black so the half-transparent icon's blend result is known.
  std::unique_ptr<QWidget> host(test::NewHostWindow(100, 60));
  QPalette pal = host->palette();
  pal.setColor(QPalette::Window, QColor(0, 0, 0));
  host->setPalette(pal);
  TAlphaIconProvider provider;
  provider.Collection().LoadFromBytes(
      SolidStrip(6, 6, {qRgba(255, 0, 0, 255), qRgba(255, 255, 255, 128)}), -1);
  auto* image = new TAlphaIconImage(host.get());
  image->move(10, 10);
  image->SetIconProvider(&provider);
  // Attaching a provider sizes the control to one icon, here 6 x 6.
  EXPECT_EQ(image->size(), QSize(6, 6));
  image->SetImageIndex(1);
  image->show();
  const QImage shot = image->grab().toImage();
  // White at half alpha over black: 255*128/256 = 127.
  EXPECT_EQ(shot.pixel(3, 3) & 0xFFFFFF, 0x7F7F7Fu);
  image->SetImageIndex(0);
  // (0, 5) is the bottom-left pixel of opaque red, drawn as 254 red by the rule.
  EXPECT_EQ(image->grab().toImage().pixel(0, 5) & 0xFFFFFF, 0xFE0000u);
}

}  // namespace
}  // namespace kelvara
