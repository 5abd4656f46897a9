// TNetConnectForm ("KelvaraBackup - Network authentication required"): asks for the user name
// and password of a network share a backup needs. Untouched, it counts down ten seconds on the
// Skip button and closes with mrIgnore; any key press or mouse click on it stops the countdown
// for good. OK connects the share (AddConnection, by default the desktop's mounter through
// platform/NetworkShare; tests put their own) on a thread of its own while the window stays
// live, and closes with mrOK when that worked, else shows why and keeps the entries. Where no
// mounter is installed the dialog says at once that the share must be mounted first, asks for
// no credentials, and OK only looks whether it is mounted now. Abort gives mrCancel. GUI thread
// only.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <string>

#include "controls/KelvaraForm.h"
#include "platform/NetworkShare.h"

namespace kelvara {

class TAlphaGfxButton;
class TPasswordEdit;

class TNetConnectForm : public TKelvaraForm {
  Q_OBJECT
 public:
  explicit TNetConnectForm(QWidget* Owner = nullptr);
  ~TNetConnectForm() override;

  QLineEdit* UNCPathEdit;
  QLineEdit* UserEdit;
  TPasswordEdit* PWEdit;
  QLabel* ErrorLabel;
  TAlphaGfxButton* OKButton;
  TAlphaGfxButton* AbortButton;
  TAlphaGfxButton* SkipButton;
  QTimer* Timer1;
  int Tag = 10;  // seconds left before the share is skipped

  // (share path, password, user name) -> result. Runs on a thread of its own.
  std::function<platform::TShareConnectResult(const std::string&, const std::string&,
                                              const std::string&)>
      AddConnection;

  // For a restore target: nothing to skip, so neither the Skip button nor its countdown.
  void UseForRestoreTarget();
  void OKButtonClick();
  // True while OK's connection runs; the dialog cannot be closed then.
  bool Connecting() const { return connecting_; }
  // No mounter was found when the dialog was made.
  bool MounterMissing() const { return mounterMissing_; }
  // The text the error label shows (it may be cut with an ellipsis to fit).
  QString ErrorText() const { return errorText_; }
  bool CountingDown() const { return Timer1->isActive(); }

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  void reject() override;
  void closeEvent(QCloseEvent* Event) override;

 private:
  void Timer1Timer();
  void StopCountdown();
  void ShowError(const QString& Text);
  void UpdateOK();

  QLabel* help_ = nullptr;
  QString errorText_;
  bool keyPreview_ = true;
  bool connecting_ = false;
  bool mounterMissing_ = false;
};

}  // namespace kelvara
