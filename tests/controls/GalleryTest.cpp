// Writes a picture of every control in its states to build/test-output/gallery/ with an
// index.html page, so a person can see what the controls look like. The checks here only make
// sure each picture was painted (not blank) and written.
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

#include "controls/AlphaGraphicsButton.h"
#include "controls/ControlPaint.h"
#include "controls/ControlsTestSupport.h"
#include "controls/GfxPageHeader.h"
#include "controls/GradientPageFooter.h"
#include "controls/GraphicButton.h"
#include "controls/ToggleButton.h"
#include "controls/WizardPageControl.h"
#include "controls/customgradient.h"
#include "controls/tabbedheader.h"
#include "support/qt/GalleryWriter.h"
#include "controls/EnhControls.h"
#include "controls/ImListPicture.h"
#include "controls/ListViewEx.h"
#include "controls/NumEdit.h"
#include "controls/myMenuPaintHandler.h"
#include "resources/ResourceLibrary.h"

namespace kelvara {
namespace {

using test::SendEnter;
using test::SendHover;
using test::SendLeave;

// A split "Start Backup" button face of our own drawing: a gradient body with a caption or an
// arrow, in the look of one of four states.
QImage SplitFace(int w, int h, const QString& text, bool arrow, QColor top, QColor bottom,
                 QColor ink, QColor frame) {
  // Paints the face in three layers: a flat fill, then the gradient over the full rectangle, then
  // a one-pixel frame. The frame rectangle is one pixel short of the size, so the outline lands on
  // the last column and row instead of outside the image.
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(QColor(0xF4, 0xF4, 0xF4));
  QPainter p(&img);
  TCustomGradient::CreateWithColors(top, bottom, 40).Draw(p, QRect(0, 0, w, h));
  p.setPen(frame);
  p.drawRect(0, 0, w - 1, h - 1);
  // Antialiasing is switched on only after the frame is drawn, so the frame stays crisp while the
  // arrow and caption are smoothed.
  p.setRenderHint(QPainter::Antialiasing);
  if (arrow) {
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    const qreal cx = w / 2.0, cy = h / 2.0;
    // A downward triangle 10 px wide and 6 px tall around the centre. For the 28 by 34 drop half
    // it spans x 9 to 19 and y 15 to 21.
    p.drawPolygon(QPolygonF({QPointF(cx - 5, cy - 2), QPointF(cx + 5, cy - 2), QPointF(cx, cy + 4)}));
  } else {
    QFont f = p.font();
    f.setBold(true);
    f.setPointSize(10);
    p.setFont(f);
    p.setPen(ink);
    p.drawText(QRect(0, 0, w, h), Qt::AlignCenter, text);
  }
  return img;
}

// Gives one button its four state faces: normal, highlight, down and disabled. SplitFace draws all
// of them at the same size with the same caption or arrow, changing only the colours.
void SetFaces(TGraphicButton* b, int w, int h, const QString& text, bool arrow) {
  b->SetBitmapNormal(SplitFace(w, h, text, arrow, QColor(0x4F, 0x9B, 0xE8), QColor(0x1F, 0x65, 0xB8),
                               Qt::white, QColor(0x16, 0x4E, 0x90)));
  b->SetBitmapHighlight(SplitFace(w, h, text, arrow, QColor(0x6C, 0xB2, 0xF5),
                                  QColor(0x2C, 0x78, 0xD0), Qt::white, QColor(0x16, 0x4E, 0x90)));
  b->SetBitmapDown(SplitFace(w, h, text, arrow, QColor(0x1A, 0x5A, 0xA8), QColor(0x2F, 0x7D, 0xD6),
                             QColor(0xE0, 0xEC, 0xFA), QColor(0x10, 0x3C, 0x70)));
  b->SetBitmapDisabled(SplitFace(w, h, text, arrow, QColor(0xEE, 0xEE, 0xEE),
                                 QColor(0xD8, 0xD8, 0xD8), QColor(0xA0, 0xA0, 0xA0),
                                 QColor(0xB8, 0xB8, 0xB8)));
}

// A 64 px wide tile for a page header's fill: a vertical gradient crossed by faint diagonal lines
// every 8 px.
QImage BannerFill(int h) {
  QImage img(64, h, QImage::Format_RGB32);
  QPainter p(&img);
  TCustomGradient::CreateWithColors(QColor(0x2B, 0x4C, 0x7E), QColor(0x3E, 0x6F, 0xB0), 24)
      .Draw(p, QRect(0, 0, 64, h));
  p.setPen(QColor(255, 255, 255, 28));
  // Starting at x = -h makes the first lines begin left of the image, so the diagonals also cover
  // the left corner. With h = 56 the first line runs from (-56, 56) to (0, 0).
  for (int x = -h; x < 64; x += 8) p.drawLine(x, h, x + h, 0);
  return img;
}

// The banner's 120 px right-hand bitmap. Two fill tiles laid side by side let it join the tiled
// fill without a seam, and the mark is drawn over them.
QImage BannerRight(int h) {
  QImage img(120, h, QImage::Format_RGB32);
  QPainter p(&img);
  p.drawImage(0, 0, BannerFill(h));
  p.drawImage(64, 0, BannerFill(h));
  p.setRenderHint(QPainter::Antialiasing);
  // A shield with a tick: the backup mark.
  QPainterPath shield;
  // The shield is centred at x 84 and spans x 64 to 104. Vertically it runs from 8 px below the
  // top to 8 px above the bottom, which is y 8 to 48 when h = 56.
  const qreal cx = 84, top = 8, bottom = h - 8.0;
  shield.moveTo(cx, top);
  shield.lineTo(cx + 20, top + 6);
  shield.quadTo(cx + 20, bottom - 10, cx, bottom);
  shield.quadTo(cx - 20, bottom - 10, cx - 20, top + 6);
  shield.closeSubpath();
  p.setPen(QPen(QColor(255, 255, 255, 200), 2));
  p.setBrush(QColor(255, 255, 255, 40));
  p.drawPath(shield);
  p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  // The tick sits around the shield's vertical middle, (top + bottom) / 2, which is 28 for h = 56.
  p.drawPolyline(QPolygonF({QPointF(cx - 8, (top + bottom) / 2), QPointF(cx - 2, (top + bottom) / 2 + 7),
                            QPointF(cx + 9, (top + bottom) / 2 - 7)}));
  return img;
}

TEST(Gallery, WritesAPictureOfEveryControlInItsStates) {
  // The host owns every widget created with it as parent and deletes them when the test ends.
  // Widgets shot inside a loop are deleted right after their shot.
  std::unique_ptr<QWidget> host(test::NewHostWindow(720, 520));
  QPalette pal = host->palette();
  pal.setColor(QPalette::Window, QColor(0xF4, 0xF4, 0xF4));
  pal.setColor(QPalette::Button, QColor(0xF4, 0xF4, 0xF4));
  host->setPalette(pal);
  auto gallery = test::TGalleryWriter::ForProgram("gallery", "index", "Kelvara controls");

  // Three icon providers built from strips of drawn sample icons: 16 px normal, 16 px in the
  // disabled look, and 32 px for the icon row.
  TAlphaIconProvider icons, iconsDisabled, large;
  icons.Collection().LoadFromBytes(test::MakeTgaStrip(test::DrawSampleIcons(16)), -1);
  iconsDisabled.Collection().LoadFromBytes(test::MakeTgaStrip(test::DrawSampleIcons(16, true)), -1);
  large.Collection().LoadFromBytes(test::MakeTgaStrip(test::DrawSampleIcons(32)), -1);

  // ---- push buttons ----
  auto* button = new TAlphaGfxButton(host.get());
  button->setGeometry(10, 10, 130, 30);
  button->SetCaption("&Start Backup");
  button->SetIconsNormal(&icons);
  button->SetIconsDisabled(&iconsDisabled);
  button->SetIconIndex(0);
  button->show();
  // A line edit takes focus first, so the normal and hot shots show the button without focus.
  // Focus is also sent back here before a later disabled shot.
  auto* other = new QLineEdit(host.get());
  other->setGeometry(600, 480, 80, 24);
  other->show();
  other->setFocus();
  gallery.Shoot("TAlphaGfxButton", "button-normal.png", "normal, icon and caption", button);
  SendEnter(button);
  gallery.Shoot("TAlphaGfxButton", "button-hot.png", "hot (mouse over)", button);
  // The shot is taken between press and release so the pressed look is captured. The shot after
  // SendLeave then shows only the focus its caption records.
  QTest::mousePress(button, Qt::LeftButton);
  gallery.Shoot("TAlphaGfxButton", "button-pressed.png", "pressed, focused", button);
  QTest::mouseRelease(button, Qt::LeftButton);
  SendLeave(button);
  gallery.Shoot("TAlphaGfxButton", "button-focused.png", "focused", button);
  button->setEnabled(false);
  gallery.Shoot("TAlphaGfxButton", "button-disabled.png", "disabled", button);

  auto* plain = new TAlphaGfxButton(host.get());
  plain->setGeometry(150, 10, 90, 26);
  plain->SetCaption("Cancel");
  // Index -1 with no provider set gives the caption-only look the shot records.
  plain->SetIconIndex(-1);
  plain->show();
  gallery.Shoot("TAlphaGfxButton", "button-caption-only.png", "caption only", plain);
  auto* iconOnly = new TAlphaGfxButton(host.get());
  iconOnly->setGeometry(250, 10, 30, 26);
  iconOnly->SetIconsNormal(&icons);
  iconOnly->SetIconIndex(3);
  iconOnly->show();
  gallery.Shoot("TAlphaGfxButton", "button-icon-only.png", "icon only", iconOnly);
  auto* left = new TAlphaGfxButton(host.get());
  left->setGeometry(290, 10, 150, 28);
  left->SetCaption("Restore &Files...");
  left->SetIconsNormal(&icons);
  left->SetIconIndex(2);
  left->SetTextAlign(TAlignment::taLeftJustify);
  left->show();
  gallery.Shoot("TAlphaGfxButton", "button-left-aligned.png", "caption left-aligned", left);

  // ---- split graphic button ----
  auto* pair = new QWidget(host.get());
  pair->setGeometry(10, 60, 160, 34);
  pair->setAutoFillBackground(true);
  auto* main = new TGraphicButton(pair);
  auto* drop = new TGraphicButton(pair);
  SetFaces(main, 124, 34, "Start Backup", false);
  SetFaces(drop, 28, 34, QString(), true);
  // The arrow half sits right after the 124 px caption half, and the parent is resized to 124 + 28
  // = 152 to fit both exactly.
  drop->move(124, 0);
  pair->resize(152, 34);
  // The link runs both ways, and the hot and down shots depend on it: only the main half is
  // entered and pressed, yet the captions show both halves lit and down.
  main->SetLinkedButton(drop);
  drop->SetLinkedButton(main);
  pair->show();
  gallery.Shoot("TGraphicButton", "graphic-normal.png", "split button, normal", pair);
  SendEnter(main);
  gallery.Shoot("TGraphicButton", "graphic-hot.png", "hot: both halves light up", pair);
  QTest::mousePress(main, Qt::LeftButton);
  gallery.Shoot("TGraphicButton", "graphic-down.png", "pressed: both halves down", pair);
  QTest::mouseRelease(main, Qt::LeftButton);
  SendLeave(main);
  main->setEnabled(false);
  drop->setEnabled(false);
  gallery.Shoot("TGraphicButton", "graphic-disabled.png", "disabled", pair);

  // ---- toggle ----
  auto* toggle = new TTextToggleButton(host.get());
  toggle->move(10, 110);
  toggle->SetTextLeft("Files");
  toggle->SetTextRight("Subfolders");
  toggle->Loaded();
  toggle->show();
  gallery.Shoot("TTextToggleButton", "toggle-left.png", "left chosen", toggle);
  // Hovering the right half while the left one is chosen shows the hot look on the unchosen side.
  // The click then picks the right half at the same point.
  SendHover(toggle, toggle->RightRect().center());
  gallery.Shoot("TTextToggleButton", "toggle-left-hot-right.png", "left chosen, mouse over right",
                toggle);
  QTest::mouseClick(toggle, Qt::LeftButton, {}, toggle->RightRect().center());
  gallery.Shoot("TTextToggleButton", "toggle-right.png", "right chosen", toggle);

  // ---- tab header ----
  auto* header = new TTabbedHeader(host.get());
  header->setGeometry(0, 150, 640, 42);
  header->SetIcons(&icons);
  header->SetHeaderCaption("Restore Archive");
  // The first two tabs get indices into the 16 px strip; Details has none.
  header->Headers().Add("Your Backups", 2);
  header->Headers().Add("Search for File", 3);
  header->Headers().Add("Details");
  header->Headers()[0]->SetSelected(true);
  header->show();
  gallery.Shoot("TTabbedHeader", "tabs-first.png", "first tab selected", header);
  // Focus plus an arrow key moves the selection to the second tab, as HeadersTest checks, so the
  // shot shows selection and focus together.
  header->setFocus();
  QTest::keyClick(header, Qt::Key_Right);
  gallery.Shoot("TTabbedHeader", "tabs-second-focused.png", "second tab, focused (arrow key)",
                header);
  // Focus goes back to the line edit before disabling, so the disabled shot shows no focus.
  other->setFocus();
  header->setEnabled(false);
  gallery.Shoot("TTabbedHeader", "tabs-disabled.png", "disabled", header);

  // ---- banner, footer, icons ----
  auto* banner = new TGfxPageHeader(host.get());
  banner->setGeometry(0, 200, 480, 56);
  banner->SetBitmapFill(BannerFill(56));
  banner->SetBitmapRight(BannerRight(56));
  // The title is a child label over the banner. Its font and palette are kept in tf and tp and
  // reused for the wizard dialog's title.
  auto* title = new QLabel("Create a Backup Job", banner);
  QFont tf = title->font();
  tf.setPointSize(13);
  tf.setBold(true);
  title->setFont(tf);
  QPalette tp = title->palette();
  tp.setColor(QPalette::WindowText, Qt::white);
  title->setPalette(tp);
  title->move(16, 16);
  title->adjustSize();
  banner->show();
  gallery.Shoot("TGfxPageHeader", "page-header.png", "banner with fill and right bitmaps", banner);

  auto* footer = new TGradientPageFooter(host.get());
  footer->SetBounds(0, 270, 480, 48);
  auto* ok = new TAlphaGfxButton(footer);
  ok->setGeometry(284, 11, 90, 26);
  ok->SetCaption("OK");
  ok->SetIconsNormal(&icons);
  ok->SetIconIndex(0);
  ok->SetDefault(true);
  auto* cancel = new TAlphaGfxButton(footer);
  cancel->setGeometry(380, 11, 90, 26);
  cancel->SetCaption("Cancel");
  cancel->SetIconsNormal(&icons);
  cancel->SetIconIndex(1);
  footer->show();
  gallery.Shoot("TGradientPageFooter", "page-footer.png", "footer with its buttons", footer);

  auto* row = new QWidget(host.get());
  // Four 40 px cells, one per 32 px icon, with a 4 px margin.
  row->setGeometry(0, 330, 4 * 40, 40);
  row->setAutoFillBackground(true);
  for (int i = 0; i < 4; ++i) {
    auto* img = new TAlphaIconImage(row);
    img->move(4 + i * 40, 4);
    img->SetIconProvider(&large);
    img->SetImageIndex(i);
  }
  row->show();
  gallery.Shoot("TAlphaIconImage", "icon-images.png", "four 32 px icons of one strip", row);

  // ---- progress, edits, list, picture ----
  auto* progress = new QWidget(host.get());
  progress->setGeometry(0, 0, 300, 110);
  progress->setAutoFillBackground(true);
  TGradientProgressbar* bars[3];
  for (int i = 0; i < 3; ++i) {
    bars[i] = new TGradientProgressbar(progress);
    bars[i]->setGeometry(10, 10 + i * 24, 200, 16);
    bars[i]->SetColor(Qt::white);
    // The maximum is 10 << 32 = 10 × 4 294 967 296 bytes, or 40 GiB, beyond any 32-bit range. The
    // positions 3 << 32 and 10 << 32 below give 30 % and 100 %, matching the labels.
    bars[i]->SetMax(int64_t{10} << 32);  // above 4 GiB
    auto* label = new QLabel(progress);
    label->setGeometry(220, 10 + i * 24, 70, 16);
    // The labels read 0, 30 and 100 for bars 0, 1 and 2. Bar 0 is never given a position.
    label->setText(QString("%1 %").arg(i == 0 ? 0 : i == 1 ? 30 : 100));
  }
  bars[1]->SetPosition(int64_t{3} << 32);
  bars[2]->SetPosition(int64_t{10} << 32);
  auto* endless = new TEndlessProgressbar(progress);
  endless->SetBounds(10, 84, 200, 14);
  endless->SetGradientBar(true);
  endless->SetBarColor(BgrColor(0xB06020));
  endless->SetBarColor2(BgrColor(0xF0C080));
  endless->Start();
  // Twenty ticks move the endless bar away from its start so the shot catches it mid-run. It is
  // stopped right after the shot.
  for (int i = 0; i < 20; ++i) endless->Tick();
  auto* spin = new TCircleProgress(progress);
  spin->move(230, 80);
  spin->SetActive(true);
  spin->Step();
  progress->show();
  gallery.Shoot("Progress", "progress-bars.png",
                "TGradientProgressbar at 0, 30 and 100 % of 40 GiB; TEndlessProgressbar; "
                "TCircleProgress",
                progress);
  endless->Stop();

  auto* edits = new TBorderPanel(host.get());
  edits->setGeometry(0, 0, 300, 100);
  edits->SetColor(Qt::white);
  edits->SetTabBodyMode(true);
  auto* num = new TNumEdit(edits);
  num->setGeometry(10, 10, 150, 24);
  // 5000000000 does not fit in 32 bits, so the shot shows the edit holding a 64-bit value.
  num->SetValue(int64_t{5000000000});
  auto* pass = new TPasswordEdit(edits);
  pass->setGeometry(10, 40, 150, 24);
  pass->setText("secret");
  pass->SetIsMasked(true);
  auto* disabledNum = new TNumEdit(edits);
  disabledNum->setGeometry(10, 70, 150, 24);
  disabledNum->setEnabled(false);
  // An image list of 16 px sample icons for the two TImListPicture widgets. It stays on the stack
  // until the test ends.
  TImageList smallImages(16, 16);
  for (const QImage& icon : test::DrawSampleIcons(16)) smallImages.Add(icon);
  auto* pic = new TImListPicture(edits);
  pic->move(180, 14);
  pic->SetImageList(&smallImages);
  pic->SetImageIndex(2);
  pic->SetOverlayIndex(0);
  auto* broken = new TImListPicture(edits);
  broken->setGeometry(180, 44, 60, 20);
  broken->SetImageList(&smallImages);
  broken->resize(60, 20);
  // Index 9 is the image the caption calls missing. The picture is given a fixed 60 by 20 size so
  // its empty look has room to show.
  broken->SetImageIndex(9);
  edits->show();
  gallery.Shoot("Edits", "edits.png",
                "TNumEdit (5000000000), masked TPasswordEdit, disabled TNumEdit, TImListPicture "
                "with overlay and with a missing image, in a TBorderPanel in tab-body mode",
                edits);

  auto* list = new TListViewEx(host.get());
  list->setGeometry(0, 0, 360, 130);
  list->setHeaderLabels({"Name", "Size", "Modified"});
  for (const char* name : {"report.odt", "photos", "backup.kvbjob"}) {
    new QTreeWidgetItem(list, {name, "12 KB", "2026-12-13 10:15"});
  }
  // The row height is set after the items are added, and the shot records all three rows at 24 px.
  list->SetItemHeight(24);
  list->show();
  gallery.Shoot("TListViewEx", "listview.png", "rows forced to 24 pixels", list);
  list->setEnabled(false);
  gallery.Shoot("TListViewEx", "listview-disabled.png", "disabled", list);

  // ---- menu painter ----
  {
    // The menu lives in its own block, so it is destroyed right after its shot rather than at the
    // end of the test.
    QMenu menu;
    menu.addAction("Execute Backup");
    menu.setDefaultAction(menu.actions().first());
    menu.addAction("Edit Job...");
    QAction* checked = menu.addAction("Include Security");
    checked->setCheckable(true);
    checked->setChecked(true);
    menu.addSeparator();
    QAction* off = menu.addAction("Remove Job...");
    off->setEnabled(false);
    // The paint handler is attached once all items exist. Item 0 is the default, and item 1 is
    // made active below to show the hot look.
    PopupMenuPaintHandler()->AttachToMenu(&menu);
    menu.setActiveAction(menu.actions()[1]);
    // The menu is never popped up, so it is polished and sized to its hint by hand before the
    // shot.
    menu.ensurePolished();
    menu.resize(menu.sizeHint());
    gallery.Shoot("TPopupMenuPaintHandler", "popup-menu.png",
                  "default item, hot item, checked item, separator, disabled item", &menu);
  }

  // ---- the resource library's pictures ----
  if (ResourceLibrary() || LoadResourceLibrary()) {
    struct StripShot {
      const char* name;
      int size;
    };
    const StripShot strips[] = {{"alphabuttons", 16},    {"alphabuttonsdisabled", 16},
                                {"tabicons", 16},        {"tabiconsdisabled", 16},
                                {"jobwizardicons", 16},  {"jobwizardiconsdisabled", 16},
                                {"largeicons", 32},      {"smallicons", 32},
                                {"startbackupicon", 32}, {"startbackupicondisabled", 32}};
    for (const StripShot& s : strips) {
      TAlphaIconProvider provider;
      provider.SetResourceID(s.name);
      const int n = provider.Collection().IconCount();
      // 16 px strips are laid out 24 to a row and 32 px strips 10 to a row.
      const int perRow = s.size == 16 ? 24 : 10;
      // The row count rounds up: 50 icons at 24 a row give (50 + 23) / 24 = 3 rows. A strip with
      // no icons gives zero rows and a sheet 4 px high.
      const int rows = (n + perRow - 1) / perRow;
      auto* sheet = new QWidget(host.get());
      // Each cell is the icon size plus 4 px, with 4 px more on the far edges. A 24-wide sheet of
      // 16 px icons is 24 × 20 + 4 = 484 px wide.
      sheet->setGeometry(0, 0, perRow * (s.size + 4) + 4, rows * (s.size + 4) + 4);
      sheet->setAutoFillBackground(true);
      for (int i = 0; i < n; ++i) {
        auto* img = new TAlphaIconImage(sheet);
        img->move(4 + (i % perRow) * (s.size + 4), 4 + (i / perRow) * (s.size + 4));
        img->SetIconProvider(&provider);
        img->SetImageIndex(i);
      }
      sheet->show();
      gallery.Shoot("Resource library strips", std::string("strip-") + s.name + ".png",
                    std::string(s.name) + " (" + std::to_string(n) + " icons)", sheet);
      // The sheet is deleted before this iteration's provider goes out of scope, since its images
      // were given that provider.
      delete sheet;
    }
    for (const char* name : {"dialog_header_fill", "dialog_header_right", "headerfill",
                             "headerlogo", "dropshadow", "jobwizardheader"}) {
      auto dib = ResourceLibrary()->Find(name, RT_BITMAP);
      ASSERT_TRUE(dib.has_value()) << name;
      // A bitmap resource lacks the 14-byte file header a .bmp file starts with.
      QByteArray file("BM");
      // The file header is written little-endian: the total size, four reserved zero bytes, then
      // the offset of the pixel data.
      const uint32_t total = static_cast<uint32_t>(14 + dib->Size);
      // Bytes 32 and 33 of the 40-byte info header hold the low 16 bits of its colour count. Each
      // palette entry takes 4 bytes.
      const uint32_t colours = dib->Data[32] | (dib->Data[33] << 8);
      // Pixel data starts after the file header, the 40-byte info header and the palette. With 256
      // colours that is 14 + 40 + 1024 = 1078; with a zero count it is 54.
      const uint32_t offset = 14 + 40 + colours * 4;
      for (uint32_t v : {total, 0u, offset}) {
        for (int b = 0; b < 4; ++b) file.append(static_cast<char>((v >> (8 * b)) & 0xFF));
      }
      file.append(reinterpret_cast<const char*>(dib->Data), static_cast<qsizetype>(dib->Size));
      // QImage reads the rebuilt bytes as a BMP, and a null result fails the test for that
      // resource.
      QImage picture = QImage::fromData(file, "BMP");
      ASSERT_FALSE(picture.isNull()) << name;
      auto* label = new QLabel(host.get());
      label->setPixmap(QPixmap::fromImage(picture));
      label->resize(picture.size());
      label->show();
      gallery.Shoot("Resource library bitmaps", std::string("bitmap-") + name + ".png", name,
                    label);
      delete label;
    }
  } else {
    ADD_FAILURE() << "resource library not found";
  }

  // ---- a whole wizard dialog: banner, pages, footer ----
  auto* dialog = new QWidget(host.get());
  dialog->setGeometry(0, 0, 480, 300);
  dialog->setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The dialog's parts are made without a parent; adding them to the layout places them under the
  // dialog.
  auto* dbanner = new TGfxPageHeader;
  dbanner->setFixedHeight(56);
  dbanner->SetBitmapFill(BannerFill(56));
  dbanner->SetBitmapRight(BannerRight(56));
  auto* dtitle = new QLabel("First Backup Job", dbanner);
  dtitle->setFont(tf);
  dtitle->setPalette(tp);
  dtitle->move(16, 16);
  dtitle->adjustSize();
  layout->addWidget(dbanner);
  auto* wizard = new TWizardPageControl;
  for (const char* text : {"Welcome! This wizard sets up your first backup job.",
                           "Choose the folders you want to back up.",
                           "All done. Press Finish to save the job."}) {
    auto* page = new QLabel(text);
    page->setWordWrap(true);
    page->setMargin(20);
    page->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    wizard->addTab(page, "page");
  }
  // Loaded must come before SetTabIndex, because the WizardPageControl test shows that a page
  // chosen before Loaded ends up back on page 0.
  wizard->Loaded();
  wizard->SetTabIndex(1);
  layout->addWidget(wizard, 1);
  auto* dfooter = new TGradientPageFooter;
  dfooter->setFixedHeight(48);
  auto* back = new TAlphaGfxButton(dfooter);
  back->setGeometry(188, 11, 90, 26);
  back->SetCaption("< &Back");
  back->SetIconIndex(-1);
  auto* next = new TAlphaGfxButton(dfooter);
  next->setGeometry(284, 11, 90, 26);
  next->SetCaption("&Next >");
  next->SetIconIndex(-1);
  auto* dcancel = new TAlphaGfxButton(dfooter);
  dcancel->setGeometry(380, 11, 90, 26);
  dcancel->SetCaption("Cancel");
  dcancel->SetIconIndex(-1);
  layout->addWidget(dfooter);
  dialog->show();
  dialog->raise();
  // A short wait lets the layout and the page switch settle before the dialog is shot.
  QTest::qWait(1);
  gallery.Shoot("TWizardPageControl", "wizard-dialog.png",
                "wizard page control between banner and footer (page 2 of 3)", dialog);
  dialog->hide();
}

}  // namespace
}  // namespace kelvara
