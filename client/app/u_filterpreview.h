// TFilterPreviewForm: lists which files below a folder item its filters take and which they
// leave out, filled while TFolderScanThread walks the folder. The scan runs on a std::thread
// owned by the form and reaches the lists only through calls queued into the GUI thread;
// closing the form stops the scan and waits for it (processing events meanwhile). The scan
// decides as the backup scan does (FileAttributesOf, IsExcluded) and never follows a symbolic
// link: links are listed as left out, as the backup leaves them out. A folder on a share is
// scanned where the share is mounted; for a share that is not mounted the lists say so.
// GUI thread only.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "code/KelvaraTypes.h"
#include "controls/KelvaraForm.h"

namespace kelvara {

class TFilterPreviewForm;

// A one-column list that draws a note centred on itself while it is empty.
class TPreviewListView : public QTreeWidget {
  Q_OBJECT
 public:
  TPreviewListView(const QString& EmptyText, QWidget* parent);
  QString EmptyText() const { return emptyText_; }
  void SetEmptyText(const QString& Text);

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  QString emptyText_;
};

// The scan of one folder item; Execute runs on the form's thread.
class TFolderScanThread {
 public:
  TFolderScanThread(TFilterPreviewForm* Form, const TKelvaraBackupIncludeFilter* Item,
                    std::string RootPath, const std::atomic<bool>& Terminated);
  void Execute();

  int64_t FileCount() const { return fileCount_; }
  int64_t TotalSize() const { return totalSize_; }

 private:
  void ScanFolder(std::string Path);
  void AddIncluded(const std::string& Path);
  void AddExcluded(const std::string& Path, bool IsFolder);
  void UpdateSummary();

  TFilterPreviewForm* form_;
  const TKelvaraBackupIncludeFilter* item_;
  std::string rootPath_;
  const std::atomic<bool>& terminated_;
  int64_t fileCount_ = 0;
  int64_t totalSize_ = 0;
  int64_t nextRefresh_ = 0;
};

class TFilterPreviewForm : public TKelvaraForm {
  Q_OBJECT
 public:
  explicit TFilterPreviewForm(QWidget* Owner = nullptr);
  ~TFilterPreviewForm() override;

  TPreviewListView* FilterPosListView() const { return posList_; }
  TPreviewListView* FilterNegListView() const { return negList_; }
  QRadioButton* ShowIncludedRadio() const { return showIncluded_; }
  QRadioButton* ShowExcludedRadio() const { return showExcluded_; }
  QLabel* SummaryLabel() const { return summary_; }
  // Shows the count and size found so far; the row is laid out again for the longer text.
  void ShowSummary(const QString& Text);
  QPushButton* CloseButton() const { return closeButton_; }
  // True while a scan runs (until its end has reached the GUI thread).
  bool Scanning() const { return scanning_; }
  bool ThreadJoinable() const { return thread_.joinable(); }

  void reject() override;

 private:
  friend class TFolderScanThread;
  friend void StartFilterPreview(TFilterPreviewForm* PreviewForm,
                                 const TKelvaraBackupIncludeFilter* Item);
  void Start(const TKelvaraBackupIncludeFilter* Item);
  void StopScan();
  void ScanThreadTerminated();
  // Queues Call into the GUI thread; dropped when the form is gone.
  void Post(std::function<void()> Call);

  TPreviewListView* posList_ = nullptr;
  TPreviewListView* negList_ = nullptr;
  QRadioButton* showIncluded_ = nullptr;
  QRadioButton* showExcluded_ = nullptr;
  QLabel* summary_ = nullptr;
  QPushButton* closeButton_ = nullptr;
  std::thread thread_;
  std::atomic<bool> terminated_{false};
  bool scanning_ = false;
};

// Starts the scan of Item's expanded path into PreviewForm's lists.
void StartFilterPreview(TFilterPreviewForm* PreviewForm, const TKelvaraBackupIncludeFilter* Item);

}  // namespace kelvara
