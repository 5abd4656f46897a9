// TNetConnectForm ("KelvaraBackup - Network authentication required"): asks for the user name
// and password of a network share a backup needs. Untouched, it counts down ten seconds on the
// Skip button and closes with mrIgnore; any key press or mouse click on it stops the countdown
// for good. OK connects the share (AddConnection, by default platform/NetworkShare; tests put
// their own) and closes with mrOK when that worked, else shows why and keeps the entries. Abort
// gives mrCancel. GUI thread only.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <string>

#include "controls/KelvaraForm.h"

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

  // (share path, password, user name) -> result code.
  std::function<uint32_t(const std::string&, const std::string&, const std::string&)> AddConnection;

  void OKButtonClick();
  // The text the error label shows (it may be cut with an ellipsis to fit).
  QString ErrorText() const { return errorText_; }
  bool CountingDown() const { return Timer1->isActive(); }

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;

 private:
  void Timer1Timer();
  void StopCountdown();
  void ShowError(const QString& Text);

  QString errorText_;
  bool keyPreview_ = true;
};

}  // namespace kelvara
