// TJobUserEditForm ("Change Job Recipients"): the accounts a deployed job is given to, moved
// between the included and the available list. Each item keeps the account's id and
// description beside its caption. The local window fills both lists from its configuration
// database (LoadMembers), the remote window from its component's lists (AddIncluded,
// AddAvailable). GUI thread only.
#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

#include "controls/KelvaraForm.h"

class QKeyEvent;
class QTreeWidget;
class QTreeWidgetItem;

namespace kelvara {

class TAlphaGfxButton;
class TKelvaraConfigDatabase;

class TJobUserEditForm : public TKelvaraForm {
  Q_OBJECT
 public:
  explicit TJobUserEditForm(QWidget* Owner = nullptr);

  // The job's members as included, every other account but "administrator" as available.
  void LoadMembers(TKelvaraConfigDatabase& ConfigDB, int64_t JobID);
  void AddIncluded(const QString& Name, const QString& Description, const QString& ID);
  void AddAvailable(const QString& Name, const QString& Description, const QString& ID);
  // Selects and focuses the included account of that caption.
  void SelectIncluded(const QString& Name);

  struct TAccount {
    QString Name;
    QString Description;
    QString ID;
  };
  // The included accounts in list order.
  std::vector<TAccount> Included() const;

  QTreeWidget* IncludeListview() const { return include_; }
  QTreeWidget* ExcludeListview() const { return exclude_; }
  TAlphaGfxButton* RemoveButton() const { return remove_; }
  TAlphaGfxButton* RemoveAllButton() const { return removeAll_; }
  TAlphaGfxButton* AddButton() const { return add_; }
  TAlphaGfxButton* AddAllButton() const { return addAll_; }
  TAlphaGfxButton* OKButton() const { return ok_; }
  TAlphaGfxButton* CancelButton() const { return cancel_; }

  // The data roles of an item: the account's id and description.
  static constexpr int kIDRole = Qt::UserRole;
  static constexpr int kDescriptionRole = Qt::UserRole + 1;

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  QTreeWidgetItem* AddItem(QTreeWidget* List, const QString& Name, const QString& Description,
                           const QString& ID, int Image);
  // Moves the selected items of From to To.
  void MoveSelected(QTreeWidget* From, QTreeWidget* To, int Image);
  void MoveAll(QTreeWidget* From, QTreeWidget* To, int Image);
  void UpdateButtons();

  QTreeWidget* include_ = nullptr;
  QTreeWidget* exclude_ = nullptr;
  TAlphaGfxButton* remove_ = nullptr;
  TAlphaGfxButton* removeAll_ = nullptr;
  TAlphaGfxButton* add_ = nullptr;
  TAlphaGfxButton* addAll_ = nullptr;
  TAlphaGfxButton* ok_ = nullptr;
  TAlphaGfxButton* cancel_ = nullptr;
};

}  // namespace kelvara
