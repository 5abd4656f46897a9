// TKvbAdmStartupForm: the first window of kvbadmin, in which the administrator chooses between
// the server of this machine (the local window TKvbAdminForm) and a server on the network (the
// remote window TKvbRemoteAdminForm and its component). In remote mode OK starts the
// component's session; a failed connection or login brings the form back for another attempt,
// an accepted login hides it (it stays the program's main form). GUI thread only.
#pragma once

#include <QString>

#include <cstdint>
#include <memory>

#include "controls/KelvaraForm.h"
#include "platform/ServiceControl.h"

class QLabel;
class QLineEdit;
class QRadioButton;

namespace kelvara {

class TAlphaGfxButton;
class TKelvaraRemoteAdmin;
class TKvbAdminForm;
class TKvbRemoteAdminForm;
class TPasswordEdit;

class TKvbAdmStartupForm : public TKelvaraForm {
  Q_OBJECT
 public:
  // Control: the service control the local window gets (null: systemctl).
  explicit TKvbAdmStartupForm(std::shared_ptr<platform::ServiceControl> Control = nullptr,
                              QWidget* parent = nullptr);
  ~TKvbAdmStartupForm() override;

  QRadioButton* RadioButton1() const { return radio1_; }
  QRadioButton* RadioButton2() const { return radio2_; }
  QLineEdit* HostEdit() const { return hostEdit_; }
  TPasswordEdit* PWEdit() const { return pwEdit_; }
  QLabel* Label1() const { return label1_; }
  QLabel* Label2() const { return label2_; }
  QLabel* Label3() const { return label3_; }
  TAlphaGfxButton* OKButton() const { return okButton_; }
  TAlphaGfxButton* CancelButton() const { return cancelButton_; }

  // The remote target of the last OK.
  const std::string& Host() const { return host_; }
  uint16_t Port() const { return port_; }
  // The windows this form made (the program's references); null while none exists.
  TKvbAdminForm* LocalWindow() const { return localWindow_.get(); }
  TKvbRemoteAdminForm* RemoteWindow() const { return remoteWindow_.get(); }

  // ---- handlers ----
  void RadioButton1Click();
  void HostEditChange();
  void AlphaGfxButton11Click();  // OK
  void AlphaGfxButton1Click();   // Cancel
  void RemoteConnectFailed(TKelvaraRemoteAdmin& Sender);
  void RemoteAuthFailed(TKelvaraRemoteAdmin& Sender);
  void RemoteAuthOK(TKelvaraRemoteAdmin& Sender);

 protected:
  void closeEvent(QCloseEvent* e) override;
  void reject() override;

 private:
  void FormCreate();
  void SetConnecting(bool Connecting);

  std::shared_ptr<platform::ServiceControl> control_;
  std::string host_;
  uint16_t port_ = 0;
  std::unique_ptr<TKvbAdminForm> localWindow_;
  std::unique_ptr<TKvbRemoteAdminForm> remoteWindow_;

  QRadioButton* radio1_ = nullptr;
  QRadioButton* radio2_ = nullptr;
  QLabel* label1_ = nullptr;
  QLabel* label2_ = nullptr;
  QLabel* label3_ = nullptr;
  QLineEdit* hostEdit_ = nullptr;
  TPasswordEdit* pwEdit_ = nullptr;
  TAlphaGfxButton* okButton_ = nullptr;
  TAlphaGfxButton* cancelButton_ = nullptr;
};

}  // namespace kelvara
