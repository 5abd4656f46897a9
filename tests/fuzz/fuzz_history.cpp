// The client service's history files over any content: "jobhistory.xml" loads what it can and
// saves, "backuphistory.xml" takes a new line in place. Both swallow their own failures, so
// nothing may escape them at all. The record of a run in progress, read at the service's start,
// is either refused with an exception or read whole, and what it read saves and reads back the
// same.
#include <exception>

#include "FuzzSupport.h"
#include "clientservice/KelvaraBackupHistory.h"
#include "clientservice/RunInProgress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvara;
  if (size < 1) return 0;
  if (data[0] & 2) {
    auto file = fuzz::WriteScratch("runinprogress.xml", data + 1, size - 1);
    TRunInProgressFile record(file);
    TRunInProgress run;
    try {
      if (!record.Load(run)) std::abort();
    } catch (const std::exception&) {
      return 0;
    }
    record.Save(run);
    TRunInProgress again;
    if (!record.Load(again) || again.JobID != run.JobID || again.Title != run.Title ||
        again.LogFile != run.LogFile || again.LogAppend != run.LogAppend ||
        again.HadLastRun != run.HadLastRun)
      std::abort();
  } else if (data[0] & 1) {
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
