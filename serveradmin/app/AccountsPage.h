// The Accounts page of the local administration window: the accounts of the server's settings
// database as one centred column of icons, the details of the selected one, and the actions
// that add, edit and remove accounts (with their archives) or create many at once. Every action
// works at once on the window's settings and storage databases. The page belongs to the window
// (TKvbAdminForm) and reaches its databases through it. GUI thread only.
#pragma once

#include <QIcon>
#include <QListWidget>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QMenu;

namespace kelvara {

class TAlphaGfxButton;
class TElidedLabel;
class TKvbAdminForm;

// The name of an account type: 1 "Limited User Account" ... 10 "Administrator Account".
QString AccountTypeName(int Type);

// How long removing an account's archives waits while a backup of that account holds its
// storage; then the removal stops with an error, the archives not yet deleted whole.
inline constexpr int kAccountArchiveWaitMs = 10000;

class TAccountsPage : public QWidget {
  Q_OBJECT
 public:
  TAccountsPage(TKvbAdminForm* Window, QWidget* Parent = nullptr);

  // Item data: the sub items (last login, last login IP, description, type) as a string list.
  static constexpr int kSubItemsRole = Qt::UserRole + 1;

  QListWidget* UserListView = nullptr;
  TAlphaGfxButton* AddButton = nullptr;      // "Add Account..."
  TAlphaGfxButton* EditButton = nullptr;     // "Edit Account..."
  TAlphaGfxButton* RemoveButton = nullptr;   // "Remove Account..."
  TAlphaGfxButton* BulkButton = nullptr;     // "Bulk Account Creation..."
  QWidget* EditPanel = nullptr;
  QWidget* RemovePanel = nullptr;
  QWidget* DetailsPanel = nullptr;
  TElidedLabel* AccountNameValue = nullptr;
  TElidedLabel* AccountTypeValue = nullptr;
  TElidedLabel* LastLogonValue = nullptr;
  TElidedLabel* LastIPValue = nullptr;
  QMenu* PopupMenu2 = nullptr;

  void LoadUserList();
  void ArrangeUserIcons();
  // Selects the account of that name (any case); false when the list has none.
  bool SelectUser(const QString& Name);
  QString SelectedUser() const;

  void AlphaGfxButton3Click();  // add
  void AlphaGfxButton5Click();  // edit
  void ChangePassword1Click();  // edit with the password box ticked
  void AlphaGfxButton4Click();  // remove
  void BulkAccountCreation1Click();
  void RefreshList1Click();
  void UserListViewSelectItem();
  void PopupMenu2Popup();

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  QListWidgetItem* AddUserItem(const QString& Name, const QStringList& SubItems);
  void EditAccount(bool AssignPassword);
  void ShowDetails(QListWidgetItem* Item);

  TKvbAdminForm* window_;
  QIcon userIcon_;
  QIcon adminIcon_;
};

}  // namespace kelvara
