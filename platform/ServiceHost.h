// Stands in for the Windows service framework and the service control manager. A service
// program run from a terminal (or by systemd) runs in the foreground: Start, then wait until
// SIGTERM or SIGINT, which is the stop request, then Stop. The switches "INSTALL" and
// "UNINSTALL" write or remove the program's systemd unit instead; "SILENT" suppresses messages.
// The unit folder is /etc/systemd/system unless KELVARA_SYSTEMD_DIR names another one; while
// dpkg installs into another root ($DPKG_ROOT) it is the one below that root, and the unit names
// the program by its path on the installed system. A unit the program's package ships
// (/lib/systemd/system) runs the service instead: INSTALL and UNINSTALL then change nothing.
// Thread rules: one ServiceHost per process; Run and every handler run on the main thread;
// WakeMainThread may be called from any thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace kelvara::platform {

struct ServiceDefinition {
  std::string name;         // the unit is <name>.service
  std::string description;  // the unit's Description=
};

struct ServiceHandlers {
  // Starts the service; an exception reports the start as failed (event log, standard error and
  // exit status 1).
  std::function<void()> start;
  // Stops the service; returns once it has stopped.
  std::function<void()> stop;
  // Runs on the main thread after WakeMainThread was called (work handed over by other threads).
  std::function<void()> wake;
};

struct ServiceSwitches {
  bool install = false;
  bool uninstall = false;
  bool silent = false;
  bool help = false;    // "HELP", "H" or "?"
  std::string unknown;  // the first argument that is none of these, empty when there is none
  // Switches that exclude each other ("INSTALL and UNINSTALL"), empty when there are none.
  std::string conflict;
};

// The switches of a command line: "INSTALL", "UNINSTALL", "SILENT" and the request for help
// ("HELP", "H", "?"), each in any letter case, bare or after "-", "--" or "/". A service program
// answers help with its usage, and an unknown argument or a conflict with its usage on standard
// error and exit status 2, before it creates anything; Run refuses both too.
ServiceSwitches ParseServiceSwitches(int argc, const char* const* argv);

class ServiceHost {
 public:
  ServiceHost(ServiceDefinition definition, ServiceHandlers handlers);
  ~ServiceHost();
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // Installs, uninstalls or runs the service as the command line says; the exit status (2 for a
  // command line with an unknown argument, a conflict or a request for help, which the program
  // answers; 1 when the service failed).
  int Run(int argc, const char* const* argv);

  // Asks the main thread to run the wake handler soon. Async-signal-safe.
  void WakeMainThread();
  // Ends a running service with a failure it cannot carry on after: the main loop runs the stop
  // handler, reports `reason` (event log and standard error) and Run returns 1. The first
  // reason counts. Any thread.
  void Fail(const std::string& reason);
  // Runs the wake handler when a wake is pending; for handlers that wait on the main thread.
  void ProcessRequests();
  bool StopRequested() const;

  // The unit folder and the unit file of this service.
  static std::filesystem::path UnitFolder();
  std::filesystem::path UnitFile() const;
  // The unit text that Install writes for the given program; it names the home KELVARA_HOME
  // gives at install time (see HomeEnvironment).
  std::string UnitText(const std::filesystem::path& program) const;
  // The unit's "Environment=KELVARA_HOME=..." line when KELVARA_HOME is set, else empty.
  static std::string HomeEnvironment();

  // The unit of the service `name` that its package ships (lib/systemd/system/<name>.service
  // below SystemRoot()) when it is installed, else an empty path.
  static std::filesystem::path PackagedUnit(const std::string& name);
  // The KELVARA_HOME that the unit systemd runs for the service `name` sets: the last one the
  // unit (an administrator's own in UnitFolder(), else the package's) and its drop-ins
  // (UnitFolder()/<name>.service.d/*.conf, by their names) give; empty when none gives one.
  static std::string UnitHomeVariable(const std::string& name);
  // The same reading of the unit file `unit` (the one the caller knows will run) and of the
  // service's drop-ins; the packages' maintainer scripts ask it through kvbregistry, so that
  // they and the programs take one home from a unit, quotes and blanks included.
  static std::string UnitHomeVariable(const std::string& name, const std::filesystem::path& unit);
  // With the package's unit installed, INSTALL and UNINSTALL change nothing and say why (unless
  // SILENT): "The <whose> package's unit ... runs this <whose>, on its home <home>: ...". The
  // exit status, 0 for INSTALL and 1 for UNINSTALL; -1 when no package's unit is installed (or
  // the switches are none of the two), and the caller goes on.
  static int LeaveToPackagedUnit(const std::string& name, const ServiceSwitches& sw, const std::string& whose,
                                 const std::string& package, const std::filesystem::path& home);

  // Writes or removes the unit; false with `error` set on failure.
  bool Install(std::string& error) const;
  bool Uninstall(std::string& error) const;

 private:
  int RunForeground(bool silent);
  bool DrainWakePipe();

  ServiceDefinition definition_;
  ServiceHandlers handlers_;
  int wakePipe_[2] = {-1, -1};
  std::mutex failureLock_;
  std::string failure_;  // the reason given to Fail, empty while the service is well
};

}  // namespace kelvara::platform
