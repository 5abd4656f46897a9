/*
 * Keeps a tree list in step with a TKelvaraIPFilters collection. Each item stores a pointer to its
 * filter in its UserRole data. Adding, editing and removing go through the host or range dialogs,
 * refuse duplicates with a notice, and emit Changed after each accepted change. The editor is a
 * child of the list, so it is destroyed with it. Refill rebuilds every item from the collection.
 */
#include "serveradmin/app/IPFilterEditing.h"

#include "client/app/common/KelvaraMessageBox.h"
#include "client/app/common/ModalResult.h"
#include "client/app/common/SlotGuard.h"
#include "serveradmin/app/AdminDialogSupport.h"
#include "serveradmin/app/AdminProgram.h"
#include "serveradmin/app/u_hostedit.h"
#include "serveradmin/app/u_iprange.h"

namespace kelvara {

namespace {
// A single address is stored with equal start and end, so inequality alone marks a range.
bool IsRange(const TKelvaraIPFilter& f) { return f.StartRange != f.EndRange; }
}  // namespace

QString IPFilterCaption(const TKelvaraIPFilter& Filter) {
  if (IsRange(Filter))
    return QString::fromStdString(Filter.StartRange) + QStringLiteral(" - ") +
           QString::fromStdString(Filter.EndRange);
  return QString::fromStdString(Filter.StartRange);
}

int IPFilterImage(const TKelvaraIPFilter& Filter) { return IsRange(Filter) ? 0 : 1; }

bool IsDuplicateIPFilter(const TKelvaraIPFilters& Filters, const std::string& Start,
                         const std::string& End, bool Range, const TKelvaraIPFilter* Except) {
  for (int32_t i = 0; i < Filters.Count(); ++i) {
    const TKelvaraIPFilter* f = Filters.GetItem(i);
    if (f == Except || f->StartRange != Start) continue;
    if (!Range || f->EndRange == End) return true;
  }
  return false;
}

TIPFilterEditor::TIPFilterEditor(QTreeWidget* List, TKelvaraIPFilters& Filters,
                                 QWidget* DialogOwner, QAbstractButton* RemoveButton)
    : QObject(List), list_(List), filters_(Filters), owner_(DialogOwner),
      removeButton_(RemoveButton) {
  connect(list_, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem* item) { RunShowingErrors([&] { EditItem(item); }, owner_); });
  connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateButtons(); });
  UpdateButtons();
}

TKelvaraIPFilter* TIPFilterEditor::FilterOf(QTreeWidgetItem* Item) const {
  // The pointer was stored as a quintptr by AddItem; an item without that data yields 0, which
  // reads as null.
  return Item ? reinterpret_cast<TKelvaraIPFilter*>(Item->data(0, Qt::UserRole).value<quintptr>())
              : nullptr;
}

void TIPFilterEditor::ShowItem(QTreeWidgetItem* Item, const TKelvaraIPFilter& Filter) {
  Item->setText(0, IPFilterCaption(Filter));
  Item->setIcon(0, SmallListIcon(IPFilterImage(Filter)));
}

QTreeWidgetItem* TIPFilterEditor::AddItem(TKelvaraIPFilter* Filter) {
  auto* item = new QTreeWidgetItem(list_);
  // The item only points at the filter; the collection keeps ownership.
  item->setData(0, Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(Filter)));
  ShowItem(item, *Filter);
  return item;
}

void TIPFilterEditor::Refill() {
  list_->clear();
  for (int32_t i = 0; i < filters_.Count(); ++i) AddItem(filters_.GetItem(i));
  UpdateButtons();
}

void TIPFilterEditor::NoticeDuplicate(QWidget* Owner) {
  KelvaraMessageBox(QStringLiteral("A filter with the same value does already exist."),
                    QStringLiteral("Notice"), TMessageBoxButtons::OK, mrNone,
                    TMessageBoxIcon::Error, Owner);
}

void TIPFilterEditor::AddAddress() {
  THostEditForm form(owner_);
  if (form.ShowModal() != mrOK) return;
  const std::string address = form.GetAddress().toStdString();
  if (IsDuplicateIPFilter(filters_, address, address, false)) {
    NoticeDuplicate(&form);
    return;
  }
  auto filter = std::make_unique<TKelvaraIPFilter>();
  filter->StartRange = filter->EndRange = address;
  // Add takes the new filter and returns the stored pointer, which the new item keeps; that item
  // becomes current.
  list_->setCurrentItem(AddItem(filters_.Add(std::move(filter))));
  emit Changed();
}

void TIPFilterEditor::AddRange() {
  TIPRangeForm form(owner_);
  if (form.ShowModal() != mrOK) return;
  const std::string start = form.GetStartAddress().toStdString();
  const std::string end = form.GetEndAddress().toStdString();
  if (IsDuplicateIPFilter(filters_, start, end, true)) {
    NoticeDuplicate(&form);
    return;
  }
  auto filter = std::make_unique<TKelvaraIPFilter>();
  filter->StartRange = start;
  filter->EndRange = end;
  list_->setCurrentItem(AddItem(filters_.Add(std::move(filter))));
  emit Changed();
}

void TIPFilterEditor::EditItem(QTreeWidgetItem* Item) {
  const TKelvaraIPFilter* listed = FilterOf(Item);
  if (!listed) return;
  // The remote window's filters may be loaded again while the dialog is open, which frees the
  // filter and its item. Across the dialog only the filter's addresses are kept; afterwards the
  // edit goes to the filter that has them (two alike would be interchangeable), and a list that
  // no longer holds one is left alone.
  const std::string oldStart = listed->StartRange;
  const std::string oldEnd = listed->EndRange;
  const bool range = IsRange(*listed);
  // The filter is looked up again by its old addresses after the dialog closes. It is excluded
  // from the duplicate check, so saving it unchanged is not refused.
  const auto apply = [&](QWidget* Form, const std::string& Start, const std::string& End, bool Range) {
    TKelvaraIPFilter* filter = nullptr;
    for (int32_t i = 0; i < filters_.Count() && !filter; ++i)
      if (filters_.GetItem(i)->StartRange == oldStart && filters_.GetItem(i)->EndRange == oldEnd)
        filter = filters_.GetItem(i);
    // The filter is no longer in the collection: nothing is changed and Changed is not emitted.
    if (!filter) return;
    if (IsDuplicateIPFilter(filters_, Start, End, Range, filter)) {
      NoticeDuplicate(Form);
      return;
    }
    filter->StartRange = Start;
    filter->EndRange = End;
    // Every item pointing at the edited filter is redrawn, not just the one that was
    // double-clicked.
    for (int i = 0; i < list_->topLevelItemCount(); ++i)
      if (FilterOf(list_->topLevelItem(i)) == filter) ShowItem(list_->topLevelItem(i), *filter);
    emit Changed();
  };
  if (range) {
    TIPRangeForm form(owner_);
    form.SetStartAddress(QString::fromStdString(oldStart));
    form.SetEndAddress(QString::fromStdString(oldEnd));
    // Cancel leaves the filter and the list untouched.
    if (form.ShowModal() != mrOK) return;
    apply(&form, form.GetStartAddress().toStdString(), form.GetEndAddress().toStdString(), true);
  } else {
    THostEditForm form(owner_);
    form.SetAddress(QString::fromStdString(oldStart));
    if (form.ShowModal() != mrOK) return;
    const std::string address = form.GetAddress().toStdString();
    apply(&form, address, address, false);
  }
}

void TIPFilterEditor::RemoveSelected() {
  QTreeWidgetItem* item = list_->currentItem();
  // Only a current item that is also selected is removed; a current but deselected item stays.
  if (!item || !item->isSelected()) return;
  // The pointer is read before the item is deleted, since it lives in the item's data.
  TKelvaraIPFilter* filter = FilterOf(item);
  delete item;
  if (filter) filters_.Remove(filter);  // frees it
  UpdateButtons();
  emit Changed();
}

void TIPFilterEditor::UpdateButtons() {
  // The remove button is optional; when present it is enabled only while some item is selected.
  if (removeButton_) removeButton_->setEnabled(!list_->selectedItems().isEmpty());
}

}  // namespace kelvara
