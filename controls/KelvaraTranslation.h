// The program's one form localizer and TControlLoader, which applies translations to the
// system's own controls (tabbed header, graphic button, model-based list views, text toggle)
// for the localizer. kvbclient, kvbadmin and kvbextract create the localizer empty at start
// (CreateProgramLocalizer) and load nothing into it, so their forms keep their built-in texts;
// programs that never create it translate nothing. GUI thread only.
#pragma once

#include <QWidget>

#include "controls/localization/FormLocalizer.h"

namespace kelvara {

class TControlLoader {
 public:
  // Applies the entry's non-empty values; Control is the QWidget the localizer passes on.
  void SetControlProperties(TFormLocalizer& Sender, void* Control,
                            const TFormLocalizationControlInfo& Info);
};

// Creates the program's localizer (empty) with its control loader bound to
// OnSetControlProperties; a second call keeps the first.
TFormLocalizer& CreateProgramLocalizer();
// The program's localizer, or null when the program has none.
TFormLocalizer* ProgramLocalizer();
// The program's control loader (created with the localizer), or null.
TControlLoader* ProgramControlLoader();

// Translates a form with the program's localizer, if any; any failure is swallowed and the
// form keeps the texts it had when it happened.
void LocalizeWithProgramLocalizer(QWidget* Form);

}  // namespace kelvara
