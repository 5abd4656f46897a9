// TShutdownForm: asked when the system shuts down while jobs run daily before shutdown: lists
// them (title, last run) and counts down from 10 on its Yes button; at 0 it closes with Yes.
// Step() is one count (run at creation, then by a timer every StepMs). GUI thread only.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <string>
#include <utility>
#include <vector>

namespace kelvara {

class TShutdownForm : public QDialog {
  Q_OBJECT
 public:
  // Rows: title and last-run text.
  TShutdownForm(const std::vector<std::pair<std::string, std::string>>& Rows, int StepMs = 1000,
                QWidget* Parent = nullptr);

  void Step();
  int Tag = 11;
  QLabel* TextLabel;
  QTreeWidget* JobListView;
  QPushButton* YesButton;
  QPushButton* NoButton;
  QTimer* CountdownTimer;
};

}  // namespace kelvara
