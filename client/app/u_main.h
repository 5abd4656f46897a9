// TKvbClientMainForm: the one main window of the backup client kvbclient. A header bar (the
// "Backup" and "Restore" sections, the account and server, "Help") over a tabless page control
// with eight pages in a fixed order (TClientMainPage, client/app/ClientMessages.h); the window
// is re-shaped for each page (a fitted dialog for the login page, a sizeable frame for the two
// sections). It drives the client component KelvaraCSClient1 through the whole login road:
// plain and remembered login, the server's queue, connection failures, the administrator's
// account list and impersonation, logout and the loss of the session.
//
// The unit is split over several source files: u_main.cpp holds the start-up, the window
// shell, the settings and the login; u_main_backup.cpp the job list and the backup run,
// u_main_handoff.cpp the hand-offs with the scheduler and the client updater,
// u_main_archives.cpp the archive list and the file search, u_main_contents.cpp an archive's
// contents, the restore folders and the restore run. Each section file defines the section
// hooks declared below for it; the shell calls them at the stated moments.
//
// The component's events arrive on the GUI thread through the window's Qt poster; everything
// here runs on the GUI thread.
#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/app/ClientMessages.h"
#include "client/app/QtMainThreadPoster.h"
#include "client/engine/KelvaraCSClient.h"
#include "code/KelvaraAuthCache.h"
#include "code/KelvaraTypes.h"
#include "code/kvblogfile.h"
#include "controls/ElidedLabel.h"
#include "controls/KelvaraForm.h"
#include "platform/qt/WindowMessages.h"

class QAction;
class QCheckBox;
class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;
class QComboBox;
class QDateTimeEdit;
class QDialog;
class QHeaderView;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QSplitter;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace kelvara {

namespace platform {
class TRegistry;
}

class TAlphaGfxButton;
class TAlphaIconProvider;
class TArcDeleteWaitForm;
class TBorderPanel;
class TEndlessProgressbar;
class TTabbedHeader;
class TFileFilterSelectForm;
class TTextFilter;
class TCircleProgress;
class TGfxPageHeader;
class TGradientProgressbar;
class TGraphicButton;
class TListViewEx;
class TPasswordEdit;
class TWizardPageControl;
class TKvbClientMainForm;

// The main window while it exists, else null.
extern TKvbClientMainForm* KvbClientMainForm;

// Path of the job file confirmed with "/shellopen" at start; empty otherwise.
extern std::string ShellOpenJobPath;

// The user's settings key of the client (user root of the registry store).
inline constexpr char kClientSettingsKey[] = "Software\\KelvaraBackup";

// The help topic of a page ("index.html" for pages without one).
QString ClientPageHelpTopic(int Page);

// Splits a server text ("host" or "host:port", trimmed) into host and port; false when the
// text after the colon is not a port number from 0 to 65535 (Port text then holds it).
bool ParseServerText(const QString& Text, std::string& Host, uint16_t& Port, QString& PortText);

// The remembered login as the server edit shows it: the name, and ":port" unless the port is
// the default one.
QString ServerEditText(const std::string& ServerName, int32_t Port);

// "Today", "Yesterday", "N days ago" or the future's warning for a job's last run.
QString AgeText(TDateTime Date, TDateTime Now);
// The job list's picture for a last run (0 when it never ran): 0 below 2 days, 1 up to 3, 2 up
// to 6, 3 from 7 days.
int JobAgeImageIndex(TDateTime LastRun, TDateTime Now);
// The HTML log of a run of Job started at Now: title.html (append mode) or
// title_yyyymmdd_hhnn.html (new file per run) in the job's log folder; the title is made a
// plain file name first. A run in new-file mode takes the next free name when an earlier run
// of the same minute has this one (TakeFreeLogFileName).
std::string HtmlLogFileName(const TKelvaraBackupJob& Job, TDateTime Now);

// The window could not start (its box was shown); the program ends at once.
class EClientStartupAborted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The files of one folder node of an archive's contents: the file descriptors (not owned) that
// lie directly in the node's folder, including the entries of its sub-folders.
class TTreeNodeFileItems {
 public:
  std::vector<TKelvaraArchiveFileDescriptor*> Files;
  int Count() const { return static_cast<int>(Files.size()); }
  TKelvaraArchiveFileDescriptor* Items(int Index) const { return Files.at(Index); }
};

// Section modes of the header bar.
enum TSectionMode { SectionNone, SectionBackup, SectionRestore };

class TKvbClientMainForm : public TKelvaraMainForm {
  Q_OBJECT
 public:
  explicit TKvbClientMainForm(QWidget* parent = nullptr);
  ~TKvbClientMainForm() override;

  TKelvaraCSClient& KelvaraCSClient1() { return *client_; }

  // ---- design-time controls ----
  // Header bar.
  QWidget* Panel1 = nullptr;
  TGfxPageHeader* GfxPageHeader1 = nullptr;
  TGfxPageHeader* GfxPageHeader2 = nullptr;
  QLabel* HeaderbarBackupLabel = nullptr;
  TGraphicButton* BackupHeaderButton = nullptr;
  QLabel* HeaderBarRestoreLabel = nullptr;
  TGraphicButton* RestoreHeaderButton = nullptr;
  QLabel* AuthInfoLabel = nullptr;
  QLabel* HeaderBarUserIcon = nullptr;
  QLabel* ServerInfoLabel = nullptr;
  QLabel* HeaderBarServerIcon = nullptr;
  QLabel* HeaderBarServerIcon2 = nullptr;
  QLabel* HelpLabel = nullptr;

  // The pages, in their fixed order.
  TWizardPageControl* WizardPageControl1 = nullptr;
  QWidget* LoginTabSheet = nullptr;
  QWidget* RestoreTabsheet = nullptr;
  QWidget* ArcContentTabSheet = nullptr;
  QWidget* BackupTabSheet = nullptr;
  QWidget* RunRestoreTabSheet = nullptr;
  QWidget* RunBackupTabSheet = nullptr;
  QWidget* RestoreFolderSelectTabsheet = nullptr;
  QWidget* ImpersonateTabSheet = nullptr;

  // Login page.
  TBorderPanel* BorderPanel1 = nullptr;
  QLineEdit* UserEdit = nullptr;
  TPasswordEdit* PasswordEdit = nullptr;
  QCheckBox* SavePWCheckbox = nullptr;
  QLabel* AccCreateLabel = nullptr;
  TBorderPanel* BorderPanel2 = nullptr;
  QLineEdit* ServerEdit = nullptr;
  TBorderPanel* BorderPanel25 = nullptr;
  TGradientProgressbar* ClientUpdateProgressbar = nullptr;
  TBorderPanel* BorderPanel4 = nullptr;
  QLabel* Label15 = nullptr;
  TBorderPanel* BorderPanel3 = nullptr;
  QLabel* ConnectStatusLabel = nullptr;
  TCircleProgress* CircleProgress1 = nullptr;
  TAlphaGfxButton* ConnectCancelButton = nullptr;
  QWidget* ConnectButtonPanel = nullptr;
  QLabel* AppVerLabel = nullptr;
  TAlphaGfxButton* ConnectButton = nullptr;

  // Impersonation page.
  TListViewEx* AccountNamesListView = nullptr;
  TAlphaGfxButton* AlphaGfxButton2 = nullptr;

  // Spinners of the restore side (made by their sections; null until then).
  TCircleProgress* CircleProgress2 = nullptr;  // archive contents
  TCircleProgress* CircleProgress3 = nullptr;  // archive list
  TCircleProgress* CircleProgress4 = nullptr;  // file search

  // Timers.
  QTimer* CircleProgressTimer = nullptr;
  QTimer* ProgressTimer = nullptr;
  QTimer* JobRefreshTimer = nullptr;
  QTimer* JobWizardTimer = nullptr;

  // The account and server labels' menu.
  QMenu* AuthOptionsMenu = nullptr;
  QAction* ServerInformation1 = nullptr;
  QAction* Impersonate1 = nullptr;
  QAction* ChangePassword1 = nullptr;
  QAction* RememberUsernamePassword1 = nullptr;
  QAction* Logout1 = nullptr;
  QAction* About1 = nullptr;

  // ---- the window's state ----
  bool FirstShow = true;
  QTreeWidgetItem* PendingDeleteNode = nullptr;
  QPointer<QDialog> DeleteWaitForm;
  uint32_t CreatedTick = 0;
  QString LastSearchText;
  int StoredDateFilter = 2;
  int LastPageIndex = -1;
  std::string PlacementText;
  int32_t SingleRestoreItemID = 0;
  std::unique_ptr<TKelvaraAuthCache> AuthCache;
  int LastCaptionPercent = -1;
  bool ShutdownMode = false;
  int32_t SkippedFiles = 0;
  int32_t ChangedFiles = 0;  // sent, but changed while they were read
  bool ArchiveListStale = false;
  std::string JobHandoffFile;
  std::string LastSelectedJob;
  std::unique_ptr<QStringList> MissingArchives;
  // Files of the running restore that were not written: their data failed the MD5 check, or
  // they could not be written and the restore went on without them.
  int32_t RestoreFilesNotWritten = 0;
  TDateTime CurrentArchiveDate = 0;
  std::string CurrentArchiveName;
  TKelvaraArchiveID CurrentArchiveID{};
  std::unique_ptr<QStringList> SelectionPath;
  bool Closing = false;
  platform::HWND SchedulerWindow = 0;
  uint8_t StickyOverwriteAnswer = 0;
  std::string JobRoot;
  std::string UserJobFolder;
  std::string LogFolder;
  // The header's mode as last set.
  TSectionMode HeaderMode = SectionNone;

  // ---- the shell ----
  void ShowLoginPage();
  void ResetLoginPanel();
  void SetLoginControlsEnabled(bool Value);
  void FitLoginPage();
  void ResizeCentered(int Width, int Height, bool KeepPosition = false);
  void ShowBackupSection();
  void ShowRestoreSection();
  void ShowImpersonatePage();
  void CenterWindowOnMonitor();
  void SavePlacement();
  void RestorePlacement();
  void SetHeaderMode(TSectionMode Mode);
  void LayoutHeaderInfo();
  void FitHeaderNames(int Left, int Right);
  void SaveSettings();
  void LoadSettings();
  // The window's placement as "maximized:" or "normal:" and left:top:right:bottom.
  std::string PlacementTextOfWindow() const;
  // The topic of the active page (of its sub-page on the restore page).
  QString HelpTopic() const;
  // True while a modal dialog is open over the window (the window counts as disabled).
  bool ModalDialogOpen() const;
  // Whether the window has the sizeable frame of the sections.
  bool Sizeable() const { return sizeable_; }
  // The message endpoint of the window (its handle is Handle()).
  platform::HWND Handle() const;

  // ---- handlers ----
  void ConnectButtonClick();
  void ConnectCancelButtonClick();
  void UserEditChange();
  void AccCreateLabelClick();
  void CircleProgressTimerTimer();
  void ProgressTimerTimer();
  void WizardPageControl1Change();
  void HelpLabelClick();
  void BackupHeaderButtonClick();
  void RestoreHeaderButtonClick();
  void AuthInfoLabelClick();
  void AuthOptionsMenuPopup();
  void ServerInformation1Click();
  void Impersonate1Click();
  void ChangePassword1Click();
  void RememberUsernamePassword1Click();
  void Logout1Click();
  void About1Click();
  void AccountNamesListViewSelectItem();
  void AccountNamesListViewDblClick();
  void AlphaGfxButton2Click();

  // ---- component events ----
  void KelvaraCSClient1ConnectionResult(int32_t Status);
  void KelvaraCSClient1ServerBusy(int32_t PosInQueue, bool& continuewait);
  void KelvaraCSClient1AuthSuccess();
  void KelvaraCSClient1AuthFailure(int32_t Error, const std::string& Msg);
  void KelvaraCSClient1ProtocolMismatch();
  void KelvaraCSClient1UpdatingJobs();
  void KelvaraCSClient1AuthCompleted();
  void KelvaraCSClient1AdminAccountListSuccess();
  void KelvaraCSClient1AdminAccountListFailed();
  void KelvaraCSClient1AdminImpersonatedUser();
  void KelvaraCSClient1ServerError(int32_t Error, const std::string& Msg);
  void KelvaraCSClient1ShutdownWait();
  void KelvaraCSClient1ShutdownComplete();
  void KelvaraCSClient1ThreadBusy();
  void KelvaraCSClient1ThreadIdle();
  // The controls KelvaraCSClient1ThreadBusy disabled for the running command: the idle event
  // enables these again even when another page or sub-page shows by then (a scheduled job
  // taken on the restore page leaves it for the backup run while the command still runs).
  enum class TBusyControls { None, ArchiveList, Search, Contents };
  TBusyControls BusyControls = TBusyControls::None;
  void KelvaraCSClient1PasswordChanged();
  void KelvaraCSClient1PasswordChangeFailed();

  // ---- section hooks: the job list and the backup run (u_main_backup.cpp) ----
  // Makes the controls of BackupTabSheet and RunBackupTabSheet (before the start-up steps).
  void BuildBackupPages();
  // The section's part of the "Resources" and "Translation" start-up steps.
  void InitBackupResources();
  void InitBackupTranslation();
  // The section's part of the looks set after the start-up steps.
  void PrepareBackupPages();
  // Binds the component events of the section.
  void BindBackupEvents();
  // The details show that no job is selected.
  void ClearJobSelection();
  void JobRefreshTimerTimer();
  void JobWizardTimerTimer();
  // The progress timer's work while the backup run page is shown.
  void BackupProgressTimerTimer();
  // Loads the job file into the component's current job and starts the backup; false when it
  // could not start.
  bool BeginJobFile(const std::string& JobFile);
  // The same with a start variant's change applied to the loaded job (never saved).
  bool BeginJobFile(const std::string& JobFile, const std::function<void(TKelvaraBackupJob&)>& Change);
  // Title of the selected job; empty when none is selected.
  QString SelectedJobTitle() const;

  // ---- the job list and the backup run (u_main_backup.cpp) ----
  // Job list page.
  QListWidget* BackupJobListView = nullptr;
  TBorderPanel* BorderPanel12 = nullptr;
  TElidedLabel* JobTitleLabel = nullptr;
  TElidedLabel* JobTypeLabel = nullptr;
  TElidedLabel* JobLastRunLabel = nullptr;
  TElidedLabel* JobScheduleLabel = nullptr;
  QLabel* ShowLogFolderLabel = nullptr;
  QListWidget* JobItemsListview = nullptr;
  TAlphaGfxButton* JobNewButton = nullptr;
  TAlphaGfxButton* JobEditButton = nullptr;
  TAlphaGfxButton* JobRemoveButton = nullptr;
  TGraphicButton* StartBackupGraphicButton1 = nullptr;
  TGraphicButton* StartBackupGraphicButton2 = nullptr;
  QMenu* BackupJobPopupMenu = nullptr;
  QAction* EditJob1 = nullptr;
  QAction* RemoveJob1 = nullptr;
  QAction* NewJob1 = nullptr;
  QAction* BackupNow1 = nullptr;
  QAction* ImportJob1 = nullptr;
  QAction* ExportJob1 = nullptr;
  QMenu* StartBackupPopupMenu = nullptr;
  QAction* StartselectedBackupJob1 = nullptr;
  QAction* StartSelectedBackupJobFULLBACKUP1 = nullptr;
  QAction* StartSelectedBackupJobforceIncrementalBackup1 = nullptr;
  QAction* StartJobIncludeSecurity1 = nullptr;
  QAction* StartJobVSS1 = nullptr;
  QAction* StartJobDeduplication1 = nullptr;
  QAction* StartSelectedBackupJobAddDescription1 = nullptr;
  // Backup run page.
  TElidedLabel* BackupJobNameLabel = nullptr;
  TElidedLabel* BackupServerLabel = nullptr;
  TBorderPanel* BorderPanel13 = nullptr;
  TElidedLabel* BackupStatusLabel = nullptr;
  QLineEdit* BackupCurItemEdit = nullptr;
  TElidedLabel* BackupProgressLabel = nullptr;
  TElidedLabel* BackupBytesLabel = nullptr;
  TElidedLabel* BackupTimeLeftLabel = nullptr;
  TEndlessProgressbar* EndlessProgressbar1 = nullptr;
  TGradientProgressbar* BackupProgressbar = nullptr;
  TBorderPanel* BorderPanel14 = nullptr;
  QPlainTextEdit* BackupLogMemo = nullptr;
  TTabbedHeader* TabbedHeader2 = nullptr;
  TAlphaGfxButton* BackupStateButton = nullptr;
  TAlphaGfxButton* BackupMinimizeButton = nullptr;
  std::unique_ptr<TKelvaraBackupHTMLLogfile> BackupLogfile;
  // Opens a folder for the user (the desktop's file manager unless a test puts another in).
  std::function<void(const std::string& Folder)> OpenFolder;
  // The clock a run's HTML log is named by (tests put a fixed minute in).
  std::function<TDateTime()> LogClock = NowDateTime;

  // The job of the selected item, or null; the job of any item.
  TKelvaraBackupJob* SelectedJob() const;
  static TKelvaraBackupJob* ItemJob(QListWidgetItem* Item);
  void LoadJobList();
  void ClearJobList();
  void ArrangeJobIcons();
  void ShowJobDetails(TKelvaraBackupJob* Job);
  void BeginBackup();
  void SetProgressCaption(int Percent);
  void SetBackupStateButton(int Tag, bool Enabled);
  // The icon of "&Abort" in the normal icon strip, on both run pages.
  static constexpr int kAbortIcon = 1;
  // The four faces (normal, hot, pressed, disabled) of "Start Backup" with the first icon of
  // Icons (DisabledIcons on the disabled face), and those of its arrow; no icon without a strip.
  void PaintStartBackupFaces(TAlphaIconProvider* Icons, TAlphaIconProvider* DisabledIcons);
  static constexpr int kStartBackupFaceHeight = 60;
  static constexpr int kStartBackupArrowWidth = 22;
  void AddBackupLog(const QString& Line);
  void OpenHtmlLog();
  void NotifyJobRun();
  void StartSelectedJob(const std::function<void(TKelvaraBackupJob&)>& Change);
  void JobNewButtonClick();
  // The selected item when its job file may be changed ("modified") or removed ("removed");
  // null without a selection or after the read-only box.
  QListWidgetItem* SelectedJobItemToChange(const QString& Action);
  void JobEditButtonClick();
  void JobRemoveButtonClick();
  void ImportJob1Click();
  void ExportJob1Click();
  void BackupJobPopupMenuPopup();
  void BackupJobListViewSelectItem();
  void ShowLogFolderLabelClick();
  void StartBackupGraphicButton2Click();
  void StartSelectedBackupJobAddDescription1Click();
  void BackupStateButtonClick();
  void BackupMinimizeButtonClick();
  void TabbedHeader2TabChange();
  void KelvaraCSClient1BackupStart();
  void KelvaraCSClient1BackupScanLocalFolder(const std::string& Folder);
  void KelvaraCSClient1VSSTakingSnapshot(const std::string& Volume);
  void KelvaraCSClient1VSSSnapshotFailed(int32_t Error, const std::string& Msg);
  void KelvaraCSClient1BackupStatsAvailable();
  void KelvaraCSClient1FileTransmitStart(const TKelvaraArchiveFileDescriptor& Item);
  void KelvaraCSClient1FileTransmitted(const TKelvaraArchiveFileDescriptor& Item);
  // A file sent although it changed while it was read: its log line and a highlighted row say
  // what the archive holds of it, and the run is no clean success.
  void KelvaraCSClient1FileChanged(const TKelvaraArchiveFileDescriptor& Item, const std::string& Reason);
  void KelvaraCSClient1BackupFileReTransmit(const TKelvaraArchiveFileDescriptor& Item);
  // Asked only where a retry may help; a file skipped here is then told through EntrySkipped.
  void KelvaraCSClient1FileOpenError(const std::string& Path, TKelvaraCSClientFileOpenErrorAction& Action);
  // An entry left out for good, in the scan or the upload: logged as skipped with its full path
  // and reason, never asked about.
  void KelvaraCSClient1EntrySkipped(const std::string& Path, const std::string& Reason);
  // "<done> / <total> completed." from the session's counters.
  void ShowFilesCompleted();
  static std::string SentFilePath(const TKelvaraArchiveFileDescriptor& Item);
  // Counts a skipped entry and gives it a highlighted row in the HTML log.
  void AddSkippedRow(const std::string& Name, const std::string& Remark);
  void KelvaraCSClient1NetConnectNeeded(const std::string& Path, TKelvaraCSClientFileOpenErrorAction& Action);
  void KelvaraCSClient1NetConnectSkipped(const std::string& Path);
  void KelvaraCSClient1RegisteringBackup();
  void KelvaraCSClient1BackupTypeMismatch();
  void KelvaraCSClient1NoNewFiles();
  void KelvaraCSClient1BackupDone();
  void KelvaraCSClient1BackupFailed(int32_t Error, const std::string& Msg);
  // The HTML log of a run whose session ended without an end event (the window closed during
  // it) gets its "Aborted" summary and its end; nothing when no log is open.
  void EndHtmlLogOfCutRun(const std::string& JobTitle);
  void KelvaraCSClient1JobsWereModified();
  void KelvaraCSClient1NeedLocalJobList(std::string& Folder, TKelvaraBackupJobList& Jobs);

  // ---- hand-offs (u_main_handoff.cpp) ----
  // Milliseconds of a steady clock; CreatedTick and the scheduled job's age use it (tests put
  // another clock in).
  std::function<uint32_t()> HandoffClock;
  // The program's own arguments (for the update hand-off) and its updater's start (detached,
  // no shell; tests may put another in). The start answers false when the program could not run.
  QStringList ProgramArguments;
  std::function<bool(const std::string& Program, const QStringList& Arguments,
                     const std::string& Folder)> StartDetached;
  // Set once the window asked the application to end for the updater.
  bool UpdaterStarted = false;
  // The engine announced an update it could not check (no key): told after the login.
  bool UpdateAnnounced = false;
  void KelvaraCSClient1ClientUpdateAvailable();
  void KelvaraCSClient1ClientUpdateProgress();
  void KelvaraCSClient1ClientUpdateDownloaded(const std::string& SetupPath);
  void KelvaraCSClient1ClientUpdateDownloadFailed();
  void StartClientUpdater(const std::string& SetupPath);
  // An interactive start takes up a setup that shutdown mode left in the RunOnce value: the
  // value is removed, and the setup, checked again, goes to the updater; one that no longer
  // checks is deleted, so that the next login downloads it anew.
  void HandPendingUpdateOn();
  // A job handed over that could not start: its failure is reported once the handler is done.
  void ReportHandoffFailure();

  // ---- section hooks: hand-offs with the scheduler and the updater (u_main_handoff.cpp) ----
  void BindHandoffEvents();
  // A window message sent or posted to the client; answers its result.
  platform::LRESULT WindowMessage(platform::UINT Msg, platform::WPARAM wParam,
                                  platform::LPARAM lParam);
  void NotifyScheduler(int32_t Status, platform::HWND Window);
  void NotifyJobsChanged();
  void ReadShutdownMode();

  // ---- section hooks: the archive list and the file search (u_main_archives.cpp) ----
  // Makes the controls of RestoreTabsheet.
  void BuildArchivesPage();
  void InitArchivesResources();
  void InitArchivesTranslation();
  void PrepareArchivesPage();
  void BindArchivesEvents();
  void ReloadArchiveList();
  // True while the search sub-page of the restore page is active.
  bool SearchPageActive() const;
  // The controls of the active sub-page of the restore page, and the tab header.
  void SetArchivesControlsEnabled(bool Value);
  // The same for the search sub-page (Search) or the archive sub-page, whichever is active.
  void SetRestoreSubPageControlsEnabled(bool Search, bool Value);
  // The search expression box: LoadSettings appends the remembered ones, SaveSettings reads them.
  void AddRecentSearch(const QString& Text);
  QStringList RecentSearches() const;
  // The archive date filter's item index; -1 while none is chosen.
  int SelectedDateFilter() const;
  void SelectDateFilter(int Index);

  // Restore page (made by BuildArchivesPage).
  TTabbedHeader* TabbedHeader1 = nullptr;
  TWizardPageControl* WizardPageControl2 = nullptr;
  QTreeWidget* StoredArchivesTreeview = nullptr;
  QHeaderView* StoredArchivesHeader = nullptr;
  QWidget* ArchiveWaitPanel = nullptr;
  TAlphaGfxButton* OpenArchiveButton = nullptr;  // "Archive Contents >"
  TAlphaGfxButton* DeleteArchiveButton = nullptr;
  TAlphaGfxButton* BuildSFXButton = nullptr;
  QWidget* DateFilterPanel = nullptr;
  QComboBox* DateRangeComboBox = nullptr;
  QWidget* ArcFilterPanel = nullptr;  // the "Created between" row
  QDateTimeEdit* ArcFilterDateTimePicker1 = nullptr;
  QDateTimeEdit* ArcFilterDateTimePicker2 = nullptr;
  TAlphaGfxButton* ArcFilterButton = nullptr;
  QMenu* ArchiveListPopupMenu = nullptr;
  QAction* OpenArchive1 = nullptr;
  QAction* DeleteArchive1 = nullptr;
  QAction* Buildselfextractingarchive1 = nullptr;
  QAction* SetComment1 = nullptr;
  QAction* Expand1 = nullptr;
  QAction* Collapse1 = nullptr;
  QAction* ExpandAll1 = nullptr;
  QAction* CollapseAll1 = nullptr;
  QAction* Properties2 = nullptr;
  QComboBox* SearchExprComboBox = nullptr;
  TAlphaGfxButton* AlphaGfxButton3 = nullptr;  // "&Search"
  QCheckBox* CheckBox1 = nullptr;              // "File date newer than"
  QDateTimeEdit* DateTimePicker1 = nullptr;
  QCheckBox* CheckBox2 = nullptr;  // "Older than"
  QDateTimeEdit* DateTimePicker2 = nullptr;
  TListViewEx* FileSearchListview = nullptr;
  QWidget* SearchWaitPanel = nullptr;
  TAlphaGfxButton* OpenArcButton = nullptr;  // "&Open Selected Archive >"
  QMenu* ArchivePopupMenu = nullptr;
  QAction* OpenArchive2 = nullptr;
  QAction* RestoreSelectedFile1 = nullptr;
  // The header's sort column (section + 1, negative: descending).
  int ArchiveSortTag = 1;
  int SearchSortTag = 1;

  void TabbedHeader1TabChange();
  void WizardPageControl2Change();
  void DateRangeComboBoxSelect();
  void ArcFilterButtonClick();
  void StoredArchivesTreeviewChange();
  // Rank of two nodes in the current sort order (negative: A first).
  int StoredArchivesTreeviewCompare(QTreeWidgetItem* A, QTreeWidgetItem* B) const;
  void StoredArchivesTreeviewDblClick();
  void StoredArchivesHeaderSectionClick(int Section);
  void ArchiveListPopupMenuPopup();
  void OpenArchive1Click();
  void DeleteArchive1Click();
  void Buildselfextractingarchive1Click();
  void SetComment1Click();
  void Properties2Click();
  void Expand1Click();
  void Collapse1Click();
  void ExpandAll1Click();
  void CollapseAll1Click();
  void AlphaGfxButton3Click();
  void FileSearchListviewColumnClick(int Column);
  void FileSearchListviewSelectItem();
  void ArchivePopupMenuPopup();
  void OpenArcButtonClick();
  void KelvaraCSClient1ArchiveList();
  void KelvaraCSClient1ArchiveListFailed();
  void KelvaraCSClient1ArchiveDeleteSuccess();
  void KelvaraCSClient1ArchiveDeleteFailed();
  void KelvaraCSClient1FileSearchSuccess();
  void KelvaraCSClient1FileSearchFailed();
  void LoadArchiveList(TDateTime From, TDateTime To);
  void ClearArchiveTree();
  // The descriptor of an archive node (the node's own copy); null for a group node.
  static TKelvaraArchiveDescriptor* ArchiveOfNode(const QTreeWidgetItem* Node);
  // The hit of a row of the search results (the row's own copy); null for any other item.
  static const TKelvaraArchiveSearchResult* SearchHitOfRow(const QTreeWidgetItem* Row);
  // False after the "Restore not allowed." box (an account of type 1).
  bool CheckRestoreRights();
  // Frees the multiple delete's wait dialog and clears its reference.
  void FreeDeleteWaitForm();

  // ---- section hooks: archive contents, restore folders, restore run (u_main_contents.cpp) ----
  // Makes the controls of ArcContentTabSheet, RunRestoreTabSheet and RestoreFolderSelectTabsheet.
  void BuildContentsPages();
  void InitContentsResources();
  void InitContentsTranslation();
  void PrepareContentsPages();
  void BindContentsEvents();
  void SetContentsControlsEnabled(bool Value);
  // The progress timer's work while the restore run page is shown.
  void RestoreProgressTimerTimer();

  // Contents page.
  QWidget* ContentsWaitPanel = nullptr;
  TElidedLabel* ContentsTitleLabel = nullptr;
  QLabel* ContentsDateLabel = nullptr;
  QComboBox* BackupSequenceComboBox = nullptr;
  QSplitter* ContentsSplitter = nullptr;
  QTreeWidget* ArchiveContentTreeview = nullptr;
  TListViewEx* ArchiveContentListview = nullptr;
  TAlphaGfxButton* AlphaGfxButton6 = nullptr;  // "Restore >"
  TAlphaGfxButton* AlphaGfxButton9 = nullptr;  // "< Back"
  QMenu* ArchiveContentTreePopupMenu = nullptr;
  QAction* Select1 = nullptr;
  QAction* Unselect1 = nullptr;
  QAction* SelectAll1 = nullptr;
  QAction* UnselectAll1 = nullptr;
  QAction* Selectbyfilter1 = nullptr;
  QAction* CollapseFolder = nullptr;
  QAction* ExpandFolder = nullptr;
  QAction* CollapseAll = nullptr;
  QAction* ExpandAll = nullptr;
  QMenu* ArchiveContentListPopupMenu = nullptr;
  QAction* SelectAll2 = nullptr;
  QAction* SelectNone1 = nullptr;
  QAction* SelectbyFilter2 = nullptr;
  QAction* Properties1 = nullptr;
  int ContentsSortTag = 0;
  TFileFilterSelectForm* FileFilterSelectForm = nullptr;
  // Folder page.
  TListViewEx* FolderListview = nullptr;
  TAlphaGfxButton* AlphaGfxButton10 = nullptr;  // "Change Folder..."
  TAlphaGfxButton* AlphaGfxButton11 = nullptr;  // "< Back"
  TAlphaGfxButton* AlphaGfxButton12 = nullptr;  // "Start &Restore"
  TElidedLabel* FolderBackupNameLabel = nullptr;
  TElidedLabel* FolderSelectedFilesLabel = nullptr;
  TElidedLabel* FolderBackupDateLabel = nullptr;
  // Run page.
  TElidedLabel* RestoreBackupNameLabel = nullptr;
  TElidedLabel* RestoreBytesLabel = nullptr;
  TElidedLabel* RestoreProgressLabel = nullptr;
  QPlainTextEdit* RestoreLogMemo = nullptr;
  TGradientProgressbar* RestoreProgressbar = nullptr;
  TAlphaGfxButton* AlphaGfxButton7 = nullptr;  // "&Abort"
  TAlphaGfxButton* AlphaGfxButton5 = nullptr;  // "&OK"
  // The archives of the open archive's series, oldest first (the sequence box's entries): the
  // component's refresh while viewing leaves only the opened archive in its list.
  std::vector<TKelvaraArchiveDescriptor> SeriesArchives;
  // The nodes' file lists, freed with the tree.
  std::vector<std::unique_ptr<TTreeNodeFileItems>> ContentsNodeFiles;

  void OpenArchiveContents(const TKelvaraArchiveDescriptor& Archive);
  void ContentsWaitState();
  void ContentsReadyState();
  void ClearContents();
  void SelectFolderNode(QTreeWidgetItem* Node, bool Select);
  // Asks, in the restore selection, for the unavailable files of the folders being restored.
  void AskForUnavailableFiles(const QTreeWidgetItem* Node, bool ParentRestored);
  void UpdateFolderMarks(QTreeWidgetItem* Node);
  void SelectByFolderMask(QTreeWidgetItem* Node, const TTextFilter& Mask);
  void StartSingleFileRestore();
  void AddRestoreLog(const QString& Line);
  static TTreeNodeFileItems* FilesOfNode(const QTreeWidgetItem* Node);
  static TKelvaraArchiveFileDescriptor* FileOfRow(const QTreeWidgetItem* Row);
  void BackupSequenceComboBoxChange();
  void ArchiveContentTreeviewChange();
  void ArchiveContentTreePopupMenuPopup();
  void Select1Click();
  void Unselect1Click();
  void SelectAll1Click();
  void UnselectAll1Click();
  void Selectbyfilter1Click();
  void ArchiveContentListviewChange(QTreeWidgetItem* Row);
  void ArchiveContentListview2ColumnClick(int Column);
  void ArchiveContentListviewDblClick();
  void SelectAll2Click();
  void SelectNone1Click();
  void SelectbyFilter2Click();
  void Properties1Click();
  void AlphaGfxButton6Click();
  void AlphaGfxButton9Click();
  void AlphaGfxButton10Click();
  void AlphaGfxButton11Click();
  void AlphaGfxButton12Click();
  void AlphaGfxButton7Click();
  void AlphaGfxButton5Click();
  void RestoreSelectedFile1Click();
  void KelvaraCSClient1ArchiveContentsAvailable();
  void KelvaraCSClient1ArchiveContentsFailed(int32_t Error, const std::string& Msg);
  void KelvaraCSClient1RestoreStatsAvailable();
  void KelvaraCSClient1RestoreOverwriteWarn(const TKelvaraArchiveFileDescriptor& File);
  void KelvaraCSClient1RestoreFileIsOffline(const TKelvaraClientServerNoDataInfoBlock2& Data);
  void KelvaraCSClient1FileRestored(const TKelvaraArchiveFileDescriptor& File);
  void KelvaraCSClient1FileRestoreMD5Mismatch(const TKelvaraArchiveFileDescriptor& File);
  void KelvaraCSClient1FileWriteError(const TKelvaraArchiveFileDescriptor& File);
  void KelvaraCSClient1SecurityRestoreNotPossible(const TKelvaraArchiveFileDescriptor& File);
  void KelvaraCSClient1RestoreDone();
  void KelvaraCSClient1RestoreFailed(int32_t Error, const std::string& Msg);
  // The end of a restore run: the last update, "&OK" in place of "&Abort".
  void EndRestoreRun();
  // Steps 2 to 4 of a restore run: the run page, the copy of the contents, the start.
  void BeginRestoreRun(uint8_t StickyAnswer);

 protected:
  void closeEvent(QCloseEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  void changeEvent(QEvent* Event) override;

 private:
  void FormCreate();
  void FormClose();
  void FormDestroy();
  void BuildHeader();
  void BuildLoginPage();
  void BuildImpersonatePage();
  void BuildMenu();
  void BindEvents();
  bool RunStartupStep(const QString& StepName, void (TKvbClientMainForm::*Step)());
  void InitResources();
  void InitFolders();
  void InitJobFileType();
  void InitExchangeFileName();
  void InitTranslation();
  void EnterSection();
  void SetSizeableFrame();
  void SetDialogFrame(bool SystemMenuOnly);
  void ShowLoginFailure(const QString& Text);
  void CreateUserJobFolder();
  void HeaderLabelHover(QLabel* Label, bool Entered);

  // Declared before the component: it must outlive the component's posted events.
  TQtMainThreadPoster poster_;
  std::unique_ptr<TKelvaraCSClient> client_;
  std::unique_ptr<platform::TMessageWindow> messageWindow_;
  bool sizeable_ = false;
  bool destroyed_ = false;
};

}  // namespace kelvara
