// The real kvbschedule on the X server with a notification area of the test's own
// (kvb_tray_host): the icon docks when the area appears after the scheduler, as a panel that
// starts late at login does, and a second start shows a hidden icon.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>
#include <cstdlib>
#include <string>

#include "SchedulerTestSupport.h"
#include "client/app/ClientHandoff.h"
#include "platform/Registry.h"
#include "scheduler/LogindShutdown.h"

namespace kelvara {
namespace {

// A program of the test whose output lines are read as they come.
class TLineProcess {
 public:
  explicit TLineProcess(const QProcessEnvironment& Env) {
    process_.setProcessEnvironment(Env);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  }
  ~TLineProcess() {
    if (process_.state() != QProcess::NotRunning) {
      ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
      if (!process_.waitForFinished(20000)) {
        process_.kill();
        process_.waitForFinished();
      }
    }
  }
  void Start(const QString& Program, const QStringList& Args = {}) {
    process_.start(Program, Args);
    ASSERT_TRUE(process_.waitForStarted());
  }
  // The number of lines starting with Prefix once there are at least Count of them, or fewer
  // after TimeoutMs.
  int WaitFor(const std::string& Prefix, int Count = 1, int TimeoutMs = 20000) {
    int n = 0;
    test::PumpUntil([&] {
      output_ += process_.readAllStandardOutput().toStdString();
      n = 0;
      for (size_t at = 0; (at = output_.find(Prefix, at)) != std::string::npos; at += Prefix.size())
        if (at == 0 || output_[at - 1] == '\n') ++n;
      return n >= Count;
    }, TimeoutMs);
    return n;
  }
  QProcess& Process() { return process_; }

 private:
  QProcess process_;
  std::string output_;
};

class SchedulerTray : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server";
    env_ = QProcessEnvironment::systemEnvironment();
    env_.insert("QT_QPA_PLATFORM", "xcb");
    env_.insert(kNoLogindVariable, "1");
    env_.insert("KELVARA_MSGBOX_LOG", QString::fromStdString((f.Dir / "boxes.log").string()));
  }

  void StartScheduler(TLineProcess& Scheduler, const QStringList& Args = {}) {
    Scheduler.Start(KVB_SCHEDULE_PROGRAM, Args);
    ASSERT_TRUE(test::PumpUntil([] { return platform::FindWindow(kSchedulerWindowClass) != 0; }, 30000));
  }

  test::TSchedulerFixture f;
  QProcessEnvironment env_;
};

TEST_F(SchedulerTray, TheIconAppearsWhenTheNotificationAreaComesAfterTheScheduler) {
  TLineProcess scheduler(env_);
  StartScheduler(scheduler);
  // No notification area yet: the scheduler runs on without one.
  TLineProcess area(env_);
  area.Start(KVB_TRAY_HOST);
  ASSERT_EQ(area.WaitFor("ready"), 1);
  EXPECT_EQ(area.WaitFor("dock "), 1) << "the icon never docked into the late notification area";
  EXPECT_EQ(scheduler.Process().state(), QProcess::Running);
}

TEST_F(SchedulerTray, ASecondStartShowsTheHiddenIcon) {
  {
    platform::TRegistry reg(platform::HKEY_CURRENT_USER);
    reg.OpenKey("Software\\KelvaraBackup", true);
    reg.WriteBool("showtrayicon", false);
  }
  TLineProcess area(env_);
  area.Start(KVB_TRAY_HOST);
  ASSERT_EQ(area.WaitFor("ready"), 1);
  TLineProcess scheduler(env_);
  StartScheduler(scheduler, {"/winstart"});  // the hidden icon stays hidden at log-in
  EXPECT_EQ(area.WaitFor("dock ", 1, 1500), 0);

  TLineProcess second(env_);
  second.Start(KVB_SCHEDULE_PROGRAM);
  ASSERT_TRUE(second.Process().waitForFinished(30000));
  EXPECT_EQ(second.Process().exitCode(), 0);
  EXPECT_EQ(area.WaitFor("dock "), 1) << "the second start did not show the first one's icon";
  EXPECT_EQ(scheduler.Process().state(), QProcess::Running);
}

}  // namespace
}  // namespace kelvara
