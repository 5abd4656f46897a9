// TKvbScheduleForm: the scheduler's hidden main window. Owns the job table (SchedulerJobs.h),
// the monitor timer that rescans, queues and dispatches, the tray icon with its menu, and the
// message window through which it finds the backup client, hands it one queued job at a time
// (exchange file of ClientHandoff.h) and follows its status. Everything that reaches outside
// the program is in TSchedulerSystem, so tests put recorders there and step the monitor by
// hand. GUI thread only.
#pragma once

#include <QAction>
#include <QMenu>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "platform/qt/WindowMessages.h"
#include "scheduler/SchedulerJobs.h"
#include "scheduler/u_serversearch.h"
#include "scheduler/TrayIcon.h"

class QDialog;

namespace kelvara {

class TSchedulerJobFetch;

struct TSchedulerSystem {
  std::function<time_t()> Now;
  std::function<int()> CountNetworkInterfaces;  // up and running, loopback not counted
  std::function<int32_t(int32_t)> Random;
  std::function<bool()> ExitKeysHeld;  // Ctrl and Shift held as the menu opens
  std::shared_ptr<ITrayIcon> Tray;
  // Starts a program detached; false when it could not be started.
  std::function<bool(const QString& Program, const QStringList& Args, const QString& Folder)> StartProgram;
  std::function<void(int)> SleepMs;
  // The post-backup power-off (false: restart); false with the error text when refused.
  std::function<bool(bool Reboot, QString& Error)> PowerOff;
  std::function<void()> Quit;
  std::function<void(const QString& Page)> ShowHelp;
  // The folder of the help pages ("kvbschedule.help" beside the program file).
  QString HelpFolder;
  // Where an error balloon's text goes while no icon can show it: the user's journal.
  std::function<void(const QString& Title, const QString& Text)> LogError;
  int MonitorIntervalMs = 1000;
  int DialogStepMs = 1000;
  int JobUpdateIntervalMs = 5000;
  // Where the first-run wizard's server search looks (the local network by default).
  TServerSearchSource ServerSearch;
  // Called with each dialog and question as it is about to run (tests answer it).
  std::function<void(QDialog*)> DialogShown;

  // The real system: the clock, QNetworkInterface, QSystemTrayIcon, QProcess, logind.
  static TSchedulerSystem Real();
};

// The line that marks an autostart entry as the one this program wrote (the client package
// replaces such an entry with its own).
inline constexpr char kSchedulerEntryMark[] = "X-KelvaraBackup-WrittenBy=kvbschedule";

// Every help topic the scheduler opens ("Help" of the icon's menu).
QStringList SchedulerHelpTopics();

// A second scheduler of this user: shows the first one's tray icon and answers true (this
// process then ends). False when this process is now the scheduler.
bool ActivateSchedulerInstance();

class TKvbScheduleForm : public QWidget {
  Q_OBJECT
 public:
  TKvbScheduleForm(const QStringList& Args, TSchedulerSystem System);
  ~TKvbScheduleForm() override;

  // Start-up; false with the message ("Critical Error") when the program must end.
  bool Create(QString& Error);

  TJobScheduler Jobs;
  platform::HWND WaitWindow = 0;
  bool ClosingGuard = false;
  bool WizardSuppressed = false;
  bool ClientStarted = false;
  int DelayCounter = 0;
  bool WaitingForClient = false;
  int Tag = 0;
  std::string Account;
  std::string JobRoot;
  std::string JobFolder;
  std::string ClientPath;
  std::string JobHandoffPath;

  QTimer* JobMonitor;
  // The hourly fetch of deployed jobs (made by Create).
  std::unique_ptr<TSchedulerJobFetch> JobFetch;
  QMenu* PopupMenu1;
  QAction* OpenKelvaraBackup1;
  QMenu* ExecuteBackup1;
  QAction* NoBackupJobsfound1;
  QAction* EnableScheduler1;
  QAction* DisableScheduler1;
  QAction* HideIcon1;
  QAction* Help1;
  QAction* About1;
  QAction* N5;
  QAction* Exit1;
  ITrayIcon& Tray() { return *system_.Tray; }

  bool SchedulerEnabled() const { return JobMonitor->isActive(); }
  void SetSchedulerEnabled(bool Value);
  void ErrorBalloon(const QString& Text, const QString& Title);
  void InfoBalloon(const QString& Text, const QString& Title);

  void JobMonitorTimer();
  void DispatchQueue();
  platform::HWND FindOrStartClient();
  bool WriteJobHandoffFile(const std::string& JobPath);
  void RunJobManually(const std::string& JobPath);
  void OpenClient();
  // Rebuilds "Execute Backup" and the items that follow the state, as opening the menu does.
  void PopupMenuOpening();
  void HideIcon();
  void About();
  void Exit();

  platform::LRESULT WndProc(platform::UINT Msg, platform::WPARAM WParam, platform::LPARAM LParam);
  void WMClientStatus(platform::WPARAM Status, platform::LPARAM Window);
  void WMClientClosing();
  // 1 lets the session end, 0 holds it; LParam 0 is a shutdown, anything else a log-off.
  int WMQueryEndSession(platform::LPARAM LParam);
  void WMBackupJobsChanged();
  void WMShowTrayIcon();
  void RunPostBackupDialog();

  // Stops the monitor and dispatch for good (the program is ending).
  void Shutdown();

 private:
  int RunDialog(QDialog& Dialog);
  int Question(const QString& Text, const QString& Caption, int DefaultButton);
  void ShowError(const QString& Text);
  void ClearCurrentJob(bool Failed);
  void StartMonitor() { JobMonitor->start(system_.MonitorIntervalMs); }
  void WriteRunKey();
  void ApplyTrayState();

  TSchedulerSystem system_;
  QStringList args_;
  std::unique_ptr<platform::TMessageWindow> window_;
  bool trayWanted_ = true;
  QIcon enabledIcon_;
  QIcon disabledIcon_;
};

}  // namespace kelvara
