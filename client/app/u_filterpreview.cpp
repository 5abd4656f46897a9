/*
 * Fills the filter preview form from a worker thread. Start resolves the item's root path, mapping
 * a share to its mount point, and starts a std::thread that runs one TFolderScanThread. The scan
 * walks folders recursively, decides each entry with the item's filters and hands every row and
 * summary update to the GUI thread through Post. When the walk ends the thread posts
 * ScanThreadTerminated, which clears scanning_, joins the thread and restores the cursors.
 * StopScan and the destructor set terminated_ so that the walk returns at its next entry.
 */
#include "client/app/u_filterpreview.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QMetaObject>
#include <QPainter>
#include <QStyle>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "client/app/u_resources.h"
#include "client/engine/BackupScan.h"
#include "code/Tools.h"
#include "controls/TextMayBeCut.h"
#include "platform/NetworkShare.h"

namespace kelvara {
namespace {

// Milliseconds of a monotonic clock, so changes to the wall clock do not upset the refresh spacing
// in AddIncluded.
int64_t TickMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

TPreviewListView::TPreviewListView(const QString& EmptyText, QWidget* parent)
    : QTreeWidget(parent), emptyText_(EmptyText) {
  setRootIsDecorated(false);
  setHeaderLabels({"File Path"});
  setColumnWidth(0, 500);
  // The paths of one deep folder differ at their ends: cut, they keep their start and their end.
  setTextElideMode(Qt::ElideMiddle);
  // The wait cursor stays until ScanThreadTerminated sets the arrow back.
  setCursor(Qt::WaitCursor);
}

void TPreviewListView::SetEmptyText(const QString& Text) {
  emptyText_ = Text;
  // Repaints at once so that an empty list shows the new note.
  viewport()->update();
}

void TPreviewListView::paintEvent(QPaintEvent* e) {
  QTreeWidget::paintEvent(e);
  // Only an empty list draws its note, on top of what the base class painted.
  if (topLevelItemCount() != 0) return;
  QPainter painter(viewport());
  painter.drawText(viewport()->rect(), Qt::AlignCenter | Qt::TextSingleLine, emptyText_);
}

// ---------------------------------------------------------------------------------------------

TFolderScanThread::TFolderScanThread(TFilterPreviewForm* Form,
                                     const TKelvaraBackupIncludeFilter* Item, std::string RootPath,
                                     const std::atomic<bool>& Terminated)
    : form_(Form), item_(Item), rootPath_(std::move(RootPath)), terminated_(Terminated) {}

void TFolderScanThread::Execute() {
  // The counters restart on each Execute; nextRefresh_ at 0 makes the first included file refresh
  // the summary.
  fileCount_ = 0;
  totalSize_ = 0;
  nextRefresh_ = 0;
  try {
    ScanFolder(rootPath_);
  } catch (const std::exception&) {
    // A failed scan simply ends; what was found so far stays listed.
  }
  // The final totals are posted even after a failure or a stop, so the label ends on the full
  // count rather than on the last throttled one.
  UpdateSummary();
}

void TFolderScanThread::ScanFolder(std::string Path) {
  // Ensures one trailing separator so that Path + name forms a full path; an empty Path becomes
  // "/".
  if (Path.empty() || Path.back() != '/') Path += '/';
  for (const std::string& name : SortedFolderEntries(Path)) {
    // terminated_ is checked before each entry, so a stop takes effect within one entry at every
    // level of the recursion.
    if (terminated_) return;
    std::this_thread::yield();
    const std::string full = Path + name;
    struct stat info {};
    // An entry that lstat cannot describe (gone, no permission) is skipped and listed nowhere.
    if (::lstat(full.c_str(), &info) != 0) continue;
    // lstat describes the link itself rather than its target, so a link to a folder is listed as
    // excluded and never entered.
    if (S_ISLNK(info.st_mode)) {
      AddExcluded(full, false);
      continue;
    }
    const uint32_t attributes = FileAttributesOf(name, info.st_mode);
    const bool folder = S_ISDIR(info.st_mode);
    // An excluded folder is listed once, with a trailing "/", and nothing below it is scanned.
    if (item_->Filters.IsExcluded(name, attributes)) {
      AddExcluded(folder ? full + "/" : full, folder);
      continue;
    }
    if (folder) {
      ScanFolder(full);
      continue;
    }
    // Only non-folder entries are counted, and only regular files add a size, so a device or pipe
    // counts as a file of 0 bytes. The count and size are updated before AddIncluded, so its
    // summary already includes this file.
    ++fileCount_;
    totalSize_ += S_ISREG(info.st_mode) ? static_cast<int64_t>(info.st_size) : 0;
    AddIncluded(full);
  }
}

void TFolderScanThread::AddIncluded(const std::string& Path) {
  // Throttles the summary: with nextRefresh_ at 1000, a file at 1000 ms refreshes it and moves the
  // mark to 1250, a file at 1100 does not, and one at 1260 does. A row is still posted for every
  // file.
  const int64_t now = TickMs();
  const bool refresh = now >= nextRefresh_;
  if (refresh) nextRefresh_ = now + 250;
  const QString text = QString::fromStdString(Path);
  const QString summary = QString::fromStdString(FormatByteSize(totalSize_)) +
                          QString(" in %1 files").arg(fileCount_);
  // The posted lambda captures the form pointer and copied texts, not this, because it runs later
  // on the GUI thread, when the scan object may already be destroyed.
  TFilterPreviewForm* form = form_;
  form_->Post([form, text, summary, refresh] {
    auto* row = new TWholeTextItem(form->posList_, {text});
    row->setIcon(0, FileIcon(kFileIconFile, form->style()->standardIcon(QStyle::SP_FileIcon)));
    if (refresh) form->ShowSummary(summary);
  });
}

void TFolderScanThread::AddExcluded(const std::string& Path, bool IsFolder) {
  const QString text = QString::fromStdString(Path);
  TFilterPreviewForm* form = form_;
  form_->Post([form, text, IsFolder] {
    auto* row = new TWholeTextItem(form->negList_, {text});
    row->setIcon(0, FileIcon(IsFolder ? kFileIconFolder : kFileIconFile,
                             form->style()->standardIcon(IsFolder ? QStyle::SP_DirIcon
                                                                  : QStyle::SP_FileIcon)));
  });
}

void TFolderScanThread::UpdateSummary() {
  const QString summary = QString::fromStdString(FormatByteSize(totalSize_)) +
                          QString(" in %1 files").arg(fileCount_);
  TFilterPreviewForm* form = form_;
  form_->Post([form, summary] { form->ShowSummary(summary); });
}

// ---------------------------------------------------------------------------------------------

TFilterPreviewForm::TFilterPreviewForm(QWidget* Owner) : TKelvaraForm(Owner) {
  setWindowTitle("Filter Preview");
  auto* v = new QVBoxLayout(this);
  auto* radios = new QHBoxLayout;
  showIncluded_ = new QRadioButton("Show Included Files", this);
  showExcluded_ = new QRadioButton("Show Excluded Files", this);
  showIncluded_->setChecked(true);
  radios->addWidget(showIncluded_);
  radios->addWidget(showExcluded_);
  radios->addStretch();
  radios->addWidget(new QLabel("Included Files:", this));
  summary_ = new QLabel("None", this);
  radios->addWidget(summary_);
  v->addLayout(radios);
  posList_ = new TPreviewListView("No files included.", this);
  negList_ = new TPreviewListView("No files excluded.", this);
  // Only the included list shows at first, matching the checked radio button; the toggled handler
  // swaps the two lists.
  negList_->hide();
  v->addWidget(posList_, 1);
  v->addWidget(negList_, 1);
  auto* footer = new QHBoxLayout;
  footer->addStretch();
  closeButton_ = new QPushButton("&Close", this);
  footer->addWidget(closeButton_);
  v->addLayout(footer);
  connect(showIncluded_, &QRadioButton::toggled, this, [this](bool on) {
    posList_->setVisible(on);
    negList_->setVisible(!on);
  });
  // Close goes through reject, so the scan is stopped before the dialog closes.
  connect(closeButton_, &QPushButton::clicked, this, &TFilterPreviewForm::reject);
  // The summary grows as files are counted; the row makes room for it at once.
  summary_->setMinimumWidth(summary_->fontMetrics().horizontalAdvance(QStringLiteral("999.99 MB in 99999 files")));
  Localize();
  resize(600, 420);
}

TFilterPreviewForm::~TFilterPreviewForm() {
  // Setting terminated_ first makes the walk return soon, so the join does not wait for the whole
  // folder tree.
  terminated_ = true;
  if (thread_.joinable()) thread_.join();
}

void TFilterPreviewForm::Post(std::function<void()> Call) {
  // A queued connection makes Call run from the form's event loop on the GUI thread, even when
  // Post is called on the worker.
  QMetaObject::invokeMethod(this, std::move(Call), Qt::QueuedConnection);
}

void TFilterPreviewForm::Start(const TKelvaraBackupIncludeFilter* Item) {
  // A scan that is still running is stopped and joined first, so only one thread at a time fills
  // the lists.
  StopScan();
  // A folder on a share is shown where the share is mounted; a share that is not mounted
  // shows nothing (its path is no local folder).
  std::string root = Item->GetPath();
  if (const std::optional<platform::TSharePath> share = platform::ParseSharePath(root)) {
    root = platform::FindMountedSharePath(root);
    if (root.empty()) {
      // The lists say why they stay empty, in the words of the backup's log.
      const QString why = QStringLiteral("%1: %2").arg(QString::fromLatin1(kSkippedShareReason),
                                                        QString::fromStdString(platform::SharePathText(*share)));
      posList_->SetEmptyText(why);
      negList_->SetEmptyText(why);
      // No thread is started here; after StopScan the thread is not joinable, so this call only
      // restores the cursors.
      ScanThreadTerminated();
      return;
    }
  }
  // StopScan left terminated_ true, so it is reset here. scanning_ is set on the GUI thread before
  // the thread exists, so a later StopScan waits for this scan's end.
  terminated_ = false;
  scanning_ = true;
  // The thread reads the item through the pointer, so the item must stay alive until the scan
  // ends.
  thread_ = std::thread([this, Item, root] {
    TFolderScanThread scan(this, Item, root, terminated_);
    scan.Execute();
    // The end is posted rather than called here because ScanThreadTerminated joins thread_, which
    // must happen on the GUI thread and not on the thread being joined.
    Post([this] { ScanThreadTerminated(); });
  });
}

void TFilterPreviewForm::ScanThreadTerminated() {
  scanning_ = false;
  // When this queued call runs, the thread body is at its last step, so the join returns promptly.
  if (thread_.joinable()) thread_.join();
  posList_->setCursor(Qt::ArrowCursor);
  negList_->setCursor(Qt::ArrowCursor);
}

void TFilterPreviewForm::StopScan() {
  if (!thread_.joinable()) return;
  terminated_ = true;
  // The scan's last call comes through the event loop: keep it running while waiting.
  while (scanning_) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (thread_.joinable()) thread_.join();
}

void TFilterPreviewForm::reject() {
  StopScan();
  TKelvaraForm::reject();
}

void StartFilterPreview(TFilterPreviewForm* PreviewForm, const TKelvaraBackupIncludeFilter* Item) {
  PreviewForm->Start(Item);
}

void TFilterPreviewForm::ShowSummary(const QString& Text) {
  summary_->setText(Text);
  // Activating the layout at once gives the label room for its longer text before the next paint.
  if (layout()) layout()->activate();
}

}  // namespace kelvara
