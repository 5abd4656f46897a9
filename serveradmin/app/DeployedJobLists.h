// What the local Job Deployment page and the remote Backup Jobs page share: the job list
// ("Backup Name", one item per deployed job, the job in the item's data), the member list
// ("Account Name", "Description", the account id in the item's data), the four buttons, and
// the removal question. GUI thread only.
#pragma once

#include <QString>

#include <string>

class QBoxLayout;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

namespace kelvara {

class TAlphaGfxButton;
class TKelvaraBackupJob;

struct TDeployedJobControls {
  QTreeWidget* JobList = nullptr;
  QTreeWidget* MemberList = nullptr;
  TAlphaGfxButton* AddButton = nullptr;      // "&Add..."
  TAlphaGfxButton* EditButton = nullptr;     // "&Edit..."
  TAlphaGfxButton* DeleteButton = nullptr;   // "&Remove"
  TAlphaGfxButton* MembersButton = nullptr;  // "&Add/Remove..."
};

// Lays the two lists and their buttons out in Layout.
TDeployedJobControls BuildDeployedJobControls(QWidget* Parent, QBoxLayout* Layout);
QTreeWidgetItem* AddDeployedJobItem(QTreeWidget* JobList, TKelvaraBackupJob* Job);
TKelvaraBackupJob* DeployedJobOf(const QTreeWidgetItem* Item);
// One member from "id;user name;description" (the description is the rest of the line).
QTreeWidgetItem* AddMemberItem(QTreeWidget* MemberList, const std::string& Line);
QString MemberIDOf(const QTreeWidgetItem* Item);
// "Are you sure you want to delete the selected backup job '<title>'?"; true on Yes.
bool ConfirmDeployedJobRemoval(const TKelvaraBackupJob& Job, QWidget* Owner);

}  // namespace kelvara
