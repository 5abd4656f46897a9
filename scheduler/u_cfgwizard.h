// TConfigWizardForm ("Welcome to KelvaraBackup!"): the first-run wizard of the scheduler. Three
// pages (welcome, backup server, personal backup account) ask for the server's host name, which
// the server search (u_serversearch.h) can find, and the account name, which the client's
// registration dialog can create; Finish stores both in the remembered login. Modeless and
// freed when closed; one exists at a time (ConfigWizardForm). GUI thread only.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>

#include <functional>

#include "scheduler/u_serversearch.h"

namespace kelvara {

class TAlphaGfxButton;
class TGfxPageHeader;
class TWizardPageControl;

class TConfigWizardForm : public QDialog {
  Q_OBJECT
 public:
  explicit TConfigWizardForm(TServerSearchSource Search, QWidget* Owner = nullptr);
  ~TConfigWizardForm() override;

  TGfxPageHeader* GfxPageHeader1;
  TGfxPageHeader* GfxPageHeader2;
  QWidget* Panel1;
  TWizardPageControl* PageControl1;
  QLineEdit* HostEdit;
  QLineEdit* AccountEdit;
  QLabel* AutoDetectLabel;
  QLabel* CreateAccountLabel;
  TAlphaGfxButton* FinishButton;
  QTimer* Timer1;

  // Called with each modal dialog as it is about to run (tests answer it).
  std::function<void(QDialog*)> DialogShown;

  void FinishButtonClick();
  void AutoDetectClick();
  void CreateAccountClick();
  void UpdateButton();

 private:
  void EditChange();
  int RunDialog(QDialog& Dialog);

  TServerSearchSource search_;
};

// The wizard that exists now, or null.
extern TConfigWizardForm* ConfigWizardForm;

// The wizard's host text split as Finish stores it: the trimmed text before a ":" is the server
// and what follows (at most 255 characters) the port; a port that is no number from 0 to 65535
// keeps StoredPort. Without ":" the whole text is the server and the port 17017.
void SplitWizardHostText(const QString& Text, int32_t StoredPort, std::string& Server, int32_t& Port);

}  // namespace kelvara
