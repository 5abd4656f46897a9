/*
 * Runs the dialog that creates a self-extracting archive of one backup. OKClicked checks the
 * password and the target path, then calls the client's CreateSFX and sets Running. While Running
 * is set, Cancel, closing the window and Escape all turn into client_.Abort(), and the dialog
 * stays open. Progress comes from a 250 ms timer that polls the session statistics;
 * RestoreStatsAvailable starts it. The run ends only when the client calls the success or failure
 * handler installed in the constructor. Both handlers call EndRunning and then close the dialog
 * with its result.
 */
#include "client/app/u_sfxselect.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>

#include "client/app/ArchiveDialogSupport.h"
#include "controls/TextMayBeCut.h"
#include "controls/GfxPageHeader.h"
#include "client/app/common/FilePicker.h"
#include "client/app/common/KelvaraMessageBox.h"
#include "client/app/common/ModalResult.h"
#include "client/app/common/SlotGuard.h"
#include "client/engine/SFXWriter.h"
#include "code/DateTexts.h"
#include "code/Tools.h"
#include "controls/EnhControls.h"

namespace kelvara {

namespace {

// SetBackupName cuts longer names to this many characters and appends "...".
constexpr int kMaxShownNameLength = 50;
// Browse strips this suffix, in any letter case, from the proposed file name.
const QString kProgramSuffix = QStringLiteral(".exe");
// How many of the files left out the box names in its text, and in how many characters at
// most, so that it stays on the screen; a longer list is whole in the box's details.
constexpr int kLeftOutNamedInText = 10;
constexpr int kLeftOutTextChars = 1500;

}  // namespace

TSFXPrepForm::TSFXPrepForm(TKelvaraCSClient& Client, QWidget* Owner)
    : TKelvaraForm(Owner), client_(Client) {
  setWindowTitle(QStringLiteral("Create Self-Extracting Archive"));
  auto* content = CreateBannerLayout(this, QStringLiteral("Create Self-Extracting Archive"));

  auto* backup = new QFormLayout;
  BackupNameLabel = new QLabel(this);
  BackupNameLabel->setObjectName(QStringLiteral("BackupNameLabel"));
  BackupDateLabel = new QLabel(this);
  BackupDateLabel->setObjectName(QStringLiteral("BackupDateLabel"));
  backup->addRow(QStringLiteral("Backup Name"), BackupNameLabel);
  backup->addRow(QStringLiteral("Backup Creation Date"), BackupDateLabel);
  content->addLayout(backup);
  auto* explanation = new QLabel(
      QStringLiteral("By creating a self-extracting archive you can create a local stand-alone "
                     "copy of an already existing backup. This archive will contain all files "
                     "needed to create a full restore up to the selected date."),
      this);
  explanation->setWordWrap(true);
  content->addWidget(explanation);

  auto* fields = new QGridLayout;
  ArcDescEdit = new QLineEdit(this);
  ArcDescEdit->setObjectName(QStringLiteral("ArcDescEdit"));
  ArcFilenameEdit = new QLineEdit(this);
  ArcFilenameEdit->setObjectName(QStringLiteral("ArcFilenameEdit"));
  // A full path: its start or its end is enough, the field scrolls.
  SetTextMayBeCut(ArcFilenameEdit);
  BrowseButton = new QPushButton(QStringLiteral("..."), this);
  BrowseButton->setAutoDefault(false);
  BrowseButton->setFixedWidth(32);
  fields->addWidget(new QLabel(QStringLiteral("Archive Description"), this), 0, 0);
  fields->addWidget(ArcDescEdit, 0, 1, 1, 2);
  fields->addWidget(new QLabel(QStringLiteral("Save Archive As:"), this), 1, 0);
  fields->addWidget(ArcFilenameEdit, 1, 1);
  fields->addWidget(BrowseButton, 1, 2);
  CheckBox1 = new QCheckBox(QStringLiteral("Encrypt and protect archive with a password"), this);
  CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
  fields->addWidget(CheckBox1, 2, 0, 1, 3);
  PasswordEdit2 = new TPasswordEdit(this);
  PasswordEdit2->setObjectName(QStringLiteral("PasswordEdit2"));
  PasswordEdit1 = new TPasswordEdit(this);
  PasswordEdit1->setObjectName(QStringLiteral("PasswordEdit1"));
  // Both password fields start masked and disabled. EncryptionClicked enables them when the check
  // box is ticked.
  for (TPasswordEdit* edit : {PasswordEdit2, PasswordEdit1}) {
    edit->SetIsMasked(true);
    edit->setEnabled(false);
  }
  fields->addWidget(new QLabel(QStringLiteral("Password"), this), 3, 0);
  fields->addWidget(PasswordEdit2, 3, 1, 1, 2);
  fields->addWidget(new QLabel(QStringLiteral("Confirm Password"), this), 4, 0);
  fields->addWidget(PasswordEdit1, 4, 1, 1, 2);
  fields->setColumnStretch(1, 1);
  content->addLayout(fields);

  ProgressBar = new TGradientProgressbar(this);
  SetArchiveProgressColours(ProgressBar);
  // This maximum is a placeholder. RestoreStatsAvailable replaces it with the byte total and shows
  // the bar, which stays hidden until then.
  ProgressBar->SetMax(100);
  ProgressBar->setFixedHeight(18);
  ProgressBar->hide();
  content->addWidget(ProgressBar);
  content->addStretch(1);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  OKButton = new QPushButton(QStringLiteral("&OK"), this);
  OKButton->setDefault(true);
  // UpdateOK enables OK once the required fields are filled.
  OKButton->setEnabled(false);
  CancelButton = new QPushButton(QStringLiteral("&Cancel"), this);
  CancelButton->setAutoDefault(false);
  buttons->addWidget(OKButton);
  buttons->addWidget(CancelButton);
  content->addLayout(buttons);
  setMinimumWidth(620);

  ProgressTimer = new QTimer(this);
  ProgressTimer->setInterval(250);
  connect(ProgressTimer, &QTimer::timeout, this, [this] { UpdateProgress(); });
  // Every edit re-evaluates whether OK may be pressed.
  for (QLineEdit* edit : {ArcDescEdit, ArcFilenameEdit, static_cast<QLineEdit*>(PasswordEdit2),
                          static_cast<QLineEdit*>(PasswordEdit1)})
    connect(edit, &QLineEdit::textChanged, this, [this] { UpdateOK(); });
  connect(CheckBox1, &QCheckBox::clicked, this, [this] { EncryptionClicked(); });
  connect(BrowseButton, &QPushButton::clicked, this, [this] { RunShowingErrors([this] { Browse(); }, this); });
  connect(OKButton, &QPushButton::clicked, this, [this] { RunShowingErrors([this] { OKClicked(); }, this); });
  connect(CancelButton, &QPushButton::clicked, this, [this] { CancelClicked(); });

  // Only the stats handler is saved, so the destructor can put it back. The success and failure
  // handlers are simply overwritten here and set to null in the destructor.
  savedStatsHandler_ = client_.OnRestoreStatsAvailable;
  client_.OnRestoreStatsAvailable = [this](TKelvaraCSClient&) { RestoreStatsAvailable(); };
  client_.OnSFXCreateFailed = [this](TKelvaraCSClient&, int32_t Code, const std::string& Message) {
    SFXCreateFailed(Code, Message);
  };
  client_.OnSFXCreateSuccess = [this](TKelvaraCSClient&) { SFXCreateSuccess(); };
  Localize();
}

// If the dialog is destroyed while the wait cursor is still set, the override cursor is removed
// here. This keeps the push in OKClicked matched by exactly one restore.
TSFXPrepForm::~TSFXPrepForm() {
  client_.OnRestoreStatsAvailable = savedStatsHandler_;
  client_.OnSFXCreateFailed = nullptr;
  client_.OnSFXCreateSuccess = nullptr;
  if (waitCursor_) QApplication::restoreOverrideCursor();
}

void TSFXPrepForm::SetBackupName(const std::string& Name) {
  QString text = QString::fromStdString(Name);
  // For example, a 60-character name is shown as its first 50 characters plus "...", 53 characters
  // in all.
  if (text.size() > kMaxShownNameLength) text = text.left(kMaxShownNameLength) + QStringLiteral("...");
  BackupNameLabel->setText(text);
}

void TSFXPrepForm::SetBackupDate(TDateTime CreationTime) {
  BackupDateLabel->setText(
      QString::fromStdString(FormatLongDate(CreationTime) + " " + FormatShortTime(CreationTime)));
  // The proposed description is built from the label text, so SetBackupName must be called first.
  // Otherwise the old or empty name is used, and a cut name keeps its "...".
  ArcDescEdit->setText(BackupNameLabel->text().trimmed() + QStringLiteral(" (") +
                       QString::fromStdString(FormatShortDate(CreationTime)) + QStringLiteral(")"));
}

void TSFXPrepForm::UpdateOK() {
  // A description or file name made only of spaces counts as empty. Passwords are not trimmed and
  // are checked only when encryption is ticked. Whether they match is checked in OKClicked, not
  // here.
  bool ok = !ArcDescEdit->text().trimmed().isEmpty() && !ArcFilenameEdit->text().trimmed().isEmpty();
  if (CheckBox1->isChecked())
    ok = ok && !PasswordEdit2->text().isEmpty() && !PasswordEdit1->text().isEmpty();
  OKButton->setEnabled(ok && !Running);
}

void TSFXPrepForm::EncryptionClicked() {
  const bool on = CheckBox1->isChecked();
  PasswordEdit2->setEnabled(on);
  PasswordEdit1->setEnabled(on);
  if (on) {
    PasswordEdit2->setFocus();
  } else {
    // Unticking clears both passwords, so ticking again starts from empty fields.
    PasswordEdit2->clear();
    PasswordEdit1->clear();
  }
  UpdateOK();
}

// The archive is a Linux program: no extension is added, any file may be chosen.
void TSFXPrepForm::Browse() {
  TPickRequest request;
  request.Kind = TPickKind::SaveFile;
  request.Caption = QStringLiteral("Save Archive As");
  request.Filter = QStringLiteral("Self Extract Archive|*");
  // The proposal is the current file name or, failing that, the shown backup name. A trailing
  // ".exe" is dropped, so "Daily.EXE" becomes "Daily".
  QString proposed = ArcFilenameEdit->text();
  if (proposed.isEmpty()) proposed = BackupNameLabel->text();
  if (proposed.endsWith(kProgramSuffix, Qt::CaseInsensitive)) proposed.chop(kProgramSuffix.size());
  request.Start = proposed;
  const QString chosen = PickPath(this, request);
  // An empty result, meaning the picker was cancelled, leaves the field unchanged.
  if (!chosen.isEmpty()) ArcFilenameEdit->setText(chosen);
}

void TSFXPrepForm::OKClicked() {
  // This guards against a second creation while one is running.
  if (Running) return;
  if (CheckBox1->isChecked() && PasswordEdit2->text() != PasswordEdit1->text()) {
    ShowErrorBox(QStringLiteral("Confirmation password does not match the Password field."),
                 QStringLiteral("Error"), this);
    return;
  }
  const std::string fileName = ArcFilenameEdit->text().toStdString();
  const std::string folder = ExtractFilePathW(fileName);
  // Only an absolute path passes. A bare name such as "backup.run" has an empty folder part and is
  // refused here.
  if (folder.empty() || folder[0] != '/') {
    ShowErrorBox(QStringLiteral("Please specify a fully qualified filename."),
                 QStringLiteral("Error"), this);
    return;
  }
  if (!DirectoryExistsA(folder)) {
    const QString question = QStringLiteral("Directory \"") + QString::fromStdString(folder) +
                             QStringLiteral("\" does not exist.\r\n\r\nCreate the directory now?");
    // The folder is created only after the user answers Yes. Any other answer returns before
    // anything has started.
    if (KelvaraMessageBox(question, QStringLiteral("Confirmation"), TMessageBoxButtons::YesNo,
                          mrNone, TMessageBoxIcon::Question, this) != mrYes)
      return;
    ForceDirectoriesA(folder);
  }
  // Without encryption, an empty password is passed.
  const std::string password = CheckBox1->isChecked() ? PasswordEdit2->text().toStdString() : "";
  client_.CreateSFX(ArchiveID, ResourceLibraryHandle(), password, fileName,
                    ArcDescEdit->text().toStdString());
  Running = true;
  // Every input and OK are disabled for the run. Cancel stays enabled because it is the way to
  // abort.
  for (QWidget* w : std::initializer_list<QWidget*>{ArcDescEdit, CheckBox1, PasswordEdit2,
                                                    PasswordEdit1, ArcFilenameEdit, BrowseButton,
                                                    OKButton})
    w->setEnabled(false);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // waitCursor_ records the pushed override so that EndRunning or the destructor restores it
  // exactly once.
  waitCursor_ = true;
}

void TSFXPrepForm::CancelClicked() {
  // During a run, Cancel only asks the client to abort. The dialog closes later, when the failure
  // or success handler runs.
  if (Running) {
    client_.Abort();
  } else {
    done(mrCancel);
  }
}

void TSFXPrepForm::closeEvent(QCloseEvent* e) {
  if (Running) {
    client_.Abort();
    // Closing the window is refused while running and is turned into an abort request.
    e->ignore();
    return;
  }
  TKelvaraForm::closeEvent(e);
}

void TSFXPrepForm::reject() {
  // Escape takes the same path as Cancel during a run.
  if (Running) {
    client_.Abort();
    return;
  }
  TKelvaraForm::reject();
}

void TSFXPrepForm::RestoreStatsAvailable() {
  int64_t total = 0;
  // The total is read under the statistics lock. With no statistics the maximum stays 0.
  if (TKelvaraBackupStatistics* stats = client_.SessionStatistics()) {
    stats->Lock();
    total = stats->BytesTotal;
    stats->Unlock();
  }
  ProgressBar->SetMax(total);
  ProgressBar->SetPosition(0);
  ProgressBar->show();
  // Polling starts here, once the total is known, rather than when OK is pressed.
  ProgressTimer->start();
}

// The engine counts the bytes of the archive's files written so far.
void TSFXPrepForm::UpdateProgress() {
  TKelvaraBackupStatistics* stats = client_.SessionStatistics();
  if (!stats) return;
  stats->Lock();
  const int64_t done = stats->BytesSent;
  stats->Unlock();
  // The position is capped at the maximum, so 1050 bytes sent of a 1000-byte total shows 1000.
  ProgressBar->SetPosition(std::min(done, ProgressBar->Max()));
}

// EndRunning does not re-enable the inputs, because both of its callers close the dialog right
// after.
void TSFXPrepForm::EndRunning() {
  if (waitCursor_) QApplication::restoreOverrideCursor();
  waitCursor_ = false;
  Running = false;
  ProgressTimer->stop();
}

void TSFXPrepForm::SFXCreateSuccess() {
  EndRunning();
  // A last poll is followed by setting the bar to full.
  UpdateProgress();
  // Every file is in the archive now, whatever size it took there.
  ProgressBar->SetPosition(ProgressBar->Max());
  // A file the server holds no data for has no place in the archive: the user hears which.
  const std::vector<TKelvaraSFXLeftOutFile>& leftOut = client_.SFXFilesLeftOut;
  if (leftOut.empty()) {
    KelvaraMessageBox(QStringLiteral("Self-extracting archive has been successfully created!"),
                      QStringLiteral("Information"), TMessageBoxButtons::OK, mrNone,
                      TMessageBoxIcon::Information, this);
    done(mrOK);
    return;
  }
  QStringList lines;
  // The archive just made counts as present, together with those the caller listed.
  std::vector<TKelvaraArchiveID> present = ListedArchives;
  present.push_back(ArchiveID);
  for (const TKelvaraSFXLeftOutFile& file : leftOut) lines << LeftOutLine(file, present);
  QString text = QStringLiteral("Self-extracting archive has been created, but %1 of the selected files were left "
                                "out:\n")
                     .arg(lines.size());
  int named = 0;
  // At most ten lines are named in the text. The first line is always included; after that, the
  // loop stops before a line that would push the counted characters past 1500 (newlines are not
  // counted). With 400-character lines, three are named, since the fourth would reach 1600.
  for (qsizetype chars = 0; named < lines.size() && named < kLeftOutNamedInText; ++named) {
    chars += lines[named].size();
    if (named > 0 && chars > kLeftOutTextChars) break;
    text += QLatin1Char('\n') + lines[named];
  }
  QString details;
  // Details are attached only when some lines are not named in the text. They then hold every
  // line, including the ones already shown.
  if (named < lines.size()) {
    text += QStringLiteral("\n\nAnd %1 more, named in the details.").arg(lines.size() - named);
    details = lines.join(QLatin1Char('\n'));
  }
  KelvaraMessageBox(text, QStringLiteral("Warning"), TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Warning, this,
                    details);
  // A creation that left files out still ends with mrOK.
  done(mrOK);
}

QString TSFXPrepForm::LeftOutLine(const TKelvaraSFXLeftOutFile& File, std::span<const TKelvaraArchiveID> Present) {
  const QString path = QString::fromStdString(File.Path);
  // As a restore tells it.
  if (NeverStored(File.ArchiveFileName, File.ArchiveID, Present))
    return QStringLiteral("Not stored in any archive: ") + path;
  const QString archive = OfflineArchiveName(File.ArchiveFileName, File.ArchiveID);
  return QStringLiteral("In offline archive \"") + archive + QStringLiteral("\": ") + path;
}

// The engine writes the archive under a temporary name and removes it on failure, so a file of
// the chosen name that was there before is left as it was.
void TSFXPrepForm::SFXCreateFailed(int32_t, const std::string& Message) {
  EndRunning();
  // The numeric code is not shown to the user; only the message follows the fixed text. The result
  // is mrCancel.
  ShowErrorBox(QStringLiteral("Failed to create the self-extracting archive.\r\n") +
                   QString::fromStdString(Message),
               QStringLiteral("Error"), this);
  done(mrCancel);
}

}  // namespace kelvara
