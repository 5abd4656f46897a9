// SystemdServiceControl against a stand-in systemctl: a shell script that records its
// arguments, answers "show" from a state file, and on "start"/"stop" runs the file's hooks.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "platform/ServiceControl.h"
#include "support/TestSupport.h"

namespace kelvara::platform {
namespace {

using kelvara::test::ReadFile;
using kelvara::test::TempDir;
using kelvara::test::WriteFile;

// Writes an executable shell script into a temporary folder and points KELVARA_SYSTEMCTL at it, so
// the code under test runs the script as its systemctl. Files next to the script steer each run.
class FakeSystemctl {
 public:
  // The script switches on its second argument because the first is always --no-ask-password, as
  // the recorded calls below show.
  FakeSystemctl() {
    // state: the "show" output; exit: the exit status; on_start/on_stop: the state after it.
    WriteFile(dir_ / "systemctl",
              "#!/bin/sh\n"
              "d=\"" + dir_.path().string() + "\"\n"
              "echo \"$*\" >> \"$d/calls\"\n"
              "code=0; [ -f \"$d/exit\" ] && code=$(cat \"$d/exit\")\n"
              "[ -f \"$d/complaint\" ] && cat \"$d/complaint\" >&2\n"
              "case \"$2\" in\n"
              "  show) cat \"$d/state\" ;;\n"
              "  start) [ -f \"$d/on_start\" ] && cp \"$d/on_start\" \"$d/state\" ;;\n"
              "  stop) [ -f \"$d/on_stop\" ] && cp \"$d/on_stop\" \"$d/state\" ;;\n"
              "esac\n"
              "exit $code\n");
    ::chmod((dir_ / "systemctl").c_str(), 0700);
    ::setenv("KELVARA_SYSTEMCTL", (dir_ / "systemctl").c_str(), 1);
    // Each test starts from a loaded, inactive unit.
    SetState("loaded", "inactive");
  }
  // Unset on destruction, so the path to the deleted folder does not outlive the test.
  ~FakeSystemctl() { ::unsetenv("KELVARA_SYSTEMCTL"); }

  // Same key=value lines the code asks for with -p LoadState -p ActiveState.
  static std::string Show(const std::string& load, const std::string& active) {
    return "LoadState=" + load + "\nActiveState=" + active + "\n";
  }
  void SetState(const std::string& load, const std::string& active) {
    WriteFile(dir_ / "state", Show(load, active));
  }
  // The script copies this file over the state on start or stop, so the next show sees the unit in
  // the given active state.
  void After(const std::string& command, const std::string& active) {
    WriteFile(dir_ / ("on_" + command), Show("loaded", active));
  }
  void SetExit(int code) { WriteFile(dir_ / "exit", std::to_string(code)); }
  // What the program writes to its standard error on every call.
  void Complain(const std::string& text) { WriteFile(dir_ / "complaint", text); }
  // One line per run, with the arguments joined by spaces.
  std::string Calls() {
    return std::filesystem::exists(dir_ / "calls") ? ReadFile(dir_ / "calls") : "";
  }

 private:
  TempDir dir_;
};

TEST(ServiceControlTest, command_lines_and_state_table) {
  FakeSystemctl fake;
  SystemdServiceControl control;
  struct Case {
    const char* active;
    int state;
    bool failed;
  } cases[] = {{"inactive", SERVICE_STOPPED, false},      {"failed", SERVICE_STOPPED, true},
               {"activating", SERVICE_START_PENDING, false}, {"deactivating", SERVICE_STOP_PENDING, false},
               {"active", SERVICE_RUNNING, false},         {"reloading", SERVICE_RUNNING, false},
               {"maintenance", SERVICE_STATE_UNKNOWN, false}};
  for (const Case& c : cases) {
    fake.SetState("loaded", c.active);
    TServiceStatus status;
    ASSERT_TRUE(QueryServiceState(control, "KelvaraService", status)) << c.active;
    EXPECT_EQ(status.CurrentState, c.state) << c.active;
    EXPECT_EQ(status.Failed, c.failed) << c.active;
  }
  EXPECT_TRUE(control.Start("KelvaraService"));
  EXPECT_TRUE(control.Stop("KelvaraService"));
  const std::string calls = fake.Calls();
  // Show asks for exactly the two properties. Start and stop pass --no-block, so systemctl returns
  // without waiting for the unit.
  EXPECT_NE(calls.find("--no-ask-password show -p LoadState -p ActiveState KelvaraService.service\n"),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("--no-ask-password start --no-block KelvaraService.service\n"), std::string::npos);
  EXPECT_NE(calls.find("--no-ask-password stop --no-block KelvaraService.service\n"), std::string::npos);
}

TEST(ServiceControlTest, missing_unit_or_failing_program_is_a_failed_query) {
  FakeSystemctl fake;
  SystemdServiceControl control;
  TServiceStatus status;
  fake.SetState("not-found", "inactive");
  // A not-found unit fails the query even though the script exits 0, and StartServiceAndWait gives
  // up on it.
  EXPECT_FALSE(control.Query("KelvaraService", status));
  EXPECT_FALSE(StartServiceAndWait(control, "KelvaraService"));
  fake.SetState("loaded", "active");
  fake.SetExit(1);
  // A nonzero exit fails both the query and the start, whatever the state file says.
  EXPECT_FALSE(control.Query("KelvaraService", status));
  EXPECT_FALSE(control.Start("KelvaraService"));
  ::setenv("KELVARA_SYSTEMCTL", "/nonexistent/systemctl", 1);
  // A program that cannot be run fails the query as well.
  EXPECT_FALSE(control.Query("KelvaraService", status));
}

// Where systemd is not PID 1 (a container) systemctl can do nothing: the first call learns it,
// every later one fails without running systemctl again, and what systemctl said never reaches
// the caller's standard error, however often it is asked.
TEST(ServiceControlTest, without_systemd_the_first_call_says_so_and_no_more_are_made) {
  FakeSystemctl fake;
  SystemdServiceControl control;
  fake.SetExit(1);
  fake.Complain("Failed to connect to bus: No such file or directory\n");
  TServiceStatus status;
  // Captured from here on, so any of the script's standard error that reached the caller's would
  // appear below.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(control.Query("KelvaraService", status));
  // The bus message alone is just another failure.
  EXPECT_FALSE(control.ManagerAbsent()) << "another failure is no missing systemd";
  fake.Complain("System has not been booted with systemd as init system (PID 1). Can't operate.\n"
                "Failed to connect to bus: Host is down\n");
  // The "not been booted with systemd" line is what marks the manager as absent.
  EXPECT_FALSE(control.Query("KelvaraService", status));
  EXPECT_TRUE(control.ManagerAbsent());
  // Calls so far. Any later run of the script would add a line here.
  const std::string asked = fake.Calls();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(control.Query("KelvaraService", status));
  EXPECT_FALSE(control.Start("KelvaraService"));
  EXPECT_FALSE(control.Stop("KelvaraService"));
  EXPECT_FALSE(StartServiceAndWait(control, "KelvaraService"));
  // Nothing the script wrote reached this process's standard error.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(fake.Calls(), asked);
}

TEST(ServiceControlTest, waits_end_on_the_wanted_state_or_failure) {
  FakeSystemctl fake;
  SystemdServiceControl control;
  fake.After("start", "active");
  fake.After("stop", "inactive");
  EXPECT_TRUE(StartServiceAndWait(control, "KelvaraService"));
  EXPECT_TRUE(StopServiceAndWait(control, "KelvaraService"));

  // A unit that fails while starting ends the wait at once instead of after 10 s.
  fake.After("start", "failed");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(StartServiceAndWait(control, "KelvaraService"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(kServiceWaitLimitMs));
  // A failed unit counts as stopped.
  fake.After("stop", "failed");
  EXPECT_TRUE(StopServiceAndWait(control, "KelvaraService"));
}

TEST(ServiceControlTest, a_start_that_never_finishes_gives_up_after_ten_seconds) {
  FakeSystemctl fake;
  SystemdServiceControl control;
  fake.After("start", "activating");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(StartServiceAndWait(control, "KelvaraService"));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(kServiceWaitLimitMs));
  const std::string calls = fake.Calls();
  size_t shows = 0;
  // Counts every show the wait ran. More than three means it polled again and again until the
  // limit.
  for (size_t p = calls.find("show"); p != std::string::npos; p = calls.find("show", p + 1)) ++shows;
  EXPECT_GT(shows, 3u);  // it kept polling
}

}  // namespace
}  // namespace kelvara::platform
