#include "client/app/u_netconnect.h"

#include <QApplication>
#include <QEvent>
#include <QFormLayout>
#include <QVBoxLayout>

#include "client/app/common/DialogFrame.h"
#include "client/app/common/ModalResult.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/EnhControls.h"
#include "controls/ReadOnlyField.h"
#include "platform/NetworkShare.h"

namespace kelvara {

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
  QLabel* help = PlainLabel(QStringLiteral("Enter the user name and password for the shown network "
                                           "resource or press 'Skip' to temporarily suspend the "
                                           "backup of this path."),
                            frame.Body);
  help->setWordWrap(true);
  body->addWidget(help);
  ErrorLabel = PlainLabel(QString(), frame.Body);
  SetTextColour(ErrorLabel, Qt::red);
  ErrorLabel->setMinimumWidth(1);
  ErrorLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  body->addWidget(ErrorLabel);
  ErrorLabel->hide();
  body->addStretch(1);

  OKButton = AddFooterButton(frame, QStringLiteral("&OK"), mrNone, true);
  OKButton->setEnabled(false);
  AbortButton = AddFooterButton(frame, QStringLiteral("&Abort"), mrCancel, false, true);
  SkipButton = AddFooterButton(frame, QStringLiteral("Skip"), mrIgnore);
  connect(OKButton, &QAbstractButton::clicked, this, [this] { OKButtonClick(); });
  for (QLineEdit* edit : {UserEdit, static_cast<QLineEdit*>(PWEdit)}) {
    connect(edit, &QLineEdit::textChanged, this, [this] {
      OKButton->setEnabled(!UserEdit->text().trimmed().isEmpty() &&
                           !PWEdit->text().trimmed().isEmpty());
    });
  }
  AddConnection = &platform::AddNetworkShareConnection;

  Timer1 = new QTimer(this);
  Timer1->setInterval(1000);
  connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
  Timer1->start();
  // Key preview: every key press or click inside the dialog reaches it first.
  qApp->installEventFilter(this);
  Localize();
}

TNetConnectForm::~TNetConnectForm() {
  if (keyPreview_) qApp->removeEventFilter(this);
}

void TNetConnectForm::Timer1Timer() {
  raise();
  activateWindow();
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
    if (widget && (widget == this || isAncestorOf(widget))) StopCountdown();
  }
  return TKelvaraForm::eventFilter(Watched, Event);
}

void TNetConnectForm::ShowError(const QString& Text) {
  errorText_ = Text;
  ErrorLabel->setToolTip(Text);
  ErrorLabel->setText(ErrorLabel->fontMetrics().elidedText(Text, Qt::ElideRight,
                                                           std::max(ErrorLabel->width(), 380)));
  ErrorLabel->show();
}

void TNetConnectForm::resizeEvent(QResizeEvent* Event) {
  TKelvaraForm::resizeEvent(Event);
  if (!errorText_.isEmpty()) {
    ErrorLabel->setText(
        ErrorLabel->fontMetrics().elidedText(errorText_, Qt::ElideRight, ErrorLabel->width()));
  }
}

void TNetConnectForm::OKButtonClick() {
  ErrorLabel->hide();
  QCoreApplication::processEvents();
  const uint32_t code = AddConnection(UNCPathEdit->text().toStdString(),
                                      PWEdit->text().toStdString(), UserEdit->text().toStdString());
  switch (code) {
    case platform::kNetworkShareOK:
    case platform::kNetworkShareAlreadyAssigned:
    case platform::kNetworkShareRemembered:
      done(mrOK);
      return;
    case platform::kNetworkShareInvalidPassword:
      ShowError(QStringLiteral("Invalid Username or Password!"));
      return;
    default:
      ShowError(QString::fromStdString(platform::NetworkShareErrorText(code)));
  }
}

}  // namespace kelvara
