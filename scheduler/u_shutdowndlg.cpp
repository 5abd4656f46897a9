/*
 * Lists the given jobs by title and last-run text and asks whether to run them now as the system
 * shuts down, choosing Yes by itself when the count runs out. The constructor builds the list and
 * buttons, starts a repeating StepMs timer and runs Step once. Each Step counts Tag down, relabels
 * Yes and brings the window to the front.
 */
#include "scheduler/u_shutdowndlg.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QVBoxLayout>

#include <algorithm>

#include "client/app/common/ModalResult.h"
#include "controls/TextMayBeCut.h"

namespace kelvara {

TShutdownForm::TShutdownForm(const std::vector<std::pair<std::string, std::string>>& Rows, int StepMs,
                             QWidget* Parent)
    : QDialog(Parent) {
  setWindowTitle("ps");
  setWindowFlag(Qt::WindowStaysOnTopHint);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  auto* icon = new QLabel(this);
  icon->setPixmap(QIcon(":/kvbschedule/scheduler32.png").pixmap(32, 32));
  icon->setFixedSize(32, 32);
  TextLabel = new QLabel("The system is shutting down, do you want to execute the following backup jobs now?", this);
  QFont bold = TextLabel->font();
  bold.setBold(true);
  TextLabel->setFont(bold);
  TextLabel->setWordWrap(true);
  JobListView = new QTreeWidget(this);
  JobListView->setRootIsDecorated(false);
  JobListView->setHeaderLabels({"Job Name", "Last Run"});
  JobListView->setColumnWidth(0, 250);
  JobListView->setColumnWidth(1, 180);
  // A long title is elided; its row's tooltip holds it whole.
  for (const auto& row : Rows)
    new TWholeTextItem(JobListView, {QString::fromStdString(row.first), QString::fromStdString(row.second)});
  // Up to five rows fit; more scroll.
  const int rowHeight = JobListView->fontMetrics().height() + 2 + 4;
  JobListView->setFixedHeight(static_cast<int>(std::min<size_t>(Rows.size(), 5)) * rowHeight +
                              JobListView->header()->sizeHint().height() + 4);
  JobListView->setMinimumWidth(250 + 180 + 4);
  YesButton = new QPushButton("&Yes", this);
  YesButton->setDefault(true);
  NoButton = new QPushButton("&No", this);
  connect(YesButton, &QPushButton::clicked, this, [this] { done(mrYes); });
  connect(NoButton, &QPushButton::clicked, this, [this] { done(mrNo); });

  auto* top = new QHBoxLayout;
  top->addWidget(icon, 0, Qt::AlignTop);
  top->addSpacing(8);
  auto* right = new QVBoxLayout;
  right->addWidget(TextLabel);
  right->addWidget(JobListView);
  top->addLayout(right, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(YesButton);
  buttons->addWidget(NoButton);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->addLayout(top);
  layout->addSpacing(8);
  layout->addLayout(buttons);

  CountdownTimer = new QTimer(this);
  CountdownTimer->setInterval(StepMs);
  connect(CountdownTimer, &QTimer::timeout, this, &TShutdownForm::Step);
  CountdownTimer->start();
  // Tag starts at 11, so this first Step shows 10 at once, and the tenth tick reaches 0.
  Step();
}

void TShutdownForm::Step() {
  --Tag;
  YesButton->setText(QString("Yes (%1)").arg(Tag));
  // Each tick raises and activates the window again, so other windows do not stay over it for
  // long.
  raise();
  activateWindow();
  // At 0 the timer stops and the result is mrYes, the same as a click on Yes.
  if (Tag <= 0) {
    CountdownTimer->stop();
    done(mrYes);
  }
}

}  // namespace kelvara
