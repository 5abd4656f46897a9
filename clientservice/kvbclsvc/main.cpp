// The client service program "kvbclsvc": runs the jobs of config.xml unattended in the
// foreground until SIGTERM or SIGINT, or with "INSTALL" / "UNINSTALL" writes or removes its
// systemd unit. Its files live in its home (ClientServiceHomeRule of code/KelvaraHome.h:
// KELVARA_HOME, else the home its package records, else the program's folder).
// For tests, KELVARA_CLSVC_PASS_MS shortens the scan thread's pass (normally 2000 ms; the first
// scan then comes after 5 passes and the next every 30), KELVARA_CLSVC_FIRST_SCAN_MS and
// KELVARA_CLSVC_SCAN_MS set those two apart, and KELVARA_CLSVC_CLOCK_SHIFT_S moves the clock
// the schedule is judged by.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>

#include "clientservice/EngineSession.h"
#include "clientservice/KelvaraClientService.h"
#include "code/KelvaraHome.h"
#include "platform/ProgramPaths.h"
#include "platform/ServiceHost.h"
#include "platform/ServiceUsage.h"

namespace {

int PositiveSetting(const char* name, int fallback) {
  if (const char* text = std::getenv(name)) {
    int value = std::atoi(text);
    if (value > 0) return value;
  }
  return fallback;
}

kelvara::platform::ServiceUsage Usage() {
  using namespace kelvara::platform;
  return {"kvbclsvc",
          kelvara::kClientServiceName,
          "the backup jobs of config.xml unattended",
          "writes that unit",
          "removes it",
          "Files: config.xml (the server, account and jobs), jobhistory.xml, backuphistory.xml and,\n"
          "while a job runs, runinprogress.xml, in the client service's home; each job's activity\n"
          "log in the log folder its job names. The home is KELVARA_HOME when set, else the home\n"
          "recorded as InstallDir of \"Software\\KelvaraBackup Client Service\", else, when none is\n"
          "recorded, the program's folder. A recorded home that is missing, that this user may\n"
          "not enter or that holds no kvbclsvc.home (the mark its package writes there; is its\n"
          "disk mounted?) is refused, also when KELVARA_HOME names it (as the unit does): the\n"
          "client service says so and does not start, and creates nothing. It says at its start\n"
          "which home it takes. While it runs it holds a lock on the home folder: a second\n"
          "kvbclsvc on the same home says so and does not start. When the home's path no longer\n"
          "leads to that folder (a disk mounted over it, the folder moved away), it ends with\n"
          "exit status 1 and the reason before it starts a job, writes a history or scans again.\n"
          "The client service package's home is /var/lib/kelvarabackup-clientservice: its unit\n"
          "(/lib/systemd/system/KelvaraClientService.service) runs the client service there, and\n"
          "so does kvbclsvc started by hand (where systemd does not run, for one). With the\n"
          "package installed, INSTALL and UNINSTALL change nothing and name the unit's home.\n",
          {{"KELVARA_HOME", "the folder of its files instead of the recorded home; INSTALL\n"
                           "writes it into the unit"},
           {"KELVARA_REGISTRY", "the registry store's folder instead of /etc/kelvara, where the\n"
                                "link key (LinkKey of Software\\KelvaraBackup) is read"},
           SystemdDirVariable(),
           {"DPKG_ROOT", "while dpkg installs into another root: the unit goes below it,\n"
                         "and the recorded home is looked up below it"},
           SystemRootVariable(),
           ShmPrefixVariable(),
           {"HOME, XDG_CONFIG_HOME,\nXDG_DATA_HOME",
            "the folders of the jobs' folder macros (<MY_DOCUMENTS>,\n"
            "<APPDATA>, <LOCAL_APPDATA>, ...)"},
           {"KELVARA_MOUNT_TABLE", "a file read in place of /proc/self/mountinfo to find where\n"
                                  "a job folder's share (//host/share) is mounted as CIFS"},
           {"XDG_RUNTIME_DIR", "its gvfs folder holds the user's desktop mounts of shares\n"
                              "(default /run/user/<uid>)"},
           {"KELVARA_BACKUP_WORKERS", "the worker threads of a backup (1 to 64; default one per\n"
                                     "core, at most 16)"},
           {"KELVARA_CLSVC_PASS_MS, KELVARA_CLSVC_FIRST_SCAN_MS, KELVARA_CLSVC_SCAN_MS,\n"
            "KELVARA_CLSVC_CLOCK_SHIFT_S",
            "the scan timing and clock, for tests"}}};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelvara;
  if (const int status = platform::AnswerHelpOrUnknownArgument(argc, argv, Usage()); status >= 0)
    return status;
  try {
    TScanTiming timing =
        TScanTiming::Scaled(PositiveSetting("KELVARA_CLSVC_PASS_MS", TScanTiming{}.PassMilliseconds));
    timing.FirstScanMilliseconds =
        PositiveSetting("KELVARA_CLSVC_FIRST_SCAN_MS", timing.FirstScanMilliseconds);
    timing.ScanIntervalMilliseconds =
        PositiveSetting("KELVARA_CLSVC_SCAN_MS", timing.ScanIntervalMilliseconds);
    TJobScanner::Clock clock = NowDateTime;
    if (const char* shift = std::getenv("KELVARA_CLSVC_CLOCK_SHIFT_S")) {
      double days = std::atof(shift) / 86400.0;
      clock = [days] { return NowDateTime() + days; };
    }

    platform::ServiceSwitches switches = platform::ParseServiceSwitches(argc, argv);
    // The package's unit runs the client service on the unit's home: a unit written into
    // /etc/systemd/system would take its place.
    if (!platform::ServiceHost::PackagedUnit(kClientServiceName).empty()) {
      const std::string unitHome = platform::ServiceHost::UnitHomeVariable(kClientServiceName);
      const std::filesystem::path home =
          unitHome.empty() ? FindHome(ClientServiceHomeRule(), false).Folder : std::filesystem::path(unitHome);
      if (const int status = platform::ServiceHost::LeaveToPackagedUnit(
              kClientServiceName, switches, "client service", "kelvarabackup-clientservice", home);
          status >= 0)
        return status;
    }
    bool run = !switches.install && !switches.uninstall;
    TKelvaraHome home;
    TKelvaraHomeLock homeLock;
    if (run) {
      home = FindHome(ClientServiceHomeRule());
      if (!home.Refusal.empty())
        throw EKelvaraHomeRefused(home.Refusal + " Nothing was created; the client service does not start.");
      if (!switches.silent)
        std::printf("kvbclsvc: %s\n", HomeAnnouncement(ClientServiceHomeRule(), home).c_str());
      std::fflush(stdout);
      // Two services on one home would both run each job, write the same histories, and the
      // first to end would take the status block the other still uses: the second is refused
      // before it touches either.
      if (std::string failure; !homeLock.Take(home.Folder, failure)) {
        const std::string folder = std::filesystem::absolute(home.Folder).lexically_normal().string();
        throw EKelvaraHomeRefused(
            failure.empty() ? "The client service's home " + folder +
                                  " is in use by another client service; this client service does not start."
                            : "The client service's home " + folder + " cannot be locked: " + failure +
                                  "; this client service does not start.");
      }
    }
    // The host is made before its handlers can run; the main thread's queue wakes it.
    std::atomic<platform::ServiceHost*> hostRef{nullptr};
    TServiceMainThread mainThread([&hostRef] {
      if (platform::ServiceHost* host = hostRef.load()) host->WakeMainThread();
    });
    std::unique_ptr<TKelvaraClientService> service;
    std::unique_ptr<TEngineClientSession> session;
    if (run) {
      service = std::make_unique<TKelvaraClientService>(home.Folder, timing, clock);
      session = std::make_unique<TEngineClientSession>(*service, mainThread,
                                                       [&mainThread] { mainThread.ProcessPending(); });
    }
    platform::ServiceHost host({kClientServiceName, kClientServiceDescription},
                               {[&] { service->ServiceStart(); },
                                [&] { service->ServiceStop(); },
                                [&] { mainThread.ProcessPending(); }});
    hostRef = &host;
    // The lock outlives the service, which may still end a job as it goes; the host may not.
    if (service)
      service->SetHomeGuard([&homeLock, &home] { return homeLock.Moved(ClientServiceHomeRule(), home.Folder); },
                            [&hostRef](const std::string& reason) {
                              if (platform::ServiceHost* h = hostRef.load()) h->Fail(reason);
                            });
    int status = host.Run(argc, argv);
    hostRef = nullptr;
    session.reset();
    service.reset();
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvbclsvc: %s\n", e.what());
    return 1;
  }
}
