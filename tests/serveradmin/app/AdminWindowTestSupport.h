// The administration window against a real server: a kelvarasvc home from ServerProcess
// recorded as InstallDir in a private registry store, the window reading that server's shared
// memory, and a service control that starts and stops that ServerProcess instead of a unit.
#pragma once

#include <QIcon>
#include <QImage>

#include <QApplication>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ServiceControl.h"
#include "serveradmin/app/u_main.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"

namespace kelvara::test {

// The service control manager of a test: the "unit" is the ServerProcess. Start and stop run
// on the window's service thread; Query only reads the state they leave.
class TServerProcessControl : public platform::ServiceControl {
 public:
  explicit TServerProcessControl(ServerProcess& Server) : server_(Server) {}

  bool Query(const std::string& ServiceName, platform::TServiceStatus& Status) override;
  bool Start(const std::string& ServiceName) override;
  bool Stop(const std::string& ServiceName) override;

  std::atomic<bool> Installed{true};
  std::atomic<bool> RefuseStart{false};
  std::atomic<int> State{platform::SERVICE_STOPPED};
  std::atomic<int> Starts{0};
  std::atomic<int> Stops{0};
  std::chrono::steady_clock::time_point StoppedAt, StartCalledAt;

 private:
  std::mutex mutex_;
  ServerProcess& server_;
};

// Drives modal dialogs as a user: each step runs once, in order, on the next modal window of
// its type that is active (message boxes are left to TMessageBoxAnswerer). A step may open
// further dialogs; steps queued behind it then act on those. GUI thread only.
class TModalScript {
 public:
  TModalScript();
  // Ready, when given, holds the step back until it says the dialog is ready for it.
  template <class T>
  TModalScript& Then(std::function<void(T*)> Step, std::function<bool(T*)> Ready = {}) {
    steps_.push_back([Step, Ready](QWidget* w) {
      T* dialog = qobject_cast<T*>(w);
      if (!dialog || (Ready && !Ready(dialog))) return false;
      Step(dialog);
      return true;
    });
    return *this;
  }
  // The same step ahead of every queued one: for a dialog that a running step opens.
  template <class T>
  TModalScript& Now(std::function<void(T*)> Step) {
    Then<T>(std::move(Step));
    steps_.push_front(std::move(steps_.back()));
    steps_.pop_back();
    return *this;
  }
  bool Done() const { return steps_.empty(); }

 private:
  QTimer timer_;
  bool busy_ = false;
  std::deque<std::function<bool(QWidget*)>> steps_;
};

// One test's world: the server (not started), its control, and the window made on demand.
class TAdminWindowFixture {
 public:
  TAdminWindowFixture();
  ~TAdminWindowFixture();

  ServerProcess& Server() { return server_; }
  TServerProcessControl& Control() { return *control_; }
  // Starts the server as its unit would.
  void StartServer();
  // Makes the window and waits until its start-up timer showed it.
  TKvbAdminForm& OpenWindow();
  TKvbAdminForm& Window() { return *form_; }
  // Processes events until Done or 60 s passed.
  static bool WaitFor(const std::function<bool()>& Done);
  // Adds an account to the server's settings.
  void AddAccount(const std::string& User, const std::string& Password);
  // Whether User logs in to the running server with Password.
  bool CanLogIn(const std::string& User, const std::string& Password);

 private:
  TempDir registry_;
  std::string oldHome_;
  bool hadHome_ = false;
  ServerProcess server_;
  std::shared_ptr<TServerProcessControl> control_;
  std::unique_ptr<TKvbAdminForm> form_;
};

// A backup run of Title by User that breaks off after its contents (the connection ends in the
// middle of the run); the server records it as failed.
void UploadBrokenOffRun(uint16_t Port, const std::string& User, const std::string& Password, const std::string& Title);
// Waits until the server of Home (its folder) has recorded Count backup events.
bool WaitForBackupEvents(const std::filesystem::path& Home, int Count);

// Pixels of Picture in a clear colour (saturation and value both above 90): a picture that a
// user sees, unlike an empty cell or a pale grey outline.
int ColourfulPixels(const QImage& Picture);
int ColourfulPixels(const QIcon& Icon, int Size = 16);

}  // namespace kelvara::test
