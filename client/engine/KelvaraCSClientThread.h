// TKelvaraCSClientThread: one session of TKelvaraCSClient with the backup server. It connects,
// agrees on the protocol version, waits in the server's queue, then runs the component's queued
// commands one at a time, sending a keep-alive when idle. It owns its socket (through
// TKelvaraNetworkThread); the component owns and joins it. Other threads may only call
// Terminate, set AbortRequested, AbortSocket and read State/Busy.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/engine/KelvaraCSClient.h"
#include "client/engine/KelvaraRestoreWriter.h"
#include "client/engine/RestorePipeline.h"
#include "code/KelvaraCS.h"
#include "code/KelvaraCSRecords.h"
#include "code/KelvaraRestoreRecords.h"

namespace kelvara {

class TKelvaraSFXWriter;

// The client puts at most this many characters into a text field of the login record, so the
// server always finds a terminator.
inline constexpr size_t kLoginFieldChars = 63;

// Session states.
enum : uint8_t {
  ssCreated = 1,
  ssConnected = 2,
  ssLoggingIn = 4,
  ssLoggedIn = 5,
};

// The error code a failure event carries for an exception: its own code for a protocol
// exception, 777 for a socket failure, 1 for anything else.
int32_t ErrorCodeOf(const std::exception& e);

// The connection status of OnConnectionResult for a failed connect.
int32_t ConnectionStatusOf(const std::exception& e);

// Splits a command's argument text at every CR (exactly one separator between arguments, so
// empty arguments keep their place); `count` > 0 makes the last part take the rest of the text.
std::vector<std::string> SplitCommandArguments(const std::string& args, size_t count = 0);

class TKelvaraCSClientThread : public TKelvaraNetworkThread {
 public:
  TKelvaraCSClientThread(TKelvaraCSClient& client, std::unique_ptr<TClientThreadSocket> socket);
  ~TKelvaraCSClientThread() override;

  uint8_t State() const { return state_.load(); }
  bool Busy() const { return busy_.load(); }
  // The server's address once connected, else empty; any thread.
  std::string PeerAddress() const {
    std::lock_guard<std::mutex> lock(peer_address_lock_);
    return peer_address_;
  }

  // A handler of one queued command; the argument is the command's argument text.
  using THandler = void (TKelvaraCSClientThread::*)(const std::string& args);
  struct TCommand {
    const char* Name;
    THandler Handler;  // nullptr: not available in this version
    // The failure event the command reports through while it is not available (may be null).
    TKelvaraCSClientEvent TKelvaraCSClient::*PlainFailure;
    TKelvaraCSClientErrorEvent TKelvaraCSClient::*ErrorFailure;
    bool EndsSession;  // the session ends after the command in every case
  };
  static const std::vector<TCommand>& Commands();

 protected:
  void Execute() override;
  void ServiceLoop() override;
  void ConnectFailed(const std::exception& error) override;
  void BeforeSendBlock() override;
  // While the server announced no limit at login and the last share was 0, the share query
  // goes out with the block it comes before; a share that appears then paces the next blocks.
  bool QueryAheadOfBlock(uint16_t& code) override;
  void ReceiveQueryAnswer() override;
  // Asked only when the server announced a limit at login: a server without one answers 0 to
  // every query, and a deduplicated upload of many small files would pay a round trip for each.
  void QueryBandwidthShare() override;

  // ---- failures ----
  // Keeps the code and text the failure events carry (ErrorCodeOf and the message). A socket
  // wait cut short by the session's own end (Disconnect) is that end, not a lost connection:
  // 99 "Operation was aborted.", as CheckTerminated gives it.
  void NoteFailure(const std::exception& e);
  void CheckTerminated();
  void CheckUserAbort();
  [[noreturn]] void RaiseInvalidResponse();
  void RequestBandwidthLimit();
  // Receives a u32 packet whose answer the server may take long to compute (bounded wait).
  void ReceiveLongReply(uint16_t& code, int32_t& value);

  // ---- events (each waits until its handler has run on the main thread) ----
  void Fire(TKelvaraCSClientEvent TKelvaraCSClient::*event);
  void FireError(TKelvaraCSClientErrorEvent TKelvaraCSClient::*event, int32_t code,
                 const std::string& message);
  void FireFile(TKelvaraCSClientFileEvent TKelvaraCSClient::*event,
                const TKelvaraArchiveFileDescriptor& item);
  void FireFolder(TKelvaraCSClientFolderScanEvent TKelvaraCSClient::*event,
                  const std::string& path);
  // The answer starts from `preset` on every call and is what the handler left.
  TKelvaraCSClientFileOpenErrorAction FireFileOpenError(
      TKelvaraCSClientFileOpenErrorEvent TKelvaraCSClient::*event, const std::string& filename,
      TKelvaraCSClientFileOpenErrorAction preset);
  bool FireServerBusy(int32_t position);
  void FireConnectionResult(int32_t status);
  void FireClientUpgrade(const std::string& exepath);
  void FireFileUnavailable(const TKelvaraClientServerNoDataInfoBlock2& data);
  // OverwriteAnswer is reset to 0 before the handler runs, so a stale answer is never taken.
  uint8_t FireRestoreOverwriteWarn(const TKelvaraArchiveFileDescriptor& item);

  // ---- commands ----
  void Dispatch(const std::string& name, const std::string& args);
  void DoQuit(const std::string& args);
  void DoLoginCommand(const std::string& args);
  void DoRegisterCommand(const std::string& args);
  void DoLogin(const std::string& user, const std::string& password);
  // The login record, the answer and the server information; raises the refusals.
  void LoginExchange(const std::string& user, const std::string& password);
  void DoRegister(const std::string& user, const std::string& password,
                  const std::string& description);
  void ReceiveServerInfo();
  void CommandNotAvailable(const TCommand& command);

  // ---- backup ("startbackup") ----
  void DoBackup(const std::string& args);
  // OnBackupDone or OnBackupFailed, then the job's post-backup command when the component
  // allows custom commands; both on the main thread, the thread waiting for the command.
  void FireBackupEnded(TKelvaraCSClientEvent TKelvaraCSClient::*done, int32_t code,
                       const std::string& message);
  // ---- self-extracting archive (SFXWriter.cpp) ----
  void DoCreateSFXCommand(const std::string& args);
  void DoCreateSFX(const TKelvaraArchiveID& id, const std::string& description,
                   const std::string& password, const std::string& fileName, int64_t resModule);
  void ReceiveSFXArchiveContents(const TKelvaraArchiveID& id, TKelvaraFilesAndFolders& target);
  // A failed write is kept in `writeFailure` (the first one only) and raises the abort that
  // the next data block carries to the server.
  void WriteSFXFileData(TKelvaraSFXWriter& writer, const TKelvaraFilesAndFolders& selection,
                        int32_t itemID, std::exception_ptr& writeFailure);
  // ---- client update (ClientUpdate.cpp) and job synchronisation (JobSync.cpp) ----
  void CheckForClientUpdate();
  void DoFetchJobs();
  void DoFetchJobsCommand(const std::string& args);

  // ---- archive list, contents, restore, delete, description, search, password, accounts
  // (KelvaraCSClientArchive.cpp) ----
  void DoListBackupsCommand(const std::string& args);
  void DoViewArchiveCommand(const std::string& args);
  void DoRestoreArchiveCommand(const std::string& args);
  void DoDeleteArchiveCommand(const std::string& args);
  void DoSetCommentCommand(const std::string& args);
  void DoSearchFileCommand(const std::string& args);
  void DoChangePasswordCommand(const std::string& args);
  void DoListAccountsCommand(const std::string& args);
  void DoImpersonateCommand(const std::string& args);
  // `filter` null: every archive of the account.
  void DoListBackups(const TKelvaraArchiveID* filter, TDateTime from, TDateTime to);
  void DoViewArchive(const TKelvaraArchiveID& id);
  void ReceiveArchiveContents(const TKelvaraArchiveID& id, TKelvaraFilesAndFolders& target);
  void DoRestoreArchive(const TKelvaraArchiveID& id);
  void RestoreFile(int32_t itemID);
  // The block that follows an rplRestoreFileOffline answer: the archive that holds the file.
  TKelvaraClientServerNoDataInfoBlock ReceiveNoDataInfo();
  void RestoreFailed(const std::exception& e);
  void DoDeleteArchive(const TKelvaraArchiveID& id);
  void DoSetComment(const TKelvaraArchiveID& id, const std::string& text);
  void DoSearchFile(const std::string& pattern, TDateTime from, TDateTime to);
  void DoChangePassword(const std::string& oldPassword, const std::string& newPassword);
  void DoListAccounts();
  void DoImpersonate(const std::string& name);
  // The entries the running restore asked the server for (ItemID).
  std::vector<int32_t> restore_requested_;
  // Folders whose times are set once the restore has written everything inside them.
  std::vector<const TKelvaraArchiveFileDescriptor*> restore_folders_;
  // Where each entry of the running restore goes, confined below its chosen folder.
  std::map<int32_t, TKelvaraRestorePath> restore_paths_;
  // Folders this restore has already cleared of the temporary files of killed restores.
  std::set<std::string> restore_swept_;
  // Whether the running restore was given up because a file could not be written (not at the
  // user's word).
  std::atomic<bool> restore_write_failed_{false};
  // Gives the running restore up because `entry` could not be written, and says so with the
  // system's reason.
  void RestoreWriteFailed(const TKelvaraArchiveFileDescriptor& entry, const std::string& reason);
  // The running restore's writing thread (none when the session thread writes itself).
  std::unique_ptr<TRestorePipeline> restore_pipeline_;

  TKelvaraCSClient& client_;
  std::atomic<uint8_t> state_{ssCreated};
  std::atomic<bool> busy_{false};
  bool logged_in_ = false;
  bool encrypt_packets_ = false;
  int32_t answer_ = 0;
  std::string user_name_;
  mutable std::mutex peer_address_lock_;
  std::string peer_address_;
  int32_t error_code_ = 0;
  std::string error_message_;
  int64_t next_keep_alive_ = 0;  // monotonic milliseconds
  uint32_t keep_alive_interval_;
  uint32_t long_reply_timeout_;
};

}  // namespace kelvara
