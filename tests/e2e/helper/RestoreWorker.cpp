// A restoring client that a test can kill at any moment:
//   kvb_restore_worker <port> <user> <password> <archive id> <target folder>
// logs in with the client component, views the archive and restores all of it into the target
// folder, answering "overwrite all" to the question about existing files. Prints "restoring"
// when the restore is asked for and "done" when it finished.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "client/engine/RestoreTestSupport.h"
#include "client/engine/KelvaraCSClient.h"

int main(int argc, char** argv) {
  using namespace kelvara;
  if (argc != 6) {
    std::fprintf(stderr, "usage: kvb_restore_worker <port> <user> <password> <archive id> <target>\n");
    return 2;
  }
  try {
    const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
    const TKelvaraArchiveID id = StrToArchiveID(argv[4]);
    test::TRestoreClient c(port);
    c.DefaultAnswer = owOverwriteAll;
    if (!c.Login(argv[2], argv[3])) {
      std::fprintf(stderr, "kvb_restore_worker: login failed\n");
      return 1;
    }
    if (!c.View(id)) {
      std::fprintf(stderr, "kvb_restore_worker: archive contents not available\n");
      return 1;
    }
    std::printf("restoring\n");
    std::fflush(stdout);
    if (!c.RestoreAllTo(id, argv[5])) {
      for (const std::string& line : c.Log) std::fprintf(stderr, "%s\n", line.c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvb_restore_worker: %s\n", e.what());
    return 1;
  }
  std::printf("done\n");
  return 0;
}
