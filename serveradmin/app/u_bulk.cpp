/*
 * Runs a two-page wizard. It fills a checkable list of accounts from a semicolon-separated text
 * file or from this machine's login accounts, then creates the checked ones in the settings
 * database. Each row keeps its real password in column 0's kPasswordRole data and its type number
 * in column 3's kTypeRole data; the visible cells show only a mask and the type's name.
 * settingRow_ silences ListViewItemChanged while the code edits rows itself, and creating_ stops
 * button updates, closing and cancelling while Finish works through the rows. UpdateButtons
 * recomputes Back and Next after each change of page, source, text or checks.
 */
#include "serveradmin/app/u_bulk.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QGridLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QProgressBar>
#include <QStackedWidget>
#include <QTextStream>
#include <QVBoxLayout>

#include <algorithm>

#include "client/app/common/DialogFrame.h"
#include "client/app/common/FilePicker.h"
#include "client/app/common/KelvaraMessageBox.h"
#include "client/app/common/ModalResult.h"
#include "client/app/common/SlotGuard.h"
#include "code/KelvaraErrors.h"
#include "code/KelvaraUtil.h"
#include "controls/TextMayBeCut.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/ExtBevel.h"
#include "server/KelvaraDatabase.h"
#include "serveradmin/app/AdminDialogSupport.h"

namespace kelvara {

namespace {

// Column indexes of the list view, in the order of its header labels.
enum { colName = 0, colPassword, colDescription, colType };

// Type names indexed by type number minus one, so type 1 shows the first entry. The same order
// builds the Account Type submenu.
const QString kTypeTexts[3] = {QStringLiteral("Limited"), QStringLiteral("Normal"),
                               QStringLiteral("Power User")};

void SetRowType(QTreeWidgetItem* Row, int Type) {
  // Type must be 1 to 3 to index kTypeTexts. The number is also stored as a string, which Finish
  // compares with "1", "2" and "3".
  Row->setText(colType, kTypeTexts[Type - 1]);
  Row->setData(colType, TBulkForm::kTypeRole, QString::number(Type));
}

}  // namespace

TBulkForm::TBulkForm(QWidget* Owner, TKelvaraConfigDatabase& ConfigDB,
                     TKelvaraStorageDatabase* StorageDB)
    : TKelvaraForm(Owner), configDB_(ConfigDB), storageDB_(StorageDB) {
  setWindowTitle(QStringLiteral("Bulk Account Creation"));
  const TDialogFrame frame = BuildDialogFrame(this, QStringLiteral("Bulk Account Creation"));
  auto* body = new QVBoxLayout(frame.Body);
  body->setContentsMargins(16, 12, 16, 0);
  // Index 0 is the source page and index 1 the account list; Page and ShowPage use these indexes.
  pages_ = new QStackedWidget(frame.Body);
  body->addWidget(pages_, 1);

  // Page 1: the source.
  auto* source = new QWidget(pages_);
  auto* grid = new QGridLayout(source);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setColumnMinimumWidth(0, 20);
  grid->setColumnStretch(2, 1);
  FileRadio = new QRadioButton(QStringLiteral("Import Accounts from Text File"), source);
  FileRadio->setChecked(true);
  FileLabel = PlainLabel(QStringLiteral("File Name:"), source);
  FileEdit = new QLineEdit(source);
  SetTextMayBeCut(FileEdit);  // a full path: its start or end is enough
  BrowseButton = new TAlphaGfxButton(source);
  BrowseButton->SetCaption(QStringLiteral("..."));
  BrowseButton->setFixedSize(30, 24);
  // The accounts come from this computer's passwd database; there is no domain to ask.
  ServerRadio = new QRadioButton(QStringLiteral("Import Login Accounts of This Computer"), source);
  ServerLabel = PlainLabel(QStringLiteral("Enter Server Name:"), source);
  ServerEdit = new QLineEdit(source);
  LocalCheckBox = new QCheckBox(QStringLiteral("Read from local machine"), source);
  grid->addWidget(FileRadio, 0, 0, 1, 4);
  grid->addWidget(FileLabel, 1, 1);
  grid->addWidget(FileEdit, 1, 2);
  grid->addWidget(BrowseButton, 1, 3);
  grid->setRowMinimumHeight(2, 16);
  grid->addWidget(ServerRadio, 3, 0, 1, 4);
  grid->addWidget(ServerLabel, 4, 1);
  grid->addWidget(ServerEdit, 4, 2, 1, 2);
  grid->addWidget(LocalCheckBox, 5, 2, 1, 2);
  grid->setRowStretch(6, 1);
  pages_->addWidget(source);

  // Page 2: the accounts.
  auto* accounts = new QWidget(pages_);
  auto* list = new QVBoxLayout(accounts);
  list->setContentsMargins(0, 0, 0, 0);
  ListView = new QTreeWidget(accounts);
  ListView->setHeaderLabels({QStringLiteral("Account Name"), QStringLiteral("Password"),
                             QStringLiteral("Description"), QStringLiteral("Account Type")});
  ListView->setRootIsDecorated(false);
  ListView->setSelectionMode(QAbstractItemView::ExtendedSelection);
  ListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ListView->setContextMenuPolicy(Qt::CustomContextMenu);
  ListView->header()->resizeSection(colName, 150);
  ListView->header()->resizeSection(colPassword, 90);
  ListView->header()->resizeSection(colDescription, 170);
  // The event filter turns F2 on the list into EditName.
  ListView->installEventFilter(this);
  list->addWidget(ListView, 1);
  ProgressBar = new QProgressBar(accounts);
  ProgressBar->setTextVisible(false);
  // Shown only while Finish is creating accounts.
  ProgressBar->hide();
  list->addWidget(ProgressBar);
  pages_->addWidget(accounts);
  pages_->setMinimumSize(560, 280);

  auto* bevel = new TExtBevel(frame.Body);
  bevel->SetShape(TBevelShape::TopLine);
  bevel->SetColor(QColor(0xC0, 0xC0, 0xC0));
  bevel->setFixedHeight(2);
  body->addSpacing(8);
  body->addWidget(bevel);

  PopupMenu = new QMenu(this);
  EditNameAction = PopupMenu->addAction(QStringLiteral("Edit Name"));
  AssignPasswordAction = PopupMenu->addAction(QStringLiteral("Assign Password..."));
  QMenu* types = PopupMenu->addMenu(QStringLiteral("Account Type"));
  // Entry i of the submenu sets type i + 1, matching kTypeTexts.
  for (int i = 0; i < 3; ++i) TypeActions[i] = types->addAction(kTypeTexts[i]);
  PopupMenu->addSeparator();
  SelectAction = PopupMenu->addAction(QStringLiteral("Select"));
  UnselectAction = PopupMenu->addAction(QStringLiteral("Unselect"));
  PopupMenu->addSeparator();
  SelectAllAction = PopupMenu->addAction(QStringLiteral("Select All"));
  UnselectAllAction = PopupMenu->addAction(QStringLiteral("Unselect All"));

  BackButton = AddFooterButton(frame, QStringLiteral("< Back"), mrNone);
  NextButton = AddFooterButton(frame, QStringLiteral("Continue >"), mrNone, true);
  CancelButton = AddFooterButton(frame, QStringLiteral("Cancel"), mrCancel, false, true);
  Localize();

  // Wraps a handler into a slot that runs it through RunShowingErrors with this form.
  auto guarded = [this](auto Call) {
    return [this, Call] { RunShowingErrors([this, Call] { Call(); }, this); };
  };
  connect(FileRadio, &QRadioButton::toggled, this, [this] { ApplySourceChoice(); });
  connect(LocalCheckBox, &QCheckBox::toggled, this, [this] { ApplySourceChoice(); });
  connect(FileEdit, &QLineEdit::textChanged, this, [this] { UpdateButtons(); });
  connect(ServerEdit, &QLineEdit::textChanged, this, [this] { UpdateButtons(); });
  connect(BrowseButton, &QPushButton::clicked, this, guarded([this] { BrowseButtonClick(); }));
  connect(NextButton, &QPushButton::clicked, this, guarded([this] { NextButtonClick(); }));
  connect(BackButton, &QPushButton::clicked, this, guarded([this] { BackButtonClick(); }));
  connect(ListView, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* Row, int Column) {
    // Row and Column are used only while this slot runs, so capturing by reference is enough.
    RunShowingErrors([&] { ListViewItemChanged(Row, Column); }, this);
  });
  connect(ListView, &QWidget::customContextMenuRequested, this, [this](const QPoint& At) {
    // Enables the actions for the current selection before the menu opens.
    PopupMenuPopup();
    PopupMenu->popup(ListView->viewport()->mapToGlobal(At));
  });
  connect(EditNameAction, &QAction::triggered, this, guarded([this] { EditName(); }));
  connect(AssignPasswordAction, &QAction::triggered, this, guarded([this] { AssignPassword(); }));
  for (int i = 0; i < 3; ++i)
    connect(TypeActions[i], &QAction::triggered, this, guarded([this, i] { SetRowsType(i + 1); }));
  connect(SelectAction, &QAction::triggered, this, guarded([this] { CheckSelected(true); }));
  connect(UnselectAction, &QAction::triggered, this, guarded([this] { CheckSelected(false); }));
  connect(SelectAllAction, &QAction::triggered, this, guarded([this] { CheckAll(true); }));
  connect(UnselectAllAction, &QAction::triggered, this, guarded([this] { CheckAll(false); }));
  // Sets the initial enabled states and label colours of the source widgets, then shows page 0
  // with its caption and buttons.
  ApplySourceChoice();
  ShowPage(0);
}

int TBulkForm::Page() const { return pages_->currentIndex(); }

QString TBulkForm::RowPassword(const QTreeWidgetItem* Row) {
  // The real password lives in column 0's data, not in the masked password cell.
  return Row->data(colName, kPasswordRole).toString();
}

void TBulkForm::ApplySourceChoice() {
  const bool file = FileRadio->isChecked();
  FileEdit->setEnabled(file);
  BrowseButton->setEnabled(file);
  LocalCheckBox->setEnabled(!file);
  // With the local box checked, the server name is cleared and its edit is disabled on the next
  // line, since no name is needed.
  if (LocalCheckBox->isChecked()) ServerEdit->clear();
  ServerEdit->setEnabled(!file && !LocalCheckBox->isChecked());
  const QColor silver(0xC0, 0xC0, 0xC0);
  SetTextColour(FileLabel, file ? QColor(Qt::black) : silver);
  SetTextColour(ServerLabel, file ? silver : QColor(Qt::black));
  UpdateButtons();
}

void TBulkForm::ShowPage(int Index) {
  pages_->setCurrentIndex(Index);
  // On page 1 the same button reads Finish; NextButtonClick chooses what to do from Page().
  NextButton->SetCaption(Index == 0 ? QStringLiteral("Continue >") : QStringLiteral("Finish"));
  UpdateButtons();
}

void TBulkForm::UpdateButtons() {
  // Finish disables the buttons itself; returning here keeps a change during creation from
  // enabling them again.
  if (creating_) return;
  if (Page() == 0) {
    BackButton->setEnabled(false);
    // On page 0, a file source needs a non-blank file name. The other source needs a non-blank
    // server name or the local box checked.
    NextButton->setEnabled(FileRadio->isChecked()
                               ? !FileEdit->text().trimmed().isEmpty()
                               : !ServerEdit->text().trimmed().isEmpty() || LocalCheckBox->isChecked());
    return;
  }
  BackButton->setEnabled(true);
  bool anyChecked = false;
  // On page 1, Finish is enabled once any row is checked; the loop stops at the first checked row.
  for (int i = 0; i < ListView->topLevelItemCount() && !anyChecked; ++i)
    anyChecked = ListView->topLevelItem(i)->checkState(colName) == Qt::Checked;
  NextButton->setEnabled(anyChecked);
}

void TBulkForm::BrowseButtonClick() {
  TPickRequest request;
  request.Kind = TPickKind::OpenFile;
  request.Start = FileEdit->text();
  request.Filter = QStringLiteral("Text Files|*.txt|All Files|*.*");
  const QString chosen = PickPath(this, request);
  // An empty result leaves the field as it was.
  if (!chosen.isEmpty()) FileEdit->setText(chosen);
}

QTreeWidgetItem* TBulkForm::AddRow(const QString& Name, const QString& Password,
                                   const QString& Description) {
  // Silences ListViewItemChanged while the row is filled, so names from the source, duplicates
  // included, skip the rename check.
  settingRow_ = true;
  auto* row = new TWholeTextItem(ListView);
  row->setFlags(row->flags() | Qt::ItemIsUserCheckable | Qt::ItemIsEditable);
  row->setText(colName, Name);
  row->setData(colName, Qt::UserRole, Name);  // the name before an edit
  row->setCheckState(colName, Qt::Checked);
  row->setText(colDescription, Description);
  SetRowType(row, kAccountNormal);
  settingRow_ = false;
  // SetPassword sets and clears settingRow_ itself.
  SetPassword(row, Password);
  return row;
}

void TBulkForm::SetPassword(QTreeWidgetItem* Row, const QString& Password) {
  settingRow_ = true;
  // Stored where RowPassword and Finish read it.
  Row->setData(colName, kPasswordRole, Password);
  // The list never shows a password: only that one is assigned.
  Row->setText(colPassword, Password.isEmpty() ? QString() : QString::fromLatin1(kBulkPasswordMask));
  settingRow_ = false;
}

bool TBulkForm::ReadAccountsFromFile() {
  // Emptied first, so a failed read leaves the list empty and the wizard stays on page 0.
  ListView->clear();
  const QString name = FileEdit->text().trimmed();
  QFile file(name);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    ShowErrorBox(QStringLiteral("Error loading \"") + name + QStringLiteral("\"."),
                 QStringLiteral("Error"), this);
    return false;
  }
  QTextStream in(&file);
  while (!in.atEnd()) {
    // A line "user1; secret ;Sales; East" gives account "user1", password "secret" and description
    // "Sales; East": fields after the second are joined again with ';'. "user1;" gives an empty
    // password.
    const QString line = in.readLine().trimmed();
    // Lines without any ';' are skipped.
    if (!line.contains(QLatin1Char(';'))) continue;
    const QStringList fields = line.split(QLatin1Char(';'));
    const QString account = fields.value(0).trimmed();
    const QString password = fields.value(1).trimmed();
    const QString description = fields.mid(2).join(QLatin1Char(';')).trimmed();
    // Lines whose account field is blank add no row.
    if (!account.isEmpty()) AddRow(account, password, description);
  }
  // Also reached when every line was skipped. Returning false keeps page 0.
  if (ListView->topLevelItemCount() == 0) {
    KelvaraMessageBox(QStringLiteral("The selected file did not contain any file account names. "
                                     "Please verify that the selected file has the correct format "
                                     "and try again."),
                      QStringLiteral("Warning"), TMessageBoxButtons::OK, mrNone,
                      TMessageBoxIcon::Warning, this);
    return false;
  }
  return true;
}

bool TBulkForm::ReadAccountsFromServer() {
  // The cursor is restored on each path below before any message box opens.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  ListView->clear();
  std::vector<platform::TLocalAccount> found;
  const std::string server = ServerEdit->text().trimmed().toStdString();
  // Only this machine's accounts can be read: the passwd database has no counterpart on
  // another machine or a domain.
  if (!LocalCheckBox->isChecked() && !platform::NamesThisMachine(server)) {
    QApplication::restoreOverrideCursor();
    ShowErrorBox(QStringLiteral("Reading the account names of another computer is not available "
                                "on this system. Check \"Read from local machine\" to import "
                                "the accounts of this computer."),
                 QStringLiteral("Error"), this);
    return false;
  }
  const bool read = platform::ReadLocalAccounts(found, AccountFiles);
  QApplication::restoreOverrideCursor();
  if (!read) {
    ShowErrorBox(QStringLiteral("Could not retrieve any account names for the selected host. "
                                "Please verify the host name and try again."),
                 QStringLiteral("Error"), this);
    return false;
  }
  std::vector<platform::TLocalAccount> kept;
  for (const auto& account : found) {
    const QString name = QString::fromStdString(account.Name);
    // Leaves out disabled accounts, "administrator", "ASPNET" and any name starting with
    // "SUPPORT_", ignoring case.
    if (account.Disabled ||
        name.compare(QStringLiteral("administrator"), Qt::CaseInsensitive) == 0 ||
        name.compare(QStringLiteral("ASPNET"), Qt::CaseInsensitive) == 0 ||
        name.toUpper().startsWith(QStringLiteral("SUPPORT_")))
      continue;
    kept.push_back(account);
  }
  // Sorts by name, ignoring case, so rows appear alphabetically.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return QString::fromStdString(a.Name).compare(QString::fromStdString(b.Name), Qt::CaseInsensitive) < 0;
  });
  for (const auto& account : kept)
    AddRow(QString::fromStdString(account.Name), QString(), QString::fromStdString(account.Comment));
  // Reached when every account found was filtered out. Returning false keeps page 0.
  if (kept.empty()) {
    KelvaraMessageBox(QStringLiteral("Could not retrieve find any valid accounts on the selected "
                                     "host. Please select a different server and try again."),
                      QStringLiteral("Information"), TMessageBoxButtons::OK, mrNone,
                      TMessageBoxIcon::Information, this);
    return false;
  }
  return true;
}

void TBulkForm::NextButtonClick() {
  if (Page() == 1) {
    Finish();
    return;
  }
  // Page 1 opens only if the chosen reader added at least one row.
  const bool filled = FileRadio->isChecked() ? ReadAccountsFromFile() : ReadAccountsFromServer();
  if (filled) ShowPage(1);
}

void TBulkForm::BackButtonClick() {
  if (Page() == 1) ShowPage(0);
}

void TBulkForm::PopupMenuPopup() {
  const int selected = static_cast<int>(ListView->selectedItems().size());
  // Edit Name and Assign Password are enabled only for exactly one selected row, Select and
  // Unselect for any selection. The type entries and Select All or Unselect All are always
  // enabled.
  EditNameAction->setEnabled(selected == 1);
  AssignPasswordAction->setEnabled(selected == 1);
  SelectAction->setEnabled(selected > 0);
  UnselectAction->setEnabled(selected > 0);
}

void TBulkForm::EditName() {
  const auto rows = ListView->selectedItems();
  if (rows.size() != 1) return;
  // Works even though edit triggers are off, because rows are ItemIsEditable. ListViewItemChanged
  // then checks the new name.
  ListView->editItem(rows.first(), colName);
}

void TBulkForm::ListViewItemChanged(QTreeWidgetItem* Row, int Column) {
  // Ignores changes the code makes to rows itself.
  if (settingRow_) return;
  // Check box toggles also arrive as column 0 changes. Their text is unchanged, so this block only
  // writes the same name back.
  if (Column == colName) {
    // Qt::UserRole holds the last accepted name, which a rejected edit restores.
    const QString old = Row->data(colName, Qt::UserRole).toString();
    const QString name = Row->text(colName).trimmed();
    bool taken = false;
    for (int i = 0; i < ListView->topLevelItemCount() && !taken; ++i) {
      QTreeWidgetItem* other = ListView->topLevelItem(i);
      // A name equal to another row's, ignoring case, is taken: renaming a row to "Bob" next to
      // "bob" restores the old name.
      taken = other != Row && other->text(colName).compare(name, Qt::CaseInsensitive) == 0;
    }
    // Set before setText so this handler is not re-entered.
    settingRow_ = true;
    if (name.isEmpty() || taken) {
      Row->setText(colName, old);
    } else {
      Row->setText(colName, name);
      // The trimmed name becomes the name that later rejected edits restore.
      Row->setData(colName, Qt::UserRole, name);
    }
    settingRow_ = false;
  }
  // Also runs for check box toggles, so Finish becomes enabled as soon as one row is checked.
  UpdateButtons();
}

void TBulkForm::AssignPassword() {
  const auto rows = ListView->selectedItems();
  if (rows.isEmpty()) return;
  QInputDialog dialog(this);
  dialog.setWindowTitle(QStringLiteral("Password"));
  dialog.setLabelText(QStringLiteral("Enter a password for the selected account(s):"));
  dialog.setTextEchoMode(QLineEdit::Password);
  // With one row the dialog starts with that row's password. With several it starts empty, and the
  // answer goes to all of them.
  if (rows.size() == 1) dialog.setTextValue(RowPassword(rows.first()));
  if (dialog.exec() != QDialog::Accepted) return;
  const QString password = dialog.textValue().trimmed();
  // A trimmed password shorter than 5 characters is refused, and no row changes.
  if (password.length() < 5) {
    KelvaraMessageBox(QStringLiteral("Password is too short."), QStringLiteral("Warning"),
                      TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Warning, this);
    return;
  }
  for (QTreeWidgetItem* row : rows) SetPassword(row, password);
}

void TBulkForm::SetRowsType(int Type) {
  // Column 3 changes still emit itemChanged; the flag keeps ListViewItemChanged out of them.
  settingRow_ = true;
  for (QTreeWidgetItem* row : ListView->selectedItems()) SetRowType(row, Type);
  settingRow_ = false;
}

void TBulkForm::CheckSelected(bool Checked) {
  // No flag here: each toggle reaches ListViewItemChanged, which keeps the name.
  for (QTreeWidgetItem* row : ListView->selectedItems())
    row->setCheckState(colName, Checked ? Qt::Checked : Qt::Unchecked);
  UpdateButtons();
}

void TBulkForm::CheckAll(bool Checked) {
  for (int i = 0; i < ListView->topLevelItemCount(); ++i)
    ListView->topLevelItem(i)->setCheckState(colName, Checked ? Qt::Checked : Qt::Unchecked);
  UpdateButtons();
}

bool TBulkForm::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == ListView && Event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(Event);
    // Edit triggers are off, so F2 starts a rename only through this filter. Consuming the key
    // keeps it from the list.
    if (key->key() == Qt::Key_F2 && key->modifiers() == Qt::NoModifier) {
      EditName();
      return true;
    }
  }
  return TKelvaraForm::eventFilter(Watched, Event);
}

void TBulkForm::Finish() {
  // Collected first, because the creation loop below unchecks each row as it goes.
  std::vector<QTreeWidgetItem*> checked;
  for (int i = 0; i < ListView->topLevelItemCount(); ++i)
    if (ListView->topLevelItem(i)->checkState(colName) == Qt::Checked)
      checked.push_back(ListView->topLevelItem(i));
  auto showRow = [this](QTreeWidgetItem* Row) {
    ListView->clearSelection();
    Row->setSelected(true);
    ListView->setCurrentItem(Row);
    ListView->scrollToItem(Row);
  };
  // Every checked row is validated before any account is created. The first row with no password,
  // or with a name IsValidAccountName rejects, is selected and scrolled to, and nothing is
  // created.
  for (QTreeWidgetItem* row : checked) {
    if (RowPassword(row).isEmpty()) {
      showRow(row);
      ShowErrorBox(QStringLiteral("You have to assign a password for each account first, "
                                  "right-click an item to open a popup-menu and select 'Assign "
                                  "Password...'"),
                   QStringLiteral("Error"), this);
      return;
    }
    if (!IsValidAccountName(row->text(colName).toStdString())) {
      showRow(row);
      ShowErrorBox(QStringLiteral("\"%1\" is not a valid account name, all account names must be "
                                  "alphanumeric excluding any special characters. Please rename "
                                  "the selected item before continuing.")
                       .arg(row->text(colName)),
                   QStringLiteral("Error"), this);
      ListView->setFocus();
      return;
    }
  }
  // From here on creating_ blocks UpdateButtons, closeEvent and reject; stopCreating clears it on
  // each way out.
  creating_ = true;
  NextButton->setEnabled(false);
  BackButton->setEnabled(false);
  ListView->setEnabled(false);
  CancelButton->setEnabled(false);
  // One step per checked row: 4 checked rows give the range 0 to 4.
  ProgressBar->setRange(0, static_cast<int>(checked.size()));
  ProgressBar->setValue(0);
  ProgressBar->show();
  auto stopCreating = [this] {
    creating_ = false;
    ListView->setEnabled(true);
    CancelButton->setEnabled(true);
    ProgressBar->hide();
  };
  for (QTreeWidgetItem* row : checked) {
    // Unchecked under the flag, so rows already tried, a failed one included, stay unchecked after
    // a cancel.
    settingRow_ = true;
    row->setCheckState(colName, Qt::Unchecked);
    settingRow_ = false;
    // Names are lowercased for creation and lookup, so "Bob" is created as "bob".
    const std::string name = row->text(colName).toLower().toStdString();
    bool failed = false;
    bool exists = false;
    bool heldByArchives = false;
    QString error;
    try {
      // Any type text other than "1", "2" or "3" throws, and the catch below reports it.
      const QString typeText = row->data(colType, kTypeRole).toString();
      int type = 0;
      if (typeText == QLatin1String("1")) type = kAccountLimited;
      else if (typeText == QLatin1String("2")) type = kAccountNormal;
      else if (typeText == QLatin1String("3")) type = kAccountPowerUser;
      else throw EKelvaraException(kErrGeneral, "unknown account type");
      // With no storage database the row fails in the catch. The message is the "exists" one if
      // the name already exists, otherwise the unknown-error text.
      if (!storageDB_) throw EKelvaraException(kErrGeneral, "Storage Folder is currently unavailable.");
      // A name whose storage holds archives is taken like an account's: those archives stay
      // their account's, which "Recover Account Names" gives back.
      if (storageDB_->HoldsArchivesOf(name)) {
        // No account is added here. If GetUser finds one, the message says it exists; otherwise it
        // says archives hold the name.
        failed = true;
        int64_t id = 0;
        std::string stored;
        int32_t type = 0;
        exists = configDB_.GetUser(name, id, stored, type);
        heldByArchives = !exists;
      } else {
        // The settings database keeps a salted hash of the password.
        configDB_.AddUser(name, RowPassword(row).toStdString(), type,
                          row->text(colDescription).toStdString());
      }
    } catch (const std::exception& e) {
      // Any thrown failure, AddUser's included, is reported. The lookup then chooses between the
      // "already exists" text and the unknown-error text carrying e.what(). A failing lookup
      // leaves exists false.
      failed = true;
      error = QString::fromUtf8(e.what());
      int64_t id = 0;
      std::string stored;
      int32_t type = 0;
      try {
        exists = configDB_.GetUser(name, id, stored, type);
      } catch (const std::exception&) {
        // The message without the lookup's verdict still names the failure.
      }
    }
    if (failed) {
      const QString shown = QString::fromStdString(name);
      // Checked in order: held by archives, then an existing account, then an unknown error with
      // its message.
      const QString text =
          heldByArchives
              ? QStringLiteral("Failed to create an account for \"") + shown +
                    QStringLiteral("\". ") + NameHeldByArchivesText(shown)
          : exists ? QStringLiteral("Failed to create an account for \"") + shown +
                         QStringLiteral("\". An account with the same name does already exist.")
                   : QStringLiteral("An unknown error occurred while trying to create an account "
                                    "for \"") +
                         shown + QStringLiteral("\".\r\n\r\n") + error;
      // OK moves on to the next row. Any other answer stops here and leaves the dialog open with
      // the remaining rows still checked.
      if (KelvaraMessageBox(text, QStringLiteral("Error"), TMessageBoxButtons::OKCancel, mrNone,
                            TMessageBoxIcon::Error, this) != mrOK) {
        stopCreating();
        return;
      }
    }
    // Lets the window repaint and the bar advance between rows, while closeEvent and reject refuse
    // to close.
    QApplication::processEvents();
    ProgressBar->setValue(ProgressBar->value() + 1);
  }
  stopCreating();
  // Reached only after every checked row was tried, including failures the user chose to pass with
  // OK.
  done(mrOK);
}

void TBulkForm::closeEvent(QCloseEvent* e) {
  // Closing the window is ignored while accounts are being created.
  if (creating_) {
    e->ignore();
    return;
  }
  TKelvaraForm::closeEvent(e);
}

void TBulkForm::reject() {
  // Cancel and Escape do nothing while accounts are being created.
  if (!creating_) TKelvaraForm::reject();
}

}  // namespace kelvara
