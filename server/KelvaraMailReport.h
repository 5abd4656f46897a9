// One e-mail of the server: the daily HTML status report (its fragments written by the mail
// report library, bound by name from the program folder) or a short test message, sent with
// a minimal SMTP client (STARTTLS when offered, AUTH PLAIN when a user is set). A
// TKelvaraMailReport belongs to one thread at a time and opens its own database objects; the
// library binding is shared and guarded by its own lock.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvara {

// Binds the seven procedures of the mail report library found in `folder`; false (and nothing
// bound) when it cannot be loaded. The program folder is tried once on first use.
bool LoadMailReportLibrary(const std::filesystem::path& folder);
void UnloadMailReportLibrary();
bool MailReportLibraryLoaded();

// The computer's name, at most 16 characters; throws std::system_error on failure.
std::string GetLocalComputerName();

class TKelvaraMailReport {
 public:
  std::string SMTPServer;
  int32_t SMTPPort = 0;  // 0 means 25
  std::vector<std::string> Body;
  // The first is the To recipient, the others Cc.
  std::vector<std::string> Recipients;
  // AUTH PLAIN when the user is not empty.
  std::string SMTPUser;
  std::string SMTPPassword;
  std::string LastError;
  std::filesystem::path ConfigFolder;
  std::string Subject;
  // False when only partially successful and failed backups are listed.
  bool ListSuccessfulBackups = true;
  bool TestMessage = false;
  bool Success = false;
  // Seconds the SMTP dialogue waits for the server at each step.
  uint32_t SocketTimeout = 30;

  const std::string& Sender() const { return sender_; }
  // An address with "<" is kept as it is, another non-empty one is wrapped in angle brackets.
  void SetSender(const std::string& address);

  // Builds and sends the message; never throws: sets Success, or clears it and sets LastError.
  void Send();
  // Writes the report of the last 24 hours into `textFileName`; throws EKelvaraException.
  void BuildReport(const std::filesystem::path& configFolder,
                   const std::filesystem::path& textFileName);
  // The SMTP dialogue; throws EKelvaraException (901 for the server's refusals).
  void SendMail();

  // Total bytes and number of the "*.kvb" files one folder level below `storageFolder`.
  static void GetArchiveUsage(const std::filesystem::path& storageFolder, int64_t& totalSize,
                              int64_t& fileCount);

 private:
  std::string sender_;
};

}  // namespace kelvara
