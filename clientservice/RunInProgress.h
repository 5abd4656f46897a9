// The record of the job the client service is running, "runinprogress.xml" beside its history
// files, kept from the run's start to its end. It is written to a temporary name, flushed and
// renamed, so it survives the service being killed or the machine stopping; found at the next
// start, it names a run that never ended, and what that run left undone can be put right: its
// history line, the end of its log and the job's last start as it was before. One object per
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "code/DateUtils.h"

namespace kelvara {

struct TRunInProgress {
  int64_t JobID = 0;
  std::string Title;
  TDateTime Started = 0;
  // The run's HTML log; empty when the job keeps none.
  std::string LogFile;
  bool LogAppend = false;
  // The job's last start before this run, as the job history held it.
  bool HadLastRun = false;
  TDateTime PreviousLastRun = 0;
};

class TRunInProgressFile {
 public:
  explicit TRunInProgressFile(std::filesystem::path fileName) : fileName_(std::move(fileName)) {}

  // Throws when the record cannot be written.
  void Save(const TRunInProgress& run);
  // False when there is no record; throws for one that cannot be read.
  bool Load(TRunInProgress& run) const;
  // Throws std::system_error when the removal cannot be flushed to disk (a crash may then
  // bring the record back).
  void Remove();

  const std::filesystem::path& FileName() const { return fileName_; }

 private:
  std::filesystem::path fileName_;
};

}  // namespace kelvara
