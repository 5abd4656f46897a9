// Stands in for the service control manager as the administration tool uses it: query, start
// and stop one service. ServiceControl is the interface the windows take (tests hand in their
// own); SystemdServiceControl runs systemctl (KELVARA_SYSTEMCTL, else /usr/bin/systemctl,
// without a shell and with --no-ask-password) on the unit "<name>.service", keeping what it
// says to itself. The wait functions poll every 50 ms for at most 10 s. Objects may be used from
// any one thread at a time; the systemd one keeps only the flag that systemd does not run here
// (atomic) and may be shared.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace kelvara::platform {

// The service states, numbered as the service control manager numbers them.
enum TServiceState : int {
  SERVICE_STOPPED = 1,
  SERVICE_START_PENDING = 2,
  SERVICE_STOP_PENDING = 3,
  SERVICE_RUNNING = 4,
  SERVICE_CONTINUE_PENDING = 5,
  SERVICE_PAUSE_PENDING = 6,
  SERVICE_PAUSED = 7,
  // A state systemd reports that none of the above stands for.
  SERVICE_STATE_UNKNOWN = 8,
};

struct TServiceStatus {
  int CurrentState = 0;
  // The service ended in failure (systemd's "failed"); its state is SERVICE_STOPPED. A start
  // that reaches it will not advance any further.
  bool Failed = false;
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // False when the service does not exist or cannot be asked.
  virtual bool Query(const std::string& ServiceName, TServiceStatus& Status) = 0;
  // Ask for a start or a stop and return without waiting for it; false when refused.
  virtual bool Start(const std::string& ServiceName) = 0;
  virtual bool Stop(const std::string& ServiceName) = 0;
  // True once a call found that no service manager runs on this machine (a container or chroot
  // that systemd did not boot): every call fails from then on without asking again.
  virtual bool ManagerAbsent() const { return false; }
};

class SystemdServiceControl : public ServiceControl {
 public:
  // The program run: KELVARA_SYSTEMCTL when set, else /usr/bin/systemctl.
  static std::string Program();

  bool Query(const std::string& ServiceName, TServiceStatus& Status) override;
  bool Start(const std::string& ServiceName) override;
  bool Stop(const std::string& ServiceName) override;
  // systemctl said "System has not been booted with systemd".
  bool ManagerAbsent() const override { return notBooted_; }

  // systemd's ActiveState as a service state: inactive and failed 1, activating 2,
  // deactivating 3, active and reloading 4, anything else SERVICE_STATE_UNKNOWN.
  static int StateOfActiveState(const std::string& ActiveState);

 private:
  // Runs the program with Arguments; true when it exited with 0. Output receives its
  // standard output and error (its complaints never reach the caller's standard error).
  bool RunSystemctl(const std::vector<std::string>& Arguments, std::string* Output);

  std::atomic<bool> notBooted_{false};
};

inline constexpr int kServiceWaitPollMs = 50;
inline constexpr int kServiceWaitLimitMs = 10000;

bool QueryServiceState(ServiceControl& Control, const std::string& ServiceName,
                       TServiceStatus& Status);
// Ask for the start (stop), then poll until the service runs (stopped), the query fails, it
// failed, or 10 s passed; true when the last state read was the one waited for.
bool StartServiceAndWait(ServiceControl& Control, const std::string& ServiceName);
bool StopServiceAndWait(ServiceControl& Control, const std::string& ServiceName);

}  // namespace kelvara::platform
