// TPostBackupDialog: after the shutdown backups, asks whether to shut down, restart or go on;
// its Shutdown button counts down from 10 and at 0 closes the dialog with Yes (shut down).
// Step() is one count (by a timer every StepMs). Results: mrYes shut down, mrNo restart,
// mrCancel go on. GUI thread only.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

namespace kelvara {

class TPostBackupDialog : public QDialog {
  Q_OBJECT
 public:
  explicit TPostBackupDialog(int StepMs = 1000, QWidget* Parent = nullptr);

  void Step();
  int Tag = 10;
  QLabel* TextLabel;
  QPushButton* ShutdownButton;
  QPushButton* RestartButton;
  QPushButton* CancelButton;
  QTimer* CountdownTimer;
};

}  // namespace kelvara
