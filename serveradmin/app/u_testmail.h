// TTestMailForm ("Test E-Mail Recipient"): sends one test message with the SMTP settings that
// stand on the Reporting page, before they are saved. The dialog owns its TKelvaraMailReport;
// the SMTP dialogue runs on the GUI thread (the window waits for its end). GUI thread only.
#pragma once

#include <QLineEdit>
#include <QPushButton>
#include <QString>

#include <memory>

#include "controls/KelvaraForm.h"

namespace kelvara {

class TKelvaraMailReport;

// What the Reporting page's controls hold when the dialog opens.
struct TTestMailSettings {
  QString Server;
  int Port = 0;
  QString Sender;
  bool UseAuthentication = false;
  QString User;
  QString Password;
};

class TTestMailForm : public TKelvaraForm {
  Q_OBJECT
 public:
  TTestMailForm(const TTestMailSettings& Settings, QWidget* Owner = nullptr);
  ~TTestMailForm() override;

  TKelvaraMailReport& MailReport() { return *mail_; }

  QLineEdit* TestRecipientEdit;
  QPushButton* OKButton;
  QPushButton* CancelButton;

 private:
  void TestRecipientEditChange();
  void AlphaGfxButton1Click();

  TTestMailSettings settings_;
  std::unique_ptr<TKelvaraMailReport> mail_;
};

}  // namespace kelvara
