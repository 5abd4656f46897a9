// TKvbRemoteAdminForm: the administration tool's window in remote mode. Everything it shows
// and changes goes through its component KelvaraRemoteAdmin1 (a TKelvaraRemoteAdmin whose
// events reach this window through the Qt poster of the client's program); list items point
// at the objects of the component's lists. The window is made hidden by the start-up form and
// shows itself once the server's settings arrived; settings changes stay local (the banner
// shows) until "Save Changes" or "Revert". The end of the session after a successful login,
// or closing the window, ends the program. GUI thread only.
#pragma once

#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/app/QtMainThreadPoster.h"
#include "controls/KelvaraForm.h"
#include "serveradmin/KelvaraRemoteAdmin.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;
class QVBoxLayout;

namespace kelvara {

struct TAdminFrame;
class TAlphaGfxButton;
class TAlphaIconImage;
class TAlphaIconProvider;
class TElidedLabel;
class THistoryDetailsPanel;
class THistorySorter;
class TIPFilterEditor;
class TIconCheckBoxes;
class TNumEdit;
class TTabbedHeader;
class TWizardPageControl;
class TKvbRemoteAdminForm;

// The program's remote window while one exists.
extern TKvbRemoteAdminForm* KvbRemoteAdminForm;

// "Limited User Account", "Normal User Account", "Power User Account", "Administrator Account",
// else "Unknown Account Type".
QString AccountTypeText(int AccountType);

class TKvbRemoteAdminForm : public TKelvaraMainForm {
  Q_OBJECT
 public:
  enum TPage { pgAccounts = 0, pgJobs, pgHistory, pgSettings, kPageCount };
  // The help topic F1 opens, on every page.
  static constexpr char kHelpTopic[] = "remote.html";

  explicit TKvbRemoteAdminForm(QWidget* parent = nullptr);
  ~TKvbRemoteAdminForm() override;

  TKelvaraRemoteAdmin& KelvaraRemoteAdmin1() { return *admin_; }
  // The host of the connection and the server's version; from now on the end of the session
  // ends the program.
  void ShowServerInfo(const QString& Host);

  // ---- controls ----
  TTabbedHeader* TabbedHeader1() const { return tabs_; }
  TWizardPageControl* PageControl() const { return pages_; }
  TElidedLabel* ServerNameLabel() const { return serverName_; }
  QLabel* ServerVersionLabel() const { return serverVersion_; }
  QWidget* Banner() const { return banner_; }
  TAlphaGfxButton* SaveButton() const { return saveButton_; }
  TAlphaGfxButton* RevertButton() const { return revertButton_; }
  // Accounts
  QListWidget* UserListView() const { return userList_; }
  QWidget* DetailsPanel() const { return detailsPanel_; }
  TElidedLabel* AccountNameLabel() const { return accountName_; }
  TElidedLabel* AccountTypeLabel() const { return accountType_; }
  TElidedLabel* LastLogonTimeLabel() const { return lastLogonTime_; }
  TElidedLabel* LastLogonIPLabel() const { return lastLogonIP_; }
  TAlphaGfxButton* AddAccountButton() const { return addAccount_; }
  TAlphaGfxButton* EditAccountButton() const { return editAccount_; }
  // Backup Jobs
  QTreeWidget* JobListView() const { return jobList_; }
  QTreeWidget* JobMemberListview() const { return memberList_; }
  TAlphaGfxButton* JobAddButton() const { return jobAdd_; }
  TAlphaGfxButton* JobEditButton() const { return jobEdit_; }
  TAlphaGfxButton* JobDeleteButton() const { return jobDelete_; }
  TAlphaGfxButton* JobMembersButton() const { return jobMembers_; }
  // History
  TAlphaGfxButton* RefreshButton() const { return refreshButton_; }
  QTreeWidget* HistoryListView() const { return historyList_; }
  QWidget* LoadingPanel() const { return loadingPanel_; }
  THistoryDetailsPanel* HistoryDetails() const { return details_; }
  // Settings
  QCheckBox* IPFilterCheckBox() const { return ipFilterCheck_; }
  QTreeWidget* IPFilterListview() const { return ipFilterList_; }
  QLabel* NoFiltersLabel() const { return noFilters_; }
  TAlphaGfxButton* AddAddressButton() const { return addAddress_; }
  TAlphaGfxButton* AddRangeButton() const { return addRange_; }
  TAlphaGfxButton* RemoveFilterButton() const { return removeFilter_; }
  QCheckBox* AutoUpdateCheckBox() const { return autoUpdateCheck_; }
  QCheckBox* AccountCreationCheckBox() const { return accountCreationCheck_; }
  QComboBox* AccountTypeComboBox() const { return accountTypeCombo_; }
  QCheckBox* BandwidthCheckBox() const { return bandwidthCheck_; }
  TNumEdit* BandwidthEdit() const { return bandwidthEdit_; }
  QRadioButton* KBRadioButton() const { return kbRadio_; }
  QRadioButton* MBRadioButton() const { return mbRadio_; }
  QCheckBox* EncryptionCheckBox() const { return encryptionCheck_; }

  // ---- operations ----
  void TabbedHeader1TabChange();
  void ArrangeUserIcons();
  // The icon beside a check box of the Settings page.
  TAlphaIconImage* IconOf(const QCheckBox* Box) const;
  void RefreshHistory();
  void LoadSkippedFilesFor(int64_t EventID);
  // Saves the settings page; false when it refuses (an empty filter list while filtering).
  bool SaveSettings();
  void RevertSettings();
  // The account edit's rule: what to send for the account of that name in the list as it is now
  // (false: nothing is sent, also when the list holds no such account).
  bool ApplyAccountEdit(const std::string& AccountName, bool NewPassword,
                        const QString& Password, int AccountType, const QString& Description);
  // The start-up timer's work at once.
  void StartupTimerTimer();

  // ---- handlers ----
  void AddAccountClick();
  void EditAccountClick();
  void UserListViewSelectItem();
  void JobAddClick();
  void JobEditClick();
  void JobDeleteClick();
  void JobMembersClick();
  void JobListViewChange();
  void HistoryListViewSelectItem();
  void AddAddressClick();
  void AddRangeClick();
  void RemoveFilterClick();
  void IPFilterCheckBoxClick();

 protected:
  void closeEvent(QCloseEvent* e) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  // The server name and version in the frame's header.
  void BuildHeader(const TAdminFrame& Frame);
  QWidget* BuildAccountsPage();
  QWidget* BuildJobsPage();
  QWidget* BuildHistoryPage();
  QWidget* BuildSettingsPage();
  void ConnectComponent();
  void ShowBanner(bool Visible);
  void FlagChanged();
  void ShowWhenHidden();
  void FillUserList();
  void FillJobList();
  void FillJobMembers();
  void FillIPFilterList();
  void FillSettings();
  void ApplySettingsBoxes();
  void LoadingFinished();
  // Empties the list, then asks the server for it again.
  void ListUsersAgain();
  TKelvaraRemoteAdminUserInfo* AccountNamed(const std::string& Name);
  TKelvaraRemoteAdminUserInfo* SelectedAccount();
  TKelvaraBackupJob* SelectedJob() const;
  // A row for the job, with its id.
  QTreeWidgetItem* AddJobItem(TKelvaraBackupJob* Job);
  // The row of the job with that id, nullptr when the list holds none.
  QTreeWidgetItem* JobItemWithID(int64_t JobID) const;
  // Queues loadjobs, the list emptied first when Empty.
  void LoadJobsAgain(bool Empty);
  // Loads the list again to learn whether the job is still there; with Members, the member
  // change that is sent then.
  void ExpectJob(int64_t JobID, const std::string& Title, std::optional<std::vector<std::string>> Members);
  // The changes the list just loaded answers: member changes of jobs it holds are sent; the
  // titles of jobs it no longer holds are returned.
  std::vector<std::string> ConfirmJobChanges();
  // "The backup job "<title>" was removed meanwhile; the change was not saved."
  void NameRemovedJob(const std::string& Title);
  const TKelvaraBackupEvent* SelectedEvent() const;

  TQtMainThreadPoster poster_;
  std::unique_ptr<TKelvaraRemoteAdmin> admin_;
  bool loggedIn_ = false;
  bool filling_ = false;
  bool endedProgram_ = false;
  std::string addingAccount_;  // the name of the last account added, for the refusal's text
  // The accounts as last listed, copied inside the list's event; each row holds its account's
  // name and id and finds the rest here by name.
  std::vector<TKelvaraRemoteAdminUserInfo> accounts_;
  // A job change waiting for a load of the job list queued after it (number Load) to tell
  // whether the job is still there; Members (lines "id;name;description") is a member change,
  // sent only then.
  struct TJobChange {
    int64_t JobID;
    std::string Title;  // as listed before the change
    std::optional<std::vector<std::string>> Members;
    int Load;
  };
  std::vector<TJobChange> jobChanges_;
  int jobLoadsQueued_ = 0;
  int jobLoadsAnswered_ = 0;

  TTabbedHeader* tabs_ = nullptr;
  TAlphaIconProvider* tabIcons_ = nullptr;
  TAlphaIconProvider* tabDisabledIcons_ = nullptr;
  // The settings page's boxes with their icons (the tab strips: ticked normal, unticked disabled).
  TIconCheckBoxes* iconBoxes_ = nullptr;
  TWizardPageControl* pages_ = nullptr;
  TElidedLabel* serverName_ = nullptr;
  QLabel* serverVersion_ = nullptr;
  QWidget* banner_ = nullptr;
  TAlphaGfxButton* saveButton_ = nullptr;
  TAlphaGfxButton* revertButton_ = nullptr;
  QTimer* startupTimer_ = nullptr;

  QListWidget* userList_ = nullptr;
  QWidget* detailsPanel_ = nullptr;
  QWidget* editPanel_ = nullptr;
  TElidedLabel* accountName_ = nullptr;
  TElidedLabel* accountType_ = nullptr;
  TElidedLabel* lastLogonTime_ = nullptr;
  TElidedLabel* lastLogonIP_ = nullptr;
  TAlphaGfxButton* addAccount_ = nullptr;
  TAlphaGfxButton* editAccount_ = nullptr;

  QTreeWidget* jobList_ = nullptr;
  QTreeWidget* memberList_ = nullptr;
  TAlphaGfxButton* jobAdd_ = nullptr;
  TAlphaGfxButton* jobEdit_ = nullptr;
  TAlphaGfxButton* jobDelete_ = nullptr;
  TAlphaGfxButton* jobMembers_ = nullptr;

  TAlphaGfxButton* refreshButton_ = nullptr;
  QTreeWidget* historyList_ = nullptr;
  QWidget* loadingPanel_ = nullptr;
  QWidget* refreshPanel_ = nullptr;
  THistoryDetailsPanel* details_ = nullptr;
  THistorySorter* sorter_ = nullptr;

  QCheckBox* ipFilterCheck_ = nullptr;
  QWidget* ipFilterPanel_ = nullptr;
  QTreeWidget* ipFilterList_ = nullptr;
  TIPFilterEditor* filterEditor_ = nullptr;
  QLabel* noFilters_ = nullptr;
  TAlphaGfxButton* addAddress_ = nullptr;
  TAlphaGfxButton* addRange_ = nullptr;
  TAlphaGfxButton* removeFilter_ = nullptr;
  TAlphaGfxButton* expandButton_ = nullptr;
  QCheckBox* autoUpdateCheck_ = nullptr;
  QCheckBox* accountCreationCheck_ = nullptr;
  QComboBox* accountTypeCombo_ = nullptr;
  QCheckBox* bandwidthCheck_ = nullptr;
  TNumEdit* bandwidthEdit_ = nullptr;
  QRadioButton* kbRadio_ = nullptr;
  QRadioButton* mbRadio_ = nullptr;
  QCheckBox* encryptionCheck_ = nullptr;
};

}  // namespace kelvara
