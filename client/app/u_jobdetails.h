// TJobDetailForm: the modal editor of one backup job. It works on the job it is given and on a
// private copy of the job's include items; only OK with every check passed writes the job file
// (JobTitleToFileName of the title + ".kvbjob" in the job folder) and, once the file is written,
// copies the new settings into the job. The administration tool derives its editors from it
// (CheckJobFile, and the default-job box they show). GUI thread only.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTimeEdit>
#include <QTreeWidget>

#include <array>
#include <memory>
#include <string>

#include "code/KelvaraTypes.h"
#include "controls/KelvaraForm.h"

namespace kelvara {

// The longest job title in UTF-8 bytes: every file named after it fits the file system's
// 255-byte name limit (the job file, the temporary file its save writes first, "." + name +
// ".XXXXXX", and a new-file log "<title>_yyyymmdd_hhnn.html", the longest of them).
inline constexpr int kMaxJobTitleBytes = 255 - 19;

class TGfxPageHeader;
class TNumEdit;
class TTabbedHeader;
class TWizardPageControl;

// A tooltip-like note with a warning icon, a bold title and a text, shown below a control.
class TBalloonTip : public QFrame {
  Q_OBJECT
 public:
  explicit TBalloonTip(QWidget* parent);
  void ShowAt(QWidget* Control, const QString& Title, const QString& Text);
  QString Title() const { return title_->text(); }
  QString Text() const { return text_->text(); }

 private:
  QLabel* icon_;
  QLabel* title_;
  QLabel* text_;
};

class TJobDetailForm : public TKelvaraForm {
  Q_OBJECT
 public:
  enum TPage {
    pgSettings = 0,
    pgFiles = 1,
    pgFolders = 2,
    pgLog = 3,
    pgCommands = 4,
    pgSchedule = 5,
    pgAdditional = 6
  };

  explicit TJobDetailForm(QWidget* Owner = nullptr);
  ~TJobDetailForm() override;

  void SetJob(TKelvaraBackupJob* Job);
  // Stored with a trailing "/" ("" becomes "/").
  void SetJobFolder(const std::string& Folder);
  // Stored with a trailing "/" when not empty.
  void SetDefaultLogFolder(const std::string& Folder);
  // Controls for a new job: incremental, normal, age 30, medium compression, no log file.
  virtual void SetDefaults();
  // Whether a job file FileName exists; Writable tells whether it may be overwritten.
  virtual bool CheckJobFile(const std::string& FileName, bool& Writable);
  // Runs a command line as a job's custom command does and returns its exit code.
  static int32_t RunCustomCommand(const std::string& CommandLine);

  TKelvaraBackupJob* Job() const { return job_; }
  const std::string& JobFolder() const { return jobFolder_; }
  const std::string& DefaultLogFolder() const { return defaultLogFolder_; }
  TKelvaraBackupIncludeFilters& WorkingItems() { return workingItems_; }
  bool Modified() const { return modified_; }
  // The job file OK writes for the current title.
  std::string JobFilePath() const;
  // The help topic of each page.
  static QString HelpTopic(int Page);
  // The text of a folder node's child for one filter.
  static QString FilterNodeText(const TKelvaraBackupScanFilter& Filter);

  // Controls (named as the form names them).
  TTabbedHeader* Header() const { return tabs_; }
  TWizardPageControl* Pages() const { return pages_; }
  QLineEdit* JobTitleEdit() const { return titleEdit_; }
  TBalloonTip* Balloon() const { return balloon_; }
  QRadioButton* BkTypeNormalRadioButton() const { return typeNormal_; }
  QRadioButton* BkTypeDedupeRadioButton() const { return typeDedupe_; }
  QCheckBox* CompressionCheckBox() const { return compressionCheck_; }
  QComboBox* CompressionComboBox() const { return compressionCombo_; }
  QLabel* CompressionDescription() const { return compressionDesc_; }
  QRadioButton* BkModeIncRadioButton() const { return modeInc_; }
  QRadioButton* BkModeFullRadioButton() const { return modeFull_; }
  TNumEdit* MaxArcAgeEdit() const { return ageEdit_; }
  QTreeWidget* FileItemsListView() const { return fileList_; }
  QPushButton* AddFileButton() const { return addFile_; }
  QPushButton* ChangeFileButton() const { return changeFile_; }
  QPushButton* RemoveFileButton() const { return removeFile_; }
  QTreeWidget* FolderItemsTreeview() const { return folderTree_; }
  QPushButton* AddFolderButton() const { return addFolder_; }
  QPushButton* ChangeFolderButton() const { return changeFolder_; }
  QPushButton* RemoveFolderButton() const { return removeFolder_; }
  QMenu* FolderPopupMenu() const { return folderMenu_; }
  QRadioButton* RBNoLogFile() const { return logNone_; }
  QRadioButton* RBSingleLogfiles() const { return logSingle_; }
  QRadioButton* RBMultiLogfiles() const { return logMulti_; }
  QLineEdit* LogFileFolderEdit() const { return logFolderEdit_; }
  QPushButton* LogFolderButton() const { return logFolderButton_; }
  QRadioButton* PreNoneRadio() const { return preNone_; }
  QRadioButton* PreRunRadio() const { return preRun_; }
  QLineEdit* CmdPreBackupEdit() const { return preEdit_; }
  QPushButton* PreTestButton() const { return preTest_; }
  QRadioButton* PostNoneRadio() const { return postNone_; }
  QRadioButton* PostRunRadio() const { return postRun_; }
  QLineEdit* CmdPostBackupEdit() const { return postEdit_; }
  QPushButton* PostTestButton() const { return postTest_; }
  QRadioButton* ScheduleOffRadio() const { return scheduleOff_; }
  QRadioButton* ScheduleOnRadio() const { return scheduleOn_; }
  QCheckBox* WeekdayBox(int Day) const { return weekdays_[static_cast<size_t>(Day - 1)]; }
  QRadioButton* IntervalRadio(int Interval) const {
    return intervals_[static_cast<size_t>(Interval)];
  }
  QTimeEdit* DateTimePicker1() const { return timePicker_; }
  QCheckBox* HourBox(int Hour) const { return hours_[static_cast<size_t>(Hour - 1)]; }
  QCheckBox* JobDelayCheckBox() const { return delayCheck_; }
  QLineEdit* JobDelayEdit() const { return delayEdit_; }
  QCheckBox* CheckNetCheckBox() const { return netCheck_; }
  QCheckBox* SaveSecDescriptorsCheckbox() const { return secCheck_; }
  QCheckBox* VSSCheckbox() const { return vssCheck_; }
  QCheckBox* JobIsDefaultCheckbox() const { return defaultCheck_; }
  QPushButton* OKButton() const { return okButton_; }
  QPushButton* CancelButton() const { return cancelButton_; }

  // Switches to a page as a click on its header tab does.
  void ShowPage(int Page);
  // The OK action: checks, saves, closes with mrOK; false when the dialog stays open.
  bool ApplyAndClose();
  void reject() override;

 protected:
  // For the administration tool's editors: shows the default-job box.
  void ShowJobIsDefaultCheckbox();
  // For the administration tool's editors: the job is deployed to other users.
  void EditJobsOfOtherUsers() { jobsOfOtherUsers_ = true; }
  void showEvent(QShowEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  QWidget* BuildSettingsPage();
  QWidget* BuildFilesPage();
  QWidget* BuildFoldersPage();
  QWidget* BuildLogPage();
  QWidget* BuildCommandsPage();
  QWidget* BuildSchedulePage();
  QWidget* BuildAdditionalPage();
  void ConnectModified();

  void LoadJob();
  void SetModified();
  void UpdateTabCaptions();
  void UpdateTypeView();
  void UpdateCompressionView();
  void UpdateModeView();
  void UpdateLogView();
  void UpdateCommandView();
  void UpdateScheduleView();
  void UpdateDefaultBoxFont();
  void UpdateOK();
  void PageChanged();

  void AddFileRow(TKelvaraBackupIncludeFilter* Item);
  void RefreshFileRow(QTreeWidgetItem* Row);
  // The file item other than Skip whose expanded path + name equals Path.
  bool FileAlreadyIncluded(const std::string& Path, const TKelvaraBackupIncludeFilter* Skip);
  void AddFile();
  void ChangeFile();
  void RemoveFiles();
  void UpdateFileButtons();

  void AddFolderNode(TKelvaraBackupIncludeFilter* Item);
  void RefreshFolderNode(QTreeWidgetItem* Node);
  QTreeWidgetItem* SelectedFolderNode() const;
  void AddFolder();
  void ChangeFolder();
  void RemoveFolder();
  void UpdateFolderButtons();

  void SelectLogFolder();
  bool CheckSettings();
  void CopyControlsInto(TKelvaraBackupJob& Job) const;

  TKelvaraBackupJob* job_ = nullptr;
  TKelvaraBackupIncludeFilters workingItems_;
  std::string jobFolder_ = "/";
  std::string defaultLogFolder_;
  bool modified_ = false;
  bool loading_ = false;
  bool loaded_ = false;
  bool defaultBoxShown_ = false;

  TGfxPageHeader* banner_ = nullptr;
  TTabbedHeader* tabs_ = nullptr;
  TWizardPageControl* pages_ = nullptr;
  TBalloonTip* balloon_ = nullptr;
  QLineEdit* titleEdit_ = nullptr;
  QRadioButton* typeNormal_ = nullptr;
  QRadioButton* typeDedupe_ = nullptr;
  QLabel* typeNormalDesc_ = nullptr;
  QLabel* typeDedupeDesc_ = nullptr;
  QCheckBox* compressionCheck_ = nullptr;
  QComboBox* compressionCombo_ = nullptr;
  QLabel* compressionDesc_ = nullptr;
  QRadioButton* modeInc_ = nullptr;
  QRadioButton* modeFull_ = nullptr;
  TNumEdit* ageEdit_ = nullptr;
  QPushButton* ageUp_ = nullptr;
  QPushButton* ageDown_ = nullptr;
  QLabel* ageLabel1_ = nullptr;
  QLabel* ageLabel2_ = nullptr;
  QTreeWidget* fileList_ = nullptr;
  QPushButton* addFile_ = nullptr;
  QPushButton* changeFile_ = nullptr;
  QPushButton* removeFile_ = nullptr;
  QTreeWidget* folderTree_ = nullptr;
  QPushButton* addFolder_ = nullptr;
  QPushButton* changeFolder_ = nullptr;
  QPushButton* removeFolder_ = nullptr;
  QMenu* folderMenu_ = nullptr;
  QAction* menuAdd_ = nullptr;
  QAction* menuChange_ = nullptr;
  QAction* menuRemove_ = nullptr;
  QRadioButton* logNone_ = nullptr;
  QRadioButton* logSingle_ = nullptr;
  QRadioButton* logMulti_ = nullptr;
  QLineEdit* logFolderEdit_ = nullptr;
  QPushButton* logFolderButton_ = nullptr;
  QRadioButton* preNone_ = nullptr;
  QRadioButton* preRun_ = nullptr;
  QLineEdit* preEdit_ = nullptr;
  QPushButton* preTest_ = nullptr;
  QRadioButton* postNone_ = nullptr;
  QRadioButton* postRun_ = nullptr;
  QLineEdit* postEdit_ = nullptr;
  QPushButton* postTest_ = nullptr;
  QRadioButton* scheduleOff_ = nullptr;
  QRadioButton* scheduleOn_ = nullptr;
  QWidget* scheduleDetails_ = nullptr;
  std::array<QCheckBox*, 7> weekdays_{};
  std::array<QRadioButton*, 4> intervals_{};
  QTimeEdit* timePicker_ = nullptr;
  QWidget* hourPanel_ = nullptr;
  std::array<QCheckBox*, 24> hours_{};
  QWidget* delayRow_ = nullptr;
  QCheckBox* delayCheck_ = nullptr;
  QLineEdit* delayEdit_ = nullptr;
  QCheckBox* netCheck_ = nullptr;
  QCheckBox* secCheck_ = nullptr;
  QCheckBox* vssCheck_ = nullptr;
  QGroupBox* vssGroup_ = nullptr;  // hidden where no snapshot can be made
  QCheckBox* defaultCheck_ = nullptr;
  bool jobsOfOtherUsers_ = false;
  QPushButton* okButton_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
};

// Path and file name of a file item from a full file path (split at the last "/").
void SplitFilePath(const std::string& Full, std::string& Folder, std::string& Name);
// Every field of From into To, the include items as clones.
void CopyJobFields(const TKelvaraBackupJob& From, TKelvaraBackupJob& To);

}  // namespace kelvara
