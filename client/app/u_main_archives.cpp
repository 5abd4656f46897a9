// TKvbClientMainForm: the archive list, the archive commands and the file search.
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "client/app/ArchiveDialogSupport.h"
#include "client/app/RestorePageSupport.h"
#include "client/app/common/DialogFrame.h"
#include "client/app/common/KelvaraMessageBox.h"
#include "client/app/common/ModalResult.h"
#include "client/app/common/SlotGuard.h"
#include "client/app/u_arcdelete.h"
#include "client/app/u_arcinfo.h"
#include "client/app/u_main.h"
#include "client/app/u_resources.h"
#include "client/app/u_sfxselect.h"
#include "client/app/u_showbackupdesc.h"
#include "code/DateTexts.h"
#include "code/Tools.h"
#include "controls/AlphaGraphics.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/ElidedText.h"
#include "controls/EnhControls.h"
#include "controls/ListViewEx.h"
#include "controls/WizardPageControl.h"
#include "controls/tabbedheader.h"
#include "controls/TextMayBeCut.h"

namespace kelvara {

namespace {

// Cap on the search history: after a successful search inserts a new text at the top, the entry at
// this index (the oldest) is dropped, so a list of 14 that gains one goes back to 14.
// AddRecentSearch adds entries without applying this cap.
constexpr int kRecentSearchMax = 14;

// The upper bound of "Created between" for its second date: the midnight that ends that day, so
// that the day is included as a whole (its own midnight would leave out every archive made on
// it). The list request carries whole days, so the bound cannot stop a moment earlier.
TDateTime EndOfDay(const QDate& Day) { return QtToDateTime(QDateTime(Day.addDays(1), QTime(0, 0))); }
// Background of a selected row, shared by the archive tree's delegate and the search list's
// alternating delegate.
const QColor kSelectedRow = BgrColour(0xEDA27A);
// Background of every odd displayed row in both lists, counting from zero at the top; even rows
// stay white.
const QColor kOddRow = BgrColour(0xFFF4EE);

// Null when there is no resource module; every StripIcon call in this file passes the result on
// without a check.
TAlphaIconProvider* NormalIcons() { return ResourceModule() ? ResourceModule()->AlphaNormalIcons : nullptr; }

// Sort key for the "Backup" column inside a group, used when the archive sort tag is 1.
int SequenceOf(const TKelvaraArchiveDescriptor& A) { return A.ArchiveID.Sequence; }

// Folds a difference into -1, 0 or 1, so the comparators return a sign rather than a magnitude.
// Two creation dates a quarter of a day apart give a difference of 0.25 and a result of 1, where
// converting the difference to int would give 0 and call them equal.
template <class T>
int Sign(T Value) {
  return Value < 0 ? -1 : (Value > 0 ? 1 : 0);
}

// The text of an archive row's cell; the first column shows none.
QString ArchiveCellText(const TKelvaraArchiveDescriptor& A, int Column) {
  // Column numbers follow the header labels set in BuildArchivesPage. A status of 1 reads
  // "Unavailable" and any other value "Available". Column 0 and anything past 6 give an empty
  // string, which the delegate and the tooltip both treat as nothing to show.
  switch (Column) {
    case 1: return DefaultDateTimeText(A.CreationDate);
    case 2: return DateAgeText(A.CreationDate);
    case 3: return A.Status == 1 ? QStringLiteral("Unavailable") : QStringLiteral("Available");
    case 4: return QString::fromStdString(FormatShortDate(A.ExpiryDate));
    case 5: return QString::fromStdString(FormatByteSize(A.ContentSize));
    case 6: return QString::number(A.NumFiles);
    default: return QString();
  }
}

// A node of the archive tree: a group or an archive. An archive node keeps its own copy of the
// descriptor: the component frees its list whenever the session lists archives again, at a
// moment the tree does not choose (while the window closes too), so a row never points into it.
// Its tooltip is the whole text of the cell under the mouse, which a narrow column or a long
// backup name shows elided.
class TArchiveNode : public QTreeWidgetItem {
 public:
  using QTreeWidgetItem::QTreeWidgetItem;
  // Archive nodes are built with this constructor. Group nodes use the inherited constructors and
  // so keep a null descriptor, which is how ArchiveOfNode tells the two kinds apart.
  TArchiveNode(const QStringList& Texts, const TKelvaraArchiveDescriptor& Archive)
      : QTreeWidgetItem(Texts), archive_(std::make_unique<TKelvaraArchiveDescriptor>(Archive)) {}

  // Null for a group node.
  TKelvaraArchiveDescriptor* Archive() const { return archive_.get(); }

  // Every role but the tooltip goes to the base item. A group's tooltip mirrors the caption
  // PaintGroup draws: the name alone while expanded, and the name followed by its child count in
  // brackets while collapsed. For an archive, an empty cell such as column 0 yields an invalid
  // QVariant and so no tooltip.
  QVariant data(int Column, int Role) const override {
    if (Role != Qt::ToolTipRole) return QTreeWidgetItem::data(Column, Role);
    const TKelvaraArchiveDescriptor* archive = TKvbClientMainForm::ArchiveOfNode(this);
    if (!archive) return isExpanded() ? text(0) : text(0) + QStringLiteral(" (%1)").arg(childCount());
    const QString cell = ArchiveCellText(*archive, Column);
    return cell.isEmpty() ? QVariant() : QVariant(cell);
  }

 private:
  // Owned by the node and freed with it, so a descriptor lives exactly as long as its row.
  std::unique_ptr<TKelvaraArchiveDescriptor> archive_;
};

// A row of the search results with its own copy of the hit: the session replaces the
// component's results on its own thread when the next search begins.
class TSearchHitRow : public TWholeTextItem {
 public:
  // Copies the hit, so the row stays valid after the session replaces its SearchResults.
  explicit TSearchHitRow(const TKelvaraArchiveSearchResult& Hit) : hit_(Hit) {}
  const TKelvaraArchiveSearchResult& Hit() const { return hit_; }

 private:
  TKelvaraArchiveSearchResult hit_;
};

// Draws every row of the archive tree: group rows across the whole width, archive rows cell by
// cell along the header's sections.
class TArchiveRowDelegate : public QStyledItemDelegate {
 public:
  // Parented to the tree, so the tree destroys the delegate along with itself.
  explicit TArchiveRowDelegate(QTreeWidget* Tree) : QStyledItemDelegate(Tree), tree_(Tree) {}

  // The delegate is called once per cell, so the node is fetched through column 0 of the cell's
  // row. Group rows have their first column spanned, so their single cell covers the whole row;
  // archive rows are painted one cell at a time. The painter state is saved and restored around
  // the pen and font changes.
  void paint(QPainter* P, const QStyleOptionViewItem& Option, const QModelIndex& Index) const override {
    QTreeWidgetItem* node = tree_->itemFromIndex(Index.siblingAtColumn(0));
    if (!node) return;
    const bool selected = node->isSelected();
    P->save();
    // Stripes follow the row's position among the displayed rows, not its place within its group.
    // They therefore alternate across group headers and skip the children of collapsed groups.
    P->fillRect(Option.rect, selected ? kSelectedRow : (AbsoluteIndex(node) % 2 ? kOddRow : QColor(Qt::white)));
    P->setPen(Qt::black);
    const TKelvaraArchiveDescriptor* archive = TKvbClientMainForm::ArchiveOfNode(node);
    if (!archive) {
      PaintGroup(P, Option, node);
    } else {
      PaintArchiveCell(P, Option, Index.column(), *archive);
    }
    P->restore();
  }

  QSize sizeHint(const QStyleOptionViewItem& Option, const QModelIndex& Index) const override {
    QSize size = QStyledItemDelegate::sizeHint(Option, Index);
    // Rows are one and a half font heights tall, so a font 16 pixels high gives 24-pixel rows. The
    // tree uses uniform row heights, so this one height serves every row.
    size.setHeight(static_cast<int>(std::lround(1.5 * Option.fontMetrics.height())));
    return size;
  }

 private:
  // Walks the displayed rows from the top with itemBelow, counting until Node is reached. A node
  // that is not displayed, because its group is collapsed, returns the number of displayed rows
  // instead.
  int AbsoluteIndex(QTreeWidgetItem* Node) const {
    int index = 0;
    for (QTreeWidgetItem* item = tree_->topLevelItem(0); item; item = tree_->itemBelow(item), ++index)
      if (item == Node) return index;
    return index;
  }

  // Layout from the left: a 2-pixel margin, the 16-pixel group icon, the expand or collapse
  // picture 18 pixels further on, then the caption 20 pixels after that. With a row starting at 0,
  // the pictures sit at 2 and 20 and the caption at 40. In a 24-pixel row the pictures' top is (24
  // - 16) / 2 = 4.
  void PaintGroup(QPainter* P, const QStyleOptionViewItem& Option, QTreeWidgetItem* Node) const {
    const QRect r = Option.rect;
    int x = r.left() + 2;
    const int top = r.top() + (r.height() - 16) / 2;
    StripIcon(NormalIcons(), 29).paint(P, QRect(x, top, 16, 16));
    x += 18;
    const QImage expand = FileIconPicture(Node->isExpanded() ? kFileIconExpanded : kFileIconCollapsed);
    if (!expand.isNull()) P->drawImage(QRect(x, top, 16, 16), expand);
    x += 20;
    QString caption = Node->text(0);
    // The same count suffix the tooltip shows, so a collapsed group still says how many archives
    // it holds.
    if (!Node->isExpanded()) caption += QStringLiteral(" (%1)").arg(Node->childCount());
    QFont bold = Option.font;
    bold.setBold(true);
    P->setFont(bold);
    const QFontMetrics fm(bold);
    // A name longer than the row is elided; the node's tooltip holds it whole.
    const int right = tree_->viewport()->width() - 4;
    caption = ElidedToWidth(fm, caption, Qt::ElideRight, right - x);
    // Width of the caption as drawn after eliding, so the grey rule starts 8 pixels after the
    // text's actual end.
    const int width = fm.horizontalAdvance(caption);
    P->drawText(QRect(x, r.top(), std::max(0, right - x), r.height()), Qt::AlignVCenter | Qt::AlignLeft, caption);
    const int lineStart = x + width + 8;
    // The rule runs to the same right edge as the caption, 4 pixels inside the viewport, and is
    // drawn only when at least one pixel is left for it; a caption that fills the row gets no
    // rule.
    const int lineEnd = right;
    if (lineEnd > lineStart) {
      P->setPen(QColor(0xB0, 0xB0, 0xB0));
      P->drawLine(lineStart, r.center().y(), lineEnd, r.center().y());
    }
  }

  void PaintArchiveCell(QPainter* P, const QStyleOptionViewItem& Option, int Column,
                        const TKelvaraArchiveDescriptor& A) const {
    // Column 0 shows only the description icon, 18 pixels from the cell's left edge, and only for
    // an archive with a non-empty description. The viewport hook in BindArchivesEvents tests the
    // same band of viewport x, from 17 to 33, both for the hand cursor and for the click that
    // opens the description.
    if (Column == 0) {
      if (!A.Description.empty())
        StripIcon(NormalIcons(), 46).paint(P, QRect(Option.rect.left() + 18, Option.rect.top() + 2, 16, 16));
      return;
    }
    const QString text = ArchiveCellText(A, Column);
    if (text.isEmpty()) return;
    // Four pixels of padding on either side; the text is elided to the width that remains, and the
    // tooltip holds it whole.
    const QRect cell = Option.rect.adjusted(4, 0, -4, 0);
    P->drawText(cell, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                ElidedToWidth(Option.fontMetrics, text, Qt::ElideRight, cell.width()));
  }

  // The tree this delegate paints; it is used for the node lookup, the row walk and the viewport
  // width.
  QTreeWidget* tree_;
};

// True while Node is a node of Tree (a pointer taken before a dialog may be gone after it).
bool TreeHolds(QTreeWidget* Tree, const QTreeWidgetItem* Node) {
  // Compares addresses only and never dereferences Node, so a pointer kept from before a dialog
  // can be tested. The walk covers every node, whether its group is expanded or collapsed.
  for (QTreeWidgetItemIterator it(Tree); *it; ++it)
    if (*it == Node) return true;
  return false;
}

// Groups digits with the English separator whatever the system locale, so 1234567 becomes
// "1,234,567".
QString NumberText(int64_t Value) { return QLocale(QLocale::English).toString(static_cast<qlonglong>(Value)); }

}  // namespace

// dynamic_cast gives null for a null item and for any item that is not a TArchiveNode, and a group
// node returns its null descriptor. Callers therefore get a descriptor for archive rows only.
TKelvaraArchiveDescriptor* TKvbClientMainForm::ArchiveOfNode(const QTreeWidgetItem* Node) {
  const auto* node = dynamic_cast<const TArchiveNode*>(Node);
  return node ? node->Archive() : nullptr;
}

// Null for a null row and for any item other than a TSearchHitRow. The returned pointer points
// into the row and lives only as long as the row does.
const TKelvaraArchiveSearchResult* TKvbClientMainForm::SearchHitOfRow(const QTreeWidgetItem* Row) {
  const auto* row = dynamic_cast<const TSearchHitRow*>(Row);
  return row ? &row->Hit() : nullptr;
}

// ---- the page ----

void TKvbClientMainForm::BuildArchivesPage() {
  // A tabbed header sits above a two-page control: page 0 holds the archive list and page 1 the
  // search. These are the same indices the header's two tabs select in TabbedHeader1TabChange.
  auto* page = new QVBoxLayout(RestoreTabsheet);
  page->setContentsMargins(12, 8, 12, 8);
  TabbedHeader1 = new TTabbedHeader(RestoreTabsheet);
  TabbedHeader1->setObjectName(QStringLiteral("TabbedHeader1"));
  TabbedHeader1->SetHeaderCaption(QStringLiteral("Restore Archive"));
  TabbedHeader1->Headers().Add(QStringLiteral("Your Backups"));
  TabbedHeader1->Headers().Add(QStringLiteral("Search for File"));
  TabbedHeader1->setFixedHeight(34);
  page->addWidget(TabbedHeader1);
  WizardPageControl2 = new TWizardPageControl(RestoreTabsheet);
  WizardPageControl2->setDocumentMode(true);
  page->addWidget(WizardPageControl2, 1);

  // The archive list.
  auto* list = new QWidget(WizardPageControl2);
  auto* listLayout = new QVBoxLayout(list);
  listLayout->setContentsMargins(0, 6, 0, 0);
  StoredArchivesTreeview = new QTreeWidget(list);
  StoredArchivesTreeview->setObjectName(QStringLiteral("StoredArchivesTreeview"));
  // Seven columns whose order must match ArchiveCellText and the archive sort tags, where a tag is
  // a column's index plus one.
  StoredArchivesTreeview->setColumnCount(7);
  StoredArchivesTreeview->setHeaderLabels({QStringLiteral("Backup"), QStringLiteral("Date"), QStringLiteral("Age"),
                                           QStringLiteral("Status"), QStringLiteral("Expiry Date"),
                                           QStringLiteral("Content Size"), QStringLiteral("Files")});
  const int widths[] = {200, 125, 80, 80, 100, 110, 80};
  for (int i = 0; i < 7; ++i) StoredArchivesTreeview->setColumnWidth(i, widths[i]);
  // The date and time in full where the font needs more than the designed width.
  const int dateWidth = StoredArchivesTreeview->fontMetrics().horizontalAdvance(QStringLiteral("0000-00-00 00:00:00")) + 16;
  // The designed 125 pixels stay unless the font needs more for the full sample text plus 16
  // pixels of room.
  StoredArchivesTreeview->setColumnWidth(1, std::max(widths[1], dateWidth));
  // No root decoration and no indentation: the delegate draws a group's expand picture itself, and
  // archive rows start at the left edge like their group. Double-click does not expand a group,
  // because it opens the archive instead.
  StoredArchivesTreeview->setRootIsDecorated(false);
  StoredArchivesTreeview->setIndentation(0);
  StoredArchivesTreeview->setItemsExpandable(true);
  StoredArchivesTreeview->setExpandsOnDoubleClick(false);
  StoredArchivesTreeview->setUniformRowHeights(true);
  // Several rows can be selected; StoredArchivesTreeviewChange and the viewport hook keep a
  // multi-selection within the rows of one group.
  StoredArchivesTreeview->setSelectionMode(QAbstractItemView::ExtendedSelection);
  StoredArchivesTreeview->setSelectionBehavior(QAbstractItemView::SelectRows);
  StoredArchivesTreeview->setItemDelegate(new TArchiveRowDelegate(StoredArchivesTreeview));
  // Without mouse tracking the viewport gets no MouseMove while no button is held, so the hand
  // cursor over the description icon would never show.
  StoredArchivesTreeview->viewport()->setMouseTracking(true);
  StoredArchivesHeader = StoredArchivesTreeview->header();
  // A clicked section re-sorts the list in StoredArchivesHeaderSectionClick.
  StoredArchivesHeader->setSectionsClickable(true);
  // "Backup" takes the width the other columns leave: the sections reach the list's edge, so
  // group rows and the rows' backgrounds run across the whole list however wide the window, and
  // a list as wide as its designed columns needs no sideways scrolling.
  GiveFreeWidthToColumn(StoredArchivesTreeview, 0, 120);
  listLayout->addWidget(StoredArchivesTreeview, 1);

  // Shown by LoadArchiveList while a list request runs. KelvaraCSClient1ArchiveListFailed hides it
  // again, and the success handler runs that same method.
  ArchiveWaitPanel = new QWidget(list);
  auto* wait = new QHBoxLayout(ArchiveWaitPanel);
  wait->setContentsMargins(0, 4, 0, 4);
  CircleProgress3 = new TCircleProgress(ArchiveWaitPanel);
  wait->addWidget(CircleProgress3);
  wait->addWidget(PlainLabel(QStringLiteral("Please wait, looking for archives..."), ArchiveWaitPanel));
  wait->addStretch(1);
  ArchiveWaitPanel->hide();
  listLayout->addWidget(ArchiveWaitPanel);

  auto* bottom = new QHBoxLayout;
  DateFilterPanel = new QWidget(list);
  // The box, and below it the "Created between" row when shown: side by side they need more than
  // the section's 800 pixels in this system's fonts, and the box's texts would be cut.
  auto* filter = new QVBoxLayout(DateFilterPanel);
  filter->setContentsMargins(0, 0, 0, 0);
  filter->setSpacing(6);
  // Filled in InitArchivesTranslation; the index of its current item selects the date range in
  // DateRangeComboBoxSelect.
  DateRangeComboBox = new QComboBox(DateFilterPanel);
  DateRangeComboBox->setObjectName(QStringLiteral("DateRangeComboBox"));
  // As wide as its longest item (icon included), also while the "Created between" row shows.
  DateRangeComboBox->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  filter->addWidget(DateRangeComboBox, 0, Qt::AlignLeft);
  // The "Created between" row, shown only while item 1 of the date box is chosen.
  ArcFilterPanel = new QWidget(DateFilterPanel);
  auto* between = new QHBoxLayout(ArcFilterPanel);
  between->setContentsMargins(0, 0, 0, 0);
  between->setSpacing(8);
  between->addWidget(PlainLabel(QStringLiteral("Created between"), ArcFilterPanel));
  ArcFilterDateTimePicker1 = new QDateTimeEdit(ArcFilterPanel);
  ArcFilterDateTimePicker2 = new QDateTimeEdit(ArcFilterPanel);
  for (QDateTimeEdit* picker : {ArcFilterDateTimePicker1, ArcFilterDateTimePicker2}) {
    picker->setCalendarPopup(true);
    picker->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
  }
  // The defaults run from midnight 30 days ago to midnight today. The display shows dates only, so
  // the time part stays at midnight when the user edits the date.
  ArcFilterDateTimePicker1->setDateTime(QDateTime(QDate::currentDate().addDays(-30), QTime(0, 0)));
  ArcFilterDateTimePicker2->setDateTime(QDateTime(QDate::currentDate(), QTime(0, 0)));
  between->addWidget(ArcFilterDateTimePicker1);
  between->addWidget(PlainLabel(QStringLiteral("and"), ArcFilterPanel));
  between->addWidget(ArcFilterDateTimePicker2);
  // Loads the list for the range in the two pickers; pressing Return or Enter in either picker
  // does the same.
  ArcFilterButton = new TAlphaGfxButton(ArcFilterPanel);
  ArcFilterButton->SetCaption(QStringLiteral("Show"));
  ArcFilterButton->setMinimumWidth(70);
  between->addWidget(ArcFilterButton);
  ArcFilterPanel->hide();
  filter->addWidget(ArcFilterPanel);
  bottom->addWidget(DateFilterPanel, 0, Qt::AlignBottom);
  bottom->addStretch(1);
  // The delete and self-extracting archive buttons are hidden, but their enabled state is still
  // kept in step with the selection, like the open button's.
  DeleteArchiveButton = new TAlphaGfxButton(list);
  DeleteArchiveButton->SetCaption(QStringLiteral("Delete Archive..."));
  DeleteArchiveButton->hide();
  BuildSFXButton = new TAlphaGfxButton(list);
  BuildSFXButton->SetCaption(QStringLiteral("Self-Extracting Archive..."));
  BuildSFXButton->hide();
  OpenArchiveButton = new TAlphaGfxButton(list);
  OpenArchiveButton->SetCaption(QStringLiteral("Archive Contents >"));
  OpenArchiveButton->setMinimumWidth(150);
  // Enabled only while exactly one archive row is selected and the tree is enabled; see
  // StoredArchivesTreeviewChange.
  OpenArchiveButton->setEnabled(false);
  bottom->addWidget(DeleteArchiveButton);
  bottom->addWidget(BuildSFXButton);
  bottom->addWidget(OpenArchiveButton);
  for (QWidget* button : {static_cast<QWidget*>(DeleteArchiveButton), static_cast<QWidget*>(BuildSFXButton),
                          static_cast<QWidget*>(OpenArchiveButton)})
    bottom->setAlignment(button, Qt::AlignBottom);
  listLayout->addLayout(bottom);
  WizardPageControl2->addTab(list, QStringLiteral("Archives"));

  // The search.
  auto* search = new QWidget(WizardPageControl2);
  auto* searchLayout = new QVBoxLayout(search);
  searchLayout->setContentsMargins(0, 6, 0, 0);
  auto* exprRow = new QHBoxLayout;
  QLabel* exprLabel = PlainLabel(QStringLiteral("&Search for a file:"), search);
  exprRow->addWidget(exprLabel);
  // Editable, and holds the recent search texts. With NoInsert, pressing Return does not add the
  // typed text; KelvaraCSClient1FileSearchSuccess adds it only once the search has succeeded.
  SearchExprComboBox = new QComboBox(search);
  exprLabel->setBuddy(SearchExprComboBox);
  SearchExprComboBox->setObjectName(QStringLiteral("SearchExprComboBox"));
  SearchExprComboBox->setEditable(true);
  SearchExprComboBox->setInsertPolicy(QComboBox::NoInsert);
  SearchExprComboBox->setMinimumWidth(260);
  exprRow->addWidget(SearchExprComboBox, 1);
  AlphaGfxButton3 = new TAlphaGfxButton(search);
  AlphaGfxButton3->SetCaption(QStringLiteral("&Search"));
  AlphaGfxButton3->SetDefault(true);
  AlphaGfxButton3->setMinimumWidth(90);
  exprRow->addWidget(AlphaGfxButton3);
  searchLayout->addLayout(exprRow);
  auto* dateRow = new QHBoxLayout;
  // Each check box enables its picker through a connection in BindArchivesEvents. The pickers
  // start disabled to match the unchecked boxes, and an unchecked box leaves its bound open in
  // AlphaGfxButton3Click.
  CheckBox1 = new QCheckBox(QStringLiteral("File date newer than"), search);
  DateTimePicker1 = new QDateTimeEdit(search);
  CheckBox2 = new QCheckBox(QStringLiteral("Older than"), search);
  DateTimePicker2 = new QDateTimeEdit(search);
  for (QDateTimeEdit* picker : {DateTimePicker1, DateTimePicker2}) {
    picker->setCalendarPopup(true);
    picker->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    picker->setDateTime(QDateTime(QDate::currentDate(), QTime(0, 0)));
    picker->setEnabled(false);
  }
  dateRow->addWidget(CheckBox1);
  dateRow->addWidget(DateTimePicker1);
  dateRow->addSpacing(16);
  dateRow->addWidget(CheckBox2);
  dateRow->addWidget(DateTimePicker2);
  dateRow->addStretch(1);
  searchLayout->addLayout(dateRow);
  // Five columns whose order matches the search sort tags, where a tag is a column's index plus
  // one.
  FileSearchListview = new TListViewEx(search);
  FileSearchListview->setObjectName(QStringLiteral("FileSearchListview"));
  FileSearchListview->setRootIsDecorated(false);
  FileSearchListview->setHeaderLabels({QStringLiteral("Filename"), QStringLiteral("File Size"),
                                       QStringLiteral("File Date"), QStringLiteral("Backup Name"),
                                       QStringLiteral("Backup Date")});
  const int searchWidths[] = {250, 100, 120, 150, 120};
  for (int i = 0; i < 5; ++i) FileSearchListview->setColumnWidth(i, searchWidths[i]);
  // "File Date" and "Backup Date" hold the date and time in full where the font needs more.
  const int searchDateWidth =
      FileSearchListview->fontMetrics().horizontalAdvance(QStringLiteral("0000-00-00 00:00:00")) + 16;
  for (int column : {2, 4}) FileSearchListview->setColumnWidth(column, std::max(searchWidths[column], searchDateWidth));
  // One row at a time; OpenArcButtonClick and the context menu act on the first selected row only.
  FileSearchListview->setSelectionMode(QAbstractItemView::SingleSelection);
  // The same row colours as the archive tree.
  FileSearchListview->setItemDelegate(new TAlternatingRowDelegate(kSelectedRow, kOddRow, FileSearchListview));
  FileSearchListview->header()->setSectionsClickable(true);
  // "Filename" takes the width the others leave; a long path keeps its end, where paths differ.
  FileSearchListview->header()->setMinimumSectionSize(50);
  GiveFreeWidthToColumn(FileSearchListview, 0, 150);
  FileSearchListview->setTextElideMode(Qt::ElideMiddle);
  searchLayout->addWidget(FileSearchListview, 1);
  auto* searchBottom = new QHBoxLayout;
  SearchWaitPanel = new QWidget(search);
  auto* searchWait = new QHBoxLayout(SearchWaitPanel);
  searchWait->setContentsMargins(0, 0, 0, 0);
  CircleProgress4 = new TCircleProgress(SearchWaitPanel);
  searchWait->addWidget(CircleProgress4);
  searchWait->addWidget(PlainLabel(QStringLiteral("Searching, please wait..."), SearchWaitPanel));
  SearchWaitPanel->hide();
  searchBottom->addWidget(SearchWaitPanel);
  searchBottom->addStretch(1);
  // Enabled only while a result row is selected and the list is enabled.
  OpenArcButton = new TAlphaGfxButton(search);
  OpenArcButton->SetCaption(QStringLiteral("&Open Selected Archive >"));
  OpenArcButton->setMinimumWidth(180);
  OpenArcButton->setEnabled(false);
  searchBottom->addWidget(OpenArcButton);
  searchLayout->addLayout(searchBottom);
  WizardPageControl2->addTab(search, QStringLiteral("Search"));
  WizardPageControl2->Loaded();

  // Context menu of the archive tree, opened by the viewport hook on a right-button release.
  // ArchiveListPopupMenuPopup decides which actions are enabled each time it is about to show.
  ArchiveListPopupMenu = new QMenu(this);
  OpenArchive1 = ArchiveListPopupMenu->addAction(QStringLiteral("Open Archive"));
  ArchiveListPopupMenu->setDefaultAction(OpenArchive1);
  DeleteArchive1 = ArchiveListPopupMenu->addAction(QStringLiteral("Delete Archive..."));
  Buildselfextractingarchive1 = ArchiveListPopupMenu->addAction(QStringLiteral("Build Self-Extracting Archive..."));
  SetComment1 = ArchiveListPopupMenu->addAction(QStringLiteral("Set Comment..."));
  ArchiveListPopupMenu->addSeparator();
  Expand1 = ArchiveListPopupMenu->addAction(QStringLiteral("Expand"));
  Collapse1 = ArchiveListPopupMenu->addAction(QStringLiteral("Collapse"));
  ArchiveListPopupMenu->addSeparator();
  ExpandAll1 = ArchiveListPopupMenu->addAction(QStringLiteral("Expand (All)"));
  CollapseAll1 = ArchiveListPopupMenu->addAction(QStringLiteral("Collapse (All)"));
  ArchiveListPopupMenu->addSeparator();
  Properties2 = ArchiveListPopupMenu->addAction(QStringLiteral("Properties..."));

  // Context menu of the search results; ArchivePopupMenuPopup enables its actions according to the
  // selected hit.
  ArchivePopupMenu = new QMenu(this);
  OpenArchive2 = ArchivePopupMenu->addAction(QStringLiteral("Open Archive"));
  ArchivePopupMenu->addSeparator();
  RestoreSelectedFile1 = ArchivePopupMenu->addAction(QStringLiteral("Restore Selected File..."));
}

void TKvbClientMainForm::InitArchivesResources() {
  if (TResourceModule* module = ResourceModule()) TabbedHeader1->SetIcons(module->AlphaNormalIcons);
  // One strip icon per date box item, in item order. The loop stops at the box's item count, so a
  // call made before the items exist sets nothing. InitArchivesTranslation calls it again after
  // filling the box.
  const int icons[] = {15, 40, 19, 18, 17, 16};
  for (int i = 0; i < DateRangeComboBox->count() && i < 6; ++i)
    DateRangeComboBox->setItemIcon(i, StripIcon(NormalIcons(), icons[i]));
  FileSearchListview->setIconSize(QSize(16, 16));
}

// The items are rebuilt in a fixed order here; their indices 0 to 5 are what
// DateRangeComboBoxSelect and InitArchivesResources key on.
void TKvbClientMainForm::InitArchivesTranslation() {
  const QStringList items = {QStringLiteral("All Backups"), QStringLiteral("Backups created in this time frame..."),
                             QStringLiteral("Backups created during the last 30 days"),
                             QStringLiteral("Backups created during the last 7 days"),
                             QStringLiteral("Backups created since yesterday"), QStringLiteral("Backups created today")};
  // Blocked so that clearing and refilling the box emit no index-change signals.
  const QSignalBlocker block(DateRangeComboBox);
  DateRangeComboBox->clear();
  // Each item is at least 1.3 font heights tall and never under 18 pixels. A font 16 pixels high
  // gives lround(20.8) = 21.
  const int height = static_cast<int>(std::lround(1.3 * DateRangeComboBox->fontMetrics().height()));
  for (const QString& item : items) {
    DateRangeComboBox->addItem(item);
    DateRangeComboBox->setItemData(DateRangeComboBox->count() - 1, QSize(0, std::max(height, 18)), Qt::SizeHintRole);
  }
  // No range chosen: DateRangeComboBoxSelect returns at once on -1. Nothing loads until an item is
  // chosen, either by the user or through SelectDateFilter.
  DateRangeComboBox->setCurrentIndex(-1);
  // Clearing the box dropped its icons, so they are set again for the new items.
  InitArchivesResources();
  // The box and its list as wide as the longest item with its icon, the gap before its text and
  // the box's arrow, measured in this system's font.
  int longest = 0;
  for (const QString& item : items) longest = std::max(longest, DateRangeComboBox->fontMetrics().horizontalAdvance(item));
  DateRangeComboBox->setMinimumWidth(longest + 16 + 8 + 44);
  DateRangeComboBox->view()->setMinimumWidth(longest + 16 + 8 + 24);
}

void TKvbClientMainForm::PrepareArchivesPage() {
  // The page always opens on the archive list. Both sort tags are a column index plus one, with
  // the sign giving the direction, so 1 means column 0 ascending.
  TabbedHeader1->SetActivePage(0);
  WizardPageControl2->SetTabIndex(0);
  ArchiveSortTag = 1;
  SearchSortTag = 1;
  ShowSortImage(StoredArchivesTreeview, 0, MiniIcon(kMiniIconSortAscending));
  ShowSortImage(FileSearchListview, 0, FileIcon(kFileIconSortAscending));
}

void TKvbClientMainForm::BindArchivesEvents() {
  // Wraps a member handler so that each signal runs it through RunShowingErrors with this form.
  auto guarded = [this](void (TKvbClientMainForm::*Handler)()) {
    return [this, Handler] { RunShowingErrors([&] { (this->*Handler)(); }, this); };
  };
  connect(TabbedHeader1, &TTabbedHeader::OnTabChange, this, guarded(&TKvbClientMainForm::TabbedHeader1TabChange));
  connect(WizardPageControl2, &TWizardPageControl::OnChange, this,
          guarded(&TKvbClientMainForm::WizardPageControl2Change));
  // activated fires only for a choice the user makes. SelectDateFilter and the refill in
  // InitArchivesTranslation therefore never start a load.
  connect(DateRangeComboBox, QOverload<int>::of(&QComboBox::activated), this,
          guarded(&TKvbClientMainForm::DateRangeComboBoxSelect));
  connect(ArcFilterButton, &QAbstractButton::clicked, this, guarded(&TKvbClientMainForm::ArcFilterButtonClick));
  for (QDateTimeEdit* picker : {ArcFilterDateTimePicker1, ArcFilterDateTimePicker2}) {
    // Return or Enter in a date picker applies the range as the Show button would. The callback
    // returns true for those keys and false for every other event.
    new TEventHook(picker, [this](QObject*, QEvent* e) {
      if (e->type() != QEvent::KeyPress) return false;
      const int key = static_cast<QKeyEvent*>(e)->key();
      if (key != Qt::Key_Return && key != Qt::Key_Enter) return false;
      RunShowingErrors([this] { ArcFilterButtonClick(); }, this);
      return true;
    });
  }
  connect(StoredArchivesTreeview, &QTreeWidget::itemSelectionChanged, this,
          guarded(&TKvbClientMainForm::StoredArchivesTreeviewChange));
  connect(StoredArchivesTreeview, &QTreeWidget::itemDoubleClicked, this,
          guarded(&TKvbClientMainForm::StoredArchivesTreeviewDblClick));
  // Expanding or collapsing changes a group's picture and count suffix and the stripe order of
  // every row below it, so the whole viewport is repainted.
  connect(StoredArchivesTreeview, &QTreeWidget::itemExpanded, StoredArchivesTreeview->viewport(),
          QOverload<>::of(&QWidget::update));
  connect(StoredArchivesTreeview, &QTreeWidget::itemCollapsed, StoredArchivesTreeview->viewport(),
          QOverload<>::of(&QWidget::update));
  connect(StoredArchivesHeader, &QHeaderView::sectionClicked, this, [this](int Section) {
    RunShowingErrors([&] { StoredArchivesHeaderSectionClick(Section); }, this);
  });
  // Group rows and cells are drawn against the header's sections and the viewport width, so a
  // resized section repaints the whole viewport.
  connect(StoredArchivesHeader, &QHeaderView::sectionResized, StoredArchivesTreeview->viewport(),
          QOverload<>::of(&QWidget::update));
  // Return and Enter presses are swallowed by returning true and take effect on release instead.
  // Return opens the selected archive when the open button is enabled, and F5 reloads with the
  // current date filter unless the session is busy. Releases always return false.
  new TEventHook(StoredArchivesTreeview, [this](QObject*, QEvent* e) {
    if (e->type() != QEvent::KeyRelease && e->type() != QEvent::KeyPress) return false;
    const int key = static_cast<QKeyEvent*>(e)->key();
    if (e->type() == QEvent::KeyPress) return key == Qt::Key_Return || key == Qt::Key_Enter;
    if (key == Qt::Key_F5 && !client_->IsBusy()) {
      RunShowingErrors([this] { DateRangeComboBoxSelect(); }, this);
    } else if ((key == Qt::Key_Return || key == Qt::Key_Enter) && OpenArchiveButton->isEnabled()) {
      RunShowingErrors([this] { OpenArchive1Click(); }, this);
    }
    return false;
  });
  new TEventHook(StoredArchivesTreeview->viewport(), [this](QObject*, QEvent* e) {
    auto* viewport = StoredArchivesTreeview->viewport();
    if (e->type() == QEvent::MouseMove) {
      const QPoint pos = static_cast<QMouseEvent*>(e)->position().toPoint();
      const TKelvaraArchiveDescriptor* a = ArchiveOfNode(StoredArchivesTreeview->itemAt(pos));
      // The hand cursor shows only over the description icon's band, x from 17 to 33, of an
      // archive that has a description; everywhere else the arrow is set back.
      const bool zone = a && !a->Description.empty() && pos.x() >= 17 && pos.x() <= 33;
      viewport->setCursor(zone ? Qt::PointingHandCursor : Qt::ArrowCursor);
      return false;
    }
    if (e->type() == QEvent::MouseButtonPress) {
      auto* m = static_cast<QMouseEvent*>(e);
      const QPoint pos = m->position().toPoint();
      if (m->button() == Qt::RightButton) return true;  // the release selects
      // Ctrl and Shift add to the selection only among siblings; elsewhere they start anew.
      if (m->button() == Qt::LeftButton && (m->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier))) {
        QTreeWidgetItem* target = StoredArchivesTreeview->itemAt(pos);
        const QList<QTreeWidgetItem*> selected = StoredArchivesTreeview->selectedItems();
        // A Ctrl or Shift click on a row of another group, or on a group row while archive rows
        // are selected, clears the selection and makes the target current without selecting it.
        // The click then goes on to the tree, which starts a new selection from there.
        if (target && !selected.isEmpty() && selected.first()->parent() != target->parent()) {
          StoredArchivesTreeview->clearSelection();
          StoredArchivesTreeview->setCurrentItem(target, 0, QItemSelectionModel::NoUpdate);
        }
      }
      const TKelvaraArchiveDescriptor* a = ArchiveOfNode(StoredArchivesTreeview->itemAt(pos));
      if (m->button() == Qt::LeftButton && a && !a->Description.empty() && pos.x() >= 17 && pos.x() <= 33) {
        // A copy is taken because the modal dialog runs its own event loop, during which a newly
        // loaded list can delete the node and its descriptor.
        const TKelvaraArchiveDescriptor shown = *a;
        RunShowingErrors([&] {
          TShowBackupDescForm form(this);
          form.SetBackupTitle(shown.BackupName);
          form.SetBackupDate(shown.CreationDate);
          form.SetDescription(shown.Description);
          form.ShowModal();
        }, this);
        // The click is consumed, so opening the description does not change the selection.
        return true;
      }
      return false;
    }
    // A right-button release selects the row under the mouse unless it is already selected, so
    // right-clicking inside a multi-selection keeps it. Over empty space the menu opens too and
    // acts on the selection as it stands.
    if (e->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(e)->button() == Qt::RightButton) {
      const QPoint pos = static_cast<QMouseEvent*>(e)->position().toPoint();
      if (QTreeWidgetItem* node = StoredArchivesTreeview->itemAt(pos)) {
        if (!node->isSelected()) {
          StoredArchivesTreeview->clearSelection();
          StoredArchivesTreeview->setCurrentItem(node);
          node->setSelected(true);
        }
      }
      ArchiveListPopupMenu->popup(viewport->mapToGlobal(pos));
      return true;
    }
    return false;
  });
  // The enabled state is worked out each time the menu shows, from the selection at that moment.
  connect(ArchiveListPopupMenu, &QMenu::aboutToShow, this, guarded(&TKvbClientMainForm::ArchiveListPopupMenuPopup));
  connect(OpenArchive1, &QAction::triggered, this, guarded(&TKvbClientMainForm::OpenArchive1Click));
  // The button and the menu item share one handler; delete and the self-extracting archive below
  // are wired the same way.
  connect(OpenArchiveButton, &QAbstractButton::clicked, this, guarded(&TKvbClientMainForm::OpenArchive1Click));
  connect(DeleteArchive1, &QAction::triggered, this, guarded(&TKvbClientMainForm::DeleteArchive1Click));
  connect(DeleteArchiveButton, &QAbstractButton::clicked, this, guarded(&TKvbClientMainForm::DeleteArchive1Click));
  connect(Buildselfextractingarchive1, &QAction::triggered, this,
          guarded(&TKvbClientMainForm::Buildselfextractingarchive1Click));
  connect(BuildSFXButton, &QAbstractButton::clicked, this,
          guarded(&TKvbClientMainForm::Buildselfextractingarchive1Click));
  connect(SetComment1, &QAction::triggered, this, guarded(&TKvbClientMainForm::SetComment1Click));
  connect(Properties2, &QAction::triggered, this, guarded(&TKvbClientMainForm::Properties2Click));
  connect(Expand1, &QAction::triggered, this, guarded(&TKvbClientMainForm::Expand1Click));
  connect(Collapse1, &QAction::triggered, this, guarded(&TKvbClientMainForm::Collapse1Click));
  connect(ExpandAll1, &QAction::triggered, this, guarded(&TKvbClientMainForm::ExpandAll1Click));
  connect(CollapseAll1, &QAction::triggered, this, guarded(&TKvbClientMainForm::CollapseAll1Click));

  connect(AlphaGfxButton3, &QAbstractButton::clicked, this, guarded(&TKvbClientMainForm::AlphaGfxButton3Click));
  connect(SearchExprComboBox->lineEdit(), &QLineEdit::returnPressed, this,
          guarded(&TKvbClientMainForm::AlphaGfxButton3Click));
  // Checking a box enables its picker, and unchecking disables it again.
  connect(CheckBox1, &QCheckBox::toggled, DateTimePicker1, &QWidget::setEnabled);
  connect(CheckBox2, &QCheckBox::toggled, DateTimePicker2, &QWidget::setEnabled);
  connect(FileSearchListview->header(), &QHeaderView::sectionClicked, this, [this](int Column) {
    RunShowingErrors([&] { FileSearchListviewColumnClick(Column); }, this);
  });
  connect(FileSearchListview, &QTreeWidget::itemSelectionChanged, this,
          guarded(&TKvbClientMainForm::FileSearchListviewSelectItem));
  FileSearchListview->setContextMenuPolicy(Qt::CustomContextMenu);
  // The menu opens wherever the right click lands; ArchivePopupMenuPopup disables its actions when
  // no row is selected.
  connect(FileSearchListview, &QWidget::customContextMenuRequested, this, [this](const QPoint& Pos) {
    ArchivePopupMenu->popup(FileSearchListview->viewport()->mapToGlobal(Pos));
  });
  connect(ArchivePopupMenu, &QMenu::aboutToShow, this, guarded(&TKvbClientMainForm::ArchivePopupMenuPopup));
  connect(OpenArchive2, &QAction::triggered, this, guarded(&TKvbClientMainForm::OpenArcButtonClick));
  connect(OpenArcButton, &QAbstractButton::clicked, this, guarded(&TKvbClientMainForm::OpenArcButtonClick));
  connect(RestoreSelectedFile1, &QAction::triggered, this, guarded(&TKvbClientMainForm::RestoreSelectedFile1Click));

  TKelvaraCSClient& c = *client_;
  c.OnArchiveList = [this](TKelvaraCSClient&) { KelvaraCSClient1ArchiveList(); };
  // The error code and message are dropped; the handler only leaves the waiting state.
  c.OnArchiveListFailed = [this](TKelvaraCSClient&, int32_t, const std::string&) {
    KelvaraCSClient1ArchiveListFailed();
  };
  // The tree's rows point at the component's archive descriptors, which go right after this
  // event: the rows go first, so that no repaint draws a freed descriptor.
  c.OnArchiveListCleared = [this](TKelvaraCSClient&) { ClearArchiveTree(); };
  // Each of these four handlers returns early while the session is shutting down.
  c.OnArchiveDeleteSuccess = [this](TKelvaraCSClient&) { KelvaraCSClient1ArchiveDeleteSuccess(); };
  c.OnArchiveDeleteFailed = [this](TKelvaraCSClient&) { KelvaraCSClient1ArchiveDeleteFailed(); };
  c.OnFileSearchSuccess = [this](TKelvaraCSClient&) { KelvaraCSClient1FileSearchSuccess(); };
  c.OnFileSearchFailed = [this](TKelvaraCSClient&) { KelvaraCSClient1FileSearchFailed(); };
}

// Page 1 of WizardPageControl2 is the search. This also returns false before the page control is
// built.
bool TKvbClientMainForm::SearchPageActive() const {
  return WizardPageControl2 && WizardPageControl2->currentIndex() == 1;
}

void TKvbClientMainForm::TabbedHeader1TabChange() {
  // Ignored while the session shuts down.
  if (client_->ShuttingDown) return;
  const int tab = TabbedHeader1->ActivePage();
  // Any tab other than 1 shows the archive list, and focus moves to the main control of the page
  // shown.
  WizardPageControl2->SetTabIndex(tab == 1 ? 1 : 0);
  if (tab == 1) {
    SearchExprComboBox->setFocus();
  } else {
    StoredArchivesTreeview->setFocus();
  }
}

void TKvbClientMainForm::WizardPageControl2Change() {
  // The restore page stays the same page: an open help window follows its sub-page here.
  if (WizardPageControl1->currentIndex() == MainPageRestore) UpdateHelp(this, HelpTopic());
}

// Acts only on the sub-page currently showing; the header is switched on or off either way.
void TKvbClientMainForm::SetArchivesControlsEnabled(bool Value) {
  SetRestoreSubPageControlsEnabled(SearchPageActive(), Value);
}

void TKvbClientMainForm::SetRestoreSubPageControlsEnabled(bool Search, bool Value) {
  TabbedHeader1->setEnabled(Value);
  if (Search) {
    AlphaGfxButton3->setEnabled(Value);
    // Re-enabling keeps the open button off while no result row is selected.
    OpenArcButton->setEnabled(Value && !FileSearchListview->selectedItems().isEmpty());
    FileSearchListview->setEnabled(Value);
    return;
  }
  DateRangeComboBox->setEnabled(Value);
  StoredArchivesTreeview->setEnabled(Value);
  if (Value) {
    // Re-enabling goes through the selection handler, so the three buttons come back only for a
    // single selected archive.
    StoredArchivesTreeviewChange();
  } else {
    for (TAlphaGfxButton* b : {OpenArchiveButton, DeleteArchiveButton, BuildSFXButton}) b->setEnabled(false);
  }
}

// ---- the recent searches and the date filter ----

void TKvbClientMainForm::AddRecentSearch(const QString& Text) { SearchExprComboBox->addItem(Text); }

// Returned in the box's order; searches insert at the top, so newer texts come first.
QStringList TKvbClientMainForm::RecentSearches() const {
  QStringList list;
  for (int i = 0; i < SearchExprComboBox->count(); ++i) list << SearchExprComboBox->itemText(i);
  return list;
}

// -1 when no range is chosen.
int TKvbClientMainForm::SelectedDateFilter() const { return DateRangeComboBox->currentIndex(); }

void TKvbClientMainForm::SelectDateFilter(int Index) {
  const QSignalBlocker block(DateRangeComboBox);
  // Any index outside the items becomes -1, meaning no range. Signals are blocked and the "Created
  // between" row is not shown here; nothing loads until DateRangeComboBoxSelect runs.
  DateRangeComboBox->setCurrentIndex(Index >= 0 && Index < DateRangeComboBox->count() ? Index : -1);
}

// Reloads with the range currently chosen. It does nothing while the restore page is not showing
// or no range is chosen.
void TKvbClientMainForm::ReloadArchiveList() { DateRangeComboBoxSelect(); }

// ---- loading the list ----

void TKvbClientMainForm::DateRangeComboBoxSelect() {
  // Acts only while the restore page is showing.
  if (WizardPageControl1->currentIndex() != MainPageRestore) return;
  const int item = DateRangeComboBox->currentIndex();
  if (item < 0) return;
  // The first choice of item 1 empties the tree, shows the pickers and moves focus to Show, then
  // still loads with the pickers' current range below. Choosing item 1 again while the pickers
  // show just reloads. Any other item hides the pickers.
  if (item == 1 && ArcFilterPanel->isHidden()) {
    ClearArchiveTree();
    ArcFilterPanel->show();
    ArcFilterButton->setFocus();
  } else if (item != 1) {
    ArcFilterPanel->hide();
  }
  // TDateTime counts in days, so flooring gives today's midnight and "today - 7" is midnight seven
  // days back. Item 0 keeps the defaults, sending 0 as the lower bound and a point 5000 days after
  // today as the upper one.
  const TDateTime today = std::floor(NowDateTime());
  TDateTime from = 0;
  TDateTime to = today + 5000;
  switch (item) {
    case 1:
      // Item 1 takes the first picker's full date and time, normally midnight, whereas the Show
      // button takes only its date at midnight.
      from = QtToDateTime(ArcFilterDateTimePicker1->dateTime());
      to = EndOfDay(ArcFilterDateTimePicker2->date());
      break;
    case 2: from = today - 30; break;
    case 3: from = today - 7; break;
    case 4: from = today - 1; break;
    case 5: from = today; break;
    default: break;
  }
  LoadArchiveList(from, to);
}

void TKvbClientMainForm::ArcFilterButtonClick() {
  // If both pickers show the same day, the range runs from that day's midnight to the next
  // midnight, one whole day.
  const TDateTime from = QtToDateTime(QDateTime(ArcFilterDateTimePicker1->date(), QTime(0, 0)));
  const TDateTime to = EndOfDay(ArcFilterDateTimePicker2->date());
  // A second date before the first is refused with a message and no request is sent; equal dates
  // are allowed.
  if (ArcFilterDateTimePicker2->date() < ArcFilterDateTimePicker1->date()) {
    KelvaraMessageBox(QStringLiteral("Invalid archive creation dates specified, the second date lies before the "
                                     "first, please correct your input and try again."),
                      QStringLiteral("Error"), TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Error, this);
    return;
  }
  LoadArchiveList(from, to);
}

void TKvbClientMainForm::LoadArchiveList(TDateTime From, TDateTime To) {
  // Cleared here; OpenArchive1Click and OpenArcButtonClick set it after leaving the list for an
  // archive.
  ArchiveListStale = false;
  // The request goes out first. Its replies, OnArchiveList or OnArchiveListFailed, run
  // KelvaraCSClient1ArchiveListFailed, which undoes the waiting state set up below.
  client_->ListBackups(From, To);
  if (WizardPageControl1->currentIndex() != MainPageRestore) WizardPageControl1->SetTabIndex(MainPageRestore);
  WizardPageControl2->SetTabIndex(0);
  TabbedHeader1->SetActivePage(0);
  // The header stays disabled while waiting, so the search page cannot be reached before the
  // reply.
  TabbedHeader1->setEnabled(false);
  ArchiveWaitPanel->show();
  DateFilterPanel->hide();
  CircleProgress3->SetActive(true);
  CircleProgressTimer->start();
}

void TKvbClientMainForm::ClearArchiveTree() {
  // Also while the window closes: a list the session frees then must leave no row behind.
  StoredArchivesTreeview->clear();
  // The pending node was one of the cleared rows; forgetting it keeps a later delete success from
  // using a freed node.
  PendingDeleteNode = nullptr;
  // This box may not exist yet, so it is cleared only when present.
  if (BackupSequenceComboBox) BackupSequenceComboBox->clear();
}

// Leaves the waiting state LoadArchiveList set up: the spinner stops, the filter comes back and
// the header is enabled again. The success handler runs this first too.
void TKvbClientMainForm::KelvaraCSClient1ArchiveListFailed() {
  CircleProgressTimer->stop();
  CircleProgress3->SetActive(false);
  ArchiveWaitPanel->hide();
  DateFilterPanel->show();
  TabbedHeader1->setEnabled(true);
}

void TKvbClientMainForm::KelvaraCSClient1ArchiveList() {
  if (client_->ShuttingDown) return;
  // The same cleanup as for a failure, then the old rows go before the new ones are built.
  KelvaraCSClient1ArchiveListFailed();
  ClearArchiveTree();
  // The groups made so far, in order of first appearance. An archive joins the group whose caption
  // equals its backup name exactly, so names that differ only in case form separate groups.
  std::vector<QTreeWidgetItem*> groups;
  // Blocked so that building and expanding the tree emit no selection signals;
  // StoredArchivesTreeviewChange runs once at the end instead.
  const QSignalBlocker block(StoredArchivesTreeview);
  for (int32_t i = 0; i < client_->GetArchiveCount(); ++i) {
    TKelvaraArchiveDescriptor* archive = client_->GetArchive(i);
    const QString name = QString::fromStdString(archive->BackupName);
    auto group = std::find_if(groups.begin(), groups.end(), [&](QTreeWidgetItem* g) { return g->text(0) == name; });
    QTreeWidgetItem* parent = nullptr;
    if (group == groups.end()) {
      // A group is a TArchiveNode with no descriptor, made with the inherited constructor and
      // spanning all columns.
      parent = new TArchiveNode(StoredArchivesTreeview, QStringList{name});
      parent->setFirstColumnSpanned(true);
      groups.push_back(parent);
    } else {
      parent = *group;
    }
    auto* node = new TArchiveNode(QStringList{name}, *archive);
    // Sorted among the archives of its group as soon as its data is set.
    int at = 0;
    while (at < parent->childCount() && StoredArchivesTreeviewCompare(parent->child(at), node) <= 0) ++at;
    // The node goes in after every child that compares equal or less, so archives that compare
    // equal keep the component's order. The groups themselves stay in order of first appearance
    // until a header click sorts them.
    parent->insertChild(at, node);
  }
  // Every group starts expanded, and the view scrolls back to the top.
  StoredArchivesTreeview->expandAll();
  if (StoredArchivesTreeview->topLevelItemCount() > 0)
    StoredArchivesTreeview->scrollToItem(StoredArchivesTreeview->topLevelItem(0));
  StoredArchivesTreeviewChange();
}

// ---- sorting ----

int TKvbClientMainForm::StoredArchivesTreeviewCompare(QTreeWidgetItem* A, QTreeWidgetItem* B) const {
  // Tag 1 is the "Backup" column and sorts by sequence. Tags 2 and 3, Date and Age, both sort by
  // creation date; tags 4 to 7 sort by status, expiry date, content size and file count.
  const TKelvaraArchiveDescriptor* a = ArchiveOfNode(A);
  const TKelvaraArchiveDescriptor* b = ArchiveOfNode(B);
  // When either side is a group, the comparison is by caption, case-insensitive, and it returns
  // before the direction is applied, so groups always come in ascending name order.
  if (!a || !b) return A->text(0).compare(B->text(0), Qt::CaseInsensitive);
  int result = 0;
  switch (std::abs(ArchiveSortTag)) {
    case 1: result = Sign(SequenceOf(*a) - SequenceOf(*b)); break;
    case 2:
    case 3: result = Sign(a->CreationDate - b->CreationDate); break;
    case 4: result = Sign(a->Status - b->Status); break;
    case 5: result = Sign(a->ExpiryDate - b->ExpiryDate); break;
    case 6: result = Sign(a->ContentSize - b->ContentSize); break;
    case 7: result = Sign(a->NumFiles - b->NumFiles); break;
    default: break;
  }
  // A negative tag reverses the order. With tag -2, an archive created earlier compares as
  // greater, so the newest comes first.
  return ArchiveSortTag < 0 ? -result : result;
}

void TKvbClientMainForm::StoredArchivesHeaderSectionClick(int Section) {
  // A click on the section already sorted flips the direction, and another section sorts
  // ascending. With tag 3, a click on section 2 gives -3 and a click on section 0 gives 1.
  ArchiveSortTag = std::abs(ArchiveSortTag) == Section + 1 ? -ArchiveSortTag : Section + 1;
  ShowSortImage(StoredArchivesTreeview, Section,
                MiniIcon(ArchiveSortTag > 0 ? kMiniIconSortAscending : kMiniIconSortDescending));
  const QSignalBlocker block(StoredArchivesTreeview);
  auto less = [this](QTreeWidgetItem* x, QTreeWidgetItem* y) { return StoredArchivesTreeviewCompare(x, y) < 0; };
  // Every group is taken out of the tree and stable-sorted by caption. Each group's children are
  // then taken out, stable-sorted by the tag and put back, so equal rows keep their previous
  // order.
  QList<QTreeWidgetItem*> groups;
  std::vector<bool> expanded;
  while (StoredArchivesTreeview->topLevelItemCount() > 0) groups << StoredArchivesTreeview->takeTopLevelItem(0);
  std::stable_sort(groups.begin(), groups.end(), less);
  for (QTreeWidgetItem* group : groups) {
    QList<QTreeWidgetItem*> children = group->takeChildren();
    std::stable_sort(children.begin(), children.end(), less);
    group->addChildren(children);
  }
  StoredArchivesTreeview->addTopLevelItems(groups);
  // The span is set again once the groups are back in the tree.
  for (QTreeWidgetItem* group : groups) group->setFirstColumnSpanned(true);
  // Every group is expanded afterwards, whatever its state before the sort.
  StoredArchivesTreeview->expandAll();
  // Re-runs the selection handler so the buttons match the selection after the rows have moved.
  StoredArchivesTreeviewChange();
}

// ---- selection and commands ----

void TKvbClientMainForm::StoredArchivesTreeviewChange() {
  // Several nodes may be selected only among siblings.
  const QList<QTreeWidgetItem*> selected = StoredArchivesTreeview->selectedItems();
  // Keeps only the rows that share a parent with the current item, or with the last selected row
  // when the current one is not selected; group rows count as siblings of each other. Signals are
  // blocked so the deselecting does not call this handler again.
  if (selected.size() > 1) {
    QTreeWidgetItem* current = StoredArchivesTreeview->currentItem();
    if (!current || !current->isSelected()) current = selected.last();
    const QSignalBlocker block(StoredArchivesTreeview);
    for (QTreeWidgetItem* node : selected)
      if (node->parent() != current->parent()) node->setSelected(false);
    StoredArchivesTreeview->viewport()->update();
  }
  const QList<QTreeWidgetItem*> now = StoredArchivesTreeview->selectedItems();
  // The buttons need exactly one archive row and an enabled tree. A multi-selection disables them
  // even when it holds archives only, although the context menu can still delete it.
  const bool one = now.size() == 1 && ArchiveOfNode(now.first());
  for (TAlphaGfxButton* b : {OpenArchiveButton, DeleteArchiveButton, BuildSFXButton})
    b->setEnabled(one && StoredArchivesTreeview->isEnabled());
}

void TKvbClientMainForm::StoredArchivesTreeviewDblClick() {
  const QList<QTreeWidgetItem*> selected = StoredArchivesTreeview->selectedItems();
  // Only a single selected archive opens; double-clicking a group does nothing, since expanding on
  // double-click is off.
  if (selected.size() == 1 && ArchiveOfNode(selected.first())) OpenArchive1Click();
}

void TKvbClientMainForm::ArchiveListPopupMenuPopup() {
  const QList<QTreeWidgetItem*> selected = StoredArchivesTreeview->selectedItems();
  const bool one = selected.size() == 1 && ArchiveOfNode(selected.first());
  OpenArchive1->setEnabled(one);
  Properties2->setEnabled(one);
  Buildselfextractingarchive1->setEnabled(one);
  SetComment1->setEnabled(one);
  QTreeWidgetItem* focused = StoredArchivesTreeview->currentItem();
  // Delete accepts several rows as long as the current item is an archive; DeleteArchive1Click
  // then refuses if any selected row is a group.
  DeleteArchive1->setEnabled(!selected.isEmpty() && ArchiveOfNode(focused));
  const bool any = StoredArchivesTreeview->topLevelItemCount() > 0;
  ExpandAll1->setEnabled(any);
  CollapseAll1->setEnabled(any);
  Expand1->setEnabled(!selected.isEmpty());
  Collapse1->setEnabled(!selected.isEmpty());
}

namespace {

// An archive row gives its group, a top-level row gives itself, and a null row gives null.
QTreeWidgetItem* GroupOf(QTreeWidgetItem* Node) { return Node && Node->parent() ? Node->parent() : Node; }

}  // namespace

void TKvbClientMainForm::Expand1Click() {
  const QList<QTreeWidgetItem*> selected = StoredArchivesTreeview->selectedItems();
  // Acts on the group of the first selected row only.
  if (!selected.isEmpty()) GroupOf(selected.first())->setExpanded(true);
}

void TKvbClientMainForm::Collapse1Click() {
  const QList<QTreeWidgetItem*> selected = StoredArchivesTreeview->selectedItems();
  if (!selected.isEmpty()) GroupOf(selected.first())->setExpanded(false);
}

void TKvbClientMainForm::ExpandAll1Click() { StoredArchivesTreeview->expandAll(); }
void TKvbClientMainForm::CollapseAll1Click() { StoredArchivesTreeview->collapseAll(); }

bool TKvbClientMainForm::CheckRestoreRights() {
  // Only account type 1 is refused; any other type passes without a message.
  if (client_->AccountType != 1) return true;
  KelvaraMessageBox(QStringLiteral("Restore not allowed.\n\nThis account does not have the sufficient rights to start "
                                   "a restore operation, please contact your system administrator if you want to "
                                   "have a backup restored."),
                    QStringLiteral("Error"), TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Warning, this);
  return false;
}

void TKvbClientMainForm::OpenArchive1Click() {
  const QList<QTreeWidgetItem*> selected = StoredArchivesTreeview->selectedItems();
  if (selected.size() != 1 || !ArchiveOfNode(selected.first())) return;
  if (!CheckRestoreRights()) return;
  // A copy is taken before opening, so the descriptor passed on does not depend on the row staying
  // alive.
  const TKelvaraArchiveDescriptor archive = *ArchiveOfNode(selected.first());
  OpenArchiveContents(archive);
  BackupSequenceComboBox->clear();
  // Set after opening an archive; LoadArchiveList clears it again.
  ArchiveListStale = true;
}

void TKvbClientMainForm::Properties2Click() {
  const QList<QTreeWidgetItem*> selected = StoredArchivesTreeview->selectedItems();
  if (selected.size() != 1 || !ArchiveOfNode(selected.first())) return;
  TArchiveInfoForm form(this);
  form.ShowArchive(*ArchiveOfNode(selected.first()));
}

void TKvbClientMainForm::Buildselfextractingarchive1Click() {
  const QList<QTreeWidgetItem*> selected = StoredArchivesTreeview->selectedItems();
  if (selected.size() != 1 || !ArchiveOfNode(selected.first())) return;
  if (!CheckRestoreRights()) return;
  const TKelvaraArchiveDescriptor archive = *ArchiveOfNode(selected.first());
  // The restore selection is emptied before the dialog opens.
  client_->RestoreSelection.Clear();
  TSFXPrepForm form(*client_, this);
  form.SetBackupName(archive.BackupName);
  form.SetBackupDate(archive.CreationDate);
  form.ArchiveID = archive.ArchiveID;
  // The dialog gets the IDs of every archive in the tree, in tree order, across all groups whether
  // expanded or collapsed.
  for (QTreeWidgetItemIterator it(StoredArchivesTreeview); *it; ++it)
    if (const TKelvaraArchiveDescriptor* listed = ArchiveOfNode(*it)) form.ListedArchives.push_back(listed->ArchiveID);
  form.ShowModal();
}

void TKvbClientMainForm::SetComment1Click() {
  const QList<QTreeWidgetItem*> selected = StoredArchivesTreeview->selectedItems();
  if (selected.size() != 1 || !ArchiveOfNode(selected.first())) return;
  const TKelvaraArchiveDescriptor* archive = ArchiveOfNode(selected.first());
  // The ID is kept by value, because after the modal dialog the row and its descriptor may be
  // gone.
  const TKelvaraArchiveID id = archive->ArchiveID;
  TShowBackupDescForm form(this);
  form.BackupDescMemo->setReadOnly(false);
  form.SetBackupTitle(archive->BackupName);
  form.SetBackupDate(archive->CreationDate);
  form.SetDescription(archive->Description);
  form.SaveButton->show();
  form.CloseButton->setText(QStringLiteral("&Cancel"));
  // Cancel or close leaves everything as it was.
  if (form.ShowModal() != mrOK) return;
  const std::string text = form.GetDescription();
  // The list may have been replaced while the dialog was open, its nodes with it.
  TKelvaraArchiveDescriptor* listed = nullptr;
  for (QTreeWidgetItemIterator it(StoredArchivesTreeview); *it && !listed; ++it) {
    TKelvaraArchiveDescriptor* a = ArchiveOfNode(*it);
    if (a && SameArchiveID(a->ArchiveID, id)) listed = a;
  }
  // If the archive is no longer listed, the new comment is dropped and nothing is sent.
  if (!listed) return;
  client_->SetArchiveComment(id, text);
  // The local copy is updated too, so the repaint shows or hides the description icon at once.
  listed->Description = text;
  StoredArchivesTreeview->viewport()->update();
}

// ---- deleting ----

void TKvbClientMainForm::FreeDeleteWaitForm() {
  // A multi-delete wait form is ended through Finish; any other widget held here is deleted later.
  // The pointer is cleared either way.
  if (!DeleteWaitForm) return;
  if (auto* wait = qobject_cast<TArcDeleteWaitForm*>(DeleteWaitForm.data())) {
    wait->Finish();
  } else {
    DeleteWaitForm->deleteLater();
  }
  DeleteWaitForm = nullptr;
}

void TKvbClientMainForm::DeleteArchive1Click() {
  const QList<QTreeWidgetItem*> selected = StoredArchivesTreeview->selectedItems();
  // Every selected row must be an archive; a group among them cancels the command silently.
  if (selected.isEmpty()) return;
  for (QTreeWidgetItem* node : selected)
    if (!ArchiveOfNode(node)) return;
  if (selected.size() == 1) {
    // For a single deletion, the confirmation defaults to No and adds a warning when the archive
    // is locked.
    const TKelvaraArchiveDescriptor a = *ArchiveOfNode(selected.first());
    QString text = QStringLiteral("Are you sure you want to delete the following archive?\n\nArchive Name: ") +
                   QString::fromStdString(a.BackupName) + QStringLiteral("\nCreation Date: ") +
                   DefaultDateTimeText(a.CreationDate);
    if (a.Locked) text += QStringLiteral("\n\nWarning: Selected archive is needed to restore the backup to its latest state.");
    if (KelvaraMessageBox(text, QStringLiteral("Confirm Delete"), TMessageBoxButtons::YesNo, mrNo,
                          TMessageBoxIcon::Warning, this) != mrYes)
      return;
    // Remembered so the success handler can remove the row. The wait cursor set next is undone by
    // the success or the failure handler.
    PendingDeleteNode = selected.first();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    client_->DeleteArchive(a.ArchiveID);
    return;
  }
  // One warning covers the whole batch if any selected archive is locked.
  const bool locked = std::any_of(selected.begin(), selected.end(), [](QTreeWidgetItem* n) { return ArchiveOfNode(n)->Locked; });
  // Taken before the question: the list may be replaced while it is asked.
  QStringList ids;
  for (QTreeWidgetItem* node : selected) ids << QString::fromStdString(ArchiveIDToStr(ArchiveOfNode(node)->ArchiveID));
  QString text = QStringLiteral("You have selected %1 archives for deletion, do you want to proceed?").arg(selected.size());
  if (locked)
    text += QStringLiteral("\n\nWARNING: At least one of the selected archives is needed to restore the latest version "
                           "of this backup.");
  if (KelvaraMessageBox(text, QStringLiteral("Confirm Delete"), TMessageBoxButtons::YesNo, mrNo,
                        TMessageBoxIcon::Warning, this) != mrYes)
    return;
  // Only one batch may run at a time.
  KELVARA_ASSERT(!DeleteWaitForm);
  auto* wait = new TArcDeleteWaitForm(this);
  DeleteWaitForm = wait;
  wait->ArchiveIDs = ids;
  // Node addresses are stored as integers alongside the IDs, and GetNext hands back one pair per
  // deletion. The success handler checks each address with TreeHolds before touching the node.
  for (QTreeWidgetItem* node : selected) wait->NodeIDs.push_back(reinterpret_cast<intptr_t>(node));
  wait->Start(static_cast<int>(selected.size()));
  wait->show();
  TKelvaraArchiveID id;
  intptr_t nodeID = 0;
  // Only the first deletion starts here; each success starts the next one.
  if (wait->GetNext(id, nodeID)) {
    PendingDeleteNode = reinterpret_cast<QTreeWidgetItem*>(nodeID);
    client_->DeleteArchive(id);
  }
}

void TKvbClientMainForm::KelvaraCSClient1ArchiveDeleteSuccess() {
  if (client_->ShuttingDown) return;
  // The node of the deletion that just finished, taken before the next pair overwrites
  // PendingDeleteNode.
  QTreeWidgetItem* deleted = PendingDeleteNode;
  auto* wait = qobject_cast<TArcDeleteWaitForm*>(DeleteWaitForm.data());
  // No wait form means a single deletion: the wait cursor set in DeleteArchive1Click is restored
  // and the success reported.
  if (!wait) {
    QApplication::restoreOverrideCursor();
    KelvaraMessageBox(QStringLiteral("Archive has been deleted successfully."), QStringLiteral("Information"),
                      TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Information, this);
  } else {
    TKelvaraArchiveID id;
    intptr_t nodeID = 0;
    // With three archives, the click starts the first, and its success starts the second and
    // removes the first row. The second's success starts the third. The third's success finds no
    // next pair, so it closes the form and reports success unless the user cancelled.
    if (wait->GetNext(id, nodeID)) {
      PendingDeleteNode = reinterpret_cast<QTreeWidgetItem*>(nodeID);
      client_->DeleteArchive(id);
    } else {
      // Read before FreeDeleteWaitForm, which lets go of the form.
      const bool cancelled = wait->Cancelled;
      FreeDeleteWaitForm();
      PendingDeleteNode = nullptr;
      if (!cancelled)
        KelvaraMessageBox(QStringLiteral("All selected archives have been deleted successfully."),
                          QStringLiteral("Information"), TMessageBoxButtons::OK, mrNone,
                          TMessageBoxIcon::Information, this);
    }
  }
  // The node may be gone with a list loaded meanwhile.
  if (!deleted || !TreeHolds(StoredArchivesTreeview, deleted)) return;
  // Deleting a tree item takes it out of the tree; a group left with no archives is deleted too.
  QTreeWidgetItem* group = deleted->parent();
  delete deleted;
  if (group && group->childCount() == 0) delete group;
  // The buttons follow the selection once rows have been removed.
  StoredArchivesTreeviewChange();
}

void TKvbClientMainForm::KelvaraCSClient1ArchiveDeleteFailed() {
  if (client_->ShuttingDown) return;
  // A failure ends a batch: the remaining archives are not requested, every override cursor is
  // popped and the failed row stays in the tree.
  FreeDeleteWaitForm();
  PendingDeleteNode = nullptr;
  while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
  KelvaraMessageBox(QStringLiteral("Could not delete the selected archive."), QStringLiteral("Error"),
                    TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Error, this);
}

// ---- the search ----

void TKvbClientMainForm::AlphaGfxButton3Click() {
  // The trimmed text is kept for the history, which is updated only after the search succeeds.
  LastSearchText = SearchExprComboBox->currentText().trimmed();
  // An empty text searches for "*", and a text without a star gets one appended: "report" becomes
  // "report*", while "*.doc" is sent as typed.
  QString pattern = LastSearchText.isEmpty() ? QStringLiteral("*") : LastSearchText;
  if (!pattern.contains(QLatin1Char('*'))) pattern += QLatin1Char('*');
  // An unchecked box leaves its bound open, with 0 below and the start of 2050 above. A checked
  // box takes its picker's date and time, normally midnight of the chosen day.
  const TDateTime from = CheckBox1->isChecked() ? QtToDateTime(DateTimePicker1->dateTime()) : 0;
  const TDateTime to = CheckBox2->isChecked() ? QtToDateTime(DateTimePicker2->dateTime()) : EncodeDateTime(2050, 1, 1);
  client_->SearchFile(pattern.toStdString(), from, to);
  // Only the spinner shows; the search controls stay enabled while the search runs.
  SearchWaitPanel->show();
  CircleProgress4->SetActive(true);
  CircleProgressTimer->start();
}

void TKvbClientMainForm::KelvaraCSClient1FileSearchFailed() {
  if (client_->ShuttingDown) return;
  // The same waiting state is left as on success, followed by the error message.
  CircleProgressTimer->stop();
  CircleProgress4->SetActive(false);
  SearchWaitPanel->hide();
  KelvaraMessageBox(QStringLiteral("File search failed, unknown error."), QStringLiteral("Error"),
                    TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Error, this);
}

void TKvbClientMainForm::KelvaraCSClient1FileSearchSuccess() {
  if (client_->ShuttingDown) return;
  CircleProgressTimer->stop();
  CircleProgress4->SetActive(false);
  SearchWaitPanel->hide();
  // The text is added only when not already present, compared exactly and case-sensitively; it
  // goes in at the top and becomes the current item.
  if (!LastSearchText.isEmpty() && SearchExprComboBox->findText(LastSearchText, Qt::MatchFixedString | Qt::MatchCaseSensitive) < 0) {
    SearchExprComboBox->insertItem(0, LastSearchText);
    // At 15 entries the fifteenth, the oldest, is removed, so 14 items that gain one go back to
    // 14.
    if (SearchExprComboBox->count() > kRecentSearchMax) SearchExprComboBox->removeItem(kRecentSearchMax);
    SearchExprComboBox->setCurrentIndex(0);
  }
  // Blocked so that clearing and filling emit no selection signals; FileSearchListviewSelectItem
  // runs once at the end.
  const QSignalBlocker block(FileSearchListview);
  FileSearchListview->clear();
  QList<QTreeWidgetItem*> rows;
  for (int32_t i = 0; i < client_->SearchResults.Count(); ++i) {
    const TKelvaraArchiveSearchResult* hit = client_->SearchResults.GetItem(i);
    auto* row = new TSearchHitRow(*hit);
    row->setText(0, QString::fromStdString(hit->FileName));
    // A folder shows no size.
    row->setText(1, hit->IsFolder ? QString() : NumberText(hit->FileSize));
    row->setText(2, DefaultDateTimeText(hit->LastModified));
    row->setText(3, QString::fromStdString(hit->BackupName));
    row->setText(4, DefaultDateTimeText(hit->ArchiveDate));
    row->setIcon(0, FileIcon(hit->IsFolder ? kFileIconFolder : kFileIconFile));
    rows << row;
  }
  FileSearchListview->addTopLevelItems(rows);
  // -1 re-sorts by the current tag without flipping it.
  FileSearchListviewColumnClick(-1);
  FileSearchListviewSelectItem();
}

void TKvbClientMainForm::FileSearchListviewColumnClick(int Column) {
  // Column -1 sorts again by the current column.
  if (Column >= 0) {
    // The same toggle as the archive header: a second click on the sorted column reverses, and
    // another column starts ascending. Tags 1 and 4 compare file and backup names
    // case-insensitively; tags 2, 3 and 5 compare size and the two dates numerically.
    SearchSortTag = std::abs(SearchSortTag) == Column + 1 ? -SearchSortTag : Column + 1;
    ShowSortImage(FileSearchListview, Column,
                  FileIcon(SearchSortTag > 0 ? kFileIconSortAscending : kFileIconSortDescending));
  }
  auto compare = [this](QTreeWidgetItem* x, QTreeWidgetItem* y) {
    const TKelvaraArchiveSearchResult* a = SearchHitOfRow(x);
    const TKelvaraArchiveSearchResult* b = SearchHitOfRow(y);
    int r = 0;
    switch (std::abs(SearchSortTag)) {
      case 1: r = QString::fromStdString(a->FileName).compare(QString::fromStdString(b->FileName), Qt::CaseInsensitive); break;
      case 2: r = Sign(a->FileSize - b->FileSize); break;
      case 3: r = Sign(a->LastModified - b->LastModified); break;
      case 4: r = QString::fromStdString(a->BackupName).compare(QString::fromStdString(b->BackupName), Qt::CaseInsensitive); break;
      case 5: r = Sign(a->ArchiveDate - b->ArchiveDate); break;
      default: break;
    }
    // A negative tag reverses the order; the stable sort keeps equal rows in their previous order.
    return (SearchSortTag < 0 ? -r : r) < 0;
  };
  const QSignalBlocker block(FileSearchListview);
  // The rows are taken out and added back in sorted order, with signals blocked. The current row
  // is remembered, then made current and selected again afterwards.
  QTreeWidgetItem* current = FileSearchListview->currentItem();
  QList<QTreeWidgetItem*> rows;
  while (FileSearchListview->topLevelItemCount() > 0) rows << FileSearchListview->takeTopLevelItem(0);
  std::stable_sort(rows.begin(), rows.end(), compare);
  FileSearchListview->addTopLevelItems(rows);
  if (current) {
    FileSearchListview->setCurrentItem(current);
    current->setSelected(true);
  }
}

void TKvbClientMainForm::FileSearchListviewSelectItem() {
  // Needs a selected row and an enabled list.
  OpenArcButton->setEnabled(!FileSearchListview->selectedItems().isEmpty() && FileSearchListview->isEnabled());
}

void TKvbClientMainForm::ArchivePopupMenuPopup() {
  const QList<QTreeWidgetItem*> selected = FileSearchListview->selectedItems();
  const TKelvaraArchiveSearchResult* hit = selected.isEmpty() ? nullptr : SearchHitOfRow(selected.first());
  OpenArchive2->setEnabled(hit != nullptr);
  // Restoring a single file is offered only for a hit that is not a folder.
  RestoreSelectedFile1->setEnabled(hit && !hit->IsFolder);
}

void TKvbClientMainForm::OpenArcButtonClick() {
  const QList<QTreeWidgetItem*> selected = FileSearchListview->selectedItems();
  if (selected.isEmpty()) return;
  if (!CheckRestoreRights()) return;
  const TKelvaraArchiveSearchResult* hit = SearchHitOfRow(selected.first());
  // The sequence box and the selection path are cleared before the archive opens.
  BackupSequenceComboBox->clear();
  SelectionPath->clear();
  // A descriptor is built from the hit with only the name, creation date and ID set; every other
  // field keeps its default.
  TKelvaraArchiveDescriptor archive;
  archive.BackupName = hit->BackupName;
  archive.CreationDate = hit->ArchiveDate;
  archive.ArchiveID = hit->ArchiveID;
  OpenArchiveContents(archive);
  // Set as after opening from the archive list; LoadArchiveList clears it.
  ArchiveListStale = true;
}

}  // namespace kelvara
