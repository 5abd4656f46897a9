/*
 * The administration client's side of a server session. TKelvaraRemoteAdmin lives on the main
 * thread: each operation only queues a command line ("name;arguments") or a command with a copied
 * list of strings, and returns. One TKelvaraRemoteAdminThread per connection logs in, takes the
 * commands one at a time, exchanges packets with the server and reports back through Fire. Fire
 * runs a hand-over that moves loaded items or values into the owner, then the matching On...
 * handler, both on the main thread while the session thread waits. Connect empties the queue, so
 * operations are queued after it. At its end the thread posts ThreadEnded, which joins it and
 * drops it.
 */
#include "serveradmin/KelvaraRemoteAdmin.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iterator>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "client/engine/KelvaraCSClientThread.h"
#include "code/ByteOrder.h"
#include "code/FileUtils.h"
#include "code/KelvaraCSRecords.h"
#include "code/KelvaraErrors.h"
#include "code/KelvaraPacketCodes.h"
#include "code/KelvaraUtil.h"
#include "code/Tools.h"
#include "server/KelvaraSQL.h"

namespace kelvara {

namespace {

// Dequeue keeps at most this many characters of the arguments after a command line's first ';'.
constexpr size_t kMaxArgumentChars = 65535;
// The order in which loadconfig and saveconfig walk the settings.
constexpr const char* kSettingNames[] = {"encryptpackets", "allowclientaccounts",
                                         "autoupdateclients", "bandwidthlimit", "defaultacctype"};

// Steady clock, so the keep-alive deadlines and sleeps below are not moved by changes to the wall
// clock; only differences of these values are used.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// AddUser and EditAccount join their fields with this separator, and DoAddUser and DoEditAccount
// split on it. A field holding it would shift every later field, so it is refused before anything
// is queued.
void RefuseSeparator(const std::string& text) {
  if (text.find(kRemoteAdminFieldSeparator) != std::string::npos)
    throw EKelvaraException(kErrGeneral,
                            "An account name, password or description may not contain the "
                            "escape character.");
}

// Splits at every occurrence of `sep`; empty fields keep their places.
std::vector<std::string> SplitAll(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Example with ';': "a;;b" gives "a", "", "b"; "" gives one empty field; "a;" gives "a" and "".
  // The result is never empty.
  for (;;) {
    const size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// The cast to unsigned char keeps std::isspace defined for bytes above 127. A string of only
// spaces gives "".
std::string Trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Cuts the fraction toward zero, so 45123.75 becomes "45123".
std::string WholeDays(TDateTime date) {
  return std::to_string(static_cast<int64_t>(std::trunc(date)));
}

// Removes a job file made for a queued addjob/updatejob.
void RemoveQueuedJobFile(const std::string& line) {
  // For addjob and updatejob the argument is the path made by SaveJobToTemporaryFile. Every other
  // command, and a line without ';', is left alone.
  const size_t semicolon = line.find(';');
  if (semicolon == std::string::npos) return;
  const std::string command = line.substr(0, semicolon);
  if (command == "addjob" || command == "updatejob")
    ::unlink(line.substr(semicolon + 1).c_str());
}

// A job file of this component: removed when the object goes, whatever happened.
class TRemovedFile {
 public:
  // Takes over the path; an empty path means there is nothing to remove.
  explicit TRemovedFile(std::string path) : path_(std::move(path)) {}
  ~TRemovedFile() {
    // The unlink result is ignored. After Release the path is empty and nothing is removed.
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // Not copyable, so no two objects remove the same file.
  TRemovedFile(const TRemovedFile&) = delete;
  TRemovedFile& operator=(const TRemovedFile&) = delete;
  const std::string& Path() const { return path_; }
  // Hands the file over to someone else, who removes it.
  std::string Release() { return std::exchange(path_, std::string()); }

 private:
  std::string path_;
};

// At most 63 characters, so a terminator always fits.
void PutField(TKelvaraTextField& field, const std::string& text) {
  // substr clips a longer text to kLoginFieldChars characters, and a shorter one passes as it is.
  StringToTextField(std::string_view(text).substr(0, kLoginFieldChars), field);
}

void PutScrambledField(TKelvaraTextField& field, const std::string& text) {
  PutField(field, text);
  // Scrambles the whole field, not only the text's characters, after it has been filled.
  ScrambleBuffer(field.data(), static_cast<int32_t>(field.size()));
}

uint32_t ParseDayCount(const std::string& text) {
  // Spaces around the number are allowed. The 64-bit value is cast to the 32-bit day field of the
  // event query.
  return static_cast<uint32_t>(StrToInt64(Trimmed(text)));
}

// Main thread: the loaded items take the place of the list's own.
template <class TItem, class TList>
void ReplaceItems(TList& list, std::vector<std::unique_ptr<TItem>>& loaded) {
  // Clears first, so the list ends with exactly the loaded items. Their ownership moves into the
  // list, and clearing `loaded` then drops only empty pointers.
  list.Clear();
  for (auto& item : loaded) list.Add(std::move(item));
  loaded.clear();
}

}  // namespace

// ---- TKelvaraRemoteAdminUserInfo --------------------------------------------------------------

std::string TKelvaraRemoteAdminUserInfo::GetStringValue() const {
  // One "name=value" pair per field, joined by '\r', for example "id=7\rusername=...\rlastip=...".
  // AccountType is not part of this text.
  return "id=" + std::to_string(ID) + "\rusername=" + UserName + "\rpassword=" + Password +
         "\rdesc=" + Description + "\rlastlogin=" + DateTimeToSerialText(LastLogin) +
         "\rlastip=" + LastLoginIP;
}

// A "\r\n" between pairs also reads correctly, because a leading '\n' is dropped. The value is
// everything after the first '=', so it may hold '='. A line without '=' and an unknown name are
// skipped, and a missing name keeps the field's old value.
void TKelvaraRemoteAdminUserInfo::SetStringValue(const std::string& text) {
  for (std::string line : SplitAll(text, '\r')) {
    if (!line.empty() && line.front() == '\n') line.erase(0, 1);
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (name == "id")
      ID = StrToInt64(value);
    else if (name == "username")
      UserName = value;
    else if (name == "password")
      Password = value;
    else if (name == "desc")
      Description = value;
    else if (name == "lastlogin")
      LastLogin = SerialTextToDateTime(value);
    else if (name == "lastip")
      LastLoginIP = value;
  }
}

// Reads "id;type;name;lastlogin;ip;description". The lastlogin field is a number with a dot, and
// when it is empty LastLogin keeps its default.
std::unique_ptr<TKelvaraRemoteAdminUserInfo> TKelvaraRemoteAdminUserInfo::FromAccountLine(
    const std::string& line) {
  auto info = std::make_unique<TKelvaraRemoteAdminUserInfo>();
  std::vector<std::string> f = SplitAll(line, ';');
  // Padding to six fields makes the missing fields of a short line read as empty.
  f.resize(std::max<size_t>(f.size(), 6));
  info->ID = StrToInt64(f[0]);
  info->AccountType = StrToInt(f[1]);
  info->UserName = f[2];
  if (!f[3].empty()) {
    try {
      info->LastLogin = DotStrToFloat(f[3]);
    } catch (const std::invalid_argument& e) {
      // A lastlogin that does not parse reaches the caller as EConvertError.
      throw EConvertError(e.what());
    }
  }
  info->LastLoginIP = f[4];
  // The description is the rest of the line, semicolons and all.
  size_t at = 0;
  for (int i = 0; i < 5 && at != std::string::npos; ++i) {
    at = line.find(';', at);
    if (at != std::string::npos) ++at;
  }
  info->Description = at == std::string::npos ? std::string() : line.substr(at);
  return info;
}

// ---- TKelvaraRemoteAdmin ----------------------------------------------------------------------

TKelvaraRemoteAdmin::TKelvaraRemoteAdmin(TKelvaraMainThreadPoster& mainThread)
    : main_thread_(mainThread), life_(std::make_shared<TLife>()) {}

// life_ is closed before the thread is stopped, because the thread's posts and main-thread calls
// go through life_. The thread is asked to end and its socket is aborted so a blocked receive
// returns, then it is joined.
TKelvaraRemoteAdmin::~TKelvaraRemoteAdmin() {
  life_->Close();
  if (thread_) {
    thread_->Terminate();
    thread_->AbortRequested = true;
    thread_->AbortSocket();
    thread_->WaitFor();
    thread_.reset();
  }
  // Removes the job files of commands that were never sent.
  ClearQueue();
}

std::string TKelvaraRemoteAdmin::LastError() const {
  // Taken from the session thread; once ThreadEnded has dropped it, this is empty.
  return thread_ ? thread_->LastError : std::string();
}

uint32_t TKelvaraRemoteAdmin::LastErrorCode() const {
  // 0 when there is no session thread.
  return thread_ ? thread_->LastErrorCode : 0;
}

void TKelvaraRemoteAdmin::Connect(const std::string& Host, uint16_t Port,
                                  const std::string& Password) {
  // Only one session at a time: thread_ is reset only by ThreadEnded or the destructor.
  KELVARA_ASSERT(thread_ == nullptr);
  auto socket = std::make_unique<TClientThreadSocket>();
  socket->Host = Host;
  socket->Port = Port;
  // Commands queued before Connect are dropped, job files included.
  ClearQueue();
  thread_ = std::make_unique<TKelvaraRemoteAdminThread>(*this, std::move(socket), Password);
  thread_->Start();
}

void TKelvaraRemoteAdmin::Disconnect() {
  // A second call while a shutdown is already running, or a call without a session, does nothing.
  if (shutting_down_ || !thread_) return;
  ClearQueue();
  // A handler runs while the session thread waits for it: waiting here for that thread would
  // never end, so the session is only asked to end.
  const bool inside = InsideEvent();
  shutting_down_ = true;
  thread_->Terminate();
  // A receive that waits for the server, or a connect, ends at once instead of at its time-out.
  thread_->AbortSocket();
  // Inside an event handler shutting_down_ stays set; ThreadEnded clears it when the thread has
  // ended.
  if (inside) return;
  // thread_ is reset only by ThreadEnded, which PostThreadEnded posts to the main thread.
  // OnShutdownWait is called each round so the caller can let such posts run.
  while (thread_) {
    if (OnShutdownWait) OnShutdownWait(*this);
    if (thread_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  shutting_down_ = false;
}

// ---- queue ----

void TKelvaraRemoteAdmin::Enqueue(const std::string& Line) { Enqueue(TQueuedCommand{Line, std::nullopt}); }

void TKelvaraRemoteAdmin::Enqueue(TQueuedCommand Command) {
  // The session thread takes commands from this queue at the same time, hence the lock.
  std::lock_guard<std::mutex> lock(queue_lock_);
  queue_.push_back(std::move(Command));
}

bool TKelvaraRemoteAdmin::Dequeue(std::string& Command, std::string& Arguments) {
  // For callers that do not need the copied list; it is discarded.
  std::optional<std::vector<std::string>> copy;
  return Dequeue(Command, Arguments, copy);
}

bool TKelvaraRemoteAdmin::Dequeue(std::string& Command, std::string& Arguments,
                                  std::optional<std::vector<std::string>>& Copy) {
  std::string line;
  {
    std::lock_guard<std::mutex> lock(queue_lock_);
    if (queue_.empty()) return false;
    line = std::move(queue_.front().Line);
    Copy = std::move(queue_.front().Copy);
    queue_.pop_front();
  }
  // Only the first ';' splits the line, so arguments may hold more. "loadevents;45000:45007" gives
  // "loadevents" and "45000:45007", and "listusers" gives empty arguments.
  const size_t semicolon = line.find(';');
  Command = line.substr(0, semicolon);
  Arguments = semicolon == std::string::npos ? std::string()
                                             : line.substr(semicolon + 1, kMaxArgumentChars);
  return true;
}

size_t TKelvaraRemoteAdmin::QueuedCommandCount() {
  std::lock_guard<std::mutex> lock(queue_lock_);
  return queue_.size();
}

void TKelvaraRemoteAdmin::ClearQueue() {
  // The queue is swapped out under the lock and the files are removed after it is released, so
  // unlinking never holds up the session thread's Dequeue.
  std::deque<TQueuedCommand> dropped;
  {
    std::lock_guard<std::mutex> lock(queue_lock_);
    dropped.swap(queue_);
  }
  for (const TQueuedCommand& command : dropped) RemoveQueuedJobFile(command.Line);
}

// ---- operations ----

void TKelvaraRemoteAdmin::ListUsers() { Enqueue("listusers"); }

// Queues "adduser;" followed by type, name, password and description, joined by the field
// separator.
void TKelvaraRemoteAdmin::AddUser(const std::string& UserName, const std::string& Password,
                                  int32_t AccountType, const std::string& Description) {
  // Each field is checked before anything is queued, so a refused field queues nothing.
  for (const std::string* s : {&UserName, &Password, &Description}) RefuseSeparator(*s);
  const char esc = kRemoteAdminFieldSeparator;
  Enqueue("adduser;" + std::to_string(AccountType) + esc + UserName + esc + Password + esc +
          Description);
}

// An empty NewPassword keeps the account's password (see DoEditAccount).
void TKelvaraRemoteAdmin::EditAccount(const std::string& UserName, const std::string& NewPassword,
                                      int32_t AccountType, const std::string& Description) {
  for (const std::string* s : {&UserName, &NewPassword, &Description}) RefuseSeparator(*s);
  const char esc = kRemoteAdminFieldSeparator;
  Enqueue("editaccount;" + std::to_string(AccountType) + esc + UserName + esc + NewPassword +
          esc + Description);
}

void TKelvaraRemoteAdmin::LoadIPFilters() {
  // The list is emptied at once; it is filled again only by the hand-over before
  // OnIPFiltersLoaded.
  IPFilters.Clear();
  Enqueue("loadipfilters");
}

void TKelvaraRemoteAdmin::SaveIPFilters() {
  // The texts are taken now, on the calling thread, so later edits of IPFilters do not change what
  // is sent. They travel as the command's copy, not in its line.
  std::vector<std::string> texts;
  for (int32_t i = 0; i < IPFilters.Count(); ++i) texts.push_back(IPFilters.GetItem(i)->GetStringValue());
  Enqueue(TQueuedCommand{"saveipfilters", std::move(texts)});
}

void TKelvaraRemoteAdmin::LoadConfig() { Enqueue("loadconfig"); }

// Flags go as "1" or "0". DoLoadConfig reads any value other than "0" as true.
void TKelvaraRemoteAdmin::SaveConfig() {
  // In the order of kSettingNames.
  Enqueue(TQueuedCommand{"saveconfig", std::vector<std::string>{
                                           Encryption ? "1" : "0", AllowClientAccounts ? "1" : "0",
                                           AutoUpdateClients ? "1" : "0", BandwidthLimit,
                                           std::to_string(DefaultAccountType)}});
}
// DoSignalConfigReload reads the server's reply but does not use it.
void TKelvaraRemoteAdmin::SignalConfigReload() { Enqueue("signalcfgreload"); }

void TKelvaraRemoteAdmin::LoadEvents(TDateTime DayFrom, TDateTime DayTo) {
  Events.Clear();
  // LoadEvents(45000.9, 45007.2) queues "loadevents;45000:45007".
  Enqueue("loadevents;" + WholeDays(DayFrom) + ":" + WholeDays(DayTo));
}

void TKelvaraRemoteAdmin::LoadSkippedFiles(int64_t EventID) {
  SkippedFiles.Clear();
  Enqueue("loadskippedfiles;" + std::to_string(EventID));
}

// Jobs is not emptied here; the hand-over before OnRemoteJobsLoaded replaces it as a whole.
void TKelvaraRemoteAdmin::LoadJobs() { Enqueue("loadjobs"); }

std::string TKelvaraRemoteAdmin::SaveJobToTemporaryFile(const TKelvaraBackupJob& Job) {
  // A private file (0600 in the user's 0700 temporary folder): job files carry the job password.
  TRemovedFile file(GetTempFileNameA(".kvbjob"));
  // If saving throws, `file` removes the file and the exception reaches the caller, and nothing is
  // queued.
  Job.SaveToFile(file.Path());
  // From here the queued command (or the queue's clearing) removes the file.
  return file.Release();
}

TKelvaraBackupJob* TKelvaraRemoteAdmin::AddJob(std::unique_ptr<TKelvaraBackupJob> Job) {
  KELVARA_ASSERT(Job != nullptr);
  // The file is written, and the command queued, before Jobs takes the job. If saving throws, the
  // job is destroyed and Jobs is unchanged.
  Enqueue("addjob;" + SaveJobToTemporaryFile(*Job));
  return Jobs.Add(std::move(Job));
}

void TKelvaraRemoteAdmin::UpdateJob(const TKelvaraBackupJob& Job) {
  Enqueue("updatejob;" + SaveJobToTemporaryFile(Job));
}

void TKelvaraRemoteAdmin::DeleteJob(TKelvaraBackupJob* Job) {
  KELVARA_ASSERT(Job != nullptr);
  // JobID is read while Job still exists; Job may not be used after the next line.
  Enqueue("deletejob;" + std::to_string(Job->JobID));
  Jobs.Remove(Job);  // the returned owner frees it
}

void TKelvaraRemoteAdmin::UpdateJobMembers(const std::vector<std::string>& IDs, int64_t JobID) {
  // IDs {"3","9"} with JobID 12 give "updatejobmembers;12@3;9", and no IDs give
  // "updatejobmembers;12@". DoUpdateJobMembers splits at the first '@'.
  std::string line = "updatejobmembers;" + std::to_string(JobID) + "@";
  for (size_t i = 0; i < IDs.size(); ++i) {
    if (i > 0) line += ";";
    line += IDs[i];
  }
  Enqueue(line);
}

// ---- main thread ----

bool TKelvaraRemoteAdmin::RunInMainThread(const std::function<void()>& call) {
  // Returns what RunOnMainThreadAndWait returns; Fire does not look at it.
  return RunOnMainThreadAndWait(main_thread_, life_, call);
}

bool TKelvaraRemoteAdmin::InsideEvent() {
  return life_->InsideEvent();
}

// Called by the session thread as its last step. The thread cannot join or free itself, so the
// main thread does this in ThreadEnded.
void TKelvaraRemoteAdmin::PostThreadEnded(TKelvaraRemoteAdminThread* thread) {
  PostUnlessClosed(main_thread_, life_, [this, thread] { ThreadEnded(thread); });
}

void TKelvaraRemoteAdmin::ThreadEnded(TKelvaraRemoteAdminThread* thread) {
  // A post for a thread that is no longer thread_ changes nothing.
  if (thread_.get() != thread) return;
  // The thread has already posted its end, so this join only waits for its last steps.
  thread_->WaitFor();
  shutting_down_ = false;
  // The handler may still read the thread's LastError.
  std::exception_ptr error;
  // A handler's exception is held until thread_ is reset, so the object is left without a session
  // before it is rethrown.
  try {
    if (OnThreadTerminated) OnThreadTerminated(*this);
  } catch (...) {
    error = std::current_exception();
  }
  thread_.reset();
  if (error) std::rethrow_exception(error);
}

// ---- TKelvaraRemoteAdminThread ----------------------------------------------------------------

TKelvaraRemoteAdminThread::TKelvaraRemoteAdminThread(TKelvaraRemoteAdmin& owner,
                                                     std::unique_ptr<TClientThreadSocket> socket,
                                                     const std::string& password)
    : TKelvaraNetworkThread(std::move(socket), true),
      Owner(owner),
      password_(password),
      keep_alive_interval_(owner.KeepAliveInterval) {}

TKelvaraRemoteAdminThread::~TKelvaraRemoteAdminThread() {
  // The base class would join too, but only after this object's members are gone.
  Terminate();
  AbortSocket();
  WaitFor();
}

uint32_t TKelvaraRemoteAdminThread::ErrorCodeOf(const std::exception& e) {
  // Narrows the library's error code to the 32-bit LastErrorCode.
  return static_cast<uint32_t>(::kelvara::ErrorCodeOf(e));
}

void TKelvaraRemoteAdminThread::Execute() {
  try {
    // Every exception stops here, so PostThreadEnded is always reached.
    TKelvaraNetworkThread::Execute();
  } catch (...) {
    // An event handler's exception that escaped: the session is over either way.
  }
  Owner.PostThreadEnded(this);
}

void TKelvaraRemoteAdminThread::ConnectFailed(const std::exception& error) {
  // The error is set before the event so the handler can read it. OnConnectionFailed is fired on
  // the main thread, like every event.
  LastError = error.what();
  LastErrorCode = ErrorCodeOf(error);
  try {
    Fire(&TKelvaraRemoteAdmin::OnConnectionFailed);
  } catch (...) {
    // The handler failed; the thread ends anyway.
  }
}

void TKelvaraRemoteAdminThread::Fire(TEvent event, const std::function<void()>& handOver) {
  // handOver is captured by reference, so this depends on the call finishing before Fire returns.
  // It runs before the handler, so the handler already sees the new lists and values. The handler
  // is looked up on the main thread at call time.
  Owner.RunInMainThread([this, event, &handOver] {
    if (handOver) handOver();
    auto& handler = Owner.*event;
    if (handler) handler(Owner);
  });
}

void TKelvaraRemoteAdminThread::Fail(const std::exception& e, TEvent event) {
  // With a null event the error is only recorded, as ServiceLoop does for failures no command
  // reports.
  LastErrorCode = ErrorCodeOf(e);
  LastError = e.what();
  if (event != nullptr) Fire(event);
}

void TKelvaraRemoteAdminThread::ReceiveChecked(uint16_t expected, int32_t& value) {
  uint16_t code = 0;
  // `value` receives the integer whatever the code; the code is only asserted.
  ReceiveIntPacket(code, value);
  KELVARA_ASSERT(code == expected);
}

std::string TKelvaraRemoteAdminThread::ReceiveCheckedText(uint16_t expected) {
  uint16_t code = 0;
  std::string text;
  ReceiveStringPacket(code, text);
  KELVARA_ASSERT(code == expected);
  return text;
}

// Handshake: send the protocol version and expect the same one back. Then send an admin session
// block with the scrambled password and expect rplLoginAccepted followed by rplServerReady, whose
// value is the server's version.
void TKelvaraRemoteAdminThread::Login() {
  SendIntPacket(cmdProtocolVersion, static_cast<int32_t>(ProtocolVersion));
  uint16_t code = 0;
  int32_t value = 0;
  ReceiveIntPacket(code, value);
  // The reply's code is not checked here, only its value. Error code 1 is set for OnAuthFailed and
  // reset to 0 after it. Terminate makes ServiceLoop return.
  if (static_cast<uint32_t>(value) != ProtocolVersion) {
    LastErrorCode = 1;
    LastError = "Client protocol mismatch";
    Fire(&TKelvaraRemoteAdmin::OnAuthFailed);
    LastErrorCode = 0;
    Terminate();
    return;
  }
  TKelvaraClientServerSessionBlock session;
  session.IsAdmin = 1;
  PutScrambledField(session.AdminPassword, password_);
  std::vector<uint8_t> bytes = session.Write();
  SendPacket(cmdSessionOpen, bytes.data(), static_cast<uint32_t>(bytes.size()));

  ReceiveIntPacket(code, value);
  if (code == rplLoginAccepted) {
    ReceiveChecked(rplServerReady, value);
    // ServerVersion is written in the hand-over, on the main thread, before OnAuthOK runs.
    Fire(&TKelvaraRemoteAdmin::OnAuthOK, [&] { Owner.ServerVersion = static_cast<uint32_t>(value); });
    return;
  }
  // On a refused login the reply's value is the error code the handler reads.
  LastErrorCode = static_cast<uint32_t>(value);
  Fire(&TKelvaraRemoteAdmin::OnAuthFailed);
  LastErrorCode = 0;
  Terminate();
}

namespace {

// Sleeps in short steps so a termination request is seen at once.
void SleepUnlessTerminated(const TKelvaraNetworkThread& thread, int64_t ms) {
  // For 100 ms this is at most ten steps of 10 ms, and it returns at the first step that finds the
  // thread terminated.
  const int64_t until = NowMs() + ms;
  while (!thread.Terminated()) {
    const int64_t left = until - NowMs();
    if (left <= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, 10)));
  }
}

}  // namespace

// After Login, each round either runs one queued command or idles. Idling means checking the
// connection, sleeping 100 ms and sending cmdKeepAlive once keep_alive_interval_ milliseconds have
// passed without a command or a keep-alive.
void TKelvaraRemoteAdminThread::ServiceLoop() {
  Login();
  if (Terminated()) return;
  int64_t deadline = NowMs() + keep_alive_interval_;
  while (!Terminated()) {
    std::string command, args;
    std::optional<std::vector<std::string>> copy;
    if (Owner.Dequeue(command, args, copy)) {
      // Handlers of this command must not see the previous command's error.
      LastError.clear();
      LastErrorCode = 0;
      // A command counts as traffic, so the keep-alive waits a full interval after it.
      deadline = NowMs() + keep_alive_interval_;
      // OnThreadBusy and OnThreadIdle bracket every command, including a failing one.
      Fire(&TKelvaraRemoteAdmin::OnThreadBusy);
      bool known = true;
      try {
        known = RunCommand(command, args, copy);
      } catch (const std::exception& e) {
        // A failure the command does not report through an event: the session ends, and the
        // reason stays readable in OnThreadTerminated.
        Fail(e, nullptr);
        Terminate();
      }
      Fire(&TKelvaraRemoteAdmin::OnThreadIdle);
      // An unknown command ends the session, after OnThreadIdle has fired.
      if (!known) throw EKelvaraClientServerException(ecGeneral, true, "unknown command id");
      continue;
    }
    try {
      CheckConnection();
      SleepUnlessTerminated(*this, 100);
      if (Terminated()) return;
      if (NowMs() >= deadline) {
        SendIntPacket(cmdKeepAlive, 0);
        deadline = NowMs() + keep_alive_interval_;
      }
    } catch (const std::exception&) {
      // Our own Disconnect aborts the socket: that is no lost connection.
      if (Terminated()) return;
      LastError = "Disconnected from server.";
      LastErrorCode = ecDisconnected;
      throw EKelvaraClientServerException(ecDisconnected, true, "Disconnected from server.");
    }
  }
}

bool TKelvaraRemoteAdminThread::RunCommand(const std::string& command, const std::string& args,
                                           const std::optional<std::vector<std::string>>& copy) {
  // Returns false only for an unknown name. A Do... method's exception goes to ServiceLoop, which
  // ends the session.
  if (command == "listusers")
    DoListUsers();
  else if (command == "adduser")
    DoAddUser(args);
  else if (command == "editaccount")
    DoEditAccount(args);
  else if (command == "loadipfilters")
    DoLoadIPFilters();
  else if (command == "saveipfilters")
    DoSaveIPFilters(copy);
  else if (command == "loadconfig")
    DoLoadConfig();
  else if (command == "saveconfig")
    DoSaveConfig(copy);
  else if (command == "signalcfgreload")
    DoSignalConfigReload();
  else if (command == "loadevents")
    DoLoadEvents(args);
  else if (command == "loadskippedfiles")
    DoLoadSkippedFiles(args);
  else if (command == "loadjobs")
    DoLoadJobs();
  else if (command == "addjob")
    DoSendJob(cmdAddJob, args);
  else if (command == "updatejob")
    DoSendJob(cmdUpdateJob, args);
  else if (command == "deletejob")
    DoDeleteJob(args);
  else if (command == "updatejobmembers")
    DoUpdateJobMembers(args);
  else
    return false;
  return true;
}

// ---- commands ----

void TKelvaraRemoteAdminThread::DoListUsers() {
  // The Users list is replaced only when every item has arrived and been read.
  SendIntPacket(cmdListUsers, 0);
  int32_t count = 0;
  ReceiveChecked(rplUserCount, count);  // a failure before the count ends the session as it is
  std::vector<std::unique_ptr<TKelvaraRemoteAdminUserInfo>> loaded;
  try {
    // A failure after the count fires OnUserlistFailed and ends the session. The partly read items
    // are dropped and Users stays as it was.
    for (int32_t i = 0; i < count; ++i)
      loaded.push_back(TKelvaraRemoteAdminUserInfo::FromAccountLine(ReceiveCheckedText(rplUserItem)));
  } catch (const std::exception& e) {
    Fail(e, &TKelvaraRemoteAdmin::OnUserlistFailed);
    Terminate();
    return;
  }
  Fire(&TKelvaraRemoteAdmin::OnUserlist, [&] { ReplaceItems(Owner.Users, loaded); });
}

void TKelvaraRemoteAdminThread::DoAddUser(const std::string& args) {
  try {
    // The fields are those AddUser joined: type, name, password, description. Padding to four
    // makes missing ones empty.
    std::vector<std::string> f = SplitAll(args, kRemoteAdminFieldSeparator);
    f.resize(std::max<size_t>(f.size(), 4));
    TKelvaraClientServerLoginBlock block;
    block.AccountType = static_cast<uint32_t>(StrToInt(f[0]));
    PutField(block.UserName, f[1]);
    PutScrambledField(block.Password, f[2]);
    PutField(block.Description, f[3]);
    std::vector<uint8_t> bytes = block.Write();
    SendPacket(cmdAddUser, bytes.data(), static_cast<uint32_t>(bytes.size()));
    uint16_t code = 0;
    int32_t value = 0;
    ReceiveIntPacket(code, value);
    if (code == rplUserAdded) {
      Fire(&TKelvaraRemoteAdmin::OnAddUserOK);
      return;
    }
    // An existing name is reported through OnAddUserFailed and the session goes on. Any other
    // reply is thrown into the handler below, which ends the session.
    if (code == rplUserExists) {
      Fail(EKelvaraClientServerException(ecAccountNotCreated, false,
                                         "This account name is already in use."),
           &TKelvaraRemoteAdmin::OnAddUserFailed);
      return;
    }
    throw EKelvaraClientServerException(ecInvalidResponse, true,
                                        "Invalid server response packet received.");
  } catch (const std::exception& e) {
    Fail(e, &TKelvaraRemoteAdmin::OnAddUserFailed);
    Terminate();
  }
}

// Unlike DoAddUser, any failure here fires OnChangePassFailed and the session goes on.
void TKelvaraRemoteAdminThread::DoEditAccount(const std::string& args) {
  try {
    std::vector<std::string> f = SplitAll(args, kRemoteAdminFieldSeparator);
    f.resize(std::max<size_t>(f.size(), 4));
    TKelvaraClientServerLoginBlock block;
    block.AccountType = static_cast<uint32_t>(StrToInt(f[0]));
    PutField(block.UserName, f[1]);
    // An empty field (all zero, not scrambled) tells the server to keep the password.
    if (!f[2].empty()) PutScrambledField(block.NewPassword, f[2]);
    PutField(block.Description, f[3]);
    std::vector<uint8_t> bytes = block.Write();
    SendPacket(cmdEditUser, bytes.data(), static_cast<uint32_t>(bytes.size()));
    uint16_t code = 0;
    int32_t value = 0;
    ReceiveIntPacket(code, value);
    if (code != rplUserUpdated) throw EKelvaraClientServerException(ecGeneral, false, "Unknown Error.");
    Fire(&TKelvaraRemoteAdmin::OnChangePassOK);
  } catch (const std::exception& e) {
    Fail(e, &TKelvaraRemoteAdmin::OnChangePassFailed);
  }
}

void TKelvaraRemoteAdminThread::DoLoadIPFilters() {
  // A failure while reading the count goes to ServiceLoop, which ends the session without
  // OnIPFiltersLoadFailed.
  SendIntPacket(cmdGetIPFilters, 0);
  int32_t count = 0;
  ReceiveChecked(rplIPFilterCount, count);
  std::vector<std::unique_ptr<TKelvaraIPFilter>> loaded;
  try {
    for (int32_t i = 0; i < count; ++i) {
      uint16_t code = 0;
      std::string text;
      // The items' packet codes are not compared here, unlike ReceiveTextItems.
      ReceiveStringPacket(code, text);
      auto filter = std::make_unique<TKelvaraIPFilter>();
      filter->SetStringValue(text);
      loaded.push_back(std::move(filter));
    }
  } catch (const std::exception& e) {
    Fail(e, &TKelvaraRemoteAdmin::OnIPFiltersLoadFailed);
    Terminate();
    return;
  }
  Fire(&TKelvaraRemoteAdmin::OnIPFiltersLoaded, [&] { ReplaceItems(Owner.IPFilters, loaded); });
}

// Sends a start packet, the count, then one packet per filter text. No reply is read, and success
// fires no event.
void TKelvaraRemoteAdminThread::DoSaveIPFilters(const std::optional<std::vector<std::string>>& texts) {
  try {
    KELVARA_ASSERT(texts.has_value());
    SendIntPacket(cmdSetIPFilters, 0);
    SendIntPacket(cmdIPFilterCount, static_cast<int32_t>(texts->size()));
    for (const std::string& text : *texts) SendStringPacket(cmdIPFilterItem, text);
  } catch (const std::exception& e) {
    Fail(e, &TKelvaraRemoteAdmin::OnIPFiltersSaveFailed);
    Terminate();
  }
}

void TKelvaraRemoteAdminThread::DoLoadConfig() {
  std::string values[std::size(kSettingNames)];
  int32_t defaultAccountType = 0;
  try {
    // One request and one reply per setting, in kSettingNames order, so values[4] is
    // defaultacctype.
    for (size_t i = 0; i < std::size(kSettingNames); ++i) {
      SendStringPacket(cmdGetSetting, kSettingNames[i]);
      values[i] = ReceiveCheckedText(datSettingValue);
    }
    defaultAccountType = StrToInt(values[4]);
  } catch (const std::exception& e) {
    Fail(e, &TKelvaraRemoteAdmin::OnSettingsLoadFailed);
    Terminate();
    return;
  }
  // The owner's fields change only after all five values have arrived and the account type has
  // parsed.
  Fire(&TKelvaraRemoteAdmin::OnSettingsLoaded, [&] {
    Owner.Encryption = values[0] != "0";
    Owner.AllowClientAccounts = values[1] != "0";
    Owner.AutoUpdateClients = values[2] != "0";
    Owner.BandwidthLimit = values[3];
    Owner.DefaultAccountType = defaultAccountType;
  });
}

// For each setting a name packet and then its value packet. No reply is read.
void TKelvaraRemoteAdminThread::DoSaveConfig(const std::optional<std::vector<std::string>>& values) {
  try {
    KELVARA_ASSERT(values.has_value() && values->size() == std::size(kSettingNames));
    for (size_t i = 0; i < std::size(kSettingNames); ++i) {
      SendStringPacket(cmdSetSetting, kSettingNames[i]);
      SendStringPacket(datSettingValue, (*values)[i]);
    }
  } catch (const std::exception& e) {
    Fail(e, &TKelvaraRemoteAdmin::OnSettingsSaveFailed);
    Terminate();
  }
}

void TKelvaraRemoteAdminThread::DoSignalConfigReload() {
  SendIntPacket(cmdReloadSettings, 0);
  uint16_t code = 0;
  int32_t value = 0;
  // The reply is read to keep the packet stream in step; its content is not used.
  ReceiveIntPacket(code, value);
}

// Reads a count and then that many items, checking each code. An exception goes to the caller, and
// the partly filled vector is dropped with it.
template <class TItem>
std::vector<std::unique_ptr<TItem>> TKelvaraRemoteAdminThread::ReceiveTextItems(uint16_t countCode,
                                                                                uint16_t itemCode) {
  int32_t count = 0;
  ReceiveChecked(countCode, count);
  std::vector<std::unique_ptr<TItem>> items;
  for (int32_t i = 0; i < count; ++i) {
    auto item = std::make_unique<TItem>();
    item->SetStringValue(ReceiveCheckedText(itemCode));
    items.push_back(std::move(item));
  }
  return items;
}

void TKelvaraRemoteAdminThread::DoLoadEvents(const std::string& args) {
  std::vector<std::unique_ptr<TKelvaraBackupEvent>> loaded;
  try {
    // "45000:45007" gives DayFrom 45000 and DayTo 45007. Without ':' the whole text is DayFrom and
    // DayTo is 0.
    const size_t colon = args.find(':');
    TKelvaraClientServerEventQueryBlock query;
    query.DayFrom = ParseDayCount(args.substr(0, colon));
    query.DayTo = colon == std::string::npos ? 0 : ParseDayCount(args.substr(colon + 1, 255));
    std::vector<uint8_t> bytes = query.Write();
    SendPacket(cmdGetEvents, bytes.data(), static_cast<uint32_t>(bytes.size()));
    loaded = ReceiveTextItems<TKelvaraBackupEvent>(rplEventCount, rplEventItem);
  } catch (const std::exception& e) {
    Fail(e, &TKelvaraRemoteAdmin::OnEventLoadFailed);
    Terminate();
    return;
  }
  Fire(&TKelvaraRemoteAdmin::OnEventsLoaded, [&] { ReplaceItems(Owner.Events, loaded); });
}

void TKelvaraRemoteAdminThread::DoLoadSkippedFiles(const std::string& args) {
  std::vector<std::unique_ptr<TKelvaraSkippedFileInfo>> loaded;
  try {
    ByteWriter w;
    // The event ID goes to the server as one 64-bit value in the packet's body. Spaces around it
    // are allowed.
    w.U64(static_cast<uint64_t>(StrToInt64(Trimmed(args))));
    std::vector<uint8_t> bytes = w.Take();
    SendPacket(cmdGetSkippedFiles, bytes.data(), static_cast<uint32_t>(bytes.size()));
    loaded = ReceiveTextItems<TKelvaraSkippedFileInfo>(rplSkippedFileCount, rplSkippedFileItem);
  } catch (const std::exception& e) {
    Fail(e, &TKelvaraRemoteAdmin::OnSkippedFilesLoadFailed);
    Terminate();
    return;
  }
  Fire(&TKelvaraRemoteAdmin::OnSkippedFilesLoaded, [&] { ReplaceItems(Owner.SkippedFiles, loaded); });
}

void TKelvaraRemoteAdminThread::DoLoadJobs() {
  std::vector<std::unique_ptr<TKelvaraBackupJob>> loaded;
  try {
    // One private file for the whole list, removed at the end whatever happened.
    TRemovedFile file(GetTempFileNameA(".kvbjob"));
    SendIntPacket(cmdGetJobs, 0);
    int32_t count = 0;
    ReceiveChecked(rplJobListCount, count);
    for (int32_t i = 0; i < count; ++i) {
      const std::string xml = ReceiveCheckedText(datJobXML);
      const std::string members = ReceiveCheckedText(datJobMembers);
      // Each write replaces the previous job's XML, atomically and with mode 0600.
      WriteFileAtomically(file.Path(), xml, 0600);
      auto job = std::make_unique<TKelvaraBackupJob>();
      job->LoadFromFile(file.Path());
      // The loaded job must not point at the temporary file, which is about to be removed.
      job->FileName.clear();
      // Members arrive joined by the field separator. Each is trimmed and blank ones are dropped.
      for (const std::string& piece : SplitAll(members, kRemoteAdminFieldSeparator)) {
        const std::string member = Trimmed(piece);
        if (!member.empty()) job->Members.push_back(member);
      }
      loaded.push_back(std::move(job));
    }
  } catch (const std::exception& e) {
    Fail(e, &TKelvaraRemoteAdmin::OnRemoteJobsLoadFailed);
    Terminate();
    return;
  }
  Fire(&TKelvaraRemoteAdmin::OnRemoteJobsLoaded, [&] { ReplaceItems(Owner.Jobs, loaded); });
}

void TKelvaraRemoteAdminThread::DoSendJob(uint16_t code, const std::string& path) {
  // The file was made for this command alone; it goes whether the command succeeds or not.
  TRemovedFile file(path);
  // If reading or sending fails, the exception ends the session through ServiceLoop and `file`
  // still removes the job file.
  const std::string xml = ReadFileToString(path);
  SendIntPacket(code, 0);
  SendStringPacket(datJobXML, xml);
  int32_t value = 0;
  ReceiveChecked(rplJobChangeDone, value);
}

void TKelvaraRemoteAdminThread::DoDeleteJob(const std::string& args) {
  ByteWriter w;
  // The job ID goes as one 64-bit value; spaces around it are allowed.
  w.U64(static_cast<uint64_t>(StrToInt64(Trimmed(args))));
  std::vector<uint8_t> bytes = w.Take();
  SendPacket(cmdDeleteJob, bytes.data(), static_cast<uint32_t>(bytes.size()));
  int32_t value = 0;
  ReceiveChecked(rplJobChangeDone, value);
}

void TKelvaraRemoteAdminThread::DoUpdateJobMembers(const std::string& args) {
  // "12@3;9" sends job 12 and then the member text "3;9". Without '@' the whole argument is the ID
  // and the member text is empty.
  const size_t at = args.find('@');
  ByteWriter w;
  w.U64(static_cast<uint64_t>(StrToInt64(Trimmed(args.substr(0, at)))));
  std::vector<uint8_t> bytes = w.Take();
  SendPacket(cmdSetJobMembers, bytes.data(), static_cast<uint32_t>(bytes.size()));
  SendStringPacket(datJobMembers, at == std::string::npos ? std::string() : args.substr(at + 1));
  int32_t value = 0;
  ReceiveChecked(rplJobChangeDone, value);
}

}  // namespace kelvara
