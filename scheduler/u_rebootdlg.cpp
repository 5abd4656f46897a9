/*
 * Asks, once the backups are done, whether to shut down, restart or cancel, and picks shut down by
 * itself when its countdown ends. The constructor builds the widgets and starts a repeating timer
 * of StepMs. Each tick runs Step, which lowers Tag and relabels the Shutdown button. Each button,
 * and the end of the count, closes the dialog through done() with a result code.
 */
#include "scheduler/u_rebootdlg.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QVBoxLayout>

#include "client/app/common/ModalResult.h"

namespace kelvara {

TPostBackupDialog::TPostBackupDialog(int StepMs, QWidget* Parent) : QDialog(Parent) {
  setWindowTitle("KelvaraBackup Client");
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  auto* icon = new QLabel(this);
  icon->setPixmap(QIcon(":/kvbschedule/scheduler32.png").pixmap(32, 32));
  icon->setFixedSize(32, 32);
  TextLabel = new QLabel("All backup operations have been completed, please choose how you want to continue:", this);
  TextLabel->setWordWrap(true);
  TextLabel->setMinimumWidth(360);
  // The 10 in this label matches Tag's starting value, because Step first runs only at the first
  // timer tick.
  ShutdownButton = new QPushButton("&Shutdown (10)", this);
  ShutdownButton->setDefault(true);
  RestartButton = new QPushButton("&Restart", this);
  CancelButton = new QPushButton("&Cancel", this);
  connect(ShutdownButton, &QPushButton::clicked, this, [this] { done(mrYes); });
  connect(RestartButton, &QPushButton::clicked, this, [this] { done(mrNo); });
  connect(CancelButton, &QPushButton::clicked, this, [this] { done(mrCancel); });
  auto* top = new QHBoxLayout;
  top->addWidget(icon, 0, Qt::AlignTop);
  top->addSpacing(8);
  top->addWidget(TextLabel, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ShutdownButton);
  buttons->addWidget(RestartButton);
  buttons->addWidget(CancelButton);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->addLayout(top);
  layout->addSpacing(12);
  layout->addLayout(buttons);
  CountdownTimer = new QTimer(this);
  CountdownTimer->setInterval(StepMs);
  connect(CountdownTimer, &QTimer::timeout, this, &TPostBackupDialog::Step);
  CountdownTimer->start();
}

// Tag starts at 10 and Step is not run at creation, so the first tick shows 9. The tenth tick
// reaches 0, stops the timer and closes with mrYes, just as a click on Shutdown would.
void TPostBackupDialog::Step() {
  --Tag;
  ShutdownButton->setText(QString("&Shutdown (%1)").arg(Tag));
  if (Tag <= 0) {
    CountdownTimer->stop();
    done(mrYes);
  }
}

}  // namespace kelvara
