// The job file reader over any file: a job loads or the file is refused cleanly. A job that
// loaded must save and load again to the same file.
#include <cstdlib>

#include "FuzzSupport.h"
#include "code/FileUtils.h"
#include "code/KelvaraTypes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvara;
  auto file = fuzz::WriteScratch("input.kvbjob", data, size);
  fuzz::ExpectCleanRefusal([&] {
    TKelvaraBackupJob job;
    job.LoadFromFile(file.string());
    auto saved = fuzz::Scratch() / "saved.kvbjob";
    job.SaveToFile(saved.string());
    TKelvaraBackupJob again;
    try {
      again.LoadFromFile(saved.string());
    } catch (const std::exception&) {
      std::abort();  // a job the reader took was saved in a form it refuses
    }
    auto resaved = fuzz::Scratch() / "resaved.kvbjob";
    again.SaveToFile(resaved.string());
    if (ReadFileToString(saved.string()) != ReadFileToString(resaved.string())) std::abort();
  });
  return 0;
}
