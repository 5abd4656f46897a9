// TDBVacuumForm: the dialog that rebuilds (VACUUM) the storage databases while the server is
// stopped: the catalogue "kelvara.db3", then "index.db3" of every account folder in name order,
// one progress line at a time; "Close" is enabled once the run ended. TDBVacuumThread does the
// work at a lower priority and hands each line to the GUI thread, waiting until it is shown.
// The form lives on the GUI thread; the thread touches it only through Report and its end.
#pragma once

#include <QString>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "controls/KelvaraForm.h"

class QPlainTextEdit;
class QTimer;

namespace kelvara {

class TAlphaGfxButton;
class TDBVacuumForm;

// The result line of one database: "Complete, database size reduced by N%" (N rounded, "< 1"
// below one percent) or "Complete, no size reduction.".
std::string CompactionResultLine(int64_t Before, int64_t After);

class TDBVacuumThread {
 public:
  TDBVacuumThread(TDBVacuumForm* Form, std::filesystem::path StorageFolder);
  ~TDBVacuumThread();  // joins
  TDBVacuumThread(const TDBVacuumThread&) = delete;
  TDBVacuumThread& operator=(const TDBVacuumThread&) = delete;

  void Resume();

 private:
  void Execute();
  void CompactFile(const std::filesystem::path& FileName, const std::string& Caption);
  void Report(const std::string& Text);

  TDBVacuumForm* form_;
  std::filesystem::path folder_;
  std::thread thread_;
};

class TDBVacuumForm : public TKelvaraForm {
  Q_OBJECT
 public:
  TDBVacuumForm(QWidget* Owner, std::filesystem::path StorageFolder);
  ~TDBVacuumForm() override;

  QPlainTextEdit* Memo() const { return memo_; }
  TAlphaGfxButton* CloseButton() const { return closeButton_; }
  // Appends one line to the memo (GUI thread).
  void AddLine(const QString& Text);
  // The thread's end: "Close" becomes usable.
  void EnableClose();

  void reject() override;

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  void Timer1Timer();
  bool FormCloseQuery() const;

  std::filesystem::path storageFolder_;
  QPlainTextEdit* memo_ = nullptr;
  TAlphaGfxButton* closeButton_ = nullptr;
  QTimer* timer1_ = nullptr;
  std::unique_ptr<TDBVacuumThread> thread_;
};

}  // namespace kelvara
