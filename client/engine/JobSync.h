// Synchronisation of server-managed ("deployed") job files with the server's list: which local
// jobs are current, which must be fetched, which the server no longer manages, and how the
// fetched job texts replace the local files. The plan is made from the server's stamps, the
// texts are collected, and only then are files touched, each written atomically; a failed or
// empty answer never deletes a local job. TKelvaraJobSync works on the job list it is given and
// belongs to one thread. The session thread's DoFetchJobs is defined here too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "code/DateUtils.h"
#include "code/KelvaraTypes.h"

namespace kelvara {

// Job files keep modification times to the millisecond: two stamps are the same when they
// agree at that resolution.
bool SameJobStamp(TDateTime a, TDateTime b);

class TKelvaraJobSync {
 public:
  struct TFetch {
    uint64_t JobUID = 0;
    TDateTime Stamp = 0;
    const TKelvaraBackupJob* Local = nullptr;  // the local job it replaces; null for a new one
    std::string Data;                          // the job's XML from the server
  };

  // `folder` with a trailing separator; `local` the jobs of that folder, each with FileName.
  TKelvaraJobSync(std::string folder, const TKelvaraTypedList<TKelvaraBackupJob>& local);

  // One job the server lists for the account.
  void AddStamp(uint64_t jobUID, TDateTime lastModified);
  std::vector<TFetch>& Fetches() { return fetches_; }

  // Removes the server-managed jobs the server no longer lists (only when it listed any) and
  // writes every fetched job that came with a text; true when a job file changed.
  bool Apply();

 private:
  bool WriteJob(const TFetch& fetch);
  std::string FreeNameFor(const std::string& title) const;

  std::string folder_;
  const TKelvaraTypedList<TKelvaraBackupJob>& local_;
  std::vector<bool> matched_;
  std::vector<TFetch> fetches_;
  size_t listed_ = 0;
};

}  // namespace kelvara
