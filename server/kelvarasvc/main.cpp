// The backup server program "kelvarasvc": runs the backup service in the foreground until
// SIGTERM or SIGINT, or with "INSTALL" / "UNINSTALL" writes or removes its systemd unit.
// Its home (ServerHome: KELVARA_HOME, else the recorded home, else the program's folder) holds
// its config, storage and log.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <exception>

#include "code/KelvaraHome.h"
#include "code/Tools.h"
#include "platform/ProgramPaths.h"
#include "platform/ServiceHost.h"
#include "platform/ServiceUsage.h"
#include "server/KelvaraMasterServerClientThread.h"
#include "server/KelvaraMasterServerListenThread.h"
#include "server/KelvaraServerHome.h"
#include "server/KelvaraService.h"

namespace {

kelvara::platform::ServiceUsage Usage() {
  using namespace kelvara::platform;
  return {"kelvarasvc",
          kelvara::kServiceName,
          "the Kelvara Backup server",
          "writes that unit (and records the server's home as InstallDir of\n"
          "\"Software\\KelvaraBackup Server\" in the registry store's machine root, making its\n"
          "config/)",
          "removes the unit and that value",
          "Files: the server's home holds config/ (settings and events databases,\n"
          "kelvarasvc.lock), storage/ (the archives, unless the setting storagefolder names\n"
          "another folder) and log/ (one log file per month), all private to the server's user.\n"
          "The home is KELVARA_HOME when set, else the home recorded as InstallDir of\n"
          "\"Software\\KelvaraBackup Server\", else, when none is recorded, the program's folder.\n"
          "A recorded home that is missing, that this user may not enter or that holds no config/\n"
          "(is its disk mounted?) is refused, also when KELVARA_HOME names it (as the units do):\n"
          "the server says so and does not start, and creates nothing. Any other home is made\n"
          "when missing. The server says at its start which home it takes.\n"
          "The server package's home is /var/lib/kelvarabackup: its unit\n"
          "(/lib/systemd/system/KelvaraService.service) runs the server there, and so does\n"
          "kelvarasvc started by hand (where systemd does not run, for one). With the package\n"
          "installed, INSTALL and UNINSTALL change nothing and name the unit's home.\n",
          {{"KELVARA_HOME", "the server's home instead of the recorded one; INSTALL writes it\n"
                           "into the unit"},
           {"KELVARA_REGISTRY", "the registry store's folder, where INSTALL records the home,\n"
                                "instead of /etc/kelvara"},
           SystemdDirVariable(),
           {"DPKG_ROOT", "while dpkg installs into another root: the unit, the registry\n"
                         "store and the home it records are below it"},
           SystemRootVariable(),
           ShmPrefixVariable(),
           {"LC_ALL, LC_MESSAGES,\nLANG",
            "the first one set chooses the status report's language:\n"
            "German when it starts with \"de\", else English"},
           {"KELVARA_SESSION_LIMIT", "the number of sessions served at once (default 1000)"},
           {"KELVARA_QUEUE_INTERVAL", "seconds between the positions sent to waiting sessions\n"
                                      "(default 10)"},
           {"KELVARA_STATS_FLUSH_MS, KELVARA_PURGE_ROUND_MS, KELVARA_PURGE_INTERVAL_MS,\n"
            "KELVARA_PURGE_PAUSE_MS, KELVARA_REPORT_ROUND_MS, KELVARA_REPORT_INTERVAL_MS,\n"
            "KELVARA_CLEANUP_ROUND_MS, KELVARA_CLEANUP_SCAN_MS, KELVARA_CLEANUP_CHECK_MS,\n"
            "KELVARA_CLEANUP_RECHECK_MS, KELVARA_TRIM_PAUSE_MS, KELVARA_STORE_CHECK_MS",
            "the worker threads' periods in milliseconds, for tests"},
           {"KELVARA_CLEANUP_COUNT_FILE",
            "a file the chunk-store cleanup thread writes its counts of rounds\n"
            "and checked stores to, for tests"}}};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelvara;
  if (const int status = platform::AnswerHelpOrUnknownArgument(argc, argv, Usage()); status >= 0)
    return status;
  const platform::ServiceSwitches sw = platform::ParseServiceSwitches(argc, argv);
  try {
    if (sw.install || sw.uninstall) {
      // The package's unit already runs the server on the unit's home: a unit written into
      // /etc/systemd/system would take its place, and InstallDir is the package's record. The
      // home named is the one the unit gives the server, whatever this command's environment.
      if (!platform::ServiceHost::PackagedUnit(kServiceName).empty()) {
        const std::string unitHome = platform::ServiceHost::UnitHomeVariable(kServiceName);
        const std::filesystem::path home =
            unitHome.empty() ? FindHome(ServerHomeRule(), false).Folder : std::filesystem::path(unitHome);
        return platform::ServiceHost::LeaveToPackagedUnit(kServiceName, sw, "server", "kelvarabackup-server", home);
      }
      // The home the unit will name (KELVARA_HOME) or that the server takes without it; a
      // recorded home that cannot be used is refused here as at the start.
      std::filesystem::path home;
      if (sw.install) home = ServerHome();
      // Writing the unit touches neither the home nor the status block of a server running there.
      platform::ServiceHost host({kServiceName, kServiceDescription}, {});
      const int status = host.Run(argc, argv);
      // The administration tool finds the server's home through this value.
      if (status == 0 && !RecordServerInstallDir(home, sw.install)) {
        std::fprintf(stderr, "kelvarasvc: the server's home %s could not be recorded as InstallDir of "
                             "\"Software\\KelvaraBackup Server\" with its config folder.\n",
                     home.string().c_str());
        return 1;
      }
      return status;
    }
    const TKelvaraHome home = FindHome(ServerHomeRule());
    if (!home.Refusal.empty())
      throw EKelvaraHomeRefused(home.Refusal + " Nothing was created; this server does not start.");
    if (!sw.silent) std::printf("kelvarasvc: %s\n", HomeAnnouncement(ServerHomeRule(), home).c_str());
    std::fflush(stdout);
    // Every user's backups live below the home: nothing the server creates is for other users.
    ::umask(077);
    TKelvaraService service(home.Folder);
    platform::ServiceHost host(
        {kServiceName, kServiceDescription},
        {[&] { service.ServiceStart(); }, [&] { service.ServiceStop(); },
         [&] { service.MasterServer().ProcessSynchronized(); }});
    service.MasterServer().SetMainThreadWaker([&host] { host.WakeMainThread(); });
    service.SetFailureHandler([&host](const std::string& reason) { host.Fail(reason); });
    service.MasterServer().SetThreadFactory(TKelvaraServerThreadSlot::Listener,
                                            TKelvaraMasterServerListenThread::Factory());
    service.MasterServer().SetSessionLimit(
        TKelvaraMasterServerClientThread::ConfiguredSessionLimit());
    const int status = host.Run(argc, argv);
    service.SetFailureHandler(nullptr);
    service.MasterServer().SetMainThreadWaker(nullptr);
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvarasvc: %s\n", OneLineText(e.what()).c_str());
    return 1;
  }
}
