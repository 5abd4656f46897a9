/*
 * Compacts the storage databases with the VACUUM statement on a worker thread while this dialog
 * shows its progress. The form's 250 ms timer creates and starts TDBVacuumThread on its first
 * tick, after the dialog is up. The worker rewrites kelvara.db3 first, then index.db3 of each
 * subfolder in name order. Every Report blocks the worker until the GUI thread has appended the
 * line, and a queued EnableClose at the end joins the thread and enables Close. Until then reject
 * and closeEvent refuse to close, so the form the worker points to stays alive.
 */
#include "serveradmin/app/u_dbvacuum.h"

#include <sys/resource.h>
#include <unistd.h>

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "code/Tools.h"
#include "controls/AlphaGraphicsButton.h"
#include "client/app/common/ModalResult.h"
#include "server/KelvaraSQL.h"

namespace kelvara {

namespace {

// Returns -1 when the size cannot be read; CompactionResultLine turns that into the no-reduction
// line.
int64_t FileSize(const std::filesystem::path& File) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(File, ec);
  return ec ? -1 : static_cast<int64_t>(size);
}

}  // namespace

// Percent of Before that was saved. 1000 to 750 bytes gives 25%, and 1000 to 996 gives 0.4, shown
// as "< 1". A grown file or an unreadable size (-1) gives the no-reduction text.
std::string CompactionResultLine(int64_t Before, int64_t After) {
  const int64_t reduction = Before - After;
  if (Before > 0 && reduction > 0) {
    const double percent = static_cast<double>(reduction) / static_cast<double>(Before) * 100.0;
    const std::string text =
        percent >= 1 ? std::to_string(static_cast<int64_t>(std::nearbyint(percent))) : "< 1";
    return "Complete, database size reduced by " + text + "%";
  }
  return "Complete, no size reduction.";
}

// ---- TDBVacuumThread ----

TDBVacuumThread::TDBVacuumThread(TDBVacuumForm* Form, std::filesystem::path StorageFolder)
    : form_(Form), folder_(std::move(StorageFolder)) {}

TDBVacuumThread::~TDBVacuumThread() {
  if (thread_.joinable()) thread_.join();
}

// Execute captures this, so the object must outlive the thread; the destructor's join provides
// that.
void TDBVacuumThread::Resume() { thread_ = std::thread([this] { Execute(); }); }

void TDBVacuumThread::Execute() {
  // Lower than normal: the machine stays usable while the databases are rewritten.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 5);
  CompactFile(folder_ / "kelvara.db3", "Rebuilding master database");
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be listed yields no account entries, and an entry whose type cannot be
  // read counts as no folder.
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec))
    if (entry.is_directory(ec)) names.push_back(entry.path().filename().string());
  // Sorted by the names' byte order, so the log lists accounts in a fixed order.
  std::sort(names.begin(), names.end());
  // Folders without an index.db3 are passed over without a line by CompactFile.
  for (const std::string& name : names)
    CompactFile(folder_ / name / "index.db3", "Rebuilding user database \"" + name + "\"");
  Report("Database rebuild operation has been completed.");
  // Queued, not blocking: the worker returns at once, and EnableClose, run later on the GUI
  // thread, joins it.
  QMetaObject::invokeMethod(form_, [form = form_] { form->EnableClose(); }, Qt::QueuedConnection);
}

void TDBVacuumThread::CompactFile(const std::filesystem::path& FileName, const std::string& Caption) {
  std::error_code ec;
  // A missing file produces no lines at all.
  if (!std::filesystem::is_regular_file(FileName, ec)) return;
  const int64_t before = FileSize(FileName);
  Report(Caption + " (" + FormatByteSize(before) + ").");
  Report(FileName.string());
  std::string failure;
  {
    // The block ends the connection before the size is read again below.
    TKelvaraSQLDatabase db(FileName.string());
    try {
      db.Open();
      db.ExecSQL("VACUUM");
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Close runs even after a failed VACUUM; the first error message is the one reported.
    try {
      db.Close();
    } catch (const std::exception& e) {
      if (failure.empty()) failure = e.what();
    }
  }
  // Read after closing: the last connection folds the write-ahead log back into the file.
  const int64_t after = FileSize(FileName);
  if (!failure.empty()) {
    Report("Failed, the database could not be rebuilt: " + failure);
    return;
  }
  Report(CompactionResultLine(before, after));
}

void TDBVacuumThread::Report(const std::string& Text) {
  const QString line = QString::fromStdString(Text);
  // Blocks until the GUI thread has run the lambda, so this must only be called from the worker;
  // on the GUI thread it would deadlock.
  QMetaObject::invokeMethod(form_, [form = form_, line] { form->AddLine(line); },
                            Qt::BlockingQueuedConnection);
}

// ---- TDBVacuumForm ----

TDBVacuumForm::TDBVacuumForm(QWidget* Owner, std::filesystem::path StorageFolder)
    : TKelvaraForm(Owner), storageFolder_(std::move(StorageFolder)) {
  setWindowTitle(QStringLiteral("Rebuilding Storage Database"));
  resize(640, 360);
  auto* layout = new QVBoxLayout(this);
  memo_ = new QPlainTextEdit(this);
  memo_->setReadOnly(true);
  memo_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  layout->addWidget(memo_);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  closeButton_ = new TAlphaGfxButton(this);
  closeButton_->SetCaption(QStringLiteral("Close"));
  closeButton_->SetModalResult(mrOK);
  closeButton_->setEnabled(false);
  closeButton_->setMinimumSize(90, 25);
  buttons->addWidget(closeButton_);
  layout->addLayout(buttons);

  // Work starts from the event loop, not the constructor, so the dialog is on screen before the
  // first database is opened.
  timer1_ = new QTimer(this);
  timer1_->setInterval(250);
  connect(timer1_, &QTimer::timeout, this, [this] { Timer1Timer(); });
  timer1_->start();
  Localize();
}

TDBVacuumForm::~TDBVacuumForm() = default;

void TDBVacuumForm::Timer1Timer() {
  // Stopped and guarded, so only one worker is started per form.
  timer1_->stop();
  if (thread_) return;
  thread_ = std::make_unique<TDBVacuumThread>(this, storageFolder_);
  thread_->Resume();
}

void TDBVacuumForm::AddLine(const QString& Text) { memo_->appendPlainText(Text); }

void TDBVacuumForm::EnableClose() {
  thread_.reset();  // ended; joins at once
  closeButton_->setEnabled(true);
}

// Close is enabled only by EnableClose, so its state marks the end of the run for both close paths
// below.
bool TDBVacuumForm::FormCloseQuery() const { return closeButton_->isEnabled(); }

// Escape and other rejects are ignored while the worker runs.
void TDBVacuumForm::reject() {
  if (FormCloseQuery()) TKelvaraForm::reject();
}

void TDBVacuumForm::closeEvent(QCloseEvent* e) {
  if (!FormCloseQuery()) {
    e->ignore();
    return;
  }
  TKelvaraForm::closeEvent(e);
}

}  // namespace kelvara
