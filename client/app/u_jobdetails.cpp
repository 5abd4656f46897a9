/*
 * Builds and runs the dialog that edits one backup job on seven pages (settings, files, folders,
 * log files, custom commands, schedule, additional options), plus a small balloon tip that warns
 * about rejected title characters. SetJob clones the job's include items into workingItems_, and
 * the controls are filled from the job only at the first show, under loading_, so that filling
 * them does not count as a user change. Rows in the file list and folder tree point at items in
 * workingItems_ through a pointer stored in each row. On OK, CheckSettings validates,
 * CopyControlsInto writes the controls into a staged copy, and the job takes that copy only after
 * it has been saved.
 */
#include "client/app/u_jobdetails.h"

#include <QButtonGroup>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLocale>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "client/app/ArchiveDialogSupport.h"
#include "client/app/common/FilePicker.h"
#include "client/app/u_addfolder2.h"
#include "client/app/u_fileitem.h"
#include "client/app/u_resources.h"
#include "client/app/common/DialogFrame.h"
#include "client/app/common/DialogHeader.h"
#include "client/app/common/KelvaraMessageBox.h"
#include "client/app/common/ModalResult.h"
#include "client/engine/JobSync.h"
#include "code/DateUtils.h"
#include "code/KelvaraVSS.h"
#include "code/Tools.h"
#include "controls/GfxPageHeader.h"
#include "controls/NumEdit.h"
#include "controls/WizardPageControl.h"
#include "controls/tabbedheader.h"
#include "controls/TextMayBeCut.h"

namespace kelvara {
namespace {

// Short converters between std::string and QString, used throughout this file.
QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

// The characters a job title must not hold, in the order the balloon lists them.
constexpr char kTitleBadChars[] = "|/\\:*?\"<>";

// kItemRole holds the address of the TKelvaraBackupIncludeFilter a row shows, and kImageRole holds
// the icon number that SetImage was given.
constexpr int kItemRole = Qt::UserRole;
constexpr int kImageRole = Qt::UserRole + 1;

// Stores the icon number on the row and picks a matching standard icon for FileIcon to fall back
// on: 2 gives the folder icon, 10 the cancel icon (exclude filters), 11 the apply icon (include
// filters), and any other number the file icon.
void SetImage(QTreeWidgetItem* item, QStyle* style, int image) {
  item->setData(0, kImageRole, image);
  QStyle::StandardPixmap pixmap = QStyle::SP_FileIcon;
  if (image == 2) pixmap = QStyle::SP_DirIcon;
  if (image == 10) pixmap = QStyle::SP_DialogCancelButton;
  if (image == 11) pixmap = QStyle::SP_DialogApplyButton;
  item->setIcon(0, FileIcon(image, style->standardIcon(pixmap)));
}

// Turns the pointer stored under kItemRole back into an item pointer. The row does not own that
// item; workingItems_ holds it, so a row must be deleted or refreshed before its item leaves that
// list.
template <class T>
T* ItemOf(const QTreeWidgetItem* row) {
  return reinterpret_cast<T*>(row->data(0, kItemRole).value<quintptr>());
}

// Two include items count as equal when raw path, file flag, file name and every filter match
// pairwise in the same order. The same filters in a different order therefore count as a change.
// ChangeFolder uses this to decide whether an edit marks the form modified.
bool SameItem(const TKelvaraBackupIncludeFilter& a, const TKelvaraBackupIncludeFilter& b) {
  if (a.RawPath() != b.RawPath() || a.IsFile != b.IsFile || a.FileName != b.FileName ||
      a.Filters.Count() != b.Filters.Count()) {
    return false;
  }
  for (int32_t i = 0; i < a.Filters.Count(); ++i) {
    const auto* x = a.Filters.GetItem(i);
    const auto* y = b.Filters.GetItem(i);
    if (x->Kind != y->Kind || x->Exclude != y->Exclude || x->Pattern != y->Pattern) return false;
  }
  return true;
}

QLabel* WrapLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  return label;
}

// The buttons under a list, left-aligned.
void AddButtonRow(QVBoxLayout* page, std::initializer_list<QPushButton*> buttons) {
  auto* row = new QHBoxLayout;
  for (QPushButton* b : buttons) {
    b->setAutoDefault(false);
    row->addWidget(b);
  }
  row->addStretch();
  page->addLayout(row);
}

}  // namespace

// Copies every job field listed here from one job to another. The include items are deep-copied
// through Clone after the target list is cleared, so the two jobs never share items. ApplyAndClose
// uses this both to stage a copy of the edited job and to hand the saved result back.
void CopyJobFields(const TKelvaraBackupJob& from, TKelvaraBackupJob& to) {
  to.CompressionLevel = from.CompressionLevel;
  to.Password = from.Password;
  to.Title = from.Title;
  to.Mode = from.Mode;
  to.IncludeItems.Clear();
  for (int32_t i = 0; i < from.IncludeItems.Count(); ++i) {
    to.IncludeItems.Add(from.IncludeItems.GetItem(i)->Clone());
  }
  to.FileName = from.FileName;
  to.LastRun = from.LastRun;
  to.MaxIncrementalAge = from.MaxIncrementalAge;
  to.LogFolder = from.LogFolder;
  to.LogMode = from.LogMode;
  to.PreBackupCommand = from.PreBackupCommand;
  to.PostBackupCommand = from.PostBackupCommand;
  to.Schedule = from.Schedule;
  to.StorageDevice = from.StorageDevice;
  to.StoragePath = from.StoragePath;
  to.JobID = from.JobID;
  to.ReadOnly = from.ReadOnly;
  to.LastModified = from.LastModified;
  to.Members = from.Members;
  to.Enabled = from.Enabled;
  to.DefaultJob = from.DefaultJob;
  to.IncludeSecurityDescriptors = from.IncludeSecurityDescriptors;
  to.UseShadowCopy = from.UseShadowCopy;
  to.BackupType = from.BackupType;
  to.BackupDescription = from.BackupDescription;
}

// Splits at the last '/' and keeps the slash with the folder, for example "/home/a/b.txt" gives
// "/home/a/" and "b.txt". A path without any slash gives an empty folder and the whole string as
// the name.
void SplitFilePath(const std::string& Full, std::string& Folder, std::string& Name) {
  const size_t cut = Full.find_last_of('/');
  if (cut == std::string::npos) {
    Folder.clear();
    Name = Full;
  } else {
    Folder = Full.substr(0, cut + 1);
    Name = Full.substr(cut + 1);
  }
}

// ---------------------------------------------------------------------------------------------

TBalloonTip::TBalloonTip(QWidget* parent) : QFrame(parent, Qt::ToolTip) {
  // A tool-tip window with a box frame, pale yellow background, a warning icon in the first column
  // and a bold title above the text in the second.
  setFrameShape(QFrame::Box);
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, QColor(255, 255, 225));
  setPalette(p);
  auto* grid = new QGridLayout(this);
  icon_ = new QLabel(this);
  icon_->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(16, 16));
  title_ = new QLabel(this);
  QFont bold = title_->font();
  bold.setBold(true);
  title_->setFont(bold);
  text_ = new QLabel(this);
  grid->addWidget(icon_, 0, 0);
  grid->addWidget(title_, 0, 1);
  grid->addWidget(text_, 1, 1);
}

// Places the balloon just below the control, a quarter of the control's width in from its left
// edge, brings it to the front, and hides it again after 8 seconds.
void TBalloonTip::ShowAt(QWidget* Control, const QString& Title, const QString& Text) {
  title_->setText(Title);
  text_->setText(Text);
  adjustSize();
  move(Control->mapToGlobal(QPoint(Control->width() / 4, Control->height())));
  show();
  raise();
  QTimer::singleShot(8000, this, &QWidget::hide);
}

// ---------------------------------------------------------------------------------------------

TJobDetailForm::TJobDetailForm(QWidget* Owner) : TKelvaraForm(Owner) {
  // Layout from top to bottom: banner, tab header, page stack, then the footer with the
  // default-job box and the OK and Cancel buttons.
  setWindowTitle("Backup Job Details");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 8);
  outer->setSpacing(0);
  banner_ = BuildDialogBanner(this, QStringLiteral("Backup Job Details"));
  outer->addWidget(banner_);
  tabs_ = new TTabbedHeader(this);
  tabs_->setFixedHeight(34);
  tabs_->SetIndent(8);
  // Captions paired with icon numbers from the resource module's normal icon strip. There are six
  // headers for seven pages, so the "Additional Options" page has no header tab; PageChanged and
  // ShowPage check the header count for this reason.
  const std::pair<const char*, int> tabs[] = {{"Backup Settings", 37}, {"Included Files", 35},
                                              {"Included Folders", 34}, {"Log Files", 28},
                                              {"Custom Commands", 36}, {"Schedule", 33}};
  for (const auto& [caption, image] : tabs) tabs_->Headers().Add(caption, image);
  if (TResourceModule* module = ResourceModule()) tabs_->SetIcons(module->AlphaNormalIcons);
  outer->addWidget(tabs_);

  // Pages are added in the order of the pg* indices used by ShowPage, CheckSettings and HelpTopic.
  pages_ = new TWizardPageControl(this);
  pages_->addTab(BuildSettingsPage(), "Backup Settings");
  pages_->addTab(BuildFilesPage(), "Included Files");
  pages_->addTab(BuildFoldersPage(), "Included Folders");
  pages_->addTab(BuildLogPage(), "Log Files");
  pages_->addTab(BuildCommandsPage(), "Custom Commands");
  pages_->addTab(BuildSchedulePage(), "Schedule");
  pages_->addTab(BuildAdditionalPage(), "Additional Options");
  pages_->Loaded();
  outer->addWidget(pages_, 1);

  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(12, 8, 12, 0);
  // Hidden until ShowJobIsDefaultCheckbox. While hidden, CopyControlsInto always stores false for
  // DefaultJob.
  defaultCheck_ = new QCheckBox("Set this job as default for newly created backup accounts.", this);
  defaultCheck_->hide();
  okButton_ = new QPushButton("&OK", this);
  okButton_->setDefault(true);
  okButton_->setAutoDefault(false);
  cancelButton_ = new QPushButton("&Cancel", this);
  cancelButton_->setAutoDefault(false);
  footer->addWidget(defaultCheck_);
  footer->addStretch();
  footer->addWidget(okButton_);
  footer->addWidget(cancelButton_);
  outer->addLayout(footer);

  balloon_ = new TBalloonTip(this);
  balloon_->hide();

  // Clicking a header switches the page; PageChanged handles the reverse direction, so both stay
  // in step.
  connect(tabs_, &TTabbedHeader::OnTabChange, this,
          [this] { pages_->SetTabIndex(tabs_->ActivePage()); });
  connect(pages_, &TWizardPageControl::OnChange, this, &TJobDetailForm::PageChanged);
  connect(okButton_, &QPushButton::clicked, this, [this] { ApplyAndClose(); });
  connect(cancelButton_, &QPushButton::clicked, this, &TJobDetailForm::reject);
  connect(defaultCheck_, &QCheckBox::toggled, this, &TJobDetailForm::UpdateDefaultBoxFont);
  // ConnectModified must run after every page is built, because it finds the controls through
  // findChildren. The Update* calls that follow bring enabled and visible states in line with the
  // default values.
  ConnectModified();
  Localize();
  UpdateTypeView();
  UpdateCompressionView();
  UpdateModeView();
  UpdateLogView();
  UpdateCommandView();
  UpdateScheduleView();
  UpdateOK();
  UpdateFileButtons();
  UpdateFolderButtons();
  resize(860, 580);
}

TJobDetailForm::~TJobDetailForm() = default;

QWidget* TJobDetailForm::BuildSettingsPage() {
  auto* page = new QWidget;
  auto* v = new QVBoxLayout(page);
  auto* titleBox = new QGroupBox("Backup Job Title", page);
  auto* tl = new QVBoxLayout(titleBox);
  titleEdit_ = new QLineEdit(titleBox);
  // The event filter lets eventFilter block characters from kTitleBadChars before they reach the
  // edit.
  titleEdit_->installEventFilter(this);
  // A character is at least one byte: the length in UTF-16 units bounds typing, the byte cut
  // below what does not fit the file name (a paste, characters of several bytes).
  titleEdit_->setMaxLength(kMaxJobTitleBytes);
  // Runs only on user edits. When the UTF-8 form is longer than kMaxJobTitleBytes, the text is cut
  // to that many bytes by CutUtf8, and the cursor is put back where it was, limited to the new
  // length.
  connect(titleEdit_, &QLineEdit::textEdited, this, [this](const QString& Text) {
    const std::string bytes = Text.toStdString();
    if (bytes.size() <= static_cast<size_t>(kMaxJobTitleBytes)) return;
    const int cursor = titleEdit_->cursorPosition();
    titleEdit_->setText(QString::fromStdString(CutUtf8(bytes, kMaxJobTitleBytes)));
    titleEdit_->setCursorPosition(std::min(cursor, static_cast<int>(titleEdit_->text().size())));
  });
  tl->addWidget(titleEdit_);
  v->addWidget(titleBox);

  auto* typeBox = new QGroupBox("Backup Type", page);
  auto* tg = new QGridLayout(typeBox);
  typeNormal_ = new QRadioButton("Normal", typeBox);
  typeDedupe_ = new QRadioButton("Deduplication", typeBox);
  typeNormal_->setChecked(true);
  typeNormalDesc_ = WrapLabel("Files are stored as they are, optionally compressed.", typeBox);
  typeDedupeDesc_ =
      WrapLabel("Files are split into blocks that are stored only once on the server.", typeBox);
  compressionCheck_ = new QCheckBox("Compress backup data to reduce archive size", typeBox);
  compressionCombo_ = new QComboBox(typeBox);
  // Combo index 0 to 2 corresponds to compression level 1 to 3 in LoadJob and CopyControlsInto;
  // Medium (level 2) is the default.
  compressionCombo_->addItems({"Light Compression", "Medium Compression", "Heavy Compression"});
  compressionCombo_->setCurrentIndex(1);
  compressionCheck_->setChecked(true);
  compressionDesc_ = WrapLabel("", typeBox);
  tg->addWidget(typeNormal_, 0, 0);
  tg->addWidget(typeNormalDesc_, 0, 1);
  tg->addWidget(typeDedupe_, 1, 0);
  tg->addWidget(typeDedupeDesc_, 1, 1);
  tg->addWidget(compressionCheck_, 2, 0, 1, 2);
  tg->addWidget(compressionCombo_, 3, 0);
  tg->addWidget(compressionDesc_, 3, 1);
  tg->setColumnStretch(1, 1);
  v->addWidget(typeBox);

  auto* modeBox = new QGroupBox("Backup Mode", page);
  auto* mg = new QGridLayout(modeBox);
  modeInc_ = new QRadioButton("Incremental", modeBox);
  modeFull_ = new QRadioButton("Full", modeBox);
  modeInc_->setChecked(true);
  auto* ageRow = new QHBoxLayout;
  ageLabel1_ = new QLabel("Track files for a maximum of", modeBox);
  ageEdit_ = new TNumEdit(modeBox);
  ageEdit_->setMaxLength(3);
  ageEdit_->setFixedWidth(50);
  ageEdit_->SetValue(30);
  ageUp_ = new QPushButton("+", modeBox);
  ageDown_ = new QPushButton("-", modeBox);
  ageUp_->setFixedWidth(24);
  ageDown_->setFixedWidth(24);
  ageLabel2_ = new QLabel("days", modeBox);
  ageRow->addWidget(ageLabel1_);
  ageRow->addWidget(ageEdit_);
  ageRow->addWidget(ageUp_);
  ageRow->addWidget(ageDown_);
  ageRow->addWidget(ageLabel2_);
  ageRow->addStretch();
  mg->addWidget(modeInc_, 0, 0);
  mg->addLayout(ageRow, 0, 1);
  mg->addWidget(modeFull_, 1, 0);
  mg->setColumnStretch(1, 1);
  v->addWidget(modeBox);
  v->addStretch();

  // Steps the day count by one and clamps it to 0..365. If Value throws, stepping starts from 0,
  // so "+" then shows 1. CheckSettings accepts only 1..365, so a value of 0 reached here is
  // rejected on OK.
  auto step = [this](int delta) {
    int64_t value = 0;
    try {
      value = ageEdit_->Value();
    } catch (const std::exception&) {
    }
    ageEdit_->SetValue(std::clamp<int64_t>(value + delta, 0, 365));
  };
  connect(ageUp_, &QPushButton::clicked, this, [step] { step(1); });
  connect(ageDown_, &QPushButton::clicked, this, [step] { step(-1); });
  connect(typeNormal_, &QRadioButton::toggled, this, &TJobDetailForm::UpdateTypeView);
  connect(compressionCheck_, &QCheckBox::toggled, this, &TJobDetailForm::UpdateCompressionView);
  connect(compressionCombo_, &QComboBox::currentIndexChanged, this,
          &TJobDetailForm::UpdateCompressionView);
  connect(modeInc_, &QRadioButton::toggled, this, &TJobDetailForm::UpdateModeView);
  connect(titleEdit_, &QLineEdit::textChanged, this, &TJobDetailForm::UpdateOK);
  return page;
}

QWidget* TJobDetailForm::BuildFilesPage() {
  auto* page = new QWidget;
  auto* v = new QVBoxLayout(page);
  fileList_ = new QTreeWidget(page);
  fileList_->setRootIsDecorated(false);
  fileList_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  fileList_->setHeaderLabels({"Filename", "Size", "Date"});
  fileList_->setColumnWidth(0, 400);
  fileList_->setColumnWidth(1, 100);
  fileList_->setColumnWidth(2, 120);
  fileList_->installEventFilter(this);
  v->addWidget(fileList_, 1);
  addFile_ = new QPushButton("Add &File...", page);
  changeFile_ = new QPushButton("Chang&e...", page);
  removeFile_ = new QPushButton("&Remove", page);
  AddButtonRow(v, {addFile_, changeFile_, removeFile_});
  connect(addFile_, &QPushButton::clicked, this, &TJobDetailForm::AddFile);
  connect(changeFile_, &QPushButton::clicked, this, &TJobDetailForm::ChangeFile);
  connect(removeFile_, &QPushButton::clicked, this, &TJobDetailForm::RemoveFiles);
  connect(fileList_, &QTreeWidget::itemSelectionChanged, this, &TJobDetailForm::UpdateFileButtons);
  // A double-click opens the change dialog only when exactly one row is selected, the same
  // condition that enables the Change button.
  connect(fileList_, &QTreeWidget::itemDoubleClicked, this, [this] {
    if (fileList_->selectedItems().size() == 1) ChangeFile();
  });
  return page;
}

QWidget* TJobDetailForm::BuildFoldersPage() {
  auto* page = new QWidget;
  auto* v = new QVBoxLayout(page);
  folderTree_ = new QTreeWidget(page);
  folderTree_->setHeaderHidden(true);
  folderTree_->setContextMenuPolicy(Qt::DefaultContextMenu);
  folderTree_->setExpandsOnDoubleClick(false);
  folderTree_->installEventFilter(this);
  v->addWidget(folderTree_, 1);
  addFolder_ = new QPushButton("Add &Folder...", page);
  changeFolder_ = new QPushButton("Chang&e...", page);
  removeFolder_ = new QPushButton("&Remove", page);
  AddButtonRow(v, {addFolder_, changeFolder_, removeFolder_});
  folderMenu_ = new QMenu(this);
  menuAdd_ = folderMenu_->addAction("Add Folder...");
  menuChange_ = folderMenu_->addAction("Change...");
  menuRemove_ = folderMenu_->addAction("Remove");
  connect(menuAdd_, &QAction::triggered, this, &TJobDetailForm::AddFolder);
  connect(menuChange_, &QAction::triggered, this, &TJobDetailForm::ChangeFolder);
  connect(menuRemove_, &QAction::triggered, this, &TJobDetailForm::RemoveFolder);
  // Before the menu shows, a selected filter child is replaced by its folder node, so Change and
  // Remove act on the folder; both are disabled when no folder is selected.
  connect(folderMenu_, &QMenu::aboutToShow, this, [this] {
    if (QTreeWidgetItem* node = folderTree_->currentItem(); node && node->parent()) {
      folderTree_->setCurrentItem(node->parent());
    }
    const bool selected = SelectedFolderNode() != nullptr;
    menuChange_->setEnabled(selected);
    menuRemove_->setEnabled(selected);
  });
  connect(addFolder_, &QPushButton::clicked, this, &TJobDetailForm::AddFolder);
  connect(changeFolder_, &QPushButton::clicked, this, &TJobDetailForm::ChangeFolder);
  connect(removeFolder_, &QPushButton::clicked, this, &TJobDetailForm::RemoveFolder);
  connect(folderTree_, &QTreeWidget::itemSelectionChanged, this,
          &TJobDetailForm::UpdateFolderButtons);
  return page;
}

QWidget* TJobDetailForm::BuildLogPage() {
  auto* page = new QWidget;
  auto* v = new QVBoxLayout(page);
  logNone_ = new QRadioButton("Do not create any log files", page);
  logSingle_ = new QRadioButton("Maintain a single logfile for this backup job", page);
  logMulti_ = new QRadioButton("Create a log file for each backup run", page);
  logNone_->setChecked(true);
  v->addWidget(logNone_);
  v->addWidget(logSingle_);
  v->addWidget(logMulti_);
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel("Log File Folder", page));
  logFolderEdit_ = new QLineEdit(page);
  logFolderButton_ = new QPushButton("Select Folder...", page);
  logFolderButton_->setAutoDefault(false);
  row->addWidget(logFolderEdit_, 1);
  row->addWidget(logFolderButton_);
  v->addLayout(row);
  v->addStretch();
  // Each radio toggle re-runs UpdateLogView, which enables the folder controls and fills in the
  // default log folder.
  for (auto* r : {logNone_, logSingle_, logMulti_}) {
    connect(r, &QRadioButton::toggled, this, &TJobDetailForm::UpdateLogView);
  }
  connect(logFolderButton_, &QPushButton::clicked, this, &TJobDetailForm::SelectLogFolder);
  return page;
}

QWidget* TJobDetailForm::BuildCommandsPage() {
  auto* page = new QWidget;
  auto* v = new QVBoxLayout(page);
  // Builds one command group: a "none" and a "run" radio in their own button group, a command edit
  // and a Test button. The pre- and post-backup groups each get their own set of widgets through
  // the reference parameters.
  auto group = [&](const QString& title, const QString& none, const QString& run,
                   QRadioButton*& noneRadio, QRadioButton*& runRadio, QLineEdit*& edit,
                   QPushButton*& test) {
    auto* box = new QGroupBox(title, page);
    auto* g = new QGridLayout(box);
    noneRadio = new QRadioButton(none, box);
    runRadio = new QRadioButton(run, box);
    noneRadio->setChecked(true);
    edit = new QLineEdit(box);
    test = new QPushButton("Test", box);
    test->setAutoDefault(false);
    g->addWidget(noneRadio, 0, 0, 1, 2);
    g->addWidget(runRadio, 1, 0, 1, 2);
    g->addWidget(edit, 2, 0);
    g->addWidget(test, 2, 1);
    v->addWidget(box);
    auto* buttons = new QButtonGroup(box);
    buttons->addButton(noneRadio);
    buttons->addButton(runRadio);
    // Choosing "run" moves the focus to the command edit, but not while LoadJob sets the radio, so
    // loading does not steal the focus.
    connect(runRadio, &QRadioButton::toggled, this, [this, runRadio, edit](bool on) {
      UpdateCommandView();
      if (on && !loading_) edit->setFocus();
    });
    connect(edit, &QLineEdit::textChanged, this, &TJobDetailForm::UpdateCommandView);
    // Test runs the trimmed command text at once. UpdateCommandView enables the button only when
    // that text is not empty.
    connect(test, &QPushButton::clicked, this, [edit] {
      RunCustomCommand(S(edit->text().trimmed()));
    });
  };
  group("Custom Command before backup", "Do not execute any program before backup is started",
        "Execute the following program before backup is started", preNone_, preRun_, preEdit_,
        preTest_);
  group("Custom Command after backup", "Do not execute any program after the backup is finished",
        "Execute the following program after the backup is finished", postNone_, postRun_,
        postEdit_, postTest_);
  v->addStretch();
  return page;
}

QWidget* TJobDetailForm::BuildSchedulePage() {
  auto* page = new QWidget;
  auto* v = new QVBoxLayout(page);
  scheduleOff_ = new QRadioButton("Do not run any automated backups of this job", page);
  scheduleOn_ = new QRadioButton("Automatically execute this backup job", page);
  scheduleOff_->setChecked(true);
  v->addWidget(scheduleOff_);
  v->addWidget(scheduleOn_);
  scheduleDetails_ = new QWidget(page);
  auto* d = new QVBoxLayout(scheduleDetails_);
  d->setContentsMargins(20, 0, 0, 0);
  auto* days = new QHBoxLayout;
  // All seven weekdays start checked. CheckSettings requires at least one day when the schedule is
  // on.
  const char* names[] = {"Monday", "Tuesday", "Wednesday", "Thursday",
                         "Friday", "Saturday", "Sunday"};
  for (size_t i = 0; i < 7; ++i) {
    weekdays_[i] = new QCheckBox(names[i], scheduleDetails_);
    weekdays_[i]->setChecked(true);
    days->addWidget(weekdays_[i]);
  }
  days->addStretch();
  d->addLayout(days);
  auto* intervalGroup = new QButtonGroup(scheduleDetails_);
  // The button index is stored as the interval by a cast in CopyControlsInto, so this order must
  // match TKelvaraScheduleInterval. Index 2 pairs with the time picker (siFixedTime in LoadJob)
  // and index 3 with the hour panel (siHourly).
  intervals_[0] = new QRadioButton("Daily, after booting", scheduleDetails_);
  intervals_[1] = new QRadioButton("Daily, before shutting down", scheduleDetails_);
  intervals_[2] = new QRadioButton("Daily, at", scheduleDetails_);
  intervals_[3] = new QRadioButton("Daily, at specific times", scheduleDetails_);
  // "Daily, before shutting down" is the preset interval, and noon the preset time.
  intervals_[1]->setChecked(true);
  timePicker_ = new QTimeEdit(scheduleDetails_);
  timePicker_->setDisplayFormat("HH:mm");
  timePicker_->setTime(QTime(12, 0));
  d->addWidget(intervals_[0]);
  d->addWidget(intervals_[1]);
  auto* atRow = new QHBoxLayout;
  atRow->addWidget(intervals_[2]);
  atRow->addWidget(timePicker_);
  atRow->addStretch();
  d->addLayout(atRow);
  d->addWidget(intervals_[3]);
  for (auto* r : intervals_) {
    intervalGroup->addButton(r);
    connect(r, &QRadioButton::toggled, this, &TJobDetailForm::UpdateScheduleView);
  }
  hourPanel_ = new QWidget(scheduleDetails_);
  auto* hg = new QGridLayout(hourPanel_);
  hg->setContentsMargins(20, 0, 0, 0);
  // Twenty-four boxes laid out in three rows of eight: hour h goes to row h/8, column h%8, for
  // example 13:00 to row 1, column 5. A checked box is shown in bold.
  for (int h = 0; h < 24; ++h) {
    auto* box = new QCheckBox(QString::asprintf("%.2d:00", h), hourPanel_);
    hours_[static_cast<size_t>(h)] = box;
    hg->addWidget(box, h / 8, h % 8);
    connect(box, &QCheckBox::toggled, box, [box](bool on) {
      QFont f = box->font();
      f.setBold(on);
      box->setFont(f);
    });
  }
  d->addWidget(hourPanel_);
  delayRow_ = new QWidget(scheduleDetails_);
  auto* dr = new QHBoxLayout(delayRow_);
  dr->setContentsMargins(0, 0, 0, 0);
  delayCheck_ = new QCheckBox("Delay backup execution by up to", delayRow_);
  // The validator and the two-character limit keep the delay within 0..99 minutes.
  delayEdit_ = new QLineEdit("0", delayRow_);
  delayEdit_->setMaxLength(2);
  delayEdit_->setValidator(new QIntValidator(0, 99, delayEdit_));
  delayEdit_->setFixedWidth(40);
  dr->addWidget(delayCheck_);
  dr->addWidget(delayEdit_);
  dr->addWidget(new QLabel("minutes (random)", delayRow_));
  dr->addStretch();
  d->addWidget(delayRow_);
  v->addWidget(scheduleDetails_);
  netCheck_ = new QCheckBox("Skip execution if no network connection available.", page);
  v->addWidget(netCheck_);
  v->addStretch();
  connect(scheduleOn_, &QRadioButton::toggled, this, &TJobDetailForm::UpdateScheduleView);
  // Unchecking resets the delay to "0" and disables the edit. CopyControlsInto reads the delay
  // only while the box is checked and its row is shown.
  connect(delayCheck_, &QCheckBox::toggled, this, [this](bool on) {
    if (!on) delayEdit_->setText("0");
    delayEdit_->setEnabled(on);
  });
  return page;
}

QWidget* TJobDetailForm::BuildAdditionalPage() {
  auto* page = new QWidget;
  auto* v = new QVBoxLayout(page);
  auto* sec = new QGroupBox("Security Descriptors", page);
  secCheck_ = new QCheckBox(
      "Include security descriptor information of backed up files and folders", sec);
  (new QVBoxLayout(sec))->addWidget(secCheck_);
  vssGroup_ = new QGroupBox("Volume Shadow Copy", page);
  vssCheck_ = new QCheckBox("Use Volume Shadow Copy Service for backups", vssGroup_);
  (new QVBoxLayout(vssGroup_))->addWidget(vssCheck_);
  // Offered only where the system can make a snapshot.
  vssGroup_->setVisible(GetVSSApiVersion() != 0);
  v->addWidget(sec);
  v->addWidget(vssGroup_);
  v->addStretch();
  return page;
}

void TJobDetailForm::ConnectModified() {
  // Every checkable button and every editable line edit, plus the compression combo and the time
  // picker, marks the form modified. SetModified ignores changes made while loading_ is set.
  auto mark = [this] { SetModified(); };
  for (auto* b : findChildren<QAbstractButton*>()) {
    if (b->isCheckable()) connect(b, &QAbstractButton::toggled, this, mark);
  }
  for (auto* e : findChildren<QLineEdit*>()) {
    if (!e->isReadOnly()) connect(e, &QLineEdit::textChanged, this, mark);
  }
  connect(compressionCombo_, &QComboBox::currentIndexChanged, this, mark);
  connect(timePicker_, &QTimeEdit::timeChanged, this, mark);
}

void TJobDetailForm::SetModified() {
  // Read by reject, which asks whether to save when the form is closed with unsaved changes.
  if (!loading_) modified_ = true;
}

// ---------------------------------------------------------------------------------------------
// Calling interface

void TJobDetailForm::SetJob(TKelvaraBackupJob* Job) {
  // The form works on clones of the include items, so the job itself keeps its items until
  // ApplyAndClose copies the saved result back. A null job leaves an empty working list and a
  // new-job form. The controls are filled later, at the first show.
  job_ = Job;
  workingItems_.Clear();
  if (!Job) return;
  for (int32_t i = 0; i < Job->IncludeItems.Count(); ++i) {
    workingItems_.Add(Job->IncludeItems.GetItem(i)->Clone());
  }
}

void TJobDetailForm::SetJobFolder(const std::string& Folder) {
  // Ensures a trailing slash, so JobFilePath can append the file name directly. An empty value
  // becomes "/" here, while SetDefaultLogFolder leaves an empty value empty.
  jobFolder_ = Folder.empty() || Folder.back() != '/' ? Folder + "/" : Folder;
}

void TJobDetailForm::SetDefaultLogFolder(const std::string& Folder) {
  defaultLogFolder_ = Folder.empty() || Folder.back() == '/' ? Folder : Folder + "/";
}

void TJobDetailForm::SetDefaults() {
  // The previous loading_ value is saved and restored, so these resets never mark the form
  // modified and a call made during loading leaves loading_ on.
  const bool wasLoading = loading_;
  loading_ = true;
  modeInc_->setChecked(true);
  typeNormal_->setChecked(true);
  ageEdit_->SetValue(30);
  compressionCheck_->setChecked(true);
  compressionCombo_->setCurrentIndex(1);
  logNone_->setChecked(true);
  loading_ = wasLoading;
}

// Returns whether a job file already exists at the path. Writable turns false only when the file
// loads and is marked ReadOnly; a file that fails to load counts as writable. A filesystem error
// while checking existence counts as no file.
bool TJobDetailForm::CheckJobFile(const std::string& FileName, bool& Writable) {
  Writable = true;
  std::error_code ec;
  if (!std::filesystem::exists(FileName, ec)) return false;
  TKelvaraBackupJob existing;
  try {
    existing.LoadFromFile(FileName);
    Writable = !existing.ReadOnly;
  } catch (const std::exception&) {
    Writable = true;
  }
  return true;
}

int32_t TJobDetailForm::RunCustomCommand(const std::string& CommandLine) {
  return kelvara::RunCustomCommand(CommandLine);
}

std::string TJobDetailForm::JobFilePath() const {
  // Example: job folder "/jobs/" and title "  Daily " give "/jobs/" plus
  // JobTitleToFileName("Daily") plus ".kvbjob"; the title is trimmed first.
  return jobFolder_ + JobTitleToFileName(S(titleEdit_->text().trimmed())) + ".kvbjob";
}

QString TJobDetailForm::HelpTopic(int Page) {
  // One topic per page, in page order. Any index outside 0..6 gives an empty topic.
  static const char* topics[] = {"jobsettings.html",       "jobfiles.html",
                                 "jobfolders.html",        "joblogfiles.html",
                                 "jobcustomcommands.html", "jobschedule.html",
                                 "jobadvanced.html"};
  return Page >= 0 && Page < 7 ? topics[Page] : QString();
}

QString TJobDetailForm::FilterNodeText(const TKelvaraBackupScanFilter& Filter) {
  // Builds the text of a filter row, for example an exclude folder filter "tmp" gives Exclude any
  // "tmp" subfolders, an include file filter "*" gives Include all files, and an attribute filter
  // other than hidden or system gives Include [attrib=...].
  const QString verb = Filter.Exclude ? "Exclude" : "Include";
  const QString p = Q(Filter.Pattern);
  const QString all = Filter.Exclude ? "any " : "all ";
  QString phrase;
  switch (Filter.Kind) {
    case sfkFile:
      phrase = p == "*" ? QString("all files") : all + "\"" + p + "\" files";
      break;
    case sfkFolder:
      phrase = p == "*" ? QString("all subfolders") : all + "\"" + p + "\" subfolders";
      break;
    case sfkAttribute:
      if (p == "hidden") {
        phrase = "hidden files";
      } else if (p == "system") {
        phrase = "system files";
      } else {
        phrase = "[attrib=" + p + "]";
      }
      break;
  }
  return verb + " " + phrase;
}

void TJobDetailForm::ShowJobIsDefaultCheckbox() {
  // defaultBoxShown_ lets UpdateDefaultBoxFont make the box bold only once it is offered.
  defaultBoxShown_ = true;
  defaultCheck_->show();
  UpdateDefaultBoxFont();
}

// ---------------------------------------------------------------------------------------------
// Loading

void TJobDetailForm::showEvent(QShowEvent* e) {
  // Loading is deferred to the first show, and loaded_ keeps later shows from reloading and
  // overwriting edits. The caller must therefore call SetJob and the other setters before showing
  // the form.
  TKelvaraForm::showEvent(e);
  if (!loaded_) {
    loaded_ = true;
    if (job_) LoadJob();
    if (pages_->TabIndex() == pgSettings) titleEdit_->setFocus();
  }
}

void TJobDetailForm::LoadJob() {
  // loading_ stays set until the end, so the many toggles below neither mark the form modified nor
  // move the focus.
  loading_ = true;
  const TKelvaraBackupJob& job = *job_;
  titleEdit_->setText(Q(job.Title));
  (job.Mode == bmIncremental ? modeInc_ : modeFull_)->setChecked(true);
  (job.BackupType == btDeduplication ? typeDedupe_ : typeNormal_)->setChecked(true);
  // Once the job has run, the radio of the other backup type is disabled, so the type can no
  // longer be switched.
  if (job.LastRun != 0) {
    (job.BackupType == btDeduplication ? typeNormal_ : typeDedupe_)->setEnabled(false);
  }
  // Compression is checked only for normal jobs with a non-zero level; a level from 1 to 3 selects
  // combo index level - 1, for example level 3 selects Heavy.
  compressionCheck_->setChecked(job.BackupType == btNormal && job.CompressionLevel != 0);
  if (job.CompressionLevel >= 1 && job.CompressionLevel <= 3) {
    compressionCombo_->setCurrentIndex(job.CompressionLevel - 1);
  }
  defaultCheck_->setChecked(job.DefaultJob);
  secCheck_->setChecked(job.IncludeSecurityDescriptors);
  vssCheck_->setChecked(job.UseShadowCopy);
  QRadioButton* logRadios[] = {logNone_, logSingle_, logMulti_};
  // Log modes above 2 fall back to the last radio.
  logRadios[std::min<int>(job.LogMode, 2)]->setChecked(true);
  if (job.LogMode != lmNone) logFolderEdit_->setText(Q(job.LogFolder));
  if (!job.PreBackupCommand.empty()) {
    preEdit_->setText(Q(job.PreBackupCommand));
    preRun_->setChecked(true);
  }
  if (!job.PostBackupCommand.empty()) {
    postEdit_->setText(Q(job.PostBackupCommand));
    postRun_->setChecked(true);
  }
  // The stored age is clamped to 1..365 for display, the same range CheckSettings enforces.
  if (job.Mode == bmIncremental) ageEdit_->SetValue(std::clamp(job.MaxIncrementalAge, 1, 365));

  folderTree_->clear();
  fileList_->clear();
  // Files go to the flat list and folders to the tree, each row pointing at its item in
  // workingItems_.
  for (int32_t i = 0; i < workingItems_.Count(); ++i) {
    TKelvaraBackupIncludeFilter* item = workingItems_.GetItem(i);
    if (item->IsFile) {
      AddFileRow(item);
    } else {
      AddFolderNode(item);
    }
  }

  const TKelvaraBackupSchedule& s = job.Schedule;
  if (s.Enabled) {
    scheduleOn_->setChecked(true);
    netCheck_->setChecked(s.SkipIfNetDown);
    for (int d = 1; d <= 7; ++d) WeekdayBox(d)->setChecked(s.GetWeekday(d));
    // Intervals above 3 fall back to the hourly button.
    intervals_[std::min<size_t>(s.Interval, 3)]->setChecked(true);
    if (s.Interval == siFixedTime) {
      // FixedTime holds the time as a fraction of a day: 0.5 gives 720 minutes, shown as 12:00.
      // The remainder by 1440 turns a fraction that rounds up to a full day, such as 0.9999, into
      // 00:00.
      const double frac = s.FixedTime - std::floor(s.FixedTime);
      const int minutes = static_cast<int>(std::lround(frac * 1440)) % 1440;
      timePicker_->setTime(QTime(minutes / 60, minutes % 60));
    }
    if (s.Interval == siHourly) {
      for (int h = 1; h <= 24; ++h) HourBox(h)->setChecked(s.GetHour(h));
    }
    if (s.RandomDelayMinutes >= 1) {
      delayCheck_->setChecked(true);
      delayEdit_->setText(QString::number(s.RandomDelayMinutes));
    } else {
      delayCheck_->setChecked(false);
    }
  } else {
    scheduleOff_->setChecked(true);
  }
  // The view updates run after all values are set, because each reads several controls. modified_
  // is reset afterwards in case anything set it during the load.
  UpdateTabCaptions();
  UpdateTypeView();
  UpdateCompressionView();
  UpdateModeView();
  UpdateLogView();
  UpdateCommandView();
  UpdateScheduleView();
  UpdateOK();
  loading_ = false;
  modified_ = false;
  UpdateHelp(this, HelpTopic(pages_->TabIndex()));
}

// ---------------------------------------------------------------------------------------------
// Control rules

void TJobDetailForm::UpdateTabCaptions() {
  // Shows the row counts in the header captions, for example "Included Files (3)". Every add and
  // remove calls this again.
  tabs_->Headers()[pgFiles]->SetCaption(QString("Included Files (%1)").arg(fileList_->topLevelItemCount()));
  tabs_->Headers()[pgFolders]->SetCaption(
      QString("Included Folders (%1)").arg(folderTree_->topLevelItemCount()));
}

void TJobDetailForm::UpdateTypeView() {
  const bool normal = typeNormal_->isChecked();
  // Compression applies only to normal backups; disabling the check hides the combo through
  // UpdateCompressionView, and CopyControlsInto then stores level 0.
  compressionCheck_->setEnabled(normal);
  typeNormalDesc_->setEnabled(normal);
  typeDedupeDesc_->setEnabled(!normal);
  UpdateCompressionView();
}

void TJobDetailForm::UpdateCompressionView() {
  const bool show = compressionCheck_->isChecked() && compressionCheck_->isEnabled();
  compressionCombo_->setVisible(show);
  compressionDesc_->setVisible(show);
  static const char* texts[] = {
      "Fastest compression method, compression ratio not as high as other methods.",
      "Normal compression method (recommended).",
      "Yields the highest compression ratio but is more CPU intensive than the other options."};
  const int index = compressionCombo_->currentIndex();
  // The description follows the combo index 0..2 and is updated only while it is visible.
  if (show && index >= 0 && index < 3) compressionDesc_->setText(texts[index]);
}

void TJobDetailForm::UpdateModeView() {
  const bool inc = modeInc_->isChecked();
  ageEdit_->setEnabled(inc);
  ageUp_->setEnabled(inc);
  ageDown_->setEnabled(inc);
  for (QLabel* label : {ageLabel1_, ageLabel2_}) {
    QPalette p = label->palette();
    // The two labels around the day count turn black in incremental mode and take the disabled
    // text colour otherwise.
    p.setColor(QPalette::WindowText, inc ? QColor(Qt::black) : palette().color(QPalette::Disabled,
                                                                              QPalette::WindowText));
    label->setPalette(p);
  }
}

void TJobDetailForm::UpdateLogView() {
  const bool on = !logNone_->isChecked();
  logFolderEdit_->setEnabled(on);
  logFolderButton_->setEnabled(on);
  // Switching logging on with an empty folder field fills in the folder set by
  // SetDefaultLogFolder.
  if (on && logFolderEdit_->text().isEmpty()) logFolderEdit_->setText(Q(defaultLogFolder_));
}

void TJobDetailForm::UpdateCommandView() {
  preEdit_->setEnabled(preRun_->isChecked());
  preTest_->setEnabled(preRun_->isChecked() && !preEdit_->text().trimmed().isEmpty());
  postEdit_->setEnabled(postRun_->isChecked());
  postTest_->setEnabled(postRun_->isChecked() && !postEdit_->text().trimmed().isEmpty());
}

void TJobDetailForm::UpdateScheduleView() {
  const bool on = scheduleOn_->isChecked();
  scheduleDetails_->setVisible(on);
  netCheck_->setVisible(on);
  // Hiding the schedule also clears the network check, so a job without a schedule never stores it
  // set.
  if (!on) netCheck_->setChecked(false);
  hourPanel_->setVisible(intervals_[3]->isChecked());
  // The random delay applies only to the fixed-time and hourly intervals.
  delayRow_->setVisible(intervals_[2]->isChecked() || intervals_[3]->isChecked());
  timePicker_->setEnabled(intervals_[2]->isChecked());
  delayEdit_->setEnabled(delayCheck_->isChecked());
}

void TJobDetailForm::UpdateDefaultBoxFont() {
  QFont f = defaultCheck_->font();
  f.setBold(defaultCheck_->isChecked() && defaultBoxShown_);
  defaultCheck_->setFont(f);
}

// OK needs only a non-empty title here; CheckSettings then requires at least three characters
// after trimming.
void TJobDetailForm::UpdateOK() { okButton_->setEnabled(!titleEdit_->text().isEmpty()); }

void TJobDetailForm::PageChanged() {
  // The header follows the page only for pages that have a header, which excludes the seventh
  // page. The help topic is updated for every page.
  if (tabs_->ActivePage() != pages_->TabIndex() && pages_->TabIndex() < tabs_->Headers().Count()) {
    tabs_->SetActivePage(pages_->TabIndex());
  }
  UpdateHelp(this, HelpTopic(pages_->TabIndex()));
}

void TJobDetailForm::ShowPage(int Page) {
  // Switches the header only when the page has one, then the page itself.
  if (Page < tabs_->Headers().Count()) tabs_->SetActivePage(Page);
  pages_->SetTabIndex(Page);
}

void TJobDetailForm::keyPressEvent(QKeyEvent* e) {
  // F1 without modifiers opens the help topic of the current page instead of passing the key on.
  if (e->key() == Qt::Key_F1 && e->modifiers() == Qt::NoModifier) {
    ShowHelp(this, HelpTopic(pages_->TabIndex()));
    return;
  }
  TKelvaraForm::keyPressEvent(e);
}

bool TJobDetailForm::eventFilter(QObject* Watched, QEvent* Event) {
  if (Event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(Event);
    // A single typed character from kTitleBadChars is swallowed, and the balloon lists all of them
    // separated by spaces. The check covers ASCII codes 32..127 only; pasted text does not go
    // through here.
    if (Watched == titleEdit_ && key->text().size() == 1) {
      const ushort code = key->text()[0].unicode();
      if (code >= 32 && code <= 127 && std::strchr(kTitleBadChars, static_cast<char>(code))) {
        QString list;
        for (const char* c = kTitleBadChars; *c; ++c) list += QString(*c) + (c[1] ? " " : "");
        balloon_->ShowAt(titleEdit_, "Invalid Character",
                         "The Job Title must not contain the following characters:\r\n" + list);
        return true;
      }
    }
    // Delete removes the selected rows, but only while the matching Remove button is enabled, so
    // the key follows the same rule as the button.
    if (key->key() == Qt::Key_Delete && key->modifiers() == Qt::NoModifier) {
      if (Watched == fileList_ && removeFile_->isEnabled()) {
        RemoveFiles();
        return true;
      }
      if (Watched == folderTree_ && removeFolder_->isEnabled()) {
        RemoveFolder();
        return true;
      }
    }
  }
  // The folder tree's context menu is opened here; its aboutToShow handler moves the current item
  // to the folder node first.
  if (Watched == folderTree_ && Event->type() == QEvent::ContextMenu) {
    folderMenu_->popup(static_cast<QContextMenuEvent*>(Event)->globalPos());
    return true;
  }
  return TKelvaraForm::eventFilter(Watched, Event);
}

// ---------------------------------------------------------------------------------------------
// Files page

void TJobDetailForm::AddFileRow(TKelvaraBackupIncludeFilter* Item) {
  auto* row = new TWholeTextItem(fileList_);
  // The row keeps only the item's address; RefreshFileRow reads path and name back through it.
  row->setData(0, kItemRole, QVariant::fromValue(reinterpret_cast<quintptr>(Item)));
  SetImage(row, style(), 0);
  RefreshFileRow(row);
}

void TJobDetailForm::RefreshFileRow(QTreeWidgetItem* Row) {
  const auto* item = ItemOf<TKelvaraBackupIncludeFilter>(Row);
  // The size and date come from the file on disk at refresh time; a missing path or a non-file
  // shows "Unknown" in both columns.
  const std::string full = item->GetPath() + item->FileName;
  Row->setText(0, Q(full));
  const QFileInfo info(Q(full));
  if (info.exists() && info.isFile()) {
    Row->setText(1, Q(FormatByteSize(info.size())));
    Row->setText(2, QLocale().toString(info.lastModified(), QLocale::ShortFormat));
  } else {
    Row->setText(1, "Unknown");
    Row->setText(2, "Unknown");
  }
}

// Compares the full path string exactly against each file item; folder items are ignored. Skip
// lets ChangeFile leave out the item being edited, so keeping its own path does not count as a
// duplicate.
bool TJobDetailForm::FileAlreadyIncluded(const std::string& Path,
                                         const TKelvaraBackupIncludeFilter* Skip) {
  for (int32_t i = 0; i < workingItems_.Count(); ++i) {
    const TKelvaraBackupIncludeFilter* item = workingItems_.GetItem(i);
    if (!item->IsFile || item == Skip) continue;
    if (item->GetPath() + item->FileName == Path) return true;
  }
  return false;
}

static QString DuplicateFileText(const std::string& path) {
  return "This backup job does already contain the file \"" + Q(path) +
         "\", you cannot include this file twice.";
}

void TJobDetailForm::AddFile() {
  TPickRequest request;
  request.Kind = TPickKind::OpenFile;
  request.Filter = kAllFilesFilter;
  const QString chosen = PickPath(this, request);
  if (chosen.isEmpty()) return;
  const std::string path = S(chosen);
  // A file already in the job is refused with an error, and nothing is added.
  if (FileAlreadyIncluded(path, nullptr)) {
    ShowErrorBox(DuplicateFileText(path), "Error", this);
    return;
  }
  auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
  item->IsFile = true;
  std::string folder, name;
  SplitFilePath(path, folder, name);
  item->SetPath(folder);
  item->FileName = name;
  // Add hands back the stored item, which the new row then points at.
  AddFileRow(workingItems_.Add(std::move(item)));
  SetModified();
  UpdateTabCaptions();
}

void TJobDetailForm::ChangeFile() {
  const auto rows = fileList_->selectedItems();
  if (rows.size() != 1) return;
  QTreeWidgetItem* row = rows.front();
  auto* item = ItemOf<TKelvaraBackupIncludeFilter>(row);
  TFileItemForm form(this);
  // The dialog starts from the path shown in the row, which is folder plus name.
  form.SetFileName(row->text(0));
  if (form.ShowModal() != mrOK) return;
  const std::string path = S(form.FileName());
  // A duplicate leaves the item unchanged, and the error is shown over the file dialog.
  if (FileAlreadyIncluded(path, item)) {
    ShowErrorBox(DuplicateFileText(path), "Error", &form);
    return;
  }
  std::string folder, name;
  SplitFilePath(path, folder, name);
  // Compared before the item is overwritten; the form is marked modified when the path changed or
  // the file dialog reports its own changes.
  const bool differs = folder != item->RawPath() || name != item->FileName;
  item->SetPath(folder);
  item->FileName = name;
  RefreshFileRow(row);
  if (differs || form.Modified()) SetModified();
}

void TJobDetailForm::RemoveFiles() {
  if (fileList_->selectedItems().isEmpty()) return;
  // Asks first, with No as the default answer.
  if (KelvaraMessageBox("Are you sure you want to remove the selected file(s)?", "Confirmation",
                        TMessageBoxButtons::YesNo, mrNo, TMessageBoxIcon::Warning,
                        this) != mrYes) {
    return;
  }
  // Walking from the last row backwards keeps the indices of rows not yet visited valid while rows
  // are deleted. Each row is deleted before its item leaves workingItems_.
  for (int i = fileList_->topLevelItemCount() - 1; i >= 0; --i) {
    QTreeWidgetItem* row = fileList_->topLevelItem(i);
    if (!row->isSelected()) continue;
    auto* item = ItemOf<TKelvaraBackupIncludeFilter>(row);
    delete row;
    workingItems_.Remove(item);
  }
  SetModified();
  UpdateTabCaptions();
  UpdateFileButtons();
}

void TJobDetailForm::UpdateFileButtons() {
  const auto count = fileList_->selectedItems().size();
  changeFile_->setEnabled(count == 1);
  removeFile_->setEnabled(count >= 1);
}

// ---------------------------------------------------------------------------------------------
// Folders page

void TJobDetailForm::AddFolderNode(TKelvaraBackupIncludeFilter* Item) {
  // Folder nodes are created expanded, so their filter rows show at once.
  auto* node = new TWholeTextItem(folderTree_);
  node->setData(0, kItemRole, QVariant::fromValue(reinterpret_cast<quintptr>(Item)));
  SetImage(node, style(), 2);
  RefreshFolderNode(node);
  node->setExpanded(true);
}

void TJobDetailForm::RefreshFolderNode(QTreeWidgetItem* Node) {
  const auto* item = ItemOf<TKelvaraBackupIncludeFilter>(Node);
  const std::string expanded = item->GetPath();
  // A raw path containing '<' holds a macro and is shown as the raw text followed by " => " and
  // its expansion; any other path is shown expanded.
  if (item->RawPath().find('<') == std::string::npos) {
    Node->setText(0, Q(expanded));
  } else {
    // A macro of a job that goes to other users stands for each user's own folder, not for the
    // editing user's.
    Node->setText(0, Q(item->RawPath()) + QStringLiteral(" => ") +
                         (jobsOfOtherUsers_ ? HomeRelative(Q(expanded)) : Q(expanded)));
  }
  // The filter children are rebuilt from scratch on each refresh, one child per filter, with icon
  // 10 for exclude filters and 11 for include filters.
  qDeleteAll(Node->takeChildren());
  for (int32_t i = 0; i < item->Filters.Count(); ++i) {
    const TKelvaraBackupScanFilter* filter = item->Filters.GetItem(i);
    auto* child = new TWholeTextItem(Node);
    child->setText(0, FilterNodeText(*filter));
    SetImage(child, style(), filter->Exclude ? 10 : 11);
  }
}

QTreeWidgetItem* TJobDetailForm::SelectedFolderNode() const {
  // Prefers the current item when it is selected, else the first selected one. A filter child is
  // then replaced by its folder, since children sit only one level below top-level nodes.
  QTreeWidgetItem* node = folderTree_->currentItem();
  if (!node || !node->isSelected()) {
    const auto selected = folderTree_->selectedItems();
    node = selected.isEmpty() ? nullptr : selected.front();
  }
  if (node && node->parent()) node = node->parent();
  return node;
}

void TJobDetailForm::AddFolder() {
  TAddFolderFormv2 form(this, jobsOfOtherUsers_);
  // The add dialog starts without filters; on OK a clone of its working item goes into
  // workingItems_.
  form.ClearFilters();
  if (form.ShowModal() != mrOK) return;
  AddFolderNode(workingItems_.Add(form.WorkingItem().Clone()));
  SetModified();
  UpdateTabCaptions();
}

void TJobDetailForm::ChangeFolder() {
  QTreeWidgetItem* node = SelectedFolderNode();
  if (!node) return;
  auto* item = ItemOf<TKelvaraBackupIncludeFilter>(node);
  TAddFolderFormv2 form(this, jobsOfOtherUsers_);
  // The dialog edits a copy; the job item takes that copy only on OK.
  form.WorkingItem().Assign(*item);
  form.SetEditedItem(item);
  if (form.ShowModal() != mrOK) return;
  // Compared before Assign, so the modified flag reflects whether anything changed at all.
  const bool differs = !SameItem(*item, form.WorkingItem());
  item->Assign(form.WorkingItem());
  RefreshFolderNode(node);
  node->setExpanded(true);
  if (differs || form.Modified()) SetModified();
}

void TJobDetailForm::RemoveFolder() {
  // Acts on one folder node only, the one SelectedFolderNode returns.
  QTreeWidgetItem* node = SelectedFolderNode();
  if (!node) return;
  if (KelvaraMessageBox("Are you sure you want to remove the selected folder(s)?", "Confirmation",
                        TMessageBoxButtons::YesNo, mrNo, TMessageBoxIcon::Warning,
                        this) != mrYes) {
    return;
  }
  auto* item = ItemOf<TKelvaraBackupIncludeFilter>(node);
  delete node;
  workingItems_.Remove(item);
  // Removing folders counts as a change, so closing asks before it is dropped.
  SetModified();
  UpdateTabCaptions();
  UpdateFolderButtons();
}

void TJobDetailForm::UpdateFolderButtons() {
  const bool selected = !folderTree_->selectedItems().isEmpty();
  changeFolder_->setEnabled(selected);
  removeFolder_->setEnabled(selected);
}

void TJobDetailForm::SelectLogFolder() {
  TPickRequest request;
  request.Kind = TPickKind::Folder;
  // The picker starts at the folder currently typed in, and an empty answer leaves the field
  // unchanged.
  request.Start = logFolderEdit_->text();
  const QString chosen = PickPath(this, request);
  if (!chosen.isEmpty()) logFolderEdit_->setText(chosen);
}

// ---------------------------------------------------------------------------------------------
// OK and closing

bool TJobDetailForm::CheckSettings() {
  // Shows the page that holds the problem, reports the error and returns false, so each check
  // below ends the validation on its first failure.
  auto fail = [this](int page, const QString& text) {
    ShowPage(page);
    ShowErrorBox(text, "Error", this);
    return false;
  };
  // Checks run in this order: something included, command lines present, day count in range,
  // schedule days and hours, title length, then an existing job file of the same name.
  if (folderTree_->topLevelItemCount() == 0 && fileList_->topLevelItemCount() == 0) {
    return fail(pgFolders, "Backup Job is empty, please select at least one file or folder.");
  }
  if (preRun_->isChecked() && preEdit_->text().trimmed().isEmpty()) {
    return fail(pgCommands,
                "Missing command line in the \"Custom Command before backup\" field.");
  }
  if (postRun_->isChecked() && postEdit_->text().trimmed().isEmpty()) {
    return fail(pgCommands, "Missing command line in the \"Custom Command after backup\" field.");
  }
  if (modeInc_->isChecked()) {
    int64_t age = 0;
    try {
      age = ageEdit_->Value();
    } catch (const std::exception&) {
    }
    if (age < 1 || age > 365) {
      return fail(pgSettings,
                  "The value for incremental file tracking must be between 1 and 365 days.");
    }
  }
  if (scheduleOn_->isChecked()) {
    bool anyDay = false;
    for (auto* box : weekdays_) anyDay = anyDay || box->isChecked();
    // Schedule errors switch the header by its caption rather than through ShowPage.
    if (!anyDay) {
      tabs_->SelectTabByCaption("Schedule");
      ShowErrorBox("Please select at least one day of the week.", "Error", this);
      return false;
    }
    if (intervals_[3]->isChecked()) {
      bool anyHour = false;
      for (auto* box : hours_) anyHour = anyHour || box->isChecked();
      if (!anyHour) {
        tabs_->SelectTabByCaption("Schedule");
        ShowErrorBox("At least one job execution time must be selected.", "Error", this);
        return false;
      }
    }
  }
  const QString title = titleEdit_->text().trimmed();
  // The title is trimmed before its length is checked, so "  ab " counts as two characters and is
  // rejected.
  if (title.size() < 3) {
    ShowPage(pgSettings);
    KelvaraMessageBox("The job title you have entered is too short.", "Warning",
                      TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Warning, this);
    titleEdit_->setFocus();
    return false;
  }
  // The existing-file check runs only for a new job or a changed title, so saving a job under its
  // own name never asks about overwriting.
  if (!job_ || S(title) != job_->Title) {
    bool writable = true;
    if (CheckJobFile(JobFilePath(), writable)) {
      const QString first = QString("A backup job \"%1\" does already exist.").arg(title);
      // A read-only job file blocks the name outright; a writable one may be overwritten after
      // confirmation.
      if (!writable) {
        ShowPage(pgSettings);
        ShowErrorBox(first + "\r\nPlease select a different backup title.", "Error", this);
        titleEdit_->setFocus();
        return false;
      }
      if (KelvaraMessageBox(first + "\r\nPress \"OK\" if you want to overwrite it.",
                            "Confirmation", TMessageBoxButtons::OKCancel, mrNone,
                            TMessageBoxIcon::Question, this) != mrOK) {
        ShowPage(pgSettings);
        titleEdit_->setFocus();
        return false;
      }
    }
  }
  return true;
}

void TJobDetailForm::CopyControlsInto(TKelvaraBackupJob& Job) const {
  // A hidden box always yields false, so these values apply only where the boxes are offered.
  Job.DefaultJob = defaultCheck_->isChecked() && !defaultCheck_->isHidden();
  Job.IncludeSecurityDescriptors = secCheck_->isChecked() && !secCheck_->isHidden();
  // Where the box is not offered the job keeps what it asks for: such a run goes without a
  // snapshot and its log says so, and the same file still asks for one where snapshots exist.
  if (!vssGroup_->isHidden()) Job.UseShadowCopy = vssCheck_->isChecked() && !vssCheck_->isHidden();
  Job.Title = S(titleEdit_->text().trimmed());
  Job.BackupType = typeDedupe_->isChecked() ? btDeduplication : btNormal;
  if (modeFull_->isChecked()) {
    Job.Mode = bmFull;
  } else {
    Job.Mode = bmIncremental;
    // CheckSettings has already checked this value when incremental mode is on; the stored age is
    // left unchanged in full mode.
    Job.MaxIncrementalAge = static_cast<int32_t>(ageEdit_->Value());
  }
  // Combo index + 1 gives the level, for example Medium (index 1) stores 2; a disabled or
  // unchecked box stores 0.
  Job.CompressionLevel =
      !compressionCheck_->isEnabled() || !compressionCheck_->isChecked()
          ? 0
          : static_cast<uint8_t>(compressionCombo_->currentIndex() + 1);
  // Commands are stored untrimmed, and a command is cleared when its "none" radio is chosen.
  Job.PreBackupCommand = preRun_->isChecked() ? S(preEdit_->text()) : std::string();
  Job.PostBackupCommand = postRun_->isChecked() ? S(postEdit_->text()) : std::string();
  Job.LogMode = logSingle_->isChecked() ? lmAppend : logMulti_->isChecked() ? lmNewFile : lmNone;
  // With logging off, the job keeps whatever log folder it had.
  if (Job.LogMode != lmNone) Job.LogFolder = S(logFolderEdit_->text());
  Job.IncludeItems.Clear();
  // The job's include list is replaced by clones of the working items, so the form's list and the
  // job's list stay separate.
  for (int32_t i = 0; i < workingItems_.Count(); ++i) {
    Job.IncludeItems.Add(workingItems_.GetItem(i)->Clone());
  }
  TKelvaraBackupSchedule& s = Job.Schedule;
  // With the schedule off only Enabled changes; the other schedule fields keep their earlier
  // values.
  if (scheduleOff_->isChecked()) {
    s.Enabled = false;
    return;
  }
  s.Enabled = true;
  // The delay counts only while its row is shown, that is for the fixed-time and hourly intervals.
  s.RandomDelayMinutes = !delayRow_->isHidden() && delayCheck_->isChecked()
                             ? delayEdit_->text().toInt()
                             : 0;
  s.SkipIfNetDown = netCheck_->isChecked();
  for (int d = 1; d <= 7; ++d) s.SetWeekday(d, WeekdayBox(d)->isChecked());
  // The checked interval button's index becomes the interval through the same order as the button
  // list.
  for (int i = 0; i < 4; ++i) {
    if (intervals_[static_cast<size_t>(i)]->isChecked()) {
      s.Interval = static_cast<TKelvaraScheduleInterval>(i);
    }
  }
  if (s.Interval == siFixedTime) {
    const QTime t = timePicker_->time();
    // Stores the time as a fraction of a day, for example 18:30 gives 1110 / 1440, about 0.7708.
    s.FixedTime = (t.hour() * 60 + t.minute()) / 1440.0;
  }
  if (s.Interval == siHourly) {
    for (int h = 1; h <= 24; ++h) s.SetHour(h, HourBox(h)->isChecked());
  }
}

bool TJobDetailForm::ApplyAndClose() {
  if (!CheckSettings()) return false;
  // The settings go into a copy first: the job takes them only once its file is written.
  TKelvaraBackupJob staged;
  // Starting from the job's own fields keeps everything the form has no control for, such as
  // JobID, LastRun and Members.
  if (job_) CopyJobFields(*job_, staged);
  CopyControlsInto(staged);
  staged.LastModified = NowDateTime();
  const std::string path = JobFilePath();
  try {
    // A failed save shows the path and the error text and leaves both the job and the dialog open.
    staged.SaveToFile(path);
  } catch (const std::exception& e) {
    ShowErrorBox("Error saving " + Q(path) + "\r\n\r\n" + QString::fromLocal8Bit(e.what()),
                 "Error", this);
    return false;
  }
  // FileName is set only after the save succeeds; then the whole staged job, include items
  // included, is copied back.
  staged.FileName = path;
  if (job_) CopyJobFields(staged, *job_);
  modified_ = false;
  done(mrOK);
  return true;
}

void TJobDetailForm::reject() {
  if (modified_) {
    // Closing with changes asks whether to save, with No as the default; No discards the changes
    // and closes.
    const int answer =
        KelvaraMessageBox("Settings have been modified, do you want to save the changes?",
                          "Question", TMessageBoxButtons::YesNoCancel, mrNo,
                          TMessageBoxIcon::Question, this);
    if (answer == mrCancel) return;
    // A "Yes" whose checks or save fail keeps the dialog open, so no change is dropped.
    if (answer == mrYes) {
      ApplyAndClose();
      return;
    }
  }
  // Reached when nothing changed or the answer was No.
  TKelvaraForm::reject();
}

}  // namespace kelvara
