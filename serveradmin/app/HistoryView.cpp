/*
 * Turns backup events into list rows and detail texts, sorts the history list by hand, and shows
 * one event's details. FillEventList stores each event's address in its item, and EventOfItem, the
 * sorter and the details panel all reach the event through it, so the event list must outlive the
 * items. THistorySorter takes the items out, sorts them stably and puts them back, keeping its
 * column and direction across refills. THistoryDetailsPanel shows a failed panel or a success
 * panel, with a skipped-files view it lays over them, and asks for the files through
 * SkippedFilesRequested.
 */
#include "serveradmin/app/HistoryView.h"

#include <QDateTime>
#include <QGridLayout>
#include <QHeaderView>
#include <QLocale>
#include <QVBoxLayout>

#include <algorithm>

#include "code/KelvaraErrors.h"
#include "code/Tools.h"
#include "controls/ListViewEx.h"
#include "controls/TextMayBeCut.h"
#include "serveradmin/app/AdminDialogSupport.h"
#include "serveradmin/app/AdminProgram.h"

namespace kelvara {

namespace {

// Only whole seconds are carried into the QDateTime.
QDateTime ToQDateTime(TDateTime Time) {
  const DateTimeParts p = DecodeDateTime(Time);
  return QDateTime(QDate(p.year, p.month, p.day), QTime(p.hour, p.minute, p.second));
}

QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// The date uses the locale's long form and the time ShortTimeText, joined by ", ".
QString EventTimeText(TDateTime Time) {
  const QDateTime t = ToQDateTime(Time);
  const QLocale locale;
  return locale.toString(t.date(), QLocale::LongFormat) + QStringLiteral(", ") +
         ShortTimeText(t.time());
}

// The host name when the event has one, else the IP address.
QString EventMachineText(const TKelvaraBackupEvent& Event) {
  return Q(Event.ClientHost.empty() ? Event.ClientIP : Event.ClientHost);
}

// Types 1 and 2 count as success and 3 as failure. Any other type is shown as eight upper-case hex
// digits: 10 gives "Unknown Event (0x0000000A)" and -1 gives "0xFFFFFFFF".
QString EventStatusText(const TKelvaraBackupEvent& Event) {
  switch (Event.EventType) {
    case 1:
    case 2: return QStringLiteral("Success");
    case 3: return QStringLiteral("Failed");
    default:
      return QStringLiteral("Unknown Event (0x") +
             QStringLiteral("%1").arg(static_cast<uint32_t>(Event.EventType), 8, 16, QLatin1Char('0')).toUpper() +
             QStringLiteral(")");
  }
}

// Type 1 shows size and duration, type 2 the skipped count ("1 file" alone is singular), type 3
// the error message, and any other type nothing.
QString EventDetailsText(const TKelvaraBackupEvent& Event) {
  switch (Event.EventType) {
    case 1:
      return QStringLiteral("Backed up ") + Q(FormatByteSize(Event.BackupSize)) +
             QStringLiteral(" in ") + Q(DurationToText(Event.Duration));
    case 2:
      if (Event.SkippedFiles == 1) return QStringLiteral("Failed to backup 1 file.");
      return QStringLiteral("Failed to backup %1 files.").arg(Event.SkippedFiles);
    case 3: return Q(Event.ErrorMessage);
    default: return QString();
  }
}

// Indices into the small image list: success 6, partial 5, failure 7. -1 means no icon, which
// FillEventList checks.
int EventImage(const TKelvaraBackupEvent& Event) {
  switch (Event.EventType) {
    case 1: return 6;
    case 2: return 5;
    case 3: return 7;
    default: return -1;
  }
}

// Both host and IP are shown, even when one of them is empty.
QString EventUserText(const TKelvaraBackupEvent& Event) {
  return QStringLiteral("User \"%1\", connected from %2 (%3)")
      .arg(Q(Event.UserName), Q(Event.ClientHost), Q(Event.ClientIP));
}

// Starts with ", " so it can follow the transmitted count: 3 gives ", 3 files were skipped.".
QString SkippedFilesText(int32_t Count) {
  if (Count == 1) return QStringLiteral(", 1 file was skipped.");
  return QStringLiteral(", ") + QStringLiteral("%1 files were skipped.").arg(Count);
}

void SetupHistoryList(QTreeWidget* List) {
  List->setHeaderLabels({QStringLiteral("Timestamp"), QStringLiteral("User"),
                         QStringLiteral("Machine"), QStringLiteral("Backup Job"),
                         QStringLiteral("Status"), QStringLiteral("Details")});
  List->setRootIsDecorated(false);
  List->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // The view's own sorting stays off; THistorySorter reorders the items on header clicks.
  List->setSortingEnabled(false);
  List->header()->setSectionsClickable(true);
  const int widths[] = {235, 70, 80, 90, 65, 220};
  for (int i = 0; i < 6; ++i) List->setColumnWidth(i, widths[i]);
  // "Backup Job" takes the width the other columns leave; "Details", whose texts elide, gives
  // way before the list scrolls when the timestamps' long dates take more.
  GiveFreeWidthToColumn(List, hcJob, 0, hcDetails);
}

void FillEventList(QTreeWidget* List, const TKelvaraEventList& Events) {
  List->clear();
  QList<QTreeWidgetItem*> items;
  for (int32_t i = 0; i < Events.Count(); ++i) {
    const TKelvaraBackupEvent& e = *Events.GetItem(i);
    auto* item = new TWholeTextItem;
    item->setText(hcTimestamp, EventTimeText(e.BackupTime));
    item->setText(hcUser, Q(e.UserName));
    item->setText(hcMachine, EventMachineText(e));
    item->setText(hcJob, Q(e.BackupName));
    item->setText(hcStatus, EventStatusText(e));
    item->setText(hcDetails, EventDetailsText(e));
    if (EventImage(e) >= 0) item->setIcon(hcTimestamp, SmallListIcon(EventImage(e)));
    // This is the event's address inside Events, so it is valid only while Events keeps that
    // event.
    item->setData(0, Qt::UserRole,
                  QVariant::fromValue(reinterpret_cast<quintptr>(Events.GetItem(i))));
    items << item;
  }
  List->addTopLevelItems(items);
  // The time, the names and the status are shown whole: their columns take their longest text.
  for (int column : {hcTimestamp, hcUser, hcMachine, hcStatus}) {
    const int designed = List->columnWidth(column);
    List->resizeColumnToContents(column);
    List->setColumnWidth(column, std::max(designed, List->columnWidth(column)));
  }
}

const TKelvaraBackupEvent* EventOfItem(const QTreeWidgetItem* Item) {
  return Item ? reinterpret_cast<const TKelvaraBackupEvent*>(
                    Item->data(0, Qt::UserRole).value<quintptr>())
              : nullptr;
}

// ---- THistorySorter ----

THistorySorter::THistorySorter(QTreeWidget* List) : QObject(List), list_(List) {
  // Every header click reaches ColumnClick, which ignores the columns it cannot sort.
  connect(list_->header(), &QHeaderView::sectionClicked, this,
          [this](int column) { ColumnClick(column); });
}

void THistorySorter::ColumnClick(int Column) {
  // Machine and Details are not sortable.
  if (Column != hcTimestamp && Column != hcUser && Column != hcJob && Column != hcStatus) return;
  if (Column == column_) {
    descending_ = !descending_;
  } else {
    column_ = Column;
    // A new column starts ascending, except the timestamp, which starts newest first; repeating a
    // click flips the direction.
    descending_ = Column == hcTimestamp;
  }
  Resort();
}

// Forgets the sort, so later Resort calls keep the order the items come in.
void THistorySorter::Reset() {
  column_ = -1;
  list_->header()->setSortIndicatorShown(false);
}

void THistorySorter::Resort() {
  if (column_ < 0) {
    list_->header()->setSortIndicatorShown(false);
    return;
  }
  QList<QTreeWidgetItem*> items;
  while (list_->topLevelItemCount() > 0) items << list_->takeTopLevelItem(0);
  const int column = column_;
  // Status sorts by the event type number, not by the shown text.
  const auto less = [column](const QTreeWidgetItem* a, const QTreeWidgetItem* b) {
    const TKelvaraBackupEvent* x = EventOfItem(a);
    const TKelvaraBackupEvent* y = EventOfItem(b);
    switch (column) {
      case hcTimestamp: return x->BackupTime < y->BackupTime;
      case hcUser: return QString::compare(Q(x->UserName), Q(y->UserName), Qt::CaseInsensitive) < 0;
      case hcJob:
        return QString::compare(Q(x->BackupName), Q(y->BackupName), Qt::CaseInsensitive) < 0;
      default: return x->EventType < y->EventType;
    }
  };
  // Descending swaps the arguments rather than negating the result, so the stable sort still keeps
  // equal items in their present order.
  if (descending_)
    std::stable_sort(items.begin(), items.end(),
                     [&](const QTreeWidgetItem* a, const QTreeWidgetItem* b) { return less(b, a); });
  else
    std::stable_sort(items.begin(), items.end(), less);
  list_->addTopLevelItems(items);
  list_->header()->setSortIndicatorShown(true);
  list_->header()->setSortIndicator(column_, descending_ ? Qt::DescendingOrder : Qt::AscendingOrder);
}

// ---- THistoryDetailsPanel ----

namespace {

// A row of the grid: the caption in bold, Value beside it.
QLabel* AddCaptionedRow(QWidget* Panel, QGridLayout* Grid, const QString& Caption, QLabel* Value) {
  auto* caption = new QLabel(Caption, Panel);
  QFont bold = caption->font();
  bold.setBold(true);
  caption->setFont(bold);
  Value->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Each call appends to the grid's next free row, so rows appear in call order.
  const int row = Grid->rowCount();
  Grid->addWidget(caption, row, 0, Qt::AlignTop);
  Grid->addWidget(Value, row, 1);
  return Value;
}

// A row of one line: a long backup name or host is elided, never widening the window.
TElidedLabel* AddRow(QWidget* Panel, QGridLayout* Grid, const QString& Caption) {
  auto* value = new TElidedLabel(Panel);
  AddCaptionedRow(Panel, Grid, Caption, value);
  return value;
}

QGridLayout* MakeGrid(QWidget* Panel) {
  auto* grid = new QGridLayout(Panel);
  grid->setContentsMargins(8, 6, 8, 6);
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(4);
  // Column 1 takes all extra width, so the values get the room and the captions keep their width.
  grid->setColumnStretch(1, 1);
  return grid;
}

}  // namespace

// rowsArea_ and SkippedPanel sit in no layout. resizeEvent sizes both to the whole panel, so the
// skipped-files view can cover the rows.
THistoryDetailsPanel::THistoryDetailsPanel(QWidget* parent) : QWidget(parent) {
  setMinimumHeight(170);
  rowsArea_ = new QWidget(this);
  auto* rows = new QVBoxLayout(rowsArea_);
  rows->setContentsMargins(0, 0, 0, 0);

  FailedPanel = new QWidget(rowsArea_);
  QGridLayout* failed = MakeGrid(FailedPanel);
  FailedNameLabel = AddRow(FailedPanel, failed, QStringLiteral("Backup Name"));
  FailedTimeLabel = AddRow(FailedPanel, failed, QStringLiteral("Backup Attempt"));
  // The error message wraps over as many lines as it needs.
  FailedErrorLabel = AddCaptionedRow(FailedPanel, failed, QStringLiteral("Error Message"), new QLabel(FailedPanel));
  FailedErrorLabel->setWordWrap(true);
  FailedUserLabel = AddRow(FailedPanel, failed, QStringLiteral("Username"));
  FailedSkippedLabel = AddCaptionedRow(FailedPanel, failed, QStringLiteral("Skipped Files"), new QLabel(FailedPanel));
  // The caption made by that AddCaptionedRow call is fetched from the grid's last row, column 0,
  // so ShowEvent can hide it together with its value.
  FailedSkippedCaption = qobject_cast<QLabel*>(
      failed->itemAtPosition(failed->rowCount() - 1, 0)->widget());
  // Rich text so the "Click here" link inside the text can be activated.
  FailedSkippedLabel->setTextFormat(Qt::RichText);
  FailedSkippedLabel->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
  // The stretch row below the last one keeps the rows at the top.
  failed->setRowStretch(failed->rowCount(), 1);
  rows->addWidget(FailedPanel);

  SuccessPanel = new QWidget(rowsArea_);
  QGridLayout* success = MakeGrid(SuccessPanel);
  NameLabel = AddRow(SuccessPanel, success, QStringLiteral("Backup Name"));
  DateLabel = AddRow(SuccessPanel, success, QStringLiteral("Backup Date"));
  DurationLabel = AddRow(SuccessPanel, success, QStringLiteral("Backup Duration"));
  SizeLabel = AddRow(SuccessPanel, success, QStringLiteral("Archive Size"));
  TotalFilesLabel = AddRow(SuccessPanel, success, QStringLiteral("Total Files"));
  // The transmitted row places its two links behind the text itself.
  TransmittedLabel = AddRow(SuccessPanel, success, QStringLiteral("Transmitted Files"));
  // This is SuccessPanel: the links are its children, placed by hand outside the grid by
  // PlaceLinks.
  auto* linkRow = TransmittedLabel->parentWidget();
  ClickHereLabel = new QLabel(QStringLiteral("<a href=\"#\">Click here</a>"), linkRow);
  ForDetailsLabel = new QLabel(QStringLiteral("for details."), linkRow);
  ClickHereLabel->setTextFormat(Qt::RichText);
  ClickHereLabel->setCursor(Qt::PointingHandCursor);
  // Both stay hidden until an event with skipped files calls for them.
  ClickHereLabel->hide();
  ForDetailsLabel->hide();
  UserLabel = AddRow(SuccessPanel, success, QStringLiteral("Username"));
  success->setRowStretch(success->rowCount(), 1);
  rows->addWidget(SuccessPanel);

  SkippedPanel = new QWidget(this);
  // The filled background keeps the rows underneath from showing through when the view covers
  // them.
  SkippedPanel->setAutoFillBackground(true);
  auto* skipped = new QVBoxLayout(SkippedPanel);
  skipped->setContentsMargins(0, 0, 0, 0);
  auto* top = new QHBoxLayout;
  top->addWidget(new QLabel(QStringLiteral("Skipped Files"), SkippedPanel), 1);
  CloseButton = new QPushButton(QStringLiteral("Close"), SkippedPanel);
  top->addWidget(CloseButton);
  skipped->addLayout(top);
  SkippedFilesListview = new TListViewEx(SkippedPanel);
  SkippedFilesListview->setHeaderLabels(
      {QStringLiteral("Filename"), QStringLiteral("Size"), QStringLiteral("Last Modified")});
  SkippedFilesListview->setRootIsDecorated(false);
  SkippedFilesListview->setColumnWidth(0, 320);
  SkippedFilesListview->setColumnWidth(1, 90);
  GiveFreeWidthToColumn(SkippedFilesListview, 0, 200);
  skipped->addWidget(SkippedFilesListview, 1);
  SkippedPanel->hide();

  FailedPanel->hide();
  SuccessPanel->hide();
  connect(ClickHereLabel, &QLabel::linkActivated, this, [this] {
    // The guard is needed because ClickHereClick asserts that an event is shown.
    if (event_) ClickHereClick();
  });
  connect(FailedSkippedLabel, &QLabel::linkActivated, this, [this] {
    if (event_) ClickHereClick();
  });
  connect(CloseButton, &QPushButton::clicked, this, [this] { CloseSkippedFiles(); });
}

void THistoryDetailsPanel::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // Both overlays fill the panel. The links move because the label's width, and so its elided
  // text, may have changed.
  rowsArea_->setGeometry(rect());
  SkippedPanel->setGeometry(rect());
  if (ClickHereLabel->isVisibleTo(this)) PlaceLinks();
}

bool THistoryDetailsPanel::SkippedFilesOpen() const { return SkippedPanel->isVisibleTo(this); }

void THistoryDetailsPanel::ShowEvent(const TKelvaraBackupEvent* Event) {
  event_ = Event;
  // With no event, both panels are hidden and the skipped-files view is closed, leaving the panel
  // empty.
  if (!Event) {
    FailedPanel->hide();
    SuccessPanel->hide();
    CloseSkippedFiles();
    return;
  }
  // Type 3 uses the failed panel; every other type, known or not, uses the success panel.
  if (Event->EventType == 3) {
    FailedNameLabel->setText(Q(Event->BackupName));
    FailedTimeLabel->setText(EventTimeText(Event->BackupTime));
    FailedErrorLabel->setText(Q(Event->ErrorMessage));
    FailedUserLabel->setText(EventUserText(*Event));
    // The skipped-files row appears only when files were skipped.
    const bool named = Event->SkippedFiles > 0;
    FailedSkippedCaption->setVisible(named);
    FailedSkippedLabel->setVisible(named);
    if (named)
      FailedSkippedLabel->setText(
          (Event->SkippedFiles == 1 ? QStringLiteral("1 file was skipped.")
                                    : QStringLiteral("%1 files were skipped.").arg(Event->SkippedFiles)) +
          QStringLiteral(" <a href=\"#\">Click here</a> for details."));
    SuccessPanel->hide();
    FailedPanel->show();
  } else {
    NameLabel->setText(Q(Event->BackupName));
    DateLabel->setText(EventTimeText(Event->BackupTime));
    DurationLabel->setText(Q(DurationToText(Event->Duration)));
    SizeLabel->setText(Q(FormatByteSizeLong(Event->BackupSize)));
    TotalFilesLabel->setText(QString::number(Event->TotalFiles) + QStringLiteral(" files"));
    QString transmitted = QString::number(Event->TransmittedFiles) + QStringLiteral(" files");
    if (Event->SkippedFiles > 0) transmitted += SkippedFilesText(Event->SkippedFiles);
    TransmittedLabel->setText(transmitted);
    UserLabel->setText(EventUserText(*Event));
    FailedPanel->hide();
    SuccessPanel->show();
  }
  // The separate links belong only to the success panel; the failed panel's link is part of its
  // text.
  const bool successLinks = Event->SkippedFiles > 0 && Event->EventType != 3;
  ClickHereLabel->setVisible(successLinks);
  ForDetailsLabel->setVisible(successLinks);
  if (successLinks) PlaceLinks();
  // An open skipped-files view follows the selection by asking for the new event's files. An event
  // with no skipped files closes it.
  if (Event->SkippedFiles > 0) {
    if (SkippedFilesOpen()) emit SkippedFilesRequested(Event->ID);
  } else {
    CloseSkippedFiles();
  }
}

void THistoryDetailsPanel::PlaceLinks() {
  // The label's own width is that of the grid column; the links go after its text.
  SuccessPanel->layout()->activate();
  const QFontMetrics fm(TransmittedLabel->font());
  // A label at x 120 showing text 150 pixels wide gives textEnd 270. "Click here" then goes at
  // 274, and "for details." 4 pixels after that link's text.
  const int textEnd = TransmittedLabel->x() + fm.horizontalAdvance(TransmittedLabel->ShownText());
  const int y = TransmittedLabel->y();
  ClickHereLabel->adjustSize();
  ForDetailsLabel->adjustSize();
  ClickHereLabel->move(textEnd + 4, y);
  ForDetailsLabel->move(ClickHereLabel->x() + fm.horizontalAdvance(QStringLiteral("Click here")) + 4, y);
  // Raised so that the grid's labels do not paint over them.
  ClickHereLabel->raise();
  ForDetailsLabel->raise();
}

void THistoryDetailsPanel::ClickHereClick() {
  KELVARA_ASSERT(event_ != nullptr);
  // The rows are hidden and the overlay is sized and raised. The files come through the emit,
  // which HistoryPages answers with LoadSkippedFiles.
  rowsArea_->hide();
  SkippedPanel->setGeometry(rect());
  SkippedPanel->show();
  SkippedPanel->raise();
  emit SkippedFilesRequested(event_->ID);
}

void THistoryDetailsPanel::CloseSkippedFiles() {
  SkippedPanel->hide();
  rowsArea_->show();
}

void THistoryDetailsPanel::ShowSkippedFiles(const TKelvaraSkippedFileInfoList& Files) {
  // Rows from a previous request are cleared first.
  SkippedFilesListview->clear();
  for (int32_t i = 0; i < Files.Count(); ++i) {
    const TKelvaraSkippedFileInfo& f = *Files.GetItem(i);
    auto* item = new TWholeTextItem(SkippedFilesListview);
    item->setText(0, Q(f.FileName));
    item->setText(1, Q(FormatByteSize(f.FileSize)));
    item->setText(2, EventTimeText(f.FileDate));
    item->setIcon(0, SmallListIcon(8));
  }
  // Only the date column is fitted to its contents; the name column takes the free width.
  SkippedFilesListview->resizeColumnToContents(2);
}

}  // namespace kelvara
