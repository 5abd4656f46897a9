/*
 * Exercises the edit, list, label, picture and menu-painting controls through the input a user
 * produces: key clicks, clipboard pastes, drag-and-drop, header drags and resizes. Most tests put
 * the control on a host window from NewHostWindow and keep that host in a unique_ptr, so deleting
 * the host deletes the parented control. Results are read back through the controls' own
 * accessors, through QSignalSpy counts, and from pixels of rendered images.
 */
#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QLineEdit>
#include <QPainter>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyleOptionMenuItem>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "code/KelvaraErrors.h"
#include "controls/ControlPaint.h"
#include "controls/ControlsTestSupport.h"
#include "controls/ElidedLabel.h"
#include "controls/ImListPicture.h"
#include "controls/ListViewEx.h"
#include "controls/NumEdit.h"
#include "controls/ReadOnlyField.h"
#include "controls/myMenuPaintHandler.h"

namespace kelvara {
namespace {

class NumEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.reset(test::NewHostWindow(200, 60));
    edit = new TNumEdit(host.get());
    edit->show();
    // Focus is given so that key clicks and the Ctrl+V shortcut reach the edit as they would from
    // a user.
    edit->setFocus();
  }
  std::unique_ptr<QWidget> host;
  TNumEdit* edit = nullptr;
};

TEST_F(NumEditTest, TypingLetsOnlyDigitsAndControlKeysThrough) {
  EXPECT_EQ(edit->text(), "0");
  EXPECT_EQ(edit->Value(), 0);
  // The edit starts with "0", so selecting all lets the first typed digit replace it. Of "12a-3
  // .4" the letter, minus, space and dot are dropped, leaving "1234". Backspace then removes the
  // 4, and Home followed by Delete removes the 1, leaving "23".
  edit->selectAll();
  QTest::keyClicks(edit, "12a-3 .4");
  EXPECT_EQ(edit->text(), "1234");
  QTest::keyClick(edit, Qt::Key_Backspace);
  QTest::keyClick(edit, Qt::Key_Home);
  QTest::keyClick(edit, Qt::Key_Delete);
  EXPECT_EQ(edit->text(), "23");
  EXPECT_EQ(edit->Value(), 23);
}

TEST_F(NumEditTest, DecimalSeparatorPassesOnlyWhenFloatsAreAllowed) {
  edit->clear();
  // The separator comes from the current locale, so the test holds under any locale setting.
  const QString sep = QLocale().decimalPoint();
  QTest::keyClicks(edit, "1" + sep + "5");
  EXPECT_EQ(edit->text(), "15");
  edit->SetAllowFloatValue(true);
  edit->clear();
  QTest::keyClicks(edit, "1" + sep + "5");
  EXPECT_EQ(edit->text(), "1" + sep + "5");
}

TEST_F(NumEditTest, ValueReadsBackEvery64BitNumber) {
  // The values straddle the 32-bit limit (4294967295 and 4294967296) and go up to INT64_MAX, so
  // any narrowing to 32 bits would show.
  for (int64_t v : {int64_t{0}, int64_t{4294967295}, int64_t{4294967296}, int64_t{5000000000},
                    INT64_MAX}) {
    edit->SetValue(v);
    EXPECT_EQ(edit->Value(), v) << v;
  }
  // 8589934592 is 2 to the 33rd, read back through the text rather than set through SetValue.
  edit->setText("8589934592");  // typed rather than set
  EXPECT_EQ(edit->Value(), int64_t{8589934592});
}

TEST_F(NumEditTest, ValueOfATextThatIsNoWholeNumberRaisesWithTheText) {
  // The cases are an empty text, trailing letters, one past INT64_MAX, a fraction and a leading
  // space. Each must raise, with the text quoted in the message.
  for (const char* text : {"", "12a", "9223372036854775808", "1.5", " 7"}) {
    edit->setText(text);
    try {
      (void)edit->Value();
      ADD_FAILURE() << "no exception for '" << text << "'";
    } catch (const EKelvaraException& e) {
      EXPECT_EQ(std::string(e.what()), "'" + std::string(text) + "' is not valid numeric value!");
    }
  }
}

TEST_F(NumEditTest, PasteTakesOnlyNonNegativeWholeNumbers) {
  struct Case {
    const char* clip;
    const char* after;
  };
  // Each case starts from "10" with the cursor at 0, so an accepted paste lands in front: "42"
  // gives "4210". A negative, non-numeric, empty or fractional clipboard leaves "10" as it was,
  // and 4294967296 shows that pastes are not limited to 32 bits.
  const Case cases[] = {{"-5", "10"}, {"12ab", "10"}, {"", "10"}, {"3.5", "10"},
                        {"42", "4210"}, {"4294967296", "429496729610"}};
  for (const Case& c : cases) {
    edit->setText("10");
    edit->setCursorPosition(0);
    QApplication::clipboard()->setText(c.clip);
    QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(edit->text(), c.after) << "clipboard '" << c.clip << "'";
  }
  // A paste replaces the selection.
  edit->setText("777");
  edit->selectAll();
  QApplication::clipboard()->setText("5");
  edit->Paste();
  EXPECT_EQ(edit->text(), "5");
}

TEST_F(NumEditTest, DisabledEditTakesTheButtonFaceColour) {
  edit->setEnabled(false);
  // A disabled edit shows the application's button colour as its base, and enabling it again must
  // restore the ordinary base colour.
  EXPECT_EQ(edit->palette().color(QPalette::Base), QApplication::palette().color(QPalette::Button));
  edit->setEnabled(true);
  EXPECT_EQ(edit->palette().color(QPalette::Base), QApplication::palette().color(QPalette::Base));
}

class ListViewExTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.reset(test::NewHostWindow(400, 300));
    list = new TListViewEx(host.get());
    list->setGeometry(0, 0, 400, 300);
    list->setHeaderLabels({"Name", "Size", "Date"});
    for (int i = 0; i < 5; ++i) new QTreeWidgetItem(list, {QString("file%1").arg(i), "1", "2"});
    list->show();
  }
  // Sends a drag-enter and then a drop at the centre of the viewport. Both events carry the same
  // mime data, which is deleted once both have been handled.
  void Drop(const QList<QUrl>& urls) {
    auto* data = new QMimeData;
    data->setUrls(urls);
    const QPointF at = list->viewport()->rect().center();
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &enter);
    QDropEvent drop(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &drop);
    delete data;
  }
  std::unique_ptr<QWidget> host;
  TListViewEx* list = nullptr;
};

TEST_F(ListViewExTest, DropOfThreeFilesRaisesOneEventWithWholeNamesInOrder) {
  QSignalSpy spy(list, &TListViewEx::OnDropFiles);
  const QString longName = "/tmp/" + QString(300, 'x') + "/" + QString(200, 'y') + ".txt";
  Drop({QUrl::fromLocalFile("/tmp/b.txt"), QUrl::fromLocalFile(longName),
        QUrl::fromLocalFile("/tmp/a folder/c.doc")});
  // This first drop comes before SetAcceptFiles(true), so no signal is expected.
  EXPECT_EQ(spy.count(), 0) << "AcceptFiles is off by default";

  list->SetAcceptFiles(true);
  Drop({QUrl::fromLocalFile("/tmp/b.txt"), QUrl::fromLocalFile(longName),
        QUrl::fromLocalFile("/tmp/a folder/c.doc")});
  ASSERT_EQ(spy.count(), 1);
  // The signal's first argument is the sender and its second the list of names. The name of more
  // than 500 characters checks that names arrive whole.
  const QStringList files = spy.at(0).at(1).toStringList();
  EXPECT_EQ(files, QStringList({"/tmp/b.txt", longName, "/tmp/a folder/c.doc"}));
  EXPECT_GT(files[1].size(), 260) << "a long name must not be cut";
  EXPECT_EQ(spy.at(0).at(0).value<QObject*>(), list);

  // The list is reused: a second drop replaces the names.
  Drop({QUrl::fromLocalFile("/tmp/only.txt")});
  // DroppedFiles holds only the last drop's names, not those of both drops.
  EXPECT_EQ(list->DroppedFiles(), QStringList({"/tmp/only.txt"}));
}

TEST_F(ListViewExTest, ColumnResizedIsRaisedOnceWhenTheDragEnds) {
  QSignalSpy spy(list, &TListViewEx::OnColumnResized);
  QHeaderView* header = list->header();
  // The divider is the last pixel of section 0 in header-viewport coordinates, where a press
  // starts a resize instead of a click on the section.
  const int divider = header->sectionViewportPosition(0) + header->sectionSize(0) - 1;
  const int y = header->height() / 2;
  const int before = header->sectionSize(0);
  QTest::mousePress(header->viewport(), Qt::LeftButton, {}, QPoint(divider, y));
  QTest::mouseMove(header->viewport(), QPoint(divider + 20, y));
  QTest::mouseMove(header->viewport(), QPoint(divider + 40, y));
  // No signal may fire while the drag is in progress; only the release counts.
  EXPECT_EQ(spy.count(), 0);
  QTest::mouseRelease(header->viewport(), Qt::LeftButton, {}, QPoint(divider + 40, y));
  EXPECT_GT(header->sectionSize(0), before);
  EXPECT_EQ(spy.count(), 1);
  // A click that resizes nothing raises nothing.
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(5, y));
  EXPECT_EQ(spy.count(), 1);
}

TEST_F(ListViewExTest, ItemHeightForcesTheRowHeightAndDisabledListGreys) {
  // The default height is measured first, so the test can check that SetItemHeight(0) restores it.
  const int normal = list->visualItemRect(list->topLevelItem(0)).height();
  list->SetItemHeight(40);
  EXPECT_EQ(list->visualItemRect(list->topLevelItem(1)).height(), 40);
  list->SetItemHeight(0);
  EXPECT_EQ(list->visualItemRect(list->topLevelItem(1)).height(), normal);
  list->setEnabled(false);
  EXPECT_EQ(list->palette().color(QPalette::Base), QApplication::palette().color(QPalette::Button));
}

// The column of the names takes the width the others leave, at any width of the list and after
// another column changed; never less than its least (then the list scrolls sideways).
TEST_F(ListViewExTest, TheNameColumnTakesTheFreeWidthDownToItsLeast) {
  list->setColumnWidth(1, 80);
  list->setColumnWidth(2, 120);
  // Column 0 takes the free width, never less than 100. The free width is the viewport width minus
  // the Size and Date columns. In a 300-pixel list it falls below 100, so column 0 stays at 100
  // and the horizontal scrollbar appears.
  GiveFreeWidthToColumn(list, 0, 100);
  struct TCase {
    int ListWidth;
    int OtherWidth;  // of "Size"
    bool Scrolls;
  };
  for (const TCase& c : {TCase{400, 80, false}, TCase{1200, 80, false}, TCase{700, 300, false},
                         TCase{300, 80, true}}) {
    SCOPED_TRACE(c.ListWidth);
    list->resize(c.ListWidth, 300);
    list->setColumnWidth(1, c.OtherWidth);
    // The short wait lets queued layout work run before the widths are read.
    QTest::qWait(20);
    const int free = list->viewport()->width() - c.OtherWidth - 120;
    EXPECT_EQ(list->columnWidth(0), std::max(100, free));
    EXPECT_EQ(list->horizontalScrollBar()->isVisible(), c.Scrolls);
  }
  // Dragged by the user, the column keeps its width until the list changes size.
  list->resize(500, 300);
  QTest::qWait(20);
  // Resizes the section the way a user's drag on the divider would.
  list->header()->resizeSection(0, 150);
  EXPECT_EQ(list->columnWidth(0), 150);
  list->resize(520, 300);
  QTest::qWait(20);
  // After the list changes size, column 0 again takes the free width, computed with Size at 80 as
  // the last loop case left it.
  EXPECT_EQ(list->columnWidth(0), list->viewport()->width() - 80 - 120);
}

// With a yielding column ("Size" here), the name column stays at its least and the yielding one
// gives way before the list scrolls, down to what its heading needs; as the room grows it gets
// its own width back first. A column that grew past the room (a long date) never pushes the
// yielding one out of view.
TEST_F(ListViewExTest, AYieldingColumnGivesWayBeforeTheListScrolls) {
  list->setColumnWidth(1, 120);
  list->setColumnWidth(2, 120);
  // Column 1 is the yielding one here, and heading is the least width its heading needs. Room is
  // the viewport width minus Date. At 600, column 0 gets room − 120 and Size keeps 120. At 300 and
  // 340, column 0 stays at 100 and Size gets room − 100. At 200, Size stops at heading and the
  // list scrolls. At 900, Size is back to 120.
  GiveFreeWidthToColumn(list, 0, 100, 1);
  const int heading = list->header()->sectionSizeHint(1);
  struct TCase {
    int ListWidth;
    int Other;  // width of "Date"
    int Name;   // expected, -1: what the others leave
    int Size;   // expected, -1: what the others leave
    bool Scrolls;
  };
  for (const TCase& c : {TCase{600, 120, -1, 120, false}, TCase{300, 120, 100, -1, false},
                         TCase{340, 160, 100, -1, false}, TCase{200, 120, 100, heading, true},
                         TCase{900, 120, -1, 120, false}}) {
    SCOPED_TRACE(c.ListWidth);
    list->resize(c.ListWidth, 300);
    list->setColumnWidth(2, c.Other);
    QTest::qWait(20);
    const int room = list->viewport()->width() - c.Other;
    EXPECT_EQ(list->columnWidth(0), c.Name < 0 ? room - 120 : c.Name);
    EXPECT_EQ(list->columnWidth(1), c.Size < 0 ? room - 100 : c.Size);
    EXPECT_EQ(list->horizontalScrollBar()->isVisible(), c.Scrolls);
  }
}

// A read-only field shows a long path cut in the middle with an ellipsis and whole in its
// tooltip; clicked into, it is an ordinary field the user scrolls and selects in. Tab passes it.
TEST(ReadOnlyField, ElidesALongValueUntilClickedInto) {
  std::unique_ptr<QWidget> host(test::NewHostWindow(400, 100));
  // A plain edit placed before the field gives Tab a starting point, so the test can check that
  // focus skips the field.
  auto* before = new QLineEdit(host.get());
  auto* field = new TReadOnlyField(host.get());
  before->setGeometry(10, 10, 200, 24);
  field->setGeometry(10, 40, 200, 24);
  before->show();
  field->show();
  const QString path = QStringLiteral("/home/jane/Documents of the accounting department/Quarterly reports/Figures.ods");
  field->setText(path);
  EXPECT_TRUE(field->isReadOnly());
  // The shown text keeps both ends of the path with the ellipsis character U+2026 between them,
  // while the tooltip carries the full path.
  EXPECT_TRUE(field->ShownText().startsWith("/home/jane")) << field->ShownText().toStdString();
  EXPECT_TRUE(field->ShownText().endsWith("Figures.ods")) << field->ShownText().toStdString();
  EXPECT_TRUE(field->ShownText().contains(QChar(0x2026)));
  EXPECT_EQ(field->toolTip(), path);
  before->setFocus();
  QTest::keyClick(before, Qt::Key_Tab);
  EXPECT_FALSE(field->hasFocus()) << "Tab passes a read-only field";
  // A mouse click still focuses the field, and selecting all then gives the full path, not the
  // shortened one.
  QTest::mouseClick(field, Qt::LeftButton);
  EXPECT_TRUE(field->hasFocus());
  field->selectAll();
  EXPECT_EQ(field->selectedText(), path);
  // Wide enough, or short: the whole text and no tooltip.
  field->resize(390, 24);
  field->setText(QStringLiteral("/home/jane"));
  EXPECT_EQ(field->ShownText(), "/home/jane");
  EXPECT_TRUE(field->toolTip().isEmpty());
}

// An elided label keeps the part of its text its mode says; a text that is itself a shortened
// form of a longer one shows that longer one in its tooltip, however wide the label.
TEST(ElidedLabel, KeepsTheEndsItIsToldAndTheLongerWholeInItsTooltip) {
  std::unique_ptr<QWidget> host(test::NewHostWindow(400, 60));
  auto* label = new TElidedLabel(host.get());
  label->setGeometry(10, 10, 150, 20);
  label->show();
  const QString path = QStringLiteral("/home/jane/Documents of the accounting department/Figures.ods");
  label->SetElideMode(Qt::ElideMiddle);
  label->setText(path);
  EXPECT_TRUE(label->ShownText().startsWith("/home")) << label->ShownText().toStdString();
  EXPECT_TRUE(label->ShownText().endsWith(".ods")) << label->ShownText().toStdString();
  EXPECT_EQ(label->toolTip(), path);
  label->resize(390, 20);
  // The two-argument setText shows the first text and puts the second, longer form in the tooltip,
  // even though the label is wide enough.
  label->setText(QStringLiteral("Contents of \"Quarterly...\""), QStringLiteral("Contents of \"Quarterly reports\""));
  EXPECT_EQ(label->ShownText(), "Contents of \"Quarterly...\"");
  EXPECT_EQ(label->toolTip(), "Contents of \"Quarterly reports\"");
  // A text set through QLabel itself has no longer form.
  static_cast<QLabel*>(label)->setText(QStringLiteral("Mail"));
  label->resize(391, 20);
  EXPECT_TRUE(label->toolTip().isEmpty());
}

// A label that keeps an ending (a pointer to more) cuts a long text before it, so the pointer
// stays in view, with the whole text in its tooltip; texts without that ending, and labels too
// narrow for more than the ending, elide as any text does.
TEST(ElidedLabel, AKeptEndingStaysInViewWhenTheTextBeforeItIsCut) {
  std::unique_ptr<QWidget> host(test::NewHostWindow(600, 60));
  auto* label = new TElidedLabel(host.get());
  label->SetKeptEnding(QStringLiteral(" See Details."));
  label->show();
  const QString ellipsis(QChar(0x2026));
  const QString outcome = QStringLiteral("Partial Success (12 Files Skipped, 3 Files Changed).");
  const QFontMetrics fm(label->font());
  // whole is the width of the outcome plus its ending. The four widths give room for all of it,
  // for the ending and part of the text, for half of a text with no ending, and for little more
  // than the ending alone.
  const int whole = fm.horizontalAdvance(outcome + " See Details.");
  struct Case {
    const char* what;
    QString text;
    int width;
    QString shown;  // empty: cut, then checked below
  };
  const Case cases[] = {
      {"room for it all", outcome + " See Details.", whole + 10, outcome + " See Details."},
      {"cut before the ending", outcome + " See Details.", whole / 2 + 40, QString()},
      {"no such ending", outcome, fm.horizontalAdvance(outcome) / 2, QString()},
      {"room for the ending alone", outcome + " See Details.", fm.horizontalAdvance(" See Details.") + 2, QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    label->setGeometry(10, 10, c.width, 20);
    label->setText(c.text);
    const QString shown = label->ShownText();
    // In every case the shown text must fit inside the label's contents rectangle.
    EXPECT_LE(fm.horizontalAdvance(shown), label->contentsRect().width());
    if (!c.shown.isEmpty()) {
      EXPECT_EQ(shown, c.shown);
      EXPECT_TRUE(label->toolTip().isEmpty());
      continue;
    }
    EXPECT_TRUE(shown.contains(ellipsis)) << shown.toStdString();
    EXPECT_EQ(label->toolTip(), c.text);
    // Only in the "cut before the ending" case must the ellipsis be followed by the ending and
    // preceded by the start of the outcome; the other cut cases must not end that way.
    const bool kept = std::string(c.what) == "cut before the ending";
    EXPECT_EQ(shown.endsWith(ellipsis + " See Details."), kept) << shown.toStdString();
    if (kept) {
      EXPECT_TRUE(shown.startsWith("Partial Success")) << shown.toStdString();
    }
  }
}

TEST(ImListPicture, ShowsImageWithOverlayAndSaysErrorForAMissingImage) {
  std::unique_ptr<QWidget> host(test::NewHostWindow(100, 60));
  // The list holds 24 by 24 images. Index 0 is solid red; index 1 is a 4 by 4 blue square at 10 to
  // 13 on transparency, so as an overlay it changes only the centre.
  TImageList images(24, 24);
  QImage red(24, 24, QImage::Format_ARGB32);
  red.fill(Qt::red);
  QImage dot(24, 24, QImage::Format_ARGB32);
  dot.fill(Qt::transparent);
  for (int y = 10; y < 14; ++y)
    for (int x = 10; x < 14; ++x) dot.setPixel(x, y, qRgb(0, 0, 255));
  images.Add(red);
  images.Add(dot);

  auto* pic = new TImListPicture(host.get());
  // The picture is 16 by 16 until it gets a list, and assigning the list resizes it to the list's
  // image size.
  EXPECT_EQ(pic->size(), QSize(16, 16));
  QPalette pal = pic->palette();
  // A white background lets the check below count every non-white pixel as drawn ink.
  pal.setColor(pic->backgroundRole(), Qt::white);
  pic->setPalette(pal);
  pic->SetImageList(&images);
  EXPECT_EQ(pic->size(), QSize(24, 24));
  pic->show();
  pic->RenderIfStale();
  EXPECT_EQ(pic->Bitmap().pixel(2, 2), QColor(Qt::red).rgb());
  EXPECT_EQ(pic->Bitmap().pixel(11, 11), QColor(Qt::red).rgb());
  pic->SetOverlayIndex(1);
  pic->RenderIfStale();
  EXPECT_EQ(pic->Bitmap().pixel(11, 11), QColor(Qt::blue).rgb());
  EXPECT_EQ(pic->Bitmap().pixel(2, 2), QColor(Qt::red).rgb());

  pic->SetOverlayIndex(-1);
  // With only two images, index 7 makes the list's Draw raise EKelvaraException, which the picture
  // turns into written text. The EXPECT_THROW below confirms that the list itself raises.
  pic->SetImageIndex(7);  // beyond the list: the list raises, the picture says so
  pic->RenderIfStale();
  int ink = 0;
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 24; ++x) ink += pic->Bitmap().pixel(x, y) != QColor(Qt::white).rgb();
  EXPECT_GT(ink, 5) << "\"ERROR!\" written";
  EXPECT_EQ(pic->Bitmap().pixel(20, 20), QColor(Qt::white).rgb()) << "no image drawn";
  EXPECT_THROW(
      {
        QImage scratch(24, 24, QImage::Format_ARGB32);
        QPainter p(&scratch);
        images.Draw(p, 0, 0, 7);
      },
      EKelvaraException);
}

// Paints one menu item through the popup handler, with no widget, onto a magenta-filled image, so
// any pixel the handler leaves unpainted stays magenta.
QImage PaintItem(const QStyleOptionMenuItem& opt) {
  QImage img(opt.rect.size(), QImage::Format_RGB32);
  img.fill(Qt::magenta);
  QPainter p(&img);
  PopupMenuPaintHandler()->drawControl(QStyle::CE_MenuItem, &opt, &p, nullptr);
  return img;
}

TEST(MenuPaintHandler, DrawsFlatItemsWithIconColumnSelectionAndCheckMark) {
  test::EnsureApplication();
  QStyleOptionMenuItem opt;
  opt.rect = QRect(0, 0, 120, 22);
  opt.text = "&Open";
  opt.menuItemType = QStyleOptionMenuItem::Normal;
  opt.state = QStyle::State_Enabled;
  opt.font = QApplication::font();
  QImage img = PaintItem(opt);
  // Along row 2 of a 120-pixel item, x = 5 is the icon column's fill, x = 20 its dividing line and
  // x = 110 the white text area.
  EXPECT_EQ(img.pixel(5, 2), BgrColor(0xF0F0F0).rgb());
  EXPECT_EQ(img.pixel(20, 2), BgrColor(0xA0A0A0).rgb());
  EXPECT_EQ(img.pixel(110, 2), QColor(Qt::white).rgb());

  opt.state |= QStyle::State_Selected;
  img = PaintItem(opt);
  // A selected item gets a border at its corner and a different fill over the icon column.
  EXPECT_EQ(img.pixel(0, 0), BgrColor(0x6CA8B0).rgb());
  EXPECT_EQ(img.pixel(5, 2), BgrColor(0xBDF4FA).rgb());

  opt.state = QStyle::State_Enabled;
  opt.checked = true;
  img = PaintItem(opt);
  EXPECT_EQ(img.pixel(8, 14), QColor(Qt::black).rgb()) << "check mark";

  QStyleOptionMenuItem sep;
  sep.rect = QRect(0, 0, 120, 8);
  sep.menuItemType = QStyleOptionMenuItem::Separator;
  sep.state = QStyle::State_Enabled;
  sep.font = QApplication::font();
  img = PaintItem(sep);
  // A separator is a line across the middle row of its 8-pixel rect, with white above it.
  EXPECT_EQ(img.pixel(60, 4), BgrColor(0xA0A0A0).rgb());
  EXPECT_EQ(img.pixel(60, 2), QColor(Qt::white).rgb());

  const QFontMetrics fm(opt.font);
  // The item's width is the text without its '&' marker plus 32, and its height is the font height
  // plus 10. A separator keeps its height of 8.
  EXPECT_EQ(PopupMenuPaintHandler()->sizeFromContents(QStyle::CT_MenuItem, &opt, QSize(), nullptr),
            QSize(fm.horizontalAdvance("Open") + 32, fm.height() + 10));
  EXPECT_EQ(PopupMenuPaintHandler()->sizeFromContents(QStyle::CT_MenuItem, &sep, QSize(), nullptr)
                .height(),
            8);
}

TEST(MenuPaintHandler, AttachesToPopupMenusButNotToSubmenusOrMainMenus) {
  test::EnsureApplication();
  QWidget form;
  auto* popup = new QMenu(&form);
  QMenu* sub = popup->addMenu("More");
  auto* bar = new QMenuBar(&form);
  QMenu* mainMenu = bar->addMenu("File");
  // Only the popup owned directly by the form gets the handler as its style; the submenu and the
  // menu-bar menu keep theirs, and PopupMenusOf lists the popup alone.
  PopupMenuPaintHandler()->AttachToForm(&form);
  EXPECT_EQ(popup->style(), PopupMenuPaintHandler());
  EXPECT_NE(sub->style(), PopupMenuPaintHandler());
  EXPECT_NE(mainMenu->style(), PopupMenuPaintHandler());
  EXPECT_EQ(PopupMenusOf(&form), QList<QMenu*>({popup}));
}

}  // namespace
}  // namespace kelvara
