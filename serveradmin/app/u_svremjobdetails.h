// TRemoteServerJobDetailForm: the job editor of the remote window's Backup Jobs page; a title
// is taken when the remote window's job list holds it. GUI thread only.
#pragma once

#include "client/app/u_jobdetails.h"

class QTreeWidget;

namespace kelvara {

class TRemoteServerJobDetailForm : public TJobDetailForm {
  Q_OBJECT
 public:
  explicit TRemoteServerJobDetailForm(const QTreeWidget* JobList, QWidget* Owner = nullptr);
  bool CheckJobFile(const std::string& FileName, bool& Writable) override;

 private:
  const QTreeWidget* jobList_;
};

}  // namespace kelvara
