// The client's main window built in-process against a real kelvarasvc: a private home (HOME,
// the XDG folders and the registry store in the test's temporary folder), the resource library
// and module as the program has them, the help pages of build/bin, and a login as a user does
// it (typing into the login page and clicking "Login >").
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/app/DialogTestSupport.h"
#include "client/app/u_main.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"

namespace kelvara::test {

class TClientMainWindowFixture {
 public:
  TClientMainWindowFixture();
  // Closes the window as the user would, then stops the server.
  ~TClientMainWindowFixture();

  ServerProcess& Server() { return server_; }
  const TPrivateHome& Home() const { return home_; }
  void StartServer();
  // An account of the server (type 2: normal); "administrator" exists and gets a password here.
  void AddAccount(const std::string& User, const std::string& Password, int32_t Type = 2,
                  const std::string& Description = std::string());
  void SetAdministratorPassword(const std::string& Password);
  // "127.0.0.1:<port>" of the started server.
  QString ServerText() const;

  // Builds the window (its start-up runs; a remembered password logs in at once).
  TKvbClientMainForm& OpenWindow();
  TKvbClientMainForm& Window() { return *window_; }
  bool HasWindow() const { return window_ != nullptr; }
  // Closes the window as the user does (the settings are written) and destroys it.
  void CloseWindow();

  // Types account, password and server (the started server when empty) into the login page,
  // sets "Remember Password" and clicks "Login >".
  void TypeLogin(const QString& User, const QString& Password, bool Remember,
                 const QString& ServerText = QString());
  // TypeLogin, then waits for the end of the login: true once a section or the account list
  // is shown, false when the failure panel shows.
  bool Login(const QString& User, const QString& Password, bool Remember = false,
             const QString& ServerText = QString());
  // Waits until the login page shows its failure panel with the connecting panel gone, or a
  // page of a session is shown; true for a session page.
  bool WaitForLoginEnd();
  bool WaitForPage(int Page);
  // Processes events until Done or TimeoutMs passed.
  static bool WaitFor(const std::function<bool()>& Done, int TimeoutMs = 60000);

 private:
  TPrivateHome home_;
  ServerProcess server_;
  std::unique_ptr<TKvbClientMainForm> window_;
};

// "&New..." of the job list as a user makes a job: the job editor gets Title and, through the
// folder dialog and Picker, Folder; TimesAndModes ticks "save security" under "Additional
// Options"; "&OK". Shoot, when given, sees the editor with its title ("editor"), the folder
// dialog with the folder picked ("folder") and the editor before "&OK" ("editor-done"). True
// once the editor was driven.
bool NewJobThroughEditor(TKvbClientMainForm& w, TTestPicker& Picker, const QString& Title,
                         const std::string& Folder, bool TimesAndModes = false,
                         const std::function<void(QWidget* Dialog, const std::string& Step)>& Shoot = {});

}  // namespace kelvara::test
