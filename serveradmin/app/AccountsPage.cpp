/*
 * Accounts page of the admin window, working directly on the local settings database (ConfigDB)
 * and storage database. LoadUserList fills an icon list from the settings database, and each item
 * keeps its last login, last IP, description and type as a string list under kSubItemsRole.
 * Selecting an item shows its details and the edit and remove panels. Buttons, context menu
 * entries and the Delete and F5 keys all run their handlers through RunShowingErrors, so an
 * exception reaches the user as an error box. The add, edit and remove handlers show a dialog,
 * write the change to the databases, then update the stored item or reload the list.
 */
#include "serveradmin/app/AccountsPage.h"

#include <QDateTime>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <optional>

#include "client/app/common/DialogFrame.h"
#include "client/app/common/KelvaraMessageBox.h"
#include "client/app/common/ModalResult.h"
#include "client/app/common/SlotGuard.h"
#include "code/DateUtils.h"
#include "code/KelvaraErrors.h"
#include "code/Tools.h"
#include "controls/AlphaGraphics.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/ElidedLabel.h"
#include "controls/EnhControls.h"
#include "server/KelvaraDatabase.h"
#include "server/KelvaraSQL.h"
#include "serveradmin/app/AdminDialogSupport.h"
#include "serveradmin/app/AdminProgram.h"
#include "serveradmin/app/u_adduser.h"
#include "serveradmin/app/u_bulk.h"
#include "serveradmin/app/u_changepass.h"
#include "serveradmin/app/u_main.h"

namespace kelvara {

namespace {

// A value of the details: a name or description of any length is elided, whole in its tooltip.
TElidedLabel* ValueLabel(QWidget* Parent) {
  auto* label = new TElidedLabel(Parent);
  QFont bold = label->font();
  bold.setBold(true);
  label->setFont(bold);
  return label;
}

TAlphaGfxButton* PageButton(const QString& Caption, QWidget* Parent) {
  auto* button = new TAlphaGfxButton(Parent);
  button->SetCaption(Caption);
  button->setMinimumSize(190, 28);
  return button;
}

}  // namespace

// Maps the stored account type to its display name; 0 and any other unknown value, including a
// type that failed to parse, give "Unknown Account Type".
QString AccountTypeName(int Type) {
  switch (Type) {
    case kAccountLimited: return QStringLiteral("Limited User Account");
    case kAccountNormal: return QStringLiteral("Normal User Account");
    case kAccountPowerUser: return QStringLiteral("Power User Account");
    case kAccountAdministrator: return QStringLiteral("Administrator Account");
    default: return QStringLiteral("Unknown Account Type");
  }
}

TAccountsPage::TAccountsPage(TKvbAdminForm* Window, QWidget* Parent)
    : QWidget(Parent), window_(Window) {

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  UserListView = new QListWidget(this);
  UserListView->setViewMode(QListView::IconMode);
  UserListView->setMovement(QListView::Static);
  UserListView->setFlow(QListView::TopToBottom);
  UserListView->setWrapping(false);
  UserListView->setDragEnabled(false);
  UserListView->setIconSize(QSize(32, 32));
  UserListView->setSpacing(2);
  UserListView->setWordWrap(false);
  UserListView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  UserListView->setSelectionMode(QAbstractItemView::SingleSelection);
  UserListView->setFixedWidth(220);
  UserListView->setContextMenuPolicy(Qt::CustomContextMenu);
  // Two filters are needed: key presses arrive at the view itself, while size changes arrive at
  // its viewport, whose width sets the cell size.
  UserListView->installEventFilter(this);
  UserListView->viewport()->installEventFilter(this);
  row->addWidget(UserListView);

  auto* side = new QVBoxLayout();
  // Tight enough that the details keep their full line height in the smallest window.
  side->setSpacing(4);
  row->addSpacing(12);
  row->addLayout(side, 1);
  // Each panel is a group box with wrapped text and its button, moved into the box and pinned to
  // the top. The box is returned so the edit and remove panels can be hidden when no account is
  // selected.
  auto panel = [&](const QString& Title, const QString& Text, TAlphaGfxButton* Button) {
    auto* box = new QGroupBox(Title, this);
    auto* layout = new QHBoxLayout(box);
    QLabel* label = PlainLabel(Text, box);
    label->setWordWrap(true);
    layout->addWidget(label, 1);
    Button->setParent(box);
    layout->addWidget(Button, 0, Qt::AlignTop);
    side->addWidget(box);
    return box;
  };
  AddButton = PageButton(QStringLiteral("Add Account..."), this);
  panel(QStringLiteral("Add Account"),
        QStringLiteral("Creates a new backup account on this server."), AddButton);
  EditButton = PageButton(QStringLiteral("Edit Account..."), this);
  EditPanel = panel(QStringLiteral("Edit Account"),
                    QStringLiteral("Changes the description, type or password of the selected "
                                   "account."),
                    EditButton);
  RemoveButton = PageButton(QStringLiteral("Remove Account..."), this);
  RemovePanel = panel(QStringLiteral("Remove Account"),
                      QStringLiteral("Removes the selected account and every archive it "
                                     "created."),
                      RemoveButton);
  BulkButton = PageButton(QStringLiteral("Bulk Account Creation..."), this);
  panel(QStringLiteral("Bulk Account Creation"),
        QStringLiteral("Creates many accounts at once from a text file or from the accounts "
                       "of a machine."),
        BulkButton);

  DetailsPanel = new QGroupBox(QStringLiteral("Account Details"), this);
  auto* grid = new QGridLayout(DetailsPanel);
  grid->setColumnStretch(1, 1);
  grid->setVerticalSpacing(2);
  AccountNameValue = ValueLabel(DetailsPanel);
  AccountTypeValue = ValueLabel(DetailsPanel);
  LastLogonValue = ValueLabel(DetailsPanel);
  LastIPValue = ValueLabel(DetailsPanel);
  const QString captions[4] = {QStringLiteral("Account Name"), QStringLiteral("Account Type"),
                               QStringLiteral("Last Logon Time"), QStringLiteral("Last Logon IP")};
  QLabel* values[4] = {AccountNameValue, AccountTypeValue, LastLogonValue, LastIPValue};
  for (int i = 0; i < 4; ++i) {
    grid->addWidget(PlainLabel(captions[i], DetailsPanel), i, 0);
    grid->addWidget(values[i], i, 1);
  }
  side->addWidget(DetailsPanel);
  side->addStretch(1);

  PopupMenu2 = new QMenu(this);
  // Wraps a member handler so that an exception it throws is shown as an error box over the main
  // window instead of escaping the Qt slot.
  auto guarded = [this](void (TAccountsPage::*Handler)()) {
    return [this, Handler] { RunShowingErrors([this, Handler] { (this->*Handler)(); }, window_); };
  };
  // PopupMenu2Popup enables actions by index (1 Change Password, 2 Remove Account; the separator
  // is action 3), so inserting an entry before them would shift the indices it changes.
  PopupMenu2->addAction(QStringLiteral("Add Account..."), this, guarded(&TAccountsPage::AlphaGfxButton3Click));
  PopupMenu2->addAction(QStringLiteral("Change Password..."), this, guarded(&TAccountsPage::ChangePassword1Click));
  PopupMenu2->addAction(QStringLiteral("Remove Account..."), this, guarded(&TAccountsPage::AlphaGfxButton4Click));
  PopupMenu2->addSeparator();
  PopupMenu2->addAction(QStringLiteral("Bulk Account Creation..."), this,
                        guarded(&TAccountsPage::BulkAccountCreation1Click));
  PopupMenu2->addAction(QStringLiteral("Refresh List"), this, guarded(&TAccountsPage::RefreshList1Click));
  connect(UserListView, &QWidget::customContextMenuRequested, this, [this](const QPoint& At) {
    // Runs before the menu opens so that Change Password and Remove are enabled only while an
    // account is selected.
    PopupMenu2Popup();
    PopupMenu2->popup(UserListView->viewport()->mapToGlobal(At));
  });

  connect(AddButton, &QPushButton::clicked, this, guarded(&TAccountsPage::AlphaGfxButton3Click));
  connect(EditButton, &QPushButton::clicked, this, guarded(&TAccountsPage::AlphaGfxButton5Click));
  connect(RemoveButton, &QPushButton::clicked, this, guarded(&TAccountsPage::AlphaGfxButton4Click));
  connect(BulkButton, &QPushButton::clicked, this, guarded(&TAccountsPage::BulkAccountCreation1Click));
  connect(UserListView, &QListWidget::itemSelectionChanged, this,
          guarded(&TAccountsPage::UserListViewSelectItem));
  // Nothing is selected yet, so this hides the edit, remove and details panels from the start.
  UserListViewSelectItem();
}

QListWidgetItem* TAccountsPage::AddUserItem(const QString& Name, const QStringList& SubItems) {
  // The administrator icon is chosen by a case-insensitive name match, so "Administrator" and
  // "ADMINISTRATOR" both get it.
  auto* item = new QListWidgetItem(
      Name.compare(QStringLiteral("administrator"), Qt::CaseInsensitive) == 0 ? adminIcon_ : userIcon_,
      Name, UserListView);
  item->setToolTip(Name);  // the icon view cuts a long name
  // Sub-items are kept in the order login, IP, description, type; ShowDetails and EditAccount read
  // them by these positions.
  item->setData(kSubItemsRole, SubItems);
  return item;
}

void TAccountsPage::LoadUserList() {
  if (userIcon_.isNull()) {
    // The window loads the resource library after it built its pages. The pictures are the
    // remote window's too.
    userIcon_ = BigListIcon(0);
    adminIcon_ = BigListIcon(1);
  }
  UserListView->clear();
  // Each line is id;type;name;last login;last IP;description. The id is skipped, and the fields
  // are stored reordered for AddUserItem.
  for (const std::string& line : window_->ConfigDB().GetUserList()) {
    TTokenizer t(line);
    t.SetSeparator(';');
    t.SetStrict(true);
    t.SkipToken();  // id
    t.HasMoreTokens();
    const QString type = QString::fromStdString(t.NextToken());
    t.HasMoreTokens();
    const QString name = QString::fromStdString(t.NextToken());
    t.HasMoreTokens();
    const QString login = QString::fromStdString(t.NextToken());
    t.HasMoreTokens();
    const QString ip = QString::fromStdString(t.NextToken());
    // The description is the rest of the line: it may hold ";".
    t.HasMoreTokens();
    const QString description = QString::fromStdString(t.GetRemainder());
    AddUserItem(name, {login, ip, description, type});
  }
  // An empty list hides the view, so the page shows only its panels.
  UserListView->setVisible(UserListView->count() > 0);
  ArrangeUserIcons();
}

void TAccountsPage::ArrangeUserIcons() {
  // One column as wide as the view: each icon sits in the middle of its 60-pixel row.
  const QSize cell(std::max(40, UserListView->viewport()->width() - 4), 56);
  for (int i = 0; i < UserListView->count(); ++i) UserListView->item(i)->setSizeHint(cell);
}

void TAccountsPage::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  ArrangeUserIcons();
}

// Selects the first item whose text matches case-insensitively; returns false and leaves the
// selection as it is when no item matches.
bool TAccountsPage::SelectUser(const QString& Name) {
  for (int i = 0; i < UserListView->count(); ++i)
    if (UserListView->item(i)->text().compare(Name, Qt::CaseInsensitive) == 0) {
      UserListView->setCurrentRow(i);
      return true;
    }
  return false;
}

QString TAccountsPage::SelectedUser() const {
  const auto items = UserListView->selectedItems();
  return items.isEmpty() ? QString() : items.first()->text();
}

void TAccountsPage::ShowDetails(QListWidgetItem* Item) {
  const QStringList sub = Item->data(kSubItemsRole).toStringList();
  QString name = Item->text();
  // A description is shown after the name in brackets, e.g. "jsmith [Sales]".
  if (!sub.value(2).isEmpty()) name += QStringLiteral(" [") + sub.value(2) + QStringLiteral("]");
  AccountNameValue->setText(name);
  AccountTypeValue->setText(AccountTypeName(sub.value(3).toInt()));
  if (!sub.value(0).isEmpty()) {
    // The stored login time is decimal date text with a dot separator. Text that does not parse
    // becomes 0 and is decoded like any other value rather than treated as no login.
    const DateTimeParts p = DecodeDateTime(DotStrToFloatDef(sub.value(0).toStdString(), 0));
    const QDateTime when(QDate(p.year, p.month, p.day), QTime(p.hour, p.minute, p.second));
    const QLocale locale;
    LastLogonValue->setText(locale.toString(when.date(), QLocale::LongFormat) +
                            QStringLiteral(" - ") + ShortTimeText(when.time()));
    LastIPValue->setText(sub.value(1));
  } else {
    LastLogonValue->setText(QStringLiteral("No login recorded"));
    LastIPValue->setText(QStringLiteral("No connection recorded"));
  }
}

void TAccountsPage::UserListViewSelectItem() {
  const auto items = UserListView->selectedItems();
  const bool selected = !items.isEmpty();
  EditPanel->setVisible(selected);
  RemovePanel->setVisible(selected);
  DetailsPanel->setVisible(selected);
  if (selected) ShowDetails(items.first());
}

void TAccountsPage::PopupMenu2Popup() {
  const bool selected = !UserListView->selectedItems().isEmpty();
  const auto actions = PopupMenu2->actions();
  actions[1]->setEnabled(selected);
  actions[2]->setEnabled(selected);
}

bool TAccountsPage::eventFilter(QObject* Watched, QEvent* Event) {
  // Not consumed: the viewport still handles its own resize after the icons are resized.
  if (Watched == UserListView->viewport() && Event->type() == QEvent::Resize) ArrangeUserIcons();
  if (Watched == UserListView && Event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(Event);
    if (key->key() == Qt::Key_Delete && !UserListView->selectedItems().isEmpty()) {
      RunShowingErrors([this] { AlphaGfxButton4Click(); }, window_);
      return true;
    }
    // F5 refreshes only without Shift, Ctrl or Alt. Both handled keys return true so the list view
    // does not process them too.
    if (key->key() == Qt::Key_F5 &&
        !(key->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier))) {
      RunShowingErrors([this] { RefreshList1Click(); }, window_);
      return true;
    }
  }
  return QWidget::eventFilter(Watched, Event);
}

void TAccountsPage::AlphaGfxButton3Click() {
  TAddUserForm form(window_);
  if (form.ShowModal() != mrOK) return;
  // The name and description are trimmed, but the password is kept exactly as typed.
  const std::string name = form.LoginEdit->text().trimmed().toStdString();
  const std::string password = form.PW1Edit->text().toStdString();
  const std::string description = form.DescEdit->text().trimmed().toStdString();
  TKelvaraConfigDatabase& db = window_->ConfigDB();
  try {
    int64_t id = 0;
    std::string stored;
    int32_t type = 0;
    // Only a name clash matters here; the id, password and type the lookup fills are not used.
    if (db.GetUser(name, id, stored, type)) {
      ShowErrorBox(QStringLiteral("There is already an account with the same name, please choose "
                                  "a different name and try again!"),
                   QStringLiteral("Error"), window_);
      return;
    }
    // A name whose storage holds archives is taken like an account's: those archives stay
    // their account's, which "Recover Account Names" gives back. The list does not show such
    // a name, so the box says where it is held and how the account returns.
    TKelvaraStorageDatabase* storage = window_->StorageDB();
    // Thrown inside the try, so a missing storage folder appears as "Failed to create user" with
    // this text, and no account is created.
    if (!storage) throw EKelvaraException(kErrGeneral, "Storage Folder is currently unavailable.");
    if (storage->HoldsArchivesOf(name)) {
      ShowErrorBox(NameHeldByArchivesText(QString::fromStdString(name)), QStringLiteral("Error"),
                   window_);
      return;
    }
    // The settings database keeps a salted hash of the password, never its scrambled form.
    db.AddUser(name, password, form.GetAccountType(), description);
  } catch (const std::exception& e) {
    ShowErrorBox(QStringLiteral("Failed to create user \"") + QString::fromStdString(name) +
                     QStringLiteral("\"\r\n\r\n") + QString::fromUtf8(e.what()),
                 QStringLiteral("Error"), window_);
    return;
  }
  // The new item is added at the end of the list without reloading it; the login and IP fields
  // stay empty, so its details show that no login was recorded.
  AddUserItem(QString::fromStdString(name),
              {QString(), QString(), QString::fromStdString(description),
               QString::number(form.GetAccountType())});
  // The view may have been hidden while the list was empty.
  UserListView->setVisible(true);
  ArrangeUserIcons();
}

void TAccountsPage::AlphaGfxButton5Click() { EditAccount(false); }

void TAccountsPage::ChangePassword1Click() { EditAccount(true); }

// AssignPassword comes from the Change Password menu entry and only pre-checks the password box;
// the dialog is otherwise the same one the Edit button opens.
void TAccountsPage::EditAccount(bool AssignPassword) {
  const auto items = UserListView->selectedItems();
  if (items.isEmpty()) return;
  QListWidgetItem* item = items.first();
  QStringList sub = item->data(kSubItemsRole).toStringList();
  const QString name = item->text();
  const bool isAdmin = name.compare(QStringLiteral("administrator"), Qt::CaseInsensitive) == 0;
  const int oldType = sub.value(3).toInt();
  TPWChangeForm form(window_);
  form.AccountNameLabel->setText(name);
  form.SetDescription(sub.value(2));
  form.SetAccountType(oldType);
  if (AssignPassword) form.PWChangeCheckBox->setChecked(true);
  if (form.ShowModal() != mrOK) return;
  // The administrator keeps its stored type whatever the dialog shows.
  const int newType = isAdmin ? kAccountAdministrator : form.GetAccountType();
  const bool passwordBox = form.PWChangeCheckBox->isChecked();
  const QString description = form.DescEdit->text().trimmed();
  // Nothing is written when nothing changed, e.g. the same description and type with the password
  // box unchecked.
  if (!passwordBox && description == sub.value(2) && newType == oldType) return;
  // The administrator's description and type are fixed: only a new password is stored.
  if (isAdmin && !passwordBox) return;
  std::optional<std::string> password;
  // A new password that is blank after trimming counts as none, even with the box checked; a
  // non-blank one is stored untrimmed.
  if (passwordBox && !form.NewPW1Edit->text().trimmed().isEmpty())
    password = form.NewPW1Edit->text().toStdString();
  // An exception here reaches RunShowingErrors before the item is touched, so the list keeps its
  // old values.
  window_->ConfigDB().UpdateUser(name.toStdString(), password, newType, description.toStdString());
  // The stored sub-items are updated in place so the details and the next edit see the new values
  // without a reload.
  sub[2] = description;
  sub[3] = QString::number(newType);
  item->setData(kSubItemsRole, sub);
  ShowDetails(item);
  KelvaraMessageBox(password ? QStringLiteral("Password has been changed.")
                             : QStringLiteral("Account information has been updated."),
                    QStringLiteral("Information"), TMessageBoxButtons::OK, mrNone,
                    TMessageBoxIcon::Information, window_);
}

void TAccountsPage::AlphaGfxButton4Click() {
  const auto items = UserListView->selectedItems();
  if (items.isEmpty()) return;
  const QString name = items.first()->text();
  const int index = UserListView->row(items.first());
  if (name.compare(QStringLiteral("administrator"), Qt::CaseInsensitive) == 0) {
    ShowErrorBox(QStringLiteral("You cannot delete the Administrator account!"),
                 QStringLiteral("Error"), window_);
    return;
  }
  TKelvaraStorageDatabase* storage = window_->StorageDB();
  int archiveCount = 0;
  if (storage && storage->IsAvailable()) {
    TKelvaraArchiveList archives;
    // Archives are counted only when the storage is present and available; otherwise the question
    // mentions no archives and none are deleted.
    storage->GetUserArchives(name.toLower().toStdString(), 0, 0, archives);
    archiveCount = archives.Count();
  }
  QString question = QStringLiteral("Are you sure you want to permanently remove \"") + name +
                     QStringLiteral("\" from the backup server?");
  if (archiveCount > 0)
    question += QStringLiteral("\r\n") + QString::number(archiveCount) +
                QStringLiteral(" archives created by this user will also be deleted.\r\n\r\n"
                               "Are you sure you want to continue?");
  // The confirmation defaults to No, so closing the box keeps the account.
  if (KelvaraMessageBox(question, QStringLiteral("Confirm Delete"), TMessageBoxButtons::YesNo, mrNo,
                        TMessageBoxIcon::Warning, window_) != mrYes)
    return;
  // The account is removed before its archives, and it stays removed even if some archives cannot
  // be deleted in time.
  window_->ConfigDB().DeleteUser(name.toStdString());
  QString failure;
  if (archiveCount > 0) {
    // A backup of this account holds its storage: the removal waits a bounded time for it.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kAccountArchiveWaitMs);
    if (!storage->DeleteUserArchives(name.toStdString(),
                                     [&deadline] { return std::chrono::steady_clock::now() < deadline; }))
      failure = QStringLiteral("The archives of \"") + name +
                QStringLiteral("\" are in use by a running backup; the remaining archives were not "
                               "deleted.");
  }
  // After the reload the same row position is selected, or the last row if that row is gone:
  // removing row 5 of 6 leaves 5 items and selects row 4.
  LoadUserList();
  if (UserListView->count() > 0)
    UserListView->setCurrentRow(std::min(index, UserListView->count() - 1));
  // Shown only after the list is reloaded, so the removed account is already gone from the list
  // when the error appears.
  if (!failure.isEmpty()) ShowErrorBox(failure, QStringLiteral("Error"), window_);
}

void TAccountsPage::BulkAccountCreation1Click() {
  TBulkForm form(window_, window_->ConfigDB(), window_->StorageDB());
  // The list is reloaded only when the bulk dialog closes with OK.
  if (form.ShowModal() == mrOK) LoadUserList();
}

void TAccountsPage::RefreshList1Click() { LoadUserList(); }

}  // namespace kelvara
