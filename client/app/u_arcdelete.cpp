/*
 * Builds the non-modal progress window that hands out the archives to delete one at a time. The
 * caller fills ArchiveIDs and NodeIDs, calls Start, then pulls each archive with GetNext. Each
 * archive handed out advances handedOut_, which drives both the bar and the "n / total" label.
 * Cancel only sets a flag that GetNext checks, and the window refuses to close until Finish sets
 * finishing_.
 */
#include "client/app/u_arcdelete.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "client/app/ArchiveDialogSupport.h"
#include "controls/EnhControls.h"

namespace kelvara {

TArcDeleteWaitForm::TArcDeleteWaitForm(QWidget* Owner) : TKelvaraForm(Owner) {
  setWindowTitle(QStringLiteral("Deleting Archives"));
  auto* top = new QVBoxLayout(this);
  top->addWidget(new QLabel(QStringLiteral("Deleting Archives, please wait..."), this));
  ProgressBar = new TGradientProgressbar(this);
  SetArchiveProgressColours(ProgressBar);
  ProgressBar->setFixedHeight(18);
  ProgressBar->setMinimumWidth(320);
  top->addWidget(ProgressBar);
  auto* bottom = new QHBoxLayout;
  ProgressLabel = new QLabel(this);
  ProgressLabel->setObjectName(QStringLiteral("ProgressLabel"));
  bottom->addWidget(ProgressLabel, 1);
  CancelButton = new QPushButton(QStringLiteral("&Cancel"), this);
  CancelButton->setAutoDefault(false);
  // Disabling the button stops a second click. The flag takes effect at the next GetNext, so a
  // deletion already handed out still runs.
  connect(CancelButton, &QPushButton::clicked, this, [this] {
    CancelButton->setEnabled(false);
    Cancelled = true;
  });
  bottom->addWidget(CancelButton);
  top->addLayout(bottom);
  Localize();
}

// Count becomes the bar's maximum, which UpdateProgress also shows as the label's total, e.g.
// Start(5) shows "0 / 5".
void TArcDeleteWaitForm::Start(int Count) {
  ProgressBar->SetMax(Count);
  ProgressBar->SetPosition(0);
  UpdateProgress();
}

bool TArcDeleteWaitForm::GetNext(TKelvaraArchiveID& ArchiveID, intptr_t& NodeID) {
  // Cancellation is checked first, so nothing more is handed out even while ids remain.
  if (Cancelled || handedOut_ >= ArchiveIDs.size()) return false;
  ArchiveID = StrToArchiveID(ArchiveIDs[handedOut_].toStdString());
  // When NodeIDs is shorter than ArchiveIDs, the missing node id is handed out as 0.
  NodeID = static_cast<size_t>(handedOut_) < NodeIDs.size() ? NodeIDs[handedOut_] : 0;
  // Advancing before UpdateProgress counts the archive just handed out: after the first GetNext of
  // five, the label reads "1 / 5".
  ++handedOut_;
  UpdateProgress();
  return true;
}

void TArcDeleteWaitForm::UpdateProgress() {
  ProgressBar->SetPosition(handedOut_);
  ProgressLabel->setText(QStringLiteral("%1 / %2").arg(handedOut_).arg(ProgressBar->Max()));
}

void TArcDeleteWaitForm::Finish() {
  // Must be set before close(), since closeEvent ignores the close and reject does nothing while
  // it is false.
  finishing_ = true;
  close();
  deleteLater();
}

void TArcDeleteWaitForm::closeEvent(QCloseEvent* e) {
  if (finishing_) {
    TKelvaraForm::closeEvent(e);
  } else {
    e->ignore();
  }
}

// Esc does not close it either.
void TArcDeleteWaitForm::reject() {
  if (finishing_) TKelvaraForm::reject();
}

}  // namespace kelvara
