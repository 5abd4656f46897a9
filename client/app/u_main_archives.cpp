// TKvbClientMainForm: the archive list, the archive commands and the file search.
#include "client/app/u_main.h"

namespace kelvara {

void TKvbClientMainForm::BuildArchivesPage() {}
void TKvbClientMainForm::InitArchivesResources() {}
void TKvbClientMainForm::InitArchivesTranslation() {}
void TKvbClientMainForm::PrepareArchivesPage() {}
void TKvbClientMainForm::BindArchivesEvents() {}
void TKvbClientMainForm::ReloadArchiveList() {}
bool TKvbClientMainForm::SearchPageActive() const { return false; }
void TKvbClientMainForm::SetArchivesControlsEnabled(bool) {}
void TKvbClientMainForm::AddRecentSearch(const QString&) {}
QStringList TKvbClientMainForm::RecentSearches() const { return QStringList(); }
int TKvbClientMainForm::SelectedDateFilter() const { return -1; }
void TKvbClientMainForm::SelectDateFilter(int) {}

}  // namespace kelvara
