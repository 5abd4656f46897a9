/*
 * Helpers for the administration job editors, plus the Job Deployment page's editor, whose title
 * check asks the page's job list instead of a folder. RunServerJobEditor points an editor at the
 * private temporary folder and shows it modally. Afterwards it deletes any job file the editor
 * wrote and gives the job back its earlier FileName.
 */
#include "serveradmin/app/u_svjobdetails.h"

#include <QTreeWidget>

#include <filesystem>

#include "code/Tools.h"

namespace kelvara {

bool JobListHoldsFileTitle(const QTreeWidget* JobList, const std::string& FileName) {
  if (!JobList) return false;
  // Example: "/tmp/a/Daily.job" gives the title "Daily", which matches an item captioned "daily";
  // only column 0 of top-level items is compared.
  const QString title = QString::fromStdString(std::filesystem::path(FileName).stem().string());
  for (int i = 0; i < JobList->topLevelItemCount(); ++i)
    if (JobList->topLevelItem(i)->text(0).compare(title, Qt::CaseInsensitive) == 0) return true;
  return false;
}

void SetDeployedJobDefaults(TKelvaraBackupJob& Job) {
  Job.ReadOnly = true;
  Job.Schedule.Enabled = true;
  Job.Schedule.Interval = siFixedTime;
  Job.Schedule.FixedTime = 0.5;  // 12:00 as a fraction of the day
  Job.Schedule.RandomDelayMinutes = 10;
  Job.Schedule.SkipIfNetDown = true;
  // Days 1 to 5 are switched on, 6 and 7 off.
  for (int day = 1; day <= 7; ++day) Job.Schedule.SetWeekday(day, day <= 5);
}

int RunServerJobEditor(TJobDetailForm& Editor, TKelvaraBackupJob& Job, bool IsNew) {
  Editor.SetJobFolder(PrivateTempFolder());
  const std::string before = Job.FileName;
  // Cleared so that the cleanup removes only a file the editor itself wrote, never the job's
  // earlier file.
  Job.FileName.clear();
  Editor.SetJob(&Job);
  if (IsNew) Editor.SetDefaults();
  struct TRemoveWritten {
    TKelvaraBackupJob& Job;
    std::string Before;
    ~TRemoveWritten() {
      std::error_code ec;
      if (!Job.FileName.empty()) std::filesystem::remove(Job.FileName, ec);
      Job.FileName = Before;
    }
  } cleanup{Job, before};
  return Editor.ShowModal();
}

TServerJobDetailForm::TServerJobDetailForm(const QTreeWidget* JobList, QWidget* Owner)
    : TJobDetailForm(Owner), jobList_(JobList) {
  ShowJobIsDefaultCheckbox();
  EditJobsOfOtherUsers();
}

bool TServerJobDetailForm::CheckJobFile(const std::string& FileName, bool& Writable) {
  Writable = false;
  return JobListHoldsFileTitle(jobList_, FileName);
}

}  // namespace kelvara
