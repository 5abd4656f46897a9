/*
 * Runs the scheduler's tray program: TSchedulerSystem::Real supplies the clock, tray icon, process
 * start, sleep, power-off and journal, and TKvbScheduleForm uses only those through system_.
 * Create loads the account, the job root, the client path and the command-line start mode, then
 * opens the message window and starts the monitor timer. On each tick JobMonitorTimer rescans the
 * account's job folder, queues due jobs and lets DispatchQueue hand one job at a time to the
 * client. The client answers through WndProc with status and closing messages, which clear or
 * retry the current job. Session end and the post-backup dialog drive the shutdown mode.
 */
#include "scheduler/u_main.h"

#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QNetworkInterface>
#include <QProcess>

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/app/ClientHandoff.h"
#include "client/app/common/KelvaraMessageBox.h"
#include "code/KelvaraAuthCache.h"
#include "code/KelvaraUtil.h"
#include "code/Tools.h"
#include "platform/ProgramPaths.h"
#include "platform/Registry.h"
#include "resources/ResourceLibrary.h"
#include "scheduler/JobFetch.h"
#include "scheduler/LogindShutdown.h"
#include "scheduler/ScheduleMenuStyle.h"
#include "scheduler/u_cfgwizard.h"
#include "scheduler/u_rebootdlg.h"
#include "scheduler/u_shutdowndlg.h"

// The pictures live in the library; a program links it statically, so they are registered here.
static void InitSchedulerResources() { Q_INIT_RESOURCE(kvbschedule); }

namespace kelvara {

using platform::HWND;
using platform::LPARAM;
using platform::LRESULT;
using platform::UINT;
using platform::WPARAM;

namespace {

constexpr char kAppKey[] = "Software\\KelvaraBackup";
constexpr char kNeverRun[] = "Has never been executed.";

// Only the ASCII letters A to Z change; any other byte, including UTF-8 sequences, is kept as it
// is.
std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Counts interfaces that are both up and running, leaving out loopback; an interface that is up
// but not running is not counted.
int CountUpInterfaces() {
  int count = 0;
  for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
    auto flags = i.flags();
    if ((flags & QNetworkInterface::IsUp) && (flags & QNetworkInterface::IsRunning) &&
        !(flags & QNetworkInterface::IsLoopBack))
      ++count;
  }
  return count;
}

}  // namespace

TSchedulerSystem TSchedulerSystem::Real() {
  TSchedulerSystem s;
  s.Now = [] { return std::time(nullptr); };
  s.CountNetworkInterfaces = CountUpInterfaces;
  // True only while Control and Shift are both held; PopupMenuOpening asks this each time the menu
  // opens to decide whether Exit shows.
  s.ExitKeysHeld = [] {
    Qt::KeyboardModifiers m = QGuiApplication::queryKeyboardModifiers();
    return (m & Qt::ControlModifier) && (m & Qt::ShiftModifier);
  };
  s.Tray = std::make_shared<TSystemTrayIcon>();
  s.StartProgram = [](const QString& Program, const QStringList& Args, const QString& Folder) {
    return QProcess::startDetached(Program, Args, Folder);
  };
  s.SleepMs = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  s.PowerOff = [](bool Reboot, QString& Error) { return TLogindShutdown::RequestPowerOff(Reboot, Error); };
  s.Quit = [] { QCoreApplication::exit(0); };
  s.HelpFolder = Q((platform::ProgramFile().parent_path() / "kvbschedule.help").string());
  s.LogError = [](const QString& Title, const QString& Text) {
    QString line = Title + QStringLiteral(": ") + Text;
    // The journal takes one line, so each CRLF of a balloon text becomes a space, e.g. "Error:
    // Could not start the backup client."
    line.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    syslog(LOG_USER | LOG_ERR, "%s", line.toUtf8().constData());
  };
  return s;
}

QStringList SchedulerHelpTopics() { return {QStringLiteral("index.html")}; }

bool ActivateSchedulerInstance() {
  // A claimed class name means no other scheduler runs, so this process goes on as the scheduler.
  if (platform::ClaimWindowClass(kSchedulerWindowClass)) return false;
  // The first instance may still be starting: give it a moment to listen.
  for (int i = 0; i < 50; ++i) {
    if (HWND w = platform::FindWindow(kSchedulerWindowClass)) {
      platform::SendMessage(w, WM_SHOWTRAYICON, 0, 0);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

TKvbScheduleForm::TKvbScheduleForm(const QStringList& Args, TSchedulerSystem System)
    : system_(std::move(System)), args_(Args) {
  InitSchedulerResources();
  setObjectName("KvbScheduleForm");
  // Each function the system supplies replaces the job table's own; absent ones keep the table's
  // defaults.
  if (system_.Now) Jobs.Now = system_.Now;
  if (system_.CountNetworkInterfaces) Jobs.CountNetworkInterfaces = system_.CountNetworkInterfaces;
  if (system_.Random) Jobs.Random = system_.Random;
  if (system_.SleepMs) Jobs.SleepMs = system_.SleepMs;
  else system_.SleepMs = Jobs.SleepMs;
  if (!system_.Quit) system_.Quit = [] { QCoreApplication::exit(0); };
  if (!system_.ExitKeysHeld) system_.ExitKeysHeld = [] { return false; };

  JobMonitor = new QTimer(this);
  connect(JobMonitor, &QTimer::timeout, this, &TKvbScheduleForm::JobMonitorTimer);

  PopupMenu1 = new QMenu(this);
  // The menu style is made the menu's child so it is freed with the menu; the submenu below shares
  // the same style object.
  PopupMenu1->setStyle(new TScheduleMenuStyle);
  PopupMenu1->style()->setParent(PopupMenu1);
  OpenKelvaraBackup1 = PopupMenu1->addAction("Open KelvaraBackup");
  PopupMenu1->setDefaultAction(OpenKelvaraBackup1);
  PopupMenu1->addSeparator();
  ExecuteBackup1 = PopupMenu1->addMenu("Execute Backup");
  ExecuteBackup1->setToolTipsVisible(true);
  ExecuteBackup1->setStyle(PopupMenu1->style());
  NoBackupJobsfound1 = ExecuteBackup1->addAction("No Backup Jobs found");
  NoBackupJobsfound1->setEnabled(false);
  PopupMenu1->addSeparator();
  EnableScheduler1 = PopupMenu1->addAction("Enable Backup Scheduler");
  DisableScheduler1 = PopupMenu1->addAction("Disable Backup Scheduler");
  // The two items are checkable so PopupMenuOpening can tick the one that matches the monitor's
  // state.
  for (QAction* a : {EnableScheduler1, DisableScheduler1}) a->setCheckable(true);
  PopupMenu1->addSeparator();
  HideIcon1 = PopupMenu1->addAction("Hide Icon");
  PopupMenu1->addSeparator();
  Help1 = PopupMenu1->addAction("Help");
  About1 = PopupMenu1->addAction("About...");
  N5 = PopupMenu1->addSeparator();
  Exit1 = PopupMenu1->addAction("Exit");
  connect(PopupMenu1, &QMenu::aboutToShow, this, &TKvbScheduleForm::PopupMenuOpening);
  connect(OpenKelvaraBackup1, &QAction::triggered, this, &TKvbScheduleForm::OpenClient);
  connect(EnableScheduler1, &QAction::triggered, this, [this] { SetSchedulerEnabled(true); });
  connect(DisableScheduler1, &QAction::triggered, this, [this] { SetSchedulerEnabled(false); });
  connect(HideIcon1, &QAction::triggered, this, &TKvbScheduleForm::HideIcon);
  connect(Help1, &QAction::triggered, this, [this] {
    const QString page = QDir(system_.HelpFolder).filePath(SchedulerHelpTopics().constFirst());
    if (QFileInfo::exists(page) && system_.ShowHelp) system_.ShowHelp(page);
  });
  connect(About1, &QAction::triggered, this, &TKvbScheduleForm::About);
  connect(Exit1, &QAction::triggered, this, &TKvbScheduleForm::Exit);

  enabledIcon_ = QIcon(":/kvbschedule/tray.png");
  // The disabled icon is the 16 by 16 disabled rendering of the enabled one, so ApplyTrayState
  // needs no second picture.
  disabledIcon_ = QIcon(enabledIcon_.pixmap(16, 16, QIcon::Disabled));
}

TKvbScheduleForm::~TKvbScheduleForm() {
  // The monitor and the fetch stop first so no tick or fetch runs while the rest is torn down.
  JobMonitor->stop();
  JobFetch.reset();
  delete ConfigWizardForm;
  if (system_.Tray) {
    // The menu and the activation callback are detached because both refer to this form, which the
    // tray object may outlive through the shared pointer.
    system_.Tray->SetMenu(nullptr);
    system_.Tray->OnActivate = nullptr;
    platform::TRegistry reg(platform::HKEY_CURRENT_USER);
    try {
      // Stores whether the icon shows now; Create reads this value back for a /winstart start.
      if (reg.OpenKey(kAppKey, true)) reg.WriteBool("showtrayicon", system_.Tray->IsVisible());
    } catch (const std::exception&) {
      // Not remembering the icon's state only shows it again at the next start.
    }
  }
}

bool TKvbScheduleForm::Create(QString& Error) {
  TKelvaraAuthCache auth;
  auth.Load();
  // The account is read at once so it is known before the first monitor tick reloads the cache.
  Account = auth.Account;
  WriteRunKey();
  if (ResourceLibrary() == nullptr && !LoadResourceLibrary()) {
    Error = "Could not load resource library, aborting.";
    return false;
  }
  bool known = false;
  std::string appData = ExpandFolderMacro("APPDATA", known);
  try {
    if (!appData.empty()) {
      // The job root is the parent of the per-account job folders that JobMonitorTimer names.
      JobRoot = IncludeTrailingBackslashA(appData) + "KelvaraBackup.Jobs/";
      ForceDirectoriesA(JobRoot);
    }
  } catch (const std::exception&) {
    // An empty job root makes every job folder empty, so no jobs are scanned or run.
    JobRoot.clear();
  }
  bool showTray = true;
  try {
    platform::TRegistry user(platform::HKEY_CURRENT_USER);
    if (user.OpenKeyReadOnly(kAppKey) && user.ValueExists("showtrayicon")) showTray = user.ReadBool("showtrayicon");
    platform::TRegistry machine(platform::HKEY_LOCAL_MACHINE);
    std::string installDir;
    if (machine.OpenKeyReadOnly(kAppKey)) {
      if (machine.ValueExists("InstallDir")) installDir = machine.ReadString("InstallDir");
      // NoWizard set in the machine store stops the first-run wizard from opening.
      if (machine.ValueExists("NoWizard")) WizardSuppressed = machine.ReadBool("NoWizard");
    }
    // The client program is "kvbclient" in the recorded install folder, or in the default client
    // home when none is recorded.
    ClientPath = IncludeTrailingBackslashA(installDir.empty() ? platform::ClientProgramHome().string() : installDir) +
                 "kvbclient";
  } catch (const std::exception& e) {
    Error = Q(e.what());
    return false;
  }
  if (!FileExistsA(ClientPath)) {
    Error = "The KelvaraBackup Client has not been properly installed on this computer.";
    return false;
  }
  JobHandoffPath = JobHandoffFile();

  system_.Tray->OnActivate = [this] { OpenClient(); };
  system_.Tray->SetMenu(PopupMenu1);
  system_.Tray->SetIcon(enabledIcon_);
  system_.Tray->SetHint("KelvaraBackup Backup Job Scheduler\r\nStatus: Enabled");

  const QString first = args_.isEmpty() ? QString() : args_.first();
  bool visible = true;
  // "wndwait <handle>" waits for that window to close and then 5 more ticks; "/winstart" is the
  // session autostart, which uses the stored icon visibility and startup mode; "/hint" shows the
  // greeting balloon; all of these but wndwait wait 15 ticks.
  if (args_.size() == 2 && first == "wndwait") {
    WaitWindow = static_cast<HWND>(args_[1].toUInt());
    DelayCounter = 5;
  } else if (first == "/winstart") {
    Jobs.StartupMode = true;
    DelayCounter = 15;
    visible = showTray;
  } else if (first == "/hint") {
    DelayCounter = 15;
  }
  system_.Tray->SetVisible(visible);
  if (first == "/hint")
    InfoBalloon("The KelvaraBackup Scheduler is now running.\r\n\r\nDouble-click this icon to start the "
                "KelvaraBackup Client.\r\nRight-click to open a context menu.",
                "KelvaraBackup");

  // Claims the class name that a second instance tests in ActivateSchedulerInstance, before the
  // window that answers its WM_SHOWTRAYICON starts listening.
  platform::ClaimWindowClass(kSchedulerWindowClass);
  window_ = std::make_unique<platform::TMessageWindow>(
      [this](UINT Msg, WPARAM W, LPARAM L) { return WndProc(Msg, W, L); });
  if (!window_->Listen()) {
    Error = "The scheduler's message window could not be opened.";
    return false;
  }
  // The running monitor is itself the enabled state: SchedulerEnabled reads
  // JobMonitor->isActive().
  StartMonitor();
  JobFetch = std::make_unique<TSchedulerJobFetch>(JobRoot, Jobs.Now, system_.JobUpdateIntervalMs);
  JobFetch->JobUpdateTimer->start();
  return true;
}

void TKvbScheduleForm::WriteRunKey() {
  // The autostart entry of every user's session, in the first folder of XDG_CONFIG_DIRS. It has
  // one owner: where the client package installed this program (the folder it records as
  // InstallDir), the package's entry is the one, a conffile that this program never writes, even
  // when its administrator took it away. Elsewhere this program writes its own once, marked as
  // its own, and the package replaces a marked entry when it is installed later.
  try {
    platform::TRegistry machine(platform::HKEY_LOCAL_MACHINE);
    if (machine.OpenKeyReadOnly(kAppKey) && machine.ValueExists("InstallDir")) {
      const std::filesystem::path recorded = machine.ReadString("InstallDir");
      std::error_code ec;
      // The package owns the entry only when the recorded folder is the very folder of this
      // program file; an error in the comparison counts as not the same.
      if (std::filesystem::equivalent(recorded, platform::ProgramFile().parent_path(), ec)) return;
    }
  } catch (const std::exception&) {
    // An unreadable store records no package: the entry is this program's to write.
  }
  const char* dirs = std::getenv("XDG_CONFIG_DIRS");
  std::string first = dirs != nullptr && dirs[0] != '\0' ? std::string(dirs) : std::string("/etc/xdg");
  // Only the first listed folder is used, e.g. "/etc/xdg/a:/etc/xdg" gives "/etc/xdg/a"; a
  // relative first folder writes nothing.
  first = first.substr(0, first.find(':'));
  if (first.empty() || first[0] != '/') return;
  const std::string folder = IncludeTrailingBackslashA(first) + "autostart/";
  const std::string file = folder + "kvbschedule.desktop";
  // An existing entry, whoever wrote it, is never replaced.
  if (FileExistsA(file)) return;
  try {
    ForceDirectoriesA(folder);
    std::ofstream out(file, std::ios::binary);
    // The entry starts this program with /winstart, so Create reads the stored icon visibility and
    // enters startup mode.
    out << "[Desktop Entry]\nType=Application\nName=KelvaraBackup Scheduler\nExec=\""
        << platform::ProgramFile().string() << "\" /winstart\nNoDisplay=true\n"
        << kSchedulerEntryMark << "\n";
  } catch (const std::exception&) {
    // As the design has it: without the entry the scheduler just does not start by itself.
  }
}

void TKvbScheduleForm::SetSchedulerEnabled(bool Value) {
  // Setting the state it already has does nothing, so a running monitor is not restarted.
  if (Value == SchedulerEnabled()) return;
  if (Value) StartMonitor();
  else JobMonitor->stop();
  ApplyTrayState();
}

void TKvbScheduleForm::ApplyTrayState() {
  const bool on = SchedulerEnabled();
  Tray().SetIcon(on ? enabledIcon_ : disabledIcon_);
  Tray().SetHint(QString("KelvaraBackup Backup Job Scheduler\r\nStatus: ") + (on ? "Enabled" : "Disabled"));
  // Only a visible icon is hidden and shown again; a hidden one stays hidden and shows the new
  // icon when it is next shown.
  if (Tray().IsVisible()) {
    Tray().SetVisible(false);
    Tray().SetVisible(true);
  }
}

void TKvbScheduleForm::ErrorBalloon(const QString& Text, const QString& Title) {
  // Error balloons stay 5000 ms; with no icon to show them the text goes to LogError instead.
  if (Tray().CanShow()) Tray().ShowBalloon(Title, Text, true, 5000);
  else if (system_.LogError) system_.LogError(Title, Text);  // not lost while no icon shows
}

void TKvbScheduleForm::InfoBalloon(const QString& Text, const QString& Title) {
  // Info balloons are dropped while no icon can show them.
  if (Tray().CanShow()) Tray().ShowBalloon(Title, Text, false, 5000);
}

void TKvbScheduleForm::JobMonitorTimer() {
  // While the window named by "wndwait" exists, every tick does nothing; once it is gone, the wait
  // ends for good.
  if (WaitWindow != 0) {
    if (platform::IsWindow(WaitWindow)) return;
    WaitWindow = 0;
  }
  if (DelayCounter > 0) {
    --DelayCounter;
    return;
  }
  // Tag counts ticks and wraps from 1000000 to 0, so after any delay the first tick gives Tag 1
  // and runs both branches; with the default 1000 ms interval the folder is rescanned every 30
  // ticks (Tag 1, 31, 61) and due jobs are queued every 5 ticks (Tag 1, 6, 11).
  Tag = Tag + 1 > 1000000 ? 0 : Tag + 1;
  if (Tag % 30 == 1) {
    TKelvaraAuthCache auth;
    auth.Load();
    if (!auth.Account.empty() && !auth.ServerName.empty()) {
      Account = auth.Account;
      // The folder is named by the account; a name that could leave the job root gets none.
      std::string folder = !JobRoot.empty() && IsValidAccountName(auth.Account)
                               ? JobRoot + LowerAscii(auth.Account) + "/"
                               : std::string();
      // A change of account or folder drops the loaded jobs before the folder is read again.
      if (folder != JobFolder) Jobs.ClearJobs();
      JobFolder = folder;
    } else {
      JobFolder.clear();
      Account.clear();
      Jobs.ClearJobs();
      // The wizard opens only when the cache has neither account nor server, none is open and
      // NoWizard is not set; WizardSuppressed then keeps it from opening again during this run.
      if (auth.Account.empty() && auth.ServerName.empty() && ConfigWizardForm == nullptr && !WizardSuppressed) {
        auto* wizard = new TConfigWizardForm(system_.ServerSearch);
        wizard->DialogShown = system_.DialogShown;
        wizard->show();
        WizardSuppressed = true;
      }
    }
    if (!JobFolder.empty()) {
      Jobs.RescanJobFolder(JobFolder);
      Jobs.ComputeNextRuns();
    }
  }
  if (Tag % 5 == 1 && !JobFolder.empty()) {
    Jobs.QueueDueJobs();
    // Startup mode lasts until a queue pass finds nothing to run.
    if (Jobs.RunQueue.empty()) Jobs.StartupMode = false;
    DispatchQueue();
  }
}

void TKvbScheduleForm::DispatchQueue() {
  // Only one job is with the client at a time; the next one waits until ClearCurrentJob empties
  // CurrentJob.
  if (Jobs.CurrentJob != nullptr) return;
  if (Jobs.RunQueue.empty()) {
    // A client that this program started is closed once the queue is empty; one the user opened is
    // left running.
    if (ClientStarted) {
      if (HWND w = platform::FindWindow(kClientWindowClass)) platform::PostMessage(w, WM_SYSCOMMAND, SC_CLOSE, 0);
      ClientStarted = false;
    }
    // In shutdown mode an empty queue means every job from the session-end dialog is done, so the
    // monitor stops and the power-off question follows.
    if (Jobs.ShutdownMode) {
      JobMonitor->stop();
      RunPostBackupDialog();
    }
    return;
  }
  TJobInfo* job = Jobs.RunQueue.front();
  Jobs.CurrentJob = job;
  InfoBalloon("Executing Backup:\r\n\r\n" + Q(CutJobTitle(job->Job->Title)), "KelvaraBackup");
  HWND w = FindOrStartClient();
  // A zero window means FindOrStartClient gave up and the program is already ending.
  if (w == 0) return;
  system_.SleepMs(50);
  // Set before the attach message so the client's Ready status that follows is accepted by
  // WMClientStatus.
  WaitingForClient = true;
  platform::SendMessage(w, WM_SCHEDULERATTACH, window_ ? window_->Handle() : 0, 0);
}

HWND TKvbScheduleForm::FindOrStartClient() {
  if (HWND w = platform::FindWindow(kClientWindowClass)) return w;
  const QString program = Q(ClientPath);
  system_.StartProgram(program, {"connect", "shutdownmode"}, QFileInfo(program).absolutePath());
  // Waits without the event loop: the monitor must not dispatch again meanwhile.
  for (int waited = 0; waited < 30000; waited += 100) {
    system_.SleepMs(100);
    if (HWND w = platform::FindWindow(kClientWindowClass)) {
      ClientStarted = true;
      return w;
    }
  }
  ErrorBalloon("Could not start the backup client.", "Error");
  // Lets the error balloon show before the 5 second pause and the quit.
  QCoreApplication::processEvents();
  system_.SleepMs(5000);
  Shutdown();
  system_.Quit();
  return 0;
}

bool TKvbScheduleForm::WriteJobHandoffFile(const std::string& JobPath) {
  TJobHandoff handoff{JobPath, Account, Jobs.ShutdownMode};
  if (kelvara::WriteJobHandoffFile(JobHandoffPath, handoff)) return true;
  ErrorBalloon("Could not create a needed temporary file", "Error");
  // Failing to write the exchange file stops the monitor, so no further job is dispatched until
  // the scheduler is enabled again.
  SetSchedulerEnabled(false);
  return false;
}

void TKvbScheduleForm::ClearCurrentJob(bool Failed) {
  if (TJobInfo* job = Jobs.CurrentJob) {
    Jobs.RemoveFromQueue(job);
    // The job leaves the queue with its flags reset; only Failed is set when asked and otherwise
    // kept as it was.
    job->HandedOver = false;
    job->Queued = false;
    if (Failed) job->Failed = true;
  }
  Jobs.CurrentJob = nullptr;
}

// Every message answers 0; messages not listed are ignored.
LRESULT TKvbScheduleForm::WndProc(UINT Msg, WPARAM WParam, LPARAM LParam) {
  switch (Msg) {
    case WM_CLIENTSTATUS:
      WMClientStatus(WParam, LParam);
      return 0;
    case WM_CLIENTCLOSING:
      WMClientClosing();
      return 0;
    case WM_BACKUPJOBSCHANGED:
      WMBackupJobsChanged();
      return 0;
    case WM_SHOWTRAYICON:
      WMShowTrayIcon();
      return 0;
    case WM_UNINSTQUIT:
      Exit();
      return 0;
    default:
      return 0;
  }
}

void TKvbScheduleForm::WMClientStatus(WPARAM Status, LPARAM Window) {
  switch (Status) {
    case ClientStatusReady: {
      // A Ready that no attach of DispatchQueue is waiting for, e.g. after a plain login, is
      // ignored.
      if (!WaitingForClient) return;
      WaitingForClient = false;
      TJobInfo* job = Jobs.CurrentJob;
      if (job == nullptr) return;
      if (!WriteJobHandoffFile(job->Path)) {
        // Without the file the client cannot take the job: it is neither current nor queued.
        ClearCurrentJob(false);
        return;
      }
      // The client answers 1 when it takes the job; NextRun 0 marks the job as taken so it is not
      // due again until the next scan computes its runs.
      if (platform::SendMessage(static_cast<HWND>(Window), WM_RUNSCHEDULEDJOB, 0, 0) == 1) {
        job->HandedOver = true;
        job->NextRun = 0;
      } else {
        // Refused (another account is logged in): the Ready after the next login takes it.
        DelayCounter = 60;
        WaitingForClient = true;
      }
      return;
    }
    case ClientStatusJobFailed:
      // A failed job clears ClientStarted, so the empty queue does not close the client and its
      // error stays on screen.
      ClientStarted = false;
      ClearCurrentJob(true);
      Tray().ClearBalloon();
      return;
    case ClientStatusJobDone:
      ClearCurrentJob(false);
      Tray().ClearBalloon();
      return;
    case ClientStatusBusy:
      // A busy client drops the job from the queue and holds the monitor for 60 ticks; the job can
      // be queued again when due.
      DelayCounter = 60;
      ClearCurrentJob(false);
      Tray().ClearBalloon();
      return;
    default:
      return;  // LoginFailed and others: the job stays current until the client closes
  }
}

void TKvbScheduleForm::WMClientClosing() {
  // The question below runs a nested event loop; a second closing message during it is ignored.
  if (ClosingGuard) return;
  // Outside shutdown and startup mode the closing client ends the current job; in those modes it
  // stays current for the question below.
  if (!Jobs.ShutdownMode && !Jobs.StartupMode && Jobs.CurrentJob != nullptr) ClearCurrentJob(false);
  if (Jobs.RunQueue.empty()) return;
  const bool wasOn = SchedulerEnabled();
  // The monitor stops while the question is open so no tick dispatches to the closing client, and
  // restarts only if it ran before.
  JobMonitor->stop();
  ClosingGuard = true;
  int answer = Question(
      "There are still backup jobs waiting to be executed by the KelvaraBackup Client.\r\n\r\n"
      "Do you want to skip the execution of the remaining backup jobs?",
      "Warning", mrNone);
  ClosingGuard = false;
  if (wasOn) StartMonitor();
  if (answer == mrYes) {
    for (TJobInfo* job : Jobs.RunQueue) job->Queued = job->HandedOver = job->Failed = false;
    Jobs.RunQueue.clear();
    Jobs.CurrentJob = nullptr;
    if (Jobs.ShutdownMode) {
      JobMonitor->stop();
      RunPostBackupDialog();
    }
  } else {
    // Keeping the remaining jobs leaves the current one queued with its flags reset, so the next
    // dispatch hands it over again.
    if (TJobInfo* job = Jobs.CurrentJob; job != nullptr && Jobs.IsInQueue(job)) job->HandedOver = job->Failed = false;
    Jobs.CurrentJob = nullptr;
  }
}

int TKvbScheduleForm::WMQueryEndSession(LPARAM LParam) {
  // In shutdown or startup mode the session may end only once the queue and the current job are
  // both empty.
  if (Jobs.ShutdownMode || Jobs.StartupMode)
    return Jobs.RunQueue.empty() && Jobs.CurrentJob == nullptr ? 1 : 0;
  // A disabled scheduler or a log-off lets the session end without running jobs.
  if (!SchedulerEnabled() || LParam != 0) return 1;
  // The integer part of a TDateTime is the day, so floor gives today, e.g. 45000.75 gives 45000; a
  // job whose last run floors to the same day has run today.
  const TDateTime today = std::floor(UnixToDateTime(Jobs.Now()));
  std::vector<std::pair<std::string, std::string>> rows;
  const TDateTime nowLocal = UnixToDateTime(Jobs.Now());
  for (auto& job : Jobs.Jobs) {
    const TKelvaraBackupJob& j = *job->Job;
    if (job->Queued || !j.Schedule.Enabled || j.Schedule.Interval != siDailyOnShutdown) continue;
    if (j.LastRun != 0 && std::floor(j.LastRun) == today) continue;
    Jobs.RunQueue.push_back(job.get());
    job->Queued = true;
    rows.emplace_back(j.Title, j.LastRun == 0 ? std::string(kNeverRun) : RelativeRunText(j.LastRun, nowLocal));
  }
  if (rows.empty()) return 1;
  // Shutdown mode makes DispatchQueue run the post-backup dialog once these jobs are done.
  Jobs.ShutdownMode = true;
  JobMonitor->stop();
  // The menu and icon activation are off while the dialog runs so no other action starts
  // meanwhile.
  Tray().SetMenu(nullptr);
  Tray().ActivationEnabled = false;
  TShutdownForm form(rows, system_.DialogStepMs);
  const int answer = RunDialog(form);
  Tray().SetMenu(PopupMenu1);
  Tray().ActivationEnabled = true;
  if (answer == mrYes) {
    // Yes holds the session and runs the queued jobs at the next tick, with no delay.
    DelayCounter = 0;
    StartMonitor();
    return 0;
  }
  // Any other answer drops every queued job, leaves shutdown mode and lets the session end, with
  // the monitor resumed after 15 ticks.
  for (TJobInfo* job : Jobs.RunQueue) job->Queued = false;
  Jobs.RunQueue.clear();
  ClientStarted = false;
  Jobs.ShutdownMode = false;
  DelayCounter = 15;
  StartMonitor();
  return 1;
}

void TKvbScheduleForm::RunPostBackupDialog() {
  TPostBackupDialog dialog(system_.DialogStepMs);
  const int answer = RunDialog(dialog);
  if (answer == mrYes || answer == mrNo) {
    QString error;
    // Yes powers off and No restarts; a successful request returns without restarting the monitor.
    if (system_.PowerOff && system_.PowerOff(answer == mrNo, error)) return;
    ShowError(error.isEmpty() ? QString("The system could not be shut down.") : error);
  }
  // Cancel or a refused power-off leaves both modes and resumes normal scheduling.
  ClientStarted = false;
  Jobs.ShutdownMode = false;
  Jobs.StartupMode = false;
  StartMonitor();
}

void TKvbScheduleForm::WMBackupJobsChanged() {
  // Nothing is rescanned without a job folder or for an account named "administrator" in any ASCII
  // case.
  if (JobFolder.empty() || LowerAscii(Account) == "administrator") return;
  Jobs.RescanJobFolder(JobFolder);
  Jobs.ComputeNextRuns();
}

void TKvbScheduleForm::WMShowTrayIcon() { Tray().SetVisible(true); }

void TKvbScheduleForm::RunJobManually(const std::string& JobPath) {
  // A client that is open but not showing its job list counts as busy.
  if (HWND w = platform::FindWindow(kClientWindowClass);
      w != 0 && platform::SendMessage(w, WM_QUERYCLIENTPAGE, 0, 0) != QueryClientPageJobList) {
    ShowError("The KelvaraBackup Client is currently busy, please try again after the current operation has been completed.");
    return;
  }
  TJobInfo* job = Jobs.FindJob(JobPath);
  if (job == nullptr) return;
  if (Jobs.CurrentJob != nullptr) {
    ShowError("Another backup job has already been scheduled for execution, please try again later.");
    return;
  }
  // A job already queued is left as it is, without a message.
  if (job->Queued) return;
  Jobs.RunQueue.push_back(job);
  job->Queued = true;
  job->Failed = false;
  // Manual marks the job as started from the menu rather than by its schedule.
  job->Manual = true;
  DispatchQueue();
}

void TKvbScheduleForm::OpenClient() {
  HWND w = FindOrStartClient();
  // A client opened by the user must not be closed when the queue empties, so ClientStarted is
  // cleared.
  ClientStarted = false;
  if (w != 0) platform::PostMessage(w, WM_SYSCOMMAND, SC_RESTORE, 0);
}

void TKvbScheduleForm::PopupMenuOpening() {
  // Old job items are removed and freed later rather than at once, as the menu is opening; the
  // placeholder item is kept.
  for (QAction* a : ExecuteBackup1->actions())
    if (a != NoBackupJobsfound1) {
      ExecuteBackup1->removeAction(a);
      a->deleteLater();
    }
  const TDateTime now = UnixToDateTime(Jobs.Now());
  for (auto& job : Jobs.Jobs) {
    const TKelvaraBackupJob& j = *job->Job;
    // Each job gets a new item with its cut title, its last run text in kJobRunProperty and a path
    // bound for RunJobManually.
    auto* item = new QAction(Q(CutJobTitle(j.Title)), ExecuteBackup1);
    // A cut title shows whole as the item's tooltip: two long titles that start alike differ there.
    item->setToolTip(Q(j.Title));
    item->setProperty(kJobRunProperty, j.LastRun == 0 ? QString(kNeverRun) : Q(RelativeRunText(j.LastRun, now)));
    const std::string path = job->Path;
    connect(item, &QAction::triggered, this, [this, path] { RunJobManually(path); });
    ExecuteBackup1->addAction(item);
  }
  NoBackupJobsfound1->setVisible(Jobs.Jobs.empty());
  EnableScheduler1->setChecked(SchedulerEnabled());
  DisableScheduler1->setChecked(!SchedulerEnabled());
  const bool exitKeys = system_.ExitKeysHeld();
  // Exit and its separator show only while Ctrl and Shift are held as the menu opens.
  N5->setVisible(exitKeys);
  Exit1->setVisible(exitKeys);
}

void TKvbScheduleForm::HideIcon() {
  // Hiding the icon while disabled asks first; any answer but Yes enables the scheduler again
  // before the icon hides.
  if (!SchedulerEnabled() &&
      Question("Backup job scheduling is currently disabled, any scheduled backup jobs will not be executed "
               "until the scheduler is re-enabled. Do you want to keep the scheduling of backup jobs disabled?",
               "Question", mrNo) != mrYes)
    SetSchedulerEnabled(true);
  Tray().SetVisible(false);
}

void TKvbScheduleForm::About() {
  uint64_t version = 0;
  GetFileVersionA(platform::ProgramFile().string(), version);
  // The 64-bit version holds four 16-bit parts from high to low, e.g. 0x0002000300000007 shows as
  // 2.3.0.7.
  KelvaraMessageBox(QString("KelvaraBackup Job Scheduler\r\nVersion %1.%2.%3.%4")
                        .arg(version >> 48)
                        .arg((version >> 32) & 0xFFFF)
                        .arg((version >> 16) & 0xFFFF)
                        .arg(version & 0xFFFF),
                    "KelvaraBackup", TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Information);
}

void TKvbScheduleForm::Exit() {
  Shutdown();
  system_.Quit();
}

void TKvbScheduleForm::Shutdown() {
  JobMonitor->stop();
  // The fetch is stopped only when Create made it.
  if (JobFetch) JobFetch->JobUpdateTimer->stop();
}

int TKvbScheduleForm::RunDialog(QDialog& Dialog) {
  // The hook sees each dialog before exec, so tests can answer it.
  if (system_.DialogShown) system_.DialogShown(&Dialog);
  return Dialog.exec();
}

int TKvbScheduleForm::Question(const QString& Text, const QString& Caption, int DefaultButton) {
  // A "Warning" caption gets the warning icon; every other caption gets the question icon.
  return KelvaraMessageBox(Text, Caption, TMessageBoxButtons::YesNo, DefaultButton,
                           Caption == "Warning" ? TMessageBoxIcon::Warning : TMessageBoxIcon::Question);
}

void TKvbScheduleForm::ShowError(const QString& Text) { ShowErrorBox(Text, "Error"); }

}  // namespace kelvara
