// TKelvaraRemoteAdmin: the administration tool's remote side of a backup server. Operations
// append text commands to a queue; one session thread (TKelvaraRemoteAdminThread) connects,
// logs in as the administrator and runs them in order, keeping the connection alive while idle.
// The component owns the queue, the lists and settings the answers fill, and the thread.
// Threads: create, use and destroy it on one thread (the program's main thread); every event
// runs there, posted through the program's TKelvaraMainThreadPoster while the session thread
// waits for it. The lists and settings are the main thread's alone: a load builds what it
// receives apart on the session thread and puts it in place on the main thread in the same call
// as its event, and a save command carries a copy of what it sends, taken when it is queued.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/engine/KelvaraMainThread.h"
#include "code/DateUtils.h"
#include "code/KelvaraCS.h"
#include "code/KelvaraTypes.h"

namespace kelvara {

class TKelvaraRemoteAdmin;
class TKelvaraRemoteAdminThread;

inline constexpr uint16_t kRemoteAdminDefaultPort = 17017;
inline constexpr uint32_t kRemoteAdminKeepAliveMs = 60000;
// Separates the fields of queued account commands.
inline constexpr char kRemoteAdminFieldSeparator = 27;

// One account of the server as the account list reports it.
class TKelvaraRemoteAdminUserInfo : public TKelvaraBaseClass {
 public:
  int64_t ID = 0;
  std::string UserName;
  std::string Password;  // not filled by the list
  TDateTime LastLogin = 0;
  std::string LastLoginIP;
  std::string Description;
  int32_t AccountType = 0;  // 1 limited, 2 normal, 3 power user, 10 administrator

  // Six lines joined by CR: "id=", "username=", "password=", "desc=", "lastlogin=" (serializer
  // date text), "lastip=".
  std::string GetStringValue() const override;
  void SetStringValue(const std::string& text) override;

  // One rplUserItem line: id;accounttype;user_name;last_login;lastloginip;description, the
  // description being the rest of the line. Raises EConvertError for a bad number.
  static std::unique_ptr<TKelvaraRemoteAdminUserInfo> FromAccountLine(const std::string& line);
};

class TKelvaraRemoteAdminUserInfoList : public TKelvaraTypedList<TKelvaraRemoteAdminUserInfo> {};

using TKelvaraRemoteAdminEvent = std::function<void(TKelvaraRemoteAdmin& Sender)>;

class TKelvaraRemoteAdmin {
 public:
  explicit TKelvaraRemoteAdmin(TKelvaraMainThreadPoster& mainThread);
  // Ends a running session without waiting for events (they are dropped), joins its thread,
  // removes the temporary job files of commands still queued.
  ~TKelvaraRemoteAdmin();
  TKelvaraRemoteAdmin(const TKelvaraRemoteAdmin&) = delete;
  TKelvaraRemoteAdmin& operator=(const TKelvaraRemoteAdmin&) = delete;

  // ---- lists and settings ----
  // Main thread only. A load replaces its list (or the settings) there just before its event,
  // which frees the items of the old list: a window keeps no pointer into a list across a
  // dialog, during which a load may arrive.
  TKelvaraRemoteAdminUserInfoList Users;
  TKelvaraIPFilters IPFilters;
  TKelvaraEventList Events;
  TKelvaraSkippedFileInfoList SkippedFiles;
  TKelvaraBackupJobList Jobs;
  bool AllowClientAccounts = false;
  bool AutoUpdateClients = false;
  bool Encryption = false;
  std::string BandwidthLimit;  // "<n> kbps", "<n> mbps" or empty
  int32_t DefaultAccountType = 0;
  uint32_t ServerVersion = 0;  // major, minor, release, build from the high byte down
  // Idle time after which the session sends cmdKeepAlive; taken when a session starts.
  uint32_t KeepAliveInterval = kRemoteAdminKeepAliveMs;

  // ---- session control ----
  // There must be no session (assertion). Clears the queue and starts the session thread.
  void Connect(const std::string& Host, uint16_t Port, const std::string& Password);
  // Ends the session and waits for its thread, firing OnShutdownWait (whose handler must pump
  // the main-thread queue) every 10 ms. Inside an event handler it only asks the session to end.
  void Disconnect();
  bool HasSession() const { return thread_ != nullptr; }
  bool ShuttingDown() const { return shutting_down_; }
  // The running session thread (nullptr when none); its LastError and LastErrorCode are
  // readable inside the events and in OnThreadTerminated.
  TKelvaraRemoteAdminThread* Thread() const { return thread_.get(); }
  std::string LastError() const;
  uint32_t LastErrorCode() const;

  // ---- queued operations (each returns at once) ----
  // Texts of account commands may not contain the field separator (ESC): it would move the
  // following fields (EKelvaraException code 1).
  void ListUsers();
  void AddUser(const std::string& UserName, const std::string& Password, int32_t AccountType,
               const std::string& Description);
  // An empty NewPassword keeps the account's password.
  void EditAccount(const std::string& UserName, const std::string& NewPassword,
                   int32_t AccountType, const std::string& Description);
  void LoadIPFilters();  // clears IPFilters
  // Sends IPFilters as they are now; later changes to the list do not reach this command.
  void SaveIPFilters();
  void LoadConfig();
  // Sends the five settings as they are now.
  void SaveConfig();
  void SignalConfigReload();
  void LoadEvents(TDateTime DayFrom, TDateTime DayTo);  // clears Events; both 0: the newest
  void LoadSkippedFiles(int64_t EventID);               // clears SkippedFiles
  void LoadJobs();
  // The job is saved into a private temporary job file that the command sends and removes;
  // Jobs owns the job from now on.
  TKelvaraBackupJob* AddJob(std::unique_ptr<TKelvaraBackupJob> Job);
  void UpdateJob(const TKelvaraBackupJob& Job);
  // Removes the job from Jobs and frees it.
  void DeleteJob(TKelvaraBackupJob* Job);
  void UpdateJobMembers(const std::vector<std::string>& IDs, int64_t JobID);

  // ---- queue (the session thread dequeues) ----
  void Enqueue(const std::string& Line);
  // Takes the first entry and splits it at the first ";" (arguments at most 65535 characters);
  // false on an empty queue. The copy a save command carries is dropped.
  bool Dequeue(std::string& Command, std::string& Arguments);
  size_t QueuedCommandCount();

  // ---- events ----
  TKelvaraRemoteAdminEvent OnShutdownWait, OnConnectionFailed, OnThreadBusy, OnThreadIdle,
      OnUserlist, OnUserlistFailed, OnAuthFailed, OnAuthOK, OnAddUserFailed, OnAddUserOK,
      OnChangePassOK, OnChangePassFailed, OnThreadTerminated, OnIPFiltersLoaded,
      OnIPFiltersLoadFailed, OnSettingsLoaded, OnSettingsLoadFailed, OnEventsLoaded,
      OnEventLoadFailed, OnSkippedFilesLoaded, OnSkippedFilesLoadFailed, OnRemoteJobsLoaded,
      OnRemoteJobsLoadFailed;
  // A saveipfilters or saveconfig whose packets could not all be sent; the session then ends.
  TKelvaraRemoteAdminEvent OnIPFiltersSaveFailed, OnSettingsSaveFailed;

 private:
  friend class TKelvaraRemoteAdminThread;

  // What the main thread and the session thread share about the component's life; it outlives
  // the component while posted calls still refer to it.
  using TLife = TKelvaraComponentLife;

  // A queued command line and, for a save, the texts it sends (nullopt for every other
  // command; an empty list is a copy of an empty list).
  struct TQueuedCommand {
    std::string Line;
    std::optional<std::vector<std::string>> Copy;
  };

  void Enqueue(TQueuedCommand Command);
  bool Dequeue(std::string& Command, std::string& Arguments,
               std::optional<std::vector<std::string>>& Copy);
  void ClearQueue();
  // Session thread: runs `call` on the main thread and waits until it has run. False when the
  // component is going away and the call was dropped. A handler's exception comes back here.
  bool RunInMainThread(const std::function<void()>& call);
  void PostThreadEnded(TKelvaraRemoteAdminThread* thread);
  void ThreadEnded(TKelvaraRemoteAdminThread* thread);
  bool InsideEvent();
  std::string SaveJobToTemporaryFile(const TKelvaraBackupJob& Job);

  TKelvaraMainThreadPoster& main_thread_;
  std::shared_ptr<TLife> life_;
  std::mutex queue_lock_;
  std::deque<TQueuedCommand> queue_;
  std::unique_ptr<TKelvaraRemoteAdminThread> thread_;
  bool shutting_down_ = false;
};

class TKelvaraRemoteAdminThread : public TKelvaraNetworkThread {
 public:
  TKelvaraRemoteAdminThread(TKelvaraRemoteAdmin& Owner, std::unique_ptr<TClientThreadSocket> socket,
                            const std::string& Password);
  ~TKelvaraRemoteAdminThread() override;

  TKelvaraRemoteAdmin& Owner;
  // Written by the session thread; read by the main thread inside events or after the end.
  std::string LastError;
  uint32_t LastErrorCode = 0;

  // The code of a protocol exception, 777 for a socket failure, 1 for anything else.
  static uint32_t ErrorCodeOf(const std::exception& e);

 protected:
  void Execute() override;
  void ServiceLoop() override;
  void ConnectFailed(const std::exception& error) override;

 private:
  using TEvent = TKelvaraRemoteAdminEvent TKelvaraRemoteAdmin::*;
  // Runs `handOver` (when given) and then the event's handler in one call on the main thread,
  // while this thread waits: what a load received takes its place in the main thread's lists
  // and settings there, so nothing on the main thread meets them half loaded.
  void Fire(TEvent event, const std::function<void()>& handOver = nullptr);
  // Records the failure in LastError/LastErrorCode and fires `event` (when given).
  void Fail(const std::exception& e, TEvent event);
  void Login();
  // False for a command that is none of the fifteen.
  bool RunCommand(const std::string& command, const std::string& args,
                  const std::optional<std::vector<std::string>>& copy);
  void ReceiveChecked(uint16_t expected, int32_t& value);
  std::string ReceiveCheckedText(uint16_t expected);
  // Receives the item count (`countCode`) and one TItem per item text (`itemCode`), read with
  // its SetStringValue.
  template <class TItem>
  std::vector<std::unique_ptr<TItem>> ReceiveTextItems(uint16_t countCode, uint16_t itemCode);

  void DoListUsers();
  void DoAddUser(const std::string& args);
  void DoEditAccount(const std::string& args);
  void DoLoadIPFilters();
  // The copy of a save is there for every save queued through its operation (assertion).
  void DoSaveIPFilters(const std::optional<std::vector<std::string>>& texts);
  void DoLoadConfig();
  void DoSaveConfig(const std::optional<std::vector<std::string>>& values);
  void DoSignalConfigReload();
  void DoLoadEvents(const std::string& args);
  void DoLoadSkippedFiles(const std::string& args);
  void DoLoadJobs();
  void DoSendJob(uint16_t code, const std::string& path);
  void DoDeleteJob(const std::string& args);
  void DoUpdateJobMembers(const std::string& args);

  std::string password_;
  uint32_t keep_alive_interval_;
};

}  // namespace kelvara
