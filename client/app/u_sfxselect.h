// TSFXPrepForm: collects the target file, an optional password and a description for a
// self-extracting archive of one stored backup, queues its creation on the logged-in client
// component the caller hands in, and shows the transfer until the component reports the result.
// The result is mrOK after a successful creation and mrCancel otherwise. For its whole life the
// dialog borrows the component's OnRestoreStatsAvailable handler (the previous one is back when
// it is destroyed) and owns OnSFXCreateSuccess and OnSFXCreateFailed. GUI thread only.
#pragma once

#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <string>
#include <span>
#include <vector>

#include "client/engine/KelvaraCSClient.h"
#include "controls/KelvaraForm.h"

namespace kelvara {

class TGradientProgressbar;
class TPasswordEdit;

class TSFXPrepForm : public TKelvaraForm {
  Q_OBJECT
 public:
  TSFXPrepForm(TKelvaraCSClient& Client, QWidget* Owner = nullptr);
  ~TSFXPrepForm() override;

  TKelvaraArchiveID ArchiveID;
  // The archives the caller's archive list shows, set before ShowModal: a selected file that
  // the new archive lacks, whose data the server placed in no named archive, was never stored
  // when its data's archive is among them (or is ArchiveID); otherwise its archive is offline.
  std::vector<TKelvaraArchiveID> ListedArchives;
  bool Running = false;

  // Shows the name, cut to 50 characters and "..." when longer.
  void SetBackupName(const std::string& Name);
  // Shows the time and proposes the description "<name> (<date>)".
  void SetBackupDate(TDateTime CreationTime);

  QLabel* BackupNameLabel;
  QLabel* BackupDateLabel;
  QLineEdit* ArcDescEdit;
  QLineEdit* ArcFilenameEdit;
  QPushButton* BrowseButton;
  QCheckBox* CheckBox1;
  TPasswordEdit* PasswordEdit2;  // "Password"
  TPasswordEdit* PasswordEdit1;  // "Confirm Password"
  QPushButton* OKButton;
  QPushButton* CancelButton;
  TGradientProgressbar* ProgressBar;
  QTimer* ProgressTimer;

 protected:
  void closeEvent(QCloseEvent* e) override;
  void reject() override;

 private:
  void UpdateOK();
  void EncryptionClicked();
  void Browse();
  void OKClicked();
  void CancelClicked();
  void UpdateProgress();
  void RestoreStatsAvailable();
  void SFXCreateSuccess();
  void SFXCreateFailed(int32_t Code, const std::string& Message);
  // "Not stored in any archive: <path>" or "In offline archive "<name>": <path>".
  // Present: the archives that are there (the one made into the archive and those listed).
  static QString LeftOutLine(const TKelvaraSFXLeftOutFile& File, std::span<const TKelvaraArchiveID> Present);
  void EndRunning();

  TKelvaraCSClient& client_;
  TKelvaraCSClientEvent savedStatsHandler_;
  bool waitCursor_ = false;
};

}  // namespace kelvara
