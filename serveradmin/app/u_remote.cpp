/*
 * Builds and runs the remote administration window, whose Accounts, Backup Jobs, History and
 * Settings pages show and edit a server's data through a TKelvaraRemoteAdmin component held in
 * admin_. User actions call the component's requests (ListUsers, LoadJobs, LoadEvents, SaveConfig
 * and others), and its answers come back through the On... handlers that ConnectComponent sets,
 * which fill the lists and fields. An answer can replace the component's users and jobs while a
 * dialog is open, so the window keeps its own account copies and, across dialogs, only a job's id
 * and title. Job edits and member changes wait in jobChanges_ until a job list requested after
 * them arrives. The filling_ flag keeps filling the Settings page from raising the "modified"
 * banner, which Save, Revert and closing act on.
 */
#include "serveradmin/app/u_remote.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QMenu>
#include <QPixmap>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

#include "client/app/common/KelvaraMessageBox.h"
#include "client/app/common/ModalResult.h"
#include "client/app/common/SlotGuard.h"
#include "code/DateUtils.h"
#include "code/Tools.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/ElidedLabel.h"
#include "controls/EnhControls.h"
#include "controls/NumEdit.h"
#include "controls/WizardPageControl.h"
#include "controls/tabbedheader.h"
#include "controls/AlphaGraphics.h"
#include "resources/ResourceLibrary.h"
#include "serveradmin/app/AdminDialogSupport.h"
#include "serveradmin/app/AdminProgram.h"
#include "serveradmin/app/DeployedJobLists.h"
#include "serveradmin/app/HistoryView.h"
#include "serveradmin/app/IPFilterEditing.h"
#include "serveradmin/app/IconCheckBoxes.h"
#include "serveradmin/app/u_adduser.h"
#include "serveradmin/app/u_changepass.h"
#include "serveradmin/app/u_jobuseredit.h"
#include "serveradmin/app/u_main.h"
#include "serveradmin/app/u_svjobdetails.h"
#include "serveradmin/app/u_svremjobdetails.h"

// Q_INIT_RESOURCE may not be used inside a namespace, so it sits in this file-level function,
// which the constructor calls first.
static void InitRemoteResources() { Q_INIT_RESOURCE(kvbadmin); }

namespace kelvara {

// Set only at the end of a constructor that did not throw, and cleared by the destructor only
// while it still points at that window.
TKvbRemoteAdminForm* KvbRemoteAdminForm = nullptr;

namespace {

// Conversions between std::string and QString; both directions use UTF-8, so names and
// descriptions keep non-ASCII letters.
QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

// Item data roles: kDataRole holds an account's name on user-list items, and kIDRole holds an
// account or job id as a qlonglong, which is how rows are found again after the lists are
// reloaded.
constexpr int kDataRole = Qt::UserRole;
constexpr int kIDRole = Qt::UserRole + 1;

// The QDateTime is built without a time zone, so it is read as local time; the fields come
// straight from DecodeDateTime.
QDateTime ToQDateTime(TDateTime Value) {
  const DateTimeParts p = DecodeDateTime(Value);
  return QDateTime(QDate(p.year, p.month, p.day), QTime(p.hour, p.minute, p.second));
}

// The long locale date, the separator and the short time, for example the date, then " - ", then
// the time, as the account details show a last logon.
QString DateText(TDateTime Value, const QString& Separator) {
  const QDateTime t = ToQDateTime(Value);
  return QLocale().toString(t.date(), QLocale::LongFormat) + Separator +
         ShortTimeText(t.time());
}

// Plain text format keeps a caption from ever being read as rich text.
QLabel* BoldLabel(const QString& Text, QWidget* Parent) {
  auto* label = new QLabel(Text, Parent);
  label->setTextFormat(Qt::PlainText);
  QFont f = label->font();
  f.setBold(true);
  label->setFont(f);
  return label;
}

// A value of the account details: a name or description of any length is elided, whole in
// its tooltip.
TElidedLabel* ValueLabel(QWidget* Parent) {
  // The 260-pixel minimum keeps the value column readable while TElidedLabel cuts longer text.
  auto* label = new TElidedLabel(Parent);
  label->setMinimumWidth(260);
  return label;
}

// Buttons are at least 26 pixels high and, unless a caller gives another width, 120 pixels wide.
TAlphaGfxButton* Button(const QString& Caption, QWidget* Parent, int MinWidth = 120) {
  auto* b = new TAlphaGfxButton(Parent);
  b->SetCaption(Caption);
  b->setMinimumSize(MinWidth, 26);
  return b;
}

// A flat report list: setRootIsDecorated(false) drops the expand markers, since no row has
// children.
QTreeWidget* ReportList(const QStringList& Columns, QWidget* Parent) {
  auto* list = new QTreeWidget(Parent);
  list->setHeaderLabels(Columns);
  list->setRootIsDecorated(false);
  return list;
}

}  // namespace

// Codes 1, 2, 3 and 10 have names; any other code, such as 0 or 4, reads "Unknown Account Type".
// EditAccountClick hands the dialog only these same four codes.
QString AccountTypeText(int AccountType) {
  switch (AccountType) {
    case 1: return QStringLiteral("Limited User Account");
    case 2: return QStringLiteral("Normal User Account");
    case 3: return QStringLiteral("Power User Account");
    case 10: return QStringLiteral("Administrator Account");
    default: return QStringLiteral("Unknown Account Type");
  }
}

// The component is made before the pages because BuildSettingsPage gives admin_->IPFilters to the
// filter editor. With WA_QuitOnClose off, closing the window does not quit the application by
// itself; closeEvent calls TerminateAdminProgram instead.
TKvbRemoteAdminForm::TKvbRemoteAdminForm(QWidget* parent) : TKelvaraMainForm(parent) {
  InitRemoteResources();
  admin_ = std::make_unique<TKelvaraRemoteAdmin>(poster_);
  setWindowTitle(QStringLiteral("KelvaraBackup Server Configuration Manager"));
  setAttribute(Qt::WA_QuitOnClose, false);
  resize(800, 600);
  // Any exception while building shows its text in a box, ends the admin program and is rethrown,
  // so the global pointer and the window registration below happen only for a window that was
  // built completely.
  try {
    if (!ResourceLibrary() && !LoadResourceLibrary())
      throw std::runtime_error("Could not load resource library.");
    const TAdminFrame frame = BuildAdminFrame(this, QStringLiteral("Remote Administration"));
    QWidget* central = frame.Central;
    QVBoxLayout* layout = frame.Layout;
    BuildHeader(frame);
    tabs_ = frame.Tabs;
    tabIcons_ = new TAlphaIconProvider(this);
    tabIcons_->SetResourceID(QStringLiteral("tabicons"));
    tabDisabledIcons_ = new TAlphaIconProvider(this);
    tabDisabledIcons_->SetResourceID(QStringLiteral("tabiconsdisabled"));
    iconBoxes_ = new TIconCheckBoxes(this);
    iconBoxes_->SetIconProviders(tabIcons_, tabDisabledIcons_);
    tabs_->SetIcons(tabIcons_);
    // The header's tabs are added in the same order as the page control's tabs, so the index
    // ActivePage returns is passed to SetTabIndex unchanged; the second argument of each Add is
    // the tab's picture in "tabicons".
    tabs_->Headers().Add(QStringLiteral("Accounts"), 0);
    tabs_->Headers().Add(QStringLiteral("Backup Jobs"), 22);
    tabs_->Headers().Add(QStringLiteral("History"), 10);
    tabs_->Headers().Add(QStringLiteral("Settings"), 1);
    layout->addWidget(tabs_);
    pages_ = new TWizardPageControl(central);
    pages_->addTab(BuildAccountsPage(), QStringLiteral("Accounts"));
    pages_->addTab(BuildJobsPage(), QStringLiteral("Backup Jobs"));
    pages_->addTab(BuildHistoryPage(), QStringLiteral("History"));
    pages_->addTab(BuildSettingsPage(), QStringLiteral("Settings"));
    pages_->Loaded();
    layout->addWidget(pages_, 1);

    // A light yellow strip, hidden until FlagChanged shows it. Its visibility is the window's only
    // record of unsaved settings: closeEvent asks to save while it is visible.
    banner_ = new QFrame(central);
    banner_->setObjectName(QStringLiteral("BorderPanel11"));
    banner_->setAutoFillBackground(true);
    QPalette yellow = banner_->palette();
    yellow.setColor(QPalette::Window, QColor(255, 255, 225));
    banner_->setPalette(yellow);
    auto* bannerRow = new QHBoxLayout(banner_);
    bannerRow->setContentsMargins(12, 6, 12, 6);
    bannerRow->addWidget(BoldLabel(QStringLiteral("Configuration has been modified."), banner_), 1);
    saveButton_ = Button(QStringLiteral("Save Changes"), banner_);
    revertButton_ = Button(QStringLiteral("Revert"), banner_);
    bannerRow->addWidget(saveButton_);
    bannerRow->addWidget(revertButton_);
    layout->addWidget(banner_);
    banner_->hide();
    setCentralWidget(central);

    // The header's tab change and the banner's two buttons each run inside RunShowingErrors.
    connect(tabs_, &TTabbedHeader::OnTabChange, this, [this] { RunShowingErrors([this] { TabbedHeader1TabChange(); }, this); });
    connect(saveButton_, &QPushButton::clicked, this, [this] { RunShowingErrors([this] { SaveSettings(); }, this); });
    connect(revertButton_, &QPushButton::clicked, this, [this] { RunShowingErrors([this] { RevertSettings(); }, this); });
    // F1 opens the window's help topic from any widget of the window (WindowShortcut).
    auto* help = new QShortcut(QKeySequence(Qt::Key_F1), this);
    help->setContext(Qt::WindowShortcut);
    connect(help, &QShortcut::activated, this, [this] { ShowHelp(this, QString::fromLatin1(kHelpTopic)); });
    // A 10-millisecond single-shot timer that OnSettingsLoaded starts; its handler places the
    // window once the first settings have arrived.
    startupTimer_ = new QTimer(this);
    startupTimer_->setSingleShot(true);
    startupTimer_->setInterval(10);
    connect(startupTimer_, &QTimer::timeout, this, [this] { StartupTimerTimer(); });
    // The component's handlers are set only after every widget they touch exists.
    ConnectComponent();
    Localize();
  } catch (const std::exception& e) {
    // No parent is given, because the window is not built yet.
    KelvaraMessageBox(QStringLiteral("ERROR: ") + QString::fromUtf8(e.what()), QStringLiteral("Error"),
                      TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Error);
    TerminateAdminProgram();
    throw;
  }
  KvbRemoteAdminForm = this;
  RegisterAdminWindow(kRemoteAdminFormClass, this);
}

TKvbRemoteAdminForm::~TKvbRemoteAdminForm() {
  // The guard leaves the pointer alone if another window has been registered in it since.
  if (KvbRemoteAdminForm == this) KvbRemoteAdminForm = nullptr;
  // The component goes first: its events must not reach a half-destroyed window.
  admin_.reset();
}

// Adds a grid of server name and server version to the frame's header row; ShowServerInfo fills
// both after a login, and the name label is elided when the host name is long.
void TKvbRemoteAdminForm::BuildHeader(const TAdminFrame& Frame) {
  QWidget* header = Frame.Header;
  auto* info = new QGridLayout;
  info->addWidget(BoldLabel(QStringLiteral("Server Name"), header), 0, 0);
  info->addWidget(BoldLabel(QStringLiteral("Server Version"), header), 1, 0);
  serverName_ = new TElidedLabel(header);
  serverName_->setMinimumWidth(160);
  serverVersion_ = new QLabel(header);
  serverVersion_->setMinimumWidth(160);
  info->addWidget(serverName_, 0, 1);
  info->addWidget(serverVersion_, 1, 1);
  Frame.Row->insertLayout(Frame.Row->count() - 1, info);  // before the picture
}

// ---------------------------------------------------------------------------------------------
// Component events

void TKvbRemoteAdminForm::ConnectComponent() {
  // guarded copies a handler into a lambda that runs it inside RunShowingErrors. Handlers that
  // only show a message box are set without it.
  TKelvaraRemoteAdmin& a = *admin_;
  auto guarded = [this](std::function<void(TKelvaraRemoteAdmin&)> Handler) {
    return [this, Handler](TKelvaraRemoteAdmin& Sender) { RunShowingErrors([&] { Handler(Sender); }, this); };
  };
  // Each shutdown-wait event lets the event loop run, so the window keeps painting and taking
  // input meanwhile.
  a.OnShutdownWait = [](TKelvaraRemoteAdmin&) { QApplication::processEvents(); };
  // Busy disables the whole window and sets a wait cursor; idle undoes both. Qt stacks override
  // cursors, so each busy event needs one idle event to restore the cursor.
  a.OnThreadBusy = [this](TKelvaraRemoteAdmin&) {
    setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
  };
  a.OnThreadIdle = [this](TKelvaraRemoteAdmin&) {
    setEnabled(true);
    QApplication::restoreOverrideCursor();
  };
  // After a login, the end of the component's thread ends the program, showing the last error
  // first when there is one. endedProgram_ makes this run once and keeps it silent after
  // closeEvent ended the program; the box has no parent while the window is hidden.
  a.OnThreadTerminated = [this](TKelvaraRemoteAdmin& Sender) {
    // A failed connection or login leaves the start-up form for another attempt.
    if (!loggedIn_ || endedProgram_) return;
    const std::string error = Sender.LastError();
    if (!error.empty())
      KelvaraMessageBox(Q(error), QStringLiteral("Critical Error"), TMessageBoxButtons::OK, mrNone,
                        TMessageBoxIcon::Error, isVisible() ? this : nullptr);
    endedProgram_ = true;
    TerminateAdminProgram();
  };
  // The answer's accounts are copied into accounts_ by FillUserList before anything else reads
  // them.
  a.OnUserlist = guarded([this](TKelvaraRemoteAdmin&) { FillUserList(); });
  // The window is shown first so the error box has a visible parent.
  a.OnUserlistFailed = [this](TKelvaraRemoteAdmin& Sender) {
    ShowWhenHidden();
    ShowErrorBox(QStringLiteral("Could not retrieve the user list.\r\n") + Q(Sender.LastError()),
                 QStringLiteral("Error"), this);
  };
  // The list is asked for again so the new account appears in it.
  a.OnAddUserOK = [this](TKelvaraRemoteAdmin&) {
    KelvaraMessageBox(QStringLiteral("Account has been successfully created."), QStringLiteral("Information"),
                      TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Information, this);
    ListUsersAgain();
  };
  a.OnAddUserFailed = [this](TKelvaraRemoteAdmin& Sender) {
    // The server's one answer for a taken name (rplUserExists) also stands for a name it does
    // not accept and for a name whose storage holds an earlier account's archives; only the
    // first shows in the list.
    const QString name = QString::fromStdString(addingAccount_);
    // The name is compared with the server's list ignoring case: adding "Bob" while "bob" is
    // listed counts as listed, and the server's own error text is shown.
    bool listed = false;
    for (int32_t i = 0; i < Sender.Users.Count(); ++i)
      listed = listed || name.compare(Q(Sender.Users.GetItem(i)->UserName), Qt::CaseInsensitive) == 0;
    // Only the account-not-created code, for a name the list does not hold, gets the
    // RemoteNameRefusedText explanation; any other failure shows LastError.
    const bool taken = Sender.LastErrorCode() == static_cast<uint32_t>(ecAccountNotCreated);
    ShowErrorBox(taken && !listed ? RemoteNameRefusedText(name) : Q(Sender.LastError()),
                 QStringLiteral("Error"), this);
  };
  a.OnChangePassOK = [this](TKelvaraRemoteAdmin&) {
    KelvaraMessageBox(QStringLiteral("Account information has been updated successfully."),
                      QStringLiteral("Information"), TMessageBoxButtons::OK, mrNone,
                      TMessageBoxIcon::Information, this);
  };
  a.OnChangePassFailed = [this](TKelvaraRemoteAdmin&) {
    ShowErrorBox(QStringLiteral("Failed to update the account information."), QStringLiteral("Error"), this);
  };
  // The filter check box follows whether the server has any filter, and the banner is hidden
  // because the page now matches the server. IPFilterCheckBoxClick then shows or hides the filter
  // panel to match the check box.
  a.OnIPFiltersLoaded = guarded([this](TKelvaraRemoteAdmin& Sender) {
    FillIPFilterList();
    filling_ = true;
    ipFilterCheck_->setChecked(Sender.IPFilters.Count() > 0);
    filling_ = false;
    IPFilterCheckBoxClick();
    ShowBanner(false);
  });
  a.OnIPFiltersLoadFailed = [this](TKelvaraRemoteAdmin&) {
    ShowWhenHidden();
    ShowErrorBox(QStringLiteral("ERROR: Could not load IP filters."), QStringLiteral("Error"), this);
  };
  // The window first appears when the settings arrive; the start-up timer then places it.
  a.OnSettingsLoaded = guarded([this](TKelvaraRemoteAdmin&) {
    FillSettings();
    ShowBanner(false);
    ShowWhenHidden();
    startupTimer_->start();
  });
  a.OnSettingsLoadFailed = [this](TKelvaraRemoteAdmin&) {
    ShowErrorBox(QStringLiteral("ERROR: Could not load server settings."), QStringLiteral("Error"), this);
  };
  // A save that could not send all its packets ends the session; the changes stay marked.
  a.OnIPFiltersSaveFailed = [this](TKelvaraRemoteAdmin& Sender) {
    // The banner is shown again, so the unsaved changes stay marked and closing still asks to save
    // them.
    ShowBanner(true);
    ShowErrorBox(QStringLiteral("ERROR: Could not save IP filters.\r\n") + Q(Sender.LastError()),
                 QStringLiteral("Error"), this);
  };
  a.OnSettingsSaveFailed = [this](TKelvaraRemoteAdmin& Sender) {
    ShowBanner(true);
    ShowErrorBox(QStringLiteral("ERROR: Could not save server settings.\r\n") + Q(Sender.LastError()),
                 QStringLiteral("Error"), this);
  };
  // The history list is filled, sorted again by the sorter's column, the details follow the
  // selection, and Refresh, disabled by RefreshHistory, works again.
  a.OnEventsLoaded = guarded([this](TKelvaraRemoteAdmin& Sender) {
    LoadingFinished();
    FillEventList(historyList_, Sender.Events);
    sorter_->Resort();
    HistoryListViewSelectItem();
    refreshButton_->setEnabled(true);
  });
  // The loading panel gives way to Refresh again, which is enabled for another attempt.
  a.OnEventLoadFailed = [this](TKelvaraRemoteAdmin&) {
    LoadingFinished();
    refreshButton_->setEnabled(true);
    ShowErrorBox(QStringLiteral("Failed to load the backup history."), QStringLiteral("Error"), this);
  };
  // The skipped files go to the details panel that asked for them through SkippedFilesRequested.
  a.OnSkippedFilesLoaded = guarded([this](TKelvaraRemoteAdmin& Sender) {
    LoadingFinished();
    details_->ShowSkippedFiles(Sender.SkippedFiles);
  });
  a.OnSkippedFilesLoadFailed = [this](TKelvaraRemoteAdmin&) {
    LoadingFinished();
    ShowErrorBox(QStringLiteral("Failed to load the backup job details.\r\n"), QStringLiteral("Error"), this);
  };
  // FillJobList also confirms the job changes waiting for this list.
  a.OnRemoteJobsLoaded = guarded([this](TKelvaraRemoteAdmin&) { FillJobList(); });
}

void TKvbRemoteAdminForm::ShowServerInfo(const QString& Host) {
  loggedIn_ = true;
  const uint32_t v = admin_->ServerVersion;
  serverVersion_->setText(v == 0 ? QStringLiteral("Unknown")
                                 : QStringLiteral("v%1.%2.%3.%4")
                                       .arg(v >> 24)
                                       .arg((v >> 16) & 0xFF)
                                       .arg((v >> 8) & 0xFF)
                                       .arg(v & 0xFF));
  serverName_->setText(Host);
}

void TKvbRemoteAdminForm::ShowWhenHidden() {
  // A no-op when the window is already visible.
  if (!isVisible()) show();
}

// Does nothing once the program is ending or the session is gone. On a screen taller than 600
// pixels, say 1366 x 768 at (0,0), the window goes to (283,84) at 800 x 600; on a lower screen its
// size is cut to the screen and centred.
void TKvbRemoteAdminForm::StartupTimerTimer() {
  startupTimer_->stop();
  if (AdminProgramTerminating() || !admin_->HasSession()) return;
  QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  if (screen) {
    const QRect s = screen->availableGeometry();
    if (s.height() > 600) {
      setGeometry(s.left() + (s.width() - 800) / 2, s.top() + (s.height() - 600) / 2, 800, 600);
    } else {
      // The designed size passes a screen that low: the restored window stays on it.
      const QSize fit = size().boundedTo(s.size());
      setGeometry(s.left() + (s.width() - fit.width()) / 2, s.top() + (s.height() - fit.height()) / 2,
                  fit.width(), fit.height());
    }
  }
  // Lets the geometry set above take effect before the window is maximised.
  QApplication::processEvents();
  // Maximised above 800 pixels of width, and on a smaller screen as the local window is on
  // every screen narrower than 1280 pixels: there the designed 800 x 600 below a title bar
  // would put the banner and its buttons past the screen's bottom.
  if (screen && (screen->availableGeometry().width() > 800 ||
                 AdminWindowPlacement(screen->availableGeometry()).Maximize))
    showMaximized();
  QApplication::processEvents();
  // Runs after the final size is known, because each icon cell's width follows the view's width.
  ArrangeUserIcons();
}

// Shows or hides the banner; its visibility is what closeEvent checks for unsaved changes.
void TKvbRemoteAdminForm::ShowBanner(bool Visible) { banner_->setVisible(Visible); }

void TKvbRemoteAdminForm::FlagChanged() {
  // Every settings control reports its changes here; while filling_ is set, the changes come from
  // filling the page and do not raise the banner.
  if (!filling_) ShowBanner(true);
}

void TKvbRemoteAdminForm::TabbedHeader1TabChange() {
  // refreshButton_'s "tag" property marks that the history has been loaded once: the first visit
  // loads it, and later visits keep the list until Refresh is used. The jobs page empties its list
  // and loads it again on every visit.
  const int page = tabs_->ActivePage();
  pages_->SetTabIndex(page);
  if (page == pgHistory && refreshButton_->property("tag").toInt() == 0) {
    refreshButton_->setProperty("tag", 1);
    RefreshHistory();
  }
  if (page == pgJobs) LoadJobsAgain(true);
}

void TKvbRemoteAdminForm::closeEvent(QCloseEvent* e) {
  // Cancel, or Yes with a save that refuses (filtering on without a filter), keeps the window
  // open; No closes it without saving.
  if (banner_->isVisible()) {
    const int answer = KelvaraMessageBox(QStringLiteral("Configuration has been modified.\r\n\r\nSave changes?"),
                                         QStringLiteral("Confirmation"), TMessageBoxButtons::YesNoCancel,
                                         mrNone, TMessageBoxIcon::Question, this);
    if (answer == mrCancel || (answer == mrYes && !SaveSettings())) {
      e->ignore();
      return;
    }
  }
  e->accept();
  // endedProgram_ is set before the program ends, so OnThreadTerminated shows no box and does not
  // end it a second time.
  endedProgram_ = true;
  TerminateAdminProgram();
}

bool TKvbRemoteAdminForm::eventFilter(QObject* Watched, QEvent* Event) {
  // F5 is acted on when the key is released: on the job list it empties and reloads the jobs, and
  // on the user list it lists the accounts again; both consume the event, and every other event
  // goes to the base class.
  if (Event->type() == QEvent::KeyRelease && static_cast<QKeyEvent*>(Event)->key() == Qt::Key_F5) {
    if (Watched == jobList_) {
      LoadJobsAgain(true);
      return true;
    }
    if (Watched == userList_) {
      ListUsersAgain();
      return true;
    }
  }
  return TKelvaraMainForm::eventFilter(Watched, Event);
}

// ---------------------------------------------------------------------------------------------
// Accounts

QWidget* TKvbRemoteAdminForm::BuildAccountsPage() {
  // The accounts form one column of 32-pixel icons in a 200-pixel list that neither wraps nor lets
  // icons be moved. The details and edit panels stay hidden until an account is selected, and the
  // list stays hidden until FillUserList finds accounts.
  auto* page = new QWidget;
  auto* row = new QHBoxLayout(page);
  row->setContentsMargins(16, 12, 16, 12);
  userList_ = new QListWidget(page);
  userList_->setViewMode(QListView::IconMode);
  userList_->setIconSize(QSize(32, 32));
  userList_->setFlow(QListView::TopToBottom);
  userList_->setWrapping(false);
  userList_->setMovement(QListView::Static);
  userList_->setSpacing(2);
  userList_->setWordWrap(false);
  userList_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  userList_->setFixedWidth(200);
  userList_->setContextMenuPolicy(Qt::CustomContextMenu);
  userList_->installEventFilter(this);
  row->addWidget(userList_);
  auto* right = new QVBoxLayout;
  detailsPanel_ = new QWidget(page);
  auto* grid = new QGridLayout(detailsPanel_);
  grid->addWidget(BoldLabel(QStringLiteral("Account Name"), detailsPanel_), 0, 0);
  grid->addWidget(BoldLabel(QStringLiteral("Account Type"), detailsPanel_), 1, 0);
  grid->addWidget(BoldLabel(QStringLiteral("Last Logon Time"), detailsPanel_), 2, 0);
  grid->addWidget(BoldLabel(QStringLiteral("Last Logon IP"), detailsPanel_), 3, 0);
  accountName_ = ValueLabel(detailsPanel_);
  accountType_ = ValueLabel(detailsPanel_);
  lastLogonTime_ = ValueLabel(detailsPanel_);
  lastLogonIP_ = ValueLabel(detailsPanel_);
  grid->addWidget(accountName_, 0, 1);
  grid->addWidget(accountType_, 1, 1);
  grid->addWidget(lastLogonTime_, 2, 1);
  grid->addWidget(lastLogonIP_, 3, 1);
  grid->setColumnStretch(1, 1);
  right->addWidget(detailsPanel_);
  auto* buttons = new QHBoxLayout;
  addAccount_ = Button(QStringLiteral("Add Account..."), page, 140);
  buttons->addWidget(addAccount_);
  editPanel_ = new QWidget(page);
  auto* editRow = new QHBoxLayout(editPanel_);
  editRow->setContentsMargins(0, 0, 0, 0);
  editAccount_ = Button(QStringLiteral("Edit Account..."), editPanel_, 140);
  editRow->addWidget(editAccount_);
  buttons->addWidget(editPanel_);
  buttons->addStretch(1);
  right->addLayout(buttons);
  right->addStretch(1);
  row->addLayout(right, 1);
  detailsPanel_->hide();
  editPanel_->hide();
  userList_->hide();

  // Selection changes redraw the details; both buttons and the context menu run their actions
  // inside RunShowingErrors.
  connect(userList_, &QListWidget::itemSelectionChanged, this, [this] { UserListViewSelectItem(); });
  connect(addAccount_, &QPushButton::clicked, this, [this] { RunShowingErrors([this] { AddAccountClick(); }, this); });
  connect(editAccount_, &QPushButton::clicked, this, [this] { RunShowingErrors([this] { EditAccountClick(); }, this); });
  connect(userList_, &QWidget::customContextMenuRequested, this, [this](const QPoint& At) {
    QMenu menu(this);
    QAction* add = menu.addAction(QStringLiteral("Add Account..."));
    QAction* edit = menu.addAction(QStringLiteral("Edit Account / Change Password..."));
    // Edit is offered only while SelectedAccount finds the selected name in the window's copy of
    // the accounts.
    edit->setEnabled(SelectedAccount() != nullptr);
    // exec blocks until the menu closes and returns the chosen action, or null when none was
    // chosen.
    QAction* chosen = menu.exec(userList_->viewport()->mapToGlobal(At));
    if (chosen == add) RunShowingErrors([this] { AddAccountClick(); }, this);
    if (chosen == edit) RunShowingErrors([this] { EditAccountClick(); }, this);
  });
  return page;
}

void TKvbRemoteAdminForm::FillUserList() {
  userList_->clear();
  // The window keeps its own copy, looked up by name: the next list replaces (and frees) the
  // component's accounts in its event, which may come while a dialog of the page is open.
  accounts_.clear();
  for (int i = 0; i < admin_->Users.Count(); ++i) accounts_.push_back(*admin_->Users.GetItem(i));
  for (const TKelvaraRemoteAdminUserInfo& user : accounts_) {
    // "administrator" (exact case) gets big icon 1 and every other account icon 0.
    auto* item = new QListWidgetItem(BigListIcon(user.UserName == "administrator" ? 1 : 0),
                                     Q(user.UserName), userList_);
    item->setToolTip(Q(user.UserName));  // the icon view cuts a long name
    // The name is what SelectedAccount uses to find the copy again; the id goes in the second
    // role.
    item->setData(kDataRole, Q(user.UserName));
    item->setData(kIDRole, QVariant::fromValue(static_cast<qlonglong>(user.ID)));
  }
  // An empty answer hides the list; the details then hide too, since nothing is selected.
  userList_->setVisible(userList_->count() > 0);
  ArrangeUserIcons();
  UserListViewSelectItem();
}

void TKvbRemoteAdminForm::ArrangeUserIcons() {
  // One column as wide as the view, as in the local window: each icon sits in the middle of its
  // 60-pixel row.
  const QSize cell(std::max(40, userList_->viewport()->width() - 4), 56);
  for (int i = 0; i < userList_->count(); ++i) userList_->item(i)->setSizeHint(cell);
}

void TKvbRemoteAdminForm::ListUsersAgain() {
  // Nothing of the old list stays selectable while the new one is on its way.
  userList_->clear();
  accounts_.clear();
  UserListViewSelectItem();
  // FillUserList fills the list again when the answer arrives.
  admin_->ListUsers();
}

// An exact, case-sensitive match on the window's copy. The returned pointer stays valid only until
// accounts_ is cleared or filled again.
TKelvaraRemoteAdminUserInfo* TKvbRemoteAdminForm::AccountNamed(const std::string& Name) {
  for (TKelvaraRemoteAdminUserInfo& account : accounts_)
    if (account.UserName == Name) return &account;
  return nullptr;
}

TKelvaraRemoteAdminUserInfo* TKvbRemoteAdminForm::SelectedAccount() {
  // Null when nothing is selected, or when the selected name is no longer in the copy.
  const QList<QListWidgetItem*> selected = userList_->selectedItems();
  if (selected.isEmpty()) return nullptr;
  return AccountNamed(S(selected.first()->data(kDataRole).toString()));
}

void TKvbRemoteAdminForm::UserListViewSelectItem() {
  // The name gains its description in brackets, such as "bob [Accounting]". A LastLogin of 0 means
  // no login has been recorded, and the address is then not shown either.
  const TKelvaraRemoteAdminUserInfo* user = SelectedAccount();
  detailsPanel_->setVisible(user != nullptr);
  editPanel_->setVisible(user != nullptr);
  if (!user) return;
  QString name = Q(user->UserName);
  if (!user->Description.empty()) name += QStringLiteral(" [") + Q(user->Description) + QStringLiteral("]");
  accountName_->setText(name);
  accountType_->setText(AccountTypeText(user->AccountType));
  if (user->LastLogin == 0) {
    lastLogonTime_->setText(QStringLiteral("No login recorded"));
    lastLogonIP_->setText(QStringLiteral("No connection recorded"));
  } else {
    lastLogonTime_->setText(DateText(user->LastLogin, QStringLiteral(" - ")));
    lastLogonIP_->setText(Q(user->LastLoginIP));
  }
}

void TKvbRemoteAdminForm::AddAccountClick() {
  TAddUserForm form(this);
  if (form.ShowModal() != mrOK) return;
  // The trimmed name is kept for OnAddUserFailed's message; the password is sent exactly as typed.
  addingAccount_ = S(form.LoginEdit->text().trimmed());
  admin_->AddUser(addingAccount_, S(form.PW1Edit->text()), form.GetAccountType(),
                  S(form.DescEdit->text().trimmed()));
}

void TKvbRemoteAdminForm::EditAccountClick() {
  const TKelvaraRemoteAdminUserInfo* user = SelectedAccount();
  if (!user) return;
  // The list may be listed again while the dialog is open: only the name is kept across it, and
  // an account the new list no longer holds was removed meanwhile (by the local administration).
  const std::string name = user->UserName;
  TPWChangeForm form(this);
  form.AccountNameLabel->setText(Q(user->UserName));
  form.SetDescription(Q(user->Description));
  // The dialog gets only a known type; for any other code it keeps its own default.
  if ((user->AccountType >= 1 && user->AccountType <= 3) || user->AccountType == 10)
    form.SetAccountType(user->AccountType);
  if (form.ShowModal() != mrOK) return;
  if (!AccountNamed(name)) {
    ShowErrorBox(QStringLiteral("The account \"%1\" was removed meanwhile; the change was not saved.").arg(Q(name)),
                 QStringLiteral("Error"), this);
    return;
  }
  ApplyAccountEdit(name, form.PWChangeCheckBox->isChecked(), form.NewPW1Edit->text(), form.GetAccountType(),
                   form.DescEdit->text().trimmed());
}

bool TKvbRemoteAdminForm::ApplyAccountEdit(const std::string& AccountName, bool NewPassword,
                                           const QString& Password, int AccountType,
                                           const QString& Description) {
  // An account the list no longer holds (a refresh still on its way) is not edited blind.
  TKelvaraRemoteAdminUserInfo* account = AccountNamed(AccountName);
  // Returns whether a request was sent. An account the list no longer holds gets no request.
  if (!account) return false;
  TKelvaraRemoteAdminUserInfo& Account = *account;
  // An administrator account (type 10) keeps its type whatever the dialog chose.
  const int type = Account.AccountType == 10 ? 10 : AccountType;
  // Nothing is sent when the password box is off and neither the description nor the type changed.
  // The administrator is sent only with a new password: with the box off and only a new
  // description, the result is false.
  if (!NewPassword && S(Description) == Account.Description && type == Account.AccountType) return false;
  if (type == 10 && !NewPassword) return false;
  // A password box that is on but holds only blanks sends an empty password, the same as no new
  // password.
  const std::string password = NewPassword && !Password.trimmed().isEmpty() ? S(Password) : std::string();
  admin_->EditAccount(Account.UserName, password, type, S(Description.trimmed()));
  // The window's copy is updated at once, so the details redraw without waiting for another list.
  Account.AccountType = type;
  Account.Description = S(Description);
  UserListViewSelectItem();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Backup Jobs

QWidget* TKvbRemoteAdminForm::BuildJobsPage() {
  // The shared job controls are built by BuildDeployedJobControls; a double click edits only when
  // exactly one job is selected.
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(16, 12, 16, 12);
  const TDeployedJobControls c = BuildDeployedJobControls(page, layout);
  jobList_ = c.JobList;
  memberList_ = c.MemberList;
  jobAdd_ = c.AddButton;
  jobEdit_ = c.EditButton;
  jobDelete_ = c.DeleteButton;
  jobMembers_ = c.MembersButton;
  jobList_->installEventFilter(this);
  connect(jobAdd_, &QPushButton::clicked, this, [this] { RunShowingErrors([this] { JobAddClick(); }, this); });
  connect(jobEdit_, &QPushButton::clicked, this, [this] { RunShowingErrors([this] { JobEditClick(); }, this); });
  connect(jobDelete_, &QPushButton::clicked, this, [this] { RunShowingErrors([this] { JobDeleteClick(); }, this); });
  connect(jobMembers_, &QPushButton::clicked, this, [this] { RunShowingErrors([this] { JobMembersClick(); }, this); });
  connect(jobList_, &QTreeWidget::itemSelectionChanged, this, [this] { JobListViewChange(); });
  connect(jobList_, &QTreeWidget::itemDoubleClicked, this, [this] {
    if (jobList_->selectedItems().size() == 1) RunShowingErrors([this] { JobEditClick(); }, this);
  });
  JobListViewChange();
  return page;
}

QTreeWidgetItem* TKvbRemoteAdminForm::AddJobItem(TKelvaraBackupJob* Job) {
  // The job's id is stored in the first column's kIDRole, which JobItemWithID searches.
  QTreeWidgetItem* item = AddDeployedJobItem(jobList_, Job);
  item->setData(0, kIDRole, QVariant::fromValue(static_cast<qlonglong>(Job->JobID)));
  return item;
}

void TKvbRemoteAdminForm::LoadJobsAgain(bool Empty) {
  // With Empty false the old rows stay visible until the answer. jobLoadsQueued_ counts every
  // request, and ExpectJob numbers its changes by it.
  if (Empty) jobList_->clear();
  admin_->LoadJobs();
  ++jobLoadsQueued_;
}

void TKvbRemoteAdminForm::FillJobList() {
  // Called in the list's event, just after the component replaced its jobs: the rows still
  // point to the old ones, so only their ids are read.
  const QTreeWidgetItem* current = jobList_->currentItem();
  const std::optional<int64_t> selected =
      current && current->isSelected() ? std::optional<int64_t>(current->data(0, kIDRole).toLongLong())
                                       : std::nullopt;
  jobList_->clear();
  for (int i = 0; i < admin_->Jobs.Count(); ++i) AddJobItem(admin_->Jobs.GetItem(i));
  // Each arriving list counts as one answer; ConfirmJobChanges compares this count with each
  // change's request number.
  ++jobLoadsAnswered_;
  const std::vector<std::string> removed = ConfirmJobChanges();
  // The earlier selection is found again by id, as the rows were rebuilt.
  if (QTreeWidgetItem* item = selected ? JobItemWithID(*selected) : nullptr) {
    jobList_->setCurrentItem(item);
    item->setSelected(true);
  }
  JobListViewChange();
  // The messages come only after the list and the buttons match the new jobs.
  for (const std::string& title : removed) NameRemovedJob(title);
}

void TKvbRemoteAdminForm::ExpectJob(int64_t JobID, const std::string& Title,
                                    std::optional<std::vector<std::string>> Members) {
  // The change waits for the list that LoadJobsAgain asks for next. With 3 lists requested and 2
  // answered, the change takes number 4, so the third answer leaves it waiting and the fourth
  // confirms it.
  jobChanges_.push_back({JobID, Title, std::move(Members), jobLoadsQueued_ + 1});
  LoadJobsAgain(false);
}

std::vector<std::string> TKvbRemoteAdminForm::ConfirmJobChanges() {
  std::vector<std::string> removed;
  // Each change whose list has arrived leaves the queue. A job the list lacks adds its title once,
  // even when several changes named it; a member change is copied onto the new job object and
  // sent; an edit needs nothing more.
  std::erase_if(jobChanges_, [&](TJobChange& change) {
    // A list asked for before the change may come too early to tell.
    if (jobLoadsAnswered_ < change.Load) return false;
    QTreeWidgetItem* item = JobItemWithID(change.JobID);
    if (!item) {
      if (std::find(removed.begin(), removed.end(), change.Title) == removed.end())
        removed.push_back(change.Title);
      return true;
    }
    if (change.Members) {
      TKelvaraBackupJob* job = DeployedJobOf(item);
      job->Members = *change.Members;
      std::vector<std::string> ids;
      // Each member is "id;name;description" and only the text before the first ';' is sent:
      // "17;bob;Accounting" gives "17".
      for (const std::string& member : job->Members) ids.push_back(member.substr(0, member.find(';')));
      admin_->UpdateJobMembers(ids, job->JobID);
    }
    return true;
  });
  return removed;
}

void TKvbRemoteAdminForm::NameRemovedJob(const std::string& Title) {
  // Shared message for a job that disappeared while its dialog was open or its change was waiting.
  ShowErrorBox(QStringLiteral("The backup job \"%1\" was removed meanwhile; the change was not saved.")
                   .arg(Q(Title)),
               QStringLiteral("Error"), this);
}

TKelvaraBackupJob* TKvbRemoteAdminForm::SelectedJob() const {
  // The current row's job, but only while any row is selected; a current row that is not selected
  // gives null.
  if (jobList_->selectedItems().isEmpty()) return nullptr;
  return DeployedJobOf(jobList_->currentItem());
}

void TKvbRemoteAdminForm::FillJobMembers() {
  // Members are shown only for a selected job; otherwise the member list stays empty.
  memberList_->clear();
  if (TKelvaraBackupJob* job = SelectedJob())
    for (const std::string& member : job->Members) AddMemberItem(memberList_, member);
}

void TKvbRemoteAdminForm::JobListViewChange() {
  // Edit, Delete and Members work only on a selected job.
  const bool selected = SelectedJob() != nullptr;
  jobEdit_->setEnabled(selected);
  jobDelete_->setEnabled(selected);
  jobMembers_->setEnabled(selected);
  FillJobMembers();
}

void TKvbRemoteAdminForm::JobAddClick() {
  // The new job starts from the deployed-job defaults; only after OK is it passed, as a
  // unique_ptr, to AddJob, and the job it returns is listed and made current.
  auto job = std::make_unique<TKelvaraBackupJob>();
  SetDeployedJobDefaults(*job);
  TRemoteServerJobDetailForm editor(jobList_, this);
  if (RunServerJobEditor(editor, *job, true) != mrOK) return;
  TKelvaraBackupJob* added = admin_->AddJob(std::move(job));
  jobList_->setCurrentItem(AddJobItem(added));
}

// The session thread's answer to an earlier F5, page change or job change may load the list
// again while a dialog of the page is open, which frees the jobs the rows point to. Across a
// dialog only a job's id (and its title, to name it) is kept; the job is looked up again
// afterwards. One the list no longer holds was removed meanwhile: the change is not sent, and
// the message says so.
QTreeWidgetItem* TKvbRemoteAdminForm::JobItemWithID(int64_t JobID) const {
  for (int i = 0; i < jobList_->topLevelItemCount(); ++i)
    if (jobList_->topLevelItem(i)->data(0, kIDRole).toLongLong() == JobID) return jobList_->topLevelItem(i);
  return nullptr;
}

void TKvbRemoteAdminForm::JobEditClick() {
  const TKelvaraBackupJob* selected = SelectedJob();
  if (!selected) return;
  // The title is kept to name the job if it disappears while the dialog is open.
  const std::string title = selected->Title;
  // The editor works on a copy, which outlives a reload.
  TKelvaraBackupJob edited;
  CopyJobFields(*selected, edited);
  TRemoteServerJobDetailForm editor(jobList_, this);
  if (RunServerJobEditor(editor, edited, false) != mrOK) return;
  // After the dialog the row is looked up again by id, since a reload may have replaced it.
  QTreeWidgetItem* item = JobItemWithID(edited.JobID);
  if (!item) {
    NameRemovedJob(title);
    return;
  }
  // The row's job and its title column take the edited fields at once; the server gets the whole
  // edited copy.
  CopyJobFields(edited, *DeployedJobOf(item));
  admin_->UpdateJob(edited);
  item->setText(0, Q(edited.Title));
  // The server answers the update of a job another administrator removed as one it made (it
  // changes nothing then): the list loaded afterwards tells.
  ExpectJob(edited.JobID, title, std::nullopt);
}

void TKvbRemoteAdminForm::JobDeleteClick() {
  const TKelvaraBackupJob* selected = SelectedJob();
  if (!selected) return;
  // The id is kept across the confirmation box, and the row is looked up again afterwards; a job
  // removed meanwhile is silently left alone.
  const int64_t id = selected->JobID;
  if (!ConfirmDeployedJobRemoval(*selected, this)) return;
  QTreeWidgetItem* item = JobItemWithID(id);
  if (!item) return;
  // The job pointer is read from the row before the row is deleted, and then handed to DeleteJob.
  TKelvaraBackupJob* job = DeployedJobOf(item);
  delete item;
  // A change still waiting for the list has nothing left to confirm, and a member change for
  // the removed job must not follow.
  std::erase_if(jobChanges_, [id](const TJobChange& change) { return change.JobID == id; });
  admin_->DeleteJob(job);
  JobListViewChange();
}

void TKvbRemoteAdminForm::JobMembersClick() {
  const TKelvaraBackupJob* selected = SelectedJob();
  if (!selected) return;
  // The id and title are kept across the dialog, as in JobEditClick.
  const int64_t id = selected->JobID;
  const std::string title = selected->Title;
  TJobUserEditForm dialog(this);
  QStringList included;
  for (int i = 0; i < memberList_->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* member = memberList_->topLevelItem(i);
    // The dialog starts with the job's current members as shown in the member list.
    dialog.AddIncluded(member->text(0), member->text(1), MemberIDOf(member));
    included << member->text(0);
  }
  for (const TKelvaraRemoteAdminUserInfo& user : accounts_) {
    const QString name = Q(user.UserName);
    // The available accounts are every account except "administrator" in any case and those
    // already included, matched by exact name.
    if (name.compare(QStringLiteral("administrator"), Qt::CaseInsensitive) == 0 || included.contains(name))
      continue;
    dialog.AddAvailable(name, Q(user.Description), QString::number(user.ID));
  }
  // A selected member stays selected in the dialog.
  if (QTreeWidgetItem* member = memberList_->currentItem(); member && member->isSelected())
    dialog.SelectIncluded(member->text(0));
  if (dialog.ShowModal() != mrOK) return;
  QTreeWidgetItem* item = JobItemWithID(id);
  if (!item) {
    NameRemovedJob(title);
    return;
  }
  TKelvaraBackupJob* job = DeployedJobOf(item);
  job->Members.clear();
  // Members are stored as "id;name;description", the form ConfirmJobChanges splits when it sends
  // them.
  for (const auto& account : dialog.Included())
    job->Members.push_back(S(account.ID) + ";" + S(account.Name) + ";" + S(account.Description));
  // The new members show at once, though the server gets them only after the next list.
  FillJobMembers();
  // The server would keep the member rows of a job another administrator removed, rows of no
  // job: the change is sent once the list loaded now still holds the job.
  ExpectJob(id, title, job->Members);
}

// ---------------------------------------------------------------------------------------------
// History

QWidget* TKvbRemoteAdminForm::BuildHistoryPage() {
  // While loading, loadingPanel_ takes the place of refreshPanel_; LoadingFinished swaps them
  // back. The list and its details panel share the rest of the page.
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(16, 12, 16, 12);
  refreshPanel_ = new QWidget(page);
  auto* top = new QHBoxLayout(refreshPanel_);
  top->setContentsMargins(0, 0, 0, 0);
  refreshButton_ = Button(QStringLiteral("Refresh"), refreshPanel_, 100);
  top->addWidget(refreshButton_);
  top->addWidget(new QLabel(QStringLiteral("Note: Entries are deleted after 100 days"), refreshPanel_), 1);
  layout->addWidget(refreshPanel_);
  loadingPanel_ = new QWidget(page);
  auto* loadingRow = new QHBoxLayout(loadingPanel_);
  loadingRow->setContentsMargins(0, 0, 0, 0);
  loadingRow->addWidget(BoldLabel(QStringLiteral("Loading Backup History..."), loadingPanel_));
  loadingPanel_->hide();
  layout->addWidget(loadingPanel_);
  historyList_ = new QTreeWidget(page);
  SetupHistoryList(historyList_);
  // The list takes the height the details leave.
  layout->addWidget(historyList_, 1);
  // The sorter works on the history list; OnEventsLoaded has it sort each new list again.
  sorter_ = new THistorySorter(historyList_);
  details_ = new THistoryDetailsPanel(page);
  details_->setMinimumHeight(190);
  layout->addWidget(details_);

  connect(refreshButton_, &QPushButton::clicked, this, [this] { RefreshHistory(); });
  connect(historyList_, &QTreeWidget::itemSelectionChanged, this, [this] { HistoryListViewSelectItem(); });
  // The details panel asks for an event's skipped files by its id.
  connect(details_, &THistoryDetailsPanel::SkippedFilesRequested, this,
          [this](int64_t EventID) { LoadSkippedFilesFor(EventID); });
  return page;
}

void TKvbRemoteAdminForm::RefreshHistory() {
  // Refresh stays disabled until either history answer enables it again, so only one load is on
  // its way from this button.
  refreshButton_->setEnabled(false);
  loadingPanel_->show();
  refreshPanel_->hide();
  historyList_->clear();
  // The old rows and their details go before the request, so nothing stale stays selectable.
  details_->ShowEvent(nullptr);
  admin_->LoadEvents(0, 0);
}

void TKvbRemoteAdminForm::LoadingFinished() {
  // Called by both answers of the history and skipped-files requests.
  loadingPanel_->hide();
  refreshPanel_->show();
}

const TKelvaraBackupEvent* TKvbRemoteAdminForm::SelectedEvent() const {
  // The current row's event, only while a row is selected.
  if (historyList_->selectedItems().isEmpty()) return nullptr;
  return EventOfItem(historyList_->currentItem());
}

void TKvbRemoteAdminForm::HistoryListViewSelectItem() { details_->ShowEvent(SelectedEvent()); }

void TKvbRemoteAdminForm::LoadSkippedFilesFor(int64_t EventID) {
  // Only the panels swap here; the Refresh button is not disabled.
  loadingPanel_->show();
  refreshPanel_->hide();
  admin_->LoadSkippedFiles(EventID);
}

// ---------------------------------------------------------------------------------------------
// Settings

TAlphaIconImage* TKvbRemoteAdminForm::IconOf(const QCheckBox* Box) const { return iconBoxes_->IconOf(Box); }

QWidget* TKvbRemoteAdminForm::BuildSettingsPage() {
  // The settings sit in a frameless scroll area whose page grows with the window, so a low screen
  // can still reach every option.
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(16, 12, 16, 12);

  // Each check box gets a picture from the tab icons (the number), enabled or disabled with its
  // state.
  ipFilterCheck_ = iconBoxes_->Add(page, layout, QStringLiteral("Limit Server Access to Specific IP Addresses"), 16);
  ipFilterPanel_ = new QWidget(page);
  auto* filterRow = new QHBoxLayout(ipFilterPanel_);
  filterRow->setContentsMargins(24, 0, 0, 0);
  auto* listColumn = new QVBoxLayout;
  ipFilterList_ = ReportList({QStringLiteral("Hosts")}, ipFilterPanel_);
  // The filter list is 147 pixels high, and 360 when the "+" button expands it.
  ipFilterList_->setFixedHeight(187 - 40);
  noFilters_ = new QLabel(QStringLiteral("No IP Filters defined."), ipFilterPanel_);
  listColumn->addWidget(ipFilterList_);
  listColumn->addWidget(noFilters_);
  filterRow->addLayout(listColumn, 1);
  auto* filterButtons = new QVBoxLayout;
  addAddress_ = Button(QStringLiteral("Add Address..."), ipFilterPanel_);
  addRange_ = Button(QStringLiteral("Add Range..."), ipFilterPanel_);
  removeFilter_ = Button(QStringLiteral("Remove"), ipFilterPanel_);
  expandButton_ = Button(QStringLiteral("+"), ipFilterPanel_, 30);
  filterButtons->addWidget(addAddress_);
  filterButtons->addWidget(addRange_);
  filterButtons->addWidget(removeFilter_);
  filterButtons->addWidget(expandButton_, 0, Qt::AlignLeft);
  filterButtons->addStretch(1);
  filterRow->addLayout(filterButtons);
  layout->addWidget(ipFilterPanel_);

  autoUpdateCheck_ = iconBoxes_->Add(page, layout, QStringLiteral("Allow Automatic Client Updates"), 23);
  accountCreationCheck_ = iconBoxes_->Add(page, layout, QStringLiteral("Allow Remote Account Creation"), 0);
  auto* typeRow = new QHBoxLayout;
  typeRow->setContentsMargins(24, 0, 0, 0);
  typeRow->addWidget(new QLabel(QStringLiteral("Default account type for remotely created accounts:"), page));
  accountTypeCombo_ = new QComboBox(page);
  accountTypeCombo_->addItems({QStringLiteral("Limited User"), QStringLiteral("Normal User"), QStringLiteral("Power User")});
  typeRow->addWidget(accountTypeCombo_);
  typeRow->addStretch(1);
  layout->addLayout(typeRow);
  bandwidthCheck_ = iconBoxes_->Add(page, layout, QStringLiteral("Limit Client Bandwidth Usage"), 3);
  auto* bwRow = new QHBoxLayout;
  bwRow->setContentsMargins(24, 0, 0, 0);
  bandwidthEdit_ = new TNumEdit(page);
  bandwidthEdit_->setFixedWidth(80);
  kbRadio_ = new QRadioButton(QStringLiteral("Kilobyte / Second (KB/s)"), page);
  mbRadio_ = new QRadioButton(QStringLiteral("Megabyte / Second (MB/s)"), page);
  kbRadio_->setChecked(true);
  bwRow->addWidget(bandwidthEdit_);
  bwRow->addWidget(kbRadio_);
  bwRow->addWidget(mbRadio_);
  bwRow->addStretch(1);
  layout->addLayout(bwRow);
  encryptionCheck_ = iconBoxes_->Add(page, layout, QStringLiteral("Encrypt Backup Communication"), 18);
  layout->addStretch(1);
  scroll->setWidget(page);

  connect(ipFilterCheck_, &QCheckBox::clicked, this, [this] {
    IPFilterCheckBoxClick();
    FlagChanged();
  });
  // The editor works directly on the component's filter list, so saving sends what it shows.
  filterEditor_ = new TIPFilterEditor(ipFilterList_, admin_->IPFilters, this, removeFilter_);
  connect(filterEditor_, &TIPFilterEditor::Changed, this, [this] {
    IPFilterCheckBoxClick();
    FlagChanged();
  });
  connect(addAddress_, &QPushButton::clicked, this, [this] { RunShowingErrors([this] { AddAddressClick(); }, this); });
  connect(addRange_, &QPushButton::clicked, this, [this] { RunShowingErrors([this] { AddRangeClick(); }, this); });
  connect(removeFilter_, &QPushButton::clicked, this, [this] { RemoveFilterClick(); });
  connect(expandButton_, &QPushButton::clicked, this, [this] {
    // The button's "tag" records whether the list is expanded; each click flips it and the caption
    // between "+" and "-".
    const bool expand = expandButton_->property("tag").toInt() == 0;
    expandButton_->setProperty("tag", expand ? 1 : 0);
    expandButton_->SetCaption(expand ? QStringLiteral("-") : QStringLiteral("+"));
    ipFilterList_->setFixedHeight((expand ? 400 : 187) - 40);
  });
  for (QCheckBox* box : {autoUpdateCheck_, encryptionCheck_})
    connect(box, &QCheckBox::clicked, this, [this] { FlagChanged(); });
  connect(accountCreationCheck_, &QCheckBox::clicked, this, [this] {
    ApplySettingsBoxes();
    FlagChanged();
  });
  // activated fires only on a user's choice, not when FillSettings sets the index.
  connect(accountTypeCombo_, QOverload<int>::of(&QComboBox::activated), this, [this] { FlagChanged(); });
  connect(bandwidthCheck_, &QCheckBox::clicked, this, [this] {
    ApplySettingsBoxes();
    if (bandwidthCheck_->isChecked()) bandwidthEdit_->setFocus();
    // Turning the limit on with a value of 0 leaves the banner as it was; turning it off, or on
    // with a value, flags a change.
    if (!bandwidthCheck_->isChecked() || bandwidthEdit_->Value() != 0) FlagChanged();
  });
  connect(bandwidthEdit_, &QLineEdit::textEdited, this, [this] { FlagChanged(); });
  connect(kbRadio_, &QRadioButton::clicked, this, [this] { FlagChanged(); });
  connect(mbRadio_, &QRadioButton::clicked, this, [this] { FlagChanged(); });
  // The panels and enabled states start out matching the unchecked boxes.
  IPFilterCheckBoxClick();
  ApplySettingsBoxes();
  return scroll;
}

void TKvbRemoteAdminForm::IPFilterCheckBoxClick() {
  // With filtering on, the list shows when it has rows; otherwise "No IP Filters defined." stands
  // in its place.
  const bool on = ipFilterCheck_->isChecked();
  ipFilterPanel_->setVisible(on);
  const bool any = ipFilterList_->topLevelItemCount() > 0;
  ipFilterList_->setVisible(any);
  noFilters_->setVisible(!any);
}

void TKvbRemoteAdminForm::ApplySettingsBoxes() {
  // The type combo works only while remote accounts are allowed; the bandwidth value and both
  // units work only while the limit is on.
  accountTypeCombo_->setEnabled(accountCreationCheck_->isChecked());
  const bool bw = bandwidthCheck_->isChecked();
  bandwidthEdit_->setEnabled(bw);
  kbRadio_->setEnabled(bw);
  mbRadio_->setEnabled(bw);
}

void TKvbRemoteAdminForm::FillIPFilterList() {
  // The editor rebuilds the rows from the component's filters; the panel then matches the new row
  // count.
  filterEditor_->Refill();
  IPFilterCheckBoxClick();
}

void TKvbRemoteAdminForm::FillSettings() {
  // filling_ is set throughout, so nothing done here raises the banner.
  filling_ = true;
  accountCreationCheck_->setChecked(admin_->AllowClientAccounts);
  const int type = admin_->DefaultAccountType;
  // Types 1 to 3 select items 0 to 2; any other type, such as 10, selects nothing, and
  // SaveSettings then leaves the server's value as it was.
  accountTypeCombo_->setCurrentIndex(type >= 1 && type <= 3 ? type - 1 : -1);
  encryptionCheck_->setChecked(admin_->Encryption);
  autoUpdateCheck_->setChecked(admin_->AutoUpdateClients);
  const std::string& limit = admin_->BandwidthLimit;
  // The limit reads "<number> <unit>": "512 kbps" gives 512 and KB/s, and "2 MBps" gives 2 and
  // MB/s, since the unit is compared in lower case. Without a blank the whole text is the number
  // and the unit radio stays as it was.
  if (!limit.empty()) {
    bandwidthCheck_->setChecked(true);
    const size_t blank = limit.find(' ');
    const std::string number = limit.substr(0, blank);
    bandwidthEdit_->setText(number.empty() ? QStringLiteral("0") : Q(number));
    const QString unit = blank == std::string::npos ? QString() : Q(limit.substr(blank + 1)).trimmed().toLower();
    if (unit == QStringLiteral("kbps")) kbRadio_->setChecked(true);
    if (unit == QStringLiteral("mbps")) mbRadio_->setChecked(true);
  } else {
    // An empty limit only clears the check box; the edit keeps its old value.
    bandwidthCheck_->setChecked(false);
  }
  ApplySettingsBoxes();
  IPFilterCheckBoxClick();
  filling_ = false;
}

void TKvbRemoteAdminForm::AddAddressClick() { filterEditor_->AddAddress(); }

void TKvbRemoteAdminForm::AddRangeClick() { filterEditor_->AddRange(); }

void TKvbRemoteAdminForm::RemoveFilterClick() { filterEditor_->RemoveSelected(); }

bool TKvbRemoteAdminForm::SaveSettings() {
  // Filtering on with no filter is refused with a notice, and false tells closeEvent to keep the
  // window open.
  if (ipFilterCheck_->isChecked() && ipFilterList_->topLevelItemCount() == 0) {
    KelvaraMessageBox(QStringLiteral("No IP filter specified, disable IP filtering or enter at least one "
                                     "IP range or IP address."),
                      QStringLiteral("Notice"), TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Information, this);
    return false;
  }
  admin_->AllowClientAccounts = accountCreationCheck_->isChecked();
  admin_->AutoUpdateClients = autoUpdateCheck_->isChecked();
  admin_->Encryption = encryptionCheck_->isChecked();
  // An empty combo leaves DefaultAccountType as the server sent it.
  if (accountTypeCombo_->currentIndex() >= 0) admin_->DefaultAccountType = accountTypeCombo_->currentIndex() + 1;
  // The limit is written as "<value> mbps" or "<value> kbps", such as "5 mbps"; an unchecked limit
  // sends an empty text.
  if (!bandwidthCheck_->isChecked()) admin_->BandwidthLimit.clear();
  else if (mbRadio_->isChecked()) admin_->BandwidthLimit = std::to_string(bandwidthEdit_->Value()) + " mbps";
  else admin_->BandwidthLimit = std::to_string(bandwidthEdit_->Value()) + " kbps";
  // With filtering off, the list and the filters are emptied, so the server gets an empty filter
  // list.
  if (!ipFilterCheck_->isChecked()) {
    ipFilterList_->clear();
    admin_->IPFilters.Clear();
  }
  // The filters go first, then the configuration, then the reload signal. The banner hides at
  // once; a failed save shows it again through its failure handler.
  admin_->SaveIPFilters();
  admin_->SaveConfig();
  admin_->SignalConfigReload();
  ShowBanner(false);
  return true;
}

void TKvbRemoteAdminForm::RevertSettings() {
  // The server's filters and settings are asked for again; their handlers refill the page and hide
  // the banner once more.
  ipFilterList_->clear();
  admin_->LoadIPFilters();
  admin_->LoadConfig();
  ShowBanner(false);
}

}  // namespace kelvara
