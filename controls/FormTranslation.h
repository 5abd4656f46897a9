// Applies the in-memory translation (TFormLocalizer, controls/localization) to Qt forms: the
// window title, the texts of labels, radio buttons, check boxes and buttons, combo-box items,
// list-view and header columns and the top-level items of popup menus; other controls go to the
// localizer's OnSetControlProperties. Form class names compare exactly, control names ignoring
// case; lists never grow or shrink. Owns nothing. GUI thread only.
#pragma once

#include <QString>

#include "controls/localization/FormLocalizer.h"

class QAction;
class QWidget;

namespace kelvara {

// The class name a translation names a form by: the C++ class without its namespace.
QString FormClassName(const QWidget* Form);

// Finds the form's entry (class name compared case-sensitively) and applies it; a form without
// one keeps its texts.
void LocalizeForm(TFormLocalizer& Localizer, QWidget* Form);
// Applies the entries of Info to Control and, recursively, to every control below it.
void LocalizeControl(TFormLocalizer& Localizer, const TFormLocalizationInfo& Info,
                     QWidget* Control);
void LocalizeMenuItem(const TFormLocalizationInfo& Info, QAction* Item);

// "Item", "Column" or "Header" followed by Index + 1.
std::string NumberedProperty(const char* Prefix, int Index);

}  // namespace kelvara
