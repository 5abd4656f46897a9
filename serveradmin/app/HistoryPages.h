// The History and Archives pages of the local administration window. History: the events of
// events.db3 with their detail panels and skipped files (read only). Archives: the catalogue
// of kelvara.db3 with its filters, the expiry change and the deletion of archives. Deleting
// goes one archive at a time through the server's own deletion (the owner's chunk store lock,
// rows committed, then the file), waiting a bounded time for a running backup of that owner;
// the first failure stops the run, and the list is reloaded in every case. The object belongs
// to the window, which hands it its databases. GUI thread only.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QMenu>
#include <QObject>
#include <QPushButton>
#include <QString>
#include <QTreeWidget>

#include <memory>
#include <vector>

#include "code/DateUtils.h"
#include "code/KelvaraTypes.h"

namespace kelvara {

class THistoryDetailsPanel;
class THistorySorter;
class TKvbAdminForm;
class TListViewEx;

// The "Permanent Removal" text of an archive: "not yet expired" for purge date 0,
// "Immediately" once due, "> 1 day", else "<h> hours <m> minutes" ("1 hour" for one hour).
QString PurgeTimeText(TDateTime PurgeDate, TDateTime Now);

enum TArchiveColumn : int {
  acID, acUser, acFilename, acType, acSize, acCreated, acLocked, acExpires, acRemoval
};

class TAdminHistoryPages : public QObject {
  Q_OBJECT
 public:
  explicit TAdminHistoryPages(TKvbAdminForm* Form);
  ~TAdminHistoryPages() override;

  QWidget* BuildHistoryPage();
  QWidget* BuildArchivesPage();

  // History "Refresh": the newest events, the list refilled.
  void RefreshHistory();
  bool HistoryLoaded() const { return historyLoaded_; }
  void LoadSkippedFiles(int64_t EventID);

  // "Show Archives >" and "Refresh": the Archives page with the list loaded, while the
  // storage database is available.
  void AlphaGfxButton13Click();
  void LoadArchiveList();
  void ClearArchiveList();
  void ArchiveListviewColumnClick(int Column);
  // Enables the popup menu's entries for the selection.
  void PopupMenu1Popup();
  void AdjustExpiryDate1Click();
  void Delete1Click();
  // The descriptor and catalogue row of an item of the archive list.
  const TKelvaraArchiveDescriptor* ArchiveOfItem(const QTreeWidgetItem* Item) const;
  int64_t RowOfItem(const QTreeWidgetItem* Item) const;

  // How long a deletion waits for a running backup of the archive's owner.
  int ArchiveLockWaitMs = 10000;

  // History page.
  QPushButton* RefreshButton;
  TListViewEx* BackupEventListview;
  THistorySorter* HistorySorter;
  THistoryDetailsPanel* DetailsPanel;
  // Archives page.
  QCheckBox* CheckBox9;   // "Show only archives created by"
  QComboBox* UserCombobox;
  QCheckBox* CheckBox10;  // "Show only archives created between"
  QDateEdit* FromDateEdit;
  QDateEdit* ToDateEdit;
  QCheckBox* ExpiredCheckbox;
  QPushButton* ArchivesRefreshButton;
  QPushButton* BackButton;
  TListViewEx* ArchiveListview;
  QMenu* PopupMenu1;
  QAction* AdjustExpiryDate1;
  QAction* Delete1;

 private:
  void SortArchives();
  void SelectEvent();

  TKvbAdminForm* form_;
  bool historyLoaded_ = false;
  TKelvaraSkippedFileInfoList skippedFiles_;
  struct TArchiveEntry {
    std::unique_ptr<TKelvaraArchiveDescriptor> Archive;
    int64_t Row = 0;
  };
  std::vector<TArchiveEntry> archives_;
  int archiveSortColumn_ = acCreated;
  bool archiveSortDescending_ = true;
};

}  // namespace kelvara
