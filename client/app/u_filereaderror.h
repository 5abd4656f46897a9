// TFileReadErrorForm: asks during a backup what to do with a file that cannot be read. Action is
// oeaAbort until a button stores its own; the caller hands Action back to the client component.
// GUI thread only.
#pragma once

#include <QLineEdit>
#include <QPushButton>

#include "client/engine/KelvaraCSClient.h"
#include "controls/KelvaraForm.h"

namespace kelvara {

class TFileReadErrorForm : public TKelvaraForm {
  Q_OBJECT
 public:
  explicit TFileReadErrorForm(QWidget* Owner = nullptr);

  TKelvaraCSClientFileOpenErrorAction Action = TKelvaraCSClientFileOpenErrorAction::oeaAbort;
  QLineEdit* FileNameEdit;
  QPushButton* RetryButton;
  QPushButton* SkipButton;
  QPushButton* AbortButton;

 protected:
  void showEvent(QShowEvent* e) override;
};

}  // namespace kelvara
