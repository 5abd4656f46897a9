// The backup history of the administration windows: the texts of an event (list columns,
// detail rows), the list filling and its column sorting, and THistoryDetailsPanel with the
// failed-job panel, the successful-job panel and the skipped-files panel over them. The panel
// only shows what it is given: the local window loads skipped files from events.db3, the
// remote window through the server, both on SkippedFilesRequested. Dates use the long date
// and short time formats of the default locale. GUI thread only.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QTreeWidget>
#include <QWidget>

#include <cstdint>

#include "code/DateUtils.h"
#include "code/KelvaraTypes.h"
#include "controls/ElidedLabel.h"

namespace kelvara {

class TListViewEx;

// Long date + ", " + short time.
QString EventTimeText(TDateTime Time);
QString EventMachineText(const TKelvaraBackupEvent& Event);
QString EventStatusText(const TKelvaraBackupEvent& Event);
QString EventDetailsText(const TKelvaraBackupEvent& Event);
// 6 success, 5 success with skipped files, 7 failed, -1 unknown.
int EventImage(const TKelvaraBackupEvent& Event);
// "User "<name>", connected from <host> (<address>)".
QString EventUserText(const TKelvaraBackupEvent& Event);
// ", 1 file was skipped." or ", <n> files were skipped.".
QString SkippedFilesText(int32_t Count);

// The history list's columns.
enum THistoryColumn : int { hcTimestamp, hcUser, hcMachine, hcJob, hcStatus, hcDetails };
// Sets the six columns of a history list view.
void SetupHistoryList(QTreeWidget* List);
// One item per event (the item's data is the event, which the list does not own).
void FillEventList(QTreeWidget* List, const TKelvaraEventList& Events);
const TKelvaraBackupEvent* EventOfItem(const QTreeWidgetItem* Item);

// Header clicks on a history list: only "Timestamp", "User", "Backup Job" and "Status" sort;
// the sorting column reverses, another starts descending for "Timestamp", else ascending. The
// list starts unsorted (in delivery order).
class THistorySorter : public QObject {
  Q_OBJECT
 public:
  explicit THistorySorter(QTreeWidget* List);
  void ColumnClick(int Column);
  // Sorts again by the current column (after a refill); nothing while unsorted.
  void Resort();
  void Reset();
  int SortColumn() const { return column_; }
  bool Descending() const { return descending_; }

 private:
  QTreeWidget* list_;
  int column_ = -1;
  bool descending_ = false;
};

class THistoryDetailsPanel : public QWidget {
  Q_OBJECT
 public:
  explicit THistoryDetailsPanel(QWidget* parent = nullptr);

  // The event's panel; null hides both panels (and the skipped-files panel).
  void ShowEvent(const TKelvaraBackupEvent* Event);
  const TKelvaraBackupEvent* CurrentEvent() const { return event_; }
  // Fills the skipped-files list (file name, size, date; image 8).
  void ShowSkippedFiles(const TKelvaraSkippedFileInfoList& Files);
  // "Click here": hides the detail rows and opens the skipped-files panel, then asks for its
  // files. Throws an internal consistency failure without a current event.
  void ClickHereClick();
  // "Close" of the skipped-files panel.
  void CloseSkippedFiles();
  bool SkippedFilesOpen() const;

  QWidget* FailedPanel;
  QWidget* SuccessPanel;
  QWidget* SkippedPanel;
  // Failed job.
  TElidedLabel* FailedNameLabel;
  TElidedLabel* FailedTimeLabel;
  QLabel* FailedErrorLabel;
  TElidedLabel* FailedUserLabel;
  // The files a failed run named as skipped before it ended, with the link to them; hidden
  // when it named none.
  QLabel* FailedSkippedCaption;
  QLabel* FailedSkippedLabel;
  // Successful job.
  TElidedLabel* NameLabel;
  TElidedLabel* DateLabel;
  TElidedLabel* DurationLabel;
  TElidedLabel* SizeLabel;
  TElidedLabel* TotalFilesLabel;
  TElidedLabel* TransmittedLabel;
  TElidedLabel* UserLabel;
  QLabel* ClickHereLabel;
  QLabel* ForDetailsLabel;
  // Skipped files.
  TListViewEx* SkippedFilesListview;
  QPushButton* CloseButton;

 signals:
  // The skipped-files panel wants the files of this event.
  void SkippedFilesRequested(int64_t EventID);

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void PlaceLinks();

  const TKelvaraBackupEvent* event_ = nullptr;
  QWidget* rowsArea_;
};

}  // namespace kelvara
