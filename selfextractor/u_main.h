// TKVSFXForm: the extractor's window. It loads the archive appended to the program on a worker
// thread, shows what it holds and where each folder goes, and restores it on a second worker
// thread (TRestoreThread), answering that thread's questions (overwrite, progress, result) in
// the GUI thread through blocking queued calls. TPasswordAskForm asks for the archive's
// password; TFileListForm lists a folder's files. GUI thread only, except where noted.
#pragma once

#include <QComboBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "code/KelvaraStorage.h"
#include "code/KelvaraTypes.h"
#include "controls/AlphaGraphics.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/EnhControls.h"
#include "controls/KelvaraForm.h"

namespace kelvara {

class TKVSFXForm;

class TPasswordAskForm : public TKelvaraForm {
  Q_OBJECT
 public:
  // The picture beside the question is the password icon of the owner's strip.
  explicit TPasswordAskForm(QWidget* Owner = nullptr, TAlphaIconProvider* Icons = nullptr);
  TAlphaIconImage* Image1;
  TPasswordEdit* PasswordEdit1;
  TAlphaGfxButton* OKButton;
  TAlphaGfxButton* CancelButton;
};

class TFileListForm : public TKelvaraForm {
  Q_OBJECT
 public:
  TFileListForm(const TKelvaraFilesAndFolders& Items, QWidget* Owner = nullptr);
  QComboBox* TntComboBox1;
  QTreeWidget* ListView1;
  void TntComboBox1Select();

 private:
  const TKelvaraFilesAndFolders& items_;
};

// The load: finds and reads the archive, then shows it (or the corrupted-archive box).
class TLoadInfoThread : public QThread {
 public:
  explicit TLoadInfoThread(TKVSFXForm* Form) : form_(Form) {}

 protected:
  void run() override;

 private:
  TKVSFXForm* form_;
};

class TRestoreThread : public QThread {
 public:
  TRestoreThread(TKVSFXForm* Form, std::string Password) : form_(Form), password_(std::move(Password)) {}

 protected:
  void run() override;

 private:
  TKVSFXForm* form_;
  std::string password_;
};

class TKVSFXForm : public QWidget {
  Q_OBJECT
 public:
  // FileName: the archive to show; empty: the running program.
  explicit TKVSFXForm(const QString& FileName = QString(), QWidget* Parent = nullptr);
  ~TKVSFXForm() override;

  QString ExeFileName;
  std::string ArchiveName;
  TDateTime ArchiveDate = 0;
  bool ArchiveEncrypted = false;
  TKelvaraFilesAndFolders FilesAndFolders;
  // The selected files the archive holds no data for (offline on the server when it was made):
  // not restored, and named when the restore ends.
  TKelvaraBackupFiles NotInArchive;
  TKelvaraBackupStatistics Statistics;
  QThread* WorkerThread = nullptr;
  bool Closing = false;
  std::string ErrorText;
  // The restore that failed refused the password and wrote nothing: once its thread has ended,
  // the window goes back to its folder list for another try.
  bool PasswordRefused = false;

  // Replaceable for tests: free bytes for the caller below a path (-1 when unknown), and the
  // folder chooser asked to start at a folder (empty: cancelled; PickPath until replaced).
  std::function<int64_t(const std::string&)> FreeSpaceQuery;
  std::function<QString(const QString&)> ChooseFolder;

  // The icons: "alphaicons" for enabled and "alphaiconsdisabled" for disabled buttons, four each
  // (restore, password, cancel, close).
  TAlphaIconProvider* AlphaIconProvider1;
  TAlphaIconProvider* AlphaIconProvider2;
  // The folder rows' images: 0 the restore path is a folder, 1 it is not.
  std::array<QIcon, 2> ImageList1;

  QLabel* HeaderImage;
  TBorderPanel* BorderPanel2;
  TCircleProgress* CircleProgress1;
  TBorderPanel* BorderPanel1;
  QLineEdit* Edit1;
  QLabel* Label6;
  QLabel* Label9;
  QLabel* Label16;
  QLabel* Label17;
  QLabel* Label18;
  TBorderPanel* BorderPanel3;
  QTreeWidget* FolderListview;
  QMenu* PopupMenu1;
  QAction* ChangeRestorePath1;
  QAction* ShowFiles1;
  QWidget* Panel1;
  TAlphaGfxButton* AlphaGfxButton1;
  TBorderPanel* BorderPanel4;
  TGradientProgressbar* GradientProgressbar1;
  QLineEdit* CurFileEdit;
  QLabel* Label15;
  QTreeWidget* NotInArchiveList;  // shown at the end when NotInArchive is not empty
  QWidget* Panel2;
  TAlphaGfxButton* AlphaGfxButton2;
  TAlphaGfxButton* AlphaGfxButton3;
  QTimer* Timer1;
  QTimer* Timer2;

  void AlphaGfxButton1Click();
  void FolderListviewDblClick();
  void ShowFiles1Click();
  void AlphaGfxButton2Click();
  void Timer1Timer();
  void Timer2Timer();
  void UpdatePathImage(QTreeWidgetItem* Item);

  // Run in the GUI thread on behalf of the workers (they wait).
  void ShowArchiveInfo();
  void ShowLoadFailed();
  void ShowCurrentFile(const QString& FileName);
  int AskOverwrite(const TKelvaraArchiveFileDescriptor& Entry, const QString& Path);
  void RestoreFinished();
  void RestoreFailed();

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  void StartThread(QThread* Thread);
  void Relayout();
  // Back from the restore's progress to the folder list and "Restore Files".
  void ShowFolderList();
};

}  // namespace kelvara
