// The client service's history files over any content: "jobhistory.xml" loads what it can and
// saves, "backuphistory.xml" takes a new line in place. Both swallow their own failures, so
// nothing may escape them at all.
#include "FuzzSupport.h"
#include "clientservice/KelvaraBackupHistory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvara;
  if (size < 1) return 0;
  if (data[0] & 1) {
    auto file = fuzz::WriteScratch("jobhistory.xml", data + 1, size - 1);
    TKelvaraJobHistory history(file);
    history.SetLastRun(45000.5, 42);
    TDateTime t = 0;
    TKelvaraJobHistory again(file);
    if (!again.GetLastRun(42, t)) std::abort();
  } else {
    auto file = fuzz::WriteScratch("backuphistory.xml", data + 1, size - 1);
    TKelvaraBackupHistory history(file);
    history.AddEntry("job", kHistorySuccess, "", 3, 100, 45000.5);
  }
  return 0;
}
