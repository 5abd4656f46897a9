// TArcDeleteWaitForm: the progress window of a deletion of several archives. A non-modal child
// of its owner: the caller fills ArchiveIDs (archive id texts) and NodeIDs (its tree items), calls
// Start, shows it, takes the first archive with GetNext and the next one after each deletion.
// "&Cancel" sets Cancelled, so GetNext hands out no more; the deletion already sent completes.
// The user cannot close the window; the caller ends it with Finish. GUI thread only.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QStringList>

#include <cstdint>
#include <vector>

#include "code/KelvaraTypes.h"
#include "controls/KelvaraForm.h"

namespace kelvara {

class TGradientProgressbar;

class TArcDeleteWaitForm : public TKelvaraForm {
  Q_OBJECT
 public:
  explicit TArcDeleteWaitForm(QWidget* Owner);

  QStringList ArchiveIDs;
  std::vector<intptr_t> NodeIDs;
  bool Cancelled = false;

  void Start(int Count);
  // False once cancelled or when every id was handed out.
  bool GetNext(TKelvaraArchiveID& ArchiveID, intptr_t& NodeID);
  int HandedOut() const { return handedOut_; }
  // The caller's close: closes the window and frees it later.
  void Finish();

  QLabel* ProgressLabel;
  TGradientProgressbar* ProgressBar;
  QPushButton* CancelButton;

 protected:
  void closeEvent(QCloseEvent* e) override;
  void reject() override;

 private:
  void UpdateProgress();

  int handedOut_ = 0;
  bool finishing_ = false;
};

}  // namespace kelvara
