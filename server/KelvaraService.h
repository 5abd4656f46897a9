// The backup server's service object: owns the master server and the monthly text log, writes
// one log line per server event, and carries the service's start and stop handlers that the
// daemon host (platform/ServiceHost.h) calls. Creating it imports the installer's "options.ini".
// Thread rules: everything runs on the main thread; server events reach it synchronised.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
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

// Thrown when the server's home is held by another running server.
class EKelvaraHomeInUse : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TKelvaraService {
 public:
  // Takes the home's lock first: when another server holds it, throws EKelvaraHomeInUse, and
  // when the lock cannot be had at all EKelvaraHomeRefused with the system's reason, before
  // anything is opened or written (no database, no status block, no log). Then imports the
  // installer's options, registers the event-log source, creates the master server with its
  // four worker threads (timings from ConfiguredWorkerTimings) and binds its events to the log.
  // `folder` is the folder beside the program.
  explicit TKelvaraService(const std::filesystem::path& folder);
  ~TKelvaraService();
  TKelvaraService(const TKelvaraService&) = delete;
  TKelvaraService& operator=(const TKelvaraService&) = delete;

  // Starts the master server; a failed start is written to the log before the exception goes on.
  void ServiceStart();
  // Stops the master server and returns once its threads and sessions have ended, running the
  // calls they hand to the main thread meanwhile.
  void ServiceStop();
  // Called (on the main thread) with the reason when the running server can no longer do its
  // job (its listener failed); the reason is in the log by then. The program ends the service.
  void SetFailureHandler(std::function<void(const std::string& reason)> handler) {
    onFailure_ = std::move(handler);
  }

  // Writes one line to the month's log file of `when` (local time) at once. A log that cannot
  // be written does not fail the event it records: the reason goes to the system's event log
  // (once until a line gets through again) and the line waits for the next write.
  void LogMessage(const std::string& text, TDateTime when);
  void LogMessage(const std::string& text) { LogMessage(text, NowDateTime()); }

  // Appends one line to the month's log of `logFolder` as the service writes it, for another
  // program working on the server's home (the administration tool). The file is opened for
  // appending only, so the line lands whole beside the running service's.
  static void AppendLogLine(const std::filesystem::path& logFolder, const std::string& text,
                            TDateTime when = NowDateTime());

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

  // Taken first and released last: others see that a server runs here, and a second server on
  // the same home refuses before it touches anything.
  TKelvaraServerLock lock_;
  std::filesystem::path folder_;
  std::filesystem::path logFolder_;
  std::unique_ptr<platform::EventLog> eventLog_;
  // Declared before the master server, so the log outlives the events of its shutdown.
  TKelvaraBackupTextLogfile logfile_;
  bool logFailing_ = false;  // the last write to the log failed and was reported
  std::unique_ptr<TKelvaraMasterServer> masterServer_;
  std::function<void(const std::string& reason)> onFailure_;
};

}  // namespace kelvara
