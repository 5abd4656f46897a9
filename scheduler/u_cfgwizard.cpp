/*
 * Runs the first-start wizard: a welcome page, a page for the backup server's host (typed, or
 * found through TServerSearchForm) and a page for the account name (typed, or made through
 * TRegAccountForm). The one button steps from page to page. On the last page it writes account,
 * server and port into the auth cache and closes the dialog, which then deletes itself. Edits
 * enable the button only after two seconds without typing, while page changes update it at once.
 */
#include "scheduler/u_cfgwizard.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "client/app/common/DialogHeader.h"
#include "client/app/common/KelvaraMessageBox.h"
#include "client/app/common/ModalResult.h"
#include "client/app/u_registeraccount.h"
#include "code/KelvaraAuthCache.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/GfxPageHeader.h"
#include "controls/WizardPageControl.h"
#include "resources/ResourceLibrary.h"

namespace kelvara {

// Set by each constructor; the destructor clears it only if it still points at that wizard, so a
// newer wizard stays registered.
TConfigWizardForm* ConfigWizardForm = nullptr;

namespace {

constexpr int kEditDelayMs = 2000;

QLabel* Text(const QString& Text, QWidget* Parent, bool Bold = false) {
  auto* label = new QLabel(Text, Parent);
  label->setWordWrap(true);
  if (Bold) {
    QFont f = label->font();
    f.setBold(true);
    label->setFont(f);
  }
  return label;
}

QLabel* Link(const QString& Text, QWidget* Parent) {
  // The href is never read; only linkActivated is used, and the caption is HTML-escaped so markup
  // in it shows as text.
  auto* label = new QLabel(QStringLiteral("<a href=\"#\">%1</a>").arg(Text.toHtmlEscaped()), Parent);
  label->setTextFormat(Qt::RichText);
  label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  label->setCursor(Qt::PointingHandCursor);
  return label;
}

QWidget* Page(QVBoxLayout*& Layout) {
  auto* page = new QWidget;
  page->setAutoFillBackground(true);
  Layout = new QVBoxLayout(page);
  Layout->setContentsMargins(20, 16, 20, 16);
  Layout->setSpacing(10);
  return page;
}

}  // namespace

void SplitWizardHostText(const QString& Text, int32_t StoredPort, std::string& Server, int32_t& Port) {
  const QString text = Text.trimmed();
  const qsizetype colon = text.indexOf(QLatin1Char(':'));
  // Without a colon the whole text is the host, and the port falls back to kDefaultServerPort, not
  // to StoredPort.
  if (colon < 0) {
    Server = text.toStdString();
    Port = kDefaultServerPort;
    return;
  }
  Server = text.left(colon).toStdString();
  bool ok = false;
  // Split at the first colon, with at most 255 characters parsed: "backup:8080" gives backup and
  // 8080, while "backup:" or "backup:abc" keeps StoredPort.
  const int value = text.mid(colon + 1, 255).toInt(&ok);
  // Outside the port range it is no port: it would otherwise wrap into another one.
  Port = ok && value >= 0 && value <= 65535 ? value : StoredPort;
}

TConfigWizardForm::TConfigWizardForm(TServerSearchSource Search, QWidget* Owner)
    : QDialog(Owner), search_(std::move(Search)) {
  ConfigWizardForm = this;
  setObjectName("ConfigWizardForm");
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle("Welcome to KelvaraBackup!");
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  const TResourceLibrary* library = ResourceLibrary();
  GfxPageHeader1 = new TGfxPageHeader(this);
  GfxPageHeader1->SetBitmapFill(LoadResourceBitmap(library, "headerfill"));
  GfxPageHeader1->SetBitmapLeft(LoadResourceBitmap(library, "headerlogo"));
  // The header height follows the logo picture, or 48 pixels when it did not load; the shadow
  // below likewise takes its picture's height, or 4.
  const int headerHeight = GfxPageHeader1->BitmapLeft().isNull() ? 48 : GfxPageHeader1->BitmapLeft().height();
  GfxPageHeader1->setFixedHeight(headerHeight);
  outer->addWidget(GfxPageHeader1);
  GfxPageHeader2 = new TGfxPageHeader(this);
  GfxPageHeader2->SetBitmapFill(LoadResourceBitmap(library, "dropshadow"));
  GfxPageHeader2->setFixedHeight(GfxPageHeader2->BitmapFill().isNull() ? 4 : GfxPageHeader2->BitmapFill().height());
  outer->addWidget(GfxPageHeader2);

  Panel1 = new QWidget(this);
  Panel1->setAutoFillBackground(true);
  QPalette panel = Panel1->palette();
  panel.setColor(QPalette::Window, QColor(0xF4, 0xF6, 0xFA));
  Panel1->setPalette(panel);
  auto* panelLayout = new QVBoxLayout(Panel1);
  panelLayout->setContentsMargins(12, 12, 12, 12);
  PageControl1 = new TWizardPageControl(Panel1);
  panelLayout->addWidget(PageControl1, 1);

  QVBoxLayout* l = nullptr;
  QWidget* welcome = Page(l);
  l->addWidget(Text("Welcome to KelvaraBackup!", welcome, true));
  l->addWidget(Text("This is the first time you have loaded the KelvaraBackup software.", welcome));
  l->addWidget(Text("The next two pages will help you to configure your Kelvarabackup Account.", welcome));
  l->addWidget(Text("Please press 'Continue' to begin the configuration process.", welcome));
  l->addStretch(1);
  PageControl1->addTab(welcome, "Welcome");

  QWidget* server = Page(l);
  l->addWidget(Text("Please enter the host name of your KelvaraBackup server, or let the software try to detect "
                    "it automatically on your network.",
                    server));
  l->addSpacing(6);
  l->addWidget(Text("KelvaraBackup Server Name", server, true));
  HostEdit = new QLineEdit(server);
  HostEdit->setObjectName("HostEdit");
  l->addWidget(HostEdit);
  AutoDetectLabel = Link("Auto-Detect Host Name", server);
  l->addWidget(AutoDetectLabel, 0, Qt::AlignRight);
  l->addStretch(1);
  PageControl1->addTab(server, "Backup Server");

  QWidget* account = Page(l);
  l->addWidget(Text("A backup account is required to create or retrieve any backups, please specify your account "
                    "name. Create a new backup account if you don't have one yet.",
                    account));
  l->addSpacing(6);
  l->addWidget(Text("KelvaraBackup Account Name", account, true));
  AccountEdit = new QLineEdit(account);
  AccountEdit->setObjectName("AccountEdit");
  l->addWidget(AccountEdit);
  CreateAccountLabel = Link("Create New Account", account);
  l->addWidget(CreateAccountLabel, 0, Qt::AlignRight);
  l->addStretch(1);
  PageControl1->addTab(account, "Personal Backup Account");
  PageControl1->Loaded();

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 10, 0, 0);
  buttons->addStretch(1);
  FinishButton = new TAlphaGfxButton(Panel1);
  FinishButton->setObjectName("FinishButton");
  FinishButton->SetCaption("Continue >");
  FinishButton->SetDefault(true);
  FinishButton->setMinimumSize(110, 28);
  buttons->addWidget(FinishButton);
  panelLayout->addLayout(buttons);
  outer->addWidget(Panel1, 1);

  Timer1 = new QTimer(this);
  Timer1->setSingleShot(false);
  Timer1->setInterval(kEditDelayMs);

  connect(FinishButton, &QPushButton::clicked, this, &TConfigWizardForm::FinishButtonClick);
  connect(HostEdit, &QLineEdit::textChanged, this, &TConfigWizardForm::EditChange);
  connect(AccountEdit, &QLineEdit::textChanged, this, &TConfigWizardForm::EditChange);
  connect(Timer1, &QTimer::timeout, this, &TConfigWizardForm::UpdateButton);
  connect(PageControl1, &TWizardPageControl::OnChange, this, &TConfigWizardForm::UpdateButton);
  connect(AutoDetectLabel, &QLabel::linkActivated, this, &TConfigWizardForm::AutoDetectClick);
  connect(CreateAccountLabel, &QLabel::linkActivated, this, &TConfigWizardForm::CreateAccountClick);

  resize(500, 400);
  // Fixed at 500 by 400, so the layout cannot be resized.
  setFixedSize(size());
  // Sets the first state: tab 0, so the button starts enabled.
  UpdateButton();
}

TConfigWizardForm::~TConfigWizardForm() {
  if (ConfigWizardForm == this) ConfigWizardForm = nullptr;
}

// Each keystroke restarts the two-second wait, so the button is checked once the user pauses.
void TConfigWizardForm::EditChange() { Timer1->start(); }

void TConfigWizardForm::UpdateButton() {
  // Tab 1 checks the host and any other tab checks the account, though tab 0 never looks at it.
  const QLineEdit* edit = PageControl1->TabIndex() == 1 ? HostEdit : AccountEdit;
  // The welcome page has no edit: it always lets the user go on.
  FinishButton->setEnabled(PageControl1->TabIndex() == 0 || !edit->text().trimmed().isEmpty());
  // Stopped here because the timer repeats: without this it would fire every two seconds.
  Timer1->stop();
}

void TConfigWizardForm::FinishButtonClick() {
  switch (PageControl1->TabIndex()) {
    case 0:
      PageControl1->SetTabIndex(1);
      HostEdit->setFocus();
      UpdateButton();
      return;
    case 1:
      PageControl1->SetTabIndex(2);
      AccountEdit->setFocus();
      // The last page changes the caption; its next press saves instead of moving on.
      FinishButton->SetCaption("Finish");
      UpdateButton();
      return;
    default:
      break;
  }
  TKelvaraAuthCache auth;
  // Loaded first, so the cache's other fields survive the save.
  auth.Load();
  auth.Account = AccountEdit->text().trimmed().toStdString();
  // The cached port goes in by value, so it is read before SplitWizardHostText overwrites it;
  // account and host are both stored trimmed.
  SplitWizardHostText(HostEdit->text(), auth.ServerPort, auth.ServerName, auth.ServerPort);
  auth.Save();
  close();
}

int TConfigWizardForm::RunDialog(QDialog& Dialog) {
  // The DialogShown hook, when set, gets the dialog before its modal loop starts.
  if (DialogShown) DialogShown(&Dialog);
  return Dialog.exec();
}

void TConfigWizardForm::AutoDetectClick() {
  TServerSearchForm search(search_, this);
  RunDialog(search);
  // The chosen host replaces the edit's text; with none, the user is told no server was found.
  if (!search.HostName.isEmpty()) {
    HostEdit->setText(search.HostName);
    UpdateButton();
    FinishButton->setFocus();
    return;
  }
  KelvaraMessageBox("Unable to locate a backup server. Please contact your system administrator for further "
                    "instructions.",
                    "Information", TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Information, this);
}

void TConfigWizardForm::CreateAccountClick() {
  const QString host = HostEdit->text().trimmed();
  // Registration needs a server, so an empty host stops here with an error and moves focus to the
  // host edit.
  if (host.isEmpty()) {
    ShowErrorBox("You must first provide a server name before you can create a backup account!", "Error", this);
    HostEdit->setFocus();
    return;
  }
  TRegAccountForm form(this);
  form.ServerEdit->setText(host);
  // Only an accepted registration fills in the account name the form reports.
  if (RunDialog(form) == mrOK) {
    AccountEdit->setText(QString::fromStdString(form.UserName));
    UpdateButton();
    FinishButton->setFocus();
  }
}

}  // namespace kelvara
