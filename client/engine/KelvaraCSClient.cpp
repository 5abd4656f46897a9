/*
 * Turns the client component's operations into text command lines and runs the session around
 * them. Each operation checks its arguments, joins them with CR into "name;args" and appends the
 * line to a numbered queue, which the session thread pops in order. Login, RegisterAccount and
 * FetchJobs create that thread with a fresh socket and a queue holding only their own command;
 * every other operation needs a running session. Abort marks all commands queued so far through a
 * counter that PopCommand compares. Disconnect, ShutdownAndWait and the destructor cut the socket
 * so that no wait for the server outlasts them. When the session thread ends, it posts
 * ThreadTerminated, which joins the thread and resets the session state on the main thread.
 */
#include "client/engine/KelvaraCSClient.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <thread>
#include <utility>

#include "client/engine/KelvaraCSClientThread.h"
#include "code/KelvaraErrors.h"

namespace kelvara {

std::atomic<bool> BackgroundMode{false};

namespace {

const char kArgumentSeparator = '\r';

// Arguments travel joined by CR, so a CR inside one would shift every argument after it (a
// password could land in the description field, for one).
void RefuseLineBreak(const std::string& text) {
  if (text.find(kArgumentSeparator) != std::string::npos)
    throw EKelvaraException(kErrGeneral,
                            "A user name, password, description or file name may not contain a "
                            "line break.");
}

// Sends only the whole day number: trunc drops the time of day, so 45000.75 becomes "45000".
std::string DayNumberText(TDateTime date) {
  return std::to_string(static_cast<int64_t>(std::trunc(date)));
}

// The separator goes only between parts, so an empty part still keeps its place: {"u", ""} gives
// "u\r", and {"a", "b"} gives "a\rb".
std::string Join(std::initializer_list<std::string> parts) {
  std::string text;
  bool first = true;
  for (const auto& part : parts) {
    if (!first) text += kArgumentSeparator;
    text += part;
    first = false;
  }
  return text;
}

// These must match the names the operations queue: a new command whose arguments carry a password
// has to be added here, or LoggableCommand writes the password out.
bool CarriesPassword(const std::string& name) {
  return name == "login" || name == "register" || name == "pwchange" || name == "sfxcreate" ||
         name == "fetchjobs";
}

}  // namespace

// The name is everything before the first ';'; a line without one is returned as it is.
// "listbackups;45000\r45007" becomes "listbackups;45000 | 45007", while "login;u\rp" becomes
// "login (arguments withheld)".
std::string LoggableCommand(const std::string& line) {
  size_t semicolon = line.find(';');
  std::string name = line.substr(0, semicolon);
  if (semicolon == std::string::npos) return name;
  if (CarriesPassword(name)) return name + " (arguments withheld)";
  std::string args = line.substr(semicolon + 1);
  std::string shown;
  for (char c : args) {
    if (c == kArgumentSeparator)
      shown += " | ";
    else
      shown += c;
  }
  return name + ";" + shown;
}

TKelvaraCSClient::TKelvaraCSClient(TKelvaraMainThreadPoster& mainThread)
    : main_thread_(mainThread), life_(std::make_shared<TLife>()) {}

TKelvaraCSClient::~TKelvaraCSClient() {
  // The shared life is closed before the thread is stopped, so any call the session thread posts
  // or waits on from now on is dropped instead of running against this object.
  life_->Close();
  if (thread_) {
    // Whatever state the session is in, nothing may keep the thread alive past this point: a
    // blocked connect or receive is cut short, and events still on their way are dropped.
    thread_->Terminate();
    thread_->AbortRequested = true;
    thread_->AbortSocket();
    thread_->WaitFor();
    thread_.reset();
  }
  // The list is freed only after the join, so the session thread can no longer reach it.
  FreeArchiveList();
}

// ---- queue --------------------------------------------------------------------------------

void TKelvaraCSClient::QueueCommand(const std::string& Name, const std::string& Args) {
  std::lock_guard<std::mutex> lock(queue_lock_);
  // Numbers start at 1 because of the pre-increment, so an aborted_through_ of 0 means no abort
  // yet. Empty Args queue the bare name, which PopCommand hands back with empty Args.
  queue_.push_back({++queued_, Args.empty() ? Name : Name + ";" + Args});
}

bool TKelvaraCSClient::PopCommand(std::string& Name, std::string& Args, std::atomic<bool>* Aborted) {
  std::string line;
  {
    std::lock_guard<std::mutex> lock(queue_lock_);
    if (queue_.empty()) return false;
    line = std::move(queue_.front().Line);
    if (Aborted) *Aborted = queue_.front().Number <= aborted_through_;
    queue_.pop_front();
  }
  // Only the first ';' splits, because arguments may contain one: "comment;id\rA;B" gives Name
  // "comment" and Args "id\rA;B".
  size_t semicolon = line.find(';');
  Name = line.substr(0, semicolon);
  Args = semicolon == std::string::npos ? std::string() : line.substr(semicolon + 1);
  return true;
}

size_t TKelvaraCSClient::QueuedCommandCount() {
  std::lock_guard<std::mutex> lock(queue_lock_);
  return queue_.size();
}

void TKelvaraCSClient::ClearQueue() {
  std::lock_guard<std::mutex> lock(queue_lock_);
  queue_.clear();
}

// ---- session life -------------------------------------------------------------------------

void TKelvaraCSClient::StartSession(const std::string& Name, const std::string& Args) {
  KELVARA_ASSERT(thread_ == nullptr);
  auto socket = std::make_unique<TClientThreadSocket>();
  socket->Host = Host;
  socket->Port = Port;
  // The timeout is copied into the socket now, so changing SessionTimeout later does not affect a
  // running session.
  socket->SetTimeout(SessionTimeout);
  thread_ = std::make_unique<TKelvaraCSClientThread>(*this, std::move(socket));
  // The queue is cleared before the starting command is added, so that command is the thread's
  // first pop. Start comes last, so the thread never finds an empty queue.
  ClearQueue();
  QueueCommand(Name, Args);
  thread_->Start();
}

void TKelvaraCSClient::RequireSession() const { KELVARA_ASSERT(thread_ != nullptr); }

void TKelvaraCSClient::Login(const std::string& User, const std::string& Pass) {
  KELVARA_ASSERT(thread_ == nullptr);
  RefuseLineBreak(User);
  RefuseLineBreak(Pass);
  // Reset here so that a session begun after Disconnect or ShutdownAndWait is not treated as
  // ending. The stored credentials of an earlier session are cleared as well.
  ShuttingDown = false;
  UserName.clear();
  Password.clear();
  StartSession("login", Join({User, Pass}));
}

void TKelvaraCSClient::RegisterAccount(const std::string& User, const std::string& Pass,
                                       const std::string& Description) {
  KELVARA_ASSERT(thread_ == nullptr);
  RefuseLineBreak(User);
  RefuseLineBreak(Pass);
  RefuseLineBreak(Description);
  StartSession("register", Join({User, Pass, Description}));
}

void TKelvaraCSClient::FetchJobs(const std::string& User, const std::string& Pass) {
  KELVARA_ASSERT(thread_ == nullptr);
  RefuseLineBreak(User);
  RefuseLineBreak(Pass);
  ShuttingDown = false;
  UserName.clear();
  Password.clear();
  StartSession("fetchjobs", Join({User, Pass}));
}

void TKelvaraCSClient::ListBackups(TDateTime FromDate, TDateTime ToDate) {
  RequireSession();
  QueueCommand("listbackups", Join({DayNumberText(FromDate), DayNumberText(ToDate)}));
}

void TKelvaraCSClient::ViewArchive(const TKelvaraArchiveID& ArchiveID) {
  RequireSession();
  QueueCommand("viewarchive", ArchiveIDToStr(ArchiveID));
}

void TKelvaraCSClient::StartBackup() {
  RequireSession();
  // The pre-backup command runs synchronously on the calling thread before the command is queued,
  // and its exit code is not looked at: "startbackup" is queued whatever it returns.
  if (AllowCustomCommands && !CurrentJob.PreBackupCommand.empty()) RunPreBackupCommand();
  QueueCommand("startbackup", std::string());
  BackgroundMode = false;
}

void TKelvaraCSClient::RestoreArchive(const TKelvaraArchiveID& ArchiveID) {
  RequireSession();
  QueueCommand("restorearchive", ArchiveIDToStr(ArchiveID));
  for (int32_t i = 0; i < RestoreSelection.Files.Count(); ++i)
    RestoreSelection.AbsolutePath(*RestoreSelection.Files.GetItem(i));
  BackgroundMode = false;
}

void TKelvaraCSClient::CreateSFX(const TKelvaraArchiveID& ArchiveID, int64_t ResModule,
                                 const std::string& Pass, const std::string& FileName,
                                 const std::string& Description) {
  RequireSession();
  RefuseLineBreak(FileName);
  RefuseLineBreak(Description);
  RefuseLineBreak(Pass);
  // The server reads the arguments in this order: archive ID, file name, resource module number,
  // description, and the password last.
  QueueCommand("sfxcreate", Join({ArchiveIDToStr(ArchiveID), FileName, std::to_string(ResModule),
                                  Description, Pass}));
}

void TKelvaraCSClient::DeleteArchive(const TKelvaraArchiveID& ArchiveID) {
  RequireSession();
  QueueCommand("archivedelete", ArchiveIDToStr(ArchiveID));
}

void TKelvaraCSClient::SetArchiveComment(const TKelvaraArchiveID& ArchiveID,
                                         const std::string& Text) {
  RequireSession();
  // Only the first CR separates: the comment keeps its own line breaks.
  QueueCommand("comment", Join({ArchiveIDToStr(ArchiveID), Text}));
}

void TKelvaraCSClient::ChangePassword(const std::string& OldPassword,
                                      const std::string& NewPassword) {
  RequireSession();
  RefuseLineBreak(OldPassword);
  RefuseLineBreak(NewPassword);
  QueueCommand("pwchange", Join({OldPassword, NewPassword}));
}

void TKelvaraCSClient::SearchFile(const std::string& Pattern, TDateTime FromDate,
                                  TDateTime ToDate) {
  RequireSession();
  // The pattern is the last argument, so it is not refused for line breaks: nothing follows that
  // it could shift.
  QueueCommand("searchfile", Join({DayNumberText(FromDate), DayNumberText(ToDate), Pattern}));
}

void TKelvaraCSClient::ListAccounts() {
  RequireSession();
  QueueCommand("listaccounts", std::string());
}

void TKelvaraCSClient::Impersonate(const std::string& AccountName) {
  RequireSession();
  RefuseLineBreak(AccountName);
  QueueCommand("impersonate", AccountName);
}

void TKelvaraCSClient::Abort() {
  if (!thread_) return;
  {
    // Also for the commands still queued: the session clears its flag as it takes each up.
    std::lock_guard<std::mutex> lock(queue_lock_);
    // Every command numbered up to queued_ now counts as aborted in PopCommand; later ones do not.
    // With commands 1 to 3 queued, Abort stores 3, and a fourth command, numbered 4, runs
    // normally.
    aborted_through_ = queued_;
    thread_->AbortRequested = true;
  }
}

void TKelvaraCSClient::Disconnect() {
  if (!thread_) return;
  // Set first: ShutdownAndWait returns at once while it is set, and Disconnect itself does not
  // wait for the thread.
  ShuttingDown = true;
  thread_->Terminate();
  ClearQueue();
  // In every state: a logged-in session may sit in a wait for a server that no longer answers
  // (a listing waits up to a quarter of an hour), and a closing window or a stopping service
  // must not wait for it. What the running command had begun is given up as on a lost
  // connection: a restore keeps the targets' originals, the server drops an unfinished upload.
  thread_->AbortSocket();
}

void TKelvaraCSClient::ShutdownAndWait() {
  // Guards against re-entry, for example a call from an OnShutdownWait handler while this loop is
  // running.
  if (ShuttingDown) return;
  // A handler runs while the session thread waits for it: waiting here for that thread would
  // never end.
  if (InsideEvent()) {
    Disconnect();
    return;
  }
  ShuttingDown = true;
  Disconnect();
  // Only ThreadTerminated resets thread_, and it arrives as a call posted to the main thread, so
  // the loop ends only once that posted call has been run.
  while (thread_) {
    if (OnShutdownWait) OnShutdownWait(*this);
    if (thread_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Cleared again, or every later ShutdownAndWait would return at once at the guard.
  ShuttingDown = false;
}

bool TKelvaraCSClient::IsBusy() const { return thread_ && thread_->Busy(); }

bool TKelvaraCSClient::SessionEnding() const { return thread_ && thread_->Terminated(); }

bool TKelvaraCSClient::AbortRequested() const { return thread_ && thread_->AbortRequested; }

std::string TKelvaraCSClient::PeerAddress() const {
  return thread_ ? thread_->PeerAddress() : std::string();
}

TKelvaraBackupStatistics* TKelvaraCSClient::SessionStatistics() {
  return thread_ ? &thread_->Statistics() : nullptr;
}

// ---- archive list -------------------------------------------------------------------------

TKelvaraArchiveDescriptor* TKelvaraCSClient::GetArchive(int32_t Index) {
  std::lock_guard<std::mutex> lock(queue_lock_);
  return archive_list_.GetItem(Index);
}

int32_t TKelvaraCSClient::GetArchiveCount() {
  std::lock_guard<std::mutex> lock(queue_lock_);
  return archive_list_.Count();
}

void TKelvaraCSClient::ClearArchiveList() {
  // The handler runs before the list is freed, so it can still read the entries; the same order
  // holds for the archive contents.
  if (OnArchiveListCleared) OnArchiveListCleared(*this);
  FreeArchiveList();
}

void TKelvaraCSClient::ClearArchiveContents() {
  if (OnArchiveContentsCleared) OnArchiveContentsCleared(*this);
  ArchiveContents.Clear();
}

void TKelvaraCSClient::FreeArchiveList() {
  std::lock_guard<std::mutex> lock(queue_lock_);
  archive_list_.Clear();
}

// ---- custom commands ----------------------------------------------------------------------

int32_t TKelvaraCSClient::RunCustomCommand(const std::string& Command) {
  // The qualified name calls the namespace-level function; an unqualified call would resolve to
  // this member and recurse.
  return ::kelvara::RunCustomCommand(Command);
}

int32_t TKelvaraCSClient::RunPreBackupCommand() {
  return RunCustomCommand(CurrentJob.PreBackupCommand);
}

int32_t TKelvaraCSClient::RunPostBackupCommand() {
  return RunCustomCommand(CurrentJob.PostBackupCommand);
}

// ---- main thread --------------------------------------------------------------------------

bool TKelvaraCSClient::RunInMainThread(const std::function<void()>& call) {
  return RunOnMainThreadAndWait(main_thread_, life_, call);
}

bool TKelvaraCSClient::InsideEvent() {
  return life_->InsideEvent();
}

void TKelvaraCSClient::PostThreadTerminated(TKelvaraCSClientThread* thread) {
  // The call is queued without waiting, because the main thread will join this very thread. Once
  // the life is closed it is dropped, so it never runs on a destroyed component.
  PostUnlessClosed(main_thread_, life_, [this, thread] { ThreadTerminated(thread); });
}

void TKelvaraCSClient::ThreadTerminated(TKelvaraCSClientThread* thread) {
  // A call posted by an earlier session whose thread is no longer thread_ is ignored, so it cannot
  // join or reset a newer session's thread.
  if (thread_.get() != thread) return;
  thread_->WaitFor();
  thread_.reset();
  ImpersonatedUser.clear();
  ClearQueue();
  // Raised after thread_ is reset, so HasSession is false in the handler and a new Login may start
  // from it.
  if (OnShutdownComplete) OnShutdownComplete(*this);
}

}  // namespace kelvara
