// The backup server program "kelvarasvc": runs the backup service in the foreground until
// SIGTERM or SIGINT, or with "INSTALL" / "UNINSTALL" writes or removes its systemd unit.
// The folder beside the program (KELVARA_HOME when set) holds its config, storage and log.
#include <sys/stat.h>

#include <cstdio>
#include <exception>

#include "platform/ProgramPaths.h"
#include "platform/ServiceHost.h"
#include "server/KelvaraMasterServerClientThread.h"
#include "server/KelvaraMasterServerListenThread.h"
#include "server/KelvaraServerHome.h"
#include "server/KelvaraService.h"

int main(int argc, char** argv) {
  using namespace kelvara;
  // Every user's backups live below the home: nothing the server creates is for other users.
  ::umask(077);
  try {
    TKelvaraService service(platform::ProgramHome());
    platform::ServiceHost host(
        {kServiceName, kServiceDescription},
        {[&] { service.ServiceStart(); }, [&] { service.ServiceStop(); },
         [&] { service.MasterServer().ProcessSynchronized(); }});
    service.MasterServer().SetMainThreadWaker([&host] { host.WakeMainThread(); });
    service.MasterServer().SetThreadFactory(TKelvaraServerThreadSlot::Listener,
                                            TKelvaraMasterServerListenThread::Factory());
    service.MasterServer().SetSessionLimit(
        TKelvaraMasterServerClientThread::ConfiguredSessionLimit());
    int status = host.Run(argc, argv);
    const platform::ServiceSwitches sw = platform::ParseServiceSwitches(argc, argv);
    // The administration tool finds the server's home through this value.
    if (status == 0 && (sw.install || sw.uninstall))
      RecordServerInstallDir(platform::ProgramHome(), sw.install);
    service.MasterServer().SetMainThreadWaker(nullptr);
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvarasvc: %s\n", e.what());
    return 1;
  }
}
