/*
 * Builds the History and Archives pages and carries out their actions. History reads events from
 * the form's event database into the form's event list, and the list items and the details panel
 * point into that list, so both are emptied before it is refilled. Archives queries the storage
 * catalogue into archives_. archives_ owns each descriptor; its item holds the index into
 * archives_ and shows the catalogue row in the ID column, and sorting, expiry changes and deletion
 * all work from these two. Handlers that touch the databases run inside RunShowingErrors with the
 * form as owner.
 */
#include "serveradmin/app/HistoryPages.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "client/app/common/KelvaraMessageBox.h"
#include "client/app/common/ModalResult.h"
#include "client/app/common/SlotGuard.h"
#include "code/Tools.h"
#include "controls/ListViewEx.h"
#include "controls/TextMayBeCut.h"
#include "controls/WizardPageControl.h"
#include "controls/tabbedheader.h"
#include "server/KelvaraDatabase.h"
#include "serveradmin/app/AdminDialogSupport.h"
#include "serveradmin/app/AdminProgram.h"
#include "serveradmin/app/HistoryView.h"
#include "serveradmin/app/u_expdate.h"
#include "serveradmin/app/u_main.h"

namespace kelvara {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Decodes to parts and formats them in the current locale's short date-and-time form.
QString DateTimeText(TDateTime t) {
  const DateTimeParts p = DecodeDateTime(t);
  return QLocale().toString(QDateTime(QDate(p.year, p.month, p.day), QTime(p.hour, p.minute, p.second)),
                            QLocale::ShortFormat);
}

TDateTime ToDateTime(const QDate& d) { return EncodeDateTime(d.year(), d.month(), d.day()); }

}  // namespace

// Dates here are counted in days, so diff is in days. 0.0625 gives 90 minutes, "1 hour 30
// minutes", and 0.5 gives "12 hours 0 minutes". A diff of exactly 1 is not > 1, so it shows "24
// hours 0 minutes".
QString PurgeTimeText(TDateTime PurgeDate, TDateTime Now) {
  if (PurgeDate <= 0) return QStringLiteral("not yet expired");
  const double diff = PurgeDate - Now;
  if (diff < 0) return QStringLiteral("Immediately");
  if (diff > 1) return QStringLiteral("> 1 day");
  // The 1e-7 stops a difference that is a whole number of minutes, but stored just below it, from
  // dropping to the minute before.
  const int64_t minutesTotal = static_cast<int64_t>(std::floor(diff * 24 * 60 + 1e-7));
  const int64_t hours = minutesTotal / 60;
  const int64_t minutes = minutesTotal % 60;
  const QString h = hours == 1 ? QStringLiteral("1 hour") : QStringLiteral("%1 hours").arg(hours);
  return h + QStringLiteral(" ") + QStringLiteral("%1 minutes").arg(minutes);
}

// Parented to the form, so the form deletes it.
TAdminHistoryPages::TAdminHistoryPages(TKvbAdminForm* Form) : QObject(Form), form_(Form) {}

TAdminHistoryPages::~TAdminHistoryPages() = default;

// The sorter is parented to the event list and keeps its own column and direction. Selection
// changes go to SelectEvent, and the panel's request for skipped files comes back to
// LoadSkippedFiles.
QWidget* TAdminHistoryPages::BuildHistoryPage() {
  auto* page = new QWidget();
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* top = new QHBoxLayout;
  RefreshButton = new QPushButton(QStringLiteral("Refresh"), page);
  top->addWidget(RefreshButton);
  top->addWidget(new QLabel(QStringLiteral("Note: Entries are deleted after 100 days"), page), 1);
  layout->addLayout(top);
  BackupEventListview = new TListViewEx(page);
  SetupHistoryList(BackupEventListview);
  layout->addWidget(BackupEventListview, 1);
  DetailsPanel = new THistoryDetailsPanel(page);
  layout->addWidget(DetailsPanel);
  HistorySorter = new THistorySorter(BackupEventListview);
  connect(RefreshButton, &QPushButton::clicked, this,
          [this] { RunShowingErrors([this] { RefreshHistory(); }, form_); });
  connect(BackupEventListview, &QTreeWidget::itemSelectionChanged, this, [this] { SelectEvent(); });
  connect(DetailsPanel, &THistoryDetailsPanel::SkippedFilesRequested, this, [this](int64_t id) {
    RunShowingErrors([&] { LoadSkippedFiles(id); }, form_);
  });
  return page;
}

void TAdminHistoryPages::RefreshHistory() {
  // The panel and the items point into form_->Events(), so both are emptied before that list is
  // cleared and refilled.
  DetailsPanel->ShowEvent(nullptr);
  BackupEventListview->clear();
  form_->Events().Clear();
  form_->EventDB().GetEvents(0, 0, form_->Events());
  FillEventList(BackupEventListview, form_->Events());
  // Resort applies the column the user last chose again; with none chosen, the database order
  // stays.
  HistorySorter->Resort();
  historyLoaded_ = true;
}

void TAdminHistoryPages::SelectEvent() {
  const QList<QTreeWidgetItem*> selected = BackupEventListview->selectedItems();
  QTreeWidgetItem* item = BackupEventListview->currentItem();
  if (selected.isEmpty()) {
    DetailsPanel->ShowEvent(nullptr);
    return;
  }
  // The current item wins when it is selected. Otherwise the first selected item is used, as after
  // a ctrl-click that deselected the current item.
  if (!item || !item->isSelected()) item = selected.first();
  RunShowingErrors([&] { DetailsPanel->ShowEvent(EventOfItem(item)); }, form_);
}

void TAdminHistoryPages::LoadSkippedFiles(int64_t EventID) {
  // Cleared first so that files of the previously shown event do not remain.
  skippedFiles_.Clear();
  form_->EventDB().GetSkippedFiles(EventID, skippedFiles_);
  DetailsPanel->ShowSkippedFiles(skippedFiles_);
}

// Both filters start disabled and take effect only once their box is checked; the date range
// starts at the last 30 days.
QWidget* TAdminHistoryPages::BuildArchivesPage() {
  auto* page = new QWidget();
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* filters = new QGridLayout;
  CheckBox9 = new QCheckBox(QStringLiteral("Show only archives created by"), page);
  UserCombobox = new QComboBox(page);
  UserCombobox->setMinimumWidth(160);
  UserCombobox->setEnabled(false);
  CheckBox10 = new QCheckBox(QStringLiteral("Show only archives created between"), page);
  FromDateEdit = new QDateEdit(QDate::currentDate().addDays(-30), page);
  ToDateEdit = new QDateEdit(QDate::currentDate(), page);
  for (QDateEdit* d : {FromDateEdit, ToDateEdit}) {
    d->setCalendarPopup(true);
    d->setEnabled(false);
  }
  ExpiredCheckbox = new QCheckBox(QStringLiteral("Show only expired archives"), page);
  filters->addWidget(CheckBox9, 0, 0);
  filters->addWidget(UserCombobox, 0, 1);
  filters->addWidget(CheckBox10, 1, 0);
  auto* dates = new QHBoxLayout;
  dates->addWidget(FromDateEdit);
  dates->addWidget(new QLabel(QStringLiteral("and"), page));
  dates->addWidget(ToDateEdit);
  dates->addStretch(1);
  filters->addLayout(dates, 1, 1);
  filters->addWidget(ExpiredCheckbox, 2, 0);
  filters->setColumnStretch(2, 1);
  layout->addLayout(filters);
  auto* buttons = new QHBoxLayout;
  BackButton = new QPushButton(QStringLiteral("< Back"), page);
  ArchivesRefreshButton = new QPushButton(QStringLiteral("Refresh"), page);
  buttons->addWidget(BackButton);
  buttons->addStretch(1);
  buttons->addWidget(ArchivesRefreshButton);
  layout->addLayout(buttons);
  ArchiveListview = new TListViewEx(page);
  ArchiveListview->setHeaderLabels({QStringLiteral("ID"), QStringLiteral("User"), QStringLiteral("Filename"),
                                    QStringLiteral("Type"), QStringLiteral("Size"), QStringLiteral("Created"),
                                    QStringLiteral("Locked"), QStringLiteral("Expires"),
                                    QStringLiteral("Permanent Removal")});
  ArchiveListview->setRootIsDecorated(false);
  ArchiveListview->setSelectionMode(QAbstractItemView::ExtendedSelection);
  ArchiveListview->header()->setSectionsClickable(true);
  const int widths[] = {40, 70, 150, 95, 75, 120, 50, 120, 120};
  for (int i = 0; i < 9; ++i) ArchiveListview->setColumnWidth(i, widths[i]);
  GiveFreeWidthToColumn(ArchiveListview, acFilename, widths[acFilename]);
  ArchiveListview->setContextMenuPolicy(Qt::CustomContextMenu);
  layout->addWidget(ArchiveListview, 1);
  // PopupMenu1Popup enables the menu's entries just before each popup.
  PopupMenu1 = new QMenu(ArchiveListview);
  AdjustExpiryDate1 = PopupMenu1->addAction(QStringLiteral("Adjust Expiry Date..."));
  Delete1 = PopupMenu1->addAction(QStringLiteral("Delete"));

  // Connected to clicked, not toggled, so only a user click reloads the names from the
  // configuration database.
  connect(CheckBox9, &QCheckBox::clicked, this, [this] {
    RunShowingErrors([this] {
      if (CheckBox9->isChecked()) {
        const int index = UserCombobox->currentIndex();
        UserCombobox->clear();
        for (const std::string& line : form_->ConfigDB().GetUserNames())
          UserCombobox->addItem(Q(line.substr(line.find(';') + 1)));
        // The previous index is kept while it is still in range, else nothing is selected. After
        // an uncheck it is -1, so the box opens empty.
        UserCombobox->setCurrentIndex(index < UserCombobox->count() ? index : -1);
        UserCombobox->setEnabled(true);
      } else {
        UserCombobox->setEnabled(false);
        UserCombobox->setCurrentIndex(-1);
      }
    }, form_);
  });
  connect(CheckBox10, &QCheckBox::toggled, this, [this](bool on) {
    FromDateEdit->setEnabled(on);
    ToDateEdit->setEnabled(on);
  });
  connect(ArchivesRefreshButton, &QPushButton::clicked, this,
          [this] { RunShowingErrors([this] { AlphaGfxButton13Click(); }, form_); });
  // Back switches pages through the tabbed header, not the page control.
  connect(BackButton, &QPushButton::clicked, this, [this] { form_->TabbedHeader1()->SetActivePage(pgStorage); });
  connect(ArchiveListview->header(), &QHeaderView::sectionClicked, this,
          [this](int column) { ArchiveListviewColumnClick(column); });
  // at is in viewport coordinates, and the entries are set for the selection before the menu
  // opens.
  connect(ArchiveListview, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    PopupMenu1Popup();
    PopupMenu1->popup(ArchiveListview->viewport()->mapToGlobal(at));
  });
  connect(AdjustExpiryDate1, &QAction::triggered, this,
          [this] { RunShowingErrors([this] { AdjustExpiryDate1Click(); }, form_); });
  connect(Delete1, &QAction::triggered, this, [this] { RunShowingErrors([this] { Delete1Click(); }, form_); });
  return page;
}

// Does nothing without an available storage database; otherwise it shows the Archives tab and
// loads the list.
void TAdminHistoryPages::AlphaGfxButton13Click() {
  TKelvaraStorageDatabase* storage = form_->StorageDB();
  if (!storage || !storage->IsAvailable()) return;
  form_->PageControl()->SetTabIndex(pgArchives);
  LoadArchiveList();
}

void TAdminHistoryPages::ClearArchiveList() {
  ArchiveListview->clear();
  archives_.clear();
}

const TKelvaraArchiveDescriptor* TAdminHistoryPages::ArchiveOfItem(const QTreeWidgetItem* Item) const {
  // This is the archives_ index stored by LoadArchiveList. An index past the end, as after
  // ClearArchiveList, gives nullptr.
  const size_t i = Item->data(0, Qt::UserRole).toULongLong();
  return i < archives_.size() ? archives_[i].Archive.get() : nullptr;
}

// The catalogue row is read back from the ID column's text, which LoadArchiveList wrote from rows.
int64_t TAdminHistoryPages::RowOfItem(const QTreeWidgetItem* Item) const {
  return Item->text(acID).toLongLong();
}

void TAdminHistoryPages::LoadArchiveList() {
  ClearArchiveList();
  TKelvaraStorageDatabase* storage = form_->StorageDB();
  if (!storage) return;
  // Without the date filter the range runs from 0 to a fixed far date. An unchecked user filter
  // passes an empty name.
  TDateTime from = 0, to = EncodeDateTime(2050, 1, 1);
  if (CheckBox10->isChecked()) {
    from = ToDateTime(FromDateEdit->date());
    to = ToDateTime(ToDateEdit->date());
  }
  const std::string user = CheckBox9->isChecked() ? UserCombobox->currentText().toStdString() : std::string();
  TKelvaraArchiveList list;
  std::vector<int64_t> rows;
  // rows receives each descriptor's catalogue row, in the same order as list.
  storage->QueryArchives(user, ExpiredCheckbox->isChecked(), list, from, to, &rows);
  const TDateTime now = NowDateTime();
  QList<QTreeWidgetItem*> items;
  size_t index = 0;
  // Each descriptor is moved from list into archives_, and its item stores that position. Item and
  // entry pair by index until the next ClearArchiveList.
  while (list.Count() > 0) {
    std::unique_ptr<TKelvaraArchiveDescriptor> a = list.Delete(0);  // the page owns it now
    auto* item = new TWholeTextItem;
    item->setText(acID, QString::number(rows[index]));
    item->setText(acUser, Q(a->UserName));
    item->setText(acFilename, Q(a->FileName));
    // Type 1 shows as Deduplication; any other value shows as Normal.
    item->setText(acType, a->ArchiveType == 1 ? QStringLiteral("Deduplication") : QStringLiteral("Normal"));
    item->setText(acSize, Q(FormatByteSize(a->FileSize)));
    item->setText(acCreated, DateTimeText(a->CreationDate));
    item->setText(acLocked, a->Locked ? QStringLiteral("Yes") : QStringLiteral("No"));
    item->setText(acExpires, DateTimeText(a->ExpiryDate));
    item->setText(acRemoval, PurgeTimeText(a->PurgeDate, now));
    item->setIcon(acID, SmallListIcon(4));
    item->setData(0, Qt::UserRole, QVariant::fromValue<qulonglong>(archives_.size()));
    archives_.push_back({std::move(a), rows[index]});
    items << item;
    ++index;
  }
  ArchiveListview->addTopLevelItems(items);
  // Dates and names whole: a column grows to its contents, never below its first width; the
  // file names take what the others leave.
  for (int c = 0; c < ArchiveListview->columnCount(); ++c) {
    if (c == acFilename) continue;
    const int width = ArchiveListview->columnWidth(c);
    ArchiveListview->resizeColumnToContents(c);
    ArchiveListview->setColumnWidth(c, std::max(width, ArchiveListview->columnWidth(c)));
  }
  SortArchives();
}

void TAdminHistoryPages::ArchiveListviewColumnClick(int Column) {
  // Clicking the sorted column reverses it. A new column starts ascending for ID, User and
  // Filename and descending for the later columns, so the newest dates and largest sizes come
  // first.
  if (Column == archiveSortColumn_) {
    archiveSortDescending_ = !archiveSortDescending_;
  } else {
    archiveSortColumn_ = Column;
    archiveSortDescending_ = Column > acFilename;
  }
  SortArchives();
}

void TAdminHistoryPages::SortArchives() {
  QList<QTreeWidgetItem*> items;
  while (ArchiveListview->topLevelItemCount() > 0) items << ArchiveListview->takeTopLevelItem(0);
  const int column = archiveSortColumn_;
  // -1, 0, 1 by the column's own value; "Type" compares all rows as equal.
  const auto compare = [this, column](const QTreeWidgetItem* x, const QTreeWidgetItem* y) -> int {
    const TKelvaraArchiveDescriptor* a = ArchiveOfItem(x);
    const TKelvaraArchiveDescriptor* b = ArchiveOfItem(y);
    // Returns -1, 0 or 1. For Locked, false sorts before true.
    auto sign = [](auto u, auto v) { return u < v ? -1 : (v < u ? 1 : 0); };
    switch (column) {
      case acID: return sign(RowOfItem(x), RowOfItem(y));
      case acUser: return QString::compare(Q(a->UserName), Q(b->UserName), Qt::CaseInsensitive);
      case acFilename: return QString::compare(Q(a->FileName), Q(b->FileName), Qt::CaseInsensitive);
      case acSize: return sign(a->FileSize, b->FileSize);
      case acCreated: return sign(a->CreationDate, b->CreationDate);
      case acLocked: return sign(a->Locked, b->Locked);
      case acExpires: return sign(a->ExpiryDate, b->ExpiryDate);
      case acRemoval: return sign(a->PurgeDate, b->PurgeDate);
      default: return 0;
    }
  };
  const bool descending = archiveSortDescending_;
  // The stable sort keeps equal rows in their present order, so Type leaves the list as it was and
  // ties keep the earlier sort.
  std::stable_sort(items.begin(), items.end(), [&](const QTreeWidgetItem* x, const QTreeWidgetItem* y) {
    const int c = compare(x, y);
    return descending ? c > 0 : c < 0;
  });
  ArchiveListview->addTopLevelItems(items);
  ArchiveListview->header()->setSortIndicatorShown(true);
  ArchiveListview->header()->setSortIndicator(column, descending ? Qt::DescendingOrder : Qt::AscendingOrder);
}

void TAdminHistoryPages::PopupMenu1Popup() {
  // Both entries need at least one selected archive.
  const bool any = !ArchiveListview->selectedItems().isEmpty();
  AdjustExpiryDate1->setEnabled(any);
  Delete1->setEnabled(any);
}

void TAdminHistoryPages::AdjustExpiryDate1Click() {
  const QList<QTreeWidgetItem*> selected = ArchiveListview->selectedItems();
  if (selected.isEmpty()) return;
  // Cancelling the dialog changes nothing.
  TExpiryDateForm dialog(form_);
  if (dialog.ShowModal() != mrOK) return;
  const TDateTime date = ToDateTime(dialog.DatePicker->date());  // the time part is dropped
  TKelvaraStorageDatabase& storage = *form_->StorageDB();
  // Every selected row gets the new date in one transaction. A failure rolls back all changes and
  // rethrows, skipping the reload.
  storage.BeginTransaction();
  try {
    for (QTreeWidgetItem* item : selected) storage.SetExpiryDate(date, RowOfItem(item));
    storage.Commit();
  } catch (...) {
    storage.Rollback();
    throw;
  }
  // Reloaded so that Expires and Permanent Removal show the new values.
  LoadArchiveList();
}

void TAdminHistoryPages::Delete1Click() {
  const QList<QTreeWidgetItem*> selected = ArchiveListview->selectedItems();
  if (selected.isEmpty()) return;
  // Read from the Locked column's "Yes" text written by LoadArchiveList.
  const bool locked = std::any_of(selected.begin(), selected.end(), [](const QTreeWidgetItem* i) {
    return i->text(acLocked) == QLatin1String("Yes");
  });
  const QString question =
      locked ? QStringLiteral("WARNING!\r\n\r\nYou have selected locked archives for deletion. Locked "
                              "Archives are needed to do a complete restore of the most recent version "
                              "of a backup series. Are you sure you want to delete those archives?")
             : QStringLiteral("Are you sure you want to delete the selected archives?");
  if (KelvaraMessageBox(question, QStringLiteral("Warning"), TMessageBoxButtons::YesNo, mrNo,
                        TMessageBoxIcon::Warning, form_) != mrYes)
    return;
  // The loop works from copies of each row and file name, not from the items.
  std::vector<std::pair<int64_t, QString>> targets;
  for (QTreeWidgetItem* item : selected) targets.emplace_back(RowOfItem(item), item->text(acFilename));
  // One archive at a time, each through the server's deletion: an error leaves the archives
  // before it deleted and the rest whole, and the list shows what is left either way.
  struct Reload {
    TAdminHistoryPages* pages;
    // Runs on every way out: the normal end, the return after a refused deletion, or an exception.
    // A reload error is swallowed, because a throw from a destructor during unwinding would end
    // the program.
    ~Reload() {
      try {
        pages->LoadArchiveList();
      } catch (const std::exception&) {
        // The error that ended the run is the one shown.
      }
    }
  } reload{this};
  TKelvaraStorageDatabase& storage = *form_->StorageDB();
  for (const auto& [row, name] : targets) {
    // The timer restarts for each archive, so each deletion may wait up to ArchiveLockWaitMs
    // (10000 ms by default).
    QElapsedTimer waited;
    waited.start();
    const int bound = ArchiveLockWaitMs;
    // The callback says whether waiting may go on. False stops the run with a message naming the
    // archive that was refused.
    if (!storage.DeleteArchiveByRow(true, row, [&] { return waited.elapsed() < bound; })) {
      ShowErrorBox(QStringLiteral("The archive \"") + name +
                       QStringLiteral("\" could not be deleted: a backup of its account is running. "
                                      "Please try again later."),
                   QStringLiteral("Error"), form_);
      return;
    }
  }
}

}  // namespace kelvara
