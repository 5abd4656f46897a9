/*
 * Takes the home's lock before anything else, then imports the installer's hand-off, opens the
 * event-log source, builds the master server with its worker threads and turns each server event
 * into one line of the monthly text log. LogMessage is the only writer of that log for the running
 * service: it reopens the file when the month changes or the file is closed, and a failing log is
 * reported to the system's event log once until a write gets through. ServiceStart and ServiceStop
 * drive the master server. AppendLogLine writes the same format for another program without a
 * service object.
 */
#include "server/KelvaraService.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <thread>

#include "code/FileUtils.h"
#include "code/IniText.h"
#include "code/KelvaraHome.h"
#include "server/KelvaraDatabase.h"
#include "server/KelvaraWorkerThreads.h"

namespace kelvara {

namespace {

// Replaces each "%s" of `fmt` in turn by the next argument.
std::string FormatS(std::string fmt, std::initializer_list<std::string> args) {
  // Each argument takes the next "%s" at or after `from`. Extra arguments are dropped by the
  // break, and placeholders left without an argument stay literal in the tail added after the
  // loop: "a %s b %s" with {"x"} gives "a x b %s". Text inside an argument is never searched
  // again, because the search runs on `fmt`, not on `out`.
  std::string out;
  size_t from = 0;
  for (const std::string& a : args) {
    size_t at = fmt.find("%s", from);
    if (at == std::string::npos) break;
    out += fmt.substr(from, at - from);
    out += a;
    from = at + 2;
  }
  out += fmt.substr(from);
  return out;
}

}  // namespace

TKelvaraService::TKelvaraService(const std::filesystem::path& folder)
    : folder_(folder), logFolder_(folder / "log") {
  // When Take fails, the constructor throws here, so a refused server never reaches the
  // installer's file, the event log or the master server. An empty `failure` means another server
  // holds the lock.
  if (std::string failure; !lock_.Take(folder_ / "config", failure)) {
    // Made absolute and normalised so the message names the real folder, even when `folder` was
    // relative.
    const std::filesystem::path home = std::filesystem::absolute(folder_).lexically_normal();
    if (!failure.empty())
      throw EKelvaraHomeRefused("The server's home " + home.string() + " cannot be locked: " + failure +
                                "; this server does not start.");
    throw EKelvaraHomeInUse("The server's home " + home.string() +
                            " is in use by another KelvaraBackup server (it holds " +
                            (home / "config" / kServerLockFileName).string() +
                            "); this server does not start.");
  }
  // Runs only after the lock is held, so a second server that is refused leaves the installer's
  // "options.ini" for the one that owns the home.
  ImportInstallerOptions(folder_);
  RegisterEventLogSource();
  masterServer_ = std::make_unique<TKelvaraMasterServer>();
  // Only registers the factories of the statistics, purge, chunk-cleanup and reporting threads,
  // with any timings set in the environment. The default mail sender and trimmer are used.
  InstallWorkerThreads(*masterServer_, ConfiguredWorkerTimings());
  BindEvents();
}

TKelvaraService::~TKelvaraService() {
  // Reset explicitly before Close, so the shutdown's events still find the log file and the event
  // log alive. The event lambdas capture `this`, so they must not outlive the service.
  masterServer_.reset();  // may still log "Server went offline."
  try {
    // Close may throw when the last lines cannot be written. A destructor must not let that
    // escape, so the reason goes to the system's event log instead.
    logfile_.Close();
  } catch (const std::exception& e) {
    eventLog_->Report(platform::EventType::Error, e.what());
  }
}

void TKelvaraService::RegisterEventLogSource() {
  eventLog_ = std::make_unique<platform::EventLog>(kServiceName);
}

void TKelvaraService::ImportInstallerOptions(const std::filesystem::path& folder) {
  std::filesystem::path file = folder / InstallerOptionsFile;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return;
  try {
    std::string storage = ReadIniValue(ReadFileToString(file), "Config", "StorageFolder");
    if (!storage.empty()) {
      TKelvaraConfigDatabase db;
      db.Open(folder / "config");
      db.SetStorageFolder(storage);
    }
  } catch (...) {
    // The installer's hand-off is best effort; the setting can still be made by hand.
  }
  std::filesystem::remove(file, ec);
}

void TKelvaraService::ServiceStart() {
  // Set again at each start, so a restart writes into the home's "log" folder.
  logFolder_ = folder_ / "log";
  try {
    masterServer_->Start(folder_);
  } catch (const std::exception& e) {
    // A log that cannot be written does not hide the start's own failure (LogMessage does not
    // throw).
    LogMessage(std::string("Server failed to start: ") + e.what());
    // The exception goes on to the caller after the log line, so the host still sees the failed
    // start.
    throw;
  }
}

void TKelvaraService::ServiceStop() {
  masterServer_->Stop();
  // Stopping threads may hand calls to the main thread and wait for them, so the queue is run
  // every 10 ms until all threads have ended. JoinThreads comes only after that, so the join does
  // not block on a thread still waiting for the main thread.
  while (!masterServer_->AllThreadsStopped()) {
    masterServer_->ProcessSynchronized();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  masterServer_->JoinThreads();
}

std::string TKelvaraService::LogFileName(TDateTime when) {
  DateTimeParts p = DecodeDateTime(when);
  char buf[32];
  // Year, then the month zero-padded to two digits: 2027 and 1 give "202701.log", so each month
  // has its own file and the files sort by name.
  std::snprintf(buf, sizeof buf, "%d%.2d.log", p.year, p.month);
  return buf;
}

std::string TKelvaraService::LogLinePrefix(TDateTime when) {
  DateTimeParts p = DecodeDateTime(when);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d-%.2d-%.2d %.2d:%.2d:%.2d  ", p.year, p.month, p.day, p.hour,
                p.minute, p.second);
  return buf;
}

void TKelvaraService::LogMessage(const std::string& text, TDateTime when) {
  try {
    std::filesystem::path file = logFolder_ / LogFileName(when);
    // Reopens at the first write, when the month of `when` names another file, or after a failed
    // write left the file closed.
    if (file != logfile_.Filename() || !logfile_.IsOpen()) {
      try {
        logfile_.Close();
      } catch (const std::exception&) {
        // The old month's file refused its last lines: they go to the new one, with their times.
      }
      // Recreated on each reopen, so a log folder deleted while the service runs comes back.
      MakePrivateFolder(logFolder_);
      logfile_.SetFilename(file);
      logfile_.Open(true);
    }
    logfile_.AddLine(LogLinePrefix(when) + text);
    // A success clears the flag, so the next failure is reported again.
    logFailing_ = false;
  } catch (const std::exception& e) {
    if (!logFailing_)
      eventLog_->Report(platform::EventType::Error,
                        std::string("The server's log cannot be written: ") + e.what());
    logFailing_ = true;
  }
}

void TKelvaraService::AppendLogLine(const std::filesystem::path& logFolder,
                                    const std::string& text, TDateTime when) {
  // Unlike LogMessage, this catches nothing: a folder, open or write failure is thrown to the
  // caller. The file is opened and closed for each single line.
  MakePrivateFolder(logFolder);
  TKelvaraBackupTextLogfile log;
  log.SetFilename(logFolder / LogFileName(when));
  log.Open(true);
  log.AddLine(LogLinePrefix(when) + text);
  log.Close();
}

void TKelvaraService::BindEvents() {
  TKelvaraMasterServer& s = *masterServer_;
  s.OnClientConnect = [this](TKelvaraMasterServerClient& c) {
    LogMessage(FormatS("New client connection from %s.", {c.PeerAddress()}));
  };
  s.OnClientDisconnect = [this](TKelvaraMasterServerClient& c) {
    // The message is chosen in order. A session with a user name was logged in. With no user name
    // and no refusal reason, it was a plain close. Otherwise the refusal is for account creation
    // or, failing that, for a login. Read once into locals, so all branches see the same values.
    const std::string user = c.UserName();
    const std::string refusal = c.RefusalReason();
    if (!user.empty())
      LogMessage(FormatS("User \"%s\" disconnected from the server.", {user}));
    else if (refusal.empty())
      LogMessage(FormatS("Connection from %s has been closed.", {c.PeerAddress()}));
    else if (c.RefusedAccountCreation())
      LogMessage(FormatS("Connection from %s has been closed. The account was not created: %s.",
                         {c.PeerAddress(), refusal}));
    else
      // A refused login says why, so that a filter can be told from a password.
      LogMessage(FormatS("Connection from %s has been closed. The login was refused: %s.",
                         {c.PeerAddress(), refusal}));
  };
  s.OnClientLoggedIn = [this](TKelvaraMasterServerClient& c) {
    LogMessage(FormatS("User \"%s\" has been authenticated successfully.", {c.UserName()}));
  };
  s.OnClientAccCreated = [this](TKelvaraMasterServerClient& c, const std::string& account) {
    LogMessage(FormatS("Account \"%s\" created from IP %s.", {account, c.PeerAddress()}));
  };
  s.OnAdminImpersonate = [this](TKelvaraMasterServerClient&, const std::string& account) {
    LogMessage(FormatS("Administrator impersonated user \"%s\".", {account}));
  };
  s.OnArchiveCreated = [this](TKelvaraMasterServerClient& c, const TKelvaraArchiveID& id,
                              const std::string& text) {
    LogMessage(FormatS("Archive \"%s\" (ID=%s) created for user \"%s\".",
                       {text, ArchiveIDToStr(id), c.UserName()}));
  };
  s.OnArchiveDeleted = [this](TKelvaraMasterServerClient& c, const TKelvaraArchiveID& id,
                              const std::string& text) {
    LogMessage(FormatS("Archive \"%s\" (ID=%s) deleted by user \"%s\".",
                       {text, ArchiveIDToStr(id), c.UserName()}));
  };
  s.OnArchiveRestored = [this](TKelvaraMasterServerClient& c, const TKelvaraArchiveID& id,
                               const std::string& text) {
    LogMessage(FormatS("Archive \"%s\" (ID=%s) restored for user \"%s\".",
                       {text, ArchiveIDToStr(id), c.UserName()}));
  };
  // Purged and dropped archives have no client; the worker threads raise them with the catalogue's
  // descriptor.
  s.OnArchivePurged = [this](const TKelvaraArchiveDescriptor& a) {
    LogMessage(FormatS("Archive \"%s\" (ID=%s) has exceeded its expiry date and was deleted.",
                       {a.FileName, ArchiveIDToStr(a.ArchiveID)}));
  };
  s.OnArchiveDropped = [this](const TKelvaraArchiveDescriptor& a) {
    LogMessage(FormatS("Archive \"%s\" (ID=%s) of user \"%s\" was removed from the catalogue: "
                       "its file is missing from the account's folder.",
                       {a.FileName, ArchiveIDToStr(a.ArchiveID), a.UserName}));
  };
  s.OnBackupFailed = [this](TKelvaraMasterServerClient& c, const std::string& jobName,
                            const std::string& reason) {
    LogMessage(FormatS("Backup \"%s\" of user \"%s\" failed: %s",
                       {jobName, c.UserName(), reason}));
  };
  s.OnSendReportFailed = [this](const std::string& message) {
    LogMessage("Failed to send an email report: " + message);
  };
  s.OnDatabaseProblem = [this](const std::string& text) { LogMessage(text); };
  s.OnOnline = [this] { LogMessage("Server went online."); };
  s.OnOffline = [this] { LogMessage("Server went offline."); };
  // Logged first, so the reason is in the log when the handler runs; no handler may have been set.
  s.OnListenerFailed = [this](const std::string& reason) {
    LogMessage("Server failed: " + reason);
    if (onFailure_) onFailure_(reason);
  };
}

}  // namespace kelvara
