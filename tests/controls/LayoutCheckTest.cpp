// The layout check of the gallery on small windows made to show each fault it knows (overlapping
// labels, a label cut short with or without room in its window, an elided text without its
// tooltip, a window larger than the screen or partly off it, texts cut or elided in list and tree
// rows, a banner with an unpainted band, a child outside its window; each kind of text cut
// without a mark: a read-only field scrolled to its end, a text set after the check looked, a
// heading one of our controls paints, a plain label), on their sound counterparts, and through
// the gallery writer, whose picture fails its test with the offending widgets named.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFontMetricsF>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyledItemDelegate>
#include <QTest>
#include <QTreeWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controls/ControlsTestSupport.h"
#include "controls/ElidedLabel.h"
#include "controls/GfxPageHeader.h"
#include "controls/ReadOnlyField.h"
#include "controls/TextMayBeCut.h"
#include "controls/ToolTips.h"
#include "controls/tabbedheader.h"
#include "support/TestSupport.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/LayoutCheck.h"

namespace kelvara {
namespace {

std::string Joined(const std::vector<std::string>& Faults) {
  std::string all;
  for (const std::string& f : Faults) all += f + "\n";
  return all;
}

QLabel* Label(QWidget* Parent, const char* Name, const QString& Text, const QRect& Geometry) {
  auto* label = new QLabel(Text, Parent);
  label->setObjectName(Name);
  label->setGeometry(Geometry);
  label->show();
  return label;
}

QImage Picture(int W, int H) {
  QImage picture(W, H, QImage::Format_RGB32);
  picture.fill(QColor(0x20, 0x40, 0x90));
  return picture;
}

class LayoutCheck : public ::testing::Test {
 protected:
  // A shown window: each child is shown as it is made.
  void SetUp() override { window.reset(test::NewHostWindow(400, 200)); }
  std::vector<std::string> Check() {
    QTest::qWait(1);
    return test::CheckLayout(window.get());
  }
  std::unique_ptr<QWidget> window;
};

TEST_F(LayoutCheck, ASoundWindowPasses) {
  auto* banner = new TGfxPageHeader(window.get());
  banner->setGeometry(0, 0, 400, 48);
  banner->SetBitmapFill(Picture(16, 48));
  banner->show();
  Label(window.get(), "AccountLabel", "Account:", QRect(10, 60, 120, 20));
  Label(window.get(), "ServerLabel", "Server:", QRect(10, 90, 120, 20));
  // A wide label whose short text ends before its neighbour begins.
  auto* wide = Label(window.get(), "WideLabel", "Left", QRect(10, 120, 300, 20));
  Label(window.get(), "RightLabel", "Right", QRect(250, 120, 60, 20));
  (void)wide;
  auto* check = new QCheckBox("Remember me", window.get());
  check->setGeometry(10, 150, 200, 20);
  check->show();
  auto* ok = new QPushButton("OK", window.get());
  ok->setGeometry(320, 165, 70, 26);
  ok->show();
  EXPECT_EQ(Check(), std::vector<std::string>{}) << Joined(Check());
}

TEST_F(LayoutCheck, TwoOverlappingLabelsAreNamed) {
  Label(window.get(), "AccountLabel", "jane.doe@backup-server", QRect(40, 10, 200, 20));
  Label(window.get(), "RestoreLabel", "Restore", QRect(10, 12, 80, 20));
  const std::string faults = Joined(Check());
  EXPECT_NE(faults.find("QLabel AccountLabel \"jane.doe@backup-server\""), std::string::npos) << faults;
  EXPECT_NE(faults.find("QLabel RestoreLabel \"Restore\""), std::string::npos) << faults;
  EXPECT_NE(faults.find("overlap"), std::string::npos) << faults;
}

TEST_F(LayoutCheck, ALabelCutShortWithRoomToSpareIsNamedUnlessMarked) {
  auto* cut = Label(window.get(), "HintLabel", "Backups created in this time are kept", QRect(10, 10, 120, 20));
  std::string faults = Joined(Check());
  EXPECT_NE(faults.find("QLabel HintLabel \"Backups created in this time are kept\" shows its text cut"),
            std::string::npos)
      << faults;
  // A word-wrapped label two lines too low for its text.
  cut->hide();
  auto* wrapped = Label(window.get(), "WrappedLabel",
                        "A long explanation that needs three or four lines at this width to be read whole",
                        QRect(10, 40, 150, 18));
  wrapped->setWordWrap(true);
  wrapped->show();
  faults = Joined(Check());
  EXPECT_NE(faults.find("WrappedLabel"), std::string::npos) << faults;
  EXPECT_NE(faults.find("pixels high"), std::string::npos) << faults;
  // A full path in a deliberately narrow field, marked so, may be cut.
  wrapped->hide();
  auto* path = new QLineEdit("/home/jane/Documents/Projects/2026/Quarterly reports/Final", window.get());
  path->setObjectName("PathEdit");
  path->setGeometry(10, 70, 120, 24);
  path->show();
  faults = Joined(Check());
  EXPECT_NE(faults.find("QLineEdit PathEdit"), std::string::npos) << faults;
  // Marked, it may, once its tooltip holds the whole path (as the marking of an edit keeps it).
  SetTextMayBeCut(static_cast<QWidget*>(path));
  faults = Joined(Check());
  EXPECT_NE(faults.find("QLineEdit PathEdit \"/home/jane/Documents/Projects/2026/Quarterly reports/Final\" shows its "
                        "text cut without the whole text in a tooltip"),
            std::string::npos)
      << faults;
  SetTextMayBeCut(path);
  EXPECT_EQ(path->toolTip(), path->text());
  EXPECT_EQ(Check(), std::vector<std::string>{}) << Joined(Check());
}

TEST_F(LayoutCheck, TextCutWhereTheWindowHasNoRoomIsNamedUnlessElidedWithItsTooltip) {
  const QString text = QStringLiteral("A text much longer than the window is wide, which no layout could show whole");
  auto* edge = Label(window.get(), "EdgeLabel", text, QRect(10, 10, 390, 20));
  std::string faults = Joined(Check());
  EXPECT_NE(faults.find("QLabel EdgeLabel \"A text much longer"), std::string::npos) << faults;
  EXPECT_NE(faults.find("shows its text cut: 390 of"), std::string::npos) << faults;
  // Elided by hand, without the whole text anywhere.
  edge->setText(edge->fontMetrics().elidedText(text, Qt::ElideRight, 390));
  faults = Joined(Check());
  EXPECT_NE(faults.find("QLabel EdgeLabel \"A text much"), std::string::npos) << faults;
  EXPECT_NE(faults.find("shows its text elided without the whole text in a tooltip"), std::string::npos) << faults;
  // The elided label: the ellipsis, and the whole text in its tooltip.
  edge->hide();
  auto* elided = new TElidedLabel(window.get());
  elided->setGeometry(10, 40, 390, 20);
  elided->setText(text);
  elided->show();
  EXPECT_EQ(Check(), std::vector<std::string>{}) << Joined(Check());
  EXPECT_TRUE(elided->ShownText().endsWith(QChar(0x2026))) << elided->ShownText().toStdString();
  EXPECT_EQ(elided->toolTip(), text);
  EXPECT_EQ(elided->text(), text);
  // Wide enough, it shows the whole text and no tooltip.
  elided->setGeometry(10, 40, 390, 20);
  elided->setText(QStringLiteral("Short"));
  EXPECT_EQ(elided->ShownText(), "Short");
  EXPECT_TRUE(elided->toolTip().isEmpty());
  EXPECT_LT(elided->minimumSizeHint().width(), 100);
}

// Each way a text was seen cut without a mark: the check names it, and the sound form of the same
// widget (elided, with its whole text in a tooltip, or given its room) passes.
TEST_F(LayoutCheck, EachKindOfTextCutWithoutAMarkIsNamedAndItsSoundFormPasses) {
  const QString path = QStringLiteral("/home/jane/Documents of the accounting department/Quarterly reports/2026/"
                                      "Figures of the first quarter, checked by the auditors.ods");
  struct TKind {
    const char* Kind;
    std::function<QWidget*(QWidget* Window)> Build;  // the faulty form, before the check
    std::function<void(QWidget* Shown)> Later;       // what changes after the check, or nothing
    std::string Named;                               // in the fault
    std::function<void(QWidget* Shown)> Mend;        // makes the widget sound
  };
  const TKind kinds[] = {
      {"a read-only field scrolled to its end, its tooltip holding the path",
       [&](QWidget* Window) -> QWidget* {
         auto* edit = new QLineEdit(path, Window);
         edit->setObjectName("CurrentItem");
         edit->setReadOnly(true);
         edit->setGeometry(10, 10, 200, 24);
         SetTextMayBeCut(edit);
         edit->setCursorPosition(static_cast<int>(path.size()));
         return edit;
       },
       {}, "QLineEdit CurrentItem \"/home/jane/Documents",
       [&](QWidget* Shown) {
         // The sound form: a read-only field that elides, its whole text in its tooltip.
         Shown->hide();
         auto* value = new TReadOnlyField(Shown->parentWidget());
         value->setGeometry(Shown->geometry());
         value->setText(path);
         value->setCursorPosition(static_cast<int>(path.size()));
         value->show();
       }},
      {"a text set after the check looked",
       [&](QWidget* Window) -> QWidget* { return Label(Window, "BackupName", "Mail", QRect(10, 10, 200, 20)); },
       [&](QWidget* Shown) { static_cast<QLabel*>(Shown)->setText(path); }, "QLabel BackupName \"/home/jane",
       [&](QWidget* Shown) { static_cast<QLabel*>(Shown)->setText(QStringLiteral("Quarterly reports")); }},
      {"a heading one of our controls paints into its face",
       [&](QWidget* Window) -> QWidget* {
         auto* header = new TTabbedHeader(Window);
         header->setObjectName("ContentsHeader");
         header->SetHeaderCaption(QStringLiteral("Contents"));
         header->Headers().Add(QStringLiteral("Files"));
         header->setGeometry(10, 10, 60, 30);
         return header;
       },
       {}, "TTabbedHeader ContentsHeader shows \"Contents\" cut", [](QWidget* Shown) { Shown->resize(380, 30); }},
      {"a plain label",
       [&](QWidget* Window) -> QWidget* { return Label(Window, "FileName", path, QRect(10, 10, 200, 20)); }, {},
       "QLabel FileName \"/home/jane", [](QWidget* Shown) {
         static_cast<QLabel*>(Shown)->setWordWrap(true);
         Shown->resize(200, 80);
       }},
      {"a label marked as one that may be cut, cut without an ellipsis",
       [&](QWidget* Window) -> QWidget* {
         QLabel* label = Label(Window, "FolderPath", path, QRect(10, 10, 200, 20));
         SetTextMayBeCut(label);
         label->setToolTip(path);
         return label;
       },
       {}, "reports...\" shows its text cut without an ellipsis",
       [&](QWidget* Shown) {
         static_cast<QLabel*>(Shown)->setText(Shown->fontMetrics().elidedText(path, Qt::ElideMiddle, 190));
       }},
  };
  for (const TKind& kind : kinds) {
    SCOPED_TRACE(kind.Kind);
    window.reset(test::NewHostWindow(400, 200));
    QWidget* shown = kind.Build(window.get());
    shown->show();
    std::string faults;
    if (kind.Later) {
      EXPECT_EQ(Check(), std::vector<std::string>{}) << Joined(Check());
      QObject scope;
      test::WatchLayout(window.get(), &scope, [&](const std::string& Fault) { faults += Fault + "\n"; });
      kind.Later(shown);
      QTest::qWait(50);
      kind.Mend(shown);
      QTest::qWait(50);
    } else {
      faults = Joined(Check());
      kind.Mend(shown);
      EXPECT_EQ(Check(), std::vector<std::string>{}) << Joined(Check());
    }
    EXPECT_NE(faults.find(kind.Named), std::string::npos) << faults;
    // Each fault is named once, and the sound form adds none.
    EXPECT_EQ(faults.find(kind.Named), faults.rfind(kind.Named)) << faults;
    EXPECT_NE(faults.find("cut"), std::string::npos) << faults;
  }
}

TEST_F(LayoutCheck, AWindowLargerThanTheScreenOrPartlyOffItIsNamed) {
  const QRect area = window->screen()->availableGeometry();
  window->setObjectName("Host");
  window->setGeometry(area.left(), area.top(), area.width() + 200, 200);
  QTest::qWait(20);
  std::string faults = Joined(Check());
  EXPECT_NE(faults.find("QWidget Host is larger than the screen's available area (" +
                        std::to_string(area.width() + 200) + "x200 on " + std::to_string(area.width()) + "x" +
                        std::to_string(area.height()) + ")"),
            std::string::npos)
      << faults;
  window->setGeometry(area.right() - 100, area.top(), 400, 200);
  QTest::qWait(20);
  faults = Joined(Check());
  EXPECT_NE(faults.find("QWidget Host lies partly off the screen's available area"), std::string::npos) << faults;
  window->setGeometry(area.left() + 10, area.top() + 10, 400, 200);
  QTest::qWait(20);
  EXPECT_EQ(Check(), std::vector<std::string>{}) << Joined(Check());
}

// Rows that paint their text cut by their cell, without an ellipsis.
class TCuttingDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* P, const QStyleOptionViewItem& Option, const QModelIndex& Index) const override {
    P->drawText(Option.rect, Qt::AlignVCenter | Qt::AlignLeft, Index.data().toString());
  }
};

TEST_F(LayoutCheck, RowTextsCutOrElidedWithoutATooltipAreNamed) {
  auto* tree = new QTreeWidget(window.get());
  tree->setObjectName("HistoryList");
  tree->setGeometry(10, 10, 380, 150);
  tree->setHeaderLabels({QStringLiteral("Timestamp"), QStringLiteral("User")});
  tree->setColumnWidth(0, 150);
  tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* row = new QTreeWidgetItem(tree, {QStringLiteral("Tuesday, 15 December 2026, 01:23"), QStringLiteral("alice")});
  tree->show();
  // The default rows elide: each elided text needs its tooltip.
  std::string faults = Joined(Check());
  EXPECT_NE(faults.find("QTreeWidget HistoryList shows \"Tuesday, 15"), std::string::npos) << faults;
  EXPECT_NE(faults.find("elided without the whole text in a tooltip"), std::string::npos) << faults;
  row->setToolTip(0, row->text(0));
  EXPECT_EQ(Check(), std::vector<std::string>{}) << Joined(Check());
  // Rows drawn by hand and cut by their cell.
  tree->setItemDelegate(new TCuttingDelegate(tree));
  faults = Joined(Check());
  EXPECT_NE(faults.find("QTreeWidget HistoryList shows \"Tuesday, 15 December 2026, 01:23\" cut: "), std::string::npos)
      << faults;
  // A column sized to its text shows it whole; one that runs past the list's edge is cut there,
  // unless the list scrolls sideways to it.
  tree->resizeColumnToContents(0);
  tree->setColumnWidth(1, 400);
  row->setText(1, QStringLiteral("a user name that runs past the list's right edge"));
  faults = Joined(Check());
  EXPECT_EQ(faults.find("01:23\" cut"), std::string::npos) << faults;
  EXPECT_NE(faults.find("\"a user name that runs past the list's right edge\" cut"), std::string::npos) << faults;
  tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QTest::qWait(1);
  EXPECT_EQ(Check(), std::vector<std::string>{}) << Joined(Check());
  // So does a header's section that the list's edge cuts.
  tree->setColumnWidth(0, 330);
  tree->headerItem()->setText(1, QStringLiteral("Permanent Removal"));
  QTest::qWait(1);
  EXPECT_EQ(Check(), std::vector<std::string>{}) << Joined(Check());
  tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  QTest::qWait(1);
  faults = Joined(Check());
  EXPECT_NE(faults.find("QHeaderView shows \"Permanent Removal\" cut"), std::string::npos) << faults;
}

TEST_F(LayoutCheck, ButtonsAndCheckBoxesCutShortAreNamed) {
  auto* button = new QPushButton("Create a new backup account", window.get());
  button->setObjectName("CreateButton");
  button->setGeometry(10, 10, 80, 26);
  auto* check = new QCheckBox("Shut the computer down when the backup ends", window.get());
  check->setObjectName("ShutdownCheck");
  check->setGeometry(10, 50, 100, 20);
  button->show();
  check->show();
  const std::string faults = Joined(Check());
  EXPECT_NE(faults.find("QPushButton CreateButton \"Create a new backup account\" shows its text cut"),
            std::string::npos)
      << faults;
  EXPECT_NE(faults.find("QCheckBox ShutdownCheck"), std::string::npos) << faults;
}

TEST_F(LayoutCheck, ABannerWithAnUnpaintedBandOrNoPictureIsNamed) {
  auto* banner = new TGfxPageHeader(window.get());
  banner->setObjectName("Banner");
  banner->setGeometry(0, 0, 400, 60);
  banner->SetBitmapFill(Picture(16, 48));
  banner->show();
  std::string faults = Joined(Check());
  EXPECT_NE(faults.find("TGfxPageHeader Banner leaves an unpainted band of 12 pixels"), std::string::npos) << faults;
  // Cut to 12 pixels.
  banner->setGeometry(0, 0, 400, 12);
  faults = Joined(Check());
  EXPECT_NE(faults.find("TGfxPageHeader Banner cuts its picture to 12 of 48 pixels"), std::string::npos) << faults;
  banner->SetBitmapFill(QImage());
  faults = Joined(Check());
  EXPECT_NE(faults.find("TGfxPageHeader Banner is a banner without its picture"), std::string::npos) << faults;
}

TEST_F(LayoutCheck, AChildPartlyOutsideItsWindowIsNamedOnce) {
  auto* panel = new QWidget(window.get());
  panel->setObjectName("Panel");
  panel->setGeometry(300, 150, 200, 100);
  Label(panel, "Inner", "x", QRect(150, 60, 20, 20));
  panel->show();
  const std::vector<std::string> faults = Check();
  ASSERT_EQ(faults.size(), 1u) << Joined(faults);
  EXPECT_NE(faults[0].find("QWidget Panel lies partly outside its window"), std::string::npos) << faults[0];
}

// Paints Text large, from x 10, clipped at ClipRight: as a cell of a list clips its text.
class TClippedText : public QWidget {
 public:
  explicit TClippedText(QWidget* Parent) : QWidget(Parent) {
    QFont f = font();
    f.setPixelSize(48);
    setFont(f);
  }
  QString Text = QStringLiteral("Backup done.");
  double ClipRight = 0;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setClipRect(QRectF(0, 0, ClipRight, height()));
    p.drawText(QPointF(10, 60), Text);
  }
};

// The period's side bearing lies past its dot: a clip there cuts nothing that is painted, a clip
// through the dot cuts the text.
TEST_F(LayoutCheck, APaintedTextIsCutOnlyWhereAClipTakesWhatItsGlyphsPaint) {
  auto* painted = new TClippedText(window.get());
  painted->setObjectName("Status");
  painted->setGeometry(0, 0, 400, 80);
  painted->show();
  const QFontMetricsF fm(painted->font(), painted);
  const QRectF ink = fm.tightBoundingRect(painted->Text);
  ASSERT_GT(fm.horizontalAdvance(painted->Text) - ink.right(), 3.0) << "the period paints less than its advance";
  painted->ClipRight = 10 + ink.right() + 1;
  EXPECT_EQ(Check(), std::vector<std::string>{}) << Joined(Check());
  painted->ClipRight = 10 + ink.right() - 6;
  const std::string faults = Joined(Check());
  EXPECT_NE(faults.find("QWidget Status shows \"Backup done.\" cut"), std::string::npos) << faults;
}

// A cut name's tooltip, shown as the pointer shows it: wrapped to the screen by the programs'
// tooltip fitter (without it, Qt's tooltip runs past the screen's edges) and readable (a style
// sheet without a selector on a parent paints the tooltip's background as nothing).
TEST_F(LayoutCheck, ACutNamesTooltipMustBeReadableAndFitItsScreen) {
  // A name without a blank or a slash, where Qt's lines cannot break, wider than the screen.
  QString path = QStringLiteral("Quarterly_reports");
  while (path.size() < 396) path += QStringLiteral("_of_the_accounting_department");
  path = path.left(396) + QStringLiteral(".ods");
  auto* name = new TElidedLabel(window.get());
  name->setObjectName("BackupName");
  name->setGeometry(10, 10, 300, 20);
  name->setText(path);
  name->show();
  auto* tree = new QTreeWidget(window.get());
  tree->setObjectName("Files");
  tree->setGeometry(10, 40, 380, 80);
  tree->setHeaderHidden(true);
  auto* row = new QTreeWidgetItem(tree, {path});
  row->setToolTip(0, path);
  tree->show();
  EXPECT_EQ(Check(), std::vector<std::string>{}) << Joined(Check());

  delete InstallToolTipFitting();
  std::string faults = Joined(Check());
  InstallToolTipFitting();
  EXPECT_NE(faults.find("TElidedLabel BackupName \"Quarterly_reports"), std::string::npos) << faults;
  EXPECT_NE(faults.find("QTreeWidget Files has a tooltip \"Quarterly_reports"), std::string::npos) << faults;
  EXPECT_NE(faults.find("pixels wide, wider than its screen"), std::string::npos) << faults;

  auto* panel = new QWidget(window.get());
  panel->setGeometry(10, 130, 380, 30);
  panel->setStyleSheet(QStringLiteral("background: transparent;"));
  auto* field = new TReadOnlyField(panel);
  field->setObjectName("Folder");
  field->setGeometry(0, 0, 300, 24);
  field->setText(path);
  panel->show();
  faults = Joined(Check());
  EXPECT_NE(faults.find("TReadOnlyField Folder \"Quarterly_reports"), std::string::npos) << faults;
  EXPECT_NE(faults.find("its tooltip cannot be read"), std::string::npos) << faults;
  panel->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
  EXPECT_EQ(Check(), std::vector<std::string>{}) << Joined(Check());
}

TEST_F(LayoutCheck, TheGalleryFailsAPictureWithFaultsAndStillWritesIt) {
  Label(window.get(), "AccountLabel", "jane.doe@backup-server", QRect(40, 10, 200, 20));
  Label(window.get(), "RestoreLabel", "Restore", QRect(10, 12, 80, 20));
  QTest::qWait(1);
  test::TempDir dir;
  test::TGalleryWriter gallery(dir.path(), "index", "Layout check");
  EXPECT_NONFATAL_FAILURE(gallery.Shoot("Faults", "overlap.png", "two overlapping labels", window.get()),
                          "overlap.png: QLabel AccountLabel \"jane.doe@backup-server\" and QLabel RestoreLabel");
  EXPECT_TRUE(std::filesystem::exists(dir / "overlap.png"));
}

}  // namespace
}  // namespace kelvara
