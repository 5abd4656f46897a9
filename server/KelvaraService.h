// The backup server's service object: owns the master server and the monthly text log, writes
// one log line per server event, and carries the service's start and stop handlers that the
// daemon host (platform/ServiceHost.h) calls. Creating it imports the installer's "options.ini".
// Thread rules: everything runs on the main thread; server events reach it synchronised.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "code/DateUtils.h"
#include "platform/EventLog.h"
#include "server/KelvaraBackupTextLogfile.h"
#include "server/KelvaraMasterServer.h"
#include "server/KelvaraServerHome.h"

namespace kelvara {

constexpr const char* kServiceName = "KelvaraService";
constexpr const char* kServiceDescription = "Kelvara Backup Service";
constexpr const char* InstallerOptionsFile = "options.ini";

class TKelvaraService {
 public:
  // Imports the installer's options, registers the event-log source, creates the master server
  // with its four worker threads (timings from ConfiguredWorkerTimings) and binds its events to
  // the log. `folder` is the folder beside the program.
  explicit TKelvaraService(const std::filesystem::path& folder);
  ~TKelvaraService();
  TKelvaraService(const TKelvaraService&) = delete;
  TKelvaraService& operator=(const TKelvaraService&) = delete;

  void ServiceStart();
  // Stops the master server and returns once its threads and sessions have ended, running the
  // calls they hand to the main thread meanwhile.
  void ServiceStop();

  // Writes one line to the month's log file of `when` (local time).
  void LogMessage(const std::string& text, TDateTime when);
  void LogMessage(const std::string& text) { LogMessage(text, NowDateTime()); }

  // The month's file name ("202701.log") and a line's prefix ("2027-01-05 08:03:09  ").
  static std::string LogFileName(TDateTime when);
  static std::string LogLinePrefix(TDateTime when);

  // Stores the "StorageFolder" of section "Config" of folder/"options.ini" as the setting
  // storagefolder when it is not empty; the file is deleted in every case, errors are ignored.
  static void ImportInstallerOptions(const std::filesystem::path& folder);

  TKelvaraMasterServer& MasterServer() { return *masterServer_; }
  TKelvaraBackupTextLogfile& KelvaraBackupLogfile() { return logfile_; }
  const std::filesystem::path& LogFolder() const { return logFolder_; }

 private:
  void RegisterEventLogSource();
  void BindEvents();

  std::filesystem::path folder_;
  std::filesystem::path logFolder_;
  std::unique_ptr<platform::EventLog> eventLog_;
  // Declared before the master server, so the log outlives the events of its shutdown.
  TKelvaraBackupTextLogfile logfile_;
  std::unique_ptr<TKelvaraMasterServer> masterServer_;
  // Held from the start to the end of the service: others see that a server runs here.
  TKelvaraServerLock lock_;
};

}  // namespace kelvara
