// The scheduler's window in-process with recorders in place of the tray and the power-off, a
// clock the test sets, the monitor stepped by hand, and stand-in clients as real processes on
// the window-message layer. The remembered login, the job folder, the registry, the autostart
// folder and the temporary folder all lie in the test's own folders.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "code/DateUtils.h"
#include "code/KelvaraTypes.h"
#include "scheduler/TrayIcon.h"
#include "scheduler/u_main.h"
#include "support/TestSupport.h"

namespace kelvara::test {

class TTrayRecorder : public ITrayIcon {
 public:
  struct Balloon {
    QString Title, Text;
    bool Error;
  };
  void SetVisible(bool V) override { visible_ = V; }
  bool IsVisible() const override { return visible_; }
  bool CanShow() const override { return visible_ && NotificationArea; }
  void SetIcon(const QIcon& I) override { Icon = I; }
  void SetHint(const QString& H) override { Hint = H; }
  void ShowBalloon(const QString& T, const QString& X, bool E, int) override { Balloons.push_back({T, X, E}); }
  void ClearBalloon() override { ++Cleared; }
  void SetMenu(QMenu* M) override { Menu = M; }
  QIcon Icon;
  QString Hint;
  QMenu* Menu = nullptr;
  std::vector<Balloon> Balloons;
  int Cleared = 0;
  bool NotificationArea = true;

 private:
  bool visible_ = false;
};

using TEnv = std::map<std::string, std::string>;

// A stand-in client started by the test; its report lines are collected as they come.
class TStandinClient {
 public:
  explicit TStandinClient(const TEnv& Env = {});
  ~TStandinClient();
  // Processes events until a line starting with Prefix came (it is returned), or "" after 20 s.
  std::string WaitFor(const std::string& Prefix);
  bool Has(const std::string& Prefix) const;
  void Tell(const std::string& Line);  // waits for its "ok"
  bool WaitForEnd();
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  void Read();
  QProcess process_;
  std::vector<std::string> lines_;
  std::string pending_;
};

// Processes events until Done() or TimeoutMs passed.
bool PumpUntil(const std::function<bool()>& Done, int TimeoutMs = 20000);

class TSchedulerFixture {
 public:
  TSchedulerFixture();
  ~TSchedulerFixture();

  // The window, created as the program creates it; false when its start failed.
  bool Start(const QStringList& Args = {});
  // A job file in the account's job folder.
  std::string AddJob(const std::string& Title, TKelvaraScheduleInterval Interval, int FixedHour = 8,
                     int FixedMinute = 0, TDateTime LastRun = 0);
  void SetNow(TDateTime Local) { now_ = LocalInstantOf(Local); }
  static time_t LocalInstantOf(TDateTime Local);
  // One monitor tick; Tag then decides what runs (the first tick and every 30th rescan).
  void Tick(int Count = 1);
  // Ticks until the tag is back at a rescan (Tag % 30 == 1 after the tick).
  void TickToRescan();

  std::unique_ptr<TKvbScheduleForm> Form;
  std::shared_ptr<TTrayRecorder> Tray = std::make_shared<TTrayRecorder>();
  std::vector<bool> PowerRequests;  // true: restart
  bool PowerFails = false;
  bool Quit = false;
  bool ExitKeys = false;  // Ctrl and Shift held
  QStringList HelpPages;
  QStringList Journal;  // error balloon texts that went to the journal: "Title: Text"
  std::vector<QStringList> Started;  // programs started: the program, then its arguments
  bool StartForReal = false;
  int Network = 1;
  std::function<void(QDialog*)> DialogShown;
  // Where the first-run wizard's server search looks.
  TServerSearchSource ServerSearch{[] { return std::vector<TServerCandidate>(); }};
  TempDir Dir;
  std::filesystem::path JobFolder;
  std::filesystem::path InstallDir;

 private:
  time_t now_ = 0;
};

}  // namespace kelvara::test
