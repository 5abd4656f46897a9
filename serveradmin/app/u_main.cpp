/*
 * Main window of the server configuration tool: a tabbed header over a page control, and a status
 * row for the system service of this installation. The constructor builds every page and opens the
 * configuration and event databases in the installation's config folder, then the storage
 * database. It loads the page settings and starts a 1 s service poll, a 10 s disk space refresh
 * and a 50 ms single shot that polls once and shows the window. Start, stop and restart run on a
 * TServiceStartStopThread, which posts ServiceThreadDone back; while that object exists, the
 * buttons stay disabled. Maintenance actions need the service stopped and no server holding the
 * home's lock.
 */
#include "serveradmin/app/u_main.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDate>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMetaObject>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>
#include <stdexcept>

#include "client/app/common/KelvaraMessageBox.h"
#include "client/app/common/ModalResult.h"
#include "client/app/common/SlotGuard.h"
#include "code/KelvaraUtil.h"
#include "controls/AlphaGraphics.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/WizardPageControl.h"
#include "controls/tabbedheader.h"
#include "resources/ResourceLibrary.h"
#include "server/KelvaraDatabase.h"
#include "server/KelvaraIPC.h"
#include "server/KelvaraServerHome.h"
#include "server/KelvaraService.h"
#include "serveradmin/app/AdminProgram.h"
#include "serveradmin/app/JobDeploymentPage.h"
#include "serveradmin/app/AccountsPage.h"
#include "serveradmin/app/HistoryPages.h"
#include "serveradmin/app/SettingsPages.h"
#include "serveradmin/app/StorageMove.h"
#include "serveradmin/app/AdminDialogSupport.h"
#include "serveradmin/app/u_dbvacuum.h"
#include "serveradmin/app/u_storagechange.h"
#include "serveradmin/app/u_userrecover.h"

// Q_INIT_RESOURCE cannot be used inside a namespace, so it sits in this file-scope function that
// the constructor calls.
static void InitAdminResources() { Q_INIT_RESOURCE(kvbadmin); }

namespace kelvara {

// Set at the end of the constructor; the destructor clears it only while it still points at that
// window.
TKvbAdminForm* KvbAdminForm = nullptr;

namespace {

// One row per admin page: the header tab text, the tab icon index, the page caption and the help
// file.
struct TPageInfo {
  const char* Tab;  // null: no tab
  int Icon;
  const char* Caption;
  const char* Help;
};

// Row order is page index order. The constructor adds pages by index, and the header gets a tab
// for each row with a Tab text in the same order. The tabless Archives row must stay last so that
// tab and page indexes match.
constexpr TPageInfo kPages[kAdminPageCount] = {
    {"Accounts", 0, "Accounts", "accounts.html"},
    {"Backup Jobs", 22, "Job Deployment", "jobs.html"},
    {"Settings", 1, "Settings", "settings.html"},
    {"Storage", 2, "Storage", "storage.html"},
    {"Backup History", 10, "History", "backuphistory.html"},
    {"Reporting", 21, "Reporting", "reporting.html"},
    {"Statistics", 3, "Statistics", "backupstats.html"},
    {"Maintenance", 13, "Repair", "repair.html"},
    {nullptr, -1, "Archives", "archivelist.html"},
};

// Shown when a maintenance action finds the service running.
const QString kStopFirstText = QStringLiteral("Please stop the KelvaraBackup Service before continuing.");
// A server holds the home's lock while the service is not running: one started by hand, which
// the tool's service buttons cannot stop.
const QString kOutsideServiceText = QStringLiteral(
    "A KelvaraBackup server is running from this folder outside the service; stop it where it was "
    "started.");
// Shown on closing with a pending restart while the server runs outside the service.
const QString kOutsideRestartText = QStringLiteral(
    "A KelvaraBackup server is running from this folder outside the service; restart it where it "
    "was started for the modified configuration to become active.");

}  // namespace

// Any index outside the page table, such as -1, falls back to the main index topic.
QString AdminPageHelpTopic(int Page) {
  if (Page < 0 || Page >= kAdminPageCount) return QStringLiteral("index.html");
  return QString::fromLatin1(kPages[Page].Help);
}

// Screens under 1280 wide are maximised. Wider ones taller than 600 get an 800x600 window centred
// in them: a 1920x1080 area at 0,0 gives (560, 240, 800, 600). A wide screen at most 600 high
// keeps the current size.
TAdminPlacement AdminWindowPlacement(const QRect& Screen) {
  TAdminPlacement p;
  if (Screen.width() < 1280) {
    p.Maximize = true;
  } else if (Screen.height() > 600) {
    p.Resize = true;
    p.Geometry = QRect(Screen.left() + (Screen.width() - 800) / 2,
                       Screen.top() + (Screen.height() - 600) / 2, 800, 600);
  }
  return p;
}

// Any state not listed reads as unknown.
QString ServiceStateText(int State) {
  switch (State) {
    case platform::SERVICE_STOPPED: return QStringLiteral("Service Stopped");
    case platform::SERVICE_START_PENDING: return QStringLiteral("Service Starting up...");
    case platform::SERVICE_STOP_PENDING: return QStringLiteral("Service Stopping...");
    case platform::SERVICE_RUNNING: return QStringLiteral("Service Running");
    case platform::SERVICE_CONTINUE_PENDING: return QStringLiteral("Service Continuing...");
    case platform::SERVICE_PAUSE_PENDING: return QStringLiteral("Service Pausing...");
    case platform::SERVICE_PAUSED: return QStringLiteral("Service Paused");
    default: return QStringLiteral("Unknown Service Status");
  }
}

// Zero and one have their own wording; any other count is shown as a number with the plural.
QString ClientCountText(uint32_t Count) {
  if (Count == 0) return QStringLiteral("No Clients Connected");
  if (Count == 1) return QStringLiteral("1 Client Connected");
  return QStringLiteral("%1 Clients Connected").arg(Count);
}

// ---- TServiceStartStopThread ----

TServiceStartStopThread::TServiceStartStopThread(TKvbAdminForm* Form,
                                                 platform::ServiceControl& Control, bool Stop,
                                                 bool Start)
    : form_(Form), control_(Control), stop_(Stop), start_(Start) {}

// Joins, so the form's destructor waits here for a start or stop still in progress.
TServiceStartStopThread::~TServiceStartStopThread() {
  if (thread_.joinable()) thread_.join();
}

// Execute uses form_ and control_, so both must stay valid until the thread ends.
void TServiceStartStopThread::Resume() { thread_ = std::thread([this] { Execute(); }); }

// Stops first, then pauses one second when both were asked for (a restart), then starts. Only the
// start's result is passed back.
void TServiceStartStopThread::Execute() {
  if (stop_) platform::StopServiceAndWait(control_, kAdminServiceName);  // failures show in the poll
  if (stop_ && start_) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  bool startFailed = false;
  if (start_) startFailed = !platform::StartServiceAndWait(control_, kAdminServiceName);
  // The failure box belongs to the GUI thread; the window shows it before its next poll.
  QMetaObject::invokeMethod(
      form_, [form = form_, startFailed] { form->ServiceThreadDone(startFailed); },
      Qt::QueuedConnection);
}

// ---- TKvbAdminForm ----

TKvbAdminForm::TKvbAdminForm(std::shared_ptr<platform::ServiceControl> Control, QWidget* parent)
    : TKelvaraMainForm(parent), control_(std::move(Control)) {
  InitAdminResources();
  // Without a control from the caller, the systemd one is used.
  if (!control_) control_ = std::make_shared<platform::SystemdServiceControl>();
  setWindowTitle(QStringLiteral("KelvaraBackup Server Configuration Manager"));
  resize(782, 604);
  setMinimumSize(782, 470);

  const TAdminFrame frame = BuildAdminFrame(this, QStringLiteral("Configuration & Administration"));
  versionLabel_ = new QLabel(frame.Header);
  QPalette grey = versionLabel_->palette();
  grey.setColor(QPalette::WindowText, QColor(110, 110, 110));
  versionLabel_->setPalette(grey);
  frame.Texts->addWidget(versionLabel_);
  tabbedHeader_ = frame.Tabs;
  pageControl_ = new TWizardPageControl(frame.Central);
  frame.Layout->addWidget(pageControl_, 1);
  // The status panel is built here, before the icon providers below set its buttons' faces.
  frame.Layout->addWidget(BuildStatusPanel(frame.Central));
  setCentralWidget(frame.Central);

  // 1. The screen rule.
  ApplyPlacement();

  // 3. The statistics boxes.
  settingsPages_ = new TAdminSettingsPages(this);
  // The storage page opens its folder dialog through this callback to the window.
  settingsPages_->OpenStorageFolderDialog = [this] { ShowStorageChange(*this); };
  historyPages_ = new TAdminHistoryPages(this);
  // Pages are added in index order, so the page control's tab index equals the page constant. The
  // statistics combo boxes and the job and accounts pages used further down exist only after this
  // loop.
  for (int page = 0; page < kAdminPageCount; ++page) {
    if (page == pgStatistics) AddPage(kPages[page].Caption, BuildStatisticsPage());
    else if (page == pgRepair) AddPage(kPages[page].Caption, BuildRepairPage());
    else if (page == pgJobs) AddPage(kPages[page].Caption, jobPage_ = new TJobDeploymentPage(*this));
    else if (page == pgAccounts) AddPage(kPages[page].Caption, accountsPage_ = new TAccountsPage(this));
    else if (page == pgSettings) AddPage(kPages[page].Caption, settingsPages_->BuildSettingsPage());
    else if (page == pgStorage) AddPage(kPages[page].Caption, settingsPages_->BuildStoragePage());
    else if (page == pgReporting) AddPage(kPages[page].Caption, settingsPages_->BuildReportingPage());
    else if (page == pgHistory) AddPage(kPages[page].Caption, historyPages_->BuildHistoryPage());
    else if (page == pgArchives) AddPage(kPages[page].Caption, historyPages_->BuildArchivesPage());
    else AddPage(kPages[page].Caption);
  }
  // Errors of the archive list are caught and shown by RunShowingErrors instead of leaving the
  // slot.
  connect(settingsPages_->ShowArchivesButton, &QPushButton::clicked, this,
          [this] { RunShowingErrors([this] { historyPages_->AlphaGfxButton13Click(); }, this); });
  pageControl_->Loaded();
  const QDate today = QDate::currentDate();
  // Month names follow the current locale; index 0 is January.
  for (int m = 1; m <= 12; ++m)
    statMonthCombobox_->addItem(QLocale().monthName(m, QLocale::LongFormat));
  statMonthCombobox_->setMaxVisibleItems(13);
  statMonthCombobox_->setCurrentIndex(today.month() - 1);
  // Seven years around the current one: for year Y the items run from Y-3 to Y+3, and index 3
  // selects Y. The previous and next buttons stop at the ends of this list.
  for (int y = today.year() - 3; y <= today.year() + 3; ++y)
    statYearCombobox_->addItem(QString::number(y));
  statYearCombobox_->setCurrentIndex(3);

  // 4. The server's status block, when a server made it: a reader never makes it itself.
  IPCOpenExisting(kServerIPCName);

  // 5. The icon strips of the resource library and the window's own picture.
  if (!ResourceLibrary() && !LoadResourceLibrary())
    throw std::runtime_error("Could not load resource library.");
  // Three providers for the icon strips: small list icons, tab icons, and greyed tab icons that go
  // to the settings pages.
  smallIconProvider_ = new TAlphaIconProvider(this);
  smallIconProvider_->SetResourceID(QStringLiteral("smallicons"));
  tabIconProvider_ = new TAlphaIconProvider(this);
  tabIconProvider_->SetResourceID(QStringLiteral("tabicons"));
  tabDisabledIconProvider_ = new TAlphaIconProvider(this);
  tabDisabledIconProvider_->SetResourceID(QStringLiteral("tabiconsdisabled"));
  tabbedHeader_->SetIcons(tabIconProvider_);
  settingsPages_->SetIconProviders(tabIconProvider_, tabDisabledIconProvider_);
  // Only rows with a tab text get a header tab.
  for (const TPageInfo& page : kPages)
    if (page.Tab) tabbedHeader_->Headers().Add(QString::fromLatin1(page.Tab), page.Icon);
  // The service buttons wear faces of the button strip "alphabuttons": the 32-pixel "smallicons"
  // drawn at 16 pixels, and its stop picture, a pale square, showed as blank squares.
  buttonIconProvider_ = new TAlphaIconProvider(this);
  buttonIconProvider_->SetResourceID(QStringLiteral("alphabuttons"));
  // PollServiceState picks the start/stop button's icon index for each state; the restart button's
  // is fixed here.
  svcStartStopButton_->SetIconsNormal(buttonIconProvider_);
  svcRestartButton_->SetIconsNormal(buttonIconProvider_);
  svcRestartButton_->SetIconIndex(kRestartServiceIcon);

  // 7. The databases of the server's config folder. The folder is checked first: an empty one
  // would open databases in the working folder.
  const std::string installDir = GetServerInstallDir();
  // Throwing here means the window is never created. A reason from LocalServerRefusal is preferred
  // as the message.
  if (installDir.empty()) {
    // A recorded home that cannot be used is named with its reason; nothing is made elsewhere.
    if (const std::string refusal = LocalServerRefusal(); !refusal.empty()) throw std::runtime_error(refusal);
    throw std::runtime_error("Internal consistency failure: no server installation folder.");
  }
  const std::filesystem::path config = std::filesystem::path(installDir) / "config";
  // create_directories throws if the config folder cannot be made.
  std::filesystem::create_directories(config);
  configDB_ = std::make_unique<TKelvaraConfigDatabase>();
  configDB_->Open(config);
  eventDB_ = std::make_unique<TKelvaraEventDatabase>();
  // When Open returns true, the note that EmptiedFileNote builds for the config folder is appended
  // to the log in the log folder.
  if (eventDB_->Open(config)) {
    try {
      TKelvaraService::AppendLogLine(std::filesystem::path(installDir) / "log",
                                     TKelvaraEventDatabase::EmptiedFileNote(config));
    } catch (const std::exception&) {
      // The history is made anew either way; a log that cannot be written is no reason to
      // keep the window from the settings.
    }
  }

  // 8. The settings loaders of the later pages start the timers and poll once; until they
  // exist the frame does that itself.
  svcCheckTimer_ = new QTimer(this);
  // Exceptions from the poll are swallowed here because PollServiceState has already shown its
  // lock error before rethrowing; the timer keeps running.
  svcCheckTimer_->setInterval(1000);
  connect(svcCheckTimer_, &QTimer::timeout, this, [this] {
    // A failed lock was shown in its box; the next tick tries again.
    try {
      PollServiceState();
    } catch (const std::exception&) {
    }
  });
  svcCheckTimer_->start();

  // 9. The storage database; a storage move killed after its switch is ended first.
  try {
    // Errors of finishing the move are ignored. The folder is read again below, so the storage
    // database opens wherever the configuration names after FinishStorageMove.
    FinishStorageMove(configDB_->GetStorageFolder());
  } catch (const std::exception&) {
  }
  ReopenStorageDB(configDB_->GetStorageFolder());
  // The account list needs the storage database opened just above.
  accountsPage_->LoadUserList();

  // 8. The pages' settings, now that the storage database exists for the storage values.
  settingsPages_->LoadReportingSettings();
  settingsPages_->LoadSettings();
  // Storage information refreshes every 10 s, with errors shown by RunShowingErrors.
  diskSpaceCheckTimer_ = new QTimer(this);
  diskSpaceCheckTimer_->setInterval(10000);
  connect(diskSpaceCheckTimer_, &QTimer::timeout, this,
          [this] { RunShowingErrors([this] { settingsPages_->RefreshStorageInfo(); }, this); });
  diskSpaceCheckTimer_->start();

  // 10.-12.
  restartPending_ = false;
  // With restartPending_ reset just above, the window opens with no pending restart and the change
  // panel hidden, whatever the loaders did.
  settingsPages_->ConfigChangedPanel->hide();
  // Timers fire only from the event loop, after the constructor returns, so the polls see
  // installDir_ set here.
  installDir_ = installDir;
  versionText_ = GetVersionText();
  versionLabel_->setText(versionText_);

  // 13. The first tick polls and shows the window.
  startupTimer_ = new QTimer(this);
  // The window is shown from this tick, after the first poll has filled the status line.
  startupTimer_->setSingleShot(true);
  startupTimer_->setInterval(50);
  connect(startupTimer_, &QTimer::timeout, this, [this] {
    RunShowingErrors([this] { StartupTimerTimer(); }, this);
  });
  startupTimer_->start();

  connect(tabbedHeader_, &TTabbedHeader::OnTabChange, this,
          [this] { RunShowingErrors([this] { TabbedHeader1TabChange(); }, this); });
  auto* help = new QShortcut(QKeySequence(Qt::Key_F1), this);
  help->setContext(Qt::WindowShortcut);
  // F1 opens the help topic of the current page.
  connect(help, &QShortcut::activated, this, [this] { ShowHelp(this, HelpTopic()); });
  Localize();
  KvbAdminForm = this;
  RegisterAdminWindow(kAdminFormClass, this);
}

// The service thread is joined first, because it uses *control_, which is destroyed only after
// this body. It must also finish before IPC and the databases close.
TKvbAdminForm::~TKvbAdminForm() {
  if (KvbAdminForm == this) KvbAdminForm = nullptr;
  serviceThread_.reset();  // waits for a running start or stop
  IPCClose();
  storageDB_.reset();
  if (eventDB_) eventDB_->Close();
  if (configDB_) configDB_->Close();
}

QWidget* TKvbAdminForm::BuildStatusPanel(QWidget* parent) {
  auto* panel = new QWidget(parent);
  panel->setFixedHeight(44);
  auto* row = new QHBoxLayout(panel);
  row->setContentsMargins(12, 6, 12, 6);
  auto* caption = new QLabel(QStringLiteral("Status"), panel);
  QFont bold = caption->font();
  bold.setBold(true);
  caption->setFont(bold);
  statusLabel_ = new QLabel(panel);
  statusLabel_->setMinimumWidth(320);
  // The text about a server started by hand is longer than a line beside the buttons.
  statusLabel_->setWordWrap(true);
  svcStartStopButton_ = new TAlphaGfxButton(panel);
  svcStartStopButton_->setMinimumSize(150, 30);
  svcStartStopButton_->SetCaption(QStringLiteral("Stop Service"));
  svcRestartButton_ = new TAlphaGfxButton(panel);
  svcRestartButton_->setMinimumSize(160, 30);
  svcRestartButton_->SetCaption(QStringLiteral("Restart Service"));
  // Restart starts hidden; PollServiceState shows it only while the unit runs.
  svcRestartButton_->setVisible(false);
  row->addWidget(caption);
  row->addSpacing(8);
  row->addWidget(statusLabel_, 1);
  row->addWidget(svcRestartButton_);
  row->addWidget(svcStartStopButton_);
  connect(svcStartStopButton_, &QPushButton::clicked, this,
          [this] { RunShowingErrors([this] { SvcStartStopButtonClick(); }, this); });
  connect(svcRestartButton_, &QPushButton::clicked, this,
          [this] { RunShowingErrors([this] { SvcRestartButtonClick(); }, this); });
  return panel;
}

// Content is reparented into the page under a bold caption; without content, the page holds just
// the caption. Each call adds the next tab, so its index is the number of pages added before it.
QWidget* TKvbAdminForm::AddPage(const QString& Caption, QWidget* Content) {
  auto* page = new QWidget(pageControl_);
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(16, 12, 16, 12);
  auto* caption = new QLabel(Caption, page);
  QFont f = caption->font();
  f.setPointSize(12);
  f.setBold(true);
  caption->setFont(f);
  layout->addWidget(caption);
  if (Content) {
    Content->setParent(page);
    layout->addWidget(Content, 1);
  } else {
    layout->addStretch(1);
  }
  pageControl_->addTab(page, Caption);
  return page;
}

QWidget* TKvbAdminForm::BuildStatisticsPage() {
  // Built without a parent; AddPage reparents it.
  auto* page = new QWidget();
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* top = new QHBoxLayout();
  statPrevButton_ = new TAlphaGfxButton(page);
  statPrevButton_->SetCaption(QStringLiteral("<"));
  statPrevButton_->setFixedSize(30, 25);
  statMonthCombobox_ = new QComboBox(page);
  statMonthCombobox_->setMinimumWidth(120);
  statYearCombobox_ = new QComboBox(page);
  statNextButton_ = new TAlphaGfxButton(page);
  statNextButton_->SetCaption(QStringLiteral(">"));
  statNextButton_->setFixedSize(30, 25);
  showStatisticsButton_ = new TAlphaGfxButton(page);
  showStatisticsButton_->SetCaption(QStringLiteral("Show Statistics"));
  showStatisticsButton_->setMinimumSize(120, 25);
  top->addWidget(statPrevButton_);
  top->addWidget(statMonthCombobox_);
  top->addWidget(statYearCombobox_);
  top->addWidget(statNextButton_);
  top->addSpacing(12);
  top->addWidget(showStatisticsButton_);
  top->addStretch();
  layout->addLayout(top);

  auto* radios = new QHBoxLayout();
  const char* radioTexts[3] = {"Incoming traffic per day", "Outgoing traffic per day",
                               "Number of archives created per day"};
  for (int i = 0; i < 3; ++i) {
    statRadio_[i] = new QRadioButton(QString::fromLatin1(radioTexts[i]), page);
    radios->addWidget(statRadio_[i]);
    connect(statRadio_[i], &QRadioButton::clicked, this,
            [this] { RunShowingErrors([this] { LoadStatistics(); }, this); });
  }
  // Incoming traffic is the default chart.
  statRadio_[0]->setChecked(true);
  radios->addStretch();
  layout->addLayout(radios);

  chartImage_ = new QLabel(page);
  // DrawChart sizes its image from this label, so this fixes the chart's pixel size.
  chartImage_->setFixedSize(569, 200);
  chartImage_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  layout->addWidget(chartImage_);

  auto* values = new QGridLayout();
  const char* valueTexts[3] = {"Average Value", "Peak Value", "Monthly Sum"};
  // Pointers to the three members let one loop create and place their value labels.
  QLabel** targets[3] = {&statAverage_, &statPeak_, &statSum_};
  for (int i = 0; i < 3; ++i) {
    auto* caption = new QLabel(QString::fromLatin1(valueTexts[i]), page);
    *targets[i] = new QLabel(page);
    (*targets[i])->setMinimumWidth(240);
    values->addWidget(caption, i, 0);
    values->addWidget(*targets[i], i, 1);
  }
  values->setColumnMinimumWidth(0, 120);
  values->setColumnStretch(2, 1);
  layout->addLayout(values);
  layout->addStretch(1);

  // activated fires only on a user's choice, not on setCurrentIndex, so the previous and next
  // buttons call LoadStatistics themselves.
  auto reload = [this] { RunShowingErrors([this] { LoadStatistics(); }, this); };
  connect(statMonthCombobox_, QOverload<int>::of(&QComboBox::activated), this, reload);
  connect(statYearCombobox_, QOverload<int>::of(&QComboBox::activated), this, reload);
  connect(showStatisticsButton_, &QPushButton::clicked, this, reload);
  connect(statPrevButton_, &QPushButton::clicked, this,
          [this] { RunShowingErrors([this] { AlphaGfxButton1Click(); }, this); });
  connect(statNextButton_, &QPushButton::clicked, this,
          [this] { RunShowingErrors([this] { AlphaGfxButton2Click(); }, this); });
  return page;
}

// Both panels call their handler through RunShowingErrors, so an exception becomes an error box.
QWidget* TKvbAdminForm::BuildRepairPage() {
  auto* page = new QWidget();
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  // One panel per action: its text and its button on the right.
  auto addPanel = [&](const QString& Title, const QString& Text, const QString& Caption,
                      void (TKvbAdminForm::*Handler)()) {
    auto* panel = new QGroupBox(Title, page);
    auto* row = new QHBoxLayout(panel);
    auto* text = new QLabel(Text, panel);
    text->setWordWrap(true);
    auto* button = new TAlphaGfxButton(panel);
    button->SetCaption(Caption);
    button->setMinimumSize(100, 28);
    row->addWidget(text, 1);
    row->addWidget(button, 0, Qt::AlignTop);
    layout->addWidget(panel);
    connect(button, &QPushButton::clicked, this,
            [this, Handler] { RunShowingErrors([this, Handler] { (this->*Handler)(); }, this); });
    return button;
  };
  recoverButton_ = addPanel(
      QStringLiteral("Recover Account Names"),
      QStringLiteral("Creates accounts for the users that own archives in the storage folder but "
                     "have no account. The service must be stopped."),
      QStringLiteral("Recover"), &TKvbAdminForm::AlphaGfxButton14Click);
  rebuildButton_ = addPanel(
      QStringLiteral("Restructure Storage Database"),
      QStringLiteral("Rebuilds the archive catalogue and the index database of every account "
                     "to reclaim unused space. The service must be stopped."),
      QStringLiteral("Rebuild"), &TKvbAdminForm::AlphaGfxButton15Click);
  layout->addStretch(1);
  return page;
}

// An oversize window is first shrunk to the available area and centred. For example, 782x604 on a
// 1366x560 area becomes 782x560 at x 292. That area is wide but not taller than 600, so no further
// rule applies. Maximising is queued, so it is applied from the event loop, after the constructor.
void TKvbAdminForm::ApplyPlacement() {
  // Falls back to the primary screen before the window has one; with no screen at all, nothing is
  // placed.
  QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  const TAdminPlacement p = AdminWindowPlacement(area);
  // The designed size never passes the screen's available area, also before (or without) the
  // window manager maximising the window.
  if (width() > area.width() || height() > area.height()) {
    const QSize fit = size().boundedTo(area.size());
    setGeometry(QRect(area.left() + (area.width() - fit.width()) / 2, area.top() + (area.height() - fit.height()) / 2,
                      fit.width(), fit.height()));
  }
  if (p.Maximize) {
    QMetaObject::invokeMethod(this, [this] { setWindowState(windowState() | Qt::WindowMaximized); },
                              Qt::QueuedConnection);
  } else if (p.Resize) {
    setGeometry(p.Geometry);
  }
}

QString TKvbAdminForm::GetVersionText() {
  return QStringLiteral("v%1.%2.%3.%4")
      .arg(KELVARA_ADMIN_VERSION_MAJOR)
      .arg(KELVARA_ADMIN_VERSION_MINOR)
      .arg(KELVARA_ADMIN_VERSION_RELEASE)
      .arg(KELVARA_ADMIN_VERSION_BUILD);
}

void TKvbAdminForm::StartupTimerTimer() {
  startupTimer_->stop();
  PollServiceState();
  show();
}

// Where systemd does not run, the status line says how the server of this home is started.
QString TKvbAdminForm::NoServiceManagerText() const {
  // Trailing slashes are trimmed, except from a lone root. A path with any character besides
  // letters, digits, '/', '.', '_' and '-' is put in single quotes, so /srv/kv/ prints as /srv/kv
  // and /srv/my kv as '/srv/my kv'.
  std::string home = installDir_;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-") !=
      std::string::npos)
    home = "'" + home + "'";
  return QStringLiteral("systemd is not running here, so the service cannot be started. Start the "
                        "server by hand: KELVARA_HOME=%1 kelvarasvc")
      .arg(QString::fromStdString(home));
}

// Redraws only when the state, the client count or the outside-server flag changed since the last
// poll, or after lastServiceState_ was reset to -1.
void TKvbAdminForm::PollServiceState() {
  platform::TServiceStatus status;
  // Once systemd is known to be absent the control answers at once, without systemctl.
  if (platform::QueryServiceState(*control_, kAdminServiceName, status)) {
    uint32_t clients = 0;
    try {
      // No block, no server that counts clients: the mutex is not made for nothing either.
      if (IPCPresent()) {
        // The guard holds the shared lock while the block is read.
        IPCLockGuard lock;
        if (void* block = IPCData()) clients = ReadIPCData(block).ClientCount;
      }
    } catch (const std::exception& e) {
      // The box is shown here and the exception rethrown, so each caller decides whether to go on.
      KelvaraMessageBox(QStringLiteral("lockmap failed: ") + QString::fromUtf8(e.what()),
                        QStringLiteral("Error"), TMessageBoxButtons::OK, mrNone,
                        TMessageBoxIcon::Error, this);
      throw;
    }
    const int state = status.CurrentState;
    // A stopped unit with the home lock taken means a server started by hand.
    const bool outside = state == platform::SERVICE_STOPPED && HomeLockTaken();
    if (state == lastServiceState_ && clients == lastClientCount_ && outside == lastOutsideService_) return;
    lastServiceState_ = state;
    lastClientCount_ = clients;
    lastOutsideService_ = outside;
    QString text = outside ? kOutsideServiceText : ServiceStateText(state);
    // While a service thread exists, the buttons stay disabled as StartServiceThread left them;
    // only the text changes.
    if (!serviceThread_) {
      // Stopped offers Start. Running or paused offers Stop, with the client count appended, as in
      // "Service Running, 2 Clients Connected". Pending states leave the button as it was.
      if (state == platform::SERVICE_STOPPED) {
        svcStartStopButton_->SetCaption(QStringLiteral("Start Service"));
        svcStartStopButton_->SetIconIndex(kStartServiceIcon);
        svcStartStopButton_->setVisible(true);
        // The service cannot start on a home another server holds.
        svcStartStopButton_->setEnabled(!outside);
      } else if (state == platform::SERVICE_RUNNING || state == platform::SERVICE_PAUSED) {
        svcStartStopButton_->SetCaption(QStringLiteral("Stop Service"));
        svcStartStopButton_->SetIconIndex(kStopServiceIcon);
        svcStartStopButton_->setVisible(true);
        svcStartStopButton_->setEnabled(true);
        text += QStringLiteral(", ") + ClientCountText(clients);
      }
      svcRestartButton_->setVisible(state == platform::SERVICE_RUNNING);
      svcRestartButton_->setEnabled(true);
    }
    statusLabel_->setText(text);
    return;
  }
  // The query failed: the unit is missing or no service manager runs.
  const bool outside = HomeLockTaken();
  const bool noManager = control_->ManagerAbsent();
  // Redrawn only on entering this state or when the lock or manager flag changes. Storing -1 lets
  // repeated failures pass without redrawing.
  if (lastServiceState_ >= 0 || outside != lastOutsideService_ || noManager != lastManagerAbsent_) {
    // A server holding the lock takes precedence over a missing manager in the text.
    statusLabel_->setText(outside     ? kOutsideServiceText
                          : noManager ? NoServiceManagerText()
                                      : QStringLiteral("Service not found!"));
    svcStartStopButton_->setVisible(false);
    svcRestartButton_->setVisible(false);
    lastServiceState_ = -1;
    lastOutsideService_ = outside;
    lastManagerAbsent_ = noManager;
  }
}

// Marks the restart that closeEvent offers when the window closes.
void TKvbAdminForm::FlagSettingsChanged() {
  settingsPages_->ShowSettingsSaveBar();
  restartPending_ = true;
}

void TKvbAdminForm::ReopenStorageDB(const std::string& Folder) {
  // The old database is destroyed before the new one opens the same folder, so the two never
  // overlap.
  storageDB_.reset();
  storageDB_ = std::make_unique<TKelvaraStorageDatabase>(Folder);
  storageDB_->SetStorageAuth(configDB_->GetStorageAuthUser(), configDB_->GetStorageAuthPassword());
}

// The buttons stay disabled until ServiceThreadDone resets the thread and a poll redraws them.
void TKvbAdminForm::StartServiceThread(bool Stop, bool Start) {
  svcStartStopButton_->setEnabled(false);
  svcRestartButton_->setEnabled(false);
  serviceThread_ = std::make_unique<TServiceStartStopThread>(this, *control_, Stop, Start);
  serviceThread_->Resume();
  // A start takes up the saved settings (the Settings page's save bar arrives with that page).
  restartPending_ = false;
}

void TKvbAdminForm::SvcStartStopButtonClick() {
  if (serviceThread_) return;
  // Confirmation is asked only when stopping a running service that has clients.
  if (lastClientCount_ > 0 && lastServiceState_ == platform::SERVICE_RUNNING &&
      KelvaraMessageBox(QStringLiteral("There are clients connected to the backup server, are you "
                                       "sure you want to shut the KelvaraBackup service down?"),
                        QStringLiteral("Confirmation"), TMessageBoxButtons::YesNo, mrNo,
                        TMessageBoxIcon::Warning, this) != mrYes)
    return;
  // A stopped unit is started and any other state is stopped: running gives (true, false), stopped
  // gives (false, true).
  const bool stopped = lastServiceState_ == platform::SERVICE_STOPPED;
  StartServiceThread(!stopped, stopped);
}

void TKvbAdminForm::SvcRestartButtonClick() {
  if (serviceThread_) return;
  // Restart asks whenever the last poll counted clients, whatever the state.
  if (lastClientCount_ > 0 &&
      KelvaraMessageBox(QStringLiteral("There are clients connected to the backup server, are you "
                                       "sure you want to restart the KelvaraBackup service now?"),
                        QStringLiteral("Confirmation"), TMessageBoxButtons::YesNo, mrNo,
                        TMessageBoxIcon::Warning, this) != mrYes)
    return;
  StartServiceThread(true, true);
}

// The thread has posted its last call, so the reset joins at once. With -1 stored, the poll below
// redraws the status and re-enables the buttons. With closing_ set, the close begun in closeEvent
// is finished instead. Both flags are cleared first, so closeEvent neither ignores the close nor
// asks again.
void TKvbAdminForm::ServiceThreadDone(bool StartFailed) {
  if (StartFailed)
    ShowErrorBox(QStringLiteral("Could not start the KelvaraBackup service application!\r\n\r\n"
                                "Please check the service's journal for error messages "
                                "(journalctl -u KelvaraService, systemctl status KelvaraService)."),
                 QStringLiteral("Error"), this);
  serviceThread_.reset();
  lastServiceState_ = -1;
  if (closing_) {
    closing_ = false;
    restartPending_ = false;
    close();
    return;
  }
  PollServiceState();
}

// The server lock file of the config folder shows a server running from this home.
bool TKvbAdminForm::HomeLockTaken() const {
  return ServerLockTaken(std::filesystem::path(installDir_) / "config");
}

// A state of 0 or below counts as not running, as does a stopped unit; that includes the -1 left
// by a failed query or a finished service action.
bool TKvbAdminForm::ServiceNotRunning() const {
  return lastServiceState_ <= 0 || lastServiceState_ == platform::SERVICE_STOPPED;
}

bool TKvbAdminForm::ServiceStoppedForMaintenance() {
  // The unit's state alone misses a server started by hand; its lock file does not.
  return ServiceNotRunning() && !HomeLockTaken();
}

bool TKvbAdminForm::ServerRunsOutsideService() const { return ServiceNotRunning() && HomeLockTaken(); }

void TKvbAdminForm::ShowStopServerFirst() {
  ShowErrorBox(ServerRunsOutsideService() ? kOutsideServiceText : kStopFirstText, QStringLiteral("Error"), this);
}

// The stopped check comes first, then the storage database must exist and be available. Each
// refusal shows its box and returns false.
bool TKvbAdminForm::StorageReadyForMaintenance() {
  if (!ServiceStoppedForMaintenance()) {
    ShowStopServerFirst();
    return false;
  }
  if (!storageDB_ || !storageDB_->IsAvailable()) {
    KelvaraMessageBox(QStringLiteral("Storage Folder is currently unavailable."),
                      QStringLiteral("Failure"), TMessageBoxButtons::OK, mrNone,
                      TMessageBoxIcon::Error, this);
    return false;
  }
  return true;
}

void TKvbAdminForm::AlphaGfxButton15Click() {
  if (!StorageReadyForMaintenance()) return;
  if (KelvaraMessageBox(QStringLiteral("Are you sure you want to rebuild the storage database?\r\n"
                                       "Please note that this operation can take some time to "
                                       "complete."),
                        QStringLiteral("Warning"), TMessageBoxButtons::YesNo, mrNo,
                        TMessageBoxIcon::Warning, this) != mrYes)
    return;
  // The folder is copied before CloseStorageDB destroys storageDB_. The database is reopened
  // whether the dialog returns or throws.
  const std::filesystem::path folder = storageDB_->StorageFolder();
  CloseStorageDB();  // kelvara.db3 stays closed while it is rebuilt
  try {
    TDBVacuumForm form(this, folder);
    form.ShowModal();
  } catch (...) {
    ReopenStorageDB(folder.string());
    throw;
  }
  ReopenStorageDB(folder.string());
}

void TKvbAdminForm::AlphaGfxButton14Click() {
  if (!StorageReadyForMaintenance()) return;
  // The list is reloaded only after OK with at least one recovered account.
  TUserRecoverForm form(this, *configDB_, *storageDB_);
  // The recovered accounts' rows come from the settings database, with all their fields.
  if (form.ShowModal() == mrOK && !form.Recovered().isEmpty()) accountsPage_->LoadUserList();
}

void TKvbAdminForm::CloseStorageDB() { storageDB_.reset(); }

// Uses the page control's index, so the tabless Archives page gets its own topic.
QString TKvbAdminForm::HelpTopic() const { return AdminPageHelpTopic(pageControl_->TabIndex()); }

// Statistics load on a visit until a chart unit text exists, and history until it has loaded. The
// job list reloads on every visit.
void TKvbAdminForm::TabbedHeader1TabChange() {
  const int page = tabbedHeader_->ActivePage();
  pageControl_->SetTabIndex(page);
  if (page == pgStatistics && chartUnitText_.isEmpty()) LoadStatistics();
  if (page == pgJobs) jobPage_->LoadJobList();
  if (page == pgHistory && !historyPages_->HistoryLoaded()) historyPages_->RefreshHistory();
}

void TKvbAdminForm::LoadStatistics() {
  // Year from the item text, month from index + 1. The checked radio picks the chart, falling back
  // to incoming traffic.
  const int year = statYearCombobox_->currentText().toInt();
  const int month = statMonthCombobox_->currentIndex() + 1;
  const TChartKind kind = statRadio_[1]->isChecked()   ? TChartKind::BytesOut
                          : statRadio_[2]->isChecked() ? TChartKind::Archives
                                                       : TChartKind::BytesIn;
  const TChartMonth m = LoadChartMonth(*configDB_, year, month, kind);
  statAverage_->setText(m.Average);
  statPeak_->setText(m.Peak);
  statSum_->setText(m.Sum);
  chartValues_ = m.Values;
  chartUnitText_ = m.UnitText;
  DrawChart();
}

// The image matches the label's size. The third radio, read at draw time, marks a chart of archive
// counts.
void TKvbAdminForm::DrawChart() {
  chartBitmap_ = QImage(chartImage_->size(), QImage::Format_ARGB32_Premultiplied);
  kelvara::DrawChart(chartBitmap_, chartValues_, chartUnitText_, statRadio_[2]->isChecked());
  chartImage_->setPixmap(QPixmap::fromImage(chartBitmap_));
}

// January of the first listed year is the lower end. January steps to December of the previous
// year (month 0, year 2 becomes month 11, year 1); any other month steps to the one before.
void TKvbAdminForm::AlphaGfxButton1Click() {
  const int month = statMonthCombobox_->currentIndex();
  const int year = statYearCombobox_->currentIndex();
  if (month == 0 && year == 0) return;
  if (month == 0) {
    statMonthCombobox_->setCurrentIndex(11);
    statYearCombobox_->setCurrentIndex(year - 1);
  } else {
    statMonthCombobox_->setCurrentIndex(month - 1);
  }
  LoadStatistics();
}

// December of the last listed year is the upper end. December steps to January of the next year;
// any other month steps to the one after.
void TKvbAdminForm::AlphaGfxButton2Click() {
  const int month = statMonthCombobox_->currentIndex();
  const int year = statYearCombobox_->currentIndex();
  const int lastYear = statYearCombobox_->count() - 1;
  if (month == 11 && year == lastYear) return;
  if (month == 11) {
    statMonthCombobox_->setCurrentIndex(0);
    statYearCombobox_->setCurrentIndex(year + 1);
  } else {
    statMonthCombobox_->setCurrentIndex(month + 1);
  }
  LoadStatistics();
}

// While a restart begun for closing runs, further closes are ignored.
void TKvbAdminForm::closeEvent(QCloseEvent* e) {
  if (closing_) {
    e->ignore();
    return;
  }
  // Unsaved settings: Cancel keeps the window open, No closes at once without the restart
  // question, and Yes closes only if saving succeeds.
  if (settingsPages_->SettingsSaveBarVisible() || settingsPages_->ReportingSaveBarVisible()) {
    const int answer = KelvaraMessageBox(
        QStringLiteral("Configuration has been modified.\r\n\r\nSave changes?"),
        QStringLiteral("Confirmation"), TMessageBoxButtons::YesNoCancel, mrNo,
        TMessageBoxIcon::Question, this);
    if (answer == mrCancel) {
      e->ignore();
      return;
    }
    if (answer == mrNo) {
      e->accept();
      return;
    }
    bool saved = false;
    RunShowingErrors([&] { saved = settingsPages_->SaveSettings(); }, this);
    if (!saved) {
      e->ignore();
      return;
    }
  }
  // With a restart pending, a server started by hand only gets a notice. A known running unit is
  // offered a restart; Yes keeps the window open but disabled until ServiceThreadDone closes it.
  if (restartPending_ && !serviceThread_ && ServerRunsOutsideService()) {
    // The service buttons cannot reach a server started by hand: say where it must restart.
    KelvaraMessageBox(kOutsideRestartText, QStringLiteral("Information"), TMessageBoxButtons::OK,
                      mrNone, TMessageBoxIcon::Information, this);
  } else if (restartPending_ && !serviceThread_ && lastServiceState_ > 0) {
    const int answer = KelvaraMessageBox(
        QStringLiteral("The backup service needs to be restarted for the modified configuration "
                       "to become active. Do you want to restart the service now?"),
        QStringLiteral("Warning"), TMessageBoxButtons::YesNo, mrNo, TMessageBoxIcon::Warning, this);
    if (answer == mrYes) {
      e->ignore();
      StartServiceThread(true, true);
      closing_ = true;
      setEnabled(false);
      return;
    }
  }
  e->accept();
}

}  // namespace kelvara
