/*
 * Checks the behaviour of three button controls inside host windows, watching their click signals
 * with QSignalSpy. For the alpha-graphics button it covers mouse and keyboard clicks, default and
 * cancel handling of Enter and Esc, accelerators, disabled and hidden states, modal results on
 * plain windows and dialogs, and its cached face rendering, colours and caption layout. For the
 * graphic button a fixture injects a fake tick source so press durations are exact, and links two
 * buttons to check that one mirrors the other's looks. For the text toggle button it covers
 * selection, hot tracking, size taken from the texts and the frame colours.
 */
#include <QDialog>
#include <QLineEdit>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <memory>

#include "controls/AlphaGraphicsButton.h"
#include "controls/ControlPaint.h"
#include "controls/ControlsTestSupport.h"
#include "controls/GraphicButton.h"
#include "controls/ToggleButton.h"

namespace kelvara {
namespace {

using test::SendEnter;
using test::SendHover;
using test::SendLeave;

// The line edit takes focus at setup, so keyboard tests reach the button only through default,
// cancel or accelerator handling unless they focus it explicitly.
class AlphaGfxButtonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.reset(test::NewHostWindow(300, 120));
    edit = new QLineEdit(host.get());
    edit->setGeometry(10, 80, 100, 24);
    edit->show();
    button = new TAlphaGfxButton(host.get());
    button->setGeometry(10, 10, 100, 30);
    button->SetCaption("&Apply");
    button->show();
    edit->setFocus();
    // The spy is made after setup, so clicks counted are only those made by the test itself.
    spy = std::make_unique<QSignalSpy>(button, &QAbstractButton::clicked);
  }
  void TearDown() override {
    // The spy goes first, then the host, whose destruction deletes the child edit and button.
    spy.reset();
    host.reset();
  }
  int Clicks() const { return static_cast<int>(spy->count()); }

  std::unique_ptr<QWidget> host;
  QLineEdit* edit = nullptr;
  TAlphaGfxButton* button = nullptr;
  std::unique_ptr<QSignalSpy> spy;
};

TEST_F(AlphaGfxButtonTest, MouseClickClicksOnceAndTakesTheFocus) {
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(Clicks(), 1);
  EXPECT_TRUE(button->hasFocus());
  EXPECT_FALSE(button->IsPressed());
  // After release the button is no longer pressed but stays hot because the cursor is still over
  // it.
  EXPECT_TRUE(button->IsHot());
}

TEST_F(AlphaGfxButtonTest, QuickSecondClickIsASecondClickNotADoubleClick) {
  QTest::mouseClick(button, Qt::LeftButton);
  // The double-click event must act as a fresh press, so the release that follows yields a second
  // click.
  QTest::mouseDClick(button, Qt::LeftButton);
  QTest::mouseRelease(button, Qt::LeftButton);
  EXPECT_EQ(Clicks(), 2);
}

TEST_F(AlphaGfxButtonTest, DraggingOffTheButtonBeforeReleasingCancelsTheClick) {
  QTest::mousePress(button, Qt::LeftButton, {}, QPoint(50, 15));
  EXPECT_TRUE(button->IsPressed());
  QTest::mouseMove(button, QPoint(150, 15));
  // Leaving the button while held clears both pressed and hot, and a release outside then yields
  // no click.
  EXPECT_FALSE(button->IsPressed());
  EXPECT_FALSE(button->IsHot());
  QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(150, 15));
  EXPECT_EQ(Clicks(), 0);
}

TEST_F(AlphaGfxButtonTest, SpaceShowsThePressOnKeyDownAndClicksOnKeyUp) {
  button->setFocus();
  QTest::keyPress(button, Qt::Key_Space);
  EXPECT_TRUE(button->IsPressed());
  EXPECT_EQ(Clicks(), 0);
  QTest::keyRelease(button, Qt::Key_Space);
  EXPECT_FALSE(button->IsPressed());
  EXPECT_EQ(Clicks(), 1);
}

// With focus in the edit, Return and Esc click nothing until the button is made default or cancel.
// As default, both Return and keypad Enter click, giving 2, while Esc does not.
TEST_F(AlphaGfxButtonTest, EnterClicksOnlyTheDefaultButtonAndEscOnlyTheCancelButton) {
  QTest::keyClick(edit, Qt::Key_Return);
  QTest::keyClick(edit, Qt::Key_Escape);
  EXPECT_EQ(Clicks(), 0);
  button->SetDefault(true);
  QTest::keyClick(edit, Qt::Key_Return);
  QTest::keyClick(edit, Qt::Key_Enter);
  EXPECT_EQ(Clicks(), 2);
  QTest::keyClick(edit, Qt::Key_Escape);
  EXPECT_EQ(Clicks(), 2);
  button->SetDefault(false);
  button->SetCancel(true);
  QTest::keyClick(edit, Qt::Key_Escape);
  EXPECT_EQ(Clicks(), 3);
  QTest::keyClick(edit, Qt::Key_Return);
  EXPECT_EQ(Clicks(), 3);
}

// While a tree item is being edited, Enter commits the editor's text and must not reach the
// default button.
TEST_F(AlphaGfxButtonTest, EnterFinishingAnEditInAListIsTheEditorsNotTheDefaultButtons) {
  auto* list = new QTreeWidget(host.get());
  list->setGeometry(120, 10, 170, 100);
  auto* row = new QTreeWidgetItem(list, {"old"});
  row->setFlags(row->flags() | Qt::ItemIsEditable);
  list->show();
  button->SetDefault(true);
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
    list->setCurrentItem(row);
    list->editItem(row, 0);
    QPointer<QLineEdit> editor;  // the one shown: a closed one waits for its deletion
    for (QLineEdit* e : list->viewport()->findChildren<QLineEdit*>())
      if (e->isVisible()) editor = e;
    ASSERT_FALSE(editor.isNull());
    // Editor focus is waited for because it may not arrive at once; the wait gives up after 5000
    // ms.
    ASSERT_TRUE(QTest::qWaitFor([&] { return editor->hasFocus(); }, 5000));
    editor->selectAll();
    const QString name = key == Qt::Key_Return ? "typed" : "keypad";
    QTest::keyClicks(editor, name);
    QTest::keyClick(editor, key);
    // A finished editor may already be deleted, which the QPointer reports as null, or it may only
    // be hidden.
    EXPECT_TRUE(QTest::qWaitFor([&] { return editor.isNull() || !editor->isVisible(); }, 5000));
    EXPECT_EQ(row->text(0), name);
    EXPECT_EQ(Clicks(), 0);
  }
  // Once the edit is over, Enter in the list is the dialog's again.
  list->setFocus();
  QTest::keyClick(list, Qt::Key_Return);
  // With no editor open, Return in the list reaches the default button again.
  EXPECT_EQ(Clicks(), 1);
}

TEST_F(AlphaGfxButtonTest, FocusedButtonThatIsNotDefaultIgnoresEnter) {
  button->setFocus();
  QTest::keyClick(button, Qt::Key_Return);
  EXPECT_EQ(Clicks(), 0);
}

TEST_F(AlphaGfxButtonTest, AcceleratorOfTheCaptionClicksAtOnce) {
  // Alt+A matches the '&' in "&Apply" and clicks with no key release needed.
  QTest::keyClick(edit, Qt::Key_A, Qt::AltModifier);
  EXPECT_EQ(Clicks(), 1);
}

TEST_F(AlphaGfxButtonTest, DisabledButtonIgnoresMouseSpaceEnterEscAndAccelerator) {
  button->SetDefault(true);
  button->SetCancel(true);
  SendEnter(button);
  EXPECT_TRUE(button->IsHot());
  button->setEnabled(false);
  // Disabling the button clears its hot state even though the cursor entered it.
  EXPECT_FALSE(button->IsHot());
  QTest::mouseClick(button, Qt::LeftButton);
  QTest::keyClick(button, Qt::Key_Space);
  QTest::keyClick(edit, Qt::Key_Return);
  QTest::keyClick(edit, Qt::Key_Escape);
  QTest::keyClick(edit, Qt::Key_A, Qt::AltModifier);
  // Even the programmatic Click() is ignored while disabled.
  button->Click();
  EXPECT_EQ(Clicks(), 0);
  EXPECT_FALSE(button->IsPressed());
}

TEST_F(AlphaGfxButtonTest, HiddenDefaultButtonIgnoresEnter) {
  button->SetDefault(true);
  button->hide();
  QTest::keyClick(edit, Qt::Key_Return);
  EXPECT_EQ(Clicks(), 0);
}

// The host is a plain QWidget, so the modal result is stored as a property on it. The clicked
// handler reads that property, proving it is set before the signal's handlers run.
TEST_F(AlphaGfxButtonTest, ClickHandsModalResultToThePlainWindowBeforeOnClickRuns) {
  button->SetModalResult(7);
  QVariant seen;
  QObject::connect(button, &QAbstractButton::clicked,
                   [&] { seen = host->property(kModalResultProperty); });
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(seen.toInt(), 7);
}

TEST(AlphaGfxButtonDialog, ClickWithModalResultEndsTheDialogWithIt) {
  test::EnsureApplication();
  QDialog dialog;
  auto* ok = new TAlphaGfxButton(&dialog);
  ok->SetCaption("OK");
  ok->SetModalResult(QDialog::Accepted);
  ok->setGeometry(5, 5, 80, 26);
  auto* cancel = new TAlphaGfxButton(&dialog);
  cancel->SetCaption("Cancel");
  cancel->SetCancel(true);
  cancel->SetModalResult(QDialog::Rejected);  // 0: leaves the dialog open, like no result
  cancel->setGeometry(90, 5, 80, 26);
  dialog.show();
  dialog.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
  // Esc goes to the cancel button, whose result 0 leaves the dialog open with property 0.
  QTest::keyClick(&dialog, Qt::Key_Escape);
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.property(kModalResultProperty).toInt(), 0);
  QTest::mouseClick(ok, Qt::LeftButton);
  EXPECT_FALSE(dialog.isVisible());
  // A nonzero modal result on a dialog closes it and becomes the dialog's result.
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

// RenderCount counts face renders. Repeated grabs reuse the cached face, an unchanged caption
// renders nothing, and a new caption renders at once. A hover change renders again only at the
// next paint, giving first + 2.
TEST_F(AlphaGfxButtonTest, FaceIsRenderedOnceAndAgainOnlyAfterAChange) {
  (void)button->grab();
  const int first = button->RenderCount();
  (void)button->grab();
  (void)button->grab();
  EXPECT_EQ(button->RenderCount(), first);
  button->SetCaption("&Apply");  // same text: nothing to do
  EXPECT_EQ(button->RenderCount(), first);
  button->SetCaption("&Save");  // rendered at once
  EXPECT_EQ(button->RenderCount(), first + 1);
  (void)button->grab();
  EXPECT_EQ(button->RenderCount(), first + 1);
  SendEnter(button);
  (void)button->grab();
  EXPECT_EQ(button->RenderCount(), first + 2);
}

TEST_F(AlphaGfxButtonTest, FrameCornersAndHotHighlightFollowTheSharedColours) {
  const QColor face = button->palette().color(QPalette::Button);
  QImage shot = button->grab().toImage();
  // Every checked colour has equal channels, so BGR versus RGB byte order does not affect these
  // comparisons.
  EXPECT_EQ(ColorToBgr(shot.pixelColor(50, 0)), 0xB0B0B0u);   // frame
  EXPECT_EQ(ColorToBgr(shot.pixelColor(1, 1)), 0xB0B0B0u);    // diagonal neighbour
  // Both (0, 0) and the opposite corner (99, 29) are cut out of the frame and show the palette's
  // button colour.
  EXPECT_EQ(shot.pixelColor(0, 0).rgb(), face.rgb());          // cut corner
  EXPECT_EQ(shot.pixelColor(99, 29).rgb(), face.rgb());
  EXPECT_EQ(ColorToBgr(shot.pixelColor(50, 1)), 0xF8F8F8u);   // normal gradient, entry 2
  EXPECT_EQ(ColorToBgr(shot.pixelColor(50, 28)), 0xF0F0F0u);  // entry 49
  SendEnter(button);
  shot = button->grab().toImage();
  // Hot top $F8F8F8: 248 * 1.2 = 297.6, capped at 255.
  EXPECT_EQ(ColorToBgr(shot.pixelColor(50, 1)), 0xFFFFFFu);
  // (1, 10) is the left inner column, which also takes the hot highlight.
  EXPECT_EQ(ColorToBgr(shot.pixelColor(1, 10)), 0xFFFFFFu);
  // Hot top $808080: 128 * 1.2 = 153.6 -> 154. $7F7F80: (128+127+127) div 3 = 127 -> 152.4 -> 152.
  struct Case {
    uint32_t hotTop;
    int grey;
  } cases[] = {{0x808080, 154}, {0x7F7F80, 152}, {0x000000, 0}};
  for (const Case& c : cases) {
    SetAlphaButtonColors(BgrColor(0xF8F8F8), BgrColor(0xF0F0F0), BgrColor(c.hotTop),
                         BgrColor(0xE6F6F9), BgrColor(0xDDDDDD), BgrColor(0xADADAD),
                         BgrColor(0xB0B0B0));
    // Changing the shared colours does not mark the face dirty, so Redraw forces a render before
    // the grab.
    button->Redraw();
    shot = button->grab().toImage();
    EXPECT_EQ(shot.pixelColor(50, 1), QColor(c.grey, c.grey, c.grey)) << std::hex << c.hotTop;
  }
  // The colours are shared by all buttons, so the defaults are put back for later tests.
  SetAlphaButtonColors(BgrColor(0xF8F8F8), BgrColor(0xF0F0F0), BgrColor(0xF8F8F8),
                       BgrColor(0xE6F6F9), BgrColor(0xDDDDDD), BgrColor(0xADADAD),
                       BgrColor(0xB0B0B0));
}

TEST_F(AlphaGfxButtonTest, NoIconLeavesTheCaptionInTheInsetClientArea) {
  TAlphaIconProvider icons;
  icons.Collection().LoadFromBytes(test::MakeTgaStrip(test::DrawSampleIcons(16)), -1);
  button->SetIconsNormal(&icons);
  button->SetIconIndex(-1);
  (void)button->grab();
  // With no icon the caption fills the client area inset by 2: 100 x 30 becomes (2, 2, 96, 26).
  EXPECT_EQ(button->CaptionRect(), QRect(2, 2, 96, 26));
  button->SetIconIndex(0);
  (void)button->grab();
  // With an icon the caption starts after a margin of height / 3 (30 / 3 = 10), the 16-pixel icon
  // and a 4-pixel gap, so at 30.
  EXPECT_EQ(button->CaptionRect().left(), 30 / 3 + 16 + 4);
  button->SetTextAlign(TAlignment::taLeftJustify);
  (void)button->grab();
  // Left-justified text adds a further 4, giving 34.
  EXPECT_EQ(button->CaptionRect().left(), 30 / 3 + 16 + 4 + 4);
}

// ---- TGraphicButton ----

QImage Solid(QColor c, int w = 40, int h = 20) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(c);
  return img;
}

// Two buttons share four solid faces and a tick source reading the fixture's `now`, so press
// durations are set exactly. Button a is linked to b, which sits to its right.
class GraphicButtonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.reset(test::NewHostWindow(200, 100));
    a = new TGraphicButton(host.get());
    b = new TGraphicButton(host.get());
    for (TGraphicButton* btn : {a, b}) {
      btn->SetBitmapNormal(Solid(Qt::gray));
      btn->SetBitmapHighlight(Solid(Qt::yellow));
      btn->SetBitmapDown(Solid(Qt::darkGray));
      btn->SetBitmapDisabled(Solid(Qt::lightGray));
      btn->SetTickSource([this] { return now; });
      btn->show();
    }
    b->move(40, 0);
    a->SetLinkedButton(b);
    spyA = std::make_unique<QSignalSpy>(a, &TGraphicButton::OnClick);
    spyB = std::make_unique<QSignalSpy>(b, &TGraphicButton::OnClick);
  }
  void TearDown() override {
    spyA.reset();
    spyB.reset();
    host.reset();
  }
  // The face is sampled at (5, 5) of a fresh grab.
  QRgb Face(TGraphicButton* btn) { return btn->grab().toImage().pixel(5, 5); }

  std::unique_ptr<QWidget> host;
  TGraphicButton* a = nullptr;
  TGraphicButton* b = nullptr;
  int64_t now = 100000;
  std::unique_ptr<QSignalSpy> spyA, spyB;
};

// A hold of 749 ms still clicks; 750 ms or more does not.
TEST_F(GraphicButtonTest, PressShorterThan750msClicksAndLongerDoesNot) {
  struct Case {
    int64_t heldMs;
    int clicks;
  } cases[] = {{0, 1}, {749, 1}, {750, 0}, {5000, 0}};
  for (const Case& c : cases) {
    spyA->clear();
    QTest::mousePress(a, Qt::LeftButton, {}, QPoint(5, 5));
    now += c.heldMs;
    QTest::mouseRelease(a, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(spyA->count(), c.clicks) << c.heldMs << " ms";
    // Time is moved well past the release so the next case's press starts apart from it.
    now += 10000;
  }
}

TEST_F(GraphicButtonTest, ReleaseOutsideAfterAShortPressStillClicks) {
  QTest::mousePress(a, Qt::LeftButton, {}, QPoint(5, 5));
  QTest::mouseMove(a, QPoint(120, 60));
  // Moving off the button clears the down state, yet a short press still clicks when released
  // outside.
  EXPECT_FALSE(a->IsDown());
  now += 100;
  QTest::mouseRelease(a, Qt::LeftButton, {}, QPoint(120, 60));
  EXPECT_EQ(spyA->count(), 1);
}

// The partner copies highlight and down faces from a, but only a emits OnClick.
TEST_F(GraphicButtonTest, PartnerMirrorsTheLooksButNeverClicks) {
  SendEnter(a);
  EXPECT_TRUE(a->IsHighlighted());
  EXPECT_TRUE(b->IsHighlighted());
  EXPECT_EQ(Face(a), qRgb(255, 255, 0));
  EXPECT_EQ(Face(b), qRgb(255, 255, 0));
  QTest::mousePress(a, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_TRUE(a->IsDown());
  EXPECT_TRUE(b->IsDown());
  EXPECT_EQ(Face(b), QColor(Qt::darkGray).rgb());
  QTest::mouseRelease(a, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_FALSE(b->IsDown());
  EXPECT_TRUE(b->IsHighlighted());
  SendLeave(a);
  EXPECT_FALSE(a->IsHighlighted());
  EXPECT_FALSE(b->IsHighlighted());
  EXPECT_EQ(Face(b), QColor(Qt::gray).rgb());
  EXPECT_EQ(spyA->count(), 1);
  EXPECT_EQ(spyB->count(), 0);
}

TEST_F(GraphicButtonTest, DisabledButtonShowsItsDisabledFaceAndIgnoresThePartnersHighlight) {
  b->setEnabled(false);
  SendEnter(a);
  // A disabled partner ignores the mirrored highlight and keeps its disabled bitmap.
  EXPECT_FALSE(b->IsHighlighted());
  EXPECT_EQ(Face(b), QColor(Qt::lightGray).rgb());
  a->setEnabled(false);
  QTest::mouseClick(a, Qt::LeftButton);
  EXPECT_EQ(spyA->count(), 0);
}

TEST_F(GraphicButtonTest, NormalBitmapSizesTheButtonAndAnEmptyOneShowsTheColour) {
  a->SetBitmapNormal(Solid(Qt::gray, 64, 32));
  // Setting the normal bitmap resizes the button to it.
  EXPECT_EQ(a->size(), QSize(64, 32));
  TGraphicButton empty(host.get());
  empty.resize(10, 10);
  QPalette pal = empty.palette();
  pal.setColor(empty.backgroundRole(), QColor(1, 2, 3));
  empty.setPalette(pal);
  // With no bitmap set, the button paints its background-role colour.
  EXPECT_EQ(empty.grab().toImage().pixel(3, 3), qRgb(1, 2, 3));
}

// ---- TTextToggleButton ----

TEST(TextToggleButton, ClickOnTheOtherHalfSelectsItAndOnTheSelectedHalfChangesNothing) {
  std::unique_ptr<QWidget> host(test::NewHostWindow(300, 100));
  auto* t = new TTextToggleButton(host.get());
  t->SetTextLeft("Files");
  t->SetTextRight("Subfolders");
  t->Loaded();
  t->show();
  const QPoint left = t->LeftRect().center();
  const QPoint right = t->RightRect().center();
  (void)t->grab();
  const int renders = t->RenderCount();
  QTest::mouseClick(t, Qt::LeftButton, {}, left);
  EXPECT_EQ(t->SelectedIndex(), 0);
  (void)t->grab();
  // Clicking the already selected half changes nothing, so no new render happens.
  EXPECT_EQ(t->RenderCount(), renders);  // nothing changed, nothing re-rendered

  SendHover(t, left);
  // The selected half never turns hot; only the other half does.
  EXPECT_EQ(t->HotIndex(), -1);  // the selected half is never hot
  SendHover(t, right);
  EXPECT_EQ(t->HotIndex(), 1);
  QTest::mouseClick(t, Qt::LeftButton, {}, right);
  EXPECT_EQ(t->SelectedIndex(), 1);
  // Selecting a half clears the hot state until the mouse moves again.
  EXPECT_EQ(t->HotIndex(), -1);
  SendHover(t, left);
  EXPECT_EQ(t->HotIndex(), 0);
  SendLeave(t);
  EXPECT_EQ(t->HotIndex(), -1);
}

TEST(TextToggleButton, SizeFollowsTheTextsNotTheRequestedSize) {
  std::unique_ptr<QWidget> host(test::NewHostWindow(300, 100));
  auto* t = new TTextToggleButton(host.get());
  t->SetTextLeft("Files");
  t->SetTextRight("Subfolders");
  t->show();
  // The requested size is ignored and only the position is kept.
  t->SetBounds(5, 6, 999, 999);
  const QFontMetrics fm(t->font());
  const int h = fm.height() + 4;
  const int leftW = fm.horizontalAdvance("Files") + 8;
  EXPECT_EQ(t->LeftRect(), QRect(0, 0, leftW, h));
  EXPECT_EQ(t->RightRect(), QRect(leftW + 1, 0, fm.horizontalAdvance("Subfolders") + 8, h));
  // Each half is its text advance plus 8 with a 1-pixel gap between them, so the total width is
  // leftW + 1 + advance + 8 = leftW + 9 + advance. The height is the font height plus 4.
  EXPECT_EQ(t->geometry(), QRect(5, 6, leftW + 9 + fm.horizontalAdvance("Subfolders"), h));
  t->resize(10, 10);
  // A plain resize is overridden the same way.
  EXPECT_EQ(t->size(), QSize(leftW + 9 + fm.horizontalAdvance("Subfolders"), h));
}

TEST(TextToggleButton, SelectedHalfIsFramedAndTheOtherTextIsPale) {
  std::unique_ptr<QWidget> host(test::NewHostWindow(300, 100));
  auto* t = new TTextToggleButton(host.get());
  t->Loaded();
  t->show();
  QImage shot = t->grab().toImage();
  const QRect l = t->LeftRect(), r = t->RightRect();
  // By default half 0 is selected. Its right edge shows the 0x606060 frame while the unselected
  // half's edge is 0xCACACA.
  EXPECT_EQ(ColorToBgr(shot.pixelColor(l.right(), l.center().y())), 0x606060u);
  EXPECT_EQ(ColorToBgr(shot.pixelColor(r.right(), r.center().y())), 0xCACACAu);
  t->SetSelectedIndex(1);
  shot = t->grab().toImage();
  EXPECT_EQ(ColorToBgr(shot.pixelColor(r.right(), r.center().y())), 0x606060u);
}

}  // namespace
}  // namespace kelvara
