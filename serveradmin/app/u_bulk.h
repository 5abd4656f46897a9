// TBulkForm ("Bulk Account Creation"): a two-page wizard that creates many accounts at once in
// the server's settings database. Page 1 picks the source: a text file of lines
// "name;password;description", or the login accounts of this machine (another machine's or a
// domain's accounts cannot be read on this system). Page 2 lists the accounts found, to be
// checked, renamed, given passwords (shown masked) and types; "Finish" creates the checked ones,
// asking per failure whether to go on. Local mode only; GUI thread only.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTreeWidget>

#include <string>

#include "controls/KelvaraForm.h"
#include "platform/LocalAccounts.h"

class QMenu;
class QProgressBar;
class QStackedWidget;

namespace kelvara {

class TAlphaGfxButton;
class TKelvaraConfigDatabase;
class TKelvaraStorageDatabase;

// What the list shows for an assigned password.
inline constexpr char kBulkPasswordMask[] = "********";

class TBulkForm : public TKelvaraForm {
  Q_OBJECT
 public:
  // StorageDB (the window's, none while it is closed) tells the names whose storage holds
  // archives: they are taken like the names of existing accounts.
  TBulkForm(QWidget* Owner, TKelvaraConfigDatabase& ConfigDB, TKelvaraStorageDatabase* StorageDB);

  // Item data of a row: column 0 holds the password in this role, column 3 the type number.
  static constexpr int kPasswordRole = Qt::UserRole + 1;
  static constexpr int kTypeRole = Qt::UserRole + 2;

  // Page 1.
  QRadioButton* FileRadio;
  QLineEdit* FileEdit;
  TAlphaGfxButton* BrowseButton;
  QLabel* FileLabel;
  QRadioButton* ServerRadio;
  QLabel* ServerLabel;
  QLineEdit* ServerEdit;
  QCheckBox* LocalCheckBox;
  // Page 2.
  QTreeWidget* ListView;
  QProgressBar* ProgressBar;
  QMenu* PopupMenu;
  QAction* EditNameAction;
  QAction* AssignPasswordAction;
  QAction* TypeActions[3];
  QAction* SelectAction;
  QAction* UnselectAction;
  QAction* SelectAllAction;
  QAction* UnselectAllAction;
  // Buttons.
  TAlphaGfxButton* BackButton;
  TAlphaGfxButton* NextButton;
  TAlphaGfxButton* CancelButton;

  // The account files the local reader uses (tests hand in fixtures).
  platform::TLocalAccountFiles AccountFiles;

  int Page() const;
  bool Creating() const { return creating_; }
  // A row's password as stored (not as shown).
  static QString RowPassword(const QTreeWidgetItem* Row);

  void UpdateButtons();
  void NextButtonClick();
  void BackButtonClick();
  void BrowseButtonClick();
  bool ReadAccountsFromFile();
  bool ReadAccountsFromServer();
  // The context menu's actions on the selected rows.
  void EditName();
  void AssignPassword();
  void SetRowsType(int Type);
  void CheckSelected(bool Checked);
  void CheckAll(bool Checked);
  void PopupMenuPopup();
  void Finish();

 protected:
  void closeEvent(QCloseEvent* e) override;
  void reject() override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  void ApplySourceChoice();
  void ShowPage(int Index);
  QTreeWidgetItem* AddRow(const QString& Name, const QString& Password, const QString& Description);
  void SetPassword(QTreeWidgetItem* Row, const QString& Password);
  void ListViewItemChanged(QTreeWidgetItem* Row, int Column);

  TKelvaraConfigDatabase& configDB_;
  TKelvaraStorageDatabase* storageDB_;
  QStackedWidget* pages_;
  bool creating_ = false;
  bool settingRow_ = false;
};

}  // namespace kelvara
