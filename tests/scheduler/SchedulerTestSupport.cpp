#include "SchedulerTestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "code/KelvaraAuthCache.h"
#include "platform/Registry.h"
#include "scheduler/SchedulerJobs.h"
#include "support/qt/GuiTestSupport.h"
#include "support/qt/HelpPages.h"

namespace kelvara::test {

// Done is tested before the deadline, so a condition already true returns at once; each round
// handles events for at most 20 ms and pauses 2 ms, and false comes only after TimeoutMs has
// passed with Done still false.
bool PumpUntil(const std::function<bool()>& Done, int TimeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!Done()) {
    if (timer.elapsed() > TimeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TStandinClient::TStandinClient(const TEnv& Env) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const auto& [k, v] : Env) env.insert(QString::fromStdString(k), QString::fromStdString(v));
  process_.setProcessEnvironment(env);
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // Output is collected as it arrives, so lines printed while no one waits are still seen by a
  // later WaitFor.
  QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { Read(); });
  process_.start(KVB_STANDIN_CLIENT, {});
  EXPECT_TRUE(process_.waitForStarted());
  // The constructor returns only after the process has printed a line starting with ready.
  EXPECT_NE(WaitFor("ready"), "");
}

TStandinClient::~TStandinClient() {
  if (process_.state() != QProcess::NotRunning) {
    process_.kill();
    process_.waitForFinished();
  }
}

void TStandinClient::Read() {
  pending_ += process_.readAllStandardOutput().toStdString();
  // A trailing piece without a newline stays in pending_ until the rest arrives.
  for (size_t eol; (eol = pending_.find('\n')) != std::string::npos;) {
    lines_.push_back(pending_.substr(0, eol));
    pending_.erase(0, eol + 1);
  }
}

bool TStandinClient::Has(const std::string& Prefix) const {
  for (const std::string& l : lines_)
    if (l.rfind(Prefix, 0) == 0) return true;
  return false;
}

// Lines are never removed, so the first matching line ever read is returned, also for a repeated
// wait; an empty string means the wait timed out.
std::string TStandinClient::WaitFor(const std::string& Prefix) {
  std::string found;
  PumpUntil([&] {
    Read();
    for (const std::string& l : lines_)
      if (l.rfind(Prefix, 0) == 0) {
        found = l;
        return true;
      }
    return false;
  });
  return found;
}

void TStandinClient::Tell(const std::string& Line) {
  process_.write((Line + "\n").c_str());
  // The program is expected to answer each command with ok followed by the same text.
  EXPECT_NE(WaitFor("ok " + Line), "") << Line;
}

bool TStandinClient::WaitForEnd() {
  return PumpUntil([&] { return process_.state() == QProcess::NotRunning; });
}

time_t TSchedulerFixture::LocalInstantOf(TDateTime Local) { return LocalInstant(Local); }

TSchedulerFixture::TSchedulerFixture() {
  EnsureApplication();
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // The autostart entry goes to the first XDG_CONFIG_DIRS folder: the test's, never /etc/xdg.
  ::setenv("XDG_CONFIG_DIRS", (Dir / "xdg").c_str(), 1);
  TKelvaraAuthCache auth;
  auth.Account = "Someone";
  auth.ServerName = "127.0.0.1";
  auth.Save();
  JobFolder = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "KelvaraBackup.Jobs" / "someone";
  std::filesystem::create_directories(JobFolder);
  InstallDir = Dir / "install";
  std::filesystem::create_directories(InstallDir);
  std::filesystem::create_symlink(KVB_STANDIN_CLIENT, InstallDir / "kvbclient");
  platform::TRegistry reg(platform::HKEY_LOCAL_MACHINE);
  reg.OpenKey("Software\\KelvaraBackup", true);
  reg.WriteString("InstallDir", InstallDir.string());
  // The clock starts on the Monday the tests use, at 08:00:30 local time.
  SetNow(EncodeDateTime(2026, 12, 14, 8, 0, 30));
}

// The form goes first, while the fields its hooks capture still exist.
TSchedulerFixture::~TSchedulerFixture() { Form.reset(); }

bool TSchedulerFixture::Start(const QStringList& Args) {
  TSchedulerSystem s;
  s.Now = [this] { return now_; };
  s.CountNetworkInterfaces = [this] { return Network; };
  s.Random = [](int32_t) { return 0; };
  s.ExitKeysHeld = [this] { return ExitKeys; };
  s.Tray = Tray;
  s.StartProgram = [this](const QString& Program, const QStringList& A, const QString& Folder) {
    Started.push_back(QStringList{Program} + A);
    // Every request is recorded; only with StartForReal is the program launched, otherwise success
    // is reported.
    return StartForReal ? QProcess::startDetached(Program, A, Folder) : true;
  };
  // Real sleeps, capped at 100 ms each so retry pauses stay short.
  s.SleepMs = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 100))); };
  s.PowerOff = [this](bool Reboot, QString& Error) {
    PowerRequests.push_back(Reboot);
    if (PowerFails) Error = "Access denied";
    return !PowerFails;
  };
  s.Quit = [this] { Quit = true; };
  s.ShowHelp = [this](const QString& Page) { HelpPages << Page; };
  s.HelpFolder = test::ShippedHelpFolder("kvbschedule");  // the pages the build put beside the program
  s.LogError = [this](const QString& Title, const QString& Text) { Journal << Title + ": " + Text; };
  s.MonitorIntervalMs = 24 * 3600 * 1000;  // the test steps the monitor
  s.DialogStepMs = 24 * 3600 * 1000;       // and the countdowns
  s.JobUpdateIntervalMs = 24 * 3600 * 1000;  // and the job fetch
  s.ServerSearch = ServerSearch;
  s.DialogShown = [this](QDialog* d) {
    if (DialogShown) DialogShown(d);
  };
  Form = std::make_unique<TKvbScheduleForm>(Args, s);
  QString error;
  bool ok = Form->Create(error);
  EXPECT_TRUE(ok) << error.toStdString();
  return ok;
}

std::string TSchedulerFixture::AddJob(const std::string& Title, TKelvaraScheduleInterval Interval, int FixedHour,
                                      int FixedMinute, TDateTime LastRun) {
  TKelvaraBackupJob job;
  job.Title = Title;
  job.Schedule.Enabled = true;
  job.Schedule.Interval = Interval;
  for (int d = 1; d <= 7; ++d) job.Schedule.SetWeekday(d, true);
  job.Schedule.FixedTime = EncodeDateTime(1899, 12, 30, FixedHour, FixedMinute);
  job.LastRun = LastRun;
  const std::string path = (JobFolder / (Title + ".kvbjob")).string();
  job.SaveToFile(path);
  return path;
}

void TSchedulerFixture::Tick(int Count) {
  for (int i = 0; i < Count; ++i) Form->JobMonitorTimer();
}

void TSchedulerFixture::TickToRescan() {
  // At least one tick, then more until DelayCounter is zero and Tag leaves remainder 1 when
  // divided by 30.
  do {
    Form->JobMonitorTimer();
  } while (Form->DelayCounter > 0 || Form->Tag % 30 != 1);
}

}  // namespace kelvara::test
