// The IP filter list of the administration windows: TIPFilterEditor keeps a list view (one
// column "Hosts") in step with a TKelvaraIPFilters working list and runs its actions: add an
// address (THostEditForm) or a range (TIPRangeForm), edit an item on double click, remove the
// selected one. A duplicate is refused with "A filter with the same value does already exist."
// ("Notice"): an address whose start equals another filter's start, a range whose start and end
// equal another filter's. Every change emits Changed (the window flags its settings). The
// editor neither owns the list view nor the filters. GUI thread only.
#pragma once

#include <QAbstractButton>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTreeWidget>

#include <string>

#include "code/KelvaraTypes.h"

namespace kelvara {

// start + " - " + end for a range, else the address.
QString IPFilterCaption(const TKelvaraIPFilter& Filter);
// 0 for a range, 1 for a single address.
int IPFilterImage(const TKelvaraIPFilter& Filter);
// True when a filter of Filters other than Except makes the entry a duplicate (see above).
bool IsDuplicateIPFilter(const TKelvaraIPFilters& Filters, const std::string& Start,
                         const std::string& End, bool Range,
                         const TKelvaraIPFilter* Except = nullptr);

class TIPFilterEditor : public QObject {
  Q_OBJECT
 public:
  // DialogOwner owns the dialogs and the notices; RemoveButton (may be null) is enabled only
  // while an item is selected.
  TIPFilterEditor(QTreeWidget* List, TKelvaraIPFilters& Filters, QWidget* DialogOwner,
                  QAbstractButton* RemoveButton = nullptr);

  // Items anew from the filters. The list stays shown, empty too: whether it shows is the
  // window's to say.
  void Refill();
  void AddAddress();                   // "Add Address..."
  void AddRange();                     // "Add Range..."
  void EditItem(QTreeWidgetItem* Item);  // double click
  void RemoveSelected();               // "Remove"
  TKelvaraIPFilter* FilterOf(QTreeWidgetItem* Item) const;

 signals:
  void Changed();

 private:
  QTreeWidgetItem* AddItem(TKelvaraIPFilter* Filter);
  static void ShowItem(QTreeWidgetItem* Item, const TKelvaraIPFilter& Filter);
  void NoticeDuplicate(QWidget* Owner);
  void UpdateButtons();

  QTreeWidget* list_;
  TKelvaraIPFilters& filters_;
  QWidget* owner_;
  QPointer<QAbstractButton> removeButton_;
};

}  // namespace kelvara
