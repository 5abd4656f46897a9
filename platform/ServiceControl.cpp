/*
 * Runs systemctl as a child process to query, start and stop the systemd unit "<name>.service",
 * and builds start-and-wait and stop-and-wait on any ServiceControl by polling Query. RunSystemctl
 * sends the child's standard output and error into one pipe, reads it to its end, reaps the child
 * and counts success as exit status 0. When that output says systemd did not boot the machine, it
 * sets notBooted_, and from then on Query, Start and Stop return false without spawning. Start and
 * Stop pass --no-block, so they return before the unit changes state; that is why the wait helpers
 * poll.
 */
#include "platform/ServiceControl.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

extern char** environ;

namespace kelvara::platform {

namespace {

// Every call names the unit this way, so "name" becomes "name.service".
std::string UnitName(const std::string& ServiceName) { return ServiceName + ".service"; }

// Polls the service until it reaches Wanted; see StartServiceAndWait.
bool WaitForState(ServiceControl& Control, const std::string& ServiceName, int Wanted) {
  // The clock starts before the first query, so time spent inside systemctl counts against
  // kServiceWaitLimitMs.
  const auto started = std::chrono::steady_clock::now();
  TServiceStatus status;
  if (!Control.Query(ServiceName, status)) return false;
  while (status.CurrentState != Wanted) {
    // systemd has no check point; a failed unit will not get any further.
    if (status.Failed) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kServiceWaitPollMs));
    if (!Control.Query(ServiceName, status)) break;
    // The limit is checked only after a sleep and a query, so with 50 ms polls the loop can run
    // slightly past 10000 ms.
    if (std::chrono::steady_clock::now() - started > std::chrono::milliseconds(kServiceWaitLimitMs))
      break;
  }
  // The result comes from the last status read, so a state reached on the query made just before
  // the timeout still counts as success.
  return status.CurrentState == Wanted;
}

}  // namespace

std::string SystemdServiceControl::Program() {
  const char* p = std::getenv("KELVARA_SYSTEMCTL");
  // An empty variable counts as unset.
  return p && *p ? p : "/usr/bin/systemctl";
}

int SystemdServiceControl::StateOfActiveState(const std::string& ActiveState) {
  // Both ended states map to stopped; Query records the failure separately in Failed.
  if (ActiveState == "inactive" || ActiveState == "failed") return SERVICE_STOPPED;
  if (ActiveState == "activating") return SERVICE_START_PENDING;
  if (ActiveState == "deactivating") return SERVICE_STOP_PENDING;
  if (ActiveState == "active" || ActiveState == "reloading") return SERVICE_RUNNING;
  return SERVICE_STATE_UNKNOWN;
}

bool SystemdServiceControl::RunSystemctl(const std::vector<std::string>& Arguments,
                                         std::string* Output) {
  int pipeFds[2];
  // O_CLOEXEC keeps the pipe ends out of the child except through the dup2 actions. Once the
  // parent closes its write end, the read loop sees end of file when the child's copies close.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  std::string program = Program();
  // The program is also argv[0], and --no-ask-password comes before the caller's arguments so
  // systemctl never prompts.
  std::vector<std::string> args{program, "--no-ask-password"};
  args.insert(args.end(), Arguments.begin(), Arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay alive and unchanged until posix_spawn
  // returns.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  // A window polls the service every second: what systemctl complains of is read here, not
  // repeated on the program's standard error.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  // Standard input from /dev/null leaves systemctl nothing to read from a terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  // posix_spawn, unlike posix_spawnp, does not search PATH, so Program() is used as a path as it
  // stands.
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  // A nonzero rc means no child started, so there is nothing to read or reap.
  if (rc != 0) {
    ::close(pipeFds[0]);
    return false;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    // A read interrupted by a signal with EINTR is retried; end of file or any other error ends
    // the loop.
    ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipeFds[0]);
  int status = 0;
  // The child is reaped even when reading stopped early; waitpid is retried on EINTR.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal counts as a failure, like a nonzero exit.
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // systemctl's words where systemd is not PID 1 (a container, a chroot): nothing it is asked
  // will work there until the machine is booted with systemd.
  if (!ok && out.find("has not been booted with systemd") != std::string::npos) notBooted_ = true;
  // The caller gets the text whether or not the command succeeded.
  if (Output) *Output = std::move(out);
  return ok;
}

bool SystemdServiceControl::Query(const std::string& ServiceName, TServiceStatus& Status) {
  if (notBooted_) return false;
  std::string out;
  if (!RunSystemctl({"show", "-p", "LoadState", "-p", "ActiveState", UnitName(ServiceName)}, &out))
    return false;
  std::string loadState, activeState;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // rfind(prefix, 0) == 0 is a prefix test, and substr skips the prefix's length: 10 for
    // "LoadState=", 12 for "ActiveState=", so "ActiveState=activating" gives "activating".
    if (line.rfind("LoadState=", 0) == 0) loadState = line.substr(10);
    if (line.rfind("ActiveState=", 0) == 0) activeState = line.substr(12);
  }
  // Empty means neither line came back; systemd reports an unknown unit as "not-found".
  if (loadState.empty() || loadState == "not-found") return false;
  Status.CurrentState = StateOfActiveState(activeState);
  Status.Failed = activeState == "failed";
  return true;
}

bool SystemdServiceControl::Start(const std::string& ServiceName) {
  if (notBooted_) return false;
  return RunSystemctl({"start", "--no-block", UnitName(ServiceName)}, nullptr);
}

bool SystemdServiceControl::Stop(const std::string& ServiceName) {
  if (notBooted_) return false;
  return RunSystemctl({"stop", "--no-block", UnitName(ServiceName)}, nullptr);
}

bool QueryServiceState(ServiceControl& Control, const std::string& ServiceName,
                       TServiceStatus& Status) {
  return Control.Query(ServiceName, Status);
}

bool StartServiceAndWait(ServiceControl& Control, const std::string& ServiceName) {
  TServiceStatus status;
  // Querying first makes a missing unit fail before a start is asked for.
  if (!Control.Query(ServiceName, status)) return false;
  if (!Control.Start(ServiceName)) return false;
  return WaitForState(Control, ServiceName, SERVICE_RUNNING);
}

bool StopServiceAndWait(ServiceControl& Control, const std::string& ServiceName) {
  TServiceStatus status;
  if (!Control.Query(ServiceName, status)) return false;
  if (!Control.Stop(ServiceName)) return false;
  return WaitForState(Control, ServiceName, SERVICE_STOPPED);
}

}  // namespace kelvara::platform
