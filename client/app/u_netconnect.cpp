/*
 * Builds and runs the dialog that asks for the credentials of a network share. The constructor
 * lays out the fields and chooses between credential mode and mount-first mode by whether a share
 * mounter is found. It then starts a one-second timer that counts Tag down on the Skip button and
 * closes with mrIgnore at zero, and an application-wide event filter stops that countdown on the
 * first key press or click inside the dialog. OK runs AddConnection on a worker thread while a
 * local event loop keeps the window live, with connecting_ holding off closing. Success closes
 * with mrOK; failure shows an elided error.
 */
#include "client/app/u_netconnect.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QEventLoop>
#include <QFormLayout>
#include <QVBoxLayout>

#include <thread>

#include "client/app/common/DialogFrame.h"
#include "client/app/common/ModalResult.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/ElidedText.h"
#include "controls/EnhControls.h"
#include "controls/ReadOnlyField.h"
#include "platform/NetworkShare.h"

namespace kelvara {

namespace {

const QString kCredentialsText = QStringLiteral(
    "Enter the user name and password for the shown network resource");
const QString kMountText = QStringLiteral(
    "This system cannot mount the shown network resource itself: mount it first (for example "
    "in the file manager), then press 'OK'");
// Appended to either lead text; UseForRestoreTarget drops it again because there is no Skip there.
const QString kSkipText =
    QStringLiteral(" or press 'Skip' to temporarily suspend the backup of this path.");

}  // namespace

TNetConnectForm::TNetConnectForm(QWidget* Owner) : TKelvaraForm(Owner) {
  setWindowTitle(QStringLiteral("KelvaraBackup - Network authentication required"));
  setWindowFlag(Qt::WindowStaysOnTopHint);
  const TDialogFrame frame = BuildDialogFrame(this, QStringLiteral("Network authentication required!"));
  auto* body = new QVBoxLayout(frame.Body);
  body->setContentsMargins(20, 14, 20, 12);
  body->addWidget(PlainLabel(QStringLiteral("The follow network resource requires authentication:"),
                             frame.Body));
  UNCPathEdit = new TReadOnlyField(frame.Body);
  UNCPathEdit->setMinimumWidth(400);
  body->addWidget(UNCPathEdit);
  body->addSpacing(8);
  auto* form = new QFormLayout;
  form->setHorizontalSpacing(14);
  body->addLayout(form);
  UserEdit = new QLineEdit(frame.Body);
  form->addRow(PlainLabel(QStringLiteral("User Name"), frame.Body), UserEdit);
  PWEdit = new TPasswordEdit(frame.Body);
  PWEdit->SetIsMasked(true);
  form->addRow(PlainLabel(QStringLiteral("Password"), frame.Body), PWEdit);
  body->addSpacing(6);
  help_ = PlainLabel(kCredentialsText + kSkipText, frame.Body);
  help_->setWordWrap(true);
  body->addWidget(help_);
  ErrorLabel = PlainLabel(QString(), frame.Body);
  SetTextColour(ErrorLabel, Qt::red);
  ErrorLabel->setMinimumWidth(1);
  // The Ignored horizontal policy keeps a long error from widening the dialog; ShowError and
  // resizeEvent elide the text to the label's width instead.
  ErrorLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  body->addWidget(ErrorLabel);
  ErrorLabel->hide();
  body->addStretch(1);

  // OK gets no modal result of its own; its click runs OKButtonClick, which calls done(mrOK) only
  // after a connection succeeds.
  OKButton = AddFooterButton(frame, QStringLiteral("&OK"), mrNone, true);
  OKButton->setEnabled(false);
  AbortButton = AddFooterButton(frame, QStringLiteral("&Abort"), mrCancel, false, true);
  SkipButton = AddFooterButton(frame, QStringLiteral("Skip"), mrIgnore);
  connect(OKButton, &QAbstractButton::clicked, this, [this] { OKButtonClick(); });
  for (QLineEdit* edit : {UserEdit, static_cast<QLineEdit*>(PWEdit)})
    connect(edit, &QLineEdit::textChanged, this, [this] { UpdateOK(); });
  // The default connector runs on the worker thread started by OKButtonClick, so nothing reachable
  // from it may touch widgets.
  AddConnection = [](const std::string& Path, const std::string& Password,
                     const std::string& User) {
    return platform::ConnectNetworkShare(Path, Password, User);
  };
  // Without a mounter no credentials can help: OK only looks whether the user has mounted the
  // share meanwhile.
  mounterMissing_ = platform::FindShareMounter().empty();
  if (mounterMissing_) {
    UserEdit->setEnabled(false);
    PWEdit->setEnabled(false);
    help_->setText(kMountText + QStringLiteral(",") + kSkipText);
    // Needed because the disabled edits never change, so no textChanged signal would ever enable
    // OK in this mode.
    UpdateOK();
  }

  Timer1 = new QTimer(this);
  Timer1->setInterval(1000);
  connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
  Timer1->start();
  // Key preview: every key press or click inside the dialog reaches it first.
  qApp->installEventFilter(this);
  Localize();
}

TNetConnectForm::~TNetConnectForm() {
  // StopCountdown has already removed the filter when keyPreview_ is false, so it is removed only
  // once.
  if (keyPreview_) qApp->removeEventFilter(this);
}

void TNetConnectForm::UseForRestoreTarget() {
  StopCountdown();
  SkipButton->hide();
  help_->setText((mounterMissing_ ? kMountText : kCredentialsText) + QStringLiteral("."));
}

void TNetConnectForm::UpdateOK() {
  // Both fields are trimmed, so user "bob" with a password of only spaces leaves OK disabled; in
  // mount-first mode the fields are not looked at.
  OKButton->setEnabled(!connecting_ && (mounterMissing_ || (!UserEdit->text().trimmed().isEmpty() &&
                                                            !PWEdit->text().trimmed().isEmpty())));
}

void TNetConnectForm::reject() {
  // Escape and other rejects are dropped while the worker runs, so the dialog cannot finish while
  // OKButtonClick still waits on it.
  if (connecting_) return;
  TKelvaraForm::reject();
}

void TNetConnectForm::closeEvent(QCloseEvent* Event) {
  if (connecting_) {
    Event->ignore();
    return;
  }
  TKelvaraForm::closeEvent(Event);
}

void TNetConnectForm::Timer1Timer() {
  // Raised and activated on every tick so the countdown stays in front of other windows.
  raise();
  activateWindow();
  // Tag starts at 10, so after ten ticks the caption reads "Skip (0)" and the dialog closes with
  // mrIgnore, as if Skip had been pressed.
  --Tag;
  SkipButton->SetCaption(QStringLiteral("Skip (%1)").arg(Tag));
  if (Tag <= 0) {
    Timer1->stop();
    done(mrIgnore);
  }
}

void TNetConnectForm::StopCountdown() {
  Timer1->stop();
  SkipButton->SetCaption(QStringLiteral("Skip"));
  if (keyPreview_) qApp->removeEventFilter(this);
  keyPreview_ = false;
}

bool TNetConnectForm::eventFilter(QObject* Watched, QEvent* Event) {
  const QEvent::Type type = Event->type();
  if (type == QEvent::KeyPress || type == QEvent::MouseButtonPress ||
      type == QEvent::MouseButtonDblClick) {
    auto* widget = qobject_cast<QWidget*>(Watched);
    // Only events aimed at this dialog or its children count; clicks in other windows leave the
    // countdown running. The event is never consumed.
    if (widget && (widget == this || isAncestorOf(widget))) StopCountdown();
  }
  return TKelvaraForm::eventFilter(Watched, Event);
}

void TNetConnectForm::ShowError(const QString& Text) {
  errorText_ = Text;
  ErrorLabel->setToolTip(Text);
  // The width never falls below 380, so a label that is still narrow gets a usable text; the full
  // text stays in the tooltip and in errorText_.
  ErrorLabel->setText(ElidedToWidth(ErrorLabel->fontMetrics(), Text, Qt::ElideRight, std::max(ErrorLabel->width(), 380)));
  ErrorLabel->show();
}

void TNetConnectForm::resizeEvent(QResizeEvent* Event) {
  TKelvaraForm::resizeEvent(Event);
  // Re-elides from the full text, so widening the window shows more of it again.
  if (!errorText_.isEmpty()) {
    ErrorLabel->setText(
        ElidedToWidth(ErrorLabel->fontMetrics(), errorText_, Qt::ElideRight, ErrorLabel->width()));
  }
}

void TNetConnectForm::OKButtonClick() {
  // Stops a second click or Enter while a connection runs, and a direct call while OK is disabled.
  if (connecting_ || !OKButton->isEnabled()) return;
  StopCountdown();
  ErrorLabel->hide();
  const std::string path = UNCPathEdit->text().toStdString();
  const std::string password = mounterMissing_ ? std::string() : PWEdit->text().toStdString();
  const std::string user = mounterMissing_ ? std::string() : UserEdit->text().toStdString();
  // The mounter may take its time with a slow server: the window stays live meanwhile, with
  // every button off.
  connecting_ = true;
  for (QWidget* w : {static_cast<QWidget*>(OKButton), static_cast<QWidget*>(AbortButton),
                     static_cast<QWidget*>(SkipButton)})
    w->setEnabled(false);
  platform::TShareConnectResult result;
  QEventLoop wait;
  // The lambda captures result, path, password, user and wait by reference; the join below keeps
  // them alive until it ends. An exception becomes an unreachable result, so none escapes the
  // thread.
  std::thread worker([&] {
    try {
      result = AddConnection(path, password, user);
    } catch (const std::exception& e) {
      result = {platform::kNetworkShareUnreachable, e.what()};
    }
    // Queued to the GUI thread, so quit is handled inside exec even when the worker finishes
    // before exec starts.
    QMetaObject::invokeMethod(&wait, [&wait] { wait.quit(); }, Qt::QueuedConnection);
  });
  wait.exec();
  worker.join();
  connecting_ = false;
  // OK is left to UpdateOK, which checks the fields again now that connecting_ is false.
  AbortButton->setEnabled(true);
  SkipButton->setEnabled(true);
  UpdateOK();
  if (result.Connected()) {
    done(mrOK);
    return;
  }
  // Only an invalid password gets its own text; other codes are worded by NetworkShareErrorText.
  // The entries stay for another try.
  if (result.Code == platform::kNetworkShareInvalidPassword)
    ShowError(QStringLiteral("Invalid Username or Password!"));
  else
    ShowError(QString::fromStdString(platform::NetworkShareErrorText(result)));
}

}  // namespace kelvara
