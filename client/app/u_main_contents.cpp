// TKvbClientMainForm: an archive's contents, the restore folders and the restore run.
#include <sys/stat.h>

#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSplitter>
#include <QTextBlock>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "client/app/ArchiveDialogSupport.h"
#include "client/app/common/FilePicker.h"
#include "client/app/RestorePageSupport.h"
#include "client/app/common/DialogFrame.h"
#include "client/app/common/KelvaraMessageBox.h"
#include "client/app/common/ModalResult.h"
#include "client/app/common/RebuildOutOfSight.h"
#include "client/app/common/SlotGuard.h"
#include "client/app/common/u_overwrite.h"
#include "client/app/u_filedescinfo.h"
#include "client/app/u_fileselectfilter.h"
#include "client/app/u_main.h"
#include "client/app/u_netconnect.h"
#include "client/app/u_resources.h"
#include "code/DateTexts.h"
#include "code/Tools.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/EnhControls.h"
#include "controls/GfxPageHeader.h"
#include "controls/ListViewEx.h"
#include "controls/WizardPageControl.h"
#include "controls/TextMayBeCut.h"
#include "platform/NetworkShare.h"

namespace kelvara {

namespace {

// Holds a pointer cast to quintptr: a folder node's TTreeNodeFileItems, a list row's file
// descriptor or a folder row's folder descriptor. The image number sits next to it under
// kImageRole.
constexpr int kDataRole = Qt::UserRole;
constexpr int kImageRole = Qt::UserRole + 1;
// AddRestoreLog starts dropping the oldest line once the log holds more than this many blocks.
constexpr int kMaxLogLines = 4000;
// Backup names longer than this are cut for the contents title. A 100-character name shows its
// first 80 characters followed by "...".
constexpr int kTitleNameLength = 80;

// The name of an entry without its folder parts.
std::string LastPart(const std::string& Name) {
  // "docs/a/b.txt" gives "b.txt" and a name without a slash comes back whole. A name ending in '/'
  // gives an empty string.
  const size_t slash = Name.rfind('/');
  return slash == std::string::npos ? Name : Name.substr(slash + 1);
}

// Removes every trailing slash but keeps a lone "/", so the root stays a path: "/data//" becomes
// "/data" and "/" stays "/".
std::string WithoutTrailingSlash(const std::string& Path) {
  std::string p = Path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Long date and long time joined by a comma. It is used for the date label and for each entry of
// the sequence box.
QString LongDateTime(TDateTime Value) {
  return QString::fromStdString(FormatLongDate(Value) + ", " + FormatLongTime(Value));
}

// Image 2 gives the full folder icon. Any other number gives its 16x16 disabled pixmap, which is
// how unselected folder nodes look greyed.
QIcon FolderImage(int Image) {
  const QIcon folder = FileIcon(kFileIconFolder, QApplication::style()->standardIcon(QStyle::SP_DirIcon));
  if (Image == 2) return folder;
  return QIcon(folder.pixmap(16, 16, QIcon::Disabled));
}

// Keeps the number in kImageRole beside the icon so the node's state can be read back without
// comparing icons.
void SetNodeImage(QTreeWidgetItem* Node, int Image) {
  Node->setData(0, kImageRole, Image);
  Node->setIcon(0, FolderImage(Image));
}

// The sub-item image of a folder row: 2 a usable restore path, 7 an original folder not found.
void SetRowImage(QTreeWidgetItem* Row, int Image) {
  Row->setData(1, kImageRole, Image);
  Row->setIcon(1, Image == 2 ? FolderImage(2)
                             : QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning));
}

// Gives 0 for a row that was never given an image, which AlphaGfxButton12Click treats the same as
// a missing folder.
int RowImage(const QTreeWidgetItem* Row) { return Row->data(1, kImageRole).toInt(); }

// The drive test of a folder of the archive on this system: a network form ("//server/share")
// counts as present; any other path must be absolute with an existing first component.
bool OriginalFolderFound(const std::string& Path) {
  // A share is connected when the restore starts.
  if (platform::ParseSharePath(Path)) return true;
  // Relative paths and paths holding a backslash count as not found, so their rows need a new
  // restore path.
  if (Path.empty() || Path[0] != '/' || Path.find('\\') != std::string::npos) return false;
  // Only the first component is tested. "/home/user/docs" checks "/home", and "/" has no further
  // slash so "/" itself is checked.
  const size_t next = Path.find('/', 1);
  const std::string first = Path.substr(0, next == std::string::npos ? Path.size() : next);
  // The error_code overload makes an unreadable path count as not found instead of throwing.
  std::error_code ec;
  return std::filesystem::exists(first, ec);
}

// The English locale groups the digits, so 1234567 shows as "1,234,567" whatever the system locale
// is.
QString ByteCountText(int64_t Value) { return QLocale(QLocale::English).toString(static_cast<qlonglong>(Value)); }

// A restored file's path in the words of the folder list: a file written inside the desktop's
// mount of a share is named by its share path, not by the mount's inner folder.
QString ShownRestorePath(const std::string& Path) {
  // An empty answer means the path is not inside such a mount, and it is then shown unchanged.
  const std::string share = platform::DesktopMountSharePath(Path);
  return QString::fromStdString(share.empty() ? Path : share);
}

}  // namespace

// Reads back the pointer that newNode stored in column 0. A null node gives null, and so does a
// node with no data, because an empty variant converts to 0. The list itself is owned by
// ContentsNodeFiles.
TTreeNodeFileItems* TKvbClientMainForm::FilesOfNode(const QTreeWidgetItem* Node) {
  return Node ? reinterpret_cast<TTreeNodeFileItems*>(Node->data(0, kDataRole).value<quintptr>()) : nullptr;
}

// The pointer leads into client_->ArchiveContents. ArchiveContentTreeviewChange stores it on each
// row it builds.
TKelvaraArchiveFileDescriptor* TKvbClientMainForm::FileOfRow(const QTreeWidgetItem* Row) {
  return Row ? reinterpret_cast<TKelvaraArchiveFileDescriptor*>(Row->data(0, kDataRole).value<quintptr>()) : nullptr;
}

// ---- the pages ----

void TKvbClientMainForm::BuildContentsPages() {
  // Contents.
  auto* page = new QVBoxLayout(ArcContentTabSheet);
  // Builds three wizard pages: the contents (folder tree beside a checkable file list), the
  // restore folder choice, and the run with its progress and log. BindContentsEvents connects
  // their signals afterwards.
  page->setContentsMargins(12, 8, 12, 8);
  auto* titleRow = new QHBoxLayout;
  // The wait panel shares the title row. ContentsWaitState shows it in place of the title and
  // ContentsReadyState swaps them back.
  ContentsWaitPanel = new QWidget(ArcContentTabSheet);
  auto* wait = new QHBoxLayout(ContentsWaitPanel);
  wait->setContentsMargins(0, 0, 0, 0);
  CircleProgress2 = new TCircleProgress(ContentsWaitPanel);
  wait->addWidget(CircleProgress2);
  wait->addWidget(PlainLabel(QStringLiteral("Retrieving archive information, please wait..."), ContentsWaitPanel));
  ContentsWaitPanel->hide();
  titleRow->addWidget(ContentsWaitPanel);
  // The title of a long name: elided to the room the window gives, the whole name in its tooltip.
  ContentsTitleLabel = new TElidedLabel(ArcContentTabSheet);
  ContentsTitleLabel->setObjectName(QStringLiteral("ContentsTitleLabel"));
  QFont bold = ContentsTitleLabel->font();
  bold.setBold(true);
  ContentsTitleLabel->setFont(bold);
  titleRow->addWidget(ContentsTitleLabel);
  titleRow->addSpacing(16);
  ContentsDateLabel = PlainLabel(QString(), ArcContentTabSheet);
  titleRow->addWidget(ContentsDateLabel);
  // Stays hidden until ContentsReadyState finds at least two archives of the series in it. The
  // date label takes its place otherwise.
  BackupSequenceComboBox = new QComboBox(ArcContentTabSheet);
  BackupSequenceComboBox->setObjectName(QStringLiteral("BackupSequenceComboBox"));
  BackupSequenceComboBox->setMinimumWidth(260);
  BackupSequenceComboBox->hide();
  titleRow->addWidget(BackupSequenceComboBox);
  titleRow->addStretch(1);
  page->addLayout(titleRow);
  ContentsSplitter = new QSplitter(Qt::Horizontal, ArcContentTabSheet);
  ArchiveContentTreeview = new QTreeWidget(ContentsSplitter);
  ArchiveContentTreeview->setObjectName(QStringLiteral("ArchiveContentTreeview"));
  ArchiveContentTreeview->setHeaderHidden(true);
  ArchiveContentTreeview->setSelectionMode(QAbstractItemView::SingleSelection);
  ArchiveContentTreeview->setContextMenuPolicy(Qt::NoContextMenu);
  ArchiveContentListview = new TListViewEx(ContentsSplitter);
  ArchiveContentListview->setObjectName(QStringLiteral("ArchiveContentListview"));
  ArchiveContentListview->setRootIsDecorated(false);
  ArchiveContentListview->setHeaderLabels({QStringLiteral("Filename"), QStringLiteral("Size"),
                                           QStringLiteral("Last Modified"), QStringLiteral("Status")});
  // Widths for Filename, Size, Last Modified and Status, in that order.
  const int widths[] = {200, 100, 135, 110};
  for (int i = 0; i < 4; ++i) ArchiveContentListview->setColumnWidth(i, widths[i]);
  ArchiveContentListview->setSelectionMode(QAbstractItemView::SingleSelection);
  // Rows alternate between the two colours.
  ArchiveContentListview->setItemDelegate(
      new TAlternatingRowDelegate(BgrColour(0xEDA27A), BgrColour(0xF0F0F0), ArchiveContentListview));
  ArchiveContentListview->header()->setSectionsClickable(true);
  ArchiveContentListview->setContextMenuPolicy(Qt::CustomContextMenu);
  // "Filename" takes the width the others leave; names and folder paths keep their ends.
  ArchiveContentListview->header()->setMinimumSectionSize(50);
  GiveFreeWidthToColumn(ArchiveContentListview, 0, 120);
  ArchiveContentListview->setTextElideMode(Qt::ElideMiddle);
  ArchiveContentTreeview->setTextElideMode(Qt::ElideMiddle);
  // While the list is disabled (a command runs) it shows a wait text instead of its rows.
  new TEventHook(ArchiveContentListview->viewport(), [this](QObject*, QEvent* e) {
    // The hook only acts while the list is disabled. Returning true keeps the list from painting
    // its rows under the wait text.
    if (e->type() != QEvent::Paint || ArchiveContentListview->isEnabled()) return false;
    QPainter p(ArchiveContentListview->viewport());
    p.fillRect(ArchiveContentListview->viewport()->rect(), Qt::white);
    p.setPen(Qt::black);
    p.drawText(ArchiveContentListview->viewport()->rect(), Qt::AlignCenter, QStringLiteral("Please wait..."));
    return true;
  });
  ContentsSplitter->addWidget(ArchiveContentTreeview);
  ContentsSplitter->addWidget(ArchiveContentListview);
  // Both panes grow with the window, the folders a third of what it gains.
  ContentsSplitter->setStretchFactor(0, 1);
  ContentsSplitter->setStretchFactor(1, 2);
  // Starting widths of the tree and list panes, before any window growth is shared out.
  ContentsSplitter->setSizes({220, 560});
  page->addWidget(ContentsSplitter, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  // Button 9 returns to the archive list and button 6 moves on to the restore folder page.
  AlphaGfxButton9 = new TAlphaGfxButton(ArcContentTabSheet);
  AlphaGfxButton9->SetCaption(QStringLiteral("< Back"));
  AlphaGfxButton6 = new TAlphaGfxButton(ArcContentTabSheet);
  AlphaGfxButton6->SetCaption(QStringLiteral("Restore >"));
  AlphaGfxButton6->SetDefault(true);
  for (TAlphaGfxButton* b : {AlphaGfxButton9, AlphaGfxButton6}) {
    b->setMinimumWidth(110);
    buttons->addWidget(b);
  }
  page->addLayout(buttons);

  // The right-button hook in BindContentsEvents pops up the tree menu.
  // ArchiveContentTreePopupMenuPopup sets its enabled state just before it shows.
  ArchiveContentTreePopupMenu = new QMenu(this);
  Select1 = ArchiveContentTreePopupMenu->addAction(QStringLiteral("Select Folder"));
  Unselect1 = ArchiveContentTreePopupMenu->addAction(QStringLiteral("Unselect Folder"));
  ArchiveContentTreePopupMenu->addSeparator();
  SelectAll1 = ArchiveContentTreePopupMenu->addAction(QStringLiteral("Select All"));
  UnselectAll1 = ArchiveContentTreePopupMenu->addAction(QStringLiteral("Unselect All"));
  Selectbyfilter1 = ArchiveContentTreePopupMenu->addAction(QStringLiteral("Select by Filter..."));
  ArchiveContentTreePopupMenu->addSeparator();
  CollapseFolder = ArchiveContentTreePopupMenu->addAction(QStringLiteral("Collapse Folder"));
  ExpandFolder = ArchiveContentTreePopupMenu->addAction(QStringLiteral("Expand Folder"));
  ArchiveContentTreePopupMenu->addSeparator();
  CollapseAll = ArchiveContentTreePopupMenu->addAction(QStringLiteral("Collapse (All)"));
  ExpandAll = ArchiveContentTreePopupMenu->addAction(QStringLiteral("Expand (All)"));
  // The list menu opens on customContextMenuRequested. Properties is enabled there only while a
  // row is selected.
  ArchiveContentListPopupMenu = new QMenu(this);
  SelectAll2 = ArchiveContentListPopupMenu->addAction(QStringLiteral("Select All"));
  SelectNone1 = ArchiveContentListPopupMenu->addAction(QStringLiteral("Select None"));
  SelectbyFilter2 = ArchiveContentListPopupMenu->addAction(QStringLiteral("Select by Filter..."));
  ArchiveContentListPopupMenu->addSeparator();
  Properties1 = ArchiveContentListPopupMenu->addAction(QStringLiteral("Properties..."));

  // Restore folders.
  auto* folders = new QVBoxLayout(RestoreFolderSelectTabsheet);
  folders->setContentsMargins(16, 12, 16, 12);
  QLabel* to = PlainLabel(QStringLiteral("Restore to..."), RestoreFolderSelectTabsheet);
  to->setFont(bold);
  folders->addWidget(to);
  folders->addWidget(PlainLabel(
      QStringLiteral("You can restore the files to a different location by changing the restore path below."),
      RestoreFolderSelectTabsheet));
  // Column 0 holds the folder's path in the archive and column 1 the path it will be written to.
  // Each row's data points at the folder descriptor in the contents.
  FolderListview = new TListViewEx(RestoreFolderSelectTabsheet);
  FolderListview->setObjectName(QStringLiteral("FolderListview"));
  FolderListview->setRootIsDecorated(false);
  FolderListview->setHeaderLabels({QStringLiteral("Original Path"), QStringLiteral("Restore Path")});
  FolderListview->setColumnWidth(0, 290);
  FolderListview->setColumnWidth(1, 290);
  FolderListview->setSelectionMode(QAbstractItemView::SingleSelection);
  FolderListview->setTextElideMode(Qt::ElideMiddle);
  // Wide enough for the window's header to show its section links beside the account and server.
  FolderListview->setMinimumWidth(600);
  folders->addWidget(FolderListview, 1);
  auto* change = new QHBoxLayout;
  change->addStretch(1);
  // Starts disabled. Selecting a row in FolderListview enables it.
  AlphaGfxButton10 = new TAlphaGfxButton(RestoreFolderSelectTabsheet);
  AlphaGfxButton10->SetCaption(QStringLiteral("Change Folder..."));
  AlphaGfxButton10->setMinimumWidth(130);
  AlphaGfxButton10->setEnabled(false);
  change->addWidget(AlphaGfxButton10);
  folders->addLayout(change);
  auto* summary = new QGridLayout;
  FolderBackupNameLabel = new TElidedLabel(RestoreFolderSelectTabsheet);
  FolderSelectedFilesLabel = new TElidedLabel(RestoreFolderSelectTabsheet);
  FolderBackupDateLabel = new TElidedLabel(RestoreFolderSelectTabsheet);
  // AlphaGfxButton6Click fills these three labels when the page opens.
  const std::pair<const char*, TElidedLabel*> rows[] = {{"Backup Name", FolderBackupNameLabel},
                                                  {"Selected Files", FolderSelectedFilesLabel},
                                                  {"Backup Date", FolderBackupDateLabel}};
  int r = 0;
  for (const auto& [caption, label] : rows) {
    QLabel* name = PlainLabel(QString::fromLatin1(caption), RestoreFolderSelectTabsheet);
    name->setFont(bold);
    summary->addWidget(name, r, 0);
    summary->addWidget(label, r++, 1);
  }
  summary->setColumnStretch(1, 1);
  folders->addLayout(summary);
  auto* folderButtons = new QHBoxLayout;
  folderButtons->addStretch(1);
  // Button 11 goes back to the contents and button 12 checks the rows and starts the restore.
  AlphaGfxButton11 = new TAlphaGfxButton(RestoreFolderSelectTabsheet);
  AlphaGfxButton11->SetCaption(QStringLiteral("< Back"));
  AlphaGfxButton12 = new TAlphaGfxButton(RestoreFolderSelectTabsheet);
  AlphaGfxButton12->SetCaption(QStringLiteral("Start &Restore"));
  AlphaGfxButton12->SetDefault(true);
  for (TAlphaGfxButton* b : {AlphaGfxButton11, AlphaGfxButton12}) {
    b->setMinimumWidth(120);
    folderButtons->addWidget(b);
  }
  folders->addLayout(folderButtons);

  // The run.
  auto* run = new QVBoxLayout(RunRestoreTabSheet);
  run->setContentsMargins(16, 12, 16, 12);
  auto* runGrid = new QGridLayout;
  RestoreBackupNameLabel = new TElidedLabel(RunRestoreTabSheet);
  RestoreBytesLabel = new TElidedLabel(RunRestoreTabSheet);
  RestoreProgressLabel = new TElidedLabel(RunRestoreTabSheet);
  // BeginRestoreRun fills these three rows and RestoreProgressTimerTimer updates them while the
  // run goes on.
  const std::pair<const char*, TElidedLabel*> runRows[] = {{"Backup Name", RestoreBackupNameLabel},
                                                     {"Bytes Done/Total", RestoreBytesLabel},
                                                     {"Restore Progress", RestoreProgressLabel}};
  r = 0;
  for (const auto& [caption, label] : runRows) {
    QLabel* name = PlainLabel(QString::fromLatin1(caption), RunRestoreTabSheet);
    name->setFont(bold);
    runGrid->addWidget(name, r, 0);
    runGrid->addWidget(label, r++, 1);
  }
  runGrid->setColumnStretch(1, 1);
  run->addLayout(runGrid);
  RestoreProgressbar = new TGradientProgressbar(RunRestoreTabSheet);
  RestoreProgressbar->setFixedHeight(18);
  SetArchiveProgressColours(RestoreProgressbar);
  run->addWidget(RestoreProgressbar);
  // AddRestoreLog appends to it. Lines do not wrap, so each restored path keeps to one line.
  RestoreLogMemo = new QPlainTextEdit(RunRestoreTabSheet);
  RestoreLogMemo->setObjectName(QStringLiteral("RestoreLogMemo"));
  RestoreLogMemo->setReadOnly(true);
  RestoreLogMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
  run->addWidget(RestoreLogMemo, 1);
  auto* runButtons = new QHBoxLayout;
  runButtons->addStretch(1);
  // Abort shows while a run goes on. OK stays hidden until EndRestoreRun swaps the two.
  AlphaGfxButton7 = new TAlphaGfxButton(RunRestoreTabSheet);
  AlphaGfxButton7->SetCaption(QStringLiteral("&Abort"));
  AlphaGfxButton5 = new TAlphaGfxButton(RunRestoreTabSheet);
  AlphaGfxButton5->SetCaption(QStringLiteral("&OK"));
  AlphaGfxButton5->SetDefault(true);
  AlphaGfxButton5->hide();
  for (TAlphaGfxButton* b : {AlphaGfxButton7, AlphaGfxButton5}) {
    b->setMinimumWidth(100);
    runButtons->addWidget(b);
  }
  run->addLayout(runButtons);
}

void TKvbClientMainForm::InitContentsResources() {
  ArchiveContentTreeview->setIconSize(QSize(16, 16));
  ArchiveContentListview->setIconSize(QSize(16, 16));
  // "&Abort" of the restore run looks as the backup run's does.
  if (TResourceModule* module = ResourceModule()) {
    // The icons are set only when a resource module is loaded.
    AlphaGfxButton7->SetIconsNormal(module->AlphaNormalIcons);
    AlphaGfxButton7->SetIconsDisabled(module->AlphaDisabledIcons);
    AlphaGfxButton7->SetIconIndex(kAbortIcon);
  }
}

void TKvbClientMainForm::InitContentsTranslation() {}

void TKvbClientMainForm::PrepareContentsPages() {
  // No sort column yet, but the first column shows the ascending image.
  ContentsSortTag = 0;
  ShowSortImage(ArchiveContentListview, 0, FileIcon(kFileIconSortAscending));
}

void TKvbClientMainForm::BindContentsEvents() {
  // Wraps a member handler so that each call runs inside RunShowingErrors with the window as
  // owner.
  auto guarded = [this](void (TKvbClientMainForm::*Handler)()) {
    return [this, Handler] { RunShowingErrors([&] { (this->*Handler)(); }, this); };
  };
  connect(BackupSequenceComboBox, QOverload<int>::of(&QComboBox::activated), this,
          guarded(&TKvbClientMainForm::BackupSequenceComboBoxChange));
  connect(ArchiveContentTreeview, &QTreeWidget::itemSelectionChanged, this,
          guarded(&TKvbClientMainForm::ArchiveContentTreeviewChange));
  // A right-button press is swallowed so that it does not change the selection. On release the
  // node under the cursor becomes current, which refills the list, and the menu opens at that
  // point even when no node was hit.
  new TEventHook(ArchiveContentTreeview->viewport(), [this](QObject*, QEvent* e) {
    if (e->type() == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(e)->button() == Qt::RightButton)
      return true;
    if (e->type() != QEvent::MouseButtonRelease || static_cast<QMouseEvent*>(e)->button() != Qt::RightButton)
      return false;
    const QPoint pos = static_cast<QMouseEvent*>(e)->position().toPoint();
    if (QTreeWidgetItem* node = ArchiveContentTreeview->itemAt(pos)) ArchiveContentTreeview->setCurrentItem(node);
    ArchiveContentTreePopupMenu->popup(ArchiveContentTreeview->viewport()->mapToGlobal(pos));
    return true;
  });
  // Updates the enabled state of the actions before the menu becomes visible.
  connect(ArchiveContentTreePopupMenu, &QMenu::aboutToShow, this,
          guarded(&TKvbClientMainForm::ArchiveContentTreePopupMenuPopup));
  connect(Select1, &QAction::triggered, this, guarded(&TKvbClientMainForm::Select1Click));
  connect(Unselect1, &QAction::triggered, this, guarded(&TKvbClientMainForm::Unselect1Click));
  connect(SelectAll1, &QAction::triggered, this, guarded(&TKvbClientMainForm::SelectAll1Click));
  connect(UnselectAll1, &QAction::triggered, this, guarded(&TKvbClientMainForm::UnselectAll1Click));
  connect(Selectbyfilter1, &QAction::triggered, this, guarded(&TKvbClientMainForm::Selectbyfilter1Click));
  connect(CollapseFolder, &QAction::triggered, this, [this] {
    if (QTreeWidgetItem* n = ArchiveContentTreeview->currentItem()) n->setExpanded(false);
  });
  connect(ExpandFolder, &QAction::triggered, this, [this] {
    if (QTreeWidgetItem* n = ArchiveContentTreeview->currentItem()) n->setExpanded(true);
  });
  // Walks the node and all of its descendants with an explicit stack, so a deep tree does not
  // deepen the call stack.
  auto expandAllBelow = [](QTreeWidgetItem* Node, bool Expand) {
    std::vector<QTreeWidgetItem*> stack{Node};
    while (!stack.empty()) {
      QTreeWidgetItem* n = stack.back();
      stack.pop_back();
      n->setExpanded(Expand);
      for (int i = 0; i < n->childCount(); ++i) stack.push_back(n->child(i));
    }
  };
  connect(CollapseAll, &QAction::triggered, this, [this, expandAllBelow] {
    if (QTreeWidgetItem* n = ArchiveContentTreeview->currentItem()) expandAllBelow(n, false);
  });
  connect(ExpandAll, &QAction::triggered, this, [this, expandAllBelow] {
    if (QTreeWidgetItem* n = ArchiveContentTreeview->currentItem()) expandAllBelow(n, true);
  });
  // itemChanged fires for a change in any column, and only column 0 (the check box) reaches the
  // handler. Checks set from code (key hook, Select All, filter) come through here too, so the
  // descriptors' flags follow every check mark.
  connect(ArchiveContentListview, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* Row, int Column) {
    if (Column == 0) RunShowingErrors([&] { ArchiveContentListviewChange(Row); }, this);
  });
  // The header passes the clicked section. ArchiveContentTreeviewChange calls the same method with
  // -1 to sort again without changing the direction.
  connect(ArchiveContentListview->header(), &QHeaderView::sectionClicked, this, [this](int Column) {
    RunShowingErrors([&] { ArchiveContentListview2ColumnClick(Column); }, this);
  });
  connect(ArchiveContentListview, &QTreeWidget::itemDoubleClicked, this,
          guarded(&TKvbClientMainForm::ArchiveContentListviewDblClick));
  // The menu pops up at the click point, mapped from viewport to screen coordinates.
  connect(ArchiveContentListview, &QWidget::customContextMenuRequested, this, [this](const QPoint& Pos) {
    Properties1->setEnabled(!ArchiveContentListview->selectedItems().isEmpty());
    ArchiveContentListPopupMenu->popup(ArchiveContentListview->viewport()->mapToGlobal(Pos));
  });
  // Keypad '*' inverts every row's check. '+' and '-' check or uncheck the current row. Each
  // setCheckState passes through itemChanged to ArchiveContentListviewChange, which takes the
  // check back from an unavailable file.
  new TEventHook(ArchiveContentListview, [this](QObject*, QEvent* e) {
    if (e->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(e);
    const bool keypad = key->modifiers() & Qt::KeypadModifier;
    if (key->key() == Qt::Key_Asterisk && keypad) {
      for (int i = 0; i < ArchiveContentListview->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = ArchiveContentListview->topLevelItem(i);
        row->setCheckState(0, row->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
      }
      return true;
    }
    if (key->key() == Qt::Key_Plus || key->key() == Qt::Key_Minus) {
      if (QTreeWidgetItem* row = ArchiveContentListview->currentItem())
        row->setCheckState(0, key->key() == Qt::Key_Plus ? Qt::Checked : Qt::Unchecked);
      return true;
    }
    return false;
  });
  connect(SelectAll2, &QAction::triggered, this, guarded(&TKvbClientMainForm::SelectAll2Click));
  connect(SelectNone1, &QAction::triggered, this, guarded(&TKvbClientMainForm::SelectNone1Click));
  connect(SelectbyFilter2, &QAction::triggered, this, guarded(&TKvbClientMainForm::SelectbyFilter2Click));
  connect(Properties1, &QAction::triggered, this, guarded(&TKvbClientMainForm::Properties1Click));
  connect(AlphaGfxButton6, &QAbstractButton::clicked, this, guarded(&TKvbClientMainForm::AlphaGfxButton6Click));
  connect(AlphaGfxButton9, &QAbstractButton::clicked, this, guarded(&TKvbClientMainForm::AlphaGfxButton9Click));
  // Change Folder works on the selected row, so it is enabled only while one exists.
  connect(FolderListview, &QTreeWidget::itemSelectionChanged, this, [this] {
    AlphaGfxButton10->setEnabled(!FolderListview->selectedItems().isEmpty());
  });
  // Double-clicking a folder row does the same as Change Folder.
  connect(FolderListview, &QTreeWidget::itemDoubleClicked, this, guarded(&TKvbClientMainForm::AlphaGfxButton10Click));
  connect(AlphaGfxButton10, &QAbstractButton::clicked, this, guarded(&TKvbClientMainForm::AlphaGfxButton10Click));
  connect(AlphaGfxButton11, &QAbstractButton::clicked, this, guarded(&TKvbClientMainForm::AlphaGfxButton11Click));
  connect(AlphaGfxButton12, &QAbstractButton::clicked, this, guarded(&TKvbClientMainForm::AlphaGfxButton12Click));
  connect(AlphaGfxButton7, &QAbstractButton::clicked, this, guarded(&TKvbClientMainForm::AlphaGfxButton7Click));
  connect(AlphaGfxButton5, &QAbstractButton::clicked, this, guarded(&TKvbClientMainForm::AlphaGfxButton5Click));

  // Each client event is routed to its handler on this window. The restore ones fire between
  // BeginRestoreRun and Done or Failed.
  TKelvaraCSClient& c = *client_;
  c.OnArchiveContentsAvailable = [this](TKelvaraCSClient&) { KelvaraCSClient1ArchiveContentsAvailable(); };
  c.OnArchiveContentsFailed = [this](TKelvaraCSClient&, int32_t Error, const std::string& Msg) {
    KelvaraCSClient1ArchiveContentsFailed(Error, Msg);
  };
  // Lets the views drop their pointers before the component empties the descriptors they point at.
  c.OnArchiveContentsCleared = [this](TKelvaraCSClient&) { ClearContents(); };
  c.OnRestoreStatsAvailable = [this](TKelvaraCSClient&) { KelvaraCSClient1RestoreStatsAvailable(); };
  c.OnRestoreOverwriteWarn = [this](TKelvaraCSClient&, const TKelvaraArchiveFileDescriptor& F) {
    KelvaraCSClient1RestoreOverwriteWarn(F);
  };
  c.OnRestoreFileIsOffline = [this](TKelvaraCSClient&, const TKelvaraClientServerNoDataInfoBlock2& D) {
    KelvaraCSClient1RestoreFileIsOffline(D);
  };
  c.OnFileRestored = [this](TKelvaraCSClient&, const TKelvaraArchiveFileDescriptor& F) { KelvaraCSClient1FileRestored(F); };
  c.OnFileRestoreMD5Mismatch = [this](TKelvaraCSClient&, const TKelvaraArchiveFileDescriptor& F) {
    KelvaraCSClient1FileRestoreMD5Mismatch(F);
  };
  c.OnFileWriteError = [this](TKelvaraCSClient&, const TKelvaraArchiveFileDescriptor& F) {
    KelvaraCSClient1FileWriteError(F);
  };
  c.OnSecurityRestoreNotPossible = [this](TKelvaraCSClient&, const TKelvaraArchiveFileDescriptor& F) {
    KelvaraCSClient1SecurityRestoreNotPossible(F);
  };
  c.OnRestoreDone = [this](TKelvaraCSClient&) { KelvaraCSClient1RestoreDone(); };
  c.OnRestoreFailed = [this](TKelvaraCSClient&, int32_t Error, const std::string& Msg) {
    KelvaraCSClient1RestoreFailed(Error, Msg);
  };
}

void TKvbClientMainForm::SetContentsControlsEnabled(bool Value) {
  // Disabling the list also makes the paint hook show "Please wait..." in place of its rows.
  for (QWidget* w : {static_cast<QWidget*>(AlphaGfxButton9), static_cast<QWidget*>(AlphaGfxButton6),
                     static_cast<QWidget*>(BackupSequenceComboBox), static_cast<QWidget*>(ArchiveContentTreeview),
                     static_cast<QWidget*>(ArchiveContentListview)})
    w->setEnabled(Value);
}

// ---- opening an archive ----

void TKvbClientMainForm::OpenArchiveContents(const TKelvaraArchiveDescriptor& Archive) {
  // BackupSequenceComboBoxChange refills SelectionPath right after this call returns.
  SelectionPath->clear();
  CurrentArchiveName = Archive.BackupName;
  CurrentArchiveDate = Archive.CreationDate;
  const QString whole = QString::fromStdString(Archive.BackupName);
  QString name = whole;
  // The label gets the cut text and the whole name for its tooltip.
  if (name.size() > kTitleNameLength) name = name.left(kTitleNameLength) + QStringLiteral("...");
  ContentsTitleLabel->setText(QStringLiteral("Contents of backup \"") + name + QStringLiteral("\""),
                              QStringLiteral("Contents of backup \"") + whole + QStringLiteral("\""));
  ContentsDateLabel->setText(LongDateTime(Archive.CreationDate));
  // The wait state is set before the page switch, so the page first shows with the spinner and
  // with Back and Restore disabled.
  ContentsWaitState();
  WizardPageControl1->SetTabIndex(MainPageArcContent);
  ArchiveContentListview->setFocus();
  // CurrentArchiveID marks the current entry when the sequence box is filled. BeginRestoreRun
  // passes it to the restore.
  CurrentArchiveID = Archive.ArchiveID;
  // The series as the listed archives show it; a list that holds no more of it than this one
  // archive (after a switch in the sequence box) keeps the series known so far.
  const TKelvaraArchiveDescriptor opened = Archive;
  std::vector<TKelvaraArchiveDescriptor> series;
  // Collects every archive of the same backup from the stored-archives tree.
  for (QTreeWidgetItemIterator it(StoredArchivesTreeview); *it; ++it) {
    const TKelvaraArchiveDescriptor* a = ArchiveOfNode(*it);
    if (a && a->ArchiveID.BackupID == opened.ArchiveID.BackupID) series.push_back(*a);
  }
  // Tells whether the opened archive already belongs to the series known from an earlier open.
  const bool known = std::any_of(SeriesArchives.begin(), SeriesArchives.end(), [&](const TKelvaraArchiveDescriptor& a) {
    return SameArchiveID(a.ArchiveID, opened.ArchiveID);
  });
  // Suppose the list shows three archives of this backup: the series becomes those three. If it
  // shows only this one and SeriesArchives already holds it, the earlier series stays. If it is
  // unknown, the series is rebuilt with at least this archive added.
  if (series.size() > 1 || !known) {
    if (std::none_of(series.begin(), series.end(), [&](const TKelvaraArchiveDescriptor& a) {
          return SameArchiveID(a.ArchiveID, opened.ArchiveID);
        }))
      series.push_back(opened);
    // Ascending Sequence order. The sequence box lists it back to front, so the highest sequence
    // comes first.
    std::sort(series.begin(), series.end(), [](const TKelvaraArchiveDescriptor& a, const TKelvaraArchiveDescriptor& b) {
      return a.ArchiveID.Sequence < b.ArchiveID.Sequence;
    });
    SeriesArchives = std::move(series);
  }
  // The answer comes back through OnArchiveContentsAvailable or OnArchiveContentsFailed.
  client_->ViewArchive(opened.ArchiveID);
}

// ContentsReadyState undoes each of these steps.
void TKvbClientMainForm::ContentsWaitState() {
  CircleProgress2->SetActive(true);
  CircleProgressTimer->start();
  ContentsTitleLabel->hide();
  ContentsWaitPanel->show();
  AlphaGfxButton9->setEnabled(false);
  AlphaGfxButton6->setEnabled(false);
  BackupSequenceComboBox->hide();
  ContentsDateLabel->hide();
}

void TKvbClientMainForm::ContentsReadyState() {
  CircleProgressTimer->stop();
  CircleProgress2->SetActive(false);
  ContentsTitleLabel->show();
  ContentsWaitPanel->hide();
  AlphaGfxButton9->setEnabled(true);
  AlphaGfxButton6->setEnabled(true);
  // With fewer than two entries there is no choice to offer, so the single date label shows
  // instead of the box.
  const bool series = BackupSequenceComboBox->count() >= 2;
  BackupSequenceComboBox->setVisible(series);
  ContentsDateLabel->setVisible(!series);
}

void TKvbClientMainForm::ClearContents() {
  // The contents rows, the folder nodes' file lists and the restore folder rows point into the
  // component's ArchiveContents instead of holding copies: a check mark is the descriptor's
  // FileFlagSelected, which the restore takes along with the contents. That is safe because
  // nothing frees or replaces those descriptors while a view holds them: the component calls
  // this (OnArchiveContentsCleared, on this thread) before it empties its contents, and fills
  // them again only after it; the window calls it while it closes, before the component goes;
  // and the restore of one found file drops descriptors only from contents that no view shows
  // yet.
  const QSignalBlocker blockList(ArchiveContentListview);
  const QSignalBlocker blockTree(ArchiveContentTreeview);
  // Signals are blocked so that no selection or check handler runs against rows that are being
  // torn down.
  ArchiveContentListview->clear();
  ArchiveContentTreeview->clear();
  // The node file lists are freed only after the tree that pointed at them has been cleared.
  ContentsNodeFiles.clear();
  FolderListview->clear();  // its rows point at the contents' folders
}

void TKvbClientMainForm::KelvaraCSClient1ArchiveContentsFailed(int32_t, const std::string& Msg) {
  // Events that arrive while the client shuts down are ignored.
  if (client_->ShuttingDown) return;
  // Which page waits decides what to undo: the contents page leaves its wait state, while the
  // restore page (a single-file restore from the search) gets its archive controls back.
  if (WizardPageControl1->currentIndex() == MainPageArcContent) ContentsReadyState();
  if (WizardPageControl1->currentIndex() == MainPageRestore) SetArchivesControlsEnabled(true);
  KelvaraMessageBox(QStringLiteral("Failed to retrieve archive contents.\n\n") + QString::fromStdString(Msg),
                    QStringLiteral("Error"), TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Error, this);
}

void TKvbClientMainForm::KelvaraCSClient1ArchiveContentsAvailable() {
  if (client_->ShuttingDown) return;
  // A reference to the client's storage: the rows and node lists built below point into it.
  TKelvaraFilesAndFolders& contents = client_->ArchiveContents;
  // On the restore page the contents were requested by RestoreSelectedFile1Click for one file, so
  // the tree is not built.
  if (WizardPageControl1->currentIndex() == MainPageRestore) {
    // The restore of one found file: only its descriptor stays.
    TKelvaraArchiveFileDescriptor* kept = nullptr;
    // The walk goes backwards so that Delete(i) never shifts an entry still to be visited. The
    // first match met, which is the one with the highest index, is kept and every other descriptor
    // is removed, unavailable copies included.
    for (int32_t i = contents.Files.Count() - 1; i >= 0; --i) {
      TKelvaraArchiveFileDescriptor* f = contents.Files.GetItem(i);
      const bool match = !kept && f->ItemID == SingleRestoreItemID && f->Status != 1;
      if (match) {
        kept = f;
      } else {
        contents.Files.Delete(i);
      }
    }
    bool start = false;
    if (kept) {
      TKelvaraArchiveFolderDescriptor* folder = contents.Folders.FindByID(kept->FolderID);
      TPickRequest request;
      request.Kind = TPickKind::SaveFile;
      request.Caption = QStringLiteral("Restore Selected File");
      // The picker starts at the folder path followed by the file name. Without a folder it starts
      // at the bare name.
      request.Start = QString::fromStdString(IncludeTrailingBackslashW(folder ? folder->Path : std::string()) +
                                             kept->FileName);
      request.Filter = QStringLiteral("All Files|*.*");
      const QString chosen = PickPath(this, request);
      // The chosen path splits into name and folder. For example "/home/u/x.txt" gives FileName
      // "x.txt" and folder Path "/home/u" passed through IncludeTrailingBackslashW. The file is
      // marked selected so the restore takes it.
      if (!chosen.isEmpty() && folder) {
        const std::filesystem::path path(chosen.toStdString());
        kept->FileName = path.filename().string();
        folder->Path = IncludeTrailingBackslashW(path.parent_path().string());
        kept->Flags |= FileFlagSelected;
        start = true;
      }
    }
    // The search page's controls are enabled again whatever the outcome.
    AlphaGfxButton3->setEnabled(true);
    OpenArcButton->setEnabled(!FileSearchListview->selectedItems().isEmpty());
    FileSearchListview->setEnabled(true);
    // Three outcomes: a chosen path starts the restore, a cancelled picker ends silently, and no
    // matching file gives an error message.
    if (start) {
      StartSingleFileRestore();
    } else if (!kept) {
      KelvaraMessageBox(QStringLiteral("Failed to locate the selected file, please try opening the archive manually."),
                        QStringLiteral("Error"), TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Error, this);
    }
    return;
  }

  // Old rows and node lists go before the new ones are built.
  ClearContents();
  BackupSequenceComboBox->clear();
  // The box is filled from the end of SeriesArchives, and each entry's data is its index. With
  // three archives the entries carry 2, 1, 0, which BackupSequenceComboBoxChange maps back.
  for (int i = static_cast<int>(SeriesArchives.size()) - 1; i >= 0; --i) {
    const TKelvaraArchiveDescriptor& a = SeriesArchives[static_cast<size_t>(i)];
    BackupSequenceComboBox->addItem(LongDateTime(a.CreationDate), i);
    if (SameArchiveID(a.ArchiveID, CurrentArchiveID))
      BackupSequenceComboBox->setCurrentIndex(BackupSequenceComboBox->count() - 1);
  }

  // The blocker lasts to the end of the method, so filling the tree and setting its current item
  // fire no itemSelectionChanged. ArchiveContentTreeviewChange is called by hand at the end for
  // that reason.
  const QSignalBlocker block(ArchiveContentTreeview);
  // A stack-local holder for the top nodes. takeChildren empties it before it goes out of scope.
  QTreeWidgetItem root;
  // Every node gets its own file list, owned by ContentsNodeFiles, and starts with image 1
  // (unselected).
  auto newNode = [this](QTreeWidgetItem* Parent, const QString& Caption) -> QTreeWidgetItem* {
    auto* node = new TWholeTextItem(Parent, QStringList{Caption});
    ContentsNodeFiles.push_back(std::make_unique<TTreeNodeFileItems>());
    node->setData(0, kDataRole, QVariant::fromValue(reinterpret_cast<quintptr>(ContentsNodeFiles.back().get())));
    SetNodeImage(node, 1);
    return node;
  };
  // A linear search by exact, case-sensitive caption, so two names that differ only in case get
  // separate nodes.
  auto findOrAdd = [&](QTreeWidgetItem* Parent, const QString& Caption) {
    for (int i = 0; i < Parent->childCount(); ++i)
      if (Parent->child(i)->text(0) == Caption) return Parent->child(i);
    return newNode(Parent, Caption);
  };
  for (int32_t i = 0; i < contents.Files.Count(); ++i) {
    // Every 50th file (i = 49, 99, ...) lets pending events other than user input run, so a large
    // listing keeps repainting.
    if (i % 50 == 49) QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    TKelvaraArchiveFileDescriptor* f = contents.Files.GetItem(i);
    const TKelvaraArchiveFolderDescriptor* folder = contents.Folders.FindByID(f->FolderID);
    // The top node's caption is the folder path without its trailing slash. A file whose folder is
    // missing lands under a node with an empty caption.
    QTreeWidgetItem* node =
        findOrAdd(&root, QString::fromStdString(WithoutTrailingSlash(folder ? folder->Path : std::string())));
    // A file name may hold '/' parts. "a/b/c.txt" in folder "/data" builds the nodes "/data" > "a"
    // > "b", and c.txt goes into b's list.
    const QStringList parts = QString::fromStdString(f->FileName).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (qsizetype p = 0; p + 1 < parts.size(); ++p) node = findOrAdd(node, parts[p]);
    // A folder entry also creates a child node for its last part, so an empty folder still shows.
    // In both branches the descriptor itself joins the list of the node it sits in.
    if (f->IsFolder() && !parts.isEmpty()) {
      findOrAdd(node, parts.last());
      FilesOfNode(node)->Files.push_back(f);
    } else {
      FilesOfNode(node)->Files.push_back(f);
    }
  }
  const QList<QTreeWidgetItem*> tops = root.takeChildren();
  // The top nodes are added in the reverse of the order in which they were created.
  for (qsizetype i = tops.size() - 1; i >= 0; --i) ArchiveContentTreeview->addTopLevelItem(tops[i]);

  ContentsReadyState();
  // Each top node and its descendants are expanded. The iterator runs on past the subtree, so it
  // stops at the next item without a parent. SelectFolderNode(top, true) then selects the whole
  // archive by default.
  for (int i = 0; i < ArchiveContentTreeview->topLevelItemCount(); ++i) {
    QTreeWidgetItem* top = ArchiveContentTreeview->topLevelItem(i);
    top->setExpanded(true);
    for (QTreeWidgetItemIterator it(top); *it; ++it) {
      if (*it != top && !(*it)->parent()) break;
      (*it)->setExpanded(true);
    }
    SelectFolderNode(top, true);
  }
  if (ArchiveContentTreeview->topLevelItemCount() > 0)
    ArchiveContentTreeview->setCurrentItem(ArchiveContentTreeview->topLevelItem(0));
  ArchiveContentTreeviewChange();
}

void TKvbClientMainForm::BackupSequenceComboBoxChange() {
  // -1 means the box has no current entry.
  const int index = BackupSequenceComboBox->currentIndex();
  if (index < 0) return;
  // The entry's data is an index into SeriesArchives, checked against its size before use.
  const int chosen = BackupSequenceComboBox->itemData(index).toInt();
  if (chosen < 0 || chosen >= static_cast<int>(SeriesArchives.size())) return;
  // Copied, because OpenArchiveContents may replace SeriesArchives while it runs.
  const TKelvaraArchiveDescriptor archive = SeriesArchives[static_cast<size_t>(chosen)];
  QStringList path;
  // Captions from the top node down to the current one. They are stored after OpenArchiveContents,
  // which clears SelectionPath.
  for (QTreeWidgetItem* n = ArchiveContentTreeview->currentItem(); n; n = n->parent()) path.prepend(n->text(0));
  OpenArchiveContents(archive);
  *SelectionPath = path;
}

// ---- the list ----

void TKvbClientMainForm::ArchiveContentTreeviewChange() {
  // Signals are blocked so that setting each row's check state does not reach
  // ArchiveContentListviewChange.
  const QSignalBlocker block(ArchiveContentListview);
  ArchiveContentListview->clear();
  const TTreeNodeFileItems* files = FilesOfNode(ArchiveContentTreeview->currentItem());
  if (!files) return;
  QList<QTreeWidgetItem*> rows;
  for (TKelvaraArchiveFileDescriptor* f : files->Files) {
    // Entries with an empty name get no row.
    if (f->FileName.empty()) continue;
    auto* row = new TWholeTextItem;
    row->setText(0, QString::fromStdString(LastPart(f->FileName)));
    row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
    // A row is checked only when its descriptor is selected and not unavailable (Status 1).
    row->setCheckState(0, f->IsSelected() && f->Status != 1 ? Qt::Checked : Qt::Unchecked);
    row->setText(1, f->IsFolder() ? QStringLiteral("<DIR>") : QString::fromStdString(FormatByteSizeShort(f->FileSize)));
    row->setText(2, DefaultDateTimeText(f->LastModified));
    row->setText(3, f->IsFolder() ? QString()
                                  : (f->Status == 1 ? QStringLiteral("Unavailable") : QStringLiteral("Available")));
    row->setIcon(0, FileIcon(f->IsFolder() ? kFileIconFolder : kFileIconFile));
    row->setData(0, kDataRole, QVariant::fromValue(reinterpret_cast<quintptr>(f)));
    rows << row;
  }
  ArchiveContentListview->addTopLevelItems(rows);
  // Sorts the new rows by the current tag without changing the direction.
  ArchiveContentListview2ColumnClick(-1);
}

void TKvbClientMainForm::ArchiveContentListview2ColumnClick(int Column) {
  if (Column >= 0) {
    // Clicking the sorted column flips the sign, and another column starts ascending. With tag 2,
    // clicking Size (1) gives -2 and clicking Last Modified (2) gives 3.
    ContentsSortTag = std::abs(ContentsSortTag) == Column + 1 ? -ContentsSortTag : Column + 1;
    ShowSortImage(ArchiveContentListview, Column,
                  FileIcon(ContentsSortTag > 0 ? kFileIconSortAscending : kFileIconSortDescending));
  }
  // Folders come before files in both directions. Name compares case-insensitively. Status (tag 4)
  // and tag 0 give r = 0, so the stable sort keeps the order of insertion. A negative tag flips r.
  auto before = [this](QTreeWidgetItem* x, QTreeWidgetItem* y) {
    const TKelvaraArchiveFileDescriptor* a = FileOfRow(x);
    const TKelvaraArchiveFileDescriptor* b = FileOfRow(y);
    if (a->IsFolder() != b->IsFolder()) return a->IsFolder();
    int r = 0;
    switch (std::abs(ContentsSortTag)) {
      case 1: r = x->text(0).compare(y->text(0), Qt::CaseInsensitive); break;
      case 2: r = a->FileSize < b->FileSize ? -1 : (a->FileSize > b->FileSize ? 1 : 0); break;
      case 3: r = a->LastModified < b->LastModified ? -1 : (a->LastModified > b->LastModified ? 1 : 0); break;
      default: break;
    }
    return (ContentsSortTag < 0 ? -r : r) < 0;
  };
  const QSignalBlocker block(ArchiveContentListview);
  QList<QTreeWidgetItem*> rows;
  while (ArchiveContentListview->topLevelItemCount() > 0) rows << ArchiveContentListview->takeTopLevelItem(0);
  std::stable_sort(rows.begin(), rows.end(), before);
  ArchiveContentListview->addTopLevelItems(rows);
}

void TKvbClientMainForm::ArchiveContentListviewChange(QTreeWidgetItem* Row) {
  TKelvaraArchiveFileDescriptor* f = FileOfRow(Row);
  if (!f) return;
  const bool checked = Row->checkState(0) == Qt::Checked;
  // An unavailable file cannot be checked. The check is taken back under a blocker so the handler
  // does not run again, and the flags stay as they were.
  if (checked && f->Status == 1 && !f->IsFolder()) {
    const QSignalBlocker block(ArchiveContentListview);
    Row->setCheckState(0, Qt::Unchecked);
    return;
  }
  if (checked) {
    f->Flags |= FileFlagSelected;
  } else {
    f->Flags &= ~FileFlagSelected;
  }
  // Unchecking or checking a folder row applies to the child node with the same exact caption and
  // its whole subtree. UpdateFolderMarks then carries the change up the chain of parent nodes.
  QTreeWidgetItem* node = ArchiveContentTreeview->currentItem();
  if (f->IsFolder() && node) {
    const QString caption = QString::fromStdString(LastPart(f->FileName));
    for (int i = 0; i < node->childCount(); ++i) {
      if (node->child(i)->text(0) == caption) {
        SelectFolderNode(node->child(i), checked && f->Status != 1);
        break;
      }
    }
  }
  UpdateFolderMarks(node);
  // Repaints the tree so that the node images just changed are shown.
  ArchiveContentTreeview->viewport()->update();
}

// ---- selection rules ----

void TKvbClientMainForm::SelectFolderNode(QTreeWidgetItem* Node, bool Select) {
  // Sets or clears the flag of every entry in the node. Unavailable entries are always cleared,
  // even when selecting.
  TTreeNodeFileItems* files = FilesOfNode(Node);
  if (!files) return;
  bool any = false;
  for (TKelvaraArchiveFileDescriptor* f : files->Files) {
    if (Select && f->Status != 1) {
      f->Flags |= FileFlagSelected;
      any = true;
    } else {
      f->Flags &= ~FileFlagSelected;
    }
  }
  // Image 2 when selecting and at least one entry could be selected, or when the node holds no
  // entries. A node holding only unavailable files stays at 1 even when selected.
  SetNodeImage(Node, Select && (any || files->Files.empty()) ? 2 : 1);
  // Recurses into the children, then marks the parent's folder entry for this node the same way.
  for (int i = 0; i < Node->childCount(); ++i) SelectFolderNode(Node->child(i), Select);
  if (TTreeNodeFileItems* parent = FilesOfNode(Node->parent())) {
    for (TKelvaraArchiveFileDescriptor* f : parent->Files) {
      if (f->IsFolder() && QString::fromStdString(LastPart(f->FileName)) == Node->text(0)) {
        if (Select) {
          f->Flags |= FileFlagSelected;
        } else {
          f->Flags &= ~FileFlagSelected;
        }
      }
    }
  }
}

void TKvbClientMainForm::UpdateFolderMarks(QTreeWidgetItem* Node) {
  // Walks from the node to the top and stops at a node without a file list. Each node gets image 2
  // if any of its entries is selected, and the parent's folder entry follows, so the parent's own
  // test one step up already sees the change.
  for (QTreeWidgetItem* n = Node; n; n = n->parent()) {
    const TTreeNodeFileItems* files = FilesOfNode(n);
    if (!files) return;
    const bool any = std::any_of(files->Files.begin(), files->Files.end(),
                                 [](const TKelvaraArchiveFileDescriptor* f) { return f->IsSelected(); });
    SetNodeImage(n, any ? 2 : 1);
    if (TTreeNodeFileItems* parent = FilesOfNode(n->parent())) {
      for (TKelvaraArchiveFileDescriptor* f : parent->Files) {
        if (f->IsFolder() && QString::fromStdString(LastPart(f->FileName)) == n->text(0)) {
          if (any) {
            f->Flags |= FileFlagSelected;
          } else {
            f->Flags &= ~FileFlagSelected;
          }
        }
      }
    }
  }
}

void TKvbClientMainForm::SelectByFolderMask(QTreeWidgetItem* Node, const TTextFilter& Mask) {
  // Matches the node's caption. For top nodes that is the whole folder path. It only ever adds a
  // selection: files of a matching node that are not unavailable, the node image, and the parent's
  // folder entry. Children are tested on their own captions.
  if (Mask.Matches(Node->text(0).toStdString())) {
    if (TTreeNodeFileItems* files = FilesOfNode(Node)) {
      for (TKelvaraArchiveFileDescriptor* f : files->Files)
        if (!f->IsFolder() && f->Status != 1) f->Flags |= FileFlagSelected;
    }
    SetNodeImage(Node, 2);
    if (TTreeNodeFileItems* parent = FilesOfNode(Node->parent())) {
      for (TKelvaraArchiveFileDescriptor* f : parent->Files)
        if (f->IsFolder() && QString::fromStdString(LastPart(f->FileName)) == Node->text(0)) f->Flags |= FileFlagSelected;
    }
  }
  for (int i = 0; i < Node->childCount(); ++i) SelectByFolderMask(Node->child(i), Mask);
}

void TKvbClientMainForm::ArchiveContentTreePopupMenuPopup() {
  // Without a current node every action is disabled, because each of them works on that node.
  const bool node = ArchiveContentTreeview->currentItem() != nullptr;
  for (QAction* a : {Select1, Unselect1, SelectAll1, UnselectAll1, Selectbyfilter1, CollapseFolder, ExpandFolder,
                     CollapseAll, ExpandAll})
    a->setEnabled(node);
}

void TKvbClientMainForm::Select1Click() {
  // Refills the list so that its check marks show the changed flags.
  if (QTreeWidgetItem* n = ArchiveContentTreeview->currentItem()) SelectFolderNode(n, true);
  ArchiveContentTreeviewChange();
}

void TKvbClientMainForm::Unselect1Click() {
  if (QTreeWidgetItem* n = ArchiveContentTreeview->currentItem()) SelectFolderNode(n, false);
  ArchiveContentTreeviewChange();
}

void TKvbClientMainForm::SelectAll1Click() {
  for (int i = 0; i < ArchiveContentTreeview->topLevelItemCount(); ++i)
    SelectFolderNode(ArchiveContentTreeview->topLevelItem(i), true);
  ArchiveContentTreeviewChange();
}

void TKvbClientMainForm::UnselectAll1Click() {
  for (int i = 0; i < ArchiveContentTreeview->topLevelItemCount(); ++i)
    SelectFolderNode(ArchiveContentTreeview->topLevelItem(i), false);
  ArchiveContentTreeviewChange();
}

namespace {

// The mask the shared filter dialog asks for; empty when cancelled.
QString AskMask(TFileFilterSelectForm*& Form, QWidget* Owner) {
  // The form is created on first use with Owner as parent and is kept in the member passed by
  // reference. The text is trimmed, so a blank mask counts the same as a cancel.
  if (!Form) Form = new TFileFilterSelectForm(Owner);
  if (Form->ShowModal() != mrOK) return QString();
  return Form->Edit1->text().trimmed();
}

}  // namespace

void TKvbClientMainForm::Selectbyfilter1Click() {
  const QString mask = AskMask(FileFilterSelectForm, this);
  if (mask.isEmpty()) return;
  // The mask matches without regard to case.
  TTextFilter filter(mask.toStdString());
  filter.SetCaseSensitive(false);
  for (int i = 0; i < ArchiveContentTreeview->topLevelItemCount(); ++i)
    SelectByFolderMask(ArchiveContentTreeview->topLevelItem(i), filter);
  ArchiveContentTreeviewChange();
}

void TKvbClientMainForm::SelectbyFilter2Click() {
  const QString mask = AskMask(FileFilterSelectForm, this);
  if (mask.isEmpty()) return;
  TTextFilter filter(mask.toStdString());
  filter.SetCaseSensitive(false);
  // Matches each row's shown name. It only checks rows, and each check goes through itemChanged to
  // set the flag.
  for (int i = 0; i < ArchiveContentListview->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = ArchiveContentListview->topLevelItem(i);
    const TKelvaraArchiveFileDescriptor* f = FileOfRow(row);
    if (f->Status != 1 && filter.Matches(row->text(0).toStdString())) row->setCheckState(0, Qt::Checked);
  }
}

void TKvbClientMainForm::SelectAll2Click() {
  // Unavailable files are checked here too, then taken back by ArchiveContentListviewChange.
  for (int i = 0; i < ArchiveContentListview->topLevelItemCount(); ++i)
    ArchiveContentListview->topLevelItem(i)->setCheckState(0, Qt::Checked);
}

void TKvbClientMainForm::SelectNone1Click() {
  for (int i = 0; i < ArchiveContentListview->topLevelItemCount(); ++i)
    ArchiveContentListview->topLevelItem(i)->setCheckState(0, Qt::Unchecked);
}

void TKvbClientMainForm::ArchiveContentListviewDblClick() {
  // Double-clicking a folder row makes its child node current, which refills the list with that
  // folder's entries.
  const TKelvaraArchiveFileDescriptor* f = FileOfRow(ArchiveContentListview->currentItem());
  QTreeWidgetItem* node = ArchiveContentTreeview->currentItem();
  if (!f || !f->IsFolder() || !node) return;
  // Linux names may differ only in case: the exact caption decides.
  const QString caption = QString::fromStdString(LastPart(f->FileName));
  for (int i = 0; i < node->childCount(); ++i) {
    if (node->child(i)->text(0) == caption) {
      ArchiveContentTreeview->setCurrentItem(node->child(i));
      return;
    }
  }
}

void TKvbClientMainForm::Properties1Click() {
  TKelvaraArchiveFileDescriptor* f = FileOfRow(ArchiveContentListview->currentItem());
  if (!f) return;
  // Without its folder descriptor no properties dialog is shown.
  TKelvaraArchiveFolderDescriptor* folder = client_->ArchiveContents.Folders.FindByID(f->FolderID);
  if (!folder) return;
  TFileDescInfoForm form(this);
  form.setWindowTitle(QStringLiteral("Properties of ") + QString::fromStdString(LastPart(f->FileName)));
  form.ShowFile(*f, *folder);
}

void TKvbClientMainForm::AlphaGfxButton9Click() {
  // Goes back to the archive list page with the restore section in the header.
  WizardPageControl1->SetTabIndex(MainPageRestore);
  SetHeaderMode(SectionRestore);
  if (!SearchPageActive()) DateRangeComboBoxSelect();
}

// ---- restore folders ----

void TKvbClientMainForm::AlphaGfxButton6Click() {
  // Totals every selected descriptor in the contents, not only the rows shown. Selected folder
  // entries add their FileSize, but only IsFile entries count as files. Folder IDs are collected
  // once each, in the order first seen.
  TKelvaraFilesAndFolders& contents = client_->ArchiveContents;
  int64_t total = 0;
  int files = 0;
  std::vector<int32_t> folderIDs;
  for (int32_t i = 0; i < contents.Files.Count(); ++i) {
    const TKelvaraArchiveFileDescriptor* f = contents.Files.GetItem(i);
    if (!f->IsSelected()) continue;
    total += f->FileSize;
    if (f->IsFile()) ++files;
    if (std::find(folderIDs.begin(), folderIDs.end(), f->FolderID) == folderIDs.end()) folderIDs.push_back(f->FolderID);
  }
  // The rows are rebuilt on every visit, so restore paths changed earlier go back to the
  // originals.
  FolderListview->clear();
  for (int32_t id : folderIDs) {
    TKelvaraArchiveFolderDescriptor* folder = contents.Folders.FindByID(id);
    if (!folder) continue;
    auto* row = new TWholeTextItem(FolderListview);
    row->setText(0, QString::fromStdString(folder->Path));
    row->setIcon(0, FolderImage(2));
    row->setData(0, kDataRole, QVariant::fromValue(reinterpret_cast<quintptr>(folder)));
    // A missing original gets placeholder text and image 7. AlphaGfxButton12Click will not start
    // until a folder has been picked for it.
    if (!OriginalFolderFound(folder->Path)) {
      row->setText(1, QStringLiteral("(Original folder not found)"));
      SetRowImage(row, 7);
    } else {
      row->setText(1, QString::fromStdString(folder->Path));
      SetRowImage(row, 2);
    }
  }
  // The folder list is filled even when no file is selected, but the page does not change then.
  if (files == 0) {
    KelvaraMessageBox(QStringLiteral("No files selected!"), QStringLiteral("Error"), TMessageBoxButtons::OK, mrNone,
                      TMessageBoxIcon::Information, this);
    return;
  }
  // The placement saved here is restored by AlphaGfxButton11Click when going back.
  SavePlacement();
  WizardPageControl1->SetTabIndex(MainPageRestoreFolders);
  // A maximized or minimized window is set back to normal so that ResizeCentered can apply.
  if (windowState() & (Qt::WindowMaximized | Qt::WindowMinimized)) setWindowState(Qt::WindowNoState);
  SetDialogFrame(false);
  QLayout* layout = RestoreFolderSelectTabsheet->layout();
  layout->activate();
  // The page's size hint, at least 380, goes below the panel and header heights. For example 60 +
  // 80 + max(300, 380) gives 520. The width is 600 + 64.
  const int height = Panel1->height() + GfxPageHeader2->height() + std::max(layout->sizeHint().height(), 380);
  ResizeCentered(FolderListview->minimumWidth() + 64, height);
  FolderBackupNameLabel->setText(QString::fromStdString(CurrentArchiveName));
  // Shows the size text of the total and the count of selected files.
  FolderSelectedFilesLabel->setText(
      QStringLiteral("%1 in %2 files.").arg(QString::fromStdString(FormatByteSizeShort(total))).arg(files));
  FolderBackupDateLabel->setText(QString::fromStdString(FormatLongDate(CurrentArchiveDate) + ", " +
                                                        FormatShortTime(CurrentArchiveDate)) +
                                 QStringLiteral(" (") + DateAgeText(CurrentArchiveDate) + QStringLiteral(")"));
  // Making the first row current selects it, which enables Change Folder.
  if (FolderListview->topLevelItemCount() > 0) FolderListview->setCurrentItem(FolderListview->topLevelItem(0));
}

void TKvbClientMainForm::AlphaGfxButton10Click() {
  const QList<QTreeWidgetItem*> selected = FolderListview->selectedItems();
  if (selected.isEmpty()) return;
  QTreeWidgetItem* row = selected.first();
  TPickRequest request;
  request.Kind = TPickKind::Folder;
  // The folder picker also accepts share paths.
  request.SharePaths = true;
  request.Caption = QStringLiteral("Select Restore Folder");
  // The picker starts at the current restore path only when that path is usable (image 2), not at
  // the placeholder text.
  if (RowImage(row) == 2) request.Start = row->text(1);
  const QString chosen = PickPath(this, request);
  if (chosen.isEmpty()) return;
  // Any chosen folder, a share included, is marked usable here. AlphaGfxButton12Click checks it
  // later.
  row->setText(1, QString::fromStdString(IncludeTrailingBackslashW(chosen.toStdString())));
  SetRowImage(row, 2);
}

void TKvbClientMainForm::AlphaGfxButton11Click() {
  // Going back restores the sizeable frame and the placement saved by AlphaGfxButton6Click.
  WizardPageControl1->SetTabIndex(MainPageArcContent);
  SetSizeableFrame();
  RestorePlacement();
}

// ---- the restore run ----

void TKvbClientMainForm::AlphaGfxButton12Click() {
  // Filled by KelvaraCSClient1RestoreFileIsOffline during the run and reported by
  // KelvaraCSClient1RestoreDone.
  MissingArchives->clear();
  // Every row is checked before anything changes; the contents stay as the server sent them.
  std::vector<std::pair<int32_t, std::string>> targets;
  // The first row that fails shows its message and ends the click, before RestoreSelection is
  // touched.
  for (int i = 0; i < FolderListview->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = FolderListview->topLevelItem(i);
    if (RowImage(row) != 2) {
      KelvaraMessageBox(QStringLiteral("Please select a different destination folder for \"") + row->text(0) +
                            QStringLiteral("\" before continuing. The original folder is no longer available."),
                        QStringLiteral("Error"), TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Error, this);
      return;
    }
    // Column 1 holds the restore path the user chose or the original one.
    const std::string target = row->text(1).toStdString();
    std::string path = WithoutTrailingSlash(target);
    // A folder on a share is written where the share is mounted; a share that is not mounted
    // is connected first, and the start stops without a word when that does not happen.
    if (const std::optional<platform::TSharePath> share = platform::ParseSharePath(path)) {
      // FindMountedSharePath gives an empty string for a share that is not mounted.
      std::string local = platform::FindMountedSharePath(path);
      if (local.empty()) {
        TNetConnectForm form(this);
        form.UNCPathEdit->setText(QString::fromStdString(platform::ShareRoot(*share)));
        form.UseForRestoreTarget();
        if (form.ShowModal() != mrOK) return;
        local = platform::FindMountedSharePath(path);
      }
      if (!local.empty()) path = local;
    }
    // A share path left here names a share still not mounted: "//host" is no local folder.
    const bool unmounted = platform::ParseSharePath(path).has_value();
    // A missing local folder is created. An unmounted share or a failed or throwing
    // ForceDirectoriesW leads to the message below.
    if (unmounted || !DirectoryExistsW(path)) {
      bool made = !unmounted;
      if (made) {
        try {
          ForceDirectoriesW(path);
        } catch (const std::exception&) {
          made = false;
        }
      }
      if (!made || !DirectoryExistsW(path)) {
        KelvaraMessageBox(QStringLiteral("Folder \"") + QString::fromStdString(WithoutTrailingSlash(target)) +
                              QStringLiteral("\" could not be restored.\n\nPlease select a different destination "
                                             "folder before continuing."),
                          QStringLiteral("Error"), TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Error, this);
        return;
      }
    }
    // The row's folder descriptor in ArchiveContents. Its ItemID finds the matching folder in
    // RestoreSelection after Assign.
    const auto* folder = reinterpret_cast<TKelvaraArchiveFolderDescriptor*>(row->data(0, kDataRole).value<quintptr>());
    targets.emplace_back(folder->ItemID, IncludeTrailingBackslashW(path));
  }
  // The new paths are set on RestoreSelection's folders after Assign, so ArchiveContents keeps the
  // server's paths.
  client_->RestoreSelection.Assign(client_->ArchiveContents);
  for (const auto& [id, path] : targets)
    if (TKelvaraArchiveFolderDescriptor* folder = client_->RestoreSelection.Folders.FindByID(id)) folder->Path = path;
  // Each top node starts with no restored parent.
  for (int i = 0; i < ArchiveContentTreeview->topLevelItemCount(); ++i)
    AskForUnavailableFiles(ArchiveContentTreeview->topLevelItem(i), false);
  // 0 means no sticky overwrite answer, so each overwrite asks the user.
  BeginRestoreRun(0);
}

// An unavailable file cannot be checked, yet the restore of its folder is to name it: asked
// for, it is answered as offline, and the answer says whether an archive could bring it back
// or none holds it. A folder counts as restored when any of its entries is selected, or when
// it holds nothing that could be (only unavailable files) and its parent is restored.
void TKvbClientMainForm::AskForUnavailableFiles(const QTreeWidgetItem* Node, bool ParentRestored) {
  // For example, a folder holding only unavailable files under a selected parent counts as
  // restored. Each of its unavailable files is then flagged in RestoreSelection, found by ItemID,
  // so the server reports it offline.
  const TTreeNodeFileItems* files = FilesOfNode(Node);
  if (!files) return;
  const auto any = [&](auto test) { return std::any_of(files->Files.begin(), files->Files.end(), test); };
  const bool restored =
      any([](const TKelvaraArchiveFileDescriptor* f) { return f->IsSelected(); }) ||
      (ParentRestored && !any([](const TKelvaraArchiveFileDescriptor* f) { return f->IsFolder() || f->Status != 1; }));
  if (restored) {
    for (const TKelvaraArchiveFileDescriptor* f : files->Files) {
      if (f->IsFolder() || f->Status != 1) continue;
      if (TKelvaraArchiveFileDescriptor* entry = client_->RestoreSelection.Files.FindByID(f->ItemID))
        entry->Flags |= FileFlagSelected;
    }
  }
  // Children inherit this node's result as their parent's.
  for (int i = 0; i < Node->childCount(); ++i) AskForUnavailableFiles(Node->child(i), restored);
}

void TKvbClientMainForm::BeginRestoreRun(uint8_t StickyAnswer) {
  WizardPageControl1->SetTabIndex(MainPageRunRestore);
  SetDialogFrame(false);
  // The run page has a fixed size, centred.
  ResizeCentered(454, 566, true);
  SetHeaderMode(SectionNone);
  // Reset for each run, and read by KelvaraCSClient1RestoreOverwriteWarn.
  StickyOverwriteAnswer = StickyAnswer;
  RestoreFilesNotWritten = 0;
  RestoreBackupNameLabel->setText(QString::fromStdString(CurrentArchiveName) + QStringLiteral(" as of ") +
                                  QString::fromStdString(FormatShortDate(CurrentArchiveDate)));
  RestoreProgressLabel->setText(QStringLiteral("Analyzing Files..."));
  RestoreBytesLabel->clear();
  RestoreProgressbar->SetMax(100);
  RestoreProgressbar->SetPosition(0);
  AlphaGfxButton5->hide();
  AlphaGfxButton7->show();
  AlphaGfxButton7->setEnabled(true);
  RestoreLogMemo->clear();
  AddRestoreLog(QStringLiteral("Starting restore operation for backup \"") + QString::fromStdString(CurrentArchiveName) +
                QStringLiteral("\"..."));
  // Progress, per-file results and the end arrive through the client callbacks bound in
  // BindContentsEvents.
  client_->RestoreArchive(CurrentArchiveID);
}

// The contents already hold only the one file and its new name and folder, so they become the
// selection as they are.
void TKvbClientMainForm::StartSingleFileRestore() {
  SavePlacement();
  if (windowState() & (Qt::WindowMaximized | Qt::WindowMinimized)) setWindowState(Qt::WindowNoState);
  MissingArchives->clear();
  client_->RestoreSelection.Assign(client_->ArchiveContents);
  // oaOverwriteAll answers every overwrite question of this run without showing the dialog.
  BeginRestoreRun(oaOverwriteAll);
}

void TKvbClientMainForm::AddRestoreLog(const QString& Line) {
  QTextDocument* doc = RestoreLogMemo->document();
  // Past the limit the first block goes and the new first line is replaced by "...". Each later
  // append drops one more line, so the marker stays on top.
  if (doc->blockCount() > kMaxLogLines) {
    QTextCursor cursor(doc->firstBlock());
    cursor.select(QTextCursor::BlockUnderCursor);
    cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    QTextCursor first(doc->firstBlock());
    first.select(QTextCursor::BlockUnderCursor);
    first.insertText(QStringLiteral("..."));
  }
  RestoreLogMemo->appendPlainText(Line);
  // Scrolls to the bottom so that the newest line is in view.
  RestoreLogMemo->verticalScrollBar()->setValue(RestoreLogMemo->verticalScrollBar()->maximum());
}

// Reads the totals under the statistics lock. For example 512 of 2048 bytes gives 25 percent, and
// a total of 0 gives 0.
void TKvbClientMainForm::RestoreProgressTimerTimer() {
  TKelvaraBackupStatistics* stats = client_->SessionStatistics();
  if (!stats) return;
  stats->Lock();
  const int64_t total = stats->BytesTotal;
  // The counters may pass the announced total (data sent again); the page never shows more
  // than the total, nor more than 100 percent.
  const int64_t sent = std::min(stats->BytesSent, total);
  stats->Unlock();
  const int percent =
      total > 0 ? std::min(100, static_cast<int>(static_cast<double>(sent) / static_cast<double>(total) * 100)) : 0;
  // The title is rewritten only when the percent changes, padded to two digits: 5 shows as "05%"
  // and 100 as "100%".
  if (percent != LastCaptionPercent) {
    LastCaptionPercent = percent;
    setWindowTitle(QStringLiteral("%1% - KelvaraBackup").arg(percent, 2, 10, QLatin1Char('0')));
  }
  RestoreProgressLabel->setText(QStringLiteral("%1 percent complete.").arg(percent));
  RestoreBytesLabel->setText(ByteCountText(sent) + QStringLiteral(" of ") + ByteCountText(total) +
                             QStringLiteral(" Bytes"));
  // The bar counts in bytes, so its maximum follows the total.
  RestoreProgressbar->SetMax(total);
  RestoreProgressbar->SetPosition(sent);
}

void TKvbClientMainForm::KelvaraCSClient1RestoreStatsAvailable() {
  // The first statistics start the timer, and the page is updated at once instead of waiting for
  // the first tick.
  ProgressTimer->start();
  RestoreProgressTimerTimer();
}

void TKvbClientMainForm::KelvaraCSClient1RestoreOverwriteWarn(const TKelvaraArchiveFileDescriptor& File) {
  // A sticky skip-all or overwrite-all answers without showing the dialog.
  if (StickyOverwriteAnswer == oaSkipAll) {
    client_->OverwriteAnswer = owSkip;
    return;
  }
  if (StickyOverwriteAnswer == oaOverwriteAll) {
    client_->OverwriteAnswer = owOverwrite;
    return;
  }
  TOverwriteForm form(this);
  const std::string path = File.GetAbsolutePath();
  form.FNEdit->setText(ShownRestorePath(path));
  form.NewDateLabel->setText(DefaultDateTimeText(File.LastModified));
  form.NewSizeLabel->setText(ByteCountText(File.FileSize) + QStringLiteral(" Bytes"));
  std::error_code ec;
  // Size and date of the file already on disk. A failed lookup leaves those labels as the form
  // sets them.
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec) form.OldSizeLabel->setText(ByteCountText(static_cast<int64_t>(size)) + QStringLiteral(" Bytes"));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0)
    form.OldDateLabel->setText(DefaultDateTimeText(UnixToDateTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)));
  // OK gives the dialog's chosen answer and any other close gives oaAbort. The answer is kept as
  // sticky too, so a later question repeats it when it is skip-all or overwrite-all.
  const int answer = form.ShowModal() == mrOK ? DialogOverwriteAnswer : oaAbort;
  StickyOverwriteAnswer = static_cast<uint8_t>(answer);
  client_->OverwriteAnswer = static_cast<uint8_t>(answer);
}

void TKvbClientMainForm::KelvaraCSClient1FileRestored(const TKelvaraArchiveFileDescriptor& File) {
  AddRestoreLog(ShownRestorePath(File.GetAbsolutePath()) + QStringLiteral(" restored successfully."));
}

void TKvbClientMainForm::KelvaraCSClient1FileRestoreMD5Mismatch(const TKelvaraArchiveFileDescriptor& File) {
  // Counted so that KelvaraCSClient1RestoreDone does not report success.
  ++RestoreFilesNotWritten;
  AddRestoreLog(QStringLiteral("WARNING: \"") + QString::fromStdString(File.FileName) +
                QStringLiteral("\" does not match its stored MD5 checksum, file might be corrupted."));
}

void TKvbClientMainForm::KelvaraCSClient1FileWriteError(const TKelvaraArchiveFileDescriptor& File) {
  ++RestoreFilesNotWritten;
  // A failed write stops the restore; a file refused before anything was written (its name
  // would lead outside the chosen folder) is left out while the restore goes on.
  if (client_->AbortRequested()) {
    // The system's reason, not a word of aborting: nobody aborted the restore.
    const std::string& reason = client_->WriteErrorReason;
    AddRestoreLog(QStringLiteral("Critical file write error for \"") + ShownRestorePath(File.GetAbsolutePath()) +
                  QStringLiteral("\"") + (reason.empty() ? QString() : QStringLiteral(": ") + QString::fromStdString(reason)) +
                  QStringLiteral("."));
  } else {
    AddRestoreLog(QStringLiteral("WARNING: \"") + ShownRestorePath(File.GetAbsolutePath()) +
                  QStringLiteral("\" could not be written."));
  }
}

void TKvbClientMainForm::KelvaraCSClient1SecurityRestoreNotPossible(const TKelvaraArchiveFileDescriptor& File) {
  const QString text = QStringLiteral("Failed to restore the security attributes for \"") +
                       QString::fromStdString(File.FileName) +
                       QStringLiteral("\", restoring of security descriptors will be disabled for the remaining files.");
  AddRestoreLog(text);
  KelvaraMessageBox(text, QStringLiteral("Error"), TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Warning, this);
}

void TKvbClientMainForm::KelvaraCSClient1RestoreFileIsOffline(const TKelvaraClientServerNoDataInfoBlock2& Data) {
  // Without a name, under an archive that is there (the one restored, or one the list shows).
  std::vector<TKelvaraArchiveID> present{CurrentArchiveID};
  for (const TKelvaraArchiveDescriptor& archive : SeriesArchives) present.push_back(archive.ArchiveID);
  // An entry that NeverStored accepts is counted as not written. Otherwise it is logged as
  // unavailable and its archive's name is added to MissingArchives once.
  if (NeverStored(Data.ArchiveFileName, Data.ArchiveID, present)) {
    ++RestoreFilesNotWritten;
    if (Data.FileItem)
      AddRestoreLog(QStringLiteral("Not stored in any archive: ") + ShownRestorePath(Data.FileItem->GetAbsolutePath()));
    return;
  }
  if (Data.FileItem)
    AddRestoreLog(QStringLiteral("Currently unavailable: ") + ShownRestorePath(Data.FileItem->GetAbsolutePath()));
  const QString name = OfflineArchiveName(Data.ArchiveFileName, Data.ArchiveID);
  if (!MissingArchives->contains(name)) MissingArchives->append(name);
}

void TKvbClientMainForm::EndRestoreRun() {
  // A last update, so the page shows the final counts before the timer stops.
  RestoreProgressTimerTimer();
  ProgressTimer->stop();
  // OK replaces Abort and takes the focus.
  AlphaGfxButton5->show();
  AlphaGfxButton7->hide();
  AlphaGfxButton5->setFocus();
}

void TKvbClientMainForm::KelvaraCSClient1RestoreDone() {
  int32_t done = 0;
  // The file count is read under the statistics lock. It stays 0 without statistics.
  if (TKelvaraBackupStatistics* stats = client_->SessionStatistics()) {
    stats->Lock();
    done = stats->FilesDone;
    stats->Unlock();
  }
  // Success is reported only when no archive was missing and every file was written.
  if (MissingArchives->isEmpty() && RestoreFilesNotWritten == 0) {
    AddRestoreLog(QStringLiteral("Restore operation has been completed successfully. %1 files restored.").arg(done));
    EndRestoreRun();
    return;
  }
  if (!MissingArchives->isEmpty()) {
    AddRestoreLog(QStringLiteral("WARNING: One or more archives are currently unavailable."));
    AddRestoreLog(QStringLiteral("The following archives need to be available before you can restore the selected files:"));
    for (const QString& name : *MissingArchives) AddRestoreLog(name);
  }
  // Files that were not written (each named by its WARNING line above) leave it no success.
  AddRestoreLog(QStringLiteral("Restore operation has been completed. %1 files restored.").arg(done));
  EndRestoreRun();
}

void TKvbClientMainForm::KelvaraCSClient1RestoreFailed(int32_t Error, const std::string& Msg) {
  AddRestoreLog(QStringLiteral("Restore operation failed: ") + QString::fromStdString(Msg));
  // Before "&OK": that it leads to the login page when the session ends with the failure (an
  // abort at an overwrite question ends it), and, last, that an abort was one.
  if (client_->SessionEnding())
    AddRestoreLog(QStringLiteral("The session with the server has ended; OK leads to the login page."));
  // Only the failure message tells a stop for a write error apart from other failures.
  if (Msg == kRestoreWriteFailedText) {
    // A restore stopped by a file it could not write says what it did: the files in their
    // place, and how many of those selected are not.
    int32_t done = 0, total = 0;
    if (TKelvaraBackupStatistics* stats = client_->SessionStatistics()) {
      stats->Lock();
      done = stats->FilesDone;
      total = stats->FilesTotal;
      stats->Unlock();
    }
    AddRestoreLog(QStringLiteral("%1 files restored.").arg(done));
    // The difference is clamped to 0 so that a count done beyond the total never shows as
    // negative.
    AddRestoreLog(QStringLiteral("%1 files not restored.").arg(std::max(0, total - done)));
  } else if (Error == ecAborted) {
    AddRestoreLog(QStringLiteral("Restore operation was aborted."));
  }
  EndRestoreRun();
}

void TKvbClientMainForm::AlphaGfxButton7Click() {
  // Only asks the client to abort. The button is disabled so the request goes out once, and the
  // end arrives through the done or failed callback.
  client_->Abort();
  AlphaGfxButton7->setEnabled(false);
}

void TKvbClientMainForm::AlphaGfxButton5Click() {
  // -1 makes the next run's first tick rewrite the title whatever percent it shows.
  LastCaptionPercent = -1;
  // A live session goes back to the restore section with its saved placement. An ended or ending
  // session leads to the login page.
  if (client_->HasSession() && !client_->SessionEnding()) {
    RebuildOutOfSight(this, [this] {
      ShowRestoreSection();
      RestorePlacement();
    });
  } else {
    SetHeaderMode(SectionNone);
    ShowLoginPage();
  }
}

void TKvbClientMainForm::RestoreSelectedFile1Click() {
  const QList<QTreeWidgetItem*> selected = FileSearchListview->selectedItems();
  if (selected.isEmpty()) return;
  const TKelvaraArchiveSearchResult* hit = SearchHitOfRow(selected.first());
  if (!hit || hit->IsFolder) return;
  if (!CheckRestoreRights()) return;
  // Keeps the low 32 bits of the search hit's ItemID: 0x100000005 gives 5.
  SingleRestoreItemID = static_cast<int32_t>(hit->ItemID & 0xFFFFFFFF);
  CurrentArchiveID = hit->ArchiveID;
  CurrentArchiveName = hit->BackupName;
  CurrentArchiveDate = hit->ArchiveDate;
  ArchiveListStale = true;
  // The answer reaches KelvaraCSClient1ArchiveContentsAvailable while the restore page is current,
  // so it takes the single-file branch.
  client_->ViewArchive(hit->ArchiveID);
}

}  // namespace kelvara
