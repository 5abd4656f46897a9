/*
 * The main window of a backup client: it builds a header bar over a page control of eight pages,
 * fills the login and impersonation pages, and wires widget signals and the client component's
 * callbacks to handler methods. Construction builds the widgets, binds events and then runs
 * FormCreate, which does the start-up steps, loads the cached login and may log in at once. The
 * component's callbacks drive the login: connection result, authentication, the administrator's
 * account list, impersonation, server errors and session end; the session handlers return early
 * once the component is shutting down. The window switches between a fixed dialog frame (login,
 * impersonation) and a sizeable frame (backup and restore sections), and keeps its placement as
 * text in the registry. Closing ends the session, closes a cut-short run's log and saves settings,
 * and destruction frees the component before the controls its events reach.
 */
#include "client/app/u_main.h"

#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "client/app/ClientProgram.h"
#include "client/app/common/DialogFrame.h"
#include "client/app/common/DialogHeader.h"
#include "client/app/common/KelvaraMessageBox.h"
#include "client/app/common/ModalResult.h"
#include "client/app/common/RebuildOutOfSight.h"
#include "client/app/common/SlotGuard.h"
#include "client/app/frmChangePass.h"
#include "client/app/u_about.h"
#include "client/app/u_accountchanged.h"
#include "client/app/u_registeraccount.h"
#include "client/app/u_resources.h"
#include "client/app/u_serverinfo.h"
#include "client/engine/ClientMachineSettings.h"
#include "code/KelvaraUtil.h"
#include "code/Tools.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/EnhControls.h"
#include "controls/GfxPageHeader.h"
#include "controls/GraphicButton.h"
#include "controls/ListViewEx.h"
#include "controls/WizardPageControl.h"
#include "controls/myMenuPaintHandler.h"
#include "platform/ProgramPaths.h"
#include "platform/Registry.h"

namespace kelvara {

// The one main window, set first in the constructor; a failed start-up and the destructor clear it
// again, the latter only when it still points at this window.
TKvbClientMainForm* KvbClientMainForm = nullptr;
// A job file to open after login: when not empty and the file exists once authentication
// completes, BeginJobFile runs instead of reporting ready to the scheduler.
std::string ShellOpenJobPath;

namespace {

// Colours of the class library's BGR values.
QColor Bgr(uint32_t Value) {
  // Takes the low byte as red and the high byte as blue, so Bgr(0x0000FF) gives red 255, green 0,
  // blue 0.
  return QColor(Value & 0xFF, (Value >> 8) & 0xFF, (Value >> 16) & 0xFF);
}

const QColor kPanelBorder = Bgr(0xDBDBDB);
const QColor kDisabledEdit = Bgr(0xF9F9F9);
const QColor kActiveSection = Bgr(0x60F9BE);
// Width every login panel is fixed to; the failure text is this less 28, the panel's 14-pixel
// margins on both sides, and FitLoginPage builds the window width from it.
constexpr int kLoginContentWidth = 380;

// Milliseconds of the steady clock cut to 32 bits, so the value wraps; used for the creation tick
// and for the name of the write probe.
uint32_t TickCount() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Converts both strings to QString so that case is ignored by Qt's rules; used for the
// administrator check and for comparing cached and current account names.
bool SameText(const std::string& A, const std::string& B) {
  return QString::fromStdString(A).compare(QString::fromStdString(B), Qt::CaseInsensitive) == 0;
}


// "v" and the four numbers of the program's version, "Unknown" without one.
QString ClientVersionText() {
  const std::string version = FileVersionText(platform::ProgramFile().string());
  return version.empty() ? QStringLiteral("Unknown") : QString::fromStdString(version);
}

// True when a file can be written into the program's folder (a client update can replace it).
bool ExeFolderWritable() {
  try {
    // The probe's name comes from the millisecond tick, so it is a file name of digits with a .tmp
    // ending inside the program's home folder.
    const std::filesystem::path file =
        platform::ClientProgramHome() / (std::to_string(TickCount()) + ".tmp");
    {
      std::ofstream out(file);
      out << "test\n";
      // The write counts only when the flush succeeds; the stream is closed at the end of the
      // inner block before the file is removed.
      if (!out.flush()) return false;
    }
    // The result is whether removal worked, so a folder that allows creating but not deleting
    // files counts as not writable.
    return std::filesystem::remove(file);
  } catch (const std::exception&) {
    return false;
  }
}

// One picture of a header button: a filled ring of 9 x 9 pixels.
QImage HeaderButtonFace(const QColor& Ring, const QColor& Fill) {
  QImage image(9, 9, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Ring, 1.2));
  p.setBrush(Fill);
  // The circle is inset by half the 1.2-pixel pen so its antialiased ring stays inside the 9 x 9
  // image.
  p.drawEllipse(QRectF(0.6, 0.6, 7.8, 7.8));
  return image;
}

// A 16 x 16 standard style icon on a translucent label, used for the user and server marks of the
// header.
QLabel* HeaderIcon(QStyle::StandardPixmap Pixmap, QWidget* Parent) {
  auto* label = new QLabel(Parent);
  label->setPixmap(Parent->style()->standardIcon(Pixmap).pixmap(16, 16));
  label->setFixedSize(16, 16);
  label->setAttribute(Qt::WA_TranslucentBackground);
  return label;
}

// White bold text of the header bar; T: a label of a fixed text, or an elided one for a name.
template <class T = QLabel>
T* HeaderText(const QString& Text, QWidget* Parent) {
  // T must take a parent widget and have setText; TElidedLabel is used for the account and server
  // names, plain QLabel for the section and help labels.
  auto* label = new T(Parent);
  label->setText(Text);
  SetTextColour(label, Qt::white);
  QFont font = label->font();
  font.setBold(true);
  label->setFont(font);
  return label;
}

TBorderPanel* LoginPanel(QWidget* Parent) {
  // The white, bordered panel every login group is built on, all sharing the one border colour.
  auto* panel = new TBorderPanel(Parent);
  panel->SetBorderColor(kPanelBorder);
  panel->SetColor(Qt::white);
  return panel;
}

void SetEditColour(QLineEdit* Edit, const QColor& Colour) {
  QPalette palette = Edit->palette();
  // The Base role is the background of a line edit, so this changes only the field's fill, used to
  // show the login edits as disabled.
  palette.setColor(QPalette::Base, Colour);
  Edit->setPalette(palette);
}

}  // namespace

// ---- free functions of the unit ----

QString ClientPageHelpTopic(int Page) {
  // Pages without their own topic, such as the two run pages, fall to the index page; HelpTopic
  // adds the restore page's search topic on top of this.
  switch (Page) {
    case MainPageLogin: return QStringLiteral("login.html");
    case MainPageRestore: return QStringLiteral("restore.html");
    case MainPageArcContent: return QStringLiteral("arccontent.html");
    case MainPageJobList: return QStringLiteral("backup.html");
    case MainPageRestoreFolders: return QStringLiteral("restorefolder.html");
    case MainPageImpersonate: return QStringLiteral("impersonate.html");
    default: return QStringLiteral("index.html");
  }
}

// Splits "host" or "host:port". Without a colon the whole trimmed text is the host with the
// default port and PortText is left as it was; with one, the text after the first colon (at most
// 255 characters) must be a whole number from 0 to 65535. Example: "backup.local:8080" gives host
// "backup.local" and port 8080; "backup.local:abc" returns false with PortText "abc" for the error
// message.
bool ParseServerText(const QString& Text, std::string& Host, uint16_t& Port, QString& PortText) {
  const QString text = Text.trimmed();
  const qsizetype colon = text.indexOf(QLatin1Char(':'));
  if (colon < 0) {
    Host = text.toStdString();
    Port = kDefaultServerPort;
    return true;
  }
  PortText = text.mid(colon + 1, 255);
  bool ok = false;
  const int value = PortText.toInt(&ok);
  // A negative number is no port either (it would wrap into one).
  if (!ok || value < 0 || value > 65535) return false;
  Host = text.left(colon).toStdString();
  Port = static_cast<uint16_t>(value);
  return true;
}

// The reverse of ParseServerText: ":port" is added only when the port differs from the default, so
// the text parses back to the same host and port.
QString ServerEditText(const std::string& ServerName, int32_t Port) {
  QString text = QString::fromStdString(ServerName);
  if (Port != kDefaultServerPort) text += QLatin1Char(':') + QString::number(Port);
  return text;
}

// ---- the window ----

TKvbClientMainForm::TKvbClientMainForm(QWidget* parent)
    : TKelvaraMainForm(parent), client_(std::make_unique<TKelvaraCSClient>(poster_)) {
  // The global is set before anything else; FormCreate clears it again if start-up fails, and the
  // destructor clears it last.
  KvbClientMainForm = this;
  setObjectName(QStringLiteral("TKvbClientMainForm"));
  setWindowTitle(QStringLiteral("KelvaraBackup"));
  // The machine's settings are applied before the client flags below, which are then set
  // regardless of what those settings held.
  ApplyClientMachineSettings(*client_);
  client_->AllowCustomCommands = true;
  client_->CheckForJobUpdates = true;

  // A white central widget whose zero-margin column holds the header panel, its shadow strip and
  // then the page control, which takes all the remaining height through stretch 1.
  auto* central = new QWidget(this);
  central->setAutoFillBackground(true);
  QPalette white = central->palette();
  white.setColor(QPalette::Window, Qt::white);
  central->setPalette(white);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  setCentralWidget(central);
  // BuildHeader parents its panels to centralWidget(), so it must come after setCentralWidget.
  BuildHeader();
  layout->addWidget(Panel1);
  layout->addWidget(GfxPageHeader2);

  WizardPageControl1 = new TWizardPageControl(central);
  WizardPageControl1->setDocumentMode(true);
  layout->addWidget(WizardPageControl1, 1);
  // The two arrays are in page order: the tab index each page gets here is the index the rest of
  // the window compares currentIndex with, so the order must match the MainPage constants.
  const char* const names[kClientMainPageCount] = {
      "LoginTabSheet", "RestoreTabsheet", "ArcContentTabSheet", "BackupTabSheet",
      "RunRestoreTabSheet", "RunBackupTabSheet", "RestoreFolderSelectTabsheet",
      "ImpersonateTabSheet"};
  QWidget** pages[kClientMainPageCount] = {
      &LoginTabSheet, &RestoreTabsheet, &ArcContentTabSheet, &BackupTabSheet,
      &RunRestoreTabSheet, &RunBackupTabSheet, &RestoreFolderSelectTabsheet,
      &ImpersonateTabSheet};
  for (int i = 0; i < kClientMainPageCount; ++i) {
    QWidget* page = new QWidget(WizardPageControl1);
    page->setObjectName(QString::fromLatin1(names[i]));
    page->setAutoFillBackground(true);
    page->setPalette(white);
    *pages[i] = page;
    WizardPageControl1->addTab(page, QString::fromLatin1(names[i]));
  }
  // The build steps need every page to exist; Loaded is called only once all pages have their
  // content.
  BuildLoginPage();
  BuildArchivesPage();
  BuildContentsPages();
  BuildBackupPages();
  BuildImpersonatePage();
  WizardPageControl1->Loaded();

  // Spinner steps every 150 ms, run progress every 250 ms, the job refresh fires once 50 ms after
  // start, and the job wizard timer ticks every second; all exist before BindEvents connects them.
  CircleProgressTimer = new QTimer(this);
  CircleProgressTimer->setInterval(150);
  ProgressTimer = new QTimer(this);
  ProgressTimer->setInterval(250);
  JobRefreshTimer = new QTimer(this);
  JobRefreshTimer->setInterval(50);
  JobRefreshTimer->setSingleShot(true);
  JobWizardTimer = new QTimer(this);
  JobWizardTimer->setInterval(1000);
  BuildMenu();
  BindEvents();
  // F1 without modifiers: the topic of the active page.
  auto* help = new QShortcut(QKeySequence(Qt::Key_F1), this);
  // Window context makes F1 work whichever child of the window has focus.
  help->setContext(Qt::WindowShortcut);
  connect(help, &QShortcut::activated, this, [this] { HelpLabelClick(); });

  // Only one message window exists per process: it is made only when no instance exists yet, and
  // its callback runs WindowMessage inside RunShowingErrors, so an exception becomes a message box
  // and the reply stays 0.
  if (!platform::TMessageWindow::Instance()) {
    messageWindow_ = std::make_unique<platform::TMessageWindow>(
        [this](platform::UINT Msg, platform::WPARAM wParam, platform::LPARAM lParam) {
          platform::LRESULT result = 0;
          RunShowingErrors([&] { result = WindowMessage(Msg, wParam, lParam); }, this);
          return result;
        });
    messageWindow_->Listen();
  }
  // FormCreate runs last, once every widget and connection exists; it can throw
  // EClientStartupAborted out of the constructor.
  FormCreate();
}

TKvbClientMainForm::~TKvbClientMainForm() {
  // FormDestroy returns at once when destroyed_ is already set, as after a failed start-up.
  FormDestroy();
  // The component goes before the controls its events reach.
  client_->ShuttingDown = true;
  // The title is copied before the reset, since the job record belongs to the component that is
  // freed next.
  const std::string title = client_->CurrentJob.Title;
  client_.reset();
  EndHtmlLogOfCutRun(title);  // a window destroyed without being closed first
  // The message window goes after the component, so a message arriving while the component shuts
  // down still has its window.
  messageWindow_.reset();
  if (KvbClientMainForm == this) KvbClientMainForm = nullptr;
}

platform::HWND TKvbClientMainForm::Handle() const {
  // Returns 0 when this window did not create the message window because one existed already.
  return messageWindow_ ? messageWindow_->Handle() : 0;
}

void TKvbClientMainForm::BuildHeader() {
  // A 65-pixel bar whose header widget gets a dark fill colour here; its bitmaps are set later in
  // InitResources.
  Panel1 = new QWidget(centralWidget());
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setFixedHeight(65);
  auto* fill = new QHBoxLayout(Panel1);
  fill->setContentsMargins(0, 0, 0, 0);
  GfxPageHeader1 = new TGfxPageHeader(Panel1);
  fill->addWidget(GfxPageHeader1);
  QPalette dark = GfxPageHeader1->palette();
  dark.setColor(QPalette::Window, QColor(0x2E, 0x4A, 0x7A));
  GfxPageHeader1->setPalette(dark);
  GfxPageHeader1->setAutoFillBackground(true);
  // The 10-pixel strip under the bar that InitResources fills with the drop-shadow bitmap.
  GfxPageHeader2 = new TGfxPageHeader(centralWidget());
  GfxPageHeader2->setFixedHeight(10);

  // Every child of the bar is placed by LayoutHeaderInfo with move(), not by a layout.
  QWidget* bar = GfxPageHeader1;
  HeaderbarBackupLabel = HeaderText(QStringLiteral("Backup"), bar);
  HeaderBarRestoreLabel = HeaderText(QStringLiteral("Restore"), bar);
  BackupHeaderButton = new TGraphicButton(bar);
  RestoreHeaderButton = new TGraphicButton(bar);
  // Down and disabled share one face, so the active section, whose button is both down and
  // disabled, shows the same mark.
  for (TGraphicButton* button : {BackupHeaderButton, RestoreHeaderButton}) {
    button->SetBitmapNormal(HeaderButtonFace(Qt::white, QColor(0x3C, 0x62, 0x9E)));
    button->SetBitmapHighlight(HeaderButtonFace(Qt::white, QColor(0xFF, 0xF2, 0x9E)));
    button->SetBitmapDown(HeaderButtonFace(Qt::white, kActiveSection));
    button->SetBitmapDisabled(HeaderButtonFace(Qt::white, kActiveSection));
  }
  // An account or server name longer than the room the section labels leave is elided.
  AuthInfoLabel = HeaderText<TElidedLabel>(QString(), bar);
  ServerInfoLabel = HeaderText<TElidedLabel>(QString(), bar);
  for (QLabel* label : {AuthInfoLabel, ServerInfoLabel}) label->setCursor(Qt::PointingHandCursor);
  HeaderBarUserIcon = HeaderIcon(QStyle::SP_DirHomeIcon, bar);
  HeaderBarServerIcon = HeaderIcon(QStyle::SP_DriveNetIcon, bar);
  HeaderBarServerIcon2 = HeaderIcon(QStyle::SP_DriveNetIcon, bar);
  HeaderBarServerIcon2->hide();
  HelpLabel = HeaderText(QStringLiteral("Help"), bar);
  HelpLabel->setCursor(Qt::PointingHandCursor);
  for (QLabel* label : {HeaderbarBackupLabel, HeaderBarRestoreLabel, AuthInfoLabel,
                        ServerInfoLabel, HelpLabel}) {
    // The filter turns hover and mouse release on these labels into highlights and clicks in
    // eventFilter.
    label->installEventFilter(this);
  }
  // The labels on the right are placed from the header's own width, which follows the window's
  // only when the layout has run (after a page switch, often while the window is hidden).
  GfxPageHeader1->installEventFilter(this);
}

void TKvbClientMainForm::BuildLoginPage() {
  // The login page is one column of panels: account, server, update progress, failure, connecting,
  // the button row and then a stretch that keeps them at the top.
  auto* page = new QVBoxLayout(LoginTabSheet);
  page->setContentsMargins(24, 16, 24, 0);
  page->setSpacing(8);

  BorderPanel1 = LoginPanel(LoginTabSheet);
  auto* account = new QGridLayout(BorderPanel1);
  account->setContentsMargins(14, 12, 14, 10);
  account->setHorizontalSpacing(12);
  account->setColumnMinimumWidth(1, 220);
  UserEdit = new QLineEdit(BorderPanel1);
  // Limits on what the edits accept: 40 characters for the account name and 60 for the password.
  UserEdit->setMaxLength(40);
  PasswordEdit = new TPasswordEdit(BorderPanel1);
  PasswordEdit->setMaxLength(60);
  PasswordEdit->SetIsMasked(true);
  SavePWCheckbox = new QCheckBox(QStringLiteral("Remember Password"), BorderPanel1);
  // Checked by default only until FormCreate sets it from the cached login.
  SavePWCheckbox->setChecked(true);
  AccCreateLabel = PlainLabel(QStringLiteral("Create New Account..."), BorderPanel1);
  {
    // The link colour only while enabled: disabled (during a login) it greys out like the edits.
    QPalette link = AccCreateLabel->palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
      link.setColor(group, QPalette::WindowText, QColor(0x1E, 0x5A, 0xB4));
    link.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0xA0, 0xA0, 0xA0));
    AccCreateLabel->setPalette(link);
  }
  AccCreateLabel->setCursor(Qt::PointingHandCursor);
  // Clicks on this label reach AccCreateLabelClick through eventFilter.
  AccCreateLabel->installEventFilter(this);
  account->addWidget(PlainLabel(QStringLiteral("Account Name"), BorderPanel1), 0, 0);
  account->addWidget(UserEdit, 0, 1);
  account->addWidget(PlainLabel(QStringLiteral("Password"), BorderPanel1), 1, 0);
  account->addWidget(PasswordEdit, 1, 1);
  account->addWidget(SavePWCheckbox, 2, 1);
  account->addWidget(AccCreateLabel, 3, 1);
  page->addWidget(BorderPanel1);

  BorderPanel2 = LoginPanel(LoginTabSheet);
  auto* server = new QGridLayout(BorderPanel2);
  server->setContentsMargins(14, 12, 14, 10);
  server->setHorizontalSpacing(12);
  server->setColumnMinimumWidth(1, 220);
  ServerEdit = new QLineEdit(BorderPanel2);
  ServerEdit->setMaxLength(300);
  server->addWidget(PlainLabel(QStringLiteral("Backup Server"), BorderPanel2), 0, 0);
  server->addWidget(ServerEdit, 0, 1);
  QLabel* hint = PlainLabel(QStringLiteral("(IP Address or Hostname)"), BorderPanel2);
  SetTextColour(hint, QColor(0x70, 0x70, 0x70));
  server->addWidget(hint, 1, 1);
  // The captions of both panels share one column.
  const int captionWidth = std::max(account->itemAtPosition(0, 0)->widget()->sizeHint().width(),
                                    server->itemAtPosition(0, 0)->widget()->sizeHint().width());
  account->setColumnMinimumWidth(0, captionWidth);
  server->setColumnMinimumWidth(0, captionWidth);
  page->addWidget(BorderPanel2);

  BorderPanel25 = LoginPanel(LoginTabSheet);
  auto* update = new QVBoxLayout(BorderPanel25);
  update->setContentsMargins(14, 10, 14, 10);
  update->addWidget(PlainLabel(QStringLiteral("Downloading Update..."), BorderPanel25));
  ClientUpdateProgressbar = new TGradientProgressbar(BorderPanel25);
  ClientUpdateProgressbar->setFixedHeight(18);
  update->addWidget(ClientUpdateProgressbar);
  // Hidden until an update download is shown; ResetLoginPanel hides it again.
  BorderPanel25->hide();
  page->addWidget(BorderPanel25);

  BorderPanel4 = LoginPanel(LoginTabSheet);
  auto* failure = new QVBoxLayout(BorderPanel4);
  failure->setContentsMargins(14, 10, 14, 10);
  QLabel* failureTitle = PlainLabel(QStringLiteral("Login Failure"), BorderPanel4);
  QFont bold = failureTitle->font();
  bold.setBold(true);
  failureTitle->setFont(bold);
  SetTextColour(failureTitle, QColor(0xC0, 0x20, 0x20));
  failure->addWidget(failureTitle);
  Label15 = PlainLabel(QString(), BorderPanel4);
  Label15->setWordWrap(true);
  // Word wrap needs a fixed width, so long failure messages wrap inside the panel instead of
  // widening it.
  Label15->setFixedWidth(kLoginContentWidth - 28);
  failure->addWidget(Label15);
  BorderPanel4->hide();
  page->addWidget(BorderPanel4);

  BorderPanel3 = LoginPanel(LoginTabSheet);
  auto* connecting = new QHBoxLayout(BorderPanel3);
  connecting->setContentsMargins(14, 10, 14, 10);
  CircleProgress1 = new TCircleProgress(BorderPanel3);
  connecting->addWidget(CircleProgress1);
  ConnectStatusLabel = PlainLabel(QStringLiteral("Connecting to Server..."), BorderPanel3);
  // The bold font made for the failure title is reused for the connecting status.
  ConnectStatusLabel->setFont(bold);
  connecting->addWidget(ConnectStatusLabel, 1);
  ConnectCancelButton = new TAlphaGfxButton(BorderPanel3);
  ConnectCancelButton->SetCaption(QStringLiteral("&Cancel"));
  ConnectCancelButton->setMinimumWidth(90);
  connecting->addWidget(ConnectCancelButton);
  BorderPanel3->hide();
  page->addWidget(BorderPanel3);

  ConnectButtonPanel = new QWidget(LoginTabSheet);
  auto* buttons = new QHBoxLayout(ConnectButtonPanel);
  buttons->setContentsMargins(0, 4, 0, 0);
  AppVerLabel = PlainLabel(QString(), ConnectButtonPanel);
  SetTextColour(AppVerLabel, QColor(0x70, 0x70, 0x70));
  buttons->addWidget(AppVerLabel, 1);
  ConnectButton = new TAlphaGfxButton(ConnectButtonPanel);
  ConnectButton->SetCaption(QStringLiteral("Login >"));
  // As the default button, Enter on the login page presses Login.
  ConnectButton->SetDefault(true);
  ConnectButton->setMinimumWidth(110);
  buttons->addWidget(ConnectButton);
  page->addWidget(ConnectButtonPanel);
  page->addStretch(1);
  for (QWidget* panel : {static_cast<QWidget*>(BorderPanel1), static_cast<QWidget*>(BorderPanel2),
                         static_cast<QWidget*>(BorderPanel25), static_cast<QWidget*>(BorderPanel4),
                         static_cast<QWidget*>(BorderPanel3), ConnectButtonPanel}) {
    // All six parts share one fixed width so they stand as one aligned column, the width
    // FitLoginPage sizes the window around.
    panel->setFixedWidth(kLoginContentWidth);
  }
}

void TKvbClientMainForm::BuildImpersonatePage() {
  auto* page = new QVBoxLayout(ImpersonateTabSheet);
  page->setContentsMargins(16, 12, 16, 12);
  QLabel* title = PlainLabel(QStringLiteral("Select the account you want to impersonate:"),
                             ImpersonateTabSheet);
  page->addWidget(title);
  AccountNamesListView = new TListViewEx(ImpersonateTabSheet);
  // A flat two-column list: account name and description, filled by
  // KelvaraCSClient1AdminAccountListSuccess.
  AccountNamesListView->setRootIsDecorated(false);
  AccountNamesListView->setHeaderLabels({QStringLiteral("Account Name"), QStringLiteral("Description")});
  AccountNamesListView->setColumnWidth(0, 150);
  AccountNamesListView->setColumnWidth(1, 300);
  AccountNamesListView->setSelectionMode(QAbstractItemView::SingleSelection);
  page->addWidget(AccountNamesListView, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  AlphaGfxButton2 = new TAlphaGfxButton(ImpersonateTabSheet);
  AlphaGfxButton2->SetCaption(QStringLiteral("Continue >"));
  AlphaGfxButton2->SetDefault(true);
  AlphaGfxButton2->setMinimumWidth(110);
  // Starts disabled; AccountNamesListViewSelectItem enables it once an account is selected.
  AlphaGfxButton2->setEnabled(false);
  buttons->addWidget(AlphaGfxButton2);
  page->addLayout(buttons);
}

void TKvbClientMainForm::BuildMenu() {
  // The menu that AuthInfoLabelClick opens under the account name; AuthOptionsMenuPopup sets its
  // items' state each time before it shows.
  AuthOptionsMenu = new QMenu(this);
  ServerInformation1 = AuthOptionsMenu->addAction(QStringLiteral("Server Information..."));
  Impersonate1 = AuthOptionsMenu->addAction(QStringLiteral("Impersonate..."));
  ChangePassword1 = AuthOptionsMenu->addAction(QStringLiteral("Change Password..."));
  AuthOptionsMenu->addSeparator();
  RememberUsernamePassword1 = AuthOptionsMenu->addAction(QStringLiteral("Remember Password"));
  RememberUsernamePassword1->setCheckable(true);
  Logout1 = AuthOptionsMenu->addAction(QStringLiteral("Logout"));
  AuthOptionsMenu->addSeparator();
  About1 = AuthOptionsMenu->addAction(QStringLiteral("About..."));
}

void TKvbClientMainForm::BindEvents() {
  // Wraps a member handler so an exception it throws becomes a message box through
  // RunShowingErrors instead of leaving Qt's event loop.
  auto guarded = [this](void (TKvbClientMainForm::*Handler)()) {
    return [this, Handler] { RunShowingErrors([&] { (this->*Handler)(); }, this); };
  };
  connect(ConnectButton, &QAbstractButton::clicked, this, guarded(&TKvbClientMainForm::ConnectButtonClick));
  connect(ConnectCancelButton, &QAbstractButton::clicked, this,
          guarded(&TKvbClientMainForm::ConnectCancelButtonClick));
  // All three edits and the checkbox share UserEditChange, which recomputes whether Login may be
  // pressed.
  for (QLineEdit* edit : {UserEdit, static_cast<QLineEdit*>(PasswordEdit), ServerEdit})
    connect(edit, &QLineEdit::textChanged, this, guarded(&TKvbClientMainForm::UserEditChange));
  connect(SavePWCheckbox, &QCheckBox::toggled, this, guarded(&TKvbClientMainForm::UserEditChange));
  connect(CircleProgressTimer, &QTimer::timeout, this, guarded(&TKvbClientMainForm::CircleProgressTimerTimer));
  connect(ProgressTimer, &QTimer::timeout, this, guarded(&TKvbClientMainForm::ProgressTimerTimer));
  connect(JobRefreshTimer, &QTimer::timeout, this, guarded(&TKvbClientMainForm::JobRefreshTimerTimer));
  connect(JobWizardTimer, &QTimer::timeout, this, guarded(&TKvbClientMainForm::JobWizardTimerTimer));
  connect(WizardPageControl1, &TWizardPageControl::OnChange, this,
          guarded(&TKvbClientMainForm::WizardPageControl1Change));
  connect(BackupHeaderButton, &TGraphicButton::OnClick, this, guarded(&TKvbClientMainForm::BackupHeaderButtonClick));
  connect(RestoreHeaderButton, &TGraphicButton::OnClick, this,
          guarded(&TKvbClientMainForm::RestoreHeaderButtonClick));
  connect(AuthOptionsMenu, &QMenu::aboutToShow, this, guarded(&TKvbClientMainForm::AuthOptionsMenuPopup));
  connect(ServerInformation1, &QAction::triggered, this, guarded(&TKvbClientMainForm::ServerInformation1Click));
  connect(Impersonate1, &QAction::triggered, this, guarded(&TKvbClientMainForm::Impersonate1Click));
  connect(ChangePassword1, &QAction::triggered, this, guarded(&TKvbClientMainForm::ChangePassword1Click));
  connect(RememberUsernamePassword1, &QAction::triggered, this,
          guarded(&TKvbClientMainForm::RememberUsernamePassword1Click));
  connect(Logout1, &QAction::triggered, this, guarded(&TKvbClientMainForm::Logout1Click));
  connect(About1, &QAction::triggered, this, guarded(&TKvbClientMainForm::About1Click));
  connect(AccountNamesListView, &QTreeWidget::itemSelectionChanged, this,
          guarded(&TKvbClientMainForm::AccountNamesListViewSelectItem));
  connect(AccountNamesListView, &QTreeWidget::itemDoubleClicked, this,
          guarded(&TKvbClientMainForm::AccountNamesListViewDblClick));
  connect(AlphaGfxButton2, &QAbstractButton::clicked, this, guarded(&TKvbClientMainForm::AlphaGfxButton2Click));

  // The component's callbacks are plain function members, each forwarding to one handler and
  // dropping the component argument; unlike the signals above they are not wrapped in
  // RunShowingErrors here.
  TKelvaraCSClient& c = *client_;
  c.OnConnectionResult = [this](TKelvaraCSClient&, int32_t Status) { KelvaraCSClient1ConnectionResult(Status); };
  c.OnServerBusy = [this](TKelvaraCSClient&, int32_t Pos, bool& Wait) { KelvaraCSClient1ServerBusy(Pos, Wait); };
  c.OnAuthSuccess = [this](TKelvaraCSClient&) { KelvaraCSClient1AuthSuccess(); };
  c.OnAuthFailure = [this](TKelvaraCSClient&, int32_t Error, const std::string& Msg) {
    KelvaraCSClient1AuthFailure(Error, Msg);
  };
  c.OnProtocolMismatch = [this](TKelvaraCSClient&) { KelvaraCSClient1ProtocolMismatch(); };
  c.OnUpdatingJobs = [this](TKelvaraCSClient&) { KelvaraCSClient1UpdatingJobs(); };
  c.OnAuthCompleted = [this](TKelvaraCSClient&) { KelvaraCSClient1AuthCompleted(); };
  c.OnAdminAccountListSuccess = [this](TKelvaraCSClient&) { KelvaraCSClient1AdminAccountListSuccess(); };
  c.OnAdminAccountListFailed = [this](TKelvaraCSClient&) { KelvaraCSClient1AdminAccountListFailed(); };
  c.OnAdminImpersonatedUser = [this](TKelvaraCSClient&) { KelvaraCSClient1AdminImpersonatedUser(); };
  c.OnServerError = [this](TKelvaraCSClient&, int32_t Error, const std::string& Msg) {
    KelvaraCSClient1ServerError(Error, Msg);
  };
  c.OnShutdownWait = [this](TKelvaraCSClient&) { KelvaraCSClient1ShutdownWait(); };
  c.OnShutdownComplete = [this](TKelvaraCSClient&) { KelvaraCSClient1ShutdownComplete(); };
  c.OnThreadBusy = [this](TKelvaraCSClient&) { KelvaraCSClient1ThreadBusy(); };
  c.OnThreadIdle = [this](TKelvaraCSClient&) { KelvaraCSClient1ThreadIdle(); };
  c.OnPasswordChanged = [this](TKelvaraCSClient&) { KelvaraCSClient1PasswordChanged(); };
  c.OnPasswordChangeFailed = [this](TKelvaraCSClient&) { KelvaraCSClient1PasswordChangeFailed(); };
  // The binding of the backup, hand-off, archives and contents pages is done by their own methods.
  BindBackupEvents();
  BindHandoffEvents();
  BindArchivesEvents();
  BindContentsEvents();
}

// ---- start-up ----

bool TKvbClientMainForm::RunStartupStep(const QString& StepName, void (TKvbClientMainForm::*Step)()) {
  // Only std::exception is caught: the step's name and message are shown and false tells
  // FormCreate to stop; other exceptions pass on unchanged.
  try {
    (this->*Step)();
    return true;
  } catch (const std::exception& e) {
    KelvaraMessageBox(QStringLiteral("Error: Initialization of ") + StepName +
                          QStringLiteral(" failed. Loading aborted.\n\n") + QString::fromStdString(e.what()),
                      QStringLiteral("Error"), TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Error);
    return false;
  }
}

void TKvbClientMainForm::FormCreate() {
  FirstShow = true;
  CreatedTick = TickCount();
  // Created first, before any step, so later steps find the list ready.
  SelectionPath = std::make_unique<QStringList>();
  // The steps run in this order and each is reported under its name; InitFolders loads the
  // settings that later steps and the login fields use.
  const std::pair<const char*, void (TKvbClientMainForm::*)()> steps[] = {
      {"Resources", &TKvbClientMainForm::InitResources},
      {"Variables", &TKvbClientMainForm::InitFolders},
      {"File Associations", &TKvbClientMainForm::InitJobFileType},
      {"Temporary Data Exchange File", &TKvbClientMainForm::InitExchangeFileName},
      {"Translation", &TKvbClientMainForm::InitTranslation},
  };
  for (const auto& [name, step] : steps) {
    if (!RunStartupStep(QString::fromLatin1(name), step)) {
      destroyed_ = true;  // no close or destroy handling for a window that never came up
      KvbClientMainForm = nullptr;
      // The abort leaves the constructor, so no window is left in use.
      throw EClientStartupAborted(std::string("Initialization of ") + name + " failed");
    }
  }
  // Everything after the five steps shares one handler, which shows the message as a critical
  // error and then aborts start-up the same way.
  try {
    SetHeaderMode(SectionNone);
    PrepareArchivesPage();
    PrepareContentsPages();
    PrepareBackupPages();
    ClientUpdateProgressbar->SetColor(Qt::white);
    ClientUpdateProgressbar->SetBarColor(Bgr(0xDB8A5F));
    ClientUpdateProgressbar->SetBarColor2(Bgr(0xF2BDA1));
    ClientUpdateProgressbar->SetBorderColor(kPanelBorder);
    // Places the header's labels once, with the sizes the window has before any section is shown.
    LayoutHeaderInfo();

    // The cached server, account, password and remember flag fill the login fields; UserEditChange
    // then sets the Login button from them.
    AuthCache->Load();
    ServerEdit->setText(ServerEditText(AuthCache->ServerName, AuthCache->ServerPort));
    UserEdit->setText(QString::fromStdString(AuthCache->Account));
    PasswordEdit->setText(QString::fromStdString(AuthCache->Password));
    SavePWCheckbox->setChecked(AuthCache->RememberPassword);
    UserEditChange();

    ShowLoginPage();
    show();
    UserEdit->setFocus();
    ReadShutdownMode();
    HandPendingUpdateOn();
    // Logs in at once only when no updater was started, the password is remembered and both name
    // and password are filled.
    if (!UpdaterStarted && SavePWCheckbox->isChecked() && !UserEdit->text().isEmpty() && !PasswordEdit->text().isEmpty())
      ConnectButtonClick();
  } catch (const std::exception& e) {
    KelvaraMessageBox(QString::fromStdString(e.what()), QStringLiteral("Critical Error"),
                      TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Error);
    destroyed_ = true;
    KvbClientMainForm = nullptr;
    throw EClientStartupAborted(e.what());
  }
}

void TKvbClientMainForm::InitResources() {
  MissingArchives = std::make_unique<QStringList>();
  AuthCache = std::make_unique<TKelvaraAuthCache>();
  const TResourceLibrary* library = ResourceLibrary();
  // Without the resource library the step throws and is reported as the failed "Resources" step.
  if (!library) throw std::runtime_error("Could not load resource library.");
  // Header fill, logo and shadow bitmaps come from the library; the pages' own resources follow.
  GfxPageHeader1->SetBitmapFill(LoadResourceBitmap(library, "headerfill"));
  GfxPageHeader1->SetBitmapLeft(LoadResourceBitmap(library, "headerlogo"));
  GfxPageHeader2->SetBitmapFill(LoadResourceBitmap(library, "dropshadow"));
  InitArchivesResources();
  InitContentsResources();
  InitBackupResources();
  PopupMenuPaintHandler()->AttachToForm(this);
}

void TKvbClientMainForm::InitFolders() {
  // Settings are read here because the placement, recent searches, last job and date filter they
  // hold are needed by the later steps.
  LoadSettings();
  JobRoot = ClientJobRoot();
  LogFolder = ClientLogFolder();
  AppVerLabel->setText(QStringLiteral("Version ") + ClientVersionText());
  // The client checks for its own updates only when the program's folder can be written.
  client_->CheckForClientUpdates = ExeFolderWritable();
}

void TKvbClientMainForm::InitJobFileType() {
  RegisterJobFileType(platform::ProgramFile().string());
}

void TKvbClientMainForm::InitExchangeFileName() {
  JobHandoffFile = JobHandoffFileName();
}

void TKvbClientMainForm::InitTranslation() {
  Localize();
  InitBackupTranslation();
  InitArchivesTranslation();
  InitContentsTranslation();
}

// ---- settings ----

void TKvbClientMainForm::LoadSettings() {
  try {
    // The key is opened with create set, so a first run makes it; when it cannot be opened the
    // defaults stay.
    platform::TRegistry reg(platform::HKEY_CURRENT_USER);
    if (!reg.OpenKey(kClientSettingsKey, true)) return;
    if (reg.ValueExists("formsize")) PlacementText = reg.ReadString("formsize");
    // Recent searches are numbered from 1 up to the stored count; missing or empty values are
    // skipped, so a count of 3 reads recentsearch1 to recentsearch3.
    const int count = reg.ValueExists("recentsearchcount") ? reg.ReadInteger("recentsearchcount") : 0;
    for (int i = 1; i <= count; ++i) {
      const std::string name = "recentsearch" + std::to_string(i);
      if (!reg.ValueExists(name)) continue;
      const std::string value = reg.ReadString(name);
      if (!value.empty()) AddRecentSearch(QString::fromUtf8(value));
    }
    if (reg.ValueExists("lastseljob")) LastSelectedJob = reg.ReadString("lastseljob");
    if (reg.ValueExists("arcdatefilter")) StoredDateFilter = reg.ReadInteger("arcdatefilter");
  } catch (const std::exception&) {
    // the defaults stay
  }
}

void TKvbClientMainForm::SaveSettings() {
  try {
    // The placement is read from the window only in a sizeable section; on the login page the text
    // kept by SavePlacement or LoadSettings is written.
    if (sizeable_) PlacementText = PlacementTextOfWindow();
    platform::TRegistry reg(platform::HKEY_CURRENT_USER);
    if (!reg.OpenKey(kClientSettingsKey, true)) return;
    reg.WriteString("formsize", PlacementText);
    const QStringList searches = RecentSearches();
    reg.WriteInteger("recentsearchcount", static_cast<int32_t>(searches.size()));
    for (qsizetype i = 0; i < searches.size(); ++i)
      reg.WriteString("recentsearch" + std::to_string(i + 1), searches[i].toStdString());
    // Values numbered past the current list up to 20 are deleted, so 3 searches now remove
    // recentsearch4 to recentsearch20 left by an earlier, longer list.
    for (qsizetype i = searches.size() + 1; i <= 20; ++i) {
      const std::string name = "recentsearch" + std::to_string(i);
      if (reg.ValueExists(name)) reg.DeleteValue(name);
    }
    // The filter is written only when one is selected and the job only when one is named, so
    // otherwise the stored values stay.
    if (const int filter = SelectedDateFilter(); filter >= 0) reg.WriteInteger("arcdatefilter", filter);
    if (const QString job = SelectedJobTitle(); !job.isEmpty()) reg.WriteString("lastseljob", job.toStdString());
  } catch (const std::exception&) {
    // settings that cannot be written are not kept
  }
}


// ---- window shape ----

void TKvbClientMainForm::SetDialogFrame(bool) {
  // The argument is not used; the size limits are cleared so the following setFixedSize or
  // ResizeCentered sets them afresh.
  sizeable_ = false;
  setMinimumSize(0, 0);
  setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
}

void TKvbClientMainForm::SetSizeableFrame() {
  // setFixedSize from the dialog frame leaves equal minimum and maximum, so both are cleared
  // before the window becomes resizable, then 640 x 480 is its least size.
  if (!sizeable_) {
    sizeable_ = true;
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  }
  setMinimumSize(640, 480);
}

void TKvbClientMainForm::ShowLoginPage() {
  // A fixed size does not apply to a maximized or minimized window, so the normal state comes back
  // first.
  if (windowState() & (Qt::WindowMaximized | Qt::WindowMinimized)) {
    setWindowState(windowState() & ~(Qt::WindowMaximized | Qt::WindowMinimized));
  }
  SetDialogFrame(true);
  // Lets the state and frame changes take effect, leaving out user input, before the page is
  // sized.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  ResetLoginPanel();
  WizardPageControl1->SetTabIndex(MainPageLogin);
  while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
  FitLoginPage();
  UserEdit->setFocus();
}

void TKvbClientMainForm::ResetLoginPanel() {
  // Back to the idle login look: failure, connecting and update panels hidden, status text and
  // failure text reset, spinner stopped.
  BorderPanel4->hide();
  BorderPanel3->hide();
  BorderPanel25->hide();
  ConnectCancelButton->setEnabled(true);
  ConnectStatusLabel->setText(QStringLiteral("Connecting to Server..."));
  Label15->clear();
  ConnectButtonPanel->show();
  SetLoginControlsEnabled(true);
  CircleProgressTimer->stop();
  CircleProgress1->SetActive(false);
}

void TKvbClientMainForm::SetLoginControlsEnabled(bool Value) {
  for (QWidget* control : {static_cast<QWidget*>(UserEdit), static_cast<QWidget*>(PasswordEdit),
                           static_cast<QWidget*>(SavePWCheckbox), static_cast<QWidget*>(AccCreateLabel),
                           static_cast<QWidget*>(ServerEdit)}) {
    control->setEnabled(Value);
  }
  // A disabled link also loses its hand cursor, so it does not look clickable during a login.
  AccCreateLabel->setCursor(Value ? Qt::PointingHandCursor : Qt::ArrowCursor);
  for (QLineEdit* edit : {UserEdit, static_cast<QLineEdit*>(PasswordEdit), ServerEdit})
    SetEditColour(edit, Value ? QColor(Qt::white) : kDisabledEdit);
}

void TKvbClientMainForm::FitLoginPage() {
  // Only the login page in the dialog frame is sized from its content; in a sizeable section this
  // does nothing.
  if (sizeable_ || WizardPageControl1->currentIndex() != MainPageLogin) return;
  QLayout* page = LoginTabSheet->layout();
  // Invalidating and activating the layout makes its size hint follow the panels just shown or
  // hidden.
  page->invalidate();
  page->activate();
  // The button panel always closes the stack of panels.
  const int bottom = page->sizeHint().height();
  // With the 24-pixel margin this is 24 + 380 + 48 = 452 pixels; the height adds the 65-pixel bar,
  // the 10-pixel strip, the page's content and 24.
  const int width = page->contentsMargins().left() + kLoginContentWidth + 48;
  const int height = Panel1->height() + GfxPageHeader2->height() + bottom + 24;
  // When only the height changes on a visible window the frame keeps its place; otherwise
  // ResizeCentered centres the new size on the old one.
  if (width == this->width() && isVisible()) {
    setFixedSize(width, height);
  } else {
    ResizeCentered(width, height);
  }
}

void TKvbClientMainForm::ResizeCentered(int Width, int Height, bool KeepPosition) {
  const QRect old = geometry();
  int left = old.left();
  int top = old.top();
  // The new rectangle keeps the old centre: from a centre at (600, 400), a 452 x 300 window gets
  // left 374 and top 250, before FitOnScreen moves it onto the screen.
  if (!KeepPosition) {
    left = old.center().x() - Width / 2;
    top = old.center().y() - Height / 2;
  }
  const QRect fit = FitOnScreen(this, QRect(left, top, Width, Height));
  // A sizeable window is only resized; the dialog frame is fixed to the fitted size so the user
  // cannot change it.
  if (sizeable_) {
    resize(fit.size());
  } else {
    setFixedSize(fit.size());
  }
  // The place of the window's inside: move() would put the frame's corner there, and a window
  // manager's title bar would push the bottom off the screen by its height.
  setGeometry(fit);
}

void TKvbClientMainForm::EnterSection() {
  // On the first section shown, a screen at most 800 pixels wide maximizes the window; the zero
  // timer runs this after the current size and layout changes.
  if (FirstShow && screen() && screen()->geometry().width() <= 800) {
    QTimer::singleShot(0, this, [this] { showMaximized(); });
  }
  FirstShow = false;
}

void TKvbClientMainForm::ShowBackupSection() {
  // An impersonating session has no backup section, so it goes to restore with the saved
  // placement.
  if (!client_->ImpersonatedUser.empty()) {
    ShowRestoreSection();
    RestorePlacement();
    return;
  }
  CircleProgressTimer->stop();
  WizardPageControl1->SetTabIndex(MainPageJobList);
  SetHeaderMode(SectionBackup);
  SetSizeableFrame();
  // Running the layout first gives the header its new width before LayoutHeaderInfo places the
  // right-hand labels.
  if (QLayout* layout = centralWidget()->layout()) layout->activate();
  LayoutHeaderInfo();
  EnterSection();
}

void TKvbClientMainForm::ShowRestoreSection() {
  WizardPageControl1->SetTabIndex(MainPageRestore);
  SetHeaderMode(SectionRestore);
  SetSizeableFrame();
  if (QLayout* layout = centralWidget()->layout()) layout->activate();
  LayoutHeaderInfo();
  // The archive list is reloaded only when marked stale, as after a login or impersonation; the
  // stored date filter is used when none is selected.
  if (ArchiveListStale) {
    if (SelectedDateFilter() < 0) SelectDateFilter(StoredDateFilter);
    ReloadArchiveList();
  }
  EnterSection();
}

void TKvbClientMainForm::ShowImpersonatePage() {
  // The fixed 570 x 435 frame cannot apply to a maximized window, so that state is cleared first.
  if (windowState() & Qt::WindowMaximized) setWindowState(windowState() & ~Qt::WindowMaximized);
  WizardPageControl1->SetTabIndex(MainPageImpersonate);
  SetHeaderMode(SectionNone);
  AccountNamesListView->setEnabled(true);
  SetDialogFrame(false);
  setFixedSize(570, 435);
  CenterWindowOnMonitor();
}

void TKvbClientMainForm::CenterWindowOnMonitor() {
  // The reference is the active window if any, else this one; without any screen the window is not
  // moved.
  QWidget* reference = QApplication::activeWindow();
  if (!reference) reference = this;
  QScreen* monitor = reference->screen();
  if (!monitor) monitor = QGuiApplication::primaryScreen();
  if (!monitor) return;
  const QRect area = monitor->geometry();
  // Centred across and a third of the way down: on a 1920 x 1080 screen an 800 x 600 window goes
  // to (560, 160).
  move(area.left() + (area.width() - width()) / 2, area.top() + (area.height() - height()) / 3);
}

std::string TKvbClientMainForm::PlacementTextOfWindow() const {
  // The normal geometry is used so a maximized window keeps its restore size; it falls back to the
  // current geometry when empty.
  QRect normal = normalGeometry();
  if (normal.isEmpty()) normal = geometry();
  // The text is "state:left:top:right:bottom", for example "normal:100:50:900:650" for an 800 x
  // 600 window at (100, 50).
  return std::string(isMaximized() ? "maximized:" : "normal:") + std::to_string(normal.left()) + ":" +
         std::to_string(normal.top()) + ":" + std::to_string(normal.left() + normal.width()) + ":" +
         std::to_string(normal.top() + normal.height());
}

void TKvbClientMainForm::SavePlacement() { PlacementText = PlacementTextOfWindow(); }

void TKvbClientMainForm::RestorePlacement() {
  const QStringList parts = QString::fromStdString(PlacementText).split(QLatin1Char(':'));
  // Text that is not exactly five parts, has a non-number or gives a width or height of zero or
  // less leaves the window as it is.
  if (parts.size() != 5) return;
  int value[4];
  for (int i = 0; i < 4; ++i) {
    bool ok = false;
    value[i] = parts[i + 1].toInt(&ok);
    if (!ok) return;
  }
  int left = value[0];
  int top = value[1];
  const int width = value[2] - value[0];
  const int height = value[3] - value[1];
  if (width <= 0 || height <= 0) return;
  if (QScreen* monitor = screen()) {
    const QRect area = monitor->geometry();
    // A corner saved beyond 50 pixels short of the screen's width or height is moved back by 50:
    // on a 1920-wide screen a left of 1900 becomes 1850.
    if (left > area.width() - 50) left -= 50;
    if (top > area.height() - 50) top -= 50;
  }
  // The saved size is raised to the window's minimum and fitted on screen; the state is restored
  // after the geometry so a maximized window still has its normal size.
  if (!isMaximized())
    setGeometry(FitOnScreen(this, QRect(left, top, std::max(width, minimumWidth()), std::max(height, minimumHeight()))));
  if (parts[0].compare(QStringLiteral("maximized"), Qt::CaseInsensitive) == 0 && !isMaximized())
    showMaximized();
}

// ---- header bar ----

void TKvbClientMainForm::SetHeaderMode(TSectionMode Mode) {
  HeaderMode = Mode;
  // Every header control, hidden together when no section is shown.
  const QList<QWidget*> all = {HeaderbarBackupLabel, BackupHeaderButton, HeaderBarRestoreLabel,
                               RestoreHeaderButton, AuthInfoLabel, HeaderBarUserIcon,
                               ServerInfoLabel, HeaderBarServerIcon, HeaderBarServerIcon2, HelpLabel};
  if (Mode == SectionNone) {
    for (QWidget* w : all) w->hide();
    return;
  }
  const bool backup = Mode == SectionBackup;
  // The active section's button is down and disabled and its label takes the active colour with an
  // arrow cursor; the other section stays clickable.
  auto section = [](TGraphicButton* Button, QLabel* Label, bool Active) {
    Button->show();
    Button->SetIsDown(Active);
    Button->setEnabled(!Active);
    Button->setCursor(Active ? Qt::ArrowCursor : Qt::PointingHandCursor);
    Label->show();
    SetTextColour(Label, Active ? kActiveSection : QColor(Qt::white));
    Label->setCursor(Active ? Qt::ArrowCursor : Qt::PointingHandCursor);
  };
  section(BackupHeaderButton, HeaderbarBackupLabel, backup);
  section(RestoreHeaderButton, HeaderBarRestoreLabel, !backup);
  // While impersonating, the restore section stands alone and the backup section is hidden.
  if (!backup && !client_->ImpersonatedUser.empty()) {
    BackupHeaderButton->hide();
    HeaderbarBackupLabel->hide();
  }
  // "Tag" holds the component's EncryptPackets flag, set after login; an unset property reads
  // false, so the first server icon shows.
  const bool encrypted = HeaderBarServerIcon->property("Tag").toBool();
  for (QWidget* w : {static_cast<QWidget*>(AuthInfoLabel), static_cast<QWidget*>(HeaderBarUserIcon),
                     static_cast<QWidget*>(ServerInfoLabel)})
    w->show();
  HeaderBarServerIcon->setVisible(!encrypted);
  HeaderBarServerIcon2->setVisible(encrypted);
  const int page = WizardPageControl1->currentIndex();
  // Help is shown on pages 0 to 3, 6 and 7, so not on the two run pages at indices 4 and 5.
  HelpLabel->setVisible(page == 0 || page == 1 || page == 2 || page == 3 || page == 6 || page == 7);
  LayoutHeaderInfo();
}

void TKvbClientMainForm::LayoutHeaderInfo() {
  // Every label is centred in the bar's height: a 17-pixel label in the 65-pixel bar gets y = 24.
  const int height = Panel1->height();
  for (QLabel* label : {HeaderbarBackupLabel, HeaderBarRestoreLabel, AuthInfoLabel, ServerInfoLabel, HelpLabel})
    label->adjustSize();
  auto centre = [height](QWidget* w) { return (height - w->height()) / 2; };
  // The section labels run from x = 246, Restore 40 pixels after Backup, each button 16 pixels to
  // the left of its label.
  HeaderbarBackupLabel->move(246, centre(HeaderbarBackupLabel));
  HeaderBarRestoreLabel->move(HeaderbarBackupLabel->x() + HeaderbarBackupLabel->width() + 40,
                              centre(HeaderBarRestoreLabel));
  BackupHeaderButton->move(HeaderbarBackupLabel->x() - 16, (height - 9) / 2);
  RestoreHeaderButton->move(HeaderBarRestoreLabel->x() - 16, (height - 9) / 2);
  // The right-hand items are placed from the header's width: Help 16 pixels from the edge, then
  // the names fitted into the room between the section labels and Help.
  const int right = GfxPageHeader1->width();
  HelpLabel->move(right - 16 - HelpLabel->width(), centre(HelpLabel));
  FitHeaderNames(HeaderBarRestoreLabel->x() + HeaderBarRestoreLabel->width() + 24, HelpLabel->x() - 24);
  // From right to left: server name 24 pixels before Help, its icon 20 before it, the account name
  // 10 before the icon and the user icon 20 before the account.
  ServerInfoLabel->move(HelpLabel->x() - 24 - ServerInfoLabel->width(), centre(ServerInfoLabel));
  HeaderBarServerIcon->move(ServerInfoLabel->x() - 20, (height - 16) / 2);
  // Both server icons share one place, since SetHeaderMode shows only one of them.
  HeaderBarServerIcon2->move(HeaderBarServerIcon->pos());
  AuthInfoLabel->move(HeaderBarServerIcon->x() - 10 - AuthInfoLabel->width(), centre(AuthInfoLabel));
  HeaderBarUserIcon->move(AuthInfoLabel->x() - 20, (height - 16) / 2);
}

// The account and the server share the room between the section labels and "Help": a name that
// does not fit is elided (its tooltip holds it whole), the longer one first.
void TKvbClientMainForm::FitHeaderNames(int Left, int Right) {
  // The room is kept at 80 pixels or more, with 50 pixels of slack taken off the gap.
  const int room = std::max(80, Right - Left - 50);
  int auth = AuthInfoLabel->sizeHint().width();
  int server = ServerInfoLabel->sizeHint().width();
  // Example with a room of 300: account 100 and server 260 gives the server 200; both 200 gives
  // each 150.
  if (auth + server > room) {
    const int half = room / 2;
    if (auth <= half) {
      server = room - auth;
    } else if (server <= half) {
      auth = room - server;
    } else {
      auth = half;
      server = room - half;
    }
  }
  AuthInfoLabel->resize(auth, AuthInfoLabel->sizeHint().height());
  ServerInfoLabel->resize(server, ServerInfoLabel->sizeHint().height());
}

void TKvbClientMainForm::HeaderLabelHover(QLabel* Label, bool Entered) {
  // Only the two section labels come here; any label other than Backup maps to the Restore button.
  TGraphicButton* button = Label == HeaderbarBackupLabel ? BackupHeaderButton : RestoreHeaderButton;
  // A disabled button belongs to the active section and gets no highlight.
  if (button->isEnabled()) button->SetHighlighted(Entered);
}

bool TKvbClientMainForm::eventFilter(QObject* Watched, QEvent* Event) {
  // A resize of the header lays out its labels again and is still passed on to the base class.
  if (Watched == GfxPageHeader1 && Event->type() == QEvent::Resize) {
    LayoutHeaderInfo();
    return TKelvaraMainForm::eventFilter(Watched, Event);
  }
  auto* label = qobject_cast<QLabel*>(Watched);
  // Only labels are handled further; every event, handled or not, is passed on to the base class.
  if (!label) return TKelvaraMainForm::eventFilter(Watched, Event);
  const bool sectionLabel = label == HeaderbarBackupLabel || label == HeaderBarRestoreLabel;
  if (sectionLabel && (Event->type() == QEvent::Enter || Event->type() == QEvent::Leave)) {
    HeaderLabelHover(label, Event->type() == QEvent::Enter);
  } else if (Event->type() == QEvent::MouseButtonRelease && label->isEnabled()) {
    const auto* mouse = static_cast<QMouseEvent*>(Event);
    RunShowingErrors([&] {
      if (label == AuthInfoLabel || label == ServerInfoLabel) {
        // The account and server names open the options menu for either mouse button; the other
        // labels react to the left button only.
        if (mouse->button() == Qt::LeftButton || mouse->button() == Qt::RightButton) AuthInfoLabelClick();
      } else if (mouse->button() != Qt::LeftButton) {
        return;
      } else if (label == HeaderbarBackupLabel) {
        if (BackupHeaderButton->isEnabled()) BackupHeaderButtonClick();
      } else if (label == HeaderBarRestoreLabel) {
        if (RestoreHeaderButton->isEnabled()) RestoreHeaderButtonClick();
      } else if (label == HelpLabel) {
        HelpLabelClick();
      } else if (label == AccCreateLabel) {
        AccCreateLabelClick();
      }
    }, this);
  }
  return TKelvaraMainForm::eventFilter(Watched, Event);
}

void TKvbClientMainForm::resizeEvent(QResizeEvent* Event) {
  TKelvaraMainForm::resizeEvent(Event);
  // Panel1 is checked so nothing is placed before the header exists.
  if (Panel1) LayoutHeaderInfo();
}

void TKvbClientMainForm::changeEvent(QEvent* Event) {
  TKelvaraMainForm::changeEvent(Event);
  // Restored from the task bar while a backup runs: the backup is no longer in the background.
  if (Event->type() == QEvent::WindowStateChange && WizardPageControl1 &&
      WizardPageControl1->currentIndex() == MainPageRunBackup &&
      !(windowState() & (Qt::WindowMinimized | Qt::WindowMaximized))) {
    BackgroundMode = false;
  }
}

// ---- help, pages, timers ----

QString TKvbClientMainForm::HelpTopic() const {
  // The page's index picks the topic through ClientPageHelpTopic.
  const int page = WizardPageControl1->currentIndex();
  // The restore page explains its two sub-pages on two pages of the help.
  if (page == MainPageRestore && SearchPageActive()) return QStringLiteral("search.html");
  return ClientPageHelpTopic(page);
}

void TKvbClientMainForm::HelpLabelClick() { ShowHelp(this, HelpTopic()); }

void TKvbClientMainForm::WizardPageControl1Change() {
  const int index = WizardPageControl1->currentIndex();
  // A repeated change to the same page is ignored, so the caption and help are set once per page.
  if (index == LastPageIndex) return;
  LastPageIndex = index;
  // Reset for the new page, so the progress stored for the old one is not carried over.
  LastCaptionPercent = -1;
  QString caption = QStringLiteral("KelvaraBackup");
  QString topic;
  switch (index) {
    case MainPageLogin:
      caption = QStringLiteral("KelvaraBackup - Login");
      topic = QStringLiteral("login.html");
      break;
    case MainPageRestore:
      caption = QStringLiteral("KelvaraBackup - Restore Archive");
      topic = HelpTopic();
      break;
    case MainPageArcContent:
      caption = QStringLiteral("KelvaraBackup - Archive Contents");
      topic = QStringLiteral("arccontent.html");
      break;
    // The job list keeps the plain program title; the run pages get no topic, so the help stays as
    // it was.
    case MainPageJobList: topic = QStringLiteral("backup.html"); break;
    case MainPageRestoreFolders:
      caption = QStringLiteral("KelvaraBackup - Restore");
      topic = QStringLiteral("restorefolder.html");
      break;
    case MainPageImpersonate:
      caption = QStringLiteral("KelvaraBackup - Impersonate");
      topic = QStringLiteral("impersonate.html");
      break;
    default: break;
  }
  setWindowTitle(caption);
  if (!topic.isEmpty()) UpdateHelp(this, topic);
}

void TKvbClientMainForm::CircleProgressTimerTimer() {
  switch (WizardPageControl1->currentIndex()) {
    case MainPageLogin: CircleProgress1->Step(); break;
    case MainPageRestore:
      // On the restore page the spinner of the active sub-page steps; a spinner not made yet is
      // skipped.
      if (TCircleProgress* spinner = SearchPageActive() ? CircleProgress4 : CircleProgress3) spinner->Step();
      break;
    case MainPageArcContent:
      if (CircleProgress2) CircleProgress2->Step();
      break;
    default: break;
  }
}

void TKvbClientMainForm::ProgressTimerTimer() {
  const int page = WizardPageControl1->currentIndex();
  // One timer serves both runs: the page shown picks the backup or the restore progress.
  if (page == MainPageRunBackup) BackupProgressTimerTimer();
  else if (page == MainPageRunRestore) RestoreProgressTimerTimer();
}

bool TKvbClientMainForm::ModalDialogOpen() const {
  QWidget* modal = QApplication::activeModalWidget();
  // Only another visible modal widget counts, not this window.
  return modal && modal != this && modal->isVisible();
}

// ---- header handlers and the menu ----

void TKvbClientMainForm::BackupHeaderButtonClick() { ShowBackupSection(); }

void TKvbClientMainForm::RestoreHeaderButtonClick() { ShowRestoreSection(); }

void TKvbClientMainForm::AuthInfoLabelClick() {
  // Opens the menu 4 pixels under the account name.
  AuthOptionsMenu->popup(AuthInfoLabel->mapToGlobal(QPoint(0, AuthInfoLabel->height() + 4)));
}

void TKvbClientMainForm::AuthOptionsMenuPopup() {
  // Without a session, password change, logout and impersonation are disabled.
  const bool session = client_->HasSession();
  const bool impersonating = !client_->ImpersonatedUser.empty();
  ChangePassword1->setEnabled(session);
  Logout1->setEnabled(session);
  Impersonate1->setEnabled(session);
  // While impersonating, the password change is hidden and Impersonate shown, letting the
  // administrator choose another account.
  ChangePassword1->setVisible(!impersonating);
  Impersonate1->setVisible(impersonating);
  RememberUsernamePassword1->setChecked(SavePWCheckbox->isChecked());
}

void TKvbClientMainForm::RememberUsernamePassword1Click() {
  // The menu item and the login checkbox stay in step, and the choice is saved to the cache at
  // once.
  const bool remember = RememberUsernamePassword1->isChecked();
  SavePWCheckbox->setChecked(remember);
  AuthCache->RememberPassword = remember;
  AuthCache->Save();
}

void TKvbClientMainForm::ServerInformation1Click() {
  TServerInfoForm form(*client_, this);
  form.ShowModal();
}

void TKvbClientMainForm::About1Click() {
  TAboutForm form(this);
  form.ShowModal();
}

void TKvbClientMainForm::AccCreateLabelClick() {
  TRegAccountForm form(this);
  // The registration dialog starts with the server typed on the login page.
  form.ServerEdit->setText(ServerEdit->text());
  form.ShowModal();
}

void TKvbClientMainForm::ChangePassword1Click() {
  TChangePassForm form(this);
  form.LoginEdit->setText(QString::fromStdString(client_->UserName));
  if (form.ShowModal() != mrOK) return;
  // The wait cursor stays until OnPasswordChanged or OnPasswordChangeFailed pops every override
  // cursor.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  client_->ChangePassword(form.OldPWEdit->text().toStdString(), form.NewPW1Edit->text().toStdString());
}

void TKvbClientMainForm::KelvaraCSClient1PasswordChanged() {
  while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
  KelvaraMessageBox(QStringLiteral("Password was changed successfully."), QStringLiteral("Information"),
                    TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Information, this);
  // The password field takes the component's password only when passwords are remembered;
  // otherwise it is cleared.
  PasswordEdit->setText(SavePWCheckbox->isChecked() ? QString::fromStdString(client_->Password) : QString());
}

void TKvbClientMainForm::KelvaraCSClient1PasswordChangeFailed() {
  while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
  KelvaraMessageBox(
      QStringLiteral("Could not change your password, please make sure the password you provided is correct."),
      QStringLiteral("Information"), TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Error, this);
}

void TKvbClientMainForm::Impersonate1Click() {
  ShowImpersonatePage();
  // The Continue button follows whatever is still selected in the list.
  AlphaGfxButton2->setEnabled(!AccountNamesListView->selectedItems().isEmpty());
}

void TKvbClientMainForm::Logout1Click() {
  // The sizeable placement is kept before ShowLoginPage shrinks the window, so SaveSettings and
  // the next login restore it.
  SavePlacement();
  client_->ShutdownAndWait();
  SetHeaderMode(SectionNone);
  ShowLoginPage();
}

// ---- login ----

void TKvbClientMainForm::UserEditChange() {
  // Login needs all three fields to hold more than spaces.
  ConnectButton->setEnabled(!UserEdit->text().trimmed().isEmpty() &&
                            !PasswordEdit->text().trimmed().isEmpty() &&
                            !ServerEdit->text().trimmed().isEmpty());
}

void TKvbClientMainForm::ConnectButtonClick() {
  std::string host;
  uint16_t port = kDefaultServerPort;
  QString portText;
  // A bad port stops here with its text in the message: "srv:70000" reports "70000" as not a valid
  // port number.
  if (!ParseServerText(ServerEdit->text(), host, port, portText)) {
    KelvaraMessageBox(QLatin1Char('"') + portText + QStringLiteral("\" is not a valid port number."),
                      QStringLiteral("Error"), TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Error, this);
    return;
  }
  // A session that is still ending (after a failure) goes first.
  if (client_->HasSession()) client_->ShutdownAndWait();
  client_->Host = host;
  client_->Port = port;
  // The page switches to its connecting look before Login, and the window is refitted to the
  // changed panels.
  SetLoginControlsEnabled(false);
  BorderPanel3->show();
  BorderPanel4->hide();
  ConnectButtonPanel->hide();
  CircleProgress1->SetActive(true);
  CircleProgressTimer->start();
  FitLoginPage();
  // Name and password are sent with surrounding spaces removed.
  client_->Login(UserEdit->text().trimmed().toStdString(), PasswordEdit->text().trimmed().toStdString());
}

void TKvbClientMainForm::ConnectCancelButtonClick() {
  ConnectCancelButton->setEnabled(false);
  // ShutdownAndWait processes events while it waits, so the window may have started closing
  // meanwhile; then the page is left alone.
  client_->ShutdownAndWait();
  if (Closing) return;
  ConnectCancelButton->setEnabled(true);
  BorderPanel3->hide();
  BorderPanel4->hide();
  ShowLoginPage();
}

void TKvbClientMainForm::ShowLoginFailure(const QString& Text) {
  // Spinner stopped, connecting panel swapped for the failure panel and the login controls enabled
  // again for another try.
  CircleProgressTimer->stop();
  CircleProgress1->SetActive(false);
  Label15->setText(Text);
  BorderPanel3->hide();
  BorderPanel4->show();
  ConnectButtonPanel->show();
  SetLoginControlsEnabled(true);
  FitLoginPage();
}

void TKvbClientMainForm::KelvaraCSClient1ConnectionResult(int32_t Status) {
  // Results arriving while the component shuts down are ignored, so a cancelled login shows no
  // failure.
  if (client_->ShuttingDown) return;
  QString error;
  switch (Status) {
    // A plain connection only updates the status, and only while the login page is shown;
    // authentication follows.
    case csConnected:
      if (WizardPageControl1->currentIndex() == MainPageLogin)
        ConnectStatusLabel->setText(QStringLiteral("Connected, authenticating..."));
      return;
    case csNoDNSEntry:
      // The host named is the one the component tried, as parsed from the server field.
      error = QStringLiteral("Connection failed, the hostname \"") + QString::fromStdString(client_->Host) +
              QStringLiteral("\" could not be resolved.");
      break;
    case csConnectionReset: error = QStringLiteral("Connection has been reset."); break;
    case csSocketError: error = QStringLiteral("Connection could not be established."); break;
    case csTimedOut: error = QStringLiteral("Connection has timed out."); break;
    default: error = QStringLiteral("Unknown Error"); break;
  }
  ShowLoginFailure(error);
}

void TKvbClientMainForm::KelvaraCSClient1ServerBusy(int32_t PosInQueue, bool& continuewait) {
  // The failure panel shows the queue position; the window is refitted only when the panel was
  // hidden before.
  const bool wasHidden = BorderPanel4->isHidden();
  BorderPanel4->show();
  Label15->setText(
      QStringLiteral("Server has reached its client limit. Position in queue is %1, please wait...").arg(PosInQueue));
  if (wasHidden) FitLoginPage();
  // The client is always told to keep waiting in the queue.
  continuewait = true;
}

void TKvbClientMainForm::KelvaraCSClient1AuthFailure(int32_t, const std::string& Msg) {
  if (client_->ShuttingDown) return;
  // The scheduler hears of the failed login; the error number is not used, only the server's
  // message is shown.
  NotifyScheduler(ClientStatusLoginFailed, 0);
  ShowLoginFailure(QString::fromStdString(Msg));
}

void TKvbClientMainForm::KelvaraCSClient1ProtocolMismatch() {
  if (client_->ShuttingDown) return;
  NotifyScheduler(ClientStatusLoginFailed, 0);
  // The login page shows the short reason while the message box gives the full one.
  ShowLoginFailure(QStringLiteral("Backup Protocol Mismatch"));
  KelvaraMessageBox(QStringLiteral("Backup Protocol Mismatch.\n\nThis backup server uses a different backup "
                                   "protocol than your current client, please upgrade your KelvaraBackup "
                                   "client software before connecting to this backup server."),
                    QStringLiteral("Error"), TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Error, this);
}

void TKvbClientMainForm::KelvaraCSClient1UpdatingJobs() {
  if (client_->ShuttingDown) return;
  // Only the status on the login page changes; on other pages this does nothing.
  if (WizardPageControl1->currentIndex() == MainPageLogin)
    ConnectStatusLabel->setText(QStringLiteral("Updating backup jobs, please wait..."));
}

void TKvbClientMainForm::CreateUserJobFolder() {
  const std::string folder = AccountJobFolder(JobRoot, client_->UserName);
  // A name that could climb out of the job root gets no folder.
  if (folder.empty()) return;
  UserJobFolder = folder;
  try {
    // The folder and its parents are made, then given owner-only access; an error is shown but the
    // login goes on.
    ForceDirectoriesA(UserJobFolder);
    ::chmod(UserJobFolder.c_str(), 0700);
  } catch (const std::exception& e) {
    ShowErrorBox(QString::fromStdString(e.what()), QStringLiteral("Error"), this);
  }
}

void TKvbClientMainForm::KelvaraCSClient1AuthSuccess() {
  if (client_->ShuttingDown) return;
  // The account's job folder is made as soon as authentication succeeds.
  CreateUserJobFolder();
}

void TKvbClientMainForm::KelvaraCSClient1AuthCompleted() {
  if (client_->ShuttingDown) return;
  // Any new session makes the archive list stale, so the restore section reloads it.
  ArchiveListStale = true;
  // The administrator, in any letter case, gets the account list to impersonate from instead of a
  // section.
  if (SameText(client_->UserName, "administrator")) {
    client_->ListAccounts();
    return;
  }
  bool remember = true;
  // Logging in under another account than the cached one asks whether to remember the new one; a
  // first login with an empty cache just remembers it.
  if (!AuthCache->Account.empty() && !SameText(AuthCache->Account, client_->UserName)) {
    TAccountChangedDialogForm dialog(this);
    dialog.OldAccount = QString::fromStdString(AuthCache->Account);
    dialog.NewAccount = QString::fromStdString(client_->UserName);
    remember = dialog.ShowModal() == mrYes;
  }
  if (remember) {
    AuthCache->Account = client_->UserName;
    AuthCache->Password = client_->Password;
    AuthCache->ServerName = client_->Host;
    AuthCache->ServerPort = client_->Port;
    AuthCache->RememberPassword = SavePWCheckbox->isChecked();
    AuthCache->Save();
  }
  CreateUserJobFolder();
  ResetLoginPanel();
  AuthInfoLabel->setText(QString::fromStdString(client_->UserName));
  ServerInfoLabel->setText(QString::fromStdString(client_->Host));
  // Kept on the icon for SetHeaderMode, which picks the icon from it.
  HeaderBarServerIcon->setProperty("Tag", client_->EncryptPackets);
  LayoutHeaderInfo();

  // The section switch and resizing run out of sight: 640 x 480 on screens under 800 x 600, else
  // 800 x 600, centred, then overridden by any saved placement.
  RebuildOutOfSight(this, [this] {
    ShowBackupSection();
    ClearJobSelection();
    const QRect area = screen() ? screen()->geometry() : QRect(0, 0, 800, 600);
    resize(area.width() < 800 ? 640 : 800, area.height() < 600 ? 480 : 600);
    CenterWindowOnMonitor();
    RestorePlacement();
  });
  // The job list is refreshed once, 50 ms later, after the section is up.
  JobRefreshTimer->start();
  if (!ShellOpenJobPath.empty() && FileExistsA(ShellOpenJobPath)) {
    BeginJobFile(ShellOpenJobPath);
  } else {
    // The scheduler gets the ready status with the message window's handle, which is 0 when this
    // window made none.
    NotifyScheduler(ClientStatusReady, Handle());
  }
}

// ---- the administrator ----

void TKvbClientMainForm::KelvaraCSClient1AdminAccountListSuccess() {
  if (client_->ShuttingDown) return;
  ShowImpersonatePage();
  AccountNamesListView->clear();
  // Entries are "name;description", for example "user1;Office PC"; without a semicolon the whole
  // entry is the name, and descriptions are cut to 255 characters.
  for (const std::string& entry : client_->AccountList) {
    const QString text = QString::fromStdString(entry);
    const qsizetype semicolon = text.indexOf(QLatin1Char(';'));
    const QString name = semicolon < 0 ? text : text.left(semicolon);
    const QString description = semicolon < 0 ? QString() : text.mid(semicolon + 1).left(255);
    // The administrator's own account is left out of the list.
    if (name.compare(QStringLiteral("administrator"), Qt::CaseInsensitive) == 0) continue;
    auto* item = new QTreeWidgetItem(AccountNamesListView, {name, description});
    item->setIcon(0, style()->standardIcon(QStyle::SP_DirHomeIcon));
  }
  // Continue stays disabled until an account is selected.
  AlphaGfxButton2->setEnabled(false);
  AccountNamesListView->setFocus();
}

void TKvbClientMainForm::KelvaraCSClient1AdminAccountListFailed() {
  if (client_->ShuttingDown) return;
  ShowLoginFailure(QStringLiteral("Could not retrieve account list."));
}

void TKvbClientMainForm::AccountNamesListViewSelectItem() {
  AlphaGfxButton2->setEnabled(!AccountNamesListView->selectedItems().isEmpty());
}

void TKvbClientMainForm::AccountNamesListViewDblClick() {
  if (!AccountNamesListView->selectedItems().isEmpty()) AlphaGfxButton2Click();
}

void TKvbClientMainForm::AlphaGfxButton2Click() {
  const QList<QTreeWidgetItem*> selected = AccountNamesListView->selectedItems();
  if (selected.isEmpty()) return;
  // Button and list stay disabled until the impersonation result arrives.
  AlphaGfxButton2->setEnabled(false);
  AccountNamesListView->setEnabled(false);
  // The first column holds the bare account name.
  client_->Impersonate(selected.first()->text(0).toStdString());
}

void TKvbClientMainForm::KelvaraCSClient1AdminImpersonatedUser() {
  if (client_->ShuttingDown) return;
  // The header shows the impersonated account, and the restore section opens with the saved
  // placement.
  AuthInfoLabel->setText(QString::fromStdString(client_->ImpersonatedUser));
  ServerInfoLabel->setText(QString::fromStdString(client_->Host));
  HeaderBarServerIcon->setProperty("Tag", client_->EncryptPackets);
  LayoutHeaderInfo();
  ArchiveListStale = true;
  ShowRestoreSection();
  RestorePlacement();
}

// ---- session end ----

void TKvbClientMainForm::KelvaraCSClient1ShutdownWait() { QCoreApplication::processEvents(); }

void TKvbClientMainForm::KelvaraCSClient1ShutdownComplete() {
  // Ignored during the component's own shutdown or while closing.
  if (client_->ShuttingDown || Closing) return;
  const int page = WizardPageControl1->currentIndex();
  // A session that ends on a run page or on the login page leaves that page as it is.
  if (page == MainPageRunBackup || page == MainPageRunRestore || page == MainPageLogin) return;
  SetHeaderMode(SectionNone);
  ShowLoginPage();
}

void TKvbClientMainForm::KelvaraCSClient1ServerError(int32_t Error, const std::string& Msg) {
  if (client_->ShuttingDown || Closing) return;
  // The wait form and every visible modal dialog are closed with cancel, and events processed so
  // they unwind, before the error box opens.
  FreeDeleteWaitForm();
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QDialog*>(w);
    if (dialog && dialog->isVisible() && dialog->isModal()) dialog->done(mrCancel);
  }
  QCoreApplication::processEvents();
  // Error 777 gets a fixed disconnect text; any other error shows the server's message.
  KelvaraMessageBox(Error == 777 ? QStringLiteral("You have been disconnected from the backup server.")
                                 : QString::fromStdString(Msg),
                    QStringLiteral("Critical Error"), TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Error,
                    this);
  ShowLoginPage();
  SetHeaderMode(SectionNone);
}

void TKvbClientMainForm::KelvaraCSClient1ThreadBusy() {
  const int page = WizardPageControl1->currentIndex();
  // Only the restore, contents and job-list pages react; hiding the header keeps the user from
  // switching sections while the component works.
  if (page != MainPageRestore && page != MainPageArcContent && page != MainPageJobList) return;
  SetHeaderMode(SectionNone);
  if (page == MainPageRestore) {
    // Which controls were disabled is remembered so KelvaraCSClient1ThreadIdle enables the same
    // ones; the job list only loses its header.
    BusyControls = SearchPageActive() ? TBusyControls::Search : TBusyControls::ArchiveList;
    SetArchivesControlsEnabled(false);
  } else if (page == MainPageArcContent) {
    BusyControls = TBusyControls::Contents;
    SetContentsControlsEnabled(false);
  }
}

void TKvbClientMainForm::KelvaraCSClient1ThreadIdle() {
  const int page = WizardPageControl1->currentIndex();
  // The header comes back for the section of the page now shown.
  if (page == MainPageRestore || page == MainPageArcContent) SetHeaderMode(SectionRestore);
  else if (page == MainPageJobList) SetHeaderMode(SectionBackup);
  // std::exchange clears the record and acts on the controls disabled when the work began.
  switch (std::exchange(BusyControls, TBusyControls::None)) {
    case TBusyControls::ArchiveList: SetRestoreSubPageControlsEnabled(false, true); break;
    case TBusyControls::Search: SetRestoreSubPageControlsEnabled(true, true); break;
    case TBusyControls::Contents: SetContentsControlsEnabled(true); break;
    case TBusyControls::None: break;
  }
  if (page == MainPageRestore) SetArchivesControlsEnabled(true);
  else if (page == MainPageArcContent) SetContentsControlsEnabled(true);
}

// ---- closing ----

void TKvbClientMainForm::closeEvent(QCloseEvent* Event) {
  // A window whose start-up failed has destroyed_ set and skips the close handling.
  if (!destroyed_) FormClose();
  TKelvaraMainForm::closeEvent(Event);
}

void TKvbClientMainForm::FormClose() {
  // Set first so that handlers run during the events processed by ShutdownAndWait stand down.
  Closing = true;
  client_->ShutdownAndWait();
  // The session's end events are not handled while it shuts down: a run it cut short is
  // closed here.
  EndHtmlLogOfCutRun(client_->CurrentJob.Title);
  // Settings are saved after the session ends, from the window's final placement.
  SaveSettings();
}

void TKvbClientMainForm::FormDestroy() {
  // Runs once: a second call, or one after a failed start-up, returns here.
  if (destroyed_) return;
  destroyed_ = true;
  MissingArchives.reset();
  AuthCache.reset();
  // When a scheduler window exists it is told that the client is closing.
  if (const platform::HWND scheduler = platform::FindWindow(kScheduleWindowClass))
    platform::PostMessage(scheduler, WM_CLIENTCLOSING, 0, 0);
}

}  // namespace kelvara
