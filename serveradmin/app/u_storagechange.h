// TChangeStorageForm ("Storage Location"): points the server, while it is stopped, to a new
// storage folder and optionally moves the old folder's whole content there (StorageMove.h).
// TFileScanThread lists what is to be moved, TFileCopyThread moves it; both report to the
// dialog on the GUI thread through queued calls. The dialog reaches the window through its
// host: the window closes its storage database before the move and opens the new folder's
// after it (ChangeStorageFolder). Network folders are file systems the system mounts, so the
// credentials panel stays hidden and OK stores both credentials empty. GUI thread only.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controls/KelvaraForm.h"
#include "serveradmin/app/StorageMove.h"

class QCheckBox;
class QProgressBar;

namespace kelvara {

class TAlphaGfxButton;
class TKelvaraConfigDatabase;
class TKvbAdminForm;

struct TStorageChangeHost {
  // Closes and forgets the window's storage database.
  std::function<void()> CloseStorageDB;
  // Stores Folder as the storage folder and opens its storage database.
  std::function<void(const std::string& Folder)> ChangeStorageFolder;
};

// The host of the local window: its storage database and the settings database's folder.
TStorageChangeHost WindowStorageHost(TKvbAdminForm& Window);

// Opens the dialog over the window (for the Storage page's "Change..."); its modal result.
int ShowStorageChange(TKvbAdminForm& Window);

class TFileScanThread {
 public:
  TFileScanThread(std::filesystem::path Source, std::filesystem::path Target,
                  std::function<void(TFileScanThread*)> Finished);
  ~TFileScanThread();  // joins
  std::vector<TStorageMoveEntry> List;
  int64_t Total = 0;
  std::string Error;

 private:
  std::filesystem::path source_, target_;
  std::thread thread_;
};

class TFileCopyThread {
 public:
  TFileCopyThread(std::unique_ptr<TStorageMove> Move, std::function<void(TFileCopyThread*)> Finished);
  ~TFileCopyThread();  // joins
  bool Success = false;
  std::string Error;

 private:
  std::unique_ptr<TStorageMove> move_;
  std::thread thread_;
};

class TChangeStorageForm : public TKelvaraForm {
  Q_OBJECT
 public:
  TChangeStorageForm(QWidget* Owner, TKelvaraConfigDatabase& ConfigDB, TStorageChangeHost Host);
  ~TChangeStorageForm() override;

  QLineEdit* CurrentFolderEdit;
  TAlphaGfxButton* SelectButton;
  QLabel* ArrowLabel;
  QLineEdit* NewFolderEdit;
  QRadioButton* MoveRadio;
  QRadioButton* NoMoveRadio;
  QWidget* AuthPanel;
  QCheckBox* StorageAuthCheckbox;
  QLineEdit* StorageUserEdit;
  QLineEdit* StoragePasswordEdit;
  QWidget* ProgressPanel;
  QLabel* ProgressLabel;
  QProgressBar* ProgressBar;
  TAlphaGfxButton* OKButton;
  TAlphaGfxButton* CancelButton;

  const QString& NewFolder() const { return newFolder_; }
  bool Busy() const { return scanThread_ || copyThread_; }

  void AlphaGfxButton11Click();  // "Select..."
  // The choice of Folder, as after the picker.
  void ChooseFolder(const QString& Folder);
  void OKButtonClick();
  void StorageAuthCheckboxClick();
  // The copy thread's progress (WMCopyProgress): percent of Done in Total (100 for 0).
  void WMCopyProgress(int64_t Done, int64_t Total);
  // Refused while a thread runs; after a failed move the old folder is opened again.
  void done(int Result) override;

 signals:
  // After each progress display.
  void ProgressShown(int Percent);

 protected:
  void closeEvent(QCloseEvent* e) override;
  void reject() override;

 private:
  void ScanFinished();
  void CopyFinished();
  void SetButtonsEnabled(bool Enabled);

  TKelvaraConfigDatabase& configDB_;
  TStorageChangeHost host_;
  QString currentFolder_;
  QString newFolder_;
  std::unique_ptr<TFileScanThread> scanThread_;
  std::unique_ptr<TFileCopyThread> copyThread_;
  bool moving_ = false;
  bool rename_ = false;
};

}  // namespace kelvara
