// The Job Deployment page of the local window: the server's deployed jobs (the window's Jobs
// list, one list item per job) and the accounts each is given to. Every action works at once
// on the window's configuration database. The page belongs to its TKvbAdminForm. GUI thread
// only.
#pragma once

#include <QWidget>

#include <cstdint>

class QTreeWidget;
class QTreeWidgetItem;

namespace kelvara {

class TAlphaGfxButton;
class TKelvaraBackupJob;
class TKvbAdminForm;

class TJobDeploymentPage : public QWidget {
  Q_OBJECT
 public:
  explicit TJobDeploymentPage(TKvbAdminForm& Form, QWidget* parent = nullptr);

  QTreeWidget* JobListView() const { return jobList_; }
  QTreeWidget* JobMemberListview() const { return memberList_; }
  TAlphaGfxButton* ServerAddJobButton() const { return addButton_; }
  TAlphaGfxButton* ServerJobEditButton() const { return editButton_; }
  TAlphaGfxButton* ServerJobDeleteButton() const { return deleteButton_; }
  TAlphaGfxButton* MembersButton() const { return membersButton_; }

  void LoadJobList();
  void LoadJobMembers(int64_t JobID);

  // ---- handlers ----
  void ServerAddJobButtonClick();
  void ServerJobEditButtonClick();
  void ServerJobDeleteButtonClick();
  void AlphaGfxButton23Click();  // "&Add/Remove..."
  void JobListViewChange();

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  TKelvaraBackupJob* SelectedJob() const;

  TKvbAdminForm& form_;
  QTreeWidget* jobList_ = nullptr;
  QTreeWidget* memberList_ = nullptr;
  TAlphaGfxButton* addButton_ = nullptr;
  TAlphaGfxButton* editButton_ = nullptr;
  TAlphaGfxButton* deleteButton_ = nullptr;
  TAlphaGfxButton* membersButton_ = nullptr;
};

}  // namespace kelvara
