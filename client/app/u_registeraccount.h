// TRegAccountForm ("Register Account"): creates a backup account on a server through a client
// component of its own ("register" command). Editing -> Connecting (after OK) -> closed with
// mrOK when the account was made, or back to Editing after a connection or registration
// failure; Cancel while the session runs ends it and closes with mrCancel once it has ended.
// Owns the component and the poster its events come through. GUI thread only.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <string>

#include "client/app/QtMainThreadPoster.h"
#include "client/engine/KelvaraCSClient.h"
#include "controls/KelvaraForm.h"

namespace kelvara {

class TAlphaGfxButton;
class TCircleProgress;
class TPasswordEdit;

class TRegAccountForm : public TKelvaraForm {
  Q_OBJECT
 public:
  explicit TRegAccountForm(QWidget* Owner = nullptr);
  ~TRegAccountForm() override;

  QLineEdit* LoginEdit;
  QLabel* LoginHintLabel;
  TPasswordEdit* PW1Edit;
  TPasswordEdit* PW2Edit;
  QLabel* PWMsgLabel;
  QLineEdit* ServerEdit;
  QLineEdit* DescEdit;
  QWidget* ConnectPanel;
  TCircleProgress* CircleProgress1;
  TAlphaGfxButton* OKButton;
  TAlphaGfxButton* CancelButton;
  QTimer* Timer1;

  std::string UserName;
  bool Cancelling = false;

  TKelvaraCSClient& KelvaraCSClient1() { return *client_; }

  void OKButtonClick();
  void CancelButtonClick();

 protected:
  void closeEvent(QCloseEvent* Event) override;
  void reject() override;

 private:
  void UpdateOKButton();
  void SetConnecting(bool Connecting);
  void ShowFieldError(QLabel* Label, const QString& Text);
  void ResetMessages();
  // A close attempt while the session runs: the first one starts cancelling.
  void RefuseCloseWhileConnected();

  void KelvaraCSClient1ConnectionResult(int32_t Status);
  void KelvaraCSClient1AuthSuccess();
  void KelvaraCSClient1AuthFailure(int32_t Code, const std::string& Message);
  void KelvaraCSClient1ShutdownComplete();

  // Declared before the component: it must outlive the component's posted events.
  TQtMainThreadPoster poster_;
  std::unique_ptr<TKelvaraCSClient> client_;
  QPalette hintPalette_;
};

}  // namespace kelvara
