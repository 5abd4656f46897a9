/*
 * Lets the administrator pick between managing this machine's server and a server on the network,
 * then hands over to the matching window. The constructor builds the widgets and wires them, and
 * FormCreate then fills in the last remote host and disables the local choice when no local server
 * is installed. OK either hides the form and creates the local window, or parses the host and
 * starts a session on the remote window's component. That component's three callbacks either
 * re-enable the form for another try or save the host and hide it. Cancel, Escape and closing the
 * window all end the whole program.
 */
#include "serveradmin/app/u_startup.h"

#include <QCloseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QScreen>
#include <QVBoxLayout>

#include <cassert>

#include "client/app/common/DialogFrame.h"
#include "client/app/common/KelvaraMessageBox.h"
#include "client/app/common/ModalResult.h"
#include "client/app/common/SlotGuard.h"
#include "controls/AlphaGraphicsButton.h"
#include "code/KelvaraCSRecords.h"
#include "controls/EnhControls.h"
#include "platform/Registry.h"
#include "server/KelvaraServerHome.h"
#include "serveradmin/KelvaraRemoteAdmin.h"
#include "serveradmin/app/AdminProgram.h"
#include "serveradmin/app/u_main.h"
#include "serveradmin/app/u_remote.h"

namespace kelvara {

namespace {

// Used for registry values, the host and socket addresses; fromStdString reads the bytes as UTF-8.
QString Q(const std::string& s) { return QString::fromStdString(s); }

// Changes only the WindowText role, which is how the remote-only labels are greyed in local mode.
void SetLabelColour(QLabel* Label, const QColor& Colour) {
  QPalette p = Label->palette();
  p.setColor(QPalette::WindowText, Colour);
  Label->setPalette(p);
}

// A disabled edit takes its parent's window colour as its base so it blends into the panel. This
// relies on parentWidget being non-null; both edits are children of the panel.
void SetEditLook(QLineEdit* Edit, bool Enabled) {
  Edit->setEnabled(Enabled);
  QPalette p = Edit->palette();
  p.setColor(QPalette::Base, Enabled ? QColor(Qt::white)
                                     : Edit->parentWidget()->palette().color(QPalette::Window));
  Edit->setPalette(p);
}

}  // namespace

TKvbAdmStartupForm::TKvbAdmStartupForm(std::shared_ptr<platform::ServiceControl> Control,
                                       QWidget* parent)
    : TKelvaraForm(parent), control_(std::move(Control)) {
  setWindowTitle(QStringLiteral("KelvaraBackup Server Configuration Manager"));
  // Hiding or closing this form does not by itself count toward Qt quitting; the program ends
  // through TerminateAdminProgram.
  setAttribute(Qt::WA_QuitOnClose, false);
  QPalette white = palette();
  white.setColor(QPalette::Window, Qt::white);
  setPalette(white);
  setAutoFillBackground(true);
  const TDialogFrame frame = BuildDialogFrame(this, QStringLiteral("KelvaraBackup Server Configuration Manager"));
  auto* body = new QVBoxLayout(frame.Body);
  body->setContentsMargins(20, 14, 20, 10);
  radio1_ = new QRadioButton(QStringLiteral("Manage local KelvaraBackup Server"), frame.Body);
  // Local is the default; FormCreate switches to remote when no local server is installed.
  radio1_->setChecked(true);
  radio2_ = new QRadioButton(QStringLiteral("Manage remote KelvaraBackup Server (limited functionality)"),
                             frame.Body);
  body->addWidget(radio1_);
  body->addWidget(radio2_);
  auto* panel = new QFrame(frame.Body);
  panel->setFrameShape(QFrame::StyledPanel);
  auto* grid = new QGridLayout(panel);
  grid->setContentsMargins(14, 10, 14, 10);
  label1_ = PlainLabel(QStringLiteral("Host Name / IP Address:"), panel);
  hostEdit_ = new QLineEdit(panel);
  hostEdit_->setMinimumWidth(220);
  label2_ = PlainLabel(QStringLiteral("Administrator Password:"), panel);
  pwEdit_ = new TPasswordEdit(panel);
  pwEdit_->SetIsMasked(true);
  grid->addWidget(label1_, 0, 0);
  grid->addWidget(hostEdit_, 0, 1);
  grid->addWidget(label2_, 1, 0);
  grid->addWidget(pwEdit_, 1, 1);
  body->addSpacing(4);
  body->addWidget(panel);
  label3_ = PlainLabel(QStringLiteral("Connecting..."), frame.Body);
  label3_->hide();
  body->addWidget(label3_);
  body->addStretch(1);
  // Both footer buttons get mrNone; what they do comes entirely from the connects below.
  okButton_ = AddFooterButton(frame, QStringLiteral("OK"), mrNone, true);
  cancelButton_ = AddFooterButton(frame, QStringLiteral("Cancel"), mrNone, false, true);
  okButton_->setMinimumWidth(90);
  cancelButton_->setMinimumWidth(90);

  // Both radios share one handler, which reads radio2_ and so works whichever one was clicked.
  connect(radio1_, &QRadioButton::clicked, this, [this] { RunShowingErrors([this] { RadioButton1Click(); }, this); });
  connect(radio2_, &QRadioButton::clicked, this, [this] { RunShowingErrors([this] { RadioButton1Click(); }, this); });
  // Every keystroke in either edit re-evaluates whether OK may be pressed.
  connect(hostEdit_, &QLineEdit::textChanged, this, [this] { HostEditChange(); });
  connect(pwEdit_, &QLineEdit::textChanged, this, [this] { HostEditChange(); });
  connect(okButton_, &QPushButton::clicked, this, [this] { RunShowingErrors([this] { AlphaGfxButton11Click(); }, this); });
  connect(cancelButton_, &QPushButton::clicked, this, [this] { AlphaGfxButton1Click(); });
  Localize();
  // Runs last, once every widget exists and is connected, because it checks radios, sets text and
  // calls the handlers.
  FormCreate();
}

TKvbAdmStartupForm::~TKvbAdmStartupForm() {
  // The remote window's component may still deliver events to this form's handlers.
  remoteWindow_.reset();
  // The local window is released after the remote one.
  localWindow_.reset();
}

// Apart from the registry read, any std::exception here shows a message and ends the program.
void TKvbAdmStartupForm::FormCreate() {
  try {
    try {
      platform::TRegistry reg(platform::HKEY_CURRENT_USER);
      // Recalls the host that RemoteAuthOK stored after the last accepted login. A missing key
      // leaves the field empty.
      if (reg.OpenKeyReadOnly(kServerRegistryKey)) hostEdit_->setText(Q(reg.ReadString(kLastRemoteAdminHostValue)));
    } catch (const std::exception&) {
      // A store that cannot be read leaves the host empty.
    }
    // Without a local server, remote is forced and the local radio is disabled with a marked
    // caption.
    if (!IsLocalServerInstalled()) {
      radio2_->setChecked(true);
      radio1_->setText(QStringLiteral("Manage local KelvaraBackup Server [UNAVAILABLE]"));
      radio1_->setEnabled(false);
      // A recorded home that the server would refuse (no config folder, a disk not mounted, a
      // folder this user may not enter) is said once, with the folder and the reason; the
      // tool works on no other folder in its place.
      if (const std::string refusal = LocalServerRefusal(); !refusal.empty())
        KelvaraMessageBox(QString::fromStdString(refusal + " Local administration is unavailable."),
                          QStringLiteral("Error"), TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Error);
    }
    // Needed because setChecked does not emit clicked, so the look of the chosen mode must be
    // applied by hand.
    RadioButton1Click();
    adjustSize();
    // Runs after adjustSize so the centring uses the final size.
    if (QScreen* screen = this->screen())
      move(screen->availableGeometry().center() - rect().center());
    RegisterAdminWindow(kStartupFormClass, this);
  } catch (const std::exception& e) {
    KelvaraMessageBox(QString::fromUtf8(e.what()), QStringLiteral("Error"), TMessageBoxButtons::OK,
                      mrNone, TMessageBoxIcon::Error);
    TerminateAdminProgram();
  }
}

// In local mode both edits are disabled and their labels greyed. In remote mode, focus goes to the
// password when a host is already filled in (for example from the registry), and otherwise to the
// host.
void TKvbAdmStartupForm::RadioButton1Click() {
  const bool remote = radio2_->isChecked();
  SetEditLook(hostEdit_, remote);
  SetEditLook(pwEdit_, remote);
  SetLabelColour(label1_, remote ? QColor(Qt::black) : QColor(192, 192, 192));
  SetLabelColour(label2_, remote ? QColor(Qt::black) : QColor(192, 192, 192));
  if (remote) {
    if (!hostEdit_->text().isEmpty()) pwEdit_->setFocus();
    else hostEdit_->setFocus();
  }
  HostEditChange();
}

void TKvbAdmStartupForm::HostEditChange() {
  // Local mode always allows OK. Remote mode needs both fields non-blank after trimming; a host of
  // "  " keeps OK disabled.
  okButton_->setEnabled(radio1_->isChecked() || (!pwEdit_->text().trimmed().isEmpty() &&
                                                 !hostEdit_->text().trimmed().isEmpty()));
}

// Leaving this state enables OK without rechecking the fields. The fields were disabled during the
// attempt and were filled when it started.
void TKvbAdmStartupForm::SetConnecting(bool Connecting) {
  label3_->setVisible(Connecting);
  okButton_->setEnabled(!Connecting);
  hostEdit_->setEnabled(!Connecting);
  pwEdit_->setEnabled(!Connecting);
}

// Local path: the form hides before the local window is built. If construction throws, the form is
// shown again and the exception goes on to the RunShowingErrors wrapper.
void TKvbAdmStartupForm::AlphaGfxButton11Click() {
  if (radio1_->isChecked()) {
    hide();
    try {
      localWindow_ = std::make_unique<TKvbAdminForm>(control_);
    } catch (...) {
      show();
      throw;
    }
    return;
  }
  std::string host;
  uint16_t port = 0;
  // ParseRemoteHost splits off an optional port. On failure only a message is shown, and host_ and
  // port_ keep the previous attempt's values.
  if (!ParseRemoteHost(hostEdit_->text().trimmed().toStdString(), host, port)) {
    KelvaraMessageBox(QStringLiteral("Invalid port statement.\r\nOptional port number must be a "
                                     "numeric value less than 65535."),
                      QStringLiteral("Error"), TMessageBoxButtons::OK, mrNone,
                      TMessageBoxIcon::Error, this);
    return;
  }
  host_ = host;
  port_ = port;
  // Created once and reused for every later attempt.
  if (!remoteWindow_) remoteWindow_ = std::make_unique<TKvbRemoteAdminForm>();
  TKelvaraRemoteAdmin& admin = remoteWindow_->KelvaraRemoteAdmin1();
  // The session of a failed attempt may not have ended yet.
  if (admin.HasSession()) admin.Disconnect();
  // The callbacks are set again on each attempt and capture this.
  admin.OnConnectionFailed = [this](TKelvaraRemoteAdmin& s) { RemoteConnectFailed(s); };
  admin.OnAuthFailed = [this](TKelvaraRemoteAdmin& s) { RemoteAuthFailed(s); };
  admin.OnAuthOK = [this](TKelvaraRemoteAdmin& s) { RemoteAuthOK(s); };
  admin.Connect(host_, port_, pwEdit_->text().toStdString());
  // Disables the edits and OK until one of the three callbacks runs SetConnecting(false) or hides
  // the form.
  SetConnecting(true);
}

// Cancel, Escape (reject) and the close box all end the whole program, not just this form.
void TKvbAdmStartupForm::AlphaGfxButton1Click() { TerminateAdminProgram(); }

void TKvbAdmStartupForm::reject() { TerminateAdminProgram(); }

void TKvbAdmStartupForm::closeEvent(QCloseEvent* e) {
  e->accept();
  TerminateAdminProgram();
}

void TKvbAdmStartupForm::RemoteConnectFailed(TKelvaraRemoteAdmin&) {
  // Once the program is shutting down, a late result from the component is ignored.
  if (AdminProgramTerminating()) return;
  SetConnecting(false);
  hostEdit_->setFocus();
  KelvaraMessageBox(QStringLiteral("Could not establish a connection to ") + hostEdit_->text() +
                        QStringLiteral(".\r\nPlease make sure this is the correct host name or IP "
                                       "address of your KelvaraBackup server and that the "
                                       "KelvaraBackup system service is up and running on the "
                                       "selected machine."),
                    QStringLiteral("Error"), TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Error, this);
}

void TKvbAdmStartupForm::RemoteAuthFailed(TKelvaraRemoteAdmin& Sender) {
  if (AdminProgramTerminating()) return;
  SetConnecting(false);
  pwEdit_->setFocus();
  QString text;
  TKelvaraRemoteAdminThread* thread = Sender.Thread();
  // lrAddressRejected marks a refusal by the server's address filter rather than a wrong password.
  // The thread may be null, which falls back to the password message.
  if (thread && thread->LastErrorCode == lrAddressRejected)
    text = QStringLiteral("The server does not accept incoming connections from your current IP "
                          "address (") + Q(thread->Socket().LocalAddress()) + QStringLiteral(").");
  else
    text = QStringLiteral("The administrator password you have entered is not valid, please enter "
                          "the correct password and try again.");
  KelvaraMessageBox(text, QStringLiteral("Error"), TMessageBoxButtons::OK, mrNone,
                    TMessageBoxIcon::Error, this);
}

void TKvbAdmStartupForm::RemoteAuthOK(TKelvaraRemoteAdmin& Sender) {
  if (AdminProgramTerminating()) return;
  try {
    platform::TRegistry reg(platform::HKEY_CURRENT_USER);
    // Saves host and port for FormCreate to read next time. A failure here is swallowed so the
    // session still opens.
    if (reg.OpenKey(kServerRegistryKey, true))
      reg.WriteString(kLastRemoteAdminHostValue, RemoteHostText(host_, port_));
  } catch (const std::exception&) {
    // Not remembering the host is no reason to refuse the session.
  }
  // AlphaGfxButton11Click creates remoteWindow_ before any Connect, so it exists when this
  // callback fires.
  assert(remoteWindow_);
  remoteWindow_->ShowServerInfo(Q(host_));
  // Starts loading users, IP filters and configuration into the remote window.
  Sender.ListUsers();
  Sender.LoadIPFilters();
  Sender.LoadConfig();
  // Only hidden, not closed, because the form remains the program's main form.
  hide();
}

}  // namespace kelvara
