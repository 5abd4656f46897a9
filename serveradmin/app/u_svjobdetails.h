// TServerJobDetailForm: the job editor of the local window's Job Deployment page. A deployed
// job's title may not be the title of another deployed job (the page's job list decides, not
// the files of a folder). RunServerJobEditor runs either administration editor the same way:
// the job file the editor writes (it carries the job's scrambled password) goes to the user's
// private temporary folder and is removed when the editor closes, OK or not. GUI thread only.
#pragma once

#include <QString>

#include "client/app/u_jobdetails.h"

class QTreeWidget;

namespace kelvara {

// True when JobList holds an item whose caption is the name of FileName without folder and
// extension (any letter case).
bool JobListHoldsFileTitle(const QTreeWidget* JobList, const std::string& FileName);

// The defaults of a newly deployed job: read-only, run automatically at 12:00 Monday to Friday
// with a random delay of up to 10 minutes, skipped without a network.
void SetDeployedJobDefaults(TKelvaraBackupJob& Job);

// Shows Editor modally on Job (job folder: PrivateTempFolder()); IsNew adds the editor's
// defaults. Returns the modal result; the job file written on OK is gone when it returns.
int RunServerJobEditor(TJobDetailForm& Editor, TKelvaraBackupJob& Job, bool IsNew);

class TServerJobDetailForm : public TJobDetailForm {
  Q_OBJECT
 public:
  // JobList: the window's list of deployed jobs.
  explicit TServerJobDetailForm(const QTreeWidget* JobList, QWidget* Owner = nullptr);
  bool CheckJobFile(const std::string& FileName, bool& Writable) override;

 private:
  const QTreeWidget* jobList_;
};

}  // namespace kelvara
