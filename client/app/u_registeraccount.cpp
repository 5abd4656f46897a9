/*
 * Runs the dialog that registers a new account on a backup server through a TKelvaraCSClient it
 * owns. OK validates the account name, the two passwords and an optional host:port, and confirms
 * an empty description. It then calls RegisterAccount and switches to the connecting look; the
 * client's callbacks end that look and either close with mrOK or show an error. While a session
 * exists, Cancel calls ShutdownAndWait and closing or Escape call Disconnect, each setting
 * Cancelling, which silences the connection and failure callbacks. The dialog closes with mrCancel
 * only when the shutdown is reported.
 */
#include "client/app/u_registeraccount.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "client/app/common/DialogFrame.h"
#include "client/app/common/KelvaraMessageBox.h"
#include "client/app/common/ModalResult.h"
#include "client/app/common/SlotGuard.h"
#include "code/KelvaraUtil.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/EnhControls.h"

namespace kelvara {

namespace {

const QString kPasswordMessage = QStringLiteral("Enter the password you want to use for this account.");

}  // namespace

TRegAccountForm::TRegAccountForm(QWidget* Owner)
    : TKelvaraForm(Owner), client_(std::make_unique<TKelvaraCSClient>(poster_)) {
  setWindowTitle(QStringLiteral("Register Account"));
  const TDialogFrame frame = BuildDialogFrame(this, QStringLiteral("Register Account"));
  TFormGrid form = BuildFormGrid(frame);
  QVBoxLayout* body = form.Body;
  auto addRow = [&](const char* caption, QWidget* edit) { form.AddRow(QString::fromLatin1(caption), edit); };
  auto addHint = [&](QLabel* hint) { form.AddHint(hint); };
  LoginEdit = new QLineEdit(frame.Body);
  LoginEdit->setMaxLength(40);
  addRow("Account Name", LoginEdit);
  LoginHintLabel = HintLabel(
      QStringLiteral("The account name may not contain spaces or any other special characters."),
      frame.Body);
  addHint(LoginHintLabel);
  PW1Edit = new TPasswordEdit(frame.Body);
  PW1Edit->setMaxLength(60);
  PW1Edit->SetIsMasked(true);
  addRow("Password", PW1Edit);
  PW2Edit = new TPasswordEdit(frame.Body);
  PW2Edit->setMaxLength(60);
  PW2Edit->SetIsMasked(true);
  addRow("Confirm Password", PW2Edit);
  PWMsgLabel = HintLabel(kPasswordMessage, frame.Body);
  addHint(PWMsgLabel);
  ServerEdit = new QLineEdit(frame.Body);
  ServerEdit->setMaxLength(200);
  addRow("Backup Server", ServerEdit);
  addHint(HintLabel(QStringLiteral("IP address or hostname of the KelvaraBackup Server."), frame.Body));
  DescEdit = new QLineEdit(frame.Body);
  DescEdit->setMaxLength(60);
  addRow("Description", DescEdit);
  addHint(HintLabel(QStringLiteral("Description for this account, e.g. name of account owner."),
                    frame.Body));
  // Saved before any red colouring so ResetMessages can give both hint labels their normal colour
  // back with this one palette.
  hintPalette_ = LoginHintLabel->palette();

  ConnectPanel = new QWidget(frame.Body);
  auto* connecting = new QHBoxLayout(ConnectPanel);
  connecting->setContentsMargins(0, 4, 0, 4);
  CircleProgress1 = new TCircleProgress(ConnectPanel);
  connecting->addWidget(CircleProgress1);
  QLabel* connectingLabel = PlainLabel(QStringLiteral("Connecting to Server..."), ConnectPanel);
  QFont bold = connectingLabel->font();
  bold.setBold(true);
  connectingLabel->setFont(bold);
  connecting->addWidget(connectingLabel, 1);
  body->addWidget(ConnectPanel);
  // Its room is kept while it is hidden: the dialog does not grow when the connection starts, so
  // the hints above it are never drawn squeezed while the window takes its new size.
  QSizePolicy keep = ConnectPanel->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  ConnectPanel->setSizePolicy(keep);
  ConnectPanel->hide();
  body->addStretch(1);

  OKButton = AddFooterButton(frame, QStringLiteral("&OK"), mrNone, true);
  OKButton->setEnabled(false);
  // Cancel also has mrNone: CancelButtonClick decides whether to close at once or wait for the
  // session to end.
  CancelButton = AddFooterButton(frame, QStringLiteral("&Cancel"), mrNone, false, true);
  Timer1 = new QTimer(this);
  // While connecting, the progress circle advances one step every 150 ms.
  Timer1->setInterval(150);
  connect(Timer1, &QTimer::timeout, this, [this] { CircleProgress1->Step(); });
  Localize();

  for (QLineEdit* edit : {LoginEdit, static_cast<QLineEdit*>(PW1Edit), static_cast<QLineEdit*>(PW2Edit)}) {
    connect(edit, &QLineEdit::textChanged, this, [this] { UpdateOKButton(); });
  }
  connect(OKButton, &QAbstractButton::clicked, this,
          [this] { RunShowingErrors([this] { OKButtonClick(); }, this); });
  connect(CancelButton, &QAbstractButton::clicked, this,
          [this] { RunShowingErrors([this] { CancelButtonClick(); }, this); });

  client_->AllowCustomCommands = true;
  client_->CheckForClientUpdates = true;
  client_->CheckForJobUpdates = true;
  client_->OnConnectionResult = [this](TKelvaraCSClient&, int32_t Status) {
    KelvaraCSClient1ConnectionResult(Status);
  };
  client_->OnAuthSuccess = [this](TKelvaraCSClient&) { KelvaraCSClient1AuthSuccess(); };
  client_->OnAuthFailure = [this](TKelvaraCSClient&, int32_t Code, const std::string& Message) {
    KelvaraCSClient1AuthFailure(Code, Message);
  };
  // Handles pending events on each wait step, which lets the shutdown report reach
  // KelvaraCSClient1ShutdownComplete during ShutdownAndWait.
  client_->OnShutdownWait = [](TKelvaraCSClient&) { QCoreApplication::processEvents(); };
  client_->OnShutdownComplete = [this](TKelvaraCSClient&) { KelvaraCSClient1ShutdownComplete(); };
}

TRegAccountForm::~TRegAccountForm() = default;

void TRegAccountForm::UpdateOKButton() {
  // Checks only that the three fields are not blank; the content rules are checked in
  // OKButtonClick.
  OKButton->setEnabled(!LoginEdit->text().trimmed().isEmpty() &&
                       !PW1Edit->text().trimmed().isEmpty() &&
                       !PW2Edit->text().trimmed().isEmpty());
}

void TRegAccountForm::ShowFieldError(QLabel* Label, const QString& Text) {
  Label->setText(Text);
  SetTextColour(Label, Qt::red);
}

void TRegAccountForm::ResetMessages() {
  // The login hint only needs its palette back because its text never changes; the password hint's
  // text may have been replaced.
  LoginHintLabel->setPalette(hintPalette_);
  PWMsgLabel->setText(kPasswordMessage);
  PWMsgLabel->setPalette(hintPalette_);
}

void TRegAccountForm::OKButtonClick() {
  ResetMessages();
  const QString name = LoginEdit->text().trimmed();
  if (!IsValidAccountName(name.toStdString())) {
    // Shows the hint's own text again, now in red, so the rule itself is the error message.
    ShowFieldError(LoginHintLabel, LoginHintLabel->text());
    LoginEdit->setFocus();
    QApplication::beep();
    return;
  }
  // Compared untrimmed, so "abc " and "abc" count as different.
  if (PW1Edit->text() != PW2Edit->text()) {
    ShowFieldError(PWMsgLabel,
                   QStringLiteral("The two password fields are not identical, please verify your input."));
    PW2Edit->clear();
    PW1Edit->setFocus();
    return;
  }
  // At least five characters, counted before trimming; like a mismatch, it clears the confirmation
  // field.
  if (PW1Edit->text().length() < 5) {
    ShowFieldError(PWMsgLabel, QStringLiteral("The password is too short."));
    PW2Edit->clear();
    PW1Edit->setFocus();
    return;
  }
  const QString server = ServerEdit->text().trimmed();
  // Splits at the first colon: "srv:8443" gives host "srv" and port 8443; without a colon the
  // client's Port is left as it was.
  const qsizetype colon = server.indexOf(QLatin1Char(':'));
  if (colon >= 0) {
    // At most 255 characters of the port text are checked and quoted.
    const QString portText = server.mid(colon + 1).left(255);
    // Digits only and at most 65535: a larger number would wrap into another port.
    bool isNumber = !portText.isEmpty();
    for (QChar c : portText) isNumber = isNumber && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    // toUInt clears isNumber on overflow, so "99999999999" is rejected, as are "70000" (above
    // 65535) and an empty text after the colon.
    const uint port = isNumber ? portText.toUInt(&isNumber) : 0;
    if (!isNumber || port > 65535) {
      KelvaraMessageBox(QStringLiteral("\"%1\" is not a valid port number.").arg(portText),
                        QStringLiteral("Error"), TMessageBoxButtons::OK, mrOK,
                        TMessageBoxIcon::Error, this);
      return;
    }
    client_->Port = static_cast<uint16_t>(port);
    client_->Host = server.left(colon).toStdString();
  } else {
    client_->Host = server.toStdString();
  }
  // Only No stops here; Yes goes on with an empty description.
  if (DescEdit->text().trimmed().isEmpty() &&
      KelvaraMessageBox(
          QStringLiteral("Are you sure you want to leave the account description field empty?"),
          QStringLiteral("Confirmation"), TMessageBoxButtons::YesNo, mrYes,
          TMessageBoxIcon::Question, this) == mrNo) {
    DescEdit->setFocus();
    return;
  }
  // Kept for the success and failure texts, which quote the name.
  UserName = name.toStdString();
  client_->RegisterAccount(UserName, PW1Edit->text().trimmed().toStdString(),
                           DescEdit->text().trimmed().toStdString());
  // Switched only after the call, so every validation return above leaves the form editable.
  SetConnecting(true);
}

void TRegAccountForm::SetConnecting(bool Connecting) {
  // OK stays off while connecting; afterwards UpdateOKButton decides from the fields.
  OKButton->setEnabled(!Connecting);
  if (!Connecting) UpdateOKButton();
  if (Connecting) {
    CircleProgress1->SetActive(true);
    Timer1->start();
  } else {
    Timer1->stop();
    CircleProgress1->SetActive(false);
  }
  ConnectPanel->setVisible(Connecting);
  for (QLineEdit* edit : {LoginEdit, static_cast<QLineEdit*>(PW1Edit),
                          static_cast<QLineEdit*>(PW2Edit), ServerEdit}) {
    edit->setReadOnly(Connecting);
  }
}

void TRegAccountForm::CancelButtonClick() {
  // Without a session there is nothing to end, so the dialog closes at once.
  if (client_->HasSession()) {
    // Set before waiting: the session's end is reported while ShutdownAndWait waits.
    Cancelling = true;
    // Disabled so a second Cancel cannot start another shutdown.
    CancelButton->setEnabled(false);
    client_->ShutdownAndWait();
  } else {
    done(mrCancel);
  }
}

void TRegAccountForm::RefuseCloseWhileConnected() {
  // Further close attempts while cancelling do nothing; only the first calls Disconnect. For a
  // cancel, only KelvaraCSClient1ShutdownComplete calls done(mrCancel).
  if (Cancelling) return;
  Cancelling = true;
  client_->Disconnect();
}

void TRegAccountForm::closeEvent(QCloseEvent* Event) {
  if (client_->HasSession()) {
    Event->ignore();
    RefuseCloseWhileConnected();
    return;
  }
  TKelvaraForm::closeEvent(Event);
}

void TRegAccountForm::reject() {
  if (client_->HasSession()) {
    RefuseCloseWhileConnected();
    return;
  }
  TKelvaraForm::reject();
}

void TRegAccountForm::KelvaraCSClient1ConnectionResult(int32_t Status) {
  // csConnected needs nothing here; the registration's outcome arrives through the auth callbacks.
  if (Cancelling || Status == csConnected) return;
  SetConnecting(false);
  ShowErrorBox(QStringLiteral("Failed to establish a connection to the server."),
               QStringLiteral("Error"), this);
}

void TRegAccountForm::KelvaraCSClient1AuthSuccess() {
  // The connection's work is done: "Connecting to Server..." must not stand under the result.
  SetConnecting(false);
  KelvaraMessageBox(QStringLiteral("Your backup server account has been created.\r\n"
                                   "Login Name is \"%1\", from now on you can use this name to "
                                   "access the backup server.")
                        .arg(QString::fromStdString(UserName)),
                    QStringLiteral("Success"), TMessageBoxButtons::OK, mrOK,
                    TMessageBoxIcon::Information, this);
  // Closes only after the success box has been dismissed.
  done(mrOK);
}

void TRegAccountForm::KelvaraCSClient1AuthFailure(int32_t Code, const std::string& Message) {
  if (Cancelling) return;
  SetConnecting(false);
  const QString user = QString::fromStdString(UserName);
  // Code 802 gets the text that the name may be taken; any other code appends the server's Message
  // to a general text.
  ShowErrorBox(Code == 802 ? QStringLiteral("Failed to register an account for user \"%1\", this "
                                            "name might already be taken.")
                                 .arg(user)
                           : QStringLiteral("Failed to register an account for user \"%1\". ")
                                     .arg(user) +
                                 QString::fromStdString(Message),
               QStringLiteral("Error"), this);
}

void TRegAccountForm::KelvaraCSClient1ShutdownComplete() {
  // A shutdown that cancelling did not start leaves the dialog open.
  if (Cancelling) done(mrCancel);
}

}  // namespace kelvara
