/*
 * A dialog that compares the storage database's archive owners with the account names of the
 * settings database and creates the missing accounts. The constructor reads both databases once
 * and fills the list; only the settings database is kept for RecoverButtonClick. Recover needs at
 * least one checked row, a password and the user's confirmation. It then adds one account per
 * checked row and records each name in Recovered().
 */
#include "serveradmin/app/u_userrecover.h"

#include <QHeaderView>
#include <QLabel>
#include <QVBoxLayout>

#include <set>

#include "client/app/common/DialogFrame.h"
#include "client/app/common/KelvaraMessageBox.h"
#include "client/app/common/ModalResult.h"
#include "client/app/common/SlotGuard.h"
#include "code/Tools.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/EnhControls.h"
#include "controls/TextMayBeCut.h"
#include "server/KelvaraDatabase.h"

namespace kelvara {

TUserRecoverForm::TUserRecoverForm(QWidget* Owner, TKelvaraConfigDatabase& ConfigDB,
                                   TKelvaraStorageDatabase& StorageDB)
    : TKelvaraForm(Owner), configDB_(ConfigDB) {
  setWindowTitle(QStringLiteral("Recover Account Names"));
  const TDialogFrame frame = BuildDialogFrame(this, QStringLiteral("Recover Account Names"));
  auto* body = new QVBoxLayout(frame.Body);
  body->setContentsMargins(16, 12, 16, 10);
  QLabel* intro = PlainLabel(
      QStringLiteral("The following users own archives in the storage folder. Accounts can be "
                     "created for the users that have none."),
      frame.Body);
  intro->setWordWrap(true);
  body->addWidget(intro);
  ListView2 = new QTreeWidget(frame.Body);
  ListView2->setHeaderLabels({QStringLiteral("Account Name"), QStringLiteral("Already Found")});
  ListView2->setRootIsDecorated(false);
  ListView2->header()->resizeSection(0, 260);
  ListView2->setMinimumSize(440, 200);
  body->addWidget(ListView2, 1);
  body->addSpacing(6);
  body->addWidget(PlainLabel(QStringLiteral("Assign the following password to the new accounts:"),
                             frame.Body));
  auto* edit = new TPasswordEdit(frame.Body);
  edit->SetIsMasked(true);
  edit->setMaxLength(60);
  Edit1 = edit;
  body->addWidget(Edit1);
  // mrNone: this button does not close the dialog by itself; RecoverButtonClick decides whether it
  // ends.
  RecoverButton = AddFooterButton(frame, QStringLiteral("Recover"), mrNone, true);
  CancelButton = AddFooterButton(frame, QStringLiteral("Cancel"), mrCancel, false, true);
  Localize();

  // Lowercased account names, taken as the third ';'-separated token of each user list line, so
  // owners match in any letter case: owner "Alice" finds account "alice".
  std::set<std::string> accounts;
  for (const std::string& line : ConfigDB.GetUserList()) {
    TTokenizer t(line);
    t.SetSeparator(';');
    t.SetStrict(true);
    t.SkipToken();
    t.HasMoreTokens();
    t.SkipToken();
    t.HasMoreTokens();
    accounts.insert(QString::fromStdString(t.NextToken()).toLower().toStdString());
  }
  std::vector<std::string> owners;
  StorageDB.GetArchiveUsers(owners);
  for (const std::string& owner : owners) {
    auto* row = new TWholeTextItem(ListView2);
    const bool found = accounts.count(QString::fromStdString(owner).toLower().toStdString()) > 0;
    row->setText(0, QString::fromStdString(owner));
    row->setText(1, found ? QStringLiteral("Yes") : QStringLiteral("No"));
    if (found) {
      // Rows of existing accounts cannot be changed.
      row->setFlags(row->flags() & ~Qt::ItemIsUserCheckable);
      // The check state is set to Unchecked explicitly, so RecoverButtonClick never picks these
      // rows.
      row->setData(0, Qt::CheckStateRole, Qt::Unchecked);
      row->setDisabled(true);
    } else {
      row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
      // Rows without an account start checked.
      row->setCheckState(0, Qt::Checked);
    }
  }
  connect(RecoverButton, &QPushButton::clicked, this,
          [this] { RunShowingErrors([this] { RecoverButtonClick(); }, this); });
}

void TUserRecoverForm::RecoverButtonClick() {
  std::vector<QTreeWidgetItem*> checked;
  for (int i = 0; i < ListView2->topLevelItemCount(); ++i)
    if (ListView2->topLevelItem(i)->checkState(0) == Qt::Checked)
      checked.push_back(ListView2->topLevelItem(i));
  // With nothing checked, the dialog closes with mrOK and no account is created.
  if (checked.empty()) {
    done(mrOK);
    return;
  }
  // A password of only blanks is refused and the dialog stays open.
  if (Edit1->text().trimmed().isEmpty()) {
    ShowErrorBox(QStringLiteral("A password must be specified for the new accounts."),
                 QStringLiteral("Error"), this);
    return;
  }
  // Any answer but OK leaves the dialog open without creating accounts.
  if (KelvaraMessageBox(QStringLiteral("Create the selected accounts?"),
                        QStringLiteral("Confirmation"), TMessageBoxButtons::OKCancel, mrNone,
                        TMessageBoxIcon::Question, this) != mrOK)
    return;
  for (QTreeWidgetItem* row : checked) {
    // The settings database keeps a salted hash of the password as typed.
    configDB_.AddUser(row->text(0).toStdString(), Edit1->text().toStdString(), kAccountNormal, "");
    // Names are recorded in list order, one for each account added.
    recovered_.push_back(row->text(0));
  }
  done(mrOK);
}

}  // namespace kelvara
