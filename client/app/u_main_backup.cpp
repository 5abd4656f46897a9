// TKvbClientMainForm: the job list and the backup run. The job list page shows the account's
// job files (one icon per file, the job owned by its item), the selected job's details and the
// start controls; the run page follows one backup from its start to its end, writes the run
// log and, when the job asks for it, the HTML activity log.
#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QFontMetrics>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTextBlock>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>

#include "client/app/ClientHandoff.h"
#include "client/app/common/FilePicker.h"
#include "client/app/common/KelvaraMessageBox.h"
#include "client/app/common/RebuildOutOfSight.h"
#include "client/app/common/SlotGuard.h"
#include "client/app/u_backupdesc.h"
#include "client/app/u_filereaderror.h"
#include "client/app/u_firstjobwizard.h"
#include "client/app/u_jobdetails.h"
#include "client/app/u_main.h"
#include "client/app/u_netconnect.h"
#include "client/app/u_resources.h"
#include "client/engine/BackupRun.h"
#include "code/DateTexts.h"
#include "code/DateUtils.h"
#include "code/KelvaraTypes.h"
#include "code/KelvaraVSS.h"
#include "code/Tools.h"
#include "code/kvblogfile.h"
#include "controls/AlphaGraphics.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/ElidedLabel.h"
#include "controls/ElidedText.h"
#include "controls/EnhControls.h"
#include "controls/GfxPageHeader.h"
#include "controls/GraphicButton.h"
#include "controls/ReadOnlyField.h"
#include "controls/WizardPageControl.h"
#include "controls/tabbedheader.h"
#include "platform/Registry.h"

namespace kelvara {

namespace {

// Unpacks a value laid out with red in its lowest byte, green in the next and blue in the third,
// and ignores the top byte. For 0xDB8A5F this gives red 0x5F, green 0x8A and blue 0xDB.
QColor BgrColour(uint32_t Value) { return QColor(Value & 0xFF, (Value >> 8) & 0xFF, (Value >> 16) & 0xFF); }

// Reads the bytes as UTF-8, the way QString::fromStdString does. Every std::string shown on the
// pages goes through here.
QString Q(const std::string& Text) { return QString::fromStdString(Text); }

// Titles are matched case-insensitively, so LoadJobList finds the remembered selection again even
// if only the case of its title differs.
bool SameTextQ(const QString& A, const QString& B) { return A.compare(B, Qt::CaseInsensitive) == 0; }

// The job list's pictures: a job sheet with a badge that turns from green to red as the last
// run ages (index 0 to 3).
QIcon JobAgeIcon(int Index) {
  // One badge colour per age step, indexed by the value JobAgeImageIndex returns.
  static const QColor badges[4] = {QColor(0x3C, 0xB0, 0x4A), QColor(0xE0, 0xC0, 0x20),
                                   QColor(0xF0, 0x8A, 0x20), QColor(0xD8, 0x30, 0x30)};
  // The pixmap is 48 by 48 pixels, the icon size BuildBackupPages sets on the job list. A
  // transparent fill leaves only the sheet and the badge visible in the grid cell.
  QPixmap pixmap(48, 48);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QColor(0x70, 0x80, 0x98));
  p.setBrush(QColor(0xF4, 0xF7, 0xFB));
  // The half-pixel origin puts the one-pixel antialiased outline on whole pixels instead of
  // smearing it over two.
  p.drawRoundedRect(QRectF(8.5, 3.5, 28, 38), 3, 3);
  p.setPen(QColor(0xA8, 0xB4, 0xC4));
  // Five ruled lines at y 12, 17, 22, 27 and 32 stand for the sheet's text.
  for (int y = 12; y <= 32; y += 5) p.drawLine(14, y, 31, y);
  p.setPen(Qt::white);
  // The clamp sends any index below 0 to the first badge and any index above 3 to the last, so a
  // bad index still draws a badge.
  p.setBrush(badges[std::clamp(Index, 0, 3)]);
  p.drawEllipse(QRectF(26, 26, 18, 18));
  return QIcon(pixmap);
}

// An icon view that says so when it is empty.
class TJobListView : public QListWidget {
 public:
  using QListWidget::QListWidget;
  // BindBackupEvents sets this to LoadJobList. While it is empty, F5 gets the list widget's
  // default handling.
  std::function<void()> OnRefresh;

 protected:
  void keyPressEvent(QKeyEvent* Event) override {
    // Only a bare F5 is taken, and only when a handler is set. F5 with a modifier, and every other
    // key, goes on to the list widget.
    if (Event->key() == Qt::Key_F5 && Event->modifiers() == Qt::NoModifier && OnRefresh) {
      OnRefresh();
      return;
    }
    QListWidget::keyPressEvent(Event);
  }
  void paintEvent(QPaintEvent* Event) override {
    // The base paint runs first. When there are no items, its output is covered with white and the
    // message is drawn centred on one line.
    QListWidget::paintEvent(Event);
    if (count() != 0) return;
    QPainter p(viewport());
    p.fillRect(viewport()->rect(), Qt::white);
    p.drawText(viewport()->rect(), Qt::AlignCenter | Qt::TextSingleLine, QStringLiteral("No Backup Jobs found!"));
  }
};

// An item of the job list; it owns its job.
class TJobItem : public QListWidgetItem {
 public:
  TJobItem(std::unique_ptr<TKelvaraBackupJob> Job, QListWidget* View)
      : QListWidgetItem(Q(Job->Title), View), job(std::move(Job)) {
    // The icon view shows a long title cut to its grid.
    setToolTip(text());
  }
  std::unique_ptr<TKelvaraBackupJob> job;
};

// A row of the selected job's included items with its own copy of the item: the job's items
// are replaced when the job editor applies its changes, before the list is filled again, and
// the list repaints in between.
class TIncludeItemRow : public QListWidgetItem {
 public:
  // Clone gives the row its own copy, so painting never reads an item the job has already
  // released.
  TIncludeItemRow(const TKelvaraBackupIncludeFilter& Item, QListWidget* View)
      : QListWidgetItem(View), item(Item.Clone()) {}
  std::unique_ptr<TKelvaraBackupIncludeFilter> item;
};

// The chip text of a scan filter; empty for a filter that shows no chip (an include filter of
// the attribute kind).
QString ChipText(const TKelvaraBackupScanFilter& F) {
  // The attribute kind has three outcomes. An include filter gets no chip. The "hidden" and
  // "system" excludes get fixed texts. Any other excluded attribute shows in brackets, so a
  // pattern "archive" reads "[archive]".
  if (F.Kind == sfkAttribute) {
    if (!F.Exclude) return QString();
    return F.Pattern == "hidden"   ? QStringLiteral("Exclude Hidden Files")
           : F.Pattern == "system" ? QStringLiteral("Exclude System Files")
                                   : QStringLiteral("[") + Q(F.Pattern) + QStringLiteral("]");
  }
  // Both wildcard spellings count as "everything". A file filter then reads "All Files" and any
  // other kind reads "All Subfolders".
  if (F.Pattern == "*" || F.Pattern == "*.*")
    return F.Kind == sfkFile ? QStringLiteral("All Files") : QStringLiteral("All Subfolders");
  return Q(F.Pattern);
}

// The whole text of an included item's row, for its tooltip: a long path is cut in its box and
// the filters that find no room give way to the "more" chip.
QString IncludeItemToolTip(const TKelvaraBackupIncludeFilter& Item) {
  // The file name is appended to the raw path as it stands, the same text the row's path box
  // shows.
  if (Item.IsFile) return QStringLiteral("File: ") + Q(Item.RawPath() + Item.FileName);
  QString tip = QStringLiteral("Folder: ") + Q(Item.RawPath());
  QStringList chips;
  for (int32_t i = 0; i < Item.Filters.Count(); ++i) {
    const TKelvaraBackupScanFilter& f = *Item.Filters.GetItem(i);
    const QString text = ChipText(f);
    // Each chip is prefixed "- " for an exclude and "+ " for an include. A folder that excludes
    // "*.tmp" and hidden files gets "Filter: - *.tmp, - Exclude Hidden Files". Filters with no
    // chip text are left out here too.
    if (!text.isEmpty()) chips << (f.Exclude ? QStringLiteral("- ") : QStringLiteral("+ ")) + text;
  }
  // A folder with no shown filter gets no "Filter:" line at all.
  if (!chips.isEmpty()) tip += QStringLiteral("\nFilter: ") + chips.join(QStringLiteral(", "));
  return tip;
}

// One included item of the selected job: its kind, its path in a box and, for a folder, its
// filters as chips.
class TJobItemDelegate : public QStyledItemDelegate {
 public:
  // The view is kept so paint can map a model index back to its TIncludeItemRow, which holds the
  // item to draw.
  explicit TJobItemDelegate(QListWidget* List) : QStyledItemDelegate(List), list_(List) {}

  // The "more" chip that stands for the filters without room.
  static constexpr int kMoreChipWidth = 24;
  static constexpr int kChipGap = 10;

  QSize sizeHint(const QStyleOptionViewItem& Option, const QModelIndex&) const override {
    // Rows are 2.1 font heights tall, truncated. A 15-pixel font gives 31 pixels (31.5 cut down),
    // which leaves room for the 3-pixel inset boxes and chips.
    return QSize(Option.rect.width(), static_cast<int>(Option.fontMetrics.height() * 2.1));
  }

  void paint(QPainter* P, const QStyleOptionViewItem& Option, const QModelIndex& Index) const override {
    // Any row that is not a TIncludeItemRow gets a null item, and that row is painted plain white.
    const auto* row = dynamic_cast<const TIncludeItemRow*>(list_->item(Index.row()));
    const TKelvaraBackupIncludeFilter* item = row ? row->item.get() : nullptr;
    const QRect r = Option.rect;
    // The painter state is saved once and restored on both the early return and the normal end, so
    // pens and brushes set here do not leak into other rows.
    P->save();
    P->fillRect(r, Qt::white);
    if (!item) {
      P->restore();
      return;
    }
    // The kind icon is 16 pixels, 4 pixels from the left and centred vertically. The text column
    // starts at left + 28, just past it.
    const QStyle::StandardPixmap kind = item->IsFile ? QStyle::SP_FileIcon : QStyle::SP_DirIcon;
    P->drawPixmap(r.left() + 4, r.top() + (r.height() - 16) / 2,
                  QApplication::style()->standardIcon(kind).pixmap(16, 16));
    const QFontMetrics fm = Option.fontMetrics;
    const QColor pen = BgrColour(0xE1E1E1);
    const QColor brush = BgrColour(0xFCFCFC);
    int x = r.left() + 28;
    const int right = r.right();
    // A label is drawn at its measured width (plus one pixel) and moves x on by that width plus 6
    // pixels of spacing.
    auto label = [&](const QString& Text) {
      P->setPen(Qt::black);
      P->drawText(QRect(x, r.top(), fm.horizontalAdvance(Text) + 1, r.height()),
                  Qt::AlignVCenter | Qt::TextSingleLine, Text);
      x += fm.horizontalAdvance(Text) + 6;
    };
    // Reserve is the room kept right of the box for what follows it in the row.
    auto box = [&](const QString& Text, int Reserve) {
      // A box is its text width plus 12 pixels when that fits before right - 4 - Reserve.
      // Otherwise it shrinks to the room left, but never below 40 pixels (or its own width if that
      // is less). For text 300 wide at x = 100, right = 400 and Reserve 0: the width of 312 passes
      // 396, so it becomes max(40, 296) = 296.
      const int textWidth = fm.horizontalAdvance(Text);
      int width = textWidth + 12;
      if (x + width > right - 4 - Reserve) width = std::max(std::min(width, 40), right - 4 - Reserve - x);
      const QRect b(x, r.top() + 3, width, r.height() - 6);
      P->setPen(pen);
      P->setBrush(brush);
      P->drawRect(b);
      P->setPen(Qt::black);
      // Only a text wider than its box is cut; one that fits is drawn whole (the rounded advance
      // can be a fraction short of what the eliding measures).
      const int room = std::max(0, b.width() - 12);
      // The text is inset 6 pixels on the left and 4 on the right of the box. TextDontClip keeps a
      // text that exactly fits from losing its last pixel.
      P->drawText(b.adjusted(6, 0, -4, 0), Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextDontClip,
                  textWidth <= room ? Text : ElidedToWidth(fm, Text, Qt::ElideRight, room));
      x += width;
    };
    // A chip is an octagon: a rectangle with each corner cut 3 pixels in both directions, drawn in
    // the same grey as the boxes.
    auto drawChip = [&](const QRect& Chip) {
      QPainterPath path;
      path.moveTo(Chip.left() + 3, Chip.top());
      path.lineTo(Chip.right() - 3, Chip.top());
      path.lineTo(Chip.right(), Chip.top() + 3);
      path.lineTo(Chip.right(), Chip.bottom() - 3);
      path.lineTo(Chip.right() - 3, Chip.bottom());
      path.lineTo(Chip.left() + 3, Chip.bottom());
      path.lineTo(Chip.left(), Chip.bottom() - 3);
      path.lineTo(Chip.left(), Chip.top() + 3);
      path.closeSubpath();
      P->setPen(pen);
      P->setBrush(brush);
      P->drawPath(path);
      P->setPen(Qt::black);
    };
    if (item->IsFile) {
      label(QStringLiteral("File:"));
      // A file row has nothing after its box, so the box may run up to 4 pixels short of the right
      // edge.
      box(Q(item->RawPath() + item->FileName), 0);
    } else {
      const QString filter = QStringLiteral("Filter:");
      label(QStringLiteral("Folder:"));
      // The path box leaves room for "Filter:" and at least the "more" chip.
      box(Q(item->RawPath()), kChipGap + fm.horizontalAdvance(filter) + 6 + kMoreChipWidth);
      // The gap separates the path box from the "Filter:" label. The path box's reserve has
      // already counted it.
      x += kChipGap;
      label(filter);
      // Only filters with chip text are collected first, so "last" below refers to the last chip
      // that will be shown, not the last filter.
      std::vector<std::pair<const TKelvaraBackupScanFilter*, QString>> chips;
      for (int32_t i = 0; i < item->Filters.Count(); ++i) {
        const TKelvaraBackupScanFilter& f = *item->Filters.GetItem(i);
        QString text = ChipText(f);
        if (!text.isEmpty()) chips.emplace_back(&f, std::move(text));
      }
      for (size_t i = 0; i < chips.size(); ++i) {
        const auto& [f, text] = chips[i];
        // A chip's width is its text width plus 20 pixels: 13 on the left for the sign and its
        // margin, 3 on the right, and 4 more of slack.
        const int width = fm.horizontalAdvance(text) + 20;
        // A chip that would end within 15 pixels of the edge, or after which the "more" chip
        // of the chips still to come would not fit, gives way to the "more" chip.
        const bool last = i + 1 == chips.size();
        // At x = 300, with right = 600 and a chip 100 wide that is not the last, 300 + 100 + 10 +
        // 24 = 434 fits before 596, so the chip is drawn. At x = 500, 600 passes 585 and the
        // ellipsis chip takes its place.
        const bool more = x + width > right - 15 || (!last && x + width + kChipGap + kMoreChipWidth > right - 4);
        // A chip that gives way is drawn 24 pixels wide with an ellipsis, and the loop ends there.
        // Its tooltip still lists every filter.
        const QRect chip(x, r.top() + 3, more ? kMoreChipWidth : width, r.height() - 6);
        drawChip(chip);
        if (more) {
          P->drawText(chip, Qt::AlignCenter, QString(QChar(0x2026)));
          break;
        }
        // The 7-by-7 sign always gets a horizontal bar. Include filters get a vertical bar as
        // well, which turns the minus into a plus.
        const QRect sign(chip.left() + 3, chip.top() + 3, 7, 7);
        P->fillRect(sign, Qt::white);
        P->drawLine(sign.left() + 1, sign.center().y(), sign.right() - 1, sign.center().y());
        if (!f->Exclude) P->drawLine(sign.center().x(), sign.top() + 1, sign.center().x(), sign.bottom() - 1);
        P->drawText(chip.adjusted(13, 0, -3, 0), Qt::AlignVCenter | Qt::TextSingleLine, text);
        // The next chip starts one gap after this one.
        x += width + kChipGap;
      }
    }
    P->restore();
  }

 private:
  QListWidget* list_;
};

QLabel* FieldLabel(const QString& Text, QWidget* Parent) {
  // Bold labels name the fields on the job list's details and on the run page's progress panel.
  auto* label = new QLabel(Text, Parent);
  QFont font = label->font();
  font.setBold(true);
  label->setFont(font);
  return label;
}

TAlphaGfxButton* Button(const QString& Caption, QWidget* Parent) {
  // A shared minimum width of 100 pixels keeps the job buttons and the run buttons in line.
  // BackupMinimizeButton widens its own to 130.
  auto* button = new TAlphaGfxButton(Parent);
  button->SetCaption(Caption);
  button->setMinimumWidth(100);
  return button;
}

TBorderPanel* Panel(QWidget* Parent) {
  // Every panel on these pages shares this border colour and white background.
  auto* panel = new TBorderPanel(Parent);
  panel->SetBorderColor(BgrColour(0xDBDBDB));
  panel->SetColor(Qt::white);
  return panel;
}

// Validates what a job file must hold to be listed.
void CheckListedJob(const TKelvaraBackupJob& Job) {
  // A job must have at least one include item, and each item must have a non-empty raw path. The
  // thrown text is what LoadJobList shows before offering to delete the file.
  if (Job.IncludeItems.Count() == 0) throw std::runtime_error("Backup Job does not contain any items.");
  for (int32_t i = 0; i < Job.IncludeItems.Count(); ++i) {
    if (Job.IncludeItems.GetItem(i)->RawPath().empty())
      throw std::runtime_error("Backup Job contains an invalid filter.");
  }
}

// The job files of a folder: regular files whose names end in ".kvbjob" exactly, sorted.
std::vector<std::filesystem::path> JobFilesOf(const std::string& Folder) {
  std::vector<std::filesystem::path> files;
  // With the error_code overloads, a missing or unreadable folder ends the scan quietly and yields
  // an empty or partial list instead of an exception.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(Folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A name must be longer than 7 characters, so a file called just ".kvbjob" is skipped. The
    // suffix test is case-sensitive, so ".KVBJOB" is skipped too. An is_regular_file error counts
    // as not regular.
    if (name.size() > 7 && name.compare(name.size() - 7, 7, ".kvbjob") == 0 && it->is_regular_file(ec))
      files.push_back(it->path());
  }
  // Files are sorted by full path, so the job list and the client's local job list come out in the
  // same stable order.
  std::sort(files.begin(), files.end());
  return files;
}

// A job file is read-only when its owner may not write it.
bool JobFileReadOnly(const std::string& Path) {
  struct stat st {};
  // A failing stat counts as writable. Only the owner's write bit is checked; group and other bits
  // are ignored.
  return ::stat(Path.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0;
}

uint64_t SteadyMs() {
  // BackupProgressTimerTimer computes the elapsed run time as this value minus the statistics'
  // StartTick.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

QString Thousands(int64_t Value) {
  // Commas go in every three digits from the right. For 1234567 the insert points are 4 and then
  // 1, giving "1,234,567". A negative value is grouped without its sign, and the sign is put back
  // in front.
  QString digits = QString::number(Value < 0 ? -Value : Value);
  for (qsizetype i = digits.size() - 3; i > 0; i -= 3) digits.insert(i, QLatin1Char(','));
  return Value < 0 ? QStringLiteral("-") + digits : digits;
}

// The log's last line in view from its start. The memo does not wrap; a text cursor left at the
// end of the text (where appending leaves it) would have the memo scroll sideways to the end of
// that line when it is first shown, as "Details" is after a failure, hiding the start of every
// line. A selection the user made stays.
void ShowLogEnd(QPlainTextEdit* Memo) {
  // The cursor goes to the start of the last line, and only when the user has no selection. The
  // vertical bar then goes to the bottom and the horizontal bar to the far left.
  if (!Memo->textCursor().hasSelection()) Memo->setTextCursor(QTextCursor(Memo->document()->lastBlock()));
  Memo->verticalScrollBar()->setValue(Memo->verticalScrollBar()->maximum());
  Memo->horizontalScrollBar()->setValue(0);
}

}  // namespace

QString AgeText(TDateTime Date, TDateTime Now) {
  // The age is the difference in whole days, truncated toward zero. A date less than a day ahead
  // therefore still gives 0, and only a full day or more ahead counts as the future.
  const auto d = static_cast<int64_t>(std::trunc(Now - Date));
  if (d < 0) return QStringLiteral("In the future [please verify your system date]");
  // Only the day of the month is compared. A run at 23:00 seen at 01:00 the next morning has d = 0
  // but a different day, so it reads "Yesterday". A run 5.3 days back reads "5 days ago".
  const bool sameDay = DecodeDateTime(Date).day == DecodeDateTime(Now).day;
  if (d == 0 && sameDay) return QStringLiteral("Today");
  if (d <= 1) return QStringLiteral("Yesterday");
  return QStringLiteral("%1 days ago").arg(d);
}

int JobAgeImageIndex(TDateTime LastRun, TDateTime Now) {
  // A job that never ran (LastRun 0) and any negative age get the first badge. Ages of 2–3 days
  // get index 1, 4–6 days index 2, and 7 or more index 3.
  const int64_t d = LastRun == 0 ? 0 : static_cast<int64_t>(std::trunc(Now - LastRun));
  if (d < 2) return 0;
  if (d < 4) return 1;
  if (d < 7) return 2;
  return 3;
}

std::string HtmlLogFileName(const TKelvaraBackupJob& Job, TDateTime Now) {
  // A folder without a trailing '/' gets one, so "/logs" and "/logs/" produce the same path. An
  // empty folder leaves the bare file name.
  std::string folder = Job.LogFolder;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  const std::string title = JobTitleToFileName(Job.Title);
  // In new-file mode the file name carries a stamp of the given time, and OpenHtmlLog then makes
  // the name unique. Every other mode writes to one file per title.
  if (Job.LogMode == lmNewFile) return folder + title + NewFileLogStamp(Now) + ".html";
  return folder + title + ".html";
}

// ---- building ----

void TKvbClientMainForm::BuildBackupPages() {
  // The job list.
  auto* page = new QHBoxLayout(BackupTabSheet);
  // The job list page has two columns of equal stretch: the icon list and its buttons on the left,
  // the details panel and the start controls on the right.
  page->setContentsMargins(12, 12, 12, 12);
  page->setSpacing(12);
  auto* left = new QVBoxLayout;
  left->addWidget(FieldLabel(QStringLiteral("Backup Jobs"), BackupTabSheet));
  BackupJobListView = new TJobListView(BackupTabSheet);
  BackupJobListView->setObjectName(QStringLiteral("BackupJobListView"));
  // The static, wrapping icon mode re-flows on resize. The fixed 150-by-90 grid is why TJobItem
  // puts the full title in a tooltip.
  BackupJobListView->setViewMode(QListView::IconMode);
  BackupJobListView->setMovement(QListView::Static);
  BackupJobListView->setResizeMode(QListView::Adjust);
  BackupJobListView->setWrapping(true);
  BackupJobListView->setIconSize(QSize(48, 48));
  BackupJobListView->setGridSize(QSize(150, 90));
  BackupJobListView->setWordWrap(true);
  // Items cannot be edited and at most one can be selected, so SelectedJob's first selected item
  // is the only one.
  BackupJobListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  BackupJobListView->setSelectionMode(QAbstractItemView::SingleSelection);
  // The custom context menu signal is connected in BindBackupEvents, which enables the menu
  // entries before it pops up.
  BackupJobListView->setContextMenuPolicy(Qt::CustomContextMenu);
  BackupJobListView->setMinimumWidth(300);
  left->addWidget(BackupJobListView, 1);
  auto* buttons = new QHBoxLayout;
  JobNewButton = Button(QStringLiteral("&New..."), BackupTabSheet);
  JobEditButton = Button(QStringLiteral("&Change..."), BackupTabSheet);
  JobRemoveButton = Button(QStringLiteral("&Remove"), BackupTabSheet);
  buttons->addWidget(JobNewButton);
  buttons->addWidget(JobEditButton);
  buttons->addWidget(JobRemoveButton);
  buttons->addStretch();
  left->addLayout(buttons);
  page->addLayout(left, 1);

  auto* right = new QVBoxLayout;
  BorderPanel12 = Panel(BackupTabSheet);
  auto* details = new QGridLayout(BorderPanel12);
  details->setContentsMargins(12, 12, 12, 12);
  details->setHorizontalSpacing(12);
  // The field names and the label pointers pair up by index. The loop creates the four value
  // labels, which are then placed one by one because the "Last Run" row also holds the log link.
  const char* const names[] = {"Backup Title", "Backup Type", "Last Run", "Schedule"};
  TElidedLabel** values[] = {&JobTitleLabel, &JobTypeLabel, &JobLastRunLabel, &JobScheduleLabel};
  for (int i = 0; i < 4; ++i) {
    details->addWidget(FieldLabel(QString::fromLatin1(names[i]), BorderPanel12), i, 0);
    *values[i] = new TElidedLabel(BorderPanel12);
  }
  details->addWidget(JobTitleLabel, 0, 1, 1, 2);
  details->addWidget(JobTypeLabel, 1, 1, 1, 2);
  auto* lastRun = new QHBoxLayout;
  lastRun->setSpacing(8);
  lastRun->addWidget(JobLastRunLabel);
  // The "more..." link stays hidden until ShowJobDetails finds log files for the selected job.
  ShowLogFolderLabel = new QLabel(QStringLiteral("<a href=\"#\">more...</a>"), BorderPanel12);
  ShowLogFolderLabel->setToolTip(QStringLiteral("Show log files of previous backup runs"));
  ShowLogFolderLabel->hide();
  lastRun->addWidget(ShowLogFolderLabel);
  lastRun->addStretch();
  details->addLayout(lastRun, 2, 1, 1, 2);
  details->addWidget(JobScheduleLabel, 3, 1, 1, 2);
  JobItemsListview = new QListWidget(BorderPanel12);
  JobItemsListview->setObjectName(QStringLiteral("JobItemsListview"));
  // The delegate is parented to the list, so it lives as long as the list. With no selection and
  // no focus, rows are only ever painted as the delegate draws them.
  JobItemsListview->setItemDelegate(new TJobItemDelegate(JobItemsListview));
  JobItemsListview->setSelectionMode(QAbstractItemView::NoSelection);
  JobItemsListview->setFocusPolicy(Qt::NoFocus);
  details->addWidget(JobItemsListview, 4, 0, 1, 3);
  details->setRowStretch(4, 1);
  // Row 4, the included items, takes the panel's spare height. Column 2 takes the spare width, so
  // the values spanning columns 1–2 grow with the panel.
  details->setColumnStretch(2, 1);
  right->addWidget(BorderPanel12, 1);
  auto* start = new QHBoxLayout;
  start->addStretch();
  StartBackupGraphicButton1 = new TGraphicButton(BackupTabSheet);
  StartBackupGraphicButton1->setObjectName(QStringLiteral("StartBackupGraphicButton1"));
  StartBackupGraphicButton1->setToolTip(QStringLiteral("Execute the selected Backup Job"));
  StartBackupGraphicButton2 = new TGraphicButton(BackupTabSheet);
  StartBackupGraphicButton2->setObjectName(QStringLiteral("StartBackupGraphicButton2"));
  StartBackupGraphicButton2->setToolTip(QStringLiteral("Other ways to start the selected Backup Job"));
  // The face and the arrow button are linked in both directions. The arrow opens
  // StartBackupPopupMenu through StartBackupGraphicButton2Click.
  StartBackupGraphicButton2->SetLinkedButton(StartBackupGraphicButton1);
  StartBackupGraphicButton1->SetLinkedButton(StartBackupGraphicButton2);
  // Faces without the resource library (they are painted with its icons at start-up).
  PaintStartBackupFaces(nullptr, nullptr);
  start->addWidget(StartBackupGraphicButton1);
  start->addWidget(StartBackupGraphicButton2);
  start->setSpacing(0);
  right->addLayout(start);
  page->addLayout(right, 1);

  // Both menus belong to the form. Their actions are connected in BindBackupEvents.
  BackupJobPopupMenu = new QMenu(this);
  NewJob1 = BackupJobPopupMenu->addAction(QStringLiteral("New Job..."));
  EditJob1 = BackupJobPopupMenu->addAction(QStringLiteral("Edit Job..."));
  RemoveJob1 = BackupJobPopupMenu->addAction(QStringLiteral("Remove Job..."));
  BackupJobPopupMenu->addSeparator();
  BackupNow1 = BackupJobPopupMenu->addAction(QStringLiteral("Execute Backup"));
  // The default action is shown as the menu's emphasised entry.
  BackupJobPopupMenu->setDefaultAction(BackupNow1);
  BackupJobPopupMenu->addSeparator();
  ImportJob1 = BackupJobPopupMenu->addAction(QStringLiteral("Import Job..."));
  ExportJob1 = BackupJobPopupMenu->addAction(QStringLiteral("Export Job..."));

  StartBackupPopupMenu = new QMenu(this);
  StartselectedBackupJob1 = StartBackupPopupMenu->addAction(QStringLiteral("Start Selected Backup Job"));
  StartBackupPopupMenu->setDefaultAction(StartselectedBackupJob1);
  StartSelectedBackupJobFULLBACKUP1 =
      StartBackupPopupMenu->addAction(QStringLiteral("Start Selected Backup Job (Full Backup Mode)"));
  StartSelectedBackupJobforceIncrementalBackup1 =
      StartBackupPopupMenu->addAction(QStringLiteral("Start Selected Backup Job (Incremental Mode)"));
  StartJobIncludeSecurity1 = StartBackupPopupMenu->addAction(QStringLiteral("Start Job (include Security Descriptors)"));
  StartJobVSS1 = StartBackupPopupMenu->addAction(QStringLiteral("Start Job (use VSS)"));
  StartJobDeduplication1 = StartBackupPopupMenu->addAction(QStringLiteral("Start Job (force Deduplication)"));
  StartBackupPopupMenu->addSeparator();
  StartSelectedBackupJobAddDescription1 =
      StartBackupPopupMenu->addAction(QStringLiteral("Start Selected Backup Job (Add Description) ..."));
  // The hidden start variants stay connected in BindBackupEvents; only their menu entries are
  // hidden. That leaves the plain start, the VSS start when available, and the start with a
  // description visible.
  for (QAction* hidden : {StartSelectedBackupJobFULLBACKUP1, StartSelectedBackupJobforceIncrementalBackup1,
                          StartJobIncludeSecurity1, StartJobDeduplication1})
    hidden->setVisible(false);
  // A snapshot the system cannot make is not offered.
  StartJobVSS1->setVisible(GetVSSApiVersion() != 0);

  // The backup run.
  auto* run = new QVBoxLayout(RunBackupTabSheet);
  // The run page stacks, top to bottom: the job and server names, the Progress/Details tabs, the
  // two panels sharing one cell, and the run buttons.
  run->setContentsMargins(12, 12, 12, 12);
  run->setSpacing(8);
  auto* head = new QGridLayout;
  head->setHorizontalSpacing(12);
  head->addWidget(FieldLabel(QStringLiteral("Backup Job"), RunBackupTabSheet), 0, 0);
  // A long title or host name is elided: the window keeps the width of the progress panel.
  BackupJobNameLabel = new TElidedLabel(RunBackupTabSheet);
  head->addWidget(BackupJobNameLabel, 0, 1);
  head->addWidget(FieldLabel(QStringLiteral("Backup Server"), RunBackupTabSheet), 1, 0);
  BackupServerLabel = new TElidedLabel(RunBackupTabSheet);
  head->addWidget(BackupServerLabel, 1, 1);
  head->setColumnStretch(1, 1);
  run->addLayout(head);
  TabbedHeader2 = new TTabbedHeader(RunBackupTabSheet);
  TabbedHeader2->Headers().Add(QStringLiteral("Progress"));
  TabbedHeader2->Headers().Add(QStringLiteral("Details"));
  TabbedHeader2->setFixedHeight(28);
  run->addWidget(TabbedHeader2);
  auto* stack = new QGridLayout;
  BorderPanel13 = Panel(RunBackupTabSheet);
  // The progress panel has a fixed width of 480, and BeginBackup sizes the window from it.
  BorderPanel13->setFixedWidth(480);
  auto* progress = new QGridLayout(BorderPanel13);
  progress->setContentsMargins(12, 12, 12, 12);
  progress->setHorizontalSpacing(12);
  const char* const rows[] = {"Status", "Current Item", "Progress", "Bytes Done/Total", "Estimated Time Left"};
  for (int i = 0; i < 5; ++i) progress->addWidget(FieldLabel(QString::fromLatin1(rows[i]), BorderPanel13), i, 0);
  BackupStatusLabel = new TElidedLabel(BorderPanel13);
  // A long outcome is cut before its pointer to the log, which stays in view, and in its
  // middle: a failure's reason ends with what it is about (the folder, the file).
  BackupStatusLabel->SetKeptEnding(QStringLiteral(" See Details."));
  BackupStatusLabel->SetElideMode(Qt::ElideMiddle);
  // A long folder path or file name keeps its start and its end; the tooltip holds it whole.
  BackupCurItemEdit = new TReadOnlyField(BorderPanel13);
  BackupCurItemEdit->setFrame(false);
  BackupProgressLabel = new TElidedLabel(BorderPanel13);
  BackupBytesLabel = new TElidedLabel(BorderPanel13);
  BackupTimeLeftLabel = new TElidedLabel(BorderPanel13);
  progress->addWidget(BackupStatusLabel, 0, 1);
  progress->addWidget(BackupCurItemEdit, 1, 1);
  progress->addWidget(BackupProgressLabel, 2, 1);
  progress->addWidget(BackupBytesLabel, 3, 1);
  progress->addWidget(BackupTimeLeftLabel, 4, 1);
  // The endless bar and the gradient bar share grid row 5. BeginBackup shows the endless one while
  // files are scanned, and KelvaraCSClient1BackupStatsAvailable swaps in the gradient bar once
  // totals are known.
  EndlessProgressbar1 = new TEndlessProgressbar(BorderPanel13);
  EndlessProgressbar1->setFixedHeight(18);
  BackupProgressbar = new TGradientProgressbar(BorderPanel13);
  BackupProgressbar->setFixedHeight(18);
  progress->addWidget(EndlessProgressbar1, 5, 0, 1, 2);
  progress->addWidget(BackupProgressbar, 5, 0, 1, 2);
  progress->setColumnStretch(1, 1);
  BorderPanel14 = Panel(RunBackupTabSheet);
  auto* details2 = new QVBoxLayout(BorderPanel14);
  details2->setContentsMargins(12, 12, 12, 12);
  details2->addWidget(FieldLabel(QStringLiteral("Backup Protocol"), BorderPanel14));
  BackupLogMemo = new QPlainTextEdit(BorderPanel14);
  BackupLogMemo->setReadOnly(true);
  // Lines do not wrap. This is why ShowLogEnd moves the view back to the left edge.
  BackupLogMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
  details2->addWidget(BackupLogMemo, 1);
  // The log panel shares cell 0,0 with the progress panel and starts hidden.
  // TabbedHeader2TabChange shows exactly one of the two.
  BorderPanel14->hide();
  stack->addWidget(BorderPanel13, 0, 0);
  stack->addWidget(BorderPanel14, 0, 0);
  run->addLayout(stack, 1);
  auto* runButtons = new QHBoxLayout;
  BackupMinimizeButton = Button(QStringLiteral("Background Mode"), RunBackupTabSheet);
  BackupMinimizeButton->setMinimumWidth(130);
  BackupStateButton = Button(QStringLiteral("&Abort"), RunBackupTabSheet);
  runButtons->addWidget(BackupMinimizeButton);
  runButtons->addStretch();
  runButtons->addWidget(BackupStateButton);
  run->addLayout(runButtons);

  // ShowLogFolderLabelClick does nothing while this is empty.
  OpenFolder = [](const std::string& Folder) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(Q(Folder)));
  };
}

void TKvbClientMainForm::InitBackupResources() {
  // Without a resource module, the start faces keep their icon-less look from BuildBackupPages and
  // the run buttons get no icon strips.
  if (TResourceModule* module = ResourceModule()) {
    PaintStartBackupFaces(module->BigAlphaIcons, module->BigDisabledAlphaIcons);
    // The state button's icons: kAbortIcon for "&Abort", 39 for "&Finish".
    for (TAlphaGfxButton* button : {BackupStateButton, BackupMinimizeButton}) {
      button->SetIconsNormal(module->AlphaNormalIcons);
      button->SetIconsDisabled(module->AlphaDisabledIcons);
    }
    BackupMinimizeButton->SetIconIndex(-1);
  }
  // The HTML log object exists from here on, whatever the resource outcome. EndHtmlLogOfCutRun
  // still checks for null in case it runs before this.
  BackupLogfile = std::make_unique<TKelvaraBackupHTMLLogfile>();
  BackupLogfile->SetHTMLPageStart(DefaultHTMLLogPageStart());
  BackupLogfile->SetHTMLPageEnd(DefaultHTMLLogPageEnd(std::string()));
}

void TKvbClientMainForm::InitBackupTranslation() {}

void TKvbClientMainForm::PaintStartBackupFaces(TAlphaIconProvider* Icons, TAlphaIconProvider* DisabledIcons) {
  // The caption is measured and drawn in the form's font made bold, so the face width follows the
  // caption.
  QFont bold = font();
  bold.setBold(true);
  const QString caption = QStringLiteral("Start Backup");
  // The caption is painted into the faces; screen readers and tests read it here.
  StartBackupGraphicButton1->setAccessibleName(caption);
  // The caption is centred right of the icon column (the face's left 40 pixels).
  const int width = std::max(180, 40 + QFontMetrics(bold).horizontalAdvance(caption) + 48);
  // With a caption 90 pixels wide, 40 + 90 + 48 = 178 is below the minimum, so the face is 180
  // pixels wide.
  const QSize face(width, kStartBackupFaceHeight);
  const QSize arrow(kStartBackupArrowWidth, kStartBackupFaceHeight);
  struct TLook {
    QColor Top, Bottom, Text;
    bool Disabled;
  };
  // The four looks are normal, highlight, pressed and disabled, in the order they are assigned to
  // each button below. Only the disabled one uses its own grey border and text colour.
  const TLook looks[] = {{QColor(0xFA, 0xFB, 0xFD), QColor(0xDD, 0xE6, 0xF2), QColor(0x1E, 0x32, 0x50), false},
                         {QColor(0xFF, 0xFF, 0xFF), QColor(0xCB, 0xE3, 0xF8), QColor(0x1E, 0x32, 0x50), false},
                         {QColor(0xC4, 0xD6, 0xEA), QColor(0xE6, 0xEE, 0xF7), QColor(0x1E, 0x32, 0x50), false},
                         {QColor(0xF4, 0xF4, 0xF4), QColor(0xF4, 0xF4, 0xF4), BgrColour(0xC0C0C0), true}};
  QImage faces[4];
  QImage arrows[4];
  for (int i = 0; i < 4; ++i) {
    const TLook& look = looks[i];
    // The background is a vertical gradient from Top to Bottom with a one-pixel border. Both the
    // face and the arrow use it, so the two buttons read as one control.
    auto background = [&](QImage& Image) {
      QPainter p(&Image);
      QLinearGradient gradient(0, 0, 0, Image.height());
      gradient.setColorAt(0, look.Top);
      gradient.setColorAt(1, look.Bottom);
      p.fillRect(Image.rect(), gradient);
      p.setPen(look.Disabled ? QColor(0xD0, 0xD0, 0xD0) : QColor(0x9A, 0xAE, 0xC8));
      p.drawRect(Image.rect().adjusted(0, 0, -1, -1));
    };
    // RGB888 has no alpha. The gradient fill covers every pixel, so nothing is left undefined.
    faces[i] = QImage(face, QImage::Format_RGB888);
    background(faces[i]);
    // The disabled face draws its icon from the disabled strip. A null strip, as in the call from
    // BuildBackupPages, leaves the icon out.
    TAlphaIconProvider* strip = look.Disabled ? DisabledIcons : Icons;
    if (strip) strip->Collection().DrawIcon(0, faces[i], QRect(16, 14, 32, 32));
    {
      QPainter p(&faces[i]);
      p.setFont(bold);
      p.setPen(look.Text);
      // The caption is centred in the part right of the 40-pixel icon column.
      p.drawText(faces[i].rect().adjusted(40, 0, 0, 0), Qt::AlignCenter | Qt::TextSingleLine, caption);
    }
    arrows[i] = QImage(arrow, QImage::Format_RGB888);
    background(arrows[i]);
    {
      QPainter p(&arrows[i]);
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(Qt::NoPen);
      p.setBrush(look.Text);
      // The triangle points down. It is 10 pixels wide and 6 tall, centred one pixel below the
      // middle of the arrow face.
      const QPointF c(arrow.width() / 2.0, arrow.height() / 2.0 + 1);
      p.drawPolygon(QPolygonF({c + QPointF(-5, -3), c + QPointF(5, -3), c + QPointF(0, 3)}));
    }
  }
  StartBackupGraphicButton1->SetBitmapNormal(faces[0]);
  StartBackupGraphicButton1->SetBitmapHighlight(faces[1]);
  StartBackupGraphicButton1->SetBitmapDown(faces[2]);
  StartBackupGraphicButton1->SetBitmapDisabled(faces[3]);
  // Each button is fixed to its face size, so the pair keeps its shape in the right-aligned start
  // row.
  StartBackupGraphicButton1->setFixedSize(face);
  StartBackupGraphicButton2->SetBitmapNormal(arrows[0]);
  StartBackupGraphicButton2->SetBitmapHighlight(arrows[1]);
  StartBackupGraphicButton2->SetBitmapDown(arrows[2]);
  StartBackupGraphicButton2->SetBitmapDisabled(arrows[3]);
  StartBackupGraphicButton2->setFixedSize(arrow);
}

void TKvbClientMainForm::PrepareBackupPages() {
  // The bar colours are set here rather than at creation. The gradient bar stays hidden until a
  // run's totals arrive.
  for (TGradientProgressbar* bar : {BackupProgressbar}) {
    bar->SetColor(Qt::white);
    bar->SetBarColor(BgrColour(0xDB8A5F));
    bar->SetBarColor2(BgrColour(0xF2BDA1));
    bar->SetBorderColor(BgrColour(0xDBDBDB));
  }
  EndlessProgressbar1->SetColor(Qt::white);
  EndlessProgressbar1->SetBorderColor(BgrColour(0xDBDBDB));
  BackupProgressbar->hide();
  // With no job, the details panel starts in its "(No Backup Job Selected)" state.
  ShowJobDetails(nullptr);
}

void TKvbClientMainForm::BindBackupEvents() {
  // Each guarded member handler runs inside RunShowingErrors with the form as parent, so every
  // button, menu entry and list signal below is handled the same way.
  auto guard = [this](void (TKvbClientMainForm::*Handler)()) {
    return [this, Handler] { RunShowingErrors([&] { (this->*Handler)(); }, this); };
  };
  connect(JobNewButton, &QPushButton::clicked, this, guard(&TKvbClientMainForm::JobNewButtonClick));
  connect(JobEditButton, &QPushButton::clicked, this, guard(&TKvbClientMainForm::JobEditButtonClick));
  connect(JobRemoveButton, &QPushButton::clicked, this, guard(&TKvbClientMainForm::JobRemoveButtonClick));
  connect(NewJob1, &QAction::triggered, this, guard(&TKvbClientMainForm::JobNewButtonClick));
  connect(EditJob1, &QAction::triggered, this, guard(&TKvbClientMainForm::JobEditButtonClick));
  connect(RemoveJob1, &QAction::triggered, this, guard(&TKvbClientMainForm::JobRemoveButtonClick));
  connect(ImportJob1, &QAction::triggered, this, guard(&TKvbClientMainForm::ImportJob1Click));
  connect(ExportJob1, &QAction::triggered, this, guard(&TKvbClientMainForm::ExportJob1Click));
  // A start with a null Change runs the job as saved. Any other Change is applied by BeginJobFile
  // to the freshly loaded client_->CurrentJob, so it affects only this run and never the job file
  // or the listed job.
  auto start = [this](std::function<void(TKelvaraBackupJob&)> Change) {
    return [this, Change] { RunShowingErrors([&] { StartSelectedJob(Change); }, this); };
  };
  connect(BackupNow1, &QAction::triggered, this, start(nullptr));
  connect(StartBackupGraphicButton1, &TGraphicButton::OnClick, this, start(nullptr));
  connect(StartselectedBackupJob1, &QAction::triggered, this, start(nullptr));
  connect(StartSelectedBackupJobFULLBACKUP1, &QAction::triggered, this,
          start([](TKelvaraBackupJob& Job) { Job.Mode = bmFull; }));
  connect(StartSelectedBackupJobforceIncrementalBackup1, &QAction::triggered, this,
          start([](TKelvaraBackupJob& Job) { Job.Mode = bmIncremental; }));
  connect(StartJobIncludeSecurity1, &QAction::triggered, this,
          start([](TKelvaraBackupJob& Job) { Job.IncludeSecurityDescriptors = true; }));
  connect(StartJobVSS1, &QAction::triggered, this, start([](TKelvaraBackupJob& Job) { Job.UseShadowCopy = true; }));
  // The deduplication start also turns off the shadow copy for that run.
  connect(StartJobDeduplication1, &QAction::triggered, this, start([](TKelvaraBackupJob& Job) {
            Job.BackupType = btDeduplication;
            Job.UseShadowCopy = false;
          }));
  connect(StartSelectedBackupJobAddDescription1, &QAction::triggered, this,
          guard(&TKvbClientMainForm::StartSelectedBackupJobAddDescription1Click));
  connect(StartBackupGraphicButton2, &TGraphicButton::OnClick, this,
          guard(&TKvbClientMainForm::StartBackupGraphicButton2Click));
  connect(BackupJobListView, &QListWidget::itemSelectionChanged, this,
          guard(&TKvbClientMainForm::BackupJobListViewSelectItem));
  connect(BackupJobListView, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem*) {
    // A double-click opens the editor only while a job is selected.
    if (SelectedJob()) RunShowingErrors([&] { JobEditButtonClick(); }, this);
  });
  connect(BackupJobListView, &QWidget::customContextMenuRequested, this, [this](const QPoint& At) {
    // The menu entries are enabled to match the selection before the menu pops up at the click
    // point, which is mapped from viewport coordinates.
    BackupJobPopupMenuPopup();
    BackupJobPopupMenu->popup(BackupJobListView->viewport()->mapToGlobal(At));
  });
  connect(ShowLogFolderLabel, &QLabel::linkActivated, this,
          [this](const QString&) { RunShowingErrors([&] { ShowLogFolderLabelClick(); }, this); });
  connect(BackupStateButton, &QPushButton::clicked, this, guard(&TKvbClientMainForm::BackupStateButtonClick));
  connect(BackupMinimizeButton, &QPushButton::clicked, this, guard(&TKvbClientMainForm::BackupMinimizeButtonClick));
  connect(TabbedHeader2, &TTabbedHeader::OnTabChange, this, guard(&TKvbClientMainForm::TabbedHeader2TabChange));
  // The cast holds because BuildBackupPages creates BackupJobListView as a TJobListView.
  static_cast<TJobListView*>(BackupJobListView)->OnRefresh = guard(&TKvbClientMainForm::LoadJobList);

  TKelvaraCSClient& c = *client_;
  // Adapts a member handler to a client callback. It drops the leading client argument, forwards
  // the rest, and does nothing once the client is shutting down.
  auto ev = [this](auto Handler) {
    return [this, Handler](TKelvaraCSClient&, auto&&... Args) {
      if (client_->ShuttingDown) return;
      (this->*Handler)(std::forward<decltype(Args)>(Args)...);
    };
  };
  c.OnBackupStart = ev(&TKvbClientMainForm::KelvaraCSClient1BackupStart);
  c.OnBackupScanLocalFolder = ev(&TKvbClientMainForm::KelvaraCSClient1BackupScanLocalFolder);
  c.OnVSSTakingSnapshot = ev(&TKvbClientMainForm::KelvaraCSClient1VSSTakingSnapshot);
  c.OnVSSSnapshotFailed = ev(&TKvbClientMainForm::KelvaraCSClient1VSSSnapshotFailed);
  c.OnBackupStatsAvailable = ev(&TKvbClientMainForm::KelvaraCSClient1BackupStatsAvailable);
  c.OnFileTransmitStart = ev(&TKvbClientMainForm::KelvaraCSClient1FileTransmitStart);
  c.OnFileTransmitted = ev(&TKvbClientMainForm::KelvaraCSClient1FileTransmitted);
  c.OnFileChanged = ev(&TKvbClientMainForm::KelvaraCSClient1FileChanged);
  c.OnBackupFileReTransmit = ev(&TKvbClientMainForm::KelvaraCSClient1BackupFileReTransmit);
  c.OnFileOpenError = ev(&TKvbClientMainForm::KelvaraCSClient1FileOpenError);
  c.OnEntrySkipped = ev(&TKvbClientMainForm::KelvaraCSClient1EntrySkipped);
  c.OnNetConnectNeeded = ev(&TKvbClientMainForm::KelvaraCSClient1NetConnectNeeded);
  // The skip callback's action argument is ignored here. Only the path is logged and counted.
  c.OnNetConnectSkipped = [this](TKelvaraCSClient&, const std::string& Path, TKelvaraCSClientFileOpenErrorAction&) {
    if (!client_->ShuttingDown) KelvaraCSClient1NetConnectSkipped(Path);
  };
  c.OnRegisteringBackup = ev(&TKvbClientMainForm::KelvaraCSClient1RegisteringBackup);
  c.OnBackupTypeMismatch = ev(&TKvbClientMainForm::KelvaraCSClient1BackupTypeMismatch);
  c.OnNoNewFiles = ev(&TKvbClientMainForm::KelvaraCSClient1NoNewFiles);
  c.OnBackupDone = ev(&TKvbClientMainForm::KelvaraCSClient1BackupDone);
  c.OnBackupFailed = ev(&TKvbClientMainForm::KelvaraCSClient1BackupFailed);
  c.OnJobsWereModified = ev(&TKvbClientMainForm::KelvaraCSClient1JobsWereModified);
  // The local job list is answered even while the client shuts down; this callback has no
  // ShuttingDown check.
  c.OnNeedLocalJobList = [this](TKelvaraCSClient&, std::string& Folder, TKelvaraBackupJobList& Jobs) {
    KelvaraCSClient1NeedLocalJobList(Folder, Jobs);
  };
}

// ---- the job list ----

TKelvaraBackupJob* TKvbClientMainForm::ItemJob(QListWidgetItem* Item) {
  // Returns null for a null item or any item that is not a TJobItem. The returned pointer lives
  // only as long as the item.
  auto* item = dynamic_cast<TJobItem*>(Item);
  return item ? item->job.get() : nullptr;
}

TKelvaraBackupJob* TKvbClientMainForm::SelectedJob() const {
  // With single selection, the first selected item is the selection.
  const QList<QListWidgetItem*> selected = BackupJobListView->selectedItems();
  return selected.isEmpty() ? nullptr : ItemJob(selected.first());
}

QString TKvbClientMainForm::SelectedJobTitle() const {
  const QList<QListWidgetItem*> selected = BackupJobListView->selectedItems();
  return selected.isEmpty() ? QString() : selected.first()->text();
}

void TKvbClientMainForm::ClearJobSelection() {
  // The handler is called directly, so the buttons and details are reset even when nothing was
  // selected and no selection signal fires.
  BackupJobListView->clearSelection();
  BackupJobListViewSelectItem();
}

void TKvbClientMainForm::ClearJobList() {
  // While the form is closing the list is left alone. The blocker keeps the selection signal from
  // firing while items and their jobs are deleted; LoadJobList calls the select handler itself
  // afterwards.
  if (Closing) return;
  const QSignalBlocker block(BackupJobListView);
  BackupJobListView->clear();
}

// The icon grid is laid out again after items are added, removed or renamed.
void TKvbClientMainForm::ArrangeJobIcons() { BackupJobListView->doItemsLayout(); }

void TKvbClientMainForm::LoadJobList() {
  // The selected title is remembered before the list is cleared, so the same job can be selected
  // again after the reload.
  QString caption = SelectedJobTitle();
  ClearJobList();
  const TDateTime now = NowDateTime();
  if (!UserJobFolder.empty()) {
    for (const std::filesystem::path& file : JobFilesOf(UserJobFolder)) {
      auto job = std::make_unique<TKelvaraBackupJob>();
      job->FileName = file.string();
      try {
        // Loading or the listing check can fail. The file is then not listed, and the user may
        // delete it; the dialog's default answer is No.
        job->LoadFromFile(job->FileName);
        CheckListedJob(*job);
      } catch (const std::exception& e) {
        job.reset();
        const int answer = KelvaraMessageBox(
            QStringLiteral("Error loading \"") + Q(file.string()) + QStringLiteral("\":\n\n") +
                QString::fromStdString(e.what()) + QStringLiteral("\n\nDo you want to delete this backup job?"),
            QStringLiteral("Error"), TMessageBoxButtons::YesNo, mrNo, TMessageBoxIcon::Error, this);
        if (answer == mrYes) {
          std::error_code ec;
          // The delete uses the error_code overload, so a file that cannot be removed just stays
          // and will be offered again on the next reload.
          std::filesystem::remove(file, ec);
        }
        continue;
      }
      const int image = JobAgeImageIndex(job->LastRun, now);
      // Each insertion is blocked separately, so adding items never runs the select handler part
      // way through the reload.
      const QSignalBlocker block(BackupJobListView);
      auto* item = new TJobItem(std::move(job), BackupJobListView);
      item->setIcon(JobAgeIcon(image));
      // The age index is kept on the item under Qt::UserRole next to its icon.
      item->setData(Qt::UserRole, image);
    }
  }
  ArrangeJobIcons();
  // A title set by the first-job wizard overrides the remembered one, and it is used only once.
  if (!LastSelectedJob.empty()) {
    caption = Q(LastSelectedJob);
    LastSelectedJob.clear();
  }
  // The first item whose title matches, ignoring case, is selected, made current and scrolled into
  // view. Later items with the same title are not selected.
  if (BackupJobListView->count() > 0 && !caption.isEmpty()) {
    for (int i = 0; i < BackupJobListView->count(); ++i) {
      QListWidgetItem* item = BackupJobListView->item(i);
      if (SameTextQ(item->text(), caption)) {
        item->setSelected(true);
        BackupJobListView->setCurrentItem(item);
        BackupJobListView->scrollToItem(item);
        break;
      }
    }
  }
  BackupJobListViewSelectItem();
  // The timer's "Tag" property is a once-only flag. The wizard timer can start only on the first
  // load, and only if that load found no jobs; JobWizardTimerTimer checks its own conditions again
  // when it fires.
  if (JobWizardTimer->property("Tag").toInt() == 0) {
    JobWizardTimer->setProperty("Tag", 1);
    if (BackupJobListView->count() == 0) {
      JobWizardTimer->setSingleShot(true);
      JobWizardTimer->start();
    }
  }
}

void TKvbClientMainForm::JobRefreshTimerTimer() {
  // The timer is stopped first, so each start gives exactly one reload.
  JobRefreshTimer->stop();
  LoadJobList();
}

void TKvbClientMainForm::BackupJobListViewSelectItem() {
  TKelvaraBackupJob* job = SelectedJob();
  // Edit and remove need a job without the ReadOnly flag, while both start buttons need only a
  // job. The file's own read-only bit is checked later, in SelectedJobItemToChange.
  const bool editable = job && !job->ReadOnly;
  JobEditButton->setEnabled(editable);
  JobRemoveButton->setEnabled(editable);
  StartBackupGraphicButton1->setEnabled(job != nullptr);
  StartBackupGraphicButton2->setEnabled(job != nullptr);
  JobNewButton->setEnabled(true);
  ShowJobDetails(job);
}

void TKvbClientMainForm::BackupJobPopupMenuPopup() {
  TKelvaraBackupJob* job = SelectedJob();
  // The menu follows the buttons' state. Export needs only a selected job, and import is always
  // offered.
  EditJob1->setEnabled(JobEditButton->isEnabled());
  RemoveJob1->setEnabled(JobRemoveButton->isEnabled());
  BackupNow1->setEnabled(job != nullptr);
  ExportJob1->setEnabled(job != nullptr);
  ImportJob1->setEnabled(true);
}

void TKvbClientMainForm::ShowJobDetails(TKelvaraBackupJob* Job) {
  // While the form is closing, the item rows are not cleared.
  if (!Closing) JobItemsListview->clear();
  if (!Job) {
    JobTitleLabel->setText(QStringLiteral("(No Backup Job Selected)"));
    JobTypeLabel->setText(QString());
    JobLastRunLabel->setText(QString());
    JobScheduleLabel->setText(QString());
    ShowLogFolderLabel->hide();
    return;
  }
  JobTitleLabel->setText(Q(Job->Title));
  // A mode other than full or incremental reads "Unknown". An incremental deduplication job at
  // level 2 reads "Incremental Backup (Deduplication), Medium Compression". Levels above 3 add no
  // compression text.
  QString type = Job->Mode == bmFull          ? QStringLiteral("Full Backup")
                 : Job->Mode == bmIncremental ? QStringLiteral("Incremental Backup")
                                              : QStringLiteral("Unknown");
  if (Job->BackupType == btDeduplication) type += QStringLiteral(" (Deduplication)");
  static const char* const compression[] = {"No Compression", "Light Compression", "Medium Compression",
                                            "Heavy Compression"};
  if (Job->CompressionLevel <= 3)
    type += QStringLiteral(", ") + QString::fromLatin1(compression[Job->CompressionLevel]);
  JobTypeLabel->setText(type);
  // A LastRun of 0 means the job never ran. Otherwise the label shows the age from AgeText
  // followed by the short date and the long time.
  if (Job->LastRun != 0) {
    JobLastRunLabel->setText(AgeText(Job->LastRun, NowDateTime()) + QStringLiteral(", ") +
                             Q(FormatShortDate(Job->LastRun) + " " + FormatLongTime(Job->LastRun)));
  } else {
    JobLastRunLabel->setText(QStringLiteral("This backup has never been executed."));
  }
  bool logs = false;
  // The link is shown when logging is on, a folder is set, and some entry in it starts with the
  // title's file name and has a '.' after that prefix. A missing folder ends the scan quietly with
  // no link.
  if (Job->LogMode != lmNone && !Job->LogFolder.empty()) {
    const std::string title = JobTitleToFileName(Job->Title);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(Job->LogFolder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.compare(0, title.size(), title) == 0 && name.find('.', title.size()) != std::string::npos) {
        logs = true;
        break;
      }
    }
  }
  ShowLogFolderLabel->setVisible(logs);
  JobScheduleLabel->setText(Q(Job->Schedule.GetDescription()));
  // Each row clones its item and carries the full text from IncludeItemToolTip, because the
  // delegate may cut the path or the chips.
  for (int32_t i = 0; i < Job->IncludeItems.Count(); ++i) {
    auto* row = new TIncludeItemRow(*Job->IncludeItems.GetItem(i), JobItemsListview);
    row->setToolTip(IncludeItemToolTip(*Job->IncludeItems.GetItem(i)));
  }
}

void TKvbClientMainForm::ShowLogFolderLabelClick() {
  TKelvaraBackupJob* job = SelectedJob();
  if (!job || !OpenFolder) return;
  // Trailing slashes are trimmed, but a lone "/" is kept. An empty log folder is passed on as it
  // is.
  std::string folder = job->LogFolder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  OpenFolder(folder);
}

// ---- job management ----

void TKvbClientMainForm::JobNewButtonClick() {
  auto job = std::make_unique<TKelvaraBackupJob>();
  // The title and the compression level are set before SetDefaults runs. An item is added only if
  // the editor ends with OK while the job list page is still showing.
  job->Title = "(New Backup Job)";
  job->CompressionLevel = 2;
  TJobDetailForm editor(this);
  editor.SetDefaultLogFolder(LogFolder);
  editor.SetJobFolder(UserJobFolder);
  editor.SetJob(job.get());
  editor.SetDefaults();
  if (editor.ShowModal() != mrOK) return;
  // If another page took over while the editor was open, no item is added and the new job is
  // dropped with this scope.
  if (WizardPageControl1->currentIndex() != MainPageJobList) return;
  BackupJobListView->clearSelection();
  // The new item gets the first age badge, since the job has never run. Selecting it and calling
  // the select handler fills the details panel.
  auto* item = new TJobItem(std::move(job), BackupJobListView);
  item->setIcon(JobAgeIcon(0));
  item->setData(Qt::UserRole, 0);
  BackupJobListView->scrollToItem(item);
  BackupJobListView->setCurrentItem(item);
  item->setSelected(true);
  ArrangeJobIcons();
  BackupJobListViewSelectItem();
  NotifyJobsChanged();
}

QListWidgetItem* TKvbClientMainForm::SelectedJobItemToChange(const QString& Action) {
  const QList<QListWidgetItem*> selected = BackupJobListView->selectedItems();
  // With no selection nothing is returned. A job file that does not exist yet passes the check.
  if (selected.isEmpty()) return nullptr;
  const TKelvaraBackupJob* job = ItemJob(selected.first());
  std::error_code ec;
  // Only an existing file with the owner's write bit cleared is refused. The warning names the
  // action, as "cannot be modified." or "cannot be removed.".
  if (std::filesystem::exists(job->FileName, ec) && JobFileReadOnly(job->FileName)) {
    KelvaraMessageBox(QStringLiteral("The selected backup job \"") + Q(job->Title) +
                          QStringLiteral("\" is flagged as read-only and cannot be ") + Action + QLatin1Char('.'),
                      QStringLiteral("Error"), TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Warning, this);
    return nullptr;
  }
  return selected.first();
}

// Edits the selected job in place through the editor, then brings the list in line with the
// editor's outcome.
void TKvbClientMainForm::JobEditButtonClick() {
  QListWidgetItem* item = SelectedJobItemToChange(QStringLiteral("modified"));
  if (!item) return;
  TKelvaraBackupJob* job = ItemJob(item);
  std::error_code ec;
  // The old file name is kept so a rename by the editor can be detected and the old file removed.
  const std::string oldFile = job->FileName;
  TJobDetailForm editor(this);
  editor.SetDefaultLogFolder(LogFolder);
  editor.SetJobFolder(UserJobFolder);
  editor.SetJob(job);
  if (editor.ShowModal() != mrOK) return;
  if (WizardPageControl1->currentIndex() != MainPageJobList) return;
  // If the editor ended with OK but no file exists under the job's name, the list is left as it
  // was.
  if (!std::filesystem::exists(job->FileName, ec)) return;
  if (job->FileName != oldFile) {
    // The old file is removed without raising an error. The loop then runs from the end, so taking
    // an item out does not shift the items still to be checked.
    std::filesystem::remove(oldFile, ec);
    // The editor overwrote the file of a job with the same title: that item goes.
    for (int i = BackupJobListView->count() - 1; i >= 0; --i) {
      QListWidgetItem* other = BackupJobListView->item(i);
      if (other != item && ItemJob(other)->FileName == job->FileName) {
        const QSignalBlocker block(BackupJobListView);
        delete BackupJobListView->takeItem(i);
      }
    }
  }
  // The title may have changed, so the text and the grid layout are refreshed and the item is
  // selected again.
  item->setText(Q(job->Title));
  ArrangeJobIcons();
  item->setSelected(true);
  BackupJobListViewSelectItem();
  NotifyJobsChanged();
}

// Removes the selected job's file and its item after the user confirms.
void TKvbClientMainForm::JobRemoveButtonClick() {
  QListWidgetItem* item = SelectedJobItemToChange(QStringLiteral("removed"));
  if (!item) return;
  TKelvaraBackupJob* job = ItemJob(item);
  std::error_code ec;
  if (KelvaraMessageBox(QStringLiteral("Are you sure you want to delete the selected backup job \"") +
                            Q(job->Title) +
                            QStringLiteral("\"?\r\nNote: Any existing backups created by this backup job will "
                                           "not be affected."),
                        QStringLiteral("Confirmation"), TMessageBoxButtons::YesNo, mrNone,
                        TMessageBoxIcon::Question, this) != mrYes)
    return;
  // If the file is already gone, the item stays and nothing else changes.
  if (!std::filesystem::exists(job->FileName, ec)) return;
  std::filesystem::remove(job->FileName, ec);
  {
    const QSignalBlocker block(BackupJobListView);
    // Deleting the taken item also deletes its job. The blocker keeps the selection signal away
    // until the select handler is called explicitly below.
    delete BackupJobListView->takeItem(BackupJobListView->row(item));
  }
  ArrangeJobIcons();
  BackupJobListViewSelectItem();
  NotifyJobsChanged();
}

void TKvbClientMainForm::ImportJob1Click() {
  // Reads a chosen job file, copies it into the user's job folder, and then reloads the list.
  TPickRequest request;
  request.Kind = TPickKind::OpenFile;
  request.Caption = QStringLiteral("Import Job");
  request.Filter = QStringLiteral("KelvaraBackup Job File|*.kvbjob");
  const QString chosen = PickPath(this, request);
  if (chosen.isEmpty()) return;
  const std::string path = chosen.toStdString();
  try {
    // The throwing filesystem calls report errors as std::exception, which the catch below shows
    // together with the chosen path.
    if (!std::filesystem::is_regular_file(path)) throw std::runtime_error("File not found.");
    TKelvaraBackupJob job;
    // Loading first means a file that cannot be read as a job is refused before anything is
    // written.
    job.LoadFromFile(path);
    const std::filesystem::path name = std::filesystem::path(path).filename();
    // The target is the job folder and the file name joined as they stand, so UserJobFolder must
    // end in a separator.
    const std::string target = UserJobFolder + name.string();
    if (std::filesystem::exists(target)) {
      if (KelvaraMessageBox(QStringLiteral("Backup Job \"") + Q(name.stem().string()) +
                                QStringLiteral("\" does already exist. Do you want to overwrite it?"),
                            QStringLiteral("Confirmation"), TMessageBoxButtons::YesNo, mrNone,
                            TMessageBoxIcon::Question, this) != mrYes)
        return;
    }
    // The save replaces an existing file only once the new one is complete.
    job.SaveToFile(target);
  } catch (const std::exception& e) {
    ShowErrorBox(QStringLiteral("Failed to import \"") + chosen + QStringLiteral("\".\n\n") +
                     QString::fromStdString(e.what()),
                 QStringLiteral("Error"), this);
    return;
  }
  // The reload shows the imported job. It also runs CheckListedJob on it, which can offer to
  // delete it.
  LoadJobList();
}

void TKvbClientMainForm::ExportJob1Click() {
  // Saves the selected job to a file the user chooses, proposing the title as the file name.
  TKelvaraBackupJob* job = SelectedJob();
  if (!job) return;
  TPickRequest request;
  request.Kind = TPickKind::SaveFile;
  request.Caption = QStringLiteral("Export Job");
  request.Filter = QStringLiteral("KelvaraBackup Job File|*.kvbjob");
  request.DefaultExtension = QStringLiteral("kvbjob");
  // The title as a name, proposed in the folder used last (else the home folder).
  request.Start = Q(JobTitleToFileName(job->Title) + ".kvbjob");
  const QString chosen = PickPath(this, request);
  if (chosen.isEmpty()) return;
  try {
    job->SaveToFile(chosen.toStdString());
  } catch (const std::exception&) {
    // The message names only the target path, not the reason the save failed.
    ShowErrorBox(QStringLiteral("Failed to save the selected Backup Job to %1").arg(chosen), QStringLiteral("Error"),
                 this);
  }
}

// ---- the first-job wizard ----

void TKvbClientMainForm::JobWizardTimerTimer() {
  // The wizard is not shown when a job file was passed to open, when jobs exist, when a scheduler
  // window is set, or when another page is showing.
  JobWizardTimer->stop();
  if (!ShellOpenJobPath.empty() || BackupJobListView->count() > 0 || SchedulerWindow != 0 ||
      WizardPageControl1->currentIndex() != MainPageJobList)
    return;
  try {
    platform::TRegistry reg(platform::HKEY_CURRENT_USER);
    if (!reg.OpenKey(kClientSettingsKey, true)) return;
    bool shown = false;
    try {
      // A missing or unreadable flag counts as not yet shown.
      shown = reg.ValueExists("NoJobWizard") && reg.ReadBool("NoJobWizard");
    } catch (const std::exception&) {
      shown = false;
    }
    if (shown) return;
    // The flag is written before the wizard opens, so it shows at most once for the user. If the
    // key cannot be opened or written, no wizard is shown.
    reg.WriteBool("NoJobWizard", true);
  } catch (const std::exception&) {
    return;
  }
  TFirstJobWizardForm wizard(UserJobFolder, this);
  if (wizard.ShowModal() != mrOK) return;
  // LoadJobList selects the job with this title, the one the wizard is expected to write.
  LastSelectedJob = "Default Backup Job";
  LoadJobList();
  // Editing the new job takes precedence over running it when both boxes are checked.
  if (wizard.EditJobCheckBox()->isChecked()) {
    JobEditButtonClick();
  } else if (wizard.RunBackupCheckBox()->isChecked()) {
    StartSelectedJob(nullptr);
  }
}

// ---- starting a backup ----

void TKvbClientMainForm::StartSelectedJob(const std::function<void(TKelvaraBackupJob&)>& Change) {
  TKelvaraBackupJob* job = SelectedJob();
  if (!job) return;
  // The file and the description are copied first. BeginJobFile replaces client_->CurrentJob and
  // clears its description, so the listed job's description is put back once the start has
  // succeeded.
  const std::string file = job->FileName;
  const std::string description = job->BackupDescription;
  if (!BeginJobFile(file, Change)) return;
  client_->CurrentJob.BackupDescription = description;
}

void TKvbClientMainForm::StartSelectedBackupJobAddDescription1Click() {
  // The description is asked for before the selection is checked. It is held on the listed job
  // only for the duration of this start and then cleared, so later plain starts carry none.
  TBackupDescForm form(this);
  if (form.ShowModal() != mrOK) return;
  TKelvaraBackupJob* job = SelectedJob();
  if (!job) return;
  job->BackupDescription = form.GetDescription();
  StartSelectedJob(nullptr);
  job->BackupDescription.clear();
}

void TKvbClientMainForm::StartBackupGraphicButton2Click() {
  // The menu opens 18 pixels right of the face's right edge and 4 pixels below it, next to the
  // arrow button.
  StartBackupPopupMenu->popup(StartBackupGraphicButton1->mapToGlobal(
      QPoint(StartBackupGraphicButton1->width() + 18, StartBackupGraphicButton1->height() + 4)));
}

// Starts a job file exactly as saved.
bool TKvbClientMainForm::BeginJobFile(const std::string& JobFile) { return BeginJobFile(JobFile, nullptr); }

// Loads the job file into client_->CurrentJob, applies the optional one-run change, and hands over
// to BeginBackup. Returns false only when loading fails, after telling the user.
bool TKvbClientMainForm::BeginJobFile(const std::string& JobFile,
                                      const std::function<void(TKelvaraBackupJob&)>& Change) {
  TKelvaraBackupJob& current = client_->CurrentJob;
  try {
    // CurrentJob's items are emptied before loading. If loading fails, CurrentJob is left without
    // items and no run starts.
    current.IncludeItems.Clear();
    current.LoadFromFile(JobFile);
  } catch (const std::exception& e) {
    KelvaraMessageBox(QStringLiteral("An error occurred while loading \"") + Q(JobFile) + QStringLiteral("\".\n\n") +
                          QString::fromStdString(e.what()),
                      QStringLiteral("Error"), TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Error, this);
    return false;
  }
  // The file name set here is how NotifyJobRun later finds the listed item to update.
  current.FileName = JobFile;
  current.BackupDescription.clear();
  if (Change) Change(current);
  // The window placement is saved before BeginBackup resizes the window. BackupStateButtonClick
  // restores it when the user leaves the run page.
  SavePlacement();
  BeginBackup();
  return true;
}

void TKvbClientMainForm::BeginBackup() {
  // Pending events other than user input are handled before the page switch, so no click reaches
  // the job list while the run page takes over.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  SetHeaderMode(SectionNone);
  WizardPageControl1->SetTabIndex(MainPageRunBackup);
  // Only the maximized and minimized bits are cleared, so the ResizeCentered call below can take
  // effect.
  if (windowState() & (Qt::WindowMaximized | Qt::WindowMinimized))
    setWindowState(windowState() & ~(Qt::WindowMaximized | Qt::WindowMinimized));
  SetDialogFrame(false);
  BackupJobNameLabel->setText(Q(client_->CurrentJob.Title));
  QString server = Q(client_->Host);
  // The port is appended only when it differs from the default, as in "host:4000".
  if (client_->Port != kDefaultServerPort) server += QLatin1Char(':') + QString::number(client_->Port);
  if (client_->EncryptPackets) server += QStringLiteral(" (Encrypted Connection)");
  BackupServerLabel->setText(server);
  BackupStatusLabel->setText(QStringLiteral("Starting Backup..."));
  BackupCurItemEdit->setText(QStringLiteral("None"));
  BackupProgressLabel->setText(QStringLiteral("None"));
  BackupBytesLabel->setText(QStringLiteral("Unknown"));
  BackupTimeLeftLabel->setText(QStringLiteral("Unknown"));
  // Tag 1 makes the state button abort the run.
  SetBackupStateButton(1, true);
  BackupLogMemo->clear();
  BackupProgressbar->hide();
  EndlessProgressbar1->show();
  EndlessProgressbar1->Start();
  // The run page opens on Progress. The tab handler is called directly so the panel visibility
  // matches even if the tab did not change.
  TabbedHeader2->SetActivePage(0);
  TabbedHeader2TabChange();
  // -1 matches no percentage, so the first progress update always sets the window title.
  LastCaptionPercent = -1;
  QLayout* page = RunBackupTabSheet->layout();
  // The layout is activated first so the size hint below reflects the texts just set.
  page->invalidate();
  page->activate();
  // As wide as the progress panel (a long title is elided, never widening the window).
  const QSize hint = page->sizeHint();
  // The width is at least the progress panel plus its 12-pixel margins on both sides. The height
  // adds the header panels and 18 pixels to the page's hint.
  ResizeCentered(std::max(page->minimumSize().width(), BorderPanel13->width() + 24),
                 Panel1->height() + GfxPageHeader2->height() + hint.height() + 18);
  // The run starts only after the page is fully set up. Client events from here on update the
  // page.
  client_->StartBackup();
  AddBackupLog(QStringLiteral("Starting Backup."));
  BackupMinimizeButton->show();
}

// ---- the run page ----

void TKvbClientMainForm::SetProgressCaption(int Percent) {
  // Repeated percentages are skipped so the title is not reset on every timer tick.
  if (Percent == LastCaptionPercent) return;
  LastCaptionPercent = Percent;
  // "%.2d" pads to two digits: 5 gives "05% - KelvaraBackup", and 100 gives "100%".
  const QString caption = QString::asprintf("%.2d%% - KelvaraBackup", Percent);
  setWindowTitle(caption);
}

void TKvbClientMainForm::SetBackupStateButton(int Tag, bool Enabled) {
  // The tag is stored on the button, and BackupStateButtonClick reads it back. 1 is Abort, 2 is
  // Finish, and any other value is Close.
  BackupStateButton->setProperty("Tag", Tag);
  switch (Tag) {
    case 1:
      BackupStateButton->SetCaption(QStringLiteral("&Abort"));
      BackupStateButton->SetIconIndex(kAbortIcon);
      break;
    case 2:
      BackupStateButton->SetCaption(QStringLiteral("&Finish"));
      BackupStateButton->SetIconIndex(39);
      break;
    default:
      BackupStateButton->SetCaption(QStringLiteral("&Close"));
      BackupStateButton->SetIconIndex(-1);
      break;
  }
  BackupStateButton->setEnabled(Enabled);
}

void TKvbClientMainForm::AddBackupLog(const QString& Line) {
  BackupLogMemo->appendPlainText(Line);
  QTextDocument* doc = BackupLogMemo->document();
  // Above 4000 lines, each new line drops the oldest line and the new first line is overwritten
  // with "...". The memo stays near that size, and its top shows that earlier lines were dropped.
  if (doc->blockCount() > 4000) {
    QTextCursor cursor(doc->firstBlock());
    cursor.select(QTextCursor::BlockUnderCursor);
    cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    QTextCursor first(doc->firstBlock());
    first.select(QTextCursor::LineUnderCursor);
    first.insertText(QStringLiteral("..."));
  }
  // Every append scrolls to the newest line and back to the left edge, unless the user has text
  // selected.
  ShowLogEnd(BackupLogMemo);
}

void TKvbClientMainForm::BackupStateButtonClick() {
  const int tag = BackupStateButton->property("Tag").toInt();
  // While running, the button asks the client to abort and disables itself so the request is not
  // repeated. The run's end event enables it again under a new tag.
  if (tag == 1) {
    client_->Abort();
    BackupStateButton->setEnabled(false);
    return;
  }
  // After a run, the backup section is rebuilt out of sight and a job list reload is started.
  // Without a session the login page is shown instead.
  if (client_->HasSession()) {
    RebuildOutOfSight(this, [this] {
      ShowBackupSection();
      JobRefreshTimer->start();
      RestorePlacement();
    });
  } else {
    SetHeaderMode(SectionNone);
    ShowLoginPage();
  }
}

void TKvbClientMainForm::BackupMinimizeButtonClick() {
  // The flag is set before minimizing, so other code can tell a minimized run from a minimized
  // window.
  BackgroundMode = true;
  showMinimized();
}

void TKvbClientMainForm::TabbedHeader2TabChange() {
  // Page 1 is Details. Exactly one of the two panels is visible at a time.
  const bool details = TabbedHeader2->ActivePage() == 1;
  BorderPanel13->setVisible(!details);
  BorderPanel14->setVisible(details);
}

void TKvbClientMainForm::BackupProgressTimerTimer() {
  // Before a session has statistics, the tick does nothing.
  TKelvaraBackupStatistics* stats = client_->SessionStatistics();
  if (!stats) return;
  // The three values are copied while the statistics are locked, and all the work is done after
  // unlocking.
  stats->Lock();
  const int64_t total = stats->BytesTotal;
  const int64_t done = stats->BytesReceived;
  const uint64_t startTick = stats->StartTick;
  stats->Unlock();
  // With 250 of 1000 bytes done the percentage is 25.0, shown as "250 of 1,000 Bytes (25 %)" with
  // a caption of 25. A total of 0 gives 0%.
  const double percent = total > 0 ? static_cast<double>(done) / static_cast<double>(total) * 100.0 : 0.0;
  SetProgressCaption(static_cast<int>(std::lround(percent)));
  BackupBytesLabel->setText(QStringLiteral("%1 of %2 Bytes (%3 %)")
                                .arg(Thousands(done), Thousands(total))
                                .arg(static_cast<int>(percent)));
  const uint64_t elapsed = SteadyMs() - startTick;
  // The time left is estimated only after 5 seconds; until then the label keeps its last text.
  // 50,000,000 bytes in 10,000 ms is 5,000,000 bytes a second. With 250,000,000 bytes left that is
  // 50 seconds, shown as "< 1 minute". 600 seconds shows "11 minutes". A rate of 0 shows "Please
  // wait...".
  if (elapsed > 5000) {
    const auto rate = static_cast<int64_t>(std::llround(static_cast<double>(done) / (elapsed / 1000.0)));
    const int64_t left = rate != 0 ? std::llround(static_cast<double>(total - done) / rate) : -1;
    if (left < 0) BackupTimeLeftLabel->setText(QStringLiteral("Please wait..."));
    else if (left < 60) BackupTimeLeftLabel->setText(QStringLiteral("< 1 minute"));
    else BackupTimeLeftLabel->setText(QStringLiteral("%1 minutes").arg(left / 60 + 1));
  }
  // The bar's range follows the total on every tick, in case the total changes during the run.
  BackupProgressbar->SetMax(total);
  BackupProgressbar->SetPosition(done);
}

// ---- events of a run ----

void TKvbClientMainForm::KelvaraCSClient1BackupStart() {
  // The counters are reset at each run's start. KelvaraCSClient1NoNewFiles and
  // KelvaraCSClient1BackupDone use them to tell a partial success from a clean one.
  SkippedFiles = 0;
  ChangedFiles = 0;
  EndlessProgressbar1->Start();
  OpenHtmlLog();
}

void TKvbClientMainForm::OpenHtmlLog() {
  // Without a log mode or a log folder there is no HTML log, and each later write is skipped
  // because the log is not open.
  const TKelvaraBackupJob& job = client_->CurrentJob;
  if (job.LogMode == lmNone || job.LogFolder.empty()) return;
  std::error_code ec;
  // The folder is created if needed. If it still is not a folder, the run goes on without an HTML
  // log.
  std::filesystem::create_directories(job.LogFolder, ec);
  if (!std::filesystem::is_directory(job.LogFolder, ec)) return;
  BackupLogfile->StampLastModified(FormatShortDate(NowDateTime()));
  try {
    BackupLogfile->Filename = HtmlLogFileName(job, LogClock());
    // In new-file mode the stamped name is replaced by a free one, so an earlier log is never
    // overwritten. Only append mode opens the file for appending.
    if (job.LogMode == lmNewFile) BackupLogfile->Filename = TakeFreeLogFileName(BackupLogfile->Filename).string();
    BackupLogfile->Open(job.LogMode == lmAppend);
    BackupLogfile->BeginJob();
  } catch (const std::exception&) {
    // Any failure while naming, opening or starting the log leaves it closed, and the run goes on
    // without it.
    if (BackupLogfile->IsOpen()) BackupLogfile->Close();
  }
}

void TKvbClientMainForm::KelvaraCSClient1BackupScanLocalFolder(const std::string& Folder) {
  // The status is set only once per scan, not again for each folder.
  if (BackupStatusLabel->text() != QStringLiteral("Scanning Folders..."))
    BackupStatusLabel->setText(QStringLiteral("Scanning Folders..."));
  // The field shows each folder as it is scanned.
  BackupCurItemEdit->setText(Q(Folder));
}

void TKvbClientMainForm::KelvaraCSClient1VSSTakingSnapshot(const std::string& Volume) {
  // The status and the run log both tell that a snapshot is being made, naming the volume.
  BackupStatusLabel->setText(QStringLiteral("Creating Volume Shadow Copy..."));
  AddBackupLog(QStringLiteral("Creating a Volume Shadow Copy snapshot for \"") + Q(Volume) +
               QStringLiteral("\", please wait..."));
}

void TKvbClientMainForm::KelvaraCSClient1VSSSnapshotFailed(int32_t, const std::string& Msg) {
  // The error code is not shown; only the message goes to the run log.
  AddBackupLog(QStringLiteral("Failed to create a Volume Shadow Copy snapshot: ") + Q(Msg));
}

void TKvbClientMainForm::KelvaraCSClient1BackupStatsAvailable() {
  // Once totals are known, the endless bar gives way to the gradient bar, which starts at 0 of the
  // total.
  EndlessProgressbar1->Stop();
  EndlessProgressbar1->hide();
  int64_t total = 0;
  int32_t files = 0;
  int32_t scanned = 0;
  // Without statistics the totals stay 0 and the texts below show 0 files and 0 bytes.
  if (TKelvaraBackupStatistics* stats = client_->SessionStatistics()) {
    stats->Lock();
    total = stats->BytesTotal;
    files = stats->FilesTotal;
    scanned = stats->FilesScanned;
    stats->Unlock();
  }
  BackupProgressbar->SetMax(total);
  BackupProgressbar->SetPosition(0);
  BackupProgressbar->show();
  BackupStatusLabel->setText(QStringLiteral("Backup..."));
  BackupTimeLeftLabel->setText(QStringLiteral("Transmitting files..."));
  // The timer is started and one update runs at once, so the bytes and the caption show before the
  // first tick.
  ProgressTimer->start();
  BackupProgressTimerTimer();
  BackupProgressLabel->setText(QStringLiteral("0/%1 files completed.").arg(files));
  AddBackupLog(QStringLiteral("File scan complete, found %1 files.").arg(scanned));
  const QString size = Q(FormatByteSizeShort(total));
  // Exactly one file gets the singular wording.
  if (files == 1) AddBackupLog(QStringLiteral("%1 in 1 file must be backed up.").arg(size));
  else AddBackupLog(QStringLiteral("%1 in %2 files must be backed up.").arg(size).arg(files));
}

void TKvbClientMainForm::KelvaraCSClient1FileTransmitStart(const TKelvaraArchiveFileDescriptor& Item) {
  // The field shows only the file name part of the file being sent.
  BackupCurItemEdit->setText(Q(std::filesystem::path(Item.FileName).filename().string()));
}

// A file's data are sent, not yet kept: the server keeps them only with the archive's
// registration ("Backup complete!"), and a run the server refuses keeps none of them.
void TKvbClientMainForm::KelvaraCSClient1FileTransmitted(const TKelvaraArchiveFileDescriptor& Item) {
  // The HTML log gets the path from SentFilePath with the remark "OK", marked as unchanged.
  ShowFilesCompleted();
  AddBackupLog(QStringLiteral("Sent \"") + Q(Item.FileName) + QStringLiteral("\"."));
  if (BackupLogfile->IsOpen()) BackupLogfile->AddFile(SentFilePath(Item), "OK", false, Item.LastModified, Item.FileSize);
}

void TKvbClientMainForm::KelvaraCSClient1FileChanged(const TKelvaraArchiveFileDescriptor& Item, const std::string& Reason) {
  // A changed file counts toward a partial success. It is logged with its reason, and the HTML log
  // marks it as changed.
  ++ChangedFiles;
  ShowFilesCompleted();
  const std::string path = SentFilePath(Item);
  AddBackupLog(QStringLiteral("Sent \"") + Q(path) + QStringLiteral("\" (") + Q(Reason) + QStringLiteral(")."));
  if (BackupLogfile->IsOpen()) BackupLogfile->AddFile(path, Reason, true, Item.LastModified, Item.FileSize);
}

void TKvbClientMainForm::ShowFilesCompleted() {
  // Without statistics the progress label is left as it is.
  if (TKelvaraBackupStatistics* stats = client_->SessionStatistics()) {
    stats->Lock();
    const int32_t done = stats->FilesDone;
    const int32_t total = stats->FilesTotal;
    stats->Unlock();
    BackupProgressLabel->setText(QStringLiteral("%1 / %2 completed.").arg(done).arg(total));
  }
}

std::string TKvbClientMainForm::SentFilePath(const TKelvaraArchiveFileDescriptor& Item) {
  // The path the archive gives the file, not where a snapshot let it be read.
  if (!Item.GetAbsolutePath().empty()) return Item.GetAbsolutePath();
  // With no absolute path, the scan path is used, and the file name only when both are empty.
  return Item.ScanPath.empty() ? Item.FileName : Item.ScanPath;
}

void TKvbClientMainForm::KelvaraCSClient1BackupFileReTransmit(const TKelvaraArchiveFileDescriptor& Item) {
  // The retry is only logged. The engine resends the file itself.
  AddBackupLog(QStringLiteral("Transmission of %1 was corrupted, repeating...").arg(Q(Item.FileName)));
}

void TKvbClientMainForm::KelvaraCSClient1FileOpenError(const std::string& Path,
                                                      TKelvaraCSClientFileOpenErrorAction& Action) {
  // The dialog is modal, and its choice is passed back through Action for the engine to act on.
  TFileReadErrorForm form(this);
  form.FileNameEdit->setText(Q(Path));
  form.ShowModal();
  Action = form.Action;
}

void TKvbClientMainForm::KelvaraCSClient1EntrySkipped(const std::string& Path, const std::string& Reason) {
  // A skipped entry counts toward a partial success and is listed in the HTML log's left-out
  // table.
  AddSkippedRow(Path, Reason);
  AddBackupLog(QStringLiteral("Skipped \"") + Q(Path) + QStringLiteral("\" (") + Q(Reason) + QStringLiteral(")."));
}

void TKvbClientMainForm::AddSkippedRow(const std::string& Name, const std::string& Remark) {
  ++SkippedFiles;
  // SkippedFiles counts every skip, even when no HTML log is open.
  if (BackupLogfile->IsOpen()) BackupLogfile->AddLeftOutFile(Name, Remark);
}

void TKvbClientMainForm::KelvaraCSClient1NetConnectNeeded(const std::string& Path,
                                                         TKelvaraCSClientFileOpenErrorAction& Action) {
  TNetConnectForm form(this);
  form.UNCPathEdit->setText(Q(Path));
  const int result = form.ShowModal();
  // OK retries the connection, Cancel aborts the run, and any other result skips the share.
  Action = result == mrOK       ? TKelvaraCSClientFileOpenErrorAction::oeaRetry
           : result == mrCancel ? TKelvaraCSClientFileOpenErrorAction::oeaAbort
                                : TKelvaraCSClientFileOpenErrorAction::oeaSkip;
}

void TKvbClientMainForm::KelvaraCSClient1NetConnectSkipped(const std::string& Path) {
  // A skipped share is counted like a skipped entry, with kSkippedShareReason as the remark.
  AddSkippedRow(Path, kSkippedShareReason);
  AddBackupLog(QStringLiteral("Skipped \"") + Q(Path) + QStringLiteral("\"."));
}

void TKvbClientMainForm::KelvaraCSClient1RegisteringBackup() {
  // Only the status changes while the server registers the archive.
  BackupStatusLabel->setText(QStringLiteral("Registering Backup..."));
}

void TKvbClientMainForm::KelvaraCSClient1BackupTypeMismatch() {
  // A type mismatch ends the run through the failure handler with error code 1 and a fixed
  // message.
  KelvaraCSClient1BackupFailed(1, "You cannot continue a normal backup series with a deduplication backup or "
                                  "vice versa.");
}

void TKvbClientMainForm::NotifyJobRun() {
  // Without a job file name there is nothing to update.
  const std::string file = client_->CurrentJob.FileName;
  if (file.empty()) return;
  TDateTime start = 0;
  // The last run time is the statistics' start time. Without statistics it is 0, which
  // ShowJobDetails shows as never run.
  if (TKelvaraBackupStatistics* stats = client_->SessionStatistics()) {
    stats->Lock();
    start = stats->StartTime;
    stats->Unlock();
  }
  UpdateJobFileLastRun(file, start);
  // Every listed item with the run's file name gets the new time. If it is selected, its details
  // are shown again.
  for (int i = 0; i < BackupJobListView->count(); ++i) {
    QListWidgetItem* item = BackupJobListView->item(i);
    TKelvaraBackupJob* job = ItemJob(item);
    if (job && job->FileName == file) {
      job->LastRun = start;
      if (item->isSelected()) ShowJobDetails(job);
    }
  }
}

void TKvbClientMainForm::KelvaraCSClient1NoNewFiles() {
  // A run that left entries out and read no file at all never gets here: the engine fails it.
  ProgressTimer->stop();
  EndlessProgressbar1->Stop();
  EndlessProgressbar1->hide();
  BackupProgressbar->hide();
  const bool incremental = client_->CurrentJob.Mode == bmIncremental;
  const bool partial = SkippedFiles > 0;
  // Otherwise the files it read are stored already, and what it left out keeps it from being a
  // clean end: the page, the run log and the HTML log say so in the same words.
  const std::string summary = partial ? OutcomeWithLeftOut("Partial Success", SkippedFiles, 0) : std::string();
  // A partial run names its left-out count and points to Details. Otherwise an incremental run
  // says no backup was needed, and a full run says no files were found.
  const QString status = partial        ? Q(summary) + QStringLiteral(". See Details.")
                         : incremental ? QStringLiteral("Backup not needed.")
                                       : QStringLiteral("No files found.");
  BackupStatusLabel->setText(status);
  if (partial) {
    AddBackupLog(QStringLiteral("No other file changed since the last backup."));
    AddBackupLog(Q(summary) + QStringLiteral("."));
  } else {
    AddBackupLog(incremental ? QStringLiteral("Backup not needed, no files changed since last backup.")
                             : QStringLiteral("There are no files that must be backed up."));
  }
  // Tag 3 gives the Close state. Unlike a completed run there is no Finish.
  SetBackupStateButton(3, true);
  BackupCurItemEdit->clear();
  BackupTimeLeftLabel->setText(QString());
  BackupMinimizeButton->hide();
  if (BackupLogfile->IsOpen()) {
    // A partial run writes its summary with the whole left-out table. A clean end writes the
    // status text without a table.
    if (partial) BackupLogfile->WriteJobSummary(client_->CurrentJob.Title, summary, TLogFileTable::All, 0x8CEFFD);
    else BackupLogfile->WriteJobSummary(client_->CurrentJob.Title, status.toStdString(), false, 0xBDFDCD);
    BackupLogfile->Close();
  }
  // A failure to record the run time is shown, but it still lets the scheduler be told that the
  // job is done.
  try {
    NotifyJobRun();
  } catch (const std::exception& e) {
    ShowErrorBox(QString::fromStdString(e.what()), QStringLiteral("Error"), this);
  }
  NotifyScheduler(ClientStatusJobDone, 0);
}

void TKvbClientMainForm::KelvaraCSClient1BackupDone() {
  // A completed run marks the archive list as out of date.
  ArchiveListStale = true;
  ProgressTimer->stop();
  BackupMinimizeButton->hide();
  // One last update after the timer stops shows the final byte counts.
  BackupProgressTimerTimer();
  EndlessProgressbar1->Stop();
  AddBackupLog(QStringLiteral("Backup complete!"));
  // A run that left entries out or stored a file other than listed is no clean success: the
  // page, the run log and the HTML log say so in the same words, the page pointing to the
  // entries named on "Details".
  const bool partial = SkippedFiles > 0 || ChangedFiles > 0;
  const std::string summary =
      partial ? OutcomeWithLeftOut("Partial Success", SkippedFiles, ChangedFiles) : std::string("Success");
  if (partial) {
    AddBackupLog(Q(summary) + QStringLiteral("."));
    BackupStatusLabel->setText(Q(summary) + QStringLiteral(". See Details."));
  } else {
    BackupStatusLabel->setText(QStringLiteral("Backup has been completed successfully!"));
  }
  try {
    NotifyJobRun();
  } catch (const std::exception& e) {
    ShowErrorBox(QString::fromStdString(e.what()), QStringLiteral("Error"), this);
  }
  // A completed run offers Finish.
  SetBackupStateButton(2, true);
  BackupTimeLeftLabel->setText(QStringLiteral("None"));
  if (BackupLogfile->IsOpen()) {
    // The summary always comes with the table. Its colour argument depends only on whether the run
    // was partial.
    BackupLogfile->WriteJobSummary(client_->CurrentJob.Title, summary, true, partial ? 0x8CEFFD : 0xBDFDCD);
    BackupLogfile->Close();
  }
  NotifyScheduler(ClientStatusJobDone, 0);
}

void TKvbClientMainForm::KelvaraCSClient1BackupFailed(int32_t Error, const std::string& Msg) {
  // The final update runs only if the timer was running, that is, only if the totals had arrived.
  if (ProgressTimer->isActive()) BackupProgressTimerTimer();
  ProgressTimer->stop();
  BackupMinimizeButton->hide();
  EndlessProgressbar1->Stop();
  AddBackupLog(QStringLiteral("Backup failed: ") + Q(Msg));
  // A failure switches the page to Details, where the run log shows the reason.
  TabbedHeader2->SetActivePage(1);
  TabbedHeader2TabChange();
  // The page gives the reason as the HTML log and the client service's history do.
  const std::string outcome = RunEndText(FailedRunOutcome(Error, Msg), Msg);
  // The status shows the same outcome text that goes to the HTML log.
  BackupStatusLabel->setText(Q(outcome));
  BackupTimeLeftLabel->setText(QStringLiteral("None"));
  SetBackupStateButton(3, true);
  if (BackupLogfile->IsOpen()) {
    // The reason goes with the outcome, and the entries the run left out are still named.
    BackupLogfile->WriteJobSummary(client_->CurrentJob.Title, outcome, TLogFileTable::Highlighted, 0x848AF9);
    BackupLogfile->Close();
  }
  // The scheduler is told the job failed, not that it is done.
  NotifyScheduler(ClientStatusJobFailed, 0);
}

void TKvbClientMainForm::EndHtmlLogOfCutRun(const std::string& JobTitle) {
  // Closing the client during a run ends an open HTML log with an "Aborted" summary. When no log
  // is open there is nothing to do.
  if (!BackupLogfile || !BackupLogfile->IsOpen()) return;
  try {
    BackupLogfile->WriteJobSummary(JobTitle, RunEndText("Aborted", "The backup client was closed during the backup."),
                                   TLogFileTable::Highlighted, 0x848AF9);
    BackupLogfile->Close();
  } catch (const std::exception&) {
    // A log that cannot be finished must not hold the window's end; its destructor closes it.
  }
}

// ---- job synchronisation ----

void TKvbClientMainForm::KelvaraCSClient1JobsWereModified() {
  // While a modal dialog is open the change is not acted on at all. Otherwise the reload waits for
  // the refresh timer, and the change is passed on.
  if (ModalDialogOpen()) return;
  JobRefreshTimer->start();
  NotifyJobsChanged();
}

void TKvbClientMainForm::KelvaraCSClient1NeedLocalJobList(std::string& Folder, TKelvaraBackupJobList& Jobs) {
  // The answer names the user's job folder and every job file in it that loads.
  Folder = UserJobFolder;
  for (const std::filesystem::path& file : JobFilesOf(UserJobFolder)) {
    auto job = std::make_unique<TKelvaraBackupJob>();
    try {
      // A file that fails to load is left out without a message. Unlike LoadJobList, no listing
      // check is applied here.
      job->LoadFromFile(file.string());
      job->FileName = file.string();
      Jobs.Add(std::move(job));
    } catch (const std::exception&) {
    }
  }
}

}  // namespace kelvara
