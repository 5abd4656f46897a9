// The client service's "config.xml": the server, the account and the jobs to run. The service
// only reads it (the client-service package's configuration step writes it); since it holds the
// account password it must be private to its owner.
// One object per thread; LoadFromFile replaces everything that was loaded before.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "code/KelvaraTypes.h"

namespace kelvara {

class TXMLParser;
class TXMLTag;

constexpr uint16_t kClientServiceDefaultPort = 17017;

class TKelvaraClientServiceConfig {
 public:
  std::string Host;
  uint16_t Port = kClientServiceDefaultPort;
  std::string UserName;
  std::string Password;

  // Without the file: no jobs, empty host, user and password, default port. A root other than
  // "config" raises code 1 "Invalid Configuration File."; a job that fails to load raises its
  // own error. A bad "authinfo" keeps the fields decoded before the fault.
  void LoadFromFile(const std::filesystem::path& fileName);

  size_t JobCount() const { return jobs_.size(); }
  TKelvaraBackupJob* Job(size_t index) const { return jobs_.at(index).get(); }
  void Clear();
  // Adds the job, replacing a job with the same id.
  void AddJob(std::unique_ptr<TKelvaraBackupJob> job);
  // Writes "authinfo" (left out while Host is empty) and the jobs as a new file, mode 0600; a
  // failure leaves the old file as it was.
  void SaveToFile(const std::filesystem::path& fileName) const;

  // The "authinfo" value text for the four fields (what an outside program writes).
  static std::string EncodeAuthInfo(const std::string& host, const std::string& user,
                                    const std::string& password, uint16_t port);

 private:
  void ClearAccount();
  void DecodeAuthInfo(const std::string& value);

  std::vector<std::unique_ptr<TKelvaraBackupJob>> jobs_;
};

// True when the file is accessible to its owner only (no group or other bits); `mode` gets the
// permission bits. A missing file counts as private.
bool IsPrivateFile(const std::filesystem::path& fileName, unsigned& mode);

// The document element of the service's XML files: the first top-level element that is not a
// declaration or a comment; null when there is none.
const TXMLTag* DocumentElement(const TXMLParser& parser);

}  // namespace kelvara
