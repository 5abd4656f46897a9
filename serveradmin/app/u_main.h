// TKvbAdminForm: the administration tool's main window in local mode. It works on the files of
// the server installed on this machine (config.db3 and events.db3 in its "config" folder, the
// storage folder's kelvara.db3), reads the server's client count from its shared-memory block,
// and starts and stops the service through a ServiceControl (systemctl unless one is handed
// in). The window owns its databases, its service start/stop thread and the shared-memory
// mapping; everything but that thread and the compaction thread runs on the GUI thread.
#pragma once

#include <QImage>
#include <QRect>
#include <QString>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "code/KelvaraTypes.h"
#include "server/KelvaraDatabase.h"
#include "controls/KelvaraForm.h"
#include "platform/ServiceControl.h"
#include "serveradmin/app/StatisticsChart.h"

class QComboBox;
class QLabel;
class QRadioButton;
class QScrollArea;
class QTimer;

namespace kelvara {

class TAccountsPage;
class TAdminHistoryPages;
class TAdminSettingsPages;
class TAlphaGfxButton;
class TAlphaIconProvider;
class TKelvaraConfigDatabase;
class TKelvaraEventDatabase;
class TJobDeploymentPage;
class TKelvaraStorageDatabase;
class TKvbAdminForm;
class TTabbedHeader;
class TWizardPageControl;

// The form variable the dialogs reach the window through; null while none exists.
extern TKvbAdminForm* KvbAdminForm;

inline constexpr char kAdminServiceName[] = "KelvaraService";
// The service buttons' pictures in the button strip "alphabuttons": the green arrow, the red
// stop sign and the refresh arrows.
inline constexpr int kStartServiceIcon = 7;
inline constexpr int kStopServiceIcon = 1;
inline constexpr int kRestartServiceIcon = 6;

// The pages of the page control, in tab order; the Archives page has no tab.
enum TAdminPage : int {
  pgAccounts = 0,
  pgJobs,
  pgSettings,
  pgStorage,
  pgHistory,
  pgReporting,
  pgStatistics,
  pgRepair,
  pgArchives,
  kAdminPageCount
};

// The help topic of a page ("index.html" for any other number).
QString AdminPageHelpTopic(int Page);

// Where the window goes on a screen with the available geometry Screen: maximised below 1280
// pixels of width; else, when the screen is higher than 600 pixels, 800 x 600 in its centre;
// otherwise the designed size and position stay.
struct TAdminPlacement {
  bool Maximize = false;
  bool Resize = false;
  QRect Geometry;
};
TAdminPlacement AdminWindowPlacement(const QRect& Screen);

// The status line's text of a service state, and the client text appended while it runs.
QString ServiceStateText(int State);
QString ClientCountText(uint32_t Count);

// Stops and/or starts the service on its own thread; the window learns its end (and whether
// the start failed) on the GUI thread through ServiceThreadDone.
class TServiceStartStopThread {
 public:
  TServiceStartStopThread(TKvbAdminForm* Form, platform::ServiceControl& Control, bool Stop,
                          bool Start);
  ~TServiceStartStopThread();  // joins
  TServiceStartStopThread(const TServiceStartStopThread&) = delete;
  TServiceStartStopThread& operator=(const TServiceStartStopThread&) = delete;

  void Resume();
  bool Stop() const { return stop_; }
  bool Start() const { return start_; }

 private:
  void Execute();

  TKvbAdminForm* form_;
  platform::ServiceControl& control_;
  bool stop_;
  bool start_;
  std::thread thread_;
};

class TKvbAdminForm : public TKelvaraMainForm {
  Q_OBJECT
 public:
  // Control: the service control to use; null takes systemctl. Throws when the window cannot
  // be made (no resource library, a database that cannot be opened, no installation folder).
  explicit TKvbAdminForm(std::shared_ptr<platform::ServiceControl> Control = nullptr,
                         QWidget* parent = nullptr);
  ~TKvbAdminForm() override;

  // ---- the window's state ----
  TKelvaraConfigDatabase& ConfigDB() { return *configDB_; }
  TKelvaraEventDatabase& EventDB() { return *eventDB_; }
  TKelvaraStorageDatabase* StorageDB() { return storageDB_.get(); }
  TKelvaraIPFilters& IPFilters() { return ipFilters_; }
  TKelvaraEventList& Events() { return events_; }
  TKelvaraBackupJobList& Jobs() { return jobs_; }
  TServiceStartStopThread* ServiceThread() const { return serviceThread_.get(); }
  int LastServiceState() const { return lastServiceState_; }
  uint32_t LastClientCount() const { return lastClientCount_; }
  const std::string& InstallDir() const { return installDir_; }
  const QString& VersionText() const { return versionText_; }
  bool RestartPending() const { return restartPending_; }
  bool Closing() const { return closing_; }
  const TChartValues& ChartValues() const { return chartValues_; }
  const QString& ChartUnitText() const { return chartUnitText_; }

  // ---- controls the tests and the later pages reach ----
  TTabbedHeader* TabbedHeader1() const { return tabbedHeader_; }
  TWizardPageControl* PageControl() const { return pageControl_; }
  QLabel* StatusLabel() const { return statusLabel_; }
  TAlphaGfxButton* SvcStartStopButton() const { return svcStartStopButton_; }
  TAlphaGfxButton* SvcRestartButton() const { return svcRestartButton_; }
  TAlphaGfxButton* RebuildButton() const { return rebuildButton_; }
  TAlphaGfxButton* RecoverButton() const { return recoverButton_; }
  TAccountsPage* AccountsPage() const { return accountsPage_; }
  QComboBox* StatMonthCombobox() const { return statMonthCombobox_; }
  QComboBox* StatYearCombobox() const { return statYearCombobox_; }
  QRadioButton* StatRadioButton(int Index) const { return statRadio_[Index]; }
  TAlphaGfxButton* StatPrevButton() const { return statPrevButton_; }
  TAlphaGfxButton* StatNextButton() const { return statNextButton_; }
  TAlphaGfxButton* ShowStatisticsButton() const { return showStatisticsButton_; }
  QLabel* StatAverageLabel() const { return statAverage_; }
  QLabel* StatPeakLabel() const { return statPeak_; }
  QLabel* StatSumLabel() const { return statSum_; }
  QLabel* ChartImage() const { return chartImage_; }
  const QImage& ChartBitmap() const { return chartBitmap_; }
  TJobDeploymentPage* JobPage() const { return jobPage_; }
  // The Settings, Storage and Reporting pages; the History and Archives pages.
  TAdminSettingsPages* SettingsPages() const { return settingsPages_; }
  TAdminHistoryPages* HistoryPages() const { return historyPages_; }

  // ---- operations ----
  void PollServiceState();
  void FlagSettingsChanged();
  // "Revert" of the Settings page.
  void ClearRestartPending() { restartPending_ = false; }
  // A new storage database object on Folder, with the stored storage user and password.
  void ReopenStorageDB(const std::string& Folder);
  static QString GetVersionText();
  void LoadStatistics();
  void DrawChart();
  // The topic of the active page.
  QString HelpTopic() const;
  // Runs the start-up timer's work at once (poll, show).
  void StartupTimerTimer();
  // The service thread's end, on the GUI thread.
  void ServiceThreadDone(bool StartFailed);
  // Closes and forgets the storage database (nothing of the storage stays open).
  void CloseStorageDB();
  // The maintenance actions' condition: no server runs on this home.
  bool ServiceStoppedForMaintenance();
  // A server holds this home's lock while the service is not running (started by hand).
  bool ServerRunsOutsideService() const;
  // The box that says which server must be stopped first: the service, or the one started by
  // hand outside it.
  void ShowStopServerFirst();
  // The service stopped and the storage available, else the message saying which is not.
  bool StorageReadyForMaintenance();

  // ---- handlers ----
  void TabbedHeader1TabChange();
  void SvcStartStopButtonClick();
  void SvcRestartButtonClick();
  void AlphaGfxButton14Click();  // "Recover"
  void AlphaGfxButton15Click();  // "Rebuild"
  void AlphaGfxButton1Click();   // "<"
  void AlphaGfxButton2Click();   // ">"

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  QWidget* BuildStatisticsPage();
  QWidget* BuildRepairPage();
  QWidget* BuildStatusPanel(QWidget* parent);
  QWidget* AddPage(const QString& Caption, QWidget* Content = nullptr);
  void StartServiceThread(bool Stop, bool Start);
  void ApplyPlacement();
  // The status line where no service manager runs: the command that starts this home's server.
  QString NoServiceManagerText() const;
  // Whether a server holds the lock of this home's config folder.
  bool HomeLockTaken() const;
  // The service's last polled state is stopped or not found.
  bool ServiceNotRunning() const;

  std::shared_ptr<platform::ServiceControl> control_;
  std::unique_ptr<TKelvaraConfigDatabase> configDB_;
  std::unique_ptr<TKelvaraEventDatabase> eventDB_;
  std::unique_ptr<TKelvaraStorageDatabase> storageDB_;
  TKelvaraIPFilters ipFilters_;
  TKelvaraEventList events_;
  TKelvaraSkippedFileInfoList skippedFiles_;
  TKelvaraBackupJobList jobs_;
  std::unique_ptr<TServiceStartStopThread> serviceThread_;
  int lastServiceState_ = 0;
  uint32_t lastClientCount_ = 0;
  bool lastOutsideService_ = false;
  bool lastManagerAbsent_ = false;
  std::string installDir_;
  QString versionText_;
  bool restartPending_ = false;
  bool closing_ = false;
  TChartValues chartValues_{};
  QString chartUnitText_;
  QImage chartBitmap_;

  TAlphaIconProvider* smallIconProvider_ = nullptr;
  TAlphaIconProvider* tabIconProvider_ = nullptr;
  TAlphaIconProvider* buttonIconProvider_ = nullptr;
  TAlphaIconProvider* tabDisabledIconProvider_ = nullptr;
  TTabbedHeader* tabbedHeader_ = nullptr;
  TWizardPageControl* pageControl_ = nullptr;
  QLabel* versionLabel_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  TAlphaGfxButton* svcStartStopButton_ = nullptr;
  TAlphaGfxButton* svcRestartButton_ = nullptr;
  TAlphaGfxButton* rebuildButton_ = nullptr;
  TAlphaGfxButton* recoverButton_ = nullptr;
  TAccountsPage* accountsPage_ = nullptr;
  QComboBox* statMonthCombobox_ = nullptr;
  QComboBox* statYearCombobox_ = nullptr;
  QRadioButton* statRadio_[3] = {};
  TAlphaGfxButton* statPrevButton_ = nullptr;
  TAlphaGfxButton* statNextButton_ = nullptr;
  TAlphaGfxButton* showStatisticsButton_ = nullptr;
  QLabel* statAverage_ = nullptr;
  QLabel* statPeak_ = nullptr;
  QLabel* statSum_ = nullptr;
  QLabel* chartImage_ = nullptr;
  QTimer* startupTimer_ = nullptr;
  QTimer* svcCheckTimer_ = nullptr;
  TJobDeploymentPage* jobPage_ = nullptr;
  QTimer* diskSpaceCheckTimer_ = nullptr;
  TAdminSettingsPages* settingsPages_ = nullptr;
  TAdminHistoryPages* historyPages_ = nullptr;
};

}  // namespace kelvara
