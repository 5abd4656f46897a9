// The client service's "config.xml" reader over any file: it loads or refuses cleanly.
#include "FuzzSupport.h"
#include "clientservice/svcconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvara;
  auto file = fuzz::WriteScratch("config.xml", data, size);
  fuzz::ExpectCleanRefusal([&] {
    TKelvaraClientServiceConfig config;
    config.LoadFromFile(file);
    for (size_t i = 0; i < config.JobCount(); ++i) config.Job(i)->GetStringValue();
  });
  return 0;
}
