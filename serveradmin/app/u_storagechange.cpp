/*
 * Changes the server's storage folder, optionally moving the old folder's content to the new one.
 * Select validates the chosen folder and offers move or no-move. OK either switches the folder at
 * once, or starts a scan thread and then a copy thread. Each worker reports back by queuing a
 * lambda on qApp, guarded by a QPointer to the dialog. While either thread object exists, Busy
 * makes close, reject and done refuse. moving_ marks a move that has started, so that done reopens
 * the old folder unless CopyFinished cleared it after success.
 */
#include "serveradmin/app/u_storagechange.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QGridLayout>
#include <QMetaObject>
#include <QPointer>
#include <QProgressBar>
#include <QThread>
#include <QVBoxLayout>

#include <chrono>

#include "client/app/common/DialogFrame.h"
#include "client/app/common/FilePicker.h"
#include "client/app/common/KelvaraMessageBox.h"
#include "client/app/common/ModalResult.h"
#include "client/app/common/SlotGuard.h"
#include "code/Tools.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/ReadOnlyField.h"
#include "server/KelvaraDatabase.h"
#include "serveradmin/app/SettingsPages.h"
#include "serveradmin/app/u_main.h"

namespace kelvara {

namespace fs = std::filesystem;

namespace {

// Adding a trailing slash makes prefix tests match whole components. "/data/store/" does not start
// with "/data/st/", so "/data/st" counts as no parent of "/data/store".
QString WithSlash(QString Folder) {
  if (!Folder.endsWith(QLatin1Char('/'))) Folder += QLatin1Char('/');
  return Folder;
}

// True when Folder is Current or one of its parents (whole path components).
bool IsSameOrParent(const QString& Current, const QString& Folder) {
  return WithSlash(Current).startsWith(WithSlash(Folder));
}

}  // namespace

// Both lambdas capture Window by reference, so the host must not outlive the window.
// ShowStorageChange keeps the dialog inside that window's lifetime.
TStorageChangeHost WindowStorageHost(TKvbAdminForm& Window) {
  TStorageChangeHost host;
  host.CloseStorageDB = [&Window] { Window.CloseStorageDB(); };
  // The Storage page stores the folder, opens its database and shows its values.
  host.ChangeStorageFolder = [&Window](const std::string& Folder) {
    Window.SettingsPages()->ChangeStorageFolder(Folder);
  };
  return host;
}

int ShowStorageChange(TKvbAdminForm& Window) {
  // The dialog lives on the stack for the modal run; its destructor joins any worker still
  // running.
  TChangeStorageForm form(&Window, Window.ConfigDB(), WindowStorageHost(Window));
  return form.ShowModal();
}

// ---- threads ----

TFileScanThread::TFileScanThread(fs::path Source, fs::path Target,
                                 std::function<void(TFileScanThread*)> Finished)
    : source_(std::move(Source)), target_(std::move(Target)) {
  // The worker starts in the constructor and captures this. Finished is called on the worker
  // thread after List, Total or Error is set, whether or not the scan failed.
  thread_ = std::thread([this, Finished] {
    try {
      // List and Total are written only here; the GUI reads them after the queued ScanFinished.
      Total = ScanStorageFolder(source_, target_, List);
    } catch (const std::exception& e) {
      Error = e.what();
    }
    Finished(this);
  });
}

TFileScanThread::~TFileScanThread() {
  // Joining keeps the worker from running on after its object is gone.
  if (thread_.joinable()) thread_.join();
}

TFileCopyThread::TFileCopyThread(std::unique_ptr<TStorageMove> Move,
                                 std::function<void(TFileCopyThread*)> Finished)
    : move_(std::move(Move)) {
  thread_ = std::thread([this, Finished] {
    try {
      // Success stays false unless Run returns normally.
      move_->Run();
      Success = true;
    } catch (const std::exception& e) {
      Error = e.what();
    }
    Finished(this);
  });
}

TFileCopyThread::~TFileCopyThread() {
  if (thread_.joinable()) thread_.join();
}

// ---- TChangeStorageForm ----

TChangeStorageForm::TChangeStorageForm(QWidget* Owner, TKelvaraConfigDatabase& ConfigDB,
                                       TStorageChangeHost Host)
    : TKelvaraForm(Owner), configDB_(ConfigDB), host_(std::move(Host)) {
  setWindowTitle(QStringLiteral("Storage Location"));
  const TDialogFrame frame = BuildDialogFrame(this, QStringLiteral("Storage Location"));
  auto* body = new QVBoxLayout(frame.Body);
  body->setContentsMargins(20, 14, 20, 10);
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(10);
  grid->setColumnMinimumWidth(1, 380);
  body->addLayout(grid);
  grid->addWidget(PlainLabel(QStringLiteral("Current Storage Location"), frame.Body), 0, 0, 1, 3);
  CurrentFolderEdit = new TReadOnlyField(frame.Body);
  grid->addWidget(CurrentFolderEdit, 1, 1, 1, 2);
  grid->setRowMinimumHeight(2, 8);
  grid->addWidget(PlainLabel(QStringLiteral("New Storage Location"), frame.Body), 3, 0, 1, 2);
  SelectButton = new TAlphaGfxButton(frame.Body);
  SelectButton->SetCaption(QStringLiteral("Select..."));
  SelectButton->setFixedSize(90, 26);
  grid->addWidget(SelectButton, 3, 2, Qt::AlignRight);
  ArrowLabel = PlainLabel(QStringLiteral("\u00BB"), frame.Body);
  NewFolderEdit = new TReadOnlyField(frame.Body);
  grid->addWidget(ArrowLabel, 4, 0, Qt::AlignRight);
  grid->addWidget(NewFolderEdit, 4, 1, 1, 2);
  MoveRadio = new QRadioButton(QStringLiteral("Move existing archives to new storage location"), frame.Body);
  MoveRadio->setChecked(true);
  NoMoveRadio = new QRadioButton(QStringLiteral("Do not move archives to new location"), frame.Body);
  grid->addWidget(MoveRadio, 5, 1, 1, 2);
  grid->addWidget(NoMoveRadio, 6, 1, 1, 2);

  AuthPanel = new QWidget(frame.Body);
  auto* auth = new QGridLayout(AuthPanel);
  auth->setContentsMargins(0, 8, 0, 0);
  StorageAuthCheckbox = new QCheckBox(QStringLiteral("Storage location requires authentication"), AuthPanel);
  StorageUserEdit = new QLineEdit(AuthPanel);
  StorageUserEdit->setMaxLength(100);
  StoragePasswordEdit = new QLineEdit(AuthPanel);
  StoragePasswordEdit->setMaxLength(100);
  StoragePasswordEdit->setEchoMode(QLineEdit::Password);
  auth->addWidget(StorageAuthCheckbox, 0, 0, 1, 2);
  auth->addWidget(PlainLabel(QStringLiteral("User Name"), AuthPanel), 1, 0);
  auth->addWidget(StorageUserEdit, 1, 1);
  auth->addWidget(PlainLabel(QStringLiteral("Password"), AuthPanel), 2, 0);
  auth->addWidget(StoragePasswordEdit, 2, 1);
  body->addWidget(AuthPanel);

  ProgressPanel = new QWidget(frame.Body);
  auto* progress = new QGridLayout(ProgressPanel);
  progress->setContentsMargins(0, 10, 0, 0);
  progress->addWidget(PlainLabel(QStringLiteral("Moving files:"), ProgressPanel), 0, 0);
  ProgressLabel = PlainLabel(QStringLiteral("n/a"), ProgressPanel);
  progress->addWidget(ProgressLabel, 0, 1);
  progress->setColumnStretch(1, 1);
  ProgressBar = new QProgressBar(ProgressPanel);
  ProgressBar->setRange(0, 100);
  ProgressBar->setTextVisible(false);
  progress->addWidget(ProgressBar, 1, 0, 1, 2);
  body->addWidget(ProgressPanel);
  body->addStretch(1);

  OKButton = AddFooterButton(frame, QStringLiteral("&OK"), mrNone, true);
  OKButton->setEnabled(false);
  CancelButton = AddFooterButton(frame, QStringLiteral("&Cancel"), mrCancel, false, true);
  Localize();

  // The trailing slash is relied on below, where "kelvara.db3" is appended directly and in the
  // parent tests.
  currentFolder_ = WithSlash(QString::fromStdString(configDB_.GetStorageFolder()));
  CurrentFolderEdit->setText(currentFolder_);
  // No network path has a place here (see the header): the panel never shows.
  AuthPanel->hide();
  ArrowLabel->hide();
  NewFolderEdit->hide();
  MoveRadio->hide();
  NoMoveRadio->hide();
  ProgressPanel->hide();
  // Applies the unchecked box, which hides the user and password edits.
  StorageAuthCheckboxClick();

  connect(SelectButton, &QPushButton::clicked, this,
          [this] { RunShowingErrors([this] { AlphaGfxButton11Click(); }, this); });
  connect(OKButton, &QPushButton::clicked, this,
          [this] { RunShowingErrors([this] { OKButtonClick(); }, this); });
  connect(StorageAuthCheckbox, &QCheckBox::toggled, this, [this] { StorageAuthCheckboxClick(); });
  // Any credential edit enables OK even without a new folder; OK then saves only the credentials.
  for (QLineEdit* edit : {StorageUserEdit, StoragePasswordEdit})
    connect(edit, &QLineEdit::textChanged, this, [this] { OKButton->setEnabled(true); });
}

TChangeStorageForm::~TChangeStorageForm() {
  scanThread_.reset();
  copyThread_.reset();
}

void TChangeStorageForm::StorageAuthCheckboxClick() {
  const bool on = StorageAuthCheckbox->isChecked();
  StorageUserEdit->setVisible(on);
  StoragePasswordEdit->setVisible(on);
  if (on) StorageUserEdit->setFocus();
}

void TChangeStorageForm::AlphaGfxButton11Click() {
  TPickRequest request;
  request.Kind = TPickKind::Folder;
  // The picker opens at the last chosen folder, which is empty before the first choice.
  request.Start = newFolder_;
  const QString chosen = PickPath(this, request);
  // A cancelled picker returns an empty string and changes nothing.
  if (chosen.isEmpty()) return;
  ChooseFolder(chosen);
}

void TChangeStorageForm::ChooseFolder(const QString& Folder) {
  const QString folder = WithSlash(QDir::cleanPath(Folder));
  // Choosing the current folder or one of its parents is ignored without a message. With current
  // "/srv/kv/store/", choosing "/srv/kv" gives "/srv/kv/", a prefix, so nothing happens.
  if (IsSameOrParent(currentFolder_, folder)) return;
  std::error_code ec;
  // The error_code overload makes an unreadable path count as "not a directory" instead of
  // throwing.
  if (!fs::is_directory(folder.toStdString(), ec)) {
    ShowErrorBox(QStringLiteral("The selected folder is not a valid storage location. Please try "
                                "again and select a different folder."),
                 QStringLiteral("Error"), this);
    return;
  }
  if (IsFileSystemRoot(folder.toStdString())) {
    ShowErrorBox(QStringLiteral("You cannot select the root directory of a file system as a "
                                "storage location. Please try again and select a subdirectory."),
                 QStringLiteral("Error"), this);
    return;
  }
  newFolder_ = folder;
  NewFolderEdit->setText(folder);
  ArrowLabel->show();
  NewFolderEdit->show();
  MoveRadio->show();
  NoMoveRadio->show();
  OKButton->setEnabled(true);
  // A folder that holds a storage of its own is taken as it is; an unfinished move's leftovers
  // are no storage and are replaced by the move.
  const bool movable = fs::exists(currentFolder_.toStdString() + "kelvara.db3", ec) &&
                       !HoldsStorage(folder.toStdString());
  MoveRadio->setEnabled(movable);
  if (!movable) NoMoveRadio->setChecked(true);
}

void TChangeStorageForm::SetButtonsEnabled(bool Enabled) {
  OKButton->setEnabled(Enabled);
  CancelButton->setEnabled(Enabled);
  SelectButton->setEnabled(Enabled);
}

void TChangeStorageForm::OKButtonClick() {
  // AuthPanel is always hidden, so authOn is false and both credentials below are stored empty.
  const bool authOn = !AuthPanel->isHidden() && StorageAuthCheckbox->isChecked();
  if (authOn && (StorageUserEdit->text().trimmed().isEmpty() ||
                 StoragePasswordEdit->text().trimmed().isEmpty())) {
    ShowErrorBox(QStringLiteral("Authentication information for the network storage location is "
                                "incomplete."),
                 QStringLiteral("Error"), this);
    return;
  }
  configDB_.SetStorageAuthUser(authOn ? StorageUserEdit->text().trimmed().toStdString() : "");
  configDB_.SetStorageAuthPassword(authOn ? StoragePasswordEdit->text().trimmed().toStdString() : "");
  // Without a new folder, OK only saves the credentials and closes.
  if (newFolder_.isEmpty()) {
    done(mrOK);
    return;
  }
  // Move needs the radio to be both checked and enabled.
  if (MoveRadio->isChecked() && MoveRadio->isEnabled()) {
    OKButton->SetCaption(QStringLiteral("Please wait..."));
    // Cancel is disabled too; together with Busy, the dialog cannot be left during the scan.
    SetButtonsEnabled(false);
    // The QPointer lets the queued lambda skip the call when the dialog is already gone.
    QPointer<TChangeStorageForm> self(this);
    scanThread_ = std::make_unique<TFileScanThread>(
        currentFolder_.toStdString(), newFolder_.toStdString(), [self](TFileScanThread*) {
          // Finished runs on the worker; queuing with qApp as context moves ScanFinished onto the
          // GUI thread.
          QMetaObject::invokeMethod(
              qApp, [self] { if (self) RunShowingErrors([self] { self->ScanFinished(); }, self); },
              Qt::QueuedConnection);
        });
    return;
  }
  // Taken as it is, an unfinished move's leftovers are the storage now: their note would say
  // that a move into this folder was cut short after its switch.
  std::error_code ec;
  // With error_code, a missing note is not an error; the folder is then switched without moving
  // anything.
  fs::remove(fs::path(newFolder_.toStdString()) / kStorageMoveNoteName, ec);
  host_.ChangeStorageFolder(newFolder_.toStdString());
  done(mrOK);
}

void TChangeStorageForm::ScanFinished() {
  // Taking ownership clears scanThread_ so Busy can turn false. Destroying scan joins the worker,
  // which has already called Finished.
  std::unique_ptr<TFileScanThread> scan = std::move(scanThread_);
  OKButton->SetCaption(QStringLiteral("&OK"));
  if (!scan->Error.empty()) {
    SetButtonsEnabled(true);
    ShowErrorBox(QStringLiteral("Failed to move the existing storage folder to %1.").arg(newFolder_) +
                     QStringLiteral("\r\n") + QString::fromStdString(scan->Error),
                 QStringLiteral("Error"), this);
    return;
  }
  const int64_t total = scan->Total;
  // A move by rename needs no room on the target, so the free-space test is skipped.
  rename_ = CanMoveByRename(currentFolder_.toStdString(), newFolder_.toStdString());
  if (!rename_) {
    const int64_t free = FreeSpaceFor(newFolder_.toStdString());
    // A negative free value skips the test. For example, 5 GB free against 8 GB to move refuses
    // the move.
    if (free >= 0 && free < total) {
      SetButtonsEnabled(true);
      ShowErrorBox(QStringLiteral("Not enough free space. Please make sure that at least %1 are "
                                  "available on the target file system.")
                       .arg(QString::fromStdString(FormatByteSize(total))),
                   QStringLiteral("Error"), this);
      return;
    }
  }
  // Any answer but Yes (No is the default) returns the dialog to its editable state.
  if (KelvaraMessageBox(
          QStringLiteral("WARNING!\r\n\r\nYou are about to move all existing archives (%1) to a new "
                         "storage location.\r\nPlease not that this operation cannot be "
                         "aborted.\r\n\r\nAre you sure you want to continue?")
              .arg(QString::fromStdString(FormatByteSize(total))),
          QStringLiteral("Warning"), TMessageBoxButtons::YesNo, mrNo, TMessageBoxIcon::Warning,
          this) != mrYes) {
    SetButtonsEnabled(true);
    return;
  }
  ProgressBar->setValue(0);
  ProgressPanel->show();
  // The storage database is closed before files move. moving_ then makes done reopen the old
  // folder if the move fails.
  host_.CloseStorageDB();
  moving_ = true;
  // The scanned list is moved into the TStorageMove, and the emptied scan object is then released.
  auto move = std::make_unique<TStorageMove>(configDB_, currentFolder_.toStdString(),
                                             newFolder_.toStdString(), std::move(scan->List),
                                             total, rename_);
  scan.reset();
  QPointer<TChangeStorageForm> self(this);
  // Progress goes to the dialog at most every 100 ms when linking, every second when copying,
  // and always at the end.
  auto next = std::make_shared<std::chrono::steady_clock::time_point>();
  const auto period = std::chrono::milliseconds(rename_ ? 100 : 1000);
  // Called from the copy thread; the display update is queued to the GUI thread.
  move->OnProgress = [self, next, period](int64_t Done, int64_t Total) {
    const auto now = std::chrono::steady_clock::now();
    if (now < *next && Done < Total) return;
    *next = now + period;
    QMetaObject::invokeMethod(
        qApp, [self, Done, Total] { if (self) self->WMCopyProgress(Done, Total); },
        Qt::QueuedConnection);
  };
  copyThread_ = std::make_unique<TFileCopyThread>(std::move(move), [self](TFileCopyThread*) {
    QMetaObject::invokeMethod(
        qApp, [self] { if (self) RunShowingErrors([self] { self->CopyFinished(); }, self); },
        Qt::QueuedConnection);
  });
}

void TChangeStorageForm::WMCopyProgress(int64_t Done, int64_t Total) {
  // Total 0 counts as 100 %. For example, 3 GB done of 12 GB gives 300/12 = 25.
  const int percent = Total == 0 ? 100 : static_cast<int>(Done * 100 / Total);
  ProgressLabel->setText(QStringLiteral("%1 of %2 complete (%3 %).")
                             .arg(QString::fromStdString(FormatByteSize(Done)),
                                  QString::fromStdString(FormatByteSize(Total)))
                             .arg(percent));
  ProgressBar->setValue(percent);
  emit ProgressShown(percent);
}

void TChangeStorageForm::CopyFinished() {
  // Success and Error are copied before reset destroys the thread object, after joining it.
  std::unique_ptr<TFileCopyThread> copy = std::move(copyThread_);
  const bool success = copy->Success;
  const std::string error = copy->Error;
  copy.reset();
  if (success) {
    // Clearing moving_ first keeps done(mrOK) from reopening the old folder.
    moving_ = false;
    host_.ChangeStorageFolder(newFolder_.toStdString());
    std::error_code ec;
    // For "/a/b/store/" parent_path is "/a/b/store", so this removes the old storage folder
    // itself; fs::remove deletes only an empty directory.
    fs::remove(fs::path(currentFolder_.toStdString()).parent_path(), ec);  // only when empty
    KelvaraMessageBox(QStringLiteral("All files have been moved successfully."),
                      QStringLiteral("Success"), TMessageBoxButtons::OK, mrNone,
                      TMessageBoxIcon::Information, this);
    done(mrOK);
    return;
  }
  ShowErrorBox(QStringLiteral("Failed to move the existing storage folder to %1.").arg(newFolder_) +
                   QStringLiteral("\r\n") + QString::fromStdString(error),
               QStringLiteral("Error"), this);
  // moving_ is still true here, so done reopens the old folder.
  done(mrCancel);
}

void TChangeStorageForm::closeEvent(QCloseEvent* e) {
  // The close box is ignored while a worker exists.
  if (Busy()) {
    e->ignore();
    return;
  }
  TKelvaraForm::closeEvent(e);
}

void TChangeStorageForm::reject() {
  if (Busy()) return;
  TKelvaraForm::reject();
}

void TChangeStorageForm::done(int Result) {
  // Refusing while Busy also blocks OK and Cancel paths from ending the dialog mid-scan or
  // mid-copy.
  if (Busy()) return;
  // A failed move never switched the folder: the old storage is opened again.
  if (moving_) {
    moving_ = false;
    host_.ChangeStorageFolder(currentFolder_.toStdString());
  }
  TKelvaraForm::done(Result);
}

}  // namespace kelvara
