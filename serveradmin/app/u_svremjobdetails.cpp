/*
 * The remote window's job editor: a file's title counts as taken when the given job list holds it,
 * and Writable always comes back false.
 */
#include "serveradmin/app/u_svremjobdetails.h"

#include "serveradmin/app/u_svjobdetails.h"

namespace kelvara {

TRemoteServerJobDetailForm::TRemoteServerJobDetailForm(const QTreeWidget* JobList, QWidget* Owner)
    : TJobDetailForm(Owner), jobList_(JobList) {
  ShowJobIsDefaultCheckbox();
  EditJobsOfOtherUsers();
}

bool TRemoteServerJobDetailForm::CheckJobFile(const std::string& FileName, bool& Writable) {
  Writable = false;
  return JobListHoldsFileTitle(jobList_, FileName);
}

}  // namespace kelvara
