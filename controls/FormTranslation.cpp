/*
 * Walks a form's widget tree and sets texts from the localizer's entry for the form's class.
 * LocalizeForm finds that entry, sets the window title, runs LocalizeControl over the non-window
 * widgets below the form, and then passes each action of the form's popup menus to
 * LocalizeMenuItem. Widgets and actions are looked up by objectName; one without an entry keeps
 * its texts, and its children are still visited. Combo items and header columns are replaced one
 * by one, and an empty value leaves that item unchanged.
 */
#include "controls/FormTranslation.h"

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QRadioButton>
#include <QTreeWidget>

#include "controls/AlphaGraphicsButton.h"
#include "controls/myMenuPaintHandler.h"

namespace kelvara {

namespace {

// QString::fromStdString reads the bytes as UTF-8.
QString Text(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// Index counts from zero and the property names from one: ("Item", 0) gives "Item1", and
// ("Column", 2) gives "Column3".
std::string NumberedProperty(const char* Prefix, int Index) {
  return std::string(Prefix) + std::to_string(Index + 1);
}

// className carries the namespace: "kelvara::TAboutForm" has its last "::" at 7, so mid(9) gives
// "TAboutForm". A name without "::" comes back unchanged.
QString FormClassName(const QWidget* Form) {
  QString name = QString::fromLatin1(Form->metaObject()->className());
  const qsizetype colons = name.lastIndexOf(QLatin1String("::"));
  return colons < 0 ? name : name.mid(colons + 2);
}

void LocalizeForm(TFormLocalizer& Localizer, QWidget* Form) {
  if (!Form) return;
  // Without an entry, nothing on the form is touched, its menus included.
  const TFormLocalizationInfo* info = Localizer.FindForm(FormClassName(Form).toStdString());
  if (!info) return;
  Form->setWindowTitle(Text(info->FormCaption));
  LocalizeControl(Localizer, *info, Form);
  // Only the direct actions of each menu are passed on, so items of submenus are not reached.
  for (QMenu* menu : PopupMenusOf(Form)) {
    for (QAction* item : menu->actions()) LocalizeMenuItem(*info, item);
  }
}

void LocalizeControl(TFormLocalizer& Localizer, const TFormLocalizationInfo& Info,
                     QWidget* Control) {
  if (!Control) return;
  // A window gets no lookup. For the form itself, the title was already set from FormCaption, so
  // only its children are processed.
  const TFormLocalizationControlInfo* entry =
      Control->isWindow() ? nullptr : Info.Controls.Find(Control->objectName().toStdString());
  if (entry) {
    auto* button = qobject_cast<QAbstractButton*>(Control);
    // The graphic button is a control of its own, not a standard button: its entries go to
    // the control loader, which leaves a caption it has no value for.
    if (button && qobject_cast<TAlphaGfxButton*>(Control)) button = nullptr;
    if (auto* label = qobject_cast<QLabel*>(Control)) {
      label->setText(Text(entry->Value("Caption")));
    } else if (button) {
      // Radio buttons, check boxes and every other standard button alike.
      button->setText(Text(entry->Value("Caption")));
    } else if (auto* combo = qobject_cast<QComboBox*>(Control)) {
      // Only existing items are renamed; values for indexes past count() are ignored.
      for (int i = 0; i < combo->count(); ++i) {
        const std::string v = entry->Value(NumberedProperty("Item", i));
        if (!v.empty()) combo->setItemText(i, Text(v));
      }
    } else if (auto* list = qobject_cast<QTreeWidget*>(Control)) {
      QTreeWidgetItem* header = list->headerItem();
      for (int i = 0; header && i < list->columnCount(); ++i) {
        const std::string v = entry->Value(NumberedProperty("Column", i));
        if (!v.empty()) header->setText(i, Text(v));
      }
    } else if (auto* sections = qobject_cast<QHeaderView*>(Control)) {
      // The model is checked on each pass, so a header without a model changes nothing.
      for (int i = 0; sections->model() && i < sections->count(); ++i) {
        const std::string v = entry->Value(NumberedProperty("Column", i));
        if (!v.empty()) sections->model()->setHeaderData(i, sections->orientation(), Text(v));
      }
    } else if (Localizer.OnSetControlProperties) {
      Localizer.OnSetControlProperties(Localizer, Control, *entry);
    }
  }
  // Children in index order; windows of their own (other forms) translate themselves.
  for (QObject* child : Control->children()) {
    auto* w = qobject_cast<QWidget*>(child);
    if (w && !w->isWindow()) LocalizeControl(Localizer, Info, w);
  }
}

void LocalizeMenuItem(const TFormLocalizationInfo& Info, QAction* Item) {
  if (!Item) return;
  // Menu items are looked up in the same Controls table as widgets.
  const TFormLocalizationControlInfo* entry = Info.Controls.Find(Item->objectName().toStdString());
  if (entry) Item->setText(Text(entry->Value("Caption")));
}

}  // namespace kelvara
