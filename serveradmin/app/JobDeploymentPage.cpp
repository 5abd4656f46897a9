/*
 * Shows the server's deployed jobs and the accounts of the selected one, and runs the add, edit,
 * delete and member actions. Each action writes the configuration database first, then mirrors the
 * change in form_.Jobs() and in the list item; items lead back to their jobs through
 * DeployedJobOf. JobListViewChange enables the buttons and refills the member list from the
 * selection; delete and reload call it directly after changing the list. F5 on the job list
 * reloads everything from the database.
 */
#include "serveradmin/app/JobDeploymentPage.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "client/app/common/KelvaraMessageBox.h"
#include "client/app/common/ModalResult.h"
#include "client/app/common/SlotGuard.h"
#include "controls/AlphaGraphicsButton.h"
#include "server/KelvaraDatabase.h"
#include "serveradmin/app/AdminProgram.h"
#include "serveradmin/app/DeployedJobLists.h"
#include "serveradmin/app/u_jobuseredit.h"
#include "serveradmin/app/u_main.h"
#include "serveradmin/app/u_svjobdetails.h"

namespace kelvara {

TJobDeploymentPage::TJobDeploymentPage(TKvbAdminForm& Form, QWidget* parent)
    : QWidget(parent), form_(Form) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  TDeployedJobControls controls = BuildDeployedJobControls(this, layout);
  jobList_ = controls.JobList;
  memberList_ = controls.MemberList;
  addButton_ = controls.AddButton;
  editButton_ = controls.EditButton;
  deleteButton_ = controls.DeleteButton;
  membersButton_ = controls.MembersButton;

  // Wraps a member handler so that it runs inside RunShowingErrors with this page as owner, and an
  // exception it throws goes there instead of out of the Qt slot.
  auto guarded = [this](void (TJobDeploymentPage::*Handler)()) {
    return [this, Handler] { RunShowingErrors([this, Handler] { (this->*Handler)(); }, this); };
  };
  connect(addButton_, &QPushButton::clicked, this, guarded(&TJobDeploymentPage::ServerAddJobButtonClick));
  connect(editButton_, &QPushButton::clicked, this, guarded(&TJobDeploymentPage::ServerJobEditButtonClick));
  connect(deleteButton_, &QPushButton::clicked, this, guarded(&TJobDeploymentPage::ServerJobDeleteButtonClick));
  connect(membersButton_, &QPushButton::clicked, this, guarded(&TJobDeploymentPage::AlphaGfxButton23Click));
  connect(jobList_, &QTreeWidget::itemSelectionChanged, this, guarded(&TJobDeploymentPage::JobListViewChange));
  // A double click edits only when exactly one item is selected, because SelectedJob reads the
  // current item, not the selection.
  connect(jobList_, &QTreeWidget::itemDoubleClicked, this, [this] {
    if (jobList_->selectedItems().size() == 1)
      RunShowingErrors([this] { ServerJobEditButtonClick(); }, this);
  });
  jobList_->installEventFilter(this);
  // With nothing selected yet, this disables the three job buttons and empties the member list.
  JobListViewChange();
}

TKelvaraBackupJob* TJobDeploymentPage::SelectedJob() const { return DeployedJobOf(jobList_->currentItem()); }

void TJobDeploymentPage::LoadJobList() {
  jobList_->clear();
  // The jobs list is emptied before GetJobs fills it, so a reload does not add the same jobs
  // twice. The items go first because they are mapped back to these job objects.
  form_.Jobs().Clear();
  form_.ConfigDB().GetJobs(form_.Jobs());
  for (int i = 0; i < form_.Jobs().Count(); ++i) AddDeployedJobItem(jobList_, form_.Jobs().GetItem(i));
  JobListViewChange();
}

void TJobDeploymentPage::LoadJobMembers(int64_t JobID) {
  memberList_->clear();
  for (const std::string& line : form_.ConfigDB().GetJobClients(static_cast<uint64_t>(JobID)))
    AddMemberItem(memberList_, line);
}

void TJobDeploymentPage::JobListViewChange() {
  // The current item can remain while nothing is selected, so the selection is checked first;
  // otherwise the buttons would act on a job the user does not see selected.
  TKelvaraBackupJob* job = jobList_->selectedItems().isEmpty() ? nullptr : SelectedJob();
  editButton_->setEnabled(job != nullptr);
  deleteButton_->setEnabled(job != nullptr);
  membersButton_->setEnabled(job != nullptr);
  if (job) LoadJobMembers(job->JobID);
  else memberList_->clear();
}

void TJobDeploymentPage::ServerAddJobButtonClick() {
  // The job is written to the database before the Jobs list takes it over. If AddJob throws, the
  // unique_ptr still holds the job and frees it, and no item is added.
  auto job = std::make_unique<TKelvaraBackupJob>();
  SetDeployedJobDefaults(*job);
  TServerJobDetailForm editor(jobList_, &form_);
  if (RunServerJobEditor(editor, *job, true) != mrOK) return;
  form_.ConfigDB().AddJob(*job);
  TKelvaraBackupJob* added = form_.Jobs().Add(std::move(job));
  jobList_->setCurrentItem(AddDeployedJobItem(jobList_, added));
}

void TJobDeploymentPage::ServerJobEditButtonClick() {
  TKelvaraBackupJob* job = SelectedJob();
  if (!job) return;
  TServerJobDetailForm editor(jobList_, &form_);
  // RunServerJobEditor receives the job itself. Only on mrOK is it written back and the title
  // column of the current item updated.
  if (RunServerJobEditor(editor, *job, false) != mrOK) return;
  form_.ConfigDB().UpdateJob(*job);
  jobList_->currentItem()->setText(0, QString::fromStdString(job->Title));
}

void TJobDeploymentPage::ServerJobDeleteButtonClick() {
  TKelvaraBackupJob* job = SelectedJob();
  if (!job || !ConfirmDeployedJobRemoval(*job, &form_)) return;
  form_.ConfigDB().DeleteJob(static_cast<uint64_t>(job->JobID));
  // The item is deleted before the job is removed from Jobs, so no item is left mapped to a freed
  // job. JobListViewChange then resets the buttons for whatever is selected now.
  delete jobList_->currentItem();
  form_.Jobs().Remove(job);
  JobListViewChange();
}

void TJobDeploymentPage::AlphaGfxButton23Click() {
  TKelvaraBackupJob* job = SelectedJob();
  if (!job) return;
  TJobUserEditForm dialog(&form_);
  dialog.LoadMembers(form_.ConfigDB(), job->JobID);
  // A member that is both current and selected in the member list is preselected in the dialog by
  // its first-column text.
  if (QTreeWidgetItem* member = memberList_->currentItem(); member && member->isSelected())
    dialog.SelectIncluded(member->text(0));
  if (dialog.ShowModal() != mrOK) return;
  std::vector<int64_t> ids;
  // Each included account's ID is converted with toLongLong; a value that does not convert becomes
  // 0.
  for (const auto& account : dialog.Included()) ids.push_back(account.ID.toLongLong());
  // The whole included list is passed in one call, and the member list is then reloaded from the
  // database rather than from the dialog.
  form_.ConfigDB().SetJobClients(static_cast<uint64_t>(job->JobID), ids);
  LoadJobMembers(job->JobID);
}

bool TJobDeploymentPage::eventFilter(QObject* Watched, QEvent* Event) {
  // F5 is caught on key release and consumed. Every other event goes on to the base filter.
  if (Watched == jobList_ && Event->type() == QEvent::KeyRelease &&
      static_cast<QKeyEvent*>(Event)->key() == Qt::Key_F5) {
    RunShowingErrors([this] { LoadJobList(); }, this);
    return true;
  }
  return QWidget::eventFilter(Watched, Event);
}

}  // namespace kelvara
