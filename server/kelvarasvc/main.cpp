// The backup server program "kelvarasvc": runs the backup service in the foreground until
// SIGTERM or SIGINT, or with "INSTALL" / "UNINSTALL" writes or removes its systemd unit.
// Its home (ServerHome: KELVARA_HOME, else the recorded home, else the program's folder) holds
// its config, storage and log.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <exception>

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
          "\"Software\\KelvaraBackup Server\" in the registry store's machine root)",
          "removes the unit and that value",
          "Files: the server's home holds config/ (settings and events databases,\n"
          "kelvarasvc.lock), storage/ (the archives, unless the setting storagefolder names\n"
          "another folder) and log/ (one log file per month), all private to the server's user.\n"
          "The home is KELVARA_HOME when set, else the home recorded as InstallDir of\n"
          "\"Software\\KelvaraBackup Server\" when it holds config/, else the program's folder.\n"
          "The server package's home is /var/lib/kelvarabackup: its unit\n"
          "(/lib/systemd/system/KelvaraService.service) runs the server there, and so does\n"
          "kelvarasvc started by hand (where systemd does not run, for one). With the package\n"
          "installed, INSTALL and UNINSTALL change nothing.\n",
          {{"KELVARA_HOME", "the server's home instead of the recorded one; INSTALL writes it\n"
                           "into the unit"},
           {"KELVARA_REGISTRY", "the registry store's folder, where INSTALL records the home,\n"
                                "instead of /etc/kelvara"},
           SystemdDirVariable(),
           {"DPKG_ROOT", "while dpkg installs into another root: the unit, the registry\n"
                         "store and the home it records are below it"},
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
            "KELVARA_CLEANUP_RECHECK_MS, KELVARA_TRIM_PAUSE_MS",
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
      // The package's unit already runs the server on the package's home: a unit written into
      // /etc/systemd/system would take its place, and InstallDir is the package's record.
      if (const std::filesystem::path unit = PackagedServiceUnit(); !unit.empty()) {
        if (!sw.silent) {
          const std::string said = "The server package's unit " + platform::InstalledPath(unit).string() +
                                   " runs this server, on its home " +
                                   platform::InstalledPath(ServerHome()).string() + ": " +
                                   (sw.install ? "INSTALL wrote no unit and recorded nothing."
                                               : "UNINSTALL removed nothing; removing the package "
                                                 "kelvarabackup-server removes the service.");
          std::fprintf(sw.install ? stdout : stderr, "%s\n", said.c_str());
        }
        return sw.install ? 0 : 1;
      }
      // Writing the unit touches neither the home nor the status block of a server running there.
      platform::ServiceHost host({kServiceName, kServiceDescription}, {});
      const int status = host.Run(argc, argv);
      // The administration tool finds the server's home through this value.
      if (status == 0) RecordServerInstallDir(ServerHome(), sw.install);
      return status;
    }
    // Every user's backups live below the home: nothing the server creates is for other users.
    ::umask(077);
    TKelvaraService service(ServerHome());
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
    std::fprintf(stderr, "kelvarasvc: %s\n", e.what());
    return 1;
  }
}
