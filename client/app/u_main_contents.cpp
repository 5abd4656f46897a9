// TKvbClientMainForm: an archive's contents, the restore folders and the restore run.
#include "client/app/u_main.h"

namespace kelvara {

void TKvbClientMainForm::BuildContentsPages() {}
void TKvbClientMainForm::InitContentsResources() {}
void TKvbClientMainForm::InitContentsTranslation() {}
void TKvbClientMainForm::PrepareContentsPages() {}
void TKvbClientMainForm::BindContentsEvents() {}
void TKvbClientMainForm::SetContentsControlsEnabled(bool) {}
void TKvbClientMainForm::RestoreProgressTimerTimer() {}

}  // namespace kelvara
