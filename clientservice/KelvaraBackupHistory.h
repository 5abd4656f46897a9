// The client service's two history files: "jobhistory.xml" (each job's last start, rewritten
// whole) and "backuphistory.xml" (one line appended per finished job, in place before the
// closing line). Both swallow their own read and write failures: history must never stop a
// backup. One object per thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "code/DateUtils.h"

namespace kelvara {

class TKelvaraJobHistory {
 public:
  struct Item {
    int64_t JobID = 0;
    TDateTime LastRun = 0;
  };

  // Loads the file at once.
  explicit TKelvaraJobHistory(std::filesystem::path fileName);

  void Load();
  bool GetLastRun(int64_t id, TDateTime& time) const;
  // Updates or appends the item, then saves.
  void SetLastRun(TDateTime time, int64_t id);
  // Removes the item, as for a job that never ran, then saves.
  void ForgetLastRun(int64_t id);
  void Save();

  const std::vector<Item>& Items() const { return items_; }
  const std::filesystem::path& FileName() const { return fileName_; }

 private:
  std::vector<Item> items_;
  std::filesystem::path fileName_;
};

// Job line status values.
constexpr int32_t kHistoryFailure = 0;
constexpr int32_t kHistorySuccess = 1;
constexpr int32_t kHistoryNothingToBackUp = 2;

class TKelvaraBackupHistory {
 public:
  explicit TKelvaraBackupHistory(std::filesystem::path fileName) : fileName_(std::move(fileName)) {}

  void AddEntry(const std::string& backupName, int32_t status, const std::string& errorMessage,
                uint32_t numFiles, int64_t numBytes, TDateTime time);

  // The job line without its line end.
  static std::string FormatEntry(const std::string& backupName, int32_t status,
                                 const std::string& errorMessage, uint32_t numFiles,
                                 int64_t numBytes, TDateTime time);

  const std::filesystem::path& FileName() const { return fileName_; }

 private:
  std::filesystem::path fileName_;
};

}  // namespace kelvara
