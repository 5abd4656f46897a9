// The client service program "kvbclsvc": runs the jobs of config.xml unattended in the
// foreground until SIGTERM or SIGINT, or with "INSTALL" / "UNINSTALL" writes or removes its
// systemd unit. Its files live beside the program (KELVARA_HOME when set).
// KELVARA_CLSVC_PASS_MS shortens the scan thread's pass interval (normally 2000 ms).
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "clientservice/KelvaraClientService.h"
#include "platform/ProgramPaths.h"
#include "platform/ServiceHost.h"

int main(int argc, char** argv) {
  using namespace kelvara;
  try {
    int passMs = 2000;
    if (const char* text = std::getenv("KELVARA_CLSVC_PASS_MS")) {
      int value = std::atoi(text);
      if (value > 0) passMs = value;
    }
    platform::ServiceSwitches switches = platform::ParseServiceSwitches(argc, argv);
    std::unique_ptr<TKelvaraClientService> service;
    if (!switches.install && !switches.uninstall)
      service = std::make_unique<TKelvaraClientService>(platform::ProgramHome(), passMs);
    platform::ServiceHost host({kClientServiceName, kClientServiceDescription},
                               {[&] { service->ServiceStart(); },
                                [&] { service->ServiceStop(); }, [] {}});
    return host.Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvbclsvc: %s\n", e.what());
    return 1;
  }
}
