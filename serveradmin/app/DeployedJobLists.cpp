/*
 * Builds the job and member lists with their buttons, and fills them. Each job item keeps the
 * job's address as a number in its data. Each member item keeps the account id parsed from an
 * "id;name;description" line. Callers read these back through DeployedJobOf and MemberIDOf, not
 * from the item text. The item does not own the job: the pointer stays usable only while the
 * caller keeps the job alive. The removal question counts as confirmed only on Yes.
 */
#include "serveradmin/app/DeployedJobLists.h"

#include <QBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QTreeWidget>

#include "client/app/common/KelvaraMessageBox.h"
#include "client/app/common/ModalResult.h"
#include "code/KelvaraTypes.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/TextMayBeCut.h"
#include "serveradmin/app/AdminProgram.h"

namespace kelvara {

namespace {

// Both roles are the same data slot. They never clash, because each list holds only one kind of
// item.
constexpr int kJobRole = Qt::UserRole;
constexpr int kMemberIDRole = Qt::UserRole;

// A flat report list: no root decoration, and the last column stretches to the list's width.
QTreeWidget* ReportList(QWidget* Parent, const QStringList& Columns) {
  auto* list = new QTreeWidget(Parent);
  list->setColumnCount(static_cast<int>(Columns.size()));
  list->setHeaderLabels(Columns);
  list->setRootIsDecorated(false);
  list->header()->setStretchLastSection(true);
  return list;
}

// Every button gets the same 110 x 26 minimum, so the buttons in a column line up.
TAlphaGfxButton* Button(QWidget* Parent, const QString& Caption) {
  auto* b = new TAlphaGfxButton(Parent);
  b->SetCaption(Caption);
  b->setMinimumSize(110, 26);
  return b;
}

}  // namespace

// The job row gets stretch 3 and the member row 2, so the job list takes three fifths of any extra
// height. Only the job list allows several selected items.
TDeployedJobControls BuildDeployedJobControls(QWidget* Parent, QBoxLayout* Layout) {
  TDeployedJobControls c;
  c.JobList = ReportList(Parent, {QStringLiteral("Backup Name")});
  c.JobList->setSelectionMode(QAbstractItemView::ExtendedSelection);
  c.MemberList = ReportList(Parent, {QStringLiteral("Account Name"), QStringLiteral("Description")});
  c.MemberList->setColumnWidth(0, 180);
  c.AddButton = Button(Parent, QStringLiteral("&Add..."));
  c.EditButton = Button(Parent, QStringLiteral("&Edit..."));
  c.DeleteButton = Button(Parent, QStringLiteral("&Remove"));
  c.MembersButton = Button(Parent, QStringLiteral("&Add/Remove..."));
  auto* jobsRow = new QHBoxLayout;
  jobsRow->addWidget(c.JobList, 1);
  auto* jobButtons = new QVBoxLayout;
  jobButtons->addWidget(c.AddButton);
  jobButtons->addWidget(c.EditButton);
  jobButtons->addWidget(c.DeleteButton);
  jobButtons->addStretch(1);
  jobsRow->addLayout(jobButtons);
  Layout->addLayout(jobsRow, 3);
  auto* caption = new QLabel(QStringLiteral("Accounts receiving the selected backup job:"), Parent);
  caption->setTextFormat(Qt::PlainText);
  Layout->addWidget(caption);
  auto* membersRow = new QHBoxLayout;
  membersRow->addWidget(c.MemberList, 1);
  auto* memberButtons = new QVBoxLayout;
  memberButtons->addWidget(c.MembersButton);
  memberButtons->addStretch(1);
  membersRow->addLayout(memberButtons);
  Layout->addLayout(membersRow, 2);
  return c;
}

QTreeWidgetItem* AddDeployedJobItem(QTreeWidget* JobList, TKelvaraBackupJob* Job) {
  auto* item = new TWholeTextItem(JobList, {QString::fromStdString(Job->Title)});
  item->setIcon(0, SmallListIcon(12));
  // QVariant holds the pointer as a plain quintptr number, and DeployedJobOf casts it back.
  item->setData(0, kJobRole, QVariant::fromValue(reinterpret_cast<quintptr>(Job)));
  return item;
}

TKelvaraBackupJob* DeployedJobOf(const QTreeWidgetItem* Item) {
  if (!Item) return nullptr;
  // An item without this role gives an invalid QVariant, whose quintptr value 0 becomes nullptr.
  return reinterpret_cast<TKelvaraBackupJob*>(Item->data(0, kJobRole).value<quintptr>());
}

QTreeWidgetItem* AddMemberItem(QTreeWidget* MemberList, const std::string& Line) {
  // For "42;alice;Backup admin; nights", first is 2 and second is 8, giving id "42", name "alice"
  // and description "Backup admin; nights". With no ";" the whole line is the id and both texts
  // are empty. With one ";" the name runs to the end of the line.
  const size_t first = Line.find(';');
  const size_t second = first == std::string::npos ? std::string::npos : Line.find(';', first + 1);
  const std::string id = Line.substr(0, first);
  const std::string name =
      first == std::string::npos ? std::string() : Line.substr(first + 1, second - first - 1);
  const std::string description = second == std::string::npos ? std::string() : Line.substr(second + 1);
  auto* item = new TWholeTextItem(MemberList, {QString::fromStdString(name), QString::fromStdString(description)});
  item->setIcon(0, SmallListIcon(9));
  item->setData(0, kMemberIDRole, QString::fromStdString(id));
  return item;
}

// A null item gives an empty id.
QString MemberIDOf(const QTreeWidgetItem* Item) { return Item ? Item->data(0, kMemberIDRole).toString() : QString(); }

// True only for mrYes; every other result counts as No.
bool ConfirmDeployedJobRemoval(const TKelvaraBackupJob& Job, QWidget* Owner) {
  return KelvaraMessageBox(QStringLiteral("Are you sure you want to delete the selected backup job '%1'?")
                               .arg(QString::fromStdString(Job.Title)),
                           QStringLiteral("Confirmation"), TMessageBoxButtons::YesNo, mrNo,
                           TMessageBoxIcon::Question, Owner) == mrYes;
}

}  // namespace kelvara
