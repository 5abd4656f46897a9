// TKvbClientMainForm: the job list and the backup run.
#include "client/app/u_main.h"

namespace kelvara {

void TKvbClientMainForm::BuildBackupPages() {}
void TKvbClientMainForm::InitBackupResources() {}
void TKvbClientMainForm::InitBackupTranslation() {}
void TKvbClientMainForm::PrepareBackupPages() {}
void TKvbClientMainForm::BindBackupEvents() {}
void TKvbClientMainForm::ClearJobSelection() {}
void TKvbClientMainForm::JobRefreshTimerTimer() {}
void TKvbClientMainForm::JobWizardTimerTimer() {}
void TKvbClientMainForm::BackupProgressTimerTimer() {}
bool TKvbClientMainForm::BeginJobFile(const std::string&) { return false; }
QString TKvbClientMainForm::SelectedJobTitle() const { return QString(); }

}  // namespace kelvara
